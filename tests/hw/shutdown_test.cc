#include <gtest/gtest.h>

#include "hw/clock.h"
#include "hw/cp0.h"
#include "hw/cpu.h"
#include "hw/machine_fixture.h"

namespace {

constexpr unsigned NCPUS = 4;

// A started CPU that waits with every line masked: nothing but the machine's shutdown ends it.
void wait_forever(void *)
{
    hw::cpu_wait();
    ADD_FAILURE() << "CPU " << hw::cpu_index() << " left a wait that nothing can end";
}

void start_waiters()
{
    for (unsigned i = 1; i < NCPUS; i++) {
        ASSERT_TRUE(hw::cpu_start(i, wait_forever, nullptr));
    }
}

// The body's own timer wakes CPU 0 only through the clock's jump, and the clock jumps only once
// every CPU waits: when this returns, every other CPU sits in its wait for good.
void wait_until_the_others_wait()
{
    uint32_t compare = hw::mfc0(hw::CP0_COUNT) + 1000;
    hw::mtc0(hw::CP0_COMPARE, compare);
    hw::mtc0(hw::CP0_STATUS, hw::SR_IM7); // unmasked, interrupts disabled
    hw::cpu_wait();
    EXPECT_NE(hw::mfc0(hw::CP0_CAUSE) & hw::CR_IP7, 0u);
    EXPECT_GE(static_cast<int32_t>(hw::mfc0(hw::CP0_COUNT) - compare), 0);
}

// A body that returns while the other CPUs wait with no timer armed ends the machine in order:
// the moment between the body's end and the shutdown is no deadlock. The body's CPU goes idle in
// that moment, and each run has one chance to find every CPU waiting, so the machine runs many
// times.
TEST(Shutdown, BodyEndWhileEveryOtherCpuWaitsIsNoDeadlock)
{
    struct shape {
        const char *name;
        void (*body)();
    };
    const shape shapes[] = {
        {"the others already wait",
         [] {
             start_waiters();
             wait_until_the_others_wait();
         }},
        {"the others start to wait as the body returns", [] { start_waiters(); }},
        {"the others were never started", [] {}},
    };
    for (const shape &s : shapes) {
        SCOPED_TRACE(s.name);
        for (int run = 0; run < 40; run++) {
            hwtest::run_on_machine(NCPUS, s.body);
        }
    }
}

// While the body runs, every CPU waiting with nothing that can wake one is still a deadlock.
TEST(ShutdownDeathTest, EveryCpuWaitingBeforeTheBodyEndsIsADeadlock)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct shape {
        const char *name;
        unsigned ncpus;
        void (*body)();
    };
    const shape shapes[] = {
        {"one CPU", 1, [] { hw::cpu_wait(); }},
        {"the others idle", NCPUS, [] { hw::cpu_wait(); }},
        {"the others wait", NCPUS,
         [] {
             start_waiters();
             hw::cpu_wait();
         }},
        {"the body waits last", NCPUS,
         [] {
             start_waiters();
             wait_until_the_others_wait();
             hw::mtc0(hw::CP0_STATUS, 0);
             hw::cpu_wait();
         }},
        {"only a masked timer", NCPUS,
         [] {
             start_waiters();
             hw::mtc0(hw::CP0_COMPARE, hw::mfc0(hw::CP0_COUNT) + 1000);
             hw::cpu_wait();
         }},
    };
    for (const shape &s : shapes) {
        SCOPED_TRACE(s.name);
        EXPECT_DEATH(hwtest::run_on_machine(s.ncpus, s.body),
                     "every CPU waits and no timer can wake one \\(deadlock\\)");
    }
}

} // namespace
