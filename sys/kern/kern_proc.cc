// The process tree's lock.
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/rtprio.h"
#include "sys/sys/sx.h"

namespace torva {

constinit sx proctree_lock{};

namespace {

void procinit()
{
    sx_init(&proctree_lock, "proctree");
}

} // namespace

SYSINIT(procinit, SI_SUB_LOCK, SI_ORDER_ANY, procinit, nullptr);

// Stand-in until the process table is built: pfind knows process 0 and the calling process only.

proc *pfind(int32_t pid)
{
    proc *candidates[] = {curthread->td_proc, &proc0};
    for (proc *p : candidates) {
        if (p != nullptr && p->p_pid == pid) {
            PROC_LOCK(p);
            return p;
        }
    }
    return nullptr;
}

} // namespace torva
