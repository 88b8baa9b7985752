// Lock classes: the table of lock kinds and the common lock header.
#include "sys/sys/lock.h"

#include "sys/ddb/ddb.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/rwlock.h"
#include "sys/sys/sx.h"
#include "sys/sys/systm.h"

namespace torva {

// The shared/exclusive and reader/writer classes; their display routines belong to those locks.
constinit lock_class lock_class_sx = {
    "sx", LC_SLEEPLOCK | LC_SLEEPABLE | LC_RECURSABLE | LC_UPGRADABLE, db_show_sx};
constinit lock_class lock_class_rw = {"rw", LC_SLEEPLOCK | LC_RECURSABLE | LC_UPGRADABLE,
                                      db_show_rwlock};

constinit lock_class *lock_classes[LOCK_CLASS_MAX] = {
    &lock_class_mtx_spin,
    &lock_class_mtx_sleep,
    &lock_class_sx,
    &lock_class_rw,
};

namespace {

bool same_text(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

} // namespace

void lock_init(lock_object *lock, lock_class *cls, const char *name, const char *type,
               uint32_t flags)
{
    for (int i = 0; i < LOCK_CLASS_MAX; i++) {
        if (lock_classes[i] == cls) {
            lock->lo_flags = static_cast<uint32_t>(i) << LO_CLASSSHIFT;
            break;
        }
    }
    lock->lo_name = name;
    lock->lo_type = type != nullptr ? type : name;
    lock->lo_flags |= flags | LO_INITIALIZED;
}

void lock_destroy(lock_object *lock)
{
    lock->lo_flags &= ~LO_INITIALIZED;
}

void db_show_lock(uintptr_t addr, bool have_addr)
{
    if (!have_addr) {
        return;
    }
    auto *lock = reinterpret_cast<lock_object *>(addr);
    unsigned index = LOCK_CLASS_INDEX(lock);
    lock_class *cls = lock_classes[index];
    if (cls == nullptr) {
        db_printf("Unknown lock class: %d\n", static_cast<int>(index));
        return;
    }
    db_printf(" class: %s\n", cls->lc_name);
    db_printf(" name: %s\n", lock->lo_name);
    if (lock->lo_type != nullptr && !same_text(lock->lo_type, lock->lo_name)) {
        db_printf(" type: %s\n", lock->lo_type);
    }
    if (cls->lc_ddb_show != nullptr) {
        cls->lc_ddb_show(lock);
    }
}

DB_SHOW_COMMAND(lock, db_show_lock_cmd)
{
    db_show_lock(static_cast<uintptr_t>(addr), have_addr);
}

namespace {

constexpr uintptr_t OW_SHARED = 0x01;
constexpr uintptr_t OW_WAITERS = 0x06;
constexpr uintptr_t OW_FLAGS = 0x0f;
constexpr uintptr_t OW_UNLOCKED = 0x01;
constexpr uintptr_t OW_DESTROYED = 0x06;
constexpr int OW_SHARERS_SHIFT = 4;

enum : int {
    OA_UNLOCKED = 0x00,
    OA_LOCKED = 0x01,
    OA_SLOCKED = 0x02,
    OA_XLOCKED = 0x04,
    OA_RECURSED = 0x08,
    OA_NOTRECURSED = 0x10,
};

thread *exclusive_owner(uintptr_t word)
{
    return (word & OW_SHARED) != 0 ? nullptr : reinterpret_cast<thread *>(word & ~OW_FLAGS);
}

void check_recursion(const lock_object *lock, unsigned recurse, int what, const char *file,
                     int line)
{
    if (recurse == 0 && (what & OA_RECURSED) != 0) {
        panic("Lock %s not recursed @ %s:%d\n", lock->lo_name, file, line);
    }
    if (recurse != 0 && (what & OA_NOTRECURSED) != 0) {
        panic("Lock %s recursed @ %s:%d\n", lock->lo_name, file, line);
    }
}

} // namespace

void owner_word_assert(const lock_object *lock, uintptr_t word, unsigned recurse, int what,
                       const owner_word_texts *texts, const char *file, int line)
{
    if (panicstr != nullptr) {
        return;
    }
    bool exclusive = (word & OW_SHARED) == 0;
    bool mine = exclusive_owner(word) == curthread;
    switch (what) {
    case OA_SLOCKED:
    case OA_LOCKED:
    case OA_LOCKED | OA_RECURSED:
    case OA_LOCKED | OA_NOTRECURSED:
        // The shared form also fails when the lock is held exclusively.
        if (word == OW_UNLOCKED || (exclusive && (!mine || what == OA_SLOCKED))) {
            panic("Lock %s not %slocked @ %s:%d\n", lock->lo_name,
                  what == OA_SLOCKED ? texts->shared : "", file, line);
        }
        if (exclusive) {
            check_recursion(lock, recurse, what, file, line);
        }
        break;
    case OA_XLOCKED:
    case OA_XLOCKED | OA_RECURSED:
    case OA_XLOCKED | OA_NOTRECURSED:
        if (!mine) {
            panic("Lock %s not exclusively locked @ %s:%d\n", lock->lo_name, file, line);
        }
        check_recursion(lock, recurse, what, file, line);
        break;
    case OA_UNLOCKED:
        if (mine) {
            panic("Lock %s exclusively locked @ %s:%d\n", lock->lo_name, file, line);
        }
        break;
    default:
        panic("Unknown %s lock assertion: %d @ %s:%d", texts->kind, what, file, line);
    }
}

void owner_word_show(uintptr_t word, unsigned recurse, const owner_word_texts *texts)
{
    db_printf(" state: ");
    if (word == OW_UNLOCKED) {
        db_printf("UNLOCKED\n");
    } else if (word == OW_DESTROYED) {
        db_printf("DESTROYED\n");
        return;
    } else if ((word & OW_SHARED) != 0) {
        db_printf("%s: %ju%s\n", texts->slock, static_cast<uintmax_t>(word >> OW_SHARERS_SHIFT),
                  texts->slock_unit);
    } else {
        thread *td = exclusive_owner(word);
        db_printf("%s: %p (tid %d, pid %d, \"%s\")\n", texts->xlock, static_cast<void *>(td),
                  static_cast<int>(td->td_tid), td->td_proc != nullptr ? td->td_proc->p_pid : 0,
                  td->td_proc != nullptr ? td->td_proc->p_comm : "");
        if (recurse != 0) {
            db_printf(" recursed: %u\n", recurse);
        }
    }
    db_printf(" waiters: %s\n", texts->waiters[(word & OW_WAITERS) >> 1]);
}

} // namespace torva
