// The physical map: the page tables of every address space, in the TLB's EntryLo format so that
// the refill loads them as they are, the pv entries that list the mappings of each managed page,
// per-CPU address-space ids with generations, and TLB shootdowns that reach only the CPUs on
// which a map has run.
//
// Segment tables hold host pointers (one pointer-sized word per 4 MB segment) to the cached
// unmapped-segment view of their page-table pages; a user segment table is one page of 512 such
// words, the kernel's covers the whole 4 GB. Page-table entries are 32-bit words:
//   bit 0 G, 1 V, 2 D, 5..3 cache attribute, 29..6 frame number, 30 read-only, 31 wired.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/mips/mips/tlb.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"

namespace torva {

struct vm_page;
struct vm_object;
struct thread;
struct uio;
struct proc;

inline constexpr uint32_t PTE_V = 0x00000002;
inline constexpr uint32_t PTE_D = 0x00000004;
inline constexpr uint32_t PTE_CACHE_MASK = 0x00000038;
inline constexpr uint32_t PTE_CACHED = 0x00000018;
inline constexpr uint32_t PTE_UNCACHED = 0x00000010;
inline constexpr uint32_t PTE_FRAME_MASK = 0x3fffffc0;
inline constexpr uint32_t PTE_RO = 0x40000000;
inline constexpr uint32_t PTE_W = 0x80000000;
// An empty kernel entry: global only, so the pair's other half never drops the global bit.
inline constexpr uint32_t PTE_KERNEL_EMPTY = PTE_G;

inline constexpr uint32_t pte_frame(uint64_t pa)
{
    return static_cast<uint32_t>(pa >> 6) & PTE_FRAME_MASK;
}
inline constexpr uint64_t pte_to_pa(uint32_t pte)
{
    return static_cast<uint64_t>(pte & PTE_FRAME_MASK) << 6;
}

inline constexpr uint32_t SEGSHIFT = 22;
inline constexpr uint32_t NBSEG = 1u << SEGSHIFT;
inline constexpr uint32_t NPTEPG = 1024;
inline constexpr uint32_t NUSERSEG = 512; // segment words of a user segment table
inline constexpr uint32_t NSEG = 1024;    // segment words of the kernel's

// Protection bits of enter and protect.
inline constexpr int VM_PROT_NONE = 0;
inline constexpr int VM_PROT_READ = 1;
inline constexpr int VM_PROT_WRITE = 2;
inline constexpr int VM_PROT_EXECUTE = 4;
inline constexpr int VM_PROT_ALL = 7;

// The machine flags of a page (md_page.pv_flags).
inline constexpr int32_t PV_TABLE_MOD = 0x01;
inline constexpr int32_t PV_TABLE_REF = 0x02;

// What pmap_mincore reports.
inline constexpr int MINCORE_INCORE = 0x1;
inline constexpr int MINCORE_REFERENCED = 0x2;
inline constexpr int MINCORE_MODIFIED = 0x4;
inline constexpr int MINCORE_REFERENCED_OTHER = 0x8;
inline constexpr int MINCORE_MODIFIED_OTHER = 0x10;

struct pmap;

struct pv_entry {
    pmap *pv_pmap;
    uint32_t pv_va;
    pv_entry *pv_next;    // the page's list
    pv_entry **pv_prev;
    pv_entry *pv_plnext;  // the pmap's list
    pv_entry **pv_plprev;
    vm_page *pv_ptem;     // the page-table page that holds the entry
};

struct pv_tailq {
    pv_entry *first;
    pv_entry **last;
};

struct pmap_statistics {
    int32_t resident_count;
    int32_t wired_count;
};

struct pmap {
    uint32_t **pm_segtab;
    pv_tailq pm_pvlist;
    uint32_t pm_active;     // CPUs running this map now
    uint32_t pm_everactive; // CPUs that ran it since it was made: the shootdown targets
    uint32_t pm_icachesync; // CPUs that must synchronise their caches before running it
    uint32_t pm_asid[MAXCPU]; // ASID << 24 | generation, per CPU
    pmap_statistics pm_stats;
    vm_page *pm_ptphint;
    mtx pm_mtx;
};

inline uint32_t pmap_asid_of(uint32_t word)
{
    return word >> 24;
}
inline uint32_t pmap_gen_of(uint32_t word)
{
    return word & 0x00ffffff;
}

// A temporary mapping slot: one page of kernel address space and whether it is in use.
struct fpage {
    uint32_t kva;
    int state;
};

struct sysmaps {
    mtx lock;
    fpage fp[3];
};

extern pmap kernel_pmap_store;
extern pmap *const kernel_pmap;
extern uint32_t **kernel_segmap;
extern uint32_t virtual_avail;
extern uint32_t virtual_end;
extern uint32_t kernel_vm_end;
extern int nkpt;
extern uint64_t avail_start;
extern uint64_t avail_end;
extern uint32_t pmap_max_asid;
extern unsigned num_tlbentries;
extern int vm_wired_tlbentries;
// The wired count of a core that keeps the big-TLB entries.
extern int vm_wired_tlbentries_btlb;
extern int pv_entry_count;
extern int pv_entry_max;
extern int pv_entry_high_water;
extern int pmap_pagedaemon_waken;
extern sysmaps sysmaps_pcpu[MAXCPU];
extern fpage fpages_shared[2];

// Start-up.
uint32_t pmap_steal_memory(uint32_t size);
void pmap_bootstrap();
void pmap_init();
void pmap_init2();
void smp_pmap_init();
void pmap_page_init(vm_page *m);
int pmap_page_is_free(vm_page *m);

// Address spaces.
void pmap_pinit0(pmap *pm);
void pmap_pinit(pmap *pm);
int pmap_vmspace_zctor(void *mem, int size, void *arg, int flags);
void pmap_release(pmap *pm);
void pmap_activate(thread *td);
void pmap_growkernel(uint32_t addr);

// Mappings.
void pmap_enter(pmap *pm, uint32_t va, vm_page *m, int prot, int wired);
vm_page *pmap_enter_quick(pmap *pm, uint32_t va, vm_page *m, vm_page *mpte);
void pmap_remove(pmap *pm, uint32_t sva, uint32_t eva);
void pmap_remove_all(vm_page *m);
void pmap_remove_pages(pmap *pm, uint32_t sva, uint32_t eva);
void pmap_protect(pmap *pm, uint32_t sva, uint32_t eva, int prot);
void pmap_page_protect(vm_page *m, int prot);
void pmap_change_wiring(pmap *pm, uint32_t va, int wired);
void pmap_copy(pmap *dst, pmap *src, uint32_t dst_addr, uint32_t len, uint32_t src_addr);
void pmap_object_init_pt(pmap *pm, uint32_t addr, vm_object *object, uint64_t pindex,
                         uint32_t size);

// Kernel mappings. The mapped kernel segment of the model's window follows them.
void pmap_kenter(uint32_t va, uint64_t pa);
void pmap_kremove(uint32_t va);
void pmap_qenter(uint32_t va, vm_page **pages, int count);
void pmap_qremove(uint32_t va, int count);
uint32_t pmap_map(uint32_t *virt, uint64_t start, uint64_t end, int prot);
uint32_t pmap_kenter_temporary(uint64_t pa, int i);
uint32_t pmap_mapdev(uint64_t pa, uint32_t size);
void pmap_unmapdev(uint32_t va, uint32_t size);

// Queries.
uint32_t *pmap_pte(pmap *pm, uint32_t va);
uint64_t pmap_extract(pmap *pm, uint32_t va);
vm_page *pmap_extract_and_hold(pmap *pm, uint32_t va, int prot);
uint64_t pmap_kextract(uint32_t va);
int pmap_is_modified(vm_page *m);
int pmap_is_prefaultable(pmap *pm, uint32_t va);
int pmap_ts_referenced(vm_page *m);
void pmap_clear_reference(vm_page *m);
void pmap_clear_modify(vm_page *m);
int pmap_mincore(pmap *pm, uint32_t va);
uint32_t pmap_tlb_pte(pmap *pm, uint32_t va);
int page_is_managed(uint64_t pa);
void pmap_set_modified(uint64_t pa);

// Page contents.
void pmap_zero_page(vm_page *m);
void pmap_zero_page_area(vm_page *m, int off, int size);
void pmap_zero_page_idle(vm_page *m);
void pmap_copy_page(vm_page *src, vm_page *dst);
int pmap_btlb_procrw_page(proc *p, uio *uio, uint32_t va, uint32_t off, uint32_t len);

// Shootdowns.
void pmap_update_page(pmap *pm, uint32_t va, uint32_t pte);
void pmap_update_page_action(void *arg);
void pmap_invalidate_page_action(void *arg);
void pmap_invalidate_all_action(void *arg);
void pmap_TLB_update_kernel(uint32_t va, uint32_t pte);
void pmap_TLB_invalidate_kernel(uint32_t va);

// Temporary mappings, with a board above 256 MB.
uint32_t pmap_map_fpage(uint64_t pa, fpage *fp, int remap);
void pmap_unmap_fpage(uint64_t pa, fpage *fp);

// Caches.
void Mips_SyncCacheAfterDCacheModify(proc *p);
void Mips_SetNeedSyncOtherCpuICacheAfterDCacheModify(int v);
int Mips_NeedSyncOtherCpuICacheAfterDCacheModify();

// The debugger's "show pmap" and "show tlb". The addresses of "show pmap" are the virtual
// address, or the pmap's address and the virtual address.
void pmap_show_pmap(const uintptr_t *addrs, int count);
void ddb_dump_tlb();
void db_dump_tlb(unsigned first, unsigned last);

} // namespace torva
