// Mbufs on a booted machine: the record's data areas, shared external storage and its release
// by kind, caller storage, packet-header moves and copies, the free debugging of
// kern.ipc.mbufdbg and m_print.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sys/net/if_var.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"
#include "tests/sys/kern/kern_sysctl_test.h"
#include "tests/sys/kern/mbuf/mbuf_test_util.h"

namespace {

using namespace torva;
using mbtest::clusters_in_use;
using mbtest::mbufs_in_use;
using mbtest::zone_frees;

void run(const std::function<void()> &body)
{
    sctest::run([&] {
        mbtest::start();
        body();
    });
}

char *const DEAD = reinterpret_cast<char *>(uintptr_t{0xdead});

TEST(MbufRecord, DataAreasAndNewHeaders)
{
    run([] {
        mbuf *m = m_get(M_WAITOK, MT_DATA);
        mbuf *h = m_gethdr(M_WAITOK, MT_HEADER);
        mbuf *p = m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
        ASSERT_NE(m, nullptr);
        ASSERT_NE(h, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(mbufs_in_use(), 3u);
        EXPECT_EQ(clusters_in_use(), 1u);

        // Both data areas hold their sizes and end at the same byte.
        EXPECT_EQ(m->m_data, m->m_dat);
        EXPECT_EQ(m->m_flags, 0u);
        EXPECT_EQ(m->m_type, MT_DATA);
        EXPECT_EQ(M_TRAILINGSPACE(m), MLEN);
        EXPECT_EQ(M_LEADINGSPACE(m), 0);
        EXPECT_EQ(h->m_data, h->m_pktdat);
        EXPECT_EQ(M_TRAILINGSPACE(h), MHLEN);

        // A new packet header: no receiving interface, no length, no metadata, no tags.
        for (mbuf *hdr : {h, p}) {
            EXPECT_EQ(hdr->m_pkthdr.rcvif, null_ifl_idx);
            EXPECT_EQ(hdr->m_pkthdr.len, 0);
            EXPECT_EQ(hdr->m_pkthdr.flowid, 0u);
            EXPECT_EQ(hdr->m_pkthdr.tags, nullptr);
            EXPECT_EQ(hdr->m_next, nullptr);
            EXPECT_EQ(hdr->m_nextpkt, nullptr);
            EXPECT_EQ(hdr->m_len, 0);
        }
        // A packet-zone mbuf comes with its cluster, never shared.
        EXPECT_EQ(p->m_flags, M_PKTHDR | M_EXT);
        EXPECT_EQ(p->m_ext.ext_type, EXT_PACKET);
        EXPECT_EQ(p->m_ext.ext_size, static_cast<uint32_t>(MCLBYTES));
        EXPECT_EQ(p->m_data, p->m_ext.ext_buf);
        EXPECT_EQ(p->m_ext.ref_cnt, nullptr);
        EXPECT_EQ(M_TRAILINGSPACE(p), MCLBYTES);

        m_freem(m);
        m_freem(h);
        m_freem(p);
        EXPECT_EQ(mbufs_in_use(), 0u);
        EXPECT_EQ(clusters_in_use(), 0u);
    });
}

// How the shared storage is made, and which holder is freed first.
enum class storage { packet, cluster, jumbo9 };
struct share_case {
    const char *label;
    storage kind;
    bool copy_first;
};

mbuf *with_storage(storage kind)
{
    switch (kind) {
    case storage::packet:
        return m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
    case storage::cluster: {
        mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
        m_clget(m, M_WAITOK);
        return m;
    }
    case storage::jumbo9: {
        mbuf *m = m_get(M_WAITOK, MT_DATA);
        uma_zalloc_arg(zone_jumbo9, m, M_WAITOK);
        return m;
    }
    }
    return nullptr;
}

uma_zone *buffer_zone(storage kind)
{
    return kind == storage::jumbo9 ? zone_jumbo9 : zone_clust;
}

TEST(MbufSharing, SharedBufferIsReleasedWithItsLastHolder)
{
    static const share_case cases[] = {
        {"packet, copy freed first", storage::packet, true},
        {"packet, original freed first", storage::packet, false},
        {"cluster, copy freed first", storage::cluster, true},
        {"cluster, original freed first", storage::cluster, false},
        {"9k jumbo, copy freed first", storage::jumbo9, true},
    };
    run([] {
        for (const share_case &c : cases) {
            SCOPED_TRACE(c.label);
            mbuf *m = with_storage(c.kind);
            ASSERT_NE(m, nullptr);
            ASSERT_NE(m->m_flags & M_EXT, 0u);
            std::memset(m->m_data, 0x5c, 100);
            m->m_len = 100;
            EXPECT_TRUE(M_WRITABLE(m));
            mbuf *n = m_get(M_WAITOK, MT_DATA);
            mb_share_ext(n, m);

            // The count is the buffer zone's per-item count, set to 2 by the first sharing.
            uint32_t *ref = uma_find_refcnt(buffer_zone(c.kind), m->m_ext.ext_buf);
            EXPECT_EQ(m->m_ext.ref_cnt, ref);
            EXPECT_EQ(n->m_ext.ref_cnt, ref);
            EXPECT_EQ(*ref, 2u);
            EXPECT_EQ(n->m_data, m->m_data);
            EXPECT_NE(n->m_flags & M_EXT, 0u);
            EXPECT_FALSE(M_WRITABLE(m));
            EXPECT_FALSE(M_WRITABLE(n));
            EXPECT_EQ(M_TRAILINGSPACE(n), 0);

            uint32_t clusters = clusters_in_use();
            uint64_t buffer_frees = zone_frees(buffer_zone(c.kind));
            mbuf *first = c.copy_first ? n : m;
            mbuf *last = c.copy_first ? m : n;
            char *buf = last->m_ext.ext_buf;
            m_free(first);
            // Only the mbuf went: the buffer, still held, keeps its data.
            EXPECT_EQ(*ref, 1u);
            EXPECT_EQ(mbufs_in_use(), 1u);
            EXPECT_EQ(clusters_in_use(), clusters);
            EXPECT_EQ(zone_frees(buffer_zone(c.kind)), buffer_frees);
            EXPECT_EQ(static_cast<unsigned char>(buf[99]), 0x5c);
            EXPECT_EQ(last->m_ext.ext_buf, buf);

            m_free(last);
            EXPECT_EQ(mbufs_in_use(), 0u);
            EXPECT_EQ(clusters_in_use(), 0u);
            EXPECT_EQ(*ref, 0u);
        }
    });
}

TEST(MbufSharing, CountGrowsWithEveryHolder)
{
    run([] {
        mbuf *m = m_getcl(M_WAITOK, MT_DATA, 0);
        mbuf *copies[3];
        for (mbuf *&c : copies) {
            c = m_get(M_WAITOK, MT_DATA);
            mb_share_ext(c, m);
        }
        EXPECT_EQ(*m->m_ext.ref_cnt, 4u);
        for (mbuf *c : copies) {
            m_free(c);
        }
        EXPECT_EQ(*m->m_ext.ref_cnt, 1u);
        EXPECT_EQ(clusters_in_use(), 1u);
        // The last holder is not writable-blocked: a count below 2 allows writing again.
        EXPECT_TRUE(M_WRITABLE(m));
        m_free(m);
        EXPECT_EQ(clusters_in_use(), 0u);
    });
}

TEST(MbufPacketZone, NeverSharedPacketReturnsWithItsClusterInOneStep)
{
    run([] {
        mbuf *p = m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
        char *cluster = p->m_ext.ext_buf;
        uint64_t pack_frees = zone_frees(zone_pack);
        uint64_t mbuf_frees = zone_frees(zone_mbuf);
        uint64_t clust_frees = zone_frees(zone_clust);
        m_free(p);
        EXPECT_EQ(zone_frees(zone_pack), pack_frees + 1);
        EXPECT_EQ(zone_frees(zone_mbuf), mbuf_frees);
        EXPECT_EQ(zone_frees(zone_clust), clust_frees);
        EXPECT_EQ(mbufs_in_use(), 0u);
        EXPECT_EQ(clusters_in_use(), 0u);
        // The cached packet still holds that cluster: it comes out again with it.
        std::vector<mbuf *> taken;
        mbuf *again = nullptr;
        while (again != p && taken.size() < 1000) {
            again = m_getcl(M_WAITOK, MT_OOBDATA, 0);
            taken.push_back(again);
        }
        ASSERT_EQ(again, p);
        EXPECT_EQ(again->m_ext.ext_buf, cluster);
        EXPECT_EQ(again->m_data, cluster);
        EXPECT_EQ(again->m_flags, M_EXT);
        EXPECT_EQ(again->m_type, MT_OOBDATA);
        for (mbuf *t : taken) {
            m_free(t);
        }
        EXPECT_EQ(clusters_in_use(), 0u);
    });
}

// Caller storage: the release routine and the count.
struct release_log {
    int calls = 0;
    void *buf = nullptr;
    void *args = nullptr;
};

void record_release(void *buf, void *args)
{
    auto *log = static_cast<release_log *>(args);
    log->calls++;
    log->buf = buf;
}

TEST(MbufExtadd, CallerStorageIsReleasedByItsKind)
{
    struct extadd_case {
        const char *label;
        int32_t type;
        uint32_t flags;
    };
    static const extadd_case cases[] = {
        {"sendfile page, read-only", EXT_SFBUF, M_RDONLY},
        {"caller-owned count", EXT_EXTREF, 0},
        {"other caller kind", 77, 0},
    };
    run([] {
        for (const extadd_case &c : cases) {
            SCOPED_TRACE(c.label);
            static char page[4096];
            release_log log;
            uint32_t own_count = 99;
            mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
            if (c.type == EXT_EXTREF) {
                m->m_ext.ref_cnt = &own_count;
            }
            m_extadd(m, page, sizeof(page), record_release, &log, c.flags, c.type);
            ASSERT_NE(m->m_flags & M_EXT, 0u);
            EXPECT_EQ(m->m_flags & c.flags, c.flags);
            EXPECT_EQ(m->m_data, page);
            EXPECT_EQ(m->m_ext.ext_size, 4096u);
            EXPECT_EQ(m->m_ext.ext_type, c.type);
            ASSERT_NE(m->m_ext.ref_cnt, nullptr);
            EXPECT_EQ(*m->m_ext.ref_cnt, 1u);
            if (c.type == EXT_EXTREF) {
                EXPECT_EQ(m->m_ext.ref_cnt, &own_count);
            }
            EXPECT_EQ(M_WRITABLE(m), (c.flags & M_RDONLY) == 0);
            if ((c.flags & M_RDONLY) != 0) {
                EXPECT_EQ(M_LEADINGSPACE(m), 0);
                EXPECT_EQ(M_TRAILINGSPACE(m), 0);
            }

            mbuf *n = m_get(M_WAITOK, MT_DATA);
            mb_share_ext(n, m);
            EXPECT_EQ(*m->m_ext.ref_cnt, 2u);
            m_free(m);
            EXPECT_EQ(log.calls, 0);
            m_free(n);
            EXPECT_EQ(log.calls, 1);
            EXPECT_EQ(log.buf, page);
            EXPECT_EQ(mbufs_in_use(), 0u);
            if (c.type == EXT_EXTREF) {
                EXPECT_EQ(own_count, 0u); // the caller's count, left to the caller
            }
        }
        // A bare cluster attached as caller storage uses the cluster zone's count.
        auto *cl = static_cast<char *>(uma_zalloc_arg(zone_clust, nullptr, M_WAITOK));
        mbuf *m = m_get(M_WAITOK, MT_DATA);
        m_extadd(m, cl, MCLBYTES, nullptr, nullptr, 0, EXT_CLUSTER);
        EXPECT_EQ(m->m_ext.ref_cnt, uma_find_refcnt(zone_clust, cl));
        EXPECT_EQ(clusters_in_use(), 1u);
        m_free(m);
        EXPECT_EQ(clusters_in_use(), 0u);
    });
}

// Tags whose release is counted.
int tags_freed = 0;
void count_tag_free(m_tag *t)
{
    tags_freed++;
    free(t, M_PACKET_TAGS);
}

m_tag *new_tag(uint16_t id, uint32_t word)
{
    auto *t = static_cast<m_tag *>(malloc(sizeof(m_tag) + 4, M_PACKET_TAGS, M_WAITOK));
    *t = m_tag{nullptr, id, 4, 0, count_tag_free};
    std::memcpy(t + 1, &word, 4);
    return t;
}

void fill_header(mbuf *from)
{
    from->m_flags |= M_EOR | M_PROTO5 | M_SKIP_FIREWALL | 0x40000;
    from->m_pkthdr.rcvif = 17;
    from->m_pkthdr.len = 1234;
    from->m_pkthdr.flowid = 0xabcd;
    m_tag *second = new_tag(66, 2);
    m_tag *first = new_tag(65, 1);
    first->m_tag_link = second;
    from->m_pkthdr.tags = first;
}

TEST(MbufPkthdr, MoveOntoExternalAndOrdinaryStorage)
{
    run([] {
        for (bool external : {true, false}) {
            SCOPED_TRACE(external ? "onto external storage" : "onto an ordinary mbuf");
            tags_freed = 0;
            mbuf *from = m_gethdr(M_WAITOK, MT_DATA);
            fill_header(from);
            m_tag *tags = from->m_pkthdr.tags;
            mbuf *to = external ? m_getcl(M_WAITOK, MT_DATA, M_PKTHDR) : m_gethdr(M_WAITOK, MT_DATA);
            to->m_pkthdr.tags = new_tag(99, 9); // replaced: deleted by the move
            char *data = to->m_data + 10;
            to->m_data = data;

            m_move_pkthdr(to, from);
            EXPECT_EQ(tags_freed, 1);
            EXPECT_EQ(to->m_data, external ? data : to->m_pktdat);
            EXPECT_EQ(to->m_flags,
                      (external ? M_EXT : 0u) | M_PKTHDR | M_EOR | M_SKIP_FIREWALL | 0x40000);
            EXPECT_EQ(to->m_pkthdr.rcvif, 17u);
            EXPECT_EQ(to->m_pkthdr.len, 1234);
            EXPECT_EQ(to->m_pkthdr.flowid, 0xabcdu);
            EXPECT_EQ(to->m_pkthdr.tags, tags);
            EXPECT_EQ(from->m_pkthdr.tags, nullptr);
            EXPECT_EQ(from->m_flags & M_PKTHDR, 0u);

            m_free(from);
            EXPECT_EQ(tags_freed, 1); // the tags went with the header
            m_free(to);
            EXPECT_EQ(tags_freed, 3);
        }
    });
}

TEST(MbufPkthdr, DuplicateCopiesTheTagsInOrder)
{
    run([] {
        tags_freed = 0;
        mbuf *from = m_gethdr(M_WAITOK, MT_DATA);
        fill_header(from);
        mbuf *to = m_get(M_WAITOK, MT_DATA);
        EXPECT_EQ(m_dup_pkthdr(to, from, M_WAITOK), 1);
        EXPECT_EQ(to->m_data, to->m_pktdat);
        EXPECT_NE(to->m_flags & M_PKTHDR, 0u);
        EXPECT_NE(from->m_flags & M_PKTHDR, 0u);
        EXPECT_EQ(to->m_pkthdr.len, 1234);
        m_tag *a = to->m_pkthdr.tags;
        ASSERT_NE(a, nullptr);
        ASSERT_NE(a->m_tag_link, nullptr);
        EXPECT_NE(a, from->m_pkthdr.tags);
        EXPECT_EQ(a->m_tag_id, 65);
        EXPECT_EQ(a->m_tag_link->m_tag_id, 66);
        EXPECT_EQ(a->m_tag_link->m_tag_link, nullptr);
        m_freem(to);
        m_freem(from);
        EXPECT_EQ(tags_freed, 2); // the source's own tags; the copies have their own release
    });
}

// ---- free debugging ----

int set_dbg(const char *leaf, uint32_t v)
{
    std::string name = std::string("kern.ipc.mbufdbg.") + leaf;
    return kernel_sysctlbyname(sctest::td(), name.c_str(), nullptr, nullptr, &v, sizeof(v),
                               nullptr, 0);
}

uint32_t get_dbg(const char *leaf)
{
    return static_cast<uint32_t>(sctest::kint(std::string("kern.ipc.mbufdbg.") + leaf));
}

std::vector<mbuf *> parked()
{
    std::vector<mbuf *> list;
    for (mbuf *m = m_mbuf_debug.head; m != nullptr; m = m->m_next) {
        list.push_back(m);
    }
    return list;
}

TEST(MbufDebug, PendingListKeepsTheNewestAndReleasesTheOldest)
{
    run([] {
        EXPECT_EQ(get_dbg("pend_free"), 0u);
        EXPECT_EQ(get_dbg("max_pending"), 2000u);
        EXPECT_EQ(get_dbg("trace_depth"), 12u);
        EXPECT_EQ(get_dbg("info_enable"), 1u);
        ASSERT_EQ(set_dbg("pend_free", 5), 0);
        EXPECT_EQ(m_mbuf_debug.pend_free, 1u);
        ASSERT_EQ(set_dbg("max_pending", 2), 0);

        mbuf *m[3];
        for (mbuf *&x : m) {
            x = m_get(M_WAITOK, MT_CONTROL);
        }
        m[0]->m_next = m[1];
        m[1]->m_data += 7;
        char *old_data = m[1]->m_data;
        // m_free gives the next mbuf of the chain even though it parks this one.
        EXPECT_EQ(m_free(m[0]), m[1]);
        m[1]->m_next = m[2];
        EXPECT_EQ(m_free(m[1]), m[2]);
        EXPECT_EQ(mbufs_in_use(), 3u);
        m_free(m[2]);
        // The first was really freed; the second and third stay parked, oldest first.
        EXPECT_EQ(mbufs_in_use(), 2u);
        EXPECT_EQ(parked(), (std::vector<mbuf *>{m[1], m[2]}));
        EXPECT_EQ(m_mbuf_debug.tail, m[2]);
        EXPECT_EQ(get_dbg("num_pending"), 2u);
        for (mbuf *x : {m[1], m[2]}) {
            EXPECT_EQ(x->m_type, MT_FREED);
            EXPECT_EQ(x->m_data, DEAD);
        }
        // The stamp at the end of the data: old type, trace depth, old data and its trace.
        char *end = m_end(m[1]);
        constexpr size_t STAMP = 4 + 2 * sizeof(void *);
        int16_t type;
        uint16_t depth;
        char *data;
        uint32_t *trace;
        std::memcpy(&type, end - STAMP, 2);
        std::memcpy(&depth, end - STAMP + 2, 2);
        std::memcpy(&data, end - STAMP + 4, sizeof(data));
        std::memcpy(&trace, end - STAMP + 4 + sizeof(data), sizeof(trace));
        EXPECT_EQ(type, MT_CONTROL);
        EXPECT_EQ(depth, 12);
        EXPECT_EQ(data, old_data);
        EXPECT_EQ(reinterpret_cast<char *>(trace), end - STAMP - 12 * 4);

        // Lowering the maximum to 0 releases them all; later frees park and go at once.
        ASSERT_EQ(set_dbg("max_pending", 0), 0);
        EXPECT_EQ(mbufs_in_use(), 0u);
        EXPECT_EQ(m_mbuf_debug.head, nullptr);
        EXPECT_EQ(m_mbuf_debug.tail, nullptr);
        EXPECT_EQ(get_dbg("num_pending"), 0u);
        for (int i = 0; i < 3; i++) {
            m_free(m_getcl(M_WAITOK, MT_DATA, M_PKTHDR));
            EXPECT_EQ(mbufs_in_use(), 0u);
            EXPECT_EQ(clusters_in_use(), 0u);
            EXPECT_EQ(m_mbuf_debug.head, nullptr);
            EXPECT_EQ(m_mbuf_debug.tail, nullptr);
        }

        // Turning the debugging off releases what is parked.
        ASSERT_EQ(set_dbg("max_pending", 10), 0);
        mbuf *c = m_getcl(M_WAITOK, MT_DATA, 0);
        m_free(c);
        m_free(m_get(M_WAITOK, MT_DATA));
        EXPECT_EQ(get_dbg("num_pending"), 2u);
        EXPECT_EQ(clusters_in_use(), 1u); // a parked mbuf keeps its cluster
        ASSERT_EQ(set_dbg("pend_free", 0), 0);
        EXPECT_EQ(get_dbg("num_pending"), 0u);
        EXPECT_EQ(mbufs_in_use(), 0u);
        EXPECT_EQ(clusters_in_use(), 0u);
        EXPECT_EQ(m_mbuf_debug.head, nullptr);
        EXPECT_EQ(m_mbuf_debug.tail, nullptr);
        // And freeing is immediate again.
        m_free(m_get(M_WAITOK, MT_DATA));
        EXPECT_EQ(mbufs_in_use(), 0u);
    });
}

TEST(MbufDebug, TraceDepthAboveThirtyIsRefused)
{
    run([] {
        ktest::console_capture cap;
        EXPECT_EQ(set_dbg("trace_depth", 31), 1);
        EXPECT_EQ(get_dbg("trace_depth"), 12u);
        EXPECT_NE(cap.text.find("MAX allowed trace depth 30\n"), std::string::npos) << cap.text;
        EXPECT_EQ(set_dbg("trace_depth", 30), 0);
        EXPECT_EQ(get_dbg("trace_depth"), 30u);
        EXPECT_EQ(set_dbg("trace_depth", 0xffffffffu), 1);
        EXPECT_EQ(get_dbg("trace_depth"), 30u);

        // The deepest trace leaves the external storage of a parked mbuf intact.
        ASSERT_EQ(set_dbg("pend_free", 1), 0);
        mbuf *m = m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
        m_ext_storage ext = m->m_ext;
        m_free(m);
        EXPECT_EQ(std::memcmp(&m->m_ext, &ext, sizeof(ext)), 0);
        ASSERT_EQ(set_dbg("pend_free", 0), 0);
        EXPECT_EQ(clusters_in_use(), 0u);
    });
}

TEST(MbufDebugDeathTest, FreeingAParkedMbufPanics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run([] {
                     set_dbg("pend_free", 1);
                     mbuf *m = m_get(M_WAITOK, MT_DATA);
                     m_free(m);
                     m_free(m);
                 }),
                 "freeing free mbuf");
}

TEST(MbufPrint, ChainWithMissingBytes)
{
    run([] {
        mbuf *h = m_gethdr(M_WAITOK, MT_DATA);
        mbuf *e = m_get(M_WAITOK, MT_DATA);
        h->m_next = e;
        h->m_len = 3;
        h->m_data[0] = 1;
        h->m_data[1] = 0x22;
        h->m_data[2] = 0x0f;
        h->m_pkthdr.len = 10;
        h->m_flags |= M_EOR;
        ktest::console_capture cap;
        m_print(h, 2);
        // Pointers as the kernel prints them.
        char ph[32], pe[32], pnull[32];
        torva::snprintf(ph, sizeof(ph), "%p", static_cast<void *>(h));
        torva::snprintf(pe, sizeof(pe), "%p", static_cast<void *>(e));
        torva::snprintf(pnull, sizeof(pnull), "%p", static_cast<void *>(nullptr));
        std::string expect = std::string("mbuf: ") + ph + " len: 3, next: " + pe +
                             ", 6<pkthdr,eor>, 01-22\n" + "mbuf: " + pe + " len: 0, next: " +
                             pnull + ", 0\n" + "7 bytes unaccounted for.\n";
        EXPECT_EQ(cap.text, expect);
        m_freem(h);
    });
}

} // namespace
