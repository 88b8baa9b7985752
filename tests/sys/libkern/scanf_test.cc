// String scanning, checked against the host C library's sscanf on the same inputs and formats.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "sys/libkern/scanf.h"

namespace {

struct two_ints_case {
    const char *input;
    const char *format;
};

TEST(Scanf, NumbersAndLiteralsAgreeWithTheHost)
{
    const two_ints_case cases[] = {
        {"FSID:12:-7", "FSID:%d:%d"}, {"FSID:12", "FSID:%d:%d"},   {"FSID:x:1", "FSID:%d:%d"},
        {"", "FSID:%d:%d"},           {"  42 17", "%d %d"},        {"ff 10", "%x %u"},
        {"123456", "%3d%d"},          {"7%8", "%d%%%d"},           {"+5 -0", "%d%d"},
        {"12abc", "%d%d"},
    };
    for (const auto &c : cases) {
        int32_t a = 0, b = 0;
        int ka = 0, kb = 0;
        int want = std::sscanf(c.input, c.format, &ka, &kb);
        int got = torva::sscanf(c.input, c.format, &a, &b);
        EXPECT_EQ(got, want) << c.input << " / " << c.format;
        if (want >= 1) {
            EXPECT_EQ(a, ka) << c.input;
        }
        if (want >= 2) {
            EXPECT_EQ(b, kb) << c.input;
        }
    }
}

TEST(Scanf, SetsAndStringsAgreeWithTheHost)
{
    const char *inputs[] = {
        "ufs:/dev/da0a", "ufs",          ":/dev/md0",        "Ufs:/dev/x",
        "cd9660:/dev/md0 trailing",      "abcdefghijklmnopqrstuvwxyz:/d", "memfs:",
    };
    for (const char *in : inputs) {
        char type[16] = {}, dev[88] = {};
        char ktype[16] = {}, kdev[88] = {};
        int want = std::sscanf(in, "%15[a-z0-9]:%87s", ktype, kdev);
        int got = torva::sscanf(in, "%15[a-z0-9]:%87s", type, dev);
        EXPECT_EQ(got, want) << in;
        if (want >= 1) {
            EXPECT_STREQ(type, ktype) << in;
        }
        if (want >= 2) {
            EXPECT_STREQ(dev, kdev) << in;
        }
    }
}

TEST(Scanf, ComplementSetsCharactersCountsAndSuppression)
{
    char word[8] = {}, kword[8] = {};
    char ch[3] = {}, kch[3] = {};
    int32_t n = 0;
    int kn = 0;
    int want = std::sscanf("key=va lue", "%*[^=]=%7[^ ]%n %2c", kword, &kn, kch);
    int got = torva::sscanf("key=va lue", "%*[^=]=%7[^ ]%n %2c", word, &n, ch);
    EXPECT_EQ(got, want);
    EXPECT_STREQ(word, kword);
    EXPECT_EQ(n, kn);
    EXPECT_EQ(std::memcmp(ch, kch, 2), 0);
}

} // namespace
