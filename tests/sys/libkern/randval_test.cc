// Random values: the generator's recurrence, the widths and the bounds.
#include <gtest/gtest.h>

#include <cstdint>

#include "sys/libkern/randval.h"

namespace {

using namespace torva;

uint32_t next(uint32_t s)
{
    return s * 0x2f85382du + 1u;
}

TEST(Randval, WidthsFollowTheSeed)
{
    randseed = 12345;
    uint32_t s = next(12345);
    EXPECT_EQ(randlog2(0), 0u); // the seed still advances
    EXPECT_EQ(randseed, s);
    s = next(s);
    EXPECT_EQ(randlog2(40), s);
    s = next(s);
    EXPECT_EQ(randlog2(32), s);
    s = next(s);
    EXPECT_EQ(randlog2(7), s >> 25);
    s = next(s);
    EXPECT_EQ(randlog2(-3), 0u);
    EXPECT_EQ(randseed, s);
}

TEST(Randval, RandomSharesTheSequenceAndSrandomRestartsIt)
{
    torva::srandom(7);
    uint32_t s = next(7);
    EXPECT_EQ(torva::random(), s >> 1);
    EXPECT_EQ(randlog2(32), next(s)) << "random() advanced the shared seed";
    torva::srandom(7);
    EXPECT_EQ(torva::random(), s >> 1);
}

TEST(Randval, BoundedValues)
{
    randseed = 99;
    for (int i = 0; i < 1000; i++) {
        EXPECT_EQ(randval(1), 0u);
    }
    for (uint32_t b : {2u, 10u, 1000u, 65535u}) {
        for (int i = 0; i < 2000; i++) {
            uint32_t s = next(randseed);
            uint32_t v = randval(b);
            ASSERT_EQ(v, static_cast<uint32_t>((uint64_t{s} * b) >> 32));
        }
    }
    for (uint32_t b : {65536u, 100000u, 0x7fffffffu, 0xffffffffu}) {
        for (int i = 0; i < 2000; i++) {
            uint32_t s = next(randseed);
            uint32_t v = randval(b);
            uint64_t exact = (uint64_t{s} * b) >> 32;
            // 32-bit halves that drop their carries: never above the exact value, always below b.
            ASSERT_LT(v, b);
            ASSERT_LE(v, exact);
        }
    }
}

} // namespace
