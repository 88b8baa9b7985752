// The POSIX 1003.1b scheduling calls and the table of POSIX 1003.1b configuration values.
#include "sys/kern/kern_time.h"
#include "sys/sys/edge.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mutex.h"
#include "sys/sys/posix4.h"
#include "sys/sys/proc.h"
#include "sys/sys/rtprio.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"

namespace torva {

namespace {

// The scheduling parameter as it crosses the edge.
struct sched_param_rec {
    be32 sched_priority;
};
EDGE_RECORD(sched_param_rec, 4);

constexpr int P31B_NCFG = CTL_P1003_1B_MAXID - 1;
constinit int facility[P31B_NCFG] = {};
constinit int facility_initialized[P31B_NCFG] = {};

int copyin_param(const void *uaddr, sched_param *param)
{
    sched_param_rec r;
    int error = copyin(uaddr, &r, sizeof(r));
    if (error == 0) {
        param->sched_priority = static_cast<int32_t>(r.sched_priority.get());
    }
    return error;
}

// The target of a call: pid 0 is the caller itself, any other pid its process's first thread.
// On success the process is locked.
int find_target(thread *td, int32_t pid, thread **targettd, proc **targetp)
{
    proc *p;
    if (pid == 0) {
        p = td->td_proc;
        PROC_LOCK(p);
        *targettd = td;
    } else {
        p = pfind(pid);
        if (p == nullptr) {
            return ESRCH;
        }
        *targettd = p->p_threads;
    }
    *targetp = p;
    return 0;
}

// A call on another thread, under Giant: find the target, ask `check` (p_cansee or p_cansched)
// with the process locked, then run `op` on the target thread.
template <typename Op> int on_target(thread *td, int32_t pid, int (*check)(thread *, proc *), Op op)
{
    mtx_lock(&Giant);
    thread *targettd;
    proc *targetp;
    int error = find_target(td, pid, &targettd, &targetp);
    if (error == 0) {
        error = check(td, targetp);
        PROC_UNLOCK(targetp);
        if (error == 0) {
            error = op(targettd);
        }
    }
    mtx_unlock(&Giant);
    return error;
}

} // namespace

constinit int async_io_version = 0;
SYSCTL_INT(_p1003_1b, CTL_P1003_1B_ASYNCHRONOUS_IO, asynchronous_io, CTLFLAG_RD, &async_io_version,
           0, "");

// The table read-only under p1003_1b, each value with its table number.
SYSCTL_INT(_p1003_1b, 2, mapped_files, CTLFLAG_RD, &facility[1], 0, "");
SYSCTL_INT(_p1003_1b, 3, memlock, CTLFLAG_RD, &facility[2], 0, "");
SYSCTL_INT(_p1003_1b, 4, memlock_range, CTLFLAG_RD, &facility[3], 0, "");
SYSCTL_INT(_p1003_1b, 5, memory_protection, CTLFLAG_RD, &facility[4], 0, "");
SYSCTL_INT(_p1003_1b, 6, message_passing, CTLFLAG_RD, &facility[5], 0, "");
SYSCTL_INT(_p1003_1b, 7, prioritized_io, CTLFLAG_RD, &facility[6], 0, "");
SYSCTL_INT(_p1003_1b, 8, priority_scheduling, CTLFLAG_RD, &facility[7], 0, "");
SYSCTL_INT(_p1003_1b, 9, realtime_signals, CTLFLAG_RD, &facility[8], 0, "");
SYSCTL_INT(_p1003_1b, 10, semaphores, CTLFLAG_RD, &facility[9], 0, "");
SYSCTL_INT(_p1003_1b, 11, fsync, CTLFLAG_RD, &facility[10], 0, "");
SYSCTL_INT(_p1003_1b, 12, shared_memory_objects, CTLFLAG_RD, &facility[11], 0, "");
SYSCTL_INT(_p1003_1b, 13, synchronized_io, CTLFLAG_RD, &facility[12], 0, "");
SYSCTL_INT(_p1003_1b, 14, timers, CTLFLAG_RD, &facility[13], 0, "");
SYSCTL_INT(_p1003_1b, 15, aio_listio_max, CTLFLAG_RD, &facility[14], 0, "");
SYSCTL_INT(_p1003_1b, 16, aio_max, CTLFLAG_RD, &facility[15], 0, "");
SYSCTL_INT(_p1003_1b, 17, aio_prio_delta_max, CTLFLAG_RD, &facility[16], 0, "");
SYSCTL_INT(_p1003_1b, 18, delaytimer_max, CTLFLAG_RD, &facility[17], 0, "");
SYSCTL_INT(_p1003_1b, 19, mq_open_max, CTLFLAG_RD, &facility[18], 0, "");
SYSCTL_INT(_p1003_1b, 20, pagesize, CTLFLAG_RD, &facility[19], 0, "");
SYSCTL_INT(_p1003_1b, 21, rtsig_max, CTLFLAG_RD, &facility[20], 0, "");
SYSCTL_INT(_p1003_1b, 22, sem_nsems_max, CTLFLAG_RD, &facility[21], 0, "");
SYSCTL_INT(_p1003_1b, 23, sem_value_max, CTLFLAG_RD, &facility[22], 0, "");
SYSCTL_INT(_p1003_1b, 24, sigqueue_max, CTLFLAG_RD, &facility[23], 0, "");
SYSCTL_INT(_p1003_1b, 25, timer_max, CTLFLAG_RD, &facility[24], 0, "");

constinit ksched *p31b_ksched = nullptr;

void p31b_setcfg(int num, int value)
{
    if (num >= 1 && num < CTL_P1003_1B_MAXID) {
        facility[num - 1] = value;
        facility_initialized[num - 1] = 1;
    }
}

int p31b_getcfg(int num)
{
    if (num >= 1 && num < CTL_P1003_1B_MAXID) {
        return facility[num - 1];
    }
    return 0;
}

int p31b_iscfg(int num)
{
    if (num >= 1 && num < CTL_P1003_1B_MAXID) {
        return facility_initialized[num - 1];
    }
    return 0;
}

void p31binit()
{
    if (ksched_attach(&p31b_ksched) == 0) {
        p31b_setcfg(CTL_P1003_1B_PRIORITY_SCHEDULING, 1);
    }
    p31b_setcfg(CTL_P1003_1B_PAGESIZE, 4096);
}

void p31b_set_standard()
{
    p31b_setcfg(CTL_P1003_1B_MAPPED_FILES, 1);
    p31b_setcfg(CTL_P1003_1B_SHARED_MEMORY_OBJECTS, 1);
    p31b_setcfg(CTL_P1003_1B_PAGESIZE, 4096);
    for (int num :
         {CTL_P1003_1B_AIO_LISTIO_MAX, CTL_P1003_1B_AIO_MAX, CTL_P1003_1B_AIO_PRIO_DELTA_MAX}) {
        if (p31b_iscfg(num) == 0) {
            p31b_setcfg(num, -1);
        }
    }
}

SYSINIT(p31b, SI_SUB_P1003_1B, SI_ORDER_FIRST, p31binit, nullptr);
SYSINIT(p31b_set_standard, SI_SUB_P1003_1B, SI_ORDER_ANY, p31b_set_standard, nullptr);

int syscall_not_present(thread *td, const char *name, const void *)
{
    proc *p = td->td_proc;
    log(3, "cmd %s pid %d tried to use non-present %s\n", p->p_comm, p->p_pid, name);
    return ENOSYS;
}

int sched_setparam(thread *td, const sched_setparam_args *uap, int32_t *retval)
{
    sched_param param;
    int error = copyin_param(uap->param, &param);
    if (error != 0) {
        return error;
    }
    return on_target(td, uap->pid, p_cansched, [&](thread *targettd) {
        return ksched_setparam(retval, p31b_ksched, targettd, &param);
    });
}

int sched_getparam(thread *td, const sched_getparam_args *uap, int32_t *retval)
{
    // Outside the real-time classes no priority is computed: the caller gets 0.
    sched_param param{0};
    int error = on_target(td, uap->pid, p_cansee, [&](thread *targettd) {
        return ksched_getparam(retval, p31b_ksched, targettd, &param);
    });
    if (error == 0) {
        sched_param_rec r;
        r.sched_priority = static_cast<uint32_t>(param.sched_priority);
        error = copyout(&r, uap->param, sizeof(r));
    }
    return error;
}

int sched_setscheduler(thread *td, const sched_setscheduler_args *uap, int32_t *retval)
{
    int error = suser(td);
    if (error != 0) {
        return error;
    }
    sched_param param;
    error = copyin_param(uap->param, &param);
    if (error != 0) {
        return error;
    }
    return on_target(td, uap->pid, p_cansched, [&](thread *targettd) {
        return ksched_setscheduler(retval, p31b_ksched, targettd, uap->policy, &param);
    });
}

int sched_getscheduler(thread *td, const sched_getscheduler_args *uap, int32_t *retval)
{
    return on_target(td, uap->pid, p_cansee, [&](thread *targettd) {
        return ksched_getscheduler(retval, p31b_ksched, targettd);
    });
}

int sched_yield(thread *, const void *, int32_t *retval)
{
    mtx_lock(&Giant);
    int error = ksched_yield(retval, p31b_ksched);
    mtx_unlock(&Giant);
    return error;
}

int sched_get_priority_max(thread *, const sched_get_priority_max_args *uap, int32_t *retval)
{
    mtx_lock(&Giant);
    int error = ksched_get_priority_max(retval, p31b_ksched, uap->policy);
    mtx_unlock(&Giant);
    return error;
}

int sched_get_priority_min(thread *, const sched_get_priority_min_args *uap, int32_t *retval)
{
    mtx_lock(&Giant);
    int error = ksched_get_priority_min(retval, p31b_ksched, uap->policy);
    mtx_unlock(&Giant);
    return error;
}

int kern_sched_rr_get_interval(thread *td, int32_t pid, int32_t interval[2], int32_t *retval)
{
    return on_target(td, pid, p_cansee, [&](thread *targettd) {
        return ksched_rr_get_interval(retval, p31b_ksched, targettd, interval);
    });
}

int sched_rr_get_interval(thread *td, const sched_rr_get_interval_args *uap, int32_t *retval)
{
    int32_t interval[2] = {0, 0};
    int error = kern_sched_rr_get_interval(td, uap->pid, interval, retval);
    if (error == 0) {
        timespec_rec r;
        r.tv_sec = static_cast<uint32_t>(interval[0]);
        r.tv_nsec = static_cast<uint32_t>(interval[1]);
        error = copyout(&r, uap->interval, sizeof(r));
    }
    return error;
}

} // namespace torva
