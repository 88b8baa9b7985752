// Lock classes: the table of lock kinds, and the set-up and tear-down of the common lock header.
//
// A lock's flags word carries the index of its class in the table (bits 24-27), the initialised
// flag and the options of its kind. The class tells whether the lock spins or sleeps, whether its
// holder may sleep, and how the debugger shows it.
#pragma once

#include <cstdint>

#include "sys/sys/_lock.h"

namespace torva {

// Lock-object flags.
enum : uint32_t {
    LO_INITIALIZED = 0x00010000, // the header is initialised
    LO_WITNESS = 0x00020000,     // would be checked by a lock-order checker (there is none)
    LO_QUIET = 0x00040000,       // no lock logging
    LO_RECURSABLE = 0x00080000,  // the owner may take the lock again
    LO_SLEEPABLE = 0x00100000,   // the holder may sleep (sx)
    LO_UPGRADABLE = 0x00200000,  // a shared hold may become exclusive (sx, rw)
    LO_DUPOK = 0x00400000,       // several locks of one name may be held together
    LO_CLASSMASK = 0x0f000000,   // the class index
    LO_NOPROFILE = 0x10000000,   // not profiled
};
inline constexpr unsigned LO_CLASSSHIFT = 24;

// Class flags.
enum : uint32_t {
    LC_SLEEPLOCK = 0x01,  // a thread that finds it held blocks
    LC_SPINLOCK = 0x02,   // a thread that finds it held spins
    LC_SLEEPABLE = 0x04,  // its holder may sleep
    LC_RECURSABLE = 0x08, // its owner may take it again
    LC_UPGRADABLE = 0x10, // a shared hold may become exclusive
};

struct lock_class {
    const char *lc_name;
    uint32_t lc_flags;
    void (*lc_ddb_show)(lock_object *lock); // the debugger's display of one lock
};

inline constexpr int LOCK_CLASS_MAX = 15;

// The class table: spin mutex, sleep mutex, sx, rw; the other slots are empty.
extern lock_class *lock_classes[LOCK_CLASS_MAX];

extern lock_class lock_class_mtx_spin;
extern lock_class lock_class_mtx_sleep;
extern lock_class lock_class_sx;
extern lock_class lock_class_rw;

// The class index of a lock, and its class (null for an empty slot).
inline unsigned LOCK_CLASS_INDEX(const lock_object *lock)
{
    return (lock->lo_flags & LO_CLASSMASK) >> LO_CLASSSHIFT;
}
inline lock_class *LOCK_CLASS(const lock_object *lock)
{
    return lock_classes[LOCK_CLASS_INDEX(lock)];
}

// Initialises a lock header: class index, name, type name (the name when type is null), the
// kind's option flags and the initialised flag.
void lock_init(lock_object *lock, lock_class *cls, const char *name, const char *type,
               uint32_t flags);
// Clears the initialised flag; the header may be initialised again.
void lock_destroy(lock_object *lock);

// The debugger's "show lock": class, name and type of the lock at addr, then the class's own
// display. Nothing without an address.
void db_show_lock(uintptr_t addr, bool have_addr);

// Owner-word locks (sx and rw) keep their state in one word: bit 0 set while held shared (or
// unlocked, value 1) with the number of sharers from bit 4; otherwise the exclusive owner's
// thread address with the waiter bits 1 (shared) and 2 (exclusive) and the recursed bit 3. Value
// 6 is a destroyed lock. Their assertions and displays differ only in words.
struct owner_word_texts {
    const char *kind;       // "sx", "rw": in the unknown-assertion message
    const char *shared;     // "share ", "read ": in "Lock %s not %slocked"
    const char *slock;      // the state of a shared hold: "SLOCK", "RLOCK"
    const char *slock_unit; // after its count: "", " locks"
    const char *xlock;      // the state of an exclusive hold: "XLOCK", "WLOCK"
    const char *waiters[4]; // by waiter bits: none, shared, exclusive, both
};

// Checks `what` (0 not held exclusively by the caller, 1 held, 2 held shared, 4 held exclusively
// by the caller; 8 added: recursed, 16 added: not recursed; the recursion checks apply to
// exclusive holds only) and panics with the lock's name when it does not hold. Nothing is
// checked once a panic is in progress.
void owner_word_assert(const lock_object *lock, uintptr_t word, unsigned recurse, int what,
                       const owner_word_texts *texts, const char *file, int line);
// The debugger's display of an owner-word lock's state and waiters.
void owner_word_show(uintptr_t word, unsigned recurse, const owner_word_texts *texts);

} // namespace torva
