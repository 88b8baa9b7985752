// Signals. Stand-in: psignal and trapsignal only record the signal and its code on the process
// until signal delivery exists.
#pragma once

// Host headers that tests include define these as macros: the kernel's names win.
#undef SIGILL
#undef SIGTRAP
#undef SIGEMT
#undef SIGFPE
#undef SIGKILL
#undef SIGBUS
#undef SIGSEGV
#undef SIGSYS
#undef SIGALRM
#undef SIGXCPU
#undef SIGVTALRM
#undef SIGPROF

namespace torva {

struct proc;

struct thread;

inline constexpr int SIGILL = 4;
inline constexpr int SIGTRAP = 5;
inline constexpr int SIGEMT = 7;
inline constexpr int SIGFPE = 8;
inline constexpr int SIGKILL = 9;
inline constexpr int SIGBUS = 10;
inline constexpr int SIGSEGV = 11;
inline constexpr int SIGSYS = 12;
inline constexpr int SIGALRM = 14;
inline constexpr int SIGXCPU = 24;
inline constexpr int SIGVTALRM = 26;
inline constexpr int SIGPROF = 27;

// Records sig with code 0.
void psignal(proc *p, int sig);
// A signal caused by the thread's own trap: recorded with its code.
void trapsignal(thread *td, int sig, int code);

} // namespace torva
