// The physical map: kernel and user page tables, pv entries, ASIDs and TLB shootdowns.
#include "sys/mips/mips/pmap.h"

#include "hw/cp0.h"
#include "hw/memory.h"
#include "sys/ddb/ddb.h"
#include "sys/kern/subr_param.h"
#include "sys/mips/mips/cpufunc.h"
#include "sys/mips/mips/support.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/mips/mips/tlb.h"
#include "sys/mips/octeon/octeon_cache.h"
#include "sys/sys/kasan.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/smp.h"
#include "sys/sys/systm.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vmspace.h"
#include "sys/vm/vm_page.h"

namespace torva {

constinit pmap kernel_pmap_store = {};
constinit pmap *const kernel_pmap = &kernel_pmap_store;
constinit uint32_t **kernel_segmap = nullptr;
constinit uint32_t virtual_avail = VM_MIN_KERNEL_ADDRESS;
constinit uint32_t virtual_end = VM_MAX_KERNEL_ADDRESS;
constinit uint32_t kernel_vm_end = 0;
constinit int nkpt = 0;
constinit uint64_t avail_start = 0;
constinit uint64_t avail_end = 0;
constinit uint32_t pmap_max_asid = 256;
constinit unsigned num_tlbentries = 0;
constinit int vm_wired_tlbentries = 9;
constinit int vm_wired_tlbentries_btlb = 34;
constinit int pv_entry_count = 0;
constinit int pv_entry_max = 0;
constinit vm_object pvzone_obj{};
constinit int pv_entry_high_water = 0;
constinit int pmap_pagedaemon_waken = 0;
constinit sysmaps sysmaps_pcpu[MAXCPU] = {};
constinit fpage fpages_shared[2] = {};

namespace {

constexpr uint32_t KSEG0 = 0x80000000;
constexpr uint32_t KSEG2 = VM_MIN_KERNEL_ADDRESS;
constexpr uint32_t KSEG_END = VM_MAX_KERNEL_ADDRESS;
constexpr uint32_t DIRECT_MASK = 0x1fffffff;
constexpr int BOOT_KERNEL_PT_PAGES = 120;
constexpr uint32_t KERNEL_PTE_BITS = PTE_W | PTE_D | PTE_V | PTE_G; // plus the cache attribute
constexpr uint32_t FPAGE_SPACE = 0x27000;
constexpr int PTPAGE_REQ = VM_ALLOC_NOOBJ | VM_ALLOC_ZERO | VM_ALLOC_WIRED; // 0x160
constexpr int KERNEL_PTPAGE_REQ = VM_ALLOC_NOOBJ | VM_ALLOC_WIRED | VM_ALLOC_SYSTEM; // 0x122

constinit uma_zone *pvzone = nullptr;
constinit int need_sync_other_icache = 0;

// ---- pages and tables -------------------------------------------------------------------------

uint32_t *pt_of_page(const vm_page *m)
{
    if (m->pa > DIRECT_MASK) {
        panic("pmap: page-table page 0x%llx beyond the unmapped segment",
              static_cast<unsigned long long>(m->pa));
    }
    return static_cast<uint32_t *>(kva_ptr(KSEG0 | static_cast<uint32_t>(m->pa)));
}

vm_page *page_of_pt(const uint32_t *pt)
{
    return PHYS_TO_VM_PAGE(ptr_kva(pt) & DIRECT_MASK);
}

bool managed(const vm_page *m)
{
    return (m->flags & (PG_NOPHYS | PG_UNQUEUED)) == 0;
}

uint32_t cache_bits(uint64_t pa)
{
    return is_cacheable_mem(pa) ? PTE_CACHED : PTE_UNCACHED;
}

uint32_t kernel_entry(uint64_t pa)
{
    return pte_frame(pa) | KERNEL_PTE_BITS | cache_bits(pa);
}

bool in_kseg(uint32_t va)
{
    return va >= KSEG2 && va < KSEG_END;
}

// The clean submap holds the buffers' and the pagers' address windows: dirty bits of mappings
// there say nothing about the pages (their owners track dirtiness themselves).
bool in_clean_submap(uint32_t va)
{
    return clean_map != nullptr && va >= vm_map_min(clean_map) && va < vm_map_max(clean_map);
}

void pin()
{
    critical_enter();
    curthread->td_pinned++;
    critical_exit();
}

void unpin()
{
    critical_enter();
    curthread->td_pinned--;
    critical_exit();
}

unsigned this_cpu()
{
    return static_cast<unsigned>(PCPU_GET(cpuid));
}

// ---- pv lists ---------------------------------------------------------------------------------

void page_list_append(vm_page *m, pv_entry *pv)
{
    md_page &md = m->machdep;
    if (md.pv_list_first == nullptr) {
        md.pv_list_last = &md.pv_list_first;
    }
    pv->pv_next = nullptr;
    pv->pv_prev = md.pv_list_last;
    *md.pv_list_last = pv;
    md.pv_list_last = &pv->pv_next;
}

void page_list_remove(vm_page *m, pv_entry *pv)
{
    md_page &md = m->machdep;
    if (pv->pv_next != nullptr) {
        pv->pv_next->pv_prev = pv->pv_prev;
    } else {
        md.pv_list_last = pv->pv_prev;
    }
    *pv->pv_prev = pv->pv_next;
}

void pmap_list_append(pmap *pm, pv_entry *pv)
{
    if (pm->pm_pvlist.first == nullptr) {
        pm->pm_pvlist.last = &pm->pm_pvlist.first;
    }
    pv->pv_plnext = nullptr;
    pv->pv_plprev = pm->pm_pvlist.last;
    *pm->pm_pvlist.last = pv;
    pm->pm_pvlist.last = &pv->pv_plnext;
}

void pmap_list_remove(pmap *pm, pv_entry *pv)
{
    if (pv->pv_plnext != nullptr) {
        pv->pv_plnext->pv_plprev = pv->pv_plprev;
    } else {
        pm->pm_pvlist.last = pv->pv_plprev;
    }
    *pv->pv_plprev = pv->pv_plnext;
}

pv_entry *get_pv_entry()
{
    pv_entry_count++;
    if (pv_entry_count > pv_entry_high_water && pmap_pagedaemon_waken == 0) {
        pmap_pagedaemon_waken = 1;
        pagedaemon_wakeup();
    }
    auto *pv = static_cast<pv_entry *>(uma_zalloc(pvzone, M_NOWAIT));
    if (pv == nullptr) {
        panic("no pv entries: increase vm.pmap.shpgperproc");
    }
    return pv;
}

void free_pv_entry(pv_entry *pv)
{
    pv_entry_count--;
    uma_zfree(pvzone, pv);
}

void pmap_insert_entry(pmap *pm, uint32_t va, vm_page *mpte, vm_page *m)
{
    pv_entry *pv = get_pv_entry();
    pv->pv_va = va;
    pv->pv_pmap = pm;
    pv->pv_ptem = mpte;
    pmap_list_append(pm, pv);
    page_list_append(m, pv);
    m->machdep.pv_list_count++;
}

void pmap_remove_entry(pmap *pm, vm_page *m, uint32_t va)
{
    pv_entry *pv = nullptr;
    if (m->machdep.pv_list_count < pm->pm_stats.resident_count) {
        for (pv = m->machdep.pv_list_first; pv != nullptr; pv = pv->pv_next) {
            if (pv->pv_pmap == pm && pv->pv_va == va) {
                break;
            }
        }
    } else {
        for (pv = pm->pm_pvlist.first; pv != nullptr; pv = pv->pv_plnext) {
            if (pv->pv_va == va) {
                break;
            }
        }
    }
    if (pv == nullptr) {
        panic("pmap_remove_entry: pv entry not found (pmap %p, va 0x%x)", static_cast<void *>(pm),
              va);
    }
    page_list_remove(m, pv);
    m->machdep.pv_list_count--;
    if (m->machdep.pv_list_first == nullptr) {
        vm_page_flag_clear(m, PG_WRITEMAPPED);
    }
    pmap_list_remove(pm, pv);
    free_pv_entry(pv);
}

// Moves the referenced mark of the mapping into the page's own flag and clears the machine
// flags.
void take_reference(vm_page *m)
{
    if ((m->machdep.pv_flags & PV_TABLE_REF) != 0) {
        vm_page_flag_set(m, PG_REFD);
    }
    m->machdep.pv_flags &= ~(PV_TABLE_REF | PV_TABLE_MOD);
}

// ---- shootdowns -------------------------------------------------------------------------------

struct update_arg {
    pmap *pm;
    uint32_t va;
    uint32_t pte;
};

enum class tlb_action { update, invalidate, invalidate_all };

// The per-CPU part of a shootdown.
void shoot_here(const update_arg *a, tlb_action what)
{
    uint32_t sr = disableintr();
    pcpu *pc = pcpu_self();
    unsigned cpu = static_cast<unsigned>(pc->pc_cpuid);
    pmap *pm = a->pm;
    uint32_t asid;
    if (pm == kernel_pmap) {
        asid = R4K_TLBGetPID();
    } else {
        uint32_t word = pm->pm_asid[cpu];
        if (pmap_gen_of(word) != pc->pc_asid_generation) {
            restoreintr(sr);
            return;
        }
        if ((pm->pm_active & pc->pc_cpumask) == 0) {
            pm->pm_asid[cpu] = word & 0xff000000u;
            restoreintr(sr);
            return;
        }
        asid = pmap_asid_of(word);
    }
    uint32_t hi = (a->va & 0xfffff000u) | asid;
    switch (what) {
    case tlb_action::update:
        R4K_TLBUpdate(hi, a->pte);
        break;
    case tlb_action::invalidate:
        R4K_TLBFlushAddr(hi);
        break;
    case tlb_action::invalidate_all:
        mips_TBIAP(num_tlbentries);
        break;
    }
    restoreintr(sr);
}

void shoot(pmap *pm, uint32_t va, uint32_t pte, smp_rv_fn action)
{
    update_arg a{pm, va, pte};
    if (pm == kernel_pmap) {
        smp_rendezvous(nullptr, action, nullptr, &a);
    } else {
        smp_rendezvous_selected(pm->pm_everactive, nullptr, action, nullptr, &a);
    }
}

void invalidate_page(pmap *pm, uint32_t va)
{
    shoot(pm, va, 0, pmap_invalidate_page_action);
}

// ---- page-table pages -------------------------------------------------------------------------

// Frees a user page-table page whose last entry and hold went.
void unwire_pte_hold(pmap *pm, uint32_t va, vm_page *mpte)
{
    pm->pm_segtab[va >> SEGSHIFT] = nullptr;
    pm->pm_stats.resident_count--;
    if (pm->pm_ptphint == mpte) {
        pm->pm_ptphint = nullptr;
    }
    vm_page_free_zero(mpte);
    std::atomic_ref<uint32_t>(cnt.v_wire_count).fetch_sub(1);
}

bool hint_fits(const pmap *pm, uint32_t va)
{
    const vm_page *h = pm->pm_ptphint;
    return h != nullptr && h->object == nullptr && h->pindex == ((va & 0x7fffffffu) >> SEGSHIFT);
}

// The page-table page of a user va from the hint or the segment word (which becomes the hint);
// null when the segment has none.
vm_page *find_ptpage(pmap *pm, uint32_t va)
{
    if (hint_fits(pm, va) && pm->pm_segtab[va >> SEGSHIFT] != nullptr) {
        return pm->pm_ptphint;
    }
    uint32_t *pt = pm->pm_segtab[va >> SEGSHIFT];
    if (pt == nullptr) {
        return nullptr;
    }
    vm_page *m = page_of_pt(pt);
    pm->pm_ptphint = m;
    return m;
}

// Drops one count of the page-table page of a user va; 1 when the page was freed.
int pmap_unuse_pt(pmap *pm, uint32_t va, vm_page *mpte)
{
    if (va >= KSEG0) {
        return 0;
    }
    if (mpte == nullptr) {
        mpte = find_ptpage(pm, va);
        if (mpte == nullptr) {
            return 0;
        }
    }
    if (--mpte->wire_count == 0) {
        unwire_pte_hold(pm, va, mpte);
        return 1;
    }
    return 0;
}

// A new page-table page for va; null when no page was free (after waiting, with may_wait, and
// with the locks dropped and taken again: the caller looks again).
vm_page *_pmap_allocpte(pmap *pm, uint32_t va, bool may_wait)
{
    if (pm == kernel_pmap) {
        panic("_pmap_allocpte() called for kernel pmap\n");
    }
    int req = PTPAGE_REQ | (need_wired_tlb_page_pool ? VM_ALLOC_TLBPAGE : 0);
    vm_page *m = vm_page_alloc(nullptr, (va & 0x7fffffffu) >> SEGSHIFT, req);
    if (m == nullptr) {
        if (may_wait) {
            mtx_unlock(&pm->pm_mtx);
            bool queues = mtx_owned(&vm_page_queue_mtx);
            if (queues) {
                mtx_unlock(&vm_page_queue_mtx);
            }
            vm_wait();
            if (queues) {
                mtx_lock(&vm_page_queue_mtx);
            }
            mtx_lock(&pm->pm_mtx);
        }
        return nullptr;
    }
    if ((m->flags & PG_ZEROED) == 0) {
        pmap_zero_page(m);
    }
    pm->pm_stats.resident_count++;
    pm->pm_segtab[va >> SEGSHIFT] = pt_of_page(m);
    pm->pm_ptphint = m;
    m->valid_bits = VM_PAGE_BITS_ALL;
    m->flags &= static_cast<uint16_t>(~PG_ZEROED);
    return m;
}

// Takes a hold on the page-table page of a user va, allocating it when missing.
vm_page *pmap_allocpte(pmap *pm, uint32_t va)
{
    for (;;) {
        vm_page *m = find_ptpage(pm, va);
        if (m != nullptr) {
            m->wire_count++;
            return m;
        }
        m = _pmap_allocpte(pm, va, true);
        if (m != nullptr) {
            return m;
        }
    }
}

// Clears a PTE atomically; the kernel's empty entry keeps its global bit, and the page leaves
// the kernel window.
uint32_t read_and_clear(pmap *pm, uint32_t va, uint32_t *pte)
{
    uint32_t old = loadandclear(pte);
    if (pm == kernel_pmap) {
        *pte = PTE_KERNEL_EMPTY;
        hw::kseg_unmap(va & ~PAGE_MASK, 1);
    }
    return old;
}

// The end of a range within what the map's tables cover.
uint64_t range_end(const pmap *pm, uint32_t eva)
{
    uint64_t limit = pm == kernel_pmap ? KSEG_END : KSEG0;
    return eva < limit ? eva : limit;
}

void pmap_remove_page(pmap *pm, uint32_t va)
{
    uint32_t *pte = pmap_pte(pm, va);
    if (pte == nullptr || (*pte & PTE_V) == 0) {
        return;
    }
    uint32_t old = read_and_clear(pm, va, pte);
    if ((old & PTE_W) != 0) {
        pm->pm_stats.wired_count--;
    }
    pm->pm_stats.resident_count--;
    uint64_t pa = pte_to_pa(old);
    if (page_is_managed(pa)) {
        vm_page *m = PHYS_TO_VM_PAGE(pa);
        if ((old & PTE_D) != 0 && !in_clean_submap(va)) {
            vm_page_dirty(m);
        }
        take_reference(m);
        pmap_remove_entry(pm, m, va);
    }
    pmap_unuse_pt(pm, va, nullptr);
    invalidate_page(pm, va);
}

// Write-protects one mapping of a page; the page is marked dirty when the mapping was.
void write_protect(pv_entry *pv, vm_page *m)
{
    pmap *pm = pv->pv_pmap;
    uint32_t *pte = pmap_pte(pm, pv->pv_va);
    if (pte == nullptr || in_clean_submap(pv->pv_va)) {
        return;
    }
    std::atomic_ref<uint32_t> word(*pte);
    uint32_t old = word.load();
    if ((old & PTE_D) == 0) {
        return;
    }
    vm_page_dirty(m);
    uint32_t next;
    do {
        next = (old & ~PTE_D) | PTE_RO;
    } while (!word.compare_exchange_weak(old, next));
    pmap_update_page(pm, pv->pv_va, next);
}

// Every field but the mutex, which its owner initialises.
void clear_pmap(pmap *pm)
{
    pm->pm_segtab = nullptr;
    pm->pm_pvlist.first = nullptr;
    pm->pm_pvlist.last = &pm->pm_pvlist.first;
    pm->pm_active = 0;
    pm->pm_everactive = 0;
    pm->pm_icachesync = 0;
    for (uint32_t &w : pm->pm_asid) {
        w = 0;
    }
    pm->pm_stats = {};
    pm->pm_ptphint = nullptr;
}

} // namespace

// ---- start-up ---------------------------------------------------------------------------------

uint32_t pmap_steal_memory(uint32_t size)
{
    uint64_t bytes = round_page(size);
    while (phys_avail[1] != 0 && phys_avail[1] - phys_avail[0] < bytes) {
        // Too small: the region is dropped.
        int i = 0;
        do {
            phys_avail[i] = phys_avail[i + 2];
            phys_avail[i + 1] = phys_avail[i + 3];
            i += 2;
        } while (phys_avail[i - 1] != 0);
    }
    if (phys_avail[1] == 0) {
        panic("pmap_steal_memory: out of memory");
    }
    uint64_t pa = phys_avail[0];
    phys_avail[0] += bytes;
    if (pa >= 0x10000000) {
        panic("pmap_steal_memory: memory beyond 256 MB boundary");
    }
    uint32_t va = KSEG0 | static_cast<uint32_t>(pa);
    __builtin_memset(kva_ptr(va), 0, bytes);
    return va;
}

void pmap_bootstrap()
{
    kernel_segmap = static_cast<uint32_t **>(
        kva_ptr(pmap_steal_memory(static_cast<uint32_t>(NSEG * sizeof(uint32_t *)))));
    uint32_t pages = pmap_steal_memory(BOOT_KERNEL_PT_PAGES * PAGE_SIZE);
    auto *ptes = static_cast<uint32_t *>(kva_ptr(pages));
    for (uint32_t i = 0; i < BOOT_KERNEL_PT_PAGES * NPTEPG; i++) {
        ptes[i] = PTE_KERNEL_EMPTY;
    }
    for (uint32_t i = 0; i < BOOT_KERNEL_PT_PAGES; i++) {
        kernel_segmap[(KSEG2 >> SEGSHIFT) + i] = ptes + i * NPTEPG;
    }
    nkpt = BOOT_KERNEL_PT_PAGES;
    kernel_vm_end = 0;
    virtual_avail = KSEG2;
    virtual_end = KSEG_END;
    avail_start = phys_avail[0];
    int last = 0;
    while (phys_avail[last + 1] != 0) {
        last += 2;
    }
    avail_end = last > 0 ? phys_avail[last - 1] : phys_avail[0];
    if (num_tlbentries == 0) {
        num_tlbentries = hw::tlb_size();
    }

    pmap *kp = kernel_pmap;
    clear_pmap(kp);
    mtx_init(&kp->pm_mtx, "pmap", nullptr, MTX_DEF | MTX_DUPOK);
    kp->pm_segtab = kernel_segmap;
    kp->pm_active = ~0u;
    kp->pm_pvlist.first = nullptr;
    kp->pm_pvlist.last = &kp->pm_pvlist.first;
    uint32_t sr = disableintr();
    kp->pm_asid[pcpu_self()->pc_cpuid] = 0;
    restoreintr(sr);
    pmap_max_asid = 256;
    pv_entry_count = 0;
    pmap_pagedaemon_waken = 0;
    R4K_SetPID(0);
}

void pmap_init()
{
    if (need_wired_tlb_page_pool) {
        uint32_t base = kmem_alloc_nofault(kernel_map, FPAGE_SPACE);
        if (base == 0) {
            panic("pmap_init_fpage: fpage allocation failed");
        }
        // The first page goes back when needed so that the rest starts on an even page.
        if (((base >> 12) & 1) != 0) {
            kmem_free(kernel_map, base, PAGE_SIZE);
            base += PAGE_SIZE;
        }
        for (int i = 0; i < MAXCPU; i++) {
            mtx_init(&sysmaps_pcpu[i].lock, "SYSMAPS", nullptr, MTX_DEF | MTX_DUPOK);
            for (int j = 0; j < 3; j++) {
                sysmaps_pcpu[i].fp[j] = {base + static_cast<uint32_t>(i * 3 + j) * PAGE_SIZE, 0};
            }
        }
        fpages_shared[0] = {base + 0x24000, 0};
        fpages_shared[1] = {base + 0x25000, 0};
    }
    pv_entry_max = 200 * maxproc + static_cast<int>(cnt.v_page_count);
    pv_entry_high_water = 9 * (pv_entry_max / 10);
    pvzone = uma_zcreate("PV ENTRY", sizeof(pv_entry), nullptr, nullptr, nullptr, nullptr,
                         UMA_ALIGN_PTR, 0xa0);
    uma_zone_set_max(pvzone, pv_entry_max);
}

// The reverse-mapping entries come from an object of their own from here on: pmap_enter asks for
// one with the page-queue mutex held, and kernel memory (kmem_malloc) takes its map's lock before
// that mutex, so the entry zone must never grow through kernel memory.
void pmap_init2()
{
    uma_zone_set_obj(pvzone, &pvzone_obj, pv_entry_max);
}

void smp_pmap_init()
{
    kernel_pmap->pm_everactive = all_cpus;
}

void pmap_page_init(vm_page *m)
{
    m->machdep.pv_list_first = nullptr;
    m->machdep.pv_list_last = &m->machdep.pv_list_first;
    m->machdep.pv_list_count = 0;
    m->machdep.pv_flags = 0;
}

int pmap_page_is_free(vm_page *m)
{
    return m->machdep.pv_flags == 0;
}

// ---- address spaces ---------------------------------------------------------------------------

void pmap_pinit0(pmap *pm)
{
    clear_pmap(pm);
    mtx_init(&pm->pm_mtx, "pmap", nullptr, MTX_DEF | MTX_DUPOK);
    pm->pm_segtab = kernel_segmap;
    pm->pm_pvlist.last = &pm->pm_pvlist.first;
    PCPU_SET(curpmap, pm);
}

void pmap_pinit(pmap *pm)
{
    mtx_init(&pm->pm_mtx, "pmap", nullptr, MTX_DEF | MTX_DUPOK);
    int req = PTPAGE_REQ | (need_wired_tlb_page_pool ? VM_ALLOC_TLBPAGE : 0);
    vm_page *m;
    // Never continue without the page: wait for one and try again.
    while ((m = vm_page_alloc(nullptr, NUSERSEG, req)) == nullptr) {
        vm_wait();
    }
    mtx_lock(&vm_page_queue_mtx);
    m->flags &= static_cast<uint16_t>(~PG_BUSY);
    m->valid_bits = VM_PAGE_BITS_ALL;
    mtx_unlock(&vm_page_queue_mtx);
    pm->pm_segtab = reinterpret_cast<uint32_t **>(pt_of_page(m));
    if ((m->flags & PG_ZEROED) == 0) {
        __builtin_memset(pm->pm_segtab, 0, PAGE_SIZE);
    }
    m->flags &= static_cast<uint16_t>(~PG_ZEROED);
    pm->pm_active = 0;
    pm->pm_everactive = 0;
    pm->pm_icachesync = 0;
    pm->pm_ptphint = nullptr;
    for (uint32_t &w : pm->pm_asid) {
        w = 0;
    }
    pm->pm_pvlist.first = nullptr;
    pm->pm_pvlist.last = &pm->pm_pvlist.first;
    pm->pm_stats = {};
}

int pmap_vmspace_zctor(void *mem, int, void *, int)
{
    pmap *pm = &static_cast<vmspace *>(mem)->vm_pmap;
    pm->pm_active = 0;
    pm->pm_everactive = 0;
    pm->pm_ptphint = nullptr;
    for (uint32_t &w : pm->pm_asid) {
        w = 0;
    }
    return 0;
}

void pmap_release(pmap *pm)
{
    vm_page *m = page_of_pt(reinterpret_cast<uint32_t *>(pm->pm_segtab));
    mtx_lock(&vm_page_queue_mtx);
    m->wire_count--;
    std::atomic_ref<uint32_t>(cnt.v_wire_count).fetch_sub(1);
    vm_page_free_zero(m);
    mtx_unlock(&vm_page_queue_mtx);
    pm->pm_segtab = nullptr;
}

void pmap_activate(thread *td)
{
    critical_enter();
    pmap *pm;
    if (td->td_proc != nullptr && td->td_proc->p_vmspace != nullptr) {
        pm = &td->td_proc->p_vmspace->vm_pmap;
    } else {
        pm = kernel_pmap;
    }
    uint32_t sr = disableintr();
    pcpu *pc = pcpu_self();
    unsigned cpu = static_cast<unsigned>(pc->pc_cpuid);
    uint32_t bit = pc->pc_cpumask;
    if (pc->pc_curpmap != nullptr) {
        std::atomic_ref<uint32_t>(pc->pc_curpmap->pm_active).fetch_and(~bit);
    }
    std::atomic_ref<uint32_t>(pm->pm_everactive).fetch_or(bit);
    std::atomic_ref<uint32_t>(pm->pm_active).fetch_or(bit);
    uint32_t asid = 0;
    if (pm != kernel_pmap) {
        uint32_t word = pm->pm_asid[cpu];
        if (pmap_asid_of(word) == 0 || pmap_gen_of(word) != pc->pc_asid_generation) {
            if (pc->pc_next_asid == pmap_max_asid) {
                mips_TBIAP(num_tlbentries);
                pc->pc_asid_generation = (pc->pc_asid_generation + 1) & 0x00ffffff;
                if (pc->pc_asid_generation == 0) {
                    pc->pc_asid_generation = 1;
                }
                pc->pc_next_asid = 1;
            }
            word = (pc->pc_next_asid << 24) | pc->pc_asid_generation;
            pm->pm_asid[cpu] = word;
            pc->pc_next_asid++;
        }
        asid = pmap_asid_of(word);
        pc->pc_segbase = pm->pm_segtab;
    } else {
        pc->pc_segbase = nullptr;
    }
    if (need_sync_other_icache && (pm->pm_icachesync & bit) != 0) {
        Mips_SyncCache();
        std::atomic_ref<uint32_t>(pm->pm_icachesync).fetch_and(~bit);
    }
    R4K_SetPID(asid);
    pc->pc_curpmap = pm;
    restoreintr(sr);
    critical_exit();
}

void pmap_growkernel(uint32_t addr)
{
    critical_enter();
    uint32_t limit = kernel_map != nullptr ? vm_map_max(kernel_map) : KSEG_END;
    if (kernel_vm_end == 0) {
        kernel_vm_end = KSEG2;
        nkpt = 0;
        while (kernel_segmap[kernel_vm_end >> SEGSHIFT] != nullptr) {
            nkpt++;
            uint64_t next = (static_cast<uint64_t>(kernel_vm_end) + NBSEG) & ~uint64_t{NBSEG - 1};
            if (next >= limit) {
                kernel_vm_end = limit;
                break;
            }
            kernel_vm_end = static_cast<uint32_t>(next);
        }
    }
    uint64_t want = (static_cast<uint64_t>(addr) + NBSEG - 1) & ~uint64_t{NBSEG - 1};
    if (want > limit) {
        want = limit;
    }
    while (kernel_vm_end < want) {
        if (kernel_segmap[kernel_vm_end >> SEGSHIFT] == nullptr) {
            int req = KERNEL_PTPAGE_REQ | (need_wired_tlb_page_pool ? VM_ALLOC_TLBPAGE : 0);
            vm_page *m = vm_page_alloc(nullptr, static_cast<uint64_t>(nkpt), req);
            if (m == nullptr) {
                panic("pmap_growkernel: no memory to grow kernel");
            }
            nkpt++;
            uint32_t *pt = pt_of_page(m);
            for (uint32_t i = 0; i < NPTEPG; i++) {
                pt[i] = PTE_KERNEL_EMPTY;
            }
            kernel_segmap[kernel_vm_end >> SEGSHIFT] = pt;
        }
        uint64_t next = (static_cast<uint64_t>(kernel_vm_end) + NBSEG) & ~uint64_t{NBSEG - 1};
        kernel_vm_end = static_cast<uint32_t>(next < limit ? next : limit);
    }
    critical_exit();
}

// ---- mappings ---------------------------------------------------------------------------------

void pmap_enter(pmap *pm, uint32_t va, vm_page *m, int prot, int wired)
{
    if (pm == nullptr) {
        return;
    }
    va &= ~PAGE_MASK;
    mtx_lock(&vm_page_queue_mtx);
    mtx_lock(&pm->pm_mtx);
    vm_page *mpte = va < KSEG0 ? pmap_allocpte(pm, va) : nullptr;
    uint32_t *pte = pmap_pte(pm, va);
    if (pte == nullptr) {
        panic("pmap_enter: invalid page directory, page=%p, pmap=%p pdir=%p, va=%p\n",
              static_cast<void *>(m), static_cast<void *>(pm),
              static_cast<void *>(pm->pm_segtab),
              reinterpret_cast<void *>(static_cast<uintptr_t>(va)));
    }
    uint64_t pa = m->pa;
    uint32_t origpte = *pte;
    uint64_t opa = pte_to_pa(origpte);
    bool same = (origpte & PTE_V) != 0 && opa == pa;
    if (same) {
        // Only the wiring may change: the entry's hold is already counted.
        if (wired != 0 && (origpte & PTE_W) == 0) {
            pm->pm_stats.wired_count++;
        } else if (wired == 0 && (origpte & PTE_W) != 0) {
            pm->pm_stats.wired_count--;
        }
        if (mpte != nullptr) {
            mpte->wire_count--;
        }
    } else {
        if ((origpte & PTE_V) == 0) {
            pm->pm_stats.resident_count++;
        } else {
            if ((origpte & PTE_W) != 0) {
                pm->pm_stats.wired_count--;
            }
            if (page_is_managed(opa)) {
                pmap_remove_entry(pm, PHYS_TO_VM_PAGE(opa), va);
            }
            if (mpte != nullptr) {
                mpte->wire_count--;
            }
        }
        if (managed(m)) {
            pmap_insert_entry(pm, va, mpte, m);
        }
        if (wired != 0) {
            pm->pm_stats.wired_count++;
        }
    }
    uint32_t bits;
    if ((prot & VM_PROT_WRITE) == 0) {
        bits = PTE_RO;
    } else if (va >= KSEG2) {
        vm_page_dirty(m);
        bits = PTE_D;
    } else {
        bits = ((m->machdep.pv_flags & PV_TABLE_MOD) != 0 || m->dirty_bits != 0) ? PTE_D : 0;
    }
    uint32_t newpte = pte_frame(pa) | PTE_V | bits | cache_bits(pa);
    if (wired != 0) {
        newpte |= PTE_W;
    }
    if (pm == kernel_pmap) {
        newpte |= PTE_G;
    }
    if (origpte != newpte) {
        *pte = newpte;
        if ((origpte & PTE_V) != 0 && opa != pa && page_is_managed(opa)) {
            vm_page *om = PHYS_TO_VM_PAGE(opa);
            take_reference(om);
            if ((origpte & PTE_D) != 0 && !in_clean_submap(va)) {
                vm_page_dirty(om);
            }
        }
        if (pm == kernel_pmap) {
            hw::kseg_map(va, pa, 1);
            kasan_unpoison(kva_ptr(va), PAGE_SIZE);
        }
    }
    pmap_update_page(pm, va, newpte);
    thread *td = curthread;
    if (pm != kernel_pmap && (prot & VM_PROT_EXECUTE) != 0 && td != nullptr &&
        td->td_proc != nullptr && td->td_proc->p_vmspace != nullptr &&
        &td->td_proc->p_vmspace->vm_pmap == pm) {
        Mips_SyncIDCaches_selected(pm->pm_everactive, va, PAGE_SIZE);
    }
    mtx_unlock(&pm->pm_mtx);
    mtx_unlock(&vm_page_queue_mtx);
}

vm_page *pmap_enter_quick(pmap *pm, uint32_t va, vm_page *m, vm_page *mpte)
{
    mtx_lock(&pm->pm_mtx);
    if (va < KSEG0) {
        if (mpte != nullptr && mpte->object == nullptr &&
            mpte->pindex == ((va & 0x7fffffffu) >> SEGSHIFT) &&
            pm->pm_segtab[va >> SEGSHIFT] != nullptr) {
            mpte->wire_count++;
        } else {
            for (;;) {
                mpte = find_ptpage(pm, va);
                if (mpte != nullptr) {
                    mpte->wire_count++;
                    break;
                }
                mpte = _pmap_allocpte(pm, va, false);
                if (mpte != nullptr) {
                    break;
                }
                mtx_unlock(&pm->pm_mtx);
                vm_page_busy(m);
                vm_wait();
                vm_page_wakeup(m);
                mtx_lock(&pm->pm_mtx);
            }
        }
    } else {
        mpte = nullptr;
    }
    uint32_t *pte = pmap_pte(pm, va);
    if ((*pte & PTE_V) != 0) {
        if (mpte != nullptr && --mpte->wire_count == 0) {
            unwire_pte_hold(pm, va, mpte);
        }
        mtx_unlock(&pm->pm_mtx);
        return nullptr;
    }
    if (managed(m)) {
        pmap_insert_entry(pm, va, mpte, m);
    }
    pm->pm_stats.resident_count++;
    uint32_t newpte = pte_frame(m->pa) | PTE_V | cache_bits(m->pa);
    newpte |= pm == kernel_pmap ? PTE_G : PTE_RO;
    *pte = newpte;
    thread *td = curthread;
    if (td != nullptr && td->td_proc != nullptr && td->td_proc->p_vmspace != nullptr &&
        &td->td_proc->p_vmspace->vm_pmap == pm) {
        Mips_SyncIDCaches_selected(pm->pm_everactive, va, PAGE_SIZE);
    }
    mtx_unlock(&pm->pm_mtx);
    return mpte;
}

void pmap_remove(pmap *pm, uint32_t sva, uint32_t eva)
{
    if (pm == nullptr || pm->pm_stats.resident_count == 0) {
        return;
    }
    mtx_lock(&vm_page_queue_mtx);
    mtx_lock(&pm->pm_mtx);
    if (static_cast<uint64_t>(sva) + PAGE_SIZE == eva) {
        pmap_remove_page(pm, sva);
    } else {
        uint64_t va = sva;
        uint64_t end = range_end(pm, eva);
        while (va < end) {
            auto v = static_cast<uint32_t>(va);
            if (pm->pm_segtab == nullptr || pm->pm_segtab[v >> SEGSHIFT] == nullptr) {
                va = (va + NBSEG) & ~uint64_t{NBSEG - 1};
                continue;
            }
            pmap_remove_page(pm, v);
            va += PAGE_SIZE;
        }
    }
    mtx_unlock(&pm->pm_mtx);
    mtx_unlock(&vm_page_queue_mtx);
}

void pmap_remove_all(vm_page *m)
{
    if (!managed(m)) {
        return;
    }
    mtx_lock(&vm_page_queue_mtx);
    if ((m->machdep.pv_flags & PV_TABLE_REF) != 0) {
        vm_page_flag_set(m, PG_REFD);
    }
    pv_entry *pv;
    while ((pv = m->machdep.pv_list_first) != nullptr) {
        pmap *pm = pv->pv_pmap;
        mtx_lock(&pm->pm_mtx);
        pm->pm_stats.resident_count--;
        uint32_t *pte = pmap_pte(pm, pv->pv_va);
        uint32_t old = read_and_clear(pm, pv->pv_va, pte);
        if ((old & PTE_W) != 0) {
            pm->pm_stats.wired_count--;
        }
        if ((old & PTE_D) != 0 && !in_clean_submap(pv->pv_va)) {
            vm_page_dirty(m);
        }
        invalidate_page(pm, pv->pv_va);
        pmap_list_remove(pm, pv);
        page_list_remove(m, pv);
        m->machdep.pv_list_count--;
        pmap_unuse_pt(pm, pv->pv_va, pv->pv_ptem);
        mtx_unlock(&pm->pm_mtx);
        free_pv_entry(pv);
    }
    vm_page_flag_clear(m, PG_WRITEMAPPED);
    m->machdep.pv_flags &= ~(PV_TABLE_REF | PV_TABLE_MOD);
    mtx_unlock(&vm_page_queue_mtx);
}

void pmap_remove_pages(pmap *pm, uint32_t sva, uint32_t eva)
{
    thread *td = curthread;
    if (td == nullptr || td->td_proc == nullptr || td->td_proc->p_vmspace == nullptr ||
        &td->td_proc->p_vmspace->vm_pmap != pm) {
        printf("warning: pmap_remove_pages called with non-current pmap\n");
        return;
    }
    mtx_lock(&vm_page_queue_mtx);
    mtx_lock(&pm->pm_mtx);
    pv_entry *next;
    for (pv_entry *pv = pm->pm_pvlist.first; pv != nullptr; pv = next) {
        next = pv->pv_plnext;
        if (pv->pv_va < sva || pv->pv_va >= eva) {
            continue;
        }
        uint32_t *pte = pmap_pte(pm, pv->pv_va);
        if ((*pte & PTE_W) != 0) {
            continue;
        }
        if ((*pte & PTE_V) == 0) {
            panic("pmap_remove_pages: page on pm_pvlist has no pte\n");
        }
        uint32_t old = *pte;
        *pte = pm == kernel_pmap ? PTE_KERNEL_EMPTY : 0;
        vm_page *m = PHYS_TO_VM_PAGE(pte_to_pa(old));
        pm->pm_stats.resident_count--;
        if ((old & PTE_D) != 0) {
            vm_page_dirty(m);
        }
        pmap_list_remove(pm, pv);
        page_list_remove(m, pv);
        m->machdep.pv_list_count--;
        if (m->machdep.pv_list_first == nullptr) {
            vm_page_flag_clear(m, PG_WRITEMAPPED);
        }
        pmap_unuse_pt(pm, pv->pv_va, pv->pv_ptem);
        free_pv_entry(pv);
    }
    shoot(pm, 0, 0, pmap_invalidate_all_action);
    mtx_unlock(&pm->pm_mtx);
    mtx_unlock(&vm_page_queue_mtx);
}

void pmap_protect(pmap *pm, uint32_t sva, uint32_t eva, int prot)
{
    if (pm == nullptr) {
        return;
    }
    if ((prot & VM_PROT_READ) == 0) {
        pmap_remove(pm, sva, eva);
        return;
    }
    if ((prot & VM_PROT_WRITE) != 0) {
        return;
    }
    mtx_lock(&vm_page_queue_mtx);
    mtx_lock(&pm->pm_mtx);
    uint64_t va = sva;
    uint64_t end = range_end(pm, eva);
    while (va < end) {
        auto v = static_cast<uint32_t>(va);
        if (pm->pm_segtab[v >> SEGSHIFT] == nullptr) {
            va = (va + NBSEG) & ~uint64_t{NBSEG - 1};
            continue;
        }
        va += PAGE_SIZE;
        uint32_t *pte = pmap_pte(pm, v);
        if (pte == nullptr) {
            continue;
        }
        std::atomic_ref<uint32_t> word(*pte);
        uint32_t old = word.load();
        if ((old & PTE_V) == 0) {
            continue;
        }
        uint32_t next;
        do {
            uint64_t pa = pte_to_pa(old);
            if (page_is_managed(pa)) {
                vm_page *m = PHYS_TO_VM_PAGE(pa);
                take_reference(m);
                if ((old & PTE_D) != 0 && !in_clean_submap(v)) {
                    vm_page_dirty(m);
                }
            }
            next = (old & ~PTE_D) | PTE_RO;
        } while (!word.compare_exchange_weak(old, next));
        pmap_update_page(pm, v, next);
    }
    mtx_unlock(&pm->pm_mtx);
    mtx_unlock(&vm_page_queue_mtx);
}

void pmap_page_protect(vm_page *m, int prot)
{
    if ((prot & VM_PROT_WRITE) != 0) {
        return;
    }
    if ((prot & (VM_PROT_READ | VM_PROT_EXECUTE)) == 0) {
        pmap_remove_all(m);
        return;
    }
    if ((m->flags & PG_NOPHYS) != 0) {
        return;
    }
    mtx_lock(&vm_page_queue_mtx);
    for (pv_entry *pv = m->machdep.pv_list_first; pv != nullptr; pv = pv->pv_next) {
        mtx_lock(&pv->pv_pmap->pm_mtx);
        write_protect(pv, m);
        mtx_unlock(&pv->pv_pmap->pm_mtx);
    }
    vm_page_flag_clear(m, PG_WRITEMAPPED);
    mtx_unlock(&vm_page_queue_mtx);
}

void pmap_change_wiring(pmap *pm, uint32_t va, int wired)
{
    if (pm == nullptr) {
        return;
    }
    mtx_lock(&pm->pm_mtx);
    uint32_t *pte = pmap_pte(pm, va);
    if (pte != nullptr) {
        bool was = (*pte & PTE_W) != 0;
        if (wired != 0 && !was) {
            pm->pm_stats.wired_count++;
            *pte |= PTE_W;
        } else if (wired == 0 && was) {
            pm->pm_stats.wired_count--;
            *pte &= ~PTE_W;
        }
    }
    mtx_unlock(&pm->pm_mtx);
}

void pmap_copy(pmap *, pmap *, uint32_t, uint32_t, uint32_t) {}
void pmap_object_init_pt(pmap *, uint32_t, vm_object *, uint64_t, uint32_t) {}

// ---- kernel mappings --------------------------------------------------------------------------

namespace {

uint32_t *kernel_pte_slot(uint32_t va)
{
    uint32_t *pte = pmap_pte(kernel_pmap, va);
    if (pte == nullptr) {
        panic("pmap: no kernel page table for 0x%x", va);
    }
    return pte;
}

} // namespace

void pmap_kenter(uint32_t va, uint64_t pa)
{
    uint32_t npte = kernel_entry(pa);
    *kernel_pte_slot(va) = npte;
    hw::kseg_map(va, trunc_page(pa), 1);
    kasan_unpoison(kva_ptr(va), PAGE_SIZE);
    pmap_update_page(kernel_pmap, va, npte);
}

void pmap_kremove(uint32_t va)
{
    *kernel_pte_slot(va) = PTE_KERNEL_EMPTY;
    hw::kseg_unmap(va, 1);
    invalidate_page(kernel_pmap, va);
}

void pmap_qenter(uint32_t va, vm_page **pages, int count)
{
    int i = 0;
    while (i < count) {
        // Physically contiguous runs share one window mapping.
        int run = 1;
        while (i + run < count && pages[i + run]->pa == pages[i]->pa + run * PAGE_SIZE) {
            run++;
        }
        uint32_t at = va + static_cast<uint32_t>(i) * PAGE_SIZE;
        for (int j = 0; j < run; j++) {
            uint64_t pa = pages[i + j]->pa;
            uint32_t npte = pte_frame(pa) | PTE_W | PTE_D | PTE_V | PTE_G | cache_bits(pa);
            *kernel_pte_slot(at + static_cast<uint32_t>(j) * PAGE_SIZE) = npte;
        }
        hw::kseg_map(at, pages[i]->pa, static_cast<uint32_t>(run));
        kasan_unpoison(kva_ptr(at), static_cast<size_t>(run) * PAGE_SIZE);
        for (int j = 0; j < run; j++) {
            uint32_t v = at + static_cast<uint32_t>(j) * PAGE_SIZE;
            pmap_update_page(kernel_pmap, v, *kernel_pte_slot(v));
        }
        i += run;
    }
}

void pmap_qremove(uint32_t va, int count)
{
    for (int i = 0; i < count; i++) {
        *kernel_pte_slot(va + static_cast<uint32_t>(i) * PAGE_SIZE) = PTE_KERNEL_EMPTY;
    }
    if (count > 0) {
        hw::kseg_unmap(va, static_cast<uint32_t>(count));
    }
    for (int i = 0; i < count; i++) {
        invalidate_page(kernel_pmap, va + static_cast<uint32_t>(i) * PAGE_SIZE);
    }
}

uint32_t pmap_map(uint32_t *virt, uint64_t start, uint64_t end, int)
{
    uint32_t va = *virt;
    uint32_t sva = va;
    auto pages = static_cast<uint32_t>((end - start + PAGE_MASK) / PAGE_SIZE);
    for (uint32_t i = 0; i < pages; i++) {
        uint32_t v = va + i * PAGE_SIZE;
        uint64_t pa = start + static_cast<uint64_t>(i) * PAGE_SIZE;
        uint32_t npte = kernel_entry(pa);
        *kernel_pte_slot(v) = npte;
        pmap_update_page(kernel_pmap, v, npte);
    }
    if (pages != 0) {
        hw::kseg_map(va, start, pages);
        kasan_unpoison(kva_ptr(va), static_cast<size_t>(pages) * PAGE_SIZE);
    }
    *virt = va + pages * PAGE_SIZE;
    return sva;
}

uint32_t pmap_mapdev(uint64_t pa, uint32_t)
{
    return static_cast<uint32_t>(pa) | 0xa0000000u;
}

void pmap_unmapdev(uint32_t, uint32_t) {}

// ---- queries ----------------------------------------------------------------------------------

uint32_t *pmap_pte(pmap *pm, uint32_t va)
{
    if (pm == nullptr) {
        return nullptr;
    }
    if (pm == kernel_pmap) {
        if (!in_kseg(va)) {
            return nullptr;
        }
    } else if (va >= KSEG0) {
        return nullptr;
    }
    if (pm->pm_segtab == nullptr) {
        return nullptr;
    }
    uint32_t *pt = pm->pm_segtab[va >> SEGSHIFT];
    if (pt == nullptr) {
        return nullptr;
    }
    return &pt[(va >> PAGE_SHIFT) & (NPTEPG - 1)];
}

uint64_t pmap_extract(pmap *pm, uint32_t va)
{
    if (pm == nullptr) {
        return 0;
    }
    mtx_lock(&pm->pm_mtx);
    uint32_t *pte = pmap_pte(pm, va);
    uint64_t pa = 0;
    if (pte != nullptr && (*pte & PTE_V) != 0) {
        pa = pte_to_pa(*pte) | (va & PAGE_MASK);
    }
    mtx_unlock(&pm->pm_mtx);
    return pa;
}

vm_page *pmap_extract_and_hold(pmap *pm, uint32_t va, int prot)
{
    vm_page *m = nullptr;
    mtx_lock(&vm_page_queue_mtx);
    mtx_lock(&pm->pm_mtx);
    uint32_t *pte = pmap_pte(pm, va);
    if (pte != nullptr && (*pte & PTE_V) != 0 &&
        ((*pte & PTE_D) != 0 || (prot & VM_PROT_WRITE) == 0)) {
        m = PHYS_TO_VM_PAGE(pte_to_pa(*pte));
        vm_page_hold(m);
    }
    mtx_unlock(&pm->pm_mtx);
    mtx_unlock(&vm_page_queue_mtx);
    return m;
}

uint64_t pmap_kextract(uint32_t va)
{
    if (va >= KSEG0 && va < KSEG2) {
        return va & DIRECT_MASK;
    }
    if (va >= KSEG_END) {
        panic("va %p is invalid\n", reinterpret_cast<void *>(static_cast<uintptr_t>(va)));
    }
    pmap *pm;
    if (va >= KSEG2) {
        pm = kernel_pmap;
    } else {
        thread *td = curthread;
        if (td == nullptr || td->td_proc == nullptr || td->td_proc->p_vmspace == nullptr) {
            return 0;
        }
        pm = &td->td_proc->p_vmspace->vm_pmap;
    }
    uint32_t *pte = pmap_pte(pm, va);
    if (pte == nullptr || (*pte & PTE_V) == 0) {
        return 0;
    }
    return pte_to_pa(*pte) | (va & PAGE_MASK);
}

int pmap_is_modified(vm_page *m)
{
    if ((m->flags & PG_NOPHYS) != 0) {
        return 0;
    }
    if ((m->machdep.pv_flags & PV_TABLE_MOD) != 0) {
        return 1;
    }
    for (pv_entry *pv = m->machdep.pv_list_first; pv != nullptr; pv = pv->pv_next) {
        if (in_clean_submap(pv->pv_va)) {
            continue;
        }
        uint32_t *pte = pmap_pte(pv->pv_pmap, pv->pv_va);
        if (pte != nullptr && (*pte & PTE_D) != 0) {
            return 1;
        }
    }
    return 0;
}

int pmap_is_prefaultable(pmap *pm, uint32_t va)
{
    uint32_t *pte = pmap_pte(pm, va);
    return pte != nullptr && *pte == 0 ? 1 : 0;
}

int pmap_ts_referenced(vm_page *m)
{
    if ((m->flags & PG_NOPHYS) != 0) {
        return 0;
    }
    if ((m->machdep.pv_flags & PV_TABLE_REF) != 0) {
        m->machdep.pv_flags &= ~PV_TABLE_REF;
        return 1;
    }
    return 0;
}

void pmap_clear_reference(vm_page *m)
{
    if ((m->flags & PG_NOPHYS) != 0) {
        return;
    }
    m->machdep.pv_flags &= ~PV_TABLE_REF;
}

void pmap_clear_modify(vm_page *m)
{
    if ((m->flags & PG_NOPHYS) != 0 || (m->machdep.pv_flags & PV_TABLE_MOD) == 0) {
        return;
    }
    mtx_lock(&vm_page_queue_mtx);
    for (pv_entry *pv = m->machdep.pv_list_first; pv != nullptr; pv = pv->pv_next) {
        mtx_lock(&pv->pv_pmap->pm_mtx);
        write_protect(pv, m);
        mtx_unlock(&pv->pv_pmap->pm_mtx);
    }
    vm_page_flag_clear(m, PG_WRITEMAPPED);
    m->machdep.pv_flags &= ~PV_TABLE_MOD;
    mtx_unlock(&vm_page_queue_mtx);
}

int pmap_mincore(pmap *pm, uint32_t va)
{
    mtx_lock(&pm->pm_mtx);
    uint32_t *ptep = pmap_pte(pm, va);
    uint32_t pte = ptep != nullptr ? *ptep : 0;
    mtx_unlock(&pm->pm_mtx);
    if ((pte & PTE_V) == 0) {
        return 0;
    }
    uint64_t pa = pte_to_pa(pte);
    if (!page_is_managed(pa)) {
        return MINCORE_INCORE;
    }
    vm_page *m = PHYS_TO_VM_PAGE(pa);
    int val = MINCORE_INCORE;
    if ((pte & PTE_D) != 0) {
        val |= MINCORE_MODIFIED | MINCORE_MODIFIED_OTHER;
    } else if (m->dirty_bits != 0 || pmap_is_modified(m) != 0) {
        val |= MINCORE_MODIFIED_OTHER;
    }
    if ((m->flags & PG_REFD) != 0 || pmap_ts_referenced(m) != 0) {
        val |= MINCORE_REFERENCED | MINCORE_REFERENCED_OTHER;
        vm_page_flag_set(m, PG_REFD);
    }
    return val;
}

uint32_t pmap_tlb_pte(pmap *pm, uint32_t va)
{
    uint32_t sr = disableintr();
    pcpu *pc = pcpu_self();
    uint32_t asid = pm == kernel_pmap ? R4K_TLBGetPID()
                                      : pmap_asid_of(pm->pm_asid[pc->pc_cpuid]);
    uint32_t result = 0;
    int i = R4K_TLBProbe((va & 0xfffff000u) | asid);
    if (i >= 0 && static_cast<unsigned>(i) < num_tlbentries) {
        tlb_record e{};
        R4K_TLBRead(static_cast<unsigned>(i), &e);
        uint32_t span = (e.pagemask | 0x1fffu) + 1; // bytes of the pair
        uint32_t base = e.entryhi & ~(span - 1);
        if (va - base < span) {
            uint32_t lo = (va & (span >> 1)) != 0 ? e.entrylo1 : e.entrylo0;
            if ((e.entryhi & 0xff) == asid || (lo & PTE_G) != 0) {
                result = lo;
            }
        }
    }
    restoreintr(sr);
    return result;
}

int page_is_managed(uint64_t pa)
{
    if (vm_page_array == nullptr) {
        return 0;
    }
    uint64_t pn = pa < octeon_dram_second_256_start ? pa / PAGE_SIZE
                                                    : (pa - octeon_dram_second_256_shift) / PAGE_SIZE;
    if (pn < first_page || pn >= first_page + vm_page_array_size) {
        return 0;
    }
    return managed(&vm_page_array[pn - first_page]) ? 1 : 0;
}

void pmap_set_modified(uint64_t pa)
{
    PHYS_TO_VM_PAGE(pa)->machdep.pv_flags |= PV_TABLE_MOD | PV_TABLE_REF;
}

// ---- page contents ----------------------------------------------------------------------------

namespace {

// Runs f with the host pointers of the pages: through this CPU's fpages with a board above
// 256 MB, else through the unmapped segment.
template <class F> void with_pages(vm_page *a, vm_page *b, F f)
{
    if (need_wired_tlb_page_pool == 0) {
        f(kva_ptr(KSEG0 | static_cast<uint32_t>(a->pa)),
          b != nullptr ? kva_ptr(KSEG0 | static_cast<uint32_t>(b->pa)) : nullptr);
        return;
    }
    pin();
    sysmaps *sm = &sysmaps_pcpu[this_cpu()];
    mtx_lock(&sm->lock);
    void *pa = kva_ptr(pmap_map_fpage(a->pa, &sm->fp[0], 0));
    void *pb = b != nullptr ? kva_ptr(pmap_map_fpage(b->pa, &sm->fp[1], 0)) : nullptr;
    f(pa, pb);
    if (b != nullptr) {
        pmap_unmap_fpage(b->pa, &sm->fp[1]);
    }
    pmap_unmap_fpage(a->pa, &sm->fp[0]);
    mtx_unlock(&sm->lock);
    unpin();
}

} // namespace

void pmap_zero_page(vm_page *m)
{
    with_pages(m, nullptr, [](void *p, void *) { __builtin_memset(p, 0, PAGE_SIZE); });
}

void pmap_zero_page_area(vm_page *m, int off, int size)
{
    with_pages(m, nullptr, [off, size](void *p, void *) {
        __builtin_memset(static_cast<char *>(p) + off, 0, static_cast<size_t>(size));
    });
}

void pmap_zero_page_idle(vm_page *m)
{
    if (need_wired_tlb_page_pool == 0) {
        __builtin_memset(kva_ptr(KSEG0 | static_cast<uint32_t>(m->pa)), 0, PAGE_SIZE);
        return;
    }
    pin();
    __builtin_memset(kva_ptr(pmap_map_fpage(m->pa, &fpages_shared[0], 0)), 0, PAGE_SIZE);
    pmap_unmap_fpage(m->pa, &fpages_shared[0]);
    unpin();
}

void pmap_copy_page(vm_page *src, vm_page *dst)
{
    with_pages(src, dst, [](void *s, void *d) { __builtin_memmove(d, s, PAGE_SIZE); });
}

uint32_t pmap_kenter_temporary(uint64_t pa, int i)
{
    if (i != 0) {
        printf("%s: ERROR!!! More than one page of virtual address mapping not supported\n",
               "pmap_kenter_temporary");
    }
    if (need_wired_tlb_page_pool == 0) {
        return KSEG0 | static_cast<uint32_t>(pa);
    }
    return pmap_map_fpage(pa, &fpages_shared[1], 1);
}

// ---- shootdowns -------------------------------------------------------------------------------

void pmap_update_page(pmap *pm, uint32_t va, uint32_t pte)
{
    shoot(pm, va, pte, pmap_update_page_action);
}

void pmap_update_page_action(void *arg)
{
    shoot_here(static_cast<update_arg *>(arg), tlb_action::update);
}

void pmap_invalidate_page_action(void *arg)
{
    shoot_here(static_cast<update_arg *>(arg), tlb_action::invalidate);
}

void pmap_invalidate_all_action(void *arg)
{
    shoot_here(static_cast<update_arg *>(arg), tlb_action::invalidate_all);
}

void pmap_TLB_update_kernel(uint32_t va, uint32_t pte)
{
    R4K_TLBUpdate((va & 0xfffff000u) | R4K_TLBGetPID(), pte);
}

void pmap_TLB_invalidate_kernel(uint32_t va)
{
    R4K_TLBFlushAddr((va & 0xfffff000u) | R4K_TLBGetPID());
}

// ---- temporary mappings -----------------------------------------------------------------------

uint32_t pmap_map_fpage(uint64_t pa, fpage *fp, int remap)
{
    if (need_wired_tlb_page_pool == 0) {
        panic("pmap_map_fpage should not be called in this mode");
    }
    if (fp->state != 0) {
        if (remap != 1) {
            panic("pmap_map_fpage: fpage is busy");
        }
        pmap_unmap_fpage(pa, fp);
    }
    fp->state = 1;
    uint32_t npte = pte_frame(pa) | 0x8000001fu;
    *kernel_pte_slot(fp->kva) = npte;
    hw::kseg_map(fp->kva, trunc_page(pa), 1);
    kasan_unpoison(kva_ptr(fp->kva), PAGE_SIZE);
    pmap_TLB_update_kernel(fp->kva, npte);
    return fp->kva;
}

void pmap_unmap_fpage(uint64_t, fpage *fp)
{
    if (need_wired_tlb_page_pool == 0) {
        panic("pmap_unmap_fpage should not be called in this mode");
    }
    if (fp->state == 0) {
        panic("pmap_unmap_fpage: fpage is free");
    }
    *kernel_pte_slot(fp->kva) = PTE_KERNEL_EMPTY;
    hw::kseg_unmap(fp->kva, 1);
    pmap_TLB_invalidate_kernel(fp->kva);
    fp->state = 0;
}

// ---- caches -----------------------------------------------------------------------------------

void Mips_SyncCacheAfterDCacheModify(proc *p)
{
    Mips_SyncCache();
    if (need_sync_other_icache && p != nullptr && p->p_vmspace != nullptr) {
        std::atomic_ref<uint32_t>(p->p_vmspace->vm_pmap.pm_icachesync).store(~0u);
    }
}

void Mips_SetNeedSyncOtherCpuICacheAfterDCacheModify(int v)
{
    need_sync_other_icache = v;
}

int Mips_NeedSyncOtherCpuICacheAfterDCacheModify()
{
    return need_sync_other_icache;
}

} // namespace torva

namespace torva {

// ---- debugger displays --------------------------------------------------------------------------

void pmap_show_pmap(const uintptr_t *addrs, int count)
{
    if (count < 1) {
        db_printf("Usage: show pmap [pmap_addr,] <virtual-address>\n");
        return;
    }
    auto va = static_cast<uint32_t>(addrs[count - 1]);
    pmap *pm;
    if (count >= 2) {
        pm = reinterpret_cast<pmap *>(addrs[0]);
    } else if (va < KSEG0) {
        pm = PCPU_GET(curpmap);
    } else {
        if (!in_kseg(va)) {
            db_printf("VA %p is not mapped\n",
                      reinterpret_cast<void *>(static_cast<uintptr_t>(va)));
            return;
        }
        pm = kernel_pmap;
    }
    if (pm == nullptr || pm->pm_segtab == nullptr) {
        db_printf("VA %p is not mapped\n", reinterpret_cast<void *>(static_cast<uintptr_t>(va)));
        return;
    }
    uint32_t seg = va >> SEGSHIFT;
    uint32_t *pt = (pm != kernel_pmap && seg >= NUSERSEG) ? nullptr : pm->pm_segtab[seg];
    db_printf("pmap=%p segtab=%p, segtab[%#x]=%p page_table=%p\n", static_cast<void *>(pm),
              static_cast<void *>(pm->pm_segtab), seg, static_cast<void *>(pt),
              static_cast<void *>(pt));
    uint32_t *ptep = pmap_pte(pm, va);
    if (ptep == nullptr) {
        db_printf("No page table entry for %p\n",
                  reinterpret_cast<void *>(static_cast<uintptr_t>(va)));
        return;
    }
    uint32_t pte = *ptep;
    db_printf("va=%p pa=%#llx %c%c%c%c attr=%#x\n",
              reinterpret_cast<void *>(static_cast<uintptr_t>(va)),
              static_cast<unsigned long long>(pte_to_pa(pte)), (pte & PTE_G) != 0 ? 'G' : ' ',
              (pte & PTE_V) != 0 ? 'V' : ' ', (pte & PTE_D) != 0 ? 'M' : ' ',
              (pte & PTE_W) != 0 ? 'W' : ' ', (pte & PTE_CACHE_MASK) >> 3);
}

void db_dump_tlb(unsigned first, unsigned last)
{
    for (unsigned i = first; i <= last; i++) {
        tlb_record e{};
        R4K_TLBRead(i, &e);
        db_printf("TLB%c%c%2d vad 0x%08x ", (e.entrylo0 & PTE_V) != 0 ? ' ' : '*',
                  (e.entrylo1 & PTE_V) != 0 ? ' ' : '*', i, e.entryhi);
        const uint32_t halves[2] = {e.entrylo0, e.entrylo1};
        for (int h = 0; h < 2; h++) {
            uint32_t lo = halves[h];
            auto pa = static_cast<unsigned long long>(pte_to_pa(lo));
            if (h == 0) {
                db_printf("0=0x%09llx ", pa);
            } else {
                db_printf("1=0x%09llx ", pa);
            }
            db_printf("%c", (lo & PTE_D) != 0 ? 'M' : ' ');
            db_printf("%c", (lo & PTE_G) != 0 ? 'G' : ' ');
            db_printf(" atr %x ", (lo & PTE_CACHE_MASK) >> 3);
        }
        db_printf(" sz=%x\n", e.pagemask);
    }
}

void ddb_dump_tlb()
{
    db_dump_tlb(0, num_tlbentries - 1);
}

// "show pmap [pmap_addr,] <virtual-address>": the address after the comma arrives as the count.
DB_SHOW_COMMAND(pmap, db_show_pmap_cmd)
{
    const uintptr_t addrs[2] = {static_cast<uintptr_t>(addr), static_cast<uintptr_t>(count)};
    if (!have_addr) {
        pmap_show_pmap(addrs, 0);
    } else if (count == -1) {
        pmap_show_pmap(addrs, 1);
    } else {
        pmap_show_pmap(addrs, 2);
    }
}

DB_SHOW_COMMAND(tlb, db_show_tlb_cmd)
{
    ddb_dump_tlb();
}

} // namespace torva
