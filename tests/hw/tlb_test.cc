#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "hw/cp0.h"
#include "hw/machine_fixture.h"
#include "hw/tlb.h"

namespace {

// The invalidating entry of a slot: an unmapped address unique to the slot.
hw::tlb_entry invalid_entry(unsigned i)
{
    return hw::tlb_entry{0, 0x80000000u + (i << 13), 0, 0};
}

TEST(Tlb, PageMasksOfTheSupportedSizes)
{
    struct {
        uint32_t mask;
        bool valid;
    } cases[] = {
        {0x00000000, true},  {0x00006000, true},  {0x0001e000, true},  {0x0007e000, true},
        {0x001fe000, true},  {0x007fe000, true},  {0x01ffe000, true},  {0x07ffe000, true},
        {0x1fffe000, true},  {0x00002000, false}, {0x0000e000, false}, {0x00004000, false},
        {0x1fffc000, false}, {0x3fffe000, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(hw::tlb_pagemask_valid(c.mask), c.valid) << std::hex << c.mask;
    }
}

struct probe_case {
    const char *name;
    hw::tlb_entry entry; // as written: PageMask, EntryHi, EntryLo0, EntryLo1
    uint32_t probe;      // EntryHi probed
    bool hit;
};

TEST(Tlb, ProbeRules)
{
    const uint32_t lo_v = (0x00400000 >> 6) | 0x1e; // a frame, cached, D, V; not global
    const uint32_t lo_g = lo_v | hw::ENTRYLO_G;
    static const probe_case cases[] = {
        {"exact page and ASID", {0, 0xc0002005, lo_v, lo_v}, 0xc0002005, true},
        {"odd page of the pair", {0, 0xc0002005, lo_v, lo_v}, 0xc0003005, true},
        {"next pair", {0, 0xc0002005, lo_v, lo_v}, 0xc0004005, false},
        {"other ASID", {0, 0xc0002005, lo_v, lo_v}, 0xc0002006, false},
        {"global matches any ASID", {0, 0xc0002005, lo_g, lo_g}, 0xc00020ff, true},
        {"global needs both halves", {0, 0xc0002005, lo_g, lo_v}, 0xc0002006, false},
        {"probe ignores bits 12..8", {0, 0xc0002005, lo_v, lo_v}, 0xc0002f05, true},
        {"invalid entries still match", {0, 0x00400001, 0, 0}, 0x00400001, true},
        {"16 KB pages cover 32 KB", {0x6000, 0x00408001, lo_v, lo_v}, 0x0040f001, true},
        {"16 KB pages end at 32 KB", {0x6000, 0x00408001, lo_v, lo_v}, 0x00410001, false},
        {"1 MB pages: masked VPN2 bits ignored",
         {0x1fe000, 0x10123001, lo_v, lo_v},
         0x101ff001,
         true},
        {"1 MB pages: below the 2 MB pair", {0x1fe000, 0x10200001, lo_v, lo_v}, 0x101ff001, false},
        {"256 MB pages", {0x1fffe000, 0x20000001, lo_v, lo_v}, 0x3ffff001, true},
    };
    for (const probe_case &c : cases) {
        SCOPED_TRACE(c.name);
        hw::tlb_unit t;
        t.reset(64);
        t.write(20, hw::tlb_make_entry(c.entry.pagemask, c.entry.entryhi, c.entry.entrylo0,
                                       c.entry.entrylo1));
        EXPECT_EQ(t.probe(c.probe), c.hit ? 20 : -1);
    }
}

// The rules as a plain search of every slot in order: the index must answer the same.
struct scan_tlb {
    unsigned size;
    std::vector<hw::tlb_entry> entries;

    explicit scan_tlb(unsigned n) : size(n)
    {
        for (unsigned i = 0; i < n; i++) {
            entries.push_back(invalid_entry(i));
        }
    }
    int probe(uint32_t hi) const
    {
        for (unsigned i = 0; i < size; i++) {
            if (hw::tlb_entry_matches(entries[i], hi)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    int overlapping(unsigned index, const hw::tlb_entry &e) const
    {
        for (unsigned i = 0; i < size; i++) {
            if (i != index && hw::tlb_entries_overlap(entries[i], e)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
};

bool same_entry(const hw::tlb_entry &a, const hw::tlb_entry &b)
{
    return a.pagemask == b.pagemask && a.entryhi == b.entryhi && a.entrylo0 == b.entrylo0 &&
           a.entrylo1 == b.entrylo1;
}

// Long random sequences of indexed and random writes, Wired changes, probes and changes of the
// current ASID. The addresses come from a small pool whose pairs share index buckets, some
// entries are global, and some map larger pages over the pool.
TEST(Tlb, IndexedLookUpAnswersAsAPlainScan)
{
    static const uint32_t regions[] = {0x00400000, 0x00800000, 0x00c00000, 0x7fc00000, 0xc0000000};
    static const uint32_t large_masks[] = {0x6000, 0x1e000, 0x7e000, 0x1fe000};
    static const uint32_t asids[] = {0, 1, 2, 0x7f, 0xff};
    for (unsigned n : {16u, 64u, 128u, 256u}) {
        SCOPED_TRACE(n);
        std::mt19937 rng(n);
        auto pick = [&](unsigned k) { return static_cast<unsigned>(rng() % k); };
        auto pool_va = [&] { return regions[pick(5)] + (pick(24) << 13) + (pick(2) << 12); };
        hw::tlb_unit t;
        t.reset(n);
        scan_tlb ref(n);
        uint32_t asid = 0;
        unsigned writes = 0, clashes = 0, large = 0;
        for (unsigned step = 0; step < 100000; step++) {
            unsigned op = pick(100);
            if (op < 4) {
                asid = asids[pick(5)];
            } else if (op < 6) {
                unsigned w = pick(n);
                t.set_wired(w);
                ASSERT_EQ(t.random, n - 1);
            } else if (op < 60) {
                uint32_t mask = pick(10) == 0 ? large_masks[pick(4)] : 0;
                uint32_t entry_asid = pick(4) == 0 ? asids[pick(5)] : asid;
                uint32_t lo = (pick(0x4000) << 6) | 0x1e;
                uint32_t g = pick(6) == 0 ? hw::ENTRYLO_G : 0;
                uint32_t g_odd = pick(8) == 0 ? 0 : g; // sometimes only one half global
                hw::tlb_entry e = hw::tlb_make_entry(mask, pool_va() | (pick(32) << 8) | entry_asid,
                                                     lo | g, (lo + 0x40) | g_odd);
                unsigned index = op < 45 ? pick(n) : t.random;
                int clash = ref.overlapping(index, e);
                ASSERT_EQ(t.overlapping(index, e), clash) << "step " << step;
                if (clash >= 0) {
                    // Free the clashing slot instead, so that larger pages come and go.
                    clashes++;
                    auto c = static_cast<unsigned>(clash);
                    ASSERT_EQ(ref.overlapping(c, invalid_entry(c)), -1);
                    t.write(c, invalid_entry(c));
                    ref.entries[c] = invalid_entry(c);
                    continue;
                }
                if (op >= 45) {
                    index = t.next_random();
                }
                t.write(index, e);
                ref.entries[index] = e;
                writes++;
                large += mask != 0;
            } else {
                for (int k = 0; k < 8; k++) {
                    uint32_t hi = pool_va() | (pick(32) << 8) | asid;
                    ASSERT_EQ(t.probe(hi), ref.probe(hi)) << std::hex << hi << " step " << step;
                }
            }
            if (step % 4096 == 0) {
                for (unsigned i = 0; i < n; i++) {
                    ASSERT_TRUE(same_entry(t.entries[i], ref.entries[i])) << "slot " << i;
                }
            }
        }
        // The sequence exercised what it is meant to.
        EXPECT_GT(writes, 10000u);
        EXPECT_GT(clashes, 100u);
        EXPECT_GT(large, 200u);
    }
}

// The start-up flush, the invalidation of one address and the random writes of the refill,
// through the CP0 instructions as the kernel's TLB routines use them.
void write_indexed(unsigned index, uint32_t pagemask, uint32_t hi, uint32_t lo0, uint32_t lo1)
{
    hw::mtc0(hw::CP0_INDEX, index);
    hw::mtc0(hw::CP0_PAGEMASK, pagemask);
    hw::mtc0(hw::CP0_ENTRYHI, hi);
    hw::mtc0(hw::CP0_ENTRYLO0, lo0);
    hw::mtc0(hw::CP0_ENTRYLO1, lo1);
    hw::tlbwi();
    hw::mtc0(hw::CP0_PAGEMASK, 0);
}

hw::tlb_entry read_indexed(unsigned index)
{
    hw::mtc0(hw::CP0_INDEX, index);
    hw::tlbr();
    return hw::tlb_entry{hw::mfc0(hw::CP0_PAGEMASK), hw::mfc0(hw::CP0_ENTRYHI),
                         hw::mfc0(hw::CP0_ENTRYLO0), hw::mfc0(hw::CP0_ENTRYLO1)};
}

int probe(uint32_t hi)
{
    hw::mtc0(hw::CP0_ENTRYHI, hi);
    hw::tlbp();
    return static_cast<int32_t>(hw::mfc0(hw::CP0_INDEX));
}

void flush(unsigned from, unsigned n)
{
    for (unsigned i = from; i < n; i++) {
        write_indexed(i, 0, 0x80000000u + (i << 13), 0, 0);
    }
}

TEST(Tlb, FlushWritesUniqueInvalidEntriesThatNothingMatches)
{
    hwtest::run_on_machine(1, [] {
        unsigned n = hw::tlb_size();
        hw::mtc0(hw::CP0_WIRED, 0);
        flush(0, n);
        hw::mtc0(hw::CP0_WIRED, 9);
        for (unsigned i = 0; i < n; i += 37) {
            hw::tlb_entry e = read_indexed(i);
            EXPECT_EQ(e.entryhi, invalid_entry(i).entryhi);
            EXPECT_EQ(e.entrylo0 | e.entrylo1 | e.pagemask, 0u);
        }
        // Kernel and user addresses miss; the probe sets P.
        for (uint32_t hi : {0xc0000000u, 0x00400000u, 0x7fffe0ffu, 0xfffde000u}) {
            EXPECT_LT(probe(hi), 0) << std::hex << hi;
            EXPECT_EQ(hw::mfc0(hw::CP0_INDEX) & hw::INDEX_P, hw::INDEX_P);
        }
    });
}

TEST(Tlb, ReadBackKeepsTheGlobalBitOfTheEntryInBothHalves)
{
    hwtest::run_on_machine(1, [] {
        struct {
            uint32_t lo0, lo1, want0, want1;
        } cases[] = {
            {0x0004001f, 0x0004005f, 0x0004001f, 0x0004005f}, // both global
            {0x0004001f, 0x0004005e, 0x0004001e, 0x0004005e}, // one global: entry not global
            {0x00000001, 0x0004005f, 0x00000001, 0x0004005f}, // even half only G (odd page entered)
            {0xc004001f, 0x8004005f, 0x0004001f, 0x0004005f}, // software bits 31..30 dropped
        };
        for (const auto &c : cases) {
            write_indexed(30, 0, 0xc0010000, c.lo0, c.lo1);
            hw::tlb_entry e = read_indexed(30);
            EXPECT_EQ(e.entrylo0, c.want0);
            EXPECT_EQ(e.entrylo1, c.want1);
            EXPECT_EQ(e.entryhi, 0xc0010000u);
        }
        flush(30, 31);
    });
}

TEST(Tlb, RandomWritesStayInUnwiredSlots)
{
    hwtest::run_on_machine(1, [] {
        unsigned n = hw::tlb_size();
        for (unsigned wired : {0u, 9u, 34u, n - 1}) {
            hw::mtc0(hw::CP0_WIRED, 0);
            flush(0, n);
            hw::mtc0(hw::CP0_WIRED, wired);
            std::vector<int> hits(n, 0);
            // Twice around: every unwired slot is used, no wired slot ever.
            for (unsigned k = 0; k < 2 * (n - wired); k++) {
                uint32_t r = hw::mfc0(hw::CP0_RANDOM);
                EXPECT_GE(r, wired);
                EXPECT_LT(r, n);
                uint32_t hi = 0x00400000u + (k << 13);
                hw::mtc0(hw::CP0_ENTRYHI, hi);
                hw::mtc0(hw::CP0_ENTRYLO0, 0x1e);
                hw::mtc0(hw::CP0_ENTRYLO1, 0x1e);
                hw::tlbwr();
                int at = probe(hi);
                ASSERT_GE(at, 0);
                hits[static_cast<unsigned>(at)]++;
            }
            for (unsigned i = 0; i < n; i++) {
                EXPECT_EQ(hits[i], i < wired ? 0 : 2) << "slot " << i << " wired " << wired;
            }
        }
    });
}

// The kernel's update of one translation: probe (bits 12..8 cleared); on a hit rewrite that
// slot's half; on a miss write a random slot whose other half carries only the global bit.
TEST(Tlb, UpdateAndInvalidateOfOneAddress)
{
    hwtest::run_on_machine(1, [] {
        unsigned n = hw::tlb_size();
        hw::mtc0(hw::CP0_WIRED, 0);
        flush(0, n);
        hw::mtc0(hw::CP0_WIRED, 9);
        // Miss for an odd page: random slot, even half only G.
        const uint32_t va = 0xc0123000, pte = 0x0004041f;
        ASSERT_LT(probe(va & ~0x1fffu), 0);
        hw::mtc0(hw::CP0_ENTRYHI, va & ~0x1fffu);
        hw::mtc0(hw::CP0_ENTRYLO0, pte & hw::ENTRYLO_G);
        hw::mtc0(hw::CP0_ENTRYLO1, pte);
        hw::tlbwr();
        int slot = probe(va & ~0x1fffu);
        ASSERT_GE(slot, 9);
        hw::tlb_entry e = read_indexed(static_cast<unsigned>(slot));
        EXPECT_EQ(e.entrylo0, 1u);
        EXPECT_EQ(e.entrylo1, pte);
        // Invalidate by address: overwrite the slot with its invalid entry.
        write_indexed(static_cast<unsigned>(slot), 0, 0x80000000u + (slot << 13), 0, 0);
        EXPECT_LT(probe(va & ~0x1fffu), 0);
    });
}

TEST(Tlb, LargePagesTranslateTheirWholeRange)
{
    hwtest::run_on_machine(1, [] {
        hw::mtc0(hw::CP0_WIRED, 0);
        flush(0, hw::tlb_size());
        // A wired 16 MB pair at 0x20000000 (two 16 MB pages), ASID 5.
        write_indexed(9, 0x1ffe000, 0x20000005, (0x01000000 >> 6) | 0x1e, (0x02000000 >> 6) | 0x1e);
        hw::tlb_entry e = read_indexed(9);
        EXPECT_EQ(e.pagemask, 0x1ffe000u);
        EXPECT_EQ(e.entryhi, 0x20000005u);
        for (uint32_t va : {0x20000000u, 0x20ffe000u, 0x21000000u, 0x21ffe000u}) {
            EXPECT_EQ(probe(va | 5), 9) << std::hex << va;
        }
        EXPECT_LT(probe(0x22000005), 0);
        EXPECT_LT(probe(0x1fffe005), 0);
        EXPECT_LT(probe(0x20000006), 0);
        // A 4 KB entry inside the large pair would be a second match.
        EXPECT_TRUE(hw::tlb_entries_overlap(e, hw::tlb_make_entry(0, 0x20400005, 0x1e, 0x1e)));
        EXPECT_FALSE(hw::tlb_entries_overlap(e, hw::tlb_make_entry(0, 0x22000005, 0x1e, 0x1e)));
        EXPECT_FALSE(hw::tlb_entries_overlap(e, hw::tlb_make_entry(0, 0x20400006, 0x1e, 0x1e)));
        EXPECT_TRUE(hw::tlb_entries_overlap(e, hw::tlb_make_entry(0, 0x20400006, 0x1f, 0x1f)));
        flush(9, 10);
    });
}

TEST(TlbDeathTest, WritingASecondMatchIsAMachineCheck)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(hwtest::run_on_machine(1,
                                        [] {
                                            write_indexed(10, 0, 0xc0000000, 0x1f, 0x1f);
                                            write_indexed(11, 0, 0xc0000000, 0x1f, 0x1f);
                                        }),
                 "machine check: the entry written at 11 .* matches the addresses of entry 10");
}

TEST(TlbDeathTest, UnsupportedPageMaskStopsTheMachine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(hwtest::run_on_machine(1, [] { write_indexed(10, 0x2000, 0xc0000000, 0, 0); }),
                 "unsupported page mask");
}

} // namespace
