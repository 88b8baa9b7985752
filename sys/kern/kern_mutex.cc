// Mutexes: sleep and spin mutexes, their ownership checks, the global mutexes and the start-up
// records of statically declared mutexes.
//
// The owner word is changed only by atomic read-modify-write operations: compare-and-swap to
// acquire and for the fast release, atomic OR and AND for the recursed and contested bits. A full
// barrier follows every successful acquisition and precedes every release that stores unowned.
#include "sys/sys/mutex.h"

#include "hw/clock.h"
#include "hw/cp0.h"
#include "hw/cpu.h"
#include "sys/ddb/ddb.h"
#include "sys/mips/mips/cpufunc.h"
#include "sys/mips/mips/tick.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/systm.h"
#include "sys/sys/turnstile.h"

namespace torva {

constinit lock_class lock_class_mtx_sleep = {"sleep mutex", LC_SLEEPLOCK | LC_RECURSABLE,
                                             db_show_mtx};
constinit lock_class lock_class_mtx_spin = {"spin mutex", LC_SPINLOCK | LC_RECURSABLE, db_show_mtx};

constinit mtx Giant{};
constinit mtx sched_lock{};
constinit mtx devmtx{};

namespace {

// The per-thread count of sleep mutexes held.
inline void held_count_add(thread *td, int n)
{
    td->td_locks += n;
}

inline uintptr_t current_tid()
{
    return reinterpret_cast<uintptr_t>(curthread);
}

inline bool try_acquire(mtx *m, uintptr_t tid)
{
    uintptr_t expected = MTX_UNOWNED;
    return m->mtx_lock.compare_exchange_strong(expected, tid, std::memory_order_seq_cst,
                                               std::memory_order_relaxed);
}

inline void release_store(mtx *m)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    m->mtx_lock.store(MTX_UNOWNED, std::memory_order_release);
}

inline bool is_spin(const mtx *m)
{
    return LOCK_CLASS(&m->lock_object) == &lock_class_mtx_spin;
}

inline bool recursable(const mtx *m)
{
    return (m->lock_object.lo_flags & LO_RECURSABLE) != 0;
}

// Taking a mutex again that was not made recursive is a fault of the caller.
[[noreturn]] void recursion_panic(const mtx *m, const char *file, int line)
{
    panic("mutex %s recursed at %s:%d", m->lock_object.lo_name, file, line);
}

// A waiter for a spin mutex polls back to back for its first second of waiting, then one
// microsecond apart; after five seconds it gives up. The time is the processor's (Count).
constexpr uint64_t SPIN_FAST_US = 1000000;
constexpr uint64_t SPIN_LIMIT_US = 5000000;

} // namespace

bool mtx_owned(const mtx *m)
{
    return mtx_owner(m) == curthread;
}

void mtx_init(mtx *m, const char *name, const char *type, int opts)
{
    m->lock_object = {};
    m->mtx_recurse = 0;
    lock_class *cls = (opts & MTX_SPIN) != 0 ? &lock_class_mtx_spin : &lock_class_mtx_sleep;
    uint32_t flags = 0;
    if ((opts & MTX_QUIET) != 0) {
        flags |= LO_QUIET;
    }
    if ((opts & MTX_RECURSE) != 0) {
        flags |= LO_RECURSABLE;
    }
    if ((opts & MTX_NOWITNESS) == 0) {
        flags |= LO_WITNESS;
    }
    if ((opts & MTX_DUPOK) != 0) {
        flags |= LO_DUPOK;
    }
    if ((opts & MTX_NOPROFILE) != 0) {
        flags |= LO_NOPROFILE;
    }
    m->mtx_lock.store(MTX_UNOWNED, std::memory_order_relaxed);
    lock_init(&m->lock_object, cls, name, type, flags);
}

void mtx_sysinit(const mtx_args *args)
{
    mtx_init(args->ma_mtx, args->ma_desc, nullptr, args->ma_opts);
}

void mtx_destroy(mtx *m, const char *file, int line)
{
    if (mtx_owned(m)) {
        // The caller's single hold ends with the mutex; a recursive hold would leave the caller
        // believing it still holds a lock that no longer exists.
        if (mtx_recursed(m)) {
            recursion_panic(m, file, line);
        }
        if (is_spin(m)) {
            spinlock_exit();
        } else {
            held_count_add(curthread, -1);
        }
    } else {
        // Destroying a mutex that another thread holds would pull the lock from under it.
        if (mtx_owner(m) != nullptr && panicstr == nullptr) {
            panic("mutex %s owned at %s:%d", m->lock_object.lo_name, file, line);
        }
    }
    m->mtx_lock.store(MTX_DESTROYED, std::memory_order_relaxed);
    lock_destroy(&m->lock_object);
}

namespace {

void assert_sleepable(const thread *td, const char *what, const char *file, int line)
{
    if (td->td_md.md_spinlock_count != 0 && panicstr == nullptr) {
        panic("sleeping on %s with a spin lock held at %s:%d", what, file, line);
    }
}

[[noreturn]] void not_owned_panic(const mtx *m, const char *file, int line)
{
    panic("mutex %s not owned at %s:%d", m->lock_object.lo_name, file, line);
}

} // namespace

void mtx_assert_sleepable(const char *what, const char *file, int line)
{
    assert_sleepable(curthread, what, file, line);
}

void _mtx_lock_flags(mtx *m, int opts, const char *file, int line)
{
    thread *td = curthread;
    assert_sleepable(td, m->lock_object.lo_name, file, line);
    uintptr_t tid = reinterpret_cast<uintptr_t>(td);
    if (!try_acquire(m, tid)) {
        _mtx_lock_sleep(m, tid, opts, file, line);
    }
    held_count_add(td, 1);
}

void _mtx_unlock_flags(mtx *m, int opts, const char *file, int line)
{
    thread *td = curthread;
    if (mtx_owner(m) != td && panicstr == nullptr) {
        not_owned_panic(m, file, line);
    }
    held_count_add(td, -1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uintptr_t expected = reinterpret_cast<uintptr_t>(td);
    if (!m->mtx_lock.compare_exchange_strong(expected, MTX_UNOWNED, std::memory_order_release,
                                             std::memory_order_relaxed)) {
        _mtx_unlock_sleep(m, opts, file, line);
    }
}

void _mtx_lock_sleep(mtx *m, uintptr_t tid, int opts, const char *file, int line)
{
    if ((m->mtx_lock.load(std::memory_order_relaxed) & ~MTX_FLAGMASK) == tid) {
        if (!recursable(m)) {
            recursion_panic(m, file, line);
        }
        m->mtx_recurse++;
        m->mtx_lock.fetch_or(MTX_RECURSED, std::memory_order_relaxed);
        return;
    }
    thread *td = curthread;
    while (!try_acquire(m, tid)) {
        // Start-up gives thread 0 its turnstile before anything can contend; a secondary CPU's
        // start context, which has none, waits for the release.
        if (td->td_turnstile == nullptr) {
            KASSERT(td != &thread0);
            hw::spin_wait();
            continue;
        }
        turnstile_lock(&m->lock_object);
        uintptr_t v = m->mtx_lock.load(std::memory_order_relaxed);
        if (v == MTX_UNOWNED) {
            turnstile_release(&m->lock_object);
            continue;
        }
        // The contested bit tells the release to look for waiters.
        if ((v & MTX_CONTESTED) == 0 &&
            !m->mtx_lock.compare_exchange_strong(v, v | MTX_CONTESTED, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed)) {
            turnstile_release(&m->lock_object);
            continue;
        }
        // Adaptive spinning: while the owner runs on a CPU it is likely to release soon.
        auto *owner = reinterpret_cast<thread *>(v & ~MTX_FLAGMASK);
        if (thread_running(owner)) {
            turnstile_release(&m->lock_object);
            while ((m->mtx_lock.load(std::memory_order_relaxed) & ~MTX_FLAGMASK) ==
                       reinterpret_cast<uintptr_t>(owner) &&
                   thread_running(owner)) {
                hw::spin_wait();
            }
            continue;
        }
        // Block; the release wakes every waiter and they compete again.
        turnstile_wait_queue(&m->lock_object, mtx_owner(m), TS_EXCLUSIVE_QUEUE);
    }
}

void _mtx_unlock_sleep(mtx *m, int opts, const char *file, int line)
{
    if (m->mtx_recurse != 0) {
        if (--m->mtx_recurse == 0) {
            m->mtx_lock.fetch_and(~MTX_RECURSED, std::memory_order_relaxed);
        }
        return;
    }
    // Contested: every waiter is woken to compete again, and the lock is left unowned.
    turnstile_lock(&m->lock_object);
    turnstile *ts = turnstile_lookup(&m->lock_object);
    if (ts == nullptr) {
        // The waiters have gone already.
        release_store(m);
        turnstile_release(&m->lock_object);
        return;
    }
    thread *first = turnstile_head_queue(ts, TS_EXCLUSIVE_QUEUE);
    turnstile_broadcast_queue(ts, TS_EXCLUSIVE_QUEUE);
    release_store(m);
    turnstile_unpend_queue(ts, TS_EXCLUSIVE_QUEUE);
    // The kernel does not preempt: give way by hand to a better waiter.
    thread *td = curthread;
    if (td->td_critnest == 0 && first != nullptr && first->td_priority < td->td_priority) {
        mtx_lock_spin(&sched_lock);
        if (first->td_state != TDS_RUNNING) {
            mi_switch(SW_INVOL, nullptr);
        }
        mtx_unlock_spin(&sched_lock);
    }
}

void _mtx_lock_spin_flags(mtx *m, int opts, const char *file, int line)
{
    uintptr_t tid = current_tid();
    spinlock_enter();
    if (try_acquire(m, tid)) {
        return;
    }
    if (m->mtx_lock.load(std::memory_order_relaxed) == tid) {
        if (!recursable(m)) {
            recursion_panic(m, file, line);
        }
        m->mtx_recurse++;
        return;
    }
    _mtx_lock_spin(m, tid, opts, file, line);
}

void _mtx_unlock_spin_flags(mtx *m, int opts, const char *file, int line)
{
    if (!mtx_owned(m) && panicstr == nullptr) {
        not_owned_panic(m, file, line);
    }
    if (m->mtx_recurse == 0) {
        release_store(m);
    } else {
        m->mtx_recurse--;
    }
    spinlock_exit();
}

void _mtx_lock_spin(mtx *m, uintptr_t tid, int opts, const char *file, int line)
{
    const uint64_t cycles_per_us = hw::clock_hz() / 1000000;
    uint64_t waited = 0; // cycles, over every round of polls
    uint32_t last = hw::mfc0(hw::CP0_COUNT);
    while (!try_acquire(m, tid)) {
        // Interrupts are served while we wait.
        spinlock_exit();
        uintptr_t v;
        while ((v = m->mtx_lock.load(std::memory_order_relaxed)) != MTX_UNOWNED) {
            uint32_t now = hw::mfc0(hw::CP0_COUNT);
            waited += static_cast<uint32_t>(now - last);
            last = now;
            if (waited < SPIN_FAST_US * cycles_per_us) {
                hw::spin_wait();
            } else if (waited < SPIN_LIMIT_US * cycles_per_us) {
                DELAY(1);
            } else if (kdb_active != 0 || panicstr != nullptr) {
                hw::spin_wait();
            } else {
                printf("spin lock %s held by %p for > 5 seconds\n", m->lock_object.lo_name,
                       reinterpret_cast<void *>(v));
                panic("spin lock held too long");
            }
        }
        spinlock_enter();
    }
}

int _mtx_trylock(mtx *m, int opts, const char *file, int line)
{
    thread *td = curthread;
    uintptr_t tid = reinterpret_cast<uintptr_t>(td);
    int rval;
    if (mtx_owner(m) == td && recursable(m)) {
        m->mtx_recurse++;
        m->mtx_lock.fetch_or(MTX_RECURSED, std::memory_order_relaxed);
        rval = 1;
    } else {
        rval = try_acquire(m, tid) ? 1 : 0;
    }
    if (rval != 0) {
        held_count_add(td, 1);
    }
    return rval;
}

void _mtx_assert(const mtx *m, int what, const char *file, int line)
{
    if (panicstr != nullptr || dumping != 0) {
        return;
    }
    const char *name = m->lock_object.lo_name;
    switch (what) {
    case MA_OWNED:
    case MA_OWNED | MA_RECURSED:
    case MA_OWNED | MA_NOTRECURSED:
        if (!mtx_owned(m)) {
            not_owned_panic(m, file, line);
        }
        if ((what & MA_RECURSED) != 0 && !mtx_recursed(m)) {
            panic("mutex %s unrecursed at %s:%d", name, file, line);
        }
        if ((what & MA_NOTRECURSED) != 0 && mtx_recursed(m)) {
            panic("mutex %s recursed at %s:%d", name, file, line);
        }
        break;
    case MA_NOTOWNED:
        if (mtx_owned(m)) {
            panic("mutex %s owned at %s:%d", name, file, line);
        }
        break;
    default:
        panic("unknown mtx_assert at %s:%d", file, line);
    }
}

void mutex_init()
{
    thread0.td_contested = nullptr;
    init_turnstiles();
    mtx_init(&Giant, "Giant", nullptr, MTX_RECURSE);
    mtx_init(&sched_lock, "sched lock", nullptr, MTX_SPIN | MTX_RECURSE);
    mtx_init(&proc0.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
    mtx_init(&devmtx, "cdev", nullptr, MTX_DEF);
    mtx_lock(&Giant);
}

void db_show_mtx(lock_object *lock)
{
    auto *m = reinterpret_cast<mtx *>(lock);
    db_printf(" flags: {");
    db_printf("%s", is_spin(m) ? "SPIN" : "DEF");
    if ((lock->lo_flags & LO_RECURSABLE) != 0) {
        db_printf(", RECURSE");
    }
    if ((lock->lo_flags & LO_DUPOK) != 0) {
        db_printf(", DUPOK");
    }
    db_printf("}\n");
    uintptr_t v = m->mtx_lock.load(std::memory_order_relaxed);
    bool owned = (v & ~MTX_FLAGMASK) != 0;
    db_printf(" state: {");
    db_printf("%s", owned ? "OWNED" : "UNOWNED");
    if ((v & MTX_CONTESTED) != 0) {
        db_printf(", CONTESTED");
    }
    if ((v & MTX_RECURSED) != 0) {
        db_printf(", RECURSED");
    }
    db_printf("}\n");
    if (owned) {
        thread *td = mtx_owner(m);
        proc *p = td->td_proc;
        db_printf(" owner: %p (tid %d, pid %d, \"%s\")\n", static_cast<void *>(td), td->td_tid,
                  p != nullptr ? p->p_pid : 0, p != nullptr ? p->p_comm : "");
        if (m->mtx_recurse != 0) {
            db_printf(" recursed: %d\n", static_cast<int>(m->mtx_recurse));
        }
    }
}

// The mutex module's own "show lock": registered before the lock classes' one, so the debugger's
// look-up of "lock" finds this one first.
DB_SHOW_COMMAND(lock, db_show_mtx_lock_cmd)
{
    if (!have_addr) {
        return;
    }
    auto *lock = reinterpret_cast<lock_object *>(addr);
    lock_class *cls = LOCK_CLASS(lock);
    if (cls != &lock_class_mtx_spin && cls != &lock_class_mtx_sleep && cls != &lock_class_sx &&
        cls != &lock_class_rw) {
        db_printf("Unknown lock class\n");
        return;
    }
    db_printf(" class: %s\n", cls->lc_name);
    db_printf(" name: %s\n", lock->lo_name);
    if (lock->lo_type != nullptr && __builtin_strcmp(lock->lo_type, lock->lo_name) != 0) {
        db_printf(" type: %s\n", lock->lo_type);
    }
    cls->lc_ddb_show(lock);
}

int drop_giant()
{
    int levels = 0;
    while (mtx_owned(&Giant)) {
        mtx_unlock(&Giant);
        levels++;
    }
    return levels;
}

void pickup_giant(int levels)
{
    while (levels-- > 0) {
        mtx_lock(&Giant);
    }
}

} // namespace torva
