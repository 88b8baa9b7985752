// Physical pages: the page-record array built at start-up, allocation and freeing of pages, their
// moves between the paging queues, wiring, holding, busying, and the valid and dirty bits.
//
// Pages are entered in memory objects only by the physical store of the blob memory managers;
// nothing caches an object's pages, so the cache queue stays empty and a request that finds the
// free pages at the reserve fails at once.
#include "sys/vm/vm_page.h"

#include <atomic>

#include "hw/cpu.h"
#include "sys/mips/mips/pmap.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/sys/config_intrhook.h"
#include "sys/sys/kernel.h"
#include "sys/sys/proc.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_object.h"

namespace torva {

constinit vmmeter cnt = {};

constinit vm_page *vm_page_array = nullptr;
constinit uint32_t vm_page_array_size = 0;
constinit uint32_t first_page = 0;
constinit uint8_t *vm_page_dump = nullptr;
constinit uint32_t vm_page_dump_size = 0;
constinit mtx vm_page_queue_mtx = {};
constinit mtx vm_page_queue_free_mtx = {};
constinit int vm_pages_needed = 0;
constinit int vm_pageout_pages_needed = 0;
constinit int vm_pageout_deficit = 0;
constinit int vm_page_zero_count = 0;
constinit int vm_page_max_wired = 0;
constinit int boot_pages = 48;

void vm_pageq_insert_head(int queue, vm_page *m);
vm_page *vm_pageq_last(int queue);

void pagedaemon_wakeup() {}

namespace {

// Wakes the threads sleeping for free pages. While the system is cold nothing sleeps (a sleep
// returns at once) and the sleep queues may not be set up yet.
void wake_page_waiters(const void *chan)
{
    if (cold == 0) {
        wakeup(chan);
    }
}

} // namespace
void vmuncachedaemon_wakeup() {}

void vm_set_page_size()
{
    if (cnt.v_page_size == 0) {
        cnt.v_page_size = PAGE_SIZE;
    }
    if (((cnt.v_page_size - 1) & cnt.v_page_size) != 0) {
        panic("vm_set_page_size: page size not a power of two");
    }
}

namespace {

void zero_kva(uint32_t va, uint32_t bytes)
{
    __builtin_memset(kva_ptr(va), 0, bytes);
}

} // namespace

uint32_t vm_page_startup(uint32_t vaddr)
{
    // Page-align every segment; find the largest (the first of equal sizes) and the total.
    int nseg = 0;
    int biggestone = 0;
    uint64_t biggestsize = 0;
    for (int i = 0; phys_avail[i + 1] != 0; i += 2) {
        phys_avail[i] = round_page(phys_avail[i]);
        phys_avail[i + 1] = trunc_page(phys_avail[i + 1]);
        uint64_t size = phys_avail[i + 1] - phys_avail[i];
        if (size > biggestsize) {
            biggestone = i;
            biggestsize = size;
        }
        nseg = i + 2;
    }
    uint64_t end = phys_avail[biggestone + 1];
    vaddr = static_cast<uint32_t>(round_page(vaddr));

    mtx_init(&vm_page_queue_mtx, "vm page queue mutex", nullptr, MTX_DEF | MTX_RECURSE);
    mtx_init(&vm_page_queue_free_mtx, "vm page queue free mutex", nullptr, MTX_SPIN);
    vm_pageq_init();

    // The zone allocator's boot pages, from the top of the largest segment.
    uint64_t new_end = end - static_cast<uint64_t>(boot_pages) * PAGE_SIZE;
    uint32_t mapped = pmap_map(&vaddr, new_end, end, 0);
    zero_kva(mapped, static_cast<uint32_t>(end - new_end));
    uma_startup(mapped, boot_pages);

    // The dump bitmap: one bit per page from address 0 to the end of the last segment.
    uint64_t last_end = phys_avail[nseg - 1];
    uint64_t last_pa = new_end;
    uint32_t dump_size = static_cast<uint32_t>(round_page((last_end / PAGE_SIZE + 7) / 8));
    new_end -= dump_size;
    vm_page_dump_size = dump_size;
    mapped = pmap_map(&vaddr, new_end, last_pa, 0);
    vm_page_dump = static_cast<uint8_t *>(kva_ptr(mapped));
    zero_kva(mapped, dump_size);

    // The array is indexed by page number, with DRAM shown above the Octeon layout's high
    // boundary counted from its shifted place: it spans the highest such number of any segment.
    first_page = static_cast<uint32_t>(phys_avail[0] / PAGE_SIZE);
    uint64_t last_page = 0;
    for (int i = 0; i < nseg; i += 2) {
        uint64_t pa = phys_avail[i + 1] - 1;
        uint64_t pn = pa <= octeon_dram_above_512_end
                          ? pa / PAGE_SIZE
                          : (pa - octeon_dram_second_256_shift) / PAGE_SIZE;
        if (pn + 1 > last_page) {
            last_page = pn + 1;
        }
    }
    uint32_t page_range = static_cast<uint32_t>(last_page) - first_page;

    // One unmapped page of kernel space, then the page-record array.
    vaddr += PAGE_SIZE;
    uint64_t array_bytes = static_cast<uint64_t>(page_range) * sizeof(vm_page);
    last_pa = new_end;
    new_end = trunc_page(new_end - array_bytes);
    mapped = pmap_map(&vaddr, new_end, last_pa, 0);
    vm_page_array = static_cast<vm_page *>(kva_ptr(mapped));
    zero_kva(mapped, static_cast<uint32_t>(last_pa - new_end));
    phys_avail[biggestone + 1] = new_end;
    vm_page_array_size = page_range;

    // Every remaining page goes to its queue, in address order.
    cnt.v_page_count = 0;
    cnt.v_free_count = 0;
    for (int i = 0; i < nseg; i += 2) {
        if (dogreset != nullptr) {
            dogreset(-1);
        }
        for (uint64_t pa = phys_avail[i]; pa < phys_avail[i + 1]; pa += PAGE_SIZE) {
            if (need_wired_tlb_page_pool && pa < mips_wired_tlb_physmem_end) {
                vm_add_page_table_page(pa);
            } else {
                vm_pageq_add_new_page(pa);
            }
        }
    }
    return vaddr;
}

vm_page *vm_page_alloc(vm_object *object, uint64_t pindex, int req)
{
    int color = static_cast<int>(static_cast<uint32_t>(pindex) & PQ_COLORMASK);
    int page_req = req & VM_ALLOC_CLASS_MASK;
    vm_page *m = nullptr;

    mtx_lock_spin(&vm_page_queue_free_mtx);
    if ((req & VM_ALLOC_TLBPAGE) != 0) {
        if (vm_phys_wired_tlb_page_count < 1) {
            mtx_unlock_spin(&vm_page_queue_free_mtx);
            printf("%s: Failed to allocate page table page!!!\n", "vm_page_alloc");
            return nullptr;
        }
        m = (req & VM_ALLOC_ZERO) != 0 ? vm_pageq_last(PQ_PHYS_WIRED_TLB)
                                       : vm_page_queues[PQ_PHYS_WIRED_TLB].pl.tqh_first;
    } else if (cnt.v_free_count > cnt.v_free_reserved ||
               (page_req == VM_ALLOC_SYSTEM && cnt.v_cache_count == 0 &&
                cnt.v_free_count > cnt.v_interrupt_free_min) ||
               (page_req == VM_ALLOC_INTERRUPT && cnt.v_free_count > 0)) {
        m = vm_pageq_find(PQ_FREE, color, (req & VM_ALLOC_ZERO) != 0);
    } else if (page_req == VM_ALLOC_INTERRUPT) {
        mtx_unlock_spin(&vm_page_queue_free_mtx);
        vmuncachedaemon_wakeup();
        vm_pageout_deficit++;
        pagedaemon_wakeup();
        return nullptr;
    } else {
        // No page may be reclaimed from the cache: pages reach it only from objects.
        mtx_unlock_spin(&vm_page_queue_free_mtx);
        vm_pageout_deficit++;
        pagedaemon_wakeup();
        return nullptr;
    }
    KASSERT(m != nullptr);

    vm_pageq_remove_nowakeup(m);
    uint16_t flags = PG_BUSY;
    if ((m->flags & PG_ZEROED) != 0) {
        if ((req & VM_ALLOC_ZERO) != 0) {
            flags |= PG_ZEROED;
        }
        if ((req & VM_ALLOC_TLBPAGE) == 0) {
            vm_page_zero_count--;
        }
    }
    if ((req & (VM_ALLOC_NOOBJ | VM_ALLOC_NOBUSY)) != 0) {
        flags &= static_cast<uint16_t>(~PG_BUSY);
    }
    if ((req & VM_ALLOC_TLBPAGE) != 0) {
        flags |= PG_TLBPOOL;
        if (vm_phys_wired_tlb_page_count < vm_phys_wired_tlb_page_count_low) {
            vm_phys_wired_tlb_page_count_low = vm_phys_wired_tlb_page_count;
        }
    }
    m->flags = flags;
    if ((req & VM_ALLOC_WIRED) != 0) {
        std::atomic_ref<uint32_t>(cnt.v_wire_count).fetch_add(1);
        m->wire_count = 1;
    } else {
        m->wire_count = 0;
    }
    m->hold_count = 0;
    m->activity = 0;
    m->busy = 0;
    m->valid_bits = 0;
    mtx_unlock_spin(&vm_page_queue_free_mtx);

    m->object = nullptr;
    m->pindex = pindex;
    if (object != nullptr && (req & VM_ALLOC_NOOBJ) == 0) {
        vm_page_insert(m, object, pindex);
    }

    if (cnt.v_cache_count + cnt.v_free_count < cnt.v_cache_min + cnt.v_free_reserved) {
        pagedaemon_wakeup();
    }
    return m;
}

void vm_page_free_toq(vm_page *m)
{
    mtx_assert(&vm_page_queue_mtx, MA_OWNED);
    int base = (m->flags & PG_CONTIGPOOL) != 0 ? PQ_PHYS_CONTIG
               : (m->flags & PG_TLBPOOL) != 0  ? PQ_PHYS_WIRED_TLB
                                               : PQ_FREE;
    cnt.v_tfree++;
    bool already_free = m->queue != PQ_NONE && m->queue - m->color == base;
    if (m->busy != 0 || already_free) {
        printf("vm_page_free: pindex(%lu), busy(%d), PG_BUSY(%d), hold(%d)\n",
               static_cast<uint32_t>(m->pindex), m->busy, (m->flags & PG_BUSY) ? 1 : 0,
               m->hold_count);
        if (already_free) {
            panic("vm_page_free: freeing free page");
        }
        panic("vm_page_free: freeing busy page");
    }
    vm_pageq_remove_nowakeup(m);
    vm_page_remove(m);
    m->flags &= static_cast<uint16_t>(~PG_BUSY);
    if ((m->flags & PG_NOPHYS) != 0) {
        return;
    }
    m->valid_bits = 0;
    m->dirty_bits = 0;
    if (m->wire_count != 0) {
        if (m->wire_count > 1) {
            panic("vm_page_free: invalid wire count (%d), pindex: 0x%lx", m->wire_count,
                  static_cast<uint32_t>(m->pindex));
        }
        panic("vm_page_free: freeing wired page");
    }
    if ((m->flags & PG_UNQUEUED) != 0) {
        m->flags &= static_cast<uint16_t>(~PG_UNQUEUED);
    }
    // The physical map's free hook comes with the physical map.

    mtx_lock_spin(&vm_page_queue_free_mtx);
    int queue;
    if (m->hold_count != 0) {
        m->flags &= static_cast<uint16_t>(~PG_ZEROED);
        queue = PQ_HOLD;
    } else {
        queue = base == PQ_FREE ? PQ_FREE + m->color : base;
    }
    if (base == PQ_PHYS_CONTIG && queue != PQ_HOLD) {
        vm_pageq_enqueue(queue, m);
    } else if ((m->flags & PG_ZEROED) != 0) {
        vm_pageq_enqueue(queue, m);
        if ((m->flags & PG_TLBPOOL) == 0) {
            vm_page_zero_count++;
        }
    } else {
        vm_pageq_insert_head(queue, m);
    }
    mtx_unlock_spin(&vm_page_queue_free_mtx);
    if (base == PQ_PHYS_CONTIG) {
        return;
    }
    if (vm_pageout_pages_needed && cnt.v_free_count + cnt.v_cache_count >= cnt.v_pageout_free_min) {
        vm_pageout_pages_needed = 0;
    }
    if (vm_pages_needed && cnt.v_free_count + cnt.v_cache_count >= cnt.v_free_min) {
        vm_pages_needed = 0;
        wake_page_waiters(&cnt.v_free_count);
    }
}

void vm_page_free(vm_page *m)
{
    m->flags &= static_cast<uint16_t>(~PG_ZEROED);
    vm_page_free_toq(m);
    vm_page_zero_idle_wakeup();
}

void vm_page_free_zero(vm_page *m)
{
    m->flags |= PG_ZEROED;
    vm_page_free_toq(m);
}

void vm_wait()
{
    // Sleeps until a freed page brings the free count back to its minimum; the page daemon is
    // asked to run when nobody asked it yet.
    mtx_lock(&vm_page_queue_mtx);
    if (vm_pages_needed == 0) {
        vm_pages_needed = 1;
        wake_page_waiters(&vm_pages_needed);
    }
    msleep(&cnt.v_free_count, &vm_page_queue_mtx, PDROP | static_cast<int>(PVM), "vmwait", 0);
}

void vm_page_activate(vm_page *m)
{
    mtx_assert(&vm_page_queue_mtx, MA_OWNED);
    if (m->queue == PQ_ACTIVE) {
        if (m->activity < 5) {
            m->activity = 5;
        }
        return;
    }
    if (m->queue != PQ_NONE && m->queue - m->color == PQ_CACHE) {
        cnt.v_reactivated++;
    }
    vm_pageq_remove(m);
    if (m->wire_count == 0 && (m->flags & PG_UNQUEUED) == 0) {
        if (m->activity < 5) {
            m->activity = 5;
        }
        vm_pageq_enqueue(PQ_ACTIVE, m);
    }
}

void vm_page_deactivate(vm_page *m)
{
    mtx_assert(&vm_page_queue_mtx, MA_OWNED);
    if (m->queue == PQ_INACTIVE || m->wire_count != 0 || (m->flags & PG_UNQUEUED) != 0) {
        return;
    }
    if (m->queue != PQ_NONE && m->queue - m->color == PQ_CACHE) {
        cnt.v_reactivated++;
    }
    m->flags &= static_cast<uint16_t>(~PG_INACT_PASS);
    vm_pageq_remove(m);
    vm_pageq_enqueue(PQ_INACTIVE, m);
}

void vm_page_wire(vm_page *m)
{
    mtx_assert(&vm_page_queue_mtx, MA_OWNED);
    if ((m->flags & PG_NOPHYS) != 0) {
        return;
    }
    if (m->wire_count == 0) {
        if ((m->flags & PG_UNQUEUED) == 0) {
            vm_pageq_remove(m);
        }
        std::atomic_ref<uint32_t>(cnt.v_wire_count).fetch_add(1);
    }
    m->wire_count++;
}

void vm_page_unwire(vm_page *m, int activate)
{
    mtx_assert(&vm_page_queue_mtx, MA_OWNED);
    if ((m->flags & PG_NOPHYS) != 0) {
        return;
    }
    if (m->wire_count == 0) {
        panic("vm_page_unwire: invalid wire count: %d", m->wire_count);
    }
    m->wire_count--;
    if (m->wire_count != 0) {
        return;
    }
    std::atomic_ref<uint32_t>(cnt.v_wire_count).fetch_sub(1);
    if ((m->flags & PG_UNQUEUED) != 0) {
        return;
    }
    if (activate) {
        vm_pageq_enqueue(PQ_ACTIVE, m);
    } else {
        m->flags &= static_cast<uint16_t>(~PG_INACT_PASS);
        vm_pageq_enqueue(PQ_INACTIVE, m);
    }
}

void vm_page_unmanage(vm_page *m)
{
    mtx_assert(&vm_page_queue_mtx, MA_OWNED);
    if ((m->flags & PG_UNQUEUED) == 0) {
        if (m->wire_count == 0) {
            vm_pageq_remove(m);
        }
    }
    m->flags |= PG_UNQUEUED;
}

void vm_page_flag_set(vm_page *m, uint16_t bits)
{
    m->flags |= bits;
}

void vm_page_flag_clear(vm_page *m, uint16_t bits)
{
    m->flags &= static_cast<uint16_t>(~bits);
}

void vm_page_busy(vm_page *m)
{
    m->flags |= PG_BUSY;
}

void vm_page_flash(vm_page *m)
{
    if ((m->flags & PG_WAITERS) != 0) {
        m->flags &= static_cast<uint16_t>(~PG_WAITERS);
        wakeup(m);
    }
}

void vm_page_wakeup(vm_page *m)
{
    m->flags &= static_cast<uint16_t>(~PG_BUSY);
    vm_page_flash(m);
}

void vm_page_io_start(vm_page *m)
{
    m->busy++;
}

void vm_page_io_finish(vm_page *m)
{
    m->busy--;
    if (m->busy == 0) {
        vm_page_flash(m);
    }
}

void vm_page_hold(vm_page *m)
{
    mtx_assert(&vm_page_queue_mtx, MA_OWNED);
    m->hold_count++;
}

void vm_page_unhold(vm_page *m)
{
    mtx_assert(&vm_page_queue_mtx, MA_OWNED);
    KASSERT(m->hold_count != 0);
    m->hold_count--;
    if (m->hold_count == 0 && m->queue == PQ_HOLD) {
        vm_page_free_toq(m);
    }
}

void vm_page_dirty(vm_page *m)
{
    m->dirty_bits = VM_PAGE_BITS_ALL;
}

int vm_page_bits(int base, int size)
{
    if (size == 0) {
        return 0;
    }
    int first = base / static_cast<int>(DEV_BSIZE);
    int last = (base + size - 1) / static_cast<int>(DEV_BSIZE);
    return ((2 << last) - 1) & ~((1 << first) - 1);
}

void vm_page_set_validclean(vm_page *m, int base, int size)
{
    if (size == 0) {
        return;
    }
    auto *page = static_cast<uint8_t *>(phys_ptr(m->pa));
    int bs = static_cast<int>(DEV_BSIZE);
    int frag = base & ~(bs - 1);
    if (base != frag && (m->valid_bits & (1 << (base / bs))) == 0) {
        __builtin_memset(page + frag, 0, static_cast<size_t>(base - frag));
    }
    int endoff = base + size;
    frag = endoff & ~(bs - 1);
    if (endoff != frag && (m->valid_bits & (1 << (endoff / bs))) == 0) {
        __builtin_memset(page + endoff, 0, static_cast<size_t>(frag + bs - endoff));
    }
    int pagebits = vm_page_bits(base, size);
    m->valid_bits |= static_cast<uint8_t>(pagebits);
    m->dirty_bits &= static_cast<uint8_t>(~pagebits);
    if (base == 0 && size == static_cast<int>(PAGE_SIZE)) {
        m->flags &= static_cast<uint16_t>(~PG_NOFLUSH);
    }
}

void vm_page_clear_dirty(vm_page *m, int base, int size)
{
    m->dirty_bits &= static_cast<uint8_t>(~vm_page_bits(base, size));
}

void vm_page_set_invalid(vm_page *m, int base, int size)
{
    auto bits = static_cast<uint8_t>(vm_page_bits(base, size));
    m->valid_bits &= static_cast<uint8_t>(~bits);
    m->dirty_bits &= static_cast<uint8_t>(~bits);
    if (m->object != nullptr) {
        m->object->generation++;
    }
}

void vm_page_test_dirty(vm_page *m)
{
    if (m->dirty_bits != VM_PAGE_BITS_ALL && pmap_is_modified(m)) {
        vm_page_dirty(m);
    }
}

int vm_page_is_valid(vm_page *m, int base, int size)
{
    int bits = vm_page_bits(base, size);
    if (m->valid_bits != 0 && (m->valid_bits & bits) == bits) {
        return 1;
    }
    return 0;
}

void vm_page_zero_invalid(vm_page *m, int setvalid)
{
    auto *page = static_cast<uint8_t *>(phys_ptr(m->pa));
    int b = 0;
    for (int i = 0; i <= static_cast<int>(PAGE_SIZE / DEV_BSIZE); i++) {
        if (i == static_cast<int>(PAGE_SIZE / DEV_BSIZE) || (m->valid_bits & (1 << i)) != 0) {
            if (i > b) {
                __builtin_memset(page + b * DEV_BSIZE, 0, static_cast<size_t>(i - b) * DEV_BSIZE);
            }
            b = i + 1;
        }
    }
    if (setvalid) {
        m->valid_bits = VM_PAGE_BITS_ALL;
    }
}

void vm_page_print_page_info()
{
    printf("cnt.v_free_count: %d\n", cnt.v_free_count);
    printf("cnt.v_cache_count: %d\n", cnt.v_cache_count);
    printf("cnt.v_inactive_count: %d\n", cnt.v_inactive_count);
    printf("cnt.v_active_count: %d\n", cnt.v_active_count);
    printf("cnt.v_wire_count: %d\n", cnt.v_wire_count);
    printf("cnt.v_free_reserved: %d\n", cnt.v_free_reserved);
    printf("cnt.v_free_min: %d\n", cnt.v_free_min);
    printf("cnt.v_free_target: %d\n", cnt.v_free_target);
    printf("cnt.v_cache_min: %d\n", cnt.v_cache_min);
    printf("cnt.v_inactive_target: %d\n", cnt.v_inactive_target);
    if (need_phys_contig_mem_pool) {
        printf("vm_phys_contig_count: %d\n", vm_phys_contig_count);
    }
    printf("vm_phys_wired_tlb_page_count: %d\n", vm_phys_wired_tlb_page_count);
}

void vm_page_print_pageq_info()
{
    printf("PQ_FREE:");
    for (int i = 0; i < PQ_NUMCOLORS; i++) {
        printf(" %d", vm_page_queues[PQ_FREE + i].lcnt);
    }
    printf("\n");
    printf("PQ_CACHE:");
    for (int i = 0; i < PQ_NUMCOLORS; i++) {
        printf(" %d", vm_page_queues[PQ_CACHE + i].lcnt);
    }
    printf("\n");
    printf("PQ_ACTIVE: %d, PQ_INACTIVE: %d\n", vm_page_queues[PQ_ACTIVE].lcnt,
           vm_page_queues[PQ_INACTIVE].lcnt);
    if (need_phys_contig_mem_pool) {
        printf("PQ_PHYS_CONTIG: %d\n", vm_page_queues[PQ_PHYS_CONTIG].lcnt);
    }
    printf("PQ_PHYS_WIRED_TLB: %d\n", vm_page_queues[PQ_PHYS_WIRED_TLB].lcnt);
}

void vm_waitpfault()
{
    mtx_lock(&vm_page_queue_mtx);
    if (vm_pages_needed == 0) {
        vm_pages_needed = 1;
        pagedaemon_wakeup();
    }
    msleep(&cnt.v_free_count, &vm_page_queue_mtx, static_cast<int>(PUSER) | PDROP, "pfault", 0);
}

void vm_page_cache(vm_page *m)
{
    mtx_assert(&vm_page_queue_mtx, MA_OWNED);
    if ((m->flags & (PG_BUSY | PG_UNQUEUED)) != 0 || m->busy != 0 || m->hold_count != 0 ||
        m->wire_count != 0) {
        printf("vm_page_cache: attempting to cache busy page\n");
        return;
    }
    if (m->queue != PQ_NONE && m->queue - m->color == PQ_CACHE) {
        return;
    }
    pmap_remove_all(m);
    if (m->dirty_bits != 0) {
        panic("vm_page_cache: caching a dirty page, pindex: %ld",
              static_cast<int32_t>(m->pindex));
    }
    vm_pageq_remove_nowakeup(m);
    vm_pageq_enqueue(PQ_CACHE + m->color, m);
    if (vm_pageout_pages_needed && cnt.v_free_count + cnt.v_cache_count >= cnt.v_pageout_free_min) {
        vm_pageout_pages_needed = 0;
    }
    if (vm_pages_needed && cnt.v_free_count + cnt.v_cache_count >= cnt.v_free_min) {
        vm_pages_needed = 0;
    }
}

namespace {

// Whether nobody but the queues holds the page: the condition for freeing or caching it.
bool page_unused(const vm_page *m)
{
    return m->dirty_bits == 0 && m->hold_count == 0 && m->busy == 0 && m->wire_count == 0 &&
           (m->flags & (PG_BUSY | PG_UNQUEUED)) == 0;
}

} // namespace

namespace {

// Frees or caches a page nobody uses, once no mapping is left to dirty it.
int try_to_let_go(vm_page *m, bool cache)
{
    mtx_assert(&vm_page_queue_mtx, MA_OWNED);
    if (!page_unused(m)) {
        return 0;
    }
    pmap_remove_all(m);
    if (m->dirty_bits != 0) {
        return 0;
    }
    if (cache) {
        vm_page_cache(m);
    } else {
        vm_page_free(m);
    }
    return 1;
}

} // namespace

int vm_page_try_to_free(vm_page *m)
{
    return try_to_let_go(m, false);
}

int vm_page_try_to_cache(vm_page *m)
{
    return try_to_let_go(m, true);
}

int vm_page_sleep_if_busy(vm_page *m, int also_m_busy, const char *wmesg)
{
    mtx_assert(&vm_page_queue_mtx, MA_OWNED);
    if ((m->flags & PG_BUSY) == 0 && (also_m_busy == 0 || m->busy == 0)) {
        return 0;
    }
    vm_object *object = m->object;
    vm_page_flag_set(m, PG_WAITERS | PG_REFD);
    VM_OBJECT_UNLOCK(object);
    msleep(m, &vm_page_queue_mtx, static_cast<int>(PVM) | PDROP, wmesg, 0);
    VM_OBJECT_LOCK(object);
    return 1;
}

void vm_page_cowfault(vm_page *m)
{
    mtx_assert(&vm_page_queue_mtx, MA_OWNED);
    vm_object *object = m->object;
    uint64_t pindex = m->pindex;
    for (;;) {
        pmap_remove_all(m);
        vm_page_remove(m);
        vm_page *mnew = vm_page_alloc(object, pindex, VM_ALLOC_NORMAL);
        if (mnew == nullptr) {
            vm_page_insert(m, object, pindex);
            mtx_unlock(&vm_page_queue_mtx);
            VM_OBJECT_UNLOCK(object);
            vm_wait();
            VM_OBJECT_LOCK(object);
            mtx_lock(&vm_page_queue_mtx);
            continue;
        }
        if (m->cow_count == 0) {
            // Every loan ended while we waited: the page is the object's own again.
            vm_page_free(mnew);
            vm_page_insert(m, object, pindex);
            return;
        }
        pmap_copy_page(m, mnew);
        mnew->valid_bits = VM_PAGE_BITS_ALL;
        vm_page_dirty(mnew);
        vm_page_flag_clear(mnew, PG_BUSY);
        mnew->wire_count = static_cast<uint16_t>(m->wire_count - m->cow_count);
        m->wire_count = static_cast<uint16_t>(m->cow_count);
        return;
    }
}

// Loader tunables.
TUNABLE_INT("vm.boot_pages", &boot_pages);

} // namespace torva
