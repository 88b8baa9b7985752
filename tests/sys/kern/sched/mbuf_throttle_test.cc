// The mbuf throttle on a booted machine with the scheduler running: the delays of each level in
// ticks of virtual time, the requests that pass at once, the end of a blocked request when the
// level falls, the level-change lines of the monitor, and "vmkmemdaemon" at work.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "sys/kern/kern_timeout.h"
#include "sys/kern/subr_param.h"
#include "sys/sys/callout.h"
#include "sys/sys/kmem_limits.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/msgbuf.h"
#include "tests/sys/kern/mbuf/mbuf_test_util.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace torva {
MALLOC_DEFINE(M_THROTTLE_TEST, "throttletest", "throttle test memory");
} // namespace torva

namespace {

using namespace torva;

alignas(8) char ring[16384];

// The log lines written since the last call.
std::string new_log_lines()
{
    static char buf[sizeof(ring)];
    int n = msgbuf_getbytes(msgbufp, buf, sizeof(buf));
    return std::string(buf, static_cast<size_t>(n > 0 ? n : 0));
}

// Runs body on one CPU with the scheduler and the clock going, the log device open, and the mbuf
// start-up run for 1000 mbufs (levels from 900, 940 and 970) and clusters from 1000 plus the
// memory's share on a 256 MiB machine, 6242 (levels from 5617, 5867 and 6054).
void run_throttle(const std::function<void()> &body)
{
    schedtest::run(1, [&] {
        msgbufinit(ring, sizeof(ring));
        log_open = 1;
        mbtest::start({"kern.ipc.nmbufs=1000", "kern.ipc.nmbclusters=1000"}, {}, false);
        body();
        log_open = 0;
    });
}

// One allocation's throttle call made by a thread of a user process (or, with kernel set, of a
// kernel process), timed in ticks.
struct request {
    bool mbuf = true; // false: a cluster
    int how = M_WAITOK;
    bool kernel = false;
    std::atomic<int> done{0};
    int ticks = -1;
    int result = -1;
};

void request_body(void *arg)
{
    auto *r = static_cast<request *>(arg);
    proc *p = curthread->td_proc;
    const int flags = p->p_flag;
    if (!r->kernel) {
        p->p_flag &= ~(P_KTHREAD | P_SYSTEM);
    }
    int begin = ticks_get();
    r->result = r->mbuf ? mbuf_throttle(r->how, MT_DATA) : mcl_throttle(r->how, MT_DATA);
    r->ticks = ticks_get() - begin;
    p->p_flag = flags;
    r->done = 1;
    wakeup(&r->done);
}

thread *spawn_request(request *r)
{
    return schedtest::spawn(request_body, r, 0, "throttled");
}

TEST(MbufThrottle, DelaysByLevelInVirtualTime)
{
    run_throttle([] {
        ASSERT_EQ(mbuf_load_levels.low, 900u);
        ASSERT_EQ(mbuf_load_levels.medium, 940u);
        ASSERT_EQ(mbuf_load_levels.high, 970u);
        ASSERT_EQ(mcl_load_levels.low, 5617u);
        ASSERT_EQ(mcl_load_levels.medium, 5867u);
        ASSERT_EQ(mcl_load_levels.high, 6054u);
        struct delay_case {
            const char *label;
            bool mbuf;
            uint32_t in_use;
            int how;
            bool kernel;
            int min_ticks; // the sleeps asked for
            int sleeps;
            bool counted;
        };
        const delay_case cases[] = {
            {"level 0", true, 899, M_WAITOK, false, 0, 0, true},
            {"level 1: one 10-tick sleep", true, 900, M_WAITOK, false, 10, 1, true},
            {"level 1 top", true, 939, M_WAITOK, false, 10, 1, true},
            {"level 2: 150, 100 and 50 ticks, then on", true, 940, M_WAITOK, false, 300, 3, true},
            {"clusters at level 1", false, 5617, M_WAITOK, false, 10, 1, true},
            {"clusters at level 2", false, 6053, M_WAITOK | M_ZERO, false, 300, 3, true},
            {"no wait at level 3", true, 1000, M_NOWAIT, false, 0, 0, false},
            {"kernel process at level 3", true, 1000, M_WAITOK, true, 0, 0, false},
            {"kernel process, clusters at level 3", false, 6054, M_WAITOK, true, 0, 0, false},
        };
        for (const delay_case &c : cases) {
            uint32_t &in_use = c.mbuf ? mbstat.m_mbufs : mbstat.m_mclusts;
            uint32_t &counter = c.mbuf ? mbstat.m_mbuf_throttled : mbstat.m_mcl_throttled;
            in_use = c.in_use;
            uint32_t counted_before = counter;
            request r;
            r.mbuf = c.mbuf;
            r.how = c.how;
            r.kernel = c.kernel;
            ASSERT_NE(spawn_request(&r), nullptr);
            schedtest::wait_count(&r.done, 1, 2000);
            EXPECT_EQ(r.result, 0) << c.label;
            EXPECT_GE(r.ticks, c.min_ticks) << c.label;
            // A sleep may end a tick late, never more.
            EXPECT_LE(r.ticks, c.min_ticks + c.sleeps) << c.label;
            EXPECT_EQ(counter - counted_before, c.counted ? 1u : 0u) << c.label;
            in_use = 0;
        }
    });
}

// A user process's mbuf allocations through the allocator: throttled only once switched on and
// only from the low threshold on.
struct allocator_request {
    std::atomic<int> done{0};
    int ticks = -1;
    mbuf *got = nullptr;
};

TEST(MbufThrottle, AllocatorAsksTheThrottleFromTheLowThresholdOn)
{
    run_throttle([] {
        std::vector<mbuf *> held;
        auto hold_until = [&](uint32_t in_use) {
            while (mbtest::mbufs_in_use() < in_use) {
                mbuf *m = m_get(M_NOWAIT, MT_DATA);
                ASSERT_NE(m, nullptr);
                held.push_back(m);
            }
        };
        struct alloc_case {
            const char *label;
            int enable;
            uint32_t in_use;
            int min_ticks;
            uint32_t counted;
        };
        const alloc_case cases[] = {
            {"below the low threshold", 1, 899, 0, 0},
            {"switched off, level 1", 0, 900, 0, 0},
            {"level 1", 1, 900, 10, 1},
            {"level 2", 1, 940, 300, 1},
        };
        for (const alloc_case &c : cases) {
            mbuf_throttle_enable = c.enable;
            hold_until(c.in_use);
            ASSERT_EQ(mbtest::mbufs_in_use(), c.in_use) << c.label;
            uint32_t counted_before = mbstat.m_mbuf_throttled;
            static allocator_request r;
            r.done = 0;
            r.got = nullptr;
            ASSERT_NE(schedtest::spawn(
                          [](void *) {
                              proc *p = curthread->td_proc;
                              const int flags = p->p_flag;
                              p->p_flag &= ~(P_KTHREAD | P_SYSTEM);
                              int begin = ticks_get();
                              r.got = m_get(M_WAITOK, MT_DATA);
                              r.ticks = ticks_get() - begin;
                              p->p_flag = flags;
                              r.done = 1;
                              wakeup(&r.done);
                          },
                          nullptr, 0, "allocator"),
                      nullptr);
            schedtest::wait_count(&r.done, 1, 2000);
            ASSERT_NE(r.got, nullptr) << c.label;
            EXPECT_GE(r.ticks, c.min_ticks) << c.label;
            EXPECT_LE(r.ticks, c.min_ticks + 3) << c.label;
            EXPECT_EQ(mbstat.m_mbuf_throttled - counted_before, c.counted) << c.label;
            m_free(r.got);
        }
        mbuf_throttle_enable = 0;
        for (mbuf *m : held) {
            m_free(m);
        }
    });
}

TEST(MbufThrottle, BlockedRequestGoesOnWhenTheLevelFalls)
{
    run_throttle([] {
        // Level 3 keeps the request asleep in 150-tick steps; during its fourth sleep the count
        // falls, and at its next look it proceeds without another sleep.
        for (uint32_t fallen_to : {940u, 900u, 10u}) {
            mbstat.m_mbufs = 970;
            request r;
            thread *td = spawn_request(&r);
            ASSERT_NE(td, nullptr);
            int begin = ticks_get();
            ASSERT_TRUE(schedtest::wait_until([&] { return ticks_get() - begin >= 500; }, 1000));
            EXPECT_EQ(r.done.load(), 0) << fallen_to;
            mbstat.m_mbufs = fallen_to;
            schedtest::wait_count(&r.done, 1, 2000);
            EXPECT_GE(r.ticks, 600) << fallen_to;
            EXPECT_LE(r.ticks, 604) << fallen_to;
        }
    });
}

TEST(MbufThrottle, ThresholdsOfLargeLimitsDoNotOverflow)
{
    schedtest::run(1, [] {
        // Limit x 97 no longer fits in 32 bits.
        mbtest::start({"kern.ipc.nmbufs=30000000", "kern.ipc.nmbclusters=30000000"}, {}, false);
        ASSERT_EQ(nmbufs, 30000000);
        EXPECT_EQ(mbuf_load_levels.low, 27000000u);
        EXPECT_EQ(mbuf_load_levels.medium, 28200000u);
        EXPECT_EQ(mbuf_load_levels.high, 29100000u);
        ASSERT_EQ(nmbclusters, 30005242);
        EXPECT_EQ(mcl_load_levels.low, 27004717u);
        EXPECT_EQ(mcl_load_levels.medium, 28204927u);
        EXPECT_EQ(mcl_load_levels.high, 29105084u);
        // The largest limit there is.
        mb_load_levels top{};
        mb_load_levels_init(&top, "Mbuf", INT32_MAX);
        EXPECT_EQ(top.low, 1932735282u);
        EXPECT_EQ(top.medium, 2018634628u);
        EXPECT_EQ(top.high, 2083059137u);
        EXPECT_EQ(mb_load_level(&mbuf_load_levels, 28000000), 1);
        EXPECT_EQ(mb_load_level(&mbuf_load_levels, 29099999), 2);
        EXPECT_EQ(mb_load_level(&mbuf_load_levels, 29100000), 3);
    });
}

TEST(MbufThrottle, LevelChangesAreLoggedAtOnceThenByTheMonitor)
{
    run_throttle([] {
        new_log_lines();
        const std::string medium =
            "<2>Mbuf: High Utililization Level: (Medium) Throttle low priority requests (150 ms)\n";
        const std::string high = "<1>Mbuf: High Utililization Level: (High) Block low priority "
                                 "requests\n";
        const std::string normal = "<6>Mbuf: High Utililization Level: (Normal) No Throttling\n";
        const std::string low =
            "<4>Mbuf: High Utililization Level: (Low) Throttling low priority requests (10 ms)\n";
        auto monitor_runs = [](const std::string &want) {
            // The callout is due 5 seconds on; let the clock's software interrupt run it.
            schedtest::advance_ticks(5 * hz);
            std::string got;
            schedtest::wait_until(
                [&] {
                    got += new_log_lines();
                    return !got.empty() || want.empty();
                },
                50);
            return got;
        };
        // A rise is reported by the allocating thread at once, and the monitor armed.
        EXPECT_EQ(mb_load_level(&mbuf_load_levels, 950), 2);
        EXPECT_EQ(new_log_lines(), medium);
        EXPECT_TRUE(callout_pending(&mbuf_load_levels.monitor));
        // While it is armed, changes wait for it.
        EXPECT_EQ(mb_load_level(&mbuf_load_levels, 975), 3);
        EXPECT_EQ(new_log_lines(), "");
        EXPECT_EQ(monitor_runs(high), high);
        EXPECT_TRUE(callout_pending(&mbuf_load_levels.monitor));
        // The same level again: nothing new to say, still watching.
        EXPECT_EQ(monitor_runs(""), "");
        EXPECT_EQ(mb_load_level(&mbuf_load_levels, 3), 0);
        EXPECT_EQ(new_log_lines(), "");
        EXPECT_EQ(monitor_runs(normal), normal);
        // Back at 0 the monitor stops; the next rise is again reported at once.
        EXPECT_FALSE(callout_pending(&mbuf_load_levels.monitor));
        EXPECT_EQ(mb_load_level(&mbuf_load_levels, 900), 1);
        EXPECT_EQ(new_log_lines(), low);
        // Each kind has its own record; a level no table row names is reported as unknown.
        EXPECT_EQ(mb_load_level(&mcl_load_levels, 7000), 3);
        EXPECT_EQ(new_log_lines(),
                  "<1>Cluster: High Utililization Level: (High) Block low priority requests\n");
        mcl_load_levels.level = 7;
        mb_throttle_monitor(&mcl_load_levels);
        EXPECT_EQ(new_log_lines(), "<3>Cluster: High Utililization Level: Unknown\n");
    });
}

TEST(KmemDaemon, ChecksEverySecondAndDrainsWhenTheMapRunsShort)
{
    run_throttle([] {
        malloc_init(M_THROTTLE_TEST);
        static std::atomic<int> started{0};
        thread *td = schedtest::spawn(
            [](void *) {
                started = 1;
                vm_kmemd();
            },
            nullptr, 0, "vmkmemdaemon");
        ASSERT_NE(td, nullptr);
        schedtest::wait_count(&started, 1, 100);
        // Between passes it sleeps a second.
        ASSERT_TRUE(schedtest::wait_until([&] { return td->td_wmesg != nullptr; }, 100));
        EXPECT_STREQ(td->td_wmesg, "psleep");
        // A type's use is seen by the next pass, within a second.
        malloc_type_allocated(M_THROTTLE_TEST, 12345);
        EXPECT_TRUE(schedtest::wait_until(
            [] { return M_THROTTLE_TEST[0].ks_memuse_highwater == 12345; }, hz + 10));
        EXPECT_EQ(tvq_kmem_reclaim_count, 0u);
        // The map short of space: the zone caches are drained at the next pass.
        const uint32_t saved_free = vm_kmem_map_free;
        vm_kmem_map_free = vm_kmem_des_free;
        EXPECT_TRUE(schedtest::wait_until([] { return tvq_kmem_reclaim_count >= 1; }, hz + 10));
        EXPECT_LE(time_uptime - t_tvq_kmem_reclaim_called, 1);
        EXPECT_GE(time_uptime - t_tvq_kmem_reclaim_called, 0);
        vm_kmem_map_free = saved_free;
        uint32_t count = tvq_kmem_reclaim_count;
        schedtest::wait_until([] { return false; }, 2 * hz);
        EXPECT_EQ(tvq_kmem_reclaim_count, count);
        malloc_type_freed(M_THROTTLE_TEST, 12345);
    });
}

} // namespace
