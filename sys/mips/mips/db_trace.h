// Stack traces: the walker that reconstructs MIPS call stacks by reading the code's prologues,
// the kernel's backtraces built on it, the profiler's call chains and the trap-frame dump.
//
// MIPS code keeps no frame-pointer chain: from a program counter the walker finds the start of
// the enclosing function, reads its prologue for the frame size and the slots of the return
// address and the first four arguments, and steps to the caller. Kernel code runs on the host,
// so a kernel frame whose program counter lies in the kernel image is walked by the host's own
// unwinder instead, printed in the same line format at the image's kernel addresses.
#pragma once

#include <cstdint>

namespace torva {

struct thread;
struct trapframe;

// The print routine of a trace: a printf-like function (printf's or db_printf's bridge).
using stacktrace_print_fn = int (*)(const char *fmt, ...);

// The walker. Starts from frame (of thread td, or of the current thread when td is null), prints
// each frame with print (nothing when null), stores each pc in pcs when given, stops after limit
// frames when limit is positive. With a function-start table (fstart, fstart_len entries) a
// frame's function start comes from the table instead of the backward scan. Returns the number
// of frames walked.
int _stacktrace_subr(thread *td, trapframe *frame, stacktrace_print_fn print, uint32_t *pcs,
                     int limit, const uint32_t *fstart, int fstart_len);
// The walker with no array, no limit and no table.
int stacktrace_subr(thread *td, trapframe *frame, stacktrace_print_fn print);
// The walker printing with printf.
void stacktrace(thread *td, trapframe *frame);
// Prints "Stack backtrace: " and the caller's own stack with print (when given).
void mips_backtrace(stacktrace_print_fn print);
// Fills pcs with up to limit program counters of the current stack; returns the count.
int mips_get_stacktrace(uint32_t *pcs, int limit);
// The profiler's call chain of the current thread from frame, without printing.
int pmc_mips_callchain(uint32_t *pcs, const uint32_t *fstart, int limit, int fstart_len,
                       trapframe *frame);

// The name of the function at or before address: the debugger's symbol, else an entry of the
// table of code without a usable symbol (by exact address), else the address as "%p" in a
// static buffer. The symbol's value is stored through value when given (0 when there is none).
const char *fn_name(uint32_t address, uint32_t *value);

// Prints "Trapframe Register Dump:", the frame's registers and the processor's ErrorEPC with
// print (nothing when null); trap_frame_dump prints with printf.
void subr_trap_frame_dump(trapframe *frame, stacktrace_print_fn print);
void trap_frame_dump(trapframe *frame);
// The same dump without the ErrorEPC line (print must not be null).
void trap_frame_registers_dump(trapframe *frame, stacktrace_print_fn print);

} // namespace torva
