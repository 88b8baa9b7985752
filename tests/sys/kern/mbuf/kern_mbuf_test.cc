// The mbuf zones on a booted machine: the limits computed from memory and tunables, the zone
// limits and throttle thresholds derived from them, the limit sysctls, kern.ipc.mbstat, the
// packet zone's cache and the low-memory drain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/sys/domain.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/protosw.h"
#include "tests/sys/kern/kern_sysctl_test.h"
#include "tests/sys/kern/mbuf/mbuf_test_util.h"

namespace {

using namespace torva;
using mbtest::clusters_in_use;
using mbtest::mbufs_in_use;

// Pages a zone limit of n items takes.
uint32_t pages_for(uma_zone *z, int32_t n)
{
    uint32_t ipers = z->uz_keg->uk_ipers;
    return (static_cast<uint32_t>(n) + ipers - 1) / ipers;
}

struct limits_case {
    const char *label;
    std::vector<std::string> env;
    mbtest::machine_size size;
    int32_t nmbclusters;
    int32_t nmbufs;
};

void PrintTo(const limits_case &c, std::ostream *os)
{
    *os << c.label;
}

class MbufLimits : public testing::TestWithParam<limits_case> {};

TEST_P(MbufLimits, FollowMemoryAndTunables)
{
    const limits_case &c = GetParam();
    sctest::run([&] {
        mbtest::start(c.env, c.size);
        EXPECT_EQ(nmbclusters, c.nmbclusters);
        EXPECT_EQ(nmbufs, c.nmbufs);
        EXPECT_EQ(sctest::kint("kern.ipc.nmbclusters"), c.nmbclusters);
        EXPECT_EQ(sctest::kint("kern.ipc.nmbufs"), c.nmbufs);
        // The zones are limited to them.
        EXPECT_EQ(zone_mbuf->uz_keg->uk_maxpages, pages_for(zone_mbuf, c.nmbufs));
        EXPECT_EQ(zone_clust->uz_keg->uk_maxpages, pages_for(zone_clust, c.nmbclusters));
        // The cluster-count thresholds of the forwarding-engine input path.
        int32_t fifteen = (c.nmbclusters * 15) / 100;
        EXPECT_EQ(m_ncl_sys_thresh_low, (fifteen * 95) / 100);
        EXPECT_EQ(m_ncl_sys_thresh_medium, (fifteen * 70) / 100);
        EXPECT_EQ(m_ncl_sys_thresh_high, (fifteen * 30) / 100);
        // The throttle's load levels at 90, 94 and 97 percent.
        for (auto [levels, limit, name] :
             {std::tuple{&mbuf_load_levels, c.nmbufs, "Mbuf"},
              std::tuple{&mcl_load_levels, c.nmbclusters, "Cluster"}}) {
            SCOPED_TRACE(name);
            EXPECT_STREQ(levels->name, name);
            EXPECT_EQ(levels->low, static_cast<uint32_t>(int64_t{limit} * 90 / 100));
            EXPECT_EQ(levels->medium, static_cast<uint32_t>(int64_t{limit} * 94 / 100));
            EXPECT_EQ(levels->high, static_cast<uint32_t>(int64_t{limit} * 97 / 100));
            EXPECT_EQ(levels->level, 0);
            EXPECT_EQ(levels->last_level, 0);
        }
    });
}

constexpr mbtest::machine_size MB256 = {16, 65536};
constexpr mbtest::machine_size GB1 = {16, 262144};

INSTANTIATE_TEST_SUITE_P(
    Cases, MbufLimits,
    testing::Values(
        // 16 × 64 + 1024 + 256 MiB / 51200; four mbufs per cluster.
        limits_case{"256 MiB", {}, MB256, 7290, 29160},
        // The memory term is capped at 20000 (20971 uncapped).
        limits_case{"1 GiB", {}, GB1, 22048, 88192},
        // Scaling: mbufs at least 3/4 of memory / (120 × 256), clusters at least memory /
        // (120 × 2048) = 4369, here below the default.
        limits_case{"scaled", {"kern.ipc.mbuf_scale=1"}, GB1, 22048, 26214},
        limits_case{"scale factor 1",
                    {"kern.ipc.mbuf_scale=1", "kern.ipc.mbuf_scale_factor=1"},
                    GB1,
                    524288,
                    3145728},
        // A factor of 0 would divide by zero: it counts as 120.
        limits_case{"scale factor 0",
                    {"kern.ipc.mbuf_scale=1", "kern.ipc.mbuf_scale_factor=0"},
                    GB1,
                    22048,
                    26214},
        // A factor of 2^21 times the cluster size is 2^32: it must not wrap to a zero divisor.
        // (Clusters keep the default; mbufs are 3/4 of 1 GiB / 2^29.)
        limits_case{"scale factor 2^21",
                    {"kern.ipc.mbuf_scale=1", "kern.ipc.mbuf_scale_factor=2097152"},
                    GB1,
                    22048,
                    1},
        limits_case{"tunables", {"kern.ipc.nmbclusters=100", "kern.ipc.nmbufs=50000"}, MB256,
                    5342, 50000},
        // Limits whose percentages overflow 32 bits still give 90/94/97 percent.
        limits_case{"large", {"kern.ipc.nmbufs=30000000"}, MB256, 7290, 30000000}));

TEST(MbufLimitSysctls, ClusterLimitOnlyGrowsAndRaisesTheZoneAtOnce)
{
    sctest::run([] {
        mbtest::start();
        static int changes;
        static void *change_arg;
        changes = 0;
        int tag_arg = 0;
        eventhandler_register(
            nullptr, "nmbclusters_change",
            +[](void *arg) {
                changes++;
                change_arg = arg;
            },
            &tag_arg, 0);
        uint32_t low = mcl_load_levels.low;
        EXPECT_EQ(sctest::kset_int("kern.ipc.nmbclusters", 7290), sctest::K_EINVAL);
        EXPECT_EQ(sctest::kset_int("kern.ipc.nmbclusters", 7000), sctest::K_EINVAL);
        EXPECT_EQ(nmbclusters, 7290);
        EXPECT_EQ(changes, 0);
        EXPECT_EQ(sctest::kset_int("kern.ipc.nmbclusters", 20000), 0);
        EXPECT_EQ(nmbclusters, 20000);
        EXPECT_EQ(zone_clust->uz_keg->uk_maxpages, pages_for(zone_clust, 20000));
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(change_arg, &tag_arg);
        EXPECT_EQ(mcl_load_levels.low, low);

        // The mbuf limit is only stored.
        uint32_t mbuf_pages = zone_mbuf->uz_keg->uk_maxpages;
        EXPECT_EQ(sctest::kset_int("kern.ipc.nmbufs", -1), sctest::K_EINVAL);
        EXPECT_EQ(nmbufs, 29160);
        EXPECT_EQ(sctest::kset_int("kern.ipc.nmbufs", 5), 0);
        EXPECT_EQ(nmbufs, 5);
        EXPECT_EQ(zone_mbuf->uz_keg->uk_maxpages, mbuf_pages);

        // Jumbo limits are stored; the scale settings are read-only.
        EXPECT_EQ(sctest::kset_int("kern.ipc.nmbjumbo9", 40), 0);
        EXPECT_EQ(nmbjumbo9, 40);
        EXPECT_NE(sctest::kset_int("kern.ipc.mbuf_scale", 1), 0);
        EXPECT_EQ(sctest::kint("kern.ipc.mbuf_scale_factor"), 120);
    });
}

TEST(MbufStat, RecordIsTheTargetsBigEndianLayout)
{
    sctest::run([] {
        mbtest::start();
        mbuf *a = m_get(M_WAITOK, MT_DATA);
        mbuf *b = m_gethdr(M_WAITOK, MT_DATA);
        mbuf *p = m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
        mbuf *c = m_get(M_WAITOK, MT_DATA);
        m_clget(c, M_WAITOK);
        mb_reclaim(nullptr);
        std::string out;
        ASSERT_EQ(sctest::kget(sctest::oid_of("kern.ipc.mbstat"), &out), 0);
        ASSERT_EQ(out.size(), 72u);
        auto *rec = reinterpret_cast<const uint8_t *>(out.data());
        struct field {
            size_t offset;
            uint32_t value;
        };
        static const field fields[] = {
            {0, 4},    {4, 2},    {8, 1},    {12, 0},   {16, 0},   {20, 256}, {24, 2048},
            {28, 197}, {32, 232}, {36, 196}, {40, 0},   {44, 0},   {52, 0},   {56, 0},
            {60, 0},   {64, 0},   {68, 0},
        };
        for (const field &f : fields) {
            EXPECT_EQ(sctest::be32_at(rec + f.offset), f.value) << f.offset;
        }
        EXPECT_EQ(rec[48], 0);
        EXPECT_EQ(rec[49], 111);
        m_freem(a);
        m_freem(b);
        m_freem(p);
        m_freem(c);
    });
}

TEST(MbufPacketZone, CacheDrainLeavesClustersInUseUnchanged)
{
    sctest::run([] {
        mbtest::start();
        std::vector<mbuf *> packets;
        for (int i = 0; i < 1000; i++) {
            packets.push_back(m_getcl(M_WAITOK, MT_DATA, 0));
        }
        EXPECT_EQ(clusters_in_use(), 1000u);
        int clusters_held = uma_zone_get_cur(zone_clust);
        for (mbuf *m : packets) {
            m_free(m);
        }
        EXPECT_EQ(clusters_in_use(), 0u);
        EXPECT_EQ(mbufs_in_use(), 0u);
        // The cached packets still hold their clusters; draining gives them back.
        EXPECT_EQ(uma_zone_get_cur(zone_clust), clusters_held);
        uma_reclaim();
        EXPECT_EQ(clusters_in_use(), 0u);
        EXPECT_LT(uma_zone_get_cur(zone_clust), clusters_held);
    });
}

int drained[2];

TEST(MbufReclaim, LowMemoryEventCallsEveryDrainRoutine)
{
    sctest::run([] {
        mbtest::start();
        drained[0] = drained[1] = 0;
        static protosw protos[] = {
            {.pr_drain = +[] { drained[0]++; }},
            {.pr_drain = nullptr},
            {.pr_drain = +[] { drained[1]++; }},
        };
        static domain test_domain = {
            .dom_name = "test", .dom_protosw = protos, .dom_protoswNPROTOSW = protos + 3};
        domain *saved = domains;
        domains = &test_domain;
        eventhandler_invoke<void(void *)>("vm_lowmem");
        eventhandler_invoke<void(void *)>("vm_lowmem");
        domains = saved;
        EXPECT_EQ(drained[0], 2);
        EXPECT_EQ(drained[1], 2);
        EXPECT_EQ(mbstat.m_drain, 2u);
    });
}

TEST(MbufZoneDeathTest, UnknownClusterSizePanics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(sctest::run([] {
                     mbtest::start();
                     mbuf *m = m_get(M_WAITOK, MT_DATA);
                     static char buf[1000];
                     mb_ctor_clust(buf, 1000, m, M_WAITOK);
                 }),
                 "unknown cluster size");
}

} // namespace
