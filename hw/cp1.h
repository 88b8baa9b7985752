// Coprocessor 1 of the running CPU: the floating-point unit's register file, as the processor's
// mfc1/mtc1/cfc1/ctc1 instructions reach it. The unit keeps 32 single-word registers (a double
// lives in an even/odd pair, the odd register holding the high half) and the control/status
// word; it performs loads, stores, moves and branches itself and leaves every arithmetic
// operation to software: user code that asks for one takes the floating-point exception with
// the unimplemented-operation cause.
//
// Every access acts on the CPU that runs the caller and needs Status.CU1 set on it (a kernel
// access without it is a fault of the kernel: the model stops).
#pragma once

#include <cstdint>

namespace hw {

inline constexpr unsigned FPU_REGS = 32;
// Control registers: the implementation word (read-only) and the control/status word.
inline constexpr unsigned CP1_FIR = 0;
inline constexpr unsigned CP1_FCSR = 31;
// FCSR bits the unit keeps (rounding mode, flags, enables, causes, the condition codes and
// flush-to-zero).
inline constexpr uint32_t FCSR_WRITABLE = 0xff83ffff;
// The unimplemented-operation cause.
inline constexpr uint32_t FCSR_CAUSE_E = 0x00020000;

uint32_t mfc1(unsigned reg);
void mtc1(unsigned reg, uint32_t value);
uint32_t cfc1(unsigned reg);
void ctc1(unsigned reg, uint32_t value);

} // namespace hw
