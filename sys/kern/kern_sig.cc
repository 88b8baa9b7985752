// Signals: the action table, masks and alternate stacks, posting a signal to a process, a thread
// or a process group, stopping and continuing processes, choosing and acting on a pending signal
// on the way back to user mode, synchronous signals of traps, the stop for a tracer, and the
// signal system calls. Scheduler-activation (KSE) processes do not exist in this system, so
// nothing here serves them.
//
// A process ended by a signal that dumps core first writes a core file (sigexit).
#include "sys/kern/kern_exit.h"
#include "sys/kern/kern_mib.h"
#include "sys/mips/mips/frame.h"
#include "sys/sys/callout.h"
#include "sys/sys/errno.h"
#include "sys/sys/event.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/fcntl.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/imgact.h"
#include "sys/sys/jail.h"
#include "sys/sys/ktrace.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mount.h"
#include "sys/sys/mutex.h"
#include "sys/sys/namei.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/resource.h"
#include "sys/sys/resourcevar.h"
#include "sys/sys/rtprio.h"
#include "sys/sys/sched.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/sleepqueue.h"
#include "sys/sys/smp.h"
#include "sys/sys/sx.h"
#include "sys/sys/synch.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/sysent.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"
#include "sys/sys/vfs_syscalls.h"
#include "sys/sys/vnode.h"

namespace torva {

MALLOC_DEFINE(M_SUBPROC, "subproc", "Proc sub-structures");

namespace {

// Properties of signals 1 to 31; later signals have none.
constexpr int sigproptbl[31] = {
    SA_KILL,                 // SIGHUP
    SA_KILL,                 // SIGINT
    SA_KILL | SA_CORE,       // SIGQUIT
    SA_KILL | SA_CORE,       // SIGILL
    SA_KILL | SA_CORE,       // SIGTRAP
    SA_KILL | SA_CORE,       // SIGABRT
    SA_KILL | SA_CORE,       // SIGEMT
    SA_KILL | SA_CORE,       // SIGFPE
    SA_KILL,                 // SIGKILL
    SA_KILL | SA_CORE,       // SIGBUS
    SA_KILL | SA_CORE,       // SIGSEGV
    SA_KILL | SA_CORE,       // SIGSYS
    SA_KILL,                 // SIGPIPE
    SA_KILL,                 // SIGALRM
    SA_KILL,                 // SIGTERM
    SA_IGNORE,               // SIGURG
    SA_STOP,                 // SIGSTOP
    SA_STOP | SA_TTYSTOP,    // SIGTSTP
    SA_IGNORE | SA_CONT,     // SIGCONT
    SA_IGNORE,               // SIGCHLD
    SA_STOP | SA_TTYSTOP,    // SIGTTIN
    SA_STOP | SA_TTYSTOP,    // SIGTTOU
    SA_IGNORE,               // SIGIO
    SA_KILL,                 // SIGXCPU
    SA_KILL,                 // SIGXFSZ
    SA_KILL,                 // SIGVTALRM
    SA_KILL,                 // SIGPROF
    SA_IGNORE,               // SIGWINCH
    SA_IGNORE,               // SIGINFO
    SA_KILL,                 // SIGUSR1
    SA_KILL,                 // SIGUSR2
};

// The stop signals SIGSTOP, SIGTSTP, SIGTTIN and SIGTTOU (word 0).
constexpr uint32_t STOPSIGMASK_WORD0 = 0x330000;

// Handlers at or above this value are user addresses.
bool is_catcher(uint32_t handler)
{
    return handler != SIG_DFL && handler != SIG_IGN;
}

void sig_stopmask_clear(sigset_t &set)
{
    set.__bits[0] &= ~STOPSIGMASK_WORD0;
}

void sigdel_everywhere(proc *p, int sig)
{
    SIGDELSET(p->p_siglist, sig);
    for (thread *td = p->p_threads; td != nullptr; td = td->td_plist) {
        SIGDELSET(td->td_siglist, sig);
    }
}

// Runs the handler of a caught signal (sendsig) and applies its blocking, no-defer and reset
// rules; process lock and sigacts mutex held.
void deliver_to_handler(thread *td, sigacts *ps, int sig, uint32_t code)
{
    sigset_t returnmask{};
    if ((td->td_pflags & TDP_OLDMASK) != 0) {
        returnmask = td->td_oldsigmask;
        td->td_pflags &= ~TDP_OLDMASK;
    } else {
        returnmask = td->td_sigmask;
    }
    proc *p = td->td_proc;
    if (p->p_sysent != nullptr && p->p_sysent->sv_sendsig != nullptr) {
        p->p_sysent->sv_sendsig(ps->ps_sigact[_SIG_IDX(sig)], sig, &returnmask, code);
    }
    SIGSETOR(td->td_sigmask, ps->ps_catchmask[_SIG_IDX(sig)]);
    if (!SIGISMEMBER(ps->ps_signodefer, sig)) {
        SIGADDSET(td->td_sigmask, sig);
    }
    if (SIGISMEMBER(ps->ps_sigreset, sig)) {
        SIGDELSET(ps->ps_sigcatch, sig);
        if (sig != SIGCONT && (sigprop(sig) & SA_IGNORE) != 0) {
            SIGADDSET(ps->ps_sigignore, sig);
        }
        ps->ps_sigact[_SIG_IDX(sig)] = SIG_DFL;
    }
}

// The process's group is orphaned: no member has a parent in another group of its session that
// could continue it.
bool group_orphaned(const proc *p)
{
    return p->p_pgrp != nullptr && p->p_pgrp->pg_jobc == 0;
}

// Records a signal acted on for the trace facility, with the mask to be restored.
void trace_delivery(thread *td, sigacts *ps, int sig, int code)
{
    if (KTRPOINT(td, KTR_PSIG)) {
        const sigset_t *mask =
            (td->td_pflags & TDP_OLDMASK) != 0 ? &td->td_oldsigmask : &td->td_sigmask;
        ktrpsig(sig, ps->ps_sigact[_SIG_IDX(sig)], mask, code);
    }
}

// Stops the current thread with the rest of its process, which is marked stopped; the process
// lock is held and is held again on return, when the process has been continued. Giant is let go
// completely meanwhile and taken back to the same depth.
void stop_self(thread *td, proc *p, int swflags)
{
    int giant = drop_giant();
    mtx_lock_spin(&sched_lock);
    sig_suspend_threads(td, p, 0);
    thread_stopped(p);
    thread_suspend_one(td);
    PROC_UNLOCK(p);
    mi_switch(swflags, nullptr);
    mtx_unlock_spin(&sched_lock);
    pickup_giant(giant);
    PROC_LOCK(p);
}

// Sleeps of sigsuspend and the signal waits: priority and the signal catch bit.
constexpr int PPAUSE = 104;
constexpr int32_t NSEC_PER_SEC = 1000000000;

// A deadline on the uptime clock, in 64 bits so that a user's seconds never overflow.
struct deadline {
    int64_t sec;
    int32_t nsec;
};

deadline deadline_after(const timespec &now, const timespec &timeout)
{
    deadline d{int64_t{now.tv_sec} + timeout.tv_sec, now.tv_nsec + timeout.tv_nsec};
    if (d.nsec >= NSEC_PER_SEC) {
        d.sec++;
        d.nsec -= NSEC_PER_SEC;
    }
    return d;
}

// The ticks from now to d; 0 when d has passed.
int ticks_until(const deadline &d, const timespec &now)
{
    int64_t sec = d.sec - now.tv_sec;
    int32_t nsec = d.nsec - now.tv_nsec;
    if (nsec < 0) {
        sec--;
        nsec += NSEC_PER_SEC;
    }
    if (sec < 0 || (sec == 0 && nsec == 0)) {
        return 0;
    }
    // tvtohz takes 32-bit seconds; a longer wait is cut there and rescanned on time-out.
    constexpr int64_t max_sec = 0x7fffffff;
    timeval tv{static_cast<int32_t>(sec > max_sec ? max_sec : sec), nsec / 1000};
    int t = tvtohz(&tv);
    return t > 0 ? t : 1;
}

} // namespace

// Wakes or interrupts td for sig (scheduler lock held).
void tdsigwakeup(thread *td, int sig, int action, int intrval)
{
    proc *p = td->td_proc;
    int prop = sigprop(sig);
    if (action == SIG_ACTION_DEFAULT && (prop & SA_KILL) != 0) {
        // Let it run at the normal user level to die.
        if (p->p_nice > 0) {
            sched_nice(p, 0);
        }
        if (td->td_priority > PUSER) {
            sched_prio(td, PUSER);
        }
    }
    if ((td->td_inhibitors & TDI_SLEEPING) != 0 && td->td_wchan != nullptr) {
        if ((td->td_flags & TDF_SINTR) == 0) {
            return;
        }
        if ((prop & SA_CONT) != 0 && action == SIG_ACTION_DEFAULT) {
            SIGDELSET(p->p_siglist, sig);
            SIGDELSET(td->td_siglist, sig);
            return;
        }
        if (td->td_priority > PUSER) {
            sched_prio(td, PUSER);
        }
        sleepq_abort(td, intrval);
        return;
    }
    if (td->td_state == TDS_RUNNING && td != curthread) {
        forward_signal(td);
    }
}

void sig_suspend_threads(thread *td, proc *p, int sending)
{
    for (thread *t = p->p_threads; t != nullptr; t = t->td_plist) {
        if ((t->td_inhibitors & (TDI_SLEEPING | TDI_SWAPPED)) != 0 &&
            (t->td_flags & TDF_SINTR) != 0 && (t->td_inhibitors & TDI_SUSPENDED) == 0) {
            thread_suspend_one(t);
        } else {
            if (sending != 0 || t != td) {
                t->td_flags |= TDF_ASTPENDING;
            }
            if (t != td && t->td_state == TDS_RUNNING) {
                forward_signal(t);
            }
        }
    }
}

int sigprop(int sig)
{
    if (sig > 0 && sig <= 31) {
        return sigproptbl[sig - 1];
    }
    return 0;
}

int sig_ffs(const sigset_t &set)
{
    for (int i = 0; i < _SIG_WORDS; i++) {
        if (set.__bits[i] != 0) {
            return __builtin_ctz(set.__bits[i]) + 1 + i * 32;
        }
    }
    return 0;
}

sigacts *sigacts_alloc()
{
    auto *ps = static_cast<sigacts *>(malloc(sizeof(sigacts), M_SUBPROC, M_WAITOK | M_ZERO));
    ps->ps_refcnt = 1;
    mtx_init(&ps->ps_mtx, "sigacts", nullptr, MTX_DEF);
    return ps;
}

sigacts *sigacts_hold(sigacts *ps)
{
    mtx_lock(&ps->ps_mtx);
    ps->ps_refcnt++;
    mtx_unlock(&ps->ps_mtx);
    return ps;
}

void sigacts_free(sigacts *ps)
{
    mtx_lock(&ps->ps_mtx);
    ps->ps_refcnt--;
    if (ps->ps_refcnt == 0) {
        mtx_destroy(&ps->ps_mtx);
        free(ps, M_SUBPROC);
    } else {
        mtx_unlock(&ps->ps_mtx);
    }
}

void sigacts_copy(sigacts *dest, sigacts *src)
{
    mtx_lock(&src->ps_mtx);
    __builtin_memcpy(dest->ps_sigact, src->ps_sigact, sizeof(dest->ps_sigact));
    __builtin_memcpy(dest->ps_catchmask, src->ps_catchmask, sizeof(dest->ps_catchmask));
    dest->ps_sigonstack = src->ps_sigonstack;
    dest->ps_sigintr = src->ps_sigintr;
    dest->ps_sigreset = src->ps_sigreset;
    dest->ps_signodefer = src->ps_signodefer;
    dest->ps_siginfo = src->ps_siginfo;
    dest->ps_sigignore = src->ps_sigignore;
    dest->ps_sigcatch = src->ps_sigcatch;
    dest->ps_osigset = src->ps_osigset;
    dest->ps_flag = src->ps_flag;
    mtx_unlock(&src->ps_mtx);
}

int sigacts_shared(sigacts *ps)
{
    mtx_lock(&ps->ps_mtx);
    int shared = ps->ps_refcnt > 1;
    mtx_unlock(&ps->ps_mtx);
    return shared;
}

void execsigs(proc *p)
{
    thread *td = curthread;
    sigacts *ps = p->p_sigacts;
    mtx_lock(&ps->ps_mtx);
    while (SIGNOTEMPTY(ps->ps_sigcatch)) {
        int sig = sig_ffs(ps->ps_sigcatch);
        SIGDELSET(ps->ps_sigcatch, sig);
        if ((sigprop(sig) & SA_IGNORE) != 0) {
            if (sig != SIGCONT) {
                SIGADDSET(ps->ps_sigignore, sig);
            }
            SIGDELSET(p->p_siglist, sig);
            SIGDELSET(td->td_siglist, sig);
        }
        ps->ps_sigact[_SIG_IDX(sig)] = SIG_DFL;
    }
    td->td_sigstk = stack_t{0, 0, SS_DISABLE};
    td->td_pflags &= ~TDP_ALTSTACK;
    ps->ps_flag &= ~(PS_NOCLDWAIT | PS_CLDSIGIGN);
    if (ps->ps_sigact[_SIG_IDX(SIGCHLD)] == SIG_IGN) {
        ps->ps_sigact[_SIG_IDX(SIGCHLD)] = SIG_DFL;
    }
    mtx_unlock(&ps->ps_mtx);
}

void siginit(proc *p)
{
    sigacts *ps = p->p_sigacts;
    mtx_lock(&ps->ps_mtx);
    for (int sig = 1; sig <= 31; sig++) {
        if ((sigprop(sig) & SA_IGNORE) != 0 && sig != SIGCONT) {
            SIGADDSET(ps->ps_sigignore, sig);
        }
    }
    mtx_unlock(&ps->ps_mtx);
}

int sigonstack(uint32_t sp)
{
    thread *td = curthread;
    if ((td->td_pflags & TDP_ALTSTACK) == 0) {
        return 0;
    }
    if (td->td_sigstk.ss_size == 0) {
        return td->td_sigstk.ss_flags & SS_ONSTACK;
    }
    return sp - td->td_sigstk.ss_sp < td->td_sigstk.ss_size ? 1 : 0;
}

int kern_sigaction(thread *td, int sig, const k_sigaction *act, k_sigaction *oact, int flags)
{
    if (!_SIG_VALID(sig)) {
        return EINVAL;
    }
    proc *p = td->td_proc;
    PROC_LOCK(p);
    sigacts *ps = p->p_sigacts;
    mtx_lock(&ps->ps_mtx);
    if (oact != nullptr) {
        oact->handler = ps->ps_sigact[_SIG_IDX(sig)];
        oact->mask = ps->ps_catchmask[_SIG_IDX(sig)];
        oact->flags = 0;
        if (SIGISMEMBER(ps->ps_sigonstack, sig)) {
            oact->flags |= SA_ONSTACK;
        }
        if (!SIGISMEMBER(ps->ps_sigintr, sig)) {
            oact->flags |= SA_RESTART;
        }
        if (SIGISMEMBER(ps->ps_sigreset, sig)) {
            oact->flags |= SA_RESETHAND;
        }
        if (SIGISMEMBER(ps->ps_signodefer, sig)) {
            oact->flags |= SA_NODEFER;
        }
        if (SIGISMEMBER(ps->ps_siginfo, sig)) {
            oact->flags |= SA_SIGINFO;
        }
        if (sig == SIGCHLD && (ps->ps_flag & PS_NOCLDSTOP) != 0) {
            oact->flags |= SA_NOCLDSTOP;
        }
        if (sig == SIGCHLD && (ps->ps_flag & PS_NOCLDWAIT) != 0) {
            oact->flags |= SA_NOCLDWAIT;
        }
    }
    if (act != nullptr) {
        if ((sig == SIGKILL || sig == SIGSTOP) && act->handler != SIG_DFL) {
            mtx_unlock(&ps->ps_mtx);
            PROC_UNLOCK(p);
            return EINVAL;
        }
        sigset_t mask = act->mask;
        SIG_CANTMASK(mask);
        ps->ps_catchmask[_SIG_IDX(sig)] = mask;
        ps->ps_sigact[_SIG_IDX(sig)] = act->handler;
        auto set = [&](sigset_t &s, bool on) {
            if (on) {
                SIGADDSET(s, sig);
            } else {
                SIGDELSET(s, sig);
            }
        };
        set(ps->ps_siginfo, (act->flags & SA_SIGINFO) != 0);
        set(ps->ps_sigintr, (act->flags & SA_RESTART) == 0);
        set(ps->ps_sigonstack, (act->flags & SA_ONSTACK) != 0);
        set(ps->ps_sigreset, (act->flags & SA_RESETHAND) != 0);
        set(ps->ps_signodefer, (act->flags & SA_NODEFER) != 0);
        if (sig == SIGCHLD) {
            if ((act->flags & SA_NOCLDSTOP) != 0) {
                ps->ps_flag |= PS_NOCLDSTOP;
            } else {
                ps->ps_flag &= ~PS_NOCLDSTOP;
            }
            if ((act->flags & SA_NOCLDWAIT) != 0 && p->p_pid != 1) {
                ps->ps_flag |= PS_NOCLDWAIT;
            } else {
                ps->ps_flag &= ~PS_NOCLDWAIT;
            }
            if (act->handler == SIG_IGN) {
                ps->ps_flag |= PS_CLDSIGIGN;
            } else {
                ps->ps_flag &= ~PS_CLDSIGIGN;
            }
        }
        if (act->handler == SIG_IGN ||
            (act->handler == SIG_DFL && (sigprop(sig) & SA_IGNORE) != 0)) {
            SIGDELSET(p->p_siglist, sig);
            mtx_lock_spin(&sched_lock);
            for (thread *t = p->p_threads; t != nullptr; t = t->td_plist) {
                SIGDELSET(t->td_siglist, sig);
            }
            mtx_unlock_spin(&sched_lock);
            if (sig != SIGCONT) {
                SIGADDSET(ps->ps_sigignore, sig);
            }
            SIGDELSET(ps->ps_sigcatch, sig);
        } else {
            SIGDELSET(ps->ps_sigignore, sig);
            set(ps->ps_sigcatch, is_catcher(act->handler));
        }
        set(ps->ps_osigset, is_catcher(act->handler) && (flags & 1) != 0);
    }
    mtx_unlock(&ps->ps_mtx);
    PROC_UNLOCK(p);
    return 0;
}

int kern_sigprocmask(thread *td, int how, const sigset_t *set, sigset_t *oset, int old)
{
    proc *p = td->td_proc;
    PROC_LOCK(p);
    if (oset != nullptr) {
        *oset = td->td_sigmask;
    }
    int error = 0;
    if (set != nullptr) {
        sigset_t nset = *set;
        switch (how) {
        case SIG_BLOCK:
            SIG_CANTMASK(nset);
            SIGSETOR(td->td_sigmask, nset);
            break;
        case SIG_UNBLOCK:
            SIGSETNAND(td->td_sigmask, nset);
            signotify(td);
            break;
        case SIG_SETMASK:
            SIG_CANTMASK(nset);
            if (old != 0) {
                td->td_sigmask.__bits[0] = nset.__bits[0];
            } else {
                td->td_sigmask = nset;
            }
            signotify(td);
            break;
        default:
            error = EINVAL;
            break;
        }
    }
    PROC_UNLOCK(p);
    return error;
}

int kern_sigaltstack(thread *td, const stack_t *ss, stack_t *oss)
{
    proc *p = td->td_proc;
    int onstack = sigonstack(static_cast<uint32_t>(td->td_frame->sp));
    if (oss != nullptr) {
        *oss = td->td_sigstk;
        if ((td->td_pflags & TDP_ALTSTACK) != 0) {
            oss->ss_flags = onstack != 0 ? SS_ONSTACK : 0;
        } else {
            oss->ss_flags = SS_DISABLE;
        }
    }
    if (ss != nullptr) {
        if (onstack != 0) {
            return EPERM;
        }
        if ((ss->ss_flags & ~SS_DISABLE) != 0) {
            return EINVAL;
        }
        if ((ss->ss_flags & SS_DISABLE) == 0) {
            int minsz = p->p_sysent != nullptr ? p->p_sysent->sv_minsigstksz : 0;
            if (ss->ss_size < static_cast<uint32_t>(minsz)) {
                return ENOMEM;
            }
            td->td_pflags |= TDP_ALTSTACK;
            td->td_sigstk = *ss;
        } else {
            td->td_pflags &= ~TDP_ALTSTACK;
        }
    }
    return 0;
}

void signotify(thread *td)
{
    proc *p = td->td_proc;
    sigset_t set = p->p_siglist;
    SIGSETNAND(set, td->td_sigmask);
    SIGSETNAND(p->p_siglist, set);
    SIGSETOR(td->td_siglist, set);
    sigset_t deliverable = td->td_siglist;
    SIGSETNAND(deliverable, td->td_sigmask);
    if (SIGNOTEMPTY(deliverable)) {
        mtx_lock_spin(&sched_lock);
        td->td_flags |= TDF_NEEDSIGCHK | TDF_ASTPENDING;
        mtx_unlock_spin(&sched_lock);
    }
}

void psignal(proc *p, int sig)
{
    if (!_SIG_VALID(sig)) {
        panic("psignal(): invalid signal");
    }
    if (p->p_state == PRS_ZOMBIE) {
        return;
    }
    thread *td = curthread;
    if (td->td_proc != p || SIGISMEMBER(td->td_sigmask, sig)) {
        mtx_lock_spin(&sched_lock);
        td = p->p_threads;
        for (thread *t = p->p_threads; t != nullptr; t = t->td_plist) {
            if (!SIGISMEMBER(t->td_sigmask, sig)) {
                td = t;
                break;
            }
        }
        mtx_unlock_spin(&sched_lock);
    }
    if (td == nullptr) {
        return;
    }
    tdsignal(td, sig, 0);
}

void tdsignal(thread *td, int sig, int target)
{
    if (!_SIG_VALID(sig)) {
        panic("do_tdsignal(): invalid signal");
    }
    proc *p = td->td_proc;
    if ((p->p_flag & P_WEXIT) != 0) {
        return;
    }
    knote(&p->p_klist, NOTE_SIGNAL | sig, 1);
    int prop = sigprop(sig);
    sigset_t *siglist =
        target != 0 || !SIGISMEMBER(td->td_sigmask, sig) ? &td->td_siglist : &p->p_siglist;

    int action = SIG_ACTION_DEFAULT;
    int intrval = ERESTART;
    sigacts *ps = p->p_sigacts;
    if (ps != nullptr) {
        mtx_lock(&ps->ps_mtx);
        if (SIGISMEMBER(ps->ps_sigignore, sig)) {
            mtx_unlock(&ps->ps_mtx);
            return;
        }
        if (SIGISMEMBER(td->td_sigmask, sig)) {
            action = SIG_ACTION_HOLD;
        } else if (SIGISMEMBER(ps->ps_sigcatch, sig)) {
            action = SIG_ACTION_CATCH;
        }
        if (SIGISMEMBER(ps->ps_sigintr, sig)) {
            intrval = EINTR;
        }
        mtx_unlock(&ps->ps_mtx);
    } else if (SIGISMEMBER(td->td_sigmask, sig)) {
        action = SIG_ACTION_HOLD;
    }

    if ((prop & SA_CONT) != 0) {
        sig_stopmask_clear(p->p_siglist);
        mtx_lock_spin(&sched_lock);
        for (thread *t = p->p_threads; t != nullptr; t = t->td_plist) {
            sig_stopmask_clear(t->td_siglist);
        }
        mtx_unlock_spin(&sched_lock);
    }
    if ((prop & SA_STOP) != 0) {
        // A terminal stop that nobody could continue (an orphaned group) is not carried out.
        if ((prop & SA_TTYSTOP) != 0 && action == SIG_ACTION_DEFAULT && group_orphaned(p)) {
            return;
        }
        mtx_lock_spin(&sched_lock);
        sigdel_everywhere(p, SIGCONT);
        mtx_unlock_spin(&sched_lock);
        p->p_flag &= ~P_CONTINUED;
    }
    SIGADDSET(*siglist, sig);
    signotify(td);

    // A held signal waits, but a continue signal still continues a stopped process.
    if (action == SIG_ACTION_HOLD &&
        !((prop & SA_CONT) != 0 && (p->p_flag & P_STOPPED_SIG) != 0)) {
        return;
    }
    if (sig == SIGKILL) {
        // No stop event may hold up a process being killed.
        p->p_stops = 0;
    }

    bool runfast = false;
    if ((p->p_flag & P_STOPPED) != 0) {
        if (sig == SIGKILL) {
            // Killing continues the process, also one stopped for its tracer; the tracer's
            // hold on its threads ends.
            p->p_flag &= ~(P_STOPPED_SIG | P_STOPPED_TRACE);
            mtx_lock_spin(&sched_lock);
            for (thread *t = p->p_threads; t != nullptr; t = t->td_plist) {
                t->td_flags &= ~TDF_XSIG;
            }
            mtx_unlock_spin(&sched_lock);
            runfast = true;
        } else if ((p->p_flag & P_TRACED) != 0) {
            // Only the tracer continues a traced process.
            return;
        } else if ((prop & SA_CONT) != 0) {
            p->p_flag &= ~P_STOPPED_SIG;
            p->p_flag |= P_CONTINUED;
            if (action == SIG_ACTION_DEFAULT) {
                SIGDELSET(*siglist, sig);
            }
            if (action == SIG_ACTION_CATCH) {
                runfast = true;
            } else {
                mtx_lock_spin(&sched_lock);
                thread_unsuspend(p);
                mtx_unlock_spin(&sched_lock);
                return;
            }
        } else if ((prop & SA_STOP) != 0) {
            // Already stopped: the latest stop signal is the one reported.
            p->p_flag |= P_STOPPED_SIG;
            SIGDELSET(*siglist, sig);
            return;
        } else {
            // Stays pending until the process continues; an interruptible sleep is ended now so
            // that the thread sees it then.
            mtx_lock_spin(&sched_lock);
            if (td->td_wchan != nullptr && (td->td_inhibitors & TDI_SLEEPING) != 0 &&
                (td->td_flags & TDF_SINTR) != 0) {
                sleepq_abort(td, intrval);
            }
            mtx_unlock_spin(&sched_lock);
            return;
        }
    } else {
        if (p->p_state != PRS_NORMAL) {
            SIGDELSET(*siglist, sig);
            return;
        }
        if ((p->p_flag & P_TRACED) != 0 || action == SIG_ACTION_CATCH) {
            mtx_lock_spin(&sched_lock);
            tdsigwakeup(td, sig, action, intrval);
            mtx_unlock_spin(&sched_lock);
            return;
        }
        if ((prop & SA_STOP) == 0) {
            runfast = true;
        } else if ((p->p_flag & P_PPWAIT) != 0) {
            // A vfork child stops once its parent has its memory back.
            return;
        } else if ((p->p_flag & P_SYSTEM) != 0) {
            // System processes are never stopped by a signal.
            SIGDELSET(*siglist, sig);
            return;
        } else {
            p->p_flag |= P_STOPPED_SIG;
            p->p_xstat = static_cast<uint16_t>(sig);
            mtx_lock_spin(&sched_lock);
            sig_suspend_threads(td, p, 1);
            thread_stopped(p);
            if (p->p_numthreads == p->p_suspcount) {
                sigdel_everywhere(p, sig);
            }
            mtx_unlock_spin(&sched_lock);
            return;
        }
    }
    if (runfast) {
        mtx_lock_spin(&sched_lock);
        tdsigwakeup(td, sig, action, intrval);
        thread_unsuspend(p);
        mtx_unlock_spin(&sched_lock);
    }
}

void trapsignal(thread *td, int sig, int code)
{
    proc *p = td->td_proc;
    PROC_LOCK(p);
    sigacts *ps = p->p_sigacts;
    if (ps != nullptr) {
        mtx_lock(&ps->ps_mtx);
        if ((p->p_flag & P_TRACED) == 0 && SIGISMEMBER(ps->ps_sigcatch, sig) &&
            !SIGISMEMBER(td->td_sigmask, sig)) {
            p->p_stats.p_ru.ru_nsignals++;
            trace_delivery(td, ps, sig, code);
            deliver_to_handler(td, ps, sig, static_cast<uint32_t>(code));
            mtx_unlock(&ps->ps_mtx);
            PROC_UNLOCK(p);
            return;
        }
        mtx_unlock(&ps->ps_mtx);
    }
    p->p_sig = sig;
    p->p_code = static_cast<uint32_t>(code);
    tdsignal(td, sig, 1);
    PROC_UNLOCK(p);
}

int ptracestop(thread *td, int sig)
{
    proc *p = td->td_proc;
    mtx_lock_spin(&sched_lock);
    td->td_flags |= TDF_XSIG;
    mtx_unlock_spin(&sched_lock);
    td->td_xsig = sig;
    while ((p->p_flag & P_TRACED) != 0 && (td->td_flags & TDF_XSIG) != 0) {
        if ((p->p_flag & P_SINGLE_EXIT) != 0) {
            mtx_lock_spin(&sched_lock);
            td->td_flags &= ~TDF_XSIG;
            mtx_unlock_spin(&sched_lock);
            return td->td_xsig;
        }
        p->p_xstat = static_cast<uint16_t>(sig);
        p->p_xthread = td;
        p->p_flag |= P_STOPPED_SIG | P_STOPPED_TRACE;
        stop_self(td, p, SW_VOL);
        while ((td->td_flags & TDF_DBSUSPEND) != 0 && (p->p_flag & P_WEXIT) == 0) {
            // Held by the debugger: suspended again until it lets this thread go.
            int giant = drop_giant();
            mtx_lock_spin(&sched_lock);
            thread_suspend_one(td);
            PROC_UNLOCK(p);
            mi_switch(SW_INVOL, nullptr);
            mtx_unlock_spin(&sched_lock);
            pickup_giant(giant);
            PROC_LOCK(p);
        }
    }
    return td->td_xsig;
}

int cursig(thread *td)
{
    proc *p = td->td_proc;
    sigacts *ps = p->p_sigacts;
    {
        sigset_t sigpending = td->td_siglist;
        SIGSETNAND(sigpending, td->td_sigmask);
        if (SIGISEMPTY(sigpending)) {
            return 0;
        }
    }
    bool traced = (p->p_flag & P_TRACED) != 0;
    for (;;) {
        sigset_t sigpending = td->td_siglist;
        SIGSETNAND(sigpending, td->td_sigmask);
        if ((p->p_flag & P_PPWAIT) != 0) {
            // The parent of a vfork child waits: the child does not stop until it is gone.
            sig_stopmask_clear(sigpending);
        }
        int sig = sig_ffs(sigpending);
        if (sig == 0) {
            return 0;
        }
        int prop = sigprop(sig);
        if (ps != nullptr && SIGISMEMBER(ps->ps_sigignore, sig) && !traced) {
            SIGDELSET(td->td_siglist, sig);
            continue;
        }
        if (traced && (p->p_flag & P_PPWAIT) == 0 && sig != SIGKILL) {
            // The tracer decides: it may drop the signal or hand back another one.
            if (ps != nullptr) {
                mtx_unlock(&ps->ps_mtx);
            }
            int newsig = ptracestop(td, sig);
            if (ps != nullptr) {
                mtx_lock(&ps->ps_mtx);
            }
            SIGDELSET(td->td_siglist, sig);
            if (newsig == 0 || (p->p_flag & P_TRACED) == 0 || !_SIG_VALID(newsig)) {
                continue;
            }
            SIGADDSET(td->td_siglist, newsig);
            if (SIGISMEMBER(td->td_sigmask, newsig)) {
                continue;
            }
            signotify(td);
            sig = newsig;
            prop = sigprop(sig);
        }
        uint32_t handler = ps != nullptr ? ps->ps_sigact[_SIG_IDX(sig)] : SIG_DFL;
        if (handler == SIG_DFL) {
            if (p->p_pid <= 1) {
                // Process 0 and init are never stopped or killed by a signal.
                SIGDELSET(td->td_siglist, sig);
                continue;
            }
            if ((prop & SA_STOP) != 0) {
                if (traced || (p->p_flag & P_SYSTEM) != 0 ||
                    ((prop & SA_TTYSTOP) != 0 && group_orphaned(p))) {
                    SIGDELSET(td->td_siglist, sig);
                    continue;
                }
                p->p_flag |= P_STOPPED_SIG;
                p->p_xstat = static_cast<uint16_t>(sig);
                if (ps != nullptr) {
                    mtx_unlock(&ps->ps_mtx);
                }
                stop_self(td, p, SW_INVOL);
                if (ps != nullptr) {
                    mtx_lock(&ps->ps_mtx);
                }
                SIGDELSET(td->td_siglist, sig);
                continue;
            }
            if ((prop & SA_IGNORE) != 0) {
                SIGDELSET(td->td_siglist, sig);
                continue;
            }
            return sig;
        }
        if (handler == SIG_IGN) {
            if ((prop & SA_CONT) == 0 && !traced) {
                printf("issignal\n");
            }
            SIGDELSET(td->td_siglist, sig);
            continue;
        }
        return sig;
    }
}

void postsig(int sig)
{
    thread *td = curthread;
    proc *p = td->td_proc;
    sigacts *ps = p->p_sigacts;
    SIGDELSET(td->td_siglist, sig);
    uint32_t handler = ps != nullptr ? ps->ps_sigact[_SIG_IDX(sig)] : SIG_DFL;
    uint32_t code = 0;
    if (p->p_sig == sig) {
        code = p->p_code;
    }
    if (ps != nullptr) {
        trace_delivery(td, ps, sig, static_cast<int>(code));
    }
    if (handler == SIG_DFL) {
        sigexit(td, sig);
    }
    if (p->p_sig == sig) {
        p->p_code = 0;
        p->p_sig = 0;
    }
    p->p_stats.p_ru.ru_nsignals++;
    deliver_to_handler(td, ps, sig, code);
}

// ---- Exit on a signal and core files -----------------------------------------------------------

constinit int do_coredump = 1;
constinit int do_coredump_on_shutdown = 1;
constinit int sugid_coredump = 1;
constinit int sugid_core_uid = 0;
constinit int sugid_core_gid = 0;
constinit int set_core_nodump_flag = 1;
constinit int compress_user_cores = 1;
constinit int compress_user_cores_gzlevel = -1;
constinit int compress_user_cores_reduce_giant = 1;
constinit char corefilename[COREFILE_NAME_SIZE] = "%N.core.%I";
constinit int kern_logsigexit = 1;
constinit int num_cores = 5;

int sysctl_debug_num_cores_check(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    int32_t n = num_cores;
    int error = sysctl_handle_int(oidp, &n, 0, req);
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    num_cores = n < 0 ? 0 : n > NCORES_MAX ? NCORES_MAX : n;
    return 0;
}

SYSCTL_INT(_kern, OID_AUTO, coredump, CTLFLAG_RW, &do_coredump, 0, "Enable/Disable coredumps");
SYSCTL_INT(_kern, OID_AUTO, coredump_on_shutdown, CTLFLAG_RW, &do_coredump_on_shutdown, 0,
           "Enable/Disable coredumps on system shutdown");
SYSCTL_INT(_kern, OID_AUTO, sugid_coredump, CTLFLAG_RW, &sugid_coredump, 0,
           "Enable coredumping set user/group ID processes");
SYSCTL_INT(_kern, OID_AUTO, sugid_core_uid, CTLFLAG_RW, &sugid_core_uid, 0,
           "UID to use while coredumping set user/group ID processes");
SYSCTL_INT(_kern, OID_AUTO, sugid_core_gid, CTLFLAG_RW, &sugid_core_gid, 0,
           "GID to use while coredumping set user/group ID processes");
SYSCTL_INT(_kern, OID_AUTO, nodump_coredump, CTLFLAG_RW, &set_core_nodump_flag, 0,
           "Enable setting the NODUMP flag on coredump files");
SYSCTL_INT(_kern, OID_AUTO, compress_user_cores, CTLFLAG_RW, &compress_user_cores, 0,
           "Write user cores gzip-compressed, named with .gz");
SYSCTL_INT(_kern, OID_AUTO, compress_user_cores_gzlevel, CTLFLAG_RW, &compress_user_cores_gzlevel,
           0, "user core gz compression level");
SYSCTL_INT(_kern, OID_AUTO, compress_user_cores_reduce_giant, CTLFLAG_RW,
           &compress_user_cores_reduce_giant, 0, "reduce giant lock usage while compressing core");
SYSCTL_STRING(_kern, OID_AUTO, corefile, CTLFLAG_RW, corefilename, COREFILE_NAME_SIZE,
              "process corefile name format string");
SYSCTL_INT(_kern, OID_AUTO, logsigexit, CTLFLAG_RW, &kern_logsigexit, 0,
           "Log processes quitting on abnormal signals to syslog(3)");
SYSCTL_PROC(_debug, OID_AUTO, ncores, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_debug_num_cores_check, "I", "Numbered core files kept per name");

namespace {

// The process event of a core dump (the note's hint).
constexpr long NOTE_COREDUMP = 0x10000000;
// The exit status bit of a death that left a core file.
constexpr int WCOREFLAG = 0x80;
// The file flag that keeps a file out of backups.
constexpr uint32_t core_nodump_flag = 0x00000001;
// Core files are created readable and writable by their owner and group.
constexpr int CORE_MODE = 0660;

// A core file name under construction: characters beyond the buffer are counted, not stored.
struct corename {
    char *buf;
    size_t len;

    void put(char c)
    {
        if (len < static_cast<size_t>(COREFILE_NAME_SIZE)) {
            buf[len] = c;
        }
        len++;
    }
    void put(const char *s)
    {
        for (; *s != '\0'; s++) {
            put(*s);
        }
    }
    void put(uint32_t v)
    {
        char digits[11];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0) {
            put(digits[--n]);
        }
    }
};

// Builds the core file name of p into buf (COREFILE_NAME_SIZE bytes) from kern.corefile: 0, or
// an error when there is to be no core. *indexpos is the position of the index digit, or -1.
int expand_corename(proc *p, const ucred *cred, char *buf, int *indexpos)
{
    const int32_t pid = p->p_pid;
    const uint32_t uid = cred->cr_uid;
    corename name{buf, 0};
    char *hostbuf = nullptr;
    *indexpos = -1;
    const char *fmt = corefilename;
    for (int i = 0; i < COREFILE_NAME_SIZE && fmt[i] != '\0'; i++) {
        if (fmt[i] != '%') {
            name.put(fmt[i]);
            continue;
        }
        // A percent sign that ends the pattern has no escape character to read.
        if (i + 1 >= COREFILE_NAME_SIZE || fmt[i + 1] == '\0') {
            break;
        }
        const char c = fmt[++i];
        switch (c) {
        case '%':
            name.put('%');
            break;
        case 'H':
            if (hostbuf == nullptr) {
                hostbuf = static_cast<char *>(malloc(MAXHOSTNAMELEN, M_TEMP, M_NOWAIT));
                if (hostbuf == nullptr) {
                    log(LOG_ERR,
                        "pid %ld (%s), uid (%lu): unable to alloc memory for corefile "
                        "hostname\n",
                        pid, p->p_comm, uid);
                    return ENOMEM;
                }
                getcredhostname(cred, hostbuf, MAXHOSTNAMELEN);
            }
            name.put(hostbuf);
            break;
        case 'I':
            *indexpos = static_cast<int>(name.len);
            name.put('0');
            break;
        case 'N':
            name.put(p->p_comm);
            break;
        case 'P':
            name.put(static_cast<uint32_t>(pid));
            break;
        case 'U':
            name.put(uid);
            break;
        default:
            log(LOG_ERR, "Unknown format character %c in `%s'\n", c, fmt);
            break;
        }
    }
    if (hostbuf != nullptr) {
        free(hostbuf, M_TEMP);
    }
    if (compress_user_cores != 0) {
        name.put(".gz");
    }
    if (name.len >= static_cast<size_t>(COREFILE_NAME_SIZE)) {
        log(LOG_ERR, "pid %ld (%s), uid (%lu): corename is too long\n", pid, p->p_comm, uid);
        return ENAMETOOLONG;
    }
    buf[name.len] = '\0';
    return 0;
}

// Opens the core file name for writing, creating it (exclusively when asked) and never
// following a final symbolic link: 0 with the vnode, locked, in *vpp.
int open_corefile(thread *td, const char *name, bool exclusive, vnode **vpp)
{
    nameidata nd;
    NDINIT(&nd, NAMEOP_LOOKUP, 0, UIO_SYSSPACE, name, td);
    int flags = O_CREAT | FWRITE | O_NOFOLLOW | (exclusive ? O_EXCL : 0);
    int error = vn_open(&nd, &flags, CORE_MODE, -1);
    if (error == 0) {
        NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
        *vpp = nd.vp;
    }
    return error;
}

// Picks the index of a numbered core name: the first that does not exist yet (made here, so
// that a concurrent dump picks another), else the last of debug.ncores.
int pick_core_index(thread *td, const ucred *cred, char *name, int indexpos)
{
    proc *p = td->td_proc;
    int ncores = num_cores > NCORES_MAX ? NCORES_MAX : num_cores;
    for (int i = 0; i < ncores; i++) {
        name[indexpos] = static_cast<char>('0' + i);
        vnode *vp = nullptr;
        int error = open_corefile(td, name, true, &vp);
        if (error == EEXIST) {
            continue;
        }
        if (error != 0) {
            log(LOG_ERR,
                "pid %d (%s), uid (%u):  Path `%s' failed on initial open test, error = %d\n",
                p->p_pid, p->p_comm, cred->cr_uid, name, error);
            return error;
        }
        VOP_UNLOCK(vp, 0, td);
        error = vn_close(vp, FWRITE, td->td_ucred, td);
        if (error != 0) {
            log(LOG_ERR,
                "pid %d (%s), uid (%u):  Path `%s' failed on close after initial open test, "
                "error = %d\n",
                p->p_pid, p->p_comm, cred->cr_uid, name, error);
        }
        return error;
    }
    return 0;
}

// Truncates the fresh core file, marks it no dump when asked, and gives a set-id process's
// core to the configured owner and group (vp locked).
void prepare_corefile(thread *td, vnode *vp, bool sugid)
{
    vattr va;
    vattr_null(&va);
    va.va_size = 0;
    if (set_core_nodump_flag != 0) {
        va.va_flags = core_nodump_flag;
    }
    VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
    VOP_SETATTR(vp, &va, td->td_ucred, td);
    if (sugid) {
        ucred *root = crget();
        root->cr_uid = 0;
        root->cr_ngroups = 1;
        root->cr_groups[0] = 0;
        vattr_null(&va);
        va.va_uid = static_cast<uint32_t>(sugid_core_uid);
        va.va_gid = static_cast<uint32_t>(sugid_core_gid);
        VOP_SETATTR(vp, &va, root, td);
        crfree(root);
    }
}

// Writes the core file of td's process: called with the process lock held, returns with it
// released. 0 when the core was written.
int coredump(thread *td)
{
    proc *p = td->td_proc;
    ucred *cred = td->td_ucred;
    knote(&p->p_klist, NOTE_COREDUMP, 1);
    const bool sugid = (p->p_flag & P_SUGID) != 0;
    if ((sugid && sugid_coredump == 0) || do_coredump == 0 ||
        (rebooting != 0 && do_coredump_on_shutdown == 0)) {
        PROC_UNLOCK(p);
        return EFAULT;
    }
    const rlim_t limit = lim_cur(p, RLIMIT_CORE);
    // Without a descriptor table there is no directory to put a core in.
    const bool has_fd = p->p_fd != nullptr;
    PROC_UNLOCK(p);
    if (limit == 0) {
        return EFBIG;
    }
    if (!has_fd || cred == nullptr) {
        return ENOENT;
    }
    mtx_lock(&Giant);
    char *name = nullptr;
    int error = 0;
    for (;;) {
        name = static_cast<char *>(malloc(COREFILE_NAME_SIZE, M_TEMP, M_NOWAIT));
        if (name == nullptr) {
            error = ENOMEM;
            break;
        }
        int indexpos = -1;
        if ((error = expand_corename(p, cred, name, &indexpos)) != 0) {
            break;
        }
        // A set-id process never dumps relative to its current directory, where whoever ran
        // it could have the core replace a file of the set-id owner's: only a directory the
        // operator named by an absolute pattern takes its core.
        if (sugid && name[0] != '/') {
            error = EPERM;
            break;
        }
        if (indexpos >= 0 && num_cores > 0 &&
            (error = pick_core_index(td, cred, name, indexpos)) != 0) {
            break;
        }
        // Always a fresh file: whatever had the name goes first, and the new one must be a
        // plain file with no other name.
        kern_unlink(td, name, UIO_SYSSPACE);
        vnode *vp = nullptr;
        if ((error = open_corefile(td, name, false, &vp)) != 0) {
            break;
        }
        vattr va;
        if (VOP_GETATTR(vp, &va, cred, td) != 0 || vp->v_type != VREG || va.va_nlink != 1) {
            VOP_UNLOCK(vp, 0, td);
            vn_close(vp, FWRITE, cred, td);
            error = EFAULT;
            break;
        }
        VOP_UNLOCK(vp, 0, td);

        flock lf{};
        lf.l_whence = SEEK_SET;
        lf.l_start = 0;
        lf.l_len = 0;
        lf.l_type = F_WRLCK;
        const bool locked = VOP_ADVLOCK(vp, p, F_SETLK, &lf, F_FLOCK) == 0;
        mount *mp = nullptr;
        if (vn_start_write(vp, &mp, V_NOWAIT) != 0) {
            // The file system is being suspended: let go, wait it out and start afresh.
            if (locked) {
                lf.l_type = F_UNLCK;
                VOP_ADVLOCK(vp, p, F_UNLCK, &lf, F_FLOCK);
            }
            if ((error = vn_close(vp, FWRITE, cred, td)) == 0) {
                error = vn_start_write(nullptr, &mp, V_XSLEEP | V_PCATCH);
            }
            if (error != 0) {
                break;
            }
            free(name, M_TEMP);
            name = nullptr;
            continue;
        }
        vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
        prepare_corefile(td, vp, sugid);
        VOP_UNLOCK(vp, 0, td);

        PROC_LOCK(p);
        p->p_acflag |= ACORE;
        PROC_UNLOCK(p);
        eventhandler_invoke<void(void *, thread *, const char *)>("app_coredump_start", td,
                                                                  static_cast<const char *>(name));
        sysentvec *sv = p->p_sysent;
        error = sv != nullptr && sv->sv_coredump != nullptr
                    ? sv->sv_coredump(td, vp, static_cast<int64_t>(limit),
                                      compress_user_cores != 0 ? 1 : 0)
                    : ENOSYS;
        eventhandler_invoke<void(void *, thread *)>("app_coredump_finish", td);
        if (locked) {
            lf.l_type = F_UNLCK;
            VOP_ADVLOCK(vp, p, F_UNLCK, &lf, F_FLOCK);
        }
        vn_finished_write(mp);
        int cerror = vn_close(vp, FWRITE, cred, td);
        if (error == 0) {
            error = cerror;
        }
        break;
    }
    mtx_unlock(&Giant);
    if (name != nullptr) {
        free(name, M_TEMP);
    }
    return error;
}

} // namespace

void sigexit(thread *td, int sig)
{
    proc *p = td->td_proc;
    sigacts *ps = p->p_sigacts;
    if (ps != nullptr && mtx_owned(&ps->ps_mtx)) {
        mtx_unlock(&ps->ps_mtx);
    }
    p->p_acflag |= AXSIG;
    int status = sig;
    if ((sigprop(sig) & SA_CORE) != 0 && thread_single(SINGLE_NO_EXIT) == 0) {
        // The core signal, as the core writer records it.
        p->p_sig = sig;
        eventhandler_invoke<void(void *, thread *, int)>("process_sigcore_exit", td, sig);
        const bool dumped = coredump(td) == 0;
        if (dumped) {
            status |= WCOREFLAG;
        }
        if (kern_logsigexit != 0) {
            const ucred *cred = p->p_ucred;
            log(LOG_INFO, "pid %d (%s), uid %d: exited on signal %d%s\n", p->p_pid, p->p_comm,
                cred != nullptr ? static_cast<int>(cred->cr_uid) : -1, sig,
                dumped ? " (core dumped)" : "");
        }
    } else {
        PROC_UNLOCK(p);
    }
    exit1(td, status);
}

void killproc(proc *p, const char *why)
{
    ucred *cred = p->p_ucred;
    int uid = cred != nullptr ? static_cast<int>(cred->cr_uid) : -1;
    log(LOG_ERR, "pid %d (%s), uid %d, was killed: %s\n", p->p_pid, p->p_comm, uid, why);
    psignal(p, SIGKILL);
}

void pgsignal(pgrp *pg, int sig, int checkctty)
{
    if (pg == nullptr) {
        return;
    }
    PGRP_LOCK(pg);
    for (proc *p = pg->pg_members; p != nullptr; p = p->p_pglist_next) {
        PROC_LOCK(p);
        if (checkctty == 0 || (p->p_flag & P_CONTROLT) != 0) {
            psignal(p, sig);
        }
        PROC_UNLOCK(p);
    }
    PGRP_UNLOCK(pg);
}

void gsignal(int pgid, int sig)
{
    if (pgid == 0) {
        return;
    }
    sx_slock(&proctree_lock);
    pgrp *pg = pgfind(pgid);
    if (pg != nullptr) {
        // The shared hold of the tree keeps the group while its members are signalled.
        PGRP_UNLOCK(pg);
        pgsignal(pg, sig, 0);
    }
    sx_sunlock(&proctree_lock);
}

// The system calls.

int sigaction(thread *td, const sigaction_args *uap)
{
    k_sigaction act{};
    k_sigaction oact{};
    if (uap->act != nullptr) {
        user_sigaction u;
        int error = copyin(uap->act, &u, sizeof(u));
        if (error != 0) {
            return error;
        }
        act.handler = u.handler;
        act.flags = static_cast<int>(u.flags.get());
        act.mask = sigset_from_user(u.mask);
    }
    int error = kern_sigaction(td, uap->sig, uap->act != nullptr ? &act : nullptr,
                               uap->oact != nullptr ? &oact : nullptr, 0);
    if (error == 0 && uap->oact != nullptr) {
        user_sigaction u;
        u.handler = oact.handler;
        u.flags = static_cast<uint32_t>(oact.flags);
        u.mask = sigset_to_user(oact.mask);
        error = copyout(&u, uap->oact, sizeof(u));
    }
    return error;
}

int sigprocmask(thread *td, const sigprocmask_args *uap)
{
    sigset_t set{};
    sigset_t oset{};
    if (uap->set != nullptr) {
        user_sigset u;
        int error = copyin(uap->set, &u, sizeof(u));
        if (error != 0) {
            return error;
        }
        set = sigset_from_user(u);
    }
    int error = kern_sigprocmask(td, uap->how, uap->set != nullptr ? &set : nullptr,
                                 uap->oset != nullptr ? &oset : nullptr, 0);
    if (error == 0 && uap->oset != nullptr) {
        user_sigset u = sigset_to_user(oset);
        error = copyout(&u, uap->oset, sizeof(u));
    }
    return error;
}

int sigpending(thread *td, const sigpending_args *uap)
{
    proc *p = td->td_proc;
    PROC_LOCK(p);
    sigset_t set = p->p_siglist;
    SIGSETOR(set, td->td_siglist);
    PROC_UNLOCK(p);
    user_sigset u = sigset_to_user(set);
    return copyout(&u, uap->set, sizeof(u));
}

int sigaltstack(thread *td, const sigaltstack_args *uap)
{
    stack_t ss{};
    stack_t oss{};
    if (uap->ss != nullptr) {
        user_stack u;
        int error = copyin(uap->ss, &u, sizeof(u));
        if (error != 0) {
            return error;
        }
        ss = stack_t{u.sp, u.size, static_cast<int>(u.flags.get())};
    }
    int error = kern_sigaltstack(td, uap->ss != nullptr ? &ss : nullptr,
                                 uap->oss != nullptr ? &oss : nullptr);
    if (error == 0 && uap->oss != nullptr) {
        user_stack u;
        u.sp = oss.ss_sp;
        u.size = oss.ss_size;
        u.flags = static_cast<uint32_t>(oss.ss_flags);
        error = copyout(&u, uap->oss, sizeof(u));
    }
    return error;
}

int kill(thread *td, const kill_args *uap)
{
    int sig = uap->signum;
    if (static_cast<uint32_t>(sig) > static_cast<uint32_t>(_SIG_MAXSIG)) {
        return EINVAL;
    }
    if (uap->pid > 0) {
        // A single process: a live one, else a zombie (which accepts and drops the signal).
        proc *p = pfind(uap->pid);
        if (p == nullptr) {
            p = zpfind(uap->pid);
            if (p == nullptr) {
                return ESRCH;
            }
        }
        int error = p_cansignal(td, p, sig);
        if (error == 0 && sig != 0) {
            psignal(p, sig);
        }
        PROC_UNLOCK(p);
        return error;
    }
    switch (uap->pid) {
    case -1: // every process the caller may signal
        return killpg1(td, sig, 0, 1);
    case 0: // the caller's group
        return killpg1(td, sig, 0, 0);
    default: // the group -pid (the most negative pid names no group)
        return killpg1(td, sig, static_cast<int32_t>(0u - static_cast<uint32_t>(uap->pid)), 0);
    }
}

int okillpg(thread *td, const okillpg_args *uap)
{
    if (static_cast<uint32_t>(uap->signum) > static_cast<uint32_t>(_SIG_MAXSIG)) {
        return EINVAL;
    }
    return killpg1(td, uap->signum, uap->pgid, 0);
}

int killpg1(thread *td, int sig, int pgid, int all)
{
    int nfound = 0;
    proc *cp = td->td_proc;
    auto consider = [&](proc *p) {
        PROC_LOCK(p);
        if (p->p_pid <= 1 || (p->p_flag & P_SYSTEM) != 0 || p->p_state == PRS_NEW ||
            (all != 0 && p == cp)) {
            PROC_UNLOCK(p);
            return;
        }
        if (p_cansignal(td, p, sig) == 0) {
            nfound++;
            if (sig != 0) {
                psignal(p, sig);
            }
        }
        PROC_UNLOCK(p);
    };
    if (all != 0) {
        sx_slock(&allproc_lock);
        for (proc *p = allproc; p != nullptr; p = p->p_list_next) {
            consider(p);
        }
        sx_sunlock(&allproc_lock);
    } else {
        pgrp *pg = pgfind_or_own(cp, pgid);
        if (pg == nullptr) {
            return ESRCH;
        }
        for (proc *p = pg->pg_members; p != nullptr; p = p->p_pglist_next) {
            consider(p);
        }
        PGRP_UNLOCK(pg);
    }
    return nfound != 0 ? 0 : ESRCH;
}

int kern_sigsuspend(thread *td, sigset_t mask)
{
    proc *p = td->td_proc;
    PROC_LOCK(p);
    td->td_oldsigmask = td->td_sigmask;
    td->td_pflags |= TDP_OLDMASK;
    SIG_CANTMASK(mask);
    td->td_sigmask = mask;
    signotify(td);
    while (msleep(&p->p_sigacts, &p->p_mtx, PPAUSE | PCATCH, "pause", 0) == 0) {
    }
    PROC_UNLOCK(p);
    // The saved mask comes back when the caught signal's handler is set up.
    return EINTR;
}

int kern_osigsuspend(thread *td, uint32_t mask)
{
    proc *p = td->td_proc;
    PROC_LOCK(p);
    td->td_oldsigmask = td->td_sigmask;
    td->td_pflags |= TDP_OLDMASK;
    td->td_sigmask.__bits[0] = mask & ~SIG_CANTMASK_WORD0;
    signotify(td);
    while (msleep(&p->p_sigacts, &p->p_mtx, PPAUSE | PCATCH, "opause", 0) == 0) {
    }
    PROC_UNLOCK(p);
    return EINTR;
}

int kern_sigtimedwait(thread *td, sigset_t waitset, k_siginfo *info, const timespec *timeout)
{
    proc *p = td->td_proc;
    sigacts *ps = p->p_sigacts;
    SIG_CANTMASK(waitset);

    PROC_LOCK(p);
    sigset_t savedmask = td->td_sigmask;
    bool timevalid = false;
    deadline ets{};
    if (timeout != nullptr && timeout->tv_nsec >= 0 && timeout->tv_nsec < NSEC_PER_SEC) {
        timevalid = true;
        timespec now;
        getnanouptime(&now);
        ets = deadline_after(now, *timeout);
    }

    int error = 0;
    int sig = 0;
    for (;;) {
        // A signal of the set pending on the thread, else one pending on the process (moved to
        // the thread).
        sig = 0;
        for (int i = 1; i <= _SIG_MAXSIG; i++) {
            if (SIGISMEMBER(waitset, i) && SIGISMEMBER(td->td_siglist, i)) {
                sig = i;
                break;
            }
        }
        if (sig == 0) {
            for (int i = 1; i <= _SIG_MAXSIG; i++) {
                if (SIGISMEMBER(waitset, i) && SIGISMEMBER(p->p_siglist, i)) {
                    SIGDELSET(p->p_siglist, i);
                    SIGADDSET(td->td_siglist, i);
                    sig = i;
                    break;
                }
            }
        }
        if (sig != 0) {
            // Let only that signal (and SIGKILL, SIGSTOP) act: a stop or an ignore consumes it.
            SIGFILLSET(td->td_sigmask);
            SIG_CANTMASK(td->td_sigmask);
            SIGDELSET(td->td_sigmask, sig);
            mtx_lock(&ps->ps_mtx);
            sig = cursig(td);
            mtx_unlock(&ps->ps_mtx);
            if (sig != 0) {
                error = 0;
                break;
            }
            continue;
        }

        if (error != 0) {
            break;
        }
        int timo = 0;
        if (timeout != nullptr) {
            if (!timevalid) {
                error = EINVAL;
                break;
            }
            timespec now;
            getnanouptime(&now);
            timo = ticks_until(ets, now);
            if (timo == 0) {
                error = EAGAIN;
                break;
            }
        }
        td->td_sigmask = savedmask;
        SIGSETNAND(td->td_sigmask, waitset);
        signotify(td);
        int serror = msleep(&p->p_sigacts, &p->p_mtx, PPAUSE | PCATCH, "sigwait", timo);
        if (timeout == nullptr) {
            error = serror;
        } else if (serror == ERESTART) {
            // A wait with a time-out is never restarted.
            error = EINTR;
        } else if (serror != EWOULDBLOCK) {
            error = serror;
        }
    }

    // Failed or not, the thread leaves with the mask it came with.
    td->td_sigmask = savedmask;
    signotify(td);
    if (error == 0) {
        SIGDELSET(td->td_siglist, sig);
        info->si_signo = sig;
        info->si_code = 0;
        if (sig == SIGKILL) {
            p->p_sig = sig;
            p->p_code = 0;
            sigexit(td, sig);
        }
    }
    PROC_UNLOCK(p);
    return error;
}

// The system calls.

int sigsuspend(thread *td, const sigsuspend_args *uap)
{
    user_sigset u;
    int error = copyin(uap->sigmask, &u, sizeof(u));
    if (error != 0) {
        return error;
    }
    return kern_sigsuspend(td, sigset_from_user(u));
}

int osigsuspend(thread *td, const osigsuspend_args *uap)
{
    return kern_osigsuspend(td, uap->mask);
}

namespace {

// Gives a taken signal back to the thread when its report could not be copied out.
void sigwait_giveback(thread *td, int sig)
{
    proc *p = td->td_proc;
    PROC_LOCK(p);
    tdsignal(td, sig, 1);
    PROC_UNLOCK(p);
}

user_siginfo siginfo_to_user(const k_siginfo &ksi)
{
    user_siginfo u{};
    u.si_signo = static_cast<uint32_t>(ksi.si_signo);
    u.si_code = static_cast<uint32_t>(ksi.si_code);
    return u;
}

int copyin_sigset(const user_sigset *uset, sigset_t *set)
{
    user_sigset u;
    int error = copyin(uset, &u, sizeof(u));
    if (error == 0) {
        *set = sigset_from_user(u);
    }
    return error;
}

// sigwaitinfo and sigtimedwait: the signal number as the value, the report copied out.
int sigwait_report(thread *td, const user_sigset *uset, user_siginfo *uinfo,
                   const timespec *timeout, int32_t *retval)
{
    sigset_t set;
    int error = copyin_sigset(uset, &set);
    if (error != 0) {
        return error;
    }
    k_siginfo ksi{};
    error = kern_sigtimedwait(td, set, &ksi, timeout);
    if (error != 0) {
        return error;
    }
    if (uinfo != nullptr) {
        user_siginfo u = siginfo_to_user(ksi);
        error = copyout(&u, uinfo, sizeof(u));
        if (error != 0) {
            sigwait_giveback(td, ksi.si_signo);
            return error;
        }
    }
    retval[0] = ksi.si_signo;
    return 0;
}

} // namespace

int sigwait(thread *td, const sigwait_args *uap, int32_t *retval)
{
    sigset_t set;
    int error = copyin_sigset(uap->set, &set);
    if (error != 0) {
        // The call reports its errors as its value.
        retval[0] = error;
        return 0;
    }
    k_siginfo ksi{};
    error = kern_sigtimedwait(td, set, &ksi, nullptr);
    if (error != 0) {
        if (error == ERESTART) {
            return error;
        }
        retval[0] = error;
        return 0;
    }
    be32 signo{};
    signo = static_cast<uint32_t>(ksi.si_signo);
    error = copyout(&signo, uap->sig, sizeof(signo));
    if (error != 0) {
        sigwait_giveback(td, ksi.si_signo);
    }
    retval[0] = error;
    return 0;
}

int sigwaitinfo(thread *td, const sigwaitinfo_args *uap, int32_t *retval)
{
    return sigwait_report(td, uap->set, uap->info, nullptr, retval);
}

int sigtimedwait(thread *td, const sigtimedwait_args *uap, int32_t *retval)
{
    timespec ts{};
    if (uap->timeout != nullptr) {
        timespec_rec u;
        int error = copyin(uap->timeout, &u, sizeof(u));
        if (error != 0) {
            return error;
        }
        ts.tv_sec = static_cast<int32_t>(u.tv_sec.get());
        ts.tv_nsec = static_cast<int32_t>(u.tv_nsec.get());
    }
    return sigwait_report(td, uap->set, uap->info, uap->timeout != nullptr ? &ts : nullptr,
                          retval);
}

// The old interfaces.

int osigaction(thread *td, const osigaction_args *uap)
{
    int sig = uap->signum;
    if (sig <= 0 || sig >= 32) {
        return EINVAL;
    }
    k_sigaction nsa{};
    k_sigaction osa{};
    if (uap->nsa != nullptr) {
        user_osigaction u;
        int error = copyin(uap->nsa, &u, sizeof(u));
        if (error != 0) {
            return error;
        }
        nsa.handler = u.handler;
        nsa.flags = static_cast<int>(u.flags.get());
        nsa.mask.__bits[0] = u.mask;
    }
    int error = kern_sigaction(td, sig, uap->nsa != nullptr ? &nsa : nullptr,
                               uap->osa != nullptr ? &osa : nullptr, 1);
    if (error == 0 && uap->osa != nullptr) {
        user_osigaction u;
        u.handler = osa.handler;
        u.mask = osa.mask.__bits[0];
        u.flags = static_cast<uint32_t>(osa.flags);
        error = copyout(&u, uap->osa, sizeof(u));
    }
    return error;
}

int osigvec(thread *td, const osigvec_args *uap)
{
    int sig = uap->signum;
    if (sig <= 0 || sig >= 32) {
        return EINVAL;
    }
    k_sigaction nsa{};
    k_sigaction osa{};
    if (uap->nsv != nullptr) {
        user_osigvec u;
        int error = copyin(uap->nsv, &u, sizeof(u));
        if (error != 0) {
            return error;
        }
        nsa.handler = u.handler;
        nsa.mask.__bits[0] = u.mask;
        nsa.flags = static_cast<int>(u.flags.get()) ^ SV_INTERRUPT;
    }
    int error = kern_sigaction(td, sig, uap->nsv != nullptr ? &nsa : nullptr,
                               uap->osv != nullptr ? &osa : nullptr, 1);
    if (error == 0 && uap->osv != nullptr) {
        user_osigvec u;
        u.handler = osa.handler;
        u.mask = osa.mask.__bits[0];
        u.flags = static_cast<uint32_t>((osa.flags & ~SA_NOCLDWAIT) ^ SV_INTERRUPT);
        error = copyout(&u, uap->osv, sizeof(u));
    }
    return error;
}

int osigprocmask(thread *td, const osigprocmask_args *uap, int32_t *retval)
{
    sigset_t set{};
    sigset_t oset{};
    set.__bits[0] = uap->mask;
    int error = kern_sigprocmask(td, uap->how, &set, &oset, 1);
    retval[0] = static_cast<int32_t>(oset.__bits[0]);
    return error;
}

int osigblock(thread *td, const osigblock_args *uap, int32_t *retval)
{
    proc *p = td->td_proc;
    PROC_LOCK(p);
    retval[0] = static_cast<int32_t>(td->td_sigmask.__bits[0]);
    td->td_sigmask.__bits[0] |= uap->mask & ~SIG_CANTMASK_WORD0;
    PROC_UNLOCK(p);
    return 0;
}

int osigsetmask(thread *td, const osigsetmask_args *uap, int32_t *retval)
{
    proc *p = td->td_proc;
    PROC_LOCK(p);
    retval[0] = static_cast<int32_t>(td->td_sigmask.__bits[0]);
    td->td_sigmask.__bits[0] = uap->mask & ~SIG_CANTMASK_WORD0;
    signotify(td);
    PROC_UNLOCK(p);
    return 0;
}

int osigpending(thread *td, const void *, int32_t *retval)
{
    proc *p = td->td_proc;
    PROC_LOCK(p);
    sigset_t set = p->p_siglist;
    SIGSETOR(set, td->td_siglist);
    PROC_UNLOCK(p);
    retval[0] = static_cast<int32_t>(set.__bits[0]);
    return 0;
}

int osigstack(thread *td, const osigstack_args *uap)
{
    proc *p = td->td_proc;
    user_osigstack nss{};
    if (uap->nss != nullptr) {
        int error = copyin(uap->nss, &nss, sizeof(nss));
        if (error != 0) {
            return error;
        }
    }
    PROC_LOCK(p);
    user_osigstack oss{};
    oss.sp = td->td_sigstk.ss_sp;
    oss.onstack = static_cast<uint32_t>(sigonstack(static_cast<uint32_t>(td->td_frame->sp)));
    if (uap->nss != nullptr) {
        td->td_sigstk.ss_sp = nss.sp;
        td->td_sigstk.ss_size = 0;
        td->td_sigstk.ss_flags = static_cast<int>(nss.onstack.get() & SS_ONSTACK);
        td->td_pflags |= TDP_ALTSTACK;
    }
    PROC_UNLOCK(p);
    if (uap->oss != nullptr) {
        return copyout(&oss, uap->oss, sizeof(oss));
    }
    return 0;
}

int osigreturn(thread *td, const void *uap, int32_t *retval)
{
    return nosys(td, uap, retval);
}

int nosys(thread *td, const void *, int32_t *)
{
    if (td != nullptr && td->td_proc != nullptr) {
        proc *p = td->td_proc;
        PROC_LOCK(p);
        psignal(p, SIGSYS);
        PROC_UNLOCK(p);
    }
    return ENOSYS;
}

// The signal event filter.

constinit const filterops sig_filtops = {0, filt_sigattach, filt_sigdetach, filt_signal};

int filt_sigattach(struct knote *kn)
{
    proc *p = curthread->td_proc;
    kn->kn_proc = p;
    kn->kn_kevent.flags |= EV_CLEAR; // the count restarts after each retrieval
    PROC_LOCK(p);
    knlist_add(&p->p_klist, kn, 1);
    PROC_UNLOCK(p);
    return 0;
}

void filt_sigdetach(struct knote *kn)
{
    proc *p = kn->kn_proc;
    PROC_LOCK(p);
    knlist_remove(&p->p_klist, kn, 1);
    PROC_UNLOCK(p);
}

// Counts the deliveries of the note's signal; active while the count is above 0.
int filt_signal(struct knote *kn, long hint)
{
    if ((hint & NOTE_SIGNAL) != 0) {
        hint &= ~NOTE_SIGNAL;
        if (static_cast<uintptr_t>(hint) == kn->kn_kevent.ident) {
            kn->kn_kevent.data++;
        }
    }
    return kn->kn_kevent.data != 0 ? 1 : 0;
}

} // namespace torva
