// Kernel-memory limits: the ceiling and the derived limits of a sized map, the per-type check's
// report lines and their once-a-minute limit, high-water marks, the veto checks, the ceiling's
// sysctl, and the map's free space following its allocations and frees. Uptime comes from a
// timecounter the test sets, so the minute is exact.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/sys/errno.h"
#include "sys/sys/kmem_limits.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/timetc.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/kern/clock/clock_test_util.h"
#include "tests/sys/kern/kenv_test_util.h"
#include "tests/sys/kern/kern_sysctl_test.h"

namespace torva {
MALLOC_DEFINE(M_LTEST_A, "ltest_a", "limits test memory");
MALLOC_DEFINE(M_LTEST_B, "ltest_b", "more limits test memory");
} // namespace torva

namespace {

using namespace torva;

constexpr uint32_t MIB = 1u << 20;

// Uptime the test moves by whole seconds.
struct test_uptime {
    struct timecounter tc = clocktest::make_counter("limits-test", 1000000, 0xFFFFFFFF, 1000);
    void install()
    {
        tc_init(&tc);
        tc_windup();
        tc_windup();
    }
    void advance(uint32_t seconds)
    {
        clocktest::fake_count += seconds * 1000000u;
        tc_windup();
    }
};

alignas(8) char msgbuf_space[16384];

// A booted machine with the sysctl tree, the test types, the log device open on a message
// buffer and a clock of the test's own; the map sized by the given loader variables.
void run_limits(const std::vector<std::string> &env, const std::function<void(test_uptime &)> &body)
{
    kenvtest::boot_env boot(env);
    boot.install();
    sctest::run([&] {
        malloc_init(M_LTEST_A);
        malloc_init(M_LTEST_B);
        msgbufinit(msgbuf_space, sizeof(msgbuf_space));
        log_open = 1;
        test_uptime clock;
        clock.install();
        body(clock);
        log_open = 0;
    });
}

// The log lines fn writes, with their priority.
template <class F> std::string logged_by(F fn)
{
    static char buf[sizeof(msgbuf_space)];
    msgbuf_getbytes(msgbufp, buf, sizeof(buf)); // what came before
    fn();
    int n = msgbuf_getbytes(msgbufp, buf, sizeof(buf));
    return std::string(buf, static_cast<size_t>(n > 0 ? n : 0));
}

// The log lines one pass of the check writes.
std::string check_pass()
{
    return logged_by(malloc_check_kmem_types);
}

TEST(KmemLimits, HundredMegabyteMapReportsApproachingFrom56AndExceedingFrom70)
{
    run_limits({"vm.kmem_size=100m"}, [](test_uptime &clock) {
        ASSERT_EQ(vm_kmem_size, 100 * MIB);
        EXPECT_EQ(vm_mem_mt_max, 70 * MIB);
        EXPECT_EQ(vm_kmem_des_free, 20 * MIB);
        struct use_case {
            uint64_t used;
            const char *line; // "" for none
            uint32_t percent;
        };
        const use_case cases[] = {
            // 80 % of the ceiling, taken in whole hundredths, is 16 bytes short of 56 MiB.
            {58720240, "", 79},
            {56 * MIB, "<5>kmem type ltest_a using 57344K, approaching limit 71680K\n", 80},
            {70 * MIB - 1, "<5>kmem type ltest_a using 71679K, approaching limit 71680K\n", 99},
            {70 * MIB, "<5>kmem type ltest_a using 71680K, exceeding limit 71680K\n", 100},
            {300 * MIB, "<5>kmem type ltest_a using 307200K, exceeding limit 71680K\n", 428},
        };
        for (const use_case &c : cases) {
            malloc_type_allocated(M_LTEST_A, c.used);
            EXPECT_EQ(malloc_type_mem_used(M_LTEST_A), c.used);
            EXPECT_EQ(malloc_type_mem_severe(M_LTEST_A), c.used > 70 * MIB ? c.used : 0);
            EXPECT_EQ(check_pass(), c.line) << c.used;
            EXPECT_EQ(vm_kmem_mt_used_max_percent, c.percent) << c.used;
            malloc_type_freed(M_LTEST_A, c.used);
            clock.advance(60); // the next report may come at once
        }
        // The high-water mark keeps the largest use seen by a check, not the current one.
        EXPECT_EQ(M_LTEST_A[0].ks_memuse_highwater, 300 * MIB);
        EXPECT_EQ(malloc_type_mem_used(M_LTEST_A), 0u);
        EXPECT_EQ(check_pass(), "");
        EXPECT_EQ(M_LTEST_A[0].ks_memuse_highwater, 300 * MIB);
    });
}

TEST(KmemLimits, AllTypesTogetherReportOncePerMinute)
{
    run_limits({"vm.kmem_size=100m"}, [](test_uptime &clock) {
        malloc_type_allocated(M_LTEST_A, 60 * MIB);
        malloc_type_allocated(M_LTEST_B, 75 * MIB);
        // Newest type first: B is met before A, and only the first finding is logged.
        EXPECT_EQ(check_pass(), "<5>kmem type ltest_b using 76800K, exceeding limit 71680K\n");
        struct pass_case {
            uint32_t after_seconds;
            bool logs;
        };
        for (pass_case c : {pass_case{1, false}, {58, false}, {1, true}, {59, false}, {1, true}}) {
            clock.advance(c.after_seconds);
            std::string text = check_pass();
            EXPECT_EQ(text.empty(), !c.logs) << c.after_seconds << ": " << text;
        }
        // A used share of a type 4 GiB and more still moves the mark (to its low 32 bits).
        malloc_type_allocated(M_LTEST_A, (uint64_t{4} << 30) - 60 * MIB + 5);
        check_pass();
        EXPECT_EQ(M_LTEST_A[0].ks_memuse_highwater, 5u);
    });
}

TEST(KmemLimits, VetoLimitsFollowTheMapSize)
{
    run_limits({}, [](test_uptime &) {
        struct veto_case {
            uint32_t map_size;
            uint32_t free_bytes;
            int severe;        // kmem_map_severe(0)
            int severe_enomem; // kmem_map_severe(1)
        };
        const veto_case cases[] = {
            {400 * MIB, 10 * MIB - 1, ENOBUFS, ENOBUFS},
            {400 * MIB, 10 * MIB, 0, ENOMEM},
            {400 * MIB, 20 * MIB - 1, 0, ENOMEM},
            {400 * MIB, 20 * MIB, 0, 0},
            {64 * MIB, 2 * MIB - 1, ENOBUFS, ENOBUFS},
            {64 * MIB, 2 * MIB, 0, ENOMEM},
            {64 * MIB, 4 * MIB - 1, 0, ENOMEM},
            {64 * MIB, 4 * MIB, 0, 0},
            {4000 * MIB, 10 * MIB - 1, ENOBUFS, ENOBUFS},
            {4000 * MIB, 20 * MIB, 0, 0},
            {64 * MIB, 0, ENOBUFS, ENOBUFS},
        };
        const uint32_t saved_size = vm_kmem_size;
        const uint32_t saved_free = vm_kmem_map_free;
        for (const veto_case &c : cases) {
            vm_kmem_size = c.map_size;
            vm_kmem_map_free = c.free_bytes;
            EXPECT_EQ(kmem_map_severe(0), c.severe) << c.map_size << " " << c.free_bytes;
            EXPECT_EQ(kmem_map_severe(1), c.severe_enomem) << c.map_size << " " << c.free_bytes;
            EXPECT_EQ(vm_map_veto(), c.severe_enomem) << c.map_size << " " << c.free_bytes;
        }
        // Pages short: the map's space no longer matters.
        vm_kmem_map_free = vm_kmem_size;
        const vmmeter saved_cnt = cnt;
        cnt.v_free_severe = cnt.v_free_count + cnt.v_cache_count + 1;
        EXPECT_EQ(vm_map_veto(), ENOBUFS);
        cnt.v_free_severe = cnt.v_free_count + cnt.v_cache_count;
        EXPECT_EQ(vm_map_veto(), 0);
        cnt = saved_cnt;
        vm_kmem_size = saved_size;
        vm_kmem_map_free = saved_free;
    });
}

TEST(KmemLimits, CeilingSysctlRefusesWhatTheCheckCannotDivideBy)
{
    run_limits({}, [](test_uptime &) {
        const uint32_t start = vm_mem_mt_max;
        struct write_case {
            uint32_t value;
            int error;
        };
        for (write_case c : {write_case{0, EINVAL},
                             {1, EINVAL},
                             {1023, EINVAL},
                             {1024, 0},
                             {8 * MIB, 0},
                             {start, 0}}) {
            uint32_t before = vm_mem_mt_max;
            int error = kernel_sysctlbyname(sctest::td(), "vm.vm_mem_mt_max", nullptr, nullptr,
                                            &c.value, sizeof(c.value), nullptr, 0);
            EXPECT_EQ(error, c.error) << c.value;
            EXPECT_EQ(vm_mem_mt_max, c.error == 0 ? c.value : before) << c.value;
            // The check runs on whatever the ceiling now is.
            check_pass();
        }
        int error = 0;
        EXPECT_EQ(static_cast<uint32_t>(sctest::kint("vm.kmem_map_free", &error)),
                  vm_kmem_map_free);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(sctest::kset_int("vm.kmem_map_free", 5), EPERM);
        EXPECT_EQ(sctest::kset_int("vm.kmem_mt_used_max_percent", 5), EPERM);
    });
}

TEST(KmemLimits, MapFreeSpaceFollowsAllocationsAndFrees)
{
    run_limits({}, [](test_uptime &) {
        const uint32_t start = vm_kmem_map_free;
        EXPECT_EQ(kmem_map->size + start, vm_kmem_size);
        // Whole pages straight from the map.
        void *big = malloc(5 * PAGE_SIZE + 1, M_LTEST_A, M_WAITOK);
        EXPECT_EQ(vm_kmem_map_free, start - 6 * PAGE_SIZE);
        // A new slab for a zone item.
        uma_zone *z =
            uma_zcreate("ltest", 2000, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
        void *item = uma_zalloc(z, M_WAITOK);
        EXPECT_LT(vm_kmem_map_free, start - 6 * PAGE_SIZE);
        EXPECT_EQ(kmem_map->size + vm_kmem_map_free, vm_kmem_size);
        free(big, M_LTEST_A);
        uma_zfree(z, item);
        uma_zdestroy(z);
        EXPECT_EQ(vm_kmem_map_free, vm_kmem_size - kmem_map->size);
        // Space taken from and given back to the map directly counts the same way.
        uint32_t before = vm_kmem_map_free;
        uint32_t va = kmem_malloc(kmem_map, 3 * PAGE_SIZE, M_WAITOK);
        ASSERT_NE(va, 0u);
        EXPECT_EQ(vm_kmem_map_free, before - 3 * PAGE_SIZE);
        kmem_free(kmem_map, va, 3 * PAGE_SIZE);
        EXPECT_EQ(vm_kmem_map_free, before);
        // Other maps leave it alone.
        uint32_t kva = kmem_alloc(kernel_map, 2 * PAGE_SIZE);
        ASSERT_NE(kva, 0u);
        EXPECT_EQ(vm_kmem_map_free, before);
        kmem_free(kernel_map, kva, 2 * PAGE_SIZE);
        EXPECT_EQ(vm_kmem_map_free, before);
    });
}

TEST(MbufZoneFailures, ReportedOncePerMinuteWithTheZoneAndTheCount)
{
    run_limits({}, [](test_uptime &clock) {
        // The zones are told apart by address alone.
        static char zones[7];
        zone_mbuf = reinterpret_cast<uma_zone *>(&zones[0]);
        zone_pack = reinterpret_cast<uma_zone *>(&zones[1]);
        zone_clust = reinterpret_cast<uma_zone *>(&zones[2]);
        zone_jumbop = reinterpret_cast<uma_zone *>(&zones[3]);
        zone_jumbo9 = reinterpret_cast<uma_zone *>(&zones[4]);
        zone_jumbo16 = reinterpret_cast<uma_zone *>(&zones[5]);
        struct fail_case {
            uma_zone *zone;
            uint32_t after_seconds;
            const char *line; // "" when suppressed
        };
        const fail_case cases[] = {
            {zone_clust, 0, "<3>mbuf cluster zone alloc fail: (count 1)\n"},
            {zone_mbuf, 0, ""},
            {zone_mbuf, 59, ""},
            {zone_mbuf, 1, "<3>mbuf zone alloc fail: (count 4)\n"},
            {zone_pack, 60, "<3>mbuf packet zone alloc fail: (count 5)\n"},
            {zone_jumbop, 60, "<3>mbuf jumbo 4K cluster zone alloc fail: (count 6)\n"},
            {zone_jumbo9, 60, "<3>mbuf jumbo 9K cluster zone alloc fail: (count 7)\n"},
            {zone_jumbo16, 60, "<3>mbuf jumbo 16K cluster zone alloc fail: (count 8)\n"},
            {reinterpret_cast<uma_zone *>(&zones[6]), 60,
             "<3>mbuf unknown zone alloc fail: (count 9)\n"},
        };
        for (const fail_case &c : cases) {
            clock.advance(c.after_seconds);
            EXPECT_EQ(logged_by([&] { mb_uma_zalloc_fail(c.zone); }), c.line);
        }
    });
}

TEST(MbufThrottle, SwitchedOnThroughItsSysctl)
{
    run_limits({}, [](test_uptime &) {
        EXPECT_EQ(mbuf_throttle_enable, 0);
        EXPECT_EQ(sctest::kset_int("kern.ipc.mbuf_throttle_enable", 1), 0);
        EXPECT_EQ(mbuf_throttle_enable, 1);
        EXPECT_EQ(sctest::kint("kern.ipc.mbuf_throttle_enable"), 1);
    });
}

} // namespace
