// Lock manager locks: long-term sleeping locks with shared, exclusive, upgrade, downgrade and
// drain requests, recursion on request, time-outs, and the transfer of waiters to another lock.
//
// Every field of a lock is guarded by its interlock, a mutex drawn from the lock builder's pool
// (shared with unrelated locks); waiters sleep with msleep on the lock under that interlock.
//
//   lockinit(&vp->lock, PVM, "vnode", 0, 0);
//   lockmgr(&vp->lock, LK_EXCLUSIVE, nullptr, curthread);
//   ...
//   lockmgr(&vp->lock, LK_RELEASE, nullptr, curthread);
#pragma once

#include <cstdint>

namespace torva {

struct mtx;
struct thread;

struct lockmgr_lock {
    mtx *lk_interlock;         // the pool mutex that guards every other field
    uint32_t lk_flags;         // the options (LK_EXTFLG_MASK) and the state bits
    int32_t lk_sharecount;     // shared holds
    int32_t lk_waitcount;      // threads asleep in the lock
    int16_t lk_exclusivecount; // depth of the exclusive hold
    int16_t lk_prio;           // the sleep priority
    const char *lk_wmesg;      // the wait message, also the lock's name
    int lk_timo;               // the time-out of timed requests, in ticks
    thread *lk_lockholder;     // the exclusive holder, LK_NOPROC or LK_KERNPROC
    lockmgr_lock *lk_newlock;  // during a transfer, the lock the waiters move to
};

// Requests: the operation ...
inline constexpr uint32_t LK_TYPE_MASK = 0x0000000f;
inline constexpr uint32_t LK_SHARED = 0x00000001;
inline constexpr uint32_t LK_EXCLUSIVE = 0x00000002;
inline constexpr uint32_t LK_UPGRADE = 0x00000003;
inline constexpr uint32_t LK_EXCLUPGRADE = 0x00000004;
inline constexpr uint32_t LK_DOWNGRADE = 0x00000005;
inline constexpr uint32_t LK_RELEASE = 0x00000006;
inline constexpr uint32_t LK_DRAIN = 0x00000007;

// ... its options (also stored as the lock's options by lockinit) ...
inline constexpr uint32_t LK_EXTFLG_MASK = 0x00000ff0;
inline constexpr uint32_t LK_NOWAIT = 0x00000010;
inline constexpr uint32_t LK_SLEEPFAIL = 0x00000020;
inline constexpr uint32_t LK_CANRECURSE = 0x00000040;
inline constexpr uint32_t LK_NOSHARE = 0x00000080;
inline constexpr uint32_t LK_TIMELOCK = 0x00000100;
// The caller's interlock is released once the lock's own is held.
inline constexpr uint32_t LK_INTERLOCK = 0x00002000;
// The lock's own interlock is already held by the caller.
inline constexpr uint32_t LK_HAVE_EXCL_IL = 0x00200000;

// ... and the state bits kept in the flags.
inline constexpr uint32_t LK_WANT_UPGRADE = 0x00010000;
inline constexpr uint32_t LK_WANT_EXCL = 0x00020000;
inline constexpr uint32_t LK_HAVE_EXCL = 0x00040000;
inline constexpr uint32_t LK_WAITDRAIN = 0x00080000;
inline constexpr uint32_t LK_DRAINING_MASK = 0x030f0000;
inline constexpr uint32_t LK_DRAINING = 0x00100000;
inline constexpr uint32_t LK_SHARE_NONZERO = 0x01000000;
inline constexpr uint32_t LK_WAIT_NONZERO = 0x02000000;

// The holder values that are not threads.
inline thread *const LK_NOPROC = reinterpret_cast<thread *>(static_cast<intptr_t>(-1));
inline thread *const LK_KERNPROC = reinterpret_cast<thread *>(static_cast<intptr_t>(-2));

// lockstatus results.
enum : int { LK_SHARED_STATUS = 1, LK_EXCLUSIVE_STATUS = 2, LK_EXCLOTHER = 8 };

void lockinit(lockmgr_lock *lkp, int prio, const char *wmesg, int timo, int flags);
void lockdestroy(lockmgr_lock *lkp);
// 0, EBUSY, ENOLCK, or the sleep's EWOULDBLOCK, EINTR or ERESTART. td null stands for the kernel.
int lockmgr(lockmgr_lock *lkp, uint32_t flags, mtx *interlkp, thread *td);
int lockstatus(lockmgr_lock *lkp, thread *td);
int lockcount(lockmgr_lock *lkp);
int lockwaiters(lockmgr_lock *lkp);
// Moves every waiter of `from` to `to`; returns once the last one has moved.
void transferlockers(lockmgr_lock *from, lockmgr_lock *to);
void lockmgr_printinfo(lockmgr_lock *lkp);

} // namespace torva
