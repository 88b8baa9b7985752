// The way back to user mode: the asynchronous trap, which does the work a thread was marked for
// while it ran in the kernel, and the last checks before user code runs again.
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/trap.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

constexpr int PS_MACPEND = 0x00008000;

} // namespace

void userret(thread *td, trapframe *frame, uint64_t oticks)
{
    (void)frame;
    (void)oticks;
    // A process being stopped or single-threaded stops its threads here, at the user boundary.
    proc *p = td->td_proc;
    if (p != nullptr && ((p->p_flag & P_STOPPED) != 0 || (td->td_flags & TDF_DBSUSPEND) != 0)) {
        PROC_LOCK(p);
        thread_suspend_check(0);
        PROC_UNLOCK(p);
    }
    sched_userret(td);
}

void ast(trapframe *frame)
{
    thread *td = curthread;
    proc *p = td->td_proc;
    td->td_frame = frame;
    uint64_t sticks = td->td_sticks;

    mtx_lock_spin(&sched_lock);
    int flags = td->td_flags;
    int sflag = p != nullptr ? p->p_sflag : 0;
    if (p != nullptr) {
        p->p_sflag &= ~(PS_XCPU | PS_ALRMPEND | PS_PROFPEND | PS_MACPEND | PS_KILLPEND);
    }
    td->td_flags &= ~(TDF_ASTPENDING | TDF_INTERRUPT | TDF_NEEDRESCHED | TDF_NEEDSIGCHK);
    pcpu_self()->pc_cnt.v_soft++;
    mtx_unlock_spin(&sched_lock);

    if (p != nullptr) {
        if ((sflag & PS_KILLPEND) != 0) {
            PROC_LOCK(p);
            psignal(p, SIGKILL);
            PROC_UNLOCK(p);
        }
        if ((sflag & PS_ALRMPEND) != 0) {
            PROC_LOCK(p);
            psignal(p, SIGVTALRM);
            PROC_UNLOCK(p);
        }
        if ((sflag & PS_PROFPEND) != 0) {
            PROC_LOCK(p);
            psignal(p, SIGPROF);
            PROC_UNLOCK(p);
        }
        if ((sflag & PS_XCPU) != 0) {
            PROC_LOCK(p);
            psignal(p, SIGXCPU);
            PROC_UNLOCK(p);
        }
    }
    if ((flags & TDF_NEEDRESCHED) != 0) {
        mtx_lock_spin(&sched_lock);
        if (td->td_ksegrp != nullptr) {
            sched_prio(td, td->td_ksegrp->kg_user_pri);
        }
        mi_switch(SW_INVOL, nullptr);
        mtx_unlock_spin(&sched_lock);
    }
    if ((flags & TDF_NEEDSIGCHK) != 0 && p != nullptr && p->p_sigacts != nullptr) {
        PROC_LOCK(p);
        sigacts *ps = p->p_sigacts;
        mtx_lock(&ps->ps_mtx);
        int sig;
        while ((sig = cursig(td)) != 0) {
            postsig(sig);
        }
        mtx_unlock(&ps->ps_mtx);
        PROC_UNLOCK(p);
    }
    userret(td, frame, sticks);
}

} // namespace torva
