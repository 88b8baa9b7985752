// Helpers of the physical-map tests: a booted memory system with a user address space made
// current on CPU 0, page allocation, and a walk of a map's page tables that checks the map's
// statistics and page-table-page counts against what the tables hold.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hw/cp0.h"
#include "hw/memory.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/pmap.h"
#include "sys/mips/mips/tlb.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/vm/vmspace.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/vm/vm_test_util.h"

namespace pmaptest {

using namespace torva;

// A managed page from the free queues (not busy, not wired).
inline vm_page *new_page()
{
    vm_page *m = vm_page_alloc(nullptr, 0, VM_ALLOC_NORMAL | VM_ALLOC_NOOBJ);
    EXPECT_NE(m, nullptr);
    return m;
}

inline uint8_t *phys(uint64_t pa)
{
    return static_cast<uint8_t *>(hw::phys_to_host(pa));
}

inline void *uaddr(uint32_t va)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(va));
}

// What a walk of a user map's tables finds.
struct walk_result {
    int valid = 0;   // valid entries
    int wired = 0;   // of them wired
    int ptpages = 0; // page-table pages
};

// Walks a user map's tables and checks each page-table page's count (its valid entries) and
// that every valid entry of a managed page has its pv entry.
inline walk_result walk(pmap *pm)
{
    walk_result r;
    for (uint32_t seg = 0; seg < NUSERSEG; seg++) {
        uint32_t *pt = pm->pm_segtab[seg];
        if (pt == nullptr) {
            continue;
        }
        r.ptpages++;
        int here = 0;
        for (uint32_t i = 0; i < NPTEPG; i++) {
            uint32_t pte = pt[i];
            if ((pte & PTE_V) == 0) {
                continue;
            }
            here++;
            if ((pte & PTE_W) != 0) {
                r.wired++;
            }
            uint64_t pa = pte_to_pa(pte);
            uint32_t va = (seg << SEGSHIFT) | (i << 12);
            if (page_is_managed(pa)) {
                bool found = false;
                for (pv_entry *pv = PHYS_TO_VM_PAGE(pa)->machdep.pv_list_first; pv != nullptr;
                     pv = pv->pv_next) {
                    found |= pv->pv_pmap == pm && pv->pv_va == va;
                }
                EXPECT_TRUE(found) << "no pv entry for va 0x" << std::hex << va;
            }
        }
        r.valid += here;
        vm_page *ptm = PHYS_TO_VM_PAGE(hw::host_to_kva(pt) & 0x1fffffff);
        EXPECT_EQ(ptm->wire_count, here) << "page-table page of segment " << seg;
    }
    EXPECT_EQ(pm->pm_stats.resident_count, r.valid + r.ptpages);
    EXPECT_EQ(pm->pm_stats.wired_count, r.wired);
    return r;
}

// The copy routines need a control block on the running thread.
inline void give_pcb()
{
    static pcb pcbs[MAXCPU];
    if (PCPU_GET(curpcb) == nullptr) {
        pcb *p = &pcbs[PCPU_GET(cpuid)];
        PCPU_SET(curpcb, p);
        curthread->td_pcb = p;
    }
}

// The user address space of the tests' process on the CPU that calls make_current.
struct space {
    vmspace vm{};

    pmap *pm() { return &vm.vm_pmap; }

    // Builds the space (an empty address map over the user range, its page tables) and runs it
    // on the calling CPU, in the running thread's process. User faults go to the map, so it must
    // be a working one even where a test enters pages straight into the page tables.
    void make_current()
    {
        give_pcb();
        vm_map_init(&vm.vm_map, 0, 0x80000000u);
        vm.vm_map.pmap = pm();
        vm.vm_refcnt = 1;
        // A process has its lock: faults on user pages take it.
        mtx_init(&curthread->td_proc->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
        pmap_pinit(pm());
        activate();
    }

    void activate()
    {
        curthread->td_proc->p_vmspace = &vm;
        pmap_activate(curthread);
    }

    void release()
    {
        pmap_remove(pm(), 0, 0x80000000u);
        curthread->td_proc->p_vmspace = nullptr;
        pmap_activate(curthread);
        pmap_release(pm());
    }
};

// The TLB entry of this CPU that maps va for the ASID, as EntryLo (0 when none).
inline uint32_t tlb_lo(uint32_t va, uint32_t asid)
{
    int i = R4K_TLBProbe((va & 0xffffe000u) | asid);
    if (i < 0) {
        return 0;
    }
    tlb_record e{};
    R4K_TLBRead(static_cast<unsigned>(i), &e);
    return (va & 0x1000) != 0 ? e.entrylo1 : e.entrylo0;
}

} // namespace pmaptest
