// Idle threads: one per CPU, run when nothing else is runnable there.
//
// Until kernel threads exist an idle thread is a thread record with a process of its own, and
// it runs as the fiber that the machine start-up starts on its CPU.
#include "sys/kern/kern_idle.h"

#include <atomic>

#include "sys/mips/mips/cpufunc.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/smp.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

constinit thread idle_threads[MAXCPU]{};
constinit proc idle_procs[MAXCPU]{};

// Whether the scheduler has work for this CPU. Nothing is ever runnable until the scheduler
// exists.
bool runnable()
{
    return false;
}

} // namespace

void idle_setup()
{
    for (pcpu *pc = cpuhead; pc != nullptr; pc = pc->pc_allcpu) {
        int id = pc->pc_cpuid;
        proc *p = &idle_procs[id];
        thread *td = &idle_threads[id];
        *p = proc{};
        *td = thread{};
        snprintf(p->p_comm, sizeof(p->p_comm), "idle: cpu%d", id);
        td->td_proc = p;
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
        while (!runnable()) {
            cpu_idle();
        }
        mtx_lock_spin(&sched_lock);
        std::atomic_ref<uint32_t>(idle_cpus_mask).fetch_and(~mask);
        // The switch to the chosen thread (mi_switch) comes with the scheduler.
        std::atomic_ref<uint32_t>(idle_cpus_mask).fetch_or(mask);
        mtx_unlock_spin(&sched_lock);
    }
}

} // namespace torva
