// Contested sleep mutexes on a booted machine: waiters block on the mutex's turnstile in
// priority order, lend their priority along a chain of owners, and the owners give it back when
// they release.
#include <gtest/gtest.h>

#include <atomic>

#include "sys/sys/turnstile.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;
using schedtest::blocked_on_lock;
using schedtest::hog;
using schedtest::make_thread;
using schedtest::rt_thread;
using schedtest::start;
using schedtest::yield_cpu;

// Waits on CPU 0, which the tested threads never use, by polling: the threads under test keep
// their CPUs busy, so the virtual clock cannot be relied on to end a timed sleep here.
void wait_for(const std::function<bool()> &cond, const char *what)
{
    for (long polls = 0; !cond(); polls++) {
        ASSERT_LT(polls, 400000000L) << "never happened: " << what;
        hw::spin_wait();
    }
}

// Read under the scheduler lock: a waiter that has just blocked finishes lending first.
int prio(const thread *td)
{
    mtx_lock_spin(&sched_lock);
    int p = td->td_priority;
    mtx_unlock_spin(&sched_lock);
    return p;
}

// Fibers on four CPUs, two per CPU, increment a counter under one sleep mutex; the owner
// sometimes gives up its CPU while holding the mutex, so its neighbour blocks on the turnstile.
TEST(ContestedMutex, FourCpusNeitherLoseNorDoubleAnIncrement)
{
    schedtest::run(5, [] {
        struct shared {
            mtx m;
            long counter = 0;
            std::atomic<int> contested{0};
            std::atomic<int> done{0};
            std::atomic<int> go{0};
        };
        static shared s;
        s.go = 0;
        s.counter = 0;
        s.contested = 0;
        s.done = 0;
        mtx_init(&s.m, "counter", nullptr, MTX_DEF);
        constexpr int kThreads = 8;
        constexpr int kRounds = 400;
        for (int i = 0; i < kThreads; i++) {
            thread *td = make_thread(
                [](void *) {
                    while (s.go.load() == 0) {
                        yield_cpu();
                    }
                    for (int r = 0; r < kRounds; r++) {
                        mtx_lock(&s.m);
                        long v = s.counter;
                        if (r % 3 == 0) {
                            yield_cpu();
                        }
                        s.counter = v + 1;
                        if ((s.m.mtx_lock.load() & MTX_CONTESTED) != 0) {
                            s.contested++;
                        }
                        mtx_unlock(&s.m);
                    }
                    s.done++;
                },
                nullptr, 1 + i % 4, "counter");
            ASSERT_NE(td, nullptr);
            start(td);
        }
        s.go = 1;
        wait_for([] { return s.done.load() == kThreads; }, "counters");
        EXPECT_EQ(s.counter, long{kThreads} * kRounds);
        EXPECT_GT(s.contested.load(), 0);
        EXPECT_EQ(mtx_owner(&s.m), nullptr);
        turnstile_lock(&s.m.lock_object);
        EXPECT_EQ(turnstile_lookup(&s.m.lock_object), nullptr);
        turnstile_release(&s.m.lock_object);
        mtx_destroy(&s.m, __FILE__, __LINE__);
    });
}

// A mutex whose owner (155) holds it on CPU 1 behind a hog there, until the hog is released; the
// owner then releases it and records the priority it runs at afterwards.
struct parked_owner {
    mtx m;
    hog h;
    std::atomic<int> held{0};
    std::atomic<int> owner_after{-1};
    std::atomic<int> done{0};

    static void run(void *arg)
    {
        auto *s = static_cast<parked_owner *>(arg);
        mtx_lock(&s->m);
        s->held = 1;
        while (s->h.release.load() == 0) {
            yield_cpu();
        }
        mtx_unlock(&s->m);
        s->owner_after = curthread->td_priority;
        s->done++;
    }

    thread *park(const char *name)
    {
        held = 0;
        owner_after = -1;
        done = 0;
        h.on = 0;
        h.release = 0;
        mtx_init(&m, name, nullptr, MTX_DEF);
        thread *owner = rt_thread(run, this, 1, 155, "owner");
        start(owner);
        wait_for([this] { return held.load() == 1; }, "owner");
        start(rt_thread(hog::run, &h, 1, schedtest::HOG_PRI, "hog"));
        wait_for([this] { return h.on.load() == 1; }, "hog");
        return owner;
    }
};

// Waiters blocking with priorities 150, 100, 120, 120 are queued 100, 120 (first), 120 (second),
// 150; the owner runs with the best of them and drops the loan when it releases; the release
// wakes them all and the turnstile leaves its chain.
TEST(ContestedMutex, WaitersQueueByPriorityAndTheOwnerBorrows)
{
    schedtest::run(4, [] {
        static parked_owner s;
        static std::atomic<int> got;
        got = 0;
        thread *owner = s.park("queued");

        const int pris[] = {150, 100, 120, 120};
        thread *waiters[4];
        for (int i = 0; i < 4; i++) {
            waiters[i] = rt_thread(
                [](void *) {
                    mtx_lock(&s.m);
                    got++;
                    mtx_unlock(&s.m);
                    s.done++;
                },
                nullptr, 2 + i % 2, pris[i], "waiter");
            start(waiters[i]);
            thread *w = waiters[i];
            wait_for([w] { return blocked_on_lock(w); }, "waiter blocks");
        }
        EXPECT_EQ(prio(owner), 100);

        turnstile_lock(&s.m.lock_object);
        turnstile *ts = turnstile_lookup(&s.m.lock_object);
        ASSERT_NE(ts, nullptr);
        thread *expect[] = {waiters[1], waiters[2], waiters[3], waiters[0]};
        thread *t = turnstile_head_queue(ts, TS_EXCLUSIVE_QUEUE);
        for (thread *e : expect) {
            EXPECT_EQ(t, e);
            if (t == nullptr) {
                break;
            }
            t = t->td_lockq_next;
        }
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(turnstile_first_waiter(ts), waiters[1]);
        EXPECT_EQ(turnstile_empty_queue(ts, TS_SHARED_QUEUE), 1);
        turnstile_release(&s.m.lock_object);

        s.h.release = 1;
        wait_for([] { return s.done.load() == 5; }, "all done");
        EXPECT_EQ(got.load(), 4);
        EXPECT_EQ(s.owner_after.load(), 155);
        turnstile_lock(&s.m.lock_object);
        EXPECT_EQ(turnstile_lookup(&s.m.lock_object), nullptr);
        turnstile_release(&s.m.lock_object);
        mtx_destroy(&s.m, __FILE__, __LINE__);
    });
}

// High (130) waits for low's (150) mutex m1; low waits for middle's (140) m2. The middle thread
// runs with the high priority until it releases m2; low keeps it until it releases m1.
TEST(ContestedMutex, PriorityPropagatesAlongAChainAndIsGivenBack)
{
    schedtest::run(4, [] {
        struct shared {
            mtx m1, m2;
            hog h;
            std::atomic<int> step{0};
            std::atomic<int> mid_after{-1};
            std::atomic<int> low_with_m2{-1};
            std::atomic<int> low_after{-1};
            std::atomic<int> high_got{0};
            std::atomic<int> done{0};
        };
        static shared s;
        s.step = 0;
        s.mid_after = s.low_with_m2 = s.low_after = -1;
        s.high_got = 0;
        s.done = 0;
        s.h.on = 0;
        s.h.release = 0;
        mtx_init(&s.m1, "m1", nullptr, MTX_DEF);
        mtx_init(&s.m2, "m2", nullptr, MTX_DEF);

        thread *mid = rt_thread(
            [](void *) {
                mtx_lock(&s.m2);
                s.step = 1;
                while (s.h.release.load() == 0) {
                    yield_cpu();
                }
                mtx_unlock(&s.m2);
                s.mid_after = curthread->td_priority;
                s.done++;
            },
            nullptr, 1, 140, "middle");
        start(mid);
        wait_for([] { return s.step.load() == 1; }, "middle holds m2");
        start(rt_thread(hog::run, &s.h, 1, schedtest::HOG_PRI, "hog"));
        wait_for([] { return s.h.on.load() == 1; }, "hog");

        thread *low = rt_thread(
            [](void *) {
                mtx_lock(&s.m1);
                mtx_lock(&s.m2);
                s.low_with_m2 = curthread->td_priority;
                mtx_unlock(&s.m2);
                mtx_unlock(&s.m1);
                s.low_after = curthread->td_priority;
                s.done++;
            },
            nullptr, 2, 150, "low");
        start(low);
        wait_for([low] { return blocked_on_lock(low); }, "low blocks on m2");
        // The middle thread is already better than low: nothing to lend.
        EXPECT_EQ(prio(mid), 140);
        EXPECT_EQ(prio(low), 150);

        thread *high = rt_thread(
            [](void *) {
                mtx_lock(&s.m1);
                s.high_got = 1;
                mtx_unlock(&s.m1);
                s.done++;
            },
            nullptr, 3, 130, "high");
        start(high);
        wait_for([high] { return blocked_on_lock(high); }, "high blocks on m1");
        EXPECT_EQ(prio(low), 130);
        EXPECT_EQ(prio(mid), 130);
        EXPECT_EQ(prio(high), 130);

        s.h.release = 1;
        wait_for([] { return s.done.load() == 3; }, "chain done");
        EXPECT_EQ(s.mid_after.load(), 140);
        EXPECT_EQ(s.low_with_m2.load(), 130);
        EXPECT_EQ(s.low_after.load(), 150);
        EXPECT_EQ(s.high_got.load(), 1);
        mtx_destroy(&s.m1, __FILE__, __LINE__);
        mtx_destroy(&s.m2, __FILE__, __LINE__);
    });
}

// Changing a blocked waiter's priority with sched_prio re-sorts it: raised past the head it
// leads the queue and lends its new priority to the owner; lowered, it falls behind again.
TEST(ContestedMutex, SchedPrioResortsABlockedWaiter)
{
    schedtest::run(4, [] {
        static parked_owner s;
        thread *owner = s.park("resorted");

        const int pris[] = {120, 150};
        thread *w[2];
        for (int i = 0; i < 2; i++) {
            w[i] = rt_thread(
                [](void *) {
                    mtx_lock(&s.m);
                    mtx_unlock(&s.m);
                    s.done++;
                },
                nullptr, 2 + i, pris[i], "waiter");
            start(w[i]);
            thread *t = w[i];
            wait_for([t] { return blocked_on_lock(t); }, "waiter blocks");
        }
        auto queue_is = [&](thread *first, thread *second) {
            turnstile_lock(&s.m.lock_object);
            turnstile *ts = turnstile_lookup(&s.m.lock_object);
            thread *head = ts != nullptr ? turnstile_head_queue(ts, TS_EXCLUSIVE_QUEUE) : nullptr;
            bool ok =
                head == first && head->td_lockq_next == second && second->td_lockq_next == nullptr;
            turnstile_release(&s.m.lock_object);
            return ok;
        };
        EXPECT_TRUE(queue_is(w[0], w[1]));
        EXPECT_EQ(prio(owner), 120);

        mtx_lock_spin(&sched_lock);
        sched_prio(w[1], 100);
        mtx_unlock_spin(&sched_lock);
        EXPECT_TRUE(queue_is(w[1], w[0]));
        EXPECT_EQ(prio(w[1]), 100);
        EXPECT_EQ(prio(owner), 100);

        mtx_lock_spin(&sched_lock);
        sched_prio(w[1], 130);
        mtx_unlock_spin(&sched_lock);
        EXPECT_TRUE(queue_is(w[0], w[1]));
        EXPECT_EQ(prio(w[1]), 130);

        s.h.release = 1;
        wait_for([] { return s.done.load() == 3; }, "all done");
        EXPECT_EQ(s.owner_after.load(), 155);
        mtx_destroy(&s.m, __FILE__, __LINE__);
    });
}

} // namespace
