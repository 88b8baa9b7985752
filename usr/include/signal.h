/* Signals: numbers, sets, actions, the alternate stack, and the records a handler receives. */
#ifndef _SIGNAL_H_
#define _SIGNAL_H_

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGEMT 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGBUS 10
#define SIGSEGV 11
#define SIGSYS 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGURG 16
#define SIGSTOP 17
#define SIGTSTP 18
#define SIGCONT 19
#define SIGCHLD 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGIO 23
#define SIGXCPU 24
#define SIGXFSZ 25
#define SIGVTALRM 26
#define SIGPROF 27
#define SIGWINCH 28
#define SIGINFO 29
#define SIGUSR1 30
#define SIGUSR2 31

/* Signals 1 to 128: signal n is bit (n - 1) % 32 of word (n - 1) / 32. */
typedef struct {
    uint32_t __bits[4];
} sigset_t;

#define SIG_DFL ((void (*)(int))0)
#define SIG_IGN ((void (*)(int))1)

#define SA_ONSTACK 0x0001
#define SA_RESTART 0x0002
#define SA_RESETHAND 0x0004
#define SA_NOCLDSTOP 0x0008
#define SA_NODEFER 0x0010
#define SA_NOCLDWAIT 0x0020
#define SA_SIGINFO 0x0040

#define SIG_BLOCK 1
#define SIG_UNBLOCK 2
#define SIG_SETMASK 3

#define SS_ONSTACK 0x0001
#define SS_DISABLE 0x0004
#define MINSIGSTKSZ 2048

typedef struct {
    int si_signo;
    int si_errno;
    int si_code;
    int si_pid;
    unsigned int si_uid;
    int si_status;
    void *si_addr;
    int si_value;
    int __spare[10];
} siginfo_t;

struct sigaction {
    union {
        void (*__sa_handler)(int);
        void (*__sa_sigaction)(int, siginfo_t *, void *);
    } __sa_u;
    int sa_flags;
    sigset_t sa_mask;
};
#define sa_handler __sa_u.__sa_handler
#define sa_sigaction __sa_u.__sa_sigaction

typedef struct {
    void *ss_sp;
    size_t ss_size;
    int ss_flags;
} stack_t;

/* The machine context: 32-bit registers; slot 0 of a signal frame's holds 0xacedbade. */
typedef struct {
    int mc_onstack;
    unsigned int mc_pc;
    unsigned int mc_regs[32];
    int __unused0;
    unsigned int mc_mullo;
    unsigned int mc_mulhi;
    int mc_fpused;
    unsigned int mc_fpregs[33];
    int __unused1;
    unsigned int mc_badvaddr;
    int mc_len;
    int __spare[6];
} mcontext_t;

typedef struct {
    sigset_t uc_sigmask;
    mcontext_t uc_mcontext;
    int __unused;
    stack_t uc_stack;
    int __spare[5];
} ucontext_t;

int sigaction(int sig, const struct sigaction *act, struct sigaction *oact);
int sigprocmask(int how, const sigset_t *set, sigset_t *oset);
int sigpending(sigset_t *set);
int sigaltstack(const stack_t *ss, stack_t *oss);
int kill(int pid, int sig);
/* Waits with mask installed until a handler has run (always -1 with EINTR). */
int sigsuspend(const sigset_t *mask);
/* Takes a pending signal of set, waiting for one: sigwait answers 0 or an error number (not
 * errno); the others answer the signal. A null timeout waits without limit. */
int sigwait(const sigset_t *set, int *sig);
int sigwaitinfo(const sigset_t *set, siginfo_t *info);
struct timespec;
int sigtimedwait(const sigset_t *set, siginfo_t *info, const struct timespec *timeout);
/* Returns from a handler to the context given (what the trampoline calls). */
int sigreturn(const ucontext_t *ucp);

#ifdef __cplusplus
}
#endif

#endif
