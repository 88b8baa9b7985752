// The glue between processes and virtual memory: the swapper, the address-space work of fork and
// of reaping, threads' kernel stacks, wiring of user buffers and access checks of ranges.
//
// Processes are never swapped out here: the swapper finds nothing to bring in and sleeps, and a
// process found out of memory is a fatal error.
#include "sys/vm/vm_glue.h"

#include <atomic>
#include <cstdint>

#include "sys/kern/subr_param.h"
#include "sys/mips/mips/support.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/resource.h"
#include "sys/sys/resourcevar.h"
#include "sys/sys/sched.h"
#include "sys/sys/sf_buf.h"
#include "sys/sys/shm.h"
#include "sys/sys/sx.h"
#include "sys/sys/systm.h"
#include "sys/sys/unistd.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"
#include "sys/vm/vmspace.h"

namespace torva {

constinit platform_useracc_fn *platform_useracc = nullptr;

namespace {

// Set (under sched_lock) when the swapper should look again instead of sleeping.
constinit int proc0_rescan = 0;

// The page-rounded range of [addr, addr + len) in 64 bits, so that a range that wraps shows.
struct page_span {
    uint64_t start;
    uint64_t end;
};

page_span span_of(uintptr_t addr, size_t len)
{
    uint64_t a = static_cast<uint32_t>(addr);
    return {trunc_page(a), round_page(a + len)};
}

vm_map *current_map()
{
    proc *p = curthread->td_proc;
    return p != nullptr && p->p_vmspace != nullptr ? &p->p_vmspace->vm_map : nullptr;
}

// A process that is in memory or being moved is not the swapper's to bring in.
constexpr int PS_NOT_SWAPPABLE_IN = PS_INMEM | PS_SWAPPINGOUT | PS_SWAPPINGIN;

} // namespace

// ---- access checks and wiring ------------------------------------------------------------------

bool kernacc(uint32_t addr, size_t len, int prot)
{
    uint64_t end = static_cast<uint64_t>(addr) + len;
    if (end > vm_map_max(kernel_map) || end < addr) {
        return false;
    }
    page_span s = span_of(addr, len);
    vm_map_lock_read(kernel_map);
    int ok = vm_map_check_protection(kernel_map, static_cast<uint32_t>(s.start),
                                     static_cast<uint32_t>(s.end), static_cast<uint8_t>(prot));
    vm_map_unlock_read(kernel_map);
    return ok != 0;
}

bool useracc(const void *addr, size_t len, int prot)
{
    if (platform_useracc != nullptr && platform_useracc(addr, len, prot) != 0) {
        return true;
    }
    vm_map *map = current_map();
    if (map == nullptr) {
        return false;
    }
    auto ua = reinterpret_cast<uintptr_t>(addr);
    uint64_t end = static_cast<uint64_t>(ua) + len;
    if (ua > UINT32_MAX || end > vm_map_max(map)) {
        return false;
    }
    page_span s = span_of(ua, len);
    vm_map_lock_read(map);
    int ok = vm_map_check_protection(map, static_cast<uint32_t>(s.start),
                                     static_cast<uint32_t>(s.end), static_cast<uint8_t>(prot));
    vm_map_unlock_read(map);
    return ok != 0;
}

int vslock(void *addr, size_t len)
{
    auto ua = reinterpret_cast<uintptr_t>(addr);
    uint64_t end = static_cast<uint64_t>(ua) + len;
    if (ua > UINT32_MAX || end > UINT32_MAX + uint64_t{1}) {
        return EINVAL;
    }
    page_span s = span_of(ua, len);
    uint64_t npages = (s.end - s.start) / PAGE_SIZE;
    if (npages > static_cast<uint64_t>(vm_page_max_wired)) {
        return ENOMEM;
    }
    proc *p = curthread->td_proc;
    vm_map *map = current_map();
    if (map == nullptr) {
        return EFAULT;
    }
    PROC_LOCK(p);
    uint64_t wired = static_cast<uint64_t>(vm_map_pmap(map)->pm_stats.wired_count);
    rlim_t limit = lim_cur(p, RLIMIT_MEMLOCK);
    PROC_UNLOCK(p);
    if (limit >= 0 && (npages + wired) * PAGE_SIZE > static_cast<uint64_t>(limit)) {
        return ENOMEM;
    }
    // A range that reaches the top of the address space ends at 0 in 32 bits.
    if (s.end > vm_map_max(map)) {
        return EFAULT;
    }
    if (vm_map_wire(map, static_cast<uint32_t>(s.start), static_cast<uint32_t>(s.end),
                    VM_MAP_WIRE_SYSTEM) != VMR_OK) {
        return EFAULT;
    }
    // The kernel reaches wired words with sched_lock held, through the page tables alone: a
    // writable range is touched for writing so that its entries are dirty too.
    if (user_probe(addr, len, true) != 0) {
        (void)user_probe(addr, len, false);
    }
    return 0;
}

void vsunlock(void *addr, size_t len)
{
    vm_map *map = current_map();
    if (map == nullptr) {
        return;
    }
    page_span s = span_of(reinterpret_cast<uintptr_t>(addr), len);
    if (s.end > vm_map_max(map)) {
        s.end = vm_map_max(map);
    }
    vm_map_unwire(map, static_cast<uint32_t>(s.start), static_cast<uint32_t>(s.end),
                  VM_MAP_WIRE_SYSTEM);
}

// ---- the swapper -------------------------------------------------------------------------------

void faultin(proc *p)
{
    if ((p->p_sflag & PS_INMEM) == 0) {
        panic("faultin: proc swapped out with NO_SWAPPING!");
    }
}

void kick_proc0()
{
    thread *td = &thread0;
    if ((td->td_inhibitors & TDI_IWAIT) != 0) {
        td->td_inhibitors &= ~TDI_IWAIT;
        if (td->td_inhibitors == 0) {
            td->td_state = TDS_CAN_RUN;
            setrunqueue(td, SRQ_INTR);
        }
    } else {
        proc0_rescan = 1;
    }
}

namespace {

void clear_rescan()
{
    mtx_lock_spin(&sched_lock);
    proc0_rescan = 0;
    mtx_unlock_spin(&sched_lock);
}

// The process the swapper would bring in first: of those out of memory and not being moved,
// the one whose thread waiting only to come in has waited longest (less its niceness, unless it
// asked to come in).
proc *swapin_candidate()
{
    proc *best = nullptr;
    int best_pri = INT32_MIN;
    sx_slock(&allproc_lock);
    for (proc *p = allproc; p != nullptr; p = p->p_list_next) {
        if ((p->p_sflag & PS_NOT_SWAPPABLE_IN) != 0) {
            continue;
        }
        mtx_lock_spin(&sched_lock);
        for (thread *td = p->p_threads; td != nullptr; td = td->td_plist) {
            if (td->td_inhibitors != TDI_SWAPPED) {
                continue;
            }
            int pri = p->p_swtime + td->td_ksegrp->kg_slptime;
            if ((p->p_sflag & PS_SWAPINREQ) == 0) {
                pri -= p->p_nice * 8;
            }
            if (pri > best_pri) {
                best = p;
                best_pri = pri;
            }
        }
        mtx_unlock_spin(&sched_lock);
    }
    sx_sunlock(&allproc_lock);
    return best;
}

} // namespace

void scheduler(void *)
{
    // Start-up ran under Giant; the swapper keeps nothing locked while it sleeps.
    drop_giant();
    for (;;) {
        if (cnt.v_cache_count + cnt.v_free_count < cnt.v_free_min) {
            vm_wait();
            clear_rescan();
            continue;
        }
        proc *p = swapin_candidate();
        if (p == nullptr) {
            mtx_lock_spin(&sched_lock);
            if (proc0_rescan == 0) {
                thread0.td_inhibitors |= TDI_IWAIT;
                thread0.td_state = TDS_INHIBITED;
                mi_switch(SW_VOL, nullptr);
            }
            proc0_rescan = 0;
            mtx_unlock_spin(&sched_lock);
            continue;
        }
        PROC_LOCK(p);
        mtx_lock_spin(&sched_lock);
        if ((p->p_sflag & PS_NOT_SWAPPABLE_IN) != 0) {
            mtx_unlock_spin(&sched_lock);
            PROC_UNLOCK(p);
            clear_rescan();
            continue;
        }
        p->p_sflag &= ~PS_SWAPINREQ;
        mtx_unlock_spin(&sched_lock);
        faultin(p);
        PROC_UNLOCK(p);
        mtx_lock_spin(&sched_lock);
        p->p_swtime = 0;
        proc0_rescan = 0;
        mtx_unlock_spin(&sched_lock);
    }
}

SYSINIT(scheduler, SI_SUB_RUN_SCHEDULER, SI_ORDER_ANY, scheduler, nullptr);

void vm_init_limits(void *arg)
{
    auto *p = static_cast<proc *>(arg);
    rlimit *rl = p->p_limit->pl_rlimit;
    rl[RLIMIT_STACK].rlim_cur = dflssiz;
    rl[RLIMIT_STACK].rlim_max = maxssiz;
    rl[RLIMIT_DATA].rlim_cur = dfldsiz;
    rl[RLIMIT_DATA].rlim_max = maxdsiz;
    uint32_t free = cnt.v_free_count > 512 ? cnt.v_free_count : 512;
    rl[RLIMIT_RSS].rlim_cur = static_cast<rlim_t>(free) * PAGE_SIZE;
    rl[RLIMIT_RSS].rlim_max = INT64_MAX;
}

SYSINIT(vm_limits, SI_SUB_VM_CONF, SI_ORDER_FIRST, vm_init_limits, &proc0);

// ---- fork and reaping --------------------------------------------------------------------------

void vm_forkproc(thread *td, proc *p2, thread *td2, int flags)
{
    proc *p1 = td->td_proc;
    if ((flags & RFPROC) == 0) {
        // The caller's own address space becomes private unless it is to stay shared.
        if ((flags & RFMEM) == 0 && p1->p_vmspace != nullptr &&
            std::atomic_ref<int32_t>(p1->p_vmspace->vm_refcnt).load() > 1) {
            vmspace_unshare(p1);
        }
        cpu_fork(td, p2, td2, flags);
        return;
    }
    vmspace *vm1 = p1->p_vmspace;
    if ((flags & RFMEM) != 0 && vm1 != nullptr) {
        p2->p_vmspace = vm1;
        std::atomic_ref<int32_t>(vm1->vm_refcnt).fetch_add(1);
    }
    while (cnt.v_cache_count + cnt.v_free_count < cnt.v_free_severe) {
        vm_wait();
    }
    if ((flags & RFMEM) == 0 && vm1 != nullptr) {
        p2->p_vmspace = vmspace_fork(vm1);
        if (vm1->vm_shm != nullptr) {
            shmfork(p1, p2);
        }
    }
    cpu_fork(td, p2, td2, flags);
}

void vm_waitproc(proc *p)
{
    vmspace_exitfree(p);
}

// ---- kernel stacks -----------------------------------------------------------------------------

void vm_thread_new(thread *td, int pages)
{
    if (pages < 2) {
        pages = KSTACK_MIN_PAGES;
    } else if (pages > KSTACK_MAX_PAGES) {
        pages = KSTACK_MAX_PAGES;
    }
    vm_object *ksobj = vm_object_allocate(OBJT_DEFAULT, static_cast<uint64_t>(pages));
    // One page more than the stack, so that the stack can start on an even page.
    uint32_t ks = kmem_alloc_nofault(kernel_map, static_cast<uint32_t>(pages + 1) * PAGE_SIZE);
    if (ks == 0) {
        panic("vm_thread_new: kstack allocation failed");
    }
    if ((ks & PAGE_SIZE) == 0) {
        kmem_free(kernel_map, ks + static_cast<uint32_t>(pages) * PAGE_SIZE, PAGE_SIZE);
    } else {
        kmem_free(kernel_map, ks, PAGE_SIZE);
        ks += PAGE_SIZE;
    }
    td->td_kstack_obj = ksobj;
    td->td_kstack = ks;
    td->td_kstack_pages = pages;
    vm_page *ma[KSTACK_MAX_PAGES];
    VM_OBJECT_LOCK(ksobj);
    for (int i = 0; i < pages; i++) {
        vm_page *m =
            vm_page_grab(ksobj, static_cast<uint64_t>(i),
                         VM_ALLOC_NORMAL | VM_ALLOC_RETRY | VM_ALLOC_WIRED | VM_ALLOC_NOBUSY);
        ma[i] = m;
        m->valid_bits = VM_PAGE_BITS_ALL;
    }
    VM_OBJECT_UNLOCK(ksobj);
    pmap_qenter(ks, ma, pages);
}

void vm_thread_dispose(thread *td)
{
    int pages = td->td_kstack_pages;
    vm_object *ksobj = td->td_kstack_obj;
    uint32_t ks = td->td_kstack;
    pmap_qremove(ks, pages);
    VM_OBJECT_LOCK(ksobj);
    for (int i = 0; i < pages; i++) {
        vm_page *m = vm_page_lookup(ksobj, static_cast<uint64_t>(i));
        if (m == nullptr) {
            panic("vm_thread_dispose: kstack already missing?");
        }
        mtx_lock(&vm_page_queue_mtx);
        vm_page_unwire(m, 0);
        vm_page_free(m);
        mtx_unlock(&vm_page_queue_mtx);
    }
    VM_OBJECT_UNLOCK(ksobj);
    vm_object_deallocate(ksobj);
    kmem_free(kernel_map, ks, static_cast<uint32_t>(pages) * PAGE_SIZE);
    td->td_kstack_obj = nullptr;
    td->td_kstack = 0;
    td->td_kstack_pages = 0;
}

void vm_thread_new_altkstack(thread *td, int pages)
{
    td->td_altkstack = td->td_kstack;
    td->td_altkstack_obj = td->td_kstack_obj;
    td->td_altkstack_pages = td->td_kstack_pages;
    vm_thread_new(td, pages);
}

void vm_thread_dispose_altkstack(thread *td)
{
    vm_thread_dispose(td);
    td->td_kstack = td->td_altkstack;
    td->td_kstack_obj = td->td_altkstack_obj;
    td->td_kstack_pages = td->td_altkstack_pages;
    td->td_altkstack = 0;
    td->td_altkstack_obj = nullptr;
    td->td_altkstack_pages = 0;
}

void vm_thread_swapout(thread *td)
{
    cpu_thread_swapout(td);
    int pages = td->td_kstack_pages;
    vm_object *ksobj = td->td_kstack_obj;
    pmap_qremove(td->td_kstack, pages);
    VM_OBJECT_LOCK(ksobj);
    for (int i = 0; i < pages; i++) {
        vm_page *m = vm_page_lookup(ksobj, static_cast<uint64_t>(i));
        if (m == nullptr) {
            panic("vm_thread_swapout: kstack already missing?");
        }
        mtx_lock(&vm_page_queue_mtx);
        vm_page_dirty(m);
        vm_page_unwire(m, 0);
        mtx_unlock(&vm_page_queue_mtx);
    }
    VM_OBJECT_UNLOCK(ksobj);
}

void vm_thread_swapin(thread *td)
{
    int pages = td->td_kstack_pages;
    vm_object *ksobj = td->td_kstack_obj;
    vm_page *ma[KSTACK_MAX_PAGES];
    VM_OBJECT_LOCK(ksobj);
    for (int i = 0; i < pages; i++) {
        vm_page *m = vm_page_grab(ksobj, static_cast<uint64_t>(i), VM_ALLOC_RETRY);
        if (m->valid_bits != VM_PAGE_BITS_ALL) {
            int rv = vm_pager_get_pages(ksobj, &m, 1, 0);
            if (rv != VM_PAGER_OK) {
                panic("vm_thread_swapin: cannot get kstack for proc: %d", td->td_proc->p_pid);
            }
            m = vm_page_lookup(ksobj, static_cast<uint64_t>(i));
            vm_page_zero_invalid(m, 1);
        }
        ma[i] = m;
        mtx_lock(&vm_page_queue_mtx);
        vm_page_wire(m);
        vm_page_wakeup(m);
        mtx_unlock(&vm_page_queue_mtx);
    }
    VM_OBJECT_UNLOCK(ksobj);
    pmap_qenter(td->td_kstack, ma, pages);
    cpu_thread_swapin(td);
}

// ---- pages of executables ----------------------------------------------------------------------

sf_buf *vm_imgact_map_page(vm_object *object, uint64_t offset)
{
    uint64_t pindex = offset / PAGE_SIZE;
    VM_OBJECT_LOCK(object);
    vm_page *m = vm_page_grab(object, pindex, VM_ALLOC_RETRY);
    int rv = VM_PAGER_OK;
    if (m->valid_bits != VM_PAGE_BITS_ALL) {
        rv = vm_pager_get_pages(object, &m, 1, 0);
        m = vm_page_lookup(object, pindex);
        if (m != nullptr && rv == VM_PAGER_OK) {
            vm_page_zero_invalid(m, 1);
        }
    }
    if (m == nullptr || m->valid_bits == 0 || rv != VM_PAGER_OK) {
        if (m != nullptr) {
            mtx_lock(&vm_page_queue_mtx);
            vm_page_wakeup(m);
            vm_page_free(m);
            mtx_unlock(&vm_page_queue_mtx);
        }
        VM_OBJECT_UNLOCK(object);
        return nullptr;
    }
    mtx_lock(&vm_page_queue_mtx);
    vm_page_hold(m);
    vm_page_wakeup(m);
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(object);
    curthread->td_pinned++;
    return sf_buf_alloc(m, SFB_CPUPRIVATE);
}

void vm_imgact_unmap_page(sf_buf *sf)
{
    vm_page *m = sf_buf_page(sf);
    sf_buf_free(sf);
    curthread->td_pinned--;
    mtx_lock(&vm_page_queue_mtx);
    vm_page_unhold(m);
    mtx_unlock(&vm_page_queue_mtx);
}

} // namespace torva
