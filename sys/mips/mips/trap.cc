// The trap handler: classifies every exception that is not an interrupt or a TLB refill and
// handles it. TLB faults are resolved through the physical map or the fault handler, system calls
// run through the system-call table, kernel accesses to user memory recover through the
// fault-recovery table, user faults become signals, and fatal kernel traps are reported before
// the panic.
#include "sys/mips/mips/trap.h"

#include "hw/cp0.h"
#include "sys/mips/mips/cpufunc.h"
#include "sys/mips/mips/db_trace.h"
#include "sys/mips/mips/fp.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/pmap.h"
#include "sys/mips/mips/ptrace_machdep.h"
#include "sys/mips/mips/support.h"
#include "sys/mips/octeon/octeon_cache.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/sys/callout.h"
#include "sys/sys/cons.h"
#include "sys/sys/errno.h"
#include "sys/sys/kdb.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/sysent.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "sys/sys/ucred.h"
#include "sys/vm/vm_fault.h"
#include "sys/vm/vm_glue.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vmspace.h"
#include "sys/vm/vm_page.h"

namespace torva {

constinit int allow_unaligned_acc = 1;
SYSCTL_INT(_vm, OID_AUTO, allow_unaligned_acc, CTLFLAG_RW, &allow_unaligned_acc, 0,
           "Allow unaligned accesses");

constinit int debugger_on_process_crash = 0;
SYSCTL_INT(_debug, OID_AUTO, debugger_on_process_crash, CTLFLAG_RW, &debugger_on_process_crash,
           0, "Drop to kdb on process crash");

constinit re_dump_fn re_dump_on_exception = nullptr;
constinit trapframe exception_trapframe{};
constinit int exception_trapframe_set = 0;

constinit timeval bad_page_fault_last{};

constinit const char *const trap_type[32] = {
    "external interrupt",
    "TLB modification",
    "TLB miss (load or instr. fetch)",
    "TLB miss (store)",
    "address error (load or I-fetch)",
    "address error (store)",
    "bus error (I-fetch)",
    "bus error (load or store)",
    "system call",
    "breakpoint",
    "reserved instruction",
    "coprocessor unusable",
    "arithmetic overflow",
    "trap",
    "viritual coherency instruction",
    "floating point",
    "reserved 16",
    "reserved 17",
    "reserved 18",
    "reserved 19",
    "reserved 20",
    "reserved 21",
    "reserved 22",
    "watch",
    "reserved 24",
    "reserved 25",
    "reserved 26",
    "reserved 27",
    "reserved 28",
    "reserved 29",
    "reserved 30",
    "viritual coherency data",
};

namespace {

constexpr uint32_t SSTEP_BREAK = MIPS_SSTEP_BREAK;
// Cause's coprocessor number of a coprocessor-unusable exception.
constexpr uint32_t CAUSE_CE_MASK = 0x30000000;
constexpr uint32_t CAUSE_CE_COP1 = 0x10000000;
constexpr uint32_t PERFCNT_TRAP = 0x040c0000;
constexpr uint32_t USER_FAULT_LIMIT = 0xc0000000;
constexpr int SYS_syscall = 0;
constexpr int SYS___syscall = 198;
constexpr int SYSCALL_LSEEK = 199;

uint32_t u32(int64_t v)
{
    return static_cast<uint32_t>(v);
}

int64_t sext32(uint32_t v)
{
    return static_cast<int64_t>(static_cast<int32_t>(v));
}

bool in_delay_slot(const trapframe *f)
{
    return (u32(f->cause) & hw::CR_BD) != 0;
}

// The address of the faulting instruction.
uint32_t fault_pc(const trapframe *f)
{
    return u32(f->pc) + (in_delay_slot(f) ? 4 : 0);
}

// Resumes a kernel access at the recovery routine its index names; fatal without one.
int64_t fault_recovery(trapframe *frame, int type);

[[noreturn]] void fatal_trap(trapframe *frame, int type);

int64_t user_return(thread *td, trapframe *f, uint64_t sticks)
{
    userret(td, f, sticks);
    if ((td->td_flags & (TDF_ASTPENDING | TDF_NEEDRESCHED)) != 0) {
        ast(f);
    }
    return f->pc;
}

int64_t give_signal(thread *td, trapframe *f, int sig, int code, uint64_t sticks)
{
    trapframe *own = td->td_frame;
    if (own != nullptr && own != f) {
        own->pc = f->pc;
        own->cause = f->cause;
        own->badvaddr = f->badvaddr;
    }
    trapsignal(td, sig, code);
    return user_return(td, f, sticks);
}

void enter_debugger_on_crash(trapframe *f, int type)
{
    if (debugger_on_process_crash != 0) {
        uint32_t s = disableintr();
        kdb_trap(type, 0, f);
        restoreintr(s);
    }
}

int64_t fault_recovery(trapframe *frame, int type)
{
    pcb *p = PCPU_GET(curpcb);
    int32_t index = p != nullptr ? p->pcb_onfault : 0;
    if (index <= 0 || index >= ONFAULT_ENTRIES) {
        fatal_trap(frame, type);
    }
    p->pcb_onfault = 0;
    return onfault_pc(index);
}

pmap *process_pmap(thread *td)
{
    proc *p = td != nullptr ? td->td_proc : nullptr;
    return p != nullptr && p->p_vmspace != nullptr ? vmspace_pmap(p->p_vmspace) : nullptr;
}

// A page fault at BadVAddr, of kind VM_PROT_READ or VM_PROT_WRITE.
int64_t user_fault(thread *td, trapframe *f, int type, bool usermode, int kind, uint64_t sticks)
{
    uint32_t va = u32(f->badvaddr);
    int rv = VMR_BAD_ADDRESS;
    proc *p = td->td_proc;
    // A process without an address space (a kernel process) has nothing to fault in.
    if (va < USER_FAULT_LIMIT && p != nullptr && p->p_vmspace != nullptr) {
        PROC_LOCK(p);
        p->p_lock++; // held: not swapped out during the fault
        PROC_UNLOCK(p);
        rv = vm_fault(&p->p_vmspace->vm_map, va & ~PAGE_MASK, kind,
                      kind == VM_PROT_WRITE ? VMF_DIRTY : 0);
        PROC_LOCK(p);
        p->p_lock--;
        PROC_UNLOCK(p);
    }
    if (rv == VMR_OK) {
        return usermode ? user_return(td, f, sticks) : f->pc;
    }
    if (!usermode) {
        return fault_recovery(f, type);
    }
    int sig = rv == VMR_PROT_FAILURE ? SIGBUS : SIGSEGV;
    log_bad_page_fault("BAD_PAGE_FAULT", f, type);
    enter_debugger_on_crash(f, type);
    return give_signal(td, f, sig, kind, sticks);
}

// A store hit a valid TLB entry without the dirty bit.
int64_t tlb_modified(thread *td, trapframe *f, int type, bool kernel_pmap_fault, uint64_t sticks)
{
    bool usermode = (type & T_USER) != 0;
    pmap *pm = kernel_pmap_fault ? kernel_pmap : process_pmap(td);
    uint32_t va = u32(f->badvaddr);
    auto resume = [&] { return usermode ? user_return(td, f, sticks) : f->pc; };
    if (pm == nullptr) {
        return usermode ? user_fault(td, f, type, true, VM_PROT_WRITE, sticks)
                        : fault_recovery(f, type);
    }
    mtx_lock(&pm->pm_mtx);
    uint32_t *pte = pmap_pte(pm, va);
    if (pte == nullptr) {
        if ((pmap_tlb_pte(pm, va) & PTE_V) != 0) {
            if (kernel_pmap_fault) {
                panic("trap: ktlbmod: invalid segmap");
            }
            panic("trap: utlbmod: invalid segmap");
        }
        mtx_unlock(&pm->pm_mtx);
        return resume();
    }
    uint32_t entry = *pte;
    if ((entry & (PTE_V | PTE_D)) != PTE_V) {
        mtx_unlock(&pm->pm_mtx);
        return resume();
    }
    if ((entry & PTE_RO) != 0) {
        mtx_unlock(&pm->pm_mtx);
        if (kernel_pmap_fault) {
            return fault_recovery(f, type);
        }
        return user_fault(td, f, type, usermode, VM_PROT_WRITE, sticks);
    }
    entry |= PTE_D;
    *pte = entry;
    uint32_t page = va & ~PAGE_MASK;
    f->badvaddr = sext32(page);
    pmap_update_page(pm, page, entry);
    uint64_t pa = pte_to_pa(entry);
    if (!page_is_managed(pa)) {
        if (kernel_pmap_fault) {
            panic("trap: ktlbmod: unmanaged page");
        }
        panic("trap: utlbmod: unmanaged page");
    }
    pmap_set_modified(pa);
    mtx_unlock(&pm->pm_mtx);
    return resume();
}

// The instruction at the faulting pc: -1 when it cannot be read.
int64_t fault_instruction(const trapframe *f)
{
    uint32_t pc = fault_pc(f);
    int32_t insn = fuiword(reinterpret_cast<const void *>(static_cast<uintptr_t>(pc)));
    return static_cast<int64_t>(static_cast<uint32_t>(insn));
}

// Moves the saved pc past the faulting instruction: past the branch's delay slot to where the
// branch goes when the instruction sits in one.
void advance_pc(trapframe *f)
{
    if (in_delay_slot(f)) {
        f->pc = sext32(MipsEmulateBranch(f, u32(f->pc), 0, 0));
    } else {
        f->pc = sext32(u32(f->pc) + 4);
    }
}

int64_t syscall_path(thread *td, trapframe *f, uint64_t sticks)
{
    proc *p = td->td_proc;
    pcpu_self()->pc_cnt.v_syscall++;
    int64_t entry_pc = f->pc;
    advance_pc(f);

    uint32_t args[SYSCALL_MAXARGS] = {};
    int code = static_cast<int>(u32(f->v0));
    bool quad = false;
    int nregs;
    if (code == SYS_syscall) {
        code = static_cast<int>(u32(f->a0));
        args[0] = u32(f->a1);
        args[1] = u32(f->a2);
        args[2] = u32(f->a3);
        nregs = 3;
    } else if (code == SYS___syscall) {
        code = static_cast<int>(u32(f->a1));
        args[0] = u32(f->a2);
        args[1] = u32(f->a3);
        nregs = 2;
        quad = true;
    } else {
        args[0] = u32(f->a0);
        args[1] = u32(f->a1);
        args[2] = u32(f->a2);
        args[3] = u32(f->a3);
        nregs = 4;
    }

    const struct sysent *callp =
        static_cast<unsigned>(code) >= static_cast<unsigned>(SYS_MAXSYSCALL) ? &sysent[0]
                                                                              : &sysent[code];
    int nargs = callp->sy_narg & SYF_ARGMASK;
    if (nargs > SYSCALL_MAXARGS) {
        nargs = SYSCALL_MAXARGS;
    }
    int error = 0;
    if (nargs > nregs) {
        // The rest of the arguments are on the user stack from sp + 16, in the program's
        // (big-endian) byte order.
        uint8_t raw[SYSCALL_MAXARGS * 4];
        size_t len = static_cast<size_t>(nargs - nregs) * 4;
        error = copyin(reinterpret_cast<const void *>(static_cast<uintptr_t>(u32(f->sp) + 16)), raw,
                       len);
        if (error == 0) {
            for (int i = nregs; i < nargs; i++) {
                const uint8_t *w = raw + (i - nregs) * 4;
                args[i] = static_cast<uint32_t>(w[0]) << 24 | static_cast<uint32_t>(w[1]) << 16 |
                          static_cast<uint32_t>(w[2]) << 8 | w[3];
            }
        }
    }
    if (error != 0) {
        f->v0 = error;
        f->a3 = 1;
    } else {
        int32_t retval[2] = {0, static_cast<int32_t>(u32(f->v1))};
        bool giant = (callp->sy_narg & SYF_MPSAFE) == 0;
        if (giant) {
            mtx_lock(&Giant);
        }
        error = callp->sy_call(td, args, retval);
        switch (error) {
        case 0:
            if (quad && code != SYSCALL_LSEEK) {
                f->v0 = retval[0];
                f->v1 = retval[0];
            } else {
                f->v0 = retval[0];
                f->v1 = retval[1];
            }
            f->a3 = 0;
            break;
        case ERESTART:
            f->pc = entry_pc;
            break;
        case EJUSTRETURN:
            break;
        default:
            f->v0 = error;
            if (quad && code != SYSCALL_LSEEK) {
                f->v1 = error;
            }
            f->a3 = 1;
            break;
        }
        if (giant) {
            mtx_unlock(&Giant);
        }
    }
    (void)p;
    return user_return(td, f, sticks);
}

int64_t breakpoint_path(thread *td, trapframe *f, uint64_t sticks)
{
    int64_t insn = fault_instruction(f);
    if (insn >= 0 && static_cast<uint32_t>(insn) == SSTEP_BREAK) {
        // The thread's own single-step ends here; another thread's planted break, or the
        // second break of the detour around it, is passed by the detour.
        uint32_t va = fault_pc(f);
        if (va == td->td_md.md_ss_addr) {
            return give_signal(td, f, SIGTRAP, 0, sticks);
        }
        if (va == td->td_md.md_ss_addr2) {
            mips_escape_ss_breakpoint_step2(td, f);
        } else {
            mips_escape_ss_breakpoint_step1(td, f);
        }
        return user_return(td, f, sticks);
    }
    if (insn >= 0 && (static_cast<uint32_t>(insn) & 0x3f) == 0x0d) {
        return give_signal(td, f, SIGTRAP, 0, sticks);
    }
    return user_return(td, f, sticks);
}

int64_t trap_instruction_path(thread *td, trapframe *f, uint64_t sticks)
{
    int64_t insn = fault_instruction(f);
    advance_pc(f);
    if (insn >= 0 && static_cast<uint32_t>(insn) == PERFCNT_TRAP) {
        f->v0 = -static_cast<int64_t>(rm7k_perfcntr(f));
        return user_return(td, f, sticks);
    }
    return give_signal(td, f, SIGEMT, 0, sticks);
}

// A bus error may be the trace of a cache error.
void log_cache_error()
{
    if (octeon_cache_error_check() != 0) {
        log(LOG_ERR, "Bus Error due to cache error exception\n");
    }
}

int64_t sigbus_path(thread *td, trapframe *f, int type, const char *msg, uint64_t sticks)
{
    log_cache_error();
    log_bad_page_fault(msg, f, type);
    enter_debugger_on_crash(f, type);
    return give_signal(td, f, SIGBUS, 0, sticks);
}

[[noreturn]] void fatal_trap(trapframe *frame, int type)
{
    log_cache_error();
    thread *td = curthread;
    const trapframe *src = frame;
    if ((type & T_USER) != 0 && td != nullptr && td->td_frame != nullptr) {
        src = td->td_frame;
    }
    exception_trapframe = *src;
    exception_trapframe_set = 1;
    printf("cpu:%d-", PCPU_GET(cpuid));
    printf("Trap cause = %d (%s - ", type, trap_type[type & ~T_USER & 0x1f]);
    printf("%s", (type & T_USER) != 0 ? "user mode)\n" : "kernel mode)\n");
    printf("badvaddr = %p, pc = %p, ra = %p, sr = 0x%x\n",
           reinterpret_cast<void *>(static_cast<uintptr_t>(u32(frame->badvaddr))),
           reinterpret_cast<void *>(static_cast<uintptr_t>(u32(frame->pc))),
           reinterpret_cast<void *>(static_cast<uintptr_t>(u32(frame->ra))), u32(frame->sr));
    if (re_dump_on_exception != nullptr) {
        uint32_t s = disableintr();
        re_dump_on_exception(&exception_trapframe, type);
        restoreintr(s);
    }
    if (kdb_active != 0) {
        uint32_t s = disableintr();
        kdb_trap(type, 0, frame);
        restoreintr(s);
    }
    panic("trap");
}

} // namespace

int64_t trap(trapframe *frame)
{
    uint32_t sr = u32(frame->sr);
    if ((sr & hw::SR_NMI) != 0) {
        mips_nmi_handler(frame);
    }
    int type = static_cast<int>((u32(frame->cause) & hw::CR_EXC_MASK) >> 2);
    thread *td = curthread;
    bool usermode = (sr & hw::SR_KSU_MASK) == hw::SR_KSU_USER;
    uint64_t sticks = 0;
    if (usermode) {
        type |= T_USER;
        sticks = td->td_sticks;
        // Entry from user mode: the thread acts with its process's current credential.
        proc *p = td->td_proc;
        if (p->p_ucred != nullptr && td->td_ucred != p->p_ucred) {
            cred_update_thread(td);
        }
    }
    if (usermode || (sr & hw::SR_IE) != 0) {
        // The interrupted context's mask and interrupts on, in one Status write.
        setsr((getsr() & ~hw::SR_INT_MASK) | (sr & hw::SR_INT_MASK) | hw::SR_IE);
    }
    uint32_t va = u32(frame->badvaddr);
    bool user_address = va < VM_MAXUSER_ADDRESS;

    switch (type) {
    case T_TLB_MOD:
        if (!user_address) {
            return tlb_modified(td, frame, type, true, 0);
        }
        return tlb_modified(td, frame, type, false, 0);
    case T_TLB_LD_MISS:
    case T_TLB_ST_MISS: {
        int kind = type == T_TLB_ST_MISS ? VM_PROT_WRITE : VM_PROT_READ;
        if (!user_address) {
            if (vm_fault(kernel_map, va & ~PAGE_MASK, kind, 0) == VMR_OK) {
                return frame->pc;
            }
            return fault_recovery(frame, type);
        }
        pcb *p = PCPU_GET(curpcb);
        int32_t index = p != nullptr ? p->pcb_onfault : 0;
        if (index == ONFAULT_NONE) {
            fatal_trap(frame, type);
        }
        if (index == ONFAULT_FSWINTRBERR) {
            return onfault_pc(index);
        }
        return user_fault(td, frame, type, false, kind, 0);
    }
    case T_ADDR_ERR_LD:
    case T_ADDR_ERR_ST:
        if (allow_unaligned_acc != 0 && user_address &&
            emulate_unaligned_access(frame, type == T_ADDR_ERR_LD ? 1 : 2) != 0) {
            return frame->pc;
        }
        return fault_recovery(frame, type);
    case T_BUS_ERR_LD_ST:
        return fault_recovery(frame, type);
    case T_BREAK:
    case T_WATCH: {
        uint32_t s = disableintr();
        kdb_trap(type, 0, frame);
        restoreintr(s);
        return frame->pc;
    }
    case T_FPE:
        printf("FPU Trap: PC %x CR %x SR %x\n", u32(frame->pc), u32(frame->cause), sr);
        fatal_trap(frame, type);
    case T_TLB_MOD | T_USER:
        return tlb_modified(td, frame, type, false, sticks);
    case T_TLB_LD_MISS | T_USER:
        return user_fault(td, frame, type, true, VM_PROT_READ, sticks);
    case T_TLB_ST_MISS | T_USER:
        return user_fault(td, frame, type, true, VM_PROT_WRITE, sticks);
    case T_ADDR_ERR_LD | T_USER:
    case T_ADDR_ERR_ST | T_USER:
        if (allow_unaligned_acc != 0 &&
            emulate_unaligned_access(frame, type == (T_ADDR_ERR_LD | T_USER) ? 1 : 2) != 0) {
            return user_return(td, frame, sticks);
        }
        return sigbus_path(td, frame, type, "ADDRESS_ERR", sticks);
    case T_BUS_ERR_IFETCH | T_USER:
    case T_BUS_ERR_LD_ST | T_USER:
        return sigbus_path(td, frame, type, "BUS_ERR", sticks);
    case T_SYSCALL | T_USER:
        return syscall_path(td, frame, sticks);
    case T_BREAK | T_USER:
        return breakpoint_path(td, frame, sticks);
    case T_COP_UNUSABLE | T_USER:
        if ((u32(frame->cause) & CAUSE_CE_MASK) == CAUSE_CE_COP1) {
            // A floating-point instruction: the thread gets the unit, loaded from its frame,
            // and runs the instruction again.
            uint32_t s = disableintr();
            fp_take_unit(td);
            restoreintr(s);
            return user_return(td, frame, sticks);
        }
        return give_signal(td, frame, SIGILL, 0, sticks);
    case T_RES_INST | T_USER:
        return give_signal(td, frame, SIGILL, 0, sticks);
    case T_OVFLOW | T_USER:
        return give_signal(td, frame, SIGFPE, 0, sticks);
    case T_TRAP | T_USER:
        return trap_instruction_path(td, frame, sticks);
    case T_FPE | T_USER:
        MipsFPTrap(sr, u32(frame->cause), u32(frame->pc));
        return user_return(td, frame, sticks);
    case 0x30:
    case T_WATCH | T_USER:
        log(LOG_ERR, "watch exception @ 0x%lx\n",
            u32(frame->pc) + (in_delay_slot(frame) ? 4 : 0));
        return give_signal(td, frame, SIGTRAP, 0, sticks);
    default:
        fatal_trap(frame, type);
    }
}

namespace {

// Straight to the console, never into the message buffer.
void console_only(const char *text)
{
    for (const char *c = text; *c != '\0'; c++) {
        cnputc(static_cast<unsigned char>(*c));
    }
}

// A detail line of a bad page fault: to the console alone while unprivileged users may read the
// message buffer, otherwise into the log.
int fault_detail(const char *fmt, ...)
{
    char line[160];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    if (unprivileged_read_msgbuf != 0) {
        console_only(line);
    } else {
        log(LOG_ERR, "%s", line);
    }
    return n;
}

} // namespace

void log_bad_page_fault(const char *msg, trapframe *frame, int type)
{
    static const timeval interval = {1, 0};
    if (ratecheck(&bad_page_fault_last, &interval) == 0) {
        return;
    }
    thread *td = curthread;
    proc *p = td != nullptr ? td->td_proc : nullptr;
    int kind = type & ~T_USER;
    const char *rw = kind == T_TLB_LD_MISS || kind == T_ADDR_ERR_LD || kind == T_BUS_ERR_IFETCH
                         ? "read"
                     : kind == T_TLB_ST_MISS || kind == T_ADDR_ERR_ST ? "write"
                                                                        : "";
    int uid = td != nullptr && td->td_ucred != nullptr ? static_cast<int>(td->td_ucred->cr_uid) : -1;
    log(LOG_ERR, "cpuid = %d\n", PCPU_GET(cpuid));
    log(LOG_ERR, "%s: pid %d (%s), uid %d: pc %p got a %s fault at %p\n", msg,
        p != nullptr ? p->p_pid : 0, p != nullptr ? p->p_comm : "", uid,
        reinterpret_cast<void *>(static_cast<uintptr_t>(fault_pc(frame))), rw,
        reinterpret_cast<void *>(static_cast<uintptr_t>(u32(frame->badvaddr))));
    // The registers and instruction words of the process go to the console alone while
    // unprivileged users may read the message buffer.
    bool private_detail = unprivileged_read_msgbuf != 0;
#define detail(...)                                                                                \
    do {                                                                                           \
        if (private_detail) {                                                                      \
            char line_[160];                                                                       \
            snprintf(line_, sizeof(line_), __VA_ARGS__);                                           \
            console_only(line_);                                                                   \
        } else {                                                                                   \
            log(LOG_ERR, __VA_ARGS__);                                                             \
        }                                                                                          \
    } while (0)
    trap_frame_registers_dump(frame, fault_detail);
    uint32_t pc = fault_pc(frame);
    pmap *pm = process_pmap(td);
    uint32_t *pte = pm != nullptr ? pmap_pte(pm, pc) : nullptr;
    uint32_t ptev = pte != nullptr ? *pte : 0;
    void *pcp = reinterpret_cast<void *>(static_cast<uintptr_t>(pc));
    if ((pc & 3) == 0 && static_cast<int64_t>(sext32(pc)) != frame->badvaddr &&
        kind != T_BUS_ERR_IFETCH && useracc(pcp, 16, VM_PROT_READ)) {
        detail("Page table info for pc address %p: pte = 0x%lx\n", pcp, ptev);
        detail("Dumping 4 words starting at pc address %p: \n", pcp);
        uint8_t w[16] = {};
        if (copyin(pcp, w, sizeof(w)) == 0) {
            auto be = [&](int i) {
                return static_cast<unsigned>(w[i] << 24 | w[i + 1] << 16 | w[i + 2] << 8 | w[i + 3]);
            };
            detail("%08x %08x %08x %08x\n", be(0), be(4), be(8), be(12));
        }
    } else {
        detail("pc address %p is inaccessible, pte = 0x%lx\n", pcp, ptev);
    }
#undef detail
}

} // namespace torva
