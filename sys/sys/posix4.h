// The POSIX 1003.1b scheduling calls, the scheduler interface behind them and the table of
// POSIX 1003.1b configuration values.
#pragma once

#include <cstdint>

#include "sys/sys/malloc.h"

namespace torva {

struct thread;

MALLOC_DECLARE(M_P31B);

// The host's <sched.h> may come in with the C++ library and define these names as macros; drop
// them so that the names below always mean the system's own values.
#undef SCHED_FIFO
#undef SCHED_OTHER
#undef SCHED_RR

// Policies as the calls number them.
enum : int { SCHED_FIFO = 1, SCHED_OTHER = 2, SCHED_RR = 3 };

struct sched_param {
    int32_t sched_priority;
};

// The configuration table's numbers.
enum : int {
    CTL_P1003_1B_ASYNCHRONOUS_IO = 1,
    CTL_P1003_1B_MAPPED_FILES = 2,
    CTL_P1003_1B_PRIORITY_SCHEDULING = 8,
    CTL_P1003_1B_SHARED_MEMORY_OBJECTS = 12,
    CTL_P1003_1B_AIO_LISTIO_MAX = 15,
    CTL_P1003_1B_AIO_MAX = 16,
    CTL_P1003_1B_AIO_PRIO_DELTA_MAX = 17,
    CTL_P1003_1B_PAGESIZE = 20,
    CTL_P1003_1B_MAXID = 26,
};

void p31b_setcfg(int num, int value);
// The asynchronous I/O version ("p1003_1b.asynchronous_io"): 0 until asynchronous I/O support
// sets it; pathconf answers it for _PC_ASYNC_IO.
extern int async_io_version;
int p31b_getcfg(int num);
int p31b_iscfg(int num);
// Start-up: the scheduling state first, the standard values last.
void p31binit();
void p31b_set_standard();

// The POSIX scheduling state: the round-robin interval.
struct ksched {
    int32_t rr_sec;
    int32_t rr_nsec;
};
extern ksched *p31b_ksched;

int ksched_attach(ksched **p);
int ksched_detach(ksched *ks);
int ksched_setparam(int32_t *ret, ksched *ks, thread *td, const sched_param *param);
int ksched_getparam(int32_t *ret, ksched *ks, thread *td, sched_param *param);
int ksched_setscheduler(int32_t *ret, ksched *ks, thread *td, int policy, const sched_param *param);
int ksched_getscheduler(int32_t *ret, ksched *ks, thread *td);
int ksched_yield(int32_t *ret, ksched *ks);
int ksched_get_priority_max(int32_t *ret, ksched *ks, int policy);
int ksched_get_priority_min(int32_t *ret, ksched *ks, int policy);
int ksched_rr_get_interval(int32_t *ret, ksched *ks, thread *td, int32_t interval[2]);

// Logs the call as absent for the calling process and returns ENOSYS.
int syscall_not_present(thread *td, const char *name, const void *args);

// The system calls; pointers are user addresses.
struct sched_setparam_args {
    int32_t pid;
    const void *param;
};
struct sched_getparam_args {
    int32_t pid;
    void *param;
};
struct sched_setscheduler_args {
    int32_t pid;
    int32_t policy;
    const void *param;
};
struct sched_getscheduler_args {
    int32_t pid;
};
struct sched_get_priority_max_args {
    int32_t policy;
};
struct sched_get_priority_min_args {
    int32_t policy;
};
struct sched_rr_get_interval_args {
    int32_t pid;
    void *interval;
};
int sched_setparam(thread *td, const sched_setparam_args *uap, int32_t *retval);
int sched_getparam(thread *td, const sched_getparam_args *uap, int32_t *retval);
int sched_setscheduler(thread *td, const sched_setscheduler_args *uap, int32_t *retval);
int sched_getscheduler(thread *td, const sched_getscheduler_args *uap, int32_t *retval);
int sched_yield(thread *td, const void *uap, int32_t *retval);
int sched_get_priority_max(thread *td, const sched_get_priority_max_args *uap, int32_t *retval);
int sched_get_priority_min(thread *td, const sched_get_priority_min_args *uap, int32_t *retval);
int sched_rr_get_interval(thread *td, const sched_rr_get_interval_args *uap, int32_t *retval);
int kern_sched_rr_get_interval(thread *td, int32_t pid, int32_t interval[2], int32_t *retval);

} // namespace torva
