// Exception entry and return.
//
// Kernel code runs on the host, so an entry saves the processor state that the model keeps (Status,
// Cause, BadVAddr, EPC) in a frame on the current stack and the return restores it; the general
// registers of kernel code are the host's own. Entries from user mode, whose registers live in the
// thread's pcb, come with user mode itself.
#include "sys/mips/mips/exception.h"

#include "hw/cp0.h"
#include "hw/csr.h"
#include "hw/image.h"
#include "sys/mips/mips/cpufunc.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/intr_machdep.h"
#include "sys/mips/mips/trap.h"
#include "hw/cpu.h"
#include "hw/user.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/support.h"
#include "sys/mips/octeon/octeon_cache.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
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
    // User mode enters through MipsUserException, which the user-mode machine calls.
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

namespace {

// The user Status bits the entry clears: kernel mode, IE, EXL and the floating-point unit off,
// the interrupt mask kept.
constexpr uint32_t SR_USER_ENTRY_KEEP = 0xdfffffe4;

// The entry from user mode: the frame is the running thread's pcb frame (the machine's frame is
// copied there when it is kept elsewhere), the user scratch word is saved in it, watch pair 1 is
// cleared, and Status enters kernel mode. The return writes back what the exit restores.
struct user_entry {
    int64_t *machine_frame;
    trapframe *frame;
    uint32_t entry_sr;

    explicit user_entry(int64_t *mf) : machine_frame(mf)
    {
        entry_sr = hw::mfc0(hw::CP0_STATUS);
        pcb *p = PCPU_GET(curpcb);
        frame = &p->pcb_regs;
        if (reinterpret_cast<int64_t *>(frame) != mf) {
            __builtin_memcpy(frame, mf, sizeof(trapframe));
        }
        frame->dummy = static_cast<int64_t>(hw::user_tls_word());
        thread *td = PCPU_GET(curthread);
        td->td_frame = frame;
        hw::dmtc0(hw::CP0_WATCHLO, 1, 0);
        hw::mtc0(hw::CP0_WATCHHI, 1, 0);
        hw::mtc0(hw::CP0_CAUSE, hw::mfc0(hw::CP0_CAUSE) & ~hw::CR_WP);
        hw::mtc0(hw::CP0_STATUS, static_cast<uint32_t>(frame->sr) & SR_USER_ENTRY_KEEP);
    }

    ~user_entry()
    {
        hw::mtc0(hw::CP0_STATUS, 0);
        // The thread may have been switched: its own pcb holds its frame.
        pcb *p = PCPU_GET(curpcb);
        trapframe *f = &p->pcb_regs;
        hw::set_user_tls_word(static_cast<uint32_t>(f->dummy));
        if ((p->pcb_watch_flag & PCB_WATCH_ARMED) != 0) {
            hw::dmtc0(hw::CP0_WATCHLO, 1, p->pcb_watchlo);
            hw::mtc0(hw::CP0_WATCHHI, 1, p->pcb_watchhi);
        } else {
            hw::dmtc0(hw::CP0_WATCHLO, 1, 0);
            hw::mtc0(hw::CP0_WATCHHI, 1, 0);
        }
        if (reinterpret_cast<int64_t *>(f) != machine_frame) {
            __builtin_memcpy(machine_frame, f, sizeof(trapframe));
        }
        hw::mtc0(hw::CP0_STATUS, entry_sr);
    }
    user_entry(const user_entry &) = delete;
    user_entry &operator=(const user_entry &) = delete;
};

} // namespace

void MipsUserException(int64_t *frame)
{
    uint32_t code = (static_cast<uint32_t>(frame[hw::UF_CAUSE]) & hw::CR_EXC_MASK) >> 2;
    switch (code) {
    case T_INT:
        MipsUserIntr(frame);
        return;
    case T_TLB_LD_MISS:
    case T_TLB_ST_MISS:
        MipsUserTLBInvalidException(frame);
        return;
    default:
        MipsUserGenException(frame);
        return;
    }
}

void MipsUserIntr(int64_t *frame)
{
    user_entry entry(frame);
    mips_interrupt(entry.frame);
    uint32_t s = disableintr();
    int flags = PCPU_GET(curthread)->td_flags;
    restoreintr(s);
    enableintr();
    if ((flags & (TDF_ASTPENDING | TDF_NEEDRESCHED)) != 0) {
        ast(entry.frame);
    }
}

void MipsUserTLBInvalidException(int64_t *frame)
{
    auto va = static_cast<uint32_t>(frame[hw::UF_BADVADDR]);
    if (va < VM_MAXUSER_ADDRESS && tlb_user_fault_reload(va)) {
        return;
    }
    MipsUserGenException(frame);
}

void MipsUserGenException(int64_t *frame)
{
    user_entry entry(frame);
    entry.frame->pc = trap(entry.frame);
}

void MipsKernGenException()
{
    trapframe frame{};
    save_kernel_entry(&frame);
    int64_t pc = trap(&frame);
    restore_kernel_entry(&frame, pc);
}

// ---- cache errors and the non-maskable interrupt ----

namespace {

// The CPU number of the running core (EBase's CPUNum).
unsigned core_number()
{
    return hw::mfc0(hw::CP0_PRID, hw::CP0_SEL_EBASE) & 0x3ff;
}

// Status bits the NMI's second stage clears: IE, EXL, ERL, KSU, NMI and BEV.
constexpr uint32_t SR_NMI_STAGE2_KEEP = 0xffb7ffe0;
// The 64-bit segments enabled by the first stage.
constexpr uint32_t SR_UX_SX_KX = 0xe0;
// The interrupt unit's core-reset register, through the unmapped 64-bit segment.
constexpr uint64_t CIU_PP_RST_XKPHYS = 0x8001070000000700ull;

using nmi_stage_fn = void (*)();
using nmi_reporter_fn = void (*)(trapframe *);

uint32_t low_word(uint32_t kva)
{
    return *static_cast<const uint32_t *>(hw::kernel_ptr(kva));
}

} // namespace

void MipsCache()
{
    octeon_dcache_err_last[core_number()] = hw::dmfc0(hw::CP0_CACHEERR, 1);
    if ((hw::mfc0(hw::CP0_STATUS) & hw::SR_EXL) != 0) {
        octeon_cache_error_nested();
    }
    MipsOctCacheException();
}

void MipsOctCacheException()
{
    trapframe frame{};
    frame.ic = static_cast<int64_t>(hw::dmfc0(hw::CP0_ERROREPC));
    save_kernel_entry(&frame);
    octeon_cache_error_handler(&frame);
    hw::dmtc0(hw::CP0_ERROREPC, 0, static_cast<uint64_t>(frame.ic));
    restore_kernel_entry(&frame,
                         sext32(static_cast<uint32_t>(static_cast<uint64_t>(frame.dummy) >> 32)));
}

void OcteonNMIStage1()
{
    hw::mtc0(hw::CP0_STATUS, hw::mfc0(hw::CP0_STATUS) | SR_UX_SX_KX);
    hw::cache(0x11, 0);
    hw::csr_write64(CIU_PP_RST_XKPHYS, ~(uint64_t{1} << (core_number() & 0xff)));
    reinterpret_cast<nmi_stage_fn>(hw::image_ptr(low_word(NMI_STAGE2_WORD)))();
}

void OcteonNMIException()
{
    trapframe frame{};
    save_kernel_entry(&frame);
    hw::mtc0(hw::CP0_STATUS, hw::mfc0(hw::CP0_STATUS) & SR_NMI_STAGE2_KEEP);
    reinterpret_cast<nmi_reporter_fn>(hw::image_ptr(low_word(NMI_REPORTER_WORD)))(&frame);
    for (;;) {
        hw::spin_wait();
    }
}

} // namespace torva
