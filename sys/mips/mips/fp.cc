// The floating-point exception handler and the software IEEE-754 unit.
//
// Operands are unpacked into sign, unbiased exponent and a significand whose leading one sits at
// bit 62 (a denormal is normalised on the way in), so every operation works on one form with at
// least ten bits below the result's last place; whatever falls below bit 0 is kept as a sticky
// bit. Results are rounded and packed by one routine that knows the format's limits.
#include "sys/mips/mips/fp.h"

#include "hw/cp0.h"
#include "hw/cp1.h"
#include "sys/mips/mips/cpufunc.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/support.h"
#include "sys/mips/mips/trap.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

using u128 = unsigned __int128;

constexpr unsigned TOP = 62; // where an unpacked significand keeps its leading one
constexpr uint64_t LEAD = uint64_t{1} << TOP;

// A format's fields.
struct fp_format {
    unsigned frac_bits;
    int bias;
    uint64_t exp_mask; // the exponent field, all ones, shifted down
    // The default NaN, and the bias adjustment of a result delivered to a trap.
    uint64_t default_nan;
    int trap_adjust;
};
constexpr fp_format SINGLE{23, 127, 0xff, 0x7fbfffff, 192};
constexpr fp_format DOUBLE{52, 1023, 0x7ff, 0x7ff7ffffffffffffull, 1536};

enum class fp_class { zero, finite, inf, nan };

// An unpacked operand: for finite values sig has its leading one at bit 62 and the value is
// sig * 2^(exp - 62).
struct unpacked {
    fp_class cls;
    bool sign;
    int exp;
    uint64_t sig;
    uint64_t bits; // the operand as it was (NaNs are passed on from here)
    bool signalling; // a NaN whose leading fraction bit is set
};

// Shifts right by n, keeping in bit 0 whether anything nonzero was lost.
uint64_t shift_right_sticky(uint64_t v, unsigned n)
{
    if (n == 0) {
        return v;
    }
    if (n >= 64) {
        return v != 0 ? 1 : 0;
    }
    return (v >> n) | ((v & ((uint64_t{1} << n) - 1)) != 0 ? 1 : 0);
}

// Moves a nonzero significand's leading one to bit 62, adjusting exp (the renormalisation of a
// denormal operand, and of results that lost leading bits).
void renorm(uint64_t &sig, int &exp)
{
    int lead = 63 - __builtin_clzll(sig);
    if (lead > static_cast<int>(TOP)) {
        sig = shift_right_sticky(sig, static_cast<unsigned>(lead - static_cast<int>(TOP)));
        exp += lead - static_cast<int>(TOP);
    } else {
        sig <<= TOP - static_cast<unsigned>(lead);
        exp -= static_cast<int>(TOP) - lead;
    }
}

unpacked unpack(const fp_format &f, uint64_t bits)
{
    unpacked u{};
    u.bits = bits;
    unsigned width = f.frac_bits + (f.exp_mask == 0xff ? 8 : 11);
    u.sign = ((bits >> width) & 1) != 0;
    uint64_t e = (bits >> f.frac_bits) & f.exp_mask;
    uint64_t frac = bits & ((uint64_t{1} << f.frac_bits) - 1);
    if (e == f.exp_mask) {
        u.cls = frac == 0 ? fp_class::inf : fp_class::nan;
        u.signalling = frac >> (f.frac_bits - 1) != 0;
        return u;
    }
    if (e == 0) {
        if (frac == 0) {
            u.cls = fp_class::zero;
            return u;
        }
        u.cls = fp_class::finite;
        u.exp = 1 - f.bias;
        u.sig = frac;
        renorm(u.sig, u.exp);
        u.exp += static_cast<int>(TOP - f.frac_bits);
        return u;
    }
    u.cls = fp_class::finite;
    u.exp = static_cast<int>(e) - f.bias;
    u.sig = (frac | uint64_t{1} << f.frac_bits) << (TOP - f.frac_bits);
    return u;
}

uint64_t sign_bit(const fp_format &f, bool sign)
{
    unsigned width = f.frac_bits + (f.exp_mask == 0xff ? 8 : 11);
    return sign ? uint64_t{1} << width : 0;
}

uint64_t infinity(const fp_format &f, bool sign)
{
    return sign_bit(f, sign) | f.exp_mask << f.frac_bits;
}

uint64_t largest(const fp_format &f, bool sign)
{
    return sign_bit(f, sign) | ((f.exp_mask - 1) << f.frac_bits) |
           ((uint64_t{1} << f.frac_bits) - 1);
}

// The working state of one instruction: the control/status word and the exceptions raised.
struct fp_op {
    uint32_t fcsr;
    uint32_t raised = 0;
    bool trap = false; // traps whatever the enables say

    uint32_t mode() const { return fcsr & FPC_ROUNDING_MASK; }
    bool enabled(uint32_t x) const { return ((fcsr >> FPC_ENABLE_SHIFT) & x) != 0; }
    void raise(uint32_t x) { raised |= x; }
};

// Drops the low `shift` bits of sig, rounding by the mode; sets inexact when anything was lost.
uint64_t round_off(uint64_t sig, unsigned shift, bool sign, uint32_t mode, bool &inexact)
{
    uint64_t q, rem;
    bool above_half, half;
    if (shift >= 64) {
        q = 0;
        rem = sig;
        above_half = false; // sig < 2^63: below half of 2^64 and more
        half = false;
    } else {
        q = sig >> shift;
        rem = sig & ((uint64_t{1} << shift) - 1);
        uint64_t h = uint64_t{1} << (shift - 1);
        above_half = rem > h;
        half = rem == h;
    }
    inexact = rem != 0;
    if (rem == 0) {
        return q;
    }
    switch (mode) {
    case FPC_RN:
        if (above_half || (half && (q & 1) != 0)) {
            q++;
        }
        break;
    case FPC_RP:
        if (!sign) {
            q++;
        }
        break;
    case FPC_RM:
        if (sign) {
            q++;
        }
        break;
    default:
        break;
    }
    return q;
}

// Rounds and packs sig * 2^(exp - 62) (sig nonzero, any leading bit) in format f.
uint64_t round_pack(fp_op &op, const fp_format &f, bool sign, int exp, uint64_t sig)
{
    renorm(sig, exp);
    const int emax = f.bias;
    const int emin = 1 - f.bias;
    const unsigned shift = TOP - f.frac_bits;
    const uint64_t frac_mask = (uint64_t{1} << f.frac_bits) - 1;
    bool inexact;
    if (exp < emin && !op.enabled(FPX_UNDERFLOW)) {
        uint64_t q = round_off(sig, shift + static_cast<unsigned>(emin - exp), sign, op.mode(),
                               inexact);
        if (inexact) {
            op.raise(FPX_UNDERFLOW | FPX_INEXACT);
        }
        // A denormal's bits are its significand; one that rounded up to the smallest normal
        // carries into the exponent field by itself.
        return sign_bit(f, sign) | q;
    }
    uint64_t q = round_off(sig, shift, sign, op.mode(), inexact);
    if (q >> (f.frac_bits + 1) != 0) {
        q >>= 1;
        exp++;
    }
    if (exp > emax) {
        op.raise(FPX_OVERFLOW);
        if (op.enabled(FPX_OVERFLOW)) {
            auto biased = static_cast<uint64_t>(exp + f.bias - f.trap_adjust);
            return sign_bit(f, sign) | (biased & f.exp_mask) << f.frac_bits | (q & frac_mask);
        }
        op.raise(FPX_INEXACT);
        uint32_t m = op.mode();
        bool to_largest = m == FPC_RZ || (m == FPC_RP && sign) || (m == FPC_RM && !sign);
        return to_largest ? largest(f, sign) : infinity(f, sign);
    }
    int adjust = 0;
    if (exp < emin) {
        // Tiny, with the underflow trap enabled: the result scaled into range for the trap.
        op.raise(FPX_UNDERFLOW);
        adjust = f.trap_adjust;
    }
    if (inexact) {
        op.raise(FPX_INEXACT);
    }
    auto biased = static_cast<uint64_t>(exp + f.bias + adjust);
    return sign_bit(f, sign) | (biased & f.exp_mask) << f.frac_bits | (q & frac_mask);
}

// The invalid operation: flagged, and the default NaN as the result.
uint64_t invalid(fp_op &op, const fp_format &f)
{
    op.raise(FPX_INVALID);
    return f.default_nan;
}

// A NaN operand gives the result: a quiet one passes on as it is (fs before ft), a signalling
// one is an invalid operation. Returns false when neither operand is a NaN.
bool nan_result(fp_op &op, const fp_format &f, const unpacked &a, const unpacked *b,
                uint64_t &out)
{
    bool a_nan = a.cls == fp_class::nan, b_nan = b != nullptr && b->cls == fp_class::nan;
    if (!a_nan && !b_nan) {
        return false;
    }
    if ((a_nan && a.signalling) || (b_nan && b->signalling)) {
        out = invalid(op, f);
        return true;
    }
    out = a_nan ? a.bits : b->bits;
    return true;
}

uint64_t zero(const fp_format &f, bool sign)
{
    return sign_bit(f, sign);
}

uint64_t fp_add(fp_op &op, const fp_format &f, unpacked a, unpacked b, bool subtract)
{
    uint64_t out;
    if (nan_result(op, f, a, &b, out)) {
        return out;
    }
    if (subtract) {
        b.sign = !b.sign;
    }
    if (a.cls == fp_class::inf || b.cls == fp_class::inf) {
        if (a.cls == fp_class::inf && b.cls == fp_class::inf && a.sign != b.sign) {
            return invalid(op, f);
        }
        return infinity(f, a.cls == fp_class::inf ? a.sign : b.sign);
    }
    bool to_minus = op.mode() == FPC_RM;
    if (a.cls == fp_class::zero && b.cls == fp_class::zero) {
        return zero(f, to_minus ? (a.sign || b.sign) : (a.sign && b.sign));
    }
    if (a.cls == fp_class::zero) {
        return round_pack(op, f, b.sign, b.exp, b.sig);
    }
    if (b.cls == fp_class::zero) {
        return round_pack(op, f, a.sign, a.exp, a.sig);
    }
    // a becomes the operand of larger magnitude.
    if (b.exp > a.exp || (b.exp == a.exp && b.sig > a.sig)) {
        unpacked t = a;
        a = b;
        b = t;
    }
    uint64_t bs = shift_right_sticky(b.sig, static_cast<unsigned>(a.exp - b.exp));
    if (a.sign == b.sign) {
        return round_pack(op, f, a.sign, a.exp, a.sig + bs);
    }
    uint64_t diff = a.sig - bs;
    if (diff == 0) {
        return zero(f, to_minus);
    }
    return round_pack(op, f, a.sign, a.exp, diff);
}

uint64_t fp_mul(fp_op &op, const fp_format &f, const unpacked &a, const unpacked &b)
{
    uint64_t out;
    if (nan_result(op, f, a, &b, out)) {
        return out;
    }
    bool sign = a.sign != b.sign;
    if (a.cls == fp_class::inf || b.cls == fp_class::inf) {
        if (a.cls == fp_class::zero || b.cls == fp_class::zero) {
            return invalid(op, f);
        }
        return infinity(f, sign);
    }
    if (a.cls == fp_class::zero || b.cls == fp_class::zero) {
        return zero(f, sign);
    }
    u128 p = static_cast<u128>(a.sig) * b.sig; // leading one at bit 124 or 125
    auto hi = static_cast<uint64_t>(p >> TOP);
    bool lost = static_cast<uint64_t>(p & ((u128{1} << TOP) - 1)) != 0;
    return round_pack(op, f, sign, a.exp + b.exp, hi | (lost ? 1 : 0));
}

uint64_t fp_div(fp_op &op, const fp_format &f, const unpacked &a, const unpacked &b)
{
    uint64_t out;
    if (nan_result(op, f, a, &b, out)) {
        return out;
    }
    bool sign = a.sign != b.sign;
    if (a.cls == fp_class::inf) {
        return b.cls == fp_class::inf ? invalid(op, f) : infinity(f, sign);
    }
    if (b.cls == fp_class::inf) {
        return zero(f, sign);
    }
    if (a.cls == fp_class::zero) {
        return b.cls == fp_class::zero ? invalid(op, f) : zero(f, sign);
    }
    if (b.cls == fp_class::zero) {
        op.raise(FPX_DIV0);
        return infinity(f, sign);
    }
    // (a / b) * 2^63, between 2^62 and 2^64; halved, the significand of a / b * 2^(exp a - exp b).
    u128 n = static_cast<u128>(a.sig) << 63;
    auto q = static_cast<uint64_t>(n / b.sig);
    bool lost = n % b.sig != 0;
    return round_pack(op, f, sign, a.exp - b.exp, shift_right_sticky(q, 1) | (lost ? 1 : 0));
}

uint64_t fp_sqrt(fp_op &op, const fp_format &f, const unpacked &a)
{
    uint64_t out;
    if (nan_result(op, f, a, nullptr, out)) {
        return out;
    }
    if (a.cls == fp_class::zero) {
        return zero(f, a.sign);
    }
    if (a.sign) {
        return invalid(op, f);
    }
    if (a.cls == fp_class::inf) {
        return infinity(f, false);
    }
    // sqrt(sig * 2^(exp - 62)) with exp made even: sqrt(sig * 2^62) * 2^(exp / 2 - 62).
    uint64_t sig = a.sig;
    int exp = a.exp;
    u128 m;
    if ((exp & 1) != 0) {
        m = static_cast<u128>(sig) << (TOP + 1);
        exp -= 1;
    } else {
        m = static_cast<u128>(sig) << TOP;
    }
    // The integer square root, one bit at a time.
    u128 root = 0, rem = m, bit = u128{1} << 126;
    while (bit > rem) {
        bit >>= 2;
    }
    while (bit != 0) {
        if (rem >= root + bit) {
            rem -= root + bit;
            root = (root >> 1) + bit;
        } else {
            root >>= 1;
        }
        bit >>= 2;
    }
    return round_pack(op, f, false, exp / 2, static_cast<uint64_t>(root) | (rem != 0 ? 1 : 0));
}

// The conversion to a 32-bit word under the given rounding mode.
uint32_t fp_to_word(fp_op &op, const unpacked &a, uint32_t mode)
{
    bool overflow = false;
    uint32_t result = 0;
    if (a.cls == fp_class::nan || a.cls == fp_class::inf) {
        op.raise(FPX_INVALID);
        return a.sign ? 0x80000000u : 0x7fffffffu;
    }
    if (a.cls == fp_class::zero) {
        return 0;
    }
    if (a.exp >= 31) {
        overflow = !(a.sign && a.exp == 31 && a.sig == LEAD);
        result = 0x80000000u;
    } else {
        bool inexact;
        // exp below -1 shifts everything out: round_off takes 64 and more.
        unsigned shift = static_cast<unsigned>(static_cast<int>(TOP) - a.exp);
        uint64_t q = round_off(a.sig, shift, a.sign, mode, inexact);
        if (q > (a.sign ? uint64_t{0x80000000} : uint64_t{0x7fffffff})) {
            overflow = true;
        } else {
            result = a.sign ? static_cast<uint32_t>(0u - static_cast<uint32_t>(q))
                            : static_cast<uint32_t>(q);
            if (inexact) {
                op.raise(FPX_INEXACT);
            }
        }
    }
    if (overflow) {
        op.raise(FPX_OVERFLOW);
        if (op.enabled(FPX_OVERFLOW | FPX_INEXACT)) {
            op.trap = true;
            return 0;
        }
        op.raise(FPX_INVALID);
        return a.sign ? 0x80000000u : 0x7fffffffu;
    }
    return result;
}

// The register operands.
uint32_t reg_s(const fp_regs &r, unsigned n)
{
    return r.f[n];
}

uint64_t reg_d(const fp_regs &r, unsigned n)
{
    n &= ~1u;
    return static_cast<uint64_t>(r.f[n + 1]) << 32 | r.f[n];
}

void set_d(fp_regs &r, unsigned n, uint64_t v)
{
    n &= ~1u;
    r.f[n] = static_cast<uint32_t>(v);
    r.f[n + 1] = static_cast<uint32_t>(v >> 32);
}

// The condition bit of condition code cc.
uint32_t cond_bit(unsigned cc)
{
    return cc == 0 ? FPC_COND : 1u << (24 + cc);
}

// Relations of a compare: the function bits that select them.
constexpr unsigned REL_UNORDERED = 1, REL_EQUAL = 2, REL_LESS = 4;

unsigned compare(fp_op &op, const unpacked &a, const unpacked &b, unsigned fn)
{
    if (a.cls == fp_class::nan || b.cls == fp_class::nan) {
        if ((fn & 8) != 0 || (a.cls == fp_class::nan && a.signalling) ||
            (b.cls == fp_class::nan && b.signalling)) {
            op.raise(FPX_INVALID);
        }
        return REL_UNORDERED;
    }
    // Signed magnitudes; the two zeros are equal.
    auto key = [](const unpacked &u) -> int {
        if (u.cls == fp_class::zero) {
            return 0;
        }
        return u.sign ? -1 : 1;
    };
    int ka = key(a), kb = key(b);
    if (ka != kb) {
        return ka < kb ? REL_LESS : 0;
    }
    if (ka == 0) {
        return REL_EQUAL;
    }
    // Same sign, both nonzero: compare magnitudes (infinity above every finite value).
    auto mag_less = [](const unpacked &x, const unpacked &y) {
        if (x.cls == fp_class::inf) {
            return false;
        }
        if (y.cls == fp_class::inf) {
            return true;
        }
        return x.exp < y.exp || (x.exp == y.exp && x.sig < y.sig);
    };
    bool equal = !mag_less(a, b) && !mag_less(b, a);
    if (equal) {
        return REL_EQUAL;
    }
    bool less = mag_less(a, b) != a.sign;
    return less ? REL_LESS : 0;
}

// Function codes.
enum : unsigned {
    FN_ADD = 0,
    FN_SUB = 1,
    FN_MUL = 2,
    FN_DIV = 3,
    FN_SQRT = 4,
    FN_ABS = 5,
    FN_MOV = 6,
    FN_NEG = 7,
    FN_ROUND_W = 12,
    FN_TRUNC_W = 13,
    FN_CEIL_W = 14,
    FN_FLOOR_W = 15,
    FN_CVT_S = 32,
    FN_CVT_D = 33,
    FN_CVT_W = 36,
    FN_C_FIRST = 48,
};
// Formats (the low four bits of the format field).
enum : unsigned { FMT_S = 0, FMT_D = 1, FMT_W = 4 };
constexpr unsigned FMT_FIELD_FIRST = 16;

} // namespace

fp_outcome fp_execute(fp_regs &r, uint32_t insn)
{
    const unsigned fmt_field = (insn >> 21) & 0x1f;
    const unsigned ft = (insn >> 16) & 0x1f, fs = (insn >> 11) & 0x1f, fd = (insn >> 6) & 0x1f;
    const unsigned fn = insn & 0x3f;
    if (insn >> 26 != 0x11 || fmt_field < FMT_FIELD_FIRST || (fmt_field & 0xf) > FMT_W) {
        return fp_outcome::illegal;
    }
    const unsigned fmt = fmt_field & 0xf;
    fp_op op{r.fcsr};
    const bool single = fmt == FMT_S, dbl = fmt == FMT_D;
    const fp_format &f = single ? SINGLE : DOUBLE;
    auto operand = [&](unsigned n) {
        return single ? unpack(SINGLE, reg_s(r, n)) : unpack(DOUBLE, reg_d(r, n));
    };
    auto store = [&](uint64_t v) {
        if (single) {
            r.f[fd] = static_cast<uint32_t>(v);
        } else {
            set_d(r, fd, v);
        }
    };
    bool ok = true;
    if (fn >= FN_C_FIRST) {
        if (!single && !dbl) {
            return fp_outcome::illegal;
        }
        unsigned rel = compare(op, operand(fs), operand(ft), fn);
        uint32_t bit = cond_bit((insn >> 8) & 7);
        if ((rel & fn & 7) != 0) {
            op.fcsr |= bit;
        } else {
            op.fcsr &= ~bit;
        }
    } else if (fn <= FN_NEG && (single || dbl)) {
        switch (fn) {
        case FN_ADD:
        case FN_SUB:
            store(fp_add(op, f, operand(fs), operand(ft), fn == FN_SUB));
            break;
        case FN_MUL:
            store(fp_mul(op, f, operand(fs), operand(ft)));
            break;
        case FN_DIV:
            store(fp_div(op, f, operand(fs), operand(ft)));
            break;
        case FN_SQRT:
            store(fp_sqrt(op, f, operand(fs)));
            break;
        default: {
            // abs, mov, neg: the sign bit alone, NaNs included, nothing raised.
            uint64_t v = single ? reg_s(r, fs) : reg_d(r, fs);
            uint64_t sign = sign_bit(f, true);
            store(fn == FN_ABS ? v & ~sign : fn == FN_NEG ? v ^ sign : v);
            break;
        }
        }
    } else if ((fn >= FN_ROUND_W && fn <= FN_FLOOR_W) || fn == FN_CVT_W) {
        if (!single && !dbl) {
            return fp_outcome::illegal;
        }
        static constexpr uint32_t forced[4] = {FPC_RN, FPC_RZ, FPC_RP, FPC_RM};
        uint32_t mode = fn == FN_CVT_W ? op.mode() : forced[fn - FN_ROUND_W];
        r.f[fd] = fp_to_word(op, operand(fs), mode);
    } else if (fn == FN_CVT_S && (dbl || fmt == FMT_W)) {
        if (dbl) {
            unpacked a = operand(fs);
            if (a.cls == fp_class::nan) {
                r.f[fd] = a.signalling ? static_cast<uint32_t>(invalid(op, SINGLE))
                                       : static_cast<uint32_t>(sign_bit(SINGLE, a.sign) |
                                                               0x7f800000u |
                                                               ((a.bits >> 29) & 0x7fffff));
            } else if (a.cls == fp_class::inf) {
                r.f[fd] = static_cast<uint32_t>(infinity(SINGLE, a.sign));
            } else if (a.cls == fp_class::zero) {
                r.f[fd] = static_cast<uint32_t>(zero(SINGLE, a.sign));
            } else {
                r.f[fd] = static_cast<uint32_t>(round_pack(op, SINGLE, a.sign, a.exp, a.sig));
            }
        } else {
            auto w = static_cast<int32_t>(r.f[fs]);
            if (w == 0) {
                r.f[fd] = 0;
            } else {
                uint64_t mag = w < 0 ? 0ull - static_cast<uint64_t>(static_cast<int64_t>(w))
                                     : static_cast<uint64_t>(w);
                r.f[fd] = static_cast<uint32_t>(
                    round_pack(op, SINGLE, w < 0, static_cast<int>(TOP), mag));
            }
        }
    } else if (fn == FN_CVT_D && (single || fmt == FMT_W)) {
        if (single) {
            unpacked a = operand(fs);
            if (a.cls == fp_class::nan) {
                set_d(r, fd,
                      a.signalling ? invalid(op, DOUBLE)
                                   : sign_bit(DOUBLE, a.sign) | 0x7ff0000000000000ull |
                                         (a.bits & 0x7fffff) << 29);
            } else if (a.cls == fp_class::inf) {
                set_d(r, fd, infinity(DOUBLE, a.sign));
            } else if (a.cls == fp_class::zero) {
                set_d(r, fd, zero(DOUBLE, a.sign));
            } else {
                set_d(r, fd, round_pack(op, DOUBLE, a.sign, a.exp, a.sig));
            }
        } else {
            auto w = static_cast<int32_t>(r.f[fs]);
            if (w == 0) {
                set_d(r, fd, 0);
            } else {
                uint64_t mag = w < 0 ? 0ull - static_cast<uint64_t>(static_cast<int64_t>(w))
                                     : static_cast<uint64_t>(w);
                set_d(r, fd, round_pack(op, DOUBLE, w < 0, static_cast<int>(TOP), mag));
            }
        }
    } else {
        ok = false;
    }
    if (!ok) {
        return fp_outcome::illegal;
    }
    // Causes are those of this instruction; flags accumulate.
    uint32_t x = op.raised;
    op.fcsr = (op.fcsr & ~FPC_CAUSE_MASK) | x << FPC_CAUSE_SHIFT | x << FPC_FLAG_SHIFT;
    r.fcsr = op.fcsr;
    return op.enabled(x) || op.trap ? fp_outcome::trap : fp_outcome::done;
}

fp_outcome MipsEmulateFP(uint32_t insn)
{
    fp_regs r;
    r.fcsr = hw::cfc1(hw::CP1_FCSR) & ~FPC_CAUSE_UNIMPL;
    hw::ctc1(hw::CP1_FCSR, r.fcsr);
    for (unsigned i = 0; i < hw::FPU_REGS; i++) {
        r.f[i] = hw::mfc1(i);
    }
    fp_outcome out = fp_execute(r, insn);
    for (unsigned i = 0; i < hw::FPU_REGS; i++) {
        hw::mtc1(i, r.f[i]);
    }
    hw::ctc1(hw::CP1_FCSR, r.fcsr);
    return out;
}

void fp_take_unit(thread *td)
{
    thread *owner = PCPU_GET(fpcurthread);
    if (owner != td) {
        MipsSwitchFPState(owner, td->td_frame);
        PCPU_SET(fpcurthread, td);
    }
    td->td_frame->sr |= static_cast<int64_t>(hw::SR_CU1);
    td->td_md.md_flags |= MDTD_FPUSED;
}

uint32_t current_fcsr()
{
    thread *td = curthread;
    if (td == nullptr || td->td_frame == nullptr) {
        return 0;
    }
    uint32_t s = disableintr();
    uint32_t fcsr;
    if (PCPU_GET(fpcurthread) == td) {
        uint32_t sr = hw::mfc0(hw::CP0_STATUS);
        hw::mtc0(hw::CP0_STATUS, sr | hw::SR_CU1);
        fcsr = hw::cfc1(hw::CP1_FCSR);
        hw::mtc0(hw::CP0_STATUS, sr);
    } else {
        fcsr = static_cast<uint32_t>(td->td_frame->fsr);
    }
    restoreintr(s);
    return fcsr;
}

void MipsFPTrap(uint32_t, uint32_t cause, uint32_t pc)
{
    thread *td = curthread;
    trapframe *frame = td->td_frame;
    // The unit stays this thread's while the instruction is completed.
    uint32_t s = disableintr();
    uint32_t sr = hw::mfc0(hw::CP0_STATUS);
    hw::mtc0(hw::CP0_STATUS, sr | hw::SR_CU1);
    uint32_t fcsr;
    if (PCPU_GET(fpcurthread) == td) {
        fcsr = hw::cfc1(hw::CP1_FCSR);
        fcsr = hw::cfc1(hw::CP1_FCSR);
    } else {
        // Switched away since the exception: the word in the frame, causes and all.
        fcsr = static_cast<uint32_t>(frame->fsr);
        fp_take_unit(td);
        hw::ctc1(hw::CP1_FCSR, fcsr);
    }
    int sig = 0;
    uint32_t code = fcsr;
    if ((fcsr & FPC_CAUSE_UNIMPL) == 0) {
        hw::ctc1(hw::CP1_FCSR, 0);
        sig = SIGFPE;
    } else {
        bool bd = (cause & hw::CR_BD) != 0;
        uint32_t at = bd ? pc + 4 : pc;
        uint32_t next = bd ? MipsEmulateBranch(frame, pc, fcsr, 0) : pc + 4;
        frame->pc = static_cast<int32_t>(next);
        int32_t word = fuiword(reinterpret_cast<const void *>(static_cast<uintptr_t>(at)));
        auto insn = static_cast<uint32_t>(word);
        if (word == -1 || insn >> 26 != 0x11) {
            hw::ctc1(hw::CP1_FCSR, 0);
            sig = SIGFPE;
        } else {
            fp_outcome out = MipsEmulateFP(insn);
            code = hw::cfc1(hw::CP1_FCSR);
            if (out == fp_outcome::trap) {
                sig = SIGFPE;
            } else if (out == fp_outcome::illegal) {
                sig = SIGILL;
            }
        }
    }
    hw::mtc0(hw::CP0_STATUS, sr);
    restoreintr(s);
    if (sig != 0) {
        trapsignal(td, sig, static_cast<int>(code));
    }
}

} // namespace torva
