// The process tables: the lists of live and zombie processes, the process-id and process-group
// hashes, the process zone with its hooks, process groups and sessions with their job-control
// counts, the argument and statistics records, and the group and session system calls.
#include "sys/kern/kern_proc.h"

#include "sys/kern/subr_param.h"
#include "sys/sys/condvar.h"
#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/rtprio.h"
#include "sys/sys/sigio.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/sx.h"
#include "sys/sys/systm.h"
#include "sys/sys/tty.h"
#include "sys/sys/ucred.h"
#include "sys/sys/uio.h"
#include "sys/vm/uma.h"

namespace torva {

MALLOC_DEFINE(M_PROC, "proc", "Proc structures");
MALLOC_DEFINE(M_PGRP, "pgrp", "process group header");
MALLOC_DEFINE(M_SESSION, "session", "session header");
MALLOC_DEFINE(M_PARGS, "proc-args", "Process arguments");
MALLOC_DECLARE(M_SUBPROC);

constinit sx proctree_lock{};
constinit sx allproc_lock{};
constinit proc *allproc = nullptr;
constinit proc *zombproc = nullptr;
constinit proc_hash_head *pidhashtbl = nullptr;
constinit unsigned long pidhash = 0;
constinit pgrp_hash_head *pgrphashtbl = nullptr;
constinit unsigned long pgrphash = 0;
constinit mtx pidhash_mtx{};
constinit mtx ppeers_lock{};
constinit mtx pargs_ref_lock{};
constinit uma_zone *proc_zone = nullptr;

namespace {

// The zone's alignment mask: the record's own (a host record needs more than the word the
// target's does).
constexpr int PROC_ALIGN = alignof(proc) - 1 > 3 ? static_cast<int>(alignof(proc)) - 1 : 3;
// Process records are never given back to the system.
constexpr int PROC_ZONE_FLAGS = UMA_ZONE_KEEPPAGES;

// Runs the handlers of the named event with the process.
void proc_event(const char *name, proc *p)
{
    eventhandler_invoke<void(void *, proc *)>(name, p);
}

void orphanpg(pgrp *pg);

// The job-control count of pg (its mutex not held): a member entering or leaving. The transition
// to 0 orphans the group.
void pgadjustjobc(pgrp *pg, int entering)
{
    PGRP_LOCK(pg);
    if (entering != 0) {
        pg->pg_jobc++;
    } else {
        --pg->pg_jobc;
        if (pg->pg_jobc == 0) {
            orphanpg(pg);
        }
    }
    PGRP_UNLOCK(pg);
}

// A group just orphaned (its mutex held): when a member is stopped, every member gets SIGHUP and
// then SIGCONT, so that nobody stays stopped with nobody left to continue it.
void orphanpg(pgrp *pg)
{
    for (proc *p = pg->pg_members; p != nullptr; p = p->p_pglist_next) {
        PROC_LOCK(p);
        if ((p->p_flag & P_STOPPED) != 0) {
            PROC_UNLOCK(p);
            for (proc *q = pg->pg_members; q != nullptr; q = q->p_pglist_next) {
                PROC_LOCK(q);
                psignal(q, SIGHUP);
                psignal(q, SIGCONT);
                PROC_UNLOCK(q);
            }
            return;
        }
        PROC_UNLOCK(p);
    }
}

template <class T> void list_insert_head(T **head, T *e, T *T::*next, T **T::*prev)
{
    e->*next = *head;
    if (*head != nullptr) {
        (*head)->*prev = &(e->*next);
    }
    *head = e;
    e->*prev = head;
}

template <class T> void list_remove(T *e, T *T::*next, T **T::*prev)
{
    if (e->*next != nullptr) {
        (e->*next)->*prev = e->*prev;
    }
    *(e->*prev) = e->*next;
    e->*next = nullptr;
    e->*prev = nullptr;
}

void pglist_remove(proc *p)
{
    list_remove(p, &proc::p_pglist_next, &proc::p_pglist_prev);
}

void pglist_insert(pgrp *pg, proc *p)
{
    list_insert_head(&pg->pg_members, p, &proc::p_pglist_next, &proc::p_pglist_prev);
}

// Moves p from its group into pgrp (proctree_lock held exclusively); an old group left empty is
// deleted.
void doenterpgrp(proc *p, pgrp *pg)
{
    pgrp *savepgrp = p->p_pgrp;
    // Count p into the new group before counting it out of the old one, so that a group shared
    // by both (through p's children) never passes 0 on the way.
    fixjobc(p, pg, 1);
    fixjobc(p, savepgrp, 0);
    mtx_lock(&Giant);
    PGRP_LOCK(pg);
    PGRP_LOCK(savepgrp);
    PROC_LOCK(p);
    pglist_remove(p);
    p->p_pgrp = pg;
    PROC_UNLOCK(p);
    pglist_insert(pg, p);
    PGRP_UNLOCK(savepgrp);
    PGRP_UNLOCK(pg);
    mtx_unlock(&Giant);
    if (savepgrp->pg_members == nullptr) {
        pgdelete(savepgrp);
    }
}

// The process and its lock when lock is set; one still being made counts as absent.
proc *pfind_core(int32_t pid, int lock)
{
    mtx_lock(&pidhash_mtx);
    proc *p = PIDHASH(pid)->lh_first;
    for (; p != nullptr; p = p->p_hash_next) {
        if (p->p_pid != pid) {
            continue;
        }
        if (lock != 0) {
            PROC_LOCK(p);
            if (p->p_state == PRS_NEW) {
                PROC_UNLOCK(p);
                p = nullptr;
            }
        } else if (p->p_state == PRS_NEW) {
            p = nullptr;
        }
        break;
    }
    mtx_unlock(&pidhash_mtx);
    return p;
}

bool sess_leader(const proc *p)
{
    return p->p_session->s_leader == p;
}

} // namespace

void procinit()
{
    sx_init(&allproc_lock, "allproc");
    sx_init(&proctree_lock, "proctree");
    mtx_init(&ppeers_lock, "p_peers", nullptr, MTX_DEF);
    mtx_init(&pidhash_mtx, "p_hash", nullptr, MTX_DEF);
    mtx_init(&pargs_ref_lock, "struct pargs.ref", nullptr, MTX_DEF);
    allproc = nullptr;
    zombproc = nullptr;
    // Before the tunables are read (a machine started without them) maxproc is still 0: one
    // bucket each.
    int elements = maxproc / 4 > 0 ? maxproc / 4 : 1;
    pidhashtbl = reinterpret_cast<proc_hash_head *>(hashinit(elements, M_PROC, &pidhash));
    pgrphashtbl = reinterpret_cast<pgrp_hash_head *>(hashinit(elements, M_PROC, &pgrphash));
    proc_zone = uma_zcreate("PROC", sizeof(proc), proc_ctor, proc_dtor, proc_init, proc_fini,
                            PROC_ALIGN, PROC_ZONE_FLAGS);
}

// Zone hooks.

int proc_ctor(void *mem, int, void *, int)
{
    proc_event("process_ctor", static_cast<proc *>(mem));
    return 0;
}

void proc_dtor(void *mem, int, void *)
{
    // A kernel process's first thread would give back an alternate kernel stack here; threads
    // have none.
    proc_event("process_dtor", static_cast<proc *>(mem));
}

int proc_init(void *mem, int, int)
{
    auto *p = static_cast<proc *>(mem);
    __builtin_memset(static_cast<void *>(p), 0, sizeof(*p));
    p->p_ksegrp = &p->p_ksegrp0;
    p->p_ksegrp0.kg_proc = p;
    mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
    cv_init(&p->p_pwait, "ppwait");
    proc_event("process_init", p);
    return 0;
}

void proc_fini(void *, int)
{
    panic("proc reclaimed");
}

// Look-ups.

proc *pfind(int32_t pid)
{
    return pfind_core(pid, 1);
}

proc *pid_exists(int32_t pid)
{
    return pfind_core(pid, 0);
}

proc *zpfind(int32_t pid)
{
    sx_slock(&allproc_lock);
    proc *p = zombproc;
    for (; p != nullptr; p = p->p_list_next) {
        if (p->p_pid == pid) {
            PROC_LOCK(p);
            break;
        }
    }
    sx_sunlock(&allproc_lock);
    return p;
}

pgrp *pgfind(int32_t pgid)
{
    sx_assert(&proctree_lock, SA_LOCKED);
    for (pgrp *pg = PGRPHASH(pgid)->lh_first; pg != nullptr; pg = pg->pg_hash_next) {
        if (pg->pg_id == pgid) {
            PGRP_LOCK(pg);
            return pg;
        }
    }
    return nullptr;
}

void proc_unhash(proc *p)
{
    mtx_lock(&pidhash_mtx);
    if (p->p_hash_prev != nullptr) {
        *p->p_hash_prev = p->p_hash_next;
        if (p->p_hash_next != nullptr) {
            p->p_hash_next->p_hash_prev = p->p_hash_prev;
        }
        p->p_hash_next = nullptr;
        p->p_hash_prev = nullptr;
    }
    mtx_unlock(&pidhash_mtx);
}

pgrp *pgfind_or_own(proc *p, int32_t pgid)
{
    sx_slock(&proctree_lock);
    pgrp *pg;
    if (pgid == 0) {
        pg = p->p_pgrp;
        if (pg != nullptr) {
            PGRP_LOCK(pg);
        }
    } else {
        pg = pgfind(pgid);
    }
    sx_sunlock(&proctree_lock);
    return pg;
}

bool inferior(proc *p)
{
    sx_assert(&proctree_lock, SA_LOCKED);
    for (; p != curthread->td_proc; p = p->p_pptr) {
        if (p->p_pid == 0) {
            return false;
        }
    }
    return true;
}

// Membership.

int enterpgrp(proc *p, int32_t pgid, pgrp *pg, session *sess)
{
    sx_assert(&proctree_lock, SA_XLOCKED);
    mtx_init(&pg->pg_mtx, "process group", nullptr, MTX_DEF | MTX_DUPOK);
    if (sess != nullptr) {
        mtx_init(&sess->s_mtx, "session", nullptr, MTX_DEF);
        mtx_lock(&Giant);
        PROC_LOCK(p);
        p->p_flag &= ~P_CONTROLT;
        PROC_UNLOCK(p);
        PGRP_LOCK(pg);
        sess->s_leader = p;
        sess->s_sid = p->p_pid;
        sess->s_count = 1;
        sess->s_ttyvp = nullptr;
        sess->s_ttyp = nullptr;
        session *old = p->p_session;
        SESS_LOCK(old);
        __builtin_memcpy(sess->s_login, old->s_login, sizeof(sess->s_login));
        SESS_UNLOCK(old);
        pg->pg_session = sess;
    } else {
        mtx_lock(&Giant);
        pg->pg_session = p->p_session;
        sesshold(pg->pg_session);
        PGRP_LOCK(pg);
    }
    pg->pg_id = pgid;
    pg->pg_members = nullptr;
    pg->pg_jobc = 0;
    pg->pg_sigiolst = nullptr;
    list_insert_head(&PGRPHASH(pgid)->lh_first, pg, &pgrp::pg_hash_next, &pgrp::pg_hash_prev);
    PGRP_UNLOCK(pg);
    mtx_unlock(&Giant);
    doenterpgrp(p, pg);
    return 0;
}

int enterthispgrp(proc *p, pgrp *pg)
{
    sx_assert(&proctree_lock, SA_XLOCKED);
    doenterpgrp(p, pg);
    return 0;
}

int leavepgrp(proc *p)
{
    sx_assert(&proctree_lock, SA_XLOCKED);
    pgrp *savepgrp = p->p_pgrp;
    mtx_lock(&Giant);
    PGRP_LOCK(savepgrp);
    PROC_LOCK(p);
    pglist_remove(p);
    p->p_pgrp = nullptr;
    PROC_UNLOCK(p);
    PGRP_UNLOCK(savepgrp);
    mtx_unlock(&Giant);
    if (savepgrp->pg_members == nullptr) {
        pgdelete(savepgrp);
    }
    return 0;
}

void pgdelete(pgrp *pg)
{
    sx_assert(&proctree_lock, SA_XLOCKED);
    funsetownlst(&pg->pg_sigiolst);
    mtx_lock(&Giant);
    PGRP_LOCK(pg);
    session *sess = pg->pg_session;
    if (sess->s_ttyp != nullptr && sess->s_ttyp->t_pgrp == pg) {
        sess->s_ttyp->t_pgrp = nullptr;
    }
    list_remove(pg, &pgrp::pg_hash_next, &pgrp::pg_hash_prev);
    PGRP_UNLOCK(pg);
    mtx_destroy(&pg->pg_mtx);
    free(pg, M_PGRP);
    sessrele(sess);
    mtx_unlock(&Giant);
}

void sesshold(session *s)
{
    SESS_LOCK(s);
    s->s_count++;
    SESS_UNLOCK(s);
}

void sessrele(session *s)
{
    SESS_LOCK(s);
    if (--s->s_count > 0) {
        SESS_UNLOCK(s);
        return;
    }
    SESS_UNLOCK(s);
    if (s->s_ttyp != nullptr) {
        ttyrel(s->s_ttyp);
    }
    mtx_destroy(&s->s_mtx);
    free(s, M_SESSION);
}

void fixjobc(proc *p, pgrp *pg, int entering)
{
    sx_assert(&proctree_lock, SA_LOCKED);
    session *mysession = pg->pg_session;
    // p qualifies its own group when its parent is in another group of the same session. Process
    // 0 has no parent.
    if (p->p_pptr != nullptr) {
        pgrp *hispgrp = p->p_pptr->p_pgrp;
        if (hispgrp != pg && hispgrp->pg_session == mysession) {
            pgadjustjobc(pg, entering);
        }
    }
    // Each child qualifies its group when that is another group of the same session.
    for (proc *c = p->p_children; c != nullptr; c = c->p_sibling) {
        pgrp *hispgrp = c->p_pgrp;
        if (hispgrp == pg || hispgrp->pg_session != mysession) {
            continue;
        }
        PROC_LOCK(c);
        if (c->p_state == PRS_ZOMBIE) {
            PROC_UNLOCK(c);
            continue;
        }
        PROC_UNLOCK(c);
        pgadjustjobc(hispgrp, entering);
    }
}

void pgrpdump()
{
    for (unsigned long i = 0; i <= pgrphash; i++) {
        pgrp *pg = pgrphashtbl[i].lh_first;
        if (pg == nullptr) {
            continue;
        }
        printf("\tindx %d\n", static_cast<int>(i));
        for (; pg != nullptr; pg = pg->pg_hash_next) {
            printf("\tpgrp %p, pgid %ld, sess %p, sesscnt %d, mem %p\n", static_cast<void *>(pg),
                   static_cast<int32_t>(pg->pg_id), static_cast<void *>(pg->pg_session),
                   pg->pg_session->s_count, static_cast<void *>(pg->pg_members));
            for (proc *p = pg->pg_members; p != nullptr; p = p->p_pglist_next) {
                printf("\t\tpid %ld addr %p pgrp %p\n", static_cast<int32_t>(p->p_pid),
                       static_cast<void *>(p), static_cast<void *>(p->p_pgrp));
            }
        }
    }
}

// Side records.

pargs *pargs_alloc(int len)
{
    // The two counts, the bytes, and one trailing word.
    size_t size = 2 * sizeof(uint32_t) + static_cast<size_t>(len) + sizeof(uint32_t);
    auto *pa = static_cast<pargs *>(malloc(size < sizeof(pargs) ? sizeof(pargs) : size, M_PARGS,
                                           M_WAITOK));
    pa->ar_ref = 1;
    pa->ar_length = static_cast<uint32_t>(len);
    return pa;
}

void pargs_free(pargs *pa)
{
    free(pa, M_PARGS);
}

void pargs_hold(pargs *pa)
{
    if (pa == nullptr) {
        return;
    }
    mtx_lock(&pargs_ref_lock);
    pa->ar_ref++;
    mtx_unlock(&pargs_ref_lock);
}

void pargs_drop(pargs *pa)
{
    if (pa == nullptr) {
        return;
    }
    mtx_lock(&pargs_ref_lock);
    if (--pa->ar_ref == 0) {
        mtx_unlock(&pargs_ref_lock);
        pargs_free(pa);
        return;
    }
    mtx_unlock(&pargs_ref_lock);
}

pstats *pstats_alloc()
{
    return static_cast<pstats *>(malloc(sizeof(pstats), M_SUBPROC, M_WAITOK | M_ZERO));
}

void pstats_free(pstats *ps)
{
    free(ps, M_SUBPROC);
}

void pstats_fork(const pstats *src, pstats *dst)
{
    // The usage and timers start afresh; only the profile is inherited.
    uprof prof = src->p_prof;
    __builtin_memset(static_cast<void *>(dst), 0, sizeof(*dst));
    dst->p_prof = prof;
}

// System calls.

int getpgrp(thread *td, const void *, int32_t *retval)
{
    proc *p = td->td_proc;
    PROC_LOCK(p);
    retval[0] = p->p_pgrp->pg_id;
    PROC_UNLOCK(p);
    return 0;
}

namespace {

// The process a group or session query names, locked: the caller for 0.
int query_target(thread *td, int32_t pid, proc **pp)
{
    proc *p;
    if (pid == 0) {
        p = td->td_proc;
        PROC_LOCK(p);
    } else {
        p = pfind(pid);
        if (p == nullptr) {
            return ESRCH;
        }
        int error = p_cansee(td, p);
        if (error != 0) {
            PROC_UNLOCK(p);
            return error;
        }
    }
    *pp = p;
    return 0;
}

} // namespace

int getpgid(thread *td, const getpgid_args *uap, int32_t *retval)
{
    proc *p;
    int error = query_target(td, uap->pid, &p);
    if (error != 0) {
        return error;
    }
    retval[0] = p->p_pgrp->pg_id;
    PROC_UNLOCK(p);
    return 0;
}

int getsid(thread *td, const getsid_args *uap, int32_t *retval)
{
    proc *p;
    int error = query_target(td, uap->pid, &p);
    if (error != 0) {
        return error;
    }
    retval[0] = p->p_session->s_sid;
    PROC_UNLOCK(p);
    return 0;
}

int setpgid(thread *td, const setpgid_args *uap)
{
    proc *curp = td->td_proc;
    int32_t pgid = uap->pgid;
    if (pgid < 0) {
        return EINVAL;
    }
    auto *newpgrp = static_cast<pgrp *>(malloc(sizeof(pgrp), M_PGRP, M_WAITOK | M_ZERO));
    int error = 0;
    proc *targp = curp;
    sx_xlock(&proctree_lock);
    do {
        if (uap->pid != 0 && uap->pid != curp->p_pid) {
            targp = pfind(uap->pid);
            if (targp == nullptr) {
                error = ESRCH;
                break;
            }
            if (!inferior(targp)) {
                PROC_UNLOCK(targp);
                error = ESRCH;
                break;
            }
            error = p_cansee(td, targp);
            if (error != 0) {
                PROC_UNLOCK(targp);
                break;
            }
            if (targp->p_pgrp == nullptr || targp->p_session != curp->p_session) {
                PROC_UNLOCK(targp);
                error = EPERM;
                break;
            }
            if ((targp->p_flag & P_EXEC) != 0) {
                PROC_UNLOCK(targp);
                error = EACCES;
                break;
            }
            PROC_UNLOCK(targp);
        }
        if (sess_leader(targp)) {
            error = EPERM;
            break;
        }
        if (pgid == 0) {
            pgid = targp->p_pid;
        }
        pgrp *pg = pgfind(pgid);
        if (pg == nullptr) {
            if (pgid == targp->p_pid) {
                error = enterpgrp(targp, pgid, newpgrp, nullptr);
                if (error == 0) {
                    newpgrp = nullptr;
                }
            } else {
                error = EPERM;
            }
            break;
        }
        if (pg == targp->p_pgrp) {
            PGRP_UNLOCK(pg);
            break;
        }
        if (pg->pg_id != targp->p_pid && pg->pg_session != curp->p_session) {
            PGRP_UNLOCK(pg);
            error = EPERM;
            break;
        }
        PGRP_UNLOCK(pg);
        error = enterthispgrp(targp, pg);
    } while (false);
    sx_xunlock(&proctree_lock);
    if (newpgrp != nullptr) {
        free(newpgrp, M_PGRP);
    }
    return error;
}

int setsid(thread *td, const void *, int32_t *retval)
{
    proc *p = td->td_proc;
    auto *newpgrp = static_cast<pgrp *>(malloc(sizeof(pgrp), M_PGRP, M_WAITOK | M_ZERO));
    auto *newsess = static_cast<session *>(malloc(sizeof(session), M_SESSION, M_WAITOK | M_ZERO));
    int error = 0;
    sx_xlock(&proctree_lock);
    pgrp *pg = nullptr;
    if (p->p_pgrp->pg_id == p->p_pid || (pg = pgfind(p->p_pid)) != nullptr) {
        if (pg != nullptr) {
            PGRP_UNLOCK(pg);
        }
        error = EPERM;
    } else {
        enterpgrp(p, p->p_pid, newpgrp, newsess);
        retval[0] = p->p_pid;
        newpgrp = nullptr;
        newsess = nullptr;
    }
    sx_xunlock(&proctree_lock);
    if (newpgrp != nullptr) {
        free(newpgrp, M_PGRP);
    }
    if (newsess != nullptr) {
        free(newsess, M_SESSION);
    }
    return error;
}

} // namespace torva
