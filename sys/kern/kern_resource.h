// The limit, usage and priority system calls. Each call with an in-kernel form is a copy-in and
// copy-out wrapper over the kern_ function (sys/sys/resourcevar.h).
#pragma once

#include <cstdint>

namespace torva {

struct thread;

// The system calls; pointers are user addresses.
struct getrlimit_args {
    uint32_t which;
    void *rlp;
};
struct setrlimit_args {
    uint32_t which;
    const void *rlp;
};
struct ogetrlimit_args {
    uint32_t which;
    void *rlp;
};
struct osetrlimit_args {
    uint32_t which;
    const void *rlp;
};
struct getrusage_args {
    int32_t who;
    void *rusage;
};
struct getpriority_args {
    int32_t which;
    int32_t who;
};
struct setpriority_args {
    int32_t which;
    int32_t who;
    int32_t prio;
};
struct rtprio_args {
    int32_t function;
    int32_t pid;
    void *rtp;
};

int getrlimit(thread *td, const getrlimit_args *uap);
int setrlimit(thread *td, const setrlimit_args *uap);
int ogetrlimit(thread *td, const ogetrlimit_args *uap);
int osetrlimit(thread *td, const osetrlimit_args *uap);
int getrusage(thread *td, const getrusage_args *uap);
int getpriority(thread *td, const getpriority_args *uap, int32_t *retval);
int setpriority(thread *td, const setpriority_args *uap);
int rtprio(thread *td, const rtprio_args *uap);

} // namespace torva
