// The software floating-point unit: the edge cases of each operation, then its results and
// exception flags against the host's IEEE-754 arithmetic for many operands in every rounding mode.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "sys/mips/mips/fp.h"

namespace torva {
namespace {

constexpr unsigned FMT_S = 16, FMT_D = 17, FMT_W = 20;
constexpr unsigned ADD = 0, SUB = 1, MUL = 2, DIV = 3, SQRT = 4, ABS = 5, MOV = 6, NEG = 7,
                   ROUND_W = 12, TRUNC_W = 13, CEIL_W = 14, FLOOR_W = 15, CVT_S = 32, CVT_D = 33,
                   CVT_W = 36;
constexpr uint32_t RN = FPC_RN, RZ = FPC_RZ, RP = FPC_RP, RM = FPC_RM;
// Flag bits of the control/status word.
constexpr uint32_t F_I = 0x04, F_U = 0x08, F_O = 0x10, F_Z = 0x20, F_V = 0x40;

// The instruction fd = fs op ft (registers 2, 4 and 6 as operands, 8 as the destination).
uint32_t insn(unsigned fmt, unsigned fn, unsigned fd = 8, unsigned fs = 2, unsigned ft = 4)
{
    return 0x11u << 26 | fmt << 21 | ft << 16 | fs << 11 | fd << 6 | fn;
}

uint32_t bits_of(float v)
{
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

uint64_t bits_of(double v)
{
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
}

void set_d(fp_regs &r, unsigned n, uint64_t v)
{
    r.f[n] = static_cast<uint32_t>(v);
    r.f[n + 1] = static_cast<uint32_t>(v >> 32);
}

uint64_t get_d(const fp_regs &r, unsigned n)
{
    return static_cast<uint64_t>(r.f[n + 1]) << 32 | r.f[n];
}

uint32_t flags(const fp_regs &r)
{
    return r.fcsr & 0x7c;
}

uint32_t causes(const fp_regs &r)
{
    return r.fcsr & FPC_CAUSE_MASK;
}

// One single-precision operation from a clean unit in a rounding mode.
struct single_case {
    const char *what;
    unsigned fn;
    uint32_t mode;
    uint32_t a, b;
    uint32_t result;
    uint32_t flags; // flags raised, equal to the causes
};

TEST(SoftFloat, SingleOperationsAtTheEdges)
{
    constexpr uint32_t ONE = 0x3f800000, ZERO = 0, NEG_ZERO = 0x80000000, INF = 0x7f800000,
                       NEG_INF = 0xff800000, DEFAULT_NAN = 0x7fbfffff, QUIET_NAN = 0x7f812345,
                       SIG_NAN = 0x7fc00001, MAX = 0x7f7fffff, MIN_NORMAL = 0x00800000;
    const single_case cases[] = {
        {"1/0", DIV, RN, ONE, ZERO, INF, F_Z},
        {"-1/0", DIV, RN, ONE | NEG_ZERO, ZERO, NEG_INF, F_Z},
        {"0/0", DIV, RN, ZERO, ZERO, DEFAULT_NAN, F_V},
        {"inf/inf", DIV, RN, INF, NEG_INF, DEFAULT_NAN, F_V},
        {"inf/2", DIV, RN, INF, 0x40000000, INF, 0},
        {"2/-inf", DIV, RN, 0x40000000, NEG_INF, NEG_ZERO, 0},
        {"1/3", DIV, RN, ONE, 0x40400000, 0x3eaaaaab, F_I},
        {"1/3 toward zero", DIV, RZ, ONE, 0x40400000, 0x3eaaaaaa, F_I},
        {"x + -x", ADD, RN, 0x3fc00000, 0xbfc00000, ZERO, 0},
        {"x + -x toward zero", ADD, RZ, 0x3fc00000, 0xbfc00000, ZERO, 0},
        {"x + -x toward +inf", ADD, RP, 0x3fc00000, 0xbfc00000, ZERO, 0},
        {"x + -x toward -inf", ADD, RM, 0x3fc00000, 0xbfc00000, NEG_ZERO, 0},
        {"x - x toward -inf", SUB, RM, 0x3fc00000, 0x3fc00000, NEG_ZERO, 0},
        {"-0 + -0", ADD, RN, NEG_ZERO, NEG_ZERO, NEG_ZERO, 0},
        {"+0 + -0", ADD, RN, ZERO, NEG_ZERO, ZERO, 0},
        {"+0 + -0 toward -inf", ADD, RM, ZERO, NEG_ZERO, NEG_ZERO, 0},
        {"0 - 0 toward -inf", SUB, RM, ZERO, ZERO, NEG_ZERO, 0},
        {"inf - inf", SUB, RN, INF, INF, DEFAULT_NAN, F_V},
        {"inf + -inf", ADD, RN, INF, NEG_INF, DEFAULT_NAN, F_V},
        {"inf + 1", ADD, RN, INF, ONE, INF, 0},
        {"quiet NaN + 1 passes the NaN", ADD, RN, QUIET_NAN, ONE, QUIET_NAN, 0},
        {"1 + quiet NaN", ADD, RN, ONE, QUIET_NAN, QUIET_NAN, 0},
        {"fs's NaN before ft's", MUL, RN, QUIET_NAN, 0x7f800001, QUIET_NAN, 0},
        {"signalling NaN is invalid", ADD, RN, SIG_NAN, ONE, DEFAULT_NAN, F_V},
        {"inf * 0", MUL, RN, INF, ZERO, DEFAULT_NAN, F_V},
        {"-inf * 2", MUL, RN, NEG_INF, 0x40000000, NEG_INF, 0},
        {"-0 * 5", MUL, RN, NEG_ZERO, 0x40a00000, NEG_ZERO, 0},
        {"max * 2 overflows to inf", MUL, RN, MAX, 0x40000000, INF, F_O | F_I},
        {"max * 2 toward zero", MUL, RZ, MAX, 0x40000000, MAX, F_O | F_I},
        {"max * 2 toward -inf", MUL, RM, MAX, 0x40000000, MAX, F_O | F_I},
        {"-max * 2 toward +inf", MUL, RP, MAX | NEG_ZERO, 0x40000000, MAX | NEG_ZERO, F_O | F_I},
        {"-max * 2 toward -inf", MUL, RM, MAX | NEG_ZERO, 0x40000000, NEG_INF, F_O | F_I},
        {"max + a quarter of its last place", ADD, RN, MAX, 0x72800000, MAX, F_I},
        {"exact denormal", DIV, RN, MIN_NORMAL, 0x40000000, 0x00400000, 0},
        {"denormal operands", ADD, RN, 0x00000001, 0x00000001, 0x00000002, 0},
        {"denormal * 2^23", MUL, RN, 0x00000001, 0x4b000000, MIN_NORMAL, 0},
        {"half the smallest denormal", DIV, RN, 0x00000001, 0x40000000, ZERO, F_U | F_I},
        {"three halves of it", MUL, RN, 0x00000001, 0x3fc00000, 0x00000002, F_U | F_I},
        {"half of it toward +inf", DIV, RP, 0x00000001, 0x40000000, 0x00000001, F_U | F_I},
        {"half of it toward zero", DIV, RZ, 0x00000001, 0x40000000, ZERO, F_U | F_I},
        {"far below toward -inf", MUL, RM, 0x80000001, 0x00800000, 0x80000001, F_U | F_I},
        {"far below toward +inf", MUL, RP, 0x80000001, 0x00800000, NEG_ZERO, F_U | F_I},
        {"sqrt 2", SQRT, RN, 0x40000000, 0, 0x3fb504f3, F_I},
        {"sqrt 2 toward +inf", SQRT, RP, 0x40000000, 0, 0x3fb504f4, F_I},
        {"sqrt 4", SQRT, RN, 0x40800000, 0, 0x40000000, 0},
        {"sqrt of a denormal", SQRT, RN, 0x00000002, 0, 0x1a800000, 0},
        {"sqrt -0", SQRT, RN, NEG_ZERO, 0, NEG_ZERO, 0},
        {"sqrt -1", SQRT, RN, ONE | NEG_ZERO, 0, DEFAULT_NAN, F_V},
        {"sqrt inf", SQRT, RN, INF, 0, INF, 0},
        {"abs of a NaN raises nothing", ABS, RN, SIG_NAN | NEG_ZERO, 0, SIG_NAN, 0},
        {"neg of a NaN", NEG, RN, QUIET_NAN, 0, QUIET_NAN | NEG_ZERO, 0},
        {"neg 0", NEG, RN, ZERO, 0, NEG_ZERO, 0},
        {"mov", MOV, RN, SIG_NAN, 0, SIG_NAN, 0},
    };
    for (const single_case &c : cases) {
        fp_regs r{};
        r.fcsr = c.mode;
        r.f[2] = c.a;
        r.f[4] = c.b;
        EXPECT_EQ(fp_execute(r, insn(FMT_S, c.fn)), fp_outcome::done) << c.what;
        EXPECT_EQ(r.f[8], c.result) << c.what;
        EXPECT_EQ(flags(r), c.flags) << c.what;
        EXPECT_EQ(causes(r), c.flags << 10) << c.what;
        EXPECT_EQ(r.fcsr & FPC_ROUNDING_MASK, c.mode) << c.what;
    }
}

TEST(SoftFloat, DoubleDefaultsAndRegisterPairs)
{
    fp_regs r{};
    set_d(r, 2, 0);
    set_d(r, 4, 0);
    ASSERT_EQ(fp_execute(r, insn(FMT_D, DIV)), fp_outcome::done);
    EXPECT_EQ(r.f[9], 0x7ff7ffffu); // the high half in the odd register
    EXPECT_EQ(r.f[8], 0xffffffffu);
    EXPECT_EQ(flags(r), F_V);
    // An odd register number names the same pair.
    set_d(r, 2, bits_of(1.0));
    set_d(r, 4, bits_of(3.0));
    ASSERT_EQ(fp_execute(r, insn(FMT_D, DIV, 10, 3, 5)), fp_outcome::done);
    EXPECT_EQ(get_d(r, 10), bits_of(1.0 / 3.0));
    // The smallest double denormal halved toward -inf stays at -0 only when positive.
    r = fp_regs{};
    r.fcsr = RM;
    set_d(r, 2, 0x8000000000000001ull);
    set_d(r, 4, bits_of(2.0));
    fp_execute(r, insn(FMT_D, DIV));
    EXPECT_EQ(get_d(r, 8), 0x8000000000000001ull);
    EXPECT_EQ(flags(r), F_U | F_I);
}

// Conversions between the formats and to words.
struct convert_case {
    const char *what;
    unsigned fmt, fn;
    uint32_t mode;
    uint64_t in;
    uint64_t out;
    uint32_t flags;
};

TEST(SoftFloat, Conversions)
{
    const uint64_t D_2_31 = bits_of(2147483648.0), D_M2_31 = bits_of(-2147483648.0);
    const convert_case cases[] = {
        {"2^31 to word overflows", FMT_D, CVT_W, RN, D_2_31, 0x7fffffff, F_O | F_V},
        {"-2^31 to word is exact", FMT_D, CVT_W, RN, D_M2_31, 0x80000000, 0},
        {"below -2^31", FMT_D, CVT_W, RN, bits_of(-2147483649.0), 0x80000000, F_O | F_V},
        {"rounds up to 2^31", FMT_D, CVT_W, RN, bits_of(2147483647.5), 0x7fffffff, F_O | F_V},
        {"2^31 - 1", FMT_D, CVT_W, RN, bits_of(2147483647.0), 0x7fffffff, 0},
        {"0.25 nearest", FMT_S, CVT_W, RN, bits_of(0.25f), 0, F_I},
        {"0.25 toward zero", FMT_S, CVT_W, RZ, bits_of(0.25f), 0, F_I},
        {"0.25 toward +inf", FMT_S, CVT_W, RP, bits_of(0.25f), 1, F_I},
        {"-0.25 toward -inf", FMT_S, CVT_W, RM, bits_of(-0.25f), 0xffffffff, F_I},
        {"2.5 nearest is even", FMT_S, CVT_W, RN, bits_of(2.5f), 2, F_I},
        {"3.5 nearest is even", FMT_S, CVT_W, RN, bits_of(3.5f), 4, F_I},
        {"a tiny denormal toward +inf", FMT_S, CVT_W, RP, 0x00000001, 1, F_I},
        {"-0", FMT_S, CVT_W, RM, 0x80000000, 0, 0},
        {"NaN to word", FMT_S, CVT_W, RN, 0x7fbfffff, 0x7fffffff, F_V},
        {"-inf to word", FMT_D, CVT_W, RN, bits_of(-static_cast<double>(INFINITY)), 0x80000000, F_V},
        {"round -2.5 whatever the mode", FMT_D, ROUND_W, RP, bits_of(-2.5), 0xfffffffe, F_I},
        {"trunc -2.7", FMT_D, TRUNC_W, RN, bits_of(-2.7), 0xfffffffe, F_I},
        {"ceil 2.1", FMT_S, CEIL_W, RZ, bits_of(2.1f), 3, F_I},
        {"floor -2.1", FMT_S, FLOOR_W, RP, bits_of(-2.1f), 0xfffffffd, F_I},
        {"word to single rounds", FMT_W, CVT_S, RN, 0x01000001, bits_of(16777216.0f), F_I},
        {"word to single toward +inf", FMT_W, CVT_S, RP, 0x01000001, bits_of(16777218.0f), F_I},
        {"most negative word to single", FMT_W, CVT_S, RN, 0x80000000, bits_of(-2147483648.0f),
         0},
        {"word to double", FMT_W, CVT_D, RN, 0xffffffff, bits_of(-1.0), 0},
        {"single denormal to double", FMT_S, CVT_D, RN, 0x00000001, bits_of(0x1p-149), 0},
        {"double to single rounds", FMT_D, CVT_S, RN, bits_of(1.0 / 3.0), bits_of(1.0f / 3.0f),
         F_I},
        {"double to single overflows", FMT_D, CVT_S, RN, bits_of(1e39), 0x7f800000, F_O | F_I},
        {"double to single underflows", FMT_D, CVT_S, RN, bits_of(1e-46), 0, F_U | F_I},
        {"double to a single denormal", FMT_D, CVT_S, RN, bits_of(0x1p-140), 0x00000200, 0},
        {"a quiet NaN keeps its top fraction bits", FMT_D, CVT_S, RN, 0x7ff1234500000000ull,
         0x7f891a28, 0},
        {"and back", FMT_S, CVT_D, RN, 0x7f891a28, 0x7ff1234500000000ull, 0},
        {"a signalling NaN is invalid", FMT_S, CVT_D, RN, 0x7fc00000, 0x7ff7ffffffffffffull,
         F_V},
    };
    for (const convert_case &c : cases) {
        fp_regs r{};
        r.fcsr = c.mode;
        if (c.fmt == FMT_D) {
            set_d(r, 2, c.in);
        } else {
            r.f[2] = static_cast<uint32_t>(c.in);
        }
        EXPECT_EQ(fp_execute(r, insn(c.fmt, c.fn, 8, 2, 0)), fp_outcome::done) << c.what;
        uint64_t out = c.fn == CVT_D ? get_d(r, 8) : r.f[8];
        EXPECT_EQ(out, c.out) << c.what;
        EXPECT_EQ(flags(r), c.flags) << c.what;
        EXPECT_EQ(causes(r), c.flags << 10) << c.what;
    }
}

TEST(SoftFloat, ComparesSetTheirConditionBit)
{
    const uint32_t NAN_S = 0x7f812345, ONE = 0x3f800000, TWO = 0x40000000;
    for (unsigned fn = 48; fn < 64; fn++) {
        // A NaN with itself: unordered, so the condition holds exactly for the functions that
        // include unordered (bit 0); the signalling half (bit 3) raises invalid.
        fp_regs r{};
        r.fcsr = FPC_COND * ((fn & 1) == 0); // stale the other way
        r.f[2] = r.f[4] = NAN_S;
        EXPECT_EQ(fp_execute(r, insn(FMT_S, fn, 0)), fp_outcome::done);
        EXPECT_EQ((r.fcsr & FPC_COND) != 0, (fn & 1) != 0) << fn;
        EXPECT_EQ(flags(r), (fn & 8) != 0 ? F_V : 0u) << fn;
        // Ordered relations.
        struct {
            uint32_t a, b;
            unsigned rel;
        } const pairs[] = {{ONE, TWO, 4}, {TWO, ONE, 0}, {ONE, ONE, 2}, {0x80000000, 0, 2},
                           {TWO | 0x80000000, ONE, 4}, {0xff800000, TWO | 0x80000000, 4}};
        for (const auto &p : pairs) {
            r = fp_regs{};
            r.f[2] = p.a;
            r.f[4] = p.b;
            fp_execute(r, insn(FMT_S, fn, 0));
            EXPECT_EQ((r.fcsr & FPC_COND) != 0, (p.rel & fn) != 0) << fn << " " << p.a;
            EXPECT_EQ(flags(r), 0u);
        }
    }
    // A condition code other than 0 has its own bit.
    fp_regs r{};
    r.f[2] = r.f[4] = ONE;
    fp_execute(r, insn(FMT_S, 50, 3 << 2)); // c.eq.s $fcc3
    EXPECT_EQ(r.fcsr, 1u << 27);
}

TEST(SoftFloat, EnabledExceptionsTrapWithTheScaledResult)
{
    const uint32_t ENABLE_O = 0x200, ENABLE_U = 0x100, ENABLE_I = 0x80, ENABLE_V = 0x800,
                   ENABLE_Z = 0x400;
    fp_regs r{};
    r.fcsr = ENABLE_O;
    r.f[2] = 0x7f7fffff;
    r.f[4] = 0x40000000;
    EXPECT_EQ(fp_execute(r, insn(FMT_S, MUL)), fp_outcome::trap);
    EXPECT_EQ(r.f[8], 0x7f7fffffu - (192u << 23) + (1u << 23)); // 2^128 - 2^104, exponent - 192
    EXPECT_EQ(causes(r), 0x4000u);
    r = fp_regs{};
    r.fcsr = ENABLE_U;
    r.f[2] = 0x00800000;
    r.f[4] = 0x40000000;
    EXPECT_EQ(fp_execute(r, insn(FMT_S, DIV)), fp_outcome::trap);
    EXPECT_EQ(r.f[8], 192u << 23); // 2^-127 with 192 added to its biased exponent
    EXPECT_EQ(r.fcsr & 0x3f07c, 0x2008u);
    // Inexact enabled: a rounded result traps; an exact one does not.
    r = fp_regs{};
    r.fcsr = ENABLE_I;
    r.f[2] = 0x3f800000;
    r.f[4] = 0x40400000;
    EXPECT_EQ(fp_execute(r, insn(FMT_S, DIV)), fp_outcome::trap);
    r.f[4] = 0x40000000;
    EXPECT_EQ(fp_execute(r, insn(FMT_S, DIV)), fp_outcome::done);
    EXPECT_EQ(flags(r), F_I); // still the flag of the earlier one
    EXPECT_EQ(causes(r), 0u);
    // Divide-by-zero and invalid.
    r = fp_regs{};
    r.fcsr = ENABLE_Z;
    r.f[2] = 0x3f800000;
    EXPECT_EQ(fp_execute(r, insn(FMT_S, DIV)), fp_outcome::trap);
    r.fcsr = ENABLE_V;
    r.f[2] = 0;
    EXPECT_EQ(fp_execute(r, insn(FMT_S, DIV)), fp_outcome::trap);
    // A word conversion that overflows traps when overflow or inexact is enabled, without the
    // invalid path.
    for (uint32_t enable : {ENABLE_O, ENABLE_I}) {
        r = fp_regs{};
        r.fcsr = enable;
        set_d(r, 2, bits_of(3e9));
        EXPECT_EQ(fp_execute(r, insn(FMT_D, CVT_W, 8, 2, 0)), fp_outcome::trap);
        EXPECT_EQ(flags(r), F_O);
    }
    r = fp_regs{};
    r.fcsr = ENABLE_V;
    set_d(r, 2, bits_of(3e9));
    EXPECT_EQ(fp_execute(r, insn(FMT_D, CVT_W, 8, 2, 0)), fp_outcome::trap);
    EXPECT_EQ(flags(r), F_O | F_V);
}

TEST(SoftFloat, InstructionsTheUnitDoesNotKnowAreIllegal)
{
    const uint32_t illegal[] = {
        insn(FMT_W, ADD),         // arithmetic on words
        insn(FMT_S, CVT_S),       // to its own format
        insn(FMT_D, CVT_D),
        insn(FMT_W, CVT_W),
        insn(21, CVT_S),          // long format
        insn(22, ADD),            // paired single
        insn(FMT_S, 21),          // recip
        insn(FMT_S, 37),          // cvt.l
        insn(FMT_W, 50),          // compare of words
        insn(0, 0),               // mfc1 is no arithmetic
        0x00000000,               // not coprocessor 1
    };
    for (uint32_t i : illegal) {
        fp_regs r{};
        r.f[2] = 0x3f800000;
        EXPECT_EQ(fp_execute(r, i), fp_outcome::illegal) << std::hex << i;
        EXPECT_EQ(r.f[8], 0u);
    }
}

// The host's arithmetic in the unit's rounding mode, with its exception flags.
int host_mode(uint32_t mode)
{
    static const int modes[] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};
    return modes[mode];
}

uint32_t host_flags()
{
    int x = std::fetestexcept(FE_ALL_EXCEPT);
    return ((x & FE_INEXACT) != 0 ? F_I : 0) | ((x & FE_UNDERFLOW) != 0 ? F_U : 0) |
           ((x & FE_OVERFLOW) != 0 ? F_O : 0) | ((x & FE_DIVBYZERO) != 0 ? F_Z : 0) |
           ((x & FE_INVALID) != 0 ? F_V : 0);
}

template <typename T> T host_op(unsigned fn, T a, T b)
{
    volatile T x = a, y = b;
    switch (fn) {
    case ADD:
        return x + y;
    case SUB:
        return x - y;
    case MUL:
        return x * y;
    case DIV:
        return x / y;
    default:
        return std::sqrt(static_cast<T>(x));
    }
}

// Operands that meet often: nearby exponents, the extremes of the range, denormals, zeros and
// infinities, with random fractions.
template <typename T, typename B> B random_operand(std::mt19937_64 &rng, int frac_bits, int exp_max)
{
    uint64_t frac = rng() & ((uint64_t{1} << frac_bits) - 1);
    uint64_t e;
    switch (rng() % 8) {
    case 0:
        e = 0; // denormals and zero
        frac >>= rng() % frac_bits;
        break;
    case 1:
        e = static_cast<uint64_t>(exp_max - 1 - static_cast<int>(rng() % 3));
        break;
    case 2:
        e = 1 + rng() % 3;
        break;
    case 3:
        e = static_cast<uint64_t>(exp_max); // infinity only (no NaNs: the host's differ)
        frac = 0;
        break;
    default:
        e = static_cast<uint64_t>(exp_max / 2 - 30 + static_cast<int>(rng() % 60));
        break;
    }
    uint64_t sign = rng() & 1;
    return static_cast<B>(sign << (sizeof(B) * 8 - 1) | e << frac_bits | frac);
}

TEST(SoftFloat, AgreesWithTheHostOnFiniteAndInfiniteOperands)
{
    std::mt19937_64 rng(20261217);
    const unsigned ops[] = {ADD, SUB, MUL, DIV, SQRT};
    int saved = std::fegetround();
    for (uint32_t mode : {RN, RZ, RP, RM}) {
        for (unsigned fn : ops) {
            for (int i = 0; i < 4000; i++) {
                // Single.
                {
                    uint32_t a = random_operand<float, uint32_t>(rng, 23, 255);
                    uint32_t b = random_operand<float, uint32_t>(rng, 23, 255);
                    float fa, fb;
                    std::memcpy(&fa, &a, 4);
                    std::memcpy(&fb, &b, 4);
                    std::fesetround(host_mode(mode));
                    std::feclearexcept(FE_ALL_EXCEPT);
                    volatile float want = host_op(fn, fa, fb);
                    uint32_t want_flags = host_flags();
                    std::fesetround(saved);
                    fp_regs r{};
                    r.fcsr = mode;
                    r.f[2] = a;
                    r.f[4] = b;
                    fp_execute(r, insn(FMT_S, fn));
                    if (std::isnan(want)) {
                        EXPECT_EQ(r.f[8], 0x7fbfffffu) << fn << " " << a << " " << b;
                    } else {
                        EXPECT_EQ(r.f[8], bits_of(want))
                            << "mode " << mode << " fn " << fn << " " << std::hex << a << " " << b;
                    }
                    // The host notes tininess after rounding; the unit before it: they differ
                    // only for results that round to the smallest normal.
                    uint32_t mask = (r.f[8] & 0x7fffffff) == 0x00800000 ? ~F_U : ~0u;
                    EXPECT_EQ(flags(r) & mask, want_flags & mask)
                        << "mode " << mode << " fn " << fn << " " << std::hex << a << " " << b;
                }
                // Double.
                {
                    uint64_t a = random_operand<double, uint64_t>(rng, 52, 2047);
                    uint64_t b = random_operand<double, uint64_t>(rng, 52, 2047);
                    double da, db;
                    std::memcpy(&da, &a, 8);
                    std::memcpy(&db, &b, 8);
                    std::fesetround(host_mode(mode));
                    std::feclearexcept(FE_ALL_EXCEPT);
                    volatile double want = host_op(fn, da, db);
                    uint32_t want_flags = host_flags();
                    std::fesetround(saved);
                    fp_regs r{};
                    r.fcsr = mode;
                    set_d(r, 2, a);
                    set_d(r, 4, b);
                    fp_execute(r, insn(FMT_D, fn));
                    uint64_t got = get_d(r, 8);
                    if (std::isnan(want)) {
                        EXPECT_EQ(got, 0x7ff7ffffffffffffull);
                    } else {
                        EXPECT_EQ(got, bits_of(want))
                            << "mode " << mode << " fn " << fn << " " << std::hex << a << " " << b;
                    }
                    uint32_t mask =
                        (got & 0x7fffffffffffffffull) == 0x0010000000000000ull ? ~F_U : ~0u;
                    EXPECT_EQ(flags(r) & mask, want_flags & mask)
                        << "mode " << mode << " fn " << fn << " " << std::hex << a << " " << b;
                }
            }
        }
    }
}

TEST(SoftFloat, ConversionsAgreeWithTheHost)
{
    std::mt19937_64 rng(17122026);
    int saved = std::fegetround();
    for (uint32_t mode : {RN, RZ, RP, RM}) {
        for (int i = 0; i < 20000; i++) {
            uint64_t a = random_operand<double, uint64_t>(rng, 52, 2047);
            double da;
            std::memcpy(&da, &a, 8);
            std::fesetround(host_mode(mode));
            std::feclearexcept(FE_ALL_EXCEPT);
            volatile double vd = da;
            volatile float want = static_cast<float>(vd);
            uint32_t want_flags = host_flags();
            std::fesetround(saved);
            fp_regs r{};
            r.fcsr = mode;
            set_d(r, 2, a);
            fp_execute(r, insn(FMT_D, CVT_S, 8, 2, 0));
            EXPECT_EQ(r.f[8], bits_of(want)) << mode << " " << std::hex << a;
            uint32_t mask = (r.f[8] & 0x7fffffff) == 0x00800000 ? ~F_U : ~0u;
            EXPECT_EQ(flags(r) & mask, want_flags & mask) << mode << " " << std::hex << a;

            // To a word, for values in range (out of range the unit reports overflow too).
            auto w = static_cast<int32_t>(rng());
            double in = static_cast<double>(w) + static_cast<double>(rng() % 1000) / 1000.0 - 0.5;
            if (in >= -2147483648.0 && in < 2147483647.0) {
                std::fesetround(host_mode(mode));
                std::feclearexcept(FE_ALL_EXCEPT);
                volatile double vin = in;
                volatile long long want_w = std::llrint(vin);
                uint32_t wflags = host_flags();
                std::fesetround(saved);
                if (want_w >= INT32_MIN && want_w <= INT32_MAX) {
                    r = fp_regs{};
                    r.fcsr = mode;
                    set_d(r, 2, bits_of(in));
                    fp_execute(r, insn(FMT_D, CVT_W, 8, 2, 0));
                    EXPECT_EQ(static_cast<int32_t>(r.f[8]), want_w) << mode << " " << in;
                    EXPECT_EQ(flags(r), wflags) << mode << " " << in;
                }
            }
        }
    }
}

} // namespace
} // namespace torva
