// Process creation. Stand-in until fork exists: a child is a new process record with one thread
// and the first context of a forked thread; of the parent its command name, its scheduling class
// and its address space (shared with RFMEM, else copied) are taken over, and it gets a private
// copy of the parent's descriptor table (no credentials); of the signal state the actions are
// copied (a parent without any gives the first process's: signals ignored by default are
// ignored) and the thread's mask and alternate stack; the child joins its parent's children; the
// process tables (the live list, the process-id hash and the parent's group) take it in
// proc_alloc_child.
#include <atomic>

#include "sys/mips/mips/trap.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/errno.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/kthread.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/shm.h"
#include "sys/sys/sx.h"
#include "sys/vm/vmspace.h"

namespace torva {

namespace {

// The child's address space (the parent's own with RFMEM, else a copy of it) and its machine
// state. A process without an address space (a kernel process) has a child without one.
void vm_forkproc(thread *td, proc *p2, thread *td2, int flags)
{
    proc *p1 = td->td_proc;
    vmspace *vm1 = p1->p_vmspace;
    if (vm1 != nullptr) {
        if ((flags & RFMEM) != 0) {
            p2->p_vmspace = vm1;
            std::atomic_ref<int32_t>(vm1->vm_refcnt).fetch_add(1);
        } else {
            p2->p_vmspace = vmspace_fork(vm1);
            if (vm1->vm_shm != nullptr) {
                shmfork(p1, p2);
            }
        }
    }
    cpu_fork(td, p2, td2, flags);
}

} // namespace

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
    // A private copy of the parent's descriptors; the child is its own lock leader.
    p2->p_fd = fdcopy(p1->p_fd);
    p2->p_leader = p2;
    td2->td_sigmask = td->td_sigmask;
    td2->td_sigstk = td->td_sigstk;
    td2->td_pflags |= td->td_pflags & TDP_ALTSTACK;
    vm_forkproc(td, p2, td2, flags);
    *procp = p2;
    proc_start_child(td2, flags);
    return 0;
}

void fork_return(thread *td, trapframe *frame)
{
    userret(td, frame, td->td_sticks);
}

} // namespace torva
