// Exceptions taken in user mode, fed as the user-mode machine feeds them: a saved user frame
// whose Cause names the exception, handed to MipsUserException, with user pages in the TLB and
// in a process page table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hw/cp0.h"
#include "hw/cpu.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/version.h"
#include "sys/mips/mips/exception.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/pmap.h"
#include "sys/mips/mips/support.h"
#include "sys/mips/mips/trap.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/sysent.h"
#include "sys/sys/time.h"
#include "sys/vm/vm_map.h"
#include "tests/sys/kern/kern_sysctl_test.h"

namespace torva {
namespace {

using sctest::K_EFAULT;
using sctest::K_EINVAL;
using sctest::VA_BAD;
using sctest::VA_RO;
using sctest::VA_RW;

constexpr uint32_t SR_USER = hw::SR_KSU_USER | hw::SR_EXL;
constexpr uint32_t STACK = VA_RW + 0x1000; // the user stack pointer: the second page
constexpr uint32_t CODE = VA_RW + 0x800;   // user instructions

void put_be32(uint32_t va, uint32_t v)
{
    uint8_t *p = sctest::user(va);
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// A user frame for exception code at pc.
trapframe user_frame(int code, uint32_t pc)
{
    trapframe f{};
    f.sr = SR_USER;
    f.cause = code << 2;
    f.pc = static_cast<int32_t>(pc);
    f.sp = static_cast<int32_t>(STACK);
    return f;
}

void take(trapframe *f)
{
    MipsUserException(reinterpret_cast<int64_t *>(f));
}

ksegrp kg;
vmspace user_vm;
alignas(4096) uint32_t user_ptes[1024];
uint32_t *user_segtab[512];
char msgbuf_space[16384];

// The process and thread the exceptions come from: a group, a process lock, an address space
// whose page table maps nothing yet, and an empty message buffer.
void setup_process()
{
    kg = ksegrp{};
    sctest::cpu0.td.td_ksegrp = &kg;
    kg.kg_user_pri = sctest::cpu0.td.td_priority;
    mtx_init(&sctest::cpu0.p.p_mtx, "process lock", nullptr, MTX_DEF);
    std::memset(user_segtab, 0, sizeof(user_segtab));
    std::memset(user_ptes, 0, sizeof(user_ptes));
    user_vm.vm_pmap.pm_segtab = user_segtab;
    mtx_init(&user_vm.vm_pmap.pm_mtx, "pmap", nullptr, MTX_DEF);
    sctest::cpu0.p.p_vmspace = &user_vm;
    sctest::cpu0.p.p_siglist = 0;
    msgbufinit(msgbuf_space, sizeof(msgbuf_space));
    log_open = 1;
}

std::string message_buffer()
{
    static char buf[16384];
    int n = msgbuf_getbytes(msgbufp, buf, sizeof(buf));
    return std::string(buf, static_cast<size_t>(n > 0 ? n : 0));
}

bool signalled(int sig)
{
    return (sctest::cpu0.p.p_siglist & (1u << (sig - 1))) != 0;
}

int sigcode(int sig)
{
    return sctest::cpu0.p.p_sigcode[sig - 1];
}

// A system call installed for the tests: records its argument words and answers as told.
struct probe_state {
    int calls;
    uint32_t args[SYSCALL_MAXARGS];
    int error;
    int32_t rv0, rv1;
} probe;

int probe_call(thread *, const void *uap, int32_t *retval)
{
    probe.calls++;
    std::memcpy(probe.args, uap, sizeof(probe.args));
    if (probe.error == 0) {
        retval[0] = probe.rv0;
        retval[1] = probe.rv1;
    }
    return probe.error;
}

constexpr int PROBE_SLOT = 210;

// Runs body with the probe installed at PROBE_SLOT taking nargs arguments, and at 199.
void with_probe(int nargs, const std::function<void()> &body)
{
    struct sysent saved = sysent[PROBE_SLOT];
    struct sysent saved199 = sysent[199];
    sysent[PROBE_SLOT] = {nargs | SYF_MPSAFE, probe_call, {0, 0, 0, 0}};
    sysent[199] = {nargs | SYF_MPSAFE, probe_call, {0, 0, 0, 0}};
    probe = {};
    body();
    sysent[PROBE_SLOT] = saved;
    sysent[199] = saved199;
}


TEST(Syscall, ArgumentsResultsAndErrors)
{
    sctest::run([] {
        setup_process();
        with_probe(6, [] {
            // Direct call: four register arguments, two from the stack at sp + 16, in the
            // program's byte order.
            put_be32(STACK + 16, 0x11223344);
            put_be32(STACK + 20, 0x55667788);
            trapframe f = user_frame(T_SYSCALL, CODE);
            f.v0 = PROBE_SLOT;
            f.a0 = 1;
            f.a1 = 2;
            f.a2 = 3;
            f.a3 = -4;
            probe.rv0 = 7;
            probe.rv1 = 9;
            take(&f);
            EXPECT_EQ(probe.calls, 1);
            EXPECT_EQ(probe.args[0], 1u);
            EXPECT_EQ(probe.args[3], 0xfffffffcu);
            EXPECT_EQ(probe.args[4], 0x11223344u);
            EXPECT_EQ(probe.args[5], 0x55667788u);
            EXPECT_EQ(f.v0, 7);
            EXPECT_EQ(f.v1, 9);
            EXPECT_EQ(f.a3, 0);
            EXPECT_EQ(f.pc, CODE + 4);

            // Indirect call 0: the code in a0, a1-a3 the first three, the fourth from sp + 16.
            f = user_frame(T_SYSCALL, CODE);
            f.v0 = 0;
            f.a0 = PROBE_SLOT;
            f.a1 = 10;
            f.a2 = 20;
            f.a3 = 30;
            take(&f);
            EXPECT_EQ(probe.args[0], 10u);
            EXPECT_EQ(probe.args[2], 30u);
            EXPECT_EQ(probe.args[3], 0x11223344u);
            EXPECT_EQ(probe.args[4], 0x55667788u);

            // An error: the number in v0, a3 = 1.
            probe.error = K_EINVAL;
            f = user_frame(T_SYSCALL, CODE);
            f.v0 = PROBE_SLOT;
            f.v1 = 5;
            take(&f);
            EXPECT_EQ(f.v0, K_EINVAL);
            EXPECT_EQ(f.v1, 5);
            EXPECT_EQ(f.a3, 1);
        });
    });
}

TEST(Syscall, QuadCallsGiveTheValueInBothRegistersExceptForLseek)
{
    sctest::run([] {
        setup_process();
        with_probe(2, [] {
            struct quad_case {
                int code;
                int error;
                int64_t v0, v1, a3;
            } cases[] = {
                {PROBE_SLOT, 0, 7, 7, 0},
                {199, 0, 7, 9, 0},
                {PROBE_SLOT, K_EINVAL, K_EINVAL, K_EINVAL, 1},
                {199, K_EINVAL, K_EINVAL, -1, 1},
            };
            for (const quad_case &c : cases) {
                probe.error = c.error;
                probe.rv0 = 7;
                probe.rv1 = 9;
                trapframe f = user_frame(T_SYSCALL, CODE);
                f.v0 = 198;
                f.v1 = -1;
                f.a1 = c.code;
                f.a2 = 100;
                f.a3 = 200;
                take(&f);
                EXPECT_EQ(probe.args[0], 100u);
                EXPECT_EQ(probe.args[1], 200u);
                EXPECT_EQ(f.v0, c.v0) << c.code << " " << c.error;
                EXPECT_EQ(f.v1, c.v1) << c.code << " " << c.error;
                EXPECT_EQ(f.a3, c.a3) << c.code << " " << c.error;
            }
        });
    });
}

TEST(Syscall, DelaySlotsRestartsAndFaultingArguments)
{
    sctest::run([] {
        setup_process();
        with_probe(5, [] {
            // beq zero, zero, +0x40 with the call in its delay slot.
            put_be32(CODE, 0x10000010);
            trapframe f = user_frame(T_SYSCALL, CODE);
            f.cause = static_cast<int32_t>(hw::CR_BD | (T_SYSCALL << 2));
            f.v0 = PROBE_SLOT;
            take(&f);
            EXPECT_EQ(probe.calls, 1);
            EXPECT_EQ(f.pc, CODE + 4 + 0x40) << "resumes at the branch target";

            // A restart resumes at the branch (in a delay slot) or at the call.
            probe.error = -1; // restart
            f = user_frame(T_SYSCALL, CODE);
            f.cause = static_cast<int32_t>(hw::CR_BD | (T_SYSCALL << 2));
            f.v0 = PROBE_SLOT;
            take(&f);
            EXPECT_EQ(f.pc, CODE);
            f = user_frame(T_SYSCALL, CODE + 8);
            f.v0 = PROBE_SLOT;
            take(&f);
            EXPECT_EQ(f.pc, CODE + 8);
            EXPECT_EQ(f.v0, PROBE_SLOT) << "registers are left for the call to run again";

            // Stack arguments that cannot be copied: EFAULT, and the handler is not called.
            probe = {};
            f = user_frame(T_SYSCALL, CODE);
            f.v0 = PROBE_SLOT;
            f.sp = static_cast<int32_t>(VA_BAD);
            take(&f);
            EXPECT_EQ(probe.calls, 0);
            EXPECT_EQ(f.v0, K_EFAULT);
            EXPECT_EQ(f.a3, 1);
            EXPECT_EQ(f.pc, CODE + 4);
        });
    });
}

TEST(Syscall, CallsOfTheTableRunFromUserFrames)
{
    sctest::run([] {
        setup_process();
        // __sysctl of kern.ostype (1, 1) into user memory.
        put_be32(VA_RW, 1);
        put_be32(VA_RW + 4, 1);
        put_be32(VA_RW + 0x100, 64);
        trapframe f = user_frame(T_SYSCALL, CODE);
        f.v0 = 202;
        f.a0 = VA_RW;
        f.a1 = 2;
        f.a2 = VA_RW + 0x40;
        f.a3 = VA_RW + 0x100;
        put_be32(STACK + 16, 0);
        put_be32(STACK + 20, 0);
        take(&f);
        ASSERT_EQ(f.a3, 0) << f.v0;
        EXPECT_STREQ(reinterpret_cast<const char *>(sctest::user(VA_RW + 0x40)), ostype);

        // uname: the identity record's first field is the system name.
        f = user_frame(T_SYSCALL, CODE);
        f.v0 = 164;
        f.a0 = VA_RW + 0x200;
        take(&f);
        ASSERT_EQ(f.a3, 0) << f.v0;
        EXPECT_STREQ(reinterpret_cast<const char *>(sctest::user(VA_RW + 0x200)), ostype);

        // clock_gettime of the monotonic clock: a time stored, success.
        std::memset(sctest::user(VA_RW + 0x300), 0xff, 8);
        f = user_frame(T_SYSCALL, CODE);
        f.v0 = 232;
        f.a0 = 4;
        f.a1 = VA_RW + 0x300;
        take(&f);
        EXPECT_EQ(f.a3, 0) << f.v0;
        EXPECT_NE(std::memcmp(sctest::user(VA_RW + 0x300), "\xff\xff\xff\xff\xff\xff\xff\xff", 8),
                  0);

        // An absent call (fork): ENOSYS and SIGSYS.
        f = user_frame(T_SYSCALL, CODE);
        f.v0 = 2;
        take(&f);
        EXPECT_EQ(f.a3, 1);
        EXPECT_EQ(f.v0, 78);
        EXPECT_TRUE(signalled(SIGSYS));
    });
}


// The page-table entry of user page va in the process's page table (region 0x10000000).
constexpr uint32_t PT_VA = 0x10000000;
constexpr uint64_t PT_PA = 0x00110000;

uint32_t &pte_of(uint32_t va)
{
    user_segtab[va >> 22] = user_ptes;
    return user_ptes[(va >> 12) & 1023];
}

TEST(UserFaults, RefillAndReloadFromThePageTables)
{
    sctest::run([] {
        setup_process();
        using test::lo;
        pte_of(PT_VA) = lo(PT_PA, test::PTE_DV);
        pte_of(PT_VA + 0x1000) = lo(PT_PA + 0x1000, test::PTE_INVALID);
        sctest::cpu0.pc.pc_segbase = user_segtab;
        // A missing entry: refilled from the segment table, no signal, pc unchanged.
        trapframe f = user_frame(T_TLB_LD_MISS, CODE);
        f.badvaddr = PT_VA + 8;
        take(&f);
        EXPECT_EQ(f.pc, CODE);
        int slot = R4K_TLBProbe(PT_VA);
        ASSERT_GE(slot, 0);
        // The odd page is invalid: the TLB-invalid exception finds it still invalid and the
        // fault path gives SIGSEGV with the access kind as code.
        f = user_frame(T_TLB_ST_MISS, CODE);
        f.badvaddr = PT_VA + 0x1000;
        take(&f);
        EXPECT_TRUE(signalled(SIGSEGV));
        EXPECT_EQ(sigcode(SIGSEGV), 2);
        // Once the page table holds it valid, the invalid entry is reloaded in its slot.
        sctest::cpu0.p.p_siglist = 0;
        pte_of(PT_VA + 0x1000) = lo(PT_PA + 0x1000, test::PTE_DV);
        f = user_frame(T_TLB_LD_MISS, CODE);
        f.badvaddr = PT_VA + 0x1000;
        take(&f);
        EXPECT_EQ(sctest::cpu0.p.p_siglist, 0u);
        EXPECT_EQ(R4K_TLBProbe(PT_VA + 0x1000), slot);
        tlb_record e{};
        R4K_TLBRead(static_cast<unsigned>(slot), &e);
        EXPECT_EQ(e.entrylo1, lo(PT_PA + 0x1000, test::PTE_DV));
        sctest::cpu0.pc.pc_segbase = nullptr;
    });
}

TEST(UserFaults, TlbModifiedPath)
{
    sctest::run([] {
        setup_process();
        using test::lo;
        // Already dirty (another CPU got there first): nothing changes.
        uint32_t dirty = lo(PT_PA, test::PTE_DV);
        pte_of(PT_VA) = dirty;
        trapframe f = user_frame(T_TLB_MOD, CODE);
        f.badvaddr = PT_VA + 4;
        take(&f);
        EXPECT_EQ(pte_of(PT_VA), dirty);
        EXPECT_EQ(f.badvaddr, PT_VA + 4);
        EXPECT_EQ(f.pc, CODE);
        EXPECT_EQ(sctest::cpu0.p.p_siglist, 0u);
        // Read-only: SIGBUS with the write kind as code.
        pte_of(PT_VA + 0x2000) = lo(PT_PA + 0x2000, test::PTE_CLEAN) | PTE_RO;
        f = user_frame(T_TLB_MOD, CODE);
        f.badvaddr = PT_VA + 0x2000;
        take(&f);
        EXPECT_TRUE(signalled(SIGBUS));
        EXPECT_EQ(sigcode(SIGBUS), 2);
        EXPECT_NE(message_buffer().find("BAD_PAGE_FAULT: pid"), std::string::npos);
    });
}

TEST(UserFaults, SignalsOfOtherExceptions)
{
    sctest::run([] {
        setup_process();
        put_be32(CODE, 0x0000000d);        // break 0
        put_be32(CODE + 4, 0x00000000);    // nop
        put_be32(CODE + 8, 0x040c0000);    // teqi zero, 0: the performance-counter call
        put_be32(CODE + 12, 0x00000034);   // teq zero, zero
        struct signal_case {
            int code;
            uint32_t pc;
            uint32_t badvaddr;
            int sig; // 0: none
            uint32_t next_pc;
        } cases[] = {
            {T_ADDR_ERR_LD, CODE + 4, 0x80000000, SIGBUS, CODE + 4},
            {T_BUS_ERR_LD_ST, CODE + 4, 0, SIGBUS, CODE + 4},
            {T_BREAK, CODE, 0, SIGTRAP, CODE},
            {T_BREAK, CODE + 4, 0, 0, CODE + 4},
            {T_RES_INST, CODE, 0, SIGILL, CODE},
            {T_COP_UNUSABLE, CODE, 0, SIGILL, CODE},
            {T_OVFLOW, CODE, 0, SIGFPE, CODE},
            {T_TRAP, CODE + 8, 0, 0, CODE + 12},
            {T_TRAP, CODE + 12, 0, SIGEMT, CODE + 16},
        };
        for (const signal_case &c : cases) {
            sctest::cpu0.p.p_siglist = 0;
            bad_page_fault_last = {};
            trapframe f = user_frame(c.code, c.pc);
            f.badvaddr = static_cast<int32_t>(c.badvaddr);
            take(&f);
            EXPECT_EQ(sctest::cpu0.p.p_siglist, c.sig != 0 ? 1u << (c.sig - 1) : 0u)
                << c.code << " at " << c.pc;
            if (c.sig != 0) {
                EXPECT_EQ(sigcode(c.sig), 0) << c.code;
            }
            EXPECT_EQ(static_cast<uint32_t>(f.pc), c.next_pc) << c.code;
        }
        std::string log = message_buffer();
        EXPECT_NE(log.find("ADDRESS_ERR: pid"), std::string::npos);
        EXPECT_NE(log.find("got a read fault at 0x80000000"), std::string::npos);
        EXPECT_NE(log.find("BUS_ERR: pid"), std::string::npos);
    });
}

TEST(UserFaults, RegisterDumpStaysOutOfAReadableMessageBuffer)
{
    sctest::run([] {
        setup_process();
        for (int readable : {1, 0}) {
            unprivileged_read_msgbuf = readable;
            msgbufinit(msgbuf_space, sizeof(msgbuf_space));
            test::console_capture console;
            trapframe f = user_frame(T_ADDR_ERR_ST, CODE);
            f.badvaddr = static_cast<int32_t>(0x80000010);
            f.s0 = 0x1234;
            trapframe g = f;
            take(&f);
            take(&g); // within the same second: not logged again
            std::string log = message_buffer();
            EXPECT_EQ(test::count_of(log, "ADDRESS_ERR: pid"), 1u) << readable;
            EXPECT_EQ(log.find("Trapframe Register Dump") != std::string::npos, readable == 0);
            EXPECT_EQ(console.text.find("Trapframe Register Dump") != std::string::npos,
                      readable == 1);
            bad_page_fault_last = {}; // the next round is not rate-limited

        }
        unprivileged_read_msgbuf = 1;
    });
}

TEST(ExecSetregs, NewProgramsStartInUserModeWithoutCoprocessorZero)
{
    sctest::run([] {
        setup_process();
        thread &td = sctest::cpu0.td;
        td.td_frame = &sctest::cpu0.td_pcb.pcb_regs;
        td.td_frame->s0 = 99;
        td.td_md.md_flags = MDTD_FPUSED;
        sctest::cpu0.td_pcb.pcb_watch_flag = PCB_WATCH_ARMED;
        sctest::cpu0.td_pcb.pcb_watchlo = 0x400000;
        exec_setregs(&td, 0x00400123, 0x7fffef0d, 0x7ffff000);
        const trapframe &f = *td.td_frame;
        EXPECT_EQ(f.pc, 0x00400120);
        EXPECT_EQ(f.t9, 0x00400120);
        EXPECT_EQ(f.sp, 0x7fffef08);
        EXPECT_EQ(f.a0, 0x7fffef0d);
        EXPECT_EQ(f.a3, 0x7ffff000);
        EXPECT_EQ(f.s0, 0);
        auto sr = static_cast<uint32_t>(f.sr);
        EXPECT_EQ(sr & hw::SR_CU0, 0u);
        EXPECT_EQ(sr & (hw::SR_KSU_MASK | hw::SR_EXL | hw::SR_IE),
                  hw::SR_KSU_USER | hw::SR_EXL | hw::SR_IE);
        EXPECT_EQ(td.td_md.md_flags & MDTD_FPUSED, 0);
        EXPECT_EQ(sctest::cpu0.td_pcb.pcb_watch_flag & PCB_WATCH_ARMED, 0u);
        // The user scratch word goes through an exception unchanged.
        uint64_t *scratch = hw::scratch_word(hw::SCRATCH_VA);
        *scratch = (uint64_t{0x12345678} << 32) | (*scratch & 0xffffffffu);
        trapframe u = user_frame(T_RES_INST, CODE);
        take(&u);
        EXPECT_EQ(*scratch >> 32, 0x12345678u);
        EXPECT_EQ(static_cast<uint32_t>(u.dummy), 0x12345678u);
    });
}

TEST(KernelFaults, FswintrFailsAtOnce)
{
    sctest::run([] {
        setup_process();
        EXPECT_EQ(fuswintr(reinterpret_cast<const void *>(uintptr_t{PT_VA})), -1);
        EXPECT_EQ(fusword(reinterpret_cast<const void *>(uintptr_t{PT_VA})), -1);
    });
}

TEST(KernelFaults, FatalTrapReportsAndPanics)
{
    EXPECT_DEATH(sctest::run([] {
                     setup_process();
                     hw::console_set_capture(
                         [](const char *text, size_t n, void *) { fwrite(text, 1, n, stderr); },
                         nullptr);
                     trapframe f{};
                     f.cause = T_RES_INST << 2;
                     f.pc = static_cast<int32_t>(0x80123450);
                     f.badvaddr = 0x1000;
                     f.ra = static_cast<int32_t>(0x80123000);
                     trap(&f);
                 }),
                 "cpu:0-Trap cause = 10 \\(reserved instruction - kernel mode\\)\n"
                 "badvaddr = 0x1000, pc = 0x80123450, ra = 0x80123000, sr = 0x0\n"
                 "(.|\n)*panic: trap");
}

} // namespace
} // namespace torva
