// Time values: microsecond and nanosecond time, binary time (whole seconds and a fraction of a
// second in units of 2^-64), their arithmetic and the clock readers kept by the timecounters.
#pragma once

#include <cstdint>

namespace torva {

// Seconds and microseconds; the seconds are the target's 32-bit time.
struct timeval {
    int32_t tv_sec;
    int32_t tv_usec;
};

// A timeval whose fields are 64 bits wide (the process-information export).
struct timeval64 {
    int64_t tv_sec;
    int64_t tv_usec;
};

// An interval timer: the reload interval and the current value.
struct itimerval {
    timeval it_interval;
    timeval it_value;
};

// The time zone settimeofday stores and gettimeofday returns.
struct timezone {
    int32_t tz_minuteswest;
    int32_t tz_dsttime;
};

inline bool timevalisset(const timeval *tv)
{
    return tv->tv_sec != 0 || tv->tv_usec != 0;
}

inline void timevalclear(timeval *tv)
{
    tv->tv_sec = 0;
    tv->tv_usec = 0;
}

// a < b, seconds first.
inline bool timevallt(const timeval *a, const timeval *b)
{
    return a->tv_sec == b->tv_sec ? a->tv_usec < b->tv_usec : a->tv_sec < b->tv_sec;
}

// Brings the microseconds back into 0..999999 by one second either way: both operands of an
// addition or subtraction are expected to be normalised.
void timevalfix(timeval *tv);
// a += b and a -= b, normalised.
void timevaladd(timeval *a, const timeval *b);
void timevalsub(timeval *a, const timeval *b);
// a += b for 64-bit records: the low 32 bits of each field are added as a timeval and stored
// sign-extended.
void timevaladd64(timeval64 *a, const timeval64 *b);

// 0 when tv is a valid interval-timer time (a tiny one raised to one tick), else EINVAL.
int itimerfix(timeval *tv);
// Counts a virtual or profiling timer down by usec microseconds: 1 while it still runs, 0 when
// it expired (and was reloaded from its interval or cleared).
int itimerdecr(itimerval *itp, int usec);

// 1 when an event may pass now: at least mininterval has gone by since *lasttime (uptime), or
// *lasttime is zero (never); *lasttime then becomes now. Otherwise 0, *lasttime unchanged.
int ratecheck(timeval *lasttime, const timeval *mininterval);
// 1 when an event may pass in the current one-second window. lasttime->tv_sec holds the tick
// count at which the window began (0: none yet), *curpps the events counted in it. maxpps 0
// passes nothing, a negative maxpps everything; a limit of N >= 2 passes N - 1 events a window.
int ppsratecheck(timeval *lasttime, int *curpps, int maxpps);

struct bintime {
    int32_t sec;
    uint64_t frac;
};

struct timespec {
    int32_t tv_sec;
    int32_t tv_nsec;
};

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
