// The callout wheel: its size, when callouts run, re-arming from the function, stopping a
// callout whose run waits for the caller's mutex, draining; tvtohz and kern.clockrate.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "hw/cpu.h"
#include "sys/kern/kern_timeout.h"
#include "sys/kern/subr_param.h"
#include "sys/sys/callout.h"
#include "sys/sys/mutex.h"
#include "tests/sys/kern/clock/clock_test_util.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;
using torva::timeval;

alignas(16) unsigned char wheel_mem[1 << 20];

void setup_wheel(int n)
{
    ncallout = n;
    uintptr_t base = reinterpret_cast<uintptr_t>(wheel_mem);
    uintptr_t end = kern_timeout_callwheel_alloc(base);
    ASSERT_LE(end - base, sizeof(wheel_mem));
    kern_timeout_callwheel_init();
}

// One hard tick: the count advances and the tick's callouts run.
void tick_once()
{
    ticks++;
    softclock(nullptr);
}

std::atomic<int> calls{0};
void count_call(void *)
{
    calls++;
}

TEST(Callout, WheelSizeFromNcallout)
{
    sctest::run([] {
        struct {
            int n, size, bits, mask;
        } cases[] = {{1, 1, 0, 0}, {3000, 4096, 12, 4095}, {4096, 4096, 12, 4095}};
        for (auto c : cases) {
            setup_wheel(c.n);
            EXPECT_EQ(callwheelsize, c.size) << c.n;
            EXPECT_EQ(callwheelbits, c.bits) << c.n;
            EXPECT_EQ(callwheelmask, c.mask) << c.n;
        }
    });
}

TEST(Callout, ZeroOrNegativeCountRunsNextTick)
{
    sctest::run([] {
        setup_wheel(16);
        static callout c;
        for (int n : {0, -5, 1}) {
            calls = 0;
            callout_init(&c, 1);
            EXPECT_EQ(callout_reset(&c, n, count_call, nullptr), 0);
            EXPECT_TRUE(callout_pending(&c));
            softclock(nullptr);
            EXPECT_EQ(calls.load(), 0);
            tick_once();
            EXPECT_EQ(calls.load(), 1) << n;
            EXPECT_FALSE(callout_pending(&c));
            EXPECT_TRUE(callout_active(&c));
        }
        // A callout a whole turn of the wheel away is stepped over until its tick.
        calls = 0;
        callout_reset(&c, 16 + 3, count_call, nullptr);
        for (int i = 0; i < 18; i++) {
            tick_once();
        }
        EXPECT_EQ(calls.load(), 0);
        tick_once();
        EXPECT_EQ(calls.load(), 1);
        // Reset of a pending callout reports the cancelled run; stop removes it.
        callout_reset(&c, 5, count_call, nullptr);
        EXPECT_EQ(callout_reset(&c, 5, count_call, nullptr), 1);
        EXPECT_EQ(callout_stop(&c), 1);
        EXPECT_EQ(callout_stop(&c), 0);
        EXPECT_FALSE(callout_active(&c));
    });
}

callout rearm_c;
int rearm_runs = 0;
void rearm(void *)
{
    if (++rearm_runs < 3) {
        callout_reset(&rearm_c, 2, rearm, nullptr);
    }
}

callout_handle pool_h;
int pool_runs = 0;
void pool_rearm(void *arg)
{
    if (++pool_runs == 1) {
        callout_reset(pool_h.callout, 1, pool_rearm, arg);
    }
}

TEST(Callout, RearmedByItsFunctionStaysOnTheWheel)
{
    sctest::run([] {
        setup_wheel(4);
        callout_init(&rearm_c, 1);
        callout_reset(&rearm_c, 1, rearm, nullptr);
        for (int i = 0; i < 10; i++) {
            tick_once();
        }
        EXPECT_EQ(rearm_runs, 3);

        // A pool callout re-armed by its function does not go back to the pool: with a pool of
        // four, four more timeouts still fit only once it has finished.
        pool_h = timeout(pool_rearm, nullptr, 1);
        tick_once();
        EXPECT_EQ(pool_runs, 1);
        EXPECT_TRUE(callout_pending(pool_h.callout));
        callout_handle more[3];
        for (auto &h : more) {
            h = timeout(count_call, nullptr, 5);
        }
        tick_once();
        EXPECT_EQ(pool_runs, 2);
        untimeout(count_call, nullptr, more[0]);
        callout_handle again = timeout(count_call, nullptr, 1);
        EXPECT_NE(again.callout, nullptr);
    });
}

TEST(CalloutDeathTest, TimeoutTableFull)
{
    EXPECT_DEATH(sctest::run([] {
                     setup_wheel(2);
                     timeout(count_call, nullptr, 1);
                     timeout(count_call, nullptr, 1);
                     timeout(count_call, nullptr, 1);
                 }),
                 "timeout table full");
}

// softclock on CPU 1 waits for a mutex that CPU 0 holds; CPU 0 stops the callout: the stop
// reports 1 and the function never runs.
TEST(Callout, StopWithTheMutexHeldCancelsAWaitingRun)
{
    vmtest::run_booted(2, [] {
        mtx_init(&Giant, "Giant", nullptr, MTX_RECURSE);
        setup_wheel(8);
        static mtx m;
        mtx_init(&m, "callout test", nullptr, MTX_DEF);
        static callout c;
        callout_init_mtx(&c, &m, 0);
        calls = 0;
        callout_reset(&c, 1, count_call, nullptr);
        ticks++;
        mtx_lock(&m);
        static std::atomic<int> done{0};
        std::function<void()> run_softclock = [] {
            softclock(nullptr);
            done = 1;
        };
        vmtest::start_on(1, &run_softclock);
        // Wait until the run has begun (the callout is off the wheel and current).
        while (callout_pending(&c)) {
            hw::spin_wait();
        }
        for (int i = 0; i < 1000; i++) {
            hw::spin_wait();
        }
        EXPECT_EQ(callout_stop(&c), 1);
        mtx_unlock(&m);
        vmtest::wait_for(done, 1);
        EXPECT_EQ(calls.load(), 0);
        EXPECT_FALSE(callout_active(&c));
    });
}

std::atomic<int> slow_state{0};
void slow_call(void *)
{
    slow_state = 1;
    while (slow_state.load() != 2) {
        hw::spin_wait();
    }
    slow_state = 3;
}

void softclock_thread(void *)
{
    softclock(nullptr);
}

void release_thread(void *)
{
    for (int i = 0; i < 5000; i++) {
        hw::spin_wait();
    }
    slow_state = 2;
}

// The function runs on CPU 1 until a thread on CPU 2 lets it finish a while later; a drain on
// CPU 0 sleeps until the function has returned.
TEST(Callout, DrainWaitsForTheRunningFunction)
{
    schedtest::run(3, [] {
        setup_wheel(8);
        static callout c;
        callout_init(&c, 1);
        callout_reset(&c, 1, slow_call, nullptr);
        ticks++;
        ASSERT_NE(schedtest::spawn(softclock_thread, nullptr, 1, "softclock"), nullptr);
        while (slow_state.load() != 1) {
            hw::spin_wait();
        }
        ASSERT_NE(schedtest::spawn(release_thread, nullptr, 2, "release"), nullptr);
        EXPECT_EQ(callout_drain(&c), 0);
        EXPECT_EQ(slow_state.load(), 3);
    });
}

TEST(Tvtohz, Cases)
{
    sctest::run([] {
        hz = 1000;
        tick = 1000;
        struct {
            timeval tv;
            int want;
        } cases[] = {
            {{0, 0}, 1},
            {{1, 0}, 1001},
            {{-1, 0}, 1},
            {{0, -1}, 1},
            {{2148, 0}, 2148001},
            {{3000000, 0}, 0x7FFFFFFF},
            {{0, 1500}, 3},
        };
        for (auto c : cases) {
            EXPECT_EQ(tvtohz(&c.tv), c.want) << c.tv.tv_sec << "." << c.tv.tv_usec;
        }
    });
}

TEST(Clockrate, StatisticsRateFallsBackToHz)
{
    sctest::run([] {
        hz = 1000;
        tick = 1000;
        stathz = 0;
        profhz = 1000;
        std::string rec;
        ASSERT_EQ(sctest::kget(sctest::oid_of("kern.clockrate"), &rec), 0);
        ASSERT_EQ(rec.size(), 20u);
        auto w = [&](int i) {
            return sctest::be32_at(reinterpret_cast<const uint8_t *>(rec.data()) + 4 * i);
        };
        EXPECT_EQ(w(0), 1000u);
        EXPECT_EQ(w(1), 1000u);
        EXPECT_EQ(w(2), 0u);
        EXPECT_EQ(w(3), 1000u);
        EXPECT_EQ(w(4), 1000u);
    });
}

} // namespace
