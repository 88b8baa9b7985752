#include <gtest/gtest.h>

#include "hw/cp0.h"
#include "hw/machine_fixture.h"
#include "sys/mips/mips/tlb.h"

namespace torva {
namespace {

constexpr unsigned WIRED = 9;
constexpr uint32_t PTE_CACHED_DV = 0x1e; // cached, dirty, valid

uint32_t frame(uint64_t pa)
{
    return static_cast<uint32_t>(pa >> 6) & 0x3fffffc0;
}

// The start-up state: wired count 0, whole TLB flushed, then the wired count of the system.
void start_up()
{
    R4K_SetWIRED(0);
    R4K_TLBFlush(hw::tlb_size());
    R4K_SetWIRED(WIRED);
}

tlb_record read(unsigned i)
{
    tlb_record e{};
    R4K_TLBRead(i, &e);
    return e;
}

bool is_invalid_entry(unsigned i)
{
    tlb_record e = read(i);
    return e.entryhi == tlb_invalid_entryhi(i) && e.entrylo0 == 0 && e.entrylo1 == 0 &&
           e.pagemask == 0;
}

TEST(Tlb, FlushLeavesWiredSlotsAndNothingMatches)
{
    hwtest::run_on_machine(1, [] {
        start_up();
        unsigned n = hw::tlb_size();
        EXPECT_EQ(R4K_GetWIRED(), WIRED);
        tlb_record kstack{0, 0xc0100000, frame(0x200000) | 0x1f, frame(0x201000) | 0x1f};
        R4K_TLBWriteIndexed(0, &kstack);
        R4K_TLBFlush(n);
        EXPECT_EQ(read(0).entryhi, 0xc0100000u); // wired: kept
        for (unsigned i = WIRED; i < n; i++) {
            EXPECT_TRUE(is_invalid_entry(i)) << i;
        }
        // Nothing maps user or kernel-segment addresses; the invalid entries match nothing the
        // kernel looks up.
        for (uint32_t hi : {0x00400000u, 0x7fffe000u, 0xc0000000u, 0xfffde0ffu}) {
            EXPECT_LT(R4K_TLBProbe(hi), 0) << std::hex << hi;
        }
        EXPECT_EQ(R4K_TLBProbe(0xc0100000), 0);
    });
}

struct update_case {
    const char *name;
    uint32_t entryhi;
    uint32_t pte;
    bool present;      // the pair is in the TLB before the update
    uint32_t want_lo0; // the halves afterwards
    uint32_t want_lo1;
};

TEST(Tlb, UpdateRewritesTheHalfOfThePage)
{
    const uint32_t old0 = frame(0x300000) | PTE_CACHED_DV;
    const uint32_t old1 = frame(0x301000) | PTE_CACHED_DV;
    const uint32_t pte = frame(0x555000) | PTE_CACHED_DV;
    static const update_case cases[] = {
        {"even page present", 0x00402005, pte, true, pte, old1},
        {"odd page present", 0x00403005, pte, true, old0, pte},
        {"bits 12..8 of EntryHi ignored", 0x00402f05, pte, true, pte, old1},
        {"software bits of the PTE dropped", 0x00402005, pte | 0xc0000000, true, pte, old1},
        {"even page absent: odd half only G", 0x00402005, pte | 1, false, pte | 1, 1},
        {"odd page absent: even half only G", 0x00403005, pte | 1, false, 1, pte | 1},
        {"odd page absent, not global", 0x00403005, pte, false, 0, pte},
    };
    hwtest::run_on_machine(1, [&] {
        for (const update_case &c : cases) {
            SCOPED_TRACE(c.name);
            start_up();
            if (c.present) {
                tlb_record e{0, 0x00402005, old0, old1};
                R4K_TLBWriteIndexed(20, &e);
            }
            hw::mtc0(hw::CP0_ENTRYHI, 0x00000007); // the current ASID, kept across the call
            R4K_TLBUpdate(c.entryhi, c.pte);
            EXPECT_EQ(hw::mfc0(hw::CP0_ENTRYHI), 0x00000007u);
            EXPECT_EQ(hw::mfc0(hw::CP0_PAGEMASK), 0u);
            int i = R4K_TLBProbe(c.entryhi & ~TLB_HI_UNUSED);
            ASSERT_GE(i, 0);
            if (c.present) {
                EXPECT_EQ(i, 20);
            } else {
                EXPECT_GE(i, static_cast<int>(WIRED)); // a random slot, never a wired one
            }
            tlb_record e = read(static_cast<unsigned>(i));
            EXPECT_EQ(e.entrylo0, c.want_lo0);
            EXPECT_EQ(e.entrylo1, c.want_lo1);
        }
    });
}

TEST(Tlb, FlushAddrInvalidatesOnlyAHit)
{
    hwtest::run_on_machine(1, [] {
        start_up();
        tlb_record a{0, 0xc0200000, frame(0x10000) | 0x1f, frame(0x11000) | 0x1f};
        tlb_record b{0, 0x00200003, frame(0x20000) | 0x1e, frame(0x21000) | 0x1e};
        R4K_TLBWriteIndexed(40, &a);
        R4K_TLBWriteIndexed(41, &b);
        R4K_TLBFlushAddr(0xc0201000); // the odd page of a's pair
        EXPECT_TRUE(is_invalid_entry(40));
        R4K_TLBFlushAddr(0x00200004); // another ASID: no hit
        EXPECT_EQ(read(41).entryhi, 0x00200003u);
        R4K_TLBFlushAddr(0x00200003);
        EXPECT_TRUE(is_invalid_entry(41));
    });
}

TEST(Tlb, InvalidateAllProcessEntriesKeepsGlobalOnesAndTheStackSlots)
{
    hwtest::run_on_machine(1, [] {
        start_up();
        struct {
            unsigned slot;
            tlb_record e;
            bool kept;
        } cases[] = {
            {0, {0, 0xc0300000, frame(0x40000) | 0x1e, frame(0x41000) | 0x1e}, true},
            {1, {0, 0xc0302000, frame(0x42000) | 0x1e, frame(0x43000) | 0x1e}, true},
            {5, {0, 0x00400001, frame(0x50000) | 0x1e, frame(0x51000) | 0x1e}, false},
            {12, {0, 0xc0400000, frame(0x60000) | 0x1f, frame(0x61000) | 0x1f}, true},
            {13, {0, 0x00600002, frame(0x70000) | 0x1e, frame(0x71000) | 0x1e}, false},
            {14, {0x1fe000, 0x10000003, frame(0x800000) | 0x1e, frame(0x900000) | 0x1e}, false},
        };
        for (const auto &c : cases) {
            R4K_TLBWriteIndexed(c.slot, &c.e);
        }
        mips_TBIAP(hw::tlb_size());
        for (const auto &c : cases) {
            EXPECT_EQ(!is_invalid_entry(c.slot), c.kept) << "slot " << c.slot;
        }
    });
}

TEST(Tlb, IndexedWriteAndReadOfALargePage)
{
    hwtest::run_on_machine(1, [] {
        start_up();
        tlb_record e{0x1ffe000, 0x20000005, frame(0x01000000) | 0x1f, frame(0x02000000) | 0x1f};
        R4K_TLBWriteIndexed(3, &e);
        EXPECT_EQ(hw::mfc0(hw::CP0_PAGEMASK), 0u); // reset after the write
        tlb_record back = read(3);
        EXPECT_EQ(back.pagemask, e.pagemask);
        EXPECT_EQ(back.entryhi, e.entryhi);
        EXPECT_EQ(back.entrylo0, e.entrylo0);
        EXPECT_EQ(back.entrylo1, e.entrylo1);
        EXPECT_EQ(R4K_TLBProbe(0x21ffe009), 3); // global: any ASID
        R4K_TLBFlushIndex(3);
        EXPECT_TRUE(is_invalid_entry(3));
    });
}

TEST(Tlb, AddressSpaceIdAndInterruptsAreRestored)
{
    hwtest::run_on_machine(1, [] {
        R4K_SetPID(0x1234);
        EXPECT_EQ(R4K_TLBGetPID(), 0x34u);
        EXPECT_EQ(hw::mfc0(hw::CP0_ENTRYHI), 0x34u);
        hw::mtc0(hw::CP0_STATUS, hw::SR_IE | 0xff00);
        R4K_TLBFlush(hw::tlb_size());
        EXPECT_EQ(hw::mfc0(hw::CP0_STATUS), hw::SR_IE | 0xff00u);
        EXPECT_EQ(R4K_TLBGetPID(), 0x34u);
        hw::mtc0(hw::CP0_STATUS, 0);
    });
}

} // namespace
} // namespace torva
