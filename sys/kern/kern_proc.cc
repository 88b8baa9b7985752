// The process tree's lock.
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/rtprio.h"
#include "sys/sys/sx.h"
#include "sys/sys/ucred.h"

namespace torva {

constinit sx proctree_lock{};

namespace {

void procinit()
{
    sx_init(&proctree_lock, "proctree");
}

} // namespace

SYSINIT(procinit, SI_SUB_LOCK, SI_ORDER_ANY, procinit, nullptr);

// Stand-ins until the process table and the credential checks are built: pfind knows process 0
// and the calling process only, p_cansee allows every look, p_cansched allows a process itself
// and the super-user.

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

int p_cansee(thread *, proc *)
{
    return 0;
}

int p_cansched(thread *td, proc *p)
{
    if (td->td_proc == p) {
        return 0;
    }
    return suser(td);
}

} // namespace torva
