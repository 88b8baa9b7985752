// The pagers' start-up.
#pragma once

namespace torva {

// Initialises the physical-buffer pool and maps its kernel address space.
void vm_pager_bufferinit();

} // namespace torva
