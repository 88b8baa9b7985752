// Kernel threads that take shared/exclusive locks (sx, rw, tvsx) in the scheduler tests.
//
// Ops describes a lock kind: lock_type; init(lock); shared(lock) / shared_done(lock);
// exclusive(lock) / exclusive_done(lock); hold_wait(), how a holder waits while it keeps the lock.
// The exclusion stress also uses inside(i), run while held exclusively on round i, after(i), run
// after round i with nothing held, and check_unlocked(lock).
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "tests/sys/kern/sched/sched_test_util.h"

namespace schedtest {

// A thread that takes the lock shared or exclusively, keeps it until `release` is set, then
// releases it and ends. state: 1 asking, 2 holding, 3 done.
template <class Ops> struct contender {
    typename Ops::lock_type *lock;
    bool shared;
    std::atomic<int> state{0};
    std::atomic<bool> release{false};
    torva::thread *td = nullptr;

    static void run(void *arg)
    {
        auto *c = static_cast<contender *>(arg);
        c->td = curthread;
        c->state = 1;
        if (c->shared) {
            Ops::shared(c->lock);
        } else {
            Ops::exclusive(c->lock);
        }
        c->state = 2;
        while (!c->release.load()) {
            Ops::hold_wait();
        }
        if (c->shared) {
            Ops::shared_done(c->lock);
        } else {
            Ops::exclusive_done(c->lock);
        }
        c->state = 3;
        torva::kthread_exit(0);
    }
};

// Four kernel threads on three CPUs take one lock over and over, a third of the time shared: no
// sharer ever sees a writer inside, no writer sees anyone else, and no increment made under the
// exclusive hold is lost.
template <class Ops> struct exclusion_stress {
    static constexpr int ROUNDS = 300;
    static constexpr int THREADS = 4;

    typename Ops::lock_type lock;
    std::atomic<int> writers_in{0};
    std::atomic<int> readers_in{0};
    std::atomic<int> faults{0};
    std::atomic<int> finished{0};
    long counter = 0;

    static exclusion_stress *&current()
    {
        static exclusion_stress *st;
        return st;
    }

    static void hammer(void *)
    {
        exclusion_stress *st = current();
        for (int i = 0; i < ROUNDS; i++) {
            if (i % 3 == 0) {
                Ops::shared(&st->lock);
                st->readers_in++;
                if (st->writers_in.load() != 0) {
                    st->faults++;
                }
                st->readers_in--;
                Ops::shared_done(&st->lock);
            } else {
                Ops::exclusive(&st->lock);
                if (st->writers_in++ != 0 || st->readers_in.load() != 0) {
                    st->faults++;
                }
                long v = st->counter;
                Ops::inside(i);
                st->counter = v + 1;
                st->writers_in--;
                Ops::exclusive_done(&st->lock);
            }
            Ops::after(i);
        }
        st->finished++;
        torva::kthread_exit(0);
    }

    // Runs the threads on a booted machine of four CPUs (CPU 2 takes two of them).
    static void run()
    {
        schedtest::run(4, [] {
            static exclusion_stress st;
            current() = &st;
            Ops::init(&st.lock);
            for (int cpu : {1, 2, 3, 2}) {
                ASSERT_NE(spawn(hammer, nullptr, cpu, "hammer"), nullptr);
            }
            ASSERT_TRUE(wait_until([] { return st.finished.load() == THREADS; }, 200000));
            EXPECT_EQ(st.faults.load(), 0);
            EXPECT_EQ(st.counter, long{THREADS} * (ROUNDS - (ROUNDS + 2) / 3));
            Ops::check_unlocked(&st.lock);
        });
    }
};

} // namespace schedtest
