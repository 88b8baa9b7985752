// Process creation. Stand-in until fork exists: a child is a new process record with one thread
// and the first context of a forked thread; nothing of the parent but its command name and its
// scheduling class is copied (no address space, descriptors or credentials); of the signal state
// the actions are copied (a parent without any gives the first process's: signals ignored by
// default are ignored) and the thread's mask and alternate stack; the child joins its parent's
// children, with no process-id hash.
#include "sys/mips/mips/trap.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/errno.h"
#include "sys/sys/kthread.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/sx.h"

namespace torva {

int fork1(thread *td, int flags, int pages, proc **procp)
{
    if ((flags & RFPROC) == 0) {
        return EINVAL;
    }
    proc *p1 = td->td_proc;
    thread *td2;
    proc *p2 = proc_alloc_child(td, pages, &td2);
    if (p2 == nullptr) {
        return EAGAIN;
    }
    p2->p_pptr = p1;
    sx_xlock(&proctree_lock);
    p2->p_sibling = p1->p_children;
    p1->p_children = p2;
    sx_xunlock(&proctree_lock);
    __builtin_memcpy(p2->p_comm, p1->p_comm, sizeof(p2->p_comm));
    p2->p_sigacts = sigacts_alloc();
    if (p1->p_sigacts != nullptr) {
        sigacts_copy(p2->p_sigacts, p1->p_sigacts);
    } else {
        siginit(p2);
    }
    p2->p_sysent = p1->p_sysent;
    td2->td_sigmask = td->td_sigmask;
    td2->td_sigstk = td->td_sigstk;
    td2->td_pflags |= td->td_pflags & TDP_ALTSTACK;
    cpu_fork(td, p2, td2, flags);
    *procp = p2;
    proc_start_child(td2, flags);
    return 0;
}

void fork_return(thread *td, trapframe *frame)
{
    userret(td, frame, td->td_sticks);
}

} // namespace torva
