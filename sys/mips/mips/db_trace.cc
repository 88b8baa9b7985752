// Stack traces. MIPS code (user programs, and kernel code loaded as MIPS modules) is walked by
// reading its instructions: the start of the enclosing function by a backward scan, its frame
// size and saved registers from the prologue. Kernel code of the host image runs natively and
// keeps no MIPS prologues: a frame whose program counter lies there is walked with the host's
// unwinder when it belongs to the running stack, and printed alone otherwise.
#include "sys/mips/mips/db_trace.h"

#include "hw/cp0.h"
#include "hw/image.h"
#include "hw/memory.h"
#include "hw/unwind.h"
#include "sys/ddb/ddb.h"
#include "sys/mips/mips/exception.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/support.h"
#include "sys/mips/mips/trap.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/linker.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

// Code without a usable symbol, named by its exact address.
struct pcnames {
    uint32_t (*address)();
    const char *name;
};

template <auto F> uint32_t kva_of()
{
    return hw::image_kva(reinterpret_cast<const void *>(F));
}

constinit const pcnames names[] = {
    {kva_of<&trap>, "trap"},
    {kva_of<&MipsKernGenException>, "MipsKernGenException"},
    {kva_of<&MipsUserGenException>, "MipsUserGenException"},
    {kva_of<&MipsKernIntr>, "MipsKernIntr"},
    {kva_of<&MipsUserIntr>, "MipsUserIntr"},
    {kva_of<&mips_cpu_switch>, "mips_cpu_switch"},
    {nullptr, nullptr},
};

constexpr uint32_t KERNEL_ENTRY = hw::IMAGE_ENTRY_KVA;
constexpr int MAX_FRAMES = 100;
constexpr uint32_t SCAN_BYTES = 65536;
constexpr uint32_t USER_LOW = 0x1000;
constexpr uint32_t USER_END = 0x80000000;
constexpr int HOST_FRAMES = 160;

// Instruction words of the walk.
constexpr uint32_t JR_RA = 0x03e00008;
constexpr uint32_t ERET = 0x42000018;
constexpr uint32_t OP_SPECIAL = 0;
constexpr uint32_t OP_REGIMM = 1;
constexpr uint32_t OP_J = 2;
constexpr uint32_t OP_JAL = 3;
constexpr uint32_t OP_COP1 = 17;
constexpr uint32_t OP_SW = 43;
constexpr uint32_t OP_SD = 63;
constexpr uint32_t FN_JR = 8;
constexpr uint32_t FN_JALR = 9;
constexpr uint32_t FN_SYSCALL = 12;
constexpr uint32_t FN_BREAK = 13;
constexpr uint32_t REG_SP = 29;
constexpr uint32_t REG_RA = 31;
constexpr uint32_t COP_BC = 8;

uint32_t opcode(uint32_t ins)
{
    return ins >> 26;
}
uint32_t rs_of(uint32_t ins)
{
    return (ins >> 21) & 31;
}
uint32_t rt_of(uint32_t ins)
{
    return (ins >> 16) & 31;
}
uint32_t funct(uint32_t ins)
{
    return ins & 63;
}
int32_t simm(uint32_t ins)
{
    return static_cast<int16_t>(ins & 0xffff);
}

// addiu sp,sp,-N: N, else 0.
uint32_t frame_alloc(uint32_t ins)
{
    if ((ins & 0xffff0000) == 0x27bd0000 && simm(ins) < 0) {
        return static_cast<uint32_t>(-simm(ins));
    }
    return 0;
}

bool is_jump_or_branch(uint32_t ins)
{
    switch (opcode(ins)) {
    case OP_SPECIAL:
        return funct(ins) == FN_JR || funct(ins) == FN_JALR;
    case OP_REGIMM: {
        uint32_t rt = rt_of(ins);
        return rt <= 3 || (rt >= 16 && rt <= 19);
    }
    case OP_J:
    case OP_JAL:
    case 4:
    case 5:
    case 6:
    case 7:
    case 20:
    case 21:
    case 22:
    case 23:
        return true;
    case OP_COP1:
        return rs_of(ins) == COP_BC;
    default:
        return false;
    }
}

bool is_syscall_or_break(uint32_t ins)
{
    return opcode(ins) == OP_SPECIAL && (funct(ins) == FN_SYSCALL || funct(ins) == FN_BREAK);
}

uint32_t u32(int64_t v)
{
    return static_cast<uint32_t>(v);
}

void *ptr(uint32_t v)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(v));
}

// Host code: the kernel image and the host modules shown after it.
bool host_code(uint32_t pc)
{
    return pc >= hw::IMAGE_KVA_BASE && pc <= hw::IMAGE_KVA_LIMIT &&
           !(hw::memory_present() && hw::kseg_mapped(pc));
}

// The kernel address of a host program counter, or 0 outside kernel code.
uint32_t host_pc_kva(uintptr_t ip)
{
    const void *p = reinterpret_cast<const void *>(ip);
    if (hw::in_image(p)) {
        return hw::image_kva(p);
    }
    return linker_kernel_file != nullptr ? linker_file_kva(linker_kernel_file, p) : 0;
}

bool has_symbol(uint32_t pc)
{
    char plain[16];
    snprintf(plain, sizeof(plain), "0x%x", pc);
    return __builtin_strcmp(fn_name(pc, nullptr), plain) != 0;
}

struct walk {
    stacktrace_print_fn print;
    uint32_t *pcs;
    int limit;
    int frames = 0;

    // Room for one more frame; prints the count line at 100.
    bool room()
    {
        if (limit > 0 && frames >= limit) {
            return false;
        }
        if (frames >= MAX_FRAMES) {
            if (print != nullptr) {
                print("\nstackframe count exceeded\n");
            }
            return false;
        }
        return true;
    }

    void frame(const char *name, uint32_t offset, const uint32_t *args, uint32_t ra,
               uint32_t size, uint32_t pc)
    {
        if (print != nullptr) {
            print("%s+0x%x (%p,%p,%p,%p) ra %p sz %d\n", name, offset, ptr(args[0]), ptr(args[1]),
                  ptr(args[2]), ptr(args[3]), ptr(ra), static_cast<int>(size));
        }
        if (pcs != nullptr) {
            pcs[frames] = pc;
        }
        frames++;
    }
};

// Host code from pc on: for the running thread, the running stack's frames from the one in pc's
// function outward; pc's frame alone for another thread (whose host stack is not walked) or when
// the running stack does not hold it.
void host_walk(walk &w, bool running, uint32_t pc, uint32_t ra, const uint32_t *args)
{
    hw::host_frame hf[HOST_FRAMES];
    int n = running ? hw::host_backtrace(hf, HOST_FRAMES) : 0;
    uint32_t start = 0;
    fn_name(pc, &start);
    int first = -1;
    for (int i = 0; start != 0 && i < n; i++) {
        uint32_t kva = host_pc_kva(hf[i].ip);
        uint32_t s = 0;
        if (kva != 0) {
            fn_name(kva - 1, &s);
        }
        if (s == start) {
            first = i;
            break;
        }
    }
    if (first < 0) {
        if (w.room()) {
            uint32_t value = 0;
            const char *name = fn_name(pc, &value);
            w.frame(name, value != 0 ? pc - value : 0, args, ra, 0, pc);
        }
        return;
    }
    const uint32_t none[4] = {};
    for (int i = first; i < n && w.room(); i++) {
        uint32_t kva = host_pc_kva(hf[i].ip);
        if (kva == 0) {
            return;
        }
        uint32_t next = i + 1 < n ? host_pc_kva(hf[i + 1].ip) : 0;
        auto size = static_cast<uint32_t>(i > 0 ? hf[i].cfa - hf[i - 1].cfa : 0);
        uint32_t value = 0;
        const char *name = fn_name(kva - 1, &value);
        w.frame(name, value != 0 ? kva - value : 0, none, next, size, kva);
        if (next == 0) {
            return;
        }
    }
}

} // namespace

const char *fn_name(uint32_t address, uint32_t *value)
{
    static char plain[24];
    char *host = linker_kva_ptr(address);
    db_expr_t offset = 0;
    c_db_sym_t sym = db_search_symbol(
        host != nullptr ? reinterpret_cast<db_addr_t>(host) : db_addr_t{address}, DB_STGY_PROC,
        &offset);
    const char *name = nullptr;
    if (sym != nullptr) {
        db_symbol_values(sym, &name, nullptr);
    }
    if (name != nullptr) {
        if (value != nullptr) {
            *value = address - static_cast<uint32_t>(offset);
        }
        return name;
    }
    for (const pcnames *n = names; n->address != nullptr; n++) {
        if (n->address() == address) {
            if (value != nullptr) {
                *value = address;
            }
            return n->name;
        }
    }
    if (value != nullptr) {
        *value = 0;
    }
    snprintf(plain, sizeof(plain), "%p", ptr(address));
    return plain;
}

int _stacktrace_subr(thread *td, trapframe *frame, stacktrace_print_fn print, uint32_t *pcs,
                     int limit, const uint32_t *fstart, int fstart_len)
{
    uint32_t sp = u32(frame->sp);
    uint32_t pc = u32(frame->pc);
    uint32_t ra = u32(frame->ra);
    uint32_t args[4] = {u32(frame->a0), u32(frame->a1), u32(frame->a2), u32(frame->a3)};
    bool user = (u32(frame->sr) & hw::SR_KSU_MASK) == hw::SR_KSU_USER;
    thread *cur = curthread;
    thread *owner = td != nullptr ? td : cur;
    if (user && (owner == nullptr || cur == nullptr || owner->td_proc != cur->td_proc)) {
        if (print != nullptr) {
            print("Request thread context not in current process\n");
        }
        return 0;
    }
    pcb *recovery = fstart != nullptr && owner != nullptr ? owner->td_pcb : nullptr;
    int32_t saved_onfault = recovery != nullptr ? recovery->pcb_onfault : 0;

    walk w{print, pcs, limit};
    const char *where = user ? "not in user area" : "not in kernel";
    while (true) {
        if (!user && host_code(pc)) {
            host_walk(w, owner == cur, pc, ra, args);
            break;
        }
        if (!w.room()) {
            break;
        }
        bool sp_ok = (sp & 3) == 0 && (user ? sp >= USER_LOW && sp < USER_END : sp >= hw::KSEG0_BASE);
        if (!sp_ok) {
            if (print != nullptr) {
                print("SP %p: %s\n", ptr(sp), where);
            }
            break;
        }
        bool pc_ok = (pc & 3) == 0 && (user ? pc >= USER_LOW && pc < USER_END
                                            : pc >= hw::KSEG0_BASE && pc < hw::image_kva_end() &&
                                                  has_symbol(pc));
        if (!pc_ok) {
            if (print != nullptr) {
                print("PC %p: %s\n", ptr(pc), where);
            }
            break;
        }

        // The function's start.
        uint32_t subr = 0;
        bool have_start = true;
        if (fstart != nullptr) {
            uint32_t index = (pc - fstart[0]) / 4;
            if (pc >= fstart[0] && index < static_cast<uint32_t>(fstart_len)) {
                subr = fstart[index];
            } else {
                have_start = false;
            }
        } else {
            uint32_t low = user ? USER_LOW : KERNEL_ENTRY;
            uint32_t va = pc - 4;
            bool found = false;
            for (uint32_t scanned = 0; scanned < SCAN_BYTES && va >= low && va < pc; va -= 4) {
                uint32_t ins = kdbpeek_be32(va);
                if (ins == JR_RA) {
                    va += 8;
                    found = true;
                    break;
                }
                if (ins == ERET) {
                    va += 4;
                    found = true;
                    break;
                }
                scanned += 4;
            }
            if (!found) {
                if (print != nullptr) {
                    print("VA %p: %s or heuristics failed\n", ptr(va), where);
                }
                break;
            }
            while (va < pc && kdbpeek_be32(va) == 0) {
                va += 4;
            }
            subr = va;
        }

        // The prologue: frame size and the saved arguments and return address.
        uint32_t stksize = 0;
        bool saved[5] = {};
        if (have_start) {
            uint32_t end = pc;
            for (uint32_t va = subr; va < end; va += 4) {
                uint32_t ins = kdbpeek_be32(va);
                if (is_syscall_or_break(ins)) {
                    break;
                }
                if (is_jump_or_branch(ins) && end - va > 8) {
                    end = va + 8; // its delay slot is the last instruction looked at
                }
                if (uint32_t n = frame_alloc(ins); n != 0 && stksize == 0) {
                    stksize = n;
                    continue;
                }
                bool word_store = opcode(ins) == OP_SW;
                bool double_store = opcode(ins) == OP_SD;
                if ((!word_store && !double_store) || rs_of(ins) != REG_SP) {
                    continue;
                }
                uint32_t slot = sp + static_cast<uint32_t>(simm(ins)) + (double_store ? 4 : 0);
                uint32_t rt = rt_of(ins);
                if (rt >= 4 && rt <= 7 && !saved[rt - 4]) {
                    saved[rt - 4] = true;
                    args[rt - 4] = kdbpeek_be32(slot);
                } else if (rt == REG_RA && !saved[4]) {
                    saved[4] = true;
                    ra = kdbpeek_be32(slot);
                }
            }
        }

        uint32_t value = 0;
        const char *name = have_start ? fn_name(subr, &value) : fn_name(pc, &value);
        uint32_t base = have_start ? subr : value;
        w.frame(name, base != 0 ? pc - base : 0, args, ra, stksize, pc);

        if (ra == 0) {
            break;
        }
        if (ra == pc && stksize == 0) {
            if (print != nullptr) {
                print("stacktrace: loop!\n");
            }
            break;
        }
        pc = ra;
        sp += stksize;
    }

    if (print != nullptr) {
        if (td != nullptr && td->td_proc != nullptr) {
            print("pid %d, process: %s\n", td->td_proc->p_pid, td->td_proc->p_comm);
        } else if (cur != nullptr && cur->td_proc != nullptr) {
            print("curproc pid %d, process: %s\n", cur->td_proc->p_pid, cur->td_proc->p_comm);
        } else {
            print("curproc NULL\n");
        }
    }
    if (recovery != nullptr) {
        recovery->pcb_onfault = saved_onfault;
    }
    return w.frames;
}

int stacktrace_subr(thread *td, trapframe *frame, stacktrace_print_fn print)
{
    return _stacktrace_subr(td, frame, print, nullptr, 0, nullptr, 0);
}

void stacktrace(thread *td, trapframe *frame)
{
    stacktrace_subr(td, frame, kfmt_detail::printf);
}

[[gnu::noinline]] void mips_backtrace(stacktrace_print_fn print)
{
    if (print != nullptr) {
        print("Stack backtrace: \n");
    }
    trapframe frame{};
    frame.sp = 0;
    frame.ra = host_pc_kva(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    frame.pc = hw::image_kva(reinterpret_cast<const void *>(&mips_backtrace));
    stacktrace_subr(curthread, &frame, print);
}

[[gnu::noinline]] int mips_get_stacktrace(uint32_t *pcs, int limit)
{
    trapframe frame{};
    frame.ra = host_pc_kva(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    frame.pc = hw::image_kva(reinterpret_cast<const void *>(&mips_get_stacktrace));
    return _stacktrace_subr(curthread, &frame, nullptr, pcs, limit, nullptr, 0);
}

int pmc_mips_callchain(uint32_t *pcs, const uint32_t *fstart, int limit, int fstart_len,
                       trapframe *frame)
{
    return _stacktrace_subr(curthread, frame, nullptr, pcs, limit, fstart, fstart_len);
}

void subr_trap_frame_dump(trapframe *frame, stacktrace_print_fn print)
{
    if (print == nullptr) {
        return;
    }
    trap_frame_registers_dump(frame, print);
    print("ErrPC: %016llx\n", static_cast<unsigned long long>(GetErrorPC()));
}

void trap_frame_registers_dump(trapframe *frame, stacktrace_print_fn print)
{
    const int64_t *r = &frame->zero;
    auto x = [&](int i) { return static_cast<unsigned long long>(r[i]); };
    print("Trapframe Register Dump:\n");
    print("zero: %016llx  at: %016llx  v0: %016llx  v1: %016llx\n", x(0), x(1), x(2), x(3));
    print("  a0: %016llx  a1: %016llx  a2: %016llx  a3: %016llx\n", x(4), x(5), x(6), x(7));
    print("  t0: %016llx  t1: %016llx  t2: %016llx  t3: %016llx\n", x(8), x(9), x(10), x(11));
    print(" ta0: %016llx ta1: %016llx ta2: %016llx ta3: %016llx\n", x(12), x(13), x(14), x(15));
    print("  t8: %016llx  t9: %016llx  s0: %016llx  s1: %016llx\n", x(24), x(25), x(16), x(17));
    print("  s2: %016llx  s3: %016llx  s4: %016llx  s5: %016llx\n", x(18), x(19), x(20), x(21));
    print("  s6: %016llx  s7: %016llx  k0: %016llx  k1: %016llx\n", x(22), x(23), x(26), x(27));
    print("  gp: %016llx  sp: %016llx  s8: %016llx  ra: %016llx\n", x(28), x(29), x(30), x(31));
    print("  sr: %016llx mullo: %016llx    mulhi: %016llx\n", x(32), x(33), x(34));
    print("  pc: %016llx cause: %016llx badvaddr: %016llx\n", x(37), x(36), x(35));
}

void trap_frame_dump(trapframe *frame)
{
    subr_trap_frame_dump(frame, kfmt_detail::printf);
}

} // namespace torva
