// Single-stepping a user thread by planting a break at the instruction it runs next, with the
// detour that lets the process's other threads run past a break planted for another thread.
#pragma once

#include <cstdint>

namespace torva {

struct thread;
struct trapframe;

// The break instruction planted for single-stepping.
inline constexpr uint32_t MIPS_SSTEP_BREAK = 0x0201000d;
// How far a load-linked's store-conditional is looked for, in instructions.
inline constexpr int SSTEP_LLSC_SCAN = 100;

// One 32-bit word of the traced thread's process's memory: the result of proc_rwmem.
int ptrace_read_int(thread *td, uint32_t addr, uint32_t *v);
int ptrace_write_int(thread *td, uint32_t addr, uint32_t v);
// Sets where the stopped thread resumes: 0.
int ptrace_set_pc(thread *td, uint32_t addr);
// Plants the break after the instruction at the thread's pc (past a whole load-linked /
// store-conditional sequence, at a taken branch's target): 0, or EFAULT when one is already
// planted for the thread or the memory cannot be read or written. Called with the process lock
// held, which is let go around the memory accesses.
int ptrace_single_step(thread *td);
// Puts the replaced instruction back: 0. Called with the process lock held, as above.
int ptrace_clear_single_step(thread *td);
// The detour of a thread that runs into the break planted for another thread of its process:
// the replaced instruction (or a branch's delay slot) runs from the thread's own stack, followed
// by a second break, where step 2 resumes at the instruction's successor.
void mips_escape_ss_breakpoint_step1(thread *td, trapframe *frame);
void mips_escape_ss_breakpoint_step2(thread *td, trapframe *frame);

} // namespace torva
