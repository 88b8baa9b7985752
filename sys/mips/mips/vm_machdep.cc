// Thread and process machine support: the control block at the top of the kernel stack, the
// first context of a new thread, and the hooks of thread exit and swapping.
#include "sys/mips/mips/vm_machdep.h"

#include "hw/cp0.h"
#include "hw/fiber.h"
#include "sys/mips/mips/cpufunc.h"
#include "sys/kern/subr_param.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/pmap.h"
#include "sys/sys/errno.h"
#include "sys/sys/kenv.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sf_buf.h"
#include "sys/sys/synch.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/uio.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"

namespace torva {

// The lines in use add their mask bits as they start: the IPI line (multiprocessor start) and
// the timer line (the clocks).
constinit uint32_t idle_mask = 0;

namespace {

constexpr uint32_t MAPPED_KERNEL_BASE = 0xc0000000;
constexpr uint32_t PTE_LOW_BITS = 0x3fffffff;

// The control block's place at the top of the stack.
pcb *pcb_place(thread *td)
{
    if (td->td_kstack == 0) {
        // A thread on a boot stack keeps the control block it was given.
        return td->td_pcb;
    }
    uint32_t top = td->td_kstack + static_cast<uint32_t>(td->td_kstack_pages) * 4096;
    uint32_t at = (top - static_cast<uint32_t>(sizeof(pcb))) & ~7u;
    return static_cast<pcb *>(kva_ptr(at));
}

// Reads the stack's page-table entries; false when a page has none.
bool read_stack_ptes(thread *td)
{
    if (td->td_kstack < MAPPED_KERNEL_BASE) {
        return true;
    }
    for (int i = 0; i < KSTACK_PAGES; i++) {
        uint32_t pte = kernel_pte(td->td_kstack + static_cast<uint32_t>(i) * 4096);
        if (pte == 0) {
            return false;
        }
        td->td_md.md_upte[i] = pte & PTE_LOW_BITS;
    }
    return true;
}

// The first function of a new thread's context: fork_return on the thread.
void fork_return_entry(void *td, trapframe *frame)
{
    fork_return(static_cast<thread *>(td), frame);
}

// A first kernel context that starts in the trampoline and calls fork_return(td, frame), unless
// cpu_set_fork_handler names another function.
void first_context(thread *td, uint32_t sr)
{
    pcb *p = td->td_pcb;
    for (int64_t &w : p->pcb_context) {
        w = 0;
    }
    p->pcb_context[PCB_REG_RA] =
        static_cast<int64_t>(reinterpret_cast<uintptr_t>(&fork_trampoline));
    // A thread on a boot stack has no stack pointer to record here.
    if (td->td_kstack != 0) {
        p->pcb_context[PCB_REG_SP] = static_cast<int64_t>((ptr_kva(p) & ~7u) - CALLFRAME_BYTES);
    }
    p->pcb_context[PCB_REG_S0] =
        static_cast<int64_t>(reinterpret_cast<uintptr_t>(&fork_return_entry));
    p->pcb_context[PCB_REG_S0 + 1] = static_cast<int64_t>(reinterpret_cast<uintptr_t>(td));
    p->pcb_context[PCB_REG_S0 + 2] =
        static_cast<int64_t>(reinterpret_cast<uintptr_t>(td->td_frame));
    p->pcb_context[PCB_REG_SR] = sr;
    // It starts holding the scheduler lock; releasing it enables interrupts.
    td->td_md.md_spinlock_count = 1;
    td->td_md.md_saved_intr = static_cast<int>(hw::SR_IE);
    td->td_critnest = 1;
    if (td->td_fiber == nullptr) {
        td->td_fiber = hw::fiber_create(&fork_trampoline, td, td->td_proc->p_comm);
        if (td->td_fiber == nullptr) {
            panic("cpu_fork: no fiber");
        }
    }
}

} // namespace

uint32_t kernel_pte(uint32_t va)
{
    uint32_t *pte = pmap_pte(kernel_pmap, va);
    if (pte == nullptr || (*pte & PTE_V) == 0) {
        return 0;
    }
    return *pte;
}

int is_physical_memory(uint64_t pa)
{
    // The I/O hole between 256 MB and the memory above 512 MB.
    if (pa >= 0x10000000 && pa < octeon_dram_above_512_start) {
        return 0;
    }
    if (pa >= octeon_dram_second_256_start && pa <= octeon_dram_second_256_end) {
        pa -= octeon_dram_second_256_shift;
    }
    return pa < sdram_addr_end ? 1 : 0;
}

int is_cacheable_mem(uint64_t pa)
{
    // The boot flash window is cached too.
    if (pa >= 0x1fc00000 && pa <= 0x1fcfffff) {
        return 1;
    }
    return is_physical_memory(pa);
}

void cpu_thread_setup(thread *td)
{
    pcb *p = pcb_place(td);
    td->td_pcb = p;
    td->td_frame = &p->pcb_regs;
    p->pcb_watch_flag = 0;
    p->pcb_context[PCB_REG_GP] = 0;
    td->td_md.md_flags = 0;
    if (!read_stack_ptes(td)) {
        panic("cpu_thread_swapin: invalid segmap");
    }
}

void cpu_fork(thread *td1, proc *, thread *td2, int flags)
{
    if ((flags & RFPROC) == 0) {
        return;
    }
    // The parent's floating-point state goes to its frame first, so that the child's copy
    // has it.
    uint32_t s = disableintr();
    if (PCPU_GET(fpcurthread) == td1) {
        MipsSaveCurFPState(td1);
    }
    restoreintr(s);
    pcb *p2 = pcb_place(td2);
    if (td1->td_pcb != nullptr) {
        __builtin_memcpy(static_cast<void *>(p2), td1->td_pcb, sizeof(pcb));
    }
    td2->td_pcb = p2;
    td2->td_frame = &p2->pcb_regs;
    td2->td_md.md_flags = td1->td_md.md_flags & MDTD_FPUSED;
    td2->td_frame->v0 = 0;
    td2->td_frame->a3 = 0;
    td2->td_frame->v1 = 1;
    if (!read_stack_ptes(td2)) {
        panic("cpu_fork: no page table entry for kstack.");
    }
    first_context(td2, FORK_KERNEL_SR);
}

void cpu_set_fork_handler(thread *td, void (*func)(void *, trapframe *), void *arg)
{
    td->td_pcb->pcb_context[PCB_REG_S0] = static_cast<int64_t>(reinterpret_cast<uintptr_t>(func));
    td->td_pcb->pcb_context[PCB_REG_S0 + 1] =
        static_cast<int64_t>(reinterpret_cast<uintptr_t>(arg));
}

void cpu_set_upcall(thread *td, thread *from)
{
    __builtin_memcpy(static_cast<void *>(td->td_pcb), from->td_pcb, sizeof(pcb));
    td->td_frame = &td->td_pcb->pcb_regs;
    first_context(td, UPCALL_KERNEL_SR | idle_mask);
}

void cpu_set_upcall_kse(thread *td, uint32_t entry, uint32_t arg, uint32_t stack_base,
                        uint32_t stack_size)
{
    trapframe *tf = td->td_frame;
    *tf = trapframe{};
    int64_t pc = static_cast<int32_t>(entry);
    tf->pc = pc;
    tf->t9 = pc;
    tf->a0 = static_cast<int32_t>(arg);
    tf->sp = static_cast<int32_t>(((stack_base + stack_size) & ~7u) - CALLFRAME_BYTES);
    // User code never gets coprocessor 0.
    tf->sr = static_cast<int32_t>((USER_SR | (idle_mask & hw::SR_INT_MASK)) & ~hw::SR_CU0);
}

void exec_setregs(thread *td, uint32_t entry, uint32_t stack, uint32_t ps_strings)
{
    trapframe *tf = td->td_frame;
    *tf = trapframe{};
    tf->sp = static_cast<int32_t>(stack & ~7u);
    int64_t pc = static_cast<int32_t>(entry & ~3u);
    tf->pc = pc;
    tf->t9 = pc;
    // User code never gets coprocessor 0.
    tf->sr = static_cast<int32_t>((USER_SR | (idle_mask & hw::SR_INT_MASK)) & ~hw::SR_CU0);
    tf->a0 = static_cast<int32_t>(stack);
    tf->a3 = static_cast<int32_t>(ps_strings);
    td->td_md.md_flags &= ~MDTD_FPUSED;
    td->td_md.md_ss_addr = 0;
    if (PCPU_GET(fpcurthread) == td) {
        PCPU_SET(fpcurthread, nullptr);
    }
    pcb *p = td->td_pcb;
    if ((p->pcb_watch_flag & PCB_WATCH_ARMED) != 0) {
        p->pcb_watchlo = 0;
        p->pcb_watchhi = 0;
        if (td == curthread) {
            hw::dmtc0(hw::CP0_WATCHLO, 1, 0);
            hw::mtc0(hw::CP0_WATCHHI, 1, 0);
        }
        p->pcb_watch_flag &= ~PCB_WATCH_ARMED;
    }
}

int cpu_set_user_tls(thread *td, int32_t tls)
{
    if (tls < 0) {
        return EINVAL;
    }
    td->td_frame->dummy = tls;
    return 0;
}

void cpu_thread_swapin(thread *td)
{
    if (!read_stack_ptes(td)) {
        panic("cpu_thread_swapin: no page table entry for kstack.");
    }
}

void cpu_thread_exit(thread *td)
{
    pcpu_access([td](pcpu *pc) {
        if (pc->pc_fpcurthread == td) {
            pc->pc_fpcurthread = nullptr;
        }
        return 0;
    });
    if ((td->td_pcb->pcb_watch_flag & PCB_WATCH_ARMED) != 0) {
        td->td_pcb->pcb_watchlo = 0;
        td->td_pcb->pcb_watchhi = 0;
        td->td_pcb->pcb_watch_flag &= ~PCB_WATCH_ARMED;
        hw::mtc0(hw::CP0_WATCHLO, 1, 0);
        hw::mtc0(hw::CP0_WATCHHI, 1, 0);
    }
}

void cpu_exit(thread *) {}
void cpu_thread_clean(thread *) {}
void cpu_thread_swapout(thread *) {}
void swi_vm(void *) {}

void cpu_switch(thread *old, thread *newtd)
{
    mips_cpu_switch(old, newtd);
}

void cpu_throw(thread *old, thread *newtd)
{
    cpu_switch(old, newtd);
    panic("cpu_throw() didn't");
}

uint64_t kvtop(uint32_t va)
{
    uint64_t pa = pmap_kextract(va);
    if (pa == 0) {
        panic("kvtop: zero page frame");
    }
    return pa;
}

// ---- send-file buffers ------------------------------------------------------------------------

constinit int nsfbufs = 0;
constinit int nsfbufsused = 0;
constinit int nsfbufspeak = 0;

SYSCTL_DECL(_kern_ipc);
SYSCTL_INT(_kern_ipc, OID_AUTO, nsfbufs, CTLFLAG_RD | CTLFLAG_TUN, &nsfbufs, 0,
           "Maximum number of sendfile(2) sf_bufs available");
SYSCTL_INT(_kern_ipc, OID_AUTO, nsfbufsused, CTLFLAG_RD, &nsfbufsused, 0,
           "Number of sendfile(2) sf_bufs in use");
SYSCTL_INT(_kern_ipc, OID_AUTO, nsfbufspeak, CTLFLAG_RD, &nsfbufspeak, 0,
           "Number of sendfile(2) sf_bufs at peak usage");

namespace {

struct sf_free_list {
    sf_buf *first;
    sf_buf **last;
};

constinit sf_buf **sf_buf_active = nullptr; // hash chains by page index
constinit uint32_t sf_buf_hashmask = 0;
constinit sf_free_list sf_buf_freelist = {};
constinit int sf_buf_alloc_want = 0; // waiters for a free buffer
constinit mtx sf_buf_lock = {};
constinit sf_buf *sf_bufs = nullptr;

uint32_t sf_hash(const vm_page *m)
{
    return static_cast<uint32_t>(m - vm_page_array) & sf_buf_hashmask;
}

void free_append(sf_buf *sf)
{
    sf->free_next = nullptr;
    sf->free_prev = sf_buf_freelist.last;
    *sf_buf_freelist.last = sf;
    sf_buf_freelist.last = &sf->free_next;
}

void free_remove(sf_buf *sf)
{
    if (sf->free_next != nullptr) {
        sf->free_next->free_prev = sf->free_prev;
    } else {
        sf_buf_freelist.last = sf->free_prev;
    }
    *sf->free_prev = sf->free_next;
}

void hash_remove(sf_buf *sf)
{
    if (sf->hash_next != nullptr) {
        sf->hash_next->hash_prev = sf->hash_prev;
    }
    *sf->hash_prev = sf->hash_next;
}

void hash_insert(sf_buf *sf)
{
    sf_buf **head = &sf_buf_active[sf_hash(sf->m)];
    sf->hash_next = *head;
    if (*head != nullptr) {
        (*head)->hash_prev = &sf->hash_next;
    }
    sf->hash_prev = head;
    *head = sf;
}

void count_used()
{
    nsfbufsused++;
    if (nsfbufsused > nsfbufspeak) {
        nsfbufspeak = nsfbufsused;
    }
}

} // namespace

void sf_buf_init(void *)
{
    if (kernel_map == nullptr) {
        // The VM stayed down (no memory described): nothing maps pages.
        return;
    }
    nsfbufs = 512 + 16 * maxusers;
    getenv_int("kern.ipc.nsfbufs", &nsfbufs);
    uint32_t chains = 1;
    while (chains * 2 <= static_cast<uint32_t>(nsfbufs)) {
        chains *= 2;
    }
    sf_buf_hashmask = chains - 1;
    uint32_t base = kmem_alloc_nofault(kernel_map, static_cast<uint32_t>(nsfbufs) * PAGE_SIZE);
    if (base == 0) {
        panic("sf_buf_init: no kernel address space for %d send-file buffers", nsfbufs);
    }
    sf_bufs = static_cast<sf_buf *>(
        malloc(static_cast<unsigned long>(nsfbufs) * sizeof(sf_buf), M_TEMP, M_NOWAIT | M_ZERO));
    sf_buf_active = static_cast<sf_buf **>(
        malloc(chains * sizeof(sf_buf *), M_TEMP, M_NOWAIT | M_ZERO));
    if (sf_bufs == nullptr || sf_buf_active == nullptr) {
        panic("sf_buf_init: no memory for %d send-file buffers", nsfbufs);
    }
    sf_buf_freelist.first = nullptr;
    sf_buf_freelist.last = &sf_buf_freelist.first;
    for (int i = 0; i < nsfbufs; i++) {
        sf_bufs[i].kva = base + static_cast<uint32_t>(i) * PAGE_SIZE;
        free_append(&sf_bufs[i]);
    }
    sf_buf_alloc_want = 0;
    nsfbufsused = 0;
    nsfbufspeak = 0;
    mtx_init(&sf_buf_lock, "sf_buf", nullptr, MTX_DEF);
}
SYSINIT(sock_sf, SI_SUB_MBUF, SI_ORDER_ANY, sf_buf_init, nullptr);

sf_buf *sf_buf_alloc(vm_page *m, int flags)
{
    mtx_lock(&sf_buf_lock);
    for (sf_buf *sf = sf_buf_active[sf_hash(m)]; sf != nullptr; sf = sf->hash_next) {
        if (sf->m == m) {
            if (sf->ref_count++ == 0) {
                free_remove(sf);
                count_used();
            }
            mtx_unlock(&sf_buf_lock);
            return sf;
        }
    }
    while (sf_buf_freelist.first == nullptr) {
        if ((flags & SFB_NOWAIT) != 0) {
            mtx_unlock(&sf_buf_lock);
            return nullptr;
        }
        sf_buf_alloc_want++;
        int error = msleep(&sf_buf_freelist, &sf_buf_lock,
                           PVM | ((flags & SFB_CATCH) != 0 ? PCATCH : 0), "sfbufa", 0);
        sf_buf_alloc_want--;
        if (error != 0) {
            mtx_unlock(&sf_buf_lock);
            return nullptr;
        }
    }
    sf_buf *sf = sf_buf_freelist.first;
    free_remove(sf);
    if (sf->m != nullptr) {
        hash_remove(sf);
    }
    sf->m = m;
    sf->ref_count = 1;
    hash_insert(sf);
    count_used();
    pmap_qenter(sf->kva, &sf->m, 1);
    mtx_unlock(&sf_buf_lock);
    return sf;
}

void sf_buf_free(sf_buf *sf)
{
    mtx_lock(&sf_buf_lock);
    if (--sf->ref_count == 0) {
        free_append(sf);
        nsfbufsused--;
        if (sf_buf_alloc_want > 0) {
            wakeup_one(&sf_buf_freelist);
        }
    }
    mtx_unlock(&sf_buf_lock);
}

int uiomove_fromphys(vm_page **ma, uint32_t offset, int n, uio *uio)
{
    thread *td = curthread;
    int error = 0;
    while (n > 0 && uio->uio_resid > 0) {
        iovec *iov = uio->uio_segs;
        if (iov->iov_len == 0) {
            uio->uio_segs++;
            uio->uio_nsegs--;
            continue;
        }
        uint32_t page_offset = offset & PAGE_MASK;
        size_t cnt = PAGE_SIZE - page_offset;
        if (cnt > iov->iov_len) {
            cnt = iov->iov_len;
        }
        if (cnt > static_cast<size_t>(n)) {
            cnt = static_cast<size_t>(n);
        }
        critical_enter();
        td->td_pinned++;
        critical_exit();
        sf_buf *sf = sf_buf_alloc(ma[offset >> PAGE_SHIFT], 0);
        auto *cp = static_cast<uint8_t *>(kva_ptr(sf_buf_kva(sf) + page_offset));
        switch (uio->uio_space) {
        case UIO_USERSPACE:
            error = uio->uio_dir == UIO_READ ? copyout(cp, iov->iov_base, cnt)
                                             : copyin(iov->iov_base, cp, cnt);
            break;
        case UIO_SYSSPACE:
            if (uio->uio_dir == UIO_READ) {
                __builtin_memmove(iov->iov_base, cp, cnt);
            } else {
                __builtin_memmove(cp, iov->iov_base, cnt);
            }
            break;
        default:
            break;
        }
        sf_buf_free(sf);
        critical_enter();
        td->td_pinned--;
        critical_exit();
        if (error != 0) {
            break;
        }
        iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + cnt;
        iov->iov_len -= cnt;
        uio->uio_resid -= static_cast<int32_t>(cnt);
        uio->uio_offset += static_cast<int64_t>(cnt);
        offset += static_cast<uint32_t>(cnt);
        n -= static_cast<int>(cnt);
    }
    return error;
}

// ---- clearing memory ---------------------------------------------------------------------------

void fips_clear_memory()
{
    printf("cleaning paged memory\n");
    for (uint32_t i = 0; i < vm_page_array_size; i++) {
        vm_page *m = &vm_page_array[i];
        if (m->pa / PAGE_SIZE >= Maxmem) {
            break;
        }
        if (need_wired_tlb_page_pool != 0) {
            critical_enter();
            curthread->td_pinned++;
            critical_exit();
            sysmaps *sm = &sysmaps_pcpu[PCPU_GET(cpuid)];
            mtx_lock(&sm->lock);
            __builtin_memset(kva_ptr(pmap_map_fpage(m->pa, &sm->fp[0], 0)), 0, PAGE_SIZE);
            pmap_unmap_fpage(m->pa, &sm->fp[0]);
            mtx_unlock(&sm->lock);
            critical_enter();
            curthread->td_pinned--;
            critical_exit();
        } else {
            __builtin_memset(kva_ptr(0x80000000u | static_cast<uint32_t>(m->pa)), 0, PAGE_SIZE);
        }
    }
    printf("done\n");
    // No process holds a big-TLB area: there are no slots to clean.
    printf("cleaning btlb memory\n");
    printf("done\n");
}

} // namespace torva
