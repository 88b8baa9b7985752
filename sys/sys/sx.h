// Shared/exclusive locks and tvsx locks.
//
// An sx lock may be held by many sharers or by one exclusive owner; its waiters sleep on sleep
// queues, so it may be held across a sleep. The whole state is one owner word: bit 0 set means
// held shared (or unlocked) with the number of sharers in bits 4-31; otherwise the word is the
// owner's thread address with the waiter and recursed bits. Released locks are never handed to a
// woken thread: the woken threads retry. Shared waiters are preferred at an exclusive release.
//
//   sx_init(&sc->lock, "softc");
//   sx_slock(&sc->lock);  ...  sx_sunlock(&sc->lock);
//   sx_xlock(&sc->lock);  ...  sx_xunlock(&sc->lock);
//
// A tvsx lock is a simpler shared/exclusive lock: counters guarded by its own spin mutex, with
// two wait channels inside the lock. New sharers queue behind a waiting writer; the exclusive
// owner may re-enter.
#pragma once

#include <atomic>
#include <cstdint>

#include "sys/sys/_lock.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mutex.h"

namespace torva {

struct thread;

struct sx {
    ::torva::lock_object lock_object;
    std::atomic<uintptr_t> sx_lock; // the owner word
    uint32_t sx_recurse;            // extra exclusive holds by the owner
};

// Owner-word bits and values.
enum : uintptr_t {
    SX_LOCK_SHARED = 0x01,
    SX_LOCK_SHARED_WAITERS = 0x02,
    SX_LOCK_EXCLUSIVE_WAITERS = 0x04,
    SX_LOCK_RECURSED = 0x08,
    SX_LOCK_FLAGMASK = 0x0f,
    SX_SHARERS_SHIFT = 4,
    SX_ONE_SHARER = 1u << SX_SHARERS_SHIFT,
    SX_LOCK_UNLOCKED = SX_LOCK_SHARED,
    SX_LOCK_DESTROYED = SX_LOCK_SHARED_WAITERS | SX_LOCK_EXCLUSIVE_WAITERS,
};

// Options of sx_init_flags.
enum : int {
    SX_DUPOK = 0x01,
    SX_NOPROFILE = 0x02,
    SX_NOWITNESS = 0x04,
    SX_QUIET = 0x08,
    SX_ADAPTIVESPIN = 0x10,
    SX_RECURSE = 0x20,
};

// Acquisition options.
enum : int { SX_INTERRUPTIBLE = 0x40 };

// The sleep queues of an sx lock.
enum : int { SQ_EXCLUSIVE_QUEUE = 0, SQ_SHARED_QUEUE = 1 };

// What _sx_assert checks.
enum : int {
    SA_UNLOCKED = 0x00,
    SA_LOCKED = 0x01,
    SA_SLOCKED = 0x02,
    SA_XLOCKED = 0x04,
    SA_RECURSED = 0x08,
    SA_NOTRECURSED = 0x10,
};

extern lock_class lock_class_sx;

void sx_init_flags(sx *s, const char *description, int opts);
inline void sx_init(sx *s, const char *description)
{
    sx_init_flags(s, description, 0);
}
void sx_destroy(sx *s);

// The acquisitions return 0, or EINTR/ERESTART when an interruptible sleep was broken off.
int _sx_slock(sx *s, int opts, const char *file, int line);
int _sx_xlock(sx *s, int opts, const char *file, int line);
void _sx_sunlock(sx *s, const char *file, int line);
void _sx_xunlock(sx *s, const char *file, int line);
int _sx_try_slock(sx *s, const char *file, int line);
int _sx_try_xlock(sx *s, const char *file, int line);
int _sx_try_upgrade(sx *s, const char *file, int line);
void _sx_downgrade(sx *s, const char *file, int line);
int _sx_slock_hard(sx *s, int opts, const char *file, int line);
int _sx_xlock_hard(sx *s, uintptr_t tid, int opts, const char *file, int line);
void _sx_sunlock_hard(sx *s, const char *file, int line);
void _sx_xunlock_hard(sx *s, uintptr_t tid, const char *file, int line);
void _sx_assert(const sx *s, int what, const char *file, int line);

// The exclusive owner, or null when shared or unlocked.
inline thread *sx_xholder(const sx *s)
{
    uintptr_t x = s->sx_lock.load(std::memory_order_relaxed);
    if ((x & SX_LOCK_SHARED) != 0) {
        return nullptr;
    }
    return reinterpret_cast<thread *>(x & ~(SX_LOCK_FLAGMASK & ~SX_LOCK_SHARED));
}
inline uintptr_t sx_sharers(uintptr_t x)
{
    return x >> SX_SHARERS_SHIFT;
}

// The debugger's display of an sx lock, and its sleep-chain step: 1 when td sleeps on an sx
// lock (its owner stored in *ownerp), else 0.
void db_show_sx(lock_object *lock);
int sx_chain(thread *td, thread **ownerp);

// A start-up record that initialises a statically declared sx lock.
struct sx_args {
    sx *sa_sx;
    const char *sa_desc;
};
void sx_sysinit(const sx_args *args);

#define SX_SYSINIT(name, sxa, desc)                                                                \
    static constinit ::torva::sx_args name##_args = {(sxa), (desc)};                               \
    SYSINIT(name##_sx_sysinit, ::torva::SI_SUB_LOCK, ::torva::SI_ORDER_MIDDLE,                     \
            ::torva::sx_sysinit, &name##_args)

#define sx_slock(s) ::torva::_sx_slock((s), 0, __FILE__, __LINE__)
#define sx_slock_sig(s) ::torva::_sx_slock((s), ::torva::SX_INTERRUPTIBLE, __FILE__, __LINE__)
#define sx_xlock(s) ::torva::_sx_xlock((s), 0, __FILE__, __LINE__)
#define sx_xlock_sig(s) ::torva::_sx_xlock((s), ::torva::SX_INTERRUPTIBLE, __FILE__, __LINE__)
#define sx_sunlock(s) ::torva::_sx_sunlock((s), __FILE__, __LINE__)
#define sx_xunlock(s) ::torva::_sx_xunlock((s), __FILE__, __LINE__)
#define sx_try_slock(s) ::torva::_sx_try_slock((s), __FILE__, __LINE__)
#define sx_try_xlock(s) ::torva::_sx_try_xlock((s), __FILE__, __LINE__)
#define sx_try_upgrade(s) ::torva::_sx_try_upgrade((s), __FILE__, __LINE__)
#define sx_downgrade(s) ::torva::_sx_downgrade((s), __FILE__, __LINE__)
#define sx_assert(s, what) ::torva::_sx_assert((s), (what), __FILE__, __LINE__)

// tvsx locks.
struct tvsx {
    mtx tvsx_lock;          // the interlock, a spin mutex
    int32_t tvsx_cnt;       // shared holders
    int32_t tvsx_xcnt;      // exclusive depth of the owner
    int32_t tvsx_shrd_wcnt; // threads waiting for shared access; its address is their channel
    int32_t tvsx_excl_wcnt; // threads waiting for exclusive access; its address is their channel
    thread *tvsx_xholder;   // the exclusive owner
};

void tvsx_init(tvsx *t);
void tvsx_slock(tvsx *t);
void tvsx_xlock(tvsx *t);
void tvsx_sunlock(tvsx *t);
void tvsx_xunlock(tvsx *t);

struct tvsx_args {
    tvsx *ta_lock;
};
void tvsx_sysinit(const tvsx_args *args);

} // namespace torva
