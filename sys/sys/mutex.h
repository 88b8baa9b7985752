// Mutexes: the kernel's basic lock, in two kinds that share one structure.
//
// A sleep mutex (the default) is spun on while its holder runs on another CPU and otherwise
// blocked on; a spin mutex is held inside a spin-lock section (interrupts off on this CPU, no
// switch away) and spun on by its waiters. Both may be re-entered by their owner when they were
// created with MTX_RECURSE. Misuse (recursing on a mutex that does not allow it, releasing a mutex
// the caller does not hold, destroying a mutex that another thread holds, taking a sleep mutex
// inside a spin-lock section) panics.
//
// Every operation takes the caller's source file and line for its messages: use the macros,
// which pass them.
//
//   mtx_init(&sc->mtx, "softc", nullptr, MTX_DEF);
//   mtx_lock(&sc->mtx);
//   ...
//   mtx_unlock(&sc->mtx);
//
// Pools of shared mutexes guard objects too small or too many to carry their own: the pool mutex
// of an address is always the same one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sys/sys/_lock.h"
#include "sys/sys/kernel.h"
#include "sys/sys/lock.h"

namespace torva {

struct thread;

// Options of mtx_init.
enum : int {
    MTX_DEF = 0x00000000,       // a sleep mutex
    MTX_SPIN = 0x00000001,      // a spin mutex
    MTX_QUIET = 0x00000002,     // no lock logging
    MTX_RECURSE = 0x00000004,   // the owner may take it again
    MTX_NOWITNESS = 0x00000008, // not witnessed
    MTX_DUPOK = 0x00000010,     // several mutexes of one name may be held together
    MTX_NOPROFILE = 0x00000020, // not profiled
};

// The owner word: a thread address with these low bits, or one of the two fixed values.
enum : uintptr_t {
    MTX_RECURSED = 0x1,  // the owner holds it more than once
    MTX_CONTESTED = 0x2, // threads may be blocked on it
    MTX_UNOWNED = 0x4,
    MTX_DESTROYED = MTX_UNOWNED | MTX_CONTESTED,
    MTX_FLAGMASK = MTX_RECURSED | MTX_CONTESTED | MTX_UNOWNED,
};

struct mtx {
    ::torva::lock_object lock_object;
    std::atomic<uintptr_t> mtx_lock; // the owner word
    uint32_t mtx_recurse;            // extra holds by the owner; 0 when held once
};

// What _mtx_assert checks.
enum : int {
    MA_OWNED = 0x01,
    MA_NOTOWNED = 0x02,
    MA_RECURSED = 0x04,
    MA_NOTRECURSED = 0x08,
};

extern lock_class lock_class_mtx_spin;
extern lock_class lock_class_mtx_sleep;

// The global mutexes made by mutex_init: Giant (recursive, held by the start-up thread),
// sched_lock (the scheduler's spin mutex) and devmtx (the character-device lock).
extern mtx Giant;
extern mtx sched_lock;
extern mtx devmtx;

// Before a sleep Giant is released completely, once per level the caller holds it; the count of
// levels returned is given back to pickup_giant after the sleep, which takes Giant that often.
int drop_giant();
void pickup_giant(int levels);

// Clears m and makes it an unowned mutex of the kind and options given; type defaults to name.
void mtx_init(mtx *m, const char *name, const char *type, int opts);
// Marks m destroyed. A mutex the caller holds once is released first (a spin mutex ends its
// spin-lock section); one it holds recursively, or that another thread holds, panics.
void mtx_destroy(mtx *m, const char *file = __builtin_FILE(), int line = __builtin_LINE());

void _mtx_lock_flags(mtx *m, int opts, const char *file, int line);
void _mtx_unlock_flags(mtx *m, int opts, const char *file, int line);
void _mtx_lock_spin_flags(mtx *m, int opts, const char *file, int line);
void _mtx_unlock_spin_flags(mtx *m, int opts, const char *file, int line);
// 1 when the caller now holds m, 0 when it is held (by another thread, or by the caller and
// not recursive).
int _mtx_trylock(mtx *m, int opts, const char *file, int line);
// The slow paths of the acquire and release above.
void _mtx_lock_sleep(mtx *m, uintptr_t tid, int opts, const char *file, int line);
void _mtx_unlock_sleep(mtx *m, int opts, const char *file, int line);
void _mtx_lock_spin(mtx *m, uintptr_t tid, int opts, const char *file, int line);
// Panics when m's ownership is not as `what` says (MA_OWNED, MA_NOTOWNED, MA_OWNED |
// MA_RECURSED, MA_OWNED | MA_NOTRECURSED). Nothing while a panic or a dump is under way.
void _mtx_assert(const mtx *m, int what, const char *file, int line);

// Panics when the current thread is inside a spin-lock section (holds a spin mutex): what it is
// about to do may sleep. `what` names the operation in the message.
void mtx_assert_sleepable(const char *what, const char *file, int line);

// The first lock set-up of the machine start-up, before any other lock is used: the global
// mutexes; the start-up thread holds Giant from then on.
void mutex_init();

// The owner of a held mutex: the owner word with its low bits cleared.
inline thread *mtx_owner(const mtx *m)
{
    return reinterpret_cast<thread *>(m->mtx_lock.load(std::memory_order_relaxed) & ~MTX_FLAGMASK);
}
bool mtx_owned(const mtx *m);
inline bool mtx_recursed(const mtx *m)
{
    return m->mtx_recurse != 0;
}
inline const char *mtx_name(const mtx *m)
{
    return m->lock_object.lo_name;
}
inline bool mtx_initialized(const mtx *m)
{
    return (m->lock_object.lo_flags & LO_INITIALIZED) != 0;
}

// The debugger's display of a mutex: the show routine of both mutex classes.
void db_show_mtx(lock_object *lock);

// A start-up record that initialises a statically declared mutex with the statically declared
// locks.
struct mtx_args {
    mtx *ma_mtx;
    const char *ma_desc;
    int ma_opts;
};
void mtx_sysinit(const mtx_args *args);

#define MTX_SYSINIT(name, mtx, desc, opts)                                                         \
    static constinit ::torva::mtx_args name##_mtx_args = {(mtx), (desc), (opts)};                  \
    SYSINIT(name##_mtx_sysinit, ::torva::SI_SUB_LOCK, ::torva::SI_ORDER_MIDDLE,                    \
            ::torva::mtx_sysinit, &name##_mtx_args)

// The operations with the caller's file and line.
#define mtx_lock(m) ::torva::_mtx_lock_flags((m), 0, __FILE__, __LINE__)
#define mtx_lock_flags(m, opts) ::torva::_mtx_lock_flags((m), (opts), __FILE__, __LINE__)
#define mtx_unlock(m) ::torva::_mtx_unlock_flags((m), 0, __FILE__, __LINE__)
#define mtx_unlock_flags(m, opts) ::torva::_mtx_unlock_flags((m), (opts), __FILE__, __LINE__)
#define mtx_lock_spin(m) ::torva::_mtx_lock_spin_flags((m), 0, __FILE__, __LINE__)
#define mtx_lock_spin_flags(m, opts) ::torva::_mtx_lock_spin_flags((m), (opts), __FILE__, __LINE__)
#define mtx_unlock_spin(m) ::torva::_mtx_unlock_spin_flags((m), 0, __FILE__, __LINE__)
#define mtx_unlock_spin_flags(m, opts)                                                             \
    ::torva::_mtx_unlock_spin_flags((m), (opts), __FILE__, __LINE__)
#define mtx_trylock(m) ::torva::_mtx_trylock((m), 0, __FILE__, __LINE__)
#define mtx_trylock_flags(m, opts) ::torva::_mtx_trylock((m), (opts), __FILE__, __LINE__)
#define mtx_assert(m, what) ::torva::_mtx_assert((m), (what), __FILE__, __LINE__)

// Pools of shared mutexes. A pool is this header followed by its mutexes, all named after the
// pool.
struct mtx_pool {
    int32_t mtx_pool_size;  // number of mutexes, a power of two
    int32_t mtx_pool_mask;  // size - 1
    int32_t mtx_pool_shift; // 32 - log2(size)
    int32_t mtx_pool_next;  // next index handed out round robin
};

inline mtx *mtx_pool_mutexes(mtx_pool *pool)
{
    static_assert(sizeof(mtx_pool) % alignof(mtx) == 0);
    return reinterpret_cast<mtx *>(pool + 1);
}

// The statically allocated pool of the lockmgr interlocks, and the pool made once malloc works.
extern mtx_pool *mtxpool_lockbuilder;
extern mtx_pool *mtxpool_sleep;

// A pool of `size` mutexes (a positive power of two; any other size is warned about and becomes
// 128) initialised with name and opts. Waits for memory.
mtx_pool *mtx_pool_create(const char *name, int size, int opts);
// Destroys every mutex of *poolp, frees it and stores null.
void mtx_pool_destroy(mtx_pool **poolp);
// The mutex that guards the address ptr: always the same one for one address.
mtx *mtx_pool_find(mtx_pool *pool, const void *ptr);
// The next mutex round robin; concurrent callers may get the same one.
mtx *mtx_pool_alloc(mtx_pool *pool);

void mtx_pool_setup_static();
void mtx_pool_setup_dynamic();

} // namespace torva
