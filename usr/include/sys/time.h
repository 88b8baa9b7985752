/* The time of day and the interval timers. */
#ifndef _SYS_TIME_H_
#define _SYS_TIME_H_

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 8 bytes: seconds, then microseconds (0 to 999999). */
struct timeval {
    time_t tv_sec;
    suseconds_t tv_usec;
};

/* 8 bytes: minutes west of Greenwich, and the kind of daylight-saving correction. */
struct timezone {
    int tz_minuteswest;
    int tz_dsttime;
};

/* 16 bytes: the reload interval, then the time to the next expiry. */
struct itimerval {
    struct timeval it_interval;
    struct timeval it_value;
};

#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2

/* Either pointer may be null. */
int gettimeofday(struct timeval *tp, struct timezone *tzp);
/* Access and modification times (null: now). */
int utimes(const char *path, const struct timeval *times);
int lutimes(const char *path, const struct timeval *times);
int futimes(int fd, const struct timeval *times);
int settimeofday(const struct timeval *tp, const struct timezone *tzp);
int getitimer(int which, struct itimerval *value);
int setitimer(int which, const struct itimerval *value, struct itimerval *ovalue);

#ifdef __cplusplus
}
#endif

#endif
