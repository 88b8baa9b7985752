// I/O descriptions in kernel space: moving across segments, the buffer mover, single bytes,
// cloning, and the hash table allocators.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "sys/sys/uio.h"

#include "sys/net/test_errno.h"

namespace {

using namespace torva;

TEST(Uio, MovesAcrossSegmentsSkippingEmptyOnes)
{
    char s0[1], s1[5], s2[3];
    iovec segs[] = {{s0, 0}, {s1, 5}, {s2, 3}};
    uio u{segs, 3, 100, 8, UIO_SYSSPACE, UIO_READ, nullptr};
    char src[] = "abcdef";
    ASSERT_EQ(uiomove(src, 6, &u), 0);
    EXPECT_EQ(std::string(s1, 5), "abcde");
    EXPECT_EQ(s2[0], 'f');
    EXPECT_EQ(u.uio_segs, &segs[2]);
    EXPECT_EQ(u.uio_nsegs, 1);
    EXPECT_EQ(segs[2].iov_len, 2u);
    EXPECT_EQ(u.uio_resid, 2);
    EXPECT_EQ(u.uio_offset, 106);
    // Nothing to move.
    EXPECT_EQ(uiomove(src, 0, &u), 0);
    EXPECT_EQ(u.uio_resid, 2);
}

TEST(Uio, WriteDirectionAndNoCopy)
{
    char a[] = "12", b[] = "345";
    iovec segs[] = {{a, 2}, {b, 3}};
    uio u{segs, 2, 0, 5, UIO_SYSSPACE, UIO_WRITE, nullptr};
    char dst[8] = {};
    ASSERT_EQ(uiomove(dst, 8, &u), 0);
    EXPECT_STREQ(dst, "12345");
    EXPECT_EQ(u.uio_resid, 0);

    char c[4] = "xyz";
    iovec s2[] = {{c, 3}};
    uio n{s2, 1, 0, 3, UIO_NOCOPY, UIO_READ, nullptr};
    ASSERT_EQ(uiomove(dst, 3, &n), 0);
    EXPECT_STREQ(c, "xyz");
    EXPECT_EQ(n.uio_resid, 0);
    EXPECT_EQ(n.uio_offset, 3);
}

TEST(Uio, MoveFromBuffer)
{
    char buf[] = "0123456789";
    char out[16] = {};
    iovec segs[] = {{out, 16}};
    uio u{segs, 1, 10, 16, UIO_SYSSPACE, UIO_READ, nullptr};
    EXPECT_EQ(uiomove_frombuf(buf, 10, &u), 0);
    EXPECT_EQ(u.uio_resid, 16);
    u.uio_offset = 4294967296LL;
    EXPECT_EQ(uiomove_frombuf(buf, 10, &u), kerr::INVAL);
    u.uio_offset = -1;
    EXPECT_EQ(uiomove_frombuf(buf, 10, &u), kerr::INVAL);
    u.uio_offset = 7;
    EXPECT_EQ(uiomove_frombuf(buf, 10, &u), 0);
    EXPECT_EQ(std::string(out), "789");
    EXPECT_EQ(u.uio_resid, 13);
}

TEST(Uio, SingleBytesAndClones)
{
    char a[2], b[2];
    iovec segs[] = {{a, 0}, {b, 2}};
    uio u{segs, 2, 0, 2, UIO_SYSSPACE, UIO_READ, nullptr};
    uio *c = cloneuio(&u);
    ASSERT_EQ(ureadc('q', &u), 0);
    EXPECT_EQ(b[0], 'q');
    EXPECT_EQ(u.uio_nsegs, 1);
    EXPECT_EQ(u.uio_resid, 1);
    // The clone kept the description as it was.
    EXPECT_EQ(c->uio_nsegs, 2);
    EXPECT_EQ(c->uio_resid, 2);
    EXPECT_NE(c->uio_segs, segs);
    EXPECT_EQ(c->uio_segs[1].iov_base, static_cast<void *>(b));
    free(c, M_IOV);
    ASSERT_EQ(ureadc('r', &u), 0);
    EXPECT_DEATH(ureadc('s', &u), "ureadc");
}

TEST(Uio, CopyHelpersInKernelSpace)
{
    char dst[8] = {};
    EXPECT_EQ(copyinfrom("abc", dst, 4, UIO_SYSSPACE), 0);
    EXPECT_STREQ(dst, "abc");
    size_t n = 0;
    EXPECT_EQ(copyinstrfrom("hello", dst, 8, &n, UIO_SYSSPACE), 0);
    EXPECT_EQ(n, 6u);
    EXPECT_DEATH(copyinfrom("a", dst, 1, 7), "copyinfrom: bad seg 7");
    EXPECT_DEATH(copyinstrfrom("a", dst, 1, &n, 9), "copyinstrfrom: bad seg 9");
    iovec *iov = reinterpret_cast<iovec *>(1);
    EXPECT_EQ(copyiniov(nullptr, 1025, &iov, 40), 40);
    EXPECT_EQ(iov, nullptr);
    uio *u = reinterpret_cast<uio *>(1);
    EXPECT_EQ(copyinuio(nullptr, 1025, &u), kerr::INVAL);
    EXPECT_EQ(u, nullptr);
}

TEST(Uio, HashTables)
{
    struct {
        int elements;
        unsigned long buckets, primes;
    } cases[] = {{1, 1, 1},    {8, 8, 1},     {15, 8, 13},
                 {16, 16, 13}, {100, 64, 61}, {40000, 32768, 32749}};
    for (auto &c : cases) {
        unsigned long mask = 0, n = 0;
        hash_bucket *t = hashinit(c.elements, M_TEMP, &mask);
        EXPECT_EQ(mask, c.buckets - 1) << c.elements;
        for (unsigned long i = 0; i <= mask; i++) {
            ASSERT_EQ(t[i].lh_first, nullptr);
        }
        hashdestroy(t, M_TEMP, mask);
        hash_bucket *p = phashinit(c.elements, M_TEMP, &n);
        EXPECT_EQ(n, c.primes) << c.elements;
        free(p, M_TEMP);
    }
    EXPECT_DEATH(hashinit(0, M_TEMP, nullptr), "hashinit: bad elements");
    EXPECT_DEATH(phashinit(-1, M_TEMP, nullptr), "phashinit: bad elements");
    unsigned long mask;
    hash_bucket *t = hashinit(4, M_TEMP, &mask);
    t[2].lh_first = t;
    EXPECT_DEATH(hashdestroy(t, M_TEMP, mask), "hashdestroy: hash not empty");
}

} // namespace
