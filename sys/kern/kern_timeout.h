// The clock's tick count and the time-outs of sleeps.
#pragma once

#include <cstdint>

namespace torva {

struct thread;

extern int hz;
// The statistics and profiling clock rates (stathz 0: statistics run from the hard clock).
extern int stathz;
extern int profhz;

// Clock ticks since the machine booted (the count hardclock advances).
int ticks_get();
// The ticks from `then` to `now` (a later reading), across the wrap of the tick counter.
inline int64_t ticks_since(int then, int now)
{
    return static_cast<uint32_t>(now) - static_cast<uint32_t>(then);
}

} // namespace torva
