// The way back to user mode: the asynchronous trap, which does the work a thread was marked for
// while it ran in the kernel, and the last checks before user code runs again.
#include "sys/kern/kern_exit.h"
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

constexpr int TDF_NEEDSIGCHK = 0x00020000;
constexpr int PS_MACPEND = 0x00008000;

} // namespace

void userret(thread *td, trapframe *frame, uint64_t oticks)
{
    (void)frame;
    (void)oticks;
    // Until signals are delivered: a program that has a signal recorded ends as killed by it,
    // the default action of every signal the kernel posts so far.
    proc *p = td->td_proc;
    if (p != nullptr && (p->p_flag & P_EXEC) != 0) {
        uint32_t pending = std::atomic_ref<uint32_t>(p->p_siglist).load();
        if (pending != 0) {
            exit1(td, __builtin_ctz(pending) + 1);
        }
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
    userret(td, frame, sticks);
}

} // namespace torva
