// Lock classes, the common lock header, mutex options and the debugger's display of locks.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sys/sys/kernel.h"
#include "sys/sys/lock.h"
#include "sys/sys/mutex.h"
#include "tests/sys/ddb/show_command.h"
#include "tests/sys/kern/locks/locks_test_util.h"

namespace {

using namespace torva;

TEST(LockClasses, TableHoldsTheFourKindsInOrder)
{
    struct row {
        const char *name;
        uint32_t flags;
        bool has_show;
    };
    const row want[] = {
        {"spin mutex", 0x0a, true},
        {"sleep mutex", 0x09, true},
        {"sx", 0x1d, true},
        {"rw", 0x19, true},
    };
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        ASSERT_NE(lock_classes[i], nullptr);
        EXPECT_STREQ(lock_classes[i]->lc_name, want[i].name);
        EXPECT_EQ(lock_classes[i]->lc_flags, want[i].flags);
        EXPECT_EQ(lock_classes[i]->lc_ddb_show != nullptr, want[i].has_show);
    }
    EXPECT_EQ(lock_classes[0], &lock_class_mtx_spin);
    EXPECT_EQ(lock_classes[1], &lock_class_mtx_sleep);
    for (int i = 4; i < LOCK_CLASS_MAX; i++) {
        EXPECT_EQ(lock_classes[i], nullptr) << i;
    }
}

TEST(LockInit, SetsClassIndexNameTypeAndInitialisedFlag)
{
    lock_object lo{"stale", "stale", 0xffffffff};
    lock_init(&lo, &lock_class_mtx_sleep, "sc", nullptr, 0x40000);
    EXPECT_EQ(lo.lo_flags, (1u << 24) | 0x40000 | 0x10000);
    EXPECT_STREQ(lo.lo_name, "sc");
    EXPECT_EQ(lo.lo_type, lo.lo_name);
    EXPECT_EQ(LOCK_CLASS(&lo), &lock_class_mtx_sleep);

    lock_destroy(&lo);
    EXPECT_EQ(lo.lo_flags, (1u << 24) | 0x40000);

    // A destroyed header may be initialised again, now as an rw lock with a type name.
    lock_init(&lo, &lock_class_rw, "r", "rtype", 0);
    EXPECT_EQ(lo.lo_flags, (3u << 24) | 0x10000);
    EXPECT_STREQ(lo.lo_type, "rtype");
}

TEST(LockInit, UnknownClassKeepsThePreviousFlags)
{
    lock_class other{"other", LC_SPINLOCK, nullptr};
    lock_object lo{nullptr, nullptr, 2u << 24};
    lock_init(&lo, &other, "x", nullptr, 0x80000);
    EXPECT_EQ(lo.lo_flags, (2u << 24) | 0x80000 | 0x10000);
}

TEST(MtxInit, OptionsBecomeLockFlags)
{
    struct row {
        int opts;
        uint32_t flags; // without the class index and the initialised flag
        lock_class *cls;
    };
    const row rows[] = {
        {MTX_DEF, 0x20000, &lock_class_mtx_sleep},
        {MTX_SPIN, 0x20000, &lock_class_mtx_spin},
        {MTX_QUIET, 0x40000 | 0x20000, &lock_class_mtx_sleep},
        {MTX_RECURSE, 0x80000 | 0x20000, &lock_class_mtx_sleep},
        {MTX_NOWITNESS, 0, &lock_class_mtx_sleep},
        {MTX_DUPOK, 0x400000 | 0x20000, &lock_class_mtx_sleep},
        {MTX_NOPROFILE, 0x10000000 | 0x20000, &lock_class_mtx_sleep},
        {MTX_SPIN | MTX_RECURSE | MTX_NOWITNESS | MTX_QUIET, 0x80000 | 0x40000,
         &lock_class_mtx_spin},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.opts);
        mtx m;
        m.mtx_lock = 0x1234; // whatever was there before
        m.mtx_recurse = 9;
        mtx_init(&m, "name", nullptr, r.opts);
        uint32_t index = r.cls == &lock_class_mtx_spin ? 0 : 1;
        EXPECT_EQ(m.lock_object.lo_flags, (index << 24) | 0x10000 | r.flags);
        EXPECT_EQ(m.mtx_lock.load(), MTX_UNOWNED);
        EXPECT_EQ(m.mtx_recurse, 0u);
        EXPECT_STREQ(mtx_name(&m), "name");
        EXPECT_STREQ(m.lock_object.lo_type, "name");
        EXPECT_TRUE(mtx_initialized(&m));
    }
}

// A statically declared mutex is set up by its start-up record in the phase of the locks.
mtx declared_mtx;
MTX_SYSINIT(declared, &declared_mtx, "declared", MTX_SPIN | MTX_RECURSE);

SET_DECLARE(sysinit_set, sysinit);

TEST(MtxSysinit, RecordInitialisesTheDeclaredMutexWithTheLocks)
{
    const sysinit *found = nullptr;
    sysinit **sipp;
    SET_FOREACH(sipp, sysinit_set)
    {
        if ((*sipp)->udata == &declared_mtx_args) {
            found = *sipp;
        }
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->subsystem, SI_SUB_LOCK);
    found->func(found->udata);
    EXPECT_STREQ(mtx_name(&declared_mtx), "declared");
    EXPECT_EQ(LOCK_CLASS(&declared_mtx.lock_object), &lock_class_mtx_spin);
    EXPECT_NE(declared_mtx.lock_object.lo_flags & LO_RECURSABLE, 0u);
    EXPECT_EQ(declared_mtx.mtx_lock.load(), MTX_UNOWNED);
}

// "show lock" is registered twice: first by the mutex module, then with the lock classes. The
// look-up of the word runs the first; both show a known lock alike.
constexpr int MUTEX_MODULE = 0;
constexpr int LOCK_CLASSES = 1;

std::string show_lock(const void *lock, int registration)
{
    lockstest::console_capture console;
    ktest::run(ktest::show_command_nth("lock", registration), ktest::addr_of(lock), true, -1, "");
    return console.text;
}

TEST(DbShowLock, BothRegistrationsAreInTheShowSetTheMutexModulesFirst)
{
    ASSERT_NE(ktest::show_command_nth("lock", MUTEX_MODULE), nullptr);
    ASSERT_NE(ktest::show_command_nth("lock", LOCK_CLASSES), nullptr);
    EXPECT_EQ(ktest::show_command_nth("lock", 2), nullptr);
    EXPECT_EQ(ktest::show_command("lock"), ktest::show_command_nth("lock", MUTEX_MODULE));
}

TEST(DbShowLock, ShowsClassNameTypeAndTheMutexState)
{
    for (int registration : {MUTEX_MODULE, LOCK_CLASSES}) {
        SCOPED_TRACE(registration);
        auto show_lock = [registration](const void *lock) {
            return ::show_lock(lock, registration);
        };
        lockstest::cpu_record owner{};
        owner.td.td_proc = &owner.p;
        owner.p.p_pid = 42;
        std::snprintf(owner.p.p_comm, sizeof(owner.p.p_comm), "%s", "swapper");
        char owner_text[32];
        std::snprintf(owner_text, sizeof(owner_text), "%p", static_cast<void *>(&owner.td));

        mtx m;
        mtx_init(&m, "sc", nullptr, MTX_DEF);
        EXPECT_EQ(show_lock(&m), " class: sleep mutex\n name: sc\n flags: {DEF}\n"
                                 " state: {UNOWNED}\n");

        // The type name is shown only when it differs from the name (by text, not by address).
        char same[] = "sp";
        mtx_init(&m, "sp", same, MTX_SPIN | MTX_RECURSE | MTX_DUPOK);
        EXPECT_EQ(show_lock(&m), " class: spin mutex\n name: sp\n flags: {SPIN, RECURSE, DUPOK}\n"
                                 " state: {UNOWNED}\n");

        mtx_init(&m, "n", "t", MTX_RECURSE);
        m.mtx_lock = reinterpret_cast<uintptr_t>(&owner.td) | MTX_RECURSED | MTX_CONTESTED;
        m.mtx_recurse = 2;
        EXPECT_EQ(show_lock(&m), std::string(" class: sleep mutex\n name: n\n type: t\n"
                                             " flags: {DEF, RECURSE}\n"
                                             " state: {OWNED, CONTESTED, RECURSED}\n owner: ") +
                                     owner_text + " (tid 0, pid 42, \"swapper\")\n recursed: 2\n");

        mtx_init(&m, "d", nullptr, MTX_DEF);
        m.mtx_lock = MTX_DESTROYED;
        EXPECT_EQ(show_lock(&m), " class: sleep mutex\n name: d\n flags: {DEF}\n"
                                 " state: {UNOWNED, CONTESTED}\n");
    }
}

TEST(DbShowLock, UnknownClassAndNoAddress)
{
    lock_object lo{"x", "x", 7u << 24};
    EXPECT_EQ(show_lock(&lo, LOCK_CLASSES), "Unknown lock class: 7\n");
    EXPECT_EQ(show_lock(&lo, MUTEX_MODULE), "Unknown lock class\n");

    for (int registration : {MUTEX_MODULE, LOCK_CLASSES}) {
        lockstest::console_capture console;
        ktest::run(ktest::show_command_nth("lock", registration), ktest::addr_of(&lo), false, -1,
                   "");
        EXPECT_EQ(console.text, "") << registration;
    }
}

} // namespace
