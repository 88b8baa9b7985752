/* Resource limits, resource usage and process priorities. */
#ifndef _SYS_RESOURCE_H_
#define _SYS_RESOURCE_H_

#include <sys/time.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t rlim_t;

#define RLIM_INFINITY ((rlim_t)0x7fffffffffffffffLL)

#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_RSS 5
#define RLIMIT_MEMLOCK 6
#define RLIMIT_NPROC 7
#define RLIMIT_NOFILE 8
#define RLIMIT_SBSIZE 9
#define RLIMIT_VMEM 10
#define RLIMIT_RQDELAY 11  /* run-queue delay tolerance in ticks (0: none) */
#define RLIMIT_SLPDELAY 12 /* wake-up delay tolerance in ticks (0: none) */
#define RLIM_NLIMITS 13

/* 16 bytes: the current (soft) and maximum (hard) values. */
struct rlimit {
    rlim_t rlim_cur;
    rlim_t rlim_max;
};

/* 8 bytes: the old form (calls 144 and 145). */
struct orlimit {
    int32_t rlim_cur;
    int32_t rlim_max;
};

#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)

/* 72 bytes. */
struct rusage {
    struct timeval ru_utime;
    struct timeval ru_stime;
    long ru_maxrss;
    long ru_ixrss;
    long ru_idrss;
    long ru_isrss;
    long ru_minflt;
    long ru_majflt;
    long ru_nswap;
    long ru_inblock;
    long ru_oublock;
    long ru_msgsnd;
    long ru_msgrcv;
    long ru_nsignals;
    long ru_nvcsw;
    long ru_nivcsw;
};

#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2
#define PRIO_MIN (-20)
#define PRIO_MAX 20

int getrlimit(int which, struct rlimit *rlp);
int setrlimit(int which, const struct rlimit *rlp);
int ogetrlimit(int which, struct orlimit *rlp);
int osetrlimit(int which, const struct orlimit *rlp);
int getrusage(int who, struct rusage *rusage);
/* The lowest nice value found; -1 and errno on failure (check errno: -1 is a nice value too). */
int getpriority(int which, int who);
int setpriority(int which, int who, int prio);

#ifdef __cplusplus
}
#endif

#endif
