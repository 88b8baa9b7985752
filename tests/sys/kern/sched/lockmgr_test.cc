// Lock manager locks: the request rules on one thread, and upgrade races, drains, time-outs and
// transfers between kernel threads on several CPUs.
#include <gtest/gtest.h>

#include <atomic>

#include "sys/kern/kern_timeout.h"
#include "sys/sys/errno.h"
#include "sys/sys/lockmgr.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;

using schedtest::spawn;
using schedtest::wait_until;

// Boots a machine with the lock builder's pool of interlocks.
void run(unsigned ncpus, const std::function<void()> &body)
{
    schedtest::run(ncpus, [&] {
        mtx_pool_setup_static();
        body();
    });
}

int req(lockmgr_lock *l, uint32_t flags)
{
    return lockmgr(l, flags, nullptr, curthread);
}

TEST(Lockmgr, RequestRulesOnOneThread)
{
    run(1, [] {
        lockmgr_lock l;
        lockinit(&l, PVM, "lk", 0, 0);
        EXPECT_EQ(l.lk_lockholder, LK_NOPROC);
        int held = curthread->td_locks;

        // Shared holds, then an upgrade by the only sharer.
        ASSERT_EQ(req(&l, LK_SHARED), 0);
        ASSERT_EQ(req(&l, LK_SHARED), 0);
        EXPECT_EQ(lockstatus(&l, curthread), LK_SHARED_STATUS);
        EXPECT_EQ(req(&l, LK_UPGRADE | LK_NOWAIT), EBUSY) << "another shared hold remains";
        EXPECT_EQ(lockcount(&l), 1) << "the failed upgrade gave up its shared hold";
        ASSERT_EQ(req(&l, LK_UPGRADE), 0);
        EXPECT_EQ(lockstatus(&l, curthread), LK_EXCLUSIVE_STATUS);
        EXPECT_EQ(lockstatus(&l, nullptr), LK_EXCLUSIVE_STATUS);
        EXPECT_EQ(curthread->td_locks, held + 1);

        // Recursion only on request; no-wait turns the self-deadlock into EBUSY.
        EXPECT_EQ(req(&l, LK_EXCLUSIVE | LK_NOWAIT), EBUSY);
        ASSERT_EQ(req(&l, LK_EXCLUSIVE | LK_CANRECURSE), 0);
        EXPECT_EQ(l.lk_exclusivecount, 2);

        // A shared request by the holder turns every nested level into a shared hold.
        ASSERT_EQ(req(&l, LK_SHARED), 0);
        EXPECT_EQ(l.lk_sharecount, 3);
        EXPECT_EQ(l.lk_exclusivecount, 0);
        EXPECT_EQ(l.lk_lockholder, LK_NOPROC);
        EXPECT_EQ(l.lk_flags & LK_HAVE_EXCL, 0u);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(req(&l, LK_RELEASE), 0);
        }
        EXPECT_EQ(lockstatus(&l, curthread), 0);
        EXPECT_EQ(req(&l, LK_RELEASE), 0) << "releasing a free lock does nothing";
        EXPECT_EQ(lockcount(&l), 0);
        EXPECT_EQ(curthread->td_locks, held);

        // Exclusive then downgrade.
        ASSERT_EQ(req(&l, LK_EXCLUSIVE), 0);
        ASSERT_EQ(req(&l, LK_DOWNGRADE), 0);
        EXPECT_EQ(lockstatus(&l, curthread), LK_SHARED_STATUS);
        EXPECT_EQ(req(&l, LK_EXCLUPGRADE), 0);
        EXPECT_EQ(req(&l, LK_RELEASE), 0);

        // A stored option applies to every request; no-share serves shared as exclusive.
        lockmgr_lock n;
        lockinit(&n, PVM, "noshare", 0, LK_NOSHARE | LK_CANRECURSE);
        ASSERT_EQ(req(&n, LK_SHARED), 0);
        ASSERT_EQ(req(&n, LK_SHARED), 0);
        EXPECT_EQ(n.lk_sharecount, 0);
        EXPECT_EQ(n.lk_exclusivecount, 2);
        req(&n, LK_RELEASE);
        req(&n, LK_RELEASE);

        // A drain of a free lock holds it exclusively and marks it drained.
        ASSERT_EQ(req(&l, LK_DRAIN), 0);
        EXPECT_EQ(l.lk_flags & (LK_HAVE_EXCL | LK_DRAINING), LK_HAVE_EXCL | LK_DRAINING);
        EXPECT_EQ(req(&l, LK_RELEASE), 0);
        EXPECT_EQ(curthread->td_locks, held);

        // A request without a thread is the kernel's: it counts nothing and anyone may release.
        ASSERT_EQ(lockmgr(&l, LK_EXCLUSIVE, nullptr, nullptr), 0);
        EXPECT_EQ(l.lk_lockholder, LK_KERNPROC);
        EXPECT_EQ(lockstatus(&l, curthread), LK_EXCLOTHER);
        EXPECT_EQ(req(&l, LK_RELEASE), 0);
        EXPECT_EQ(curthread->td_locks, held);

        // The caller's interlock is released once the lock's own is held.
        mtx il;
        mtx_init(&il, "caller", nullptr, MTX_DEF);
        mtx_lock(&il);
        ASSERT_EQ(lockmgr(&l, LK_SHARED | LK_INTERLOCK, &il, curthread), 0);
        EXPECT_FALSE(mtx_owned(&il));
        req(&l, LK_RELEASE);
        mtx_destroy(&il);
    });
}

TEST(Lockmgr, DeadlockTreatmentLetsSharedRequestsPassQueuedExclusiveOnes)
{
    run(1, [] {
        lockmgr_lock l;
        lockinit(&l, PVM, "lk", 0, 0);
        // An exclusive request waits for the shared holders: it is queued (its flag set).
        l.lk_flags |= LK_WANT_EXCL;
        EXPECT_EQ(req(&l, LK_SHARED | LK_NOWAIT), EBUSY) << "a new sharer queues behind it";
        curthread->td_pflags |= TDP_DEADLKTREAT;
        ASSERT_EQ(req(&l, LK_SHARED | LK_NOWAIT), 0) << "a thread moving user data does not";
        EXPECT_EQ(lockstatus(&l, curthread), LK_SHARED_STATUS);
        curthread->td_pflags &= ~TDP_DEADLKTREAT;
        l.lk_flags &= ~LK_WANT_EXCL;
        EXPECT_EQ(req(&l, LK_RELEASE), 0);
        lockdestroy(&l);
    });
}

TEST(LockmgrDeathTest, MisusePanics)
{
    struct misuse {
        uint32_t first;
        uint32_t second;
        const char *message;
    };
    static const misuse table[] = {
        {LK_EXCLUSIVE, LK_EXCLUSIVE, "lockmgr: locking against myself"},
        {LK_EXCLUSIVE, LK_UPGRADE, "lockmgr: upgrade exclusive lock"},
        {0, LK_UPGRADE, "lockmgr: upgrade without shared"},
        {LK_EXCLUSIVE, LK_DRAIN, "lockmgr: draining against myself"},
        {0, 9, "lockmgr: unknown locktype request 9"},
    };
    for (const misuse &m : table) {
        static const misuse *cur;
        cur = &m;
        EXPECT_DEATH(run(1,
                         [] {
                             lockmgr_lock l;
                             lockinit(&l, PVM, "lk", 0, 0);
                             if (cur->first != 0) {
                                 req(&l, cur->first);
                             }
                             req(&l, cur->second);
                         }),
                     m.message);
    }
}

struct requester {
    lockmgr_lock *lock;
    uint32_t request;
    bool pre_shared;                    // takes a shared hold first, then waits for `go`
    lockmgr_lock *release_on = nullptr; // where what it got is released (default: lock)
    std::atomic<int> state{0};          // 1 ready, 2 answered, 3 released
    std::atomic<int> result{-100};
    std::atomic<bool> go{false};
    std::atomic<bool> release{false};
    std::atomic<int> order{0};
    thread *td = nullptr;
};

constinit std::atomic<int> answer_order{0};

void request_body(void *arg)
{
    auto *r = static_cast<requester *>(arg);
    r->td = curthread;
    if (r->pre_shared) {
        lockmgr(r->lock, LK_SHARED, nullptr, curthread);
    }
    r->state = 1;
    while (r->pre_shared && !r->go.load()) {
        pause("go", 1);
    }
    r->result = lockmgr(r->lock, r->request, nullptr, curthread);
    r->order = ++answer_order;
    r->state = 2;
    while (!r->release.load()) {
        pause("hold", 1);
    }
    if (r->result.load() == 0) {
        lockmgr(r->release_on != nullptr ? r->release_on : r->lock, LK_RELEASE, nullptr, curthread);
    }
    r->state = 3;
    kthread_exit(0);
}

TEST(Lockmgr, TwoSharersUpgradingAtOnce)
{
    // The second upgrader finds an upgrade wanted: a plain upgrade gives up its shared hold and
    // queues as an exclusive request behind the first; an exclusive upgrade fails at once.
    struct scenario {
        uint32_t second_request;
        int second_result;
    };
    static constexpr scenario cases[] = {{LK_UPGRADE, 0}, {LK_EXCLUPGRADE, EBUSY}};
    run(3, [] {
        for (const scenario &cur : cases) {
            SCOPED_TRACE(cur.second_request);
            static lockmgr_lock l;
            lockinit(&l, PVM, "race", 0, 0);
            static requester first;
            static requester second;
            first.~requester();
            second.~requester();
            new (&first) requester{&l, LK_UPGRADE, true};
            new (&second) requester{&l, cur.second_request, true};
            answer_order = 0;
            ASSERT_EQ(req(&l, LK_SHARED), 0);
            ASSERT_NE(spawn(request_body, &first, 1, "first"), nullptr);
            ASSERT_NE(spawn(request_body, &second, 2, "second"), nullptr);
            ASSERT_TRUE(wait_until([] { return l.lk_sharecount == 3; }));
            first.go = true;
            ASSERT_TRUE(wait_until([] { return l.lk_waitcount == 1; }));
            EXPECT_NE(l.lk_flags & LK_WANT_UPGRADE, 0u);
            EXPECT_EQ(l.lk_sharecount, 2);
            second.go = true;
            if (cur.second_result == EBUSY) {
                ASSERT_TRUE(wait_until([] { return second.state.load() == 2; }));
                EXPECT_EQ(second.result.load(), EBUSY);
            } else {
                ASSERT_TRUE(wait_until([] { return l.lk_waitcount == 2; }));
                EXPECT_NE(l.lk_flags & LK_WANT_EXCL, 0u);
            }
            EXPECT_EQ(l.lk_sharecount, 1) << "the second gave up its shared hold";
            req(&l, LK_RELEASE);
            ASSERT_TRUE(wait_until([] { return first.state.load() == 2; }));
            EXPECT_EQ(first.result.load(), 0);
            EXPECT_EQ(lockstatus(&l, first.td), LK_EXCLUSIVE_STATUS);
            first.release = true;
            ASSERT_TRUE(wait_until([] { return second.state.load() == 2; }));
            EXPECT_EQ(second.result.load(), cur.second_result);
            if (cur.second_result == 0) {
                EXPECT_GT(second.order.load(), first.order.load());
                EXPECT_EQ(lockstatus(&l, second.td), LK_EXCLUSIVE_STATUS);
            }
            second.release = true;
            ASSERT_TRUE(
                wait_until([] { return first.state.load() == 3 && second.state.load() == 3; }));
            EXPECT_EQ(lockcount(&l), 0);
            EXPECT_EQ(l.lk_flags & ~LK_EXTFLG_MASK, 0u);
        }
    });
}

TEST(Lockmgr, DrainWaitsForHoldersAndWaitersThenHoldsTheLock)
{
    run(3, [] {
        static lockmgr_lock l;
        lockinit(&l, PVM, "drain", 0, 0);
        static requester reader{&l, LK_SHARED, false};
        static requester drainer{&l, LK_DRAIN, false};
        ASSERT_EQ(req(&l, LK_EXCLUSIVE), 0);
        ASSERT_NE(spawn(request_body, &reader, 1, "reader"), nullptr);
        ASSERT_TRUE(wait_until([] { return l.lk_waitcount == 1; }));
        ASSERT_NE(spawn(request_body, &drainer, 2, "drainer"), nullptr);
        ASSERT_TRUE(wait_until([] { return (l.lk_flags & LK_WAITDRAIN) != 0; }));
        req(&l, LK_RELEASE);
        ASSERT_TRUE(wait_until([] { return reader.state.load() == 2; }));
        EXPECT_EQ(reader.result.load(), 0) << "the waiter is served before the drain";
        EXPECT_EQ(drainer.state.load(), 1);
        reader.release = true;
        ASSERT_TRUE(wait_until([] { return drainer.state.load() == 2; }));
        EXPECT_EQ(drainer.result.load(), 0);
        EXPECT_EQ(l.lk_flags & (LK_HAVE_EXCL | LK_DRAINING | LK_WAITDRAIN),
                  LK_HAVE_EXCL | LK_DRAINING);
        EXPECT_EQ(l.lk_lockholder, drainer.td);
        EXPECT_EQ(lockwaiters(&l), 0);
        drainer.release = true;
        ASSERT_TRUE(wait_until([] { return drainer.state.load() == 3; }));
        EXPECT_EQ(lockcount(&l), 0);
    });
}

TEST(Lockmgr, TimedAndSleepFailRequestsFailWithoutAHold)
{
    struct scenario {
        uint32_t request;
        int result;
    };
    static constexpr scenario cases[] = {{LK_EXCLUSIVE | LK_TIMELOCK, EWOULDBLOCK},
                                         {LK_SHARED | LK_TIMELOCK, EWOULDBLOCK},
                                         {LK_EXCLUSIVE | LK_SLEEPFAIL, ENOLCK},
                                         {LK_EXCLUSIVE | LK_NOWAIT, EBUSY}};
    run(2, [] {
        for (const scenario &cur : cases) {
            SCOPED_TRACE(cur.request);
            static lockmgr_lock l;
            lockinit(&l, PVM, "timed", 3, 0);
            static requester r;
            r.~requester();
            new (&r) requester{&l, cur.request, false};
            ASSERT_EQ(req(&l, LK_EXCLUSIVE), 0);
            ASSERT_NE(spawn(request_body, &r, 1, "waiter"), nullptr);
            if (cur.result == ENOLCK) {
                ASSERT_TRUE(wait_until([] { return l.lk_waitcount == 1; }));
                req(&l, LK_RELEASE);
            }
            ASSERT_TRUE(wait_until([] { return r.state.load() == 2; }));
            EXPECT_EQ(r.result.load(), cur.result);
            EXPECT_EQ(lockwaiters(&l), 0);
            if (cur.result != ENOLCK) {
                EXPECT_EQ(lockstatus(&l, curthread), LK_EXCLUSIVE_STATUS);
                req(&l, LK_RELEASE);
            } else {
                EXPECT_EQ(lockcount(&l), 0) << "the sleep-fail request holds nothing";
            }
            r.release = true;
            ASSERT_TRUE(wait_until([] { return r.state.load() == 3; }));
        }
    });
}

TEST(Lockmgr, TransferMovesEveryWaiterToTheTarget)
{
    run(3, [] {
        static lockmgr_lock from;
        static lockmgr_lock to;
        lockinit(&from, PVM, "from", 0, 0);
        lockinit(&to, PVM, "to", 0, 0);
        // Without waiters a transfer changes nothing.
        transferlockers(&from, &to);
        EXPECT_EQ(from.lk_newlock, nullptr);
        EXPECT_EQ(from.lk_flags, 0u);

        static requester a{&from, LK_EXCLUSIVE, false, &to};
        static requester b{&from, LK_SHARED, false, &to};
        ASSERT_EQ(req(&from, LK_EXCLUSIVE), 0);
        ASSERT_NE(spawn(request_body, &a, 1, "a"), nullptr);
        ASSERT_NE(spawn(request_body, &b, 2, "b"), nullptr);
        ASSERT_TRUE(wait_until([] { return from.lk_waitcount == 2; }));
        transferlockers(&from, &to);
        EXPECT_EQ(from.lk_waitcount, 0);
        EXPECT_EQ(from.lk_newlock, nullptr);
        EXPECT_EQ(from.lk_flags & (LK_WANT_EXCL | LK_WANT_UPGRADE), 0u);
        EXPECT_EQ(lockstatus(&from, curthread), LK_EXCLUSIVE_STATUS) << "still the test's";
        // Both continue on the target: one holds it, then the other.
        ASSERT_TRUE(wait_until([] { return a.state.load() == 2 || b.state.load() == 2; }));
        requester *firstr = a.state.load() == 2 ? &a : &b;
        requester *other = firstr == &a ? &b : &a;
        EXPECT_EQ(firstr->result.load(), 0);
        EXPECT_NE(lockstatus(&to, firstr->td), 0);
        firstr->release = true;
        ASSERT_TRUE(wait_until([other] { return other->state.load() == 2; }));
        EXPECT_EQ(other->result.load(), 0);
        EXPECT_NE(lockstatus(&to, other->td), 0);
        other->release = true;
        ASSERT_TRUE(wait_until([] { return a.state.load() == 3 && b.state.load() == 3; }));
        EXPECT_EQ(lockcount(&to), 0);
        req(&from, LK_RELEASE);
    });
}

} // namespace
