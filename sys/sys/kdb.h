// The kernel debugger's entry points that start-up calls.
#pragma once

namespace torva {

// Why the debugger was last asked to enter (null: never).
extern const char *kdb_why;

// Selects the debugger back end.
void kdb_init();
// Enters the debugger when a back end is set.
void kdb_enter(const char *why);

struct trapframe;
// The debugger's entry for a trap: 1 when it handled the trap.
int kdb_trap(int type, int code, trapframe *frame);

struct pcb;
struct thread;
// The trap frame of the current debugger entry, the thread being examined and its control block.
extern trapframe *kdb_frame;
extern thread *kdb_thread;
extern pcb *kdb_thrctx;
// The control block to use for a thread in the debugger.
pcb *kdb_thr_ctx(thread *td);

} // namespace torva
