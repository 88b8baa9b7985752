// Thread and process machine support: the control block at the top of the kernel stack, the
// first context of a new thread, and the hooks of thread exit and swapping.
#include "sys/mips/mips/vm_machdep.h"

#include "hw/cp0.h"
#include "hw/fiber.h"
#include "sys/mips/mips/pcb.h"
#include "sys/sys/errno.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_kern.h"

namespace torva {

// Every interrupt mask bit until interrupt dispatch keeps the mask of the lines in use.
constinit uint32_t idle_mask = 0x0000ff00;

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

// A first kernel context that starts in the trampoline and calls fn(arg, frame).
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
    // The kernel's page table comes with the physical map: until then the entry is made from
    // the page's physical address (cached, dirty, valid, global).
    uint64_t pa = pmap_kextract(va);
    if (pa == 0) {
        return 0;
    }
    return static_cast<uint32_t>((pa >> 12) << 6) | (3u << 3) | 0x4u | 0x2u | 0x1u;
}

void pmap_activate(thread *)
{
    // User address spaces come with the physical map; kernel threads need nothing here.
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
    // No floating-point state is kept in the model's frames beyond the frame itself.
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

} // namespace torva
