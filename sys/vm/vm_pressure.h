// Memory-pressure events: the kernel-event filter through which processes learn that memory is
// short.
#pragma once

namespace torva {

// Start-up of the memory-event list and its filter; run by the physical-buffer set-up.
void vm_pressure_knote_init();

} // namespace torva
