// Idle threads: one kernel thread per CPU, bound to it, run when nothing else is runnable there.
//
// Their records, like thread0's, are not allocated: they exist before memory does, and run on
// boot stacks of their own.
#include "sys/kern/kern_idle.h"

#include <atomic>
#include <new>

#include "hw/clock.h"
#include "hw/cp0.h"
#include "hw/fiber.h"
#include "hw/machine.h"
#include "sys/kern/kern_timeout.h"
#include "sys/mips/mips/cpufunc.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/smp.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

constinit thread idle_threads[MAXCPU]{};
constinit proc idle_procs[MAXCPU]{};
constinit pcb idle_pcbs[MAXCPU]{};

void idle_start(void *, trapframe *)
{
    idle_proc();
}

} // namespace

void idle_setup()
{
    // The idle threads' fibers live as long as the machine that made them.
    hw::machine_claim_kernel_state("the idle threads");
    for (pcpu *pc = cpuhead; pc != nullptr; pc = pc->pc_allcpu) {
        int id = pc->pc_cpuid;
        proc *p = &idle_procs[id];
        thread *td = &idle_threads[id];
        if (td->td_fiber != nullptr) {
            hw::fiber_destroy(td->td_fiber);
        }
        p->~proc();
        new (p) proc{};
        *td = thread{};
        snprintf(p->p_comm, sizeof(p->p_comm), "idle: cpu%d", id);
        p->p_pid = -1 - id;
        p->p_flag = P_SYSTEM | P_KTHREAD | P_NOLOAD;
        p->p_sflag = PS_INMEM;
        p->p_state = PRS_NORMAL;
        p->p_ksegrp = &p->p_ksegrp0;
        p->p_ksegrp0.kg_proc = p;
        p->p_ksegrp0.kg_pri_class = PRI_IDLE;
        p->p_ksegrp0.kg_user_pri = PRI_MAX_IDLE;
        thread_link(td, p->p_ksegrp);
        td->td_tid = -1 - id;
        td->td_sched = &td->td_kse;
        td->td_kse.ke_thread = td;
        td->td_kse.ke_flags = KEF_BOUND;
        td->td_kse.ke_cpu = static_cast<uint8_t>(id);
        td->td_flags = TDF_IDLETD;
        td->td_priority = PRI_MAX_IDLE;
        td->td_base_pri = PRI_MAX_IDLE;
        td->td_oncpu = NOCPU;
        td->td_lastcpu = NOCPU;
        idle_pcbs[id] = pcb{};
        td->td_pcb = &idle_pcbs[id];
        td->td_frame = &idle_pcbs[id].pcb_regs;
        cpu_fork(&thread0, p, td, RFPROC);
        cpu_set_fork_handler(td, idle_start, nullptr);
        td->td_state = TDS_CAN_RUN;
        pc->pc_idlethread = td;
    }
}

SYSINIT(idle_setup, SI_SUB_SCHED_IDLE, SI_ORDER_FIRST, idle_setup, nullptr);

void idle_proc()
{
    uint32_t mask = PCPU_GET(cpumask);
    mtx_lock_spin(&sched_lock);
    std::atomic_ref<uint32_t>(idle_cpus_mask).fetch_or(mask);
    mtx_unlock_spin(&sched_lock);
    for (;;) {
        while (sched_runnable() == 0) {
            cpu_idle();
        }
        mtx_lock_spin(&sched_lock);
        std::atomic_ref<uint32_t>(idle_cpus_mask).fetch_and(~mask);
        mi_switch(SW_VOL, nullptr);
        std::atomic_ref<uint32_t>(idle_cpus_mask).fetch_or(mask);
        mtx_unlock_spin(&sched_lock);
    }
}

} // namespace torva
