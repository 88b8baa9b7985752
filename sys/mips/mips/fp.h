// The floating-point exception handler and the software IEEE-754 unit behind it. The processor's
// floating-point unit holds the registers and performs loads, stores, moves and branches; every
// arithmetic instruction raises the floating-point exception with the unimplemented-operation
// cause, and MipsFPTrap completes it here on the unit's registers.
#pragma once

#include <cstdint>

namespace torva {

struct thread;

// The control/status word (FCSR).
inline constexpr uint32_t FPC_ROUNDING_MASK = 0x00000003;
inline constexpr uint32_t FPC_RN = 0, FPC_RZ = 1, FPC_RP = 2, FPC_RM = 3;
// Exceptions, each as one bit: inexact, underflow, overflow, divide-by-zero, invalid. The flag of
// exception bit b is b << 2, its enable b << 7, its cause b << 12.
inline constexpr uint32_t FPX_INEXACT = 0x01, FPX_UNDERFLOW = 0x02, FPX_OVERFLOW = 0x04,
                          FPX_DIV0 = 0x08, FPX_INVALID = 0x10;
inline constexpr unsigned FPC_FLAG_SHIFT = 2, FPC_ENABLE_SHIFT = 7, FPC_CAUSE_SHIFT = 12;
inline constexpr uint32_t FPC_CAUSE_MASK = 0x0003f000;
inline constexpr uint32_t FPC_CAUSE_UNIMPL = 0x00020000;
inline constexpr uint32_t FPC_COND = 0x00800000;

// The unit's state as the emulator works on it: 32 single-word registers (a double in an
// even/odd pair, the high half in the odd register) and the control/status word.
struct fp_regs {
    uint32_t f[32];
    uint32_t fcsr;
};

// How an emulated instruction ended: completed; completed with an enabled exception, which
// traps; not an instruction the unit knows.
enum class fp_outcome { done, trap, illegal };

// Executes one coprocessor-1 arithmetic instruction (opcode 0x11 with format single, double or
// word) on r, and the compare instructions (which set the condition bit of the instruction's
// condition code).
fp_outcome fp_execute(fp_regs &r, uint32_t insn);

// Executes one arithmetic instruction on the running CPU's unit (Status.CU1 set by the caller):
// the unimplemented-operation cause is cleared first, the result and the new control/status word
// written back.
fp_outcome MipsEmulateFP(uint32_t insn);

// The floating-point exception of user code at pc: an unimplemented operation is emulated and the
// program resumes after it (after the branch when it sat in a delay slot); any other cause, an
// enabled exception of the emulated operation, or an instruction that is no floating-point
// operation gives the thread SIGFPE with the control/status word as code (SIGILL for an
// instruction the unit does not know).
void MipsFPTrap(uint32_t sr, uint32_t cause, uint32_t pc);

// The thread gets this CPU's unit loaded with its frame's state (the previous owner's saved to
// its frame), CU1 in its saved Status and the floating-point-used flag. Called with interrupts
// off, for the coprocessor-unusable exception of a floating-point instruction.
void fp_take_unit(thread *td);

// The control/status word of the running thread: the unit's while it owns the unit, else the
// word saved in its frame (0 without a thread).
uint32_t current_fcsr();

} // namespace torva
