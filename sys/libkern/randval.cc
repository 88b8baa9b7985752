// Random values of a width or below a bound.
#include "sys/libkern/randval.h"

namespace torva {

constinit uint32_t randseed = 1;

namespace {

uint32_t advance()
{
    randseed = randseed * 797259821u + 1u;
    return randseed;
}

} // namespace

uint32_t random()
{
    return advance() >> 1;
}

void srandom(uint32_t seed)
{
    randseed = seed;
}

uint32_t randlog2(int n)
{
    uint32_t s = advance();
    if (n < 1)
        return 0;
    if (n >= 32)
        return s;
    return s >> (32 - n);
}

uint32_t randval(uint32_t bound)
{
    uint32_t s = advance();
    uint32_t sh = s >> 16, sl = s & 0xffff;
    uint32_t bh = bound >> 16, bl = bound & 0xffff;
    // The high half of s * bound in 16-bit halves, carries dropped.
    uint32_t t = ((sl * bl) >> 16) + sh * bl;
    if (bh == 0)
        return t >> 16;
    return sh * bh + ((t + sl * bh) >> 16);
}

} // namespace torva
