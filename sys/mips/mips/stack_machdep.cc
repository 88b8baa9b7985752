// Stack records filled by the machine layer. The current thread's stack is kernel code of the
// host image, captured with the host's unwinder; another thread's is captured from its pcb frame
// by reading the MIPS code there: the frame size and return-address slot of each function, and
// the caller's call site before the return address.
#include "hw/image.h"
#include "hw/unwind.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/support.h"
#include "sys/sys/linker.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/stack.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

constexpr uint32_t KERNEL_ENTRY = hw::IMAGE_ENTRY_KVA;
constexpr uint32_t JR_RA = 0x03e00008;
constexpr uint32_t ERET = 0x42000018;
// How far the scan for a function's return looks.
constexpr uint32_t SCAN_BYTES = 65536;
constexpr int HOST_FRAMES = 64;

bool host_code(uint32_t pc)
{
    return pc >= hw::IMAGE_KVA_BASE && pc <= hw::IMAGE_KVA_LIMIT;
}

} // namespace

void stack_capture(stack *st, uint32_t pc, uint32_t sp)
{
    stack_zero(st);
    while (pc > KERNEL_ENTRY) {
        if (host_code(pc)) {
            // Native code keeps no MIPS prologue to read.
            stack_put(st, pc);
            return;
        }
        // Backwards to the prologue: the frame allocation, and the return address's slot.
        uint32_t stksize = 0;
        int32_t ra_slot = -1;
        for (uint32_t va = pc; va > KERNEL_ENTRY; va -= 4) {
            uint32_t ins = kdbpeek_be32(va);
            if ((ins & 0xffff0000) == 0xafbf0000) { // sw ra,N(sp)
                ra_slot = static_cast<int16_t>(ins & 0xffff);
            }
            if ((ins & 0xffff0000) == 0x27bd0000 && static_cast<int16_t>(ins & 0xffff) < 0) {
                stksize = static_cast<uint32_t>(-static_cast<int16_t>(ins & 0xffff));
                break;
            }
        }
        if (stack_put(st, pc) == -1) {
            return;
        }
        // Forwards to the function's return.
        bool returns = false;
        for (uint32_t va = pc; va - pc < SCAN_BYTES; va += 4) {
            uint32_t ins = kdbpeek_be32(va);
            if (ins == ERET) {
                return;
            }
            if (ins == JR_RA) {
                returns = true;
                break;
            }
        }
        if (!returns || ra_slot < 0) {
            return;
        }
        uint32_t ra = kdbpeek_be32(sp + static_cast<uint32_t>(ra_slot));
        if (ra == 0) {
            return;
        }
        uint32_t caller = ra - 8;
        if ((caller == pc && stksize == 0) || caller <= KERNEL_ENTRY) {
            return;
        }
        sp += stksize;
        pc = caller;
    }
}

[[gnu::noinline]] void stack_save(stack *st)
{
    if (curthread == nullptr) {
        panic("stack_save: curthread == NULL)");
    }
    // The running kernel code is the host's: its frames from the caller outwards.
    stack_zero(st);
    hw::host_frame hf[HOST_FRAMES];
    int n = hw::host_backtrace(hf, HOST_FRAMES);
    for (int i = 1; i < n; i++) {
        const void *p = reinterpret_cast<const void *>(hf[i].ip);
        uint32_t kva = hw::in_image(p)                    ? hw::image_kva(p)
                       : linker_kernel_file != nullptr ? linker_file_kva(linker_kernel_file, p)
                                                        : 0;
        if (kva == 0 || stack_put(st, kva) == -1) {
            return;
        }
    }
}

void stack_save_td(stack *st, thread *td)
{
    if ((td->td_inhibitors & TDI_SWAPPED) != 0) {
        panic("stack_save_td: swapped");
    }
    if (thread_running(td)) {
        panic("stack_save_td: running");
    }
    const trapframe &f = td->td_pcb->pcb_regs;
    stack_capture(st, static_cast<uint32_t>(f.pc), static_cast<uint32_t>(f.sp));
}

} // namespace torva
