// Sleep and wake-up, the context-switch entry and making threads runnable.
#include "sys/sys/synch.h"

#include "sys/kern/kern_timeout.h"
#include "sys/libkern/randval.h"
#include "sys/sys/callout.h"
#include "sys/sys/config_intrhook.h"
#include "sys/sys/errno.h"
#include "sys/sys/kdb.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/platform_prop.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/sleepqueue.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "sys/sys/uio.h"
#include "sys/vm/vm_glue.h"
#include "sys/vm/vm_page.h"

namespace torva {

constinit int lbolt = 0;
constinit int pause_wchan = 0;
constinit int hogticks = 0;
constinit loadavg averunnable = {{0, 0, 0}, FSCALE};
constinit const uint32_t cexp[3] = {1884, 2014, 2036};

namespace {

constinit callout loadav_callout{};
constinit callout lbolt_callout{};

using switch_callout_fn = void (*)(thread *);
constinit switch_callout_fn mi_switch_cbk = nullptr;

int wait_for(const void *ident, int timo, bool catch_sig)
{
    if (timo != 0) {
        return catch_sig ? sleepq_timedwait_sig(ident) : sleepq_timedwait(ident);
    }
    if (catch_sig) {
        return sleepq_wait_sig(ident);
    }
    sleepq_wait(ident);
    return 0;
}

} // namespace

void loadav(void *)
{
    uint64_t n = static_cast<uint64_t>(sched_load());
    for (int i = 0; i < 3; i++) {
        averunnable.ldavg[i] = static_cast<uint32_t>(
            (uint64_t{cexp[i]} * averunnable.ldavg[i] + n * FSCALE * (uint64_t{FSCALE} - cexp[i])) >>
            FSHIFT);
    }
    // A random period between 4 and 6 seconds, so that the samples do not beat with periodic
    // work.
    int next = 4 * hz + static_cast<int>(random() % static_cast<uint32_t>(2 * hz + 1));
    callout_reset(&loadav_callout, next, loadav, nullptr);
}

void lboltcb(void *)
{
    wakeup(&lbolt);
    callout_reset(&lbolt_callout, hz, lboltcb, nullptr);
}

void synch_setup(void *)
{
    callout_init(&loadav_callout, CALLOUT_MPSAFE);
    callout_init(&lbolt_callout, CALLOUT_MPSAFE);
    loadav(nullptr);
    lboltcb(nullptr);
}
SYSINIT(synch_setup, SI_SUB_KICK_SCHEDULER, SI_ORDER_FIRST, synch_setup, nullptr);

void sleepinit()
{
    hogticks = (hz / 10) * 2;
    init_sleepqueues();
}

int msleep(const void *ident, mtx *m, int priority, const char *wmesg, int timo)
{
    thread *td = curthread;
    if (cold != 0) {
        if (m != nullptr && (priority & PDROP) != 0) {
            mtx_unlock(m);
        }
        return 0;
    }
    if (td->td_wchan != nullptr) {
        sleepq_remove(td, td->td_wchan);
    }
    int flags = ident == &lbolt ? SLEEPQ_LBOLT : SLEEPQ_MSLEEP;
    bool catch_sig = (priority & PCATCH) != 0;
    if (catch_sig) {
        flags |= SLEEPQ_INTERRUPTIBLE;
    }
    sleepq_lock(ident);
    int giant = drop_giant();
    if (m != nullptr) {
        mtx_unlock(m);
    }
    sleepq_add_queue(ident, m, wmesg, flags, 0);
    if (timo != 0) {
        sleepq_set_timeout(ident, timo);
    }
    td->td_slptimo = timo;
    if ((priority & PRIMASK) != 0) {
        mtx_lock_spin(&sched_lock);
        sched_prio(td, priority & PRIMASK);
        mtx_unlock_spin(&sched_lock);
    }
    int rval = wait_for(ident, timo, catch_sig);
    pickup_giant(giant);
    if (m != nullptr && (priority & PDROP) == 0) {
        mtx_lock(m);
    }
    return rval;
}

int msleep_spin(const void *ident, mtx *m, const char *wmesg, int timo)
{
    thread *td = curthread;
    if (cold != 0) {
        return 0;
    }
    sleepq_lock(ident);
    int giant = drop_giant();
    mtx_unlock_spin(m);
    sleepq_add_queue(ident, m, wmesg, SLEEPQ_MSLEEP, 0);
    if (timo != 0) {
        sleepq_set_timeout(ident, timo);
    }
    td->td_slptimo = timo;
    int rval = wait_for(ident, timo, false);
    pickup_giant(giant);
    mtx_lock_spin(m);
    return rval;
}

int pause(const char *wmesg, int timo)
{
    return msleep(&pause_wchan, nullptr, 0, wmesg, timo);
}

void wakeup(const void *ident)
{
    sleepq_lock(ident);
    sleepq_broadcast(ident, SLEEPQ_MSLEEP, -1);
}

void wakeup_one(const void *ident)
{
    sleepq_lock(ident);
    sleepq_signal(ident, SLEEPQ_MSLEEP, -1);
}

void cpu_yield()
{
    if ((curthread->td_flags & TDF_NEEDRESCHED) != 0) {
        uio_yield();
    }
}

int yield(thread *td, const void *, int32_t *retval)
{
    mtx_lock_spin(&sched_lock);
    sched_prio(td, PRI_MAX_TIMESHARE);
    mi_switch(SW_VOL, nullptr);
    mtx_unlock_spin(&sched_lock);
    retval[0] = 0;
    return 0;
}

void mi_switch_register_callout_fn(void (*fn)(thread *))
{
    mi_switch_cbk = fn;
}

int setrunnable(thread *td)
{
    proc *p = td->td_proc;
    if (p->p_state == PRS_ZOMBIE) {
        panic("setrunnable(1)");
    }
    switch (td->td_state) {
    case TDS_RUNNING:
    case TDS_RUNQ:
        return 0;
    case TDS_INHIBITED:
        if (td->td_inhibitors != TDI_SWAPPED) {
            return 0;
        }
        break;
    case TDS_CAN_RUN:
        break;
    default:
        printf("state is 0x%x", td->td_state);
        panic("setrunnable(2)");
    }
    if ((p->p_sflag & PS_INMEM) != 0) {
        sched_wakeup(td);
        return 0;
    }
    if ((p->p_sflag & PS_SWAPPINGIN) == 0) {
        p->p_sflag |= PS_SWAPINREQ;
        kick_proc0();
    }
    return 1;
}

void mi_switch(int flags, thread *newtd)
{
    thread *td = curthread;
    proc *p = td->td_proc;
    if ((flags & SW_VOL) != 0) {
        p->p_nvcsw++;
    } else {
        p->p_nivcsw++;
    }
    // Charge the time since this CPU's last switch to the process.
    bintime now;
    binuptime(&now);
    bintime ran = now;
    bintime switchtime = PCPU_GET(switchtime);
    bintime_sub(&ran, &switchtime);
    bintime_add(&p->p_runtime, &ran);
    if (tvpf != nullptr && tvpf->callbacks->pcpu_time_accounting != nullptr) {
        tvpf->callbacks->pcpu_time_accounting(&p->p_runtime, &now, 1);
    }
    td->td_swtch_cnt++;
    // A thread must not switch away while the debugger runs: back to the debugger's recovery
    // point.
    if (kdb_active != 0) {
        mtx_unlock_spin(&sched_lock);
        kdb_backtrace();
        kdb_reenter();
        panic("%s: did not reenter debugger", "mi_switch");
    }
    if (p->p_cpulimit != RLIM_INFINITY &&
        static_cast<uint64_t>(p->p_runtime.sec) >= p->p_cpulimit) {
        p->p_sflag |= PS_XCPU;
        td->td_flags |= TDF_ASTPENDING;
    }
    PCPU_SET(hogmark, 0);
    td->td_swvoltick = ticks_get();
    if (mi_switch_cbk != nullptr) {
        mi_switch_cbk(td);
    }
    uint32_t saved = PCPU_GET(switchword);
    PCPU_SET(switchword, 0);
    cnt.v_swtch++;
    PCPU_SET(switchtime, now);
    PCPU_SET(switchticks, ticks_get());
    sched_switch(td, newtd, flags);
    // Back on a CPU, perhaps another one.
    if (PCPU_GET(switchtime).sec == 0) {
        binuptime(&now);
        PCPU_SET(switchtime, now);
    }
    PCPU_SET(switchword, saved);
    thread *dead = PCPU_GET(deadthread);
    if (dead != nullptr) {
        PCPU_SET(deadthread, nullptr);
        thread_stash(dead);
    }
}

} // namespace torva
