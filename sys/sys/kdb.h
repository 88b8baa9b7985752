// The kernel debugger's entry points, its recovery point for faults taken while it runs, and the
// thread it examines.
#pragma once

#include "sys/sys/linker_set.h"

namespace torva {

struct pcb;
struct thread;
struct trapframe;

// A debugger back end, registered in the set kdb_dbbe_set with KDB_BACKEND.
struct kdb_dbbe {
    const char *dbbe_name;
    int (*dbbe_init)();                   // negative: unusable, else the priority; may be null
    void (*dbbe_trace)();                 // prints a backtrace of the current context; may be null
    int (*dbbe_trap)(int type, int code); // runs the back end: nonzero when it handled the trap
    int dbbe_active;                      // 0 usable, -1 not (set by kdb_init)
};
#define KDB_BACKEND(name, init, trace, trap)                                                       \
    constinit struct ::torva::kdb_dbbe name##_dbbe = {#name, init, trace, trap, 0};                       \
    DATA_SET(kdb_dbbe_set, name##_dbbe)

// The selected back end, null when none.
extern struct kdb_dbbe *kdb_dbbe;
// Whether the debugger stops the other CPUs while it runs: 0 no, 1 waiting without limit, any
// other value with a bounded wait.
extern int kdb_stop_cpus;
// Why the debugger was last asked to enter (null: never).
extern const char *kdb_why;

// Selects the debugger back end: the usable one of the highest priority.
void kdb_init();
// Selects the first usable back end of that name: 0, or EINVAL.
int kdb_dbbe_select(const char *name);
// Prints "KDB: stack backtrace:" and the back end's trace of the current context, when it has one.
void kdb_backtrace();
// Enters the debugger when a back end is set.
void kdb_enter(const char *why);

// The debugger's entry for a trap: 1 when it handled the trap.
int kdb_trap(int type, int code, trapframe *frame);

// A recovery point: the frame, resume address and stack pointer that kdb_setjmp saves. Kernel
// code arms one with the compiler's own non-local jump, so it needs no library:
//
//   kdb_jmp_buf jb;
//   kdb_jmp_buf *prev = kdb_jmpbuf(&jb);
//   if (kdb_setjmp(&jb) == 0) {
//       ... access that may fail; a failure reaches kdb_reenter ...
//   } else {
//       ... resumed here after the failure ...
//   }
//   kdb_jmpbuf(prev);
//
// The function that calls kdb_setjmp must not return before the recovery point is removed.
struct kdb_jmp_buf {
    void *regs[5];
};
#define kdb_setjmp(jb) __builtin_setjmp((jb)->regs)
// Resumes at a recovery point: its kdb_setjmp returns 1. Never returns.
[[noreturn]] void kdb_longjmp(kdb_jmp_buf *jb);

// Installs a recovery point (null removes it) and returns the previous one.
kdb_jmp_buf *kdb_jmpbuf(kdb_jmp_buf *jb);
// When the debugger is active and has a recovery point, resumes there (does not return);
// otherwise returns. The debugger's memory access routines call it after a failed access.
void kdb_reenter();

// The trap frame of the current debugger entry, the thread being examined and its control block.
extern trapframe *kdb_frame;
extern thread *kdb_thread;
extern pcb *kdb_thrctx;
// The control block built from the entry's frame for the thread that entered.
extern pcb kdb_pcb;

// The control block to use for a thread in the debugger: the one built at the debugger entry for
// the current thread, the stop-time block of its CPU for a thread running on a stopped CPU,
// otherwise the thread's own.
pcb *kdb_thr_ctx(thread *td);
// Makes td the thread the debugger examines: 0, or EINVAL for null.
int kdb_thr_select(thread *td);

} // namespace torva
