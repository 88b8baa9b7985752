#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "hw/machine_fixture.h"
#include "hw/memory.h"

namespace {

// Host mappings of the whole process.
long map_count()
{
    std::ifstream maps("/proc/self/maps");
    long n = 0;
    std::string line;
    while (std::getline(maps, line)) {
        n++;
    }
    return n;
}

// Host mappings inside the kernel window.
long window_map_count()
{
    const auto lo = reinterpret_cast<uintptr_t>(hw::kva_to_host(0));
    const uintptr_t hi = lo + (1ull << 32);
    std::ifstream maps("/proc/self/maps");
    long n = 0;
    std::string line;
    while (std::getline(maps, line)) {
        uintptr_t start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
        if (start >= lo && start < hi) {
            n++;
        }
    }
    return n;
}

long max_map_count()
{
    std::ifstream f("/proc/sys/vm/max_map_count");
    long n = 0;
    f >> n;
    return n;
}

TEST(Memory, DirectSegmentsAliasTheFirst512MB)
{
    hwtest::run_on_machine(1, [] {
        EXPECT_EQ(hw::dram_size(), 512ull << 20);
        auto *cached = static_cast<volatile uint32_t *>(hw::kva_to_host(0x80001000));
        auto *uncached = static_cast<volatile uint32_t *>(hw::kva_to_host(0xa0001000));
        auto *phys = static_cast<volatile uint32_t *>(hw::phys_to_host(0x1000));
        *cached = 0x12345678;
        EXPECT_EQ(*uncached, 0x12345678u);
        EXPECT_EQ(*phys, 0x12345678u);
        auto *top = static_cast<volatile uint8_t *>(hw::kva_to_host(0x9fffffff));
        *top = 0x5a;
        EXPECT_EQ(*static_cast<volatile uint8_t *>(hw::phys_to_host(0x1fffffff)), 0x5a);
        struct {
            uint32_t kva;
            uint64_t pa;
        } cases[] = {{0x80000000, 0},
                     {0x80001000, 0x1000},
                     {0x9fffffff, 0x1fffffff},
                     {0xa0000000, 0},
                     {0xbfffffff, 0x1fffffff}};
        for (const auto &c : cases) {
            EXPECT_EQ(hw::kva_to_phys(c.kva), c.pa) << std::hex << c.kva;
        }
        EXPECT_EQ(hw::host_to_kva(const_cast<uint32_t *>(cached)), 0x80001000u);
        EXPECT_TRUE(hw::in_window(const_cast<uint32_t *>(cached)));
        int local = 0;
        EXPECT_FALSE(hw::in_window(&local));
        // Copies between two aliases of one page.
        std::memmove(hw::kva_to_host(0xa0002000), hw::kva_to_host(0x80001000), 4);
        EXPECT_EQ(*static_cast<uint32_t *>(hw::kva_to_host(0x80002000)), 0x12345678u);
    });
}

TEST(Memory, DramAbove512MBIsReachedThroughKernelPages)
{
    hw::machine_config cfg;
    cfg.ncpus = 1;
    cfg.dram_bytes = 2ull << 30;
    hwtest::run_on_machine(cfg, [] {
        EXPECT_EQ(hw::dram_size(), 2ull << 30);
        const uint64_t pa = 0x7fff0000; // near the end of 2 GB
        *static_cast<uint64_t *>(hw::phys_to_host(pa)) = 0xfeedfacecafebeefull;
        hw::kseg_map(0xc0400000, pa, 16);
        EXPECT_EQ(*static_cast<uint64_t *>(hw::kva_to_host(0xc0400000)), 0xfeedfacecafebeefull);
        EXPECT_EQ(hw::kva_to_phys(0xc040f123), pa + 0xf123);
        EXPECT_TRUE(hw::kseg_mapped(0xc040f000));
        EXPECT_FALSE(hw::kseg_mapped(0xc0410000));
        hw::kseg_unmap(0xc0400000, 16);
        EXPECT_FALSE(hw::kseg_mapped(0xc0400000));
    });
}

TEST(Memory, ContiguousRunsShareOneHostMapping)
{
    hwtest::run_on_machine(1, [] {
        long before = window_map_count();
        for (uint32_t i = 0; i < 64; i++) {
            hw::kseg_map(0xc1000000 + i * hw::PAGE_BYTES, 0x100000 + i * hw::PAGE_BYTES, 1);
        }
        EXPECT_EQ(window_map_count() - before, 2); // one run splits the reservation once
        for (uint32_t i = 0; i < 64; i++) {
            EXPECT_EQ(hw::kva_to_phys(0xc1000000 + i * hw::PAGE_BYTES),
                      0x100000 + i * hw::PAGE_BYTES);
        }
        hw::kseg_unmap(0xc1000000, 64);
        EXPECT_EQ(window_map_count(), before);
    });
}

TEST(MemoryDeathTest, RefusedAddresses)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int local = 0;
    EXPECT_DEATH(hwtest::run_on_machine(1, [&] { (void)hw::host_to_kva(&local); }),
                 "pointer outside the kernel window");
    EXPECT_DEATH(hwtest::run_on_machine(1, [] { (void)hw::kva_to_phys(0x00400000); }),
                 "user address");
    EXPECT_DEATH(hwtest::run_on_machine(1, [] { (void)hw::kva_to_phys(0xc0000000); }),
                 "not mapped");
    EXPECT_DEATH(hwtest::run_on_machine(1, [] { hw::kseg_map(0xffffc000, 0, 1); }),
                 "outside the mapped kernel segment");
    // Past 512 MB of DRAM and its second 256 MB shown right above it.
    EXPECT_DEATH(hwtest::run_on_machine(1, [] { hw::kseg_map(0xc0000000, 768ull << 20, 1); }),
                 "beyond DRAM");
    EXPECT_DEATH(hwtest::run_on_machine(1, [] { (void)hw::phys_to_host(768ull << 20); }),
                 "beyond DRAM");
    EXPECT_DEATH(hwtest::run_on_machine(1, [] { (void)hw::phys_to_host(0x420000000ull); }),
                 "beyond DRAM");
    // A range may not run from one place of DRAM into another.
    EXPECT_DEATH(
        hwtest::run_on_machine(1, [] { hw::kseg_map(0xc0000000, (768ull << 20) - 4096, 2); }),
        "beyond DRAM");
}

// The second 256 MB of DRAM is also seen at 0x410000000 and right above DRAM, where the
// processor's memory controller shows it.
TEST(Memory, TheSecond256MBHasTwoMorePhysicalAddresses)
{
    hwtest::run_on_machine(1, [] {
        auto *p = static_cast<char *>(hw::phys_to_host(0x10000000));
        EXPECT_EQ(hw::phys_to_host(0x410000000ull), p);
        EXPECT_EQ(hw::phys_to_host(0x20000000), p);
        EXPECT_EQ(hw::dram_offset(0x41fffe000ull, 0x2000), 0x1fffe000u);
        hw::kseg_map(0xc0000000, 0x410001000ull, 1);
        p[0x1000] = 42;
        EXPECT_EQ(*static_cast<char *>(hw::kva_to_host(0xc0000000)), 42);
        EXPECT_EQ(hw::kva_to_phys(0xc0000000), 0x410001000ull);
        hw::kseg_unmap(0xc0000000, 1);
    });
}

// 100,000 isolated kernel pages, each on its own host mapping, scattered over DRAM.
TEST(Memory, HundredThousandScatteredKernelPages)
{
    constexpr uint32_t wanted = 100'000;
    uint32_t pages = wanted;
    long limit = max_map_count();
    long base = map_count();
    // Each isolated page splits the window's reservation: two host mappings per page.
    if (limit - base - 1000 < 2L * wanted) {
        pages = static_cast<uint32_t>((limit - base - 1000) / 2);
        std::fprintf(stderr,
                     "note: vm.max_map_count is %ld, too low for %u isolated pages (two host "
                     "mappings each); mapping %u pages instead. Raise it with "
                     "`sysctl -w vm.max_map_count=1048576`.\n",
                     limit, wanted, pages);
    }
    hwtest::run_on_machine(1, [pages] {
        // Every other page, clear of the direct segment below the kernel segment.
        auto kva_of = [](uint32_t i) { return 0xc0002000u + 2 * i * hw::PAGE_BYTES; };
        auto pa_of = [](uint32_t i) {
            return static_cast<uint64_t>((i * 7919u) % 131072u) * hw::PAGE_BYTES;
        };
        long before = window_map_count();
        for (uint32_t i = 0; i < pages; i++) {
            hw::kseg_map(kva_of(i), pa_of(i), 1);
        }
        EXPECT_EQ(window_map_count() - before, 2L * pages);
        for (uint32_t i = 0; i < pages; i += 997) {
            *static_cast<uint32_t *>(hw::kva_to_host(kva_of(i) + 12)) = i;
            EXPECT_EQ(*static_cast<uint32_t *>(hw::phys_to_host(pa_of(i) + 12)), i);
            EXPECT_EQ(hw::kva_to_phys(kva_of(i) + 12), pa_of(i) + 12);
        }
        for (uint32_t i = 0; i < pages; i++) {
            hw::kseg_unmap(kva_of(i), 1);
        }
        EXPECT_EQ(window_map_count(), before);
        EXPECT_FALSE(hw::kseg_mapped(kva_of(0)));
    });
}

} // namespace
