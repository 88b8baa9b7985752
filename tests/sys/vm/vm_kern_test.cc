// Kernel memory: wired zero-filled ranges, address space without pages, the start-up bounds and
// the submaps carved at start-up, no-wait allocation on exhausted memory with its rate-limited
// report (in virtual time: a counter the test moves), waiting allocation, frees of unaligned
// ranges, and the start-up's panics.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/memory.h"
#include "sys/kern/subr_param.h"
#include "sys/mips/mips/memmap.h"
#include "sys/sys/buf.h"
#include "sys/sys/malloc.h"
#include "sys/sys/timetc.h"
#include "sys/vm/vm_init.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/console_capture.h"
#include "tests/sys/vm/vm_test_util.h"

namespace {

using namespace torva;
using vmtest::run_booted;

uint32_t map_lo(const vm_map *map)
{
    return vm_map_min(map);
}

uint32_t map_hi(const vm_map *map)
{
    return vm_map_max(map);
}

TEST(KernelMemory, AllocIsWiredZeroedAndFreedWhole)
{
    run_booted(1, [] {
        uint32_t free_pages = cnt.v_free_count;
        uint32_t a = kmem_alloc(kernel_map, 3 * PAGE_SIZE + 1);
        ASSERT_NE(a, 0u);
        EXPECT_EQ(a % PAGE_SIZE, 0u);
        EXPECT_EQ(cnt.v_free_count, free_pages - 4);
        auto *p = static_cast<uint8_t *>(kva_ptr(a));
        for (uint32_t i = 0; i < 4 * PAGE_SIZE; i++) {
            ASSERT_EQ(p[i], 0) << i;
        }
        std::memset(p, 0x11, 4 * PAGE_SIZE);
        for (uint32_t i = 0; i < 4; i++) {
            vm_page *m = PHYS_TO_VM_PAGE(pmap_kextract(a + i * PAGE_SIZE));
            EXPECT_EQ(m->wire_count, 1);
            EXPECT_EQ(m->queue, PQ_NONE);
            EXPECT_EQ(m->valid_bits, 0xff);
        }
        // An unaligned range frees every page it touches.
        kmem_free(kernel_map, a + 100, 3 * PAGE_SIZE);
        EXPECT_EQ(cnt.v_free_count, free_pages);
        EXPECT_FALSE(kva_is_mapped(a));
        EXPECT_FALSE(kva_is_mapped(a + 3 * PAGE_SIZE));
        // The range is handed out again, zeroed.
        uint32_t b = kmem_alloc(kernel_map, 4 * PAGE_SIZE);
        EXPECT_EQ(b, a);
        EXPECT_EQ(static_cast<uint8_t *>(kva_ptr(b))[5], 0);
        kmem_free(kernel_map, b, 4 * PAGE_SIZE);
    });
}

TEST(KernelMemory, NofaultSpaceHasNoPagesAndSubmapsStayInside)
{
    run_booted(1, [] {
        uint32_t free_pages = cnt.v_free_count;
        uint32_t va = kmem_alloc_nofault(kernel_map, 5 * PAGE_SIZE);
        ASSERT_NE(va, 0u);
        EXPECT_EQ(cnt.v_free_count, free_pages);
        EXPECT_FALSE(kva_is_mapped(va));
        kmem_free(kernel_map, va, 5 * PAGE_SIZE);
        EXPECT_EQ(cnt.v_free_count, free_pages);

        // The malloc map was carved at start-up, inside the kernel map and past the space the
        // start-up used.
        EXPECT_EQ(kmemlimit - kmembase, vm_kmem_size);
        EXPECT_GE(kmembase, virtual_avail);
        EXPECT_EQ(vm_map_min(kmem_map), kmembase);
        uint32_t m = kmem_malloc(kmem_map, 2 * PAGE_SIZE, M_WAITOK | M_ZERO);
        EXPECT_GE(m, kmembase);
        EXPECT_LT(m, kmemlimit);
        kmem_free(kmem_map, m, 2 * PAGE_SIZE);
        // A no-wait request larger than the map gets nothing.
        EXPECT_EQ(kmem_malloc(kmem_map, vm_kmem_size + PAGE_SIZE, M_NOWAIT), 0u);
    });
}

TEST(KernelMemory, SizeIsAThirdOfMemory)
{
    run_booted(1, [] {
        // 12 MB at least, otherwise a third of the pages.
        EXPECT_EQ(vm_kmem_size, cnt.v_page_count / 3 * PAGE_SIZE);
        EXPECT_EQ(vm_mem_mt_max, vm_kmem_size / 10 * 7);
        EXPECT_EQ(vm_kmem_des_free, vm_kmem_size / 5);
    });
}

TEST(KernelMemory, SizeIsAtMostTwiceMemory)
{
    vmtest::run(1, [] {
        vmtest::boot_memory({{0x00200000, 0x00800000}});
        EXPECT_EQ(vm_kmem_size, cnt.v_page_count * 2 * PAGE_SIZE);
    });
}

TEST(KernelMemory, StartupRecordsTheBoundsAroundThePageArray)
{
    vmtest::run(1, [] {
        vmtest::set_phys_avail(vmtest::default_memory);
        sdram_addr_end = hw::dram_size();
        pmap_bootstrap();
        uint32_t before = virtual_avail;
        vm_mem_init();
        // The start-up's own space is [bs_vm_start, bs_vm_end): the page array went there, and
        // the kernel map starts at the kernel segment and already covers it.
        EXPECT_EQ(bs_vm_start, before);
        EXPECT_EQ(kern_vm_start, before);
        EXPECT_EQ(kern_vm_end, virtual_end);
        EXPECT_EQ(bs_vm_end, virtual_avail);
        EXPECT_GT(bs_vm_end, bs_vm_start);
        EXPECT_EQ(map_lo(kernel_map), 0xc0000000u);
        EXPECT_EQ(map_hi(kernel_map), virtual_end);
        EXPECT_EQ(kernel_map->system_map, 1u);
        // The kernel objects exist before the kernel map hands out memory from them.
        EXPECT_EQ(kernel_object->size, kmem_object->size);
        EXPECT_NE(kernel_object->size, 0u);
        uint32_t a = kmem_alloc_nofault(kernel_map, PAGE_SIZE);
        EXPECT_GE(a, round_page(bs_vm_end));
        EXPECT_EQ(kld_map == nullptr, kld_map_v == 0);
    });
}

// 64 MB of physical memory: 1010 buffers and 252 physical buffers.
TEST(KernelMemory, SubmapsHaveTheirSizesInsideTheirParents)
{
    run_booted(1, [] {
        physmem = 16384;
        nbuf = 0;
        kva_md_info kmi{};
        vm_ksubmap_init(&kmi);
        ASSERT_EQ(nbuf, 1010);
        ASSERT_EQ(nswbuf, 252);
        EXPECT_NE(swbuf, nullptr);
        struct {
            const char *name;
            vm_map *map;
            vm_map *parent;
            uint32_t bytes;
            uint32_t system_map;
        } cases[] = {
            {"clean", clean_map, kernel_map, (252 * 8 + 1010) * 16384, 0},
            {"buffer", buffer_map, clean_map, 1010 * 16384, 1},
            {"pager", pager_map, clean_map, 252 * 131072, 1},
            {"exec", exec_map, kernel_map, 16 * 0x43000, 0},
            {"pipe", pipe_map, kernel_map, static_cast<uint32_t>(round_page(maxpipekva)), 0},
        };
        for (const auto &c : cases) {
            ASSERT_NE(c.map, nullptr) << c.name;
            EXPECT_EQ(map_hi(c.map) - map_lo(c.map), c.bytes) << c.name;
            EXPECT_GE(map_lo(c.map), map_lo(c.parent)) << c.name;
            EXPECT_LE(map_hi(c.map), map_hi(c.parent)) << c.name;
            EXPECT_EQ(c.map->system_map, c.system_map) << c.name;
        }
        EXPECT_EQ(kmi.clean_sva, map_lo(clean_map));
        EXPECT_EQ(kmi.clean_eva, map_hi(clean_map));
        EXPECT_EQ(kmi.buffer_sva, map_lo(buffer_map));
        EXPECT_EQ(kmi.pager_eva, map_hi(pager_map));
        // The buffer and pager submaps fill the clean submap.
        EXPECT_EQ(kmem_alloc_nofault(clean_map, PAGE_SIZE), 0u);
        EXPECT_EQ(exec_map_entries, 16);
    });
}

// A counter of 2^20 Hz that the test moves: uptime is virtual.
uint32_t fake_count;

uint32_t fake_get(struct timecounter *)
{
    return fake_count;
}

void advance_seconds(uint32_t s)
{
    for (uint32_t i = 0; i < s; i++) {
        fake_count += 1u << 20;
        tc_windup();
    }
}

TEST(KernelMemory, NoWaitMallocOnExhaustedMemoryUndoesAndReportsOncePerMinute)
{
    run_booted(1, [] {
        static struct timecounter ctr = {fake_get, nullptr, 0xffffffff, 1u << 20, "kmemtest", 1000,
                                  nullptr, nullptr, {}};
        tc_init(&ctr);
        advance_seconds(1);

        std::vector<vm_page *> hoard;
        while (vm_page *m = vm_page_alloc(nullptr, 0, VM_ALLOC_INTERRUPT | VM_ALLOC_NOOBJ)) {
            hoard.push_back(m);
        }
        // One page left: the first page of a two-page request is taken, then given back.
        mtx_lock(&vm_page_queue_mtx);
        vm_page_free(hoard.back());
        mtx_unlock(&vm_page_queue_mtx);
        hoard.pop_back();
        ASSERT_EQ(cnt.v_free_count, 1u);

        uint32_t used = kmem_map->size;
        uint32_t kmem_free_before = vm_kmem_map_free;
        struct {
            uint32_t seconds_before;
            const char *report;
        } cases[] = {
            {0, "Kernel out of physical pages (error count: 1)\n"},
            {0, ""},
            {59, ""},
            {1, "Kernel out of physical pages (error count: 4)\n"},
            {30, ""},
        };
        for (const auto &c : cases) {
            advance_seconds(c.seconds_before);
            ktest::console_capture console;
            EXPECT_EQ(kmem_malloc(kmem_map, 2 * PAGE_SIZE, M_NOWAIT), 0u);
            EXPECT_EQ(console.text, c.report);
            EXPECT_EQ(kmem_map->size, used);
            EXPECT_EQ(vm_kmem_map_free, kmem_free_before);
            EXPECT_EQ(cnt.v_free_count, 1u);
        }
        // With room for the request it succeeds again.
        mtx_lock(&vm_page_queue_mtx);
        for (vm_page *m : hoard) {
            vm_page_free(m);
        }
        mtx_unlock(&vm_page_queue_mtx);
        uint32_t va = kmem_malloc(kmem_map, 2 * PAGE_SIZE, M_NOWAIT);
        EXPECT_NE(va, 0u);
        kmem_free(kmem_map, va, 2 * PAGE_SIZE);
    });
}

TEST(KernelMemory, WaitingAllocationLargerThanTheMapFailsAtOnce)
{
    run_booted(1, [] {
        kva_md_info kmi{};
        vm_ksubmap_init(&kmi);
        uint32_t whole = map_hi(exec_map) - map_lo(exec_map);
        EXPECT_EQ(kmem_alloc_wait(exec_map, whole + 1), 0u);
        uint32_t free_pages = cnt.v_free_count;
        uint32_t va = kmem_alloc_wait(exec_map, whole);
        ASSERT_EQ(va, map_lo(exec_map));
        // Wired when allocated.
        EXPECT_EQ(cnt.v_free_count, free_pages - whole / PAGE_SIZE);
        EXPECT_TRUE(kva_is_mapped(va + whole - PAGE_SIZE));
        EXPECT_EQ(static_cast<uint8_t *>(kva_ptr(va))[whole - 1], 0);
        kmem_free_wakeup(exec_map, va, whole);
        EXPECT_EQ(cnt.v_free_count, free_pages);
        EXPECT_EQ(exec_map->needs_wakeup, 0u);
        EXPECT_EQ(kmem_alloc_wait(exec_map, 0x43000), va);
    });
}

} // namespace

namespace {

TEST(KernelMemoryDeathTest, ThePanicsOfKernelMemory)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        const char *name;
        void (*body)();
        const char *message;
    } cases[] = {
        {"waiting malloc larger than its map",
         [] { kmem_malloc(kmem_map, vm_kmem_size + PAGE_SIZE, M_WAITOK); },
         "kmem_malloc\\([0-9]+\\): kmem_map too small: [0-9]+ total allocated"},
        {"submap larger than its parent",
         [] {
             uint32_t lo = 0;
             uint32_t hi = 0;
             kmem_suballoc(kmem_map, &lo, &hi, vm_kmem_size + PAGE_SIZE);
         },
         "kmem_suballoc"},
        {"start-up tables in a full kernel map",
         [] {
             while (kmem_alloc_nofault(kernel_map, 16 * 1024 * 1024) != 0) {
             }
             while (kmem_alloc_nofault(kernel_map, PAGE_SIZE) != 0) {
             }
             kva_md_info kmi{};
             vm_ksubmap_init(&kmi);
         },
         "startup: no room for tables"},
    };
    for (const auto &c : cases) {
        EXPECT_DEATH(run_booted(1, c.body), c.message) << c.name;
    }
}

} // namespace

namespace {

// The kernel's memory and idle threads live in the machine that set them up: a second boot in the
// same process is refused when it starts, not left to find freed fibers and pages.
TEST(SecondBootDeathTest, KernelStateOfAnEarlierMachineIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            vmtest::run_booted(1, [] {});
            vmtest::run_booted(1, [] {});
        },
        "a second kernel boot in one process is refused \\(set up by an earlier machine and "
        "released at its shutdown: the kernel's memory\\)");
}

} // namespace
