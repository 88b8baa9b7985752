// Kernel processes: processes of their own that run a kernel function and never return to user
// mode.
//
// Until fork exists, a kernel process is made here directly: a process record with one thread,
// given the first context of a forked child whose fork handler is the function.
#include <cstdarg>

#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/errno.h"
#include "sys/sys/kthread.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/synch.h"
#include "sys/sys/sx.h"
#include "sys/sys/systm.h"
#include "sys/vm/uma.h"
#include "sys/sys/ucred.h"

namespace torva {

namespace {

constinit int32_t next_pid = 1;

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

// Clears a record from the process zone but for what the zone keeps in it (its lock and its
// wait condition).
void proc_clear(proc *p)
{
    auto *base = reinterpret_cast<char *>(p);
    struct kept {
        size_t off;
        size_t size;
    } keep[2] = {{static_cast<size_t>(reinterpret_cast<char *>(&p->p_mtx) - base), sizeof(mtx)},
                 {static_cast<size_t>(reinterpret_cast<char *>(&p->p_pwait) - base), sizeof(cv)}};
    if (keep[0].off > keep[1].off) {
        kept t = keep[0];
        keep[0] = keep[1];
        keep[1] = t;
    }
    size_t at = 0;
    for (const kept &k : keep) {
        __builtin_memset(base + at, 0, k.off - at);
        at = k.off + k.size;
    }
    __builtin_memset(base + at, 0, sizeof(proc) - at);
}

proc *proc_alloc()
{
    auto *p = static_cast<proc *>(uma_zalloc(proc_zone, M_WAITOK));
    if (p == nullptr) {
        return nullptr;
    }
    proc_clear(p);
    p->p_pid = __atomic_fetch_add(&next_pid, 1, __ATOMIC_RELAXED);
    p->p_cpulimit = RLIM_INFINITY;
    p->p_leader = p;
    p->p_ksegrp = &p->p_ksegrp0;
    p->p_ksegrp0.kg_proc = p;
    callout_init(&p->p_itcallout, 1);
    return p;
}

void proc_free(proc *p)
{
    // Out of the tables (what wait does once it exists).
    if (p->p_list_prev != nullptr) {
        sx_xlock(&allproc_lock);
        *p->p_list_prev = p->p_list_next;
        if (p->p_list_next != nullptr) {
            p->p_list_next->p_list_prev = p->p_list_prev;
        }
        p->p_list_next = nullptr;
        p->p_list_prev = nullptr;
        proc_unhash(p);
        sx_xunlock(&allproc_lock);
    }
    if (p->p_pgrp != nullptr) {
        sx_xlock(&proctree_lock);
        leavepgrp(p);
        sx_xunlock(&proctree_lock);
    }
    if (p->p_sigacts != nullptr) {
        sigacts_free(p->p_sigacts);
    }
    pargs_drop(p->p_args);
    if (p->p_limit != nullptr) {
        lim_free(p->p_limit);
        p->p_limit = nullptr;
    }
    if (p->p_ucred != nullptr) {
        crfree(p->p_ucred);
        p->p_ucred = nullptr;
    }
    uma_zfree(proc_zone, p);
}

proc *proc_alloc_child(thread *td1, int pages, thread **tdp)
{
    proc *p2 = proc_alloc();
    if (p2 == nullptr) {
        return nullptr;
    }
    thread *td2 = thread_alloc(pages);
    if (td2 == nullptr) {
        proc_free(p2);
        return nullptr;
    }
    // Made: in the tables, but not found by pid until it is started.
    proc *p1 = td1->td_proc;
    p2->p_state = PRS_NEW;
    p2->p_sflag = PS_INMEM;
    p2->p_nice = p1->p_nice;
    p2->p_pptr = p1;
    if (p1->p_limit != nullptr) {
        p2->p_limit = lim_hold(p1->p_limit);
    }
    ksegrp *kg1 = td1->td_ksegrp;
    ksegrp *kg2 = p2->p_ksegrp;
    kg2->kg_pri_class = kg1->kg_pri_class;
    kg2->kg_user_pri = kg1->kg_user_pri;
    // The parent's credential, held by the child and its thread.
    if (p1->p_ucred != nullptr) {
        PROC_LOCK(p1);
        p2->p_ucred = crhold(p1->p_ucred);
        PROC_UNLOCK(p1);
        td2->td_ucred = crhold(p2->p_ucred);
    }
    thread_link(td2, kg2);
    mtx_lock_spin(&sched_lock);
    sched_fork(td1, td2);
    mtx_unlock_spin(&sched_lock);
    sx_xlock(&allproc_lock);
    p2->p_list_next = allproc;
    if (allproc != nullptr) {
        allproc->p_list_prev = &p2->p_list_next;
    }
    allproc = p2;
    p2->p_list_prev = &allproc;
    mtx_lock(&pidhash_mtx);
    proc_hash_head *bucket = PIDHASH(p2->p_pid);
    p2->p_hash_next = bucket->lh_first;
    if (bucket->lh_first != nullptr) {
        bucket->lh_first->p_hash_prev = &p2->p_hash_next;
    }
    bucket->lh_first = p2;
    p2->p_hash_prev = &bucket->lh_first;
    mtx_unlock(&pidhash_mtx);
    sx_xunlock(&allproc_lock);
    // The parent's group, beside the parent.
    pgrp *pg = p1->p_pgrp;
    if (pg != nullptr) {
        sx_xlock(&proctree_lock);
        PGRP_LOCK(pg);
        p2->p_pgrp = pg;
        p2->p_pglist_next = p1->p_pglist_next;
        if (p2->p_pglist_next != nullptr) {
            p2->p_pglist_next->p_pglist_prev = &p2->p_pglist_next;
        }
        p1->p_pglist_next = p2;
        p2->p_pglist_prev = &p1->p_pglist_next;
        PGRP_UNLOCK(pg);
        sx_xunlock(&proctree_lock);
    }
    *tdp = td2;
    return p2;
}

void proc_start_child(thread *td2, int flags)
{
    mtx_lock_spin(&sched_lock);
    td2->td_proc->p_state = PRS_NORMAL;
    td2->td_state = TDS_CAN_RUN;
    if ((flags & RFSTOPPED) == 0) {
        setrunqueue(td2, 0);
    }
    mtx_unlock_spin(&sched_lock);
}

int kthread_create_v(void (*func)(void *), void *arg, proc **newpp, int flags, int pages,
                     const char *fmt, va_list ap)
{
    if (thread0.td_proc == nullptr) {
        panic("kthread_create called too soon");
    }
    thread *td1 = &thread0;
    thread *td2;
    proc *p2 = proc_alloc_child(td1, pages, &td2);
    if (p2 == nullptr) {
        return ENOMEM;
    }
    p2->p_flag = P_KTHREAD | P_SYSTEM;
    vsnprintf(p2->p_comm, sizeof(p2->p_comm), fmt, ap);
    cpu_fork(td1, p2, td2, RFPROC);
    td2->td_kfunc = func;
    td2->td_kfuncarg = arg;
    cpu_set_fork_handler(td2, kthread_start, td2);
    if (newpp != nullptr) {
        *newpp = p2;
    }
    proc_start_child(td2, flags);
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

void kthread_exit(int)
{
    // The parent (init) collects the process once it exists; the last thread's release frees
    // the record of a kernel process.
    thread_exit();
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
