// The generic cache operations: the table for 16- and 32-byte lines, the derived strides and
// loop counts, and the lines each operation touches (counted by the model).
#include <gtest/gtest.h>

#include <string>

#include "hw/cp0.h"
#include "hw/machine_fixture.h"
#include "sys/mips/mips/cache.h"
#include "tests/sys/console_capture.h"

namespace torva {
namespace {

// An 8 KB 2-way D-cache and a 16 KB 2-way I-cache, with the given line sizes.
mips_cache_info geometry(uint8_t iline, uint8_t dline)
{
    mips_cache_info g{};
    g.mci_picache_size = 16384;
    g.mci_picache_line_size = iline;
    g.mci_picache_ways = 2;
    g.mci_picache_sets = static_cast<uint16_t>(16384 / 2 / (iline != 0 ? iline : 1));
    g.mci_pdcache_size = 8192;
    g.mci_pdcache_line_size = dline;
    g.mci_pdcache_ways = 2;
    g.mci_pdcache_sets = static_cast<uint16_t>(8192 / 2 / (dline != 0 ? dline : 1));
    return g;
}

TEST(CacheConfig, StridesAndLoopCounts)
{
    hwtest::run_on_machine(1, [] {
        ktest::console_capture cap;
        mips_cache_info g = geometry(16, 16);
        mips_config_cache(&g);
        // D-cache way of 4096 bytes: one page stride, both ways.
        EXPECT_EQ(pdcache_stride, 4096u);
        EXPECT_EQ(pdcache_loopcount, 2u);
        // I-cache way of 8192 bytes, physically indexed: page stride, two pages per way.
        EXPECT_EQ(picache_stride, 4096u);
        EXPECT_EQ(picache_loopcount, 4u);
        EXPECT_EQ(pdcache_way_mask, 1u);
        EXPECT_EQ(mips_cache_ops.mco_pdcache_wbinv_range, &mipsNN_pdcache_wbinv_range_16);
        EXPECT_EQ(mips_cache_ops.mco_intern_pdcache_wb_range, &mipsNN_pdcache_wb_range_16);
        EXPECT_EQ(cap.text, "Cache info:\n  picache_stride    = 4096\n  picache_loopcount = 4\n"
                            "  pdcache_stride    = 4096\n  pdcache_loopcount = 2\n");

        // A small D-cache (way below a page) and a virtual I-cache use the way itself.
        mips_cache_info small = geometry(32, 32);
        small.mci_pdcache_size = 2048;
        small.mci_pdcache_sets = 32;
        small.mci_picache_virtual = 1;
        mips_config_cache(&small);
        EXPECT_EQ(pdcache_stride, 1024u);
        EXPECT_EQ(pdcache_loopcount, 2u);
        EXPECT_EQ(picache_stride, 8192u);
        EXPECT_EQ(picache_loopcount, 2u);
        EXPECT_EQ(mips_cache_ops.mco_icache_sync_range, &mipsNN_icache_sync_range_32);
    });
}

TEST(CacheConfigDeathTest, OtherLineSizesPanic)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(hwtest::run_on_machine(1,
                                        [] {
                                            mips_cache_info g = geometry(64, 16);
                                            mips_config_cache(&g);
                                        }),
                 "no Icache ops for 64 byte lines");
    EXPECT_DEATH(hwtest::run_on_machine(1,
                                        [] {
                                            mips_cache_info g = geometry(32, 64);
                                            mips_config_cache(&g);
                                        }),
                 "no Dcache ops for 64 byte lines");
}

TEST(CacheOps, LinesTouched)
{
    hwtest::run_on_machine(1, [] {
        ktest::console_capture cap;
        mips_cache_info g = geometry(16, 16);
        mips_config_cache(&g);
        struct op_case {
            const char *what;
            void (*run)();
            unsigned op;
            uint64_t lines;
        };
        static const op_case cases[] = {
            {"one byte at a line's end", [] { mips_cache_ops.mco_pdcache_wbinv_range(0x8000100f, 1); },
             CACHE_D_HIT_WB_INV, 1},
            {"two bytes across a boundary",
             [] { mips_cache_ops.mco_pdcache_wbinv_range(0x8000100f, 2); }, CACHE_D_HIT_WB_INV, 2},
            {"a page", [] { mips_cache_ops.mco_pdcache_inv_range(0x80002000, 4096); },
             CACHE_D_HIT_INV, 256},
            {"a page and one byte, unaligned",
             [] { mips_cache_ops.mco_pdcache_wb_range(0x80002008, 4096); }, CACHE_D_HIT_WB, 257},
            {"the whole D-cache", [] { mips_cache_ops.mco_pdcache_wbinv_all(); },
             CACHE_D_INDEX_WB_INV, 512},
            {"one line by index: each way",
             [] { mips_cache_ops.mco_pdcache_wbinv_range_index(0x00345670, 16); },
             CACHE_D_INDEX_WB_INV, 2},
            {"I-cache range: the lines, after the D-cache write-back",
             [] { mips_cache_ops.mco_icache_sync_range(0x80004010, 32); }, CACHE_I_HIT_INV, 2},
            {"I-cache range writes the D-cache back first",
             [] { mips_cache_ops.mco_icache_sync_range(0x80004010, 32); }, CACHE_D_HIT_WB, 2},
            {"the whole I-cache", [] { mips_cache_ops.mco_icache_sync_all(); }, CACHE_I_INDEX_INV,
             1024},
        };
        for (const op_case &c : cases) {
            hw::cache_op_counts_reset();
            c.run();
            EXPECT_EQ(hw::cache_op_count(c.op), c.lines) << c.what;
        }
    });
}

} // namespace
} // namespace torva
