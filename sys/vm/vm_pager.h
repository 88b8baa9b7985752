// The pagers' start-up, and objects backed by a pager.
#pragma once

#include <cstdint>

namespace torva {

struct vm_object;

// Initialises the physical-buffer pool and maps its kernel address space.
void vm_pager_bufferinit();
// A new object of the pager type for the handle, of size bytes, or null.
vm_object *vm_pager_allocate(int type, void *handle, uint64_t size, int prot, uint64_t offset);

} // namespace torva
