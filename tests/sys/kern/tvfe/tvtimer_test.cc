// tvtimers in virtual time: when callbacks run, stopping at every stage (callout pending, job
// queued, job waiting for Giant), re-arming, callbacks that re-arm or free their own timer, the
// misuse counters and panics, and callbacks one at a time in expiry order on four CPUs.
#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "tests/sys/kern/tvfe/tvfe_test_util.h"

namespace {

using namespace torva;
using namespace tvfetest;

std::atomic<int> calls_a{0}, calls_b{0};
std::atomic<bool> giant_held{false};
void cb_a(void *)
{
    calls_a++;
    giant_held = mtx_owned(&Giant);
}
void cb_b(void *)
{
    calls_b++;
}

uint32_t stat_count(int which)
{
    return tvtimer_statistics[which].ts_count;
}

void reset_calls()
{
    calls_a = 0;
    calls_b = 0;
}

TEST(Tvtimer, ExpiryAndStopAtEachStage)
{
    run(1, [] {
        static tvtimer t;
        tvtimer_init(&t, TVTIMER_MPSAFE);
        EXPECT_EQ(tvtimer_initialized(&t), 1);
        // 0 ticks: after one tick.
        reset_calls();
        tvtimer_start(&t, 0, cb_a, nullptr);
        EXPECT_EQ(tvtimer_is_active(&t), 1);
        softclock(nullptr);
        ASSERT_TRUE(jobs_idle());
        EXPECT_EQ(calls_a.load(), 0);
        tick();
        ASSERT_TRUE(jobs_idle());
        EXPECT_EQ(calls_a.load(), 1);
        EXPECT_FALSE(giant_held.load()) << "an MP-safe callback holds no Giant";
        EXPECT_EQ(tvtimer_is_active(&t), 0);

        // Stopped before expiry: never called; a second stop is counted.
        reset_calls();
        tvtimer_start(&t, 3, cb_a, nullptr);
        tvtimer_stop(&t);
        EXPECT_EQ(tvtimer_is_active(&t), 0);
        uint32_t not_active = stat_count(TVTIMER_STAT_STOP_NOT_ACTIVE);
        tvtimer_stop(&t);
        EXPECT_EQ(stat_count(TVTIMER_STAT_STOP_NOT_ACTIVE), not_active + 1);
        EXPECT_EQ(kuint("debug.tvtimer.tvtimer_stop_not_active.cnt"), not_active + 1);
        for (int i = 0; i < 6; i++) {
            tick();
        }
        ASSERT_TRUE(jobs_idle());
        EXPECT_EQ(calls_a.load(), 0);

        // Stopped after the expiry queued the job, before it ran.
        critical_enter();
        tvtimer_start(&t, 1, cb_a, nullptr);
        tick();
        EXPECT_EQ(tvfe_job_status(&t.tt_job), -1);
        EXPECT_EQ(tvtimer_is_active(&t), 1) << "active until the callback is reached";
        tvtimer_stop(&t);
        EXPECT_EQ(tvfe_job_status(&t.tt_job), 0);
        critical_exit();
        ASSERT_TRUE(jobs_idle());
        EXPECT_EQ(calls_a.load(), 0);

        // Started twice: only the second callback, once.
        tvtimer_start(&t, 2, cb_a, nullptr);
        tvtimer_start(&t, 4, cb_b, nullptr);
        for (int i = 0; i < 8; i++) {
            tick();
        }
        ASSERT_TRUE(jobs_idle());
        EXPECT_EQ(calls_a.load(), 0);
        EXPECT_EQ(calls_b.load(), 1);

        // MP-safe timers never count a missing lock; the pair of lock calls takes nothing.
        EXPECT_EQ(stat_count(TVTIMER_STAT_START_NO_LOCK), 0u);
        EXPECT_EQ(stat_count(TVTIMER_STAT_IS_ACTIVE_NO_LOCK), 0u);
        EXPECT_EQ(tvtimer_lock(&t), 0);
        EXPECT_FALSE(mtx_owned(&Giant));
    });
}

// The thread that holds Giant on CPU 1 and stops the timer once its job waits for Giant.
tvtimer giant_timer;
std::atomic<int> holder_stage{0};
std::atomic<bool> saw_job_waiting{false};
void giant_holder(void *)
{
    mtx_lock(&Giant);
    holder_stage = 1;
    // Wait, holding Giant and without sleeping, until the job handler has passed its first
    // check (the job runs, tvtimer_mtx is free again) and so waits for Giant.
    for (int i = 0; i < 2000000; i++) {
        mtx_lock_spin(&tvfe_job_mtx);
        bool running = tvfe_job_current == &giant_timer.tt_job;
        mtx_unlock_spin(&tvfe_job_mtx);
        if (running && mtx_owner(&tvtimer_mtx) == nullptr) {
            saw_job_waiting = true;
            break;
        }
        hw::spin_wait();
    }
    for (int i = 0; i < 1000; i++) {
        hw::spin_wait();
    }
    tvtimer_stop(&giant_timer);
    mtx_unlock(&Giant);
    holder_stage = 2;
    kthread_exit(0);
}

TEST(Tvtimer, GiantModeStopWhileTheJobWaitsForGiant)
{
    run(2, [] {
        tvtimer &t = giant_timer;
        mtx_lock(&Giant);
        tvtimer_init(&t, TVTIMER_GIANT);
        EXPECT_EQ(stat_count(TVTIMER_STAT_INIT_NO_LOCK), 0u);
        reset_calls();
        uint32_t cancelled = tvfe_job_num_processing_funcs_cancelled;
        tvtimer_start(&t, 1, cb_a, nullptr);
        mtx_unlock(&Giant);
        thread *holder = schedtest::make_thread(giant_holder, nullptr, 1, "giant holder");
        ASSERT_NE(holder, nullptr);
        schedtest::start(holder);
        ASSERT_TRUE(wait_until([] { return holder_stage.load() == 1; }));
        tick();
        ASSERT_TRUE(wait_until([] { return holder_stage.load() == 2; }));
        ASSERT_TRUE(jobs_idle());
        EXPECT_TRUE(saw_job_waiting.load());
        EXPECT_EQ(calls_a.load(), 0);
        EXPECT_EQ(tvfe_job_num_processing_funcs_cancelled, cancelled + 1);
        EXPECT_EQ(stat_count(TVTIMER_STAT_STOP_NO_LOCK), 0u) << "the stop held Giant";

        // Mode 1 behaves as mode 2: the callback holds Giant.
        static tvtimer one;
        mtx_lock(&Giant);
        tvtimer_init(&one, 1);
        tvtimer_start(&one, 1, cb_a, nullptr);
        mtx_unlock(&Giant);
        EXPECT_EQ(stat_count(TVTIMER_STAT_START_NO_LOCK), 0u);
        tick();
        ASSERT_TRUE(jobs_idle());
        EXPECT_EQ(calls_a.load(), 1);
        EXPECT_TRUE(giant_held.load());

        // A Giant-mode start without Giant is counted and still arms the timer.
        tvtimer_start(&one, 1, cb_b, nullptr);
        EXPECT_EQ(stat_count(TVTIMER_STAT_START_NO_LOCK), 1u);
        EXPECT_EQ(tvtimer_is_active(&one), 1);
        EXPECT_EQ(stat_count(TVTIMER_STAT_IS_ACTIVE_NO_LOCK), 1u);
        tick();
        ASSERT_TRUE(jobs_idle());
        EXPECT_EQ(calls_b.load(), 1);
        tvtimer_stop(&one);
        EXPECT_EQ(stat_count(TVTIMER_STAT_STOP_NO_LOCK), 1u);

        // Initialised again while idle: counted, and still a working timer.
        tvtimer_init(&one, TVTIMER_GIANT);
        EXPECT_EQ(stat_count(TVTIMER_STAT_INIT_DUPLICATE), 1u);
        EXPECT_EQ(stat_count(TVTIMER_STAT_INIT_NO_LOCK), 1u);
        tvtimer_start(&one, 2, cb_b, nullptr);
        tick();
        tick();
        ASSERT_TRUE(jobs_idle());
        EXPECT_EQ(calls_b.load(), 2);
    });
}

// A callback that re-arms its own timer, noting is_active before and after.
struct rearming {
    tvtimer t;
    int runs = 0;
    int active_before = -1, active_after = -1;
};
void rearm_cb(void *arg)
{
    auto *r = static_cast<rearming *>(arg);
    r->runs++;
    if (r->runs == 1) {
        r->active_before = tvtimer_is_active(&r->t);
        tvtimer_start(&r->t, 3, rearm_cb, r);
        r->active_after = tvtimer_is_active(&r->t);
    }
}

// A callback that frees its own (Giant-mode) timer.
std::atomic<int> freed{0};
void free_cb(void *arg)
{
    free(arg, M_TEMP);
    freed++;
}

TEST(Tvtimer, CallbacksThatRearmOrFreeTheirTimer)
{
    run(1, [] {
        static rearming r;
        tvtimer_init(&r.t, TVTIMER_MPSAFE);
        uint32_t cancelled = tvfe_job_num_processing_funcs_cancelled;
        tvtimer_start(&r.t, 1, rearm_cb, &r);
        tick();
        ASSERT_TRUE(jobs_idle());
        EXPECT_EQ(r.runs, 1);
        EXPECT_EQ(r.active_before, 0);
        EXPECT_NE(r.active_after, 0);
        EXPECT_EQ(tvfe_job_num_processing_funcs_cancelled, cancelled + 1)
            << "the re-arm marks the running job cancelled";
        tick();
        tick();
        ASSERT_TRUE(jobs_idle());
        EXPECT_EQ(r.runs, 1);
        tick();
        ASSERT_TRUE(jobs_idle());
        EXPECT_EQ(r.runs, 2) << "again after the new interval";

        auto *t = static_cast<tvtimer *>(malloc(sizeof(tvtimer), M_TEMP, M_WAITOK | M_ZERO));
        mtx_lock(&Giant);
        tvtimer_init(t, TVTIMER_GIANT);
        tvtimer_start(t, 1, free_cb, t);
        mtx_unlock(&Giant);
        tick();
        ASSERT_TRUE(jobs_idle());
        EXPECT_EQ(freed.load(), 1);
        EXPECT_FALSE(mtx_owned(&Giant));
        mtx_lock(&Giant); // Giant was released properly
        mtx_unlock(&Giant);
    });
}

TEST(TvtimerDeathTest, Misuse)
{
    for (uint16_t flags : {3, 5, 0, 8}) {
        char want[96];
        std::snprintf(want, sizeof(want),
                      "tvtimer_init\\(\\) \\(sys/kern/tvfe_tvtimer, line [0-9]+\\): tvtimer API "
                      "mis-use - bad tvtimer_init\\(\\) flags 0x%x: backtrace",
                      flags);
        EXPECT_DEATH(run(1,
                         [flags] {
                             static tvtimer t;
                             tvtimer_init(&t, flags);
                         }),
                     want);
    }
    EXPECT_DEATH(run(1,
                     [] {
                         static tvtimer t;
                         tvtimer_init(&t, TVTIMER_MPSAFE);
                         tvtimer_start(&t, 5, cb_a, nullptr);
                         tvtimer_init(&t, TVTIMER_MPSAFE);
                     }),
                 "tvtimer_init\\(\\) \\(sys/kern/tvfe_tvtimer, line [0-9]+\\): tvtimer API "
                 "mis-use: backtrace \\{ 0x");
    EXPECT_DEATH(run(1,
                     [] {
                         static tvtimer t;
                         tvtimer_init(&t, TVTIMER_MPSAFE);
                         tvtimer_unlock(&t);
                     }),
                 "tvtimer_unlock\\(\\) \\(sys/kern/tvfe_tvtimer, line [0-9]+\\): tvtimer API "
                 "mis-use");
    EXPECT_DEATH(run(1,
                     [] {
                         static tvtimer zeroed;
                         tvtimer_start(&zeroed, 1, cb_a, nullptr);
                     }),
                 "Assertion tvtimer_initialized_internal\\(jt\\) \\(file sys/kern/tvfe_tvtimer, "
                 "line [0-9]+\\) failed!");
}

// Stress: threads on three CPUs arm, re-arm and stop MP-safe timers while CPU 0 turns the
// wheel; callbacks must run one at a time and in expiry order.
constexpr int PER_CPU = 40;
struct stress_timer {
    tvtimer t;
    std::atomic<int> expiry{0}; // the tick of the last start; 0 once stopped
    std::atomic<int> runs{0};
};
stress_timer stress[3][PER_CPU];
std::atomic<int> inflight{0}, max_inflight{0};
std::vector<int> fired; // expiry ticks in callback order (one callback at a time)
std::atomic<int> armers_done{0};

void stress_cb(void *arg)
{
    auto *s = static_cast<stress_timer *>(arg);
    int now = ++inflight;
    int m = max_inflight.load();
    while (now > m && !max_inflight.compare_exchange_weak(m, now)) {
    }
    fired.push_back(s->expiry.load());
    s->runs++;
    inflight--;
}

void armer(void *arg)
{
    int cpu = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    std::mt19937 rng(static_cast<unsigned>(cpu) * 7919u);
    for (auto &s : stress[cpu]) {
        tvtimer_init(&s.t, TVTIMER_MPSAFE);
    }
    for (int round = 0; round < 3; round++) {
        for (auto &s : stress[cpu]) {
            mtx_lock(&tvtimer_mtx); // the start and its expiry tick together
            int delay = 20 + static_cast<int>(rng() % 30);
            s.expiry = ticks + delay;
            mtx_unlock(&tvtimer_mtx);
            tvtimer_start(&s.t, delay, stress_cb, &s);
            if (rng() % 5 == 0) {
                tvtimer_stop(&s.t);
                s.expiry = 0;
            }
        }
    }
    armers_done++;
    kthread_exit(0);
}

TEST(TvtimerStress, CallbacksOneAtATimeInExpiryOrderOnFourCpus)
{
    run(4, [] {
        fired.clear();
        fired.reserve(3 * PER_CPU);
        for (int cpu = 0; cpu < 3; cpu++) {
            thread *td = schedtest::make_thread(armer, reinterpret_cast<void *>(intptr_t{cpu}),
                                                cpu + 1, "armer");
            ASSERT_NE(td, nullptr);
            schedtest::start(td);
        }
        ASSERT_TRUE(wait_until([] { return armers_done.load() == 3; }));
        for (int i = 0; i < 60; i++) {
            tick();
        }
        ASSERT_TRUE(jobs_idle());
        int expected = 0;
        for (auto &cpu : stress) {
            for (auto &s : cpu) {
                if (s.expiry.load() != 0) {
                    expected++;
                    EXPECT_EQ(s.runs.load(), 1);
                } else {
                    EXPECT_EQ(s.runs.load(), 0);
                }
            }
        }
        EXPECT_EQ(static_cast<int>(fired.size()), expected);
        EXPECT_EQ(max_inflight.load(), 1);
        EXPECT_TRUE(std::is_sorted(fired.begin(), fired.end())) << "expiry order";
    });
}

} // namespace
