// Signals. Stand-in: psignal only records the signal on the process until signal delivery
// exists.
#pragma once

namespace torva {

struct proc;

inline constexpr int SIGSYS = 12;
inline constexpr int SIGALRM = 14;

void psignal(proc *p, int sig);

} // namespace torva
