// Threads of a user process (1:1): creating one (from a start function and stack, or from a user
// context), its id, signalling one thread or all others, suspending and waking a thread, and its
// end.
#include "sys/sys/thr.h"

#include "sys/kern/kern_time.h"
#include "sys/mips/mips/pm_machdep.h"
#include "sys/mips/mips/support.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/callout.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/smp.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "sys/sys/ucred.h"
#include "sys/sys/umtx.h"

namespace torva {

namespace {

void *user_ptr(uint32_t addr)
{
    return reinterpret_cast<void *>(uintptr_t{addr});
}

constexpr int32_t NSEC_PER_SEC = 1000000000;

// The concurrency a process-scope group starts with.
int default_concurrency()
{
    return thr_concurrency != 0 ? thr_concurrency : 2 * mp_ncpus;
}

// The group data a new group takes over from its creator's.
void ksegrp_copy(ksegrp *to, const ksegrp *from)
{
    to->kg_pri_class = from->kg_pri_class;
    to->kg_user_pri = from->kg_user_pri;
}

} // namespace

int create_thread(thread *td, const mcontext_t *ctx, uint32_t start_func, uint32_t arg,
                  uint32_t stack_base, uint32_t stack_size, uint32_t tls_base,
                  uint32_t child_tid, uint32_t parent_tid, uint32_t flags, uint32_t cpu)
{
    proc *p = td->td_proc;
    PROC_LOCK(p);
    bool full = p->p_numksegrps >= max_groups_per_proc || p->p_numthreads >= max_threads_per_proc;
    PROC_UNLOCK(p);
    if (full) {
        return EPROCLIM;
    }
    if ((flags & THR_BIND_CPU) != 0 &&
        (cpu >= static_cast<uint32_t>(MAXCPU) || static_cast<int>(cpu) > mp_maxid ||
         sched_check_idle(static_cast<int>(cpu)) != 0)) {
        return EINVAL;
    }
    bool sys_scope = thr_scope == 2 || (thr_scope != 1 && (flags & THR_SYSTEM_SCOPE) != 0);

    thread *newtd = thread_alloc(0);
    if (newtd == nullptr) {
        return ENOMEM;
    }
    for (uint32_t addr : {child_tid, parent_tid}) {
        if (addr != 0 && suword32(user_ptr(addr), newtd->td_tid) != 0) {
            thread_free(newtd);
            return EFAULT;
        }
    }
    newtd->td_priority = td->td_priority;
    newtd->td_base_pri = td->td_base_pri;
    newtd->td_proc = p;
    newtd->td_ucred = td->td_ucred != nullptr ? crhold(td->td_ucred) : nullptr;
    cpu_set_upcall(newtd, td);
    int error;
    if (ctx != nullptr) {
        error = set_mcontext(newtd, ctx);
    } else {
        cpu_set_upcall_kse(newtd, start_func, arg, stack_base, stack_size);
        error = cpu_set_user_tls(newtd, static_cast<int32_t>(tls_base));
    }
    if (error != 0) {
        thread_free(newtd);
        return error;
    }

    // A group of its own for a system-scope thread, or the process-scope group; made before
    // the process is locked, and given back when another creator made it meanwhile.
    ksegrp *newkg = nullptr;
    PROC_LOCK(p);
    bool need_group = sys_scope || ((p->p_flag & P_HADTHREADS) != 0 && p->p_procscopegrp == nullptr);
    PROC_UNLOCK(p);
    if (need_group) {
        newkg = ksegrp_alloc();
    }
    PROC_LOCK(p);
    if ((p->p_flag & P_HADTHREADS) == 0) {
        // The process's second thread: its group becomes the process-scope group.
        p->p_procscopegrp = td->td_ksegrp;
        td->td_ksegrp->kg_concurrency = default_concurrency();
    }
    ksegrp *kg;
    ksegrp *spare = nullptr;
    if (sys_scope) {
        kg = newkg;
        ksegrp_copy(kg, td->td_ksegrp);
    } else if (p->p_procscopegrp != nullptr) {
        kg = p->p_procscopegrp;
        spare = newkg;
        newkg = nullptr;
    } else {
        if (newkg == nullptr) {
            // Nobody made it and this creator did not expect to: make it now.
            PROC_UNLOCK(p);
            newkg = ksegrp_alloc();
            PROC_LOCK(p);
        }
        if (p->p_procscopegrp != nullptr) {
            kg = p->p_procscopegrp;
            spare = newkg;
            newkg = nullptr;
        } else {
            kg = newkg;
            ksegrp_copy(kg, td->td_ksegrp);
            kg->kg_concurrency = default_concurrency();
            p->p_procscopegrp = kg;
        }
    }
    p->p_flag |= P_HADTHREADS;
    newtd->td_sigmask = td->td_sigmask;
    mtx_lock_spin(&sched_lock);
    if (newkg != nullptr) {
        ksegrp_link(newkg, p);
    }
    thread_link(newtd, kg);
    PROC_UNLOCK(p);
    sched_fork(td, newtd);
    newtd->td_state = TDS_CAN_RUN;
    if ((flags & THR_BIND_CPU) != 0) {
        newtd->td_bindcpu = static_cast<uint8_t>(cpu);
        newtd->td_flags |= TDF_BINDREQ;
    }
    setrunqueue(newtd, 0);
    mtx_unlock_spin(&sched_lock);
    if (spare != nullptr) {
        ksegrp_free(spare);
    }
    return 0;
}

int kern_thr_new(thread *td, const thr_param_rec *r)
{
    return create_thread(td, nullptr, r->start_func, r->arg, r->stack_base, r->stack_size,
                         r->tls_base, r->child_tid, r->parent_tid, r->flags, r->cpu);
}

int thr_new(thread *td, const thr_new_args *uap)
{
    if (uap->param_size < THR_PARAM_SIZE) {
        return EINVAL;
    }
    thr_param_rec r;
    int error = copyin(uap->param, &r, sizeof(r));
    if (error != 0) {
        return error;
    }
    return kern_thr_new(td, &r);
}

int thr_create(thread *td, const thr_create_args *uap)
{
    // The user context with the words that follow it in a signal frame.
    struct {
        ucontext_t uc;
        uint8_t rest[UCONTEXT_COPY_LEN - sizeof(ucontext_t)];
    } ctx;
    static_assert(sizeof(ctx) == UCONTEXT_COPY_LEN);
    int error = copyin(uap->ctx, &ctx, UCONTEXT_COPY_LEN);
    if (error != 0) {
        return error;
    }
    uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uap->id));
    return create_thread(td, &ctx.uc.uc_mcontext, 0, 0, 0, 0, 0, id, 0,
                         static_cast<uint32_t>(uap->flags), 0);
}

int thr_self(thread *td, const thr_self_args *uap)
{
    return suword32(uap->id, td->td_tid) != 0 ? EFAULT : 0;
}

int thr_exit(thread *td, const thr_exit_args *uap)
{
    if (uap->state != nullptr) {
        uint32_t state = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uap->state));
        suword32(uap->state, 1);
        kern_umtx_wake(td, state, 0x7fffffff);
    }
    proc *p = td->td_proc;
    PROC_LOCK(p);
    mtx_lock_spin(&sched_lock);
    if (p->p_numthreads > 1) {
        thread_stopped(p);
        thread_exit();
    }
    // The last thread carries on.
    mtx_unlock_spin(&sched_lock);
    PROC_UNLOCK(p);
    return 0;
}

int thr_kill(thread *td, const thr_kill_args *uap)
{
    proc *p = td->td_proc;
    int sig = uap->sig;
    int error = 0;
    PROC_LOCK(p);
    if (uap->id == -1) {
        if (sig < 0 || sig > _SIG_MAXSIG) {
            error = EINVAL;
        } else {
            error = ESRCH;
            for (thread *td2 = p->p_threads; td2 != nullptr; td2 = td2->td_plist) {
                if (td2 == td) {
                    continue;
                }
                error = 0;
                if (sig != 0) {
                    tdsignal(td2, sig, 1);
                }
            }
        }
    } else {
        thread *td2 = uap->id == td->td_tid ? td : thread_find(p, uap->id);
        if (td2 == nullptr) {
            error = ESRCH;
        } else if (sig == 0) {
            // Only a test of the id.
        } else if (sig < 1 || sig > _SIG_MAXSIG) {
            error = EINVAL;
        } else {
            tdsignal(td2, sig, 1);
        }
    }
    PROC_UNLOCK(p);
    return error;
}

int kern_thr_suspend(thread *td, const timespec *timeout)
{
    int hz_ticks = 0;
    if (timeout != nullptr) {
        if (timeout->tv_nsec < 0 || timeout->tv_nsec >= NSEC_PER_SEC) {
            return EINVAL;
        }
        if (timeout->tv_sec == 0 && timeout->tv_nsec == 0) {
            return ETIMEDOUT;
        }
        timeval tv{timeout->tv_sec, timeout->tv_nsec / 1000};
        hz_ticks = tvtohz(&tv);
    }
    proc *p = td->td_proc;
    PROC_LOCK(p);
    int error = 0;
    if ((td->td_flags & TDF_THRWAKEUP) == 0) {
        error = msleep(td, &p->p_mtx, PCATCH, "lthr", hz_ticks);
    }
    if ((td->td_flags & TDF_THRWAKEUP) != 0) {
        mtx_lock_spin(&sched_lock);
        td->td_flags &= ~TDF_THRWAKEUP;
        mtx_unlock_spin(&sched_lock);
        PROC_UNLOCK(p);
        return 0;
    }
    PROC_UNLOCK(p);
    if (error == EWOULDBLOCK) {
        error = ETIMEDOUT;
    } else if (error == ERESTART && hz_ticks != 0) {
        error = EINTR;
    }
    return error;
}

int thr_suspend(thread *td, const thr_suspend_args *uap)
{
    timespec ts;
    const timespec *tsp = nullptr;
    if (uap->timeout != nullptr) {
        timespec_rec r;
        int error = copyin(uap->timeout, &r, sizeof(r));
        if (error != 0) {
            return error;
        }
        ts.tv_sec = static_cast<int32_t>(uint32_t{r.tv_sec});
        ts.tv_nsec = static_cast<int32_t>(uint32_t{r.tv_nsec});
        tsp = &ts;
    }
    return kern_thr_suspend(td, tsp);
}

int thr_wake(thread *td, const thr_wake_args *uap)
{
    proc *p = td->td_proc;
    PROC_LOCK(p);
    thread *td2 = thread_find(p, uap->id);
    if (td2 == nullptr) {
        PROC_UNLOCK(p);
        return ESRCH;
    }
    mtx_lock_spin(&sched_lock);
    td2->td_flags |= TDF_THRWAKEUP;
    mtx_unlock_spin(&sched_lock);
    wakeup(td2);
    PROC_UNLOCK(p);
    return 0;
}

} // namespace torva
