// Process creation: fork1, the one routine that makes processes (the fork calls, init and every
// kernel process), with the process table's protection (a warning near the limit, a report of
// the process with the most children and, after too many refusals in a row, a panic), and the
// first code every new thread runs.
#include "sys/kern/kern_fork.h"

#include <atomic>
#include <climits>

#include "sys/kern/kern_clock.h"
#include "sys/kern/subr_param.h"
#include "sys/libkern/arc4random.h"
#include "sys/mips/mips/trap.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/security/policy_eng/policy_eng.h"
#include "sys/sys/errno.h"
#include "sys/sys/event.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/kthread.h"
#include "sys/sys/ktrace.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/priv.h"
#include "sys/sys/proc.h"
#include "sys/sys/resource.h"
#include "sys/sys/sched.h"
#include "sys/sys/shm.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/sx.h"
#include "sys/sys/synch.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "sys/sys/ucred.h"
#include "sys/sys/vnode.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_glue.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vmspace.h"

namespace torva {

constinit int nprocs = 1; // process 0
constinit int lastpid = 0;
constinit int randompid = 0;
constinit int torva_proc_overflow_percent = 90;
constinit int torva_hang_on_proc_overflow = 0;
constinit int torva_overflow_count = 0;

SYSCTL_INT(_kern, OID_AUTO, lastpid, CTLFLAG_RD, &lastpid, 0, "Last used PID");
SYSCTL_INT(_kern, OID_AUTO, torva_proc_overflow_percent, CTLFLAG_RW,
           &torva_proc_overflow_percent, 0, "TORVA - Process table warning level");
SYSCTL_INT(_kern, OID_AUTO, torva_hang_on_proc_overflow, CTLFLAG_RW,
           &torva_hang_on_proc_overflow, 0, "TORVA - risk hangs on proc overflow");

namespace {

// The upper bound of the last free-id scan: ids from lastpid + 1 below it are known free.
constinit int pidchecked = 0;

// Rate limits of the table's messages (once a second each).
constinit timeval warn_last{};
constinit int warn_pps = 0;
constinit timeval refuse_last{};
constinit int refuse_pps = 0;

// The largest random-id modulus.
constexpr int RANDOMPID_MAX = 99899;

// The exit signals of a child.
constexpr int SIGCHLD_DEFAULT = 20;
constexpr int SIGCHLD_LINUX = 30;

// The pause after a refusal: half a second, at user priority.
constexpr int FORK_PAUSE_PRI = 160;

// Clears a record from the process zone but for what the zone keeps in it (its lock, its vfork
// condition variable and its first thread group).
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
    p->p_ksegrp = &p->p_ksegrp0;
    p->p_ksegrp0.kg_proc = p;
    p->p_cpulimit = RLIM_INFINITY;
}

// Chooses the id of a new process (allproc_lock held exclusively, proctree_lock shared): the
// next after lastpid (or a random step ahead), past every id a process, a group or a session
// uses, wrapping after PID_MAX to 100. Ids below 100 are only given to RFHIGHPID requests.
int32_t choose_pid(int flags)
{
    int trypid = lastpid + 1;
    if ((flags & RFHIGHPID) != 0) {
        if (trypid < 10) {
            trypid = 10;
        }
    } else if (randompid != 0) {
        trypid += static_cast<int>(arc4random() % static_cast<uint32_t>(randompid));
    }
retry:
    if (trypid > PID_MAX) {
        trypid = trypid % (PID_MAX + 1);
        if (trypid < 100) {
            trypid += 100;
        }
        pidchecked = 0;
    }
    if (trypid >= pidchecked) {
        bool doingzomb = false;
        pidchecked = NO_PID;
        proc *p = allproc;
    again:
        for (; p != nullptr; p = p->p_list_next) {
            PROC_LOCK(p);
            int32_t ids[3] = {p->p_pid, -1, -1};
            if (p->p_pgrp != nullptr) {
                ids[1] = p->p_pgrp->pg_id;
                if (p->p_pgrp->pg_session != nullptr) {
                    ids[2] = p->p_pgrp->pg_session->s_sid;
                }
            }
            for (bool moved = true; moved;) {
                moved = false;
                for (int32_t id : ids) {
                    if (trypid == id) {
                        trypid++;
                        moved = true;
                        if (trypid >= pidchecked) {
                            PROC_UNLOCK(p);
                            goto retry;
                        }
                    }
                }
            }
            for (int32_t id : ids) {
                if (id > trypid && pidchecked > id) {
                    pidchecked = id;
                }
            }
            PROC_UNLOCK(p);
        }
        if (!doingzomb) {
            doingzomb = true;
            p = zombproc;
            goto again;
        }
    }
    return trypid;
}

// rfork without RFPROC: changes what the caller shares.
int fork_norfproc(thread *td, int flags)
{
    proc *p1 = td->td_proc;
    bool single = false;
    if ((flags & (RFCFDG | RFFDG)) != 0 && (p1->p_flag & P_HADTHREADS) != 0) {
        PROC_LOCK(p1);
        if (thread_single(SINGLE_BOUNDARY) != 0) {
            PROC_UNLOCK(p1);
            return -1;
        }
        single = true;
        PROC_UNLOCK(p1);
    }
    vm_forkproc(td, nullptr, nullptr, flags);
    if ((flags & RFCFDG) != 0) {
        filedesc *fdtmp = fdinit(td->td_proc->p_fd);
        fdfree(td);
        p1->p_fd = fdtmp;
    }
    if ((flags & RFFDG) != 0) {
        fdunshare(p1, td);
    }
    if (single) {
        PROC_LOCK(p1);
        thread_single_end();
        PROC_UNLOCK(p1);
    }
    return 0;
}

// The fork counters of the VM meter.
void fork_count(const proc *p1, const proc *p2, int flags)
{
    uint32_t pages = 0;
    if (p2->p_vmspace != nullptr) {
        pages = static_cast<uint32_t>(p2->p_vmspace->vm_dsize + p2->p_vmspace->vm_ssize);
    }
    uint32_t *count;
    uint32_t *countpages;
    if (flags == (RFFDG | RFPROC)) {
        count = &cnt.v_forks;
        countpages = &cnt.v_forkpages;
    } else if (flags == (RFFDG | RFPROC | RFPPWAIT | RFMEM)) {
        count = &cnt.v_vforks;
        countpages = &cnt.v_vforkpages;
    } else if (p1 == &proc0) {
        count = &cnt.v_kthreads;
        countpages = &cnt.v_kthreadpages;
    } else {
        count = &cnt.v_rforks;
        countpages = &cnt.v_rforkpages;
    }
    std::atomic_ref<uint32_t>(*count).fetch_add(1);
    std::atomic_ref<uint32_t>(*countpages).fetch_add(pages);
}

} // namespace

int fork1(thread *td, int flags, int pages, proc **procp)
{
    proc *p1 = td->td_proc;
    // Both paths: a copied and a new table at once make no sense; big-TLB processes never fork.
    if ((flags & (RFFDG | RFCFDG)) == (RFFDG | RFCFDG)) {
        return EINVAL;
    }
    if (is_btlb_process(p1) != 0) {
        return EPERM;
    }
    if ((flags & RFPROC) == 0) {
        *procp = nullptr;
        return fork_norfproc(td, flags);
    }
    bool single = false;
    if ((p1->p_flag & P_HADTHREADS) != 0) {
        PROC_LOCK(p1);
        if (thread_single(SINGLE_NO_EXIT) != 0) {
            PROC_UNLOCK(p1);
            return -1;
        }
        single = true;
        PROC_UNLOCK(p1);
    }

    auto *newproc = static_cast<proc *>(uma_zalloc(proc_zone, M_WAITOK));
    proc_clear(newproc);
    // The child's first thread, in its one thread group.
    thread *td2 = thread_alloc(pages);
    if (td2 == nullptr) {
        uma_zfree(proc_zone, newproc);
        if (single) {
            PROC_LOCK(p1);
            thread_single_end();
            PROC_UNLOCK(p1);
        }
        return ENOMEM;
    }

    sx_slock(&proctree_lock);
    sx_xlock(&allproc_lock);
    // The caller's credential: its process's (a thread's own copy may be a fake of a test).
    PROC_LOCK(p1);
    ucred *cred1 = p1->p_ucred;
    PROC_UNLOCK(p1);
    int32_t uid = cred1 != nullptr ? static_cast<int32_t>(cred1->cr_ruid) : 0;
    int32_t trypid;
    proc *p2;
    ksegrp *kg2;
    filedesc *fd;
    filedesc_to_leader *fdtol;
    sigacts *newsigacts;
    vnode *ttyvp;
    // The table's limits: a warning near them; unprivileged callers keep the last ten slots
    // free for the super-user. Only refusals by the full table count towards the panic.
    if (maxproc * torva_proc_overflow_percent / 100 < nprocs && nprocs < maxproc) {
        torva_proc_overflow(uid, 0);
    }
    if (nprocs >= maxproc) {
        torva_overflow_count++;
        torva_proc_overflow(uid, torva_overflow_count < 21 ? 1 : 2);
        goto fail;
    }
    if (nprocs >= maxproc - 10 && cred1 != nullptr && suser_cred(cred1, SUSER_RUID) != 0) {
        torva_proc_overflow(uid, 1);
        goto fail;
    }
    // The user's own count, against its process limit (none for the super-user).
    if (cred1 != nullptr && cred1->cr_ruidinfo != nullptr) {
        int limit = 0;
        if (uid != 0) {
            PROC_LOCK(p1);
            rlim_t cur = lim_cur(p1, RLIMIT_NPROC);
            PROC_UNLOCK(p1);
            limit = cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(cur);
        }
        if (chgproccnt(cred1->cr_ruidinfo, 1, limit) == 0) {
            goto fail;
        }
    }
    nprocs++;

    trypid = choose_pid(flags);
    sx_sunlock(&proctree_lock);
    if ((flags & RFHIGHPID) == 0) {
        lastpid = trypid;
    } else {
        pidchecked = 0;
    }

    p2 = newproc;
    p2->p_state = PRS_NEW;
    p2->p_pid = trypid;
    p2->p_list_next = allproc;
    if (allproc != nullptr) {
        allproc->p_list_prev = &p2->p_list_next;
    }
    allproc = p2;
    p2->p_list_prev = &allproc;
    mtx_lock(&pidhash_mtx);
    {
        proc_hash_head *bucket = PIDHASH(p2->p_pid);
        p2->p_hash_next = bucket->lh_first;
        if (bucket->lh_first != nullptr) {
            bucket->lh_first->p_hash_prev = &p2->p_hash_next;
        }
        bucket->lh_first = p2;
        p2->p_hash_prev = &bucket->lh_first;
    }
    mtx_unlock(&pidhash_mtx);

    kg2 = p2->p_ksegrp;

    PROC_LOCK(p2);
    PROC_LOCK(p1);
    sx_xunlock(&allproc_lock);
    // What the child copies of its parent.
    __builtin_memcpy(p2->p_comm, p1->p_comm, sizeof(p2->p_comm));
    p2->p_sysent = p1->p_sysent;
    p2->p_args = p1->p_args;
    p2->p_cpulimit = p1->p_cpulimit;
    p2->p_nice = p1->p_nice;
    PROC_UNLOCK(p1);
    p2->p_ucred = cred1 != nullptr ? crhold(cred1) : nullptr;
    PROC_UNLOCK(p2);

    if ((flags & RFSIGSHARE) != 0 && p1->p_sigacts == nullptr) {
        flags &= ~RFSIGSHARE;
    }
    newsigacts = (flags & RFSIGSHARE) == 0 ? sigacts_alloc() : nullptr;

    // The descriptor table: new, copied or shared; a shared table has a leader record per
    // peer group.
    if ((flags & RFCFDG) != 0) {
        fd = fdinit(p1->p_fd);
        fdtol = nullptr;
    } else if ((flags & RFFDG) != 0) {
        fd = fdcopy(p1->p_fd);
        fdtol = nullptr;
    } else {
        fd = fdshare(p1->p_fd);
        if (p1->p_fdtol == nullptr) {
            p1->p_fdtol = filedesc_to_leader_alloc(nullptr, nullptr, p1->p_leader);
        }
        if ((flags & RFTHREAD) != 0) {
            FILEDESC_LOCK(p1->p_fd);
            fdtol = p1->p_fdtol;
            fdtol->fdl_refs++;
            FILEDESC_UNLOCK(p1->p_fd);
        } else {
            fdtol = filedesc_to_leader_alloc(p1->p_fdtol, p1->p_fd, p2);
        }
    }

    PROC_LOCK(p2);
    PROC_LOCK(p1);
    // The thread's and thread group's fresh state; the priorities, class and signal state of
    // the caller's.
    td2->td_priority = td->td_priority;
    td2->td_base_pri = td->td_base_pri;
    kg2->kg_pri_class = td->td_ksegrp->kg_pri_class;
    kg2->kg_user_pri = td->td_ksegrp->kg_user_pri;
    td2->td_sigstk = td->td_sigstk;
    td2->td_sigmask = td->td_sigmask;
    p2->p_flag = 0;
    p2->p_flag2 = 0;
    if ((p1->p_flag & P_PROFIL) != 0) {
        startprofclock(p2);
    }
    thread_link(td2, kg2);
    mtx_lock_spin(&sched_lock);
    p2->p_sflag = PS_INMEM;
    sched_fork(td, td2);
    mtx_unlock_spin(&sched_lock);
    td2->td_ucred = p2->p_ucred != nullptr ? crhold(p2->p_ucred) : nullptr;
    pargs_hold(p2->p_args);
    if ((flags & RFSIGSHARE) != 0) {
        p2->p_sigacts = sigacts_hold(p1->p_sigacts);
    } else {
        p2->p_sigacts = newsigacts;
        if (p1->p_sigacts != nullptr) {
            sigacts_copy(newsigacts, p1->p_sigacts);
        } else {
            // A parent that never ran user code: the first process's actions.
            siginit(p2);
        }
    }
    p2->p_sigparent = (flags & RFLINUXTHPN) != 0 ? SIGCHLD_LINUX : SIGCHLD_DEFAULT;
    p2->p_textvp = p1->p_textvp;
    p2->p_fd = fd;
    p2->p_fdtol = fdtol;
    p2->p_limit = p1->p_limit != nullptr ? lim_hold(p1->p_limit) : nullptr;
    pstats_fork(&p1->p_stats, &p2->p_stats);
    PROC_UNLOCK(p1);
    PROC_UNLOCK(p2);
    if (p2->p_textvp != nullptr) {
        vref(p2->p_textvp);
    }

    // Peers: a child made with RFTHREAD joins its parent's chain and leader.
    if ((flags & RFTHREAD) != 0) {
        mtx_lock(&ppeers_lock);
        p2->p_peers = p1->p_peers;
        p1->p_peers = p2;
        p2->p_leader = p1->p_leader;
        mtx_unlock(&ppeers_lock);
        PROC_LOCK(p1->p_leader);
        if ((p1->p_leader->p_flag & P_WEXIT) != 0) {
            PROC_UNLOCK(p1->p_leader);
            PROC_LOCK(p2);
            psignal(p2, SIGKILL);
            PROC_UNLOCK(p2);
        } else {
            PROC_UNLOCK(p1->p_leader);
        }
    } else {
        p2->p_peers = nullptr;
        p2->p_leader = p2;
    }

    sx_xlock(&proctree_lock);
    if (p1->p_pgrp != nullptr) {
        PGRP_LOCK(p1->p_pgrp);
    }
    PROC_LOCK(p2);
    PROC_LOCK(p1);
    p2->p_flag |= p1->p_flag & P_SUGID;
    td2->td_pflags |= td->td_pflags & TDP_ALTSTACK;
    ttyvp = p1->p_pgrp != nullptr && p1->p_pgrp->pg_session != nullptr
                ? p1->p_pgrp->pg_session->s_ttyvp
                : nullptr;
    if (ttyvp != nullptr && (p1->p_flag & P_CONTROLT) != 0) {
        p2->p_flag |= P_CONTROLT;
    }
    if ((flags & RFPPWAIT) != 0) {
        p2->p_flag |= P_PPWAIT;
    }
    if ((p1->p_flag2 & P2_POLICY_ENG) != 0) {
        p2->p_flag2 |= P2_POLICY_ENG;
    }
    // The parent's group, right after the parent.
    if (p1->p_pgrp != nullptr) {
        p2->p_pgrp = p1->p_pgrp;
        p2->p_pglist_next = p1->p_pglist_next;
        if (p2->p_pglist_next != nullptr) {
            p2->p_pglist_next->p_pglist_prev = &p2->p_pglist_next;
        }
        p1->p_pglist_next = p2;
        p2->p_pglist_prev = &p1->p_pglist_next;
        PGRP_UNLOCK(p1->p_pgrp);
    }
    p2->p_children = nullptr;
    callout_init(&p2->p_itcallout, 1);

    // A parent that is not traced has nothing to hand on (the flags are read again under the
    // trace mutex).
    if ((std::atomic_ref<int>(p1->p_traceflag).load(std::memory_order_relaxed) &
         KTRFAC_INHERIT) != 0) {
        mtx_lock(&ktrace_mtx);
        if ((p1->p_traceflag & KTRFAC_INHERIT) != 0) {
            p2->p_traceflag = p1->p_traceflag;
            if (p1->p_tracevp != nullptr) {
                p2->p_tracevp = p1->p_tracevp;
                vref(p2->p_tracevp);
                p2->p_tracecred =
                    p1->p_tracecred != nullptr ? crhold(p1->p_tracecred) : nullptr;
            }
        }
        mtx_unlock(&ktrace_mtx);
    }

    p2->p_flag2 |= p1->p_flag2 & P2_WDOG_KEEPER;
    if ((p1->p_pfsflags & 0x4) != 0) {
        p2->p_stops = p1->p_stops;
        p2->p_pfsflags = p1->p_pfsflags;
    }
    // The parent stays in memory until the child is on its way.
    p1->p_lock++;
    PROC_UNLOCK(p1);

    {
        proc *pptr = (flags & RFNOWAIT) != 0 && initproc != nullptr ? initproc : p1;
        p2->p_pptr = pptr;
        p2->p_sibling = pptr->p_children;
        pptr->p_children = p2;
    }
    sx_xunlock(&proctree_lock);
    p2->p_acflag = AFORK;
    PROC_UNLOCK(p2);

    vm_forkproc(td, p2, td2, flags);
    fork_count(p1, p2, flags);

    eventhandler_invoke<void(void *, proc *, proc *, int)>("process_fork", p1, p2, flags);

    getmicrouptime(&p2->p_start);

    mtx_lock_spin(&sched_lock);
    p2->p_state = PRS_NORMAL;
    td2->td_state = TDS_CAN_RUN;
    if ((flags & RFSTOPPED) == 0) {
        setrunqueue(td2, 0);
    }
    mtx_unlock_spin(&sched_lock);

    PROC_LOCK(p1);
    if (--p1->p_lock == 0 && (p1->p_flag & P_WEXIT) != 0) {
        wakeup(&p1->p_lock);
    }
    knote(&p1->p_klist, 0x40000000 | p2->p_pid, 1);
    PROC_UNLOCK(p1);

    // vfork: the parent waits until the child has executed a program or exited. It holds the
    // child meanwhile: a child that exits is handed on (to init, or to process 0 when the parent
    // keeps no zombies) and may be collected as soon as it is a zombie, so without the hold the
    // parent could wake on a freed record. Exit lets the parent go before it waits for holds.
    if ((flags & RFPPWAIT) != 0) {
        PROC_LOCK(p2);
        p2->p_lock++;
        while ((p2->p_flag & P_PPWAIT) != 0) {
            cv_wait(&p2->p_pwait, &p2->p_mtx);
        }
        if (--p2->p_lock == 0 && (p2->p_flag & P_WEXIT) != 0) {
            wakeup(&p2->p_lock);
        }
        PROC_UNLOCK(p2);
    }

    if (single) {
        PROC_LOCK(p1);
        thread_single_end();
        PROC_UNLOCK(p1);
    }
    torva_overflow_count = 0;
    *procp = p2;
    return 0;

fail:
    sx_sunlock(&proctree_lock);
    if (ppsratecheck(&refuse_last, &refuse_pps, 1) != 0) {
        printf("maxproc limit exceeded by uid %i, please see tuning(7) and login.conf(5).\n",
               uid);
    }
    sx_xunlock(&allproc_lock);
    thread_free(td2);
    uma_zfree(proc_zone, newproc);
    if (single) {
        PROC_LOCK(p1);
        thread_single_end();
        PROC_UNLOCK(p1);
    }
    tsleep(&nprocs, FORK_PAUSE_PRI, "fork", hz / 2);
    *procp = nullptr;
    return EAGAIN;
}

void torva_proc_overflow(int32_t uid, int level)
{
    if (level == 0) {
        if (ppsratecheck(&warn_last, &warn_pps, 1) == 0) {
            return;
        }
        printf("nearing maxproc limit by uid %i, please see tuning(7) and login.conf(5).\n", uid);
    } else if (ppsratecheck(&refuse_last, &refuse_pps, 1) != 0) {
        printf("maxproc limit exceeded by uid %i, please see tuning(7) and login.conf(5).\n",
               uid);
    }
    // The process with the most children, the first in list order among equals; nothing when
    // no process has a child.
    proc *most = nullptr;
    int mostcount = 0;
    for (proc *p = allproc; p != nullptr; p = p->p_list_next) {
        int count = 0;
        for (proc *c = p->p_children; c != nullptr; c = c->p_sibling) {
            count++;
        }
        if (count > mostcount) {
            most = p;
            mostcount = count;
        }
    }
    if (most != nullptr) {
        printf("Process with Most Children- %d:%s - Children - %d\n", most->p_pid, most->p_comm,
               mostcount);
    }
    if (level == 2 && torva_hang_on_proc_overflow == 0) {
        panic("Process Table Overflow - check syslog for problems");
    }
}

namespace {

int sysctl_kern_randompid(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    sx_xlock(&allproc_lock);
    int pid = randompid;
    int error = sysctl_handle_int(oidp, &pid, 0, req);
    if (error == 0 && req->newptr != nullptr) {
        if (pid < 0 || pid > RANDOMPID_MAX) {
            pid = RANDOMPID_MAX;
        } else if (pid < 2) {
            pid = 0;
        } else if (pid < 100) {
            pid = 100;
        }
        randompid = pid;
    }
    sx_xunlock(&allproc_lock);
    return error;
}

} // namespace

SYSCTL_PROC(_kern, OID_AUTO, randompid, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_kern_randompid, "I", "Random PID modulus");

int fork(thread *td, const void *, int32_t *retval)
{
    proc *p2 = nullptr;
    int error = fork1(td, RFFDG | RFPROC, 0, &p2);
    if (error == 0) {
        retval[0] = p2->p_pid;
        retval[1] = 0;
    }
    return error;
}

int vfork(thread *td, const void *, int32_t *retval)
{
    proc *p2 = nullptr;
    int error = fork1(td, RFFDG | RFPROC | RFPPWAIT | RFMEM, 0, &p2);
    if (error == 0) {
        retval[0] = p2->p_pid;
        retval[1] = 0;
    }
    return error;
}

int rfork(thread *td, const rfork_args *uap, int32_t *retval)
{
    if ((uap->flags & RFKERNELONLY) != 0) {
        return EINVAL;
    }
    proc *p2 = nullptr;
    int error = fork1(td, uap->flags, 0, &p2);
    if (error == 0) {
        retval[0] = p2 != nullptr ? p2->p_pid : 0;
        retval[1] = 0;
    }
    return error;
}

void fork_exit(void (*callout)(void *, trapframe *), void *arg, trapframe *frame)
{
    thread *td = curthread;
    proc *p = td->td_proc;
    td->td_oncpu = static_cast<uint8_t>(PCPU_GET(cpuid));
    // The new thread takes over the scheduler lock from the thread that switched to it.
    sched_lock.mtx_lock.store(reinterpret_cast<uintptr_t>(td));
    thread *dead = PCPU_GET(deadthread);
    if (dead != nullptr) {
        PCPU_SET(deadthread, nullptr);
        thread_stash(dead);
    }
    mtx_unlock_spin(&sched_lock);
    callout(arg, frame);
    if ((p->p_flag & P_KTHREAD) != 0) {
        printf("Kernel thread \"%s\" (pid %d) exited prematurely.\n", p->p_comm, p->p_pid);
        kthread_exit(0);
    }
}

void fork_return(thread *td, trapframe *frame)
{
    userret(td, frame, td->td_sticks);
    if (KTRPOINT(td, KTR_SYSRET)) {
        ktrsysret(2, 0, 0);
    }
}

} // namespace torva
