// Binary time (whole seconds and a fraction of a second in units of 2^-64), nanosecond time and
// the clock readers kept by the timecounters.
#pragma once

#include <cstdint>

#include "sys/kern/kern_time.h"

namespace torva {

struct bintime {
    int32_t sec;
    uint64_t frac;
};

struct timespec {
    int32_t tv_sec;
    int32_t tv_nsec;
};

// An interval timer: the reload interval, then the time remaining.
struct itimerval {
    timeval it_interval;
    timeval it_value;
};

// Counts a running virtual or profiling timer down by usec microseconds: 1 while it still runs,
// 0 when it expired (and was reloaded from its interval or cleared).
int itimerdecr(itimerval *itp, int usec);

inline void bintime_addx(bintime *bt, uint64_t x)
{
    uint64_t u = bt->frac;
    bt->frac += x;
    if (u > bt->frac) {
        bt->sec++;
    }
}

inline void bintime_add(bintime *bt, const bintime *bt2)
{
    uint64_t u = bt->frac;
    bt->frac += bt2->frac;
    if (u > bt->frac) {
        bt->sec++;
    }
    bt->sec += bt2->sec;
}

inline void bintime_sub(bintime *bt, const bintime *bt2)
{
    uint64_t u = bt->frac;
    bt->frac -= bt2->frac;
    if (u < bt->frac) {
        bt->sec--;
    }
    bt->sec -= bt2->sec;
}

inline void bintime2timespec(const bintime *bt, timespec *ts)
{
    ts->tv_sec = bt->sec;
    ts->tv_nsec = static_cast<int32_t>((1000000000ULL * static_cast<uint32_t>(bt->frac >> 32)) >> 32);
}

inline void timespec2bintime(const timespec *ts, bintime *bt)
{
    bt->sec = ts->tv_sec;
    bt->frac = static_cast<uint64_t>(ts->tv_nsec) * 18446744073ULL;
}

inline void bintime2timeval(const bintime *bt, timeval *tv)
{
    tv->tv_sec = bt->sec;
    tv->tv_usec = static_cast<int32_t>((1000000ULL * static_cast<uint32_t>(bt->frac >> 32)) >> 32);
}

// The precise readers: the counter's progress since the last windup is added.
// (The wall-clock reader bintime() is declared in sys/sys/timetc.h: its name hides the type.)
void binuptime(bintime *bt);
void nanouptime(timespec *ts);
void microuptime(timeval *tv);
void nanotime(timespec *ts);
void microtime(timeval *tv);
// The cheap readers: the time of the last windup.
void getbinuptime(struct bintime *bt);
void getnanouptime(timespec *ts);
void getmicrouptime(timeval *tv);
void getbintime(struct bintime *bt);
void getnanotime(timespec *ts);
void getmicrotime(timeval *tv);

// Wall-clock and uptime seconds of the current snapshot.
extern volatile int32_t time_second;
extern volatile int32_t time_uptime;
// The boot time: wall time = uptime + boot time.
extern struct bintime boottimebin;
extern timeval boottime;

} // namespace torva
