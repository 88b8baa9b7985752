// Process exit and waiting for children. exit1 ends a process: its other threads and its peers
// go first, then it gives up what it holds in a fixed order, hands its children on, becomes a
// zombie that keeps its exit status and usage, tells its parent and leaves with its last thread.
// kern_wait lets a parent collect a zombie (proc_reap frees it) or learn of a stopped or
// continued child.
#include <atomic>

#include "sys/kern/kern_exit.h"

#include "sys/kern/kern_acct.h"
#include "sys/kern/kern_clock.h"
#include "sys/geom/geom.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/mips/octeon/octeon_machdep.h"
#include "sys/sys/edge.h"
#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/resource.h"
#include "sys/sys/resourcevar.h"
#include "sys/sys/sched.h"
#include "sys/sys/sigio.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/sx.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"
#include "sys/sys/tty.h"
#include "sys/sys/event.h"
#include "sys/sys/ktrace.h"
#include "sys/sys/ucred.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_glue.h"
#include "sys/vm/vmspace.h"
#include "sys/sys/vnode.h"

namespace torva {

MALLOC_DEFINE(M_ZOMBIE, "zombie", "zombie proc status");

constinit nlminfo_release_t *nlminfo_release_p = nullptr;

namespace {

// The priority exit and wait sleep at.
constexpr int PWAIT = 92;
// The process event of an exit.
constexpr long NOTE_EXIT = static_cast<long>(static_cast<int32_t>(0x80000000u));
// The options wait knows.
constexpr int WAIT_OPTIONS = WNOHANG | WUNTRACED | WCONTINUED | WLINUXCLONE;
static_assert(WAIT_OPTIONS == static_cast<int>(0x80000007u), "a host header redefined an option");

// Takes p off its parent's children (proctree_lock held exclusively).
void unlink_child(proc *p)
{
    if (p->p_pptr == nullptr) {
        return;
    }
    for (proc **pp = &p->p_pptr->p_children; *pp != nullptr; pp = &(*pp)->p_sibling) {
        if (*pp == p) {
            *pp = p->p_sibling;
            break;
        }
    }
    p->p_sibling = nullptr;
}

// The leader of a session gives up its controlling terminal (proctree_lock held exclusively).
// The terminal layer has no output drain or revocation yet: the foreground group is hung up
// and the vnode released.
void session_leader_exit(proc *p)
{
    session *sp = p->p_session;
    if (sp->s_ttyvp != nullptr) {
        tty *tp = sp->s_ttyp;
        if (tp != nullptr && tp->t_pgrp != nullptr) {
            pgrp *pg = tp->t_pgrp;
            PGRP_LOCK(pg);
            for (proc *q = pg->pg_members; q != nullptr; q = q->p_pglist_next) {
                PROC_LOCK(q);
                if (q != p) {
                    psignal(q, SIGHUP);
                }
                PROC_UNLOCK(q);
            }
            PGRP_UNLOCK(pg);
        }
        SESS_LOCK(sp);
        vnode *vp = sp->s_ttyvp;
        sp->s_ttyvp = nullptr;
        SESS_UNLOCK(sp);
        if (vp != nullptr) {
            vrele(vp);
        }
    }
    sp->s_leader = nullptr;
}

} // namespace

proc *orphan_parent()
{
    return initproc != nullptr ? initproc : &proc0;
}

int sys_exit(thread *td, const sys_exit_args *uap)
{
    exit1(td, static_cast<int>(static_cast<uint32_t>(uap->rval) << 8));
}

void exit1(thread *td, int rv)
{
    proc *p = td->td_proc;

    while (mtx_owned(&Giant)) {
        mtx_unlock(&Giant);
    }
    if (p == initproc) {
        printf("init died (signal %d, exit %d)\n", rv & 0x7f, rv >> 8);
        eventhandler_invoke<void(void *, proc *)>("init_failure_event", p);
        panic("Going nowhere without my init!");
    }

    // This thread becomes the only one.
    PROC_LOCK(p);
    if ((p->p_flag & P_HADTHREADS) != 0) {
        for (;;) {
            thread_suspend_check(0);
            if (thread_single(SINGLE_EXIT) == 0) {
                break;
            }
        }
    }
    p->p_flag |= P_WEXIT;
    // A vfork parent waits no longer; it holds this process while it waits, so it goes first.
    if ((p->p_flag & P_PPWAIT) != 0) {
        p->p_flag &= ~P_PPWAIT;
        cv_broadcast(&p->p_pwait);
    }
    // Whoever holds the process in memory lets go first.
    while (p->p_lock > 0) {
        msleep(&p->p_lock, &p->p_mtx, PWAIT, "exithold", 0);
    }
    PROC_UNLOCK(p);

    // A peer-group leader takes its peers with it.
    if (p->p_peers != nullptr && p->p_leader == p) {
        mtx_lock(&ppeers_lock);
        for (proc *q = p->p_peers; q != nullptr; q = q->p_peers) {
            PROC_LOCK(q);
            psignal(q, SIGKILL);
            PROC_UNLOCK(q);
        }
        while (p->p_peers != nullptr) {
            msleep(p, &ppeers_lock, PWAIT, "exit1", 0);
        }
        mtx_unlock(&ppeers_lock);
    }

    eventhandler_invoke<void(void *, proc *)>("process_exit", p);

    rusage *zru = static_cast<rusage *>(malloc(sizeof(rusage), M_ZOMBIE, M_WAITOK | M_ZERO));

    PROC_LOCK(p);
    stopprofclock(p);
    p->p_flag &= ~(P_TRACED | P_PPWAIT);
    SIGEMPTYSET(p->p_siglist);
    SIGEMPTYSET(td->td_siglist);
    // A real-time alarm whose callout is already running is let finish.
    if (timevalisset(&p->p_realtimer.it_value) && callout_stop(&p->p_itcallout) == 0) {
        timevalclear(&p->p_realtimer.it_interval);
        while (timevalisset(&p->p_realtimer.it_value)) {
            msleep(&p->p_itcallout, &p->p_mtx, PWAIT, "ritwait", 0);
        }
    }
    PROC_UNLOCK(p);

    funsetownlst(&p->p_sigiolst);
    if (nlminfo_release_p != nullptr && p->p_nlminfo != nullptr) {
        nlminfo_release_p(p);
    }

    if (p->p_fd != nullptr) {
        fdfree(td);
    }
    if ((td->td_pflags & TDP_GEOM) != 0) {
        g_waitidle();
    }

    // Off its leader's peer list.
    mtx_lock(&ppeers_lock);
    if (p->p_leader != nullptr && p->p_leader != p) {
        for (proc *q = p->p_leader; q->p_peers != nullptr; q = q->p_peers) {
            if (q->p_peers == p) {
                q->p_peers = p->p_peers;
                wakeup(p->p_leader);
                break;
            }
        }
    }
    mtx_unlock(&ppeers_lock);

    // A process that never had an address space (made by a kernel process) has none to release.
    if (p->p_vmspace != nullptr) {
        vmspace_exit(td);
    }

    // Giant only for a controlling terminal's vnode: kernel processes exit without it.
    sx_xlock(&proctree_lock);
    if (p->p_pgrp != nullptr && p->p_session != nullptr && p->p_session->s_leader == p) {
        bool giant = p->p_session->s_ttyvp != nullptr;
        if (giant) {
            sx_xunlock(&proctree_lock);
            mtx_lock(&Giant);
            sx_xlock(&proctree_lock);
        }
        session_leader_exit(p);
        if (giant) {
            mtx_unlock(&Giant);
        }
    }
    if (p->p_pgrp != nullptr) {
        fixjobc(p, p->p_pgrp, 0);
    }
    sx_xunlock(&proctree_lock);
    acct_process(td);

    // Tracing, the executable and the limits.
    PROC_LOCK(p);
    vnode *tracevp = nullptr;
    ucred *tracecred = nullptr;
    // A process that was never traced has nothing to give up (read again under the trace mutex).
    if (std::atomic_ref<int>(p->p_traceflag).load(std::memory_order_relaxed) != 0 ||
        p->p_tracevp != nullptr) {
        mtx_lock(&ktrace_mtx);
        p->p_traceflag = 0;
        tracevp = p->p_tracevp;
        p->p_tracevp = nullptr;
        tracecred = p->p_tracecred;
        p->p_tracecred = nullptr;
        mtx_unlock(&ktrace_mtx);
    }
    vnode *textvp = p->p_textvp;
    p->p_textvp = nullptr;
    plimit *plim = p->p_limit;
    p->p_limit = nullptr;
    PROC_UNLOCK(p);
    if (tracevp != nullptr) {
        vrele(tracevp);
    }
    if (tracecred != nullptr) {
        crfree(tracecred);
    }
    if (textvp != nullptr) {
        vrele(textvp);
    }
    if (plim != nullptr) {
        lim_free(plim);
    }

    // From the live processes to the zombies: no longer found by pid, found by zpfind.
    sx_xlock(&allproc_lock);
    if (p->p_list_prev != nullptr) {
        *p->p_list_prev = p->p_list_next;
        if (p->p_list_next != nullptr) {
            p->p_list_next->p_list_prev = p->p_list_prev;
        }
    }
    p->p_list_next = zombproc;
    if (zombproc != nullptr) {
        zombproc->p_list_prev = &p->p_list_next;
    }
    zombproc = p;
    p->p_list_prev = &zombproc;
    proc_unhash(p);
    sx_xunlock(&allproc_lock);

    // The children go to init (or to process 0, which collects the zombies among them now).
    sx_xlock(&proctree_lock);
    proc *heir = orphan_parent();
    if (p->p_children != nullptr) {
        if (heir != &proc0) {
            wakeup(heir);
        }
        while (p->p_children != nullptr) {
            proc *q = p->p_children;
            PROC_LOCK(q);
            proc_reparent(q, heir);
            q->p_sigparent = SIGCHLD;
            if ((q->p_flag & P_TRACED) != 0) {
                q->p_flag &= ~(P_TRACED | P_STOPPED_TRACE);
                psignal(q, SIGKILL);
            }
            // A child that became a zombie before now was left for this process to collect;
            // one still exiting sees its new parent and goes with its last thread.
            bool collect = heir == &proc0 && q->p_state == PRS_ZOMBIE;
            PROC_UNLOCK(q);
            if (collect) {
                proc_reap(&thread0, q);
            }
        }
    }

    // The status and the usage the zombie keeps: its own and its waited-for children's.
    PROC_LOCK(p);
    p->p_xstat = static_cast<uint16_t>(rv);
    p->p_xthread = td;
    p->p_nvcsw++;
    proc_own_usage(p, zru);
    {
        // The clock charges ticks under the scheduler lock.
        mtx_lock_spin(&sched_lock);
        rusage_ext rux = proc_rux(p);
        ruadd(zru, &rux, &p->p_stats.p_cru, &p->p_crux);
        p->p_runtime = rux.rux_runtime;
        p->p_uticks = rux.rux_uticks;
        p->p_sticks = rux.rux_sticks;
        p->p_iticks = rux.rux_iticks;
        p->p_uu = rux.rux_uu;
        p->p_su = rux.rux_su;
        p->p_iu = rux.rux_iu;
        mtx_unlock_spin(&sched_lock);
    }
    p->p_ru = zru;
    knote(&p->p_klist, NOTE_EXIT, 1);
    knlist_clear(&p->p_klist, 1);

    // The parent: one that wants no zombies (or ignores SIGCHLD) gives this one to init.
    proc *pp = p->p_pptr;
    PROC_LOCK(pp);
    bool nozombie = false;
    if (pp->p_sigacts != nullptr) {
        mtx_lock(&pp->p_sigacts->ps_mtx);
        nozombie = (pp->p_sigacts->ps_flag & (PS_NOCLDWAIT | PS_CLDSIGIGN)) != 0;
        mtx_unlock(&pp->p_sigacts->ps_mtx);
    }
    if (nozombie && pp != heir) {
        proc_reparent(p, heir);
        p->p_sigparent = SIGCHLD;
        // Its last child is gone: a parent waiting for it learns there is none.
        if (pp->p_children == nullptr) {
            wakeup(pp);
        }
        PROC_UNLOCK(pp);
        pp = heir;
        PROC_LOCK(pp);
    }
    // Process 0 takes no signals.
    if (pp != &proc0) {
        if (pp == initproc) {
            psignal(pp, SIGCHLD);
        } else if (p->p_sigparent != 0) {
            psignal(pp, p->p_sigparent);
        }
    }
    PROC_UNLOCK(pp);
    if ((p->p_flag & P_KTHREAD) != 0) {
        wakeup(p);
    }
    PROC_UNLOCK(p);

    cpu_exit(td);
    if ((p->p_flag2 & (P2_BTLB_EXEC | P2_BTLB_EXEC_ALL)) != 0) {
        btlb_proc_unregister(p);
        PROC_LOCK(p);
        p->p_flag2 &= ~(P2_BTLB_EXEC | P2_BTLB_EXEC_ALL);
        PROC_UNLOCK(p);
    }

    // The parent checks the state under its own lock: it cannot miss the wake-up.
    PROC_LOCK(p);
    PROC_LOCK(pp);
    sx_xunlock(&proctree_lock);
    wakeup(pp);
    cv_broadcast(&p->p_pwait);
    mtx_lock_spin(&sched_lock);
    p->p_state = PRS_ZOMBIE;
    PROC_UNLOCK(pp);
    sched_exit(pp, td);
    thread_exit();
}

void proc_reparent(proc *child, proc *parent)
{
    if (child->p_pptr == parent) {
        return;
    }
    unlink_child(child);
    child->p_sibling = parent->p_children;
    parent->p_children = child;
    child->p_pptr = parent;
}

void proc_reap(thread *td, proc *p)
{
    proc *q = td->td_proc;
    // Its last thread has finished switching away once the scheduler lock is free.
    mtx_lock_spin(&sched_lock);
    mtx_unlock_spin(&sched_lock);
    // A zombie a tracer adopted goes back to its original parent.
    if (p->p_oppid != 0) {
        proc *t = pfind(p->p_oppid);
        if (t != nullptr) {
            PROC_LOCK(p);
            p->p_oppid = 0;
            proc_reparent(p, t);
            PROC_UNLOCK(p);
            t->p_dbg_child--;
            psignal(t, SIGCHLD);
            wakeup(t);
            PROC_UNLOCK(t);
            cv_broadcast(&p->p_pwait);
            return;
        }
    }
    sx_xlock(&allproc_lock);
    if (p->p_list_prev != nullptr) {
        *p->p_list_prev = p->p_list_next;
        if (p->p_list_next != nullptr) {
            p->p_list_next->p_list_prev = p->p_list_prev;
        }
    }
    p->p_list_next = nullptr;
    p->p_list_prev = nullptr;
    sx_xunlock(&allproc_lock);
    unlink_child(p);
    p->p_pptr = nullptr;
    if (p->p_pgrp != nullptr) {
        leavepgrp(p);
    }
    p->p_xstat = 0;
    PROC_LOCK(q);
    if (p->p_ru != nullptr) {
        rusage_ext rux = proc_rux(p);
        ruadd(&q->p_stats.p_cru, &q->p_crux, p->p_ru, &rux);
    }
    PROC_UNLOCK(q);
    free(p->p_ru, M_ZOMBIE);
    p->p_ru = nullptr;
    if (p->p_ucred != nullptr && p->p_ucred->cr_ruidinfo != nullptr) {
        chgproccnt(p->p_ucred->cr_ruidinfo, -1, 0);
    }
    if (p->p_ucred != nullptr) {
        crfree(p->p_ucred);
        p->p_ucred = nullptr;
    }
    pargs_drop(p->p_args);
    p->p_args = nullptr;
    if (p->p_sigacts != nullptr) {
        sigacts_free(p->p_sigacts);
        p->p_sigacts = nullptr;
    }
    thread_wait(p);
    // What remains of its memory: the reference on process 0's space that the exit took.
    if (p->p_vmspace != nullptr) {
        vm_waitproc(p);
    }
    uma_zfree(proc_zone, p);
    sx_xlock(&allproc_lock);
    nprocs--;
    sx_xunlock(&allproc_lock);
}

int kern_wait(thread *td, int32_t pid, int *status, int options, rusage *rup,
              int32_t *retval)
{
    proc *q = td->td_proc;
    if (pid == 0) {
        PROC_LOCK(q);
        pid = q->p_pgrp != nullptr ? -q->p_pgrp->pg_id : 0;
        PROC_UNLOCK(q);
    }
    if ((options & ~WAIT_OPTIONS) != 0) {
        return EINVAL;
    }
    for (;;) {
        PROC_LOCK(q);
        q->p_flag &= ~P_STATCHILD;
        PROC_UNLOCK(q);
        int nfound = 0;
        sx_xlock(&proctree_lock);
        for (proc *p = q->p_children; p != nullptr; p = p->p_sibling) {
            PROC_LOCK(p);
            if (pid != -1 && pid != p->p_pid &&
                (p->p_pgrp == nullptr || -pid != p->p_pgrp->pg_id)) {
                PROC_UNLOCK(p);
                continue;
            }
            if (p_canwait(td, p) != 0) {
                PROC_UNLOCK(p);
                continue;
            }
            // Children with another exit signal are waited for only with WLINUXCLONE.
            if ((p->p_sigparent != SIGCHLD) != ((options & WLINUXCLONE) != 0)) {
                PROC_UNLOCK(p);
                continue;
            }
            nfound++;
            if (p->p_state == PRS_ZOMBIE) {
                retval[0] = p->p_pid;
                if (status != nullptr) {
                    *status = p->p_xstat;
                }
                if (rup != nullptr) {
                    *rup = p->p_ru != nullptr ? *p->p_ru : rusage{};
                    calcru(p, &rup->ru_utime, &rup->ru_stime);
                }
                PROC_UNLOCK(p);
                proc_reap(td, p);
                sx_xunlock(&proctree_lock);
                return 0;
            }
            mtx_lock_spin(&sched_lock);
            if ((p->p_flag & P_STOPPED_SIG) != 0 && p->p_suspcount == p->p_numthreads &&
                (p->p_flag & P_WAITED) == 0 &&
                ((p->p_flag & P_TRACED) != 0 || (options & WUNTRACED) != 0)) {
                mtx_unlock_spin(&sched_lock);
                p->p_flag |= P_WAITED;
                sx_xunlock(&proctree_lock);
                retval[0] = p->p_pid;
                if (status != nullptr) {
                    *status = W_STOPCODE(p->p_xstat);
                }
                PROC_UNLOCK(p);
                return 0;
            }
            mtx_unlock_spin(&sched_lock);
            if ((options & WCONTINUED) != 0 && (p->p_flag & P_CONTINUED) != 0) {
                sx_xunlock(&proctree_lock);
                retval[0] = p->p_pid;
                p->p_flag &= ~P_CONTINUED;
                PROC_UNLOCK(p);
                if (status != nullptr) {
                    *status = SIGCONT_STATUS;
                }
                return 0;
            }
            PROC_UNLOCK(p);
        }
        if (nfound == 0) {
            sx_xunlock(&proctree_lock);
            if (q->p_dbg_child != 0) {
                retval[0] = 0;
                return 0;
            }
            return ECHILD;
        }
        if ((options & WNOHANG) != 0) {
            sx_xunlock(&proctree_lock);
            retval[0] = 0;
            return 0;
        }
        PROC_LOCK(q);
        sx_xunlock(&proctree_lock);
        if ((q->p_flag & P_STATCHILD) != 0) {
            q->p_flag &= ~P_STATCHILD;
            PROC_UNLOCK(q);
            continue;
        }
        int error = msleep(q, &q->p_mtx, PWAIT | PCATCH, "wait", 0);
        PROC_UNLOCK(q);
        if (error != 0) {
            return error;
        }
    }
}

int wait4(thread *td, const wait4_args *uap, int32_t *retval)
{
    int status = 0;
    rusage ru;
    int error = kern_wait(td, uap->pid, &status, uap->options,
                          uap->rusage != nullptr ? &ru : nullptr, retval);
    if (error != 0) {
        return error;
    }
    // Only a child found has a status and a usage to report.
    if (retval[0] == 0) {
        return 0;
    }
    if (uap->status != nullptr) {
        be32 st;
        st = static_cast<uint32_t>(status);
        error = copyout(&st, uap->status, sizeof(st));
    }
    if (error == 0 && uap->rusage != nullptr) {
        rusage_rec r;
        rusage_export(&ru, &r);
        error = copyout(&r, uap->rusage, sizeof(r));
    }
    return error;
}

int owait(thread *td, const void *, int32_t *retval)
{
    int status = 0;
    int error = kern_wait(td, -1, &status, 0, nullptr, retval);
    if (error == 0) {
        retval[1] = status;
    }
    return error;
}

} // namespace torva
