// The clock's tick count and the time-outs of sleeps.
#pragma once

#include <cstdint>

namespace torva {

struct thread;

extern int hz;
// The statistics and profiling clock rates (stathz 0: statistics run from the hard clock).
extern int stathz;
extern int profhz;

// Clock ticks since the machine booted.
int ticks_get();
// The ticks from `then` to `now` (a later reading), across the wrap of the tick counter.
inline int64_t ticks_since(int then, int now)
{
    return static_cast<uint32_t>(now) - static_cast<uint32_t>(then);
}

// Start-up of the sleep time-outs (with the sleep queues).
void sleep_callouts_init();
// Arms the sleep time-out of td to run sleepq_timeout(td) after timo ticks.
void sleep_callout_reset(thread *td, int timo);
// Stops td's sleep time-out: true when it was stopped before running (or was not armed).
bool sleep_callout_stop(thread *td);
// Runs the due sleep time-outs; returns the model-clock time of the next one (0: none).
uint64_t sleep_callouts_run();

} // namespace torva
