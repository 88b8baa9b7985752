// Shared/exclusive locks (sleep-queue waiters) and tvsx locks.
#include "sys/sys/sx.h"

#include "sys/sys/errno.h"
#include "sys/sys/lock.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sleepqueue.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

constexpr owner_word_texts sx_texts = {
    .kind = "sx",
    .shared = "share ",
    .slock = "SLOCK",
    .slock_unit = "",
    .xlock = "XLOCK",
    .waiters = {"none", "shared", "exclusive", "exclusive and shared"},
};

inline uintptr_t current_tid()
{
    return reinterpret_cast<uintptr_t>(curthread);
}

inline bool cas(sx *s, uintptr_t expected, uintptr_t desired)
{
    return s->sx_lock.compare_exchange_strong(expected, desired, std::memory_order_acq_rel,
                                              std::memory_order_relaxed);
}

inline uintptr_t word(const sx *s)
{
    return s->sx_lock.load(std::memory_order_acquire);
}

// The exclusive owner word of a value: bits 1-3 cleared, bit 0 kept so that a shared value never
// matches a thread.
inline uintptr_t owner_of(uintptr_t x)
{
    return x & ~(SX_LOCK_FLAGMASK & ~SX_LOCK_SHARED);
}

inline bool xlocked_by(const sx *s, uintptr_t tid)
{
    return owner_of(word(s)) == tid;
}

inline void held_count_add(int n)
{
    curthread->td_locks += n;
}

// Queues the caller on one queue of the lock's sleep queue (its chain held) and sleeps. Returns
// the result of an interruptible sleep, else 0.
int sx_sleep(sx *s, int opts, int queue)
{
    int levels = drop_giant();
    int flags = SLEEPQ_SX | ((opts & SX_INTERRUPTIBLE) != 0 ? SLEEPQ_INTERRUPTIBLE : 0);
    sleepq_add_queue(&s->lock_object, nullptr, s->lock_object.lo_name, flags, queue);
    int error = 0;
    if ((opts & SX_INTERRUPTIBLE) != 0) {
        error = sleepq_wait_sig(&s->lock_object);
    } else {
        sleepq_wait(&s->lock_object);
    }
    pickup_giant(levels);
    return error;
}

} // namespace

void sx_init_flags(sx *s, const char *description, int opts)
{
    uint32_t flags = LO_SLEEPABLE | LO_UPGRADABLE | LO_RECURSABLE;
    if ((opts & SX_DUPOK) != 0) {
        flags |= LO_DUPOK;
    }
    if ((opts & SX_NOPROFILE) != 0) {
        flags |= LO_NOPROFILE;
    }
    if ((opts & SX_NOWITNESS) == 0) {
        flags |= LO_WITNESS;
    }
    if ((opts & SX_QUIET) != 0) {
        flags |= LO_QUIET;
    }
    flags |= static_cast<uint32_t>(opts & (SX_ADAPTIVESPIN | SX_RECURSE));
    s->sx_lock.store(SX_LOCK_UNLOCKED, std::memory_order_relaxed);
    s->sx_recurse = 0;
    lock_init(&s->lock_object, &lock_class_sx, description, nullptr, flags);
    s->lock_object.lo_type = nullptr;
}

void sx_destroy(sx *s)
{
    s->sx_lock.store(SX_LOCK_DESTROYED, std::memory_order_release);
    lock_destroy(&s->lock_object);
}

void sx_sysinit(const sx_args *args)
{
    sx_init_flags(args->sa_sx, args->sa_desc, 0);
}

int _sx_slock(sx *s, int opts, const char *file, int line)
{
    uintptr_t x = word(s);
    int error = 0;
    if ((x & SX_LOCK_SHARED) == 0 || !cas(s, x, x + SX_ONE_SHARER)) {
        error = _sx_slock_hard(s, opts, file, line);
    }
    if (error == 0) {
        held_count_add(1);
    }
    return error;
}

int _sx_xlock(sx *s, int opts, const char *file, int line)
{
    uintptr_t tid = current_tid();
    int error = 0;
    if (!cas(s, SX_LOCK_UNLOCKED, tid)) {
        error = _sx_xlock_hard(s, tid, opts, file, line);
    }
    if (error == 0) {
        held_count_add(1);
    }
    return error;
}

void _sx_sunlock(sx *s, const char *file, int line)
{
    held_count_add(-1);
    uintptr_t x = word(s);
    if (x == (SX_ONE_SHARER | SX_LOCK_SHARED | SX_LOCK_EXCLUSIVE_WAITERS) ||
        !cas(s, x, x - SX_ONE_SHARER)) {
        _sx_sunlock_hard(s, file, line);
    }
}

void _sx_xunlock(sx *s, const char *file, int line)
{
    held_count_add(-1);
    uintptr_t tid = current_tid();
    std::atomic_thread_fence(std::memory_order_release);
    if (!cas(s, tid, SX_LOCK_UNLOCKED)) {
        _sx_xunlock_hard(s, tid, file, line);
    }
}

int _sx_try_slock(sx *s, const char *, int)
{
    uintptr_t x = word(s);
    if ((x & SX_LOCK_SHARED) != 0 && cas(s, x, x + SX_ONE_SHARER)) {
        held_count_add(1);
        return 1;
    }
    return 0;
}

int _sx_try_xlock(sx *s, const char *, int)
{
    uintptr_t tid = current_tid();
    if (xlocked_by(s, tid) && (s->lock_object.lo_flags & SX_RECURSE) != 0) {
        s->sx_recurse++;
        s->sx_lock.fetch_or(SX_LOCK_RECURSED, std::memory_order_relaxed);
        held_count_add(1);
        return 1;
    }
    if (cas(s, SX_LOCK_UNLOCKED, tid)) {
        held_count_add(1);
        return 1;
    }
    return 0;
}

int _sx_try_upgrade(sx *s, const char *, int)
{
    uintptr_t w = word(s) & SX_LOCK_EXCLUSIVE_WAITERS;
    return cas(s, SX_ONE_SHARER | SX_LOCK_SHARED | w, current_tid() | w) ? 1 : 0;
}

void _sx_downgrade(sx *s, const char *, int)
{
    if (s->sx_recurse != 0) {
        panic("downgrade of a recursed lock");
    }
    uintptr_t x = word(s);
    if ((x & SX_LOCK_SHARED_WAITERS) == 0 &&
        cas(s, x, SX_ONE_SHARER | SX_LOCK_SHARED | (x & SX_LOCK_EXCLUSIVE_WAITERS))) {
        return;
    }
    // Shared waiters sleep (or the waiter bits changed under us): under the chain the word can
    // gain no more waiter bits.
    sleepq_lock(&s->lock_object);
    x = word(s);
    s->sx_lock.store(SX_ONE_SHARER | SX_LOCK_SHARED | (x & SX_LOCK_EXCLUSIVE_WAITERS),
                     std::memory_order_release);
    if ((x & SX_LOCK_SHARED_WAITERS) != 0) {
        sleepq_broadcast_queue(&s->lock_object, SLEEPQ_SX, -1, SQ_SHARED_QUEUE);
    } else {
        sleepq_release(&s->lock_object);
    }
}

int _sx_slock_hard(sx *s, int opts, const char *, int)
{
    for (;;) {
        uintptr_t x = word(s);
        if ((x & SX_LOCK_SHARED) != 0) {
            if (cas(s, x, x + SX_ONE_SHARER)) {
                return 0;
            }
            continue;
        }
        sleepq_lock(&s->lock_object);
        x = word(s);
        if ((x & SX_LOCK_SHARED) != 0) {
            sleepq_release(&s->lock_object);
            continue;
        }
        if ((x & SX_LOCK_SHARED_WAITERS) == 0 && !cas(s, x, x | SX_LOCK_SHARED_WAITERS)) {
            sleepq_release(&s->lock_object);
            continue;
        }
        int error = sx_sleep(s, opts, SQ_SHARED_QUEUE);
        if (error != 0) {
            return error;
        }
    }
}

int _sx_xlock_hard(sx *s, uintptr_t tid, int opts, const char *file, int line)
{
    if (xlocked_by(s, tid)) {
        // Re-entry is allowed only to locks made recursive; anything else would deadlock.
        if ((s->lock_object.lo_flags & SX_RECURSE) == 0) {
            panic("_sx_xlock_hard: recursed on non-recursive sx %s @ %s:%d\n",
                  s->lock_object.lo_name, file, line);
        }
        s->sx_recurse++;
        s->sx_lock.fetch_or(SX_LOCK_RECURSED, std::memory_order_relaxed);
        return 0;
    }
    while (!cas(s, SX_LOCK_UNLOCKED, tid)) {
        sleepq_lock(&s->lock_object);
        uintptr_t x = word(s);
        if (x == SX_LOCK_UNLOCKED) {
            sleepq_release(&s->lock_object);
            continue;
        }
        if (x == (SX_LOCK_UNLOCKED | SX_LOCK_EXCLUSIVE_WAITERS)) {
            bool got = cas(s, x, tid | SX_LOCK_EXCLUSIVE_WAITERS);
            sleepq_release(&s->lock_object);
            if (got) {
                return 0;
            }
            continue;
        }
        if ((x & SX_LOCK_EXCLUSIVE_WAITERS) == 0 && !cas(s, x, x | SX_LOCK_EXCLUSIVE_WAITERS)) {
            sleepq_release(&s->lock_object);
            continue;
        }
        int error = sx_sleep(s, opts, SQ_EXCLUSIVE_QUEUE);
        if (error != 0) {
            return error;
        }
    }
    return 0;
}

void _sx_xunlock_hard(sx *s, uintptr_t tid, const char *, int)
{
    if (xlocked_by(s, tid) && s->sx_recurse != 0) {
        if (--s->sx_recurse == 0) {
            s->sx_lock.fetch_and(~static_cast<uintptr_t>(SX_LOCK_RECURSED),
                                 std::memory_order_relaxed);
        }
        return;
    }
    sleepq_lock(&s->lock_object);
    uintptr_t x = word(s);
    uintptr_t next = SX_LOCK_UNLOCKED;
    int queue = SQ_EXCLUSIVE_QUEUE;
    if ((x & SX_LOCK_SHARED_WAITERS) != 0) {
        next |= x & SX_LOCK_EXCLUSIVE_WAITERS;
        queue = SQ_SHARED_QUEUE;
    }
    std::atomic_thread_fence(std::memory_order_release);
    s->sx_lock.store(next, std::memory_order_release);
    sleepq_broadcast_queue(&s->lock_object, SLEEPQ_SX, -1, queue);
}

void _sx_sunlock_hard(sx *s, const char *, int)
{
    for (;;) {
        uintptr_t x = word(s);
        if (sx_sharers(x) > 1) {
            if (cas(s, x, x - SX_ONE_SHARER)) {
                return;
            }
            continue;
        }
        if ((x & SX_LOCK_EXCLUSIVE_WAITERS) == 0) {
            if (cas(s, SX_ONE_SHARER | SX_LOCK_SHARED, SX_LOCK_UNLOCKED)) {
                return;
            }
            continue;
        }
        sleepq_lock(&s->lock_object);
        if (!cas(s, SX_ONE_SHARER | SX_LOCK_SHARED | SX_LOCK_EXCLUSIVE_WAITERS, SX_LOCK_UNLOCKED)) {
            sleepq_release(&s->lock_object);
            continue;
        }
        sleepq_broadcast_queue(&s->lock_object, SLEEPQ_SX, -1, SQ_EXCLUSIVE_QUEUE);
        return;
    }
}

void _sx_assert(const sx *s, int what, const char *file, int line)
{
    owner_word_assert(&s->lock_object, word(s), s->sx_recurse, what, &sx_texts, file, line);
}

int sx_chain(thread *td, thread **ownerp)
{
    auto *s = static_cast<const sx *>(td->td_wchan);
    if (s == nullptr || LOCK_CLASS(&s->lock_object) != &lock_class_sx ||
        td->td_wmesg != s->lock_object.lo_name) {
        return 0;
    }
    printf("blocked on sx \"%s\" ", td->td_wmesg);
    *ownerp = sx_xholder(s);
    uintptr_t x = word(s);
    if ((x & SX_LOCK_SHARED) != 0) {
        printf("SLOCK (count %ju)\n", static_cast<uintmax_t>(sx_sharers(x)));
    } else {
        printf("XLOCK\n");
    }
    return 1;
}

void db_show_sx(lock_object *lock)
{
    auto *s = reinterpret_cast<sx *>(lock);
    owner_word_show(word(s), s->sx_recurse, &sx_texts);
}

// tvsx locks.

namespace {

// Sleeps on a channel of the lock; called and returns with the interlock held. The interlock is
// released only once the thread is on the sleep queue, so no wake-up is lost.
void tvsx_wait(tvsx *t, const void *chan, const char *wmesg)
{
    sleepq_lock(chan);
    sleepq_add(chan, nullptr, wmesg, SLEEPQ_TVSX);
    mtx_unlock_spin(&t->tvsx_lock);
    int levels = drop_giant();
    sleepq_wait(chan);
    pickup_giant(levels);
    mtx_lock_spin(&t->tvsx_lock);
}

void tvsx_wake(const void *chan)
{
    sleepq_lock(chan);
    sleepq_broadcast(chan, SLEEPQ_TVSX, -1);
}

} // namespace

void tvsx_init(tvsx *t)
{
    if (t == nullptr) {
        panic("tvsx_init, sx null\n");
    }
    t->tvsx_cnt = 0;
    t->tvsx_xcnt = 0;
    t->tvsx_shrd_wcnt = 0;
    t->tvsx_excl_wcnt = 0;
    t->tvsx_xholder = nullptr;
    mtx_init(&t->tvsx_lock, "tvq spin mutex", nullptr,
             MTX_SPIN | MTX_QUIET | MTX_RECURSE | MTX_NOWITNESS);
}

void tvsx_sysinit(const tvsx_args *args)
{
    tvsx_init(args->ta_lock);
}

void tvsx_slock(tvsx *t)
{
    mtx_lock_spin(&t->tvsx_lock);
    while (t->tvsx_xcnt != 0 || t->tvsx_excl_wcnt != 0) {
        t->tvsx_shrd_wcnt++;
        tvsx_wait(t, &t->tvsx_shrd_wcnt, "TVSX wait s");
        t->tvsx_shrd_wcnt--;
    }
    t->tvsx_cnt++;
    mtx_unlock_spin(&t->tvsx_lock);
}

void tvsx_xlock(tvsx *t)
{
    if (t->tvsx_xholder == curthread) {
        t->tvsx_xcnt++;
        return;
    }
    mtx_lock_spin(&t->tvsx_lock);
    t->tvsx_excl_wcnt++;
    while (t->tvsx_xcnt != 0 || t->tvsx_cnt != 0) {
        tvsx_wait(t, &t->tvsx_excl_wcnt, "TVSX wait x");
    }
    t->tvsx_excl_wcnt--;
    if (t->tvsx_xcnt != 0) {
        panic("xlock already held %d\n", t->tvsx_xcnt);
    }
    t->tvsx_xcnt = 1;
    t->tvsx_xholder = curthread;
    mtx_unlock_spin(&t->tvsx_lock);
}

void tvsx_sunlock(tvsx *t)
{
    mtx_lock_spin(&t->tvsx_lock);
    if (--t->tvsx_cnt == 0) {
        if (t->tvsx_xcnt != 0) {
            panic("Illegal tvsx_xount %d\n", t->tvsx_xcnt);
        }
        if (t->tvsx_excl_wcnt != 0) {
            tvsx_wake(&t->tvsx_excl_wcnt);
        } else if (t->tvsx_shrd_wcnt != 0) {
            tvsx_wake(&t->tvsx_shrd_wcnt);
        }
    }
    mtx_unlock_spin(&t->tvsx_lock);
}

void tvsx_xunlock(tvsx *t)
{
    mtx_lock_spin(&t->tvsx_lock);
    if (t->tvsx_cnt != 0) {
        int cnt = t->tvsx_cnt;
        mtx_unlock_spin(&t->tvsx_lock);
        panic("illegal sx count %d for xunlock\n", cnt);
    }
    if (--t->tvsx_xcnt == 0) {
        t->tvsx_xholder = nullptr;
        if (t->tvsx_excl_wcnt != 0) {
            tvsx_wake(&t->tvsx_excl_wcnt);
        } else if (t->tvsx_shrd_wcnt != 0) {
            tvsx_wake(&t->tvsx_shrd_wcnt);
        }
    }
    mtx_unlock_spin(&t->tvsx_lock);
}

} // namespace torva
