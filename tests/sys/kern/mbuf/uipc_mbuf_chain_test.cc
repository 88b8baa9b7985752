// Mbuf chain operations on a booted machine: every operation against the flat byte-array model on
// random chains, with and without allocation failures at the zone limits, and the edge cases of
// the operations as one table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sys/sys/mbuf.h"
#include "tests/sys/kern/kern_sysctl_test.h"
#include "tests/sys/kern/mbuf/mbuf_chain_model.h"
#include "tests/sys/kern/mbuf/mbuf_test_util.h"

namespace {

using namespace torva;
using mbtest::clusters_in_use;
using mbtest::mbufs_in_use;

// Small limits, so that filling the zones for an injected failure is quick.
const std::vector<std::string> LIMITS = {"kern.ipc.nmbufs=600", "kern.ipc.nmbclusters=200",
                                         "kern.ipc.nmbjumbop=100"};

void run(const std::function<void()> &body)
{
    sctest::run([&] {
        mbtest::start(LIMITS);
        max_linkhdr = 16;
        max_protohdr = 60;
        body();
    });
}

// Random chains and operations, a failure injected before one operation in five; then with a
// failure before every operation. Each run ends with nothing in use.
struct model_case {
    const char *name;
    int inject_one_in;
    int seeds;
    int ops;
};

void PrintTo(const model_case &c, std::ostream *os)
{
    *os << c.name;
}

class ChainModel : public testing::TestWithParam<model_case> {};

TEST_P(ChainModel, OperationsAgreeWithTheByteModel)
{
    const model_case &c = GetParam();
    run([&] {
        int injected = 0;
        int failures = 0;
        for (int seed = 1; seed <= c.seeds; seed++) {
            mbmodel::source src(static_cast<uint64_t>(seed));
            max_linkhdr = src.below(40);
            max_protohdr = src.below(100);
            mbmodel::harness h(src, c.inject_one_in);
            h.run(c.ops);
            ASSERT_EQ(h.failure, "") << "seed " << seed;
            injected += h.injected;
            failures += h.injected_failures;
        }
        EXPECT_EQ(mbufs_in_use(), 0u);
        EXPECT_EQ(clusters_in_use(), 0u);
        // The injection reached the operations' allocations.
        EXPECT_GT(injected, 0);
        EXPECT_GT(failures, 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Runs, ChainModel,
                         testing::Values(model_case{"mixed", 5, 100, 50},
                                         model_case{"every_op_at_the_limit", 1, 40, 30}),
                         [](const testing::TestParamInfo<model_case> &i) { return i.param.name; });

// ---- The edge cases -----------------------------------------------------------------------------

// A chain of mbufs, each holding the given bytes (a plain mbuf up to 232 bytes, a cluster
// beyond), the first a packet header when pkt; the bytes are 0, 1, 2, ... across the chain.
mbuf *chain_of(std::initializer_list<int> lens, bool pkt, bool clusters = false)
{
    mbuf *top = nullptr;
    mbuf **np = &top;
    uint8_t v = 0;
    for (int len : lens) {
        bool hdr = pkt && top == nullptr;
        mbuf *m = clusters || len > MLEN ? m_getcl(M_WAITOK, MT_DATA, hdr ? uint32_t{M_PKTHDR} : 0u)
                  : hdr                  ? m_gethdr(M_WAITOK, MT_DATA)
                                         : m_get(M_WAITOK, MT_DATA);
        for (int i = 0; i < len; i++) {
            m->m_data[i] = static_cast<char>(v++);
        }
        m->m_len = len;
        *np = m;
        np = &m->m_next;
    }
    if (pkt) {
        m_fixhdr(top);
    }
    return top;
}

std::vector<uint8_t> seq(int from, int count)
{
    std::vector<uint8_t> v;
    for (int i = 0; i < count; i++) {
        v.push_back(static_cast<uint8_t>(from + i));
    }
    return v;
}

uint32_t counter(const uint32_t &c)
{
    return std::atomic_ref<const uint32_t>(c).load();
}

struct edge_case {
    const char *name;
    void (*body)();
};

void PrintTo(const edge_case &c, std::ostream *os)
{
    *os << c.name;
}

const edge_case EDGES[] = {
    {"copym_from_0_copyall_keeps_the_header",
     [] {
         mbuf *m = chain_of({100, 150}, true);
         mbuf *c = m_copym(m, 0, M_COPYALL, M_WAITOK);
         ASSERT_NE(c, nullptr);
         EXPECT_NE(c->m_flags & M_PKTHDR, 0u);
         EXPECT_EQ(c->m_pkthdr.len, 250);
         EXPECT_EQ(mbmodel::chain_bytes(c), seq(0, 250));
         m_freem(c);
         m_freem(m);
     }},
    {"copym_from_10_copyall_has_no_header",
     [] {
         mbuf *m = chain_of({100, 150}, true);
         mbuf *c = m_copym(m, 10, M_COPYALL, M_WAITOK);
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(c->m_flags & M_PKTHDR, 0u);
         EXPECT_EQ(mbmodel::chain_bytes(c), seq(10, 240));
         m_freem(c);
         m_freem(m);
     }},
    {"copym_at_the_end_fails_and_counts",
     [] {
         mbuf *m = chain_of({100, 150}, true);
         uint32_t before = counter(mbstat.m_mcfail);
         EXPECT_EQ(m_copym(m, 250, M_COPYALL, M_WAITOK), nullptr);
         EXPECT_EQ(counter(mbstat.m_mcfail), before + 1);
         EXPECT_EQ(m_length(m, nullptr), 250);
         m_freem(m);
     }},
    {"pullup_196_from_a_cluster_head_moves_the_header",
     [] {
         mbuf *m = chain_of({300, 100}, true, true);
         mbuf *r = m_pullup(m, 196);
         ASSERT_NE(r, nullptr);
         EXPECT_NE(r, m);
         EXPECT_EQ(r->m_flags & M_EXT, 0u);
         EXPECT_NE(r->m_flags & M_PKTHDR, 0u);
         EXPECT_EQ(r->m_len, 196);
         EXPECT_EQ(r->m_pkthdr.len, 400);
         EXPECT_EQ(r->m_next, m);
         EXPECT_EQ(m->m_flags & M_PKTHDR, 0u);
         EXPECT_EQ(mbmodel::chain_bytes(r), seq(0, 400));
         m_freem(r);
     }},
    {"pullup_197_from_a_cluster_head_frees_the_chain",
     [] {
         mbuf *m = chain_of({300, 100}, true, true);
         uint32_t before = counter(mbstat.m_mpfail);
         EXPECT_EQ(m_pullup(m, 197), nullptr);
         EXPECT_EQ(counter(mbstat.m_mpfail), before + 1);
         EXPECT_EQ(mbufs_in_use(), 0u);
         EXPECT_EQ(clusters_in_use(), 0u);
     }},
    {"pullup_20_gathers_max_protohdr_bytes",
     [] {
         max_protohdr = 60;
         mbuf *m = chain_of({100, 50}, true, true);
         mbuf *r = m_pullup(m, 20);
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->m_len, 60);
         EXPECT_EQ(mbmodel::chain_bytes(r), seq(0, 150));
         m_freem(r);
         // Only what is there.
         m = chain_of({40}, true, true);
         r = m_pullup(m, 20);
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->m_len, 40);
         EXPECT_EQ(r->m_next, nullptr);
         m_freem(r);
     }},
    {"split_of_one_3000_byte_cluster_at_1000_shares_it",
     [] {
         mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
         uma_zalloc_arg(zone_jumbop, m, M_WAITOK);
         ASSERT_NE(m->m_flags & M_EXT, 0u);
         for (int i = 0; i < 3000; i++) {
             m->m_data[i] = static_cast<char>(i);
         }
         m->m_len = 3000;
         m_fixhdr(m);
         mbuf *t = m_split(m, 1000, M_WAITOK);
         ASSERT_NE(t, nullptr);
         EXPECT_NE(t->m_flags & M_PKTHDR, 0u);
         EXPECT_EQ(t->m_pkthdr.len, 2000);
         EXPECT_EQ(t->m_len, 2000);
         EXPECT_EQ(t->m_ext.ext_buf, m->m_ext.ext_buf);
         EXPECT_EQ(t->m_data, m->m_data + 1000);
         ASSERT_NE(m->m_ext.ref_cnt, nullptr);
         EXPECT_EQ(*m->m_ext.ref_cnt, 2u);
         EXPECT_EQ(m->m_len, 1000);
         EXPECT_EQ(m->m_pkthdr.len, 1000);
         EXPECT_EQ(m->m_next, nullptr);
         m_freem(t);
         m_freem(m);
         EXPECT_EQ(clusters_in_use(), 0u);
     }},
    {"adj_minus_5_across_mbufs_frees_the_tail",
     [] {
         mbuf *m = chain_of({10, 3}, true);
         EXPECT_EQ(mbufs_in_use(), 2u);
         m_adj(m, -5);
         EXPECT_EQ(m->m_len, 8);
         EXPECT_EQ(m->m_next, nullptr);
         EXPECT_EQ(m->m_pkthdr.len, 8);
         EXPECT_EQ(mbufs_in_use(), 1u);
         m_freem(m);
     }},
    {"getm_4096_4293_4294",
     [] {
         struct {
             int len, clusters, plain;
         } rows[] = {{4096, 2, 0}, {4293, 2, 1}, {4294, 3, 0}};
         for (auto row : rows) {
             mbuf *m = m_getm(nullptr, row.len, M_WAITOK, MT_DATA);
             ASSERT_NE(m, nullptr);
             int clusters = 0, plain = 0;
             for (mbuf *x = m; x != nullptr; x = x->m_next) {
                 EXPECT_EQ(x->m_len, 0);
                 ((x->m_flags & M_EXT) != 0 ? clusters : plain)++;
             }
             EXPECT_EQ(clusters, row.clusters) << row.len;
             EXPECT_EQ(plain, row.plain) << row.len;
             m_freem(m);
         }
         EXPECT_EQ(m_getm(nullptr, 0, M_WAITOK, MT_DATA), nullptr);
     }},
    {"collapse_four_100_byte_mbufs_to_2",
     [] {
         mbuf *m = chain_of({100, 100, 100, 100}, false);
         EXPECT_EQ(m_collapse(m, M_WAITOK, 2), m);
         EXPECT_EQ(mbmodel::chain_count(m), 2);
         EXPECT_EQ(m->m_len, 200);
         EXPECT_EQ(m->m_next->m_len, 200);
         EXPECT_EQ(mbmodel::chain_bytes(m), seq(0, 400));
         EXPECT_EQ(mbufs_in_use(), 2u);
         m_freem(m);
     }},
    {"copyback_50_past_the_end_zero_fills",
     [] {
         mbuf *m = chain_of({30}, true);
         const char data[] = "abcd";
         m_copyback(m, 80, 4, data);
         std::vector<uint8_t> want = seq(0, 30);
         want.resize(80, 0);
         want.insert(want.end(), {'a', 'b', 'c', 'd'});
         EXPECT_EQ(mbmodel::chain_bytes(m), want);
         EXPECT_EQ(m->m_pkthdr.len, 84);
         m_freem(m);
     }},
    {"devget_60_bytes_offset_2_linkhdr_16",
     [] {
         max_linkhdr = 16;
         std::vector<uint8_t> data = seq(0, 60);
         mbuf *m = m_devget(reinterpret_cast<const char *>(data.data()), 60, 2, 5, nullptr);
         ASSERT_NE(m, nullptr);
         EXPECT_EQ(m->m_data, m->m_pktdat + 18);
         EXPECT_EQ(m->m_len, 60);
         EXPECT_EQ(m->m_pkthdr.len, 60);
         EXPECT_EQ(m->m_pkthdr.rcvif, 5u);
         EXPECT_EQ(mbmodel::chain_bytes(m), data);
         m_freem(m);
     }},
    // Beyond the operations' own list: where the rules above would break the chain.
    {"devget_keeps_the_link_header_room_only_where_the_data_fits",
     [] {
         max_linkhdr = 16;
         std::vector<uint8_t> data = seq(0, 5);
         mbuf *m = m_devget(reinterpret_cast<const char *>(data.data()), 5, 190, 5, nullptr);
         ASSERT_NE(m, nullptr);
         EXPECT_EQ(m->m_data, m->m_pktdat + 190);
         EXPECT_EQ(mbmodel::chain_bytes(m), data);
         m_freem(m);
         EXPECT_EQ(m_devget(reinterpret_cast<const char *>(data.data()), 5, -1, 5, nullptr),
                   nullptr);
     }},
    {"a_shared_read_only_cluster_stays_read_only_in_its_copies",
     [] {
         mbuf *m = chain_of({500}, true, true);
         m->m_flags |= M_RDONLY;
         mbuf *c = m_copym(m, 0, M_COPYALL, M_WAITOK);
         ASSERT_NE(c, nullptr);
         m_freem(m);
         EXPECT_EQ(*c->m_ext.ref_cnt, 1u);
         EXPECT_FALSE(M_WRITABLE(c));
         EXPECT_EQ(M_TRAILINGSPACE(c), 0);
         // m_unshare makes a private copy, which may be written.
         c = m_unshare(c, M_WAITOK);
         ASSERT_NE(c, nullptr);
         EXPECT_TRUE(M_WRITABLE(c));
         EXPECT_NE(c->m_flags & M_PKTHDR, 0u);
         EXPECT_EQ(c->m_pkthdr.len, 500);
         EXPECT_EQ(mbmodel::chain_bytes(c), seq(0, 500));
         m_freem(c);
     }},
    {"dup_of_a_packet_claiming_more_than_its_chain_ends_with_the_chain",
     [] {
         mbuf *m = chain_of({100}, true);
         m->m_pkthdr.len = 5000;
         mbuf *c = m_dup(m, M_WAITOK);
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(mbmodel::chain_bytes(c), seq(0, 100));
         m_freem(c);
         m_freem(m);
     }},
    {"zero_length_packet_dup_gets_one_mbuf",
     [] {
         mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
         mbuf *c = m_dup(m, M_WAITOK);
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(mbmodel::chain_count(c), 1);
         EXPECT_EQ(c->m_len, 0);
         m_freem(c);
         m_freem(m);
     }},
};

class ChainEdges : public testing::TestWithParam<edge_case> {};

TEST_P(ChainEdges, Case)
{
    const edge_case &c = GetParam();
    run([&] {
        c.body();
        EXPECT_EQ(mbufs_in_use(), 0u);
        EXPECT_EQ(clusters_in_use(), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Table, ChainEdges, testing::ValuesIn(EDGES),
                         [](const testing::TestParamInfo<edge_case> &i) { return i.param.name; });

} // namespace
