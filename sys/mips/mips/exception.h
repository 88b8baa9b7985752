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

// The cache-error vector: records the data-cache error register for this CPU, then hands a
// nested error to the Octeon support and any other to MipsOctCacheException.
void MipsCache();
// A cache error outside another exception: saves a kernel frame with ErrorEPC, runs the Octeon
// support's handler, restores and resumes the interrupted code.
void MipsOctCacheException();

// The low-memory words of the NMI vector, filled by the board start-up: the address of the second
// stage, and of the board's reporter that it calls.
inline constexpr uint32_t NMI_STAGE2_WORD = 0x80000A00;
inline constexpr uint32_t NMI_REPORTER_WORD = 0x80000A04;
// The first stage of a non-maskable interrupt (the board places it at the boot location): puts
// every other core in reset and jumps to the second stage.
void OcteonNMIStage1();
// The second stage: saves a frame, leaves kernel mode with interrupts and the error levels off,
// calls the board's reporter with the frame, then spins for ever.
[[noreturn]] void OcteonNMIException();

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
