// Kernel malloc: the size zones and their table, large allocations, per-type statistics,
// M_ZERO, M_NOWAIT failures that leave nothing behind, realloc, the free of a foreign address,
// the boot arena before kernel memory exists, and use after free caught by AddressSanitizer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hw/memory.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"
#include "sys/vm/uma.h"
#include "sys/vm/uma_int.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/ddb/show_command.h"
#include "tests/sys/vm/vm_test_util.h"

namespace torva {
MALLOC_DEFINE(M_MTEST, "mtest", "malloc test memory");
} // namespace torva

namespace {

using namespace torva;
using vmtest::run_booted;

struct totals {
    uint64_t alloced = 0, freed = 0, allocs = 0, frees = 0, sizes = 0;
};

totals sum(malloc_type *type)
{
    totals t;
    for (int i = 0; i < MALLOC_STATS_CPUS; i++) {
        const malloc_type_stats &s = type->ks_handle[i];
        t.alloced += s.mts_memalloced;
        t.freed += s.mts_memfreed;
        t.allocs += s.mts_numallocs;
        t.frees += s.mts_numfrees;
        t.sizes |= s.mts_size;
    }
    return t;
}

void run_malloc(unsigned ncpus, const std::function<void()> &body)
{
    run_booted(ncpus, [&] {
        malloc_init(M_MTEST);
        body();
    });
}

TEST(MallocZones, SizeTableFollowsTheZones)
{
    run_malloc(1, [] {
        struct size_case {
            unsigned long request;
            int zone_size;
        };
        for (size_case c : {size_case{0, 16},
                            {1, 16},
                            {16, 16},
                            {17, 32},
                            {96, 96},
                            {97, 120},
                            {112, 120},
                            {113, 128},
                            {209, 232},
                            {225, 240},
                            {241, 256},
                            {245, 256},
                            {257, 296},
                            {289, 512},
                            {513, 1024},
                            {4096, 4096}}) {
            EXPECT_EQ(malloc_size_in_bucket(c.request), static_cast<unsigned long>(c.zone_size))
                << c.request;
        }
        EXPECT_EQ(malloc_size_in_bucket(4097), 8192u);
        // The 248-byte zone is made but no size maps to it.
        for (int k = 0; k <= KMEM_ZSIZE; k++) {
            EXPECT_NE(kmemzones[kmemsize[k]].kz_size, 248) << k;
        }
        ASSERT_NE(kmemzones[13].kz_zone, nullptr);
        EXPECT_STREQ(kmemzones[13].kz_name, "248");
    });
}

TEST(MallocStats, ChargesItemSizesAndPages)
{
    run_malloc(1, [] {
        struct charge_case {
            unsigned long request;
            uint64_t charged;
            int zone; // -1: whole pages
        };
        for (charge_case c : {charge_case{0, 16, 0},
                              {100, 120, 6},
                              {245, 256, 14},
                              {4096, 4096, 19},
                              {4097, 8192, -1},
                              {20000, 20480, -1}}) {
            totals before = sum(M_MTEST);
            void *p = malloc(c.request, M_MTEST, M_WAITOK);
            ASSERT_NE(p, nullptr);
            std::memset(p, 0x33, c.request);
            totals mid = sum(M_MTEST);
            EXPECT_EQ(mid.alloced - before.alloced, c.charged) << c.request;
            EXPECT_EQ(mid.allocs - before.allocs, 1u);
            if (c.zone >= 0) {
                EXPECT_NE(mid.sizes & (1ull << c.zone), 0u) << c.request;
                uma_slab *slab = vtoslab(p);
                ASSERT_NE(slab, nullptr);
                EXPECT_EQ(slab->us_keg->uk_size, c.charged);
            } else {
                uma_slab *slab = vtoslab(p);
                ASSERT_NE(slab, nullptr);
                EXPECT_NE(slab->us_flags & SLAB_LARGE, 0);
                EXPECT_EQ(slab->us_size, c.charged);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % PAGE_SIZE, 0u);
            }
            free(p, M_MTEST);
            totals after = sum(M_MTEST);
            EXPECT_EQ(after.freed - mid.freed, c.charged);
            EXPECT_EQ(after.frees - mid.frees, 1u);
        }
        // Large allocations give their pages back.
        uint32_t free_pages = cnt.v_free_count;
        void *big = malloc(64 * 1024, M_MTEST, M_WAITOK);
        EXPECT_EQ(cnt.v_free_count, free_pages - 16);
        free(big, M_MTEST);
        EXPECT_EQ(cnt.v_free_count, free_pages);
        EXPECT_EQ(kmem_map->size + vm_kmem_map_free, vm_kmem_size);
    });
}

TEST(MallocStats, EachCpuChargesItsOwnRecord)
{
    run_malloc(3, [] {
        std::atomic<int> done{0};
        std::function<void()> work[3];
        for (int c = 0; c < 3; c++) {
            work[c] = [&, c] {
                for (int i = 0; i <= c; i++) {
                    free(malloc(32, M_MTEST, M_WAITOK), M_MTEST);
                }
                (void)malloc(64, M_MTEST, M_WAITOK);
                done++;
            };
        }
        ASSERT_TRUE(vmtest::start_on(1, &work[1]));
        ASSERT_TRUE(vmtest::start_on(2, &work[2]));
        work[0]();
        vmtest::wait_for(done, 3);
        for (int c = 0; c < 3; c++) {
            const malloc_type_stats &s = M_MTEST->ks_handle[c];
            EXPECT_EQ(s.mts_numallocs, static_cast<uint64_t>(c + 2)) << c;
            EXPECT_EQ(s.mts_numfrees, static_cast<uint64_t>(c + 1)) << c;
            EXPECT_EQ(s.mts_memalloced, 32u * static_cast<uint64_t>(c + 1) + 64) << c;
            EXPECT_EQ(s.mts_size, (1u << 1) | (1u << 3)) << c;
        }
        // Unloading a type with memory out warns and unlinks it.
        vmtest::console_capture cap;
        int count = kmemcount;
        malloc_uninit(M_MTEST);
        EXPECT_EQ(kmemcount, count - 1);
        EXPECT_EQ(M_MTEST->ks_handle, nullptr);
        EXPECT_EQ(cap.text, "Warning: memory type mtest leaked memory on destroy (3 allocations, "
                            "192 bytes leaked).\n");
    });
}

TEST(MallocFlags, ZeroFillsReusedMemory)
{
    run_malloc(1, [] {
        for (unsigned long size : {40ul, 3000ul, 9000ul}) {
            auto *p = static_cast<uint8_t *>(malloc(size, M_MTEST, M_WAITOK));
            std::memset(p, 0xee, size);
            free(p, M_MTEST);
            auto *q = static_cast<uint8_t *>(malloc(size, M_MTEST, M_WAITOK | M_ZERO));
            for (unsigned long i = 0; i < size; i++) {
                ASSERT_EQ(q[i], 0) << size << " at " << i;
            }
            free(q, M_MTEST);
        }
    });
}

TEST(MallocFlags, NoWaitFailureLeavesNothingBehind)
{
    // 8 MB of memory: the malloc map (12 MB) is larger than the free pages.
    vmtest::run(1, [] {
        vmtest::boot_memory({{0x00200000, 0x00a00000}});
        malloc_init(M_MTEST);
        uint32_t free_pages = cnt.v_free_count;
        uint32_t map_used = kmem_map->size;
        uint32_t kmem_free_before = vm_kmem_map_free;
        uint32_t wired = cnt.v_wire_count;
        vmtest::console_capture cap;
        ASSERT_GT(static_cast<uint64_t>(vm_kmem_size),
                  static_cast<uint64_t>(free_pages) * PAGE_SIZE);
        totals before = sum(M_MTEST);
        void *p =
            malloc(static_cast<unsigned long>(free_pages + 16) * PAGE_SIZE, M_MTEST, M_NOWAIT);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(cnt.v_free_count, free_pages);
        EXPECT_EQ(cnt.v_wire_count, wired);
        EXPECT_NE(cap.text.find("Kernel out of physical pages (error count: 1)\n"),
                  std::string::npos);
        EXPECT_EQ(kmem_map->size, map_used);
        EXPECT_EQ(vm_kmem_map_free, kmem_free_before);
        totals after = sum(M_MTEST);
        EXPECT_EQ(after.allocs, before.allocs);
        EXPECT_EQ(after.alloced, before.alloced);
        EXPECT_EQ(malloc_last_fail(), 0);
        // The same space is handed out again afterwards.
        void *q = malloc(8 * PAGE_SIZE, M_MTEST, M_NOWAIT);
        ASSERT_NE(q, nullptr);
        free(q, M_MTEST);
    });
}

TEST(MallocRealloc, KeepsOrMovesAsTheSizeSays)
{
    run_malloc(1, [] {
        auto *p = static_cast<char *>(malloc(100, M_MTEST, M_WAITOK)); // a 120-byte item
        std::memcpy(p, "contents", 9);
        EXPECT_EQ(realloc(p, 61, M_MTEST, M_WAITOK), p);
        EXPECT_EQ(realloc(p, 120, M_MTEST, M_WAITOK), p);
        auto *q = static_cast<char *>(realloc(p, 60, M_MTEST, M_WAITOK));
        EXPECT_NE(q, p);
        EXPECT_EQ(vtoslab(q)->us_keg->uk_size, 64u);
        EXPECT_STREQ(q, "contents");
        auto *r = static_cast<char *>(realloc(q, 5000, M_MTEST, M_WAITOK));
        EXPECT_STREQ(r, "contents");
        EXPECT_NE(vtoslab(r)->us_flags & SLAB_LARGE, 0);
        auto *s16 = static_cast<char *>(malloc(16, M_MTEST, M_WAITOK));
        EXPECT_EQ(realloc(s16, 1, M_MTEST, M_WAITOK), s16);
        EXPECT_EQ(realloc(nullptr, 10, M_MTEST, M_WAITOK) != nullptr, true);
        free(r, M_MTEST);
        free(s16, M_MTEST);
        free(nullptr, M_MTEST);
    });
}

TEST(MallocDebugger, ShowMallocSumsTheCpus)
{
    run_malloc(1, [] {
        void *a = malloc(10, M_MTEST, M_WAITOK);
        free(malloc(10, M_MTEST, M_WAITOK), M_MTEST);
        vmtest::console_capture cap;
        ktest::run_show("malloc");
        char header[80], line[80];
        std::snprintf(header, sizeof(header), "%18s %12s %12s %12s\n", "Type", "Allocs", "Frees",
                      "Used");
        std::snprintf(line, sizeof(line), "%18s %12d %12d %12d\n", "mtest", 2, 1, 1);
        EXPECT_EQ(cap.text, std::string(header) + line);
        free(a, M_MTEST);
    });
}

TEST(MallocBoot, ArenaServesBeforeKernelMemory)
{
    // No machine, no VM: the boot arena.
    auto *p = static_cast<uint8_t *>(malloc(100, M_TEMP, M_WAITOK | M_ZERO));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(p[i], 0);
    }
    std::memset(p, 7, 100);
    auto *q = static_cast<uint8_t *>(realloc(p, 300, M_TEMP, M_WAITOK));
    EXPECT_EQ(q[99], 7);
    free(q, M_TEMP);
    EXPECT_EQ(M_TEMP->ks_handle, nullptr);
}

TEST(MallocDeathTest, FreeOfAForeignAddressPanics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run_malloc(1,
                            [] {
                                // A page of the direct segment that no zone owns.
                                void *p = hw::kva_to_host(0x80401010);
                                free(p, M_MTEST);
                            }),
                 "free: address 0x[0-9a-f]*401010\\(0x[0-9a-f]*401000\\) has not been allocated");
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MALLOC_TEST_ASAN 1
#endif
#endif

#ifdef MALLOC_TEST_ASAN
TEST(MallocDeathTest, UseAfterFreeIsReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run_malloc(1,
                            [] {
                                auto *p =
                                    static_cast<volatile char *>(malloc(64, M_MTEST, M_WAITOK));
                                p[0] = 1;
                                free(const_cast<char *>(p), M_MTEST);
                                p[1] = 2;
                            }),
                 "AddressSanitizer: use-after-poison");
    // Past the request inside the item is out of bounds too.
    EXPECT_DEATH(run_malloc(1,
                            [] {
                                auto *p =
                                    static_cast<volatile char *>(malloc(100, M_MTEST, M_WAITOK));
                                p[104] = 1;
                            }),
                 "AddressSanitizer: use-after-poison");
}
#endif

} // namespace
