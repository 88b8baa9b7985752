// Reader/writer locks: waiters block on turnstiles.
#include "sys/sys/rwlock.h"

#include "hw/cpu.h"
#include "sys/sys/lock.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "sys/sys/turnstile.h"

namespace torva {

namespace {

inline uintptr_t current_tid()
{
    return reinterpret_cast<uintptr_t>(curthread);
}

inline bool cas(rwlock *rw, uintptr_t expected, uintptr_t desired)
{
    return rw->rw_lock.compare_exchange_strong(expected, desired, std::memory_order_acq_rel,
                                               std::memory_order_relaxed);
}

inline uintptr_t word(const rwlock *rw)
{
    return rw->rw_lock.load(std::memory_order_acquire);
}

inline bool wlocked_by(const rwlock *rw, uintptr_t tid)
{
    uintptr_t x = word(rw);
    return (x & RW_LOCK_READ) == 0 && (x & ~RW_LOCK_FLAGMASK) == tid;
}

// Spins while `owner` write-holds the lock and runs on a CPU: it is likely to release soon.
void spin_on_owner(const rwlock *rw, thread *owner)
{
    while (rw_wowner(rw) == owner && thread_running(owner)) {
        hw::spin_wait();
    }
}

constexpr uintptr_t ONE_READER_UNLOCKING = RW_ONE_READER | RW_LOCK_READ;

constexpr owner_word_texts rw_texts = {
    .kind = "rw",
    .shared = "read ",
    .slock = "RLOCK",
    .slock_unit = " locks",
    .xlock = "WLOCK",
    .waiters = {"none", "readers", "writers", "readers and writers"},
};

} // namespace

void rw_init_flags(rwlock *rw, const char *name, int opts)
{
    uint32_t flags = LO_UPGRADABLE | LO_RECURSABLE;
    if ((opts & RW_DUPOK) != 0) {
        flags |= LO_DUPOK;
    }
    if ((opts & RW_NOPROFILE) != 0) {
        flags |= LO_NOPROFILE;
    }
    if ((opts & RW_NOWITNESS) == 0) {
        flags |= LO_WITNESS;
    }
    if ((opts & RW_QUIET) != 0) {
        flags |= LO_QUIET;
    }
    if ((opts & RW_SLEEPABLE) != 0) {
        flags |= LO_SLEEPABLE;
    }
    flags |= static_cast<uint32_t>(opts & RW_RECURSE);
    rw->rw_lock.store(RW_UNLOCKED, std::memory_order_relaxed);
    rw->rw_recurse = 0;
    lock_init(&rw->lock_object, &lock_class_rw, name, nullptr, flags);
    rw->lock_object.lo_type = nullptr;
}

void rw_destroy(rwlock *rw)
{
    rw->rw_lock.store(RW_DESTROYED, std::memory_order_release);
    lock_destroy(&rw->lock_object);
}

void rw_sysinit(const rw_args *args)
{
    rw_init_flags(args->ra_rw, args->ra_desc, 0);
}

int rw_wowned(const rwlock *rw)
{
    return wlocked_by(rw, current_tid()) ? 1 : 0;
}

void _rw_rlock(rwlock *rw, const char *, int)
{
    thread *td = curthread;
    for (;;) {
        uintptr_t x = word(rw);
        if ((x & RW_LOCK_READ) != 0) {
            // Readers enter even while writers wait.
            if (cas(rw, x, x + RW_ONE_READER)) {
                break;
            }
            continue;
        }
        // A thread without a turnstile (a boot context) cannot block and waits for the release.
        if (td->td_turnstile == nullptr) {
            hw::spin_wait();
            continue;
        }
        turnstile_lock(&rw->lock_object);
        x = word(rw);
        if ((x & RW_LOCK_READ) != 0) {
            turnstile_release(&rw->lock_object);
            continue;
        }
        if ((x & RW_LOCK_READ_WAITERS) == 0 && !cas(rw, x, x | RW_LOCK_READ_WAITERS)) {
            turnstile_release(&rw->lock_object);
            continue;
        }
        auto *owner = reinterpret_cast<thread *>(x & ~RW_LOCK_FLAGMASK);
        if (thread_running(owner)) {
            turnstile_release(&rw->lock_object);
            spin_on_owner(rw, owner);
            continue;
        }
        turnstile_wait_queue(&rw->lock_object, owner, TS_SHARED_QUEUE);
    }
    td->td_locks++;
}

void _rw_wlock(rwlock *rw, const char *file, int line)
{
    uintptr_t tid = current_tid();
    if (!cas(rw, RW_UNLOCKED, tid)) {
        _rw_wlock_hard(rw, tid, file, line);
    }
    curthread->td_locks++;
}

void _rw_wlock_hard(rwlock *rw, uintptr_t tid, const char *file, int line)
{
    if (wlocked_by(rw, tid)) {
        // Re-entry is allowed only to locks made recursive; anything else would deadlock.
        if ((rw->lock_object.lo_flags & RW_RECURSE) == 0) {
            panic("_rw_wlock_hard: recursed on non-recursive rwlock %s @ %s:%d\n",
                  rw->lock_object.lo_name, file, line);
        }
        rw->rw_recurse++;
        rw->rw_lock.fetch_or(RW_LOCK_RECURSED, std::memory_order_relaxed);
        return;
    }
    thread *td = curthread;
    while (!cas(rw, RW_UNLOCKED, tid)) {
        if (td->td_turnstile == nullptr) {
            hw::spin_wait();
            continue;
        }
        turnstile_lock(&rw->lock_object);
        uintptr_t x = word(rw);
        if (x == RW_UNLOCKED) {
            turnstile_release(&rw->lock_object);
            continue;
        }
        if (x == (RW_UNLOCKED | RW_LOCK_WRITE_WAITERS)) {
            // Writers still wait: take the lock with the bit, and their turnstile with it.
            if (cas(rw, x, tid | RW_LOCK_WRITE_WAITERS)) {
                if (turnstile_lookup(&rw->lock_object) != nullptr) {
                    turnstile_claim(&rw->lock_object);
                } else {
                    turnstile_release(&rw->lock_object);
                }
                return;
            }
            turnstile_release(&rw->lock_object);
            continue;
        }
        if ((x & RW_LOCK_WRITE_WAITERS) == 0) {
            if (!cas(rw, x, x | RW_LOCK_WRITE_WAITERS)) {
                turnstile_release(&rw->lock_object);
                continue;
            }
            x |= RW_LOCK_WRITE_WAITERS;
        }
        thread *owner = nullptr;
        if ((x & RW_LOCK_READ) == 0) {
            owner = reinterpret_cast<thread *>(x & ~RW_LOCK_FLAGMASK);
            if (thread_running(owner)) {
                turnstile_release(&rw->lock_object);
                spin_on_owner(rw, owner);
                continue;
            }
        }
        turnstile_wait_queue(&rw->lock_object, owner, TS_EXCLUSIVE_QUEUE);
    }
}

void _rw_wunlock(rwlock *rw, const char *file, int line)
{
    curthread->td_locks--;
    uintptr_t tid = current_tid();
    std::atomic_thread_fence(std::memory_order_release);
    if (!cas(rw, tid, RW_UNLOCKED)) {
        _rw_wunlock_hard(rw, tid, file, line);
    }
}

void _rw_wunlock_hard(rwlock *rw, uintptr_t tid, const char *, int)
{
    if (wlocked_by(rw, tid) && rw->rw_recurse != 0) {
        if (--rw->rw_recurse == 0) {
            rw->rw_lock.fetch_and(~static_cast<uintptr_t>(RW_LOCK_RECURSED),
                                  std::memory_order_relaxed);
        }
        return;
    }
    turnstile_lock(&rw->lock_object);
    turnstile *ts = turnstile_lookup(&rw->lock_object);
    if (ts == nullptr) {
        rw->rw_lock.store(RW_UNLOCKED, std::memory_order_release);
        turnstile_release(&rw->lock_object);
        return;
    }
    uintptr_t x = word(rw);
    int queue = TS_EXCLUSIVE_QUEUE;
    uintptr_t next = RW_UNLOCKED;
    if ((x & RW_LOCK_READ_WAITERS) != 0) {
        // Readers are preferred; the writer bit stays only while writers really wait.
        queue = TS_SHARED_QUEUE;
        if ((x & RW_LOCK_WRITE_WAITERS) != 0 && !turnstile_empty_queue(ts, TS_EXCLUSIVE_QUEUE)) {
            next |= RW_LOCK_WRITE_WAITERS;
        }
    }
    if (turnstile_empty_queue(ts, queue)) {
        rw->rw_lock.store(next, std::memory_order_release);
        turnstile_disown(ts);
        turnstile_release(&rw->lock_object);
        return;
    }
    turnstile_broadcast_queue(ts, queue);
    std::atomic_thread_fence(std::memory_order_release);
    rw->rw_lock.store(next, std::memory_order_release);
    turnstile_unpend_queue(ts, queue);
}

void _rw_runlock(rwlock *rw, const char *, int)
{
    curthread->td_locks--;
    for (;;) {
        uintptr_t x = word(rw);
        if (rw_readers(x) > 1) {
            if (cas(rw, x, x - RW_ONE_READER)) {
                return;
            }
            continue;
        }
        if ((x & RW_LOCK_WRITE_WAITERS) == 0) {
            if (cas(rw, ONE_READER_UNLOCKING, RW_UNLOCKED)) {
                return;
            }
            continue;
        }
        turnstile_lock(&rw->lock_object);
        x = word(rw);
        if (!cas(rw, (x & (RW_LOCK_READ_WAITERS | RW_LOCK_WRITE_WAITERS)) | ONE_READER_UNLOCKING,
                 RW_UNLOCKED)) {
            turnstile_release(&rw->lock_object);
            continue;
        }
        turnstile *ts = turnstile_lookup(&rw->lock_object);
        if (ts == nullptr) {
            turnstile_release(&rw->lock_object);
            return;
        }
        turnstile_broadcast_queue(ts, TS_EXCLUSIVE_QUEUE);
        turnstile_unpend_queue(ts, TS_EXCLUSIVE_QUEUE);
        return;
    }
}

int _rw_try_rlock(rwlock *rw, const char *, int)
{
    for (;;) {
        uintptr_t x = word(rw);
        if ((x & RW_LOCK_READ) == 0) {
            return 0;
        }
        if (cas(rw, x, x + RW_ONE_READER)) {
            curthread->td_locks++;
            return 1;
        }
    }
}

int _rw_try_wlock(rwlock *rw, const char *, int)
{
    uintptr_t tid = current_tid();
    if (wlocked_by(rw, tid) && (rw->lock_object.lo_flags & RW_RECURSE) != 0) {
        rw->rw_recurse++;
        rw->rw_lock.fetch_or(RW_LOCK_RECURSED, std::memory_order_relaxed);
        curthread->td_locks++;
        return 1;
    }
    if (cas(rw, RW_UNLOCKED, tid)) {
        curthread->td_locks++;
        return 1;
    }
    return 0;
}

int _rw_try_upgrade(rwlock *rw, const char *, int)
{
    uintptr_t tid = current_tid();
    if ((word(rw) & RW_LOCK_WRITE_WAITERS) == 0) {
        return cas(rw, ONE_READER_UNLOCKING, tid) ? 1 : 0;
    }
    turnstile_lock(&rw->lock_object);
    bool ok = cas(rw, ONE_READER_UNLOCKING | RW_LOCK_WRITE_WAITERS, tid | RW_LOCK_WRITE_WAITERS);
    if (ok && turnstile_lookup(&rw->lock_object) != nullptr) {
        turnstile_claim(&rw->lock_object);
    } else {
        turnstile_release(&rw->lock_object);
    }
    return ok ? 1 : 0;
}

void _rw_downgrade(rwlock *rw, const char *, int)
{
    if (rw->rw_recurse != 0) {
        panic("downgrade of a recursed lock");
    }
    std::atomic_thread_fence(std::memory_order_release);
    if (cas(rw, current_tid(), ONE_READER_UNLOCKING)) {
        return;
    }
    turnstile_lock(&rw->lock_object);
    uintptr_t v = word(rw);
    turnstile *ts = turnstile_lookup(&rw->lock_object);
    if (ts == nullptr) {
        // The waiters have not blocked yet (they spin): they retry and set their bits again.
        v &= ~static_cast<uintptr_t>(RW_LOCK_READ_WAITERS | RW_LOCK_WRITE_WAITERS);
    } else if ((v & RW_LOCK_READ_WAITERS) != 0 && turnstile_empty_queue(ts, TS_SHARED_QUEUE)) {
        v &= ~static_cast<uintptr_t>(RW_LOCK_READ_WAITERS);
    } else if ((v & RW_LOCK_WRITE_WAITERS) != 0 && turnstile_empty_queue(ts, TS_EXCLUSIVE_QUEUE)) {
        v &= ~static_cast<uintptr_t>(RW_LOCK_WRITE_WAITERS);
    }
    bool wake_readers = (v & RW_LOCK_READ_WAITERS) != 0;
    if (wake_readers) {
        turnstile_broadcast_queue(ts, TS_SHARED_QUEUE);
    }
    std::atomic_thread_fence(std::memory_order_release);
    rw->rw_lock.store(ONE_READER_UNLOCKING | (v & RW_LOCK_WRITE_WAITERS),
                      std::memory_order_release);
    if (wake_readers) {
        turnstile_unpend_queue(ts, TS_SHARED_QUEUE);
        return;
    }
    if (ts != nullptr) {
        turnstile_disown(ts);
    }
    turnstile_release(&rw->lock_object);
}

void _rw_assert(const rwlock *rw, int what, const char *file, int line)
{
    owner_word_assert(&rw->lock_object, word(rw), rw->rw_recurse, what, &rw_texts, file, line);
}

void db_show_rwlock(lock_object *lock)
{
    auto *rw = reinterpret_cast<rwlock *>(lock);
    owner_word_show(word(rw), rw->rw_recurse, &rw_texts);
}

} // namespace torva
