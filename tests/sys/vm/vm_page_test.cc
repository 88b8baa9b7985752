// Physical pages and page queues: the page array built from a physical memory list with holes
// and unaligned ends, allocation classes against the reserve, freeing, holding, wiring, the queue
// moves, the colour search, the page-table pool and the valid bits.
#include <gtest/gtest.h>

#include <cstring>

#include "hw/memory.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/vm/vm_test_util.h"

namespace {

using namespace torva;
using vmtest::run;

constexpr uint64_t KERNEL_TABLES = vmtest::kernel_table_bytes;

void boot_pages_only(std::initializer_list<vmtest::range> mem = vmtest::default_memory)
{
    vmtest::boot_memory(mem, false);
}

vm_page *alloc_page(int req, uint64_t pindex = 0)
{
    return vm_page_alloc(nullptr, pindex, req | VM_ALLOC_NOOBJ);
}

void free_page(vm_page *m)
{
    mtx_lock(&vm_page_queue_mtx);
    vm_page_free(m);
    mtx_unlock(&vm_page_queue_mtx);
}

TEST(PageStartup, CountsMatchTheMemoryList)
{
    run(1, [] {
        // Segment ends that are not page-aligned are rounded inward.
        boot_pages_only(
            {{0x00200800, 0x01000000}, {0x01400000, 0x06000000}, {0x06100000, 0x08000fff}});
        // The start of the first segment went to the kernel page tables (pmap_bootstrap).
        unsigned long long start = 0x00201000 + KERNEL_TABLES;
        uint64_t total =
            (0x01000000 - start) + (0x06000000 - 0x01400000) + (0x08000000 - 0x06100000);
        uint64_t first = start / PAGE_SIZE;
        uint64_t last = 0x08000000 / PAGE_SIZE;
        uint64_t dump_pages = (((last + 7) / 8) + PAGE_SIZE - 1) / PAGE_SIZE;
        uint64_t array_pages = ((last - first) * sizeof(vm_page) + PAGE_SIZE - 1) / PAGE_SIZE;
        uint64_t expect =
            total / PAGE_SIZE - static_cast<uint64_t>(boot_pages) - dump_pages - array_pages;

        EXPECT_EQ(first_page, first);
        EXPECT_EQ(vm_page_array_size, last - first);
        EXPECT_EQ(vm_page_dump_size, dump_pages * PAGE_SIZE);
        EXPECT_EQ(cnt.v_page_size, PAGE_SIZE);
        EXPECT_EQ(cnt.v_page_count, expect);
        EXPECT_EQ(cnt.v_free_count, expect);
        uint32_t sum = 0;
        for (int c = 0; c < PQ_NUMCOLORS; c++) {
            sum += static_cast<uint32_t>(vm_page_queues[PQ_FREE + c].lcnt);
        }
        EXPECT_EQ(sum, expect);

        // The array, the dump bitmap and the boot pages sit at the top of the largest segment,
        // which now ends below them.
        uint64_t array_pa = hw::kva_to_phys(ptr_kva(vm_page_array));
        EXPECT_GE(array_pa, 0x01400000u);
        EXPECT_LT(array_pa, 0x06000000u);
        EXPECT_EQ(phys_avail[3], array_pa);

        // Records of managed pages know their address and colour; pages of the hole and the
        // reserved range get none.
        for (uint64_t pa :
             {start, 0x00fff000ull, 0x01400000ull, 0x06100000ull, 0x07fff000ull}) {
            vm_page *m = PHYS_TO_VM_PAGE(pa);
            EXPECT_EQ(m->pa, pa);
            EXPECT_EQ(m->color, (pa / PAGE_SIZE) % 32);
            EXPECT_EQ(m->queue, PQ_FREE + m->color);
        }
        EXPECT_EQ(PHYS_TO_VM_PAGE(0x01000000)->pa, 0u);
        EXPECT_EQ(PHYS_TO_VM_PAGE(0x060ff000)->pa, 0u);
        EXPECT_EQ(PHYS_TO_VM_PAGE(array_pa)->pa, 0u);
    });
}

TEST(PageStartup, WiredTlbPoolTakesTheLowPages)
{
    run(1, [] {
        need_wired_tlb_page_pool = 1;
        // 256 pages of the pool past the kernel page tables.
        mips_wired_tlb_physmem_end = 0x00300000 + KERNEL_TABLES;
        boot_pages_only();
        EXPECT_EQ(vm_phys_wired_tlb_page_count, 0x100);
        EXPECT_EQ(vm_phys_wired_tlb_page_count_low, 0x100);

        vm_page *m = alloc_page(VM_ALLOC_TLBPAGE);
        ASSERT_NE(m, nullptr);
        EXPECT_LT(m->pa, mips_wired_tlb_physmem_end);
        EXPECT_EQ(m->color, 0);
        EXPECT_NE(m->flags & PG_TLBPOOL, 0);
        EXPECT_EQ(vm_phys_wired_tlb_page_count, 0xff);
        EXPECT_EQ(vm_phys_wired_tlb_page_count_low, 0xff);
        uint32_t free_before = cnt.v_free_count;
        free_page(m);
        EXPECT_EQ(vm_phys_wired_tlb_page_count, 0x100);
        EXPECT_EQ(vm_phys_wired_tlb_page_count_low, 0xff);
        EXPECT_EQ(cnt.v_free_count, free_before);
        EXPECT_EQ(m->queue, PQ_PHYS_WIRED_TLB);
    });
}

TEST(PageAlloc, ClassesAgainstTheReserve)
{
    run(1, [] {
        boot_pages_only();
        vm_page *m = alloc_page(VM_ALLOC_NORMAL, 5);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->queue, PQ_NONE);
        EXPECT_EQ(m->color, 5);
        EXPECT_EQ(m->pindex, 5u);
        EXPECT_EQ(m->flags & PG_BUSY, 0); // no object: not busied
        free_page(m);

        // Free count at the reserve, nothing cached: a normal request fails and owes the page
        // daemon a page; the system class still passes above the interrupt minimum; the
        // interrupt class takes the last pages.
        cnt.v_free_reserved = cnt.v_free_count;
        cnt.v_interrupt_free_min = cnt.v_free_count - 1;
        int deficit = vm_pageout_deficit;
        EXPECT_EQ(alloc_page(VM_ALLOC_NORMAL), nullptr);
        EXPECT_EQ(vm_pageout_deficit, deficit + 1);
        vm_page *s = alloc_page(VM_ALLOC_SYSTEM);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(alloc_page(VM_ALLOC_SYSTEM), nullptr);
        vm_page *i = alloc_page(VM_ALLOC_INTERRUPT);
        ASSERT_NE(i, nullptr);

        // With no free page at all even the interrupt class fails.
        cnt.v_free_reserved = 0;
        cnt.v_interrupt_free_min = 0;
        int taken = 0;
        while (alloc_page(VM_ALLOC_INTERRUPT | VM_ALLOC_WIRED) != nullptr) {
            taken++;
        }
        EXPECT_EQ(cnt.v_free_count, 0u);
        EXPECT_EQ(cnt.v_wire_count, static_cast<uint32_t>(taken));
        deficit = vm_pageout_deficit;
        EXPECT_EQ(alloc_page(VM_ALLOC_INTERRUPT), nullptr);
        EXPECT_EQ(vm_pageout_deficit, deficit + 1);
    });
}

TEST(PageAlloc, EmptyColourIsServedFromTheFarthestColoursFirst)
{
    run(1, [] {
        boot_pages_only();
        // Take every page of colour 3, then of colour 19 (3 + 16 = 3 - 16 mod 32).
        // Returns the colour that served the first request the colour could not.
        auto drain = [](int colour) {
            for (;;) {
                vm_page *m = alloc_page(VM_ALLOC_NORMAL, static_cast<uint64_t>(colour));
                if (m->color != colour) {
                    free_page(m);
                    return static_cast<int>(m->color);
                }
            }
        };
        EXPECT_EQ(drain(3), 19);
        EXPECT_EQ(vm_page_queues[PQ_FREE + 3].lcnt, 0);
        EXPECT_EQ(drain(19), 2); // 19 + 15: colours 3 and 19 are both empty
        vm_page *m = alloc_page(VM_ALLOC_NORMAL, 3);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->color, 18); // 3 + 15
    });
}

TEST(PageFree, HeldPageWaitsOnTheHoldQueue)
{
    run(1, [] {
        boot_pages_only();
        uint32_t free0 = cnt.v_free_count;
        vm_page *m = alloc_page(VM_ALLOC_NORMAL);
        mtx_lock(&vm_page_queue_mtx);
        vm_page_hold(m);
        vm_page_free(m);
        EXPECT_EQ(m->queue, PQ_HOLD);
        EXPECT_EQ(cnt.v_free_count, free0 - 1);
        vm_page_unhold(m);
        mtx_unlock(&vm_page_queue_mtx);
        EXPECT_EQ(m->queue, PQ_FREE + m->color);
        EXPECT_EQ(cnt.v_free_count, free0);
        // A plain free goes to the head of its queue, a zeroed one to the tail.
        EXPECT_EQ(vm_page_queues[PQ_FREE + m->color].pl.tqh_first, m);
        vm_page *z = alloc_page(VM_ALLOC_NORMAL, m->color);
        EXPECT_EQ(z, m);
        int zeroed = vm_page_zero_count;
        mtx_lock(&vm_page_queue_mtx);
        vm_page_free_zero(z);
        mtx_unlock(&vm_page_queue_mtx);
        EXPECT_EQ(vm_page_zero_count, zeroed + 1);
        EXPECT_NE(vm_page_queues[PQ_FREE + z->color].pl.tqh_first, z);
        vm_page *again = alloc_page(VM_ALLOC_ZERO, z->color);
        EXPECT_EQ(again, z);
        EXPECT_NE(again->flags & PG_ZEROED, 0);
        EXPECT_EQ(vm_page_zero_count, zeroed);
    });
}

TEST(PageQueues, WireActivateDeactivate)
{
    run(1, [] {
        boot_pages_only();
        uint32_t wired0 = cnt.v_wire_count;
        vm_page *m = alloc_page(VM_ALLOC_NORMAL | VM_ALLOC_WIRED);
        EXPECT_EQ(m->wire_count, 1);
        EXPECT_EQ(cnt.v_wire_count, wired0 + 1);
        mtx_lock(&vm_page_queue_mtx);
        vm_page_unwire(m, 1);
        EXPECT_EQ(m->queue, PQ_ACTIVE);
        EXPECT_EQ(cnt.v_active_count, 1u);
        EXPECT_EQ(cnt.v_wire_count, wired0);
        vm_page_activate(m);
        EXPECT_EQ(m->activity, 5);
        vm_page_deactivate(m);
        EXPECT_EQ(m->queue, PQ_INACTIVE);
        EXPECT_EQ(cnt.v_active_count, 0u);
        EXPECT_EQ(cnt.v_inactive_count, 1u);
        vm_page_wire(m);
        vm_page_wire(m);
        EXPECT_EQ(m->queue, PQ_NONE);
        EXPECT_EQ(m->wire_count, 2);
        EXPECT_EQ(cnt.v_inactive_count, 0u);
        EXPECT_EQ(cnt.v_wire_count, wired0 + 1);
        vm_page_unwire(m, 0);
        EXPECT_EQ(m->queue, PQ_NONE);
        vm_page_unwire(m, 0);
        EXPECT_EQ(m->queue, PQ_INACTIVE);
        // An unmanaged page leaves the queues for good.
        vm_page_unmanage(m);
        EXPECT_EQ(m->queue, PQ_NONE);
        vm_page_activate(m);
        EXPECT_EQ(m->queue, PQ_NONE);
        vm_page_free(m);
        EXPECT_EQ(m->flags & PG_UNQUEUED, 0);
        EXPECT_EQ(m->queue, PQ_FREE + m->color);
        mtx_unlock(&vm_page_queue_mtx);
    });
}

TEST(PageBits, BlocksAndValidClean)
{
    struct bits_case {
        int base, size, bits;
    };
    for (bits_case c : {bits_case{0, 4096, 0xff},
                        {511, 2, 0x03},
                        {0, 0, 0},
                        {512, 512, 0x02},
                        {4095, 1, 0x80},
                        {100, 300, 0x01}}) {
        EXPECT_EQ(vm_page_bits(c.base, c.size), c.bits) << c.base << "+" << c.size;
    }
    run(1, [] {
        boot_pages_only();
        vm_page *m = alloc_page(VM_ALLOC_NORMAL);
        auto *p = static_cast<uint8_t *>(phys_ptr(m->pa));
        std::memset(p, 0xaa, PAGE_SIZE);
        m->dirty_bits = 0x01;
        vm_page_set_validclean(m, 100, 300);
        EXPECT_EQ(m->valid_bits, 0x01);
        EXPECT_EQ(m->dirty_bits, 0x00);
        for (int i = 0; i < 512; i++) {
            EXPECT_EQ(p[i], (i < 100 || i >= 400) ? 0 : 0xaa) << i;
        }
        EXPECT_EQ(p[512], 0xaa);
        EXPECT_EQ(vm_page_is_valid(m, 0, 512), 1);
        EXPECT_EQ(vm_page_is_valid(m, 0, 513), 0);
        vm_page_zero_invalid(m, 1);
        EXPECT_EQ(p[512], 0);
        EXPECT_EQ(p[4095], 0);
        EXPECT_EQ(p[200], 0xaa);
        EXPECT_EQ(m->valid_bits, 0xff);
    });
}

TEST(PageFreeDeathTest, MisuseOfFreePanics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run(1,
                     [] {
                         boot_pages_only();
                         vm_page *m = alloc_page(VM_ALLOC_NORMAL);
                         free_page(m);
                         free_page(m);
                     }),
                 "vm_page_free: freeing free page");
    EXPECT_DEATH(run(1,
                     [] {
                         boot_pages_only();
                         free_page(alloc_page(VM_ALLOC_NORMAL | VM_ALLOC_WIRED));
                     }),
                 "vm_page_free: freeing wired page");
    EXPECT_DEATH(run(1,
                     [] {
                         boot_pages_only();
                         vm_page *m = alloc_page(VM_ALLOC_NORMAL);
                         mtx_lock(&vm_page_queue_mtx);
                         vm_page_unwire(m, 0);
                     }),
                 "vm_page_unwire: invalid wire count: 0");
}

TEST(PageDebugger, PageqPrintsEveryQueue)
{
    run(1, [] {
        boot_pages_only();
        vmtest::console_capture cap;
        vm_page_print_pageq_info();
        EXPECT_EQ(cap.text.rfind("PQ_FREE: ", 0), 0u);
        EXPECT_NE(cap.text.find("\nPQ_CACHE: 0 0 0"), std::string::npos);
        EXPECT_NE(cap.text.find("PQ_ACTIVE: 0, PQ_INACTIVE: 0\n"), std::string::npos);
        EXPECT_NE(cap.text.find("PQ_PHYS_WIRED_TLB: 0\n"), std::string::npos);
        EXPECT_EQ(cap.text.find("PQ_PHYS_CONTIG"), std::string::npos);
    });
}

} // namespace
