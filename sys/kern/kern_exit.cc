// Process exit. Stand-in until processes, descriptors and wait exist: the process is marked
// exiting, the "process_exit" event is announced, its address space is released, the status is
// kept in the process, the parent (which waits by sleeping on its own process record) is woken,
// and the last thread leaves, turning the process into a zombie. Nothing else is released or
// reported; no wait collects the zombie.
#include "sys/kern/kern_exit.h"

#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/sx.h"
#include "sys/sys/synch.h"
#include "sys/vm/vmspace.h"

namespace torva {

int sys_exit(thread *td, const sys_exit_args *uap)
{
    exit1(td, static_cast<int>(static_cast<uint32_t>(uap->rval) << 8));
}

void exit1(thread *td, int status)
{
    proc *p = td->td_proc;
    PROC_LOCK(p);
    // The other threads end first.
    while (thread_single(SINGLE_EXIT) != 0) {
        // Another thread is ending the process: this one ends at its next safe point.
        thread_suspend_check(0);
    }
    p->p_flag |= P_WEXIT;
    // A vfork parent waits no longer.
    if ((p->p_flag & P_PPWAIT) != 0) {
        p->p_flag &= ~P_PPWAIT;
        cv_broadcast(&p->p_pwait);
    }
    PROC_UNLOCK(p);
    eventhandler_invoke<void(void *, proc *)>("process_exit", p);
    // A process that never had an address space (made by a kernel process) has none to release.
    if (p->p_vmspace != nullptr) {
        vmspace_exit(td);
    }
    // From the live processes to the zombies: no longer found by pid, found by zpfind.
    sx_xlock(&allproc_lock);
    if (p->p_list_prev != nullptr) {
        *p->p_list_prev = p->p_list_next;
        if (p->p_list_next != nullptr) {
            p->p_list_next->p_list_prev = p->p_list_prev;
        }
        p->p_list_next = zombproc;
        if (zombproc != nullptr) {
            zombproc->p_list_prev = &p->p_list_next;
        }
        zombproc = p;
        p->p_list_prev = &zombproc;
    }
    proc_unhash(p);
    sx_xunlock(&allproc_lock);
    PROC_LOCK(p);
    p->p_xstat = static_cast<uint16_t>(status);
    PROC_UNLOCK(p);
    proc *parent = p->p_pptr;
    if (parent != nullptr) {
        PROC_LOCK(parent);
        wakeup(parent);
        PROC_UNLOCK(parent);
    }
    cpu_exit(td);
    thread_exit();
}

} // namespace torva
