// String buffers: fixed and growing buffers, the sticky overflow, formatting, trimming and the
// buffer built from an I/O description.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "sys/sys/sbuf.h"
#include "sys/sys/uio.h"

namespace {

using namespace torva;

std::string text(sbuf *s)
{
    return std::string(sbuf_data(s), static_cast<size_t>(s->s_len));
}

TEST(Sbuf, FixedBufferOverflowIsSticky)
{
    char store[8];
    sbuf sb;
    ASSERT_EQ(sbuf_new(&sb, store, 8, SBUF_FIXEDLEN), &sb);
    for (char c = 'a'; c < 'a' + 7; c++) {
        ASSERT_EQ(sbuf_putc(&sb, c), 0);
    }
    EXPECT_EQ(sbuf_putc(&sb, 'h'), -1);
    EXPECT_EQ(sbuf_overflowed(&sb), 1);
    EXPECT_EQ(sbuf_len(&sb), -1);
    EXPECT_EQ(sbuf_cat(&sb, "x"), -1);
    EXPECT_EQ(sbuf_printf(&sb, "%d", 1), -1);
    EXPECT_EQ(sbuf_trim(&sb), -1);
    sbuf_finish(&sb);
    EXPECT_EQ(sbuf_overflowed(&sb), 0);
    EXPECT_EQ(sbuf_done(&sb), 1);
    EXPECT_STREQ(sbuf_data(&sb), "abcdefg");
    EXPECT_EQ(sbuf_len(&sb), 7);
    sbuf_clear(&sb);
    EXPECT_EQ(sbuf_cat(&sb, "ok"), 0);
    sbuf_delete(&sb);
}

TEST(Sbuf, GrowthRule)
{
    struct {
        int need, size;
    } cases[] = {{0, 16},      {16, 16},     {17, 32},     {4096, 4096},
                 {4097, 8192}, {5000, 8192}, {8193, 12288}};
    for (auto &c : cases) {
        EXPECT_EQ(sbuf_extendsize(c.need), c.size) << c.need;
    }
    sbuf *s = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->s_size, 16);
    for (int i = 0; i < 15; i++) {
        ASSERT_EQ(sbuf_putc(s, 'x'), 0);
    }
    EXPECT_EQ(s->s_size, 16);
    ASSERT_EQ(sbuf_putc(s, 'y'), 0);
    EXPECT_EQ(s->s_size, 32);
    std::string big(5000 - 16, 'z');
    ASSERT_EQ(sbuf_cat(s, big.c_str()), 0);
    EXPECT_EQ(s->s_size, 8192);
    EXPECT_EQ(sbuf_len(s), 5000);
    sbuf_delete(s);
}

TEST(Sbuf, CallerStorageIsAbandonedWhenGrowing)
{
    char store[4];
    sbuf sb;
    sbuf_new(&sb, store, 4, SBUF_AUTOEXTEND);
    ASSERT_EQ(sbuf_cat(&sb, "hello, world"), 0);
    EXPECT_NE(sbuf_data(&sb), store);
    EXPECT_TRUE(sb.s_flags & SBUF_DYNAMIC);
    sbuf_finish(&sb);
    EXPECT_STREQ(sbuf_data(&sb), "hello, world");
    sbuf_delete(&sb);
}

TEST(Sbuf, PrintfFillingTheBufferMarksOverflow)
{
    char store[6];
    sbuf sb;
    sbuf_new(&sb, store, 6, SBUF_FIXEDLEN);
    EXPECT_EQ(sbuf_printf(&sb, "%d", 12345), -1); // five characters: exactly full
    EXPECT_EQ(sbuf_overflowed(&sb), 1);
    sbuf_finish(&sb);
    EXPECT_STREQ(sbuf_data(&sb), "12345");

    sbuf_new(&sb, store, 6, SBUF_FIXEDLEN);
    EXPECT_EQ(sbuf_printf(&sb, "%s-%x", "ab", 255u), -1); // cut to five
    sbuf_finish(&sb);
    EXPECT_STREQ(sbuf_data(&sb), "ab-ff");

    sbuf_new(&sb, store, 6, SBUF_FIXEDLEN);
    EXPECT_EQ(sbuf_printf(&sb, "%s", "abcdefghij"), -1);
    EXPECT_EQ(sb.s_len, 5);
    sbuf_finish(&sb);
    EXPECT_STREQ(sbuf_data(&sb), "abcde");

    sbuf *g = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(sbuf_printf(g, "%d,", i), 0);
    }
    sbuf_finish(g);
    std::string want;
    for (int i = 0; i < 300; i++) {
        want += std::to_string(i) + ",";
    }
    EXPECT_EQ(sbuf_data(g), want);
    sbuf_delete(g);
}

TEST(Sbuf, NulCharactersAndCopies)
{
    sbuf *s = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
    EXPECT_EQ(sbuf_putc(s, '\0'), 0);
    EXPECT_EQ(sbuf_len(s), 0);
    ASSERT_EQ(sbuf_bcat(s, "a\0b", 3), 0);
    EXPECT_EQ(text(s), std::string("a\0b", 3));
    ASSERT_EQ(sbuf_cpy(s, "xyz"), 0);
    EXPECT_EQ(text(s), "xyz");
    ASSERT_EQ(sbuf_bcpy(s, "12", 2), 0);
    EXPECT_EQ(text(s), "12");
    EXPECT_EQ(sbuf_setpos(s, 3), -1);
    EXPECT_EQ(sbuf_setpos(s, -1), -1);
    EXPECT_EQ(sbuf_setpos(s, 1), 0);
    EXPECT_EQ(text(s), "1");
    sbuf_delete(s);
}

TEST(Sbuf, TrimRemovesTrailingWhiteSpace)
{
    sbuf *s = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
    sbuf_cat(s, "ab \t\n\v\f\r");
    ASSERT_EQ(sbuf_trim(s), 0);
    sbuf_finish(s);
    EXPECT_STREQ(sbuf_data(s), "ab");
    sbuf_delete(s);
}

TEST(Sbuf, FromAnIoDescription)
{
    char a[] = "hello ", b[] = "world";
    iovec segs[] = {{a, 6}, {b, 5}};
    uio u{segs, 2, 0, 11, UIO_SYSSPACE, UIO_WRITE, nullptr};
    int error = -1;
    sbuf *s = sbuf_uionew(nullptr, &u, &error);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(sbuf_len(s), 11);
    sbuf_finish(s);
    EXPECT_STREQ(sbuf_data(s), "hello world");
    EXPECT_EQ(u.uio_resid, 0);
    sbuf_delete(s);
}

} // namespace
