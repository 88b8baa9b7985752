// Reader/writer locks: many readers or one writer, whose waiters block on turnstiles. A blocked
// writer-waiter lends its priority to the writing owner, and a thread that finds the lock
// write-held by a running owner spins instead of blocking. A reader/writer lock must not be held
// across a sleep.
//
// The state is one owner word laid out like an sx lock's: bit 0 set means read-held (or
// unlocked) with the number of readers in bits 4-31; otherwise the word is the writer's thread
// address with the waiter and recursed bits. New readers enter even while writers wait; a write
// release with both kinds of waiters wakes the readers.
//
//   rw_init(&sc->lock, "table");
//   rw_rlock(&sc->lock);  ...  rw_runlock(&sc->lock);
//   rw_wlock(&sc->lock);  ...  rw_wunlock(&sc->lock);
#pragma once

#include <atomic>
#include <cstdint>

#include "sys/sys/_lock.h"
#include "sys/sys/kernel.h"
#include "sys/sys/lock.h"

namespace torva {

struct thread;

struct rwlock {
    ::torva::lock_object lock_object;
    std::atomic<uintptr_t> rw_lock; // the owner word
    uint32_t rw_recurse;            // extra write holds by the owner
};

// Owner-word bits and values.
enum : uintptr_t {
    RW_LOCK_READ = 0x01,
    RW_LOCK_READ_WAITERS = 0x02,
    RW_LOCK_WRITE_WAITERS = 0x04,
    RW_LOCK_RECURSED = 0x08,
    RW_LOCK_FLAGMASK = 0x0f,
    RW_READERS_SHIFT = 4,
    RW_ONE_READER = 1u << RW_READERS_SHIFT,
    RW_UNLOCKED = RW_LOCK_READ,
    RW_DESTROYED = RW_LOCK_READ_WAITERS | RW_LOCK_WRITE_WAITERS,
};

// Options of rw_init_flags.
enum : int {
    RW_DUPOK = 0x01,
    RW_NOPROFILE = 0x02,
    RW_NOWITNESS = 0x04,
    RW_QUIET = 0x08,
    RW_RECURSE = 0x10,
    RW_SLEEPABLE = 0x20,
};

// What _rw_assert checks.
enum : int {
    RA_UNLOCKED = 0x00,
    RA_LOCKED = 0x01,
    RA_RLOCKED = 0x02,
    RA_WLOCKED = 0x04,
    RA_RECURSED = 0x08,
    RA_NOTRECURSED = 0x10,
};

extern lock_class lock_class_rw;

void rw_init_flags(rwlock *rw, const char *name, int opts);
inline void rw_init(rwlock *rw, const char *name)
{
    rw_init_flags(rw, name, 0);
}
void rw_destroy(rwlock *rw);

void _rw_rlock(rwlock *rw, const char *file, int line);
void _rw_wlock(rwlock *rw, const char *file, int line);
void _rw_runlock(rwlock *rw, const char *file, int line);
void _rw_wunlock(rwlock *rw, const char *file, int line);
int _rw_try_rlock(rwlock *rw, const char *file, int line);
int _rw_try_wlock(rwlock *rw, const char *file, int line);
int _rw_try_upgrade(rwlock *rw, const char *file, int line);
void _rw_downgrade(rwlock *rw, const char *file, int line);
void _rw_wlock_hard(rwlock *rw, uintptr_t tid, const char *file, int line);
void _rw_wunlock_hard(rwlock *rw, uintptr_t tid, const char *file, int line);
void _rw_assert(const rwlock *rw, int what, const char *file, int line);
// 1 when the current thread write-holds rw.
int rw_wowned(const rwlock *rw);

// The writing owner, or null when read-held or unlocked.
inline thread *rw_wowner(const rwlock *rw)
{
    uintptr_t x = rw->rw_lock.load(std::memory_order_relaxed);
    if ((x & RW_LOCK_READ) != 0) {
        return nullptr;
    }
    return reinterpret_cast<thread *>(x & ~RW_LOCK_FLAGMASK);
}
inline uintptr_t rw_readers(uintptr_t x)
{
    return x >> RW_READERS_SHIFT;
}

// The debugger's display of a reader/writer lock.
void db_show_rwlock(lock_object *lock);

// A start-up record that initialises a statically declared reader/writer lock.
struct rw_args {
    rwlock *ra_rw;
    const char *ra_desc;
};
void rw_sysinit(const rw_args *args);

#define RW_SYSINIT(name, rwa, desc)                                                                \
    static constinit ::torva::rw_args name##_args = {(rwa), (desc)};                               \
    SYSINIT(name##_rw_sysinit, ::torva::SI_SUB_LOCK, ::torva::SI_ORDER_MIDDLE,                     \
            ::torva::rw_sysinit, &name##_args)

#define rw_rlock(rw) ::torva::_rw_rlock((rw), __FILE__, __LINE__)
#define rw_wlock(rw) ::torva::_rw_wlock((rw), __FILE__, __LINE__)
#define rw_runlock(rw) ::torva::_rw_runlock((rw), __FILE__, __LINE__)
#define rw_wunlock(rw) ::torva::_rw_wunlock((rw), __FILE__, __LINE__)
#define rw_try_rlock(rw) ::torva::_rw_try_rlock((rw), __FILE__, __LINE__)
#define rw_try_wlock(rw) ::torva::_rw_try_wlock((rw), __FILE__, __LINE__)
#define rw_try_upgrade(rw) ::torva::_rw_try_upgrade((rw), __FILE__, __LINE__)
#define rw_downgrade(rw) ::torva::_rw_downgrade((rw), __FILE__, __LINE__)
#define rw_assert(rw, what) ::torva::_rw_assert((rw), (what), __FILE__, __LINE__)

} // namespace torva
