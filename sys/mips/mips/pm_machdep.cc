// The machine half of signals, user contexts and register sets.
//
// A thread's frame keeps every register as a 64-bit word; user programs are 32-bit, so what goes
// out to user memory is the low halves and what comes back is sign-extended. The Status word is
// never taken from user memory or a register set: a context or register set can only name the
// registers user code may set itself.
#include "sys/mips/mips/pm_machdep.h"

#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/errno.h"
#include "sys/sys/imgact.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

namespace torva {

// addiu a0, sp, 16; addiu v0, zero, 417 (sigreturn); syscall; break.
constinit const uint8_t sigcode[16] = {
    0x27, 0xa4, 0x00, 0x10, 0x24, 0x02, 0x01, 0xa1, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x0d,
};
constinit const int szsigcode = sizeof(sigcode);

namespace {

// The three lines of a refused sigreturn: at most once a second, since any process can ask for
// them at will.
constinit timeval sigreturn_last{};
constexpr timeval SIGRETURN_LOG_INTERVAL = {1, 0};

constexpr int FP_WORDS = 33; // the floating-point registers and the control/status word

uint32_t lo32(int64_t v)
{
    return static_cast<uint32_t>(v);
}

int64_t sext(uint32_t v)
{
    return static_cast<int64_t>(static_cast<int32_t>(v));
}

// The frame's general registers 0 to 31, in order.
int64_t *gpr(trapframe *tf)
{
    return reinterpret_cast<int64_t *>(tf);
}

// The floating-point words of the frame: f0 to f31, then the control/status word.
int64_t &fpword(trapframe *tf, int i)
{
    return i < 32 ? tf->f[i] : tf->fsr;
}

// Makes the thread's frame hold its floating-point state: saved from the unit when this CPU
// holds it.
void save_fp_if_owner(thread *td)
{
    if (PCPU_GET(fpcurthread) == td) {
        MipsSaveCurFPState(td);
    }
}

void *uptr(uint32_t va)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(va));
}

} // namespace

void sendsig(uint32_t catcher, int sig, const sigset_t *mask, uint32_t code)
{
    thread *td = curthread;
    proc *p = td->td_proc;
    sigacts *ps = p->p_sigacts;
    trapframe *regs = td->td_frame;
    int oonstack = sigonstack(lo32(regs->sp));

    sigframe sf{};
    sf.sf_uc.uc_sigmask = sigset_to_user(*mask);
    sf.sf_uc.uc_stack.sp = td->td_sigstk.ss_sp;
    sf.sf_uc.uc_stack.size = td->td_sigstk.ss_size;
    sf.sf_uc.uc_stack.flags = static_cast<uint32_t>(td->td_sigstk.ss_flags);
    mcontext_t &mc = sf.sf_uc.uc_mcontext;
    mc.mc_onstack = oonstack != 0 ? 1 : 0;
    mc.mc_pc = lo32(regs->pc);
    mc.mc_mullo = lo32(regs->mullo);
    mc.mc_mulhi = lo32(regs->mulhi);
    mc.mc_badvaddr = lo32(regs->badvaddr);
    mc.mc_len = MCONTEXT_LEN;
    mc.mc_regs[0] = UCONTEXT_MAGIC;
    for (int i = 1; i < 32; i++) {
        mc.mc_regs[i] = lo32(gpr(regs)[i]);
    }
    if ((td->td_md.md_flags & MDTD_FPUSED) != 0) {
        save_fp_if_owner(td);
        for (int i = 0; i < FP_WORDS; i++) {
            mc.mc_fpregs[i] = lo32(fpword(regs, i));
        }
        mc.mc_fpused = 1;
    }

    uint32_t stack = lo32(regs->sp);
    if ((td->td_pflags & TDP_ALTSTACK) != 0 && oonstack == 0 &&
        SIGISMEMBER(ps->ps_sigonstack, sig)) {
        stack = td->td_sigstk.ss_sp + td->td_sigstk.ss_size;
    }
    uint32_t sfp = (stack - static_cast<uint32_t>(sizeof(sigframe))) & ~7u;

    regs->a0 = sig;
    regs->a2 = sext(sfp + SIGFRAME_UC);
    if (SIGISMEMBER(ps->ps_siginfo, sig)) {
        regs->a1 = sext(sfp + SIGFRAME_SI);
        sf.sf_si.signo = static_cast<uint32_t>(sig);
        sf.sf_si.code = code;
        sf.sf_si.addr = lo32(regs->badvaddr);
    } else {
        regs->a1 = sext(code);
        regs->a3 = regs->badvaddr;
    }

    mtx_unlock(&ps->ps_mtx);
    PROC_UNLOCK(p);
    if (copyout(&sf, uptr(sfp), sizeof(sf)) != 0) {
        // The frame cannot be written: nothing can run the handler.
        PROC_LOCK(p);
        sigexit(td, SIGILL);
    }
    regs->pc = sext(catcher);
    regs->t9 = sext(catcher);
    regs->sp = sext(sfp);
    regs->ra = sext(SIGCODE_TOP - static_cast<uint32_t>(szsigcode));
    PROC_LOCK(p);
    mtx_lock(&ps->ps_mtx);
}

int sigreturn(thread *td, const sigreturn_args *uap)
{
    // The user context and the 20 bytes after it in the frame.
    struct {
        ucontext_t uc;
        uint8_t pad[UCONTEXT_COPY_LEN - sizeof(ucontext_t)];
    } in{};
    static_assert(sizeof(in) == UCONTEXT_COPY_LEN);
    int error = copyin(uap->sigcntxp, &in, UCONTEXT_COPY_LEN);
    if (error != 0) {
        return error;
    }
    const mcontext_t &mc = in.uc.uc_mcontext;
    trapframe *regs = td->td_frame;
    if (mc.mc_regs[0] != UCONTEXT_MAGIC) {
        if (ratecheck(&sigreturn_last, &SIGRETURN_LOG_INTERVAL) != 0) {
            printf("sigreturn: pid %d, ucp %x\n", td->td_proc->p_pid,
                   static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uap->sigcntxp)));
            printf("  old sp %x ra %x pc %x\n", lo32(regs->sp), lo32(regs->ra), lo32(regs->pc));
            printf("  new sp %x ra %x pc %x z %x\n", mc.mc_regs[29].get(), mc.mc_regs[31].get(),
                   mc.mc_pc.get(), mc.mc_regs[0].get());
        }
        return EINVAL;
    }
    for (int i = 1; i < 32; i++) {
        gpr(regs)[i] = sext(mc.mc_regs[i]);
    }
    if (mc.mc_fpused != 0) {
        for (int i = 0; i < FP_WORDS; i++) {
            fpword(regs, i) = sext(mc.mc_fpregs[i]);
        }
    }
    regs->pc = sext(mc.mc_pc);
    regs->mullo = sext(mc.mc_mullo);
    regs->mulhi = sext(mc.mc_mulhi);
    regs->badvaddr = sext(mc.mc_badvaddr);

    proc *p = td->td_proc;
    PROC_LOCK(p);
    td->td_sigmask = sigset_from_user(in.uc.uc_sigmask);
    SIG_CANTMASK(td->td_sigmask);
    signotify(td);
    PROC_UNLOCK(p);
    return EJUSTRETURN;
}

int get_mcontext(thread *td, mcontext_t *mc, int flags)
{
    (void)flags;
    trapframe *regs = td->td_frame;
    *mc = mcontext_t{};
    proc *p = td->td_proc;
    PROC_LOCK(p);
    mc->mc_onstack = sigonstack(lo32(regs->sp)) != 0 ? 1 : 0;
    PROC_UNLOCK(p);
    for (int i = 0; i < 32; i++) {
        mc->mc_regs[i] = lo32(gpr(regs)[i]);
    }
    mc->mc_fpused = static_cast<uint32_t>(td->td_md.md_flags & MDTD_FPUSED);
    if (mc->mc_fpused != 0) {
        for (int i = 0; i < FP_WORDS; i++) {
            mc->mc_fpregs[i] = lo32(fpword(regs, i));
        }
    }
    mc->mc_pc = lo32(regs->pc);
    mc->mc_mullo = lo32(regs->mullo);
    mc->mc_mulhi = lo32(regs->mulhi);
    mc->mc_badvaddr = lo32(regs->badvaddr);
    mc->mc_len = MCONTEXT_LEN;
    return 0;
}

int set_mcontext(thread *td, const mcontext_t *mc)
{
    if (mc->mc_len != MCONTEXT_LEN) {
        return EINVAL;
    }
    trapframe *regs = td->td_frame;
    // The zero register stays zero, whatever the context's slot 0 holds (the magic, for one).
    for (int i = 1; i < 32; i++) {
        gpr(regs)[i] = sext(mc->mc_regs[i]);
    }
    td->td_md.md_flags = (td->td_md.md_flags & ~MDTD_FPUSED) |
                         static_cast<int>(mc->mc_fpused & MDTD_FPUSED);
    if ((mc->mc_fpused & MDTD_FPUSED) != 0) {
        for (int i = 0; i < FP_WORDS; i++) {
            fpword(regs, i) = sext(mc->mc_fpregs[i]);
        }
    }
    regs->v0 = 0;
    regs->a3 = 0;
    regs->pc = sext(mc->mc_pc);
    regs->mullo = sext(mc->mc_mullo);
    regs->mulhi = sext(mc->mc_mulhi);
    regs->badvaddr = sext(mc->mc_badvaddr);
    return 0;
}

void cpu_thread_siginfo(int sig, uint32_t code, void *info)
{
    auto *si = static_cast<siginfo_t *>(info);
    __builtin_memset(si, 0, SIGINFO_LEN);
    si->signo = static_cast<uint32_t>(sig);
    si->code = code;
}

int fill_regs(thread *td, reg *regs)
{
    const int64_t *w = gpr(td->td_frame);
    for (int i = 0; i < 40; i++) {
        regs->r_regs[i] = lo32(w[i]);
    }
    return 0;
}

int set_regs(thread *td, const reg *regs)
{
    trapframe *tf = td->td_frame;
    int64_t sr = tf->sr;
    int64_t *w = gpr(tf);
    for (int i = 0; i < 40; i++) {
        w[i] = sext(regs->r_regs[i]);
    }
    tf->sr = sr;
    tf->zero = 0;
    return 0;
}

int fill_fpregs(thread *td, fpreg *regs)
{
    save_fp_if_owner(td);
    trapframe *tf = td->td_frame;
    for (int i = 0; i < FP_WORDS; i++) {
        regs->r_regs[i] = lo32(fpword(tf, i));
    }
    regs->r_regs[FP_WORDS] = 0; // the frame keeps no floating-point implementation word
    return 0;
}

int set_fpregs(thread *td, const fpreg *regs)
{
    // Whatever the unit holds for the thread is replaced: this CPU gives up the thread's unit,
    // so the frame copy is loaded at its next floating-point instruction.
    save_fp_if_owner(td);
    trapframe *tf = td->td_frame;
    for (int i = 0; i < FP_WORDS; i++) {
        fpword(tf, i) = sext(regs->r_regs[i]);
    }
    return 0;
}

void makectx(const trapframe *tf, pcb *p)
{
    p->pcb_context[PCB_REG_RA] = tf->ra;
    p->pcb_context[PCB_REG_SP] = tf->sp;
    p->pcb_context[PCB_REG_SR] = tf->sr;
    // The saved context has no slot for the program counter: it goes to the block's frame.
    p->pcb_regs.pc = tf->pc;
}

void mips64_reg_mcopy64to32(const int64_t *from, int32_t *to, int count)
{
    for (int i = 0; i < count; i++) {
        to[i] = static_cast<int32_t>(from[i]);
    }
}

void mips64_reg_mcopy32to64(const int32_t *from, int64_t *to, int count)
{
    for (int i = 0; i < count; i++) {
        to[i] = from[i];
    }
}

} // namespace torva
