// Moving data along I/O descriptions in user space, on a booted machine with user pages mapped
// in the TLB: across pages, with single bytes, with a string buffer copying in, and a fault in
// the middle of a multi-segment copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "hw/machine_fixture.h"
#include "sys/sys/sbuf.h"
#include "sys/sys/uio.h"
#include "tests/sys/mips/mips/user_tlb.h"

namespace torva {
namespace {

constexpr int K_EFAULT = 14;
constexpr uint32_t VA_RW = 0x00400000; // two writable pages at 0x100000 and 0x101000
constexpr uint32_t VA_BAD = 0x00402000;

using test::lo;
using test::phys;
using test::PTE_DV;
using test::PTE_INVALID;
using test::uaddr;

test::kernel_cpu cpu0;

void setup()
{
    test::start_with_empty_tlb(cpu0);
    tlb_record rw{0, VA_RW, lo(0x100000, PTE_DV), lo(0x101000, PTE_DV)};
    tlb_record bad{0, VA_BAD, lo(0x102000, PTE_INVALID), lo(0x103000, PTE_INVALID)};
    R4K_TLBWriteIndexed(10, &rw);
    R4K_TLBWriteIndexed(11, &bad);
    std::memset(phys(0x100000), 0, 8192);
}

TEST(UioUser, ReadAndWriteAcrossUserPages)
{
    hwtest::run_on_machine(1, [] {
        setup();
        char src[40];
        for (size_t i = 0; i < sizeof(src); i++) {
            src[i] = static_cast<char>('a' + i % 26);
        }
        iovec segs[] = {{uaddr(VA_RW + 4096 - 10), 30}, {uaddr(VA_RW + 100), 10}};
        uio u{segs, 2, 0, 40, UIO_USERSPACE, UIO_READ, &cpu0.td};
        ASSERT_EQ(uiomove(src, 40, &u), 0);
        EXPECT_EQ(std::memcmp(phys(0x100000 + 4096 - 10), src, 10), 0);
        EXPECT_EQ(std::memcmp(phys(0x101000), src + 10, 20), 0);
        EXPECT_EQ(std::memcmp(phys(0x100000 + 100), src + 30, 10), 0);
        EXPECT_EQ(u.uio_resid, 0);
        EXPECT_EQ(u.uio_offset, 40);

        iovec back[] = {{uaddr(VA_RW + 4096 - 10), 40}};
        uio w{back, 1, 0, 40, UIO_USERSPACE, UIO_WRITE, &cpu0.td};
        char dst[40] = {};
        ASSERT_EQ(uiomove(dst, 40, &w), 0);
        EXPECT_EQ(std::memcmp(dst, src, 30), 0);

        iovec one[] = {{uaddr(VA_RW + 7), 1}};
        uio c{one, 1, 0, 1, UIO_USERSPACE, UIO_READ, &cpu0.td};
        ASSERT_EQ(ureadc('Z', &c), 0);
        EXPECT_EQ(phys(0x100000)[7], 'Z');
    });
}

TEST(UioUser, FaultKeepsTheCountersOfCompletedSegments)
{
    hwtest::run_on_machine(1, [] {
        setup();
        char src[16] = "0123456789abcde";
        iovec segs[] = {{uaddr(VA_RW), 6}, {uaddr(VA_BAD), 6}, {uaddr(VA_RW + 64), 4}};
        uio u{segs, 3, 0, 16, UIO_USERSPACE, UIO_READ, &cpu0.td};
        EXPECT_EQ(uiomove(src, 16, &u), K_EFAULT);
        EXPECT_EQ(std::memcmp(phys(0x100000), src, 6), 0);
        EXPECT_EQ(u.uio_resid, 10);
        EXPECT_EQ(u.uio_offset, 6);
        EXPECT_EQ(u.uio_segs, &segs[1]);
        EXPECT_EQ(segs[1].iov_len, 6u);

        iovec bad[] = {{uaddr(VA_BAD), 1}};
        uio b{bad, 1, 0, 1, UIO_USERSPACE, UIO_READ, &cpu0.td};
        EXPECT_EQ(ureadc('x', &b), K_EFAULT);
    });
}

TEST(UioUser, SegmentArraysComeInFromUserSpace)
{
    hwtest::run_on_machine(1, [] {
        setup();
        // Two big-endian records: {0x00400010, 5}, {0x00400100, 7}.
        const uint8_t recs[] = {0x00, 0x40, 0x00, 0x10, 0, 0, 0, 5,
                                0x00, 0x40, 0x01, 0x00, 0, 0, 0, 7};
        std::memcpy(phys(0x100000 + 0x800), recs, sizeof(recs));
        uio *u = nullptr;
        ASSERT_EQ(copyinuio(uaddr(VA_RW + 0x800), 2, &u), 0);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->uio_resid, 12);
        EXPECT_EQ(u->uio_offset, -1);
        EXPECT_EQ(u->uio_space, UIO_USERSPACE);
        EXPECT_EQ(u->uio_segs[1].iov_base, uaddr(0x00400100));
        EXPECT_EQ(u->uio_segs[1].iov_len, 7u);
        free(u, M_IOV);

        // 2147483647 and 1: too long together; 2147483647 alone is fine.
        const uint8_t big[] = {0, 0x40, 0, 0, 0x7f, 0xff, 0xff, 0xff, 0, 0x40, 0, 0, 0, 0, 0, 1};
        std::memcpy(phys(0x100000 + 0x900), big, sizeof(big));
        EXPECT_EQ(copyinuio(uaddr(VA_RW + 0x900), 2, &u), 22);
        EXPECT_EQ(u, nullptr);
        ASSERT_EQ(copyinuio(uaddr(VA_RW + 0x900), 1, &u), 0);
        EXPECT_EQ(u->uio_resid, 2147483647);
        free(u, M_IOV);
        EXPECT_EQ(copyinuio(uaddr(VA_BAD), 1, &u), K_EFAULT);

        iovec *iov = nullptr;
        ASSERT_EQ(copyiniov(uaddr(VA_RW + 0x800), 2, &iov, 40), 0);
        EXPECT_EQ(iov[0].iov_len, 5u);
        free(iov, M_IOV);
    });
}

TEST(UioUser, StringBuffersCopyIn)
{
    hwtest::run_on_machine(1, [] {
        setup();
        std::memcpy(phys(0x100000 + 0x200), "user text", 10);
        sbuf *s = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
        ASSERT_EQ(sbuf_copyin(s, uaddr(VA_RW + 0x200), 0), 0);
        ASSERT_EQ(sbuf_bcopyin(s, uaddr(VA_RW + 0x200), 4), 0);
        EXPECT_EQ(sbuf_bcopyin(s, uaddr(VA_BAD), 4), -1);
        sbuf_finish(s);
        EXPECT_STREQ(sbuf_data(s), "user textuser");
        sbuf_delete(s);

        // A fixed buffer: the string is cut and the buffer marked overflowed.
        char store[6];
        sbuf f;
        sbuf_new(&f, store, 6, SBUF_FIXEDLEN);
        ASSERT_EQ(sbuf_copyin(&f, uaddr(VA_RW + 0x200), 0), 0);
        EXPECT_EQ(sbuf_overflowed(&f), 1);
        sbuf_finish(&f);
        EXPECT_STREQ(sbuf_data(&f), "user ");
    });
}

} // namespace
} // namespace torva
