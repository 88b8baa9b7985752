// Exceptions taken in user mode, fed as the user-mode machine feeds them: a saved user frame
// whose Cause names the exception, handed to MipsUserException, with user pages in the TLB and
// in a process page table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hw/console.h"
#include "hw/cp0.h"
#include "hw/cpu.h"
#include "hw/csr.h"
#include "hw/image.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/version.h"
#include "sys/mips/mips/exception.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/pmap.h"
#include "sys/mips/mips/support.h"
#include "sys/mips/mips/trap.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/mips/octeon/octeon_cache.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/sysent.h"
#include "sys/sys/time.h"
#include "sys/sys/timex.h"
#include "sys/sys/ucred.h"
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

void clear_signals()
{
    SIGEMPTYSET(sctest::cpu0.p.p_siglist);
    SIGEMPTYSET(sctest::cpu0.td.td_siglist);
    sctest::cpu0.p.p_sig = 0;
    sctest::cpu0.p.p_code = 0;
}

// The process and thread the exceptions come from: a group, a process lock, an address space
// whose page table maps nothing yet, and an empty message buffer.
void setup_process()
{
    kg = ksegrp{};
    sctest::cpu0.td.td_ksegrp = &kg;
    kg.kg_user_pri = sctest::cpu0.td.td_priority;
    mtx_init(&sched_lock, "sched lock", nullptr, MTX_SPIN | MTX_RECURSE);
    mtx_init(&sctest::cpu0.p.p_mtx, "process lock", nullptr, MTX_DEF);
    sctest::cpu0.p.p_state = PRS_NORMAL;
    std::memset(user_segtab, 0, sizeof(user_segtab));
    std::memset(user_ptes, 0, sizeof(user_ptes));
    user_vm.vm_pmap.pm_segtab = user_segtab;
    mtx_init(&user_vm.vm_pmap.pm_mtx, "pmap", nullptr, MTX_DEF);
    sctest::cpu0.p.p_vmspace = &user_vm;
    // The thread blocks every signal, so what the exceptions post stays pending for the checks
    // (this thread can neither run a handler nor die).
    sctest::cpu0.p.p_threads = &sctest::cpu0.td;
    SIGFILLSET(sctest::cpu0.td.td_sigmask);
    clear_signals();
    msgbufinit(msgbuf_space, sizeof(msgbuf_space));
    log_open = 1;
}

std::string message_buffer()
{
    static char buf[16384];
    int n = msgbuf_getbytes(msgbufp, buf, sizeof(buf));
    return std::string(buf, static_cast<size_t>(n > 0 ? n : 0));
}

// Signals 1 to 32 pending on the process or its thread.
uint32_t pending_signals()
{
    return sctest::cpu0.p.p_siglist.__bits[0] | sctest::cpu0.td.td_siglist.__bits[0];
}

bool signalled(int sig)
{
    return (pending_signals() & (1u << (sig - 1))) != 0;
}

// The code a trap raised sig with (-1: sig was not the last trap's signal).
int sigcode(int sig)
{
    return sctest::cpu0.p.p_sig == sig ? static_cast<int>(sctest::cpu0.p.p_code) : -1;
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

// A system call from a user frame with up to four register arguments; the frame comes back.
trapframe user_call(int code, std::initializer_list<uint32_t> args)
{
    trapframe f = user_frame(T_SYSCALL, CODE);
    f.v0 = code;
    int64_t *a = &f.a0;
    for (uint32_t v : args) {
        *a++ = static_cast<int32_t>(v);
    }
    take(&f);
    return f;
}

uint32_t user_word(uint32_t va)
{
    return sctest::be32_at(sctest::user(va));
}

constexpr int SYS_ADJTIME = 140, SYS_NTP_ADJTIME = 176, SYS_NTP_GETTIME = 248;

TEST(Syscall, ClockDisciplineCallsCarryTheirRecordsAcrossTheEdge)
{
    sctest::run([] {
        setup_process();
        // A read-only page of the process, in the TLB as a clean entry.
        constexpr uint32_t RO = PT_VA + 0x2000;
        pte_of(RO) = test::lo(PT_PA + 0x2000, test::PTE_CLEAN) | PTE_RO;
        std::memset(test::phys(PT_PA + 0x2000), 0, 4096);
        tlb_record ro{0, RO, test::lo(PT_PA + 0x2000, test::PTE_CLEAN),
                      test::lo(PT_PA + 0x3000, test::PTE_INVALID)};
        R4K_TLBWriteIndexed(13, &ro);
        static ucred user_cred = {1001, nullptr};
        constexpr uint32_t TX = VA_RW + 0x400, NTV = VA_RW + 0x500, DELTA = VA_RW + 0x600,
                           OLD = VA_RW + 0x608;

        // ntp_adjtime: the maximum and estimated errors set, the record written back with the
        // PPS words as they came; the result is the state (an unsynchronised clock: 5).
        for (uint32_t i = 0; i < 17; i++) {
            put_be32(TX + 4 * i, 0x1000 + i);
        }
        put_be32(TX, MOD_MAXERROR | MOD_ESTERROR);
        put_be32(TX + 12, 1234);
        put_be32(TX + 16, 56);
        trapframe f = user_call(SYS_NTP_ADJTIME, {TX});
        ASSERT_EQ(f.a3, 0) << f.v0;
        EXPECT_EQ(f.v0, TIME_ERROR);
        EXPECT_EQ(user_word(TX), uint32_t{MOD_MAXERROR | MOD_ESTERROR});
        EXPECT_EQ(user_word(TX + 12), 1234u);
        EXPECT_EQ(user_word(TX + 16), 56u);
        EXPECT_NE(user_word(TX + 20) & STA_UNSYNC, 0u);
        for (uint32_t i = 9; i < 17; i++) {
            EXPECT_EQ(user_word(TX + 4 * i), 0x1000 + i) << "PPS word " << i;
        }

        // ntp_gettime: the same errors and state in the 24-byte record.
        std::memset(sctest::user(NTV), 0xee, 28);
        f = user_call(SYS_NTP_GETTIME, {NTV});
        ASSERT_EQ(f.a3, 0) << f.v0;
        EXPECT_LT(user_word(NTV + 4), 1000000000u) << "nanoseconds";
        EXPECT_EQ(user_word(NTV + 8), 1234u);
        EXPECT_EQ(user_word(NTV + 12), 56u);
        EXPECT_EQ(user_word(NTV + 20), uint32_t{TIME_ERROR});
        EXPECT_EQ(user_word(NTV + 24), 0xeeeeeeeeu) << "nothing past the record";

        // adjtime: a slew of -1.5 s, then read back as {-2, 500000} by a call without a delta.
        put_be32(DELTA, static_cast<uint32_t>(-1));
        put_be32(DELTA + 4, static_cast<uint32_t>(-500000));
        f = user_call(SYS_ADJTIME, {DELTA, 0});
        ASSERT_EQ(f.a3, 0) << f.v0;
        f = user_call(SYS_ADJTIME, {0, OLD});
        ASSERT_EQ(f.a3, 0) << f.v0;
        EXPECT_EQ(user_word(OLD), static_cast<uint32_t>(-2));
        EXPECT_EQ(user_word(OLD + 4), 500000u);

        // Refusals: copies that fault, and changes by an ordinary user.
        struct refusal {
            const char *what;
            ucred *cred;
            int code;
            std::initializer_list<uint32_t> args;
            int64_t error;
        };
        put_be32(TX, MOD_MAXERROR);
        const refusal cases[] = {
            {"timex unreadable", nullptr, SYS_NTP_ADJTIME, {VA_BAD}, K_EFAULT},
            {"timex read-only", nullptr, SYS_NTP_ADJTIME, {RO}, K_EFAULT},
            {"ntptimeval read-only", nullptr, SYS_NTP_GETTIME, {RO}, K_EFAULT},
            {"delta unreadable", nullptr, SYS_ADJTIME, {VA_BAD, 0}, K_EFAULT},
            {"old delta read-only", nullptr, SYS_ADJTIME, {0, RO}, K_EFAULT},
            {"a user changes modes", &user_cred, SYS_NTP_ADJTIME, {TX}, sctest::K_EPERM},
            {"a user slews", &user_cred, SYS_ADJTIME, {DELTA, 0}, sctest::K_EPERM},
        };
        for (const refusal &c : cases) {
            sctest::cpu0.td.td_ucred = c.cred;
            f = user_call(c.code, c.args);
            EXPECT_EQ(f.a3, 1) << c.what;
            EXPECT_EQ(f.v0, c.error) << c.what;
        }
        // Mode 0 only reads, which an ordinary user may.
        put_be32(TX, 0);
        f = user_call(SYS_NTP_ADJTIME, {TX});
        EXPECT_EQ(f.a3, 0) << f.v0;
        EXPECT_EQ(user_word(TX + 12), 1234u);
        sctest::cpu0.td.td_ucred = nullptr;
        // The refused slew left the one in progress alone.
        f = user_call(SYS_ADJTIME, {0, OLD});
        EXPECT_EQ(user_word(OLD), static_cast<uint32_t>(-2));
        EXPECT_EQ(user_word(OLD + 4), 500000u);
    });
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
        clear_signals();
        pte_of(PT_VA + 0x1000) = lo(PT_PA + 0x1000, test::PTE_DV);
        f = user_frame(T_TLB_LD_MISS, CODE);
        f.badvaddr = PT_VA + 0x1000;
        take(&f);
        EXPECT_EQ(pending_signals(), 0u);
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
        EXPECT_EQ(pending_signals(), 0u);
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
            clear_signals();
            bad_page_fault_last = {};
            trapframe f = user_frame(c.code, c.pc);
            f.badvaddr = static_cast<int32_t>(c.badvaddr);
            take(&f);
            EXPECT_EQ(pending_signals(), c.sig != 0 ? 1u << (c.sig - 1) : 0u)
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
        hw::set_user_tls_word(0x12345678);
        trapframe u = user_frame(T_RES_INST, CODE);
        take(&u);
        EXPECT_EQ(hw::user_tls_word(), 0x12345678u);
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

constexpr uint32_t SR_KX = 0x80; // 64-bit kernel segments

// A cache error raised on the running CPU, taken at the next safe point with Status as given.
void cache_error_at(uint32_t sr, uint64_t value)
{
    hw::set_cache_error_entry(MipsCache);
    hw::mtc0(hw::CP0_STATUS, sr);
    hw::raise_cache_error(0, value);
    hw::spin_wait();
}

TEST(ErrorEntries, ACacheErrorIsRecordedAndTheInterruptedCodeResumes)
{
    sctest::run([] {
        setup_process();
        // An exception's EPC and a Status with interrupts enabled but masked: both survive.
        hw::dmtc0(hw::CP0_EPC, 0, 0xffffffff80012340ull);
        uint32_t sr = hw::SR_IE | SR_KX;
        cache_error_at(sr, 0x8000000000000002ull);
        EXPECT_EQ(octeon_dcache_err_last[0], 0x8000000000000002ull);
        EXPECT_EQ(hw::mfc0(hw::CP0_STATUS), sr);
        EXPECT_EQ(hw::dmfc0(hw::CP0_EPC), 0xffffffff80012340ull);
        EXPECT_EQ(pending_signals(), 0u);
    });
}

TEST(ErrorEntries, ABusErrorWithACacheErrorPendingSaysSo)
{
    sctest::run([] {
        setup_process();
        for (uint64_t cacheerr : {uint64_t{0}, uint64_t{0x4}}) {
            msgbufinit(msgbuf_space, sizeof(msgbuf_space));
            hw::dmtc0(hw::CP0_CACHEERR, 1, cacheerr);
            trapframe f = user_frame(T_BUS_ERR_LD_ST, CODE);
            take(&f);
            EXPECT_TRUE(signalled(SIGBUS));
            std::string log = message_buffer();
            EXPECT_EQ(log.find("Bus Error due to cache error exception\n") != std::string::npos,
                      cacheerr != 0)
                << cacheerr;
            EXPECT_NE(log.find("BUS_ERR: pid"), std::string::npos);
            bad_page_fault_last = {};
        }
    });
}

TEST(ErrorEntries, ACacheErrorDuringAnExceptionIsNotHandled)
{
    EXPECT_EXIT(sctest::run([] {
                    hw::console_set_capture(
                        [](const char *text, size_t n, void *) { fwrite(text, 1, n, stderr); },
                        nullptr);
                    cache_error_at(hw::SR_EXL, 0x2);
                }),
                testing::ExitedWithCode(0), "Core0: Nested Exception: Cache Error\n");
}

// What the NMI's second stage handed the reporter, and the machine as the reporter found it.
struct nmi_seen {
    int calls;
    trapframe frame;
    uint32_t status;
    uint64_t pp_rst;
    uint64_t cache_ops;
} nmi;

void nmi_reporter(trapframe *frame)
{
    nmi.calls++;
    nmi.frame = *frame;
    nmi.status = hw::mfc0(hw::CP0_STATUS);
    nmi.pp_rst = hw::csr_read64(0x8001070000000700ull);
    nmi.cache_ops = hw::cache_op_count(0x11);
    // The second stage spins for ever: the test ends the machine under it.
    hw::machine_stop();
}

TEST(ErrorEntries, AnNmiStopsTheOtherCoresAndReachesTheReporterOutOfKernelMode)
{
    nmi = {};
    sctest::run([] {
        *static_cast<uint32_t *>(hw::kernel_ptr(NMI_STAGE2_WORD)) =
            hw::image_kva(reinterpret_cast<const void *>(&OcteonNMIException));
        *static_cast<uint32_t *>(hw::kernel_ptr(NMI_REPORTER_WORD)) =
            hw::image_kva(reinterpret_cast<const void *>(&nmi_reporter));
        hw::set_nmi_entry(OcteonNMIStage1);
        hw::cache_op_counts_reset();
        // Interrupts disabled: an NMI does not wait for them.
        hw::mtc0(hw::CP0_STATUS, SR_KX | hw::SR_IM7);
        hw::raise_nmi(0);
        hw::spin_wait();
        ADD_FAILURE() << "the NMI returned";
    });
    ASSERT_EQ(nmi.calls, 1);
    EXPECT_EQ(nmi.pp_rst, ~uint64_t{1}) << "every core but this one held in reset";
    EXPECT_EQ(nmi.cache_ops, 1u);
    // The frame keeps Status as the NMI left it; the reporter runs in kernel mode with interrupts
    // and the error levels off, the 64-bit segments on and the interrupt mask kept.
    uint32_t entry_sr = static_cast<uint32_t>(nmi.frame.sr);
    EXPECT_EQ(entry_sr & (hw::SR_NMI | hw::SR_BEV | hw::SR_ERL),
              hw::SR_NMI | hw::SR_BEV | hw::SR_ERL);
    EXPECT_EQ(nmi.status, uint32_t{0xe0 | hw::SR_IM7});
}

} // namespace
} // namespace torva
