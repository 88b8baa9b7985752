// Temporary body of the wired-entry copy at fork, until the fault handler is merged.
#include "sys/vm/vm_fault.h"

namespace torva {

void vm_fault_copy_entry(vm_map *, vm_map *, vm_map_entry *, vm_map_entry *) {}

} // namespace torva
