// Signal actions, posting, delivery and the signal system calls.
#pragma once

#include <cstdint>

#include "sys/kern/kern_time.h"
#include "sys/sys/mutex.h"
#include "sys/sys/signal.h"

namespace torva {

struct proc;
struct thread;

// The signal actions of a process; processes may share one (reference-counted).
struct sigacts {
    uint32_t ps_sigact[_SIG_MAXSIG];    // handler per signal: SIG_DFL, SIG_IGN or a user address
    sigset_t ps_catchmask[_SIG_MAXSIG]; // blocked while that signal's handler runs
    sigset_t ps_sigonstack;             // delivered on the alternate stack
    sigset_t ps_sigintr;                // interrupts system calls instead of restarting them
    sigset_t ps_sigreset;               // back to the default action on delivery
    sigset_t ps_signodefer;             // not blocked during its own handler
    sigset_t ps_siginfo;                // the handler takes the three-argument form
    sigset_t ps_sigignore;
    sigset_t ps_sigcatch;
    sigset_t ps_osigset; // installed through the old interfaces
    int ps_flag;         // PS_NOCLDWAIT, PS_NOCLDSTOP, PS_CLDSIGIGN
    int ps_refcnt;
    mtx ps_mtx; // "sigacts", taken inside the process lock
};

inline constexpr int PS_NOCLDWAIT = 0x0001; // children do not become zombies
inline constexpr int PS_NOCLDSTOP = 0x0002; // no SIGCHLD when a child stops
inline constexpr int PS_CLDSIGIGN = 0x0004; // the SIGCHLD handler is ignore

// The signal properties (sigprop).
inline constexpr int SA_KILL = 0x01;    // terminates
inline constexpr int SA_CORE = 0x02;    // terminates with a core dump
inline constexpr int SA_STOP = 0x04;    // stops
inline constexpr int SA_TTYSTOP = 0x08; // a stop that comes from a terminal
inline constexpr int SA_IGNORE = 0x10;  // ignored by default
inline constexpr int SA_CONT = 0x20;    // continues
int sigprop(int sig);

// Actions of a posted signal.
enum : int { SIG_ACTION_DEFAULT = 0, SIG_ACTION_IGNORE = 1, SIG_ACTION_CATCH = 2, SIG_ACTION_HOLD = 3 };

// The action table.
sigacts *sigacts_alloc();
sigacts *sigacts_hold(sigacts *ps);
void sigacts_free(sigacts *ps);
void sigacts_copy(sigacts *dest, sigacts *src);
int sigacts_shared(sigacts *ps);
// Resets the actions at program execution (caught signals back to default, the alternate stack
// of the executing thread off).
void execsigs(proc *p);
// The actions of the first process: the signals ignored by default but SIGCONT are ignored.
void siginit(proc *p);
// The lowest signal number in the set, 0 when empty.
int sig_ffs(const sigset_t &set);
// Non-zero when sp lies on the current thread's alternate signal stack.
int sigonstack(uint32_t sp);

// Installs and reads an action; flags bit 1: through the old interfaces.
struct k_sigaction {
    uint32_t handler;
    int flags;
    sigset_t mask;
};
int kern_sigaction(thread *td, int sig, const k_sigaction *act, k_sigaction *oact, int flags);
// Changes the thread's mask (SIG_BLOCK, SIG_UNBLOCK, SIG_SETMASK); old: only word 0 is replaced.
int kern_sigprocmask(thread *td, int how, const sigset_t *set, sigset_t *oset, int old);
int kern_sigaltstack(thread *td, const stack_t *ss, stack_t *oss);

// Waits: sigsuspend installs mask and sleeps until a signal is caught (always EINTR; old: only
// word 0 is replaced, message "opause"). sigtimedwait takes a signal of waitset, with a time-out
// when timeout is given; the signal and its code in *info.
struct k_siginfo {
    int si_signo;
    int si_code;
};
int kern_sigsuspend(thread *td, sigset_t mask);
int kern_osigsuspend(thread *td, uint32_t mask);
struct timespec;
int kern_sigtimedwait(thread *td, sigset_t waitset, k_siginfo *info, const timespec *timeout);
// Sends sig (0: only checks) to every process td may signal: all of them (all set) or the
// members of group pgid (0: td's own). ESRCH when none could be signalled.
int killpg1(thread *td, int sig, int pgid, int all);

// Posting (process lock held). psignal picks the receiving thread of p; tdsignal posts to td
// (target 1: to that thread only; 0: a blocked signal goes to the process's pending set).
void psignal(proc *p, int sig);
void tdsignal(thread *td, int sig, int target);
// A signal caused by the current thread's own fault or instruction, with its code.
void trapsignal(thread *td, int sig, int code);
// After a mask change: moves the process's pending signals the thread does not block to the
// thread and marks it for delivery when one it does not block is pending (process lock held).
void signotify(thread *td);
// The next signal to act on for the thread, 0 when none (process lock and sigacts mutex held).
int cursig(thread *td);
// Acts on the signal for the current thread: runs its handler or ends the process (process lock
// and sigacts mutex held).
void postsig(int sig);
// Ends the process killed by sig (process lock held); does not return. For a signal that dumps
// core the process's core file is written first (through its vector's core writer) under the
// name kern.corefile gives, and the death is logged.
[[noreturn]] void sigexit(thread *td, int sig);

// The settings of the signal exit (kern.coredump, kern.coredump_on_shutdown,
// kern.sugid_coredump, kern.sugid_core_uid, kern.sugid_core_gid, kern.nodump_coredump,
// kern.compress_user_cores with its level and Giant switch for the core writer, kern.corefile,
// kern.logsigexit and debug.ncores).
inline constexpr int COREFILE_NAME_SIZE = 1024;
inline constexpr int NCORES_MAX = 10;
extern int do_coredump;
extern int do_coredump_on_shutdown;
extern int sugid_coredump;
extern int sugid_core_uid;
extern int sugid_core_gid;
extern int set_core_nodump_flag;
extern int compress_user_cores;
extern int compress_user_cores_gzlevel;
extern int compress_user_cores_reduce_giant;
extern char corefilename[COREFILE_NAME_SIZE];
extern int kern_logsigexit;
extern int num_cores;
struct sysctl_oid;
struct sysctl_req;
// debug.ncores: stores the new value clamped into 0 .. NCORES_MAX.
int sysctl_debug_num_cores_check(sysctl_oid *oidp, void *arg1, int32_t arg2, sysctl_req *req);
// Kills p with SIGKILL, logging why (process lock held).
void killproc(proc *p, const char *why);
// Wakes or interrupts td for sig with the action it has (scheduler lock held).
void tdsigwakeup(thread *td, int sig, int action, int intrval);
// Brings every thread of p to a stop: interruptible sleepers are suspended at once, the others
// are marked to stop on their way to user mode (td too when sending); scheduler lock held.
void sig_suspend_threads(thread *td, proc *p, int sending);
// Stops the current thread for its process's tracer with sig; returns the signal the tracer
// hands back (0: none). Process lock held.
int ptracestop(thread *td, int sig);
// Signals every member of a process group (the group's mutex is taken here), with check_tty only
// those with a controlling terminal; gsignal finds the group by id (0: none).
struct pgrp;
void pgsignal(pgrp *pg, int sig, int check_tty);
void gsignal(int pgid, int sig);

// The machine layer: builds the signal frame and points the thread at the handler (process lock
// and sigacts mutex held); fills the 64-byte signal information of a signal.
void sendsig(uint32_t catcher, int sig, const sigset_t *mask, uint32_t code);
void cpu_thread_siginfo(int sig, uint32_t code, void *info);

// The signal system calls.
struct sigaction_args {
    int32_t sig;
    const user_sigaction *act;
    user_sigaction *oact;
};
int sigaction(thread *td, const sigaction_args *uap);
struct sigprocmask_args {
    int32_t how;
    const user_sigset *set;
    user_sigset *oset;
};
int sigprocmask(thread *td, const sigprocmask_args *uap);
struct sigpending_args {
    user_sigset *set;
};
int sigpending(thread *td, const sigpending_args *uap);
struct sigaltstack_args {
    const user_stack *ss;
    user_stack *oss;
};
int sigaltstack(thread *td, const sigaltstack_args *uap);
struct kill_args {
    int32_t pid;
    int32_t signum;
};
int kill(thread *td, const kill_args *uap);
struct sigsuspend_args {
    const user_sigset *sigmask;
};
int sigsuspend(thread *td, const sigsuspend_args *uap);
struct sigwait_args {
    const user_sigset *set;
    be32 *sig;
};
int sigwait(thread *td, const sigwait_args *uap, int32_t *retval);
struct sigwaitinfo_args {
    const user_sigset *set;
    user_siginfo *info;
};
int sigwaitinfo(thread *td, const sigwaitinfo_args *uap, int32_t *retval);
struct sigtimedwait_args {
    const user_sigset *set;
    user_siginfo *info;
    const timespec_rec *timeout;
};
int sigtimedwait(thread *td, const sigtimedwait_args *uap, int32_t *retval);

// The old interfaces: word 0 of the sets only.
struct osigaction_args {
    int32_t signum;
    const user_osigaction *nsa;
    user_osigaction *osa;
};
int osigaction(thread *td, const osigaction_args *uap);
struct osigvec_args {
    int32_t signum;
    const user_osigvec *nsv;
    user_osigvec *osv;
};
int osigvec(thread *td, const osigvec_args *uap);
struct osigprocmask_args {
    int32_t how;
    uint32_t mask;
};
int osigprocmask(thread *td, const osigprocmask_args *uap, int32_t *retval);
struct osigblock_args {
    uint32_t mask;
};
int osigblock(thread *td, const osigblock_args *uap, int32_t *retval);
struct osigsetmask_args {
    uint32_t mask;
};
int osigsetmask(thread *td, const osigsetmask_args *uap, int32_t *retval);
int osigpending(thread *td, const void *uap, int32_t *retval);
struct osigsuspend_args {
    uint32_t mask;
};
int osigsuspend(thread *td, const osigsuspend_args *uap);
struct osigstack_args {
    const user_osigstack *nss;
    user_osigstack *oss;
};
int osigstack(thread *td, const osigstack_args *uap);
struct okillpg_args {
    int32_t pgid;
    int32_t signum;
};
int okillpg(thread *td, const okillpg_args *uap);
// The old signal return: an absent call (nosys).
int osigreturn(thread *td, const void *uap, int32_t *retval);

// The signal event filter of kernel-event queues (not descriptor-based): a note on signal n
// counts the deliveries of n to the note's process.
struct knote;
struct filterops;
extern const filterops sig_filtops;
int filt_sigattach(struct knote *kn);
void filt_sigdetach(struct knote *kn);
int filt_signal(struct knote *kn, long hint);
// The signal flag of a process-event hint: every posted signal gives NOTE_SIGNAL | sig.
inline constexpr long NOTE_SIGNAL = 0x08000000;

} // namespace torva
