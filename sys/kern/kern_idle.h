#pragma once

namespace torva {

// Start-up: gives every CPU with a per-CPU record its idle thread ("idle: cpu%d").
void idle_setup();
// The body of every idle thread: waits for interrupts while nothing is runnable on this CPU.
// Never returns.
[[noreturn]] void idle_proc();

} // namespace torva
