#include <gtest/gtest.h>

#include "hw/cp0.h"
#include "hw/cpu.h"
#include "hw/machine_fixture.h"

namespace {

// Reset values of the registers the kernel reads before it writes them.
TEST(Cp0, ResetValuesAndConfiguration)
{
    hw::machine_config cfg;
    cfg.ncpus = 3;
    hwtest::run_on_machine(cfg, [] {
        EXPECT_EQ(hw::mfc0(hw::CP0_STATUS), hw::SR_BEV); // interrupts off, kernel mode
        EXPECT_EQ(hw::mfc0(hw::CP0_PRID), 0x000d9001u);
        EXPECT_EQ(hw::mfc0(hw::CP0_PRID, hw::CP0_SEL_EBASE), 0x80000000u); // core 0
        EXPECT_EQ(hw::mfc0(hw::CP0_WIRED), 0u);
        EXPECT_EQ(hw::mfc0(hw::CP0_RANDOM), 127u);
        EXPECT_EQ(hw::tlb_size(), 128u);
        // The TLB size as the start-up code computes it for this processor class:
        // ((Config4 & 0xff) << 6 | Config1[30:25]) + 1.
        uint32_t c1 = hw::mfc0(hw::CP0_CONFIG, 1);
        uint32_t c4 = hw::mfc0(hw::CP0_CONFIG, 4);
        EXPECT_EQ((((c4 & 0xff) << 6) | ((c1 >> 25) & 0x3f)) + 1, 128u);
        EXPECT_EQ(c1 & 1u, 0u);                               // no floating-point unit
        EXPECT_NE(hw::mfc0(hw::CP0_CONFIG, 0) & 0x8000u, 0u); // big-endian
        EXPECT_EQ(hw::mfc0(hw::CP0_CONFIG, 0) >> 31, 1u);
        EXPECT_EQ(hw::mfc0(hw::CP0_CONFIG, 2) >> 31, 1u);
        EXPECT_EQ(hw::mfc0(hw::CP0_CONFIG, 3) >> 31, 1u);
        EXPECT_EQ(hw::mfc0(hw::CP0_CAUSE) & ~hw::CR_IP7 & ~hw::CR_TI, 0u);
        ASSERT_TRUE(hw::cpu_start(
            2,
            [](void *) {
                EXPECT_EQ(hw::mfc0(hw::CP0_PRID, hw::CP0_SEL_EBASE) & 0x3ff, 2u);
                EXPECT_EQ(hw::cpu_index(), 2u);
            },
            nullptr));
        while (hw::cpu_busy(2)) {
            hw::spin_wait();
        }
    });
}

TEST(Cp0, SixtyFourEntryTlbHasNoExtension)
{
    hw::machine_config cfg;
    cfg.ncpus = 1;
    cfg.tlb_entries = 64;
    hwtest::run_on_machine(cfg, [] {
        EXPECT_EQ(((hw::mfc0(hw::CP0_CONFIG, 1) >> 25) & 0x3f) + 1, 64u);
        EXPECT_EQ(hw::mfc0(hw::CP0_CONFIG, 4) & 0xff, 0u);
        EXPECT_EQ(hw::mfc0(hw::CP0_RANDOM), 63u);
    });
}

struct mask_case {
    const char *name;
    unsigned reg, sel;
    uint32_t preset; // written first
    uint32_t write;
    uint32_t expect;
};

// Write masks: what a write keeps, ignores and clears.
TEST(Cp0, WriteMasks)
{
    static const mask_case cases[] = {
        {"Status keeps IM, KSU, UX/SX/KX, BEV, PX and CU", hw::CP0_STATUS, 0, 0, 0xf0c0fffe,
         0xf0c0fffe},
        {"Status ignores RE, FR, TS", hw::CP0_STATUS, 0, 0, 0x0e200000, 0},
        {"Status clears BEV", hw::CP0_STATUS, 0, hw::SR_BEV, 0, 0},
        {"Cause keeps only the software bits, IV and DC", hw::CP0_CAUSE, 0, 0, 0xffffffff,
         0x08800300},
        {"EntryHi drops bits 12..8", hw::CP0_ENTRYHI, 0, 0, 0xc0001fff, 0xc00000ff},
        {"EntryLo drops bits 31..30", hw::CP0_ENTRYLO0, 0, 0, 0xffffffff, 0x3fffffff},
        {"EntryLo1 drops bits 31..30", hw::CP0_ENTRYLO1, 0, 0, 0xc0000017, 0x00000017},
        {"PageMask keeps bits 28..13", hw::CP0_PAGEMASK, 0, 0, 0xffffffff, 0x1fffe000},
        {"Index keeps the index bits", hw::CP0_INDEX, 0, 0, 0x7fffffff, 0x7f},
        {"Wired keeps the index bits", hw::CP0_WIRED, 0, 0, 0x89, 0x09},
        {"Random is read-only", hw::CP0_RANDOM, 0, 0, 3, 127},
        {"PRId is read-only", hw::CP0_PRID, 0, 0, 0, 0x000d9001},
        {"EBase keeps the base, not the core number", hw::CP0_PRID, hw::CP0_SEL_EBASE, 0,
         0xffffffff, 0xbffff000},
        {"Config0 keeps K0 only", hw::CP0_CONFIG, 0, 0, 0x2, 0x8000c482},
        {"WatchHi 1 keeps G, ASID and mask; I/R/W clear on 1", hw::CP0_WATCHHI, 1, 0, 0xffffffff,
         0x40ff0ff8},
        {"WatchHi 0 keeps M", hw::CP0_WATCHHI, 0, 0, 0, 0x80000000},
        {"Compare takes any value", hw::CP0_COMPARE, 0, 0, 0xdeadbeef, 0xdeadbeef},
        {"PerfCnt takes any value", hw::CP0_PERFCNT, 0, 0, 0x12345678, 0x12345678},
        {"PerfCtl takes any value", hw::CP0_PERFCTL, 0, 0, 0x1e, 0x1e},
    };
    hwtest::run_on_machine(1, [] {
        for (const mask_case &c : cases) {
            SCOPED_TRACE(c.name);
            hw::mtc0(c.reg, c.sel, c.preset);
            hw::mtc0(c.reg, c.sel, c.write);
            EXPECT_EQ(hw::mfc0(c.reg, c.sel), c.expect);
        }
    });
}

TEST(Cp0, SixtyFourBitRegisters)
{
    hwtest::run_on_machine(1, [] {
        hw::dmtc0(hw::CP0_WATCHLO, 1, 0x00000000c0001003ull);
        EXPECT_EQ(hw::dmfc0(hw::CP0_WATCHLO, 1), 0x00000000c0001003ull);
        hw::dmtc0(hw::CP0_EPC, 0, 0xffffffff80001234ull);
        EXPECT_EQ(hw::dmfc0(hw::CP0_EPC), 0xffffffff80001234ull);
        EXPECT_EQ(hw::mfc0(hw::CP0_EPC), 0x80001234u);
        hw::dmtc0(hw::CP0_ERROREPC, 0, 0x1234);
        EXPECT_EQ(hw::dmfc0(hw::CP0_ERROREPC), 0x1234u);
        // 32-bit registers read sign-extended.
        hw::mtc0(hw::CP0_ENTRYHI, 0xc0000000);
        EXPECT_EQ(hw::dmfc0(hw::CP0_ENTRYHI), 0xffffffffc0000000ull);
        EXPECT_EQ(hw::dmfc0(hw::CP0_CACHEERR, 1), 0u);
        EXPECT_EQ(hw::dmfc0(hw::CP0_BADVADDR), 0u);
        hw::dmtc0(hw::CP0_BADVADDR, 0, 5); // read-only
        EXPECT_EQ(hw::dmfc0(hw::CP0_BADVADDR), 0u);
    });
}

TEST(Cp0, WiredWriteResetsRandomAndRandomStaysInRange)
{
    hwtest::run_on_machine(1, [] {
        hw::mtc0(hw::CP0_WIRED, 9);
        EXPECT_EQ(hw::mfc0(hw::CP0_RANDOM), 127u);
    });
}

TEST(Cp0DeathTest, UnmodelledRegisterStopsTheMachine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(hwtest::run_on_machine(1, [] { (void)hw::mfc0(4, 2); }),
                 "cp0: read of register 4 select 2 is not modelled");
}

TEST(Scratch, EachCpuHasItsOwnBlock)
{
    hwtest::run_on_machine(2, [] {
        *hw::scratch_word(hw::SCRATCH_VA + 0x10) = 0x1111;
        ASSERT_TRUE(hw::cpu_start(
            1,
            [](void *) {
                EXPECT_EQ(*hw::scratch_word(hw::SCRATCH_VA + 0x10), 0u);
                *hw::scratch_word(hw::SCRATCH_VA + 0x10) = 0x2222;
            },
            nullptr));
        while (hw::cpu_busy(1)) {
            hw::spin_wait();
        }
        EXPECT_EQ(*hw::scratch_word(hw::SCRATCH_VA + 0x10), 0x1111u);
    });
}

} // namespace
