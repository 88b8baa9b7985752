// Exceptions taken in user mode, fed as the user-mode machine feeds them: a saved user frame
// whose Cause names the exception, handed to MipsUserException, with user pages in the TLB and
// in a process page table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hw/console.h"
#include "hw/cp0.h"
#include "hw/cp1.h"
#include "hw/cpu.h"
#include "hw/csr.h"
#include "hw/image.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/version.h"
#include "sys/mips/mips/exception.h"
#include "sys/mips/mips/fp.h"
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
#include "sys/vm/vmspace.h"
#include "tests/sys/kern/kern_sysctl_test.h"
#include "tests/sys/kern/cred_test_util.h"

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
    // User faults go to the space's map: an empty one, so only the page tables hold pages.
    vm_map_init(&user_vm.vm_map, 0, 0x80000000u);
    user_vm.vm_map.pmap = &user_vm.vm_pmap;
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
        // The writable pages are in the map too: the call checks the old buffer against it.
        vm_map_lock(&user_vm.vm_map);
        ASSERT_EQ(vm_map_insert(&user_vm.vm_map, nullptr, 0, VA_RW, VA_RW + 0x2000,
                                VMP_READ | VMP_WRITE, VMP_ALL, 0),
                  VMR_OK);
        vm_map_unlock(&user_vm.vm_map);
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

        // An absent call (11, the old execv): ENOSYS and SIGSYS.
        f = user_frame(T_SYSCALL, CODE);
        f.v0 = 11;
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
        static ucred user_cred = credtest::cred(1001);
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
        // Read-only (in the page table and in the map): SIGBUS with the write kind as code.
        pte_of(PT_VA + 0x2000) = lo(PT_PA + 0x2000, test::PTE_CLEAN) | PTE_RO;
        if (mapzone == nullptr) {
            vm_map_startup();
        }
        vm_map_lock(&user_vm.vm_map);
        ASSERT_EQ(vm_map_insert(&user_vm.vm_map, nullptr, 0, PT_VA + 0x2000, PT_VA + 0x3000,
                                VMP_READ, VMP_ALL, 0),
                  VMR_OK);
        vm_map_unlock(&user_vm.vm_map);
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

// Instruction words for the emulation tests.
uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm)
{
    return op << 26 | rs << 21 | rt << 16 | (imm & 0xffff);
}
constexpr uint32_t R_A0 = 4, R_T0 = 8, R_S0 = 16, R_S1 = 17;

TEST(UnalignedAccess, LoadsAndStoresCompleteAndTheProgramResumesAfterThem)
{
    sctest::run([] {
        setup_process();
        constexpr uint32_t DATA = VA_RW + 0x100;
        struct access_case {
            const char *what;
            uint32_t op;
            uint32_t offset;    // of BadVAddr from DATA
            int64_t t0;         // the register before
            int64_t loaded;     // the register after a load
            const char *stored; // the bytes after a store
        } cases[] = {
            {"lh", 0x21, 1, 0, static_cast<int64_t>(0xffffffffffff8001ull), nullptr},
            {"lhu", 0x25, 1, 0, 0x8001, nullptr},
            {"lw", 0x23, 1, 0, static_cast<int64_t>(0xffffffff80010203ull), nullptr},
            {"lwu", 0x27, 3, 0, 0x02030405, nullptr},
            {"ld", 0x37, 1, 0, static_cast<int64_t>(0x8001020304050607ull), nullptr},
            {"sh", 0x29, 0x11, 0x1234, 0, "\x12\x34"},
            {"sw", 0x2b, 0x21, static_cast<int32_t>(0xdeadbeef), 0, "\xde\xad\xbe\xef"},
            {"sd", 0x3f, 0x31, 0x0102030405060708, 0, "\x01\x02\x03\x04\x05\x06\x07\x08"},
        };
        for (const access_case &c : cases) {
            const uint8_t pattern[] = {0x00, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
            std::memcpy(sctest::user(DATA), pattern, sizeof(pattern));
            put_be32(CODE, i_type(c.op, R_A0, R_T0, 0x7fff));
            int32_t before = unaligned_access_count;
            trapframe f = user_frame(c.stored != nullptr ? T_ADDR_ERR_ST : T_ADDR_ERR_LD, CODE);
            f.badvaddr = DATA + c.offset;
            f.t0 = c.t0;
            take(&f);
            EXPECT_EQ(pending_signals(), 0u) << c.what;
            EXPECT_EQ(static_cast<uint32_t>(f.pc), CODE + 4) << c.what;
            EXPECT_EQ(unaligned_access_count, before + 1) << c.what;
            if (c.stored != nullptr) {
                size_t n = std::strlen(c.stored);
                EXPECT_EQ(std::memcmp(sctest::user(DATA + c.offset), c.stored, n), 0) << c.what;
                EXPECT_EQ(*sctest::user(DATA + c.offset + static_cast<uint32_t>(n)), 0) << c.what;
                EXPECT_EQ(f.t0, c.t0) << c.what;
            } else {
                EXPECT_EQ(f.t0, c.loaded) << c.what;
            }
        }
        // A load into register 0 leaves it 0.
        put_be32(CODE, i_type(0x23, R_A0, 0, 1));
        trapframe f = user_frame(T_ADDR_ERR_LD, CODE);
        f.badvaddr = DATA + 1;
        take(&f);
        EXPECT_EQ(f.zero, 0);
        EXPECT_EQ(static_cast<uint32_t>(f.pc), CODE + 4);
        // The kernel's own word accessors on an unaligned user address complete too.
        const uint8_t pattern[] = {0x11, 0x22, 0x33, 0x44};
        std::memcpy(sctest::user(DATA + 0x41), pattern, 4);
        EXPECT_EQ(fuword32(reinterpret_cast<const void *>(uintptr_t{DATA + 0x41})), 0x11223344);
        EXPECT_EQ(suword32(reinterpret_cast<void *>(uintptr_t{DATA + 0x51}), 0x55667788), 0);
        EXPECT_EQ(sctest::be32_at(sctest::user(DATA + 0x51)), 0x55667788u);
    });
}

TEST(UnalignedAccess, InADelaySlotTheProgramResumesWhereTheBranchGoes)
{
    sctest::run([] {
        setup_process();
        constexpr uint32_t DATA = VA_RW + 0x100;
        const uint8_t word[] = {0x11, 0x22, 0x33, 0x44};
        std::memcpy(sctest::user(DATA + 1), word, 4);
        put_be32(CODE + 4, i_type(0x23, R_A0, R_T0, 1)); // lw t0, 1(a0) in the delay slot
        struct branch_case {
            const char *what;
            uint32_t branch;
            int64_t s0, s1;
            uint32_t resume;
        } cases[] = {
            {"beq taken", i_type(0x04, 0, 0, 4), 0, 0, CODE + 20},
            {"bne not taken", i_type(0x05, 0, 0, 4), 0, 0, CODE + 8},
            {"beq with equal low halves and different high halves", i_type(0x04, R_S0, R_S1, 4),
             0x0000000100000005, 5, CODE + 8},
            {"bne with them", i_type(0x05, R_S0, R_S1, 4), 0x0000000100000005, 5, CODE + 20},
            {"backwards", i_type(0x04, R_S0, R_S1, 0xfffe), 7, 7, CODE - 4},
            {"bltz tests the low half", i_type(0x01, R_S0, 0, 4), 0x00000000ffffffff, 0,
             CODE + 20},
            {"blez tests the low half", i_type(0x06, R_S0, 0, 4), 0x0000000100000000, 0,
             CODE + 20},
            {"bgtz tests the low half", i_type(0x07, R_S0, 0, 4), static_cast<int64_t>(0xffffffff00000001ull), 0,
             CODE + 20},
        };
        for (const branch_case &c : cases) {
            put_be32(CODE, c.branch);
            trapframe f = user_frame(T_ADDR_ERR_LD, CODE);
            f.cause |= static_cast<int64_t>(hw::CR_BD);
            f.badvaddr = DATA + 1;
            f.s0 = c.s0;
            f.s1 = c.s1;
            take(&f);
            EXPECT_EQ(pending_signals(), 0u) << c.what;
            EXPECT_EQ(f.t0, 0x11223344) << c.what;
            EXPECT_EQ(static_cast<uint32_t>(f.pc), c.resume) << c.what;
        }
    });
}

TEST(UnalignedAccess, WhatCannotBeCompletedIsABusError)
{
    sctest::run([] {
        setup_process();
        put_be32(CODE, i_type(0x3f, R_A0, R_T0, 1));     // sd
        put_be32(CODE + 4, i_type(0x23, R_A0, R_T0, 1)); // lw
        put_be32(CODE + 8, i_type(0x22, R_A0, R_T0, 1)); // lwl: never unaligned
        // A read-only page of the process, in the TLB as a clean entry.
        constexpr uint32_t RO = PT_VA + 0x2000;
        pte_of(RO) = test::lo(PT_PA + 0x2000, test::PTE_CLEAN) | PTE_RO;
        std::memset(test::phys(PT_PA + 0x2000), 0, 4096);
        tlb_record ro{0, RO, test::lo(PT_PA + 0x2000, test::PTE_CLEAN),
                      test::lo(PT_PA + 0x3000, test::PTE_INVALID)};
        R4K_TLBWriteIndexed(13, &ro);
        struct refused_case {
            const char *what;
            int code;
            uint32_t pc;
            uint32_t badvaddr;
            int allow;
        } cases[] = {
            {"a store to a read-only page", T_ADDR_ERR_ST, CODE, RO + 1, 1},
            {"a load from an invalid page", T_ADDR_ERR_LD, CODE + 4, VA_BAD + 1, 1},
            {"a load from a kernel address", T_ADDR_ERR_LD, CODE + 4, 0x80000001, 1},
            {"an instruction fetch", T_ADDR_ERR_LD, CODE + 6, CODE + 6, 1},
            {"another instruction", T_ADDR_ERR_LD, CODE + 8, VA_RW + 1, 1},
            {"emulation turned off", T_ADDR_ERR_LD, CODE + 4, VA_RW + 1, 0},
        };
        for (const refused_case &c : cases) {
            SIGEMPTYSET(sctest::cpu0.p.p_siglist);
            SIGEMPTYSET(sctest::cpu0.td.td_siglist);
            allow_unaligned_acc = c.allow;
            trapframe f = user_frame(c.code, c.pc);
            f.badvaddr = static_cast<int32_t>(c.badvaddr);
            f.t0 = 0x0102030405060708;
            take(&f);
            EXPECT_TRUE(signalled(SIGBUS)) << c.what;
            EXPECT_EQ(static_cast<uint32_t>(f.pc), c.pc) << c.what;
            EXPECT_EQ(f.t0, 0x0102030405060708) << c.what;
        }
        allow_unaligned_acc = 1;
        for (uint32_t i = 0; i < 16; i++) {
            EXPECT_EQ(test::phys(PT_PA + 0x2000)[i], 0) << "the read-only page was written";
        }
    });
}

TEST(UnalignedAccess, EachCompletedAccessIsLoggedWhenAsked)
{
    sctest::run([] {
        setup_process();
        std::strcpy(sctest::cpu0.p.p_comm, "daemon");
        put_be32(CODE, i_type(0x29, R_A0, R_T0, 1)); // sh
        for (int logging : {0, 1}) {
            log_unaligned_acc = logging;
            msgbufinit(msgbuf_space, sizeof(msgbuf_space));
            trapframe f = user_frame(T_ADDR_ERR_ST, CODE);
            f.badvaddr = VA_RW + 0x101;
            f.ra = 0x00401234;
            take(&f);
            std::string log = message_buffer();
            EXPECT_EQ(log.find("Unaligned Store Halfword: daemon pc=0x400800, ra=0x401234 "
                               "badvaddr=0x400101") != std::string::npos,
                      logging == 1)
                << log;
        }
        log_unaligned_acc = 0;
    });
}

// The floating-point unit of the running CPU, reached as the kernel reaches it.
struct unit_access {
    uint32_t sr = hw::mfc0(hw::CP0_STATUS);
    unit_access() { hw::mtc0(hw::CP0_STATUS, sr | hw::SR_CU1); }
    ~unit_access() { hw::mtc0(hw::CP0_STATUS, sr); }
    unit_access(const unit_access &) = delete;
    unit_access &operator=(const unit_access &) = delete;
};

constexpr uint32_t ONE_S = 0x3f800000, TWO_S = 0x40000000, THREE_S = 0x40400000;

// add.s $f8, $f2, $f4, and div.s.
constexpr uint32_t ADD_S = 0x46000000u | 4 << 16 | 2 << 11 | 8 << 6;
constexpr uint32_t DIV_S = ADD_S | 3;

TEST(FloatingPoint, AFirstInstructionGetsTheUnitLoadedFromTheFrame)
{
    sctest::run([] {
        setup_process();
        thread &td = sctest::cpu0.td;
        trapframe f = user_frame(T_COP_UNUSABLE, CODE);
        td.td_frame = &f;
        td.td_md.md_flags = 0;
        f.cause |= 0x10000000; // coprocessor 1
        f.f[2] = ONE_S;
        f.f[31] = 0x1234;
        f.fsr = 0x00000003 | 0x0003f000; // a rounding mode, and every cause
        PCPU_SET(fpcurthread, nullptr);
        take(&f);
        EXPECT_EQ(pending_signals(), 0u);
        EXPECT_EQ(static_cast<uint32_t>(f.pc), CODE); // the instruction runs again
        EXPECT_NE(f.sr & hw::SR_CU1, 0);
        EXPECT_EQ(td.td_md.md_flags & MDTD_FPUSED, MDTD_FPUSED);
        EXPECT_EQ(PCPU_GET(fpcurthread), &td);
        {
            unit_access cu1;
            EXPECT_EQ(hw::mfc1(2), ONE_S);
            EXPECT_EQ(hw::mfc1(31), 0x1234u);
            EXPECT_EQ(hw::cfc1(hw::CP1_FCSR), 0x0001f003u); // unimplemented dropped
        }
        // Another coprocessor stays unusable.
        trapframe g = user_frame(T_COP_UNUSABLE, CODE);
        g.cause |= 0x20000000;
        take(&g);
        EXPECT_TRUE(signalled(SIGILL));
        td.td_frame = nullptr;
        PCPU_SET(fpcurthread, nullptr);
    });
}

TEST(FloatingPoint, TheExceptionOfAnArithmeticInstructionIsEmulated)
{
    sctest::run([] {
        setup_process();
        thread &td = sctest::cpu0.td;
        put_be32(CODE, ADD_S);
        put_be32(CODE + 0x10, i_type(0x04, 0, 0, 4)); // beq zero, zero, +4
        put_be32(CODE + 0x14, DIV_S);
        put_be32(CODE + 0x20, 0x00000000);            // not a floating-point instruction
        struct fp_case {
            const char *what;
            uint32_t pc;
            bool delay_slot;
            uint32_t fcsr;
            uint32_t a, b;
            uint32_t result;
            uint32_t resume;
            int sig;
            uint32_t fcsr_after; // without the condition bit
        } cases[] = {
            {"add.s", CODE, false, 0, ONE_S, TWO_S, THREE_S, CODE + 4, 0, 0},
            {"div.s in a delay slot", CODE + 0x10, true, 0, THREE_S, 0x3f000000, 0x40c00000,
             CODE + 0x24, 0, 0},
            {"1/0 with divide-by-zero disabled", CODE + 0x10, true, 0, ONE_S, 0, 0x7f800000,
             CODE + 0x24, 0, 0x8020},
            {"1/0 with divide-by-zero enabled", CODE + 0x10, true, 0x400, ONE_S, 0, 0x7f800000,
             CODE + 0x24, SIGFPE, 0x8420},
            {"not a floating-point instruction", CODE + 0x20, false, 0, ONE_S, TWO_S, 0,
             CODE + 0x24, SIGFPE, 0},
        };
        for (const fp_case &c : cases) {
            SIGEMPTYSET(sctest::cpu0.p.p_siglist);
            SIGEMPTYSET(sctest::cpu0.td.td_siglist);
            trapframe f = user_frame(T_FPE, c.pc);
            if (c.delay_slot) {
                f.cause |= static_cast<int64_t>(hw::CR_BD);
            }
            f.sr |= hw::SR_CU1;
            td.td_frame = &f;
            PCPU_SET(fpcurthread, &td);
            {
                unit_access cu1;
                hw::mtc1(2, c.a);
                hw::mtc1(4, c.b);
                hw::mtc1(8, 0);
                hw::ctc1(hw::CP1_FCSR, c.fcsr | FPC_CAUSE_UNIMPL);
            }
            take(&f);
            EXPECT_EQ(static_cast<uint32_t>(f.pc), c.resume) << c.what;
            if (c.sig != 0) {
                EXPECT_TRUE(signalled(c.sig)) << c.what;
                uint32_t before = c.fcsr | (c.sig == SIGFPE && c.fcsr_after == 0
                                                ? FPC_CAUSE_UNIMPL
                                                : 0);
                EXPECT_EQ(static_cast<uint32_t>(sigcode(c.sig)),
                          c.fcsr_after != 0 ? c.fcsr_after : before)
                    << c.what;
            } else {
                EXPECT_EQ(pending_signals(), 0u) << c.what;
            }
            unit_access cu1;
            if (c.result != 0) {
                EXPECT_EQ(hw::mfc1(8), c.result) << c.what;
            }
            EXPECT_EQ(hw::cfc1(hw::CP1_FCSR), c.fcsr_after) << c.what;
        }
        td.td_frame = nullptr;
        PCPU_SET(fpcurthread, nullptr);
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
