// Kernel memory: wired zero-filled ranges as entries of the kernel maps over the kernel objects,
// address space without pages, the start-up bounds and the submaps carved at start-up, no-wait
// allocation on exhausted memory with its rate-limited report (in virtual time: a counter the
// test moves), waiting allocation, frees of unaligned ranges, and the start-up's panics.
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

// One entry of a map, as the walk sees it.
struct seg {
    uint32_t start;
    uint32_t end;
    const void *object; // the object, or the submap of a submap entry
    uint64_t offset;
    int32_t wired;
    uint32_t flags;
    bool operator==(const seg &) const = default;
};

std::vector<seg> walk(vm_map *map)
{
    std::vector<seg> out;
    vm_map_lock(map);
    for (vm_map_entry *e = map->header.next; e != &map->header; e = e->next) {
        const void *what = (e->entry_flags & ENT_SUBMAP) != 0 ? static_cast<const void *>(e->sub_map)
                                                               : e->object;
        out.push_back({e->start, e->end, what, e->offset, e->wired_count, e->entry_flags});
    }
    vm_map_unlock(map);
    return out;
}

// The entries of the map that overlap [start, end).
std::vector<seg> walk(vm_map *map, uint32_t start, uint32_t end)
{
    std::vector<seg> out;
    for (const seg &e : walk(map)) {
        if (e.end > start && e.start < end) {
            out.push_back(e);
        }
    }
    return out;
}

vm_page *resident(vm_object *object, uint32_t va)
{
    VM_OBJECT_LOCK(object);
    vm_page *m = vm_page_lookup(object, (va - VM_MIN_KERNEL_ADDRESS) / PAGE_SIZE);
    VM_OBJECT_UNLOCK(object);
    return m;
}

TEST(KernelMemory, AllocationsAreEntriesOfTheKernelMaps)
{
    run_booted(1, [] {
        // The start-up's own space and the malloc arena are the first entries.
        std::vector<seg> all = walk(kernel_map);
        ASSERT_GE(all.size(), 2u);
        EXPECT_EQ(all[0], (seg{VM_MIN_KERNEL_ADDRESS, static_cast<uint32_t>(round_page(bs_vm_end)),
                               nullptr, 0, 0, ENT_NOFAULT}));
        EXPECT_EQ(walk(kernel_map, kmembase, kmemlimit),
                  (std::vector<seg>{{kmembase, kmemlimit, kmem_map, 0, 0, ENT_SUBMAP}}));

        // Wired memory of kmem_alloc: one entry over the kernel object at the address's index,
        // every page resident there and mapped.
        uint32_t a = kmem_alloc(kernel_map, 3 * PAGE_SIZE);
        ASSERT_NE(a, 0u);
        EXPECT_EQ(walk(kernel_map, a, a + 3 * PAGE_SIZE),
                  (std::vector<seg>{{a, a + 3 * PAGE_SIZE, kernel_object,
                                     a - VM_MIN_KERNEL_ADDRESS, 1, 0}}));
        for (uint32_t i = 0; i < 3; i++) {
            vm_page *m = resident(kernel_object, a + i * PAGE_SIZE);
            ASSERT_NE(m, nullptr) << i;
            EXPECT_EQ(PHYS_TO_VM_PAGE(pmap_kextract(a + i * PAGE_SIZE)), m) << i;
        }
        // Freeing a few unaligned bytes of the middle page removes that page alone.
        kmem_free(kernel_map, a + PAGE_SIZE + 5, 10);
        EXPECT_EQ(walk(kernel_map, a, a + 3 * PAGE_SIZE),
                  (std::vector<seg>{
                      {a, a + PAGE_SIZE, kernel_object, a - VM_MIN_KERNEL_ADDRESS, 1, 0},
                      {a + 2 * PAGE_SIZE, a + 3 * PAGE_SIZE, kernel_object,
                       a + 2 * PAGE_SIZE - VM_MIN_KERNEL_ADDRESS, 1, 0}}));
        EXPECT_EQ(resident(kernel_object, a + PAGE_SIZE), nullptr);
        EXPECT_FALSE(kva_is_mapped(a + PAGE_SIZE));
        EXPECT_TRUE(kva_is_mapped(a + 2 * PAGE_SIZE));
        kmem_free(kernel_map, a, 3 * PAGE_SIZE);
        EXPECT_TRUE(walk(kernel_map, a, a + 3 * PAGE_SIZE).empty());
        EXPECT_EQ(resident(kernel_object, a), nullptr);
        EXPECT_EQ(resident(kernel_object, a + 2 * PAGE_SIZE), nullptr);

        // Address space without pages: an entry that may not fault, over no object.
        uint32_t n = kmem_alloc_nofault(kernel_map, 2 * PAGE_SIZE);
        ASSERT_NE(n, 0u);
        std::vector<seg> nofault = walk(kernel_map, n, n + 2 * PAGE_SIZE);
        ASSERT_EQ(nofault.size(), 1u);
        EXPECT_EQ(nofault[0].object, nullptr);
        EXPECT_EQ(nofault[0].flags, ENT_NOFAULT);
        EXPECT_EQ(nofault[0].wired, 0);
        kmem_free(kernel_map, n, 2 * PAGE_SIZE);
        EXPECT_TRUE(walk(kernel_map, n, n + 2 * PAGE_SIZE).empty());

        // Malloc's memory: neighbouring ranges over the kmem object become one wired entry, and
        // a free clips it.
        uint32_t m1 = kmem_malloc(kmem_map, PAGE_SIZE, M_WAITOK);
        uint32_t m2 = kmem_malloc(kmem_map, 2 * PAGE_SIZE, M_WAITOK);
        ASSERT_EQ(m2, m1 + PAGE_SIZE);
        std::vector<seg> merged = walk(kmem_map, m1, m2 + 2 * PAGE_SIZE);
        ASSERT_EQ(merged.size(), 1u);
        EXPECT_LE(merged[0].start, m1);
        EXPECT_GE(merged[0].end, m2 + 2 * PAGE_SIZE);
        EXPECT_EQ(merged[0].object, kmem_object);
        EXPECT_EQ(merged[0].offset, merged[0].start - VM_MIN_KERNEL_ADDRESS);
        EXPECT_EQ(merged[0].wired, 1);
        EXPECT_NE(resident(kmem_object, m2 + PAGE_SIZE), nullptr);
        kmem_free(kmem_map, m1, PAGE_SIZE);
        EXPECT_TRUE(walk(kmem_map, m1, m1 + PAGE_SIZE).empty());
        EXPECT_EQ(resident(kmem_object, m1), nullptr);
        kmem_free(kmem_map, m2, 2 * PAGE_SIZE);
        EXPECT_TRUE(walk(kmem_map, m2, m2 + 2 * PAGE_SIZE).empty());
        EXPECT_EQ(resident(kmem_object, m2 + PAGE_SIZE), nullptr);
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
        std::vector<seg> entries = walk(kmem_map);
        uint32_t resident_pages = kmem_object->resident_page_count;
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
            EXPECT_EQ(walk(kmem_map), entries);
            EXPECT_EQ(kmem_object->resident_page_count, resident_pages);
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
        {"submap over memory its neighbour grows into",
         [] {
             // A pageable submap whose first page is an object's: the anonymous range found
             // next to it extends that object, so it cannot become a submap.
             uint32_t lo = 0;
             uint32_t hi = 0;
             vm_map *parent = kmem_suballoc(kernel_map, &lo, &hi, 4 * PAGE_SIZE);
             vm_map_lock(parent);
             vm_map_insert(parent, vm_object_allocate(OBJT_DEFAULT, 1), 0, lo, lo + PAGE_SIZE,
                           VMP_ALL, VMP_ALL, 0);
             vm_map_unlock(parent);
             kmem_suballoc(parent, &lo, &hi, PAGE_SIZE);
         },
         "kmem_suballoc: unable to change range to submap"},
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
