// The scheduler: per-CPU run queues grouped into processor sets. Every operation is called with
// sched_lock held unless said otherwise.
#pragma once

#include <cstdint>

namespace torva {

struct thread;
struct proc;
struct ksegrp;
struct kse;

// setrunqueue and sched_add flags.
enum : int {
    SRQ_YIELDING = 0x0001,  // no preemption attempt
    SRQ_OURSELF = 0x0002,   // the running thread puts itself back
    SRQ_INTR = 0x0004,      // an interrupt thread is made runnable
    SRQ_BORROWING = 0x0010, // a priority change re-queues it
    SRQ_PREEMPTED = 0x0008, // queue at the head
};

// mi_switch flags.
enum : int { SW_VOL = 0x0001, SW_INVOL = 0x0002, SW_PREEMPT = 0x0004 };

extern int slice_min;
extern int slice_max;
extern int tickincr;
extern int realstathz;
extern uint32_t kseq_idle;
// The CPUs whose load the load average counts (set by the board; 0: all).
extern uint32_t re_cpu_mask;
// The board's run-time accounting of the current thread, called on every clock tick (null: none).
using sched_tick_hook = void (*)(thread *td);
extern sched_tick_hook tvpset_update_thread_ticks;
// The ticks at which the next balancing between the groups of set 0 (bal_tick) and within each
// of its groups (gbal_tick) is due.
extern int bal_tick;
extern int gbal_tick;
// Threads of user processes on the run queues.
extern int runq_user;

void schedinit();
void sched_setup();
void setrunqueue(thread *td, int flags);
void sched_add(thread *td, int flags);
void sched_rem(thread *td);
thread *choosethread();
void sched_switch(thread *td, thread *newtd, int flags);
void sched_clock(thread *td);
void sched_sleep(thread *td);
void sched_wakeup(thread *td);
void sched_prio(thread *td, int prio);
void sched_lend_prio(thread *td, int prio);
void sched_unlend_prio(thread *td, int prio);
void sched_thread_priority(thread *td, int prio);
void sched_bind(thread *td, int cpu);
void sched_unbind(thread *td);
bool sched_is_bound(thread *td);
void sched_nice(proc *p, int nice);
void sched_class(ksegrp *kg, int cls);
void sched_fork(thread *td, thread *child);
void sched_exit(proc *p, thread *child);
int sched_runnable();
int sched_load();
int sched_rr_interval();
int sched_check_idle(int cpu);
int maybe_preempt(thread *td);
// The thread's share of a CPU over the last ten seconds, in fixed point (2048 = one CPU); sets
// its process's swap time to the length of the window.
int sched_pctcpu(thread *td);
// On return to user mode: the thread runs at its group's user priority again (takes sched_lock).
void sched_userret(thread *td);
// The clock ticks the thread has run (0 while the statistics clock rate is not known).
uint64_t sched_get_runticks(thread *td);
// The sizes of the records with their scheduler parts.
int sched_sizeof_ksegrp();
int sched_sizeof_proc();
int sched_sizeof_thread();
// Prints the queue state of a CPU on the console.
void kseq_print(int cpu);

// The interactivity rules of a thread group, and the slice of a kse on its CPU.
void sched_interact_update(ksegrp *kg);
int sched_interact_score(ksegrp *kg);
void sched_priority(ksegrp *kg);
void sched_slice(kse *ke);

// Queue state of one CPU, for checks: threads counted here, time-sharing threads, the least
// nice value present, transferable threads.
struct kseq_stats {
    int load;
    int load_timeshare;
    int nicemin;
    int transferable;
};
kseq_stats kseq_get_stats(int cpu);

// The context switch of the running thread (sched_lock held, in a critical section).
void mi_switch(int flags, thread *newtd);
// Makes a thread that no longer waits runnable; 1 when it must first be swapped in.
int setrunnable(thread *td);

// Counters and constants the sysctl tree shows: ithread preemptions (they stay 0 with kernel
// preemption off) and the %CPU decay factor.
extern int ithread_preemption_cnt;
extern int ithread_preemption_skip;
extern int ccpu;

} // namespace torva
