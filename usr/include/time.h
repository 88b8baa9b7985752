/* Clocks and sleeping. */
#ifndef _TIME_H_
#define _TIME_H_

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 8 bytes: seconds, then nanoseconds (0 to 999999999). */
struct timespec {
    time_t tv_sec;
    long tv_nsec;
};

/* The clocks of clock_gettime and clock_getres. */
#define CLOCK_REALTIME 0   /* the time of day */
#define CLOCK_VIRTUAL 1    /* the process's user time */
#define CLOCK_PROF 2       /* the process's user and system time */
#define CLOCK_MONOTONIC 4  /* the time since start-up */

int clock_gettime(clockid_t clock_id, struct timespec *tp);
int clock_settime(clockid_t clock_id, const struct timespec *tp);
/* The clock's resolution; a null tp only checks nothing and succeeds. */
int clock_getres(clockid_t clock_id, struct timespec *tp);
/* Sleeps at least rqtp; when interrupted (EINTR) the time left goes to rmtp unless it is null. */
int nanosleep(const struct timespec *rqtp, struct timespec *rmtp);

#ifdef __cplusplus
}
#endif

#endif
