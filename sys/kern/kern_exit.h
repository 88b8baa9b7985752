// Process exit and waiting for children.
#pragma once

#include <cstdint>

#include "sys/sys/malloc.h"

namespace torva {

struct thread;
struct proc;
struct rusage;

struct sys_exit_args {
    int32_t rval; // the exit value
};

struct wait4_args {
    int32_t pid;
    void *status; // where the 32-bit status goes (null: nowhere)
    int32_t options;
    void *rusage; // where the 72-byte usage record goes (null: nowhere)
};

// Wait options (host headers that kernel tests include may define the same names).
#undef WNOHANG
#undef WUNTRACED
#undef WCONTINUED
#undef WLINUXCLONE
#undef W_EXITCODE
#undef W_STOPCODE
inline constexpr int WNOHANG = 1;     // do not block
inline constexpr int WUNTRACED = 2;   // report stopped children that are not traced
inline constexpr int WCONTINUED = 4;  // report continued children
inline constexpr int WLINUXCLONE = static_cast<int>(0x80000000u); // only children whose exit
                                                                  // signal is not SIGCHLD

// The status a continued child reports.
inline constexpr int SIGCONT_STATUS = 19;

// Statuses as wait reports them.
constexpr int W_EXITCODE(int ret, int sig)
{
    return (ret << 8) | sig;
}
constexpr int W_STOPCODE(int sig)
{
    return (sig << 8) | 0x7f;
}


// The zombies' usage records.
MALLOC_DECLARE(M_ZOMBIE);

// The lock-manager's hook, set by a module that keeps per-process lock-manager state
// (p_nlminfo): called at exit for a process that has some.
extern void (*nlminfo_release_p)(proc *p);

// The exit system call: ends the process with the value as its exit status (value << 8).
[[noreturn]] int sys_exit(thread *td, const sys_exit_args *uap);
// Ends the calling thread's process with the status (already encoded as wait reports it).
[[noreturn]] void exit1(thread *td, int status);

// Waits for a child: pid -1 any child, 0 the caller's group, below -1 the group -pid, above 0
// that process. 0 with retval[0] the child found (0 when none and WNOHANG), or EINVAL, ECHILD
// or the error of an interrupted sleep. The status and the usage are filled when asked.
int kern_wait(thread *td, int32_t pid, int *status, int options, rusage *rusage,
              int32_t *retval);
int wait4(thread *td, const wait4_args *uap, int32_t *retval);
// The old wait: any child, no options; the status is the second result word.
int owait(thread *td, const void *uap, int32_t *retval);

// Frees zombie p, a child of td's process (proctree_lock held exclusively, p's lock not held):
// its usage is added to the caller's children's, and every record it held is released. A zombie
// that a tracer adopted goes back to its original parent instead.
void proc_reap(thread *td, proc *p);
// Makes parent the parent of child, at the head of its children (proctree_lock held
// exclusively, child's lock held).
void proc_reparent(proc *child, proc *parent);

// The process that takes orphans and the exited kernel processes: init, or process 0 while
// there is no init (which collects them at once, as it never waits).
proc *orphan_parent();

} // namespace torva
