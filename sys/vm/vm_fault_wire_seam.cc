// Temporary bodies of the fault handler's wiring calls, until the fault handler is merged.
#include "sys/vm/vm_fault.h"

namespace torva {

int vm_fault_wire(vm_map *, uint32_t, uint32_t, int, int)
{
    return 0;
}

void vm_fault_unwire(vm_map *, uint32_t, uint32_t, int) {}

} // namespace torva
