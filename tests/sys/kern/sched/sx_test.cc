// Shared/exclusive locks and tvsx locks, alone and with kernel threads contending on several CPUs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "hw/console.h"
#include "sys/kern/kern_timeout.h"
#include "sys/sys/sx.h"
#include "tests/sys/kern/sched/sched_test_util.h"
#include "tests/sys/kern/sched/shared_lock_util.h"

namespace {

using namespace torva;

using schedtest::spawn;
using schedtest::wait_until;

uintptr_t word(const sx *s)
{
    return s->sx_lock.load();
}

uintptr_t tid_of(thread *td)
{
    return reinterpret_cast<uintptr_t>(td);
}

TEST(Sx, SharedExclusiveUpgradeDowngradeOnOneThread)
{
    schedtest::run(1, [] {
        sx s;
        sx_init(&s, "one");
        EXPECT_EQ(word(&s), SX_LOCK_UNLOCKED);
        EXPECT_EQ(s.lock_object.lo_flags & 0xfff0000u, 0x2000000u | 0x3a0000u | LO_INITIALIZED);
        int held = curthread->td_locks;

        ASSERT_EQ(sx_slock(&s), 0);
        ASSERT_EQ(sx_slock(&s), 0);
        EXPECT_EQ(word(&s), 0x21u);
        EXPECT_EQ(curthread->td_locks, held + 2);
        EXPECT_EQ(sx_try_upgrade(&s), 0) << "a second sharer holds it";
        EXPECT_EQ(sx_try_xlock(&s), 0);
        sx_sunlock(&s);
        ASSERT_EQ(sx_try_upgrade(&s), 1);
        EXPECT_EQ(word(&s), tid_of(curthread));
        sx_assert(&s, SA_XLOCKED | SA_NOTRECURSED);
        sx_downgrade(&s);
        EXPECT_EQ(word(&s), 0x11u);
        sx_assert(&s, SA_SLOCKED);
        sx_sunlock(&s);
        EXPECT_EQ(word(&s), SX_LOCK_UNLOCKED);
        EXPECT_EQ(curthread->td_locks, held);

        // Without the recursion option a try by the owner fails; with it the owner nests.
        ASSERT_EQ(sx_xlock(&s), 0);
        EXPECT_EQ(sx_try_xlock(&s), 0);
        EXPECT_EQ(sx_try_slock(&s), 0);
        sx_xunlock(&s);
        sx_destroy(&s);
        EXPECT_EQ(word(&s), SX_LOCK_DESTROYED);

        sx r;
        sx_init_flags(&r, "rec", SX_RECURSE);
        ASSERT_EQ(sx_xlock(&r), 0);
        ASSERT_EQ(sx_xlock(&r), 0);
        ASSERT_EQ(sx_try_xlock(&r), 1);
        EXPECT_EQ(word(&r), tid_of(curthread) | SX_LOCK_RECURSED);
        EXPECT_EQ(r.sx_recurse, 2u);
        sx_assert(&r, SA_XLOCKED | SA_RECURSED);
        sx_xunlock(&r);
        sx_xunlock(&r);
        EXPECT_EQ(word(&r), tid_of(curthread)) << "the recursed bit goes with the last nesting";
        sx_xunlock(&r);
        EXPECT_EQ(word(&r), SX_LOCK_UNLOCKED);
        EXPECT_EQ(curthread->td_locks, held);
    });
}

TEST(Sx, DebuggerDisplay)
{
    schedtest::run(1, [] {
        std::string out;
        hw::console_set_capture(
            [](const char *t, size_t n, void *a) { static_cast<std::string *>(a)->append(t, n); },
            &out);
        sx s;
        sx_init_flags(&s, "shown", SX_RECURSE);
        db_show_sx(&s.lock_object);
        sx_slock(&s);
        sx_slock(&s);
        db_show_sx(&s.lock_object);
        sx_sunlock(&s);
        sx_sunlock(&s);
        sx_xlock(&s);
        sx_xlock(&s);
        s.sx_lock.fetch_or(SX_LOCK_SHARED_WAITERS | SX_LOCK_EXCLUSIVE_WAITERS);
        db_show_sx(&s.lock_object);
        s.sx_lock.fetch_and(~uintptr_t{SX_LOCK_SHARED_WAITERS | SX_LOCK_EXCLUSIVE_WAITERS});
        sx_xunlock(&s);
        sx_xunlock(&s);
        sx_destroy(&s);
        db_show_sx(&s.lock_object);
        hw::console_set_capture(nullptr, nullptr);
        char owner[128];
        snprintf(owner, sizeof owner, " state: XLOCK: %p (tid %d, pid %d, \"%s\")\n",
                 static_cast<void *>(curthread), curthread->td_tid, curthread->td_proc->p_pid,
                 curthread->td_proc->p_comm);
        EXPECT_EQ(out, std::string(" state: UNLOCKED\n waiters: none\n"
                                   " state: SLOCK: 2\n waiters: none\n") +
                           owner + " recursed: 1\n waiters: exclusive and shared\n" +
                           " state: DESTROYED\n");
    });
}

// The sx wording of the assertions: "share" for the shared form, "sx" in the unknown one.
TEST(SxDeathTest, FailedAssertionsPanicWithTheirTexts)
{
    EXPECT_DEATH(schedtest::run(1,
                                [] {
                                    sx s;
                                    sx_init(&s, "t");
                                    sx_xlock(&s);
                                    _sx_assert(&s, SA_SLOCKED, "f.c", 7);
                                }),
                 "Lock t not share locked @ f.c:7");
    EXPECT_DEATH(schedtest::run(1,
                                [] {
                                    sx s;
                                    sx_init(&s, "t");
                                    _sx_assert(&s, 32, "f.c", 7);
                                }),
                 "Unknown sx lock assertion: 32 @ f.c:7");
}

TEST(SxDeathTest, RecursingOnANonRecursiveLockPanics)
{
    EXPECT_DEATH(schedtest::run(1,
                                [] {
                                    sx s;
                                    sx_init(&s, "flat");
                                    sx_xlock(&s);
                                    sx_xlock(&s);
                                }),
                 "recursed on non-recursive sx flat");
    EXPECT_DEATH(schedtest::run(1,
                                [] {
                                    sx s;
                                    sx_init_flags(&s, "deep", SX_RECURSE);
                                    sx_xlock(&s);
                                    sx_xlock(&s);
                                    sx_downgrade(&s);
                                }),
                 "downgrade of a recursed lock");
}

struct sx_ops {
    using lock_type = sx;
    static void init(sx *s) { sx_init(s, "stress"); }
    static void shared(sx *s) { sx_slock(s); }
    static void shared_done(sx *s) { sx_sunlock(s); }
    static void exclusive(sx *s) { sx_xlock(s); }
    static void exclusive_done(sx *s) { sx_xunlock(s); }
    static void hold_wait() { pause("hold", 1); }
    static void inside(int i)
    {
        if (i % 16 == 0) {
            pause("inside", 1); // an sx may be held across a sleep
        }
    }
    static void after(int) {}
    static void check_unlocked(sx *s) { EXPECT_EQ(word(s), SX_LOCK_UNLOCKED); }
};

using contender = schedtest::contender<sx_ops>;
constexpr auto contend = contender::run;

TEST(Sx, ExclusiveReleasePrefersSharedWaitersAndKeepsTheWriterBit)
{
    schedtest::run(3, [] {
        static sx s;
        sx_init(&s, "pref");
        static contender reader{&s, true};
        static contender writer{&s, false};
        ASSERT_EQ(sx_xlock(&s), 0);
        ASSERT_NE(spawn(contend, &reader, 1, "reader"), nullptr);
        ASSERT_NE(spawn(contend, &writer, 2, "writer"), nullptr);
        ASSERT_TRUE(wait_until([] { return (word(&s) & 6) == 6; })) << std::hex << word(&s);
        sx_xunlock(&s);
        ASSERT_TRUE(wait_until([] { return reader.state.load() == 2; }));
        EXPECT_EQ(word(&s), 0x15u) << "one sharer, the writer still waiting";
        EXPECT_EQ(writer.state.load(), 1);
        reader.release = true;
        ASSERT_TRUE(wait_until([] { return writer.state.load() == 2; }));
        EXPECT_EQ(word(&s), tid_of(writer.td)) << "no waiter is left";
        writer.release = true;
        ASSERT_TRUE(wait_until([] { return writer.state.load() == 3; }));
        EXPECT_EQ(word(&s), SX_LOCK_UNLOCKED);
    });
}

TEST(Sx, ContendedOnFourCpusKeepsExclusion)
{
    schedtest::exclusion_stress<sx_ops>::run();
}

struct giant_sleeper {
    sx *lock;
    std::atomic<int> state{0};
    bool owned_after = false;
    uint32_t recurse_after = 0;
};

TEST(Sx, SleeperReleasesGiantAndTakesItBackAsOftenAsItHeldIt)
{
    schedtest::run(2, [] {
        static sx s;
        static giant_sleeper g{&s};
        sx_init(&s, "giant");
        int mine = 0;
        while (mtx_owned(&Giant)) {
            mtx_unlock(&Giant);
            mine++;
        }
        ASSERT_EQ(sx_xlock(&s), 0);
        ASSERT_NE(spawn(
                      [](void *) {
                          mtx_lock(&Giant);
                          mtx_lock(&Giant);
                          g.state = 1;
                          sx_xlock(g.lock);
                          g.owned_after = mtx_owned(&Giant);
                          g.recurse_after = Giant.mtx_recurse;
                          sx_xunlock(g.lock);
                          mtx_unlock(&Giant);
                          mtx_unlock(&Giant);
                          g.state = 2;
                          kthread_exit(0);
                      },
                      nullptr, 1, "giant"),
                  nullptr);
        ASSERT_TRUE(wait_until([] { return (word(&s) & SX_LOCK_EXCLUSIVE_WAITERS) != 0; }));
        EXPECT_EQ(mtx_owner(&Giant), nullptr) << "Giant is released while its holder sleeps";
        sx_xunlock(&s);
        ASSERT_TRUE(wait_until([] { return g.state.load() == 2; }));
        EXPECT_TRUE(g.owned_after);
        EXPECT_EQ(g.recurse_after, 1u);
        while (mine-- > 0) {
            mtx_lock(&Giant);
        }
    });
}

// tvsx locks.

struct tvsx_ops {
    using lock_type = tvsx;
    static void shared(tvsx *t) { tvsx_slock(t); }
    static void shared_done(tvsx *t) { tvsx_sunlock(t); }
    static void exclusive(tvsx *t) { tvsx_xlock(t); }
    static void exclusive_done(tvsx *t) { tvsx_xunlock(t); }
    static void hold_wait() { pause("hold", 1); }
};

using tv_contender = schedtest::contender<tvsx_ops>;
constexpr auto tv_contend = tv_contender::run;

TEST(Tvsx, NewReaderQueuesBehindAWaitingWriter)
{
    schedtest::run(3, [] {
        static tvsx t;
        static tv_contender writer{&t, false};
        static tv_contender reader{&t, true};
        tvsx_init(&t);
        EXPECT_STREQ(t.tvsx_lock.lock_object.lo_name, "tvq spin mutex");
        tvsx_slock(&t);
        ASSERT_NE(spawn(tv_contend, &writer, 1, "writer"), nullptr);
        ASSERT_TRUE(wait_until([] { return t.tvsx_excl_wcnt == 1; }));
        ASSERT_NE(spawn(tv_contend, &reader, 2, "reader"), nullptr);
        ASSERT_TRUE(wait_until([] { return t.tvsx_shrd_wcnt == 1; }))
            << "only readers hold it, yet the new reader waits";
        EXPECT_EQ(t.tvsx_cnt, 1);
        tvsx_sunlock(&t);
        ASSERT_TRUE(wait_until([] { return writer.state.load() == 2; }));
        EXPECT_EQ(t.tvsx_xholder, writer.td);
        EXPECT_EQ(t.tvsx_xcnt, 1);
        EXPECT_EQ(reader.state.load(), 1);
        writer.release = true;
        ASSERT_TRUE(wait_until([] { return reader.state.load() == 2; }));
        EXPECT_EQ(t.tvsx_cnt, 1);
        EXPECT_EQ(t.tvsx_xholder, nullptr);
        reader.release = true;
        ASSERT_TRUE(wait_until([] { return reader.state.load() == 3; }));
        EXPECT_EQ(t.tvsx_cnt, 0);
    });
}

TEST(Tvsx, OwnerReentersAndOnlyTheLastReleaseFreesIt)
{
    schedtest::run(1, [] {
        tvsx t;
        tvsx_init(&t);
        tvsx_xlock(&t);
        tvsx_xlock(&t);
        tvsx_xlock(&t);
        EXPECT_EQ(t.tvsx_xcnt, 3);
        tvsx_xunlock(&t);
        tvsx_xunlock(&t);
        EXPECT_EQ(t.tvsx_xholder, curthread);
        tvsx_xunlock(&t);
        EXPECT_EQ(t.tvsx_xholder, nullptr);
        EXPECT_EQ(t.tvsx_xcnt, 0);
    });
}

TEST(TvsxDeathTest, MisusePanics)
{
    EXPECT_DEATH(tvsx_init(nullptr), "tvsx_init, sx null");
    EXPECT_DEATH(schedtest::run(1,
                                [] {
                                    tvsx t;
                                    tvsx_init(&t);
                                    tvsx_slock(&t);
                                    tvsx_xunlock(&t);
                                }),
                 "illegal sx count 1 for xunlock");
}

} // namespace
