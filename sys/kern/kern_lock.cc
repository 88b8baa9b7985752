// Lock manager locks.
#include "sys/sys/lockmgr.h"

#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

// The holder value of a request: the thread, or the kernel for a request made without one.
inline thread *holder_of(thread *td)
{
    return td != nullptr ? td : LK_KERNPROC;
}

// Each hold a thread takes or releases counts in its held locks; the kernel counts nothing.
inline void count_hold(thread *td, int n)
{
    if (td != nullptr) {
        td->td_locks += n;
    }
}

inline int sleep_timo(const lockmgr_lock *lkp, uint32_t extflags)
{
    return (extflags & LK_TIMELOCK) != 0 ? lkp->lk_timo : 0;
}

// Waits, with the interlock held, until none of `wanted` is set in the lock's flags. A transfer
// under way moves the waiter (and *lkpp) to the target lock.
int acquire(lockmgr_lock **lkpp, uint32_t extflags, uint32_t wanted)
{
    lockmgr_lock *lkp = *lkpp;
    if ((extflags & LK_NOWAIT) != 0) {
        return (lkp->lk_flags & wanted) != 0 ? EBUSY : 0;
    }
    while ((lkp->lk_flags & wanted) != 0) {
        lkp->lk_flags |= LK_WAIT_NONZERO;
        lkp->lk_waitcount++;
        int error =
            msleep(lkp, lkp->lk_interlock, lkp->lk_prio, lkp->lk_wmesg, sleep_timo(lkp, extflags));
        if (--lkp->lk_waitcount == 0) {
            lkp->lk_flags &= ~LK_WAIT_NONZERO;
        }
        if (error != 0) {
            return error;
        }
        if ((extflags & LK_SLEEPFAIL) != 0) {
            return ENOLCK;
        }
        if (lkp->lk_newlock != nullptr) {
            // Old interlock before new; both locks may draw the same pool mutex.
            lockmgr_lock *to = lkp->lk_newlock;
            if (to->lk_interlock != lkp->lk_interlock) {
                mtx_lock(to->lk_interlock);
                mtx_unlock(lkp->lk_interlock);
            }
            if (lkp->lk_waitcount == 0) {
                wakeup(&lkp->lk_newlock);
            }
            lkp = to;
            *lkpp = lkp;
        }
    }
    return 0;
}

void sharelock(thread *td, lockmgr_lock *lkp, int incr)
{
    lkp->lk_flags |= LK_SHARE_NONZERO;
    lkp->lk_sharecount += incr;
    count_hold(td, incr);
}

// Releases one shared hold; the last one wakes a waiting upgrade or exclusive request.
void shareunlock(thread *td, lockmgr_lock *lkp)
{
    count_hold(td, -1);
    if (lkp->lk_sharecount == 1) {
        lkp->lk_flags &= ~LK_SHARE_NONZERO;
        lkp->lk_sharecount = 0;
        if ((lkp->lk_flags & (LK_WANT_UPGRADE | LK_WANT_EXCL)) != 0) {
            wakeup(lkp);
        }
    } else {
        lkp->lk_sharecount--;
    }
}

void take_exclusive(thread *td, lockmgr_lock *lkp)
{
    lkp->lk_flags |= LK_HAVE_EXCL;
    lkp->lk_lockholder = holder_of(td);
    if (lkp->lk_exclusivecount != 0) {
        panic("lockmgr: non-zero exclusive count");
    }
    lkp->lk_exclusivecount = 1;
    count_hold(td, 1);
}

void downgrade(lockmgr_lock *lkp)
{
    lkp->lk_sharecount += lkp->lk_exclusivecount;
    lkp->lk_flags |= LK_SHARE_NONZERO;
    lkp->lk_exclusivecount = 0;
    lkp->lk_flags &= ~LK_HAVE_EXCL;
    lkp->lk_lockholder = LK_NOPROC;
    if (lkp->lk_waitcount != 0) {
        wakeup(lkp);
    }
}

constexpr uint32_t DRAIN_BUSY =
    LK_SHARE_NONZERO | LK_WAIT_NONZERO | LK_HAVE_EXCL | LK_WANT_EXCL | LK_WANT_UPGRADE;

int acquiredrain(lockmgr_lock *lkp, uint32_t extflags)
{
    if ((extflags & LK_NOWAIT) != 0 && (lkp->lk_flags & DRAIN_BUSY) != 0) {
        return EBUSY;
    }
    while ((lkp->lk_flags & DRAIN_BUSY) != 0) {
        lkp->lk_flags |= LK_WAITDRAIN;
        int error = msleep(&lkp->lk_flags, lkp->lk_interlock, lkp->lk_prio, lkp->lk_wmesg,
                           sleep_timo(lkp, extflags));
        if (error != 0) {
            return error;
        }
        if ((extflags & LK_SLEEPFAIL) != 0) {
            return ENOLCK;
        }
    }
    return 0;
}

int do_exclusive(lockmgr_lock **lkpp, uint32_t extflags, thread *td)
{
    lockmgr_lock *lkp = *lkpp;
    thread *thr = holder_of(td);
    if (lkp->lk_lockholder == thr && thr != LK_KERNPROC) {
        if ((extflags & LK_CANRECURSE) != 0) {
            lkp->lk_exclusivecount++;
            count_hold(td, 1);
            return 0;
        }
        if ((extflags & LK_NOWAIT) == 0) {
            panic("lockmgr: locking against myself");
        }
    }
    if ((extflags & LK_NOWAIT) != 0 &&
        (lkp->lk_flags & (LK_SHARE_NONZERO | LK_HAVE_EXCL | LK_WANT_EXCL | LK_WANT_UPGRADE)) != 0) {
        return EBUSY;
    }
    int error = acquire(lkpp, extflags, LK_HAVE_EXCL | LK_WANT_EXCL);
    if (error != 0) {
        return error;
    }
    lkp = *lkpp;
    lkp->lk_flags |= LK_WANT_EXCL;
    error = acquire(lkpp, extflags, LK_WANT_UPGRADE | LK_HAVE_EXCL | LK_SHARE_NONZERO);
    lkp->lk_flags &= ~LK_WANT_EXCL;
    if (lkp != *lkpp) {
        // Moved by a transfer: the wish moved with the waiter and has been served.
        lkp = *lkpp;
    }
    if (error != 0) {
        if ((lkp->lk_flags & LK_WAIT_NONZERO) != 0) {
            wakeup(lkp);
        }
        return error;
    }
    take_exclusive(td, lkp);
    return 0;
}

int do_upgrade(lockmgr_lock **lkpp, uint32_t extflags, thread *td, bool exclusive_upgrade)
{
    lockmgr_lock *lkp = *lkpp;
    thread *thr = holder_of(td);
    if (exclusive_upgrade && (lkp->lk_flags & LK_WANT_UPGRADE) != 0) {
        shareunlock(td, lkp);
        return EBUSY;
    }
    if (lkp->lk_lockholder == thr && lkp->lk_exclusivecount != 0) {
        panic("lockmgr: upgrade exclusive lock");
    }
    if (lkp->lk_sharecount <= 0) {
        panic("lockmgr: upgrade without shared");
    }
    shareunlock(td, lkp);
    if ((extflags & LK_NOWAIT) != 0 &&
        ((lkp->lk_flags & LK_WANT_UPGRADE) != 0 || lkp->lk_sharecount > 1)) {
        return EBUSY;
    }
    if ((lkp->lk_flags & LK_WANT_UPGRADE) == 0) {
        lkp->lk_flags |= LK_WANT_UPGRADE;
        int error = acquire(lkpp, extflags, LK_SHARE_NONZERO);
        lkp->lk_flags &= ~LK_WANT_UPGRADE;
        lkp = *lkpp;
        if (error != 0) {
            if ((lkp->lk_flags & (LK_WANT_EXCL | LK_WAIT_NONZERO)) ==
                (LK_WANT_EXCL | LK_WAIT_NONZERO)) {
                wakeup(lkp);
            }
            return error;
        }
        take_exclusive(td, lkp);
        return 0;
    }
    // Another shared holder is upgrading: give way and queue as an exclusive request.
    if ((lkp->lk_flags & (LK_SHARE_NONZERO | LK_WAIT_NONZERO)) == LK_WAIT_NONZERO) {
        wakeup(lkp);
    }
    return do_exclusive(lkpp, extflags, td);
}

void do_release(lockmgr_lock *lkp, thread *td)
{
    thread *thr = holder_of(td);
    if (lkp->lk_exclusivecount != 0) {
        if (lkp->lk_lockholder != thr && lkp->lk_lockholder != LK_KERNPROC) {
            panic("lockmgr: thread %p, not %s %p unlocking", static_cast<void *>(thr),
                  "exclusive lock holder", static_cast<void *>(lkp->lk_lockholder));
        }
        if (lkp->lk_lockholder != LK_KERNPROC) {
            count_hold(td, -1);
        }
        if (lkp->lk_exclusivecount == 1) {
            lkp->lk_flags &= ~LK_HAVE_EXCL;
            lkp->lk_lockholder = LK_NOPROC;
            lkp->lk_exclusivecount = 0;
        } else {
            lkp->lk_exclusivecount--;
        }
    } else if ((lkp->lk_flags & LK_SHARE_NONZERO) != 0) {
        shareunlock(td, lkp);
    }
    if ((lkp->lk_flags & LK_WAIT_NONZERO) != 0) {
        wakeup(lkp);
    }
}

} // namespace

void lockinit(lockmgr_lock *lkp, int prio, const char *wmesg, int timo, int flags)
{
    lkp->lk_interlock = mtx_pool_alloc(mtxpool_lockbuilder);
    lkp->lk_flags = static_cast<uint32_t>(flags) & LK_EXTFLG_MASK;
    lkp->lk_sharecount = 0;
    lkp->lk_waitcount = 0;
    lkp->lk_exclusivecount = 0;
    lkp->lk_prio = static_cast<int16_t>(prio);
    lkp->lk_wmesg = wmesg;
    lkp->lk_timo = timo;
    lkp->lk_lockholder = LK_NOPROC;
    lkp->lk_newlock = nullptr;
}

void lockdestroy(lockmgr_lock *) {}

int lockmgr(lockmgr_lock *lkp, uint32_t flags, mtx *interlkp, thread *td)
{
    if ((flags & LK_HAVE_EXCL_IL) == 0) {
        mtx_lock(lkp->lk_interlock);
    }
    if ((flags & LK_INTERLOCK) != 0) {
        mtx_unlock(interlkp);
    }
    if (panicstr != nullptr) {
        mtx_unlock(lkp->lk_interlock);
        return 0;
    }
    uint32_t extflags = (flags | lkp->lk_flags) & LK_EXTFLG_MASK;
    uint32_t op = flags & LK_TYPE_MASK;
    if ((lkp->lk_flags & LK_NOSHARE) != 0 && op == LK_SHARED) {
        op = LK_EXCLUSIVE;
    }
    thread *thr = holder_of(td);
    int error = 0;
    switch (op) {
    case LK_SHARED:
        if (lkp->lk_lockholder != thr) {
            uint32_t wanted = LK_HAVE_EXCL | LK_WANT_EXCL | LK_WANT_UPGRADE;
            if (td == nullptr || (td->td_pflags & TDP_DEADLKTREAT) != 0) {
                wanted = LK_HAVE_EXCL;
            }
            error = acquire(&lkp, extflags, wanted);
            if (error == 0) {
                sharelock(td, lkp, 1);
            }
            break;
        }
        // The exclusive holder asks for a shared hold: its exclusive hold becomes shared.
        sharelock(td, lkp, 1);
        downgrade(lkp);
        break;
    case LK_DOWNGRADE:
        downgrade(lkp);
        break;
    case LK_EXCLUPGRADE:
        error = do_upgrade(&lkp, extflags, td, true);
        break;
    case LK_UPGRADE:
        error = do_upgrade(&lkp, extflags, td, false);
        break;
    case LK_EXCLUSIVE:
        error = do_exclusive(&lkp, extflags, td);
        break;
    case LK_RELEASE:
        do_release(lkp, td);
        break;
    case LK_DRAIN:
        if (lkp->lk_lockholder == thr) {
            panic("lockmgr: draining against myself");
        }
        error = acquiredrain(lkp, extflags);
        if (error == 0) {
            lkp->lk_flags |= LK_DRAINING | LK_HAVE_EXCL;
            lkp->lk_lockholder = thr;
            lkp->lk_exclusivecount = 1;
            count_hold(td, 1);
        }
        break;
    default:
        mtx_unlock(lkp->lk_interlock);
        panic("lockmgr: unknown locktype request %d", static_cast<int>(op));
    }
    if ((lkp->lk_flags & LK_DRAINING_MASK) == LK_WAITDRAIN) {
        lkp->lk_flags &= ~LK_WAITDRAIN;
        wakeup(&lkp->lk_flags);
    }
    mtx_unlock(lkp->lk_interlock);
    return error;
}

int lockstatus(lockmgr_lock *lkp, thread *td)
{
    bool interlocked = kdb_active == 0;
    if (interlocked) {
        mtx_lock(lkp->lk_interlock);
    }
    int status = 0;
    if (lkp->lk_exclusivecount != 0) {
        status = td == nullptr || lkp->lk_lockholder == td ? LK_EXCLUSIVE_STATUS : LK_EXCLOTHER;
    } else if (lkp->lk_sharecount != 0) {
        status = LK_SHARED_STATUS;
    }
    if (interlocked) {
        mtx_unlock(lkp->lk_interlock);
    }
    return status;
}

int lockcount(lockmgr_lock *lkp)
{
    mtx_lock(lkp->lk_interlock);
    int count = lkp->lk_sharecount + lkp->lk_exclusivecount;
    mtx_unlock(lkp->lk_interlock);
    return count;
}

int lockwaiters(lockmgr_lock *lkp)
{
    mtx_lock(lkp->lk_interlock);
    int count = lkp->lk_waitcount;
    mtx_unlock(lkp->lk_interlock);
    return count;
}

void transferlockers(lockmgr_lock *from, lockmgr_lock *to)
{
    mtx_lock(from->lk_interlock);
    if (from->lk_waitcount != 0) {
        from->lk_newlock = to;
        wakeup(from);
        while (from->lk_waitcount > 0) {
            msleep(&from->lk_newlock, from->lk_interlock, from->lk_prio, "lkxfer", 0);
        }
        from->lk_newlock = nullptr;
        from->lk_flags &= ~(LK_WANT_UPGRADE | LK_WANT_EXCL);
    }
    mtx_unlock(from->lk_interlock);
}

void lockmgr_printinfo(lockmgr_lock *lkp)
{
    if (lkp->lk_sharecount != 0) {
        printf(" lock type %s: SHARED (count %d)", lkp->lk_wmesg,
               static_cast<int>(lkp->lk_sharecount));
    } else if ((lkp->lk_flags & LK_HAVE_EXCL) != 0) {
        thread *holder = lkp->lk_lockholder;
        int pid = -1;
        if (holder != LK_KERNPROC && holder != LK_NOPROC && holder->td_proc != nullptr) {
            pid = holder->td_proc->p_pid;
        }
        printf(" lock type %s: EXCL (count %d) by thread %p (pid %d)", lkp->lk_wmesg,
               static_cast<int>(lkp->lk_exclusivecount), static_cast<void *>(holder), pid);
    }
    if (lkp->lk_waitcount > 0) {
        printf(" with %d pending", static_cast<int>(lkp->lk_waitcount));
    }
}

} // namespace torva
