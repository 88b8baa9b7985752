// Scatter/gather lists: physical pieces of kernel ranges (on a booted machine, whose kernel window
// gives the physical addresses), merging, the all-or-nothing append, and clone, join, split and
// slice.
#include <gtest/gtest.h>

#include <cstdint>

#include "hw/machine_fixture.h"
#include "hw/memory.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sglist.h"
#include "sys/sys/uio.h"

namespace torva {
namespace {

constexpr int K_EINVAL = 22;
constexpr int K_EFBIG = 27;
constexpr int K_EDOOFUS = 88;

sglist *phys_list(int cap, std::initializer_list<std::pair<uint64_t, uint32_t>> segs)
{
    sglist *sg = sglist_alloc(cap, M_WAITOK);
    for (auto &[pa, len] : segs) {
        EXPECT_EQ(sglist_append_phys(sg, pa, len), 0);
    }
    return sg;
}

void expect_segs(const sglist *sg, std::initializer_list<std::pair<uint64_t, uint32_t>> segs)
{
    ASSERT_EQ(sg->sg_nseg, segs.size());
    int i = 0;
    for (auto &[pa, len] : segs) {
        EXPECT_EQ(sg->sg_segs[i].ss_paddr, pa) << i;
        EXPECT_EQ(sg->sg_segs[i].ss_len, len) << i;
        i++;
    }
}

TEST(Sglist, PhysicalAppendsMergeAndFailWhole)
{
    sglist *sg = phys_list(2, {{0x1000, 100}, {0x1064, 50}});
    expect_segs(sg, {{0x1000, 150}});
    ASSERT_EQ(sglist_append_phys(sg, 0x8000, 10), 0);
    EXPECT_EQ(sglist_append_phys(sg, 0x9000, 10), K_EFBIG);
    expect_segs(sg, {{0x1000, 150}, {0x8000, 10}});
    EXPECT_EQ(sglist_append_phys(sg, 0x100, 0), 0);
    EXPECT_EQ(sglist_length(sg), 160u);
    sglist *c = sglist_clone(sg, M_WAITOK);
    expect_segs(c, {{0x1000, 150}, {0x8000, 10}});
    EXPECT_EQ(c->sg_maxseg, 2);
    EXPECT_EQ(sglist_clone(nullptr, M_WAITOK), nullptr);
    sglist_free(c);
    sglist_free(sg);
    sglist *none = sglist_alloc(0, M_WAITOK);
    EXPECT_EQ(sglist_append_phys(none, 0x1000, 1), K_EINVAL);
    sglist_free(none);
}

TEST(Sglist, Split)
{
    sglist *sg = phys_list(4, {{0x1000, 100}, {0x9000, 200}});
    sglist *head = nullptr;
    ASSERT_EQ(sglist_split(sg, &head, 150, M_WAITOK), 0);
    expect_segs(head, {{0x1000, 100}, {0x9000, 50}});
    expect_segs(sg, {{0x9032, 150}});
    // A given head must have room and be empty.
    sglist *small = sglist_alloc(0, M_WAITOK);
    EXPECT_EQ(sglist_split(sg, &small, 10, M_WAITOK), K_EFBIG);
    EXPECT_EQ(sglist_split(sg, &head, 10, M_WAITOK), K_EINVAL);
    sglist_free(small);
    // Shared lists cannot be split.
    sg->sg_refs = 2;
    sglist *h2 = nullptr;
    EXPECT_EQ(sglist_split(sg, &h2, 10, M_WAITOK), K_EDOOFUS);
    sg->sg_refs = 1;
    sglist_free(head);
    sglist_free(sg);
    sglist *empty = sglist_alloc(2, M_WAITOK);
    EXPECT_EQ(sglist_split(empty, &h2, 10, M_WAITOK), 0);
    EXPECT_EQ(h2, nullptr);
    sglist_free(empty);
}

TEST(Sglist, JoinMergesTheBoundary)
{
    sglist *a = phys_list(3, {{0x1000, 0x100}});
    sglist *b = phys_list(3, {{0x1100, 0x80}, {0x5000, 8}});
    ASSERT_EQ(sglist_join(a, b), 0);
    expect_segs(a, {{0x1000, 0x180}, {0x5000, 8}});
    EXPECT_EQ(b->sg_nseg, 0);
    EXPECT_EQ(sglist_join(a, b), 0);
    sglist *c = phys_list(3, {{0x7000, 1}, {0x9000, 1}});
    EXPECT_EQ(sglist_join(a, c), K_EFBIG);
    expect_segs(a, {{0x1000, 0x180}, {0x5000, 8}});
    expect_segs(c, {{0x7000, 1}, {0x9000, 1}});
    sglist_free(a);
    sglist_free(b);
    sglist_free(c);
}

TEST(Sglist, Slice)
{
    sglist *sg = phys_list(4, {{0x1000, 100}, {0x9000, 200}});
    sglist *s = nullptr;
    ASSERT_EQ(sglist_slice(sg, &s, 95, 10, M_WAITOK), 0);
    expect_segs(s, {{0x1000 + 95, 5}, {0x9000, 5}});
    expect_segs(sg, {{0x1000, 100}, {0x9000, 200}});
    sglist_free(s);
    s = nullptr;
    ASSERT_EQ(sglist_slice(sg, &s, 110, 20, M_WAITOK), 0);
    expect_segs(s, {{0x9000 + 10, 20}});
    sglist_free(s);
    s = nullptr;
    EXPECT_EQ(sglist_slice(sg, &s, 250, 100, M_WAITOK), K_EINVAL);
    EXPECT_EQ(sglist_slice(sg, &s, 0, 0, M_WAITOK), 0);
    EXPECT_EQ(s, nullptr);
    sglist_free(sg);
}

TEST(Sglist, KernelRangesSplitAtPages)
{
    hwtest::run_on_machine(1, [] {
        // Three pages of the direct segment are physically contiguous.
        auto *direct = static_cast<uint8_t *>(hw::kva_to_host(0x80200000));
        EXPECT_EQ(sglist_count(direct, 3 * 4096), 1);
        EXPECT_EQ(sglist_count(direct, 0), 0);
        // Three kernel-segment pages with the middle one elsewhere.
        hw::kseg_map(0xc0100000, 0x300000, 1);
        hw::kseg_map(0xc0101000, 0x500000, 1);
        hw::kseg_map(0xc0102000, 0x302000, 1);
        auto *mapped = static_cast<uint8_t *>(hw::kva_to_host(0xc0100000));
        EXPECT_EQ(sglist_count(mapped, 3 * 4096), 3);
        EXPECT_EQ(sglist_count(mapped + 100, 4096), 2);
        sglist *sg = sglist_build(mapped + 100, 3 * 4096 - 200, M_WAITOK);
        ASSERT_NE(sg, nullptr);
        expect_segs(sg, {{0x300000 + 100, 4096 - 100}, {0x500000, 4096}, {0x302000, 4096 - 100}});
        sglist_free(sg);
        EXPECT_EQ(sglist_build(mapped, 0, M_WAITOK), nullptr);

        // Adjacent appends make one segment; a failed append leaves the list as it was.
        sglist *two = sglist_alloc(2, M_WAITOK);
        ASSERT_EQ(sglist_append(two, direct, 100), 0);
        ASSERT_EQ(sglist_append(two, direct + 100, 50), 0);
        expect_segs(two, {{0x200000, 150}});
        ASSERT_EQ(sglist_append(two, mapped + 4000, 50), 0);
        expect_segs(two, {{0x200000, 150}, {0x300000 + 4000, 50}});
        EXPECT_EQ(sglist_append(two, mapped + 4050, 100), K_EFBIG);
        expect_segs(two, {{0x200000, 150}, {0x300000 + 4000, 50}});
        sglist_free(two);
        hw::kseg_unmap(0xc0100000, 3);
    });
}

TEST(Sglist, IoDescriptions)
{
    hwtest::run_on_machine(1, [] {
        auto *direct = static_cast<uint8_t *>(hw::kva_to_host(0x80300000));
        iovec segs[] = {{direct, 0}, {direct + 10, 20}, {direct + 30, 40}, {direct + 0x2000, 8}};
        uio u{segs, 4, 0, 50, UIO_SYSSPACE, UIO_READ, nullptr};
        sglist *sg = sglist_alloc(4, M_WAITOK);
        ASSERT_EQ(sglist_append_uio(sg, &u), 0);
        expect_segs(sg, {{0x300000 + 10, 50}});
        EXPECT_EQ(u.uio_resid, 50); // the description is unchanged
        sglist_free(sg);

        // Consuming into a list of one segment stops where the list is full.
        uio c{segs, 4, 0, 68, UIO_SYSSPACE, UIO_READ, nullptr};
        sglist *one = sglist_alloc(1, M_WAITOK);
        ASSERT_EQ(sglist_consume_uio(one, &c, 1000), 0);
        expect_segs(one, {{0x300000 + 10, 60}});
        EXPECT_EQ(c.uio_resid, 8);
        EXPECT_EQ(c.uio_offset, 60);
        EXPECT_EQ(c.uio_segs, &segs[3]);
        EXPECT_EQ(c.uio_nsegs, 1);
        sglist_free(one);
    });
}

TEST(Sglist, MbufChains)
{
    hwtest::run_on_machine(1, [] {
        auto *direct = static_cast<char *>(hw::kva_to_host(0x80400000));
        // Records only: the chain's data lies in the direct segment, an empty and a negative
        // length in between are skipped, adjacent data merges.
        mbuf m[5] = {};
        const struct {
            uint32_t offset;
            int32_t len;
        } layout[] = {{0, 100}, {5000, 0}, {100, 50}, {6000, -4}, {0x3000, 30}};
        for (int i = 0; i < 5; i++) {
            m[i].m_data = direct + layout[i].offset;
            m[i].m_len = layout[i].len;
            m[i].m_next = i < 4 ? &m[i + 1] : nullptr;
        }
        sglist *sg = sglist_alloc(3, M_WAITOK);
        ASSERT_EQ(sglist_append_phys(sg, 0x100000, 8), 0);
        ASSERT_EQ(sglist_append_mbuf(sg, &m[0]), 0);
        expect_segs(sg, {{0x100000, 8}, {0x400000, 150}, {0x403000, 30}});
        sglist_free(sg);

        // A chain that does not fit leaves the list as it was.
        sglist *two = sglist_alloc(2, M_WAITOK);
        ASSERT_EQ(sglist_append_phys(two, 0x100000, 8), 0);
        EXPECT_EQ(sglist_append_mbuf(two, &m[0]), K_EFBIG);
        expect_segs(two, {{0x100000, 8}});
        sglist_free(two);
        sglist *none = sglist_alloc(0, M_WAITOK);
        EXPECT_EQ(sglist_append_mbuf(none, &m[0]), K_EINVAL);
        sglist_free(none);
    });
}

} // namespace
} // namespace torva
