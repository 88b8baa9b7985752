// Lock classes: the table of lock kinds and the common lock header.
#include "sys/sys/lock.h"

#include "sys/sys/rwlock.h"
#include "sys/sys/sx.h"
#include "sys/sys/systm.h"

namespace torva {

// The shared/exclusive and reader/writer classes; their display routines belong to those locks.
constinit lock_class lock_class_sx = {
    "sx", LC_SLEEPLOCK | LC_SLEEPABLE | LC_RECURSABLE | LC_UPGRADABLE, db_show_sx};
constinit lock_class lock_class_rw = {
    "rw", LC_SLEEPLOCK | LC_RECURSABLE | LC_UPGRADABLE, db_show_rwlock};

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
        printf("Unknown lock class: %d\n", static_cast<int>(index));
        return;
    }
    printf(" class: %s\n", cls->lc_name);
    printf(" name: %s\n", lock->lo_name);
    if (lock->lo_type != nullptr && !same_text(lock->lo_type, lock->lo_name)) {
        printf(" type: %s\n", lock->lo_type);
    }
    if (cls->lc_ddb_show != nullptr) {
        cls->lc_ddb_show(lock);
    }
}

} // namespace torva
