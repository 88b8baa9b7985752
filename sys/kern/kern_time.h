// The time system calls: reading and stepping the wall clock, the process clocks, sleeping for an
// interval and the interval timers. Each call with an in-kernel form is a thin copy-in/copy-out
// wrapper over the kern_ function of the same name.
#pragma once

#include <cstdint>

#include "sys/sys/edge.h"
#include "sys/sys/time.h"

namespace torva {

struct proc;
struct thread;

// The records as user memory carries them (big-endian).
struct timeval_rec {
    be32 tv_sec;
    be32 tv_usec;
};
EDGE_RECORD(timeval_rec, 8);
struct timespec_rec {
    be32 tv_sec;
    be32 tv_nsec;
};
EDGE_RECORD(timespec_rec, 8);
struct itimerval_rec {
    timeval_rec it_interval;
    timeval_rec it_value;
};
EDGE_RECORD(itimerval_rec, 16);
struct timezone_rec {
    be32 tz_minuteswest;
    be32 tz_dsttime;
};
EDGE_RECORD(timezone_rec, 8);

// The time zone settimeofday stored last; the kernel only keeps it.
extern int32_t tz_minuteswest;
extern int32_t tz_dsttime;
// Called with the whole seconds of every clock step.
using lease_updatetime_fn = void (*)(int deltat);
extern lease_updatetime_fn lease_updatetime;
void no_lease_updatetime(int deltat);
// At a security level above 1: the wall time of the last forward step, and the latest wall time
// seen by a backward step.
extern timeval laststep;
extern timeval maxtime;

// Interval timers (which) and clocks (clock_id).
enum : uint32_t { ITIMER_REAL_ID = 0, ITIMER_VIRTUAL_ID = 1, ITIMER_PROF_ID = 2 };
enum : int32_t { CLOCKID_REALTIME = 0, CLOCKID_VIRTUAL = 1, CLOCKID_PROF = 2, CLOCKID_MONOTONIC = 4 };

// Steps the wall clock to *tv under the security-level policy: 0 or EPERM.
int settime(thread *td, timeval *tv);

int kern_getitimer(thread *td, uint32_t which, itimerval *aitv);
int kern_setitimer(thread *td, uint32_t which, itimerval *aitv, itimerval *oitv);
int kern_settimeofday(thread *td, const timeval *tv, const timezone *tzp);
int kern_clock_gettime(thread *td, int32_t clock_id, timespec *ats);
int kern_clock_settime(thread *td, int32_t clock_id, const timespec *ats);
int kern_clock_getres(thread *td, int32_t clock_id, timespec *ts);
int kern_nanosleep(thread *td, const timespec *rqt, timespec *rmt);

// The real interval timer's callout handler (argument: the process).
void realitexpire(void *arg);

// The system calls; pointers are user addresses.
struct setitimer_args {
    uint32_t which;
    const void *itv;
    void *oitv;
};
struct getitimer_args {
    uint32_t which;
    void *itv;
};
struct gettimeofday_args {
    void *tp;
    void *tzp;
};
struct settimeofday_args {
    const void *tv;
    const void *tzp;
};
struct clock_gettime_args {
    int32_t clock_id;
    void *tp;
};
struct clock_settime_args {
    int32_t clock_id;
    const void *tp;
};
struct clock_getres_args {
    int32_t clock_id;
    void *tp;
};
struct nanosleep_args {
    const void *rqtp;
    void *rmtp;
};
int setitimer(thread *td, const setitimer_args *uap);
int getitimer(thread *td, const getitimer_args *uap);
int gettimeofday(thread *td, const gettimeofday_args *uap);
int settimeofday(thread *td, const settimeofday_args *uap);
int clock_gettime(thread *td, const clock_gettime_args *uap);
int clock_settime(thread *td, const clock_settime_args *uap);
int clock_getres(thread *td, const clock_getres_args *uap);
int nanosleep(thread *td, const nanosleep_args *uap);

} // namespace torva
