// Kernel memory: wired zero-filled ranges, address space without pages, submaps, and frees of
// unaligned ranges.
#include <gtest/gtest.h>

#include <cstring>

#include "hw/memory.h"
#include "sys/sys/malloc.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/vm/vm_test_util.h"

namespace {

using namespace torva;
using vmtest::run_booted;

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
