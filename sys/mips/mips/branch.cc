// Branch emulation: where execution goes after a branch and its delay slot, for an exception
// taken in a delay slot.
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/support.h"
#include "sys/mips/mips/trap.h"
#include "sys/sys/edge.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_kern.h"

namespace torva {

namespace {

constexpr uint32_t FCSR_COND = 0x00800000;

// MIPS code in memory holds the target's big-endian words, in user and kernel memory alike.
uint32_t read_insn(uint32_t addr)
{
    if ((addr & 0x80000000u) == 0) {
        return static_cast<uint32_t>(fuiword(reinterpret_cast<const void *>(uintptr_t{addr})));
    }
    return load_be32(kva_ptr(addr));
}

} // namespace

uint32_t MipsEmulateBranch(trapframe *frame, uint32_t pc, uint32_t fcsr, uint32_t insn_addr)
{
    return _MipsEmulateBranch(frame, pc, fcsr, insn_addr, 0, nullptr);
}

uint32_t _MipsEmulateBranch(trapframe *frame, uint32_t pc, uint32_t fcsr, uint32_t insn_addr,
                            uint32_t insn, int *call)
{
    if (insn == 0) {
        insn = read_insn(insn_addr != 0 ? insn_addr : pc);
    }
    if (call != nullptr) {
        unsigned op = insn >> 26;
        *call = op == 3 || (op == 0 && (insn & 0x3f) == 9) ? 1 : 0;
    }
    const int64_t *r = &frame->zero;
    unsigned op = insn >> 26;
    unsigned rs = (insn >> 21) & 0x1f;
    unsigned rt = (insn >> 16) & 0x1f;
    uint32_t off = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(insn & 0xffff)))
                   << 2;
    uint32_t taken = pc + 4 + off;
    uint32_t not_taken = pc + 8;
    auto pick = [&](bool c) { return c ? taken : not_taken; };
    // Sign tests look at the low 32 bits; equality compares all 64.
    auto low = [&](unsigned n) { return static_cast<int32_t>(r[n]); };
    switch (op) {
    case 0: {
        unsigned fn = insn & 0x3f;
        return fn == 8 || fn == 9 ? static_cast<uint32_t>(r[rs]) : pc + 4;
    }
    case 1:
        switch (rt) {
        case 0:
        case 2:
        case 16:
        case 18:
            return pick(low(rs) < 0);
        case 1:
        case 3:
        case 17:
        case 19:
            return pick(low(rs) >= 0);
        case 8:
        case 9:
        case 10:
        case 11:
        case 12:
        case 14:
            return pc + 4;
        default:
            panic("MipsEmulateBranch: Bad branch cond");
        }
    case 2:
    case 3:
        return (pc & 0xf0000000u) | ((insn & 0x03ffffffu) << 2);
    case 4:
    case 20:
        return pick(r[rs] == r[rt]);
    case 5:
    case 21:
        return pick(r[rs] != r[rt]);
    case 6:
    case 22:
        return pick(low(rs) <= 0);
    case 7:
    case 23:
        return pick(low(rs) > 0);
    case 17:
        if (rs == 8 || rs == 12) {
            bool cond = (fcsr & FCSR_COND) != 0;
            return pick((insn & 0x10000u) != 0 ? cond : !cond);
        }
        return pc + 4;
    default:
        return pc + 4;
    }
}

} // namespace torva
