// The clock interrupt's work: statclock's charging and its call of the scheduler, the fairness
// watchdog's messages, hardclock's ticks and interval timers, profiling on and off, and the
// CPU-time sysctls.
#include <gtest/gtest.h>

#include <string>

#include "hw/cp0.h"
#include "sys/kern/kern_clock.h"
#include "sys/kern/kern_timeout.h"
#include "sys/kern/subr_param.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/sys/callout.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/smp.h"
#include "sys/sys/synch.h"
#include "tests/sys/kern/clock/clock_test_util.h"
#include "tests/sys/kern/sched/sched_test_util.h"
#include "tests/sys/mips/mips/kernel_cpu.h"

namespace {

using namespace torva;

trapframe frame_in(bool user)
{
    trapframe f{};
    f.sr = user ? (hw::SR_KSU_USER | hw::SR_IE) : hw::SR_IE;
    f.pc = 0x400100;
    return f;
}

int changed_state(const uint32_t before[CPUSTATES], const uint32_t after[CPUSTATES])
{
    int state = -1;
    for (int i = 0; i < CPUSTATES; i++) {
        if (after[i] != before[i]) {
            if (state >= 0 || after[i] != before[i] + 1) {
                return -2; // more than one tick charged
            }
            state = i;
        }
    }
    return state;
}

TEST(Statclock, ChargesTheInterruptedThreadAndCallsTheScheduler)
{
    schedtest::run(1, [] {
        thread *td = curthread;
        proc *p = td->td_proc;
        struct {
            const char *what;
            bool user;
            int nice;
            int nesting;
            int pflags;
            int want;
        } cases[] = {
            {"system", false, 0, 0, 0, CP_SYS},
            {"user", true, 0, 0, 0, CP_USER},
            {"user, niced", true, 5, 0, 0, CP_NICE},
            {"user, nice below 0", true, -5, 0, 0, CP_USER},
            {"nested interrupt", false, 0, 2, 0, CP_INTR},
            {"interrupt thread", false, 0, 0, TDP_ITHREAD, CP_INTR},
        };
        int saved_nice = p->p_nice;
        for (auto c : cases) {
            p->p_nice = c.nice;
            td->td_intr_nesting_level = c.nesting;
            td->td_pflags = c.pflags;
            uint32_t g0[CPUSTATES], c0[CPUSTATES];
            for (int i = 0; i < CPUSTATES; i++) {
                g0[i] = cp_time[i];
                c0[i] = PCPU_GET(cp_time)[i];
            }
            uint64_t u0 = p->p_uticks, s0 = p->p_sticks, i0 = p->p_iticks, ts0 = td->td_sticks;
            int ke0 = td->td_sched->ke_ticks;
            trapframe f = frame_in(c.user);
            statclock(&f);
            td->td_intr_nesting_level = 0;
            td->td_pflags = 0;
            EXPECT_EQ(changed_state(g0, cp_time), c.want) << c.what;
            EXPECT_EQ(changed_state(c0, PCPU_GET(cp_time)), c.want) << c.what << " (this CPU)";
            EXPECT_EQ(p->p_uticks - u0, c.user ? 1u : 0u) << c.what;
            EXPECT_EQ(p->p_iticks - i0, c.want == CP_INTR ? 1u : 0u) << c.what;
            EXPECT_EQ(p->p_sticks - s0, c.want == CP_SYS ? 1u : 0u) << c.what;
            EXPECT_EQ(td->td_sticks - ts0, c.want == CP_SYS ? 1u : 0u) << c.what;
            EXPECT_EQ(td->td_sched->ke_ticks, ke0 + 1) << c.what << ": sched_clock not called";
        }
        p->p_nice = saved_nice;
    });
}

int absorbed;
void count_dogreset(int arg)
{
    if (arg == -3) {
        absorbed++;
    }
}

TEST(Statclock, FairnessWatchdogMessages)
{
    schedtest::run(1, [] {
        // Two statistics ticks a second: a message every 40 ticks while fairness stays lost.
        stathz = 2;
        dogreset_fn saved = dogreset;
        dogreset = count_dogreset;
        trapframe f = frame_in(false);
        auto ticks_of = [&](int n) {
            for (int i = 0; i < n; i++) {
                statclock(&f);
            }
        };
        const std::string gone =
            "watchdog: scheduling fairness gone. Too much high-priority workload!\n";
        test::console_capture out;
        // An expiry the watchdog hook absorbs: no message.
        wdog_wraparound = 1;
        wdog_countdown = 3;
        ticks_of(3);
        EXPECT_EQ(absorbed, 1);
        EXPECT_EQ(wdog_wraparound, 0);
        EXPECT_EQ(wdog_failure, 0);
        EXPECT_EQ(out.text, "");
        // No wraparound left: fairness is gone, once.
        wdog_countdown = 2;
        ticks_of(2);
        EXPECT_EQ(test::count_of(out.text, gone), 1u);
        ticks_of(38);
        EXPECT_EQ(out.text.find("seconds now"), std::string::npos);
        ticks_of(1);
        EXPECT_EQ(test::count_of(out.text,
                                 "watchdog: scheduling fairness gone for 20 seconds now.\n"),
                  1u);
        ticks_of(40);
        EXPECT_EQ(test::count_of(out.text,
                                 "watchdog: scheduling fairness gone for 40 seconds now.\n"),
                  1u);
        // User space pats the watchdog: restored, once.
        wdog_countdown = 1000;
        ticks_of(5);
        EXPECT_EQ(test::count_of(out.text,
                                 "watchdog: scheduling fairness restored after 40 seconds.\n"),
                  1u);
        EXPECT_EQ(wdog_failure, 0);
        EXPECT_EQ(test::count_of(out.text, gone), 1u);
        EXPECT_EQ(test::count_of(out.text, "watchdog:"), 4u);
        wdog_countdown = 0;
        dogreset = saved;
        stathz = 0;
    });
}

std::atomic<int> callout_runs{0};
void note_run(void *)
{
    callout_runs++;
}

TEST(Hardclock, AdvancesTicksAndWakesSoftclockForADueBucket)
{
    schedtest::run(1, [] {
        trapframe f = frame_in(false);
        // The clock interrupt is held off: only these calls advance the count.
        uint32_t sr = disableintr();
        int saved_stathz = stathz;
        stathz = 0;
        int t0 = ticks;
        uint32_t sys0 = cp_time[CP_SYS];
        hardclock(&f);
        EXPECT_EQ(ticks, t0 + 1);
        EXPECT_EQ(cp_time[CP_SYS], sys0 + 1) << "stathz 0: statclock runs from hardclock";
        stathz = saved_stathz;
        hardclock(&f);
        EXPECT_EQ(cp_time[CP_SYS], sys0 + 1) << "statistics apart from the hard clock";
        // A callout due next tick: the tick schedules the clock software interrupt, which runs it.
        static callout c;
        callout_init(&c, 1);
        callout_reset(&c, 1, note_run, nullptr);
        hardclock(&f);
        restoreintr(sr);
        for (int i = 0; i < 1000 && callout_runs.load() == 0; i++) {
            schedtest::yield_cpu();
        }
        EXPECT_EQ(callout_runs.load(), 1);
    });
}

TEST(Hardclock, IntervalTimers)
{
    schedtest::run(1, [] {
        hz = 1000;
        tick = 1000;
        stathz = 133; // statistics apart from the hard clock
        thread *td = curthread;
        proc *p = td->td_proc;
        trapframe kf = frame_in(false), uf = frame_in(true);
        torva::itimerval *virt = &p->p_stats.p_timer[torva::ITIMER_VIRTUAL];
        torva::itimerval *prof = &p->p_stats.p_timer[torva::ITIMER_PROF];
        *virt = {{0, 0}, {0, 1500}};
        *prof = {{0, 0}, {0, 0}};
        // The virtual timer runs in user mode only.
        hardclock_process(&kf);
        EXPECT_EQ(virt->it_value.tv_usec, 1500);
        hardclock_process(&uf);
        EXPECT_EQ(p->p_sflag & PS_ALRMPEND, 0);
        hardclock_process(&uf);
        EXPECT_NE(p->p_sflag & PS_ALRMPEND, 0);
        EXPECT_NE(td->td_flags & TDF_ASTPENDING, 0);
        EXPECT_EQ(p->p_sflag & PS_PROFPEND, 0) << "a stopped timer never expires";
        // The profiling timer runs in both modes.
        td->td_flags &= ~TDF_ASTPENDING;
        *prof = {{0, 0}, {0, 1000}};
        hardclock_process(&kf);
        EXPECT_NE(p->p_sflag & PS_PROFPEND, 0);
        EXPECT_NE(td->td_flags & TDF_ASTPENDING, 0);
        p->p_sflag &= ~(PS_ALRMPEND | PS_PROFPEND);
        td->td_flags &= ~TDF_ASTPENDING;
        stathz = 0;
    });
}

TEST(Profiling, StartAndStopCountProfiledProcesses)
{
    schedtest::run(1, [] {
        static proc a, b;
        a.p_flag = b.p_flag = 0;
        mtx_init(&a.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
        mtx_init(&b.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
        PROC_LOCK(&a);
        PROC_LOCK(&b);
        startprofclock(&a);
        startprofclock(&a);
        EXPECT_EQ(profprocs, 1);
        startprofclock(&b);
        EXPECT_EQ(profprocs, 2);
        EXPECT_NE(a.p_flag & P_PROFIL, 0);
        // A stop in progress keeps profiling from starting again.
        stopprofclock(&a);
        a.p_flag |= P_STOPPROF;
        startprofclock(&a);
        EXPECT_EQ(a.p_flag & P_PROFIL, 0);
        a.p_flag &= ~P_STOPPROF;
        stopprofclock(&a);
        stopprofclock(&b);
        EXPECT_EQ(profprocs, 0);
        PROC_UNLOCK(&b);
        PROC_UNLOCK(&a);
    });
}

TEST(Clocks, CpuTimeSysctls)
{
    sctest::run([] {
        // CPU 2 has a record, the others none.
        static pcpu cpu2;
        pcpu_init(&cpu2, 2, sizeof(cpu2));
        for (int i = 0; i < CPUSTATES; i++) {
            cp_time[i] = static_cast<uint32_t>(i + 1);
            cpu2.pc_cp_time[i] = static_cast<uint32_t>(0x100 + i);
        }
        std::string rec;
        ASSERT_EQ(sctest::kget(sctest::oid_of("kern.cp_time"), &rec), 0);
        ASSERT_EQ(rec.size(), 20u);
        auto w = [&](size_t i) {
            return sctest::be32_at(reinterpret_cast<const uint8_t *>(rec.data()) + 4 * i);
        };
        for (int i = 0; i < CPUSTATES; i++) {
            EXPECT_EQ(w(i), static_cast<uint32_t>(i + 1));
        }
        ASSERT_EQ(sctest::kget(sctest::oid_of("kern.pcpu_time"), &rec), 0);
        ASSERT_EQ(rec.size(), static_cast<size_t>(mp_maxid + 1) * 20);
        for (int cpu = 0; cpu <= mp_maxid; cpu++) {
            for (int i = 0; i < CPUSTATES; i++) {
                uint32_t want = cpu == 2 ? static_cast<uint32_t>(0x100 + i) : 0u;
                EXPECT_EQ(w(static_cast<size_t>(cpu) * 5 + i), want) << cpu << " " << i;
            }
        }
        pcpu_destroy(&cpu2);
    });
}

} // namespace

namespace {

using namespace torva;

std::atomic<int> lbolt_wakes{0};
std::atomic<int> lbolt_stop{0};
std::atomic<int> lbolt_done{0};
void lbolt_sleeper(void *)
{
    while (lbolt_stop.load() == 0) {
        tsleep(&lbolt, 0, "lbolt", 0);
        lbolt_wakes++;
    }
    lbolt_done = 1;
    kthread_exit(0);
}

TEST(Synch, LoadAverageAndLboltCallouts)
{
    schedtest::run(2, [] {
        ASSERT_EQ(hz, 1000);
        // One sample from a load of 5.0 towards the current load.
        averunnable.ldavg[0] = averunnable.ldavg[1] = averunnable.ldavg[2] = 5 * FSCALE;
        uint32_t n = static_cast<uint32_t>(sched_load());
        synch_setup(nullptr);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(averunnable.ldavg[i],
                      (cexp[i] * 5 * FSCALE + n * FSCALE * (FSCALE - cexp[i])) >> FSHIFT)
                << i;
        }
        // A sleep on lbolt ends within a second.
        int begin = ticks_get();
        EXPECT_EQ(tsleep(&lbolt, 0, "lbolt", 0), 0);
        EXPECT_LE(ticks_get() - begin, hz + 1);
        // The next sample comes 4 to 6 seconds after the first; lbolt is woken every second.
        ASSERT_NE(schedtest::spawn(lbolt_sleeper, nullptr, 1, "lbolt"), nullptr);
        uint32_t first = averunnable.ldavg[0];
        int sampled_at = -1;
        static int chan;
        while (ticks_get() - begin < 7 * hz) {
            tsleep(&chan, 0, "poll", 1);
            if (sampled_at < 0 && averunnable.ldavg[0] != first) {
                sampled_at = ticks_get() - begin;
            }
        }
        EXPECT_GE(sampled_at, 4 * hz - 2);
        EXPECT_LE(sampled_at, 6 * hz + 2);
        EXPECT_GE(lbolt_wakes.load(), 5);
        EXPECT_LE(lbolt_wakes.load(), 7);
        lbolt_stop = 1;
        schedtest::wait_count(&lbolt_done, 1, 2 * hz);
    });
}

} // namespace
