// Kernel processes started by start-up records from a static descriptor.
#pragma once

#include "sys/sys/kernel.h"
#include "sys/sys/unistd.h"

namespace torva {

struct proc;

struct kproc_desc {
    const char *arg0;           // the process's command name
    void (*func)();             // its body
    proc **global_procpp;       // receives the new process, or null
};

void kproc_start(const kproc_desc *kp);

// Makes a kernel process running func(arg) with a stack of `pages` pages (0: the default) and a
// command name formatted from fmt; stores it in *newpp when newpp is not null. 0 or an error.
int kthread_create(void (*func)(void *), void *arg, proc **newpp, int flags, int pages,
                   const char *fmt, ...) __attribute__((format(printf, 6, 7)));
[[noreturn]] void kthread_exit(int code);

// Asks kernel process p to park at its next kthread_suspend_check and waits up to timo ticks
// (0: for ever) for it to get there: 0, EWOULDBLOCK when it did not in time, or EINVAL when p is
// not a kernel process.
int kthread_suspend(proc *p, int timo);
// Lets a parked (or asked) kernel process go on: 0, or EINVAL when p is not a kernel process.
int kthread_resume(proc *p);
// Called by a kernel process at its safe points with itself: parks it while it is asked to.
void kthread_suspend_check(proc *p);

// The "shutdown_pre_sync" handler of a kernel process that writes to disk (arg is the process):
// asks it to park and waits a while for it, unless the system is panicking.
void kproc_shutdown(void *arg, int howto);

} // namespace torva

// Starts the kernel process described by desc in the given phase and order.
#define KPROC_START(uniq, sub, order, desc) SYSINIT(uniq, sub, order, ::torva::kproc_start, &desc)
