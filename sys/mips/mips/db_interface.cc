// The kernel debugger's machine layer: the register table over the debugger's frame, guarded
// memory access, instruction classes, branch targets, watchpoints, the per-CPU display and
// traces.
//
// The debugger never takes a fault here: an access first checks that every byte of its range can
// be reached (the direct segments, mapped pages of the kernel segment, the loaded segments of the
// kernel image, user pages through the fault-protected copy routines) and reports failure
// otherwise.
#include "hw/image.h"
#include "hw/memory.h"
#include "sys/ddb/ddb.h"
#include "sys/mips/mips/db_machdep.h"
#include "sys/mips/mips/db_trace.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/support.h"
#include "sys/mips/mips/trap.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/mips/octeon/octeon_cache.h"
#include "sys/sys/edge.h"
#include "sys/sys/kdb.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_kern.h"

namespace torva {

namespace {

constexpr size_t reg_word(size_t n)
{
    return n * sizeof(int64_t);
}

} // namespace

// Frame words 1 (at) to 37 (pc), in frame order.
constinit const db_variable db_regs[DB_NREGS] = {
    {"at", reg_word(1), db_frame},   {"v0", reg_word(2), db_frame},
    {"v1", reg_word(3), db_frame},   {"a0", reg_word(4), db_frame},
    {"a1", reg_word(5), db_frame},   {"a2", reg_word(6), db_frame},
    {"a3", reg_word(7), db_frame},   {"t0", reg_word(8), db_frame},
    {"t1", reg_word(9), db_frame},   {"t2", reg_word(10), db_frame},
    {"t3", reg_word(11), db_frame},  {"ta0", reg_word(12), db_frame},
    {"ta1", reg_word(13), db_frame}, {"ta2", reg_word(14), db_frame},
    {"ta3", reg_word(15), db_frame}, {"s0", reg_word(16), db_frame},
    {"s1", reg_word(17), db_frame},  {"s2", reg_word(18), db_frame},
    {"s3", reg_word(19), db_frame},  {"s4", reg_word(20), db_frame},
    {"s5", reg_word(21), db_frame},  {"s6", reg_word(22), db_frame},
    {"s7", reg_word(23), db_frame},  {"t8", reg_word(24), db_frame},
    {"t9", reg_word(25), db_frame},  {"k0", reg_word(26), db_frame},
    {"k1", reg_word(27), db_frame},  {"gp", reg_word(28), db_frame},
    {"sp", reg_word(29), db_frame},  {"s8", reg_word(30), db_frame},
    {"ra", reg_word(31), db_frame},  {"sr", reg_word(32), db_frame},
    {"lo", reg_word(33), db_frame},  {"hi", reg_word(34), db_frame},
    {"bad", reg_word(35), db_frame}, {"cs", reg_word(36), db_frame},
    {"pc", reg_word(37), db_frame},
};
constinit const db_variable *const db_eregs = db_regs + DB_NREGS;

static_assert(offsetof(trapframe, ast) == 1 * 8 && offsetof(trapframe, mullo) == 33 * 8 &&
              offsetof(trapframe, badvaddr) == 35 * 8 && offsetof(trapframe, cause) == 36 * 8);

int db_frame(const db_variable *vp, int32_t *valuep, int op)
{
    if (kdb_frame == nullptr) {
        return 0;
    }
    auto *word = reinterpret_cast<int64_t *>(reinterpret_cast<char *>(kdb_frame) + vp->offset);
    if (op == DB_VAR_GET) {
        *valuep = static_cast<int32_t>(*word);
    } else {
        // The frame keeps 32-bit values sign-extended.
        *word = *valuep;
    }
    return 1;
}

namespace {

// The host memory behind the kernel range [addr, addr + size), or null when some byte of it
// cannot be reached: the direct segments (which alias memory and the devices on the bus), mapped
// pages of the kernel segment, and the loaded segments of the kernel image.
void *kernel_host(uint32_t addr, size_t size, bool write)
{
    uint64_t end = uint64_t{addr} + size; // one past the last byte
    if (addr >= hw::KSEG0_BASE && end <= hw::KSEG2_BASE) {
        return kva_ptr(addr);
    }
    if (addr < hw::KSEG2_BASE || end > hw::KSEG_MAP_LIMIT) {
        return nullptr;
    }
    bool mapped = true;
    for (uint64_t page = addr & ~uint64_t{hw::PAGE_BYTES - 1}; mapped && page < end;
         page += hw::PAGE_BYTES) {
        mapped = hw::kseg_mapped(static_cast<uint32_t>(page));
    }
    if (mapped) {
        return kva_ptr(addr);
    }
    if (size > 0 && hw::image_accessible(addr, static_cast<uint32_t>(size), write)) {
        return hw::image_ptr(addr);
    }
    return nullptr;
}

bool uncached(uint32_t addr)
{
    return addr >= hw::KSEG1_BASE && addr < hw::KSEG2_BASE;
}

bool user_range(uint32_t addr, size_t size)
{
    return uint64_t{addr} + size <= VM_MAXUSER_ADDRESS;
}

bool aligned_item(uint32_t addr, const void *data, size_t size)
{
    return (size == 2 || size == 4 || size == 8) && (addr & (size - 1)) == 0 &&
           (reinterpret_cast<uintptr_t>(data) & (size - 1)) == 0;
}

// The accesses themselves. The debugger may read any byte the kernel can reach, also the red
// zones and freed items the address sanitizer keeps poisoned in the test build.
__attribute__((no_sanitize_address)) void load_item(const void *p, size_t size, char *data)
{
    switch (size) {
    case 1:
        *reinterpret_cast<uint8_t *>(data) = *static_cast<const volatile uint8_t *>(p);
        break;
    case 2:
        *reinterpret_cast<uint16_t *>(data) = *static_cast<const volatile uint16_t *>(p);
        break;
    case 4:
        *reinterpret_cast<uint32_t *>(data) = *static_cast<const volatile uint32_t *>(p);
        break;
    default:
        // One 64-bit load, as atomic_load_64 does it.
        *reinterpret_cast<uint64_t *>(data) =
            __atomic_load_n(static_cast<const uint64_t *>(p), __ATOMIC_SEQ_CST);
        break;
    }
}

__attribute__((no_sanitize_address)) void store_item(void *p, size_t size, const char *data)
{
    switch (size) {
    case 1:
        *static_cast<volatile uint8_t *>(p) = *reinterpret_cast<const uint8_t *>(data);
        break;
    case 2:
        *static_cast<volatile uint16_t *>(p) = *reinterpret_cast<const uint16_t *>(data);
        break;
    case 4:
        *static_cast<volatile uint32_t *>(p) = *reinterpret_cast<const uint32_t *>(data);
        break;
    default:
        // One 64-bit store, as atomic_store_64 does it.
        __atomic_store_n(static_cast<uint64_t *>(p), *reinterpret_cast<const uint64_t *>(data),
                         __ATOMIC_SEQ_CST);
        break;
    }
}

// Moves size bytes: an aligned 2, 4 or 8 as one access of that width (device registers in the
// uncached segment see exactly that access), anything else byte by byte.
void kernel_move(uint32_t addr, void *host, size_t size, char *data, bool write)
{
    size_t step = aligned_item(addr, data, size) ? size : 1;
    for (size_t i = 0; i < size; i += step) {
        auto a = addr + static_cast<uint32_t>(i);
        if (uncached(a)) {
            if (write) {
                hw::uncached_write(a, data + i, static_cast<unsigned>(step));
            } else {
                hw::uncached_read(a, data + i, static_cast<unsigned>(step));
            }
        } else if (write) {
            store_item(static_cast<char *>(host) + i, step, data + i);
        } else {
            load_item(static_cast<char *>(host) + i, step, data + i);
        }
    }
}

// The instruction and data caches over a written range (the mask is not used: this CPU's).
void sync_caches(uint32_t addr, size_t size)
{
    Mips_SyncIDCaches_selected(0, addr, static_cast<uint32_t>(size));
}

} // namespace

int db_read_bytes(uint32_t addr, size_t size, char *data)
{
    if (user_range(addr, size)) {
        return copyin(reinterpret_cast<const void *>(uintptr_t{addr}), data, size) != 0 ? -1 : 0;
    }
    void *host = kernel_host(addr, size, false);
    if (host == nullptr) {
        return -1;
    }
    kernel_move(addr, host, size, data, false);
    return 0;
}

int db_write_bytes(uint32_t addr, size_t size, const char *data)
{
    if (user_range(addr, size)) {
        if (copyout(data, reinterpret_cast<void *>(uintptr_t{addr}), size) != 0) {
            return -1;
        }
    } else {
        void *host = kernel_host(addr, size, true);
        if (host == nullptr) {
            return -1;
        }
        kernel_move(addr, host, size, const_cast<char *>(data), true);
    }
    sync_caches(addr, size);
    return 0;
}

// Instruction words: MIPS code holds the target's big-endian words, in kernel memory (code of
// loaded modules) and user memory alike.
int db_fetch_insn(uint32_t addr, uint32_t *insn)
{
    uint8_t b[4];
    if ((addr & 3) != 0 || db_read_bytes(addr, 4, reinterpret_cast<char *>(b)) != 0) {
        return -1;
    }
    *insn = load_be32(b);
    return 0;
}

int db_store_insn(uint32_t addr, uint32_t insn)
{
    if ((addr & 3) != 0) {
        return -1;
    }
    const uint8_t b[4] = {static_cast<uint8_t>(insn >> 24), static_cast<uint8_t>(insn >> 16),
                          static_cast<uint8_t>(insn >> 8), static_cast<uint8_t>(insn)};
    return db_write_bytes(addr, 4, reinterpret_cast<const char *>(b));
}

int db_inst_type(uint32_t ins)
{
    unsigned op = ins >> 26;
    unsigned rs = (ins >> 21) & 0x1f;
    unsigned rt = (ins >> 16) & 0x1f;
    unsigned func = ins & 0x3f;
    switch (op) {
    case 0:
        if (func == 9 || func == 12) {
            return IT_CALL;
        }
        return func == 8 ? IT_BRANCH : IT_OTHER;
    case 1:
        if (rt <= 3) {
            return IT_BRANCH;
        }
        return rt >= 16 && rt <= 19 ? IT_CALL : IT_OTHER;
    case 3:
        return IT_CALL;
    case 2:
    case 4:
    case 5:
    case 6:
    case 7:
    case 20:
    case 21:
    case 22:
    case 23:
        return IT_BRANCH;
    case 17:
        return rs == 8 || rs == 12 ? IT_BRANCH : IT_OTHER;
    case 32:
    case 33:
    case 35:
    case 36:
    case 37:
    case 39:
    case 49:
    case 55:
        return IT_LOAD;
    case 40:
    case 41:
    case 43:
    case 57:
    case 63:
        return IT_STORE;
    default:
        return IT_OTHER;
    }
}

uint32_t db_branch_next(trapframe *frame, uint32_t pc, uint32_t fcsr)
{
    uint32_t insn = 0;
    if (frame == nullptr || db_fetch_insn(pc, &insn) != 0) {
        return pc + 4;
    }
    if ((insn >> 26) == 1) {
        unsigned rt = (insn >> 16) & 0x1f;
        bool known = rt <= 3 || (rt >= 8 && rt <= 12) || rt == 14 || (rt >= 16 && rt <= 19);
        if (!known) {
            return pc + 4;
        }
    }
    return MipsEmulateBranch(frame, pc, fcsr, 0);
}

uint32_t next_instr_address(uint32_t pc, bool bd)
{
    (void)bd;
    return db_branch_next(kdb_frame, pc, 0);
}

uint32_t branch_taken(uint32_t inst, uint32_t pc, const trapframe *regs)
{
    (void)inst;
    (void)regs;
    thread *td = curthread;
    uint32_t fsr =
        td != nullptr && td->td_frame != nullptr ? static_cast<uint32_t>(td->td_frame->fsr) : 0;
    return db_branch_next(kdb_frame, pc, fsr);
}

int db_md_set_watchpoint(uint32_t addr, uint32_t size)
{
    (void)addr;
    (void)size;
    return 0;
}

int db_md_clr_watchpoint(uint32_t addr, uint32_t size)
{
    (void)addr;
    (void)size;
    return 0;
}

void db_md_list_watchpoints() {}

void db_show_mdpcpu(const pcpu *pc)
{
    db_printf("ipis         = 0x%x\n", pc->pc_pending_ipis);
    db_printf("next ASID    = %d\n", static_cast<int>(pc->pc_next_asid));
    db_printf("GENID        = %d\n", static_cast<int>(pc->pc_asid_generation));
}

void db_trace_self()
{
    db_trace_thread(curthread, -1);
}

trapframe *db_trace_frame(thread *td, pcb *ctx, trapframe *scratch)
{
    if (td->td_oncpu != NOCPU) {
        return &ctx->pcb_regs;
    }
    // Off every CPU: start where the switch left it.
    *scratch = trapframe{};
    scratch->sp = static_cast<int32_t>(ctx->pcb_context[PCB_REG_SP]);
    scratch->ra = static_cast<int32_t>(ctx->pcb_context[PCB_REG_RA]);
    scratch->pc =
        static_cast<int32_t>(hw::image_kva(reinterpret_cast<const void *>(&mips_cpu_switch)));
    return scratch;
}

int db_trace_thread(thread *td, int count)
{
    trapframe scratch;
    return db_backtrace(td, db_trace_frame(td, kdb_thr_ctx(td), &scratch), count);
}

int db_backtrace(thread *td, trapframe *frame, int count)
{
    (void)count;
    stacktrace_subr(td, frame, kfmt_detail::db_printf);
    return 0;
}

} // namespace torva
