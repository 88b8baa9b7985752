// Kernel processes: processes forked from process 0 that run a kernel function and never return
// to user mode.
#include <cstdarg>

#include "sys/mips/mips/vm_machdep.h"
#include "sys/kern/kern_exit.h"
#include "sys/kern/subr_param.h"
#include "sys/sys/errno.h"
#include "sys/sys/kthread.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/synch.h"
#include "sys/sys/sx.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

// The priority a parked kernel process and its suspender sleep at.
constexpr int PPAUSE = 104;

// The fork handler of every kernel process: its function with its argument.
void kthread_start(void *arg, trapframe *)
{
    auto *td = static_cast<thread *>(arg);
    td->td_kfunc(td->td_kfuncarg);
}

void kproc_body(void *arg)
{
    reinterpret_cast<const kproc_desc *>(arg)->func();
}

} // namespace

int kthread_create_v(void (*func)(void *), void *arg, proc **newpp, int flags, int pages,
                     const char *fmt, va_list ap)
{
    // Process 0's set-up (its descriptor table among the rest) makes it a parent.
    if (thread0.td_proc == nullptr || proc0.p_fd == nullptr) {
        panic("kthread_create called too soon");
    }
    proc *p2 = nullptr;
    int error = fork1(&thread0, RFMEM | RFFDG | RFPROC | RFSTOPPED | flags, pages, &p2);
    if (error != 0) {
        return error;
    }
    if (newpp != nullptr) {
        *newpp = p2;
    }
    PROC_LOCK(p2);
    p2->p_flag |= P_KTHREAD | P_SYSTEM;
    mtx_lock(&p2->p_sigacts->ps_mtx);
    p2->p_sigacts->ps_flag |= PS_NOCLDWAIT;
    mtx_unlock(&p2->p_sigacts->ps_mtx);
    PROC_UNLOCK(p2);
    vsnprintf(p2->p_comm, sizeof(p2->p_comm), fmt, ap);
    thread *td2 = p2->p_threads;
    td2->td_kfunc = func;
    td2->td_kfuncarg = arg;
    cpu_set_fork_handler(td2, kthread_start, td2);
    mtx_lock_spin(&sched_lock);
    td2->td_state = TDS_CAN_RUN;
    if ((flags & RFSTOPPED) == 0) {
        setrunqueue(td2, 0);
    }
    mtx_unlock_spin(&sched_lock);
    return 0;
}

int kthread_create(void (*func)(void *), void *arg, proc **newpp, int flags, int pages,
                   const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int error = kthread_create_v(func, arg, newpp, flags, pages, fmt, ap);
    va_end(ap);
    return error;
}

void kproc_start(const kproc_desc *kp)
{
    int error = kthread_create(kproc_body, const_cast<kproc_desc *>(kp), kp->global_procpp, 0, 0,
                               "%s", kp->arg0);
    if (error != 0) {
        panic("kproc_start: %s: error %d", kp->arg0, error);
    }
}

void kthread_exit(int code)
{
    proc *p = curthread->td_proc;
    // Init collects the zombie (process 0 while there is no init).
    sx_xlock(&proctree_lock);
    PROC_LOCK(p);
    proc_reparent(p, orphan_parent());
    PROC_UNLOCK(p);
    sx_xunlock(&proctree_lock);
    exit1(curthread, static_cast<int>(static_cast<uint32_t>(code) << 8));
}

// Parking the disk-writing daemons for shutdown: the request and its acknowledgement are both the
// stop signal pending on the process, read and changed under its lock; the suspender and the
// daemon wake each other on the pending set.

int kthread_suspend(proc *p, int timo)
{
    PROC_LOCK(p);
    if ((p->p_flag & P_KTHREAD) == 0) {
        PROC_UNLOCK(p);
        return EINVAL;
    }
    SIGADDSET(p->p_siglist, SIGSTOP);
    // Its body may sleep on its own process record.
    wakeup(p);
    return msleep(&p->p_siglist, &p->p_mtx, PPAUSE | PDROP, "suspkt", timo);
}

int kthread_resume(proc *p)
{
    PROC_LOCK(p);
    if ((p->p_flag & P_KTHREAD) == 0) {
        PROC_UNLOCK(p);
        return EINVAL;
    }
    SIGDELSET(p->p_siglist, SIGSTOP);
    wakeup(&p->p_siglist);
    PROC_UNLOCK(p);
    return 0;
}

void kthread_suspend_check(proc *p)
{
    PROC_LOCK(p);
    while (SIGISMEMBER(p->p_siglist, SIGSTOP)) {
        wakeup(&p->p_siglist);
        msleep(&p->p_siglist, &p->p_mtx, PPAUSE, "ktsusp", 0);
    }
    PROC_UNLOCK(p);
}

} // namespace torva
