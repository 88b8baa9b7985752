// Reader/writer locks, alone and with kernel threads blocking on their turnstiles on several CPUs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "hw/console.h"
#include "sys/kern/kern_timeout.h"
#include "sys/sys/rwlock.h"
#include "sys/sys/sched.h"
#include "sys/sys/turnstile.h"
#include "tests/sys/kern/sched/sched_test_util.h"
#include "tests/sys/kern/sched/shared_lock_util.h"

namespace {

using namespace torva;

using schedtest::hog;
using schedtest::rt_thread;
using schedtest::spawn;
using schedtest::wait_until;
using schedtest::yield_cpu;

uintptr_t word(const rwlock *rw)
{
    return rw->rw_lock.load();
}

uintptr_t tid_of(const thread *td)
{
    return reinterpret_cast<uintptr_t>(td);
}

TEST(Rw, ReadWriteUpgradeDowngradeOnOneThread)
{
    schedtest::run(1, [] {
        rwlock rw;
        rw_init(&rw, "one");
        EXPECT_EQ(rw.lock_object.lo_flags & 0xfff0000u, 0x3000000u | 0x2a0000u | LO_INITIALIZED);
        int held = curthread->td_locks;
        rw_rlock(&rw);
        rw_rlock(&rw);
        EXPECT_EQ(word(&rw), 0x21u);
        EXPECT_EQ(rw_try_upgrade(&rw), 0) << "a second reader holds it";
        EXPECT_EQ(rw_try_wlock(&rw), 0);
        rw_runlock(&rw);
        ASSERT_EQ(rw_try_upgrade(&rw), 1);
        EXPECT_EQ(rw_wowned(&rw), 1);
        rw_downgrade(&rw);
        EXPECT_EQ(word(&rw), 0x11u);
        rw_assert(&rw, RA_RLOCKED);
        EXPECT_EQ(rw_try_rlock(&rw), 1);
        rw_runlock(&rw);
        rw_runlock(&rw);
        EXPECT_EQ(word(&rw), RW_UNLOCKED);
        EXPECT_EQ(curthread->td_locks, held);

        rw_wlock(&rw);
        EXPECT_EQ(rw_try_rlock(&rw), 0);
        EXPECT_EQ(rw_try_wlock(&rw), 0) << "recursion was not allowed";
        rw_wunlock(&rw);
        rw_destroy(&rw);
        EXPECT_EQ(word(&rw), RW_DESTROYED);

        rwlock r;
        rw_init_flags(&r, "rec", RW_RECURSE);
        rw_wlock(&r);
        rw_wlock(&r);
        ASSERT_EQ(rw_try_wlock(&r), 1);
        EXPECT_EQ(word(&r), tid_of(curthread) | RW_LOCK_RECURSED);
        rw_assert(&r, RA_WLOCKED | RA_RECURSED);
        rw_wunlock(&r);
        rw_wunlock(&r);
        EXPECT_EQ(word(&r), tid_of(curthread));
        rw_wunlock(&r);
        EXPECT_EQ(word(&r), RW_UNLOCKED);
        EXPECT_EQ(curthread->td_locks, held);

        std::string out;
        hw::console_set_capture(
            [](const char *t, size_t n, void *a) { static_cast<std::string *>(a)->append(t, n); },
            &out);
        rw_rlock(&r);
        r.rw_lock.fetch_or(RW_LOCK_WRITE_WAITERS);
        db_show_rwlock(&r.lock_object);
        r.rw_lock.fetch_and(~uintptr_t{RW_LOCK_WRITE_WAITERS});
        rw_runlock(&r);
        hw::console_set_capture(nullptr, nullptr);
        EXPECT_EQ(out, " state: RLOCK: 1 locks\n waiters: writers\n");
    });
}

TEST(RwDeathTest, RecursingOnANonRecursiveLockPanics)
{
    EXPECT_DEATH(schedtest::run(1,
                                [] {
                                    rwlock rw;
                                    rw_init(&rw, "flat");
                                    rw_wlock(&rw);
                                    rw_wlock(&rw);
                                }),
                 "recursed on non-recursive rwlock flat");
    EXPECT_DEATH(schedtest::run(1,
                                [] {
                                    rwlock rw;
                                    rw_init_flags(&rw, "deep", RW_RECURSE);
                                    rw_wlock(&rw);
                                    rw_wlock(&rw);
                                    rw_downgrade(&rw);
                                }),
                 "downgrade of a recursed lock");
}

// A failed assertion names the lock and what it is not; the shared form fails on a write hold.
TEST(RwDeathTest, FailedAssertionsPanicWithTheirTexts)
{
    enum hold { NONE, READ, WRITE, WRITE_TWICE };
    static const struct {
        hold held;
        int what;
        const char *text;
    } cases[] = {
        {NONE, RA_LOCKED, "Lock t not locked @ "},
        {WRITE, RA_RLOCKED, "Lock t not read locked @ "},
        {READ, RA_WLOCKED, "Lock t not exclusively locked @ "},
        {WRITE, RA_UNLOCKED, "Lock t exclusively locked @ "},
        {WRITE, RA_WLOCKED | RA_RECURSED, "Lock t not recursed @ "},
        {WRITE_TWICE, RA_LOCKED | RA_NOTRECURSED, "Lock t recursed @ "},
        {READ, RA_LOCKED | RA_RLOCKED, "Unknown rw lock assertion: 3 @ "},
    };
    for (const auto &c : cases) {
        static hold held;
        static int what;
        held = c.held;
        what = c.what;
        EXPECT_DEATH(schedtest::run(1,
                                    [] {
                                        rwlock rw;
                                        rw_init_flags(&rw, "t", RW_RECURSE);
                                        if (held == READ) {
                                            rw_rlock(&rw);
                                        }
                                        for (int i = WRITE; i <= held; i++) {
                                            rw_wlock(&rw);
                                        }
                                        _rw_assert(&rw, what, "f.c", 7);
                                    }),
                     c.text);
    }
}

struct rw_ops {
    using lock_type = rwlock;
    static void init(rwlock *rw) { rw_init(rw, "stress"); }
    static void shared(rwlock *rw) { rw_rlock(rw); }
    static void shared_done(rwlock *rw) { rw_runlock(rw); }
    static void exclusive(rwlock *rw) { rw_wlock(rw); }
    static void exclusive_done(rwlock *rw) { rw_wunlock(rw); }
    // A reader/writer lock must not be held across a sleep: holders stay on their CPU.
    static void hold_wait() { hw::spin_wait(); }
    static void inside(int)
    {
        for (int k = 0; k < 20; k++) {
            hw::spin_wait();
        }
    }
    static void after(int i)
    {
        if (i % 50 == 0) {
            pause("yield", 1);
        }
    }
    static void check_unlocked(rwlock *rw) { EXPECT_EQ(word(rw), RW_UNLOCKED); }
};

using contender = schedtest::contender<rw_ops>;
constexpr auto contend = contender::run;

// A writer that takes the lock, gives up its CPU to a hog, and when let run again releases or
// downgrades the lock; a downgraded read hold is released on `finish`.
struct owner {
    rwlock *lock;
    bool downgrade;
    hog h;
    std::atomic<int> state{0}; // 1 holding, 2 released or downgraded, 3 done
    std::atomic<bool> finish{false};
    thread *td = nullptr;
    static void run(void *arg)
    {
        auto *o = static_cast<owner *>(arg);
        o->td = curthread;
        rw_wlock(o->lock);
        o->state = 1;
        while (o->h.release.load() == 0) {
            yield_cpu();
        }
        if (o->downgrade) {
            rw_downgrade(o->lock);
        } else {
            rw_wunlock(o->lock);
        }
        o->state = 2;
        while (!o->finish.load()) {
            hw::spin_wait();
        }
        if (o->downgrade) {
            rw_runlock(o->lock);
        }
        o->state = 3;
        kthread_exit(0);
    }
};

// Starts the owner on `cpu` and parks it behind a hog there.
bool park_owner(owner *o, int cpu)
{
    if (spawn(owner::run, o, cpu, "owner") == nullptr) {
        return false;
    }
    if (!wait_until([o] { return o->state.load() == 1; })) {
        return false;
    }
    thread *hog_td = rt_thread(hog::run, &o->h, cpu, schedtest::HOG_PRI, "hog");
    if (hog_td == nullptr) {
        return false;
    }
    schedtest::start(hog_td);
    return wait_until([o] {
        return o->h.on.load() == 1 &&
               std::atomic_ref<const int>(o->td->td_state).load() != TDS_RUNNING;
    });
}

TEST(Rw, WriteReleaseWakesReadersAndKeepsTheWriterBitOnlyWhileWritersWait)
{
    schedtest::run(4, [] {
        static rwlock rw;
        static owner o{&rw, false, {}};
        static contender reader{&rw, true};
        static contender writer{&rw, false};
        rw_init(&rw, "pref");
        ASSERT_TRUE(park_owner(&o, 1));
        ASSERT_NE(spawn(contend, &reader, 2, "reader"), nullptr);
        ASSERT_TRUE(wait_until([] { return schedtest::blocked_on_lock(reader.td); }));
        ASSERT_NE(spawn(contend, &writer, 3, "writer"), nullptr);
        ASSERT_TRUE(wait_until([] { return schedtest::blocked_on_lock(writer.td); }));
        EXPECT_EQ(word(&rw), tid_of(o.td) | RW_LOCK_READ_WAITERS | RW_LOCK_WRITE_WAITERS);
        o.h.release = 1;
        ASSERT_TRUE(wait_until([] { return reader.state.load() == 2; }));
        EXPECT_EQ(word(&rw), 0x15u) << "one reader; the writer really waits";
        EXPECT_TRUE(schedtest::blocked_on_lock(writer.td));
        reader.release = true;
        ASSERT_TRUE(wait_until([] { return writer.state.load() == 2; }));
        EXPECT_EQ(word(&rw), tid_of(writer.td));
        writer.release = true;
        o.finish = true;
        ASSERT_TRUE(wait_until([] { return writer.state.load() == 3 && o.state.load() == 3; }));
        EXPECT_EQ(word(&rw), RW_UNLOCKED);
    });
}

TEST(Rw, WriterBitWithoutBlockedWritersIsDroppedAtRelease)
{
    schedtest::run(3, [] {
        static rwlock rw;
        static owner o{&rw, false, {}};
        static contender reader{&rw, true};
        rw_init(&rw, "nowriter");
        ASSERT_TRUE(park_owner(&o, 1));
        ASSERT_NE(spawn(contend, &reader, 2, "reader"), nullptr);
        ASSERT_TRUE(wait_until([] { return schedtest::blocked_on_lock(reader.td); }));
        // A writer that set its bit but has not blocked yet (it spins).
        rw.rw_lock.fetch_or(RW_LOCK_WRITE_WAITERS);
        o.h.release = 1;
        ASSERT_TRUE(wait_until([] { return reader.state.load() == 2; }));
        EXPECT_EQ(word(&rw), 0x11u);
        reader.release = true;
        o.finish = true;
        ASSERT_TRUE(wait_until([] { return reader.state.load() == 3 && o.state.load() == 3; }));
        EXPECT_EQ(word(&rw), RW_UNLOCKED);
    });
}

TEST(Rw, DowngradeWakesBlockedReadersOrClearsBitsOfSpinningWaiters)
{
    schedtest::run(3, [] {
        static rwlock rw;
        static owner o{&rw, true, {}};
        static contender reader{&rw, true};
        rw_init(&rw, "down");
        // No turnstile: both bits go and every chain lock is left released.
        rw_wlock(&rw);
        rw.rw_lock.fetch_or(RW_LOCK_READ_WAITERS | RW_LOCK_WRITE_WAITERS);
        rw_downgrade(&rw);
        EXPECT_EQ(word(&rw), 0x11u);
        turnstile_lock(&rw.lock_object);
        EXPECT_EQ(turnstile_lookup(&rw.lock_object), nullptr);
        turnstile_release(&rw.lock_object);
        rw_runlock(&rw);

        // A blocked reader is woken and shares the lock with the downgraded owner.
        ASSERT_TRUE(park_owner(&o, 1));
        ASSERT_NE(spawn(contend, &reader, 2, "reader"), nullptr);
        ASSERT_TRUE(wait_until([] { return schedtest::blocked_on_lock(reader.td); }));
        o.h.release = 1;
        ASSERT_TRUE(wait_until([] { return reader.state.load() == 2 && o.state.load() == 2; }));
        EXPECT_EQ(word(&rw), 0x21u);
        reader.release = true;
        o.finish = true;
        ASSERT_TRUE(wait_until([] { return reader.state.load() == 3 && o.state.load() == 3; }));
        EXPECT_EQ(word(&rw), RW_UNLOCKED);
    });
}

TEST(Rw, ContendedOnFourCpusKeepsExclusion)
{
    schedtest::exclusion_stress<rw_ops>::run();
}

} // namespace
