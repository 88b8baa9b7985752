#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include "hw/ciu.h"
#include "hw/clock.h"
#include "hw/cp0.h"
#include "hw/cpu.h"
#include "hw/csr.h"
#include "hw/machine.h"
#include "hw/machine_fixture.h"
#include "kernel_cpu.h"
#include "sys/mips/mips/cpufunc.h"
#include "sys/mips/mips/exception.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/intr_machdep.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"

namespace torva {
namespace {

test::kernel_cpu cpus[2];

constexpr unsigned IP2 = 2; // line 0
constexpr uint32_t LINE0 = 0x400;
constexpr uint32_t LINE1 = 0x800; // the mailboxes
constexpr uint32_t LINE2 = 0x1000;

// A fast handler on line 0 (IP2): lowers the line, as a device acknowledges its interrupt.
struct line_seen {
    std::atomic<int> calls{0};
    trapframe *frame = nullptr;
    uint32_t frame_pc = 0;
};
line_seen line0;

void line0_handler(void *arg)
{
    auto *seen = static_cast<line_seen *>(arg);
    seen->calls++;
    seen->frame = mips_get_trapframe(arg);
    hw::set_interrupt_line(hw::cpu_index(), IP2, false);
}

void threaded_handler(void *) {}

// A booted CPU 0 running kernel code: its record and thread, the kernel's exception entry, a
// fast handler on line 0.
void boot_cpu0()
{
    cpus[0].~kernel_cpu();
    new (&cpus[0]) test::kernel_cpu{};
    cpus[0].install();
    hw::set_exception_entry(MipsException);
    for (intrhand &e : intr_handlers) {
        e.event = nullptr;
        e.handler = nullptr;
        e.arg = nullptr;
    }
    for (uint32_t &c : intrcnt) {
        c = 0;
    }
    line0.calls = 0;
    void *cookie = nullptr;
    ASSERT_EQ(inthand_add("line0", 0, line0_handler, &line0, INTR_TYPE_MISC | INTR_FAST, &cookie),
              0);
}

TEST(Interrupt, RaisedInsideASpinLockSectionIsTakenAtItsEnd)
{
    hwtest::run_on_machine(1, [] {
        boot_cpu0();
        setsr(hw::SR_INT_MASK | hw::SR_IE);
        spinlock_enter();
        spinlock_enter();
        hw::set_interrupt_line(0, IP2, true);
        for (int i = 0; i < 100; i++) {
            hw::spin_wait();
        }
        spinlock_exit();
        EXPECT_EQ(line0.calls, 0) << "taken before the last section ended";
        spinlock_exit();
        EXPECT_EQ(line0.calls, 1);
        EXPECT_EQ(intrcnt[2], 1u) << "line 0 counts as \"uart\"";
        EXPECT_EQ(cpus[0].pc.pc_cnt.v_intr, 1u);
        EXPECT_EQ(cpus[0].td.td_intr_nesting_level, 0);
        // The interrupted Status came back: enabled, all lines unmasked, no exception level.
        EXPECT_EQ(getsr(), hw::SR_INT_MASK | hw::SR_IE);
        ASSERT_NE(line0.frame, nullptr);
        setsr(0);
    });
}

TEST(Interrupt, TimerComesAtCompareAndIsAcknowledged)
{
    hwtest::run_on_machine(1, [] {
        boot_cpu0();
        setsr(hw::SR_IM7 | hw::SR_IE);
        for (uint32_t delta : {5000u, 50'000'000u}) {
            uint32_t compare = hw::mfc0(hw::CP0_COUNT) + delta;
            hw::mtc0(hw::CP0_COMPARE, compare);
            EXPECT_EQ(hw::mfc0(hw::CP0_CAUSE) & hw::CR_IP7, 0u);
            uint64_t before = hw::clock_now();
            cpu_idle();
            uint32_t count = hw::mfc0(hw::CP0_COUNT);
            EXPECT_GE(hw::clock_now() - before, delta - 200);
            EXPECT_GE(static_cast<int32_t>(count - compare), 0);
            EXPECT_LT(count - compare, 2000u) << "the interrupt came late";
            EXPECT_EQ(hw::mfc0(hw::CP0_CAUSE) & hw::CR_IP7, 0u) << "not acknowledged";
        }
        EXPECT_EQ(cpus[0].pc.pc_cnt.v_intr, 2u);
        EXPECT_EQ(line0.calls, 0);
        setsr(0);
    });
}

TEST(Interrupt, StrayLineIsReportedAndCounted)
{
    hwtest::run_on_machine(1, [] {
        boot_cpu0();
        test::console_capture out;
        trapframe frame{};
        frame.sr = hw::SR_IE | LINE2 | LINE0;
        frame.cause = LINE2;
        setsr(0);
        mips_interrupt(&frame);
        EXPECT_NE(out.text.find("mips_handle_this_interrupt:core 0 stray interrupt 2 0x"),
                  std::string::npos)
            << out.text;
        EXPECT_EQ(intrcnt[4], 1u) << "line 2 counts as \"stray\"";
        EXPECT_EQ(line0.calls, 0);
    });
}

TEST(Interrupt, FrameWithInterruptsDisabledIsIgnored)
{
    hwtest::run_on_machine(1, [] {
        boot_cpu0();
        test::console_capture out;
        trapframe frame{};
        frame.sr = LINE0;
        frame.cause = LINE0;
        mips_interrupt(&frame);
        EXPECT_EQ(out.text, "mips_interrupt: coming with SR_INT_ENAB off\n");
        EXPECT_EQ(line0.calls, 0);
        EXPECT_EQ(cpus[0].pc.pc_cnt.v_intr, 0u);
    });
}

TEST(Interrupt, SoftwareInterruptZeroIsClearedAndCounted)
{
    hwtest::run_on_machine(1, [] {
        boot_cpu0();
        setsr(0x100 | hw::SR_IE);
        setsoftintr0();
        EXPECT_EQ(hw::mfc0(hw::CP0_CAUSE) & 0x100, 0u);
        EXPECT_EQ(cpus[0].pc.pc_cnt.v_soft, 1u);
        setsr(0);
    });
}

TEST(Interrupt, DispatchGoesByLineAndThreadedHandlersGoThroughTheEvent)
{
    hwtest::run_on_machine(1, [] {
        boot_cpu0();
        EXPECT_EQ(intr_handlers[0].handler, line0_handler);
        EXPECT_EQ(intr_handlers[0].arg, &line0);
        EXPECT_EQ(intr_handlers[0].cntp, &intrcnt[2]);
        static line_seen line2;
        line2.calls = 0;
        ASSERT_EQ(
            inthand_add("line2", 2, line0_handler, &line2, INTR_TYPE_NET | INTR_FAST, nullptr), 0);
        // Only the pending line's handler runs.
        trapframe frame{};
        frame.sr = hw::SR_IE | hw::SR_INT_MASK;
        frame.cause = LINE2;
        EXPECT_EQ(mips_handle_interrupts(LINE2, &frame), LINE2);
        EXPECT_EQ(line2.calls, 1);
        EXPECT_EQ(line0.calls, 0);
        EXPECT_EQ(line2.frame, &frame);
        EXPECT_EQ(mips_handle_interrupts(LINE0 | LINE2, &frame), LINE0 | LINE2);
        EXPECT_EQ(line0.calls, 1);
        EXPECT_EQ(line2.calls, 2);
        EXPECT_EQ(intrcnt[2], 1u);
        EXPECT_EQ(intrcnt[4], 2u);

        // Threaded handlers need the scheduler: see the interrupt-thread tests.

        // Lines 3 to 5 have no counter.
        ASSERT_EQ(
            inthand_add("line4", 4, threaded_handler, nullptr, INTR_TYPE_MISC | INTR_FAST, nullptr),
            0);
        EXPECT_EQ(intr_handlers[4].cntp, nullptr);
        EXPECT_EQ(mips_handle_interrupts(0x4000, &frame), 0x4000u);
    });
}

// CPU 1 sends CPU 0 an IPI through the board's mailbox hook.
TEST(Interrupt, InterProcessorInterruptIsAcknowledgedAndCounted)
{
    hwtest::run_on_machine(2, [] {
        boot_cpu0();
        EXPECT_EQ(smp_get_active_cpumask(), 0x3u);
        hw::csr_write64(hw::ciu_int_en0(0 * 2 + 1), hw::CIU_SUM0_MBOX);
        setsr(LINE1 | hw::SR_IE);
        ASSERT_TRUE(hw::cpu_start(
            1, [](void *) { mips_ipi_send(0, 0x4); }, nullptr));
        while (intrcnt[3] == 0) {
            hw::spin_wait();
        }
        EXPECT_EQ(intrcnt[3], 1u);
        EXPECT_EQ(hw::csr_read64(hw::ciu_mbox_clr(0)), 0u) << "the mailbox was not cleared";
        EXPECT_EQ(hw::mfc0(hw::CP0_CAUSE) & LINE1, 0u);
        setsr(0);
    });
}

TEST(Interrupt, AttachErrorsLeaveTheLineAlone)
{
    hwtest::run_on_machine(1, [] {
        boot_cpu0();
        EXPECT_NE(inthand_add(nullptr, 0, threaded_handler, nullptr, INTR_TYPE_MISC, nullptr), 0);
        EXPECT_EQ(intr_handlers[0].handler, line0_handler);
        EXPECT_NE(inthand_add("x", 16, threaded_handler, nullptr, INTR_TYPE_MISC, nullptr), 0);
    });
}

} // namespace
} // namespace torva
