// Packet tags and m_pulldown on a booted machine: allocation, look-up, deletion (single, from a
// tag on, the non-persistent ones), copies of tags and tag lists, tags travelling with packet
// headers, and m_pulldown's ways of making a range contiguous, checked byte for byte against the
// chain's contents before the call.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"
#include "tests/sys/kern/kern_sysctl_test.h"
#include "tests/sys/kern/mbuf/mbuf_test_util.h"

namespace {

using namespace torva;
using mbtest::mbufs_in_use;

void run(const std::function<void()> &body, const std::vector<std::string> &env = {})
{
    sctest::run([&] {
        mbtest::start(env);
        body();
    });
}

// Tags allocated and not yet freed.
int64_t tags_held()
{
    int64_t n = 0;
    for (int i = 0; i < MALLOC_STATS_CPUS; i++) {
        const malloc_type_stats &s = M_PACKET_TAGS->ks_handle[i];
        n += static_cast<int64_t>(s.mts_numallocs) - static_cast<int64_t>(s.mts_numfrees);
    }
    return n;
}

uint8_t *data_of(m_tag *t)
{
    return reinterpret_cast<uint8_t *>(t + 1);
}

// A tag with len data bytes counting up from first.
m_tag *make_tag(int type, int len, uint8_t first = 0)
{
    m_tag *t = m_tag_alloc(0, type, len, M_WAITOK);
    for (int i = 0; i < len; i++) {
        data_of(t)[i] = static_cast<uint8_t>(first + i);
    }
    return t;
}

// Puts tags on m so that its list reads as given (head first).
void attach(mbuf *m, std::initializer_list<m_tag *> list)
{
    m_tag **tail = &m->m_pkthdr.tags;
    while (*tail != nullptr) {
        tail = &(*tail)->m_tag_link;
    }
    for (m_tag *t : list) {
        *tail = t;
        tail = &t->m_tag_link;
    }
}

std::vector<int> types_of(const mbuf *m)
{
    std::vector<int> v;
    for (const m_tag *t = m->m_pkthdr.tags; t != nullptr; t = t->m_tag_link) {
        v.push_back(t->m_tag_id);
    }
    return v;
}

// The order in which tags were released (by type), through a recording free routine.
std::vector<int> released;
void record_free(m_tag *t)
{
    released.push_back(t->m_tag_id);
    m_tag_free_default(t);
}

// ---- tags ----

TEST(MbufTags, AllocateWithinTheLengthLimits)
{
    struct alloc_case {
        int len;
        bool ok;
    };
    run([] {
        const alloc_case cases[] = {
            {0, true}, {20, true}, {65535, true}, {-1, false}, {65536, false}};
        for (const alloc_case &c : cases) {
            m_tag *t = m_tag_alloc(7, PACKET_TAG_VBF, c.len, M_NOWAIT);
            if (!c.ok) {
                EXPECT_EQ(t, nullptr) << c.len;
                continue;
            }
            ASSERT_NE(t, nullptr) << c.len;
            EXPECT_EQ(t->m_tag_id, PACKET_TAG_VBF);
            EXPECT_EQ(t->m_tag_len, c.len);
            EXPECT_EQ(t->m_tag_cookie, 7u);
            EXPECT_EQ(t->m_tag_link, nullptr);
            EXPECT_EQ(t->m_tag_free, &m_tag_free_default);
            if (c.len > 0) {
                data_of(t)[c.len - 1] = 0xaa; // the data follows the record
            }
            t->m_tag_free(t);
        }
        EXPECT_EQ(tags_held(), 0);
    });
}

TEST(MbufTags, LocateFromTheHeadOrAfterATag)
{
    run([] {
        mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
        m_tag *a = make_tag(PACKET_TAG_NEXTHOP_IDX, 4);
        m_tag *irb = make_tag(PACKET_TAG_IRB_DATA, 12);
        m_tag *b = make_tag(PACKET_TAG_NEXTHOP_IDX, 4);
        attach(m, {a, irb, b});
        struct locate_case {
            const char *label;
            uint32_t cookie;
            int type;
            m_tag *after, *want;
        };
        const locate_case cases[] = {
            {"first of the type", 0, PACKET_TAG_NEXTHOP_IDX, nullptr, a},
            {"second of two: after the first", 0, PACKET_TAG_NEXTHOP_IDX, a, b},
            {"after the last", 0, PACKET_TAG_NEXTHOP_IDX, b, nullptr},
            {"another type", 0, PACKET_TAG_IRB_DATA, nullptr, irb},
            {"another type, after it", 0, PACKET_TAG_IRB_DATA, irb, nullptr},
            {"another cookie", 1, PACKET_TAG_NEXTHOP_IDX, nullptr, nullptr},
            {"no such type", 0, PACKET_TAG_VBF, nullptr, nullptr},
        };
        for (const locate_case &c : cases) {
            EXPECT_EQ(m_tag_locate(m, c.cookie, c.type, c.after), c.want) << c.label;
        }
        m_freem(m);
        EXPECT_EQ(tags_held(), 0);
    });
}

TEST(MbufTags, DeleteOneFromATagOnOrAll)
{
    run([] {
        mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
        m_tag *t[5];
        for (int i = 0; i < 5; i++) {
            t[i] = make_tag(100 + i, 4);
            t[i]->m_tag_free = record_free;
        }
        attach(m, {t[0], t[1], t[2], t[3], t[4]});

        released.clear();
        m_tag_delete(m, t[2]);
        EXPECT_EQ(released, std::vector<int>{102});
        EXPECT_EQ(types_of(m), (std::vector<int>{100, 101, 103, 104}));

        // From a tag on: the ones after it one by one, then the tag itself.
        released.clear();
        m_tag_delete_chain(m, t[1]);
        EXPECT_EQ(released, (std::vector<int>{103, 104, 101}));
        EXPECT_EQ(types_of(m), std::vector<int>{100});

        m_tag *more = make_tag(105, 0);
        more->m_tag_free = record_free;
        attach(m, {more});
        released.clear();
        m_tag_delete_chain(m, nullptr);
        EXPECT_EQ(released, (std::vector<int>{105, 100}));
        EXPECT_EQ(m->m_pkthdr.tags, nullptr);
        m_tag_delete_chain(m, nullptr); // nothing left: nothing happens
        m_freem(m);
        EXPECT_EQ(tags_held(), 0);
    });
}

TEST(MbufTags, NonPersistentTagsGoTheLabelStays)
{
    run([] {
        mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
        attach(m, {make_tag(PACKET_TAG_IRB_DATA, 12), make_tag(PACKET_TAG_MACLABEL, 20),
                   make_tag(PACKET_TAG_BYPASS_STP, 0), make_tag(MTAG_PERSISTENT | 5, 4),
                   make_tag(PACKET_TAG_IRB_DATA, 12)});
        m_tag_delete_nonpersistent(m);
        EXPECT_EQ(types_of(m), (std::vector<int>{PACKET_TAG_MACLABEL, MTAG_PERSISTENT | 5}));
        EXPECT_EQ(tags_held(), 2);
        m_freem(m); // the header's tags go with its mbuf
        EXPECT_EQ(tags_held(), 0);
    });
}

TEST(MbufTags, CopiesKeepTypeLengthDataAndOrder)
{
    run([] {
        // One tag.
        m_tag *src = make_tag(PACKET_TAG_ND6_SND_PARAMS, 56, 9);
        src->m_tag_cookie = 3;
        src->m_tag_free = record_free;
        m_tag *copy = m_tag_copy(src, M_NOWAIT);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, src);
        EXPECT_EQ(copy->m_tag_id, PACKET_TAG_ND6_SND_PARAMS);
        EXPECT_EQ(copy->m_tag_len, 56);
        EXPECT_EQ(copy->m_tag_cookie, 3u);
        EXPECT_EQ(copy->m_tag_link, nullptr);
        EXPECT_EQ(copy->m_tag_free, &m_tag_free_default); // the copy's own release
        EXPECT_EQ(std::memcmp(data_of(copy), data_of(src), 56), 0);
        m_tag *label = make_tag(PACKET_TAG_MACLABEL, 20);
        m_tag *label_copy = m_tag_copy(label, M_NOWAIT);
        ASSERT_NE(label_copy, nullptr);
        EXPECT_NE(label_copy, label);
        EXPECT_EQ(label_copy->m_tag_id, PACKET_TAG_MACLABEL);
        EXPECT_EQ(label_copy->m_tag_len, 20);
        for (m_tag *t : {src, copy, label, label_copy}) {
            t->m_tag_free(t);
        }

        // Lists: the destination's own tags are replaced, the order is the source's.
        mbuf *from = m_gethdr(M_WAITOK, MT_DATA);
        mbuf *to = m_gethdr(M_WAITOK, MT_DATA);
        attach(from, {make_tag(PACKET_TAG_NEXTHOP_IDX, 4, 1), make_tag(PACKET_TAG_MACLABEL, 20),
                      make_tag(PACKET_TAG_L2_DHCP, 4, 5)});
        m_tag *old = make_tag(PACKET_TAG_VBF, 20);
        old->m_tag_free = record_free;
        attach(to, {old});
        released.clear();
        EXPECT_EQ(m_tag_copy_chain(to, from, M_NOWAIT), 1);
        EXPECT_EQ(released, std::vector<int>{PACKET_TAG_VBF});
        EXPECT_EQ(types_of(to), (std::vector<int>{PACKET_TAG_NEXTHOP_IDX, PACKET_TAG_MACLABEL,
                                                  PACKET_TAG_L2_DHCP}));
        m_tag *last = m_tag_locate(to, 0, PACKET_TAG_L2_DHCP, nullptr);
        EXPECT_EQ(data_of(last)[0], 5);
        EXPECT_EQ(data_of(last)[3], 8);
        EXPECT_EQ(types_of(from).size(), 3u);

        // From a packet without tags: the destination ends without tags, and that is success.
        mbuf *bare = m_gethdr(M_WAITOK, MT_DATA);
        EXPECT_EQ(m_tag_copy_chain(to, bare, M_NOWAIT), 1);
        EXPECT_EQ(to->m_pkthdr.tags, nullptr);

        m_freem(from);
        m_freem(to);
        m_freem(bare);
        EXPECT_EQ(tags_held(), 0);
    });
}

TEST(MbufTags, TravelWithHeaderMovesAndDuplicates)
{
    run([] {
        mbuf *a = m_gethdr(M_WAITOK, MT_DATA);
        attach(a, {make_tag(PACKET_TAG_IRB_DATA, 12, 40), make_tag(PACKET_TAG_MACLABEL, 20)});
        m_tag *first = a->m_pkthdr.tags;

        // Moved: the same tags, and the source keeps none.
        mbuf *b = m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
        m_move_pkthdr(b, a);
        EXPECT_EQ(b->m_pkthdr.tags, first);
        EXPECT_EQ(a->m_pkthdr.tags, nullptr);
        m_free(a);
        EXPECT_EQ(tags_held(), 2);

        // Duplicated: copies in the same order.
        mbuf *c = m_get(M_WAITOK, MT_DATA);
        ASSERT_EQ(m_dup_pkthdr(c, b, M_WAITOK), 1);
        EXPECT_EQ(types_of(c), (std::vector<int>{PACKET_TAG_IRB_DATA, PACKET_TAG_MACLABEL}));
        EXPECT_NE(c->m_pkthdr.tags, first);
        EXPECT_EQ(data_of(c->m_pkthdr.tags)[11], 51);
        EXPECT_EQ(tags_held(), 4);
        m_freem(b);
        m_freem(c);
        EXPECT_EQ(tags_held(), 0);
    });
}

// ---- m_pulldown ----

// How one mbuf of a test chain is made.
enum class buf { plain, cluster, packet, shared };
struct seg {
    buf kind;
    int lead; // bytes of room before the data
    int len;
};

// The byte at position i of a test packet.
uint8_t pattern(int i)
{
    return static_cast<uint8_t>(i * 7 + 3);
}

// Mbufs kept alive only to share a cluster with a chain mbuf.
std::vector<mbuf *> sharers;

// A packet of the given mbufs (the first with a packet header) filled with pattern().
mbuf *build(const std::vector<seg> &segs)
{
    mbuf *head = nullptr;
    mbuf **link = &head;
    int pos = 0;
    for (size_t i = 0; i < segs.size(); i++) {
        const seg &s = segs[i];
        uint32_t hdr = i == 0 ? M_PKTHDR : 0;
        mbuf *m = nullptr;
        switch (s.kind) {
        case buf::plain:
            m = hdr != 0 ? m_gethdr(M_WAITOK, MT_DATA) : m_get(M_WAITOK, MT_DATA);
            break;
        case buf::cluster:
        case buf::shared:
            m = hdr != 0 ? m_gethdr(M_WAITOK, MT_DATA) : m_get(M_WAITOK, MT_DATA);
            m_clget(m, M_WAITOK);
            break;
        case buf::packet:
            m = m_getcl(M_WAITOK, MT_DATA, hdr);
            break;
        }
        m->m_data += s.lead;
        m->m_len = s.len;
        for (int k = 0; k < s.len; k++) {
            m->m_data[k] = static_cast<char>(pattern(pos + k));
        }
        pos += s.len;
        if (s.kind == buf::shared) {
            mbuf *other = m_get(M_WAITOK, MT_DATA);
            mb_share_ext(other, m);
            sharers.push_back(other);
        }
        *link = m;
        link = &m->m_next;
    }
    head->m_pkthdr.len = pos;
    return head;
}

std::vector<int> lengths(const mbuf *m)
{
    std::vector<int> v;
    for (; m != nullptr; m = m->m_next) {
        v.push_back(m->m_len);
    }
    return v;
}

struct pulldown_case {
    const char *label;
    std::vector<seg> chain;
    int off, len;
    bool offp;
    int want_index; // position of the answer in the resulting chain; -1: null, chain freed
    int want_off;   // offset reported through offp
    std::vector<int> want_lengths;
};

void PrintTo(const pulldown_case &c, std::ostream *os)
{
    *os << c.label;
}

const std::vector<seg> A = {{buf::plain, 0, 104}, {buf::plain, 0, 50}};
const std::vector<seg> PACKET_HEAD = {{buf::packet, 0, 300}, {buf::plain, 0, 50}};
const std::vector<seg> FULL_THEN_ROOM = {{buf::plain, 0, MHLEN}, {buf::plain, 100, 50}};
const std::vector<seg> FULL_THEN_SHORT = {
    {buf::plain, 0, MHLEN}, {buf::plain, 100, 5}, {buf::plain, 0, 50}};
const std::vector<seg> CLUSTER_HEAD = {{buf::cluster, 0, 100}, {buf::plain, 0, 200}};
const std::vector<seg> SHARED_HEAD = {{buf::shared, 0, 100}, {buf::plain, 0, 200}};
const std::vector<seg> TWO_FULL = {{buf::plain, 0, MHLEN}, {buf::plain, 0, MLEN}};

const pulldown_case pulldown_cases[] = {
    {"grows the first mbuf with room", A, 100, 8, true, 0, 100, {108, 46}},
    {"no offset pointer: a new mbuf", A, 100, 8, false, 1, 0, {100, 8, 46}},
    {"inside a writable mbuf", A, 10, 20, true, 0, 10, {104, 50}},
    {"inside, but must start a buffer", A, 10, 20, false, 1, 0, {10, 94, 50}},
    {"at an mbuf's start", A, 104, 50, false, 1, 0, {104, 50}},
    {"whole packet", A, 0, 154, true, 0, 0, {154, 0}},
    {"one byte short", A, 150, 5, true, -1, 0, {}},
    {"offset past the end", A, 200, 1, true, -1, 0, {}},
    {"offset at the end", A, 154, 0, true, -1, 0, {}},
    {"longer than a cluster", A, 0, 2049, true, -1, 0, {}},
    {"negative offset", A, -1, 4, true, -1, 0, {}},
    {"negative length", A, 0, -4, true, -1, 0, {}},
    {"packet-zone cluster is not written", PACKET_HEAD, 0, 20, false, 1, 0, {0, 300, 50}},
    {"packet-zone cluster, spanning", PACKET_HEAD, 290, 20, true, 1, 0, {290, 20, 40}},
    {"into the next mbuf's leading room", FULL_THEN_ROOM, 192, 20, true, 1, 0, {192, 54}},
    {"next mbuf too short for the rest", FULL_THEN_SHORT, 192, 20, true, 1, 0, {192, 20, 0, 39}},
    {"behind a writable cluster's data", CLUSTER_HEAD, 50, 200, true, 0, 50, {250, 50}},
    {"a shared cluster is not written", SHARED_HEAD, 50, 100, true, 1, 0, {50, 100, 150}},
    {"a new cluster for more than an mbuf", TWO_FULL, 100, 300, true, 1, 0, {100, 300, 28}},
};

class MbufPulldown : public testing::TestWithParam<pulldown_case> {};

TEST_P(MbufPulldown, RangeBecomesContiguousBytesUnchanged)
{
    const pulldown_case &c = GetParam();
    run([&] {
        mbuf *m = build(c.chain);
        int total = m->m_pkthdr.len;
        int off = -7;
        mbuf *got = m_pulldown(m, c.off, c.len, c.offp ? &off : nullptr);
        if (c.want_index < 0) {
            EXPECT_EQ(got, nullptr);
            for (mbuf *s : sharers) {
                m_free(s);
            }
            sharers.clear();
            EXPECT_EQ(mbufs_in_use(), 0u); // the chain was freed
            return;
        }
        ASSERT_NE(got, nullptr);
        mbuf *at = m;
        for (int i = 0; i < c.want_index && at != nullptr; i++) {
            at = at->m_next;
        }
        EXPECT_EQ(got, at);
        int start = c.offp ? off : 0;
        EXPECT_EQ(start, c.want_off);
        ASSERT_LE(start + c.len, got->m_len);
        for (int k = 0; k < c.len; k++) {
            ASSERT_EQ(static_cast<uint8_t>(got->m_data[start + k]), pattern(c.off + k)) << k;
        }
        EXPECT_EQ(lengths(m), c.want_lengths);
        // The packet still holds the same bytes.
        EXPECT_EQ(m->m_pkthdr.len, total);
        ASSERT_EQ(m_length(m, nullptr), total);
        std::vector<char> bytes(total);
        m_copydata(m, 0, total, bytes.data());
        for (int k = 0; k < total; k++) {
            ASSERT_EQ(static_cast<uint8_t>(bytes[k]), pattern(k)) << k;
        }
        m_freem(m);
        for (mbuf *s : sharers) {
            m_free(s);
        }
        sharers.clear();
        EXPECT_EQ(mbufs_in_use(), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, MbufPulldown, testing::ValuesIn(pulldown_cases),
                         [](const testing::TestParamInfo<pulldown_case> &info) {
                             std::string name;
                             for (const char *p = info.param.label; *p != '\0'; p++) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

TEST(MbufPulldownHeader, NewFirstBufferCarriesACopyOfTheHeader)
{
    run([] {
        mbuf *m = build(PACKET_HEAD);
        attach(m, {make_tag(PACKET_TAG_IRB_DATA, 12, 1)});
        m->m_pkthdr.rcvif = 9;
        mbuf *got = m_pulldown(m, 0, 20, nullptr);
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(got, m->m_next);
        EXPECT_NE(got->m_flags & M_PKTHDR, 0u);
        EXPECT_NE(got->m_flags & M_EXT, 0u); // 300 bytes: a cluster
        EXPECT_EQ(got->m_pkthdr.rcvif, 9u);
        EXPECT_EQ(got->m_pkthdr.len, 350);
        EXPECT_EQ(types_of(got), std::vector<int>{PACKET_TAG_IRB_DATA});
        EXPECT_NE(got->m_pkthdr.tags, m->m_pkthdr.tags);
        m_freem(m);
        EXPECT_EQ(mbufs_in_use(), 0u);
        EXPECT_EQ(tags_held(), 0);
    });
}

TEST(MbufPulldownLimits, NoMbufLeftFreesTheChain)
{
    run(
        [] {
            mbuf *m = build(A);
            std::vector<mbuf *> hoard;
            for (mbuf *h; hoard.size() < 100000 && (h = m_get(M_NOWAIT, MT_DATA)) != nullptr;) {
                hoard.push_back(h);
            }
            ASSERT_LT(hoard.size(), 100000u); // the zone's limit was reached
            EXPECT_EQ(m_pulldown(m, 100, 8, nullptr), nullptr);
            for (mbuf *h : hoard) {
                m_free(h);
            }
            EXPECT_EQ(mbufs_in_use(), 0u);
        },
        {"kern.ipc.nmbufs=1000"});
}

TEST(MbufPulldownDeathTest, NullChainPanics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run([] { m_pulldown(nullptr, 0, 4, nullptr); }), "m == NULL in m_pulldown\\(\\)");
}

} // namespace
