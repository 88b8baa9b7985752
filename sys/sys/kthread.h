// Kernel processes started by start-up records from a static descriptor.
#pragma once

#include "sys/sys/kernel.h"

namespace torva {

struct proc;

struct kproc_desc {
    const char *arg0;           // the process's command name
    void (*func)();             // its body
    proc **global_procpp;       // receives the new process, or null
};

void kproc_start(const kproc_desc *kp);

} // namespace torva

// Starts the kernel process described by desc in the given phase and order.
#define KPROC_START(uniq, sub, order, desc) SYSINIT(uniq, sub, order, ::torva::kproc_start, &desc)
