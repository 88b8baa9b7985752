// Load balancing between the CPUs of processor set 0, the %CPU estimate, the clock tick's
// accounting and the queue dump.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <initializer_list>
#include <string>

#include "tests/sys/console_capture.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;
using schedtest::make_thread;
using schedtest::run_sets;

// Queues td on the running CPU, where it stays for this add (sched_lock held).
void queue_here(thread *td)
{
    td->td_sched->ke_cpu = static_cast<uint8_t>(PCPU_GET(cpuid));
    td->td_sched->ke_flags |= KEF_HOLD;
    setrunqueue(td, SRQ_YIELDING);
}

int loads(int cpu)
{
    return kseq_get_stats(cpu).load;
}

constexpr int kMaxThreads = 16;

// A thread that records the CPU it ran on.
struct runner {
    std::atomic<int> cpu{-1};
    int bound = -1; // the CPU it is bound to, or -1
    int queued = -1;
    thread *td = nullptr;
};

// Keeps a CPU busy after queueing threads there, until released. With `tick` set (on a CPU of
// set 1) it first runs a clock tick with both balancers due, which must leave them alone.
struct loader {
    int cpu = 0;
    bool tick = false;
    runner *runners[kMaxThreads] = {};
    int n = 0;
    std::atomic<int> ready{0};
    std::atomic<int> release{0};
    std::atomic<int> done{0};
    bool balancers_untouched = false;

    static void body(void *arg)
    {
        auto *l = static_cast<loader *>(arg);
        mtx_lock_spin(&sched_lock);
        for (int i = 0; i < l->n; i++) {
            queue_here(l->runners[i]->td);
        }
        if (l->tick) {
            int now = ticks_get();
            bal_tick = gbal_tick = now;
            sched_clock(curthread);
            l->balancers_untouched = bal_tick == now && gbal_tick == now;
            bal_tick = gbal_tick = INT_MAX;
        }
        mtx_unlock_spin(&sched_lock);
        l->ready = 1;
        while (l->release.load() == 0) {
            hw::spin_wait();
        }
        l->done = 1;
    }
};

std::atomic<int> runners_done{0};

void runner_body(void *arg)
{
    auto *r = static_cast<runner *>(arg);
    r->cpu = PCPU_GET(cpuid);
    runners_done++;
}

enum which { BAL, GBAL };

struct balance_case {
    const char *name;
    which tick;
    int free0, bound0; // threads queued on CPU 0: may migrate / bound there
    int free1;         // threads queued on CPU 1 by a loader there (0: no loader)
    int load_after[5];
};

// Set 0: CPUs 0 and 1 form one group, CPU 2 another; set 1: CPUs 3 and 4. CPU 3 always holds a
// loader and four threads that may migrate, which no balancing may touch, nor move to CPU 4.
TEST(Balance, MovesHalfTheDifferenceWithinSetZeroOnly)
{
    static const balance_case cases[] = {
        // Groups: {0,1} has 7, {2} none: ceil(7 / 2) = 4 of the 5 that may move go to CPU 2.
        {"groups", BAL, 5, 1, 0, {3, 0, 4, 5, 0}},
        // Only two may move, fewer than half the difference.
        {"groups, capped", BAL, 2, 3, 0, {4, 0, 2, 5, 0}},
        // CPU 0, the group's first CPU, has none to give: its sibling CPU 1 gives them.
        {"groups, from the sibling", BAL, 0, 0, 3, {1, 1, 3, 5, 0}},
        // Nothing in set 0 may move; the loaded set-1 group is not a candidate.
        {"groups, all bound", BAL, 0, 2, 0, {3, 0, 0, 5, 0}},
        // Within {0,1}: ceil(6 / 2) = 3 from CPU 0 to CPU 1; CPUs 3 and 4 are left as they are.
        {"within a group", GBAL, 4, 1, 0, {3, 3, 0, 5, 0}},
        // The most loaded member is CPU 1: ceil((4 - 1) / 2) = 2 come to CPU 0.
        {"within a group, to CPU 0", GBAL, 0, 0, 3, {3, 2, 0, 5, 0}},
    };
    run_sets(5, {{0, 0x3}, {0, 0x4}, {1, 0x18}}, [] {
        mtx_lock_spin(&sched_lock);
        sched_bind(curthread, 0);
        mtx_unlock_spin(&sched_lock);
        for (const balance_case &c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(schedtest::wait_until([] {
                return loads(0) == 1 && loads(1) == 0 && loads(2) == 0 && loads(3) == 0 &&
                       loads(4) == 0;
            })) << "the previous case did not settle";
            mtx_lock_spin(&sched_lock);
            bal_tick = gbal_tick = INT_MAX;
            mtx_unlock_spin(&sched_lock);

            static runner runners[kMaxThreads];
            static loader loaders[2];
            int n = 0;
            auto add = [&](int queued, int bound, loader *l) {
                runner *r = &runners[n++];
                r->cpu = -1;
                r->bound = bound;
                r->queued = queued;
                r->td = make_thread(runner_body, r, bound, "balanced");
                ASSERT_NE(r->td, nullptr);
                if (l != nullptr) {
                    l->runners[l->n++] = r;
                }
            };
            runners_done = 0;
            loader *l1 = &loaders[0];
            loader *l3 = &loaders[1];
            for (loader *l : {l1, l3}) {
                l->n = 0;
                l->ready = l->release = l->done = 0;
                l->balancers_untouched = false;
            }
            l1->cpu = 1;
            l3->cpu = 3;
            l3->tick = true;
            for (int i = 0; i < c.free0; i++) {
                add(0, -1, nullptr);
            }
            for (int i = 0; i < c.bound0; i++) {
                add(0, 0, nullptr);
            }
            for (int i = 0; i < c.free1; i++) {
                add(1, -1, l1);
            }
            for (int i = 0; i < 4; i++) {
                add(3, -1, l3);
            }
            for (loader *l : {l1, l3}) {
                if (l->n != 0) {
                    schedtest::spawn(loader::body, l, l->cpu, "loader");
                    while (l->ready.load() == 0) {
                        hw::spin_wait();
                    }
                }
            }
            EXPECT_TRUE(l3->balancers_untouched) << "a set-1 CPU balanced";

            int after[5];
            int bal_before;
            int gbal_before;
            int now;
            mtx_lock_spin(&sched_lock);
            for (int i = 0; i < n; i++) {
                if (runners[i].queued == 0) {
                    queue_here(runners[i].td);
                }
            }
            now = ticks_get();
            bal_tick = c.tick == BAL ? now : INT_MAX;
            gbal_tick = c.tick == GBAL ? now : INT_MAX;
            sched_clock(curthread);
            for (int cpu = 0; cpu < 5; cpu++) {
                after[cpu] = loads(cpu);
            }
            bal_before = bal_tick;
            gbal_before = gbal_tick;
            bal_tick = gbal_tick = INT_MAX;
            mtx_unlock_spin(&sched_lock);

            for (int cpu = 0; cpu < 5; cpu++) {
                EXPECT_EQ(after[cpu], c.load_after[cpu]) << "CPU " << cpu;
            }
            // The balancer that ran is due again within two seconds; the other was not run.
            int rescheduled = c.tick == BAL ? bal_before : gbal_before;
            int untouched = c.tick == BAL ? gbal_before : bal_before;
            EXPECT_GE(rescheduled, now);
            EXPECT_LT(rescheduled, now + 2 * hz);
            EXPECT_EQ(untouched, INT_MAX);

            for (loader *l : {l1, l3}) {
                l->release = 1;
            }
            ASSERT_TRUE(schedtest::wait_until([&] {
                return runners_done.load() == n && (l1->n == 0 || l1->done.load() != 0) &&
                       l3->done.load() != 0;
            })) << "threads did not finish";
            int on2 = 0;
            for (int i = 0; i < n; i++) {
                const runner &r = runners[i];
                if (r.bound >= 0) {
                    EXPECT_EQ(r.cpu.load(), r.bound) << "a bound thread moved";
                }
                if (r.queued == 3) {
                    EXPECT_EQ(r.cpu.load(), 3) << "a set-1 thread moved";
                }
                EXPECT_NE(r.cpu.load(), 4);
                on2 += r.cpu.load() == 2 ? 1 : 0;
            }
            // CPU 2 is a group of its own: what was handed to it ran there.
            EXPECT_EQ(on2, c.load_after[2]);
        }
        mtx_lock_spin(&sched_lock);
        sched_unbind(curthread);
        mtx_unlock_spin(&sched_lock);
    });
}

// A thread counted as transferable that no queue can give up is corrupted state.
TEST(BalanceDeathTest, TransferableCountWithoutAThreadPanics)
{
    EXPECT_DEATH(run_sets(2, {{0, 0x3}},
                          [] {
                              thread *td = make_thread(runner_body, nullptr, -1, "stuck");
                              mtx_lock_spin(&sched_lock);
                              queue_here(td);
                              // Bound behind the scheduler's back: counted, but not stealable.
                              td->td_sched->ke_flags |= KEF_BOUND;
                              bal_tick = INT_MAX;
                              gbal_tick = ticks_get();
                              sched_clock(curthread);
                              mtx_unlock_spin(&sched_lock);
                          }),
                 "kseq_move: No KSEs available with a transferable count of 1");
}

// The %CPU estimate over a window of ten seconds (hz 1000, 2048 = one CPU), and the window it
// leaves behind.
TEST(PctCpu, EstimateAndWindowTable)
{
    struct {
        const char *name;
        int first_ago, last_ago; // window start and last tick, in ticks before now
        int ticks;               // statistics ticks counted in the window
        int stathz;
        int pct;
        int ticks_after;
        int first_after_ago, last_after_ago;
    } cases[] = {
        {"nothing counted", 500, 0, 0, 1000, 0, 0, 500, 0},
        {"half of a short window", 5000, 0, 2500, 1000, 512, 2500, 5000, 0},
        {"busy for ten seconds", 10000, 0, 10000, 1000, 2048, 10000, 10000, 0},
        {"busy, slower clock", 10000, 0, 1280, 128, 2048, 1280, 10000, 0},
        // Longer than ten seconds: scaled down to ten seconds ending now.
        {"long window", 12000, 0, 6000, 1000, 1024, 5000, 10000, 0},
        // Last tick older than half a second: the window is renewed up to now.
        {"stale last tick", 4000, 1000, 3000, 1000, 1536, 7500, 10000, 0},
        // Last tick before the window: nothing left.
        {"idle for long", 15000, 11000, 4000, 1000, 0, 0, 10000, 0},
        // The estimate is capped at ten CPUs' worth of ticks.
        {"capped", 5000, 0, 200000, 1000, 20480, 200000, 5000, 0},
    };
    schedtest::run(1, [&] {
        ASSERT_EQ(hz, 1000);
        schedtest::advance_ticks(30 * hz);
        int saved = realstathz;
        for (const auto &c : cases) {
            proc p{};
            thread td{};
            td.td_proc = &p;
            td.td_sched = &td.td_kse;
            td.td_kse.ke_thread = &td;
            int now = ticks_get();
            td.td_kse.ke_ftick = now - c.first_ago;
            td.td_kse.ke_ltick = now - c.last_ago;
            td.td_kse.ke_ticks = c.ticks;
            mtx_lock_spin(&sched_lock);
            realstathz = c.stathz;
            int pct = sched_pctcpu(&td);
            realstathz = saved;
            mtx_unlock_spin(&sched_lock);
            ASSERT_EQ(ticks_get(), now) << "the clock moved";
            EXPECT_EQ(pct, c.pct) << c.name;
            EXPECT_EQ(td.td_kse.ke_ticks, c.ticks_after) << c.name;
            EXPECT_EQ(now - td.td_kse.ke_ftick, c.first_after_ago) << c.name;
            EXPECT_EQ(now - td.td_kse.ke_ltick, c.last_after_ago) << c.name;
            EXPECT_EQ(p.p_swtime, c.first_after_ago - c.last_after_ago) << c.name;
        }
    });
}

// A clock tick counts the tick for the running thread, calls the board's hook, and renews a
// window that has grown past eleven seconds.
TEST(ClockTick, CountsTheTickAndRenewsLongWindows)
{
    static thread *hooked;
    static int hook_calls;
    schedtest::run(1, [] {
        schedtest::advance_ticks(30 * hz);
        struct {
            int first_ago;
            int ticks_before;
            int ticks_after;
            int first_after_ago;
        } cases[] = {
            {11000, 5500, 5501, 11000}, // exactly 11 s: kept
            {11001, 5500, 5000, 10000}, // renewed: 5501 over 11001 ticks, scaled to 10000
        };
        for (const auto &c : cases) {
            proc p{};
            p.p_ksegrp = &p.p_ksegrp0;
            p.p_ksegrp0.kg_proc = &p;
            p.p_ksegrp0.kg_pri_class = PRI_REALTIME; // no slice accounting
            thread td{};
            td.td_proc = &p;
            td.td_ksegrp = &p.p_ksegrp0;
            td.td_sched = &td.td_kse;
            td.td_kse.ke_thread = &td;
            hooked = nullptr;
            hook_calls = 0;
            mtx_lock_spin(&sched_lock);
            int now = ticks_get();
            td.td_kse.ke_ftick = now - c.first_ago;
            td.td_kse.ke_ltick = now - 3;
            td.td_kse.ke_ticks = c.ticks_before;
            td.td_kse.ke_runticks = 41;
            tvpset_update_thread_ticks = [](thread *t) {
                hooked = t;
                hook_calls++;
            };
            sched_clock(&td);
            tvpset_update_thread_ticks = nullptr;
            mtx_unlock_spin(&sched_lock);
            EXPECT_EQ(td.td_kse.ke_ticks, c.ticks_after);
            EXPECT_EQ(now - td.td_kse.ke_ftick, c.first_after_ago);
            EXPECT_EQ(td.td_kse.ke_ltick, now);
            EXPECT_EQ(td.td_kse.ke_runticks, 42u);
            EXPECT_EQ(hooked, &td);
            EXPECT_EQ(hook_calls, 1);
        }
    });
}

TEST(ThreadRecords, RunTicksAndUserPriority)
{
    schedtest::run(1, [] {
        thread td{};
        td.td_sched = &td.td_kse;
        td.td_kse.ke_runticks = 3000000000ull; // past 32 bits once scaled
        int saved = realstathz;
        struct {
            int stathz;
            uint64_t runticks;
        } cases[] = {
            {0, 0},                            // the rate is not known yet
            {1000, 3000000000ull},             // same rate as hz
            {128, 3000000000ull * 1000 / 128}, // 64-bit product
        };
        for (const auto &c : cases) {
            realstathz = c.stathz;
            EXPECT_EQ(sched_get_runticks(&td), c.runticks) << c.stathz;
        }
        thread none{};
        realstathz = 1000;
        EXPECT_EQ(sched_get_runticks(&none), 0u);
        realstathz = saved;

        // Back to user mode at the group's user priority, whatever was borrowed or set.
        proc p{};
        p.p_ksegrp = &p.p_ksegrp0;
        p.p_ksegrp0.kg_proc = &p;
        p.p_ksegrp0.kg_user_pri = 180;
        td.td_ksegrp = &p.p_ksegrp0;
        td.td_proc = &p;
        td.td_priority = 180;
        td.td_base_pri = 100;
        sched_userret(&td);
        EXPECT_EQ(td.td_priority, 180);
        EXPECT_EQ(td.td_base_pri, 180);
    });
}

TEST(KseqPrint, PrintsLoadsAndNonEmptyNiceBins)
{
    schedtest::run(1, [] {
        thread *a = make_thread(runner_body, nullptr, -1, "nice-3");
        thread *b = make_thread(runner_body, nullptr, -1, "nice5");
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        a->td_proc->p_nice = -3;
        b->td_proc->p_nice = 5;
        ktest::console_capture console;
        mtx_lock_spin(&sched_lock);
        queue_here(a);
        queue_here(b);
        kseq_print(0);
        sched_rem(a);
        sched_rem(b);
        mtx_unlock_spin(&sched_lock);
        // thread0 (nice 0) runs; the two queued threads may migrate.
        EXPECT_EQ(console.text, "kseq:\n"
                                "\tload:           3\n"
                                "\tload TIMESHARE: 3\n"
                                "\tload transferable: 2\n"
                                "\tnicemin:\t-3\n"
                                "\tnice counts:\n"
                                "\t\t-3 = 1\n"
                                "\t\t0 = 1\n"
                                "\t\t5 = 1\n");
    });
}

} // namespace
