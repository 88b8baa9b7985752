// The clock interrupt's work: the hard clock advances the tick count, runs the interrupted
// process's interval timers, winds the timecounters and wakes the callout software interrupt;
// the statistics clock charges CPU time and feeds the scheduler and the fairness watchdog; the
// profiling clock records profiling samples. Also the clock rates and their sysctls.
#include "sys/kern/kern_clock.h"

#include "hw/cp0.h"
#include "sys/kern/kern_timeout.h"
#include "sys/kern/subr_param.h"
#include "sys/kern/subr_prof.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/tick.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/sys/callout.h"
#include "sys/sys/edge.h"
#include "sys/sys/interrupt.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/smp.h"
#include "sys/sys/synch.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/timetc.h"
#include "sys/vm/vmspace.h"

namespace torva {

constinit int stathz = 0;
constinit int profhz = 0;
constinit int psratio = 0;
constinit int profprocs = 0;
constinit uint32_t cp_time[CPUSTATES] = {};
constinit int wdog_countdown = 0;
constinit int wdog_wraparound = 0;
constinit int wdog_failure = 0;

namespace {

bool usermode(const trapframe *frame)
{
    return (static_cast<uint32_t>(frame->sr) & hw::SR_KSU_USER) != 0;
}

bool timer_running(const itimerval *itv)
{
    return itv->it_value.tv_sec != 0 || itv->it_value.tv_usec != 0;
}

// The statistics rate: stathz, or hz when statistics run from the hard clock.
int stat_rate()
{
    return stathz != 0 ? stathz : hz;
}

void charge(int state)
{
    cp_time[state]++;
    pcpu_access([state](pcpu *pc) { return ++pc->pc_cp_time[state]; });
}

// The maker's scheduling-fairness watchdog, run on CPU 0 every statistics tick.
void fairness_watchdog()
{
    if (wdog_countdown != 0 && --wdog_countdown == 0) {
        if (wdog_wraparound > 0) {
            wdog_wraparound--;
            dogreset(-3);
        } else {
            log(LOG_CRIT, "watchdog: scheduling fairness gone. Too much high-priority workload!\n");
            wdog_failure++;
        }
    } else if (wdog_failure != 0) {
        int rate = stat_rate();
        if (wdog_countdown == 0) {
            wdog_failure++;
            if (wdog_failure % (20 * rate) == 0) {
                log(LOG_CRIT, "watchdog: scheduling fairness gone for %d seconds now.\n",
                    wdog_failure / rate);
            }
        } else {
            log(LOG_CRIT, "watchdog: scheduling fairness restored after %d seconds.\n",
                wdog_failure / rate);
            wdog_failure = 0;
        }
    }
}

} // namespace

void hardclock_process(trapframe *frame)
{
    thread *td = curthread;
    proc *p = td->td_proc;
    if (p == nullptr) {
        return;
    }
    mtx_lock_spin(&sched_lock);
    pstats *ps = &p->p_stats;
    if (usermode(frame) && timer_running(&ps->p_timer[ITIMER_VIRTUAL]) &&
        itimerdecr(&ps->p_timer[ITIMER_VIRTUAL], tick) == 0) {
        p->p_sflag |= PS_ALRMPEND;
        td->td_flags |= TDF_ASTPENDING;
    }
    if (timer_running(&ps->p_timer[ITIMER_PROF]) &&
        itimerdecr(&ps->p_timer[ITIMER_PROF], tick) == 0) {
        p->p_sflag |= PS_PROFPEND;
        td->td_flags |= TDF_ASTPENDING;
    }
    mtx_unlock_spin(&sched_lock);
}

void hardclock(trapframe *frame)
{
    hardclock_process(frame);
    tc_ticktock();
    if (stathz == 0) {
        profclock(frame);
        statclock(frame);
    }
    if (callwheel == nullptr) {
        ticks = static_cast<int>(static_cast<uint32_t>(ticks) + 1);
        return;
    }
    bool due = false;
    mtx_lock_spin(&callout_lock);
    // The tick count wraps.
    ticks = static_cast<int>(static_cast<uint32_t>(ticks) + 1);
    if (callwheel[ticks & callwheelmask].first != nullptr) {
        due = true;
    } else if (static_cast<int>(static_cast<uint32_t>(softticks) + 1) == ticks) {
        softticks = ticks;
    }
    mtx_unlock_spin(&callout_lock);
    if (due && softclock_ih != nullptr) {
        swi_sched(softclock_ih, 0);
    }
}

void statclock(trapframe *frame)
{
    thread *td = curthread;
    proc *p = td->td_proc;
    mtx_lock_spin(&sched_lock);
    if (usermode(frame)) {
        if (p != nullptr) {
            p->p_uticks++;
        }
        charge(p != nullptr && p->p_nice > 0 ? CP_NICE : CP_USER);
    } else if ((td->td_pflags & TDP_ITHREAD) != 0 || td->td_intr_nesting_level >= 2) {
        if (p != nullptr) {
            p->p_iticks++;
        }
        charge(CP_INTR);
    } else {
        td->td_sticks++;
        if (p != nullptr) {
            p->p_sticks++;
        }
        charge(td == PCPU_GET(idlethread) ? CP_IDLE : CP_SYS);
    }
    if (PCPU_GET(cpuid) == 0) {
        fairness_watchdog();
    }
    if (td->td_sched != nullptr) {
        sched_clock(td);
    }
    if (p != nullptr && p->p_vmspace != nullptr) {
        vmspace *vm = p->p_vmspace;
        rusage_clock *ru = &p->p_stats.p_ru;
        ru->ru_ixrss += int64_t{vm->vm_tsize} * 4;
        ru->ru_idrss += int64_t{vm->vm_dsize} * 4;
        ru->ru_isrss += int64_t{vm->vm_ssize} * 4;
        int64_t rss = int64_t{vmspace_resident_count(vm)} * 4;
        if (ru->ru_maxrss < rss) {
            ru->ru_maxrss = rss;
        }
    }
    mtx_unlock_spin(&sched_lock);
}

void profclock(trapframe *frame)
{
    thread *td = curthread;
    auto pc = static_cast<uintptr_t>(static_cast<uint32_t>(frame->pc));
    if (usermode(frame)) {
        proc *p = td->td_proc;
        if (p != nullptr && (p->p_flag & P_PROFIL) != 0) {
            addupc_intr(td, pc, 1);
        }
        return;
    }
    gmonparam *g = &_gmonparam;
    if (g->state != GMON_PROF_ON) {
        return;
    }
    uintptr_t off = pc - g->lowpc;
    if (off >= g->textsize) {
        return;
    }
    uintptr_t i = off / 16;
    // Each bucket enters the CPU-hog queue when first hit: the queue has one slot per bucket
    // (a count that wrapped back to 0 cannot push it past the end).
    if (cpu_hog_profiling_enable != 0 && g->kcount[i] == 0 && snap_prof_kcount_queue != nullptr &&
        static_cast<uintptr_t>(snap_prof_kcount_queue_size) < g->textsize / 16) {
        snap_prof_kcount_queue[snap_prof_kcount_queue_size++] = static_cast<uint32_t>(i);
    }
    g->kcount[i]++;
}

void initclocks()
{
    cpu_initclocks();
    int i = stat_rate();
    if (profhz == 0) {
        profhz = i;
    }
    psratio = profhz / i;
}

namespace {
void initclocks_sysinit(void *)
{
    initclocks();
}
} // namespace
SYSINIT(clocks, SI_SUB_CLOCKS, SI_ORDER_FIRST, initclocks_sysinit, nullptr);

void startprofclock(proc *p)
{
    if ((p->p_flag & (P_STOPPROF | P_PROFIL)) != 0) {
        return;
    }
    mtx_lock_spin(&sched_lock);
    p->p_flag |= P_PROFIL;
    if (++profprocs == 1) {
        cpu_startprofclock();
    }
    mtx_unlock_spin(&sched_lock);
}

void stopprofclock(proc *p)
{
    if ((p->p_flag & P_PROFIL) == 0) {
        return;
    }
    if (p->p_profthreads != 0) {
        p->p_flag |= P_STOPPROF;
        while (std::atomic_ref<int>(p->p_profthreads).load() != 0) {
            msleep(&p->p_profthreads, &p->p_mtx, 104, "stopprof", 0);
        }
        p->p_flag &= ~P_STOPPROF;
    }
    if ((p->p_flag & P_PROFIL) == 0) {
        return;
    }
    mtx_lock_spin(&sched_lock);
    p->p_flag &= ~P_PROFIL;
    if (--profprocs == 0) {
        cpu_stopprofclock();
    }
    mtx_unlock_spin(&sched_lock);
}

namespace {

struct clockinfo_rec {
    be32 hz, tick, tickadj, stathz, profhz;
};
static_assert(sizeof(clockinfo_rec) == 20);

int sysctl_kern_clockrate(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    clockinfo_rec rec;
    rec.hz = static_cast<uint32_t>(hz);
    rec.tick = static_cast<uint32_t>(tick);
    rec.tickadj = 0;
    rec.stathz = static_cast<uint32_t>(stat_rate());
    rec.profhz = static_cast<uint32_t>(profhz);
    return sysctl_handle_opaque(oidp, &rec, sizeof(rec), req);
}

struct cp_time_rec {
    be32 state[CPUSTATES];
};
static_assert(sizeof(cp_time_rec) == 20);

int sysctl_kern_cp_time(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    cp_time_rec rec;
    for (int i = 0; i < CPUSTATES; i++) {
        rec.state[i] = std::atomic_ref<uint32_t>(cp_time[i]).load(std::memory_order_relaxed);
    }
    return sysctl_handle_opaque(oidp, &rec, sizeof(rec), req);
}

int sysctl_kern_pcpu_time(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    cp_time_rec recs[MAXCPU];
    int n = mp_maxid + 1;
    if (n > MAXCPU) {
        n = MAXCPU;
    }
    for (int cpu = 0; cpu < n; cpu++) {
        pcpu *pc = cpuid_to_pcpu[cpu];
        for (int i = 0; i < CPUSTATES; i++) {
            recs[cpu].state[i] =
                pc == nullptr
                    ? 0u
                    : std::atomic_ref<uint32_t>(pc->pc_cp_time[i]).load(std::memory_order_relaxed);
        }
    }
    return sysctl_handle_opaque(oidp, recs, static_cast<int32_t>(sizeof(cp_time_rec)) * n, req);
}

} // namespace

SYSCTL_PROC(_kern, 12, clockrate, CTLTYPE_STRUCT | CTLFLAG_RD, nullptr, 0, sysctl_kern_clockrate,
            "S,clockinfo", "Rate and period of various kernel clocks");
SYSCTL_PROC(_kern, OID_AUTO, cp_time, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_kern_cp_time,
            "LU", "CPU time statistics");
SYSCTL_PROC(_kern, OID_AUTO, pcpu_time, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
            sysctl_kern_pcpu_time, "LU", "Per-CPU time statistics");

} // namespace torva
