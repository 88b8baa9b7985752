// Advisory byte-range locks. Each file keeps one list of granted locks ordered by start; POSIX
// locks belong to a process, whole-file (flock) locks to an open file. A request that cannot be
// granted waits on the lock that blocks it and looks again whenever that lock changes. Every
// list is serialised by Giant, which lf_advlock holds for its whole run.
#include "sys/sys/lockf.h"

#include <cstdint>
#include <limits>

#include "sys/sys/errno.h"
#include "sys/sys/fcntl.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"
#include "sys/sys/vnode.h"

namespace torva {

MALLOC_DEFINE(M_LOCKF, "lockf", "Byte-range locking structures");

namespace {

constexpr int64_t OFF_MAX = std::numeric_limits<int64_t>::max();
constexpr const char lockstr[] = "lockf";

lockf *lf_alloc()
{
    return static_cast<lockf *>(malloc(sizeof(lockf), M_LOCKF, M_WAITOK | M_ZERO));
}

// Appends req to the waiting list of lock.
void block_on(lockf *lock, lockf *req)
{
    req->lf_next = lock;
    req->lf_blocklink = nullptr;
    lockf **pp = &lock->lf_blocked;
    while (*pp != nullptr) {
        pp = &(*pp)->lf_blocklink;
    }
    *pp = req;
}

// Takes req off the waiting list of the lock it waits on.
void unblock(lockf *req)
{
    lockf *lock = req->lf_next;
    if (lock == nullptr) {
        return;
    }
    for (lockf **pp = &lock->lf_blocked; *pp != nullptr; pp = &(*pp)->lf_blocklink) {
        if (*pp == req) {
            *pp = req->lf_blocklink;
            break;
        }
    }
    req->lf_blocklink = nullptr;
    req->lf_next = nullptr;
}

// True when req is on the waiting list of some lock.
bool is_waiting(lockf *req)
{
    lockf *lock = req->lf_next;
    if (lock == nullptr) {
        return false;
    }
    for (lockf *w = lock->lf_blocked; w != nullptr; w = w->lf_blocklink) {
        if (w == req) {
            return true;
        }
    }
    return false;
}

// The deadlock check: is the requester waited on, through the first lock-waiting thread of the
// blocker's owner?
bool would_deadlock(lockf *lock, lockf *block)
{
    auto *wproc = static_cast<proc *>(block->lf_owner);
    int i = 0;
    bool deadlock = false;
    mtx_lock_spin(&sched_lock);
    for (thread *td = wproc->p_threads; td != nullptr && !deadlock; td = td->td_plist) {
        while ((td->td_inhibitors & TDI_SLEEPING) != 0 && td->td_wchan != nullptr &&
               td->td_wmesg == lockstr && i++ < maxlockdepth) {
            auto *waitblock = static_cast<lockf *>(const_cast<void *>(td->td_wchan));
            lockf *blocker = waitblock->lf_next;
            if (blocker == nullptr || (blocker->lf_flags & F_POSIX) == 0) {
                break;
            }
            if (blocker->lf_owner == lock->lf_owner) {
                deadlock = true;
                break;
            }
        }
    }
    mtx_unlock_spin(&sched_lock);
    return deadlock;
}

int lf_setlock(lockf *lock)
{
    const int priority = (lock->lf_type == F_WRLCK ? 104 : 100) | PCATCH;
    lockf *block;
    while ((block = lf_getblock(lock)) != nullptr) {
        if ((lock->lf_flags & F_WAIT) == 0) {
            free(lock, M_LOCKF);
            return EAGAIN;
        }
        if ((lock->lf_flags & F_POSIX) != 0 && (block->lf_flags & F_POSIX) != 0 &&
            would_deadlock(lock, block)) {
            free(lock, M_LOCKF);
            return EDEADLK;
        }
        // A whole-file upgrade first gives up the owner's shared lock, so that two owners
        // upgrading at once do not wait on each other.
        if ((lock->lf_flags & F_FLOCK) != 0 && lock->lf_type == F_WRLCK) {
            lock->lf_type = F_UNLCK;
            (void)lf_clearlock(lock);
            lock->lf_type = F_WRLCK;
        }
        block_on(block, lock);
        int error = tsleep(lock, priority, lockstr, 0);
        // Woken by a signal rather than by a release: withdraw from the waiting list.
        if (is_waiting(lock)) {
            unblock(lock);
        }
        lock->lf_next = nullptr;
        if (error != 0) {
            free(lock, M_LOCKF);
            return error;
        }
    }

    // Grant: merge the request with the owner's own locks it overlaps.
    lockf **head = lock->lf_head;
    lockf **prev = head;
    lockf *block_ = *head;
    lockf *overlap = nullptr;
    bool needtolink = true;
    for (;;) {
        int ovcase = lf_findoverlap(block_, lock, SELF, &prev, &overlap);
        if (ovcase != 0) {
            block_ = overlap->lf_next;
        }
        switch (ovcase) {
        case 0:
            if (needtolink) {
                *prev = lock;
                lock->lf_next = overlap;
            }
            return 0;
        case 1:
            if (lock->lf_type == F_RDLCK && overlap->lf_type == F_WRLCK) {
                lf_wakelock(overlap);
            }
            overlap->lf_type = lock->lf_type;
            free(lock, M_LOCKF);
            return 0;
        case 2:
            if (overlap->lf_type == lock->lf_type) {
                free(lock, M_LOCKF);
                return 0;
            }
            if (overlap->lf_start == lock->lf_start) {
                *prev = lock;
                lock->lf_next = overlap;
                overlap->lf_start = lock->lf_end + 1;
            } else {
                lf_split(overlap, lock);
            }
            lf_wakelock(overlap);
            return 0;
        case 3:
            if (lock->lf_type == F_RDLCK && overlap->lf_type == F_WRLCK) {
                lf_wakelock(overlap);
            } else {
                while (lockf *ltmp = overlap->lf_blocked) {
                    overlap->lf_blocked = ltmp->lf_blocklink;
                    block_on(lock, ltmp);
                }
            }
            if (needtolink) {
                *prev = lock;
                lock->lf_next = overlap->lf_next;
                prev = &lock->lf_next;
                needtolink = false;
            } else {
                *prev = overlap->lf_next;
            }
            free(overlap, M_LOCKF);
            continue;
        case 4:
            lock->lf_next = overlap->lf_next;
            overlap->lf_next = lock;
            overlap->lf_end = lock->lf_start - 1;
            prev = &lock->lf_next;
            lf_wakelock(overlap);
            needtolink = false;
            block_ = lock->lf_next;
            continue;
        case 5:
            if (needtolink) {
                *prev = lock;
                lock->lf_next = overlap;
            }
            overlap->lf_start = lock->lf_end + 1;
            lf_wakelock(overlap);
            return 0;
        default:
            panic("lf_setlock: overlap case %d", ovcase);
        }
    }
}

int lf_getlock(lockf *lock, flock *fl)
{
    if (lockf *block = lf_getblock(lock); block != nullptr) {
        fl->l_type = block->lf_type;
        fl->l_whence = SEEK_SET;
        fl->l_start = block->lf_start;
        fl->l_len = block->lf_end == -1 ? 0 : block->lf_end - block->lf_start + 1;
        if ((block->lf_flags & F_POSIX) != 0) {
            fl->l_pid = static_cast<proc *>(block->lf_owner)->p_pid;
        } else {
            fl->l_pid = -1;
        }
    } else {
        fl->l_type = F_UNLCK;
    }
    return 0;
}

// lf_advlock's work, with Giant held.
int advlock_locked(vop_advlock_args *ap, lockf **head, uint64_t size);

} // namespace

int lf_advlock(vop_advlock_args *ap, lockf **head, uint64_t size)
{
    mtx_lock(&Giant);
    int error = advlock_locked(ap, head, size);
    mtx_unlock(&Giant);
    return error;
}

namespace {

int advlock_locked(vop_advlock_args *ap, lockf **head, uint64_t size)
{
    flock *fl = ap->a_fl;
    int64_t start;
    switch (fl->l_whence) {
    case SEEK_SET:
    case SEEK_CUR:
        // SEEK_CUR: the caller has added the file offset already.
        start = fl->l_start;
        break;
    case SEEK_END:
        if (size > static_cast<uint64_t>(OFF_MAX) ||
            (fl->l_start > 0 && size > static_cast<uint64_t>(OFF_MAX - fl->l_start))) {
            return EOVERFLOW;
        }
        start = static_cast<int64_t>(size) + fl->l_start;
        break;
    default:
        return EINVAL;
    }
    if (start < 0) {
        return EINVAL;
    }
    int64_t end;
    if (fl->l_len < 0) {
        if (start == 0 || fl->l_len < -start) {
            return EINVAL;
        }
        end = start - 1;
        start += fl->l_len;
    } else if (fl->l_len == 0) {
        end = -1;
    } else {
        if (start > OFF_MAX - (fl->l_len - 1)) {
            return EOVERFLOW;
        }
        end = start + (fl->l_len - 1);
        // No byte lies beyond the largest offset: a range reaching it runs to the end, so that
        // no cut after it has to start past the largest offset.
        if (end == OFF_MAX) {
            end = -1;
        }
    }
    // Nothing to release and nothing to report on a file without locks.
    if (*head == nullptr && ap->a_op != F_SETLK) {
        fl->l_type = F_UNLCK;
        return 0;
    }

    lockf *lock = lf_alloc();
    lock->lf_start = start;
    lock->lf_end = end;
    lock->lf_owner = ap->a_id;
    lock->lf_head = head;
    lock->lf_type = fl->l_type;
    lock->lf_next = nullptr;
    lock->lf_blocked = nullptr;
    lock->lf_blocklink = nullptr;
    lock->lf_flags = static_cast<int16_t>(ap->a_flags);

    int error;
    switch (ap->a_op) {
    case F_SETLK:
        error = lf_setlock(lock);
        break;
    case F_UNLCK:
        error = lf_clearlock(lock);
        free(lock, M_LOCKF);
        break;
    case F_GETLK:
        error = lf_getlock(lock, fl);
        free(lock, M_LOCKF);
        break;
    default:
        free(lock, M_LOCKF);
        error = EINVAL;
        break;
    }
    return error;
}

} // namespace

int lf_findoverlap(lockf *lf, lockf *lock, int type, lockf ***prev, lockf **overlap)
{
    *overlap = lf;
    if (lf == nullptr) {
        return 0;
    }
    const int64_t start = lock->lf_start;
    const int64_t end = lock->lf_end;
    while (lf != nullptr) {
        if (((type & SELF) != 0 && lf->lf_owner != lock->lf_owner) ||
            ((type & OTHERS) != 0 && lf->lf_owner == lock->lf_owner)) {
            *prev = &lf->lf_next;
            *overlap = lf = lf->lf_next;
            continue;
        }
        // No overlap: the request ends before this lock or starts after it.
        if ((lf->lf_end != -1 && start > lf->lf_end) || (end != -1 && lf->lf_start > end)) {
            if ((type & SELF) != 0 && end != -1 && lf->lf_start > end) {
                return 0;
            }
            *prev = &lf->lf_next;
            *overlap = lf = lf->lf_next;
            continue;
        }
        if (lf->lf_start == start && lf->lf_end == end) {
            return 1;
        }
        if (lf->lf_start <= start && end != -1 && (lf->lf_end >= end || lf->lf_end == -1)) {
            return 2;
        }
        if (start <= lf->lf_start && (end == -1 || (lf->lf_end != -1 && end >= lf->lf_end))) {
            return 3;
        }
        if (lf->lf_start < start && (lf->lf_end >= start || lf->lf_end == -1)) {
            return 4;
        }
        if (lf->lf_start > start && end != -1 && (lf->lf_end > end || lf->lf_end == -1)) {
            return 5;
        }
        panic("lf_findoverlap: default");
    }
    return 0;
}

lockf *lf_getblock(lockf *lock)
{
    lockf **prev = lock->lf_head;
    lockf *lf = *prev;
    lockf *overlap = nullptr;
    while (lf_findoverlap(lf, lock, OTHERS, &prev, &overlap) != 0) {
        if (lock->lf_type == F_WRLCK || overlap->lf_type == F_WRLCK) {
            return overlap;
        }
        lf = overlap->lf_next;
    }
    return nullptr;
}

void lf_split(lockf *lock1, lockf *lock2)
{
    if (lock1->lf_start == lock2->lf_start) {
        lock1->lf_start = lock2->lf_end + 1;
        lock2->lf_next = lock1;
        return;
    }
    if (lock1->lf_end == lock2->lf_end) {
        lock1->lf_end = lock2->lf_start - 1;
        lock2->lf_next = lock1->lf_next;
        lock1->lf_next = lock2;
        return;
    }
    lockf *splitlock = lf_alloc();
    *splitlock = *lock1;
    splitlock->lf_start = lock2->lf_end + 1;
    splitlock->lf_blocked = nullptr;
    splitlock->lf_blocklink = nullptr;
    lock1->lf_end = lock2->lf_start - 1;
    splitlock->lf_next = lock1->lf_next;
    lock2->lf_next = splitlock;
    lock1->lf_next = lock2;
}

void lf_wakelock(lockf *lock)
{
    while (lockf *w = lock->lf_blocked) {
        lock->lf_blocked = w->lf_blocklink;
        w->lf_blocklink = nullptr;
        w->lf_next = nullptr;
        wakeup(w);
    }
}

int lf_clearlock(lockf *unlock)
{
    lockf **head = unlock->lf_head;
    lockf *lf = *head;
    if (lf == nullptr) {
        return 0;
    }
    lockf **prev = head;
    lockf *overlap = nullptr;
    int ovcase;
    while ((ovcase = lf_findoverlap(lf, unlock, SELF, &prev, &overlap)) != 0) {
        lf_wakelock(overlap);
        switch (ovcase) {
        case 1:
            *prev = overlap->lf_next;
            free(overlap, M_LOCKF);
            return 0;
        case 2:
            if (overlap->lf_start == unlock->lf_start) {
                overlap->lf_start = unlock->lf_end + 1;
                return 0;
            }
            lf_split(overlap, unlock);
            overlap->lf_next = unlock->lf_next;
            return 0;
        case 3:
            *prev = overlap->lf_next;
            lf = overlap->lf_next;
            free(overlap, M_LOCKF);
            continue;
        case 4:
            overlap->lf_end = unlock->lf_start - 1;
            prev = &overlap->lf_next;
            lf = overlap->lf_next;
            continue;
        case 5:
            overlap->lf_start = unlock->lf_end + 1;
            return 0;
        default:
            panic("lf_clearlock: overlap case %d", ovcase);
        }
    }
    return 0;
}

void lf_purge(lockf **head)
{
    while (lockf *lf = *head) {
        *head = lf->lf_next;
        lf_wakelock(lf);
        free(lf, M_LOCKF);
    }
}

} // namespace torva
