/*
 * 64-bit division and remainder, the helpers the compiler calls for `long long` operands on a
 * 32-bit processor. Quotients round toward zero and a remainder takes the sign of the dividend.
 * A zero divisor traps exactly as the compiler's check of a 32-bit division does (trap code 7).
 * Nothing here may divide 64-bit values with `/` or `%`: that would call these very functions.
 */
typedef unsigned long long uquad;
typedef long long quad;

uquad __udivdi3(uquad a, uquad b);
uquad __umoddi3(uquad a, uquad b);
quad __divdi3(quad a, quad b);
quad __moddi3(quad a, quad b);

static int leading_zeros(uquad x)
{
    unsigned int high = (unsigned int)(x >> 32);

    return high ? __builtin_clz(high) : 32 + __builtin_clz((unsigned int)x);
}

static uquad divide(uquad n, uquad d, uquad *rem)
{
    if (d == 0) {
        __asm__ volatile("teq $zero, $zero, 7");
        *rem = n;
        return 0;
    }
    if ((n >> 32) == 0 && (d >> 32) == 0) {
        /* Both fit in 32 bits: the processor's own divider does it. */
        unsigned int n32 = (unsigned int)n;
        unsigned int d32 = (unsigned int)d;

        *rem = n32 % d32;
        return n32 / d32;
    }
    if (d > n) {
        *rem = n;
        return 0;
    }

    /* Shift and subtract, one quotient bit per step from the divisor's aligned position down. */
    int shift = leading_zeros(d) - leading_zeros(n);
    uquad q = 0;

    d <<= shift;
    for (int i = 0; i <= shift; ++i) {
        q <<= 1;
        if (n >= d) {
            n -= d;
            q |= 1;
        }
        d >>= 1;
    }
    *rem = n;
    return q;
}

static uquad magnitude(quad v)
{
    return v < 0 ? -(uquad)v : (uquad)v;
}

uquad __udivdi3(uquad a, uquad b)
{
    uquad r;

    return divide(a, b, &r);
}

uquad __umoddi3(uquad a, uquad b)
{
    uquad r;

    divide(a, b, &r);
    return r;
}

quad __divdi3(quad a, quad b)
{
    uquad r;
    uquad q = divide(magnitude(a), magnitude(b), &r);

    return (quad)(((a < 0) != (b < 0)) ? -q : q);
}

quad __moddi3(quad a, quad b)
{
    uquad r;

    divide(magnitude(a), magnitude(b), &r);
    return (quad)(a < 0 ? -r : r);
}
