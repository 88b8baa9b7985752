// The context switch's wired stack mappings, and the user register set-up of new threads.
#include <gtest/gtest.h>

#include <atomic>

#include "hw/cp0.h"
#include "hw/cp1.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/tlb.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/errno.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;

struct seen_slots {
    tlb_record slot[3];
    std::atomic<int> done{0};
};

TEST(ContextSwitch, WiresTheNewStackAndDropsAStaleCopy)
{
    schedtest::run(1, [] {
        static seen_slots seen;
        static unsigned stale_slot;
        thread *td = schedtest::make_thread(
            [](void *) {
                R4K_TLBRead(0, &seen.slot[0]);
                R4K_TLBRead(1, &seen.slot[1]);
                R4K_TLBRead(stale_slot, &seen.slot[2]);
                seen.done++;
                wakeup(&seen.done);
            },
            nullptr, -1, "stack");
        uint32_t base = td->td_kstack;
        ASSERT_GE(base, 0xc0000000u);
        ASSERT_EQ(base & 0x1fffu, 0u);
        ASSERT_NE(td->td_md.md_upte[0], 0u);
        // A stale copy of the stack's first pair in an ordinary slot (mapping the stack may have
        // left one there already), something else in 0 and 1.
        int at = R4K_TLBProbe(base | R4K_TLBGetPID());
        if (at < 0) {
            tlb_record stale{0, base, td->td_md.md_upte[0], td->td_md.md_upte[1]};
            R4K_TLBWriteIndexed(10, &stale);
            at = 10;
        }
        ASSERT_GE(at, 2);
        stale_slot = static_cast<unsigned>(at);
        tlb_record other{0, 0x00400000, 0, 0};
        R4K_TLBWriteIndexed(0, &other);
        schedtest::start(td);
        while (seen.done.load() == 0) {
            tsleep(&seen.done, 0, "wait", 1);
        }
        EXPECT_EQ(seen.slot[0].entryhi & ~0xffu, base);
        EXPECT_EQ(seen.slot[0].entrylo0, td->td_md.md_upte[0]);
        EXPECT_EQ(seen.slot[0].entrylo1, td->td_md.md_upte[1]);
        EXPECT_EQ(seen.slot[1].entryhi & ~0xffu, base + 0x2000);
        EXPECT_EQ(seen.slot[1].entrylo0, td->td_md.md_upte[2]);
        EXPECT_EQ(seen.slot[1].entrylo1, td->td_md.md_upte[3]);
        EXPECT_EQ(seen.slot[2].entryhi & ~0xffu, tlb_invalid_entryhi(stale_slot));
        EXPECT_EQ(seen.slot[2].entrylo0, 0u);
        // Back on thread0 (and through the idle thread), both on boot stacks: slots untouched.
        tlb_record now{};
        R4K_TLBRead(0, &now);
        EXPECT_EQ(now.entryhi & ~0xffu, base);
    });
}

// A thread that owns the floating-point unit gives it up when it is switched away: its registers
// and control/status word land in its frame, CU1 is cleared there, and the thread that ran in
// between found a unit with no owner and could load its own state without touching the first
// thread's frame.
TEST(ContextSwitch, SwitchingAwayFromTheFloatingPointOwnerSavesTheUnit)
{
    schedtest::run(1, [] {
        static trapframe other_state;
        static std::atomic<int> done{0};
        static thread *owner_seen;
        thread *self = curthread;
        ASSERT_NE(self->td_frame, nullptr);
        thread *td = schedtest::make_thread(
            [](void *) {
                owner_seen = PCPU_GET(fpcurthread);
                MipsSwitchFPState(nullptr, &other_state);
                done++;
                wakeup(&done);
            },
            nullptr, -1, "other");
        other_state = trapframe{};
        for (unsigned i = 0; i < hw::FPU_REGS; i++) {
            other_state.f[i] = 0x1000 + i;
        }
        other_state.fsr = 0x0003f803; // every cause bit, invalid enabled, and a rounding mode
        // Take the unit for this thread with values of its own.
        uint32_t sr = hw::mfc0(hw::CP0_STATUS);
        hw::mtc0(hw::CP0_STATUS, sr | hw::SR_CU1);
        for (unsigned i = 0; i < hw::FPU_REGS; i++) {
            hw::mtc1(i, 0x3f800000u + i);
        }
        hw::ctc1(hw::CP1_FCSR, 0x00800002);
        hw::mtc0(hw::CP0_STATUS, sr);
        self->td_frame->sr |= hw::SR_CU1;
        self->td_frame->f[5] = 0;
        PCPU_SET(fpcurthread, self);
        schedtest::start(td);
        while (done.load() == 0) {
            tsleep(&done, 0, "wait", 1);
        }
        EXPECT_EQ(owner_seen, nullptr);
        EXPECT_EQ(self->td_frame->sr & hw::SR_CU1, 0);
        EXPECT_EQ(self->td_frame->f[0], 0x3f800000);
        EXPECT_EQ(self->td_frame->f[5], 0x3f800005);
        EXPECT_EQ(self->td_frame->f[31], 0x3f80001f);
        EXPECT_EQ(self->td_frame->fsr, 0x00800002);
        // The unit now holds the other state, without the causes that would trap at once
        // (unimplemented operation, and invalid, which is enabled).
        sr = hw::mfc0(hw::CP0_STATUS);
        hw::mtc0(hw::CP0_STATUS, sr | hw::SR_CU1);
        EXPECT_EQ(hw::mfc1(7), 0x1007u);
        EXPECT_EQ(hw::cfc1(hw::CP1_FCSR), 0x0000f803u);
        hw::mtc0(hw::CP0_STATUS, sr);
    });
}

// A fork while the parent owns the unit copies the unit's state, not the parent's stale frame:
// the parent's registers go to its frame first and both frames come out alike, without CU1.
TEST(ContextSwitch, ForkCopiesTheParentsFloatingPointState)
{
    schedtest::run(1, [] {
        thread *self = curthread;
        thread *child = schedtest::make_thread([](void *) {}, nullptr, -1, "child");
        uint32_t sr = hw::mfc0(hw::CP0_STATUS);
        hw::mtc0(hw::CP0_STATUS, sr | hw::SR_CU1);
        hw::mtc1(3, 0x40490fdb);
        hw::ctc1(hw::CP1_FCSR, 0x00000002);
        hw::mtc0(hw::CP0_STATUS, sr);
        self->td_frame->f[3] = 0;
        self->td_frame->sr |= hw::SR_CU1;
        self->td_md.md_flags |= MDTD_FPUSED;
        PCPU_SET(fpcurthread, self);
        cpu_fork(self, nullptr, child, RFPROC);
        EXPECT_EQ(PCPU_GET(fpcurthread), nullptr);
        for (const thread *td : {self, child}) {
            EXPECT_EQ(td->td_frame->f[3], 0x40490fdb);
            EXPECT_EQ(td->td_frame->fsr, 2);
            EXPECT_EQ(td->td_frame->sr & hw::SR_CU1, 0);
        }
        EXPECT_EQ(child->td_md.md_flags & MDTD_FPUSED, MDTD_FPUSED);
        self->td_md.md_flags &= ~MDTD_FPUSED;
    });
}

TEST(ThreadSetup, UserThreadsNeverGetCoprocessorZero)
{
    pcb p{};
    thread td{};
    td.td_pcb = &p;
    td.td_frame = &p.pcb_regs;
    cpu_set_upcall_kse(&td, 0x00401000, 7, 0x7ffe0000, 0x10003);
    const trapframe *tf = td.td_frame;
    EXPECT_EQ(tf->sr & hw::SR_CU0, 0);
    EXPECT_EQ(static_cast<uint32_t>(tf->sr) & 0xff, 0xf3u); // user mode, interrupts on at eret
    EXPECT_EQ(static_cast<uint32_t>(tf->sr) & hw::SR_INT_MASK, idle_mask & hw::SR_INT_MASK);
    EXPECT_EQ(tf->pc, 0x00401000);
    EXPECT_EQ(tf->t9, 0x00401000);
    EXPECT_EQ(tf->a0, 7);
    EXPECT_EQ(tf->sp, 0x7ffeffd0); // (base + size) aligned down to 8, minus 48
    EXPECT_EQ(cpu_set_user_tls(&td, static_cast<int32_t>(0x80000000u)), EINVAL);
    EXPECT_EQ(cpu_set_user_tls(&td, 0x1234), 0);
    EXPECT_EQ(tf->dummy, 0x1234);
}

} // namespace
