// Physical pages: one record per page frame of managed memory, the paging queues they sit on,
// and the page counters of the VM meter.
//
// The record array is built once at start-up from the physical memory list and indexed by
// physical page number; a page then moves between the free queues (by colour), the cache,
// inactive and active queues, the hold queue, the two special pools, and being wired.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/sys/mutex.h"

namespace torva {

struct vm_object;
struct vm_page;
struct pv_entry;

inline constexpr uint32_t PAGE_SIZE = 4096;
inline constexpr uint32_t PAGE_SHIFT = 12;
inline constexpr uint32_t PAGE_MASK = PAGE_SIZE - 1;
inline constexpr uint32_t DEV_BSIZE = 512;
inline constexpr uint8_t VM_PAGE_BITS_ALL = 0xff;

inline constexpr uint64_t round_page(uint64_t x)
{
    return (x + PAGE_MASK) & ~static_cast<uint64_t>(PAGE_MASK);
}
inline constexpr uint64_t trunc_page(uint64_t x)
{
    return x & ~static_cast<uint64_t>(PAGE_MASK);
}

// The counters of the VM meter that pages and context switches keep, and the thresholds the
// page daemon sets.
struct vmmeter {
    uint32_t v_swtch; // context switches
    uint32_t v_page_count;
    uint32_t v_free_count;
    uint32_t v_cache_count;
    uint32_t v_active_count;
    uint32_t v_inactive_count;
    uint32_t v_wire_count; // changed with atomic adds
    uint32_t v_tfree;      // pages freed
    uint32_t v_reactivated;
    uint32_t v_page_size;
    uint32_t v_free_reserved;
    uint32_t v_free_min;
    uint32_t v_free_target;
    uint32_t v_cache_min;
    uint32_t v_inactive_target;
    uint32_t v_interrupt_free_min;
    uint32_t v_pageout_free_min;
    // Kept by the fault handler.
    uint32_t v_intrans;    // faults that waited for a busy page
    uint32_t v_vm_faults;  // faults
    uint32_t v_cow_faults; // copy-on-write faults
    uint32_t v_cow_optim;  // copy-on-write faults that moved the page instead of copying it
    uint32_t v_zfod;       // zero-filled pages
    uint32_t v_ozfod;      // of those, pages that were already zero
    uint32_t v_free_severe; // below this many free and cached pages faults wait
    // Kept by fork: processes made by fork, vfork, rfork and for the kernel (from process 0),
    // and the data and stack pages of those children.
    uint32_t v_forks;
    uint32_t v_vforks;
    uint32_t v_rforks;
    uint32_t v_kthreads;
    uint32_t v_forkpages;
    uint32_t v_vforkpages;
    uint32_t v_rforkpages;
    uint32_t v_kthreadpages;
    uint32_t v_vnodein;     // vnode pager reads
    uint32_t v_vnodeout;    // vnode pager writes
    uint32_t v_vnodepgsin;  // pages read by the vnode pager
    uint32_t v_vnodepgsout; // pages written by the vnode pager
};
extern vmmeter cnt;

// Links on a paging queue: the next page and the address of the previous element's next link.
struct pageq_link {
    vm_page *tqe_next;
    vm_page **tqe_prev;
};

// The physical map's part of a page record: its mappings (a tail queue), their number, and the
// modified and referenced marks.
struct md_page {
    pv_entry *pv_list_first;
    pv_entry **pv_list_last;
    int32_t pv_list_count;
    int32_t pv_flags;
};

struct vm_page {
    pageq_link q_link;   // the paging queue
    pageq_link obj_link; // the owning object's list of resident pages
    vm_page *tree_left;
    vm_page *tree_right;
    // The owning object; for a page that carries a zone slab (PG_ZONESLAB), the slab.
    vm_object *object;
    uint64_t pindex;
    uint64_t pa;
    md_page machdep;
    uint16_t queue;
    uint16_t flags;
    uint16_t color;
    uint16_t wire_count;
    uint32_t cow_count;
    uint16_t hold_count;
    uint8_t activity;
    uint8_t busy;
    uint8_t valid_bits;
    uint8_t dirty_bits;
};

// Page flags.
enum : uint16_t {
    PG_BUSY = 0x0001,
    PG_WAITERS = 0x0002,
    PG_INACT_PASS = 0x0004,
    PG_NOPHYS = 0x0008,
    PG_WRITEMAPPED = 0x0010,
    PG_ZEROED = 0x0040,
    PG_REFD = 0x0080,
    PG_CLEANSCAN = 0x0100,
    PG_SWAPIN = 0x0200,
    PG_NOFLUSH = 0x0400,
    PG_UNQUEUED = 0x0800,
    PG_SCANMARK = 0x1000,
    PG_ZONESLAB = 0x2000,
    PG_CONTIGPOOL = 0x4000,
    PG_TLBPOOL = 0x8000,
};

// The allocation request word of vm_page_alloc.
enum : int {
    VM_ALLOC_NORMAL = 0,
    VM_ALLOC_INTERRUPT = 1,
    VM_ALLOC_SYSTEM = 2,
    VM_ALLOC_CLASS_MASK = 3,
    VM_ALLOC_WIRED = 0x0020,
    VM_ALLOC_ZERO = 0x0040,
    VM_ALLOC_RETRY = 0x0080,
    VM_ALLOC_NOOBJ = 0x0100,
    VM_ALLOC_NOBUSY = 0x0200,
    VM_ALLOC_TLBPAGE = 0x0400,
};

// Paging queues.
inline constexpr int PQ_NUMCOLORS = 32;
inline constexpr int PQ_COLORMASK = PQ_NUMCOLORS - 1;
enum : uint16_t {
    PQ_NONE = 0,
    PQ_FREE = 1,
    PQ_INACTIVE = 33,
    PQ_ACTIVE = 34,
    PQ_CACHE = 35,
    PQ_HOLD = 67,
    PQ_PHYS_CONTIG = 68,
    PQ_PHYS_WIRED_TLB = 69,
    PQ_COUNT = 70,
};

struct pglist {
    vm_page *tqh_first;
    vm_page **tqh_last;
};

struct vpgqueues {
    pglist pl;
    uint32_t *cnt; // the counter this queue adds to
    int32_t lcnt;  // pages on this queue
};

extern vpgqueues vm_page_queues[PQ_COUNT];

extern vm_page *vm_page_array;
extern uint32_t vm_page_array_size;
extern uint32_t first_page;
extern uint8_t *vm_page_dump;
extern uint32_t vm_page_dump_size;
extern mtx vm_page_queue_mtx;
extern mtx vm_page_queue_free_mtx;
extern int vm_pages_needed;
extern int vm_pageout_pages_needed;
extern int vm_pageout_deficit;
extern int vm_page_zero_count;
// The most pages that may be wired for users (mlock, vslock).
extern int vm_page_max_wired;
extern int boot_pages;

extern int need_phys_contig_mem_pool;
extern int need_wired_tlb_page_pool;
extern uint64_t mips_wired_tlb_physmem_end;
extern int vm_phys_contig_count;
extern int vm_phys_wired_tlb_page_count;
extern int vm_phys_wired_tlb_page_count_low;
extern uint64_t octeon_dram_above_512_end;
extern uint64_t octeon_dram_second_256_shift;
extern uint64_t octeon_dram_second_256_start;
extern uint64_t octeon_dram_second_256_end;
extern uint64_t octeon_dram_above_512_start;
extern uint64_t sdram_addr_end;

// The page record of a physical address (by arithmetic alone).
inline vm_page *PHYS_TO_VM_PAGE(uint64_t pa)
{
    uint64_t pn = pa <= octeon_dram_above_512_end ? pa / PAGE_SIZE
                                                  : (pa - octeon_dram_second_256_shift) / PAGE_SIZE;
    return &vm_page_array[pn - first_page];
}
inline uint64_t VM_PAGE_TO_PHYS(const vm_page *m)
{
    return m->pa;
}

// Start-up.
void vm_set_page_size();
uint32_t vm_page_startup(uint32_t vaddr);

// Allocation and freeing. The object argument stays null until VM objects exist: pages are
// allocated with VM_ALLOC_NOOBJ.
vm_page *vm_page_alloc(vm_object *object, uint64_t pindex, int req);
void vm_page_free(vm_page *m);
void vm_page_free_zero(vm_page *m);
void vm_page_free_toq(vm_page *m);
void vm_wait();
// As vm_wait, for a page fault.
void vm_waitpfault();

// Queue moves (page-queue mutex held).
void vm_page_activate(vm_page *m);
void vm_page_deactivate(vm_page *m);
void vm_page_wire(vm_page *m);
void vm_page_unwire(vm_page *m, int activate);
void vm_page_unmanage(vm_page *m);
void vm_page_cache(vm_page *m);
// Free or cache a page nobody uses (not dirty, held, busy, wired or unqueued) after taking away its
// mappings; 1 when it was freed or cached, else 0.
int vm_page_try_to_free(vm_page *m);
int vm_page_try_to_cache(vm_page *m);

// Busy, hold and wait.
void vm_page_busy(vm_page *m);
void vm_page_wakeup(vm_page *m);
// Wakes the threads asleep on m when PG_WAITERS is set, and clears it.
void vm_page_flash(vm_page *m);
void vm_page_io_start(vm_page *m);
void vm_page_io_finish(vm_page *m);
void vm_page_hold(vm_page *m);
void vm_page_unhold(vm_page *m);
// With the page-queue mutex and the page's object locked: when the page is busy (PG_BUSY, or
// with also_m_busy a busy count), sleeps until it is woken and returns 1 with the object locked
// again and the page-queue mutex released; else returns 0 with both still held.
int vm_page_sleep_if_busy(vm_page *m, int also_m_busy, const char *wmesg);
// Copy-on-write loans: a write fault on a lent page gives the object a copy of its own.
void vm_page_cowfault(vm_page *m);

// Flags and contents.
void vm_page_flag_set(vm_page *m, uint16_t bits);
void vm_page_flag_clear(vm_page *m, uint16_t bits);
void vm_page_dirty(vm_page *m);
int vm_page_bits(int base, int size);
void vm_page_set_validclean(vm_page *m, int base, int size);
void vm_page_clear_dirty(vm_page *m, int base, int size);
// Clears the range's valid and dirty bits (the object's generation changes).
void vm_page_set_invalid(vm_page *m, int base, int size);
// Marks the page fully dirty when the physical map saw it modified.
void vm_page_test_dirty(vm_page *m);
int vm_page_is_valid(vm_page *m, int base, int size);
void vm_page_zero_invalid(vm_page *m, int setvalid);

// The debugger's "page" and "pageq" displays.
void vm_page_print_page_info();
void vm_page_print_pageq_info();

// Page queues.
void vm_pageq_init();
void vm_pageq_enqueue(int queue, vm_page *m);
void vm_pageq_requeue(vm_page *m);
void vm_pageq_remove_nowakeup(vm_page *m);
void vm_pageq_remove(vm_page *m);
vm_page *vm_pageq_find(int basequeue, int index, bool prefer_zero);
vm_page *vm_pageq_add_new_page(uint64_t pa);
vm_page *vm_add_phys_contig_page(uint64_t pa);
vm_page *vm_add_page_table_page(uint64_t pa);
int vm_page_in_blacklist(uint64_t pa);

// Free and cached pages are severely short.
inline bool vm_page_count_severe()
{
    return cnt.v_free_count + cnt.v_cache_count < cnt.v_free_severe;
}

// Wakes of the daemons that are not built yet: nothing runs them.
void pagedaemon_wakeup();
void vmuncachedaemon_wakeup();
// Wakes the idle page-zeroing thread when it asked for work and there is some.
void vm_page_zero_idle_wakeup();

} // namespace torva
