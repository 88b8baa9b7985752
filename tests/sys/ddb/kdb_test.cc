// The debugger's entry with a back end of the test's own: its selection, the entry on a trap and
// on request (through the break instruction), the thread and control block it examines, and the
// recovery point that a failed memory access returns to.
#include <gtest/gtest.h>

#include <string>

#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/support.h"
#include "sys/mips/mips/trap.h"
#include "sys/sys/errno.h"
#include "sys/sys/kdb.h"
#include "sys/sys/proc.h"
#include "tests/sys/vm/vm_test_util.h"

namespace torva {
namespace {

// What the back end saw when it ran.
struct seen_state {
    int calls = 0;
    int type = -1;
    int active = 0;
    trapframe *frame = nullptr;
    thread *td = nullptr;
    pcb *ctx = nullptr;
    int64_t ctx_pc = 0;
    int nested = -1;
    bool resumed = false;
    bool passed_failed_peek = false;
} seen;

int test_init()
{
    return 1;
}

void test_trace()
{
    printf("test trace\n");
}

int test_trap(int type, int code)
{
    (void)code;
    seen.calls++;
    seen.type = type;
    seen.active = kdb_active;
    seen.frame = kdb_frame;
    seen.td = kdb_thread;
    seen.ctx = kdb_thrctx;
    seen.ctx_pc = kdb_thrctx->pcb_regs.pc;
    trapframe again{};
    seen.nested = kdb_trap(T_BREAK, 0, &again);

    // A read of an address nothing maps resumes at the recovery point.
    kdb_jmp_buf jb;
    kdb_jmp_buf *prev = kdb_jmpbuf(&jb);
    if (kdb_setjmp(&jb) == 0) {
        (void)kdbpeek(0xc0001000);
        seen.passed_failed_peek = true;
    } else {
        seen.resumed = true;
    }
    EXPECT_EQ(kdb_jmpbuf(prev), &jb);
    return 1;
}

} // namespace
} // namespace torva

// A back end that can never be used.
KDB_BACKEND(unusable, nullptr, nullptr, nullptr);
KDB_BACKEND(test, torva::test_init, torva::test_trace, torva::test_trap);

namespace torva {
namespace {

TEST(Kdb, InitSelectsTheUsableBackEndAndListsIt)
{
    vmtest::run(1, [] {
        ktest::console_capture cap;
        kdb_init();
        EXPECT_EQ(cap.text, "KDB: debugger backends: test\nKDB: current backend: test\n");
        ASSERT_NE(kdb_dbbe, nullptr);
        EXPECT_STREQ(kdb_dbbe->dbbe_name, "test");
        EXPECT_EQ(unusable_dbbe.dbbe_active, -1);
        EXPECT_EQ(kdb_dbbe_select("unusable"), EINVAL);
        EXPECT_EQ(kdb_dbbe_select("none"), EINVAL);
        EXPECT_EQ(kdb_dbbe, &test_dbbe);
        EXPECT_EQ(kdb_dbbe_select("test"), 0);
    });
}

TEST(Kdb, TrapRunsTheBackEndOnceWithItsStateAndARecoveryPoint)
{
    vmtest::run(1, [] {
        kdb_init();
        seen = {};
        trapframe frame{};
        frame.pc = 0x12345678;
        EXPECT_EQ(kdb_trap(T_BREAK, 0, &frame), 1);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.type, T_BREAK);
        EXPECT_EQ(seen.active, 1);
        EXPECT_EQ(seen.frame, &frame);
        EXPECT_EQ(seen.td, curthread);
        EXPECT_EQ(seen.ctx, &kdb_pcb) << "the entry's control block for the current thread";
        EXPECT_EQ(seen.ctx_pc, 0x12345678);
        EXPECT_EQ(seen.nested, 0) << "a trap while the debugger runs is not handled";
        EXPECT_TRUE(seen.resumed);
        EXPECT_FALSE(seen.passed_failed_peek);
        EXPECT_EQ(kdb_active, 0);
        EXPECT_EQ(kdb_frame, nullptr);
    });
}

TEST(Kdb, EnterGoesThroughTheBreakInstructionAndTrap)
{
    vmtest::run(1, [] {
        kdb_init();
        seen = {};
        ktest::console_capture cap;
        kdb_enter("test entry");
        EXPECT_EQ(cap.text, "KDB: enter: test entry\n");
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.type, T_BREAK);
        EXPECT_TRUE(seen.resumed);
        ktest::console_capture trace;
        kdb_backtrace();
        EXPECT_EQ(trace.text, "KDB: stack backtrace:\ntest trace\n");
    });
}

TEST(Kdb, ReenterAndFailedAccessesReturnWhenTheDebuggerIsNotActive)
{
    vmtest::run(1, [] {
        kdb_jmp_buf jb;
        kdb_jmp_buf *prev = kdb_jmpbuf(&jb);
        volatile bool jumped = false;
        if (kdb_setjmp(&jb) == 0) {
            kdb_reenter();
            EXPECT_EQ(kdbpeek(0xc0001000), 0u);
            kdbpoke(0xc0001000, 1);
        } else {
            jumped = true;
        }
        EXPECT_FALSE(jumped);
        kdb_jmpbuf(prev);
    });
}

TEST(Kdb, ThreadContextIsTheOwnBlockOfAThreadThatDoesNotRun)
{
    vmtest::run(1, [] {
        static pcb own{};
        static thread other{};
        other.td_pcb = &own;
        other.td_oncpu = NOCPU;
        other.td_state = TDS_CAN_RUN;
        EXPECT_EQ(kdb_thr_ctx(&other), &own);
        EXPECT_EQ(kdb_thr_select(nullptr), EINVAL);
        EXPECT_EQ(kdb_thr_select(&other), 0);
        EXPECT_EQ(kdb_thread, &other);
        EXPECT_EQ(kdb_thrctx, &own);
        EXPECT_EQ(kdb_thr_select(nullptr), EINVAL);
        EXPECT_EQ(kdb_thread, &other) << "the selection is kept";
    });
}

} // namespace
} // namespace torva
