// Unaligned-access emulation: a load or store that raised an address error because its address
// was not aligned is completed byte by byte through the user-memory copy routines, and the
// program resumes after it.
#include "hw/cp0.h"
#include "hw/image.h"
#include "sys/mips/mips/fp.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/trap.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_kern.h"

namespace torva {

constinit int32_t unaligned_access_count = 0;
SYSCTL_LONG(_debug, OID_AUTO, unaligned_access_count, CTLFLAG_RW, &unaligned_access_count, 0,
            "Total number of unaligned access");

constinit int log_unaligned_acc = 0;
SYSCTL_INT(_debug, OID_AUTO, log_unaligned_acc, CTLFLAG_RW, &log_unaligned_acc, 0,
           "log all unaligned access");

namespace {

constexpr const char *const access_name[9] = {
    nullptr,
    "Load Halfword Unsigned",
    "Load Halfword",
    "Load Word Unsigned",
    "Load Word",
    "Load Doubleword",
    "Store Halfword",
    "Store Word",
    "Store Doubleword",
};

// The unaligned operations: opcode, bytes, whether a load sign-extends, and the index that names
// the operation.
struct access_kind {
    uint32_t opcode;
    uint32_t bytes;
    bool store;
    bool sign;
    int index;
};
constexpr access_kind access_kinds[] = {
    {0x21, 2, false, true, 2},  // lh
    {0x23, 4, false, true, 4},  // lw
    {0x25, 2, false, false, 1}, // lhu
    {0x27, 4, false, false, 3}, // lwu
    {0x37, 8, false, false, 5}, // ld
    {0x29, 2, true, false, 6},  // sh
    {0x2b, 4, true, false, 7},  // sw
    {0x3f, 8, true, false, 8},  // sd
};

void *uptr(uint32_t va)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(va));
}

// The instruction word at pc: user code through the copy routines, kernel code directly.
bool read_instruction(uint32_t pc, uint32_t &insn)
{
    if ((pc & 0x80000000u) == 0) {
        uint8_t w[4];
        if (copyin(uptr(pc), w, sizeof(w)) != 0) {
            return false;
        }
        insn = static_cast<uint32_t>(w[0]) << 24 | static_cast<uint32_t>(w[1]) << 16 |
               static_cast<uint32_t>(w[2]) << 8 | w[3];
        return true;
    }
    insn = *static_cast<const uint32_t *>(kva_ptr(pc));
    return true;
}

} // namespace

int emulate_unaligned_access(trapframe *frame, int kind)
{
    bool bd = (static_cast<uint32_t>(frame->cause) & hw::CR_BD) != 0;
    uint32_t pc = static_cast<uint32_t>(frame->pc) + (bd ? 4 : 0);
    // An instruction fetch that was not aligned has nothing to complete.
    if ((pc & 3) != 0 || static_cast<int64_t>(static_cast<int32_t>(pc)) == frame->badvaddr) {
        return 0;
    }
    if (pc >= hw::IMAGE_KVA_BASE && pc < hw::image_kva_end()) {
        // The kernel's own user-memory accessors run as host code at the image's addresses:
        // there is no instruction to decode. Such an accessor moves the bytes of an unaligned
        // item one at a time once the access is accepted, and resumes where it stopped.
        __atomic_fetch_add(&unaligned_access_count, 1, __ATOMIC_SEQ_CST);
        return kind == 2 ? 7 : 4;
    }
    uint32_t insn;
    if (!read_instruction(pc, insn)) {
        return 0;
    }
    __atomic_fetch_add(&unaligned_access_count, 1, __ATOMIC_SEQ_CST);
    const access_kind *k = nullptr;
    for (const access_kind &a : access_kinds) {
        if (a.opcode == insn >> 26) {
            k = &a;
        }
    }
    if (k == nullptr) {
        return 0;
    }
    unsigned rt = (insn >> 16) & 0x1f;
    int64_t *regs = &frame->zero;
    uint32_t va = static_cast<uint32_t>(frame->badvaddr);
    uint8_t buf[8];
    if (k->store) {
        auto v = static_cast<uint64_t>(regs[rt]);
        for (uint32_t i = 0; i < k->bytes; i++) {
            buf[i] = static_cast<uint8_t>(v >> (8 * (k->bytes - 1 - i)));
        }
        if (copyout(buf, uptr(va), k->bytes) != 0) {
            return 0;
        }
    } else {
        if (copyin(uptr(va), buf, k->bytes) != 0) {
            return 0;
        }
        uint64_t v = 0;
        for (uint32_t i = 0; i < k->bytes; i++) {
            v = v << 8 | buf[i];
        }
        if (k->sign && k->bytes < 8) {
            unsigned shift = 64 - 8 * k->bytes;
            v = static_cast<uint64_t>(static_cast<int64_t>(v << shift) >> shift);
        }
        if (rt != 0) {
            regs[rt] = static_cast<int64_t>(v);
        }
    }
    if (bd) {
        frame->pc = static_cast<int32_t>(
            MipsEmulateBranch(frame, static_cast<uint32_t>(frame->pc), current_fcsr(), 0));
    } else {
        frame->pc = static_cast<int32_t>(pc + 4);
    }
    if (log_unaligned_acc != 0) {
        thread *td = curthread;
        proc *p = td != nullptr ? td->td_proc : nullptr;
        log(LOG_INFO, "Unaligned %s: %s pc=%p, ra=%p badvaddr=%p\n", access_name[k->index],
            p != nullptr ? p->p_comm : "", uptr(pc), uptr(static_cast<uint32_t>(frame->ra)),
            uptr(va));
    }
    return k->index;
}

} // namespace torva
