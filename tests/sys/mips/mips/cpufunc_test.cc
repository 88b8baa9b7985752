#include <gtest/gtest.h>

#include "hw/clock.h"
#include "hw/cp0.h"
#include "hw/machine_fixture.h"
#include "hw/memory.h"
#include "kernel_cpu.h"
#include "sys/kern/subr_param.h"
#include "sys/mips/mips/cpufunc.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/tlb.h"
#include "sys/sys/edge.h"
#include "sys/sys/timetc.h"

namespace torva {
namespace {

// The system's error numbers (the host's errno macros hide the kernel's names in tests).
constexpr int K_EFAULT = 14;
constexpr int K_EINVAL = 22;

test::kernel_cpu cpu0;

uint32_t status()
{
    return hw::mfc0(hw::CP0_STATUS);
}

TEST(SpinlockSection, NestedSectionsDisableOnceAndRestoreThePriorState)
{
    hwtest::run_on_machine(1, [] {
        cpu0.install();
        for (uint32_t before : {0u, 1u}) {
            restoreintr(before);
            spinlock_enter();
            EXPECT_EQ(status() & hw::SR_IE, 0u);
            spinlock_enter();
            spinlock_enter();
            EXPECT_EQ(cpu0.td.td_md.md_spinlock_count, 3);
            EXPECT_EQ(cpu0.td.td_critnest, 3);
            spinlock_exit();
            spinlock_exit();
            EXPECT_EQ(status() & hw::SR_IE, 0u) << "an inner exit must keep interrupts off";
            // Something inside enabled interrupts; the last exit still restores the first state.
            enableintr();
            spinlock_exit();
            EXPECT_EQ(status() & hw::SR_IE, before);
            EXPECT_EQ(cpu0.td.td_md.md_spinlock_count, 0);
            EXPECT_EQ(cpu0.td.td_critnest, 0);
        }
    });
}

// Counts the writes of Status that the interrupt-enable operations make, by watching the
// interrupts a write takes: a pending software interrupt is taken by every write that leaves
// it enabled.
int soft_taken;
void count_soft_entry()
{
    soft_taken++;
    hw::mtc0(hw::CP0_CAUSE, hw::mfc0(hw::CP0_CAUSE) & ~0x100u);
}

TEST(InterruptEnable, OperationsReturnThePreviousBitAndTouchOnlyIe)
{
    hwtest::run_on_machine(1, [] {
        cpu0.install();
        setsr(0xff00);
        EXPECT_EQ(enableintr(), 0u);
        EXPECT_EQ(enableintr(), 1u);
        EXPECT_EQ(status(), 0xff01u);
        EXPECT_EQ(disableintr(), 1u);
        EXPECT_EQ(disableintr(), 0u);
        EXPECT_EQ(status(), 0xff00u);
        restoreintr(1);
        EXPECT_EQ(status(), 0xff01u);
        restoreintr(0);
        EXPECT_EQ(status(), 0xff00u);

        // restoreintr(1) with interrupts already on writes nothing: a pending interrupt that a
        // write of Status would take stays pending (the entry lowers the mask, not IE).
        hw::set_exception_entry(count_soft_entry);
        soft_taken = 0;
        setsr(hw::SR_IE | 0x100 | hw::SR_EXL); // EXL holds it back
        hw::mtc0(hw::CP0_CAUSE, 0x100);
        restoreintr(1);
        EXPECT_EQ(status(), hw::SR_IE | 0x100u | hw::SR_EXL);
        EXPECT_EQ(soft_taken, 0);
        hw::mtc0(hw::CP0_CAUSE, 0);
        setsr(0);
    });
}

TEST(InterruptMask, SetBitsBlockLinesAndOtherBitsStay)
{
    struct mask_case {
        uint32_t mask;
        uint32_t want_im;
    };
    static constexpr mask_case cases[] = {
        {0xff00, 0x0000}, {0x0000, 0xff00},     {0x8000, 0x7f00},
        {0x0100, 0xfe00}, {0xffffffff, 0x0000}, // bits outside the mask field are ignored
    };
    hwtest::run_on_machine(1, [] {
        for (const mask_case &c : cases) {
            setsr(hw::SR_BEV | 0x5500);
            uint32_t sr = set_intr_mask(c.mask);
            EXPECT_EQ(sr, hw::SR_BEV | c.want_im) << std::hex << c.mask;
            EXPECT_EQ(status(), sr);
            EXPECT_EQ(get_intr_mask(), c.want_im);
        }
    });
}

TEST(SoftInterrupt, SetAndClearReturnTheNewCause)
{
    hwtest::run_on_machine(1, [] {
        EXPECT_EQ(setsoftintr0() & 0x300, 0x100u);
        EXPECT_EQ(setsoftintr1() & 0x300, 0x300u);
        EXPECT_EQ(clearsoftintr0() & 0x300, 0x200u);
        EXPECT_EQ(clearsoftintr1() & 0x300, 0x000u);
    });
}

TEST(WatchRegisters, ThreadAndCpuForms)
{
    hwtest::run_on_machine(1, [] {
        cpu0.install();
        dbreg r{};
        r.dr[2] = 0x00000001;
        r.dr[3] = 0x00400008;
        r.dr[4] = 0x00ff0000;
        set_dbregs(&cpu0.td, &r);
        EXPECT_EQ(cpu0.td_pcb.pcb_watchlo, 0x0000000100400008u);
        EXPECT_EQ(cpu0.td_pcb.pcb_watchhi, 0x00ff0000u);
        EXPECT_EQ(cpu0.td_pcb.pcb_watch_flag & PCB_WATCH_ARMED, PCB_WATCH_ARMED);
        dbreg back{};
        fill_dbregs(&cpu0.td, &back);
        EXPECT_EQ(back.dr[2], 1u);
        EXPECT_EQ(back.dr[3], 0x00400008u);
        EXPECT_EQ(back.dr[4], 0x00ff0000u);

        set_dbregs(nullptr, &r); // to watch pair 1 of this CPU
        dbreg hwregs{};
        hwregs.dr[2] = 0xdead;
        fill_dbregs(nullptr, &hwregs);
        EXPECT_EQ(hwregs.dr[2], 0u);
        EXPECT_EQ(hwregs.dr[3], 0x00400008u);
        EXPECT_EQ(hwregs.dr[4] & 0x00ff0000u, 0x00ff0000u);
        reset_dbregs();
        fill_dbregs(nullptr, &hwregs);
        EXPECT_EQ(hwregs.dr[3], 0u);
        EXPECT_EQ(hwregs.dr[4] & 0x40ff0ff8u, 0u);
    });
}

TEST(Idle, WaitReturnsAfterTheInterruptAndRefusesDisabledInterrupts)
{
    hwtest::run_on_machine(1, [] {
        hw::set_exception_entry(count_soft_entry);
        soft_taken = 0;
        setsr(hw::SR_IE | hw::SR_IM7);
        hw::mtc0(hw::CP0_COMPARE, hw::mfc0(hw::CP0_COUNT) + 100000);
        // The timer interrupt ends the wait; this entry does not acknowledge it, so mask it.
        hw::set_exception_entry(
            [] { hw::mtc0(hw::CP0_STATUS, hw::mfc0(hw::CP0_STATUS) & ~hw::SR_IM7); });
        cpu_idle();
        EXPECT_NE(hw::mfc0(hw::CP0_CAUSE) & hw::CR_IP7, 0u);
        setsr(0);
    });
    EXPECT_DEATH(hwtest::run_on_machine(1, [] { cpu_idle(); }), "ints disabled in idleproc!");
}

// A user page for the performance-counter read: virtual 0x00400000 on DRAM page 0x100000.
constexpr uint32_t USER_VA = 0x00400000;
constexpr uint64_t USER_PA = 0x00100000;

void map_user_page()
{
    tlb_record e{0, USER_VA, static_cast<uint32_t>(USER_PA >> 6) | 0x1e,
                 static_cast<uint32_t>((USER_PA + 4096) >> 6) | 0x1e};
    R4K_TLBWriteIndexed(20, &e);
}

int perfcntr(int32_t op, int64_t arg)
{
    trapframe frame{};
    frame.a0 = op;
    frame.a1 = arg;
    return rm7k_perfcntr(&frame);
}

TEST(PerfCounter, SelectChecksTheArgument)
{
    hwtest::run_on_machine(1, [] {
        cpu0.install();
        test::console_capture out;
        struct select_case {
            int64_t arg;
            int want;
        };
        static constexpr select_case cases[] = {
            {0x000, 0},        {0x01d, 0},        {0x71d, 0},     {0x01e, K_EINVAL},
            {0x0ff, K_EINVAL}, {0x800, K_EINVAL}, {-1, K_EINVAL}, {0x100000000, K_EINVAL},
        };
        for (const select_case &c : cases) {
            EXPECT_EQ(perfcntr(1, c.arg), c.want) << std::hex << c.arg;
        }
        EXPECT_EQ(perfcnt_select[0], 0x71du);
        EXPECT_EQ(perfcntr(3, 0), -1);
    });
}

TEST(PerfCounter, ReadCopiesOutTheWholeSixtyFourBitCounter)
{
    hwtest::run_on_machine(1, [] {
        cpu0.install();
        map_user_page();
        test::console_capture out;
        perfcnt_count[0][0] = 0x80000005; // low word
        perfcnt_count[0][1] = 0x00000003; // high word
        EXPECT_EQ(perfcntr(2, USER_VA + 8), 0);
        be64 value{};
        __builtin_memcpy(&value, static_cast<char *>(hw::phys_to_host(USER_PA)) + 8, 8);
        EXPECT_EQ(value.get(), 0x0000000380000005ull);
        EXPECT_EQ(perfcntr(2, 0x7ffffffc), K_EFAULT);
        EXPECT_EQ(perfcntr(2, 0x80000000), K_EFAULT);
    });
}

uint32_t model_count(struct timecounter *)
{
    return static_cast<uint32_t>(hw::clock_now());
}

TEST(PerfCounter, MessagesAreRateLimited)
{
    hwtest::run_on_machine(1, [] {
        cpu0.install();
        // Uptime comes from the timecounters: one over the model clock, wound up by hand.
        hz = 1000;
        static struct timecounter model = {model_count, nullptr, 0xFFFFFFFFu, hw::clock_hz(),
                                           "model", 1000, nullptr, nullptr, {}};
        tc_init(&model);
        hw::clock_advance(hw::clock_hz() / 2);
        tc_windup();
        test::console_capture out;
        for (int i = 0; i < 50; i++) {
            perfcntr(1, 0x10);
            perfcntr(7, 0);
        }
        EXPECT_EQ(test::count_of(out.text, "perfcnt select 10, thread "), 1u) << out.text;
        EXPECT_EQ(test::count_of(out.text, "perfcnt error"), 0u) << out.text;
        hw::clock_advance(hw::clock_hz() / 2);
        tc_windup();
        hw::clock_advance(hw::clock_hz() / 2 + hw::clock_hz() / 1000);
        tc_windup();
        perfcntr(7, 0);
        EXPECT_EQ(test::count_of(out.text, "perfcnt error 7\n"), 1u) << out.text;
        // The requests themselves were all served.
        EXPECT_EQ(perfcnt_select[0], 0x10u);
    });
}

TEST(Misc, ConfigurationAndSysarch)
{
    hwtest::run_on_machine(1, [] {
        EXPECT_EQ(mips_cp0_config1_read(), hw::mfc0(hw::CP0_CONFIG, 1));
        EXPECT_EQ(mips_cp0_config2_read(), hw::mfc0(hw::CP0_CONFIG, 2));
        EXPECT_EQ(mips_cp0_config4_read(), hw::mfc0(hw::CP0_CONFIG, 4));
        EXPECT_EQ(sysarch(nullptr, nullptr), 78);
        mips_init_tlb(5, hw::tlb_size());
        EXPECT_EQ(R4K_GetWIRED(), 5u);
    });
}

TEST(Halt, StopsTheWatchdogAndResetsTheBoard)
{
    EXPECT_EXIT(hwtest::run_on_machine(1,
                                       [] {
                                           cpu0.install();
                                           cpu_halt();
                                       }),
                testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace torva
