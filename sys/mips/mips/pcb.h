// The process control block: a thread's register frame, its saved kernel context, its
// fault-recovery index and its watch-register state.
#pragma once

#include <cstdint>

#include "sys/mips/mips/frame.h"

namespace torva {

// Words of the saved kernel context: s0-s7, sp, s8, ra, Status, then the global pointer.
enum : int {
    PCB_REG_S0 = 0,
    PCB_REG_SP = 8,
    PCB_REG_S8 = 9,
    PCB_REG_RA = 10,
    PCB_REG_SR = 11,
    PCB_REG_GP = 12,
    PCB_CONTEXT_WORDS = 13,
};

// Fault-recovery indexes: the entry of onfault_table at which a faulting access resumes.
enum : int32_t {
    ONFAULT_NONE = 0,
    ONFAULT_BADERR = 1,
    ONFAULT_COPYERR = 2,
    ONFAULT_FSWBERR = 3,
    ONFAULT_FSWINTRBERR = 4,
    ONFAULT_DDBERR = 5,
    ONFAULT_FUSUFAULT = 6,
    ONFAULT_ENTRIES = 7,
};

// pcb_watch_flag bit 0: watch pair 1 is in use for the thread.
inline constexpr uint32_t PCB_WATCH_ARMED = 0x1;

struct pcb {
    trapframe pcb_regs;                     // the register frame of entries from user mode
    int64_t pcb_context[PCB_CONTEXT_WORDS]; // the kernel context saved by a switch
    int32_t pcb_onfault;                    // fault-recovery index, 0 when none is armed
    uint32_t pcb_watch_flag;
    uint64_t pcb_watchlo;
    uint32_t pcb_watchhi;
};

} // namespace torva
