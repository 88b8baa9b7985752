// Exception entry and return.
//
// Kernel code runs on the host, so an entry saves the processor state that the model keeps (Status,
// Cause, BadVAddr, EPC) in a frame on the current stack and the return restores it; the general
// registers of kernel code are the host's own. Entries from user mode, whose registers live in the
// thread's pcb, come with user mode itself.
#include "sys/mips/mips/exception.h"

#include "hw/cp0.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/intr_machdep.h"
#include "sys/mips/mips/trap.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

// Status bits the entry clears: kernel mode, no error level (EXL stays set: interrupts stay off).
constexpr uint32_t SR_ENTRY_CLEAR = hw::SR_KSU_MASK | hw::SR_ERL;

int64_t sext32(uint32_t v)
{
    return static_cast<int64_t>(static_cast<int32_t>(v));
}

// Saves the processor state in a kernel-entry frame and enters kernel mode.
void save_kernel_entry(trapframe *frame)
{
    uint32_t sr = hw::mfc0(hw::CP0_STATUS);
    uint32_t cause = hw::mfc0(hw::CP0_CAUSE);
    frame->sr = sext32(sr);
    frame->cause = sext32(cause);
    frame->badvaddr = static_cast<int64_t>(hw::dmfc0(hw::CP0_BADVADDR));
    frame->pc = static_cast<int64_t>(hw::dmfc0(hw::CP0_EPC));
    // The return-address slot for backtraces: the 32-bit exception address in the word's first
    // half.
    frame->dummy =
        static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(frame->pc)) << 32);
    hw::mtc0(hw::CP0_CAUSE, cause & ~hw::CR_WP);
    hw::mtc0(hw::CP0_STATUS, sr & ~SR_ENTRY_CLEAR);
}

// Restores Status and resumes at pc.
void restore_kernel_entry(const trapframe *frame, int64_t pc)
{
    hw::mtc0(hw::CP0_STATUS, 0);
    hw::mtc0(hw::CP0_STATUS, static_cast<uint32_t>(frame->sr));
    hw::dmtc0(hw::CP0_EPC, 0, static_cast<uint64_t>(pc));
}

} // namespace

constinit const exception_handler_fn machExceptionTable[64] = {
    // Kernel mode: interrupts, then every other code to the general handler. A TLB-invalid
    // exception reaches it too until the physical map serves those from the page tables.
    MipsKernIntr,         MipsKernGenException, MipsKernGenException, MipsKernGenException,
    MipsKernGenException, MipsKernGenException, MipsKernGenException, MipsKernGenException,
    MipsKernGenException, MipsKernGenException, MipsKernGenException, MipsKernGenException,
    MipsKernGenException, MipsKernGenException, MipsKernGenException, MipsKernGenException,
    MipsKernGenException, MipsKernGenException, MipsKernGenException, MipsKernGenException,
    MipsKernGenException, MipsKernGenException, MipsKernGenException, MipsKernGenException,
    MipsKernGenException, MipsKernGenException, MipsKernGenException, MipsKernGenException,
    MipsKernGenException, MipsKernGenException, MipsKernGenException, MipsKernGenException,
    // User mode: no entries until user mode exists.
};

void MipsException()
{
    uint32_t sr = hw::mfc0(hw::CP0_STATUS);
    uint32_t cause = hw::mfc0(hw::CP0_CAUSE);
    uint32_t offset = ((sr & hw::SR_KSU_USER) << 3) | (cause & hw::CR_EXC_MASK);
    exception_handler_fn handler = machExceptionTable[offset / 4];
    if (handler == nullptr) {
        panic("trap");
    }
    handler();
}

void MipsKernIntr()
{
    trapframe frame{};
    save_kernel_entry(&frame);
    mips_interrupt(&frame);
    restore_kernel_entry(&frame,
                         sext32(static_cast<uint32_t>(static_cast<uint64_t>(frame.dummy) >> 32)));
}

void MipsKernGenException()
{
    trapframe frame{};
    save_kernel_entry(&frame);
    int64_t pc = trap(&frame);
    restore_kernel_entry(&frame, pc);
}

} // namespace torva
