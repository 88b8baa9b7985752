// Exception entry: the general exception vector and the handlers it selects by mode and
// exception code. The machine start-up installs MipsException as the processor's exception entry.
#pragma once

#include <cstdint>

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

// Exceptions taken in user mode. The user-mode machine saves the user registers in a frame laid
// out as a trapframe and calls MipsUserException, which selects the handler by exception code
// as the general vector does; when the handler returns, user code resumes from the frame.
void MipsUserException(int64_t *frame);
// An interrupt: mips_interrupt, then ast when the thread has work pending.
void MipsUserIntr(int64_t *frame);
// A TLB load or store exception: the refill from the page tables for a missing entry, the
// reload of an invalid entry whose page is now valid, else trap.
void MipsUserTLBInvalidException(int64_t *frame);
// Every other exception: trap.
void MipsUserGenException(int64_t *frame);

} // namespace torva
