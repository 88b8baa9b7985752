// The context switch's wired stack mappings, and the user register set-up of new threads.
#include <gtest/gtest.h>

#include <atomic>

#include "hw/cp0.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/tlb.h"
#include "sys/mips/mips/vm_machdep.h"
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
