// The scheduler: slices and interactivity as tables, binding, processor-set membership and the
// hand-over of threads between CPUs.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>

#include "hw/clock.h"
#include "sys/kern/kern_timeout.h"
#include "sys/sys/synch.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;
using schedtest::make_thread;
using schedtest::start;
using schedtest::wait_count;

struct interact_case {
    int slp; // sleep time in ticks << 10
    int run; // run time in ticks << 10
    int score;
};

TEST(Interactivity, ScoreTable)
{
    const interact_case cases[] = {
        {0, 0, 0},                   // equal: 0
        {5000 << 10, 1, 0},          // long sleeper: score 0
        {1000 << 10, 100 << 10, 5},  // 102400 / (1024000 / 50)
        {100 << 10, 1000 << 10, 95}, // 50 + (50 - 102400 / 20480)
        {1, 1000 << 10, 100},        // pure runner
        {500 << 10, 500 << 10, 0},
    };
    for (const auto &c : cases) {
        proc p{};
        ksegrp kg{};
        kg.kg_proc = &p;
        kg.kg_slptime = c.slp;
        kg.kg_runtime = c.run;
        EXPECT_EQ(sched_interact_score(&kg), c.score) << c.slp << " " << c.run;
    }
}

TEST(Interactivity, UpdateKeepsTheHistoryBelowFiveSeconds)
{
    hz = 1000;
    const int m = 1000 * 5 << 10;
    struct {
        int slp, run, slp_after, run_after;
    } cases[] = {
        {m / 2, m / 2 - 1, m / 2, m / 2 - 1},             // below M: unchanged
        {m / 2, m / 2, (m / 2 / 5) * 4, (m / 2 / 5) * 4}, // at M: scaled to 4/5
        {m, m / 2, m / 2, m / 4},                         // above 6/5 M: halved
    };
    for (const auto &c : cases) {
        proc p{};
        ksegrp kg{};
        kg.kg_proc = &p;
        kg.kg_slptime = c.slp;
        kg.kg_runtime = c.run;
        sched_interact_update(&kg);
        EXPECT_EQ(kg.kg_slptime, c.slp_after);
        EXPECT_EQ(kg.kg_runtime, c.run_after);
    }
}

TEST(Interactivity, TimeSharingPriorityTable)
{
    struct {
        int slp, run, nice, pri;
    } cases[] = {
        {5000 << 10, 1, 0, 160},           {5000 << 10, 1, 7, 167},
        {1, 1000 << 10, 0, 224 - 1},       // score 100: 160 + 64 = 224, clamped to 223
        {100 << 10, 1000 << 10, -20, 160}, // 160 + 60 - 20 = 200
        {1, 1000 << 10, -20, 204},
    };
    for (const auto &c : cases) {
        proc p{};
        p.p_nice = c.nice;
        ksegrp kg{};
        kg.kg_proc = &p;
        kg.kg_pri_class = PRI_TIMESHARE;
        kg.kg_slptime = c.slp;
        kg.kg_runtime = c.run;
        sched_priority(&kg);
        int want = c.pri;
        if (c.slp == 100 << 10) {
            want = 160 + 95 * 64 / 100 - 20;
        }
        EXPECT_EQ(kg.kg_user_pri, want) << c.slp << " " << c.run << " " << c.nice;
    }
}

TEST(Slice, TableOverNiceAndInteractivity)
{
    schedtest::run(1, [] {
        EXPECT_EQ(slice_max, 142);
        EXPECT_EQ(slice_min, 10);
        struct {
            int nice;      // the thread's process nice
            int other;     // nice of another time-sharing thread queued on the CPU
            bool interact; // an interactive history
            bool borrowing;
            int slice;
        } cases[] = {
            {10, 0, false, false, 142 - 10 * 133 / 19}, // 72
            {0, 0, false, false, 142},
            {-5, 0, false, false, 142}, // below the least nice value
            {19, 0, false, false, 142 - 19 * 133 / 19},
            {20, 0, false, false, 10}, // d = 20
            {20, 0, true, false, 142}, // interactive
            {0, 0, false, true, 10},   // borrowing
        };
        for (const auto &c : cases) {
            proc other{};
            other.p_nice = c.other;
            other.p_ksegrp = &other.p_ksegrp0;
            other.p_ksegrp0.kg_proc = &other;
            other.p_ksegrp0.kg_pri_class = PRI_TIMESHARE;
            thread otd{};
            otd.td_proc = &other;
            otd.td_ksegrp = &other.p_ksegrp0;
            otd.td_sched = &otd.td_kse;
            otd.td_kse.ke_thread = &otd;
            otd.td_priority = 200;
            proc p{};
            p.p_nice = c.nice;
            p.p_ksegrp = &p.p_ksegrp0;
            p.p_ksegrp0.kg_proc = &p;
            p.p_ksegrp0.kg_pri_class = PRI_TIMESHARE;
            p.p_ksegrp0.kg_slptime = c.interact ? 5000 << 10 : 1;
            p.p_ksegrp0.kg_runtime = c.interact ? 1 : 1000 << 10;
            thread td{};
            td.td_proc = &p;
            td.td_ksegrp = &p.p_ksegrp0;
            td.td_sched = &td.td_kse;
            td.td_kse.ke_thread = &td;
            td.td_kse.ke_cpu = 0;
            td.td_flags = c.borrowing ? TDF_BORROWING : 0;
            mtx_lock_spin(&sched_lock);
            // thread0 counts as time-sharing with nice 0 on CPU 0; the other thread joins it.
            otd.td_state = TDS_RUNQ;
            otd.td_kse.ke_flags = KEF_HOLD;
            sched_add(&otd, SRQ_YIELDING);
            sched_slice(&td.td_kse);
            sched_rem(&otd);
            mtx_unlock_spin(&sched_lock);
            EXPECT_EQ(td.td_kse.ke_slice, c.slice) << c.nice << " " << c.interact;
        }
    });
}

TEST(Slice, LongSleeperWakesWithScoreZero)
{
    schedtest::run(1, [] {
        static std::atomic<int> done{0};
        static int pri = 0;
        // Past tick 0, so that the sleep's start tick is recorded.
        schedtest::advance_ticks(hz);
        thread *td = make_thread(
            [](void *) {
                tsleep(&pri, 0, "long", 6000); // longer than five seconds
                pri = curthread->td_ksegrp->kg_user_pri;
                done++;
            },
            nullptr, -1, "longsleep");
        td->td_ksegrp->kg_runtime = 1000 << 10;
        td->td_ksegrp->kg_slptime = 10 << 10;
        td->td_proc->p_nice = 3;
        start(td);
        wait_count(&done, 1, 10000);
        EXPECT_EQ(pri, 163);
    });
}

// A sleep far longer than the history (2^21 ticks and more: its length times 1024 no longer fits
// 32 bits) still wakes with sleep time M and run time 1.
TEST(Slice, VeryLongSleeperWakesWithScoreZero)
{
    schedtest::run(1, [] {
        static std::atomic<int> done{0};
        static int pri[2];
        static int slp[2];
        schedtest::advance_ticks(hz);
        for (int i = 0; i < 2; i++) {
            thread *td = make_thread(
                [](void *arg) {
                    int n = static_cast<int>(reinterpret_cast<intptr_t>(arg));
                    tsleep(&pri, 0, "long", (1 << 21) + 1000 + n * (1 << 22));
                    pri[n] = curthread->td_ksegrp->kg_user_pri;
                    slp[n] = curthread->td_ksegrp->kg_slptime;
                    done++;
                    wakeup(&done);
                },
                reinterpret_cast<void *>(intptr_t{i}), -1, "longsleep");
            td->td_ksegrp->kg_runtime = 1000 << 10;
            td->td_ksegrp->kg_slptime = 10 << 10;
            td->td_proc->p_nice = 3;
            start(td);
        }
        // Ticks pass in jumps: the sleeps' time-outs fall due on the way.
        for (int i = 0; i < 8 && done.load() < 2; i++) {
            schedtest::advance_ticks(1 << 21);
            tsleep(&done, 0, "wait", 100);
        }
        ASSERT_EQ(done.load(), 2);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(pri[i], 163) << i;
            EXPECT_EQ(slp[i], hz * 5 << 10) << i;
        }
    });
}

// When a slice runs out, the thread goes on the current queue when borrowing, preempted or
// interactive, as when it is added; else on the next queue.
TEST(Slice, ExpiryChoosesTheQueueAsAddDoes)
{
    schedtest::run(1, [] {
        struct {
            bool preempted, borrowing, interactive, current;
        } cases[] = {
            {false, false, false, false},
            {true, false, false, true},
            {false, true, false, true},
            {false, false, true, true},
        };
        thread *td = curthread;
        ksegrp *kg = td->td_ksegrp;
        ksegrp saved_kg = *kg;
        int saved_flags = td->td_flags;
        int saved_keflags = td->td_kse.ke_flags;
        int saved_slice = td->td_kse.ke_slice;
        int saved_bal = bal_tick;
        runq *curr = nullptr;
        runq *next = nullptr;
        mtx_lock_spin(&sched_lock);
        bal_tick = INT_MAX;
        for (const auto &c : cases) {
            kg->kg_slptime = c.interactive ? 4000 << 10 : 1;
            kg->kg_runtime = c.interactive ? 1 : 4000 << 10;
            td->td_flags = (saved_flags & ~TDF_BORROWING) | (c.borrowing ? TDF_BORROWING : 0);
            td->td_kse.ke_flags =
                (saved_keflags & ~KEF_PREEMPTED) | (c.preempted ? KEF_PREEMPTED : 0);
            td->td_kse.ke_slice = 1;
            sched_clock(td);
            runq *&seen = c.current ? curr : next;
            if (seen == nullptr) {
                seen = td->td_kse.ke_runq;
            }
            EXPECT_NE(td->td_kse.ke_runq, nullptr);
            EXPECT_EQ(td->td_kse.ke_runq, seen) << c.preempted << c.borrowing << c.interactive;
        }
        *kg = saved_kg;
        td->td_flags = saved_flags;
        td->td_kse.ke_flags = saved_keflags;
        td->td_kse.ke_slice = saved_slice;
        bal_tick = saved_bal;
        mtx_unlock_spin(&sched_lock);
        EXPECT_NE(curr, next);
    });
}

// Queued threads of user processes are counted; kernel processes' threads are not.
TEST(RunQueue, CountsQueuedUserThreads)
{
    schedtest::run(1, [] {
        proc up{};
        up.p_ksegrp = &up.p_ksegrp0;
        up.p_ksegrp0.kg_proc = &up;
        up.p_ksegrp0.kg_pri_class = PRI_TIMESHARE;
        thread utd{};
        utd.td_proc = &up;
        utd.td_ksegrp = &up.p_ksegrp0;
        utd.td_sched = &utd.td_kse;
        utd.td_kse.ke_thread = &utd;
        utd.td_priority = 200;
        thread *ktd = make_thread([](void *) {}, nullptr, -1, "kproc");
        int before = runq_user;
        mtx_lock_spin(&sched_lock);
        for (thread *td : {&utd, ktd}) {
            td->td_state = TDS_RUNQ;
            td->td_kse.ke_flags |= KEF_HOLD;
            sched_add(td, SRQ_YIELDING);
        }
        int queued = runq_user;
        sched_thread_priority(&utd, 190); // re-queued: still one
        int requeued = runq_user;
        sched_rem(&utd);
        int after = runq_user;
        mtx_unlock_spin(&sched_lock);
        EXPECT_EQ(queued, before + 1);
        EXPECT_EQ(requeued, before + 1);
        EXPECT_EQ(after, before);
        // The kernel thread runs to its end.
        tsleep(&before, 0, "end", 2);
    });
}

// A run-queue delay over the process's tolerance panics with its report when the shared flag is
// set.
TEST(RunQueue, DelayPanicsWhenAsked)
{
    EXPECT_DEATH(schedtest::run(1,
                                [] {
                                    thread *td = make_thread([](void *) {}, nullptr, -1, "late");
                                    td->td_proc->p_rq_delay_tol = 5;
                                    panic_on_delay = 1;
                                    start(td);
                                    schedtest::advance_ticks(hz);
                                    tsleep(&panic_on_delay, 0, "wait", 1);
                                    panic_on_delay = 0;
                                }),
                 "TORVA-RQDelay 0x[0-9a-f]+ - Ticks=[0-9]+ setrq=[0-9]+ Tolerance=5 Delay=");
}

// The tick counter wraps after 2^31 ticks: balancing falls due across the wrap, and the next
// balancing tick is computed without overflow.
TEST(ClockTick, BalancingSurvivesTheTickCounterWrap)
{
    schedtest::run(1, [] {
        // The hard clock is held off while the count is set.
        uint32_t sr = disableintr();
        schedtest::set_ticks(INT32_MAX - 3);
        ASSERT_EQ(ticks_get(), INT32_MAX - 3);
        mtx_lock_spin(&sched_lock);
        int saved_gbal = gbal_tick;
        gbal_tick = INT32_MAX - 3;
        bal_tick = INT32_MAX - 3;
        sched_clock(curthread); // due: the next ticks lie past the wrap
        int next_bal = bal_tick;
        mtx_unlock_spin(&sched_lock);
        EXPECT_LT(static_cast<uint32_t>(next_bal) - static_cast<uint32_t>(INT32_MAX - 3),
                  2u * static_cast<uint32_t>(hz));
        schedtest::set_ticks(INT32_MIN + 10);
        ASSERT_EQ(ticks_get(), INT32_MIN + 10);
        mtx_lock_spin(&sched_lock);
        bal_tick = INT32_MAX - 1; // due before the wrap, seen after it
        sched_clock(curthread);
        int after = bal_tick;
        gbal_tick = saved_gbal;
        mtx_unlock_spin(&sched_lock);
        EXPECT_NE(after, INT32_MAX - 1);
        restoreintr(sr);
    });
}

// A thread bound to a CPU runs only there, whatever CPU wakes it.
TEST(Binding, BoundThreadsNeverMove)
{
    schedtest::run(4, [] {
        static std::atomic<int> bad{0};
        static std::atomic<int> rounds{0};
        static std::atomic<int> done{0};
        static int chan;
        thread *bt = nullptr;
        thread *kt = nullptr;
        start(bt = make_thread(
                  [](void *) {
                      for (int i = 0; i < 200; i++) {
                          if (PCPU_GET(cpuid) != 2 || curthread->td_oncpu != 2) {
                              bad++;
                          }
                          rounds++;
                          tsleep(&chan, 0, "bound", 0);
                      }
                      done++;
                  },
                  nullptr, 2, "bound"));
        start(kt = make_thread(
                  [](void *) {
                      while (done.load() == 0) {
                          wakeup(&chan);
                          tsleep(&done, 0, "kick", 1);
                      }
                  },
                  nullptr, 3, "kicker"));
        wait_count(&done, 1, 20000);
        if (done.load() == 0) {
            for (thread *t : {bt, kt}) {
                fprintf(stderr,
                        "td %s state %d inh %d flags %x keflags %x kestate %d cpu %d oncpu %d "
                        "wchan %p timeout pending %d\n",
                        t->td_proc->p_comm, t->td_state, t->td_inhibitors, t->td_flags,
                        t->td_kse.ke_flags, t->td_kse.ke_state, t->td_kse.ke_cpu, t->td_oncpu,
                        t->td_wchan, callout_pending(&t->td_slpcallout) ? 1 : 0);
            }
            for (int c = 0; c < 4; c++) {
                kseq_stats st = kseq_get_stats(c);
                fprintf(stderr, "cpu %d load %d cur %s\n", c, st.load,
                        cpuid_to_pcpu[c]->pc_curthread->td_proc->p_comm);
            }
        }
        EXPECT_EQ(bad.load(), 0);
        EXPECT_EQ(rounds.load(), 200);
    });
}

// sched_bind moves the running thread to the CPU and it stays there.
TEST(Binding, SchedBindMovesTheCallerThere)
{
    schedtest::run(4, [] {
        static std::atomic<int> done{0};
        static int where[3];
        start(make_thread(
            [](void *) {
                where[0] = PCPU_GET(cpuid);
                mtx_lock_spin(&sched_lock);
                sched_bind(curthread, 3);
                mtx_unlock_spin(&sched_lock);
                where[1] = PCPU_GET(cpuid);
                tsleep(&where, 0, "nap", 2);
                where[2] = PCPU_GET(cpuid);
                done++;
            },
            nullptr, 1, "binder"));
        wait_count(&done, 1, 5000);
        EXPECT_EQ(where[0], 1);
        EXPECT_EQ(where[1], 3);
        EXPECT_EQ(where[2], 3);
    });
}

// A thread whose own CPU is in set 1 and that is woken by another set-1 CPU goes back to its own
// CPU; CPU 0's threads stay in set 0.
TEST(ProcessorSets, WokenThreadGoesBackToItsOwnCpu)
{
    schedtest::run(4, [] {
        static std::atomic<int> done{0};
        static std::atomic<int> wrong{0};
        static int chan;
        thread *td = make_thread(
            [](void *) {
                for (int i = 0; i < 50; i++) {
                    if (PCPU_GET(cpuid) != 1) {
                        wrong++;
                    }
                    tsleep(&chan, 0, "own", 0);
                }
                done++;
            },
            nullptr, 1, "owncpu");
        start(td);
        // Unbind it once it runs on CPU 1: its own CPU stays CPU 1.
        tsleep(&chan, 0, "settle", 2);
        mtx_lock_spin(&sched_lock);
        sched_unbind(td);
        mtx_unlock_spin(&sched_lock);
        start(make_thread(
            [](void *) {
                while (done.load() == 0) {
                    wakeup(&chan);
                    tsleep(&done, 0, "kick", 1);
                }
            },
            nullptr, 2, "waker"));
        int begin = ticks_get();
        while (done.load() == 0) {
            // thread0 runs only on CPU 0, the one CPU of set 0.
            EXPECT_EQ(PCPU_GET(cpuid), 0);
            tsleep(&done, 0, "wait", 1);
            ASSERT_LT(ticks_get() - begin, 20000);
        }
        EXPECT_EQ(wrong.load(), 0);
    });
}

// Hand-overs to a CPU whose interrupts are held off pile up in its list behind one interrupt:
// the target takes them all at once.
TEST(HandOver, InterruptsCoalesce)
{
    schedtest::run(4, [] {
        static std::atomic<int> ran{0};
        static std::atomic<int> hold{1};
        static std::atomic<int> holding{0};
        // The handed threads are made first: making a thread maps its kernel stack, which
        // needs every CPU to answer the shootdown.
        thread *handed[3];
        for (thread *&td : handed) {
            td = make_thread([](void *) { ran++; }, nullptr, 2, "handed");
            // Better than the holder: each hand-over asks for an interrupt.
            td->td_priority = 100;
        }
        // A thread on CPU 2 keeps interrupts off while the hand-overs arrive.
        thread *holder = make_thread(
            [](void *) {
                uint32_t sr = hw::mfc0(hw::CP0_STATUS);
                hw::mtc0(hw::CP0_STATUS, sr & ~hw::SR_IE);
                holding = 1;
                while (hold.load() != 0) {
                    hw::spin_wait();
                }
                hw::mtc0(hw::CP0_STATUS, sr);
                ran++;
            },
            nullptr, 2, "holder");
        holder->td_priority = 200;
        start(holder);
        while (holding.load() == 0) {
            tsleep(&holding, 0, "hold", 1);
        }
        int before = schedtest::ipis_taken[2].load();
        for (thread *td : handed) {
            start(td);
        }
        hold = 0;
        wait_count(&ran, 4, 5000);
        EXPECT_EQ(schedtest::ipis_taken[2].load() - before, 1);
    });
}

} // namespace
