// The rate limiter. Until the timecounters exist, uptime is read from the machine's cycle clock.
#include "sys/kern/kern_time.h"

#include "hw/clock.h"

namespace torva {

namespace {

timeval uptime()
{
    uint64_t cycles = hw::clock_now();
    uint64_t hz = hw::clock_hz();
    uint64_t sec = cycles / hz;
    uint64_t usec = (cycles % hz) * 1000000 / hz;
    return timeval{static_cast<int32_t>(sec), static_cast<int32_t>(usec)};
}

} // namespace

int ratecheck(timeval *lasttime, const timeval *mininterval)
{
    timeval now = uptime();
    timeval delta{now.tv_sec - lasttime->tv_sec, now.tv_usec - lasttime->tv_usec};
    if (delta.tv_usec < 0) {
        delta.tv_sec--;
        delta.tv_usec += 1000000;
    }
    bool never = lasttime->tv_sec == 0 && lasttime->tv_usec == 0;
    bool passed = delta.tv_sec > mininterval->tv_sec ||
                  (delta.tv_sec == mininterval->tv_sec && delta.tv_usec >= mininterval->tv_usec);
    if (never || passed) {
        *lasttime = now;
        return 1;
    }
    return 0;
}

} // namespace torva
