// The trap handler: every exception that is not an interrupt or a TLB refill reaches trap.
#pragma once

#include <cstdint>

namespace torva {

struct trapframe;

// Exception codes (Cause bits 6..2) and the user-mode flag of a trap type.
enum : int {
    T_INT = 0,
    T_TLB_MOD = 1,
    T_TLB_LD_MISS = 2,
    T_TLB_ST_MISS = 3,
    T_ADDR_ERR_LD = 4,
    T_ADDR_ERR_ST = 5,
    T_BUS_ERR_IFETCH = 6,
    T_BUS_ERR_LD_ST = 7,
    T_USER = 0x20,
};

// Handles the exception described by the frame, called with interrupts disabled; returns the
// program address at which the interrupted code resumes.
int64_t trap(trapframe *frame);

} // namespace torva
