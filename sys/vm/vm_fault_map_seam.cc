// Seam: the map calls the fault handler makes, until the address maps' code is merged.
#include "sys/vm/vm_map.h"

namespace torva {

int vm_map_lookup(vm_map **, uint32_t, int, vm_map_entry **, vm_object **, uint64_t *,
                  uint8_t *, bool *)
{
    return VMR_BAD_ADDRESS;
}

int vm_map_lookup_locked(vm_map **, uint32_t, int, vm_map_entry **, vm_object **, uint64_t *,
                         uint8_t *, bool *)
{
    return VMR_BAD_ADDRESS;
}

void vm_map_lookup_done(vm_map *, vm_map_entry *) {}

int _vm_map_trylock_read(vm_map *, const char *, int)
{
    return 1;
}

int vm_map_growstack(proc *, uint32_t)
{
    return VMR_OK;
}

} // namespace torva
