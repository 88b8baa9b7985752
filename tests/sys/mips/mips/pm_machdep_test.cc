// Machine contexts, the return from a signal handler and the register sets, on a thread whose
// frame the test fills: what crosses between 64-bit frame words and 32-bit user words, what is
// refused, and that the Status word never comes from the user's side.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hw/cp0.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/pm_machdep.h"
#include "sys/sys/errno.h"
#include "sys/sys/proc.h"
#include "sys/sys/signalvar.h"
#include "tests/sys/kern/kern_sysctl_test.h"
#include "tests/sys/mips/mips/kernel_cpu.h"

namespace torva {
namespace {

using sctest::VA_RW;

// A user-mode Status with interrupts on, as a thread's frame holds it.
constexpr int64_t USER_STATUS = 0x408000f3;
// What a forged context would like Status to become: coprocessor 0 usable, kernel mode, the
// exception and error levels cleared, interrupts off.
constexpr uint32_t EVIL_STATUS = hw::SR_CU0 | 0x10000000u;

trapframe frame;

// The test thread with a frame of recognisable values (high halves set, to see truncation) and
// an empty mask.
thread *setup()
{
    thread *td = sctest::td();
    proc *p = td->td_proc;
    mtx_init(&sched_lock, "sched lock", nullptr, MTX_SPIN | MTX_RECURSE);
    mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
    p->p_state = PRS_NORMAL;
    p->p_threads = td;
    auto *w = reinterpret_cast<int64_t *>(&frame);
    for (size_t i = 0; i < TRAPFRAME_WORDS; i++) {
        w[i] = static_cast<int64_t>(0x1111111100000000ull) + static_cast<int64_t>(i);
    }
    frame.zero = 0;
    frame.sr = USER_STATUS;
    td->td_frame = &frame;
    td->td_md.md_flags = 0;
    SIGEMPTYSET(td->td_sigmask);
    SIGEMPTYSET(td->td_siglist);
    return td;
}

// Every word of a context that is not a register: unused slots and spares, as a forger fills them.
void fill_unused(mcontext_t &mc, uint32_t v)
{
    mc.mc_unused0 = v;
    mc.mc_unused1 = v;
    for (be32 &s : mc.mc_spare) {
        s = v;
    }
}

TEST(MachineContext, LengthOtherThan320IsRefusedAndChangesNothing)
{
    sctest::run([] {
        thread *td = setup();
        mcontext_t mc{};
        for (int i = 0; i < 32; i++) {
            mc.mc_regs[i] = 0x80000000u + static_cast<uint32_t>(i);
        }
        mc.mc_pc = 0x00400100;
        mc.mc_fpused = 1;
        for (uint32_t len : {316u, 0u, 321u, 0x40000140u}) {
            mc.mc_len = len;
            trapframe before = frame;
            int before_flags = td->td_md.md_flags;
            EXPECT_EQ(set_mcontext(td, &mc), EINVAL) << len;
            EXPECT_EQ(std::memcmp(&before, &frame, sizeof(frame)), 0) << len;
            EXPECT_EQ(td->td_md.md_flags, before_flags) << len;
        }
    });
}

TEST(MachineContext, SetSignExtendsKeepsStatusAndZeroAndReportsSuccess)
{
    sctest::run([] {
        thread *td = setup();
        mcontext_t mc{};
        for (int i = 0; i < 32; i++) {
            mc.mc_regs[i] = 0x80000000u + static_cast<uint32_t>(i);
        }
        mc.mc_regs[0] = UCONTEXT_MAGIC;
        mc.mc_pc = 0x00400100;
        mc.mc_mullo = 0xfffffffe;
        mc.mc_mulhi = 0x7fffffff;
        mc.mc_badvaddr = 0x80001000;
        mc.mc_fpused = 0xffffffff; // only bit 0 means anything
        for (int i = 0; i < 33; i++) {
            mc.mc_fpregs[i] = 0xc0000000u + static_cast<uint32_t>(i);
        }
        mc.mc_len = MCONTEXT_LEN;
        fill_unused(mc, EVIL_STATUS);
        ASSERT_EQ(set_mcontext(td, &mc), 0);
        EXPECT_EQ(frame.sr, USER_STATUS);
        EXPECT_EQ(frame.zero, 0);
        EXPECT_EQ(frame.ast, static_cast<int64_t>(static_cast<int32_t>(0x80000001u)));
        EXPECT_EQ(frame.v0, 0) << "the call that restores the context returns success";
        EXPECT_EQ(frame.a3, 0);
        EXPECT_EQ(frame.ra, static_cast<int64_t>(static_cast<int32_t>(0x8000001fu)));
        EXPECT_EQ(frame.pc, 0x00400100);
        EXPECT_EQ(frame.mullo, -2);
        EXPECT_EQ(frame.mulhi, 0x7fffffff);
        EXPECT_EQ(frame.badvaddr, static_cast<int64_t>(static_cast<int32_t>(0x80001000u)));
        EXPECT_EQ(td->td_md.md_flags, MDTD_FPUSED);
        EXPECT_EQ(frame.f[5], static_cast<int64_t>(static_cast<int32_t>(0xc0000005u)));
        EXPECT_EQ(frame.fsr, static_cast<int64_t>(static_cast<int32_t>(0xc0000020u)));

        // And back: what get_mcontext reports is what was set.
        mcontext_t out{};
        ASSERT_EQ(get_mcontext(td, &out, 0), 0);
        EXPECT_EQ(out.mc_len, MCONTEXT_LEN);
        EXPECT_EQ(out.mc_regs[0], 0u);
        EXPECT_EQ(out.mc_regs[2], 0u) << "v0";
        EXPECT_EQ(out.mc_regs[31], 0x8000001fu);
        EXPECT_EQ(out.mc_pc, 0x00400100u);
        EXPECT_EQ(out.mc_fpused, 1u);
        EXPECT_EQ(out.mc_fpregs[32], 0xc0000020u);
        EXPECT_EQ(out.mc_onstack, 0u);
    });
}

// Writes a signal frame's user context at VA_RW as sendsig would have left it.
ucontext_t *user_context()
{
    auto *uc = reinterpret_cast<ucontext_t *>(sctest::user(VA_RW));
    std::memset(sctest::user(VA_RW), 0, UCONTEXT_COPY_LEN);
    mcontext_t &mc = uc->uc_mcontext;
    mc.mc_regs[0] = UCONTEXT_MAGIC;
    for (int i = 1; i < 32; i++) {
        mc.mc_regs[i] = 0xa0000000u + static_cast<uint32_t>(i);
    }
    mc.mc_pc = 0x00400200;
    mc.mc_len = MCONTEXT_LEN;
    return uc;
}

TEST(SignalReturn, RestoresRegistersAndTheMaskButNeverStatus)
{
    sctest::run([] {
        thread *td = setup();
        ucontext_t *uc = user_context();
        fill_unused(uc->uc_mcontext, EVIL_STATUS);
        auto *after = reinterpret_cast<be32 *>(sctest::user(VA_RW + sizeof(ucontext_t)));
        for (int i = 0; i < 5; i++) {
            after[i] = EVIL_STATUS;
        }
        uc->uc_mcontext.mc_fpused = 1;
        uc->uc_mcontext.mc_fpregs[0] = 0xffffffff;
        for (be32 &w : uc->uc_sigmask.bits) {
            w = 0xffffffff;
        }
        sigreturn_args a{reinterpret_cast<const ucontext_t *>(uintptr_t{VA_RW})};
        ASSERT_EQ(sigreturn(td, &a), EJUSTRETURN);
        EXPECT_EQ(frame.sr, USER_STATUS);
        EXPECT_EQ(frame.zero, 0);
        EXPECT_EQ(frame.sp, static_cast<int64_t>(static_cast<int32_t>(0xa000001du)));
        EXPECT_EQ(frame.pc, 0x00400200);
        EXPECT_EQ(frame.f[0], -1);
        EXPECT_EQ(td->td_sigmask.__bits[0], ~SIG_CANTMASK_WORD0)
            << "SIGKILL and SIGSTOP are never blocked";
        EXPECT_EQ(td->td_sigmask.__bits[3], 0xffffffffu);
    });
}

TEST(SignalReturn, ContextWithoutTheMagicIsRefusedWithRateLimitedLines)
{
    sctest::run([] {
        thread *td = setup();
        ucontext_t *uc = user_context();
        uc->uc_mcontext.mc_regs[0] = 0; // the handler changed slot 0
        sigreturn_args a{reinterpret_cast<const ucontext_t *>(uintptr_t{VA_RW})};
        test::console_capture console;
        trapframe before = frame;
        sigset_t mask = td->td_sigmask;
        EXPECT_EQ(sigreturn(td, &a), EINVAL);
        EXPECT_EQ(sigreturn(td, &a), EINVAL); // at once again: not printed again
        EXPECT_EQ(std::memcmp(&before, &frame, sizeof(frame)), 0);
        EXPECT_TRUE(SIGSETEQ(mask, td->td_sigmask));
        EXPECT_EQ(test::count_of(console.text, "sigreturn: pid "), 1u) << console.text;
        EXPECT_NE(console.text.find("  new sp a000001d ra a000001f pc 400200 z 0\n"),
                  std::string::npos)
            << console.text;

        sigreturn_args bad{reinterpret_cast<const ucontext_t *>(uintptr_t{sctest::VA_BAD})};
        EXPECT_EQ(sigreturn(td, &bad), EFAULT);
    });
}

TEST(RegisterSets, StatusAndZeroStayTheFramesAndValuesAreSignExtended)
{
    sctest::run([] {
        thread *td = setup();
        reg r{};
        ASSERT_EQ(fill_regs(td, &r), 0);
        EXPECT_EQ(r.r_regs[29], 29u) << "low halves";
        EXPECT_EQ(r.r_regs[32], static_cast<uint32_t>(USER_STATUS));
        for (int i = 0; i < 40; i++) {
            r.r_regs[i] = 0x90000000u + static_cast<uint32_t>(i);
        }
        r.r_regs[32] = EVIL_STATUS;
        ASSERT_EQ(set_regs(td, &r), 0);
        EXPECT_EQ(frame.sr, USER_STATUS);
        EXPECT_EQ(frame.zero, 0);
        EXPECT_EQ(frame.pc, static_cast<int64_t>(static_cast<int32_t>(0x90000025u)));
        EXPECT_EQ(frame.dummy, static_cast<int64_t>(static_cast<int32_t>(0x90000027u)));

        fpreg fr{};
        for (int i = 0; i < 34; i++) {
            fr.r_regs[i] = 0xf0000000u + static_cast<uint32_t>(i);
        }
        ASSERT_EQ(set_fpregs(td, &fr), 0);
        EXPECT_EQ(frame.f[31], static_cast<int64_t>(static_cast<int32_t>(0xf000001fu)));
        EXPECT_EQ(frame.fsr, static_cast<int64_t>(static_cast<int32_t>(0xf0000020u)));
        fpreg back{};
        ASSERT_EQ(fill_fpregs(td, &back), 0);
        EXPECT_EQ(std::memcmp(&back, &fr, 33 * 4), 0);
        EXPECT_EQ(frame.sr, USER_STATUS);
    });
}

TEST(RegisterCopies, LowHalvesOutSignExtendedIn)
{
    const int64_t wide[] = {0, -1, 0x7fffffff, static_cast<int64_t>(0x123456789abcdef0ull),
                            static_cast<int64_t>(0xffffffff80000000ull)};
    int32_t narrow[5];
    mips64_reg_mcopy64to32(wide, narrow, 5);
    const int32_t want_narrow[] = {0, -1, 0x7fffffff, static_cast<int32_t>(0x9abcdef0u),
                                   INT32_MIN};
    EXPECT_EQ(std::memcmp(narrow, want_narrow, sizeof(narrow)), 0);
    int64_t back[5];
    mips64_reg_mcopy32to64(narrow, back, 5);
    const int64_t want_back[] = {0, -1, 0x7fffffff, static_cast<int64_t>(0xffffffff9abcdef0ull),
                                 INT32_MIN};
    EXPECT_EQ(std::memcmp(back, want_back, sizeof(back)), 0);
}

TEST(SignalInformation, FillsSixtyFourBytesOnly)
{
    siginfo_t si;
    std::memset(&si, 0xee, sizeof(si));
    cpu_thread_siginfo(SIGSEGV, 2, &si);
    EXPECT_EQ(si.signo, 11u);
    EXPECT_EQ(si.code, 2u);
    EXPECT_EQ(si.addr, 0u);
    EXPECT_EQ(si.spare[7], 0u);
    EXPECT_EQ(si.spare[8], 0xeeeeeeeeu) << "bytes 64 to 71 are not the information's";
}

} // namespace
} // namespace torva
