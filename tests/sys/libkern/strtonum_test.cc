// Text to numbers: bases picked from the text, where reading stops, signs and the limits.
#include <gtest/gtest.h>

#include <cstdint>

#include "sys/libkern/strtonum.h"

namespace {

using namespace torva;

TEST(Strtoq, BasesSignsAndEnds)
{
    struct q_case {
        const char *text;
        int base;
        int64_t value;
        int used; // characters consumed
    };
    for (q_case c : {q_case{"123", 0, 123, 3},
                     {"0x1f", 0, 31, 4},
                     {"0X1F", 16, 31, 4},
                     {"1f", 16, 31, 2},
                     {"017", 0, 15, 3},
                     {"018", 0, 1, 2}, // 8 is no octal digit
                     {"0", 0, 0, 1},
                     {"0x", 0, 0, 1}, // no hexadecimal digit: the "0" alone
                     {"0xg", 0, 0, 1},
                     {"  -42z", 10, -42, 5},
                     {"+7", 0, 7, 2},
                     {"-", 0, 0, 0},
                     {"", 0, 0, 0},
                     {"k", 0, 0, 0},
                     {"zz", 36, 35 * 36 + 35, 2},
                     {"12", 1, 0, 0}, // no such base
                     {"9223372036854775807", 0, INT64_MAX, 19},
                     {"9223372036854775808", 0, INT64_MAX, 19},
                     {"-9223372036854775808", 0, INT64_MIN, 20},
                     {"-99999999999999999999", 0, INT64_MIN, 21},
                     {"0xffffffffffffffffff", 0, INT64_MAX, 20}}) {
        char *end = nullptr;
        EXPECT_EQ(torva::strtoq(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(end - c.text, c.used) << c.text;
    }
    EXPECT_EQ(torva::strtoq("55", nullptr, 0), 55);
}

TEST(Strtoul, TargetWidth)
{
    struct ul_case {
        const char *text;
        int base;
        uint32_t value;
        int used;
    };
    for (ul_case c : {ul_case{"4294967295", 10, 4294967295u, 10},
                      {"4294967296", 10, 4294967295u, 10},
                      {"99999999999999999999", 10, 4294967295u, 20},
                      {"-1", 10, 4294967295u, 2},
                      {"1048576kb", 10, 1048576u, 7},
                      {"0x100000", 10, 0, 1},
                      {"0x100000", 0, 0x100000u, 8},
                      {"x", 10, 0, 0}}) {
        char *end = nullptr;
        EXPECT_EQ(torva::strtoul(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(end - c.text, c.used) << c.text;
    }
}

} // namespace
