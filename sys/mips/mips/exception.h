// Exception entry: the general exception vector and the handlers it selects by mode and
// exception code. The machine start-up installs MipsException as the processor's exception entry.
#pragma once

namespace torva {

using exception_handler_fn = void (*)();

// 32 handlers for exceptions taken in kernel mode, then 32 for user mode, by exception code.
extern const exception_handler_fn machExceptionTable[64];

// The general exception vector.
void MipsException();
// An interrupt taken in kernel mode: saves the frame, runs mips_interrupt, restores.
void MipsKernIntr();
// Any other exception taken in kernel mode: saves the frame, runs trap, resumes where trap says.
void MipsKernGenException();

} // namespace torva
