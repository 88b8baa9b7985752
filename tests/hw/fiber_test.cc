#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "hw/cpu.h"
#include "hw/fiber.h"
#include "hw/machine.h"
#include "hw/machine_fixture.h"

namespace {

TEST(Machine, BodyRunsOnCpu0AndOthersIdle)
{
    for (unsigned n : {1u, 4u, 12u}) {
        bool ran = false;
        hwtest::run_on_machine(n, [&] {
            EXPECT_TRUE(hw::on_cpu());
            EXPECT_EQ(hw::cpu_index(), 0u);
            EXPECT_EQ(hw::machine_ncpus(), n);
            EXPECT_EQ(hw::machine_cpu_mask(), (1u << n) - 1);
            for (unsigned i = 1; i < n; i++) {
                EXPECT_FALSE(hw::cpu_busy(i));
            }
            ran = true;
        });
        EXPECT_TRUE(ran);
    }
    EXPECT_FALSE(hw::on_cpu());
}

struct ping_pong {
    hw::fiber *main = nullptr;
    hw::fiber *other = nullptr;
    std::vector<int> trace;
};

TEST(Fiber, SwitchesBackAndForthOnOneCpu)
{
    hwtest::run_on_machine(1, [] {
        ping_pong pp;
        pp.main = hw::fiber_self();
        pp.other = hw::fiber_create(
            [](void *arg) {
                auto *p = static_cast<ping_pong *>(arg);
                for (int i = 0; i < 3; i++) {
                    p->trace.push_back(100 + i);
                    hw::fiber_switch(p->main);
                }
                hw::fiber_switch(p->main);
            },
            &pp, "other");
        ASSERT_NE(pp.other, nullptr);
        EXPECT_STREQ(hw::fiber_name(pp.other), "other");
        for (int i = 0; i < 3; i++) {
            pp.trace.push_back(i);
            hw::fiber_switch(pp.other);
        }
        hw::fiber_switch(pp.other);
        hw::fiber_destroy(pp.other);
        EXPECT_EQ(pp.trace, (std::vector<int>{0, 100, 1, 101, 2, 102}));
    });
}

// A fiber suspended on one CPU is resumed on another, and reads that CPU's block through %gs.
struct migration {
    hw::fiber *traveller = nullptr;
    std::atomic<bool> parked{false};
    std::atomic<int> cpu_after{-1};
    std::atomic<bool> done{false};
};

TEST(Fiber, ResumesOnAnotherCpu)
{
    hwtest::run_on_machine(2, [] {
        static migration mg;
        // The traveller starts on CPU 0 and parks itself by switching back to the body.
        hw::fiber *body = hw::fiber_self();
        static hw::fiber *body_fiber;
        body_fiber = body;
        mg.traveller = hw::fiber_create(
            [](void *) {
                EXPECT_EQ(hw::cpu_index(), 0u);
                mg.parked = true;
                hw::fiber_switch(body_fiber);
                // Resumed by CPU 1.
                mg.cpu_after = static_cast<int>(hw::cpu_index());
                mg.done = true;
                for (;;) {
                    hw::spin_wait(); // until the machine stops
                }
            },
            nullptr, "traveller");
        hw::fiber_switch(mg.traveller);
        ASSERT_TRUE(mg.parked);
        ASSERT_TRUE(hw::cpu_start(
            1, [](void *) { hw::fiber_switch(mg.traveller); }, nullptr));
        while (!mg.done) {
            hw::spin_wait();
        }
        EXPECT_EQ(mg.cpu_after, 1);
    });
}

TEST(Fiber, CpuStartRunsOnThatCpuAndIdlesAfter)
{
    hwtest::run_on_machine(4, [] {
        static std::atomic<unsigned> seen[4];
        for (auto &s : seen) {
            s = 99;
        }
        for (unsigned i = 1; i < 4; i++) {
            ASSERT_TRUE(hw::cpu_start(
                i, [](void *arg) { seen[reinterpret_cast<uintptr_t>(arg)] = hw::cpu_index(); },
                reinterpret_cast<void *>(static_cast<uintptr_t>(i))));
        }
        EXPECT_FALSE(hw::cpu_start(
            0, [](void *) {}, nullptr)); // the body runs there
        EXPECT_FALSE(hw::cpu_start(
            4, [](void *) {}, nullptr)); // no such CPU
        for (unsigned i = 1; i < 4; i++) {
            while (hw::cpu_busy(i)) {
                hw::spin_wait();
            }
            EXPECT_EQ(seen[i], i);
        }
    });
}

// Recurses until the stack runs out (the depth is far beyond any fiber stack).
int recurse(volatile char *prev, int depth)
{
    volatile char buf[1024];
    buf[0] = prev != nullptr ? prev[0] : 1;
    if (depth > 0) {
        return recurse(buf, depth - 1) + buf[1];
    }
    return buf[0];
}

TEST(FiberDeathTest, GuardPageStopsWithTheStackOverflowPanic)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(hwtest::run_on_machine(1, [] { recurse(nullptr, 1 << 20); }),
                 "ktlbmiss: PC .*\npanic: kernel stack overflow");
}

} // namespace
