#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hw/clock.h"
#include "hw/cp0.h"
#include "hw/cpu.h"
#include "hw/machine_fixture.h"

namespace {

TEST(Clock, VirtualTimePassesOnlyThroughCountReadsAndPolls)
{
    hw::machine_config cfg;
    cfg.ncpus = 1;
    cfg.clock_hz = 1'000'000'000;
    hwtest::run_on_machine(cfg, [] {
        EXPECT_EQ(hw::clock_mode(), hw::time_mode::virtual_time);
        EXPECT_EQ(hw::clock_hz(), 1'000'000'000u);
        uint64_t t0 = hw::clock_now();
        EXPECT_EQ(hw::clock_now(), t0);
        uint32_t c0 = hw::mfc0(hw::CP0_COUNT);
        uint32_t c1 = hw::mfc0(hw::CP0_COUNT);
        EXPECT_EQ(c1 - c0, hw::COUNT_READ_CYCLES);
        hw::spin_wait();
        EXPECT_EQ(hw::mfc0(hw::CP0_COUNT) - c1, hw::SPIN_WAIT_CYCLES + hw::COUNT_READ_CYCLES);
        hw::clock_advance(12345);
        EXPECT_EQ(hw::clock_now() - t0, 3 * hw::COUNT_READ_CYCLES + hw::SPIN_WAIT_CYCLES + 12345);
        hw::mtc0(hw::CP0_COUNT, 0);
        EXPECT_EQ(hw::mfc0(hw::CP0_COUNT), hw::COUNT_READ_CYCLES); // Mips_ClearCount
    });
}

TEST(Clock, EachCpuHasItsOwnCount)
{
    hwtest::run_on_machine(2, [] {
        hw::mtc0(hw::CP0_COUNT, 0x40000000);
        ASSERT_TRUE(hw::cpu_start(
            1, [](void *) { EXPECT_LT(hw::mfc0(hw::CP0_COUNT), 0x40000000u); }, nullptr));
        while (hw::cpu_busy(1)) {
            hw::spin_wait();
        }
        EXPECT_GE(hw::mfc0(hw::CP0_COUNT), 0x40000000u);
    });
}

// A device model with host work pending holds virtual time still: the waiting CPU is woken by
// the model's line, not by a jump to its far timer.
TEST(Clock, HostWorkHoldsTheJump)
{
    hwtest::run_on_machine(1, [] {
        hw::set_exception_entry([] {
            if ((hw::mfc0(hw::CP0_CAUSE) & 0x1000) != 0) { // IP4, driven by the model below
                hw::set_interrupt_line(0, 4, false);
            }
        });
        hw::host_work_begin();
        hw::mtc0(hw::CP0_COMPARE, hw::mfc0(hw::CP0_COUNT) + 0x80000000u);
        hw::mtc0(hw::CP0_STATUS, 0x9000 | hw::SR_IE);
        std::thread model([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            hw::set_interrupt_line(0, 4, true);
            hw::host_work_end();
        });
        uint64_t before = hw::clock_now();
        hw::cpu_wait();
        EXPECT_LT(hw::clock_now() - before, 0x80000000u); // woken by the line
        EXPECT_EQ(hw::mfc0(hw::CP0_CAUSE) & hw::CR_IP7, 0u);
        hw::mtc0(hw::CP0_STATUS, 0);
        model.join();
    });
}

} // namespace
