// The context switch and the start of a new thread.
//
// Every thread runs on a fiber of its own; switching a CPU from one thread to another suspends
// the running fiber and resumes the new thread's on this CPU's host thread. The fiber keeps the
// callee-saved registers and the stack pointer; the control block keeps what the rest of the
// kernel reads of a switched-out thread: the Status word and the three words a new thread starts
// from.
#include <cstdint>

#include "hw/cp0.h"
#include "hw/cp1.h"
#include "hw/cpu.h"
#include "hw/fiber.h"
#include "hw/user.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/tlb.h"
#include "sys/mips/mips/trap.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

// Kernel stacks: four pages at an even-page boundary; slots 0 and 1 map the running thread's.
constexpr uint32_t KSTACK_PAIR = 2 * 4096;
constexpr uint32_t MAPPED_KERNEL_BASE = 0xc0000000;

// Maps one page pair of the stack in a wired slot, invalidating any other slot that maps it.
void wire_stack_pair(unsigned slot, uint32_t va, uint32_t lo0, uint32_t lo1)
{
    int idx = R4K_TLBProbe(va);
    if (idx >= 0) {
        tlb_record inv{0, tlb_invalid_entryhi(static_cast<unsigned>(idx)), 0, 0};
        R4K_TLBWriteIndexed(static_cast<unsigned>(idx), &inv);
    }
    tlb_record e{0, va, lo0, lo1};
    R4K_TLBWriteIndexed(slot, &e);
}

} // namespace

void mips_cpu_switch(thread *old, thread *newtd)
{
    uint32_t sr = hw::mfc0(hw::CP0_STATUS);
    hw::mtc0(hw::CP0_STATUS, 0);
    if (old != nullptr) {
        old->td_pcb->pcb_context[PCB_REG_SR] = sr;
    }
    pcpu *pc = pcpu_self();
    // The unit holds no thread's state across a switch: a thread that resumes on another CPU
    // finds CU1 clear and takes the unit there afresh from its frame.
    if (old != nullptr && old != newtd && pc->pc_fpcurthread == old) {
        MipsSaveCurFPState(old);
    }
    pc->pc_curthread = newtd;
    pc->pc_curpcb = newtd->td_pcb;

    uint32_t base = newtd->td_kstack;
    if (base >= MAPPED_KERNEL_BASE) {
        if ((base & 0x1000) != 0) {
            panic("USPACE sat on odd page boundary");
        }
        wire_stack_pair(0, base, newtd->td_md.md_upte[0], newtd->td_md.md_upte[1]);
        wire_stack_pair(1, base + KSTACK_PAIR, newtd->td_md.md_upte[2], newtd->td_md.md_upte[3]);
        hw::mtc0(hw::CP0_ENTRYHI, base);
    }
    pmap_activate(newtd);

    if (old == nullptr || old->td_fiber != newtd->td_fiber) {
        hw::fiber_switch(newtd->td_fiber);
    }
    // Back on some CPU as old: its saved Status becomes the CPU's.
    if (old != nullptr) {
        hw::mtc0(hw::CP0_STATUS, static_cast<uint32_t>(old->td_pcb->pcb_context[PCB_REG_SR]));
    }
}

namespace {

// After a fatal trap the dump shows the trapped context.
void savectx_from_exception_trapframe(pcb *p)
{
    const trapframe &tf = exception_trapframe;
    const int64_t *s = &tf.s0;
    for (int i = 0; i < 8; i++) {
        p->pcb_context[PCB_REG_S0 + i] = s[i];
    }
    p->pcb_context[PCB_REG_SP] = tf.sp;
    p->pcb_context[PCB_REG_S8] = tf.s8;
    p->pcb_context[PCB_REG_RA] = tf.ra;
    p->pcb_context[PCB_REG_SR] = tf.sr;
    p->pcb_regs = tf;
}

} // namespace

int savectx(pcb *p)
{
    if (exception_trapframe_set != 0) {
        savectx_from_exception_trapframe(p);
        return 0;
    }
    p->pcb_context[PCB_REG_SR] = hw::mfc0(hw::CP0_STATUS);
    p->pcb_regs.pc = static_cast<int64_t>(reinterpret_cast<uintptr_t>(&savectx));
    return 0;
}

namespace {

int64_t sext_word(uint32_t v)
{
    return static_cast<int64_t>(static_cast<int32_t>(v));
}

// Stores the unit's registers and control/status word in a frame (the word read twice, as the
// unit needs after an operation in flight).
void store_fp(trapframe *tf)
{
    uint32_t fcsr = hw::cfc1(hw::CP1_FCSR);
    fcsr = hw::cfc1(hw::CP1_FCSR);
    tf->fsr = sext_word(fcsr);
    for (unsigned i = 0; i < hw::FPU_REGS; i++) {
        tf->f[i] = sext_word(hw::mfc1(i));
    }
}

void clear_cu1(thread *td)
{
    td->td_frame->sr &= ~static_cast<int64_t>(hw::SR_CU1);
}

// The control/status word as the unit is loaded with it: a cause bit whose exception is enabled
// (and the unimplemented-operation cause, which always traps) would raise the exception at once,
// so those are left clear; the other causes are kept, so that a thread switched away between an
// instruction and its read of the word still finds that instruction's causes.
uint32_t fcsr_to_load(uint32_t fcsr)
{
    constexpr uint32_t CAUSE_UNIMPL = 0x00020000;
    uint32_t enabled_causes = ((fcsr >> 7) & 0x1f) << 12;
    return fcsr & ~(CAUSE_UNIMPL | enabled_causes);
}

} // namespace

void MipsSaveCurFPState(thread *td)
{
    uint32_t saved = hw::mfc0(hw::CP0_STATUS);
    hw::mtc0(hw::CP0_STATUS, hw::SR_CU1);
    PCPU_SET(fpcurthread, nullptr);
    clear_cu1(td);
    store_fp(td->td_frame);
    hw::mtc0(hw::CP0_STATUS, saved);
}

void MipsSwitchFPState(thread *old, trapframe *newframe)
{
    uint32_t saved = hw::mfc0(hw::CP0_STATUS);
    hw::mtc0(hw::CP0_STATUS, hw::SR_CU1);
    if (old != nullptr) {
        store_fp(old->td_frame);
        clear_cu1(old);
    }
    for (unsigned i = 0; i < hw::FPU_REGS; i++) {
        hw::mtc1(i, static_cast<uint32_t>(newframe->f[i]));
    }
    hw::ctc1(hw::CP1_FCSR, fcsr_to_load(static_cast<uint32_t>(newframe->fsr)));
    hw::mtc0(hw::CP0_STATUS, saved);
}

void fork_trampoline(void *arg)
{
    auto *td = static_cast<thread *>(arg);
    pcb *p = td->td_pcb;
    hw::mtc0(hw::CP0_STATUS, static_cast<uint32_t>(p->pcb_context[PCB_REG_SR]));
    auto fn = reinterpret_cast<void (*)(void *, trapframe *)>(p->pcb_context[PCB_REG_S0]);
    auto *fnarg = reinterpret_cast<void *>(p->pcb_context[PCB_REG_S0 + 1]);
    auto *frame = reinterpret_cast<trapframe *>(p->pcb_context[PCB_REG_S0 + 2]);
    fork_exit(fn, fnarg, frame);
    // On to user mode with the thread's own frame, as the return from an exception goes.
    pcb *cur = PCPU_GET(curpcb);
    trapframe *tf = &cur->pcb_regs;
    hw::set_user_tls_word(static_cast<uint32_t>(tf->dummy));
    hw::mtc0(hw::CP0_STATUS, hw::SR_EXL);
    hw::enter_user(reinterpret_cast<int64_t *>(tf));
}

} // namespace torva
