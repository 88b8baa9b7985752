// The physical memory map: phys_avail from the memory size, the processor class and
// "hw.physmem"; the two routines that cut blocks out of phys_avail; the dump list; the module
// map's reservation.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "hw/machine_fixture.h"
#include "sys/mips/mips/machdep.h"
#include "sys/mips/mips/memmap.h"
#include "sys/mips/octeon/octeon_machdep.h"
#include "sys/sys/kenv.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/kernel_machine.h"

namespace {

using namespace torva;
using region = std::pair<uint64_t, uint64_t>;
using regions = std::vector<region>;

constexpr uint64_t MB = 1024 * 1024;

regions list_of(const uint64_t *list)
{
    regions r;
    for (int i = 0; i + 1 < PHYS_AVAIL_ENTRIES && list[i + 1] != 0; i += 2) {
        r.emplace_back(list[i], list[i + 1]);
    }
    return r;
}

void set_list(uint64_t *list, const regions &r)
{
    std::memset(list, 0, PHYS_AVAIL_ENTRIES * sizeof(uint64_t));
    for (size_t i = 0; i < r.size(); i++) {
        list[2 * i] = r[i].first;
        list[2 * i + 1] = r[i].second;
    }
}

// The static environment the tests hand over ("name=value" strings).
char env_area[256];

void set_env(std::initializer_list<const char *> vars)
{
    size_t at = 0;
    for (const char *v : vars) {
        std::strcpy(env_area + at, v);
        at += std::strlen(v) + 1;
    }
    env_area[at++] = '\0';
    init_static_kenv(env_area, at);
}

// A board whose loader reports memsize bytes, with freemem_start below the kernel and the
// loader's files ending before the kernel's own end.
void board(uint64_t memsize_bytes, int cls, std::initializer_list<const char *> env = {})
{
    bootinfo = boot_info{};
    bootinfo.bi_memsize_valid = 1;
    bootinfo.bi_memsize_kb = static_cast<uint32_t>(memsize_bytes >> 10);
    freemem_start = 0x10000;
    cpu_class = cls;
    need_wired_tlb_page_pool = 0;
    need_relocate_physmem_hole = 0;
    octeon_dram_second_256_start = 0x410000000ull;
    octeon_dram_second_256_end = 0x41fffffffull;
    octeon_dram_above_512_end = 0x3ffffffffull;
    octeon_dram_second_256_shift = 0x400000000ull;
    set_env(env);
}

// The kernel's end (its link-time `end`) as a physical address.
constexpr uint64_t KERN_END_PA = 0x800000;

void on_machine(const std::function<void()> &body)
{
    hwtest::run_on_machine(1, [&] {
        ktest::make_current(ktest::cpu_records[0]);
        body();
    });
}

struct layout_case {
    const char *what;
    uint64_t memsize;
    int cls;
    regions expected;
    uint32_t physmem;
};

TEST(MemoryMap, PhysAvailFollowsTheMemorySizeAndTheProcessorClass)
{
    const layout_case cases[] = {
        {"512 MB",
         512 * MB,
         0,
         {{0x10000, 0xfd000}, {KERN_END_PA, 0x10000000}, {0x410000000, 0x420000000}},
         131072},
        {"2 GB",
         2048 * MB,
         1,
         {{0x10000, 0xfd000},
          {KERN_END_PA, 0x10000000},
          {0x20000000, 0x80000000},
          {0x410000000, 0x420000000}},
         524288},
        {"2 GB class 2",
         2048 * MB,
         2,
         {{0x10000, 0xfd000},
          {KERN_END_PA, 0x10000000},
          {0x20000000, 0x80000000},
          {0x80000000, 0x90000000}},
         524288},
        {"2 GB class 3",
         2048 * MB,
         3,
         {{0x10000, 0xfd000},
          {KERN_END_PA, 0x10000000},
          {0x20000000, 0x80000000},
          {0x80000000, 0x90000000}},
         524288},
        {"512 MB class 2",
         512 * MB,
         2,
         {{0x10000, 0xfd000}, {KERN_END_PA, 0x10000000}, {0x20000000, 0x30000000}},
         131072},
        {"768 MB stays 768 MB",
         768 * MB,
         0,
         {{0x10000, 0xfd000},
          {KERN_END_PA, 0x10000000},
          {0x20000000, 0x30000000},
          {0x410000000, 0x420000000}},
         196608},
        {"700 MB is rounded down to 512 MB",
         700 * MB,
         0,
         {{0x10000, 0xfd000}, {KERN_END_PA, 0x10000000}, {0x410000000, 0x420000000}},
         131072},
        {"256 MB", 256 * MB, 0, {{0x10000, 0xfd000}, {KERN_END_PA, 0x10000000}}, 65536},
    };
    on_machine([&] {
        for (const layout_case &c : cases) {
            board(c.memsize, c.cls);
            mips_phys_avail_init();
            EXPECT_EQ(list_of(phys_avail), c.expected) << c.what;
            EXPECT_EQ(physmem, c.physmem) << c.what;
            EXPECT_EQ(Maxmem, c.physmem) << c.what;
            EXPECT_EQ(sdram_addr_end, c.memsize) << c.what;
            // Above 256 MB the page-table pages come from a pool of at least 16 MB above the
            // kernel, which the VM indexes with the layout's shift.
            EXPECT_EQ(need_wired_tlb_page_pool, c.memsize > 256 * MB ? 1 : 0) << c.what;
            if (c.memsize > 256 * MB) {
                EXPECT_EQ(mips_wired_tlb_physmem_start, KERN_END_PA) << c.what;
                EXPECT_EQ(mips_wired_tlb_physmem_end, 0x2000000u) << c.what;
            }
        }
    });
}

TEST(MemoryMap, NoRegionBelowTheKernelWhenTheBoardReservesUpToIt)
{
    on_machine([] {
        board(512 * MB, 0);
        freemem_start = kern_start;
        mips_phys_avail_init();
        EXPECT_EQ(list_of(phys_avail),
                  (regions{{KERN_END_PA, 0x10000000}, {0x410000000, 0x420000000}}));
    });
}

TEST(MemoryMap, TheLoadersFilesPastTheKernelMoveItsEnd)
{
    on_machine([] {
        board(512 * MB, 0);
        bootinfo.bi_loader_end = 0x00a01234;
        mips_phys_avail_init();
        EXPECT_EQ(kern_end, 0x80a02000u);
        EXPECT_EQ(phys_avail[2], 0x00a02000u);
    });
}

struct physmem_case {
    const char *value;
    uint64_t memsize; // the board's
    uint64_t expected;
    const char *message; // printed, or null
};

TEST(MemoryMap, HwPhysmemOnlyLowersTheSizeWithAValidValue)
{
    const physmem_case cases[] = {
        {"hw.physmem=1024M", 2048 * MB, 1024 * MB, nullptr},
        {"hw.physmem=1024m", 2048 * MB, 1024 * MB, nullptr},
        {"hw.physmem=1g", 2048 * MB, 2048 * MB, "Ignoring invalid hw.physmem size of '1'\n"},
        {"hw.physmem=0x200m", 2048 * MB, 512 * MB, nullptr},
        {"hw.physmem=2048M", 1024 * MB, 1024 * MB, nullptr},
        // 1024 bytes lie below the kernel's end.
        {"hw.physmem=1024", 2048 * MB, 2048 * MB, "Ignoring invalid hw.physmem size of '1024'\n"},
        {"hw.physmem=1000M", 2048 * MB, 2048 * MB, "Ignoring invalid hw.physmem size of '1000'\n"},
        {"hw.physmem=512MB", 2048 * MB, 2048 * MB, "Ignoring invalid hw.physmem size of '512'\n"},
        {"hw.physmem=1024T", 2048 * MB, 2048 * MB, "Ignoring invalid hw.physmem size of '1024'\n"},
        {"hw.physmem=M", 2048 * MB, 2048 * MB, "Ignoring invalid hw.physmem size of ''\n"},
    };
    on_machine([&] {
        for (const physmem_case &c : cases) {
            ktest::console_capture out;
            board(c.memsize, 0, {c.value});
            mips_phys_avail_init();
            EXPECT_EQ(memsize, c.expected) << c.value;
            EXPECT_EQ(out.text, c.message != nullptr ? c.message : "") << c.value;
        }
    });
}

TEST(MemoryMap, MessageBufferAndDumpList)
{
    on_machine([] {
        board(512 * MB, 0);
        mips_phys_avail_init();
        mips_msgbuf_dump_init();
        // The message buffer comes from the first region; a dump starts at the DRAM base.
        EXPECT_EQ(phys_avail[0], 0x18000u);
        EXPECT_EQ(list_of(dump_avail),
                  (regions{{0, 0xfd000}, {KERN_END_PA, 0x10000000}, {0x410000000, 0x420000000}}));
        EXPECT_EQ(list_of(boot_mem_avail), list_of(dump_avail));
    });
}

TEST(StealPhyMemoryLow, SplitsARegionAtTheLimit)
{
    set_list(phys_avail, {{0x01000000, 0x20000000}});
    uint64_t pa = 0;
    ASSERT_EQ(steal_phy_memory_low(512 * 1024, 256 * MB, 1, &pa), 0);
    EXPECT_EQ(pa, 0x0ff80000u);
    EXPECT_EQ(list_of(phys_avail), (regions{{0x01000000, 0x0ff80000}, {0x10000000, 0x20000000}}));
}

struct low_case {
    const char *what;
    regions before;
    uint32_t size;
    uint64_t limit;
    int from_top;
    int result;
    uint64_t pa;
    regions after;
};

TEST(StealPhyMemoryLow, Cases)
{
    const low_case cases[] = {
        {"from the start", {{0x1000, 0x9000}}, 0x2000, 256 * MB, 0, 0, 0x1000, {{0x3000, 0x9000}}},
        {"from the top", {{0x1000, 0x9000}}, 0x2000, 256 * MB, 1, 0, 0x7000, {{0x1000, 0x7000}}},
        {"an exact region goes",
         {{0x1000, 0x3000}, {0x8000, 0x9000}},
         0x2000,
         256 * MB,
         1,
         0,
         0x1000,
         {{0x8000, 0x9000}}},
        {"an exact fit clipped by the limit",
         {{0x1000, 0x9000}},
         0x2000,
         0x3000,
         1,
         0,
         0x1000,
         {{0x3000, 0x9000}}},
        {"small regions are passed over",
         {{0x1000, 0x2000}, {0x8000, 0x10000}},
         0x2000,
         256 * MB,
         0,
         0,
         0x8000,
         {{0x1000, 0x2000}, {0xa000, 0x10000}}},
        {"a region at the limit ends the search",
         {{0x1000, 0x2000}, {0x10000000, 0x20000000}},
         0x2000,
         256 * MB,
         0,
         -1,
         0,
         {{0x1000, 0x2000}, {0x10000000, 0x20000000}}},
        // A region 4 GB larger than a small one is large: sizes are compared whole.
        {"a region of 4 GB and 4 KB",
         {{0x1000, 0x100002000}},
         0x10000,
         0x200000000,
         0,
         0,
         0x1000,
         {{0x11000, 0x100002000}}},
        {"no region at all", {}, 0x1000, 256 * MB, 0, -1, 0, {}},
    };
    for (const low_case &c : cases) {
        set_list(phys_avail, c.before);
        uint64_t pa = 0;
        EXPECT_EQ(steal_phy_memory_low(c.size, c.limit, c.from_top, &pa), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(pa, c.pa) << c.what;
        }
        EXPECT_EQ(list_of(phys_avail), c.after) << c.what;
    }
}

TEST(StealPhyMemoryLow, ASplitNeverTakesTheLastPair)
{
    regions full;
    for (uint64_t i = 0; i < PHYS_AVAIL_MAX_REGIONS; i++) {
        full.emplace_back(0x01000000 + i * 0x01000000, 0x01800000 + i * 0x01000000);
    }
    full.back().second = 0x20000000; // the last region crosses 256 MB
    full[0].second = 0x01001000;     // too small for the request
    for (size_t i = 1; i + 1 < full.size(); i++) {
        full[i].second = full[i].first + 0x1000;
    }
    set_list(phys_avail, full);
    uint64_t pa = 0;
    EXPECT_EQ(steal_phy_memory_low(0x100000, 0x12000000, 1, &pa), -1);
    EXPECT_EQ(list_of(phys_avail), full);
    full.pop_back();
    full.back().second = 0x20000000;
    set_list(phys_avail, full);
    EXPECT_EQ(steal_phy_memory_low(0x100000, 0x12000000, 1, &pa), 0);
    EXPECT_EQ(pa, 0x11f00000u);
    EXPECT_EQ(list_of(phys_avail).size(), full.size() + 1);
}

struct high_case {
    const char *what;
    regions before;
    uint32_t size;
    int end_aligned;
    uint64_t pa;
    regions after;
};

TEST(StealPhyMemoryHighAligned, Cases)
{
    const high_case cases[] = {
        {"from the highest region's aligned top",
         {{0x1000, 0x300000}, {0x20000000, 0x30000000}},
         0x100000,
         0,
         0x2ff00000,
         {{0x1000, 0x300000}, {0x20000000, 0x2ff00000}}},
        {"a block aligned down splits the region",
         {{0x1000, 0x280000}},
         0x100000,
         0,
         0x100000,
         {{0x1000, 0x100000}, {0x200000, 0x280000}}},
        {"end-aligned: the block ends at an aligned address",
         {{0x1000, 0x280000}},
         0x100000,
         1,
         0x100000,
         {{0x1000, 0x100000}, {0x200000, 0x280000}}},
        {"a block at the region's start moves the start",
         {{0x100000, 0x280000}},
         0x100000,
         0,
         0x100000,
         {{0x200000, 0x280000}}},
        {"nothing aligned fits", {{0x1000, 0x123000}}, 0x100000, 0, 0, {{0x1000, 0x123000}}},
        {"an exact aligned region goes",
         {{0x100000, 0x200000}, {0x20000000, 0x20001000}},
         0x100000,
         0,
         0x100000,
         {{0x20000000, 0x20001000}}},
    };
    for (const high_case &c : cases) {
        set_list(phys_avail, c.before);
        EXPECT_EQ(steal_phy_memory_high_aligned(c.size, c.end_aligned), c.pa) << c.what;
        EXPECT_EQ(list_of(phys_avail), c.after) << c.what;
    }
}

struct dump_case {
    const char *what;
    uint64_t paddr;
    uint32_t size;
    regions after;
    const char *message;
};

TEST(AdjustDumpableMemory, Cases)
{
    const regions before = {{0, 0xfd000}, {0x800000, 0x10000000}};
    const dump_case cases[] = {
        {"the region's end", 0x0ff00000, 0x100000, {{0, 0xfd000}, {0x800000, 0x0ff00000}}, ""},
        {"the region's start", 0x800000, 0x100000, {{0, 0xfd000}, {0x900000, 0x10000000}}, ""},
        {"inside",
         0x1000000,
         0x100000,
         {{0, 0xfd000}, {0x800000, 0x1000000}, {0x1100000, 0x10000000}},
         ""},
        {"the whole region", 0, 0xfd000, {{0x800000, 0x10000000}}, ""},
        {"outside every region", 0x400000, 0x1000, before,
         "Specified address (0x400000:4096) does not belong to any dumpable region\n"},
        {"larger than its region", 0x1000, 0x100000, before,
         "Invalid request for adjusting dump_avail, range_size: 1036288, addr: 0x1000, sz: "
         "1048576\n"},
    };
    hwtest::run_on_machine(1, [&] {
        ktest::make_current(ktest::cpu_records[0]);
        for (const dump_case &c : cases) {
            set_list(dump_avail, before);
            ktest::console_capture out;
            adjust_dumpable_memory(c.paddr, c.size);
            EXPECT_EQ(list_of(dump_avail), c.after) << c.what;
            EXPECT_EQ(out.text, c.message) << c.what;
        }
    });
}

TEST(AdjustDumpableMemory, NoSplitWithoutAFreeLastPair)
{
    regions full;
    for (uint64_t i = 0; i < PHYS_AVAIL_ENTRIES / 2; i++) {
        full.emplace_back(0x1000000 * (i + 1), 0x1000000 * (i + 1) + 0x100000);
    }
    hwtest::run_on_machine(1, [&] {
        ktest::make_current(ktest::cpu_records[0]);
        set_list(dump_avail, full);
        ktest::console_capture out;
        adjust_dumpable_memory(0x1010000, 0x1000);
        EXPECT_EQ(out.text, "No free entries left to split dump_avail\n");
        EXPECT_EQ(list_of(dump_avail), full);
    });
}

TEST(MemoryMapDeathTest, NoRoomForTheModuleMapBelow256MB)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(on_machine([] {
                     set_list(phys_avail, {{0x800000, 0x870000}, {0x20000000, 0x30000000}});
                     physmem = 131072;
                     mips_memory_reservations();
                 }),
                 "panic: Fail to allocate phys memory for kld");
}

TEST(MemoryMapDeathTest, KernelBelowTheBoardsReservedMemory)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(on_machine([] {
                     board(512 * MB, 0);
                     freemem_start = kern_start + 0x1000;
                     mips_phys_avail_init();
                 }),
                 "panic: kernel load address too low, overlapping with memory reserved for FPC "
                 "IPC");
}

TEST(MemoryMap, TheModuleMapComesFromTheTopBelow256MB)
{
    on_machine([] {
        set_list(phys_avail, {{0x800000, 0x10000000}, {0x20000000, 0x30000000}});
        physmem = 131072;
        ktest::console_capture out;
        mips_memory_reservations();
        EXPECT_EQ(kld_map_p, 0x0ff80000u);
        EXPECT_EQ(kld_map_v, 0x8ff80000u);
        EXPECT_EQ(kld_map_size, 512u * 1024);
        EXPECT_EQ(out.text, "kld_map_v: 0x8ff80000, kld_map_p: 0xff80000\n");
    });
}

} // namespace

namespace {

using namespace torva;

// The optional object cache comes from the top of the highest region that holds it aligned; a
// board whose dumps leave it out cuts it out of dump_avail. Without room it degrades to none.
TEST(MemoryReservations, ObjectCache)
{
    on_machine([] {
        const regions before = {{0x800000, 0x10000000}, {0x20000000, 0x30000000}};
        set_list(phys_avail, before);
        set_list(dump_avail, before);
        physmem = 131072;
        object_cache_size = 0x100000;
        platform_dumps_only_kernel_pages = 1;
        {
            ktest::console_capture out;
            mips_memory_reservations();
            EXPECT_EQ(out.text, "kld_map_v: 0x8ff80000, kld_map_p: 0xff80000\n");
        }
        EXPECT_EQ(object_cache_paddr, 0x2ff00000u);
        EXPECT_EQ(list_of(dump_avail), (regions{{0x800000, 0x10000000}, {0x20000000, 0x2ff00000}}));
        EXPECT_EQ(list_of(phys_avail), (regions{{0x800000, 0x0ff80000}, {0x20000000, 0x2ff00000}}));

        set_list(phys_avail, before);
        object_cache_size = 0x40000000;
        ktest::console_capture out;
        mips_memory_reservations();
        EXPECT_EQ(out.text, "\nCould not allocate phys memory for object cache size 0x40000000\n"
                            "kld_map_v: 0x8ff80000, kld_map_p: 0xff80000\n");
        EXPECT_EQ(object_cache_size, 0u);
        object_cache_size = 0;
        platform_dumps_only_kernel_pages = 0;
    });
}

TEST(MemoryReservationsDeathTest, TooLittleMemoryLeftForTheKernel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(on_machine([] {
                     set_list(phys_avail, {{0x800000, 0x10000000}, {0x20000000, 0x30000000}});
                     physmem = 131072;
                     object_cache_size = 0x10000000; // half of the 512 MB
                     mips_memory_reservations();
                 }),
                 "panic: mips_init: Enough memory not available for kernel");
}

} // namespace
