#include <gtest/gtest.h>

#include <atomic>

#include "hw/ciu.h"
#include "hw/clock.h"
#include "hw/cp0.h"
#include "hw/cpu.h"
#include "hw/csr.h"
#include "hw/machine_fixture.h"

namespace {

constexpr uint32_t IM0 = 0x0100; // software interrupt 0
constexpr uint32_t IM3 = 0x0800; // the interrupt unit's line IP3 (mailboxes)
constexpr uint32_t IM7 = 0x8000; // the timer

// What the test's exception entry saw, per CPU.
struct seen {
    std::atomic<int> soft{0};
    std::atomic<int> timer{0};
    std::atomic<int> mbox{0};
    std::atomic<uint32_t> mbox_bits{0};
    std::atomic<uint32_t> status{0};
    std::atomic<uint32_t> cause{0};
    std::atomic<uint32_t> count{0};
    std::atomic<uint32_t> compare{0};
};
seen seen_by[hw::MAX_CPUS];

void reset_seen()
{
    for (seen &s : seen_by) {
        s.soft = s.timer = s.mbox = 0;
        s.mbox_bits = 0;
    }
}

// A stand-in for the kernel's interrupt entry: records and acknowledges every pending line.
void test_entry()
{
    seen &s = seen_by[hw::cpu_index()];
    uint32_t cause = hw::mfc0(hw::CP0_CAUSE);
    uint32_t status = hw::mfc0(hw::CP0_STATUS);
    s.cause = cause;
    s.status = status;
    uint32_t pending = cause & status & hw::SR_INT_MASK;
    if ((pending & IM0) != 0) {
        hw::mtc0(hw::CP0_CAUSE, cause & ~IM0);
        s.soft++;
    }
    if ((pending & IM7) != 0) {
        s.count = hw::mfc0(hw::CP0_COUNT);
        s.compare = hw::mfc0(hw::CP0_COMPARE);
        hw::mtc0(hw::CP0_COMPARE, s.compare); // acknowledge: IP7 clears
        s.timer++;
    }
    if ((pending & IM3) != 0) {
        unsigned core = hw::cpu_index();
        uint64_t bits = hw::csr_read64(0x8000000000000000ull | hw::ciu_mbox_clr(core));
        hw::csr_write64(0x8000000000000000ull | hw::ciu_mbox_clr(core), bits);
        s.mbox_bits |= static_cast<uint32_t>(bits);
        s.mbox++;
    }
}

void enable_mailbox_line()
{
    unsigned core = hw::cpu_index();
    hw::csr_write64(hw::ciu_int_en0(core * 2 + 1), hw::CIU_SUM0_MBOX);
}

void wait_until(const std::atomic<int> &v, int at_least)
{
    while (v.load() < at_least) {
        hw::spin_wait();
    }
}

TEST(Interrupt, HeldWhileDisabledTakenWhenEnabled)
{
    hwtest::run_on_machine(1, [] {
        reset_seen();
        hw::set_exception_entry(test_entry);
        hw::mtc0(hw::CP0_STATUS, IM0); // unmasked but disabled
        hw::mtc0(hw::CP0_CAUSE, IM0);  // software interrupt 0 pending
        for (int i = 0; i < 100; i++) {
            hw::spin_wait();
        }
        EXPECT_EQ(seen_by[0].soft, 0);
        hw::mtc0(hw::CP0_STATUS, IM0 | hw::SR_IE);
        EXPECT_EQ(seen_by[0].soft, 1); // taken by the write that enabled it
        // On entry the processor set EXL and left IE and the mask alone; the return cleared EXL.
        EXPECT_EQ(seen_by[0].status & (hw::SR_EXL | hw::SR_IE | IM0), hw::SR_EXL | hw::SR_IE | IM0);
        EXPECT_EQ(seen_by[0].cause & hw::CR_EXC_MASK, 0u);
        EXPECT_EQ(hw::mfc0(hw::CP0_STATUS), IM0 | hw::SR_IE);
        EXPECT_EQ(hw::mfc0(hw::CP0_CAUSE) & IM0, 0u);
    });
}

TEST(Interrupt, MaskedLineWaitsForItsMaskBit)
{
    hwtest::run_on_machine(1, [] {
        reset_seen();
        hw::set_exception_entry(test_entry);
        hw::mtc0(hw::CP0_STATUS, hw::SR_IE);
        hw::mtc0(hw::CP0_CAUSE, IM0);
        hw::spin_wait();
        EXPECT_EQ(seen_by[0].soft, 0);
        hw::mtc0(hw::CP0_STATUS, hw::SR_IE | hw::SR_EXL | IM0); // EXL also holds it
        EXPECT_EQ(seen_by[0].soft, 0);
        hw::mtc0(hw::CP0_STATUS, hw::SR_IE | IM0);
        EXPECT_EQ(seen_by[0].soft, 1);
    });
}

TEST(Timer, CompareWriteClearsIp7AndCountReachingCompareSetsIt)
{
    hwtest::run_on_machine(1, [] {
        uint32_t compare = hw::mfc0(hw::CP0_COUNT) + 50'000;
        hw::mtc0(hw::CP0_COMPARE, compare);
        for (;;) {
            uint32_t count = hw::mfc0(hw::CP0_COUNT);
            bool ip7 = (hw::mfc0(hw::CP0_CAUSE) & hw::CR_IP7) != 0;
            bool reached = static_cast<int32_t>(count - compare) >= 0;
            ASSERT_EQ(ip7, reached) << "count " << count << " compare " << compare;
            if (reached) {
                EXPECT_NE(hw::mfc0(hw::CP0_CAUSE) & hw::CR_TI, 0u);
                break;
            }
        }
        hw::mtc0(hw::CP0_COMPARE, compare); // even the same value acknowledges
        EXPECT_EQ(hw::mfc0(hw::CP0_CAUSE) & (hw::CR_IP7 | hw::CR_TI), 0u);
    });
}

TEST(Timer, InterruptComesAtTheVirtualCycleOfCompare)
{
    hwtest::run_on_machine(1, [] {
        reset_seen();
        hw::set_exception_entry(test_entry);
        hw::mtc0(hw::CP0_STATUS, IM7 | hw::SR_IE);
        // Near and far timers, the far one beyond a wrap of the clock's low word.
        for (uint32_t delta : {1000u, 10'000'000u, 0xf0000000u}) {
            int before = seen_by[0].timer;
            uint32_t compare = hw::mfc0(hw::CP0_COUNT) + delta;
            hw::mtc0(hw::CP0_COMPARE, compare);
            hw::cpu_wait(); // the clock jumps to the timer
            EXPECT_EQ(seen_by[0].timer, before + 1);
            EXPECT_EQ(seen_by[0].compare, compare);
            // The handler's Count read is the first thing after the jump.
            EXPECT_EQ(seen_by[0].count - compare, static_cast<uint32_t>(hw::COUNT_READ_CYCLES));
        }
    });
}

TEST(Timer, CountWriteMovesTheDeadline)
{
    hwtest::run_on_machine(1, [] {
        reset_seen();
        hw::set_exception_entry(test_entry);
        hw::mtc0(hw::CP0_COMPARE, 5000);
        hw::mtc0(hw::CP0_COUNT, 0xfffff000); // Count wraps before it reaches Compare
        hw::mtc0(hw::CP0_STATUS, IM7 | hw::SR_IE);
        uint64_t start = hw::clock_now();
        hw::cpu_wait();
        EXPECT_EQ(seen_by[0].timer, 1);
        EXPECT_EQ(hw::clock_now() - start, 0x1000u + 5000u + hw::COUNT_READ_CYCLES);
    });
}

TEST(Timer, RealTimeClockAlsoWakesTheWait)
{
    hw::machine_config cfg;
    cfg.ncpus = 1;
    cfg.mode = hw::time_mode::real;
    hwtest::run_on_machine(cfg, [] {
        reset_seen();
        hw::set_exception_entry(test_entry);
        hw::mtc0(hw::CP0_STATUS, IM7 | hw::SR_IE);
        hw::mtc0(hw::CP0_COMPARE, hw::mfc0(hw::CP0_COUNT) + 100'000); // 0.2 ms
        while (seen_by[0].timer == 0) {
            hw::cpu_wait();
        }
        EXPECT_EQ(seen_by[0].timer, 1);
        EXPECT_GE(static_cast<int32_t>(seen_by[0].count - seen_by[0].compare), 0);
    });
}

// An idle CPU: waits for interrupts until told to stop.
std::atomic<bool> idle_stop[hw::MAX_CPUS];

void idle_loop(void *)
{
    unsigned me = hw::cpu_index();
    enable_mailbox_line();
    hw::mtc0(hw::CP0_STATUS, IM3 | IM7 | hw::SR_IE);
    while (!idle_stop[me]) {
        hw::cpu_wait();
    }
}

void stop_idle(unsigned cpu)
{
    idle_stop[cpu] = true;
    hw::csr_write64(hw::ciu_mbox_set(cpu), 0x80000000);
    while (hw::cpu_busy(cpu)) {
        hw::spin_wait();
    }
}

TEST(Idle, MailboxWakesASleepingCpu)
{
    hwtest::run_on_machine(4, [] {
        reset_seen();
        hw::set_exception_entry(test_entry);
        for (unsigned i = 1; i < 4; i++) {
            idle_stop[i] = false;
            ASSERT_TRUE(hw::cpu_start(i, idle_loop, nullptr));
        }
        for (unsigned round = 1; round <= 3; round++) {
            for (unsigned i = 1; i < 4; i++) {
                hw::csr_write64(hw::ciu_mbox_set(i), 1u << i);
            }
            for (unsigned i = 1; i < 4; i++) {
                wait_until(seen_by[i].mbox, static_cast<int>(round));
                EXPECT_EQ(seen_by[i].mbox_bits, 1u << i);
            }
        }
        for (unsigned i = 1; i < 4; i++) {
            stop_idle(i);
        }
        EXPECT_EQ(seen_by[0].mbox, 0);
    });
}

TEST(Idle, SleepingCpuWakesOnItsTimerWhileAnotherSpins)
{
    hwtest::run_on_machine(2, [] {
        reset_seen();
        hw::set_exception_entry(test_entry);
        idle_stop[1] = false;
        ASSERT_TRUE(hw::cpu_start(
            1,
            [](void *) {
                hw::mtc0(hw::CP0_COMPARE, hw::mfc0(hw::CP0_COUNT) + 2'000'000);
                idle_loop(nullptr);
            },
            nullptr));
        wait_until(seen_by[1].timer, 1); // CPU 0's polls make the time pass
        EXPECT_GE(static_cast<int32_t>(seen_by[1].count - seen_by[1].compare), 0);
        stop_idle(1);
    });
}

TEST(Idle, EveryCpuWaitingJumpsToTheEarliestTimer)
{
    hwtest::run_on_machine(3, [] {
        reset_seen();
        hw::set_exception_entry(test_entry);
        enable_mailbox_line();
        hw::mtc0(hw::CP0_STATUS, IM3 | hw::SR_IE); // CPU 0 waits for a mailbox only
        for (unsigned i = 1; i < 3; i++) {
            idle_stop[i] = false;
        }
        // CPU 2's timer is far, CPU 1's near; when CPU 1's fires it sends CPU 0 a mailbox.
        ASSERT_TRUE(hw::cpu_start(
            2,
            [](void *) {
                hw::mtc0(hw::CP0_COMPARE, hw::mfc0(hw::CP0_COUNT) + 400'000'000);
                idle_loop(nullptr);
            },
            nullptr));
        ASSERT_TRUE(hw::cpu_start(
            1,
            [](void *) {
                hw::mtc0(hw::CP0_COMPARE, hw::mfc0(hw::CP0_COUNT) + 40'000'000);
                enable_mailbox_line();
                hw::mtc0(hw::CP0_STATUS, IM3 | IM7 | hw::SR_IE);
                while (seen_by[1].timer == 0) {
                    hw::cpu_wait();
                }
                hw::csr_write64(hw::ciu_mbox_set(0), 1);
                idle_loop(nullptr);
            },
            nullptr));
        while (seen_by[0].mbox == 0) {
            hw::cpu_wait();
        }
        EXPECT_EQ(seen_by[1].timer, 1);
        EXPECT_EQ(seen_by[2].timer, 0); // the far timer has not come yet
        hw::mtc0(hw::CP0_STATUS, 0);
        stop_idle(1);
        stop_idle(2);
    });
}

TEST(Mailbox, SendsBeforeTheTargetTakesThemMakeOneInterrupt)
{
    hwtest::run_on_machine(2, [] {
        reset_seen();
        hw::set_exception_entry(test_entry);
        static std::atomic<int> step{0};
        step = 0;
        ASSERT_TRUE(hw::cpu_start(
            1,
            [](void *) {
                enable_mailbox_line();
                hw::mtc0(hw::CP0_STATUS, IM3); // unmasked, disabled
                step = 1;
                while (step.load() != 2) {
                    hw::spin_wait();
                }
                hw::mtc0(hw::CP0_STATUS, IM3 | hw::SR_IE);
                hw::mtc0(hw::CP0_STATUS, 0);
            },
            nullptr));
        while (step.load() != 1) {
            hw::spin_wait();
        }
        hw::csr_write64(hw::ciu_mbox_set(1), 0x1);
        hw::csr_write64(hw::ciu_mbox_set(1), 0x4);
        step = 2;
        while (hw::cpu_busy(1)) {
            hw::spin_wait();
        }
        EXPECT_EQ(seen_by[1].mbox, 1);
        EXPECT_EQ(seen_by[1].mbox_bits, 0x5u);
    });
}

TEST(Interrupt, SpinWaitTakesAnInterruptFromAnotherCpu)
{
    hwtest::run_on_machine(2, [] {
        reset_seen();
        hw::set_exception_entry(test_entry);
        enable_mailbox_line();
        hw::mtc0(hw::CP0_STATUS, IM3 | hw::SR_IE);
        ASSERT_TRUE(hw::cpu_start(
            1, [](void *) { hw::csr_write64(hw::ciu_mbox_set(0), 0x10000); }, nullptr));
        wait_until(seen_by[0].mbox, 1);
        EXPECT_EQ(seen_by[0].mbox_bits, 0x10000u);
    });
}

TEST(IdleDeathTest, EveryCpuWaitingWithNothingToWakeThemIsADeadlock)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(hwtest::run_on_machine(2,
                                        [] {
                                            hw::mtc0(hw::CP0_STATUS, IM3 | hw::SR_IE);
                                            hw::cpu_wait();
                                        }),
                 "every CPU waits and no timer can wake one");
}

} // namespace
