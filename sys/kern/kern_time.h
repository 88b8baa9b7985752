// Time values and the rate limiter that subsystems use to throttle their messages.
#pragma once

#include <cstdint>

namespace torva {

struct timeval {
    int32_t tv_sec;
    int32_t tv_usec;
};

// 1 when an event may pass now: at least mininterval has gone by since *lasttime, or *lasttime
// is zero (never); *lasttime then becomes now. Otherwise 0, *lasttime unchanged.
int ratecheck(timeval *lasttime, const timeval *mininterval);

} // namespace torva
