// The remote debugger's machine layer: its register numbers over the debugger's frame, the
// signal of a trap, guarded word access and single-stepping by a planted break.
#include "sys/mips/mips/db_machdep.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/pcb.h"
#include "sys/sys/kdb.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/signalvar.h"

namespace torva {

constinit gdb_step_bp_t gdb_step_bp = {};
constinit int gdb_step_taken = 0;

namespace {

// Register numbers: 0 zero, 1-31 the general registers in order, 32 sr, 33 lo, 34 hi, 35
// badvaddr, 36 cause, 37 pc; each the frame word of the same index.
constexpr int GDB_NREGS = 38;

bool gdb_reg_available(int regnum)
{
    return (regnum >= 1 && regnum <= 25) || (regnum >= 28 && regnum <= 32) || regnum == 36 ||
           regnum == 37;
}

int64_t *frame_word(trapframe *frame, int regnum)
{
    return &frame->zero + regnum;
}

// Register values travel in the target's byte order (big-endian), as the remote debugger reads
// them.
uint8_t gdb_regbuf[8];

} // namespace

void *gdb_cpu_getreg(int regnum, size_t *regsz)
{
    *regsz = 8;
    if (regnum < 0 || regnum >= GDB_NREGS || !gdb_reg_available(regnum)) {
        return nullptr;
    }
    trapframe *frame = nullptr;
    if (kdb_thread == curthread) {
        frame = kdb_frame;
    } else if (kdb_thrctx != nullptr) {
        frame = &kdb_thrctx->pcb_regs;
    }
    if (frame == nullptr) {
        return nullptr;
    }
    auto v = static_cast<uint64_t>(*frame_word(frame, regnum));
    for (int i = 0; i < 8; i++) {
        gdb_regbuf[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    }
    return gdb_regbuf;
}

void gdb_cpu_setreg(int regnum, const void *value)
{
    if (regnum < 0 || regnum >= GDB_NREGS || !gdb_reg_available(regnum) || kdb_frame == nullptr) {
        return;
    }
    auto *b = static_cast<const uint8_t *>(value);
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) {
        v = (v << 8) | b[i];
    }
    *frame_word(kdb_frame, regnum) = static_cast<int64_t>(v);
}

int gdb_cpu_signal(int type, int code)
{
    (void)code;
    switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 33:
    case 34:
    case 35:
    case 36:
    case 37:
    case 38:
    case 39:
        return SIGSEGV;
    case 9:
    case 41:
        return SIGTRAP;
    case 42:
    case 43:
        return SIGILL;
    case 44:
    case 47:
        return SIGFPE;
    default:
        return SIGEMT;
    }
}

int gdb_not_gdb_break()
{
    uint32_t insn = 0;
    if (kdb_frame == nullptr || db_fetch_insn(static_cast<uint32_t>(kdb_frame->pc), &insn) != 0) {
        return 3;
    }
    if (insn == GDB_BREAK_INSN) {
        return 2;
    }
    // A break instruction with another code.
    return (insn & 0xfc00003fu) == 0x0000000du ? 1 : 0;
}

int gdb_get_value(uint32_t addr, int size, uint32_t *out)
{
    (void)size;
    return db_read_bytes(addr, 4, reinterpret_cast<char *>(out));
}

int gdb_put_value(uint32_t addr, int size, uint32_t value)
{
    (void)size;
    // The write synchronises the caches over the word.
    return db_write_bytes(addr, 4, reinterpret_cast<const char *>(&value));
}

int gdb_cpu_set_singlestep()
{
    if (kdb_frame == nullptr) {
        return 0;
    }
    auto pc = static_cast<uint32_t>(kdb_frame->pc);
    uint32_t insn = 0;
    // Nothing is planted for a pc that cannot be read.
    if (db_fetch_insn(pc, &insn) != 0) {
        return 0;
    }
    uint32_t next = db_branch_next(kdb_frame, pc, 0);
    uint32_t saved = 0;
    if (db_fetch_insn(next, &saved) != 0 || db_store_insn(next, GDB_BREAK_INSN) != 0) {
        return 0;
    }
    gdb_step_bp.address = next;
    gdb_step_bp.saved = saved;
    gdb_step_taken = 1;
    return 1;
}

void gdb_cpu_clear_singlestep()
{
    if (gdb_step_taken == 0) {
        return;
    }
    db_store_insn(gdb_step_bp.address, gdb_step_bp.saved);
    gdb_step_taken = 0;
}

} // namespace torva
