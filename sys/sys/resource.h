// Resource limits, resource usage and priorities: the resource numbers, the limit pair, the usage
// record, the run-time record the clocks keep, and the records as user memory carries them.
#pragma once

#include <cstdint>

#include "sys/sys/edge.h"
#include "sys/sys/time.h"

namespace torva {

// Limits: a pair of signed 64-bit values; infinity is the largest.
using rlim_t = int64_t;
inline constexpr uint64_t RLIM_INFINITY = 0x7fffffffffffffffull;

// The resources.
enum : int {
    RLIMIT_CPU = 0,     // CPU time in seconds
    RLIMIT_FSIZE = 1,   // file size
    RLIMIT_DATA = 2,    // data size
    RLIMIT_STACK = 3,   // stack size
    RLIMIT_CORE = 4,    // core file size
    RLIMIT_RSS = 5,     // resident set size
    RLIMIT_MEMLOCK = 6, // locked memory
    RLIMIT_NPROC = 7,   // processes
    RLIMIT_NOFILE = 8,  // open files
    RLIMIT_SBSIZE = 9,  // socket-buffer space
    RLIMIT_VMEM = 10,   // address space
    RLIMIT_RQDELAY = 11,  // run-queue delay tolerance (ticks; 0: not checked)
    RLIMIT_SLPDELAY = 12, // wake-up delay tolerance (ticks; 0: not checked)
    RLIM_NLIMITS = 13,
};

// The bounds a non-zero delay tolerance is clamped into.
inline constexpr rlim_t DELAY_TOL_MIN = 400;
inline constexpr rlim_t DELAY_TOL_MAX = 32767;

struct rlimit {
    rlim_t rlim_cur;
    rlim_t rlim_max;
};

// Usage.
enum : int { RUSAGE_SELF = 0, RUSAGE_CHILDREN = -1 };

struct rusage {
    timeval ru_utime;
    timeval ru_stime;
    int64_t ru_maxrss;
    int64_t ru_ixrss;   // shared text
    int64_t ru_idrss;   // unshared data
    int64_t ru_isrss;   // unshared stack
    int64_t ru_minflt;
    int64_t ru_majflt;
    int64_t ru_nswap;
    int64_t ru_inblock;
    int64_t ru_oublock;
    int64_t ru_msgsnd;
    int64_t ru_msgrcv;
    int64_t ru_nsignals;
    int64_t ru_nvcsw;
    int64_t ru_nivcsw;
};

// The run-time record of a process (or of its waited-for children): time run, the statistics
// ticks by mode, and the user, system and interrupt times last reported, in microseconds.
struct rusage_ext {
    struct bintime rux_runtime;
    uint64_t rux_uticks;
    uint64_t rux_sticks;
    uint64_t rux_iticks;
    uint64_t rux_uu;
    uint64_t rux_su;
    uint64_t rux_iu;
};

// Priorities.
enum : int { PRIO_PROCESS = 0, PRIO_PGRP = 1, PRIO_USER = 2 };
enum : int { PRIO_MIN = -20, PRIO_MAX = 20 };

// The records as user memory carries them (big-endian).
struct rlimit_rec {
    be64 rlim_cur;
    be64 rlim_max;
};
EDGE_RECORD(rlimit_rec, 16);

// The old 32-bit form.
struct orlimit_rec {
    be32 rlim_cur;
    be32 rlim_max;
};
EDGE_RECORD(orlimit_rec, 8);

struct rusage_rec {
    be32 ru_utime_sec;
    be32 ru_utime_usec;
    be32 ru_stime_sec;
    be32 ru_stime_usec;
    be32 ru_maxrss;
    be32 ru_ixrss;
    be32 ru_idrss;
    be32 ru_isrss;
    be32 ru_minflt;
    be32 ru_majflt;
    be32 ru_nswap;
    be32 ru_inblock;
    be32 ru_oublock;
    be32 ru_msgsnd;
    be32 ru_msgrcv;
    be32 ru_nsignals;
    be32 ru_nvcsw;
    be32 ru_nivcsw;
};
EDGE_RECORD(rusage_rec, 72);

} // namespace torva
