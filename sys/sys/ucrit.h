// User-critical sections: a process registers an array of records in its memory and each of its
// threads one record of it; the first word of a record is non-zero while its thread is inside a
// critical section. While it is, the scheduler runs the thread at kern.sched.ucrit_prio in the
// real-time class, so the threads it wakes do not displace it, and writes its counters into the
// record. A thread critical for longer than kern.sched.ucrit_max_ticks meets the overrun action.
#pragma once

#include <cstdint>

namespace torva {

struct proc;
struct thread;

// A record: 28 bytes of user memory, big-endian words at these offsets (8 and 24 belong to the
// user-space library).
inline constexpr uint32_t UCRIT_RECORD_SIZE = 28;
inline constexpr uint32_t UCRIT_OFF_CRITICAL = 0; // non-zero while critical (written by the user)
inline constexpr uint32_t UCRIT_OFF_BOOSTS = 4;   // boosts so far
inline constexpr uint32_t UCRIT_OFF_TICKS = 12;   // ticks spent critical
inline constexpr uint32_t UCRIT_OFF_LAST = 16;    // the last tick it was seen critical
inline constexpr uint32_t UCRIT_OFF_NOW = 20;     // the tick of the boost

// kern.sched.ucrit_overrun_action: what a thread critical for too long meets. Any other value
// boosts it as usual.
enum : int {
    UCRIT_OVERRUN_ALLOW = 0, // boost it all the same
    UCRIT_OVERRUN_XCPU = 1,  // no boost; SIGXCPU on its way back to user mode
    UCRIT_OVERRUN_DENY = 2,  // no boost
    UCRIT_OVERRUN_KILL = 3,  // no boost; killed on its way back to user mode
    UCRIT_OVERRUN_KDB = 4,   // enter the debugger, then boost
    UCRIT_OVERRUN_PANIC = 5, // panic
};

// The record layout of debug.ucrit_register_proc: the array's address and its count of records,
// two big-endian words.
inline constexpr uint32_t UCRIT_REGISTER_PROC_SIZE = 8;

// The priority of the process-exit handler that releases a process's array.
inline constexpr int UCRIT_EXIT_PRIORITY = 10000;

extern int ucrit_prio;
extern int ucrit_max_ticks;
extern int ucrit_overrun_action;
extern int ucrit_max_cnt;
extern int ucrit_root_only;
// Counters of kern.sched: boosts, boosts of a thread whose slice had run out, and the overrun
// actions taken.
extern int sched_ucriticals;
extern int sched_timebumps;
extern int sched_ucrit_overrun_allows;
extern int sched_ucrit_overrun_denials;
extern int sched_ucrit_overrun_xcpu;
extern int sched_ucrit_overrun_kills;

// The check sched_add makes of the running thread (sched_lock held): boosts it while its record
// says critical, applies the overrun action, and gives back its class and priorities after.
void sched_ucrit(thread *ctd);
// The "process_exit" handler: forgets p's array and the exiting thread's record and unwires the
// array.
void sched_proc_ucrit_exit(void *arg, proc *p);

} // namespace torva
