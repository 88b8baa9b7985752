// Signal numbers, signal sets, the action flags and the user records of the signal calls.
#pragma once

#include <cstdint>

#include "sys/sys/edge.h"

// Host headers that tests include define these as macros: the kernel's names win.
#undef SIGHUP
#undef SIGINT
#undef SIGQUIT
#undef SIGILL
#undef SIGTRAP
#undef SIGABRT
#undef SIGEMT
#undef SIGFPE
#undef SIGKILL
#undef SIGBUS
#undef SIGSEGV
#undef SIGSYS
#undef SIGPIPE
#undef SIGALRM
#undef SIGTERM
#undef SIGURG
#undef SIGSTOP
#undef SIGTSTP
#undef SIGCONT
#undef SIGCHLD
#undef SIGTTIN
#undef SIGTTOU
#undef SIGIO
#undef SIGXCPU
#undef SIGXFSZ
#undef SIGVTALRM
#undef SIGPROF
#undef SIGWINCH
#undef SIGINFO
#undef SIGUSR1
#undef SIGUSR2
#undef SA_ONSTACK
#undef SA_RESTART
#undef SA_RESETHAND
#undef SA_NOCLDSTOP
#undef SA_NODEFER
#undef SA_NOCLDWAIT
#undef SA_SIGINFO
#undef SIG_DFL
#undef SIG_IGN
#undef SIG_BLOCK
#undef SIG_UNBLOCK
#undef SIG_SETMASK
#undef SS_ONSTACK
#undef SS_DISABLE

namespace torva {

inline constexpr int SIGHUP = 1;
inline constexpr int SIGINT = 2;
inline constexpr int SIGQUIT = 3;
inline constexpr int SIGILL = 4;
inline constexpr int SIGTRAP = 5;
inline constexpr int SIGABRT = 6;
inline constexpr int SIGEMT = 7;
inline constexpr int SIGFPE = 8;
inline constexpr int SIGKILL = 9;
inline constexpr int SIGBUS = 10;
inline constexpr int SIGSEGV = 11;
inline constexpr int SIGSYS = 12;
inline constexpr int SIGPIPE = 13;
inline constexpr int SIGALRM = 14;
inline constexpr int SIGTERM = 15;
inline constexpr int SIGURG = 16;
inline constexpr int SIGSTOP = 17;
inline constexpr int SIGTSTP = 18;
inline constexpr int SIGCONT = 19;
inline constexpr int SIGCHLD = 20;
inline constexpr int SIGTTIN = 21;
inline constexpr int SIGTTOU = 22;
inline constexpr int SIGIO = 23;
inline constexpr int SIGXCPU = 24;
inline constexpr int SIGXFSZ = 25;
inline constexpr int SIGVTALRM = 26;
inline constexpr int SIGPROF = 27;
inline constexpr int SIGWINCH = 28;
inline constexpr int SIGINFO = 29;
inline constexpr int SIGUSR1 = 30;
inline constexpr int SIGUSR2 = 31;

// Signals are numbered 1 to _SIG_MAXSIG.
inline constexpr int _SIG_MAXSIG = 128;
inline constexpr int _SIG_WORDS = 4;

// A signal set: signal n is bit (n - 1) % 32 of word (n - 1) / 32.
struct sigset_t {
    uint32_t __bits[_SIG_WORDS];
};

inline constexpr int _SIG_IDX(int sig)
{
    return sig - 1;
}
inline constexpr int _SIG_WORD(int sig)
{
    return _SIG_IDX(sig) >> 5;
}
inline constexpr uint32_t _SIG_BIT(int sig)
{
    return 1u << (_SIG_IDX(sig) & 31);
}
inline constexpr bool _SIG_VALID(int sig)
{
    return sig > 0 && sig <= _SIG_MAXSIG;
}

inline void SIGADDSET(sigset_t &set, int sig)
{
    set.__bits[_SIG_WORD(sig)] |= _SIG_BIT(sig);
}
inline void SIGDELSET(sigset_t &set, int sig)
{
    set.__bits[_SIG_WORD(sig)] &= ~_SIG_BIT(sig);
}
inline bool SIGISMEMBER(const sigset_t &set, int sig)
{
    return (set.__bits[_SIG_WORD(sig)] & _SIG_BIT(sig)) != 0;
}
inline void SIGEMPTYSET(sigset_t &set)
{
    for (uint32_t &w : set.__bits) {
        w = 0;
    }
}
inline void SIGFILLSET(sigset_t &set)
{
    for (uint32_t &w : set.__bits) {
        w = ~0u;
    }
}
inline bool SIGISEMPTY(const sigset_t &set)
{
    for (uint32_t w : set.__bits) {
        if (w != 0) {
            return false;
        }
    }
    return true;
}
inline bool SIGNOTEMPTY(const sigset_t &set)
{
    return !SIGISEMPTY(set);
}
inline bool SIGSETEQ(const sigset_t &a, const sigset_t &b)
{
    for (int i = 0; i < _SIG_WORDS; i++) {
        if (a.__bits[i] != b.__bits[i]) {
            return false;
        }
    }
    return true;
}
// to |= from.
inline void SIGSETOR(sigset_t &to, const sigset_t &from)
{
    for (int i = 0; i < _SIG_WORDS; i++) {
        to.__bits[i] |= from.__bits[i];
    }
}
// to &= from.
inline void SIGSETAND(sigset_t &to, const sigset_t &from)
{
    for (int i = 0; i < _SIG_WORDS; i++) {
        to.__bits[i] &= from.__bits[i];
    }
}
// to &= ~from.
inline void SIGSETNAND(sigset_t &to, const sigset_t &from)
{
    for (int i = 0; i < _SIG_WORDS; i++) {
        to.__bits[i] &= ~from.__bits[i];
    }
}

// SIGKILL and SIGSTOP: never blocked, caught or ignored (word 0, mask 0x10100).
inline constexpr uint32_t SIG_CANTMASK_WORD0 = 0x10100;
inline void SIG_CANTMASK(sigset_t &set)
{
    set.__bits[0] &= ~SIG_CANTMASK_WORD0;
}

// Handlers: the default action, ignore; any other value is the user handler's address.
inline constexpr uint32_t SIG_DFL = 0;
inline constexpr uint32_t SIG_IGN = 1;

// Action flags.
inline constexpr int SA_ONSTACK = 0x0001;   // deliver on the alternate stack
inline constexpr int SA_RESTART = 0x0002;   // restart system calls the signal interrupts
inline constexpr int SA_RESETHAND = 0x0004; // back to the default action on delivery
inline constexpr int SA_NOCLDSTOP = 0x0008; // no SIGCHLD when a child stops
inline constexpr int SA_NODEFER = 0x0010;   // the signal is not blocked during its handler
inline constexpr int SA_NOCLDWAIT = 0x0020; // children do not become zombies
inline constexpr int SA_SIGINFO = 0x0040;   // the handler takes the three-argument form

// How sigprocmask changes the mask.
inline constexpr int SIG_BLOCK = 1;
inline constexpr int SIG_UNBLOCK = 2;
inline constexpr int SIG_SETMASK = 3;

// Alternate-stack flags.
inline constexpr int SS_ONSTACK = 0x0001; // on the stack now
inline constexpr int SS_DISABLE = 0x0004; // no alternate stack

// A thread's alternate signal stack (user addresses).
struct stack_t {
    uint32_t ss_sp;
    uint32_t ss_size;
    int ss_flags;
};

// The user records of the signal calls (big-endian, as all user records).
struct user_sigset {
    be32 bits[_SIG_WORDS];
};
EDGE_RECORD(user_sigset, 16);

struct user_sigaction {
    be32 handler;
    be32 flags;
    user_sigset mask;
};
EDGE_RECORD(user_sigaction, 24);
EDGE_OFFSET(user_sigaction, mask, 8);

struct user_stack {
    be32 sp;
    be32 size;
    be32 flags;
};
EDGE_RECORD(user_stack, 12);

// The old interfaces' records: an action with word 0 of the mask, a vector (whose restart flag
// has the inverse meaning) and a stack given by its base and whether the thread is on it.
struct user_osigaction {
    be32 handler;
    be32 mask;
    be32 flags;
};
EDGE_RECORD(user_osigaction, 12);

struct user_osigvec {
    be32 handler;
    be32 mask;
    be32 flags;
};
EDGE_RECORD(user_osigvec, 12);
inline constexpr int SV_INTERRUPT = SA_RESTART; // the vector's flag: do not restart

struct user_osigstack {
    be32 sp;
    be32 onstack;
};
EDGE_RECORD(user_osigstack, 8);

// The information a waiting thread receives with its signal: the number in the first word, the
// code in the third, the rest zero.
struct user_siginfo {
    be32 si_signo;
    be32 si_errno;
    be32 si_code;
    be32 rest[13];
};
EDGE_RECORD(user_siginfo, 64);
EDGE_OFFSET(user_siginfo, si_code, 8);

inline sigset_t sigset_from_user(const user_sigset &u)
{
    sigset_t s;
    for (int i = 0; i < _SIG_WORDS; i++) {
        s.__bits[i] = u.bits[i];
    }
    return s;
}
inline user_sigset sigset_to_user(const sigset_t &s)
{
    user_sigset u;
    for (int i = 0; i < _SIG_WORDS; i++) {
        u.bits[i] = s.__bits[i];
    }
    return u;
}

} // namespace torva
