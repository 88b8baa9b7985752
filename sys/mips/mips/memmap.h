// The physical memory map and its reservations.
#pragma once

namespace torva {

// Every CPU at its start: the kernel map is active on all CPUs, and the global wired memory is
// mapped on this one.
void install_global_wired_mem();

} // namespace torva
