// The user-mode interpreter's exceptions and privileges, with hand-encoded programs and a stand-in
// kernel (user_space.h): the code, EPC, BD and BadVAddr of every kind of exception; the TLB paths
// (refill, invalid entry, clean page); the watch pairs; user code refused CP0 and the scratch
// memory but its TLS word; the link of LL/SC broken by an exception and held across CPUs; timer
// interrupts taken in a CPU-bound loop, which resumes exactly; cache errors and NMIs taken there
// whatever Status masks; code changed under the interpreter (by a store of its own, through
// another mapping, by the kernel, by a new mapping or a new program) is what runs next.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hw/clock.h"
#include "hw/cp0.h"
#include "hw/cp1.h"
#include "hw/cpu.h"
#include "hw/machine.h"
#include "machine_fixture.h"
#include "user_space.h"

namespace {

using namespace hwtest;

// Registers.
constexpr uint32_t ZERO = 0, V0 = 2, T0 = 8, T1 = 9, T2 = 10, T3 = 11, RA = 31;

uint32_t r_type(uint32_t fn, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0)
{
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | fn;
}
uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm)
{
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xffff);
}
uint32_t lui(uint32_t rt, uint32_t imm) { return i_type(0x0f, 0, rt, imm); }
uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) { return i_type(0x0d, rs, rt, imm); }
uint32_t addiu(uint32_t rt, uint32_t rs, uint32_t imm) { return i_type(0x09, rs, rt, imm); }
uint32_t lw(uint32_t rt, uint32_t base, uint32_t off) { return i_type(0x23, base, rt, off); }
uint32_t sw(uint32_t rt, uint32_t base, uint32_t off) { return i_type(0x2b, base, rt, off); }
uint32_t sh(uint32_t rt, uint32_t base, uint32_t off) { return i_type(0x29, base, rt, off); }
uint32_t ll(uint32_t rt, uint32_t base, uint32_t off) { return i_type(0x30, base, rt, off); }
uint32_t sc(uint32_t rt, uint32_t base, uint32_t off) { return i_type(0x38, base, rt, off); }
// Branch offsets count instructions from the delay slot.
uint32_t beq(uint32_t rs, uint32_t rt, int32_t off) { return i_type(0x04, rs, rt, static_cast<uint32_t>(off)); }
uint32_t bne(uint32_t rs, uint32_t rt, int32_t off) { return i_type(0x05, rs, rt, static_cast<uint32_t>(off)); }
uint32_t jr(uint32_t rs) { return r_type(0x08, rs, 0, 0); }
uint32_t jal(uint32_t target) { return (0x03u << 26) | ((target >> 2) & 0x03ffffffu); }
uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(0x21, rs, rt, rd); }
constexpr uint32_t NOP = 0;
constexpr uint32_t SYSCALL = 0x0000000c;
uint32_t brk(uint32_t code) { return (code << 6) | 0x0d; }
uint32_t rdhwr(uint32_t rt, uint32_t rd) { return 0x7c00003bu | (rt << 16) | (rd << 11); }
// exit(a0) through the stand-in kernel.
std::vector<uint32_t> exit_call() { return {addiu(V0, ZERO, 4001), SYSCALL}; }
std::vector<uint32_t> with_exit(std::vector<uint32_t> code)
{
    code.push_back(addiu(V0, ZERO, 4001));
    code.push_back(SYSCALL);
    return code;
}

// A loop counting t0 up to n (t2 counts its rounds too), then exit:
// loop: addiu t2, 1; bne t0, t1, loop; addiu t0, 1 (in the delay slot)
std::vector<uint32_t> counting_loop(uint32_t n)
{
    return with_exit({
        lui(T1, n >> 16), ori(T1, T1, n & 0xffff),
        addiu(T2, T2, 1), bne(T0, T1, -2), addiu(T0, T0, 1),
    });
}

constexpr uint32_t CODE = 0x00400000;
constexpr uint32_t DATA = 0x00500000;    // writable
constexpr uint32_t RODATA = 0x00510000;  // read-only
constexpr uint32_t INVALID = 0x00520000; // an invalid page

constexpr uint32_t USER_SR = hw::SR_KSU_USER | hw::SR_EXL;

void setup(user_space &s, const std::vector<uint32_t> &code, uint32_t sr = USER_SR)
{
    s.poke_words(CODE, code);
    s.map(DATA);
    s.map(RODATA, false);
    s.map(INVALID);
    s.pages[INVALID >> 12].valid = false;
    s.frame[hw::UF_EPC] = CODE;
    s.frame[hw::UF_SR] = sr;
}

TEST(UserMode, ExceptionsCarryTheirCodeEpcDelaySlotAndBadAddress)
{
    struct exception_case {
        const char *name;
        std::vector<uint32_t> code;
        uint32_t exc;
        uint32_t epc_index; // the instruction EPC names
        bool bd;
        uint32_t badvaddr; // checked when non-zero
        uint32_t ce = 0;   // the coprocessor of a Coprocessor Unusable
        uint32_t epc_at = 0; // EPC outside the code (a jump's target), when non-zero
    };
    const uint32_t ADD_T2_T0_T0 = r_type(0x20, T0, T0, T2);
    const exception_case cases[] = {
        {"syscall", {NOP, SYSCALL}, EXC_SYS, 1, false, 0},
        {"break", {brk(0x1234)}, EXC_BP, 0, false, 0},
        {"teq taken", {NOP, r_type(0x34, ZERO, ZERO, 0)}, EXC_TR, 1, false, 0},
        {"tnei taken", {i_type(0x01, ZERO, 0x0e, 1)}, EXC_TR, 0, false, 0},
        {"tltu not taken, then tgeu taken", {r_type(0x33, ZERO, ZERO, 0), r_type(0x31, ZERO, ZERO, 0)},
         EXC_TR, 1, false, 0},
        {"add overflow", {lui(T0, 0x7fff), ADD_T2_T0_T0}, EXC_OV, 1, false, 0},
        {"mfc0 Status", {0x40086000u}, EXC_CPU, 0, false, 0, 0},
        {"mtc0 Status", {0x40886000u}, EXC_CPU, 0, false, 0, 0},
        {"eret", {0x42000018u}, EXC_CPU, 0, false, 0, 0},
        {"cache", {i_type(0x2f, T0, 0, 0)}, EXC_CPU, 0, false, 0, 0},
        {"floating point (lwc1)", {i_type(0x31, ZERO, 0, 0)}, EXC_CPU, 0, false, 0, 1},
        {"floating point (add.s)", {0x46000000u}, EXC_CPU, 0, false, 0, 1},
        {"64-bit daddu", {r_type(0x2d, T0, T0, T1)}, EXC_RI, 0, false, 0},
        {"rdhwr of the cycle counter", {rdhwr(T0, 2)}, EXC_RI, 0, false, 0},
        {"load from kseg0", {lui(T0, 0x8000), lw(T1, T0, 0)}, EXC_ADEL, 1, false, 0x80000000},
        {"load of the per-CPU pointer word", {lw(T1, ZERO, 0x8010)}, EXC_ADEL, 0, false,
         0xffff8010},
        {"load of the TLS word's address", {lw(T1, ZERO, 0x8000)}, EXC_ADEL, 0, false,
         0xffff8000},
        {"store to scratch memory", {sw(T1, ZERO, 0x8020)}, EXC_ADES, 0, false, 0xffff8020},
        {"unaligned load", {lui(T0, DATA >> 16), lw(T1, T0, 2)}, EXC_ADEL, 1, false, DATA + 2},
        {"unaligned halfword store", {lui(T0, DATA >> 16), sh(T1, T0, 5)}, EXC_ADES, 1, false,
         DATA + 5},
        {"fault in a delay slot", {lui(T0, 0x8000), NOP, beq(ZERO, ZERO, 2), lw(T1, T0, 4)},
         EXC_ADEL, 2, true, 0x80000004},
        {"syscall in a delay slot", {bne(ZERO, ZERO, 5), SYSCALL}, EXC_SYS, 0, true, 0},
        {"fetch from an unmapped page", {lui(T0, 0x0060), jr(T0), NOP}, EXC_TLBL, 0, false,
         0x00600000, 0, 0x00600000},
        {"fetch from kseg0", {lui(T0, 0x8000), jr(T0), NOP}, EXC_ADEL, 0, false, 0x80000000, 0,
         0x80000000},
        {"unaligned fetch", {lui(T0, 0x0040), ori(T0, T0, 0x0102), jr(T0), NOP}, EXC_ADEL, 0,
         false, 0x00400102, 0, 0x00400102},
        {"load from an unmapped page", {lui(T0, 0x0100), lw(T1, T0, 8)}, EXC_TLBL, 1, false,
         0x01000008},
        {"store to an unmapped page", {lui(T0, 0x0100), sw(T1, T0, 12)}, EXC_TLBS, 1, false,
         0x0100000c},
        {"store to a clean page", {lui(T0, RODATA >> 16), sw(T1, T0, 16)}, EXC_MOD, 1, false,
         RODATA + 16},
        {"swl to a clean page", {lui(T0, RODATA >> 16), i_type(0x2a, T0, T1, 17)}, EXC_MOD, 1,
         false, RODATA + 17},
        {"lwr from an unmapped page", {lui(T0, 0x0100), i_type(0x26, T0, T1, 7)}, EXC_TLBL, 1,
         false, 0x01000007},
        {"load from an invalid page", {lui(T0, INVALID >> 16), lw(T1, T0, 20)}, EXC_TLBL, 1,
         false, INVALID + 20},
        {"sc to an invalid page", {lui(T0, INVALID >> 16), sc(T1, T0, 24)}, EXC_TLBS, 1, false,
         INVALID + 24},
    };
    for (const exception_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_on_machine(1, [&] {
            user_space s;
            setup(s, c.code);
            s.run();
            EXPECT_FALSE(s.exited);
            auto cause = static_cast<uint32_t>(s.frame[hw::UF_CAUSE]);
            uint32_t epc = c.epc_at != 0 ? c.epc_at : CODE + 4 * c.epc_index;
            EXPECT_EQ(exc_code(s.frame), c.exc);
            EXPECT_EQ(static_cast<uint32_t>(s.frame[hw::UF_EPC]), epc);
            EXPECT_EQ(s.frame[hw::UF_EPC], static_cast<int32_t>(epc)) << "sign-extended";
            EXPECT_EQ((cause & hw::CR_BD) != 0, c.bd);
            if (c.badvaddr != 0) {
                EXPECT_EQ(s.frame[hw::UF_BADVADDR], static_cast<int32_t>(c.badvaddr));
                EXPECT_EQ(hw::dmfc0(hw::CP0_BADVADDR),
                          static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(c.badvaddr))));
            }
            if (c.exc == EXC_CPU) {
                EXPECT_EQ((cause >> 28) & 3, c.ce);
            }
            // The processor's entry: EXL set in Status, EPC and Cause as in the frame.
            EXPECT_NE(hw::mfc0(hw::CP0_STATUS) & hw::SR_EXL, 0u);
            EXPECT_EQ(hw::dmfc0(hw::CP0_EPC), static_cast<uint64_t>(s.frame[hw::UF_EPC]));
            EXPECT_EQ(hw::mfc0(hw::CP0_CAUSE) & (hw::CR_EXC_MASK | hw::CR_BD),
                      cause & (hw::CR_EXC_MASK | hw::CR_BD));
        });
    }
}

TEST(UserMode, WatchPairsStopTheAccessesTheyWatch)
{
    constexpr uint32_t EXC_WATCH = 23, I = 4, R = 2, W = 1, G = 0x40000000;
    // Four accesses, in order: a load of DATA, a store to DATA + 12, a load of DATA + 0x108 and
    // the fetch of the exit call.
    std::vector<uint32_t> code = {lui(T0, DATA >> 16), lw(T1, T0, 0), sw(T1, T0, 12),
                                  lw(T1, T0, 0x108)};
    for (uint32_t w : exit_call()) {
        code.push_back(w);
    }
    struct watch_case {
        const char *name;
        unsigned pair;
        uint32_t lo, hi;
        int stops_at; // the instruction stopped (-1: none)
        uint32_t matched;
    };
    const watch_case cases[] = {
        {"load of the watched doubleword", 1, DATA | R, G, 1, R},
        {"store watched, loads pass", 1, (DATA + 8) | W, G, 2, W},
        {"a load outside the doubleword passes", 1, (DATA + 0x100) | W, G, -1, 0},
        {"the mask widens the range", 0, (DATA + 0x100) | R, G | 0x100, 1, R},
        {"another ASID's pair passes", 1, DATA | R | W, 5u << 16, -1, 0},
        {"this ASID's pair stops", 1, DATA | R, 0u << 16, 1, R},
        {"instruction fetch", 1, (CODE + 16) | I, G, 4, I},
    };
    for (const watch_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_on_machine(1, [&] {
            user_space s;
            setup(s, code);
            hw::dmtc0(hw::CP0_WATCHLO, c.pair, c.lo);
            hw::mtc0(hw::CP0_WATCHHI, c.pair, c.hi);
            s.run();
            if (c.stops_at < 0) {
                EXPECT_TRUE(s.exited);
                return;
            }
            EXPECT_EQ(exc_code(s.frame), EXC_WATCH);
            EXPECT_EQ(static_cast<uint32_t>(s.frame[hw::UF_EPC]),
                      CODE + 4 * static_cast<uint32_t>(c.stops_at));
            EXPECT_EQ(hw::mfc0(hw::CP0_WATCHHI, c.pair) & 7, c.matched);
        });
    }
}

TEST(UserMode, KernelRestartAndResumeFromTheFrame)
{
    // A miss refilled by the kernel restarts the load; a syscall the kernel skips resumes after
    // it with the registers the kernel left; a break whose EPC the kernel moves past resumes too.
    run_on_machine(1, [] {
        user_space s;
        std::vector<uint32_t> code = {
            lui(T0, 0x0100), lw(T1, T0, 0),     // misses, refilled by the stand-in
            addiu(V0, ZERO, 77), SYSCALL,       // the hook returns 55 in v0
            addiu(T2, V0, 1), brk(3), addiu(T3, T2, 1),
        };
        for (uint32_t w : exit_call()) {
            code.push_back(w);
        }
        setup(s, code);
        uint32_t word = __builtin_bswap32(0xcafef00du);
        s.poke(0x01000000, &word, 4);
        s.hook = [](int64_t *f) {
            if (exc_code(f) == EXC_SYS && f[V0] == 77) {
                f[V0] = 55;
                f[hw::UF_EPC] += 4;
                return true;
            }
            if (exc_code(f) == EXC_BP) {
                f[hw::UF_EPC] += 4;
                return true;
            }
            return false;
        };
        s.run();
        EXPECT_TRUE(s.exited);
        EXPECT_EQ(static_cast<uint32_t>(s.frame[T1]), 0xcafef00du);
        EXPECT_EQ(s.frame[T1], static_cast<int32_t>(0xcafef00du)) << "registers sign-extended";
        EXPECT_EQ(s.frame[T2], 56);
        EXPECT_EQ(s.frame[T3], 57);
        EXPECT_EQ(s.exceptions, 5u); // two misses (code, data), two kernel calls and the exit
    });
}

TEST(UserMode, SeesItsTlsWordAndNothingElseOfTheScratchMemory)
{
    run_on_machine(1, [] {
        for (unsigned i = 0; i < hw::SCRATCH_WORDS; i++) {
            *hw::scratch_word(hw::SCRATCH_VA + 8 * i) = 0x5151515100000000ull + i;
        }
        *hw::scratch_word(hw::SCRATCH_VA) = 0x1234abcd;
        user_space s;
        std::vector<uint32_t> code = {rdhwr(T0, 29), lw(T2, ZERO, 0x8008)};
        setup(s, code);
        s.run();
        EXPECT_EQ(s.frame[T0], 0x1234abcd);
        EXPECT_EQ(exc_code(s.frame), EXC_ADEL);
        EXPECT_EQ(s.frame[T2], 0) << "nothing loaded";
    });
}

TEST(UserMode, CoprocessorZeroIsRefusedWhateverStatusSays)
{
    const uint32_t MFC0_T0_STATUS = 0x40086000u, ERET = 0x42000018u;
    for (uint32_t insn : {MFC0_T0_STATUS, ERET}) {
        for (uint32_t sr : {USER_SR | hw::SR_CU0, USER_SR | hw::SR_CU0 | hw::SR_CU1 | hw::SR_CU2}) {
            run_on_machine(1, [&] {
                user_space s;
                setup(s, {insn}, sr);
                s.run();
                EXPECT_EQ(exc_code(s.frame), EXC_CPU);
                EXPECT_EQ((static_cast<uint32_t>(s.frame[hw::UF_CAUSE]) >> 28) & 3, 0u);
                EXPECT_EQ(s.frame[T0], 0);
            });
        }
    }
}

// With Status.CU1 set the floating-point unit loads, stores and moves words and pairs (a double's
// high word first in memory, in the odd register), branches on its condition codes, and hands
// every arithmetic instruction to software: the floating-point exception with the
// unimplemented-operation cause.
TEST(UserMode, TheFloatingPointUnitMovesDataAndLeavesArithmeticToSoftware)
{
    constexpr uint32_t T4 = 12, T5 = 13, T6 = 14;
    auto cop1_move = [](uint32_t rs, uint32_t rt, uint32_t fs) {
        return 0x44000000u | rs << 21 | rt << 16 | fs << 11;
    };
    const uint32_t MFC1 = 0, CFC1 = 2, MFHC1 = 3, MTC1 = 4, CTC1 = 6;
    const uint32_t ADD_S = 0x46000000u | 4 << 16 | 2 << 11 | 8 << 6;
    run_on_machine(1, [&] {
        user_space s;
        setup(s,
              {
                  lui(T0, DATA >> 16),
                  i_type(0x35, T0, 2, 0),          // ldc1 $f2, 0(t0)
                  i_type(0x3d, T0, 2, 8),          // sdc1 $f2, 8(t0)
                  i_type(0x31, T0, 4, 4),          // lwc1 $f4, 4(t0)
                  cop1_move(MFC1, T1, 4),          // mfc1 t1, $f4
                  cop1_move(MFHC1, T2, 2),         // mfhc1 t2, $f2
                  cop1_move(MTC1, T1, 6),          // mtc1 t1, $f6
                  i_type(0x39, T0, 6, 16),         // swc1 $f6, 16(t0)
                  lui(T3, 0x0400),                 // condition code 2
                  cop1_move(CTC1, T3, 31),         // ctc1 t3, $31
                  0x45090002u,                     // bc1t $fcc2, +2
                  addiu(T5, ZERO, 5),              // (delay slot)
                  addiu(T4, ZERO, 1),              // skipped
                  0x45000002u,                     // bc1f $fcc0, +2 (taken: the condition is 0)
                  NOP,
                  addiu(T4, ZERO, 2),              // skipped
                  r_type(0x01, T5, 2 << 2 | 1, T6), // movt t6, t5, $fcc2
                  cop1_move(CFC1, T3, 31),         // cfc1 t3, $31
                  ADD_S,
                  addiu(T4, ZERO, 3),
              },
              USER_SR | hw::SR_CU1);
        s.poke_words(DATA, {0x11223344, 0x55667788});
        s.run();
        EXPECT_EQ(exc_code(s.frame), 15u);
        EXPECT_EQ(static_cast<uint32_t>(s.frame[hw::UF_EPC]), CODE + 18 * 4);
        EXPECT_EQ(s.frame[T1], 0x55667788);
        EXPECT_EQ(s.frame[T2], 0x11223344);
        EXPECT_EQ(s.frame[T4], 0);
        EXPECT_EQ(s.frame[T5], 5);
        EXPECT_EQ(s.frame[T6], 5);
        EXPECT_EQ(s.frame[T3], 0x04000000);
        EXPECT_EQ(s.peek_word(DATA + 8), 0x11223344u);
        EXPECT_EQ(s.peek_word(DATA + 12), 0x55667788u);
        EXPECT_EQ(s.peek_word(DATA + 16), 0x55667788u);
        // The unit's registers and the unimplemented-operation cause, as the kernel reads them.
        hw::mtc0(hw::CP0_STATUS, hw::mfc0(hw::CP0_STATUS) | hw::SR_CU1);
        EXPECT_EQ(hw::mfc1(2), 0x55667788u);
        EXPECT_EQ(hw::mfc1(3), 0x11223344u);
        EXPECT_EQ(hw::cfc1(hw::CP1_FCSR), 0x04000000u | hw::FCSR_CAUSE_E);
    });
}

TEST(UserMode, AnExceptionBreaksTheLink)
{
    run_on_machine(1, [] {
        user_space s;
        std::vector<uint32_t> code = {
            lui(T0, DATA >> 16),
            ll(T1, T0, 0), addiu(V0, ZERO, 77), SYSCALL, sc(T1, T0, 0), // fails: eret between
            ll(T2, T0, 0), addiu(T2, T2, 9), sc(T2, T0, 0),                // succeeds
            lw(T3, T0, 0),
        };
        for (uint32_t w : exit_call()) {
            code.push_back(w);
        }
        setup(s, code);
        s.hook = [](int64_t *f) {
            if (exc_code(f) == EXC_SYS && f[V0] == 77) {
                f[hw::UF_EPC] += 4;
                return true;
            }
            return false;
        };
        s.run();
        EXPECT_TRUE(s.exited);
        EXPECT_EQ(s.frame[T1], 0);
        EXPECT_EQ(s.frame[T2], 1);
        EXPECT_EQ(s.frame[T3], 9);
    });
}

TEST(UserMode, LlScCountersOnTwoCpusLoseNoIncrement)
{
    constexpr uint32_t ROUNDS = 20000;
    // loop: ll t0; addiu t0, 1; sc t0; beq t0, zero, loop; nop; addiu t1, -1; bne t1, zero, loop
    std::vector<uint32_t> code = {
        lui(T2, DATA >> 16), lui(T1, ROUNDS >> 16), ori(T1, T1, ROUNDS & 0xffff),
        ll(T0, T2, 0), addiu(T0, T0, 1), sc(T0, T2, 0), beq(T0, ZERO, -4), NOP,
        addiu(T1, T1, 0xffff), bne(T1, ZERO, -7), NOP,
    };
    for (uint32_t w : exit_call()) {
        code.push_back(w);
    }
    run_on_machine(2, [&] {
        user_space a, b;
        setup(a, code);
        b.next_pa = 128ull << 20;
        setup(b, code);
        b.pages[DATA >> 12] = a.pages[DATA >> 12]; // one shared page
        std::atomic<bool> done{false};
        struct start {
            user_space *space;
            std::atomic<bool> *done;
        } st{&b, &done};
        ASSERT_TRUE(hw::cpu_start(
            1,
            [](void *arg) {
                auto *p = static_cast<start *>(arg);
                p->space->run();
                p->done->store(true);
            },
            &st));
        a.run();
        while (!done.load()) {
            hw::spin_wait();
        }
        EXPECT_TRUE(a.exited);
        EXPECT_TRUE(b.exited);
        EXPECT_EQ(a.peek_word(DATA), 2 * ROUNDS);
    });
}

TEST(UserMode, TimerInterruptsACpuBoundLoopThatResumesExactly)
{
    constexpr uint32_t N = 300000;
    std::vector<uint32_t> code = counting_loop(N);
    run_on_machine(1, [&] {
        user_space s;
        setup(s, code, USER_SR | hw::SR_IE | hw::SR_IM7);
        unsigned interrupts = 0, in_delay_slot = 0;
        uint32_t mix = 1;
        s.hook = [&](int64_t *f) {
            if (exc_code(f) != EXC_INT) {
                return false;
            }
            interrupts++;
            if ((static_cast<uint32_t>(f[hw::UF_CAUSE]) & hw::CR_BD) != 0) {
                in_delay_slot++;
            }
            EXPECT_NE(static_cast<uint32_t>(f[hw::UF_CAUSE]) & hw::CR_IP7, 0u);
            // Intervals that vary, so that interrupts land on each instruction of the loop.
            mix = mix * 1103515245u + 12345u;
            hw::mtc0(hw::CP0_COMPARE, hw::mfc0(hw::CP0_COUNT) + 3000 + (mix >> 16) % 4000);
            return true;
        };
        uint64_t before = hw::clock_now();
        hw::mtc0(hw::CP0_COMPARE, hw::mfc0(hw::CP0_COUNT) + 7000);
        s.run();
        EXPECT_TRUE(s.exited);
        EXPECT_EQ(s.frame[T0], N + 1);
        EXPECT_EQ(s.frame[T2], N + 1);
        EXPECT_GT(interrupts, 10u);
        EXPECT_GT(in_delay_slot, 0u);
        EXPECT_GE(hw::clock_now() - before, 3ull * N) << "virtual time per instruction";
        EXPECT_EQ(hw::interrupts_taken(0, 7), interrupts);
    });
}

TEST(UserMode, NoInterruptWhileStatusMasksIt)
{
    std::vector<uint32_t> code = {lui(T1, 2), addiu(T0, T0, 1), bne(T0, T1, -2), NOP};
    for (uint32_t w : exit_call()) {
        code.push_back(w);
    }
    for (uint32_t sr : {USER_SR | hw::SR_IM7, USER_SR | hw::SR_IE}) {
        run_on_machine(1, [&] {
            user_space s;
            setup(s, code, sr);
            hw::mtc0(hw::CP0_COMPARE, hw::mfc0(hw::CP0_COUNT) + 1000);
            s.run();
            EXPECT_TRUE(s.exited);
            EXPECT_EQ(hw::interrupts_taken(0, 7), 0u);
        });
    }
}

// A function that code calls twice, changed between the calls: the second call must run the new
// words, whoever wrote them (the decoded form of the old ones is never run again).
TEST(UserMode, CodeChangedBetweenTwoRunsIsWhatRunsNext)
{
    constexpr uint32_t FN = 0x00601000;     // the function: nop; t2 = 1 (then 2); return
    constexpr uint32_t ALIAS = 0x00612000;  // another mapping of FN's page
    constexpr uint32_t SPARE = 0x00623000;  // a page holding the second version
    constexpr uint32_t PATCH_CALL = 4999, REMAP_CALL = 4998, REMAP_ASID_CALL = 4997;
    const uint32_t v2 = addiu(T2, ZERO, 2);
    const std::vector<uint32_t> set_t1_to_v2 = {lui(T1, v2 >> 16), ori(T1, T1, v2 & 0xffff)};
    struct change_case {
        const char *name;
        std::vector<uint32_t> change; // run between the two calls
    };
    auto with = [&](std::vector<uint32_t> a, const std::vector<uint32_t> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const change_case cases[] = {
        {"a user store", with(set_t1_to_v2, {lui(T0, FN >> 16), ori(T0, T0, FN & 0xffff),
                                             sw(T1, T0, 4)})},
        {"a user store through another mapping",
         with(set_t1_to_v2, {lui(T0, ALIAS >> 16), ori(T0, T0, ALIAS & 0xffff), sw(T1, T0, 4)})},
        {"the kernel's store in a system call", {addiu(V0, ZERO, PATCH_CALL), SYSCALL}},
        {"a new physical page under the same address", {addiu(V0, ZERO, REMAP_CALL), SYSCALL}},
        {"a new page and a new ASID", {addiu(V0, ZERO, REMAP_ASID_CALL), SYSCALL}},
    };
    for (const change_case &c : cases) {
        // The loads put both mappings of FN's page in the TLB (the second load's refill
        // leaves FN's page in the interpreter's page cache), so that the first call already
        // runs FN decoded and a store through either mapping takes no exception.
        std::vector<uint32_t> code = {lui(T0, ALIAS >> 16), ori(T0, T0, ALIAS & 0xffff),
                                      lw(T1, T0, 0),        lui(T0, FN >> 16),
                                      ori(T0, T0, FN & 0xffff), lw(T1, T0, 0),
                                      jal(FN),              NOP,
                                      addu(T3, T3, T2)};
        code = with(code, c.change);
        code = with(code, {jal(FN), NOP, addu(T3, T3, T2)});
        code = with(code, exit_call());
        run_on_machine(1, [&] {
            user_space s;
            setup(s, code);
            s.poke_words(FN, {NOP, addiu(T2, ZERO, 1), jr(RA), NOP});
            s.pages[ALIAS >> 12] = s.pages[FN >> 12];
            s.poke_words(SPARE, {NOP, v2, jr(RA), NOP});
            s.hook = [&](int64_t *f) {
                if (exc_code(f) != EXC_SYS || f[V0] < REMAP_ASID_CALL || f[V0] > PATCH_CALL) {
                    return false;
                }
                if (f[V0] == PATCH_CALL) {
                    s.poke_words(FN + 4, {v2});
                } else {
                    s.pages[FN >> 12] = s.pages[SPARE >> 12];
                    if (f[V0] == REMAP_CALL) {
                        s.refill(FN); // rewrites the TLB pair that maps FN
                    } else {
                        hw::mtc0(hw::CP0_ENTRYHI, 7);
                    }
                }
                f[hw::UF_EPC] += 4;
                return true;
            };
            s.run();
            EXPECT_TRUE(s.exited) << c.name;
            EXPECT_EQ(s.frame[T3], 3) << c.name;
        });
    }
}

// A store into the words ahead of it in the same straight-line run, and a new program loaded
// into the pages that held the last one.
TEST(UserMode, StoresIntoTheRunningCodeAndNewProgramsAreSeen)
{
    const uint32_t three = addiu(T3, ZERO, 3);
    std::vector<uint32_t> code = {
        NOP, lui(T0, CODE >> 16), lui(T1, three >> 16), ori(T1, T1, three & 0xffff),
        sw(T1, T0, 4 * 6), NOP, addiu(T3, ZERO, 1),
    };
    code = with_exit(code);
    run_on_machine(1, [&] {
        user_space s;
        setup(s, code);
        s.run();
        EXPECT_TRUE(s.exited);
        EXPECT_EQ(s.frame[T3], 3) << "a store into the running code";
    });
    run_on_machine(1, [&] {
        for (uint32_t value : {1u, 2u, 3u}) {
            // Each space hands out the same physical pages for the same addresses.
            user_space s;
            setup(s, with_exit({NOP, NOP, addiu(T3, ZERO, value), NOP}));
            s.run();
            EXPECT_TRUE(s.exited);
            EXPECT_EQ(s.frame[T3], value) << "a program loaded where another ran";
        }
    });
}

// Error-exception entries of the test: what each saw, in the order taken.
struct error_entry_seen {
    bool nmi;
    uint32_t status;
    uint64_t errorepc;
    uint64_t cacheerr;
};
std::vector<error_entry_seen> errors_seen;

void record_error_entry(bool nmi)
{
    errors_seen.push_back({nmi, hw::mfc0(hw::CP0_STATUS), hw::dmfc0(hw::CP0_ERROREPC),
                           hw::dmfc0(hw::CP0_CACHEERR, 1)});
}

TEST(UserMode, CacheErrorsAndNmisAreTakenWhateverStatusMasks)
{
    constexpr uint32_t N = 3000;
    std::vector<uint32_t> code = counting_loop(N);
    run_on_machine(1, [&] {
        errors_seen.clear();
        // The cache-error entry raises an NMI, which must wait until the eret clears ERL.
        hw::set_cache_error_entry([] {
            record_error_entry(false);
            hw::raise_nmi(0);
            hw::spin_wait();
            EXPECT_EQ(errors_seen.size(), 1u) << "no NMI while ERL is set";
        });
        hw::set_nmi_entry([] {
            record_error_entry(true);
            hw::mtc0(hw::CP0_STATUS, hw::mfc0(hw::CP0_STATUS) & ~(hw::SR_NMI | hw::SR_BEV));
        });
        user_space s;
        // Interrupts disabled and every line masked.
        setup(s, code, USER_SR);
        hw::raise_cache_error(0, 0x8000000000000004ull);
        s.run();
        EXPECT_TRUE(s.exited);
        EXPECT_EQ(s.frame[T0], N + 1) << "the loop resumed exactly";
        EXPECT_EQ(s.frame[T2], N + 1);
        ASSERT_EQ(errors_seen.size(), 2u);
        for (const error_entry_seen &e : errors_seen) {
            EXPECT_EQ(e.status & hw::SR_KSU_MASK, hw::SR_KSU_USER) << e.nmi;
            EXPECT_NE(e.status & hw::SR_ERL, 0u) << e.nmi;
            EXPECT_EQ(e.status & hw::SR_EXL, 0u) << e.nmi;
            // In the loop: the branch for the instruction in its delay slot, as an exception.
            EXPECT_GE(e.errorepc, CODE + 8) << e.nmi;
            EXPECT_LE(e.errorepc, CODE + 12) << e.nmi;
        }
        EXPECT_FALSE(errors_seen[0].nmi);
        EXPECT_EQ(errors_seen[0].status & (hw::SR_NMI | hw::SR_BEV), 0u);
        EXPECT_EQ(errors_seen[0].cacheerr, 0x8000000000000004ull);
        EXPECT_TRUE(errors_seen[1].nmi);
        EXPECT_EQ(errors_seen[1].status & (hw::SR_NMI | hw::SR_BEV), hw::SR_NMI | hw::SR_BEV);
        EXPECT_EQ(hw::mfc0(hw::CP0_STATUS) & hw::SR_ERL, 0u);
    });
}

TEST(UserMode, ErrorExceptionsWakeAWaitingCpu)
{
    run_on_machine(2, [&] {
        static std::atomic<int> taken{0};
        taken = 0;
        hw::set_cache_error_entry([] { taken++; });
        static std::function<void()> idle = [] {
            // Interrupts off and masked: only the error exception ends the wait.
            hw::mtc0(hw::CP0_STATUS, 0);
            while (taken.load() == 0) {
                hw::cpu_wait();
            }
        };
        ASSERT_TRUE(hw::cpu_start(1, [](void *) { idle(); }, nullptr));
        while (!hw::cpu_busy(1)) {
            hw::spin_wait();
        }
        hw::raise_cache_error(1, 1);
        while (hw::cpu_busy(1)) {
            hw::spin_wait();
        }
        EXPECT_EQ(taken.load(), 1);
    });
}

} // namespace
