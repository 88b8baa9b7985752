// Single-stepping of user threads: a break planted at the next instruction, and the detour for
// the process's other threads that run into it.
#include "sys/mips/mips/ptrace_machdep.h"

#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/support.h"
#include "sys/mips/mips/trap.h"
#include "sys/sys/edge.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/ptrace.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/uio.h"

namespace torva {

namespace {

constexpr unsigned OP_LL = 0x30;
constexpr unsigned OP_SC = 0x38;
constexpr int REG_RA = 31;

uint32_t u32(int64_t v)
{
    return static_cast<uint32_t>(v);
}

int64_t sext32(uint32_t v)
{
    return static_cast<int32_t>(v);
}

// One word of the process's memory, big-endian there, through proc_rwmem.
int rw_word(thread *td, uint32_t addr, uint32_t *v, uio_rw dir)
{
    uint8_t b[4];
    if (dir == UIO_WRITE) {
        b[0] = static_cast<uint8_t>(*v >> 24);
        b[1] = static_cast<uint8_t>(*v >> 16);
        b[2] = static_cast<uint8_t>(*v >> 8);
        b[3] = static_cast<uint8_t>(*v);
    }
    iovec iov{b, sizeof(b)};
    uio u{};
    u.uio_segs = &iov;
    u.uio_nsegs = 1;
    u.uio_offset = addr;
    u.uio_resid = sizeof(b);
    u.uio_space = UIO_SYSSPACE;
    u.uio_dir = dir;
    u.uio_thread = td;
    int error = proc_rwmem(td->td_proc, &u);
    if (error == 0 && dir == UIO_READ) {
        *v = load_be32(b);
    }
    return error;
}

// Whether the instruction is a branch or jump (it has a delay slot), and whether it is a
// "likely" branch, whose delay slot runs only when it is taken.
bool is_branch(uint32_t insn, bool *likely)
{
    unsigned op = insn >> 26;
    unsigned rs = (insn >> 21) & 0x1f;
    unsigned rt = (insn >> 16) & 0x1f;
    *likely = (op >= 20 && op <= 23) || (op == 1 && (rt == 2 || rt == 3 || rt == 18 || rt == 19));
    switch (op) {
    case 0:
        return (insn & 0x3f) == 8 || (insn & 0x3f) == 9;
    case 1:
        return rt <= 3 || (rt >= 16 && rt <= 19);
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 20:
    case 21:
    case 22:
    case 23:
        return true;
    case 17:
        return rs == 8 || rs == 12;
    default:
        return false;
    }
}

// The "ss lock" of the process, set up on first use (process lock held).
void ss_lock_init(proc *p)
{
    if (!mtx_initialized(&p->p_md.md_ss_mtx)) {
        mtx_init(&p->p_md.md_ss_mtx, "ss lock", nullptr, MTX_SPIN);
    }
}

} // namespace

int ptrace_read_int(thread *td, uint32_t addr, uint32_t *v)
{
    return rw_word(td, addr, v, UIO_READ);
}

int ptrace_write_int(thread *td, uint32_t addr, uint32_t v)
{
    return rw_word(td, addr, &v, UIO_WRITE);
}

int ptrace_set_pc(thread *td, uint32_t addr)
{
    td->td_frame->pc = sext32(addr);
    return 0;
}

int ptrace_single_step(thread *td)
{
    proc *p = td->td_proc;
    trapframe *f = td->td_frame;
    uint32_t pc = u32(f->pc);
    ss_lock_init(p);
    PROC_UNLOCK(p);
    uint32_t insn;
    int error = ptrace_read_int(td, pc, &insn);
    uint32_t va = 0;
    if (error == 0 && insn == 0) {
        va = pc + 4;
    } else if (error == 0) {
        // A load-linked runs through to its store-conditional, or the sequence could never
        // succeed under the step.
        if ((insn >> 26) == OP_LL) {
            for (int i = 1; i <= SSTEP_LLSC_SCAN; i++) {
                uint32_t next;
                if (ptrace_read_int(td, pc + 4 * static_cast<uint32_t>(i), &next) != 0) {
                    break;
                }
                if ((next >> 26) == OP_SC) {
                    va = pc + 4 * static_cast<uint32_t>(i) + 4;
                    break;
                }
            }
        }
        if (va == 0) {
            va = _MipsEmulateBranch(f, pc, u32(f->fsr), 0, insn, nullptr);
        }
    }
    if (error != 0) {
        PROC_LOCK(p);
        return EFAULT;
    }
    if (td->td_md.md_ss_addr != 0) {
        printf("SS %s (%d): breakpoint already set at %x (va %x)\n", p->p_comm, p->p_pid,
               td->td_md.md_ss_addr, va);
        PROC_LOCK(p);
        return EFAULT;
    }
    uint32_t replaced;
    if (ptrace_read_int(td, va, &replaced) != 0) {
        PROC_LOCK(p);
        return EFAULT;
    }
    td->td_md.md_ss_addr = va;
    td->td_md.md_ss_instr = replaced;
    mtx_lock_spin(&p->p_md.md_ss_mtx);
    p->p_md.md_ss_addr = va;
    p->p_md.md_ss_instr = replaced;
    mtx_unlock_spin(&p->p_md.md_ss_mtx);
    if (ptrace_write_int(td, va, MIPS_SSTEP_BREAK) != 0) {
        // Nothing is planted: leave no record that a later request or clear would trust.
        mtx_lock_spin(&p->p_md.md_ss_mtx);
        p->p_md.md_ss_addr = 0;
        p->p_md.md_ss_instr = 0;
        mtx_unlock_spin(&p->p_md.md_ss_mtx);
        td->td_md.md_ss_addr = 0;
        PROC_LOCK(p);
        return EFAULT;
    }
    PROC_LOCK(p);
    return 0;
}

int ptrace_clear_single_step(thread *td)
{
    uint32_t va = td->td_md.md_ss_addr;
    if (va == 0) {
        return 0;
    }
    proc *p = td->td_proc;
    p->p_lock++;
    PROC_UNLOCK(p);
    int error = ptrace_write_int(td, va, td->td_md.md_ss_instr);
    mtx_lock_spin(&p->p_md.md_ss_mtx);
    p->p_md.md_ss_addr = 0;
    p->p_md.md_ss_instr = 0;
    mtx_unlock_spin(&p->p_md.md_ss_mtx);
    PROC_LOCK(p);
    p->p_lock--;
    if (error != 0) {
        log(LOG_ERR, "SS %s %d: can't restore instruction at %x: %x\n", p->p_comm, p->p_pid, va,
            td->td_md.md_ss_instr);
    }
    td->td_md.md_ss_addr = 0;
    return 0;
}

void mips_escape_ss_breakpoint_step1(thread *td, trapframe *frame)
{
    proc *p = td->td_proc;
    if (!mtx_initialized(&p->p_md.md_ss_mtx)) {
        return;
    }
    uint32_t pc = u32(frame->pc);
    mtx_lock_spin(&p->p_md.md_ss_mtx);
    bool planted = p->p_md.md_ss_addr != 0 && p->p_md.md_ss_addr == pc;
    uint32_t insn = p->p_md.md_ss_instr;
    mtx_unlock_spin(&p->p_md.md_ss_mtx);
    if (!planted) {
        // Cleared meanwhile: the instruction runs again from where it is.
        return;
    }
    uint32_t out_of_line = insn;
    uint32_t result = pc + 4;
    bool likely;
    if (is_branch(insn, &likely)) {
        int call = 0;
        result = _MipsEmulateBranch(frame, pc, u32(frame->fsr), 0, insn, &call);
        unsigned op = insn >> 26;
        unsigned rt = (insn >> 16) & 0x1f;
        int64_t *r = &frame->zero;
        // The link register of jal, jalr (its rd) and the branch-and-link forms.
        if (op == 3 || (op == 1 && rt >= 16)) {
            r[REG_RA] = sext32(pc + 8);
        } else if (call != 0) {
            unsigned rd = (insn >> 11) & 0x1f;
            if (rd != 0) {
                r[rd] = sext32(pc + 8);
            }
        }
        if (likely && result == pc + 8) {
            // A likely branch not taken skips its delay slot.
            frame->pc = sext32(result);
            return;
        }
        int32_t slot = fuiword(reinterpret_cast<const void *>(uintptr_t{pc + 4}));
        if (slot == -1) {
            return;
        }
        out_of_line = static_cast<uint32_t>(slot);
    }
    uint32_t sp = u32(frame->sp);
    if (suword32(reinterpret_cast<void *>(uintptr_t{sp - 8}), static_cast<int32_t>(out_of_line)) !=
            0 ||
        suword32(reinterpret_cast<void *>(uintptr_t{sp - 4}),
                 static_cast<int32_t>(MIPS_SSTEP_BREAK)) != 0) {
        return;
    }
    td->td_md.md_ss_addr2 = sp - 4;
    td->td_md.md_ss_result = result;
    frame->pc = sext32(sp - 8);
}

void mips_escape_ss_breakpoint_step2(thread *td, trapframe *frame)
{
    frame->pc = sext32(td->td_md.md_ss_result);
    td->td_md.md_ss_addr2 = 0;
}

} // namespace torva
