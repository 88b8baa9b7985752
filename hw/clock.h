// The model clock: one count of processor cycles since the machine booted, which drives every
// CPU's Count/Compare timer and the timers of the units.
//
// In real time (the kernel program) it follows the host's monotonic clock. In virtual time
// (tests) it advances by a fixed amount for every Count read and every spin-wait poll (and for
// every interpreted instruction), and jumps to the next timer event when every CPU waits and no
// device model has host work pending: time-outs and long timers then cost no wall time.
#pragma once

#include <cstdint>

namespace hw {

enum class time_mode { real, virtual_time };

// Cycles that pass in virtual time for one Count read and one spin-wait poll.
inline constexpr uint64_t COUNT_READ_CYCLES = 100;
inline constexpr uint64_t SPIN_WAIT_CYCLES = 200;

// Cycles since the machine booted.
uint64_t clock_now();
// The processor clock rate in Hz (the rate of Count).
uint64_t clock_hz();
time_mode clock_mode();
// Lets virtual time pass (nothing in real time).
void clock_advance(uint64_t cycles);

// A device model that waits for host work (a host thread that will raise a line) holds the
// virtual clock still while the work is pending.
void host_work_begin();
void host_work_end();

} // namespace hw
