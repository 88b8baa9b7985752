// The physical map on one CPU: kernel mappings and the window that follows them, kernel growth,
// start-up memory, user mappings with their pv entries and page-table pages, and the queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <functional>

#include "sys/mips/mips/support.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sglist.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "tests/sys/ddb/show_command.h"
#include "tests/sys/mips/pmap/pmap_test_util.h"

namespace {

using namespace torva;
using namespace pmaptest;
using vmtest::run_booted;

constexpr int K_EFAULT = 14;

TEST(KernelMap, ExtractBySegment)
{
    run_booted(1, [] {
        EXPECT_EQ(pmap_kextract(0x80001000), 0x1000u);
        EXPECT_EQ(pmap_kextract(0xa0002345), 0x2345u);
        // A mapped kernel page, and one that nothing maps.
        uint32_t va = kmem_alloc_nofault(kernel_map, PAGE_SIZE);
        EXPECT_EQ(pmap_kextract(va), 0u);
        pmap_kenter(va, 0x00345000);
        EXPECT_EQ(pmap_kextract(va + 0x12), 0x00345012u);
        // No process address space: user addresses have nothing behind them.
        EXPECT_EQ(pmap_kextract(0x00400000), 0u);
        pmap_kremove(va);
        EXPECT_EQ(pmap_kextract(va), 0u);
    });
}

TEST(KernelMapDeathTest, ExtractAboveTheMappedSegmentPanics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run_booted(1, [] { pmap_kextract(0xffffd000); }), "va 0xffffd000 is invalid");
}

TEST(KernelMap, EnterAndRemoveFollowTheWindowAndTheTlb)
{
    run_booted(1, [] {
        uint32_t va = kmem_alloc_nofault(kernel_map, 2 * PAGE_SIZE);
        vm_page *m = new_page();
        std::memset(phys(m->pa), 0x5a, PAGE_SIZE);
        pmap_kenter(va, m->pa);
        uint32_t *pte = pmap_pte(kernel_pmap, va);
        ASSERT_NE(pte, nullptr);
        EXPECT_EQ(*pte, pte_frame(m->pa) | 0x8000001fu) << "wired, cached, dirty, valid, global";
        EXPECT_EQ(kernel_pte(va), *pte);
        // The window shows the page, and the TLB of this CPU holds the entry without the
        // software bits; its pair's other half is global and empty.
        EXPECT_EQ(static_cast<uint8_t *>(kva_ptr(va))[100], 0x5a);
        EXPECT_TRUE(kva_is_mapped(va));
        EXPECT_EQ(tlb_lo(va, R4K_TLBGetPID()), pte_frame(m->pa) | 0x1fu);
        EXPECT_EQ(tlb_lo(va ^ PAGE_SIZE, R4K_TLBGetPID()), PTE_G);

        pmap_kremove(va);
        EXPECT_EQ(*pte, PTE_KERNEL_EMPTY);
        EXPECT_FALSE(kva_is_mapped(va));
        EXPECT_LT(R4K_TLBProbe((va & 0xffffe000u) | R4K_TLBGetPID()), 0);

        // Enter-many keeps each page's entry; uncached for memory that is not DRAM.
        vm_page *pages[2] = {new_page(), new_page()};
        pmap_qenter(va, pages, 2);
        EXPECT_EQ(pmap_kextract(va + PAGE_SIZE), pages[1]->pa);
        std::memset(kva_ptr(va + PAGE_SIZE), 0x77, 8);
        EXPECT_EQ(phys(pages[1]->pa)[7], 0x77);
        pmap_qremove(va, 2);
        EXPECT_EQ(pmap_kextract(va), 0u);
        EXPECT_EQ(pmap_kextract(va + PAGE_SIZE), 0u);

        // A managed page entered in the kernel map: global and dirty at once, and gone from the
        // window with its removal.
        vm_page *managed = new_page();
        pmap_enter(kernel_pmap, va, managed, VM_PROT_READ | VM_PROT_WRITE, 0);
        EXPECT_EQ(*pmap_pte(kernel_pmap, va) & (PTE_G | PTE_D | PTE_V), PTE_G | PTE_D | PTE_V);
        EXPECT_EQ(managed->dirty_bits, VM_PAGE_BITS_ALL);
        EXPECT_TRUE(kva_is_mapped(va));
        EXPECT_EQ(managed->machdep.pv_list_count, 1);
        pmap_remove(kernel_pmap, va, va + PAGE_SIZE);
        EXPECT_EQ(*pmap_pte(kernel_pmap, va), PTE_KERNEL_EMPTY);
        EXPECT_EQ(managed->machdep.pv_list_count, 0);
        EXPECT_FALSE(hw::kseg_mapped(va));
    });
}

TEST(KernelMap, GrowsPageTablesOnlyForward)
{
    run_booted(1, [] {
        // Start-up built 480 MB of kernel page tables.
        EXPECT_NE(kernel_segmap[(0xc0000000u >> 22) + 119], nullptr);
        EXPECT_EQ(kernel_segmap[(0xc0000000u >> 22) + 120], nullptr);
        int before = nkpt;
        uint32_t free_before = cnt.v_free_count;
        pmap_growkernel(0xde000001u); // one more segment
        EXPECT_EQ(nkpt, before + 1);
        EXPECT_EQ(kernel_vm_end, 0xde400000u);
        EXPECT_EQ(cnt.v_free_count, free_before - 1);
        uint32_t *pt = kernel_segmap[0xde000000u >> 22];
        ASSERT_NE(pt, nullptr);
        for (uint32_t i = 0; i < NPTEPG; i++) {
            ASSERT_EQ(pt[i], PTE_KERNEL_EMPTY) << i;
        }
        pmap_kenter(0xde001000u, 0x00200000);
        EXPECT_EQ(pmap_kextract(0xde001000u), 0x00200000u);
        pmap_kremove(0xde001000u);
        // Asking for less changes nothing.
        pmap_growkernel(0xc0400000u);
        EXPECT_EQ(nkpt, before + 1);
        EXPECT_EQ(kernel_vm_end, 0xde400000u);
    });
}

TEST(StartupMemory, StealSkipsSmallRegionsAndRefusesHighMemory)
{
    vmtest::run(1, [] {
        vmtest::set_phys_avail({{0x00200000, 0x00201000}, {0x00300000, 0x00400000}});
        std::memset(hw::phys_to_host(0x00300000), 0xee, 0x3000);
        uint32_t va = pmap_steal_memory(0x2001); // three pages
        EXPECT_EQ(va, 0x80300000u);
        EXPECT_EQ(phys_avail[0], 0x00303000u) << "the one-page region was dropped";
        EXPECT_EQ(phys_avail[1], 0x00400000u);
        EXPECT_EQ(phys_avail[2], 0u);
        EXPECT_EQ(phys(0x00302fff)[0], 0) << "stolen memory is zeroed";
    });
}

TEST(StartupMemoryDeathTest, StealPanics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(vmtest::run(1,
                             [] {
                                 vmtest::set_phys_avail({{0x00200000, 0x00201000}});
                                 pmap_steal_memory(0x2000);
                             }),
                 "pmap_steal_memory: out of memory");
    EXPECT_DEATH(vmtest::run(1,
                             [] {
                                 vmtest::set_phys_avail({{0x10000000, 0x10100000}});
                                 pmap_steal_memory(0x1000);
                             }),
                 "pmap_steal_memory: memory beyond 256 MB boundary");
}

// ---- user maps --------------------------------------------------------------------------------

TEST(UserMap, RewiringTheSameMappingLeavesPvListsAlone)
{
    run_booted(1, [] {
        space s;
        s.make_current();
        vm_page *m = new_page();
        pmap_enter(s.pm(), 0x00400000, m, VM_PROT_READ, 0);
        pv_entry *pv = m->machdep.pv_list_first;
        ASSERT_NE(pv, nullptr);
        for (int wired : {1, 1, 0, 1}) {
            pmap_enter(s.pm(), 0x00400000, m, VM_PROT_READ, wired);
            EXPECT_EQ(s.pm()->pm_stats.wired_count, wired);
            EXPECT_EQ(m->machdep.pv_list_count, 1);
            EXPECT_EQ(m->machdep.pv_list_first, pv) << "the pv entry stays";
            walk(s.pm());
        }
        // Another page at the same address replaces the mapping and moves the pv entry.
        vm_page *m2 = new_page();
        pmap_enter(s.pm(), 0x00400000, m2, VM_PROT_READ, 0);
        EXPECT_EQ(m->machdep.pv_list_count, 0);
        EXPECT_EQ(m2->machdep.pv_list_count, 1);
        walk_result w = walk(s.pm());
        EXPECT_EQ(w.valid, 1);
        EXPECT_EQ(w.wired, 0);
        s.release();
    });
}

TEST(UserMap, CleanWritablePagesTakeTheModifiedPath)
{
    run_booted(1, [] {
        space s;
        s.make_current();
        vm_page *clean = new_page();
        vm_page *dirty = new_page();
        vm_page_dirty(dirty);
        std::memset(phys(clean->pa), 'c', PAGE_SIZE);
        pmap_enter(s.pm(), 0x00400000, clean, VM_PROT_READ | VM_PROT_WRITE, 0);
        pmap_enter(s.pm(), 0x00401000, dirty, VM_PROT_READ | VM_PROT_WRITE, 0);
        pmap_enter(s.pm(), 0x00402000, new_page(), VM_PROT_READ, 0);
        uint32_t *pte = pmap_pte(s.pm(), 0x00400000);
        EXPECT_EQ(pte[0] & (PTE_D | PTE_RO | PTE_V), PTE_V) << "clean writable: neither D nor RO";
        EXPECT_EQ(pte[1] & (PTE_D | PTE_RO), PTE_D);
        EXPECT_EQ(pte[2] & (PTE_D | PTE_RO), PTE_RO);
        EXPECT_EQ(pte[0] & PTE_CACHE_MASK, PTE_CACHED);
        // Reads work; the first store to the clean page raises the TLB-modified exception,
        // whose path marks the entry dirty and the store goes through; the dirty page takes the
        // store at once; the read-only page refuses it.
        char buf[4] = {};
        EXPECT_EQ(copyin(uaddr(0x00400010), buf, 4), 0);
        EXPECT_EQ(buf[3], 'c');
        EXPECT_EQ(copyout("abcd", uaddr(0x00400010), 4), 0);
        EXPECT_EQ(pte[0] & PTE_D, PTE_D);
        EXPECT_EQ(std::memcmp(phys(clean->pa) + 0x10, "abcd", 4), 0);
        EXPECT_EQ(copyout("abcd", uaddr(0x00401010), 4), 0);
        EXPECT_EQ(std::memcmp(phys(dirty->pa) + 0x10, "abcd", 4), 0);
        EXPECT_EQ(copyout("abcd", uaddr(0x00402010), 4), K_EFAULT);
        // A kernel-segment mapping with write permission is dirty at once.
        s.release();
    });
}

TEST(UserMap, ScatterListsOfUserRangesFollowThePhysicalPages)
{
    run_booted(1, [] {
        space s;
        s.make_current();
        vm_page *a = new_page();
        vm_page *b = new_page();
        pmap_enter(s.pm(), 0x00400000, a, VM_PROT_READ | VM_PROT_WRITE, 0);
        pmap_enter(s.pm(), 0x00401000, b, VM_PROT_READ | VM_PROT_WRITE, 0);
        malloc_init(M_SGLIST);
        sglist *sg = sglist_alloc(4, M_WAITOK);
        // 0x100 bytes before the page boundary and 0x80 after it: one segment per page unless
        // the pages are adjacent in physical memory.
        ASSERT_EQ(sglist_append_user(sg, uaddr(0x00400f00), 0x180, curthread), 0);
        if (b->pa == a->pa + PAGE_SIZE) {
            ASSERT_EQ(sg->sg_nseg, 1);
            EXPECT_EQ(sg->sg_segs[0].ss_len, 0x180u);
        } else {
            ASSERT_EQ(sg->sg_nseg, 2);
            EXPECT_EQ(sg->sg_segs[1].ss_paddr, b->pa);
            EXPECT_EQ(sg->sg_segs[1].ss_len, 0x80u);
        }
        EXPECT_EQ(sg->sg_segs[0].ss_paddr, a->pa + 0xf00);
        // A range reaching an unmapped page fails and leaves the list as it was.
        int before = sg->sg_nseg;
        EXPECT_EQ(sglist_append_user(sg, uaddr(0x00401f00), 0x200, curthread), K_EFAULT);
        EXPECT_EQ(sg->sg_nseg, before);
        sglist_free(sg);
        s.release();
    });
}

TEST(UserMap, RemoveSkipsEmptySegmentsAndFreesPageTables)
{
    run_booted(1, [] {
        space s;
        s.make_current();
        // One mapping made and removed first: the reverse-mapping zone keeps the page it takes
        // for its first entries.
        vm_page *warm = new_page();
        pmap_enter(s.pm(), 0x00400000, warm, VM_PROT_READ, 0);
        pmap_remove(s.pm(), 0, 0x80000000u);
        mtx_lock(&vm_page_queue_mtx);
        vm_page_free(warm);
        mtx_unlock(&vm_page_queue_mtx);
        uint32_t free_start = cnt.v_free_count;
        // Segment 0 empty; segment 1 mapped at its first page; segment 2 at its first and
        // last; a page near the top of user space.
        const uint32_t vas[] = {0x00400000, 0x00800000, 0x00bff000, 0x7ffff000};
        vm_page *pages[4];
        for (int i = 0; i < 4; i++) {
            pages[i] = new_page();
            pmap_enter(s.pm(), vas[i], pages[i], VM_PROT_READ | VM_PROT_WRITE, i == 3);
        }
        walk_result w = walk(s.pm());
        EXPECT_EQ(w.ptpages, 3);
        EXPECT_EQ(w.valid, 4);
        EXPECT_EQ(w.wired, 1);
        // A range that starts inside the empty first segment must still reach the first page
        // of the next one; it ends inside segment 2 and leaves its last page.
        pmap_remove(s.pm(), 0x00001000, 0x00801000);
        EXPECT_EQ(pmap_extract(s.pm(), 0x00400000), 0u);
        EXPECT_EQ(pmap_extract(s.pm(), 0x00800000), 0u);
        EXPECT_EQ(pmap_extract(s.pm(), 0x00bff000), pages[2]->pa);
        w = walk(s.pm());
        EXPECT_EQ(w.ptpages, 2) << "segment 1's page table went with its last entry";
        EXPECT_EQ(s.pm()->pm_segtab[1], nullptr);
        // The whole user space: every page table goes, the wired count with them.
        pmap_remove(s.pm(), 0, 0x80000000u);
        w = walk(s.pm());
        EXPECT_EQ(w.ptpages, 0);
        EXPECT_EQ(s.pm()->pm_stats.resident_count, 0);
        EXPECT_EQ(s.pm()->pm_stats.wired_count, 0);
        mtx_lock(&vm_page_queue_mtx);
        for (vm_page *m : pages) {
            EXPECT_EQ(m->machdep.pv_list_count, 0);
            vm_page_free(m);
        }
        mtx_unlock(&vm_page_queue_mtx);
        EXPECT_EQ(cnt.v_free_count, free_start);
        // A removed page leaves no entry in the TLB.
        EXPECT_EQ(tlb_lo(0x00400000, R4K_TLBGetPID()) & PTE_V, 0u);
        s.release();
    });
}

TEST(UserMap, PageQueriesAcrossTwoMaps)
{
    run_booted(1, [] {
        space a;
        space b;
        pmap_pinit(b.pm());
        a.make_current();
        // One page mapped writable and dirty in a, read-only in b.
        vm_page *m = new_page();
        vm_page_dirty(m);
        pmap_enter(a.pm(), 0x00400000, m, VM_PROT_READ | VM_PROT_WRITE, 0);
        pmap_enter(b.pm(), 0x10000000, m, VM_PROT_READ, 0);
        EXPECT_EQ(m->machdep.pv_list_count, 2);
        struct query_case {
            const char *what;
            int (*run)(space &, space &, vm_page *);
            int want;
        };
        static const query_case cases[] = {
            {"mapped dirty: modified",
             [](space &, space &, vm_page *p) { return pmap_is_modified(p); }, 1},
            {"mincore of the dirty mapping",
             [](space &s, space &, vm_page *) { return pmap_mincore(s.pm(), 0x00400000); },
             MINCORE_INCORE | MINCORE_MODIFIED | MINCORE_MODIFIED_OTHER},
            {"mincore of the clean mapping of a dirty page",
             [](space &, space &t, vm_page *) { return pmap_mincore(t.pm(), 0x10000000); },
             MINCORE_INCORE | MINCORE_MODIFIED_OTHER},
            {"mincore of nothing",
             [](space &s, space &, vm_page *) { return pmap_mincore(s.pm(), 0x00401000); }, 0},
            {"not referenced", [](space &, space &, vm_page *p) { return pmap_ts_referenced(p); },
             0},
            {"referenced once set, then cleared by the test",
             [](space &, space &, vm_page *p) {
                 p->machdep.pv_flags |= PV_TABLE_REF;
                 return pmap_ts_referenced(p) * 10 + pmap_ts_referenced(p);
             },
             10},
            {"write-protect: the dirty mapping loses D and gains RO",
             [](space &s, space &, vm_page *p) {
                 p->dirty_bits = 0;
                 pmap_page_protect(p, VM_PROT_READ);
                 uint32_t pte = *pmap_pte(s.pm(), 0x00400000);
                 return static_cast<int>((pte & (PTE_D | PTE_RO)) == PTE_RO) +
                        2 * (p->dirty_bits == VM_PAGE_BITS_ALL);
             },
             3},
            {"after write-protect nothing is modified",
             [](space &, space &, vm_page *p) { return pmap_is_modified(p); }, 0},
            {"clear-modify of a page marked modified write-protects nothing more",
             [](space &, space &, vm_page *p) {
                 pmap_set_modified(p->pa);
                 pmap_clear_modify(p);
                 return (p->machdep.pv_flags & PV_TABLE_MOD) + pmap_is_modified(p);
             },
             0},
            {"mincore reports the referenced mark",
             [](space &, space &t, vm_page *p) {
                 p->dirty_bits = 0;
                 p->flags &= static_cast<uint16_t>(~PG_REFD);
                 p->machdep.pv_flags |= PV_TABLE_REF;
                 return pmap_mincore(t.pm(), 0x10000000);
             },
             MINCORE_INCORE | MINCORE_REFERENCED | MINCORE_REFERENCED_OTHER},
            {"remove-all unmaps it everywhere",
             [](space &s, space &t, vm_page *p) {
                 pmap_remove_all(p);
                 return p->machdep.pv_list_count + (pmap_extract(s.pm(), 0x00400000) != 0) +
                        (pmap_extract(t.pm(), 0x10000000) != 0);
             },
             0},
        };
        for (const query_case &c : cases) {
            EXPECT_EQ(c.run(a, b, m), c.want) << c.what;
            walk(a.pm());
            walk(b.pm());
        }
        EXPECT_EQ(walk(a.pm()).ptpages, 0) << "remove-all freed the page tables";
        EXPECT_EQ(walk(b.pm()).ptpages, 0);
        // Read-only protection of a whole range, and protection without read removes.
        pmap_enter(a.pm(), 0x00400000, m, VM_PROT_READ | VM_PROT_WRITE, 0);
        pmap_enter(a.pm(), 0x00c00000, new_page(), VM_PROT_READ | VM_PROT_WRITE, 0);
        pmap_protect(a.pm(), 0, 0x01000000, VM_PROT_READ);
        EXPECT_NE(*pmap_pte(a.pm(), 0x00400000) & PTE_RO, 0u);
        EXPECT_NE(*pmap_pte(a.pm(), 0x00c00000) & PTE_RO, 0u);
        EXPECT_EQ(copyout("x", uaddr(0x00c00000), 1), K_EFAULT) << "the TLB saw the change";
        pmap_protect(a.pm(), 0, 0x01000000, VM_PROT_NONE);
        EXPECT_EQ(walk(a.pm()).valid, 0);
        pmap_release(b.pm());
        a.release();
    });
}

TEST(UserMap, QuickEntriesHoldsAndPrefaulting)
{
    run_booted(1, [] {
        space s;
        s.make_current();
        EXPECT_EQ(pmap_is_prefaultable(s.pm(), 0x00400000), 0) << "no page table yet";
        vm_page *m = new_page();
        vm_page *mpte = pmap_enter_quick(s.pm(), 0x00400000, m, nullptr);
        ASSERT_NE(mpte, nullptr);
        EXPECT_EQ(*pmap_pte(s.pm(), 0x00400000) & (PTE_V | PTE_RO | PTE_D), PTE_V | PTE_RO);
        EXPECT_EQ(pmap_is_prefaultable(s.pm(), 0x00401000), 1);
        EXPECT_EQ(pmap_is_prefaultable(s.pm(), 0x00400000), 0);
        // The page-table page is reused for a neighbour; an address already mapped is left.
        EXPECT_EQ(pmap_enter_quick(s.pm(), 0x00401000, new_page(), mpte), mpte);
        EXPECT_EQ(pmap_enter_quick(s.pm(), 0x00401000, new_page(), mpte), nullptr);
        EXPECT_EQ(walk(s.pm()).valid, 2);
        // A hold for writing needs a dirty entry; for reading any valid one.
        EXPECT_EQ(pmap_extract_and_hold(s.pm(), 0x00400000, VM_PROT_WRITE), nullptr);
        vm_page *held = pmap_extract_and_hold(s.pm(), 0x00400000, VM_PROT_READ);
        EXPECT_EQ(held, m);
        EXPECT_EQ(m->hold_count, 1);
        mtx_lock(&vm_page_queue_mtx);
        vm_page_unhold(m);
        mtx_unlock(&vm_page_queue_mtx);
        EXPECT_EQ(pmap_extract(s.pm(), 0x00400123), m->pa + 0x123);
        s.release();
    });
}

TEST(UserMap, WiringChangesOnlyOnAChange)
{
    run_booted(1, [] {
        space s;
        s.make_current();
        pmap_enter(s.pm(), 0x00400000, new_page(), VM_PROT_READ, 0);
        for (int wired : {1, 1, 0, 0, 1}) {
            pmap_change_wiring(s.pm(), 0x00400000, wired);
            EXPECT_EQ(s.pm()->pm_stats.wired_count, wired);
            walk(s.pm());
        }
        s.release();
    });
}

TEST(UserMap, SegmentTableWaitsForAPage)
{
    // Every free page is taken; the map's creation must wait for one, not go on without its
    // segment table.
    vmtest::run_booted(2, [] {
        static vm_page *held[40000];
        int n = 0;
        vm_page *m;
        while ((m = vm_page_alloc(nullptr, 0, VM_ALLOC_INTERRUPT | VM_ALLOC_NOOBJ)) != nullptr) {
            ASSERT_LT(n, 40000);
            held[n++] = m;
        }
        static std::atomic<int> freed{0};
        static int count;
        count = n;
        static std::function<void()> giver = [] {
            while (vm_pages_needed == 0) {
                hw::spin_wait();
            }
            mtx_lock(&vm_page_queue_mtx);
            for (int i = 0; i < count; i++) {
                vm_page_free(held[i]);
            }
            mtx_unlock(&vm_page_queue_mtx);
            freed = 1;
        };
        ASSERT_TRUE(vmtest::start_on(1, &giver));
        space s;
        pmap_pinit(s.pm());
        ASSERT_NE(s.pm()->pm_segtab, nullptr);
        vmtest::wait_for(freed, 1);
        for (uint32_t i = 0; i < NUSERSEG; i++) {
            ASSERT_EQ(s.pm()->pm_segtab[i], nullptr) << i;
        }
        pmap_release(s.pm());
    });
}

TEST(Displays, ShowPmapAndShowTlb)
{
    run_booted(1, [] {
        space s;
        s.make_current();
        vm_page *m = new_page();
        pmap_enter(s.pm(), 0x00401000, m, VM_PROT_READ, 1);
        vmtest::console_capture cap;
        ktest::run_show("pmap");
        ktest::run_show("pmap", 0x00401000, true);
        ktest::run_show("pmap", 0x00c00000, true);
        char want[160];
        std::snprintf(want, sizeof(want), "va=0x401000 pa=%#llx  V W attr=0x3\n",
                      static_cast<unsigned long long>(m->pa));
        EXPECT_NE(cap.text.find("Usage: show pmap [pmap_addr,] <virtual-address>\n"),
                  std::string::npos);
        EXPECT_NE(cap.text.find("segtab[0x1]="), std::string::npos) << cap.text;
        EXPECT_NE(cap.text.find(want), std::string::npos) << cap.text;
        EXPECT_NE(cap.text.find("No page table entry for 0xc00000\n"), std::string::npos)
            << cap.text;
        cap.text.clear();
        int slot = R4K_TLBProbe(0x00400000 | R4K_TLBGetPID());
        ASSERT_GE(slot, 0);
        db_dump_tlb(static_cast<unsigned>(slot), static_cast<unsigned>(slot));
        std::snprintf(want, sizeof(want),
                      "TLB* %2d vad 0x%08x 0=0x%09llx    atr 0 1=0x%09llx "
                      "   atr 3  sz=0\n",
                      slot, 0x00400000 | R4K_TLBGetPID(), 0ull,
                      static_cast<unsigned long long>(m->pa));
        EXPECT_EQ(cap.text, want);
        // "show tlb" dumps every slot.
        cap.text.clear();
        ktest::run_show("tlb");
        EXPECT_NE(cap.text.find(want), std::string::npos) << cap.text;
        EXPECT_EQ(std::count(cap.text.begin(), cap.text.end(), '\n'),
                  static_cast<long>(num_tlbentries));
        // With the pmap's address before a comma (which arrives as the count).
        cap.text.clear();
        ktest::run_show("pmap", ktest::addr_of(s.pm()), true, 0x00401000);
        char head[64];
        std::snprintf(head, sizeof(head), "pmap=%p ", static_cast<void *>(s.pm()));
        EXPECT_EQ(cap.text.find(head), 0u) << cap.text;
        EXPECT_NE(cap.text.find("va=0x401000 pa="), std::string::npos) << cap.text;
        s.release();
    });
}

// ---- temporary mappings ------------------------------------------------------------------------

TEST(Fpages, ZeroAndCopyThroughPerCpuMappingsOnALargeBoard)
{
    hw::machine_config config;
    config.ncpus = 1;
    config.dram_bytes = 1ull << 30;
    hwtest::run_on_machine(config, [] {
        torva::pcpu_init(&ktest::cpu_records[0].pc, 0, sizeof(pcpu));
        vmtest::attach_cpu();
        // A board above 256 MB: page-table pages from a low pool, other pages reached through
        // temporary mappings.
        need_wired_tlb_page_pool = 1;
        mips_wired_tlb_physmem_end = 0x00800000;
        vmtest::boot_memory({{0x00200000, 0x01000000}, {0x20000000, 0x24000000}});
        ASSERT_NE(sysmaps_pcpu[0].fp[0].kva, 0u);
        EXPECT_EQ(fpages_shared[1].kva - fpages_shared[0].kva, PAGE_SIZE);
        EXPECT_EQ(sysmaps_pcpu[0].fp[0].kva % (2 * PAGE_SIZE), 0u) << "starts on an even page";
        // Two pages above 512 MB, which the unmapped segment cannot reach.
        vm_page *src = nullptr;
        vm_page *dst = nullptr;
        while (src == nullptr || dst == nullptr) {
            vm_page *m = new_page();
            if (m->pa >= 0x20000000) {
                (src == nullptr ? src : dst) = m;
            }
        }
        std::memset(phys(src->pa), 0x3c, PAGE_SIZE);
        std::memset(phys(dst->pa), 0x77, PAGE_SIZE);
        pmap_copy_page(src, dst);
        EXPECT_EQ(phys(dst->pa)[0], 0x3c);
        EXPECT_EQ(phys(dst->pa)[PAGE_SIZE - 1], 0x3c);
        pmap_zero_page_area(src, 100, 8);
        EXPECT_EQ(phys(src->pa)[99], 0x3c);
        EXPECT_EQ(phys(src->pa)[100], 0);
        EXPECT_EQ(phys(src->pa)[108], 0x3c);
        pmap_zero_page(dst);
        pmap_zero_page_idle(src);
        for (uint32_t i = 0; i < PAGE_SIZE; i += 512) {
            EXPECT_EQ(phys(dst->pa)[i], 0);
            EXPECT_EQ(phys(src->pa)[i], 0);
        }
        // Every slot is free and unmapped again, and the thread no longer pinned.
        for (const fpage &f : sysmaps_pcpu[0].fp) {
            EXPECT_EQ(f.state, 0);
            EXPECT_EQ(pmap_kextract(f.kva), 0u);
        }
        EXPECT_EQ(curthread->td_pinned, 0);
        // The temporary kernel mapping may be taken again without a release.
        uint32_t a = pmap_kenter_temporary(src->pa, 0);
        uint32_t b = pmap_kenter_temporary(dst->pa, 0);
        EXPECT_EQ(a, b);
        EXPECT_EQ(pmap_kextract(b), dst->pa);
    });
}

TEST(FpagesDeathTest, MisuseIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run_booted(1,
                            [] {
                                fpage f{0xc0000000u, 0};
                                pmap_map_fpage(0x1000, &f, 0);
                            }),
                 "pmap_map_fpage should not be called in this mode");
    EXPECT_DEATH(run_booted(1,
                            [] {
                                need_wired_tlb_page_pool = 1;
                                fpage f{kmem_alloc_nofault(kernel_map, PAGE_SIZE), 0};
                                pmap_map_fpage(0x300000, &f, 0);
                                pmap_map_fpage(0x300000, &f, 0);
                            }),
                 "pmap_map_fpage: fpage is busy");
    EXPECT_DEATH(run_booted(1,
                            [] {
                                need_wired_tlb_page_pool = 1;
                                fpage f{kmem_alloc_nofault(kernel_map, PAGE_SIZE), 0};
                                pmap_unmap_fpage(0x300000, &f);
                            }),
                 "pmap_unmap_fpage: fpage is free");
}

} // namespace
