// Process creation: the system calls and the process table's overflow report.
#pragma once

#include <cstdint>

namespace torva {

struct thread;

struct rfork_args {
    int32_t flags; // fork flags (sys/sys/unistd.h); the kernel-only ones give EINVAL
};

// fork (flags RFFDG | RFPROC), vfork (RFFDG | RFPROC | RFPPWAIT | RFMEM) and rfork: the caller's
// first return value is the child's process id (0 when rfork made none), the second 0.
int fork(thread *td, const void *uap, int32_t *retval);
int vfork(thread *td, const void *uap, int32_t *retval);
int rfork(thread *td, const rfork_args *uap, int32_t *retval);

// The report of a process table near (level 0) or at its limit (1), or at the limit once too
// often (2: panics unless kern.torva_hang_on_proc_overflow is set).
void torva_proc_overflow(int32_t uid, int level);

} // namespace torva
