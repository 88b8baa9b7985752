/*
 * Floating-point arithmetic, built hard-float: each instruction on a table of operands in every
 * rounding mode, printed as the result's bits and the control/status word after it (flags,
 * causes, rounding mode and condition bit); then compiled code that computes with floats and
 * doubles (loads, stores, moves, branches on compares). The same program runs under qemu-mips
 * with -cpu 24Kf, and both print the same lines.
 *
 * Where the two systems' units part, the operands stay clear and the kernel's own tests cover
 * this system's behaviour: the quiet NaN among the operands is the default one (this unit passes
 * any quiet NaN operand on as the result, qemu's gives the default NaN), a single NaN is not
 * widened to a double (this unit keeps its fraction bits), and conversions to a word get operands
 * in range, and a positive NaN and infinity (out of range this unit raises overflow as well, and
 * gives 0x80000000 for negative operands).
 */
#include <stdint.h>

#include "../common/report.h"

typedef uint32_t u32;
typedef uint64_t u64;

static void set_fcsr(u32 v)
{
    __asm__ volatile("ctc1 %0, $31" : : "r"(v));
}

static u32 get_fcsr(void)
{
    u32 v;
    __asm__ volatile("cfc1 %0, $31" : "=r"(v));
    return v;
}

#define S_BINARY(fn, insn)                                                                         \
    static u32 fn(u32 a, u32 b)                                                                    \
    {                                                                                              \
        u32 r;                                                                                     \
        __asm__ volatile("mtc1 %1, $f2\n\tmtc1 %2, $f4\n\t" insn " $f6, $f2, $f4\n\tmfc1 %0, $f6" \
                         : "=r"(r)                                                                 \
                         : "r"(a), "r"(b)                                                          \
                         : "$f2", "$f4", "$f6");                                                   \
        return r;                                                                                  \
    }
#define D_BINARY(fn, insn)                                                                         \
    static u64 fn(u64 a, u64 b)                                                                    \
    {                                                                                              \
        u32 lo, hi;                                                                                \
        __asm__ volatile("mtc1 %2, $f2\n\tmtc1 %3, $f3\n\tmtc1 %4, $f4\n\tmtc1 %5, $f5\n\t" insn  \
                         " $f6, $f2, $f4\n\tmfc1 %0, $f6\n\tmfc1 %1, $f7"                          \
                         : "=r"(lo), "=r"(hi)                                                      \
                         : "r"((u32)a), "r"((u32)(a >> 32)), "r"((u32)b), "r"((u32)(b >> 32))      \
                         : "$f2", "$f3", "$f4", "$f5", "$f6", "$f7");                              \
        return (u64)hi << 32 | lo;                                                                 \
    }
/* One-operand instructions from a single or a word (32 bits) and from a double (64 bits), giving
 * 32 or 64 bits. */
#define U_32_32(fn, insn)                                                                          \
    static u64 fn(u64 a)                                                                           \
    {                                                                                              \
        u32 r;                                                                                     \
        __asm__ volatile("mtc1 %1, $f2\n\t" insn " $f6, $f2\n\tmfc1 %0, $f6"                       \
                         : "=r"(r)                                                                 \
                         : "r"((u32)a)                                                             \
                         : "$f2", "$f6");                                                          \
        return r;                                                                                  \
    }
#define U_32_64(fn, insn)                                                                          \
    static u64 fn(u64 a)                                                                           \
    {                                                                                              \
        u32 lo, hi;                                                                                \
        __asm__ volatile("mtc1 %2, $f2\n\t" insn " $f6, $f2\n\tmfc1 %0, $f6\n\tmfc1 %1, $f7"       \
                         : "=r"(lo), "=r"(hi)                                                      \
                         : "r"((u32)a)                                                             \
                         : "$f2", "$f6", "$f7");                                                   \
        return (u64)hi << 32 | lo;                                                                 \
    }
#define U_64_32(fn, insn)                                                                          \
    static u64 fn(u64 a)                                                                           \
    {                                                                                              \
        u32 r;                                                                                     \
        __asm__ volatile("mtc1 %1, $f2\n\tmtc1 %2, $f3\n\t" insn " $f6, $f2\n\tmfc1 %0, $f6"      \
                         : "=r"(r)                                                                 \
                         : "r"((u32)a), "r"((u32)(a >> 32))                                        \
                         : "$f2", "$f3", "$f6");                                                   \
        return r;                                                                                  \
    }
#define U_64_64(fn, insn)                                                                          \
    static u64 fn(u64 a)                                                                           \
    {                                                                                              \
        u32 lo, hi;                                                                                \
        __asm__ volatile("mtc1 %2, $f2\n\tmtc1 %3, $f3\n\t" insn                                   \
                         " $f6, $f2\n\tmfc1 %0, $f6\n\tmfc1 %1, $f7"                               \
                         : "=r"(lo), "=r"(hi)                                                      \
                         : "r"((u32)a), "r"((u32)(a >> 32))                                        \
                         : "$f2", "$f3", "$f6", "$f7");                                            \
        return (u64)hi << 32 | lo;                                                                 \
    }

S_BINARY(add_s, "add.s")
S_BINARY(sub_s, "sub.s")
S_BINARY(mul_s, "mul.s")
S_BINARY(div_s, "div.s")
D_BINARY(add_d, "add.d")
D_BINARY(sub_d, "sub.d")
D_BINARY(mul_d, "mul.d")
D_BINARY(div_d, "div.d")
U_32_32(sqrt_s, "sqrt.s")
U_32_32(abs_s, "abs.s")
U_32_32(neg_s, "neg.s")
U_32_32(mov_s, "mov.s")
U_64_64(sqrt_d, "sqrt.d")
U_64_64(abs_d, "abs.d")
U_64_64(neg_d, "neg.d")
U_64_64(mov_d, "mov.d")
U_64_32(cvt_s_d, "cvt.s.d")
U_32_64(cvt_d_s, "cvt.d.s")
U_32_32(cvt_s_w, "cvt.s.w")
U_32_64(cvt_d_w, "cvt.d.w")
U_32_32(cvt_w_s, "cvt.w.s")
U_64_32(cvt_w_d, "cvt.w.d")
U_32_32(round_w_s, "round.w.s")
U_32_32(trunc_w_s, "trunc.w.s")
U_32_32(ceil_w_s, "ceil.w.s")
U_32_32(floor_w_s, "floor.w.s")
U_64_32(round_w_d, "round.w.d")
U_64_32(trunc_w_d, "trunc.w.d")
U_64_32(ceil_w_d, "ceil.w.d")
U_64_32(floor_w_d, "floor.w.d")

/* The sixteen compare conditions; each returns the condition bit. */
#define COND_LIST(X)                                                                               \
    X(f) X(un) X(eq) X(ueq) X(olt) X(ult) X(ole) X(ule) X(sf) X(ngle) X(seq) X(ngl) X(lt) X(nge)   \
        X(le) X(ngt)
#define CMP_S(c)                                                                                   \
    static int c_##c##_s(u32 a, u32 b)                                                             \
    {                                                                                              \
        __asm__ volatile("mtc1 %0, $f2\n\tmtc1 %1, $f4\n\tc." #c ".s $f2, $f4"                     \
                         :                                                                         \
                         : "r"(a), "r"(b)                                                          \
                         : "$f2", "$f4");                                                          \
        return (get_fcsr() >> 23) & 1;                                                             \
    }
#define CMP_D(c)                                                                                   \
    static int c_##c##_d(u64 a, u64 b)                                                             \
    {                                                                                              \
        __asm__ volatile("mtc1 %0, $f2\n\tmtc1 %1, $f3\n\tmtc1 %2, $f4\n\tmtc1 %3, $f5\n\t"       \
                         "c." #c ".d $f2, $f4"                                                     \
                         :                                                                         \
                         : "r"((u32)a), "r"((u32)(a >> 32)), "r"((u32)b), "r"((u32)(b >> 32))      \
                         : "$f2", "$f3", "$f4", "$f5");                                            \
        return (get_fcsr() >> 23) & 1;                                                             \
    }
COND_LIST(CMP_S)
COND_LIST(CMP_D)
#define NAME_S(c) c_##c##_s,
#define NAME_D(c) c_##c##_d,
static int (*const cmp_s[16])(u32, u32) = {COND_LIST(NAME_S)};
static int (*const cmp_d[16])(u64, u64) = {COND_LIST(NAME_D)};

static const char *const mode_name[4] = {"rn", "rz", "rp", "rm"};

static const u32 singles[] = {
    0x00000000, 0x80000000, 0x3f800000, 0xbf800000, 0x3fc00000, 0x40400000, 0x3dcccccd,
    0x7f7fffff, 0xff7fffff, 0x00800000, 0x00000001, 0x807fffff, 0x7f800000, 0xff800000,
    0x7fbfffff, 0x7fc00000, 0x0d800000, 0x72800000, 0x3eaaaaab, 0x00400000,
};
static const u64 doubles[] = {
    0x0000000000000000ull, 0x8000000000000000ull, 0x3ff0000000000000ull, 0xbff0000000000000ull,
    0x3ff8000000000000ull, 0x4008000000000000ull, 0x3fb999999999999aull, 0x7fefffffffffffffull,
    0xffefffffffffffffull, 0x0010000000000000ull, 0x0000000000000001ull, 0x800fffffffffffffull,
    0x7ff0000000000000ull, 0xfff0000000000000ull, 0x7ff7ffffffffffffull, 0x7ff8000000000000ull,
    0x36a0000000000000ull, 0x47efffffe0000000ull, 0x380fffffe0000000ull, 0x3fd5555555555555ull,
};
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

/* Words, and singles and doubles in the range of a word (with a positive NaN and infinity). */
static const u32 words[] = {0, 1, 0xffffffff, 0x7fffffff, 0x80000000, 0x01000001, 0x00ffffff,
                            0x12345678, 0xfedcba98};
static const u32 singles_in_range[] = {
    0x00000000, 0x80000000, 0x3e800000, 0xbe800000, 0x3f000000, 0xbf000000, 0x3fc00000,
    0xbfc00000, 0x40200000, 0xc0200000, 0x4effffff, 0xcf000000, 0x00000001, 0x80000001,
    0x7fbfffff, 0x7f800000,
};
static const u64 doubles_in_range[] = {
    0x0000000000000000ull, 0x3fd0000000000000ull, 0xbfd0000000000000ull, 0x3fe0000000000000ull,
    0xbfe0000000000000ull, 0x4004000000000000ull, 0xc004000000000000ull, 0x41dfffffffc00000ull,
    0xc1e0000000000000ull, 0xc1dfffffffffffffull, 0x0000000000000001ull,
    0x7ff7ffffffffffffull, 0x7ff0000000000000ull,
};

struct s_binary {
    const char *name;
    u32 (*fn)(u32, u32);
};
struct d_binary {
    const char *name;
    u64 (*fn)(u64, u64);
};
struct unary {
    const char *name;
    u64 (*fn)(u64);
    int in64, out64;
};

static void show32(const char *what, int mode, u32 a, u32 b, u32 r)
{
    report("%s %s %08x %08x -> %08x fcsr %08x\n", what, mode_name[mode], a, b, r, get_fcsr());
}

static void show64(const char *what, int mode, u64 a, u64 b, u64 r)
{
    report("%s %s %016llx %016llx -> %016llx fcsr %08x\n", what, mode_name[mode],
           (unsigned long long)a, (unsigned long long)b, (unsigned long long)r, get_fcsr());
}

static void arithmetic(void)
{
    static const struct s_binary sb[] = {
        {"add.s", add_s}, {"sub.s", sub_s}, {"mul.s", mul_s}, {"div.s", div_s}};
    static const struct d_binary db[] = {
        {"add.d", add_d}, {"sub.d", sub_d}, {"mul.d", mul_d}, {"div.d", div_d}};
    for (int mode = 0; mode < 4; mode++) {
        for (unsigned op = 0; op < 4; op++) {
            for (unsigned i = 0; i < COUNT(singles); i++) {
                for (unsigned j = 0; j < COUNT(singles); j++) {
                    set_fcsr(mode);
                    u32 r = sb[op].fn(singles[i], singles[j]);
                    show32(sb[op].name, mode, singles[i], singles[j], r);
                }
            }
            for (unsigned i = 0; i < COUNT(doubles); i++) {
                for (unsigned j = 0; j < COUNT(doubles); j++) {
                    set_fcsr(mode);
                    u64 r = db[op].fn(doubles[i], doubles[j]);
                    show64(db[op].name, mode, doubles[i], doubles[j], r);
                }
            }
        }
    }
}

static void one_operand(void)
{
    static const struct unary ops[] = {
        {"sqrt.s", sqrt_s, 0, 0},       {"abs.s", abs_s, 0, 0},
        {"neg.s", neg_s, 0, 0},         {"mov.s", mov_s, 0, 0},
        {"sqrt.d", sqrt_d, 1, 1},       {"abs.d", abs_d, 1, 1},
        {"neg.d", neg_d, 1, 1},         {"mov.d", mov_d, 1, 1},
        {"cvt.s.d", cvt_s_d, 1, 0},     {"cvt.d.s", cvt_d_s, 0, 1},
    };
    static const struct unary to_word[] = {
        {"cvt.w.s", cvt_w_s, 0, 0},     {"round.w.s", round_w_s, 0, 0},
        {"trunc.w.s", trunc_w_s, 0, 0}, {"ceil.w.s", ceil_w_s, 0, 0},
        {"floor.w.s", floor_w_s, 0, 0}, {"cvt.w.d", cvt_w_d, 1, 0},
        {"round.w.d", round_w_d, 1, 0}, {"trunc.w.d", trunc_w_d, 1, 0},
        {"ceil.w.d", ceil_w_d, 1, 0},   {"floor.w.d", floor_w_d, 1, 0},
    };
    static const struct unary from_word[] = {
        {"cvt.s.w", cvt_s_w, 0, 0}, {"cvt.d.w", cvt_d_w, 0, 1}};
    for (int mode = 0; mode < 4; mode++) {
        for (unsigned op = 0; op < COUNT(ops); op++) {
            unsigned n = ops[op].in64 ? COUNT(doubles) : COUNT(singles);
            for (unsigned i = 0; i < n; i++) {
                u64 a = ops[op].in64 ? doubles[i] : singles[i];
                if (ops[op].fn == cvt_d_s && (a & 0x7f800000) == 0x7f800000 && (a & 0x7fffff)) {
                    continue;
                }
                set_fcsr(mode);
                u64 r = ops[op].fn(a);
                show64(ops[op].name, mode, a, 0, r);
            }
        }
        for (unsigned op = 0; op < COUNT(to_word); op++) {
            unsigned n = to_word[op].in64 ? COUNT(doubles_in_range) : COUNT(singles_in_range);
            for (unsigned i = 0; i < n; i++) {
                u64 a = to_word[op].in64 ? doubles_in_range[i] : singles_in_range[i];
                set_fcsr(mode);
                u64 r = to_word[op].fn(a);
                show64(to_word[op].name, mode, a, 0, r);
            }
        }
        for (unsigned op = 0; op < COUNT(from_word); op++) {
            for (unsigned i = 0; i < COUNT(words); i++) {
                set_fcsr(mode);
                u64 r = from_word[op].fn(words[i]);
                show64(from_word[op].name, mode, words[i], 0, r);
            }
        }
    }
}

/* For each pair, the conditions that held (bit n for condition n) and those that raised
 * invalid. */
static void compares(void)
{
    for (unsigned i = 0; i < COUNT(singles); i++) {
        for (unsigned j = 0; j < COUNT(singles); j++) {
            unsigned held = 0, invalid = 0;
            for (unsigned c = 0; c < 16; c++) {
                set_fcsr(c & 1 ? 0x00800000 : 0);
                held |= (unsigned)cmp_s[c](singles[i], singles[j]) << c;
                invalid |= (get_fcsr() >> 16 & 1) << c;
            }
            report("c.s %08x %08x holds %04x invalid %04x\n", singles[i], singles[j], held,
                   invalid);
        }
    }
    for (unsigned i = 0; i < COUNT(doubles); i++) {
        for (unsigned j = 0; j < COUNT(doubles); j++) {
            unsigned held = 0, invalid = 0;
            for (unsigned c = 0; c < 16; c++) {
                set_fcsr(c & 1 ? 0x00800000 : 0);
                held |= (unsigned)cmp_d[c](doubles[i], doubles[j]) << c;
                invalid |= (get_fcsr() >> 16 & 1) << c;
            }
            report("c.d %016llx %016llx holds %04x invalid %04x\n", (unsigned long long)doubles[i],
                   (unsigned long long)doubles[j], held, invalid);
        }
    }
}

static u32 bits_f(float f)
{
    union {
        float f;
        u32 u;
    } v = {f};
    return v.u;
}

static u64 bits_d(double d)
{
    union {
        double d;
        u64 u;
    } v = {d};
    return v.u;
}

/* Compiled arithmetic: sums, a square root by Newton's method, a sort with compares and a
 * running minimum, kept in memory between steps. */
static volatile double store_d[64];
static volatile float store_f[64];

static void compiled(void)
{
    set_fcsr(0);
    double h = 0;
    float hf = 0;
    for (int i = 1; i <= 500; i++) {
        h += 1.0 / i;
        hf += 1.0f / (float)i;
    }
    report("harmonic %016llx %08x\n", (unsigned long long)bits_d(h), bits_f(hf));
    double x = 2.0, g = 1.0;
    for (int i = 0; i < 8; i++) {
        g = 0.5 * (g + x / g);
    }
    report("newton %016llx\n", (unsigned long long)bits_d(g));
    for (int i = 0; i < 64; i++) {
        store_d[i] = (double)((i * 37) % 64) / 7.0 - 4.0;
        store_f[i] = (float)store_d[i];
    }
    for (int i = 1; i < 64; i++) {
        for (int j = i; j > 0 && store_d[j - 1] > store_d[j]; j--) {
            double t = store_d[j];
            store_d[j] = store_d[j - 1];
            store_d[j - 1] = t;
        }
    }
    float lo = store_f[0];
    int below = 0;
    for (int i = 1; i < 64; i++) {
        lo = store_f[i] < lo ? store_f[i] : lo;
        below += store_f[i] <= -1.5f;
    }
    int sorted = 1;
    for (int i = 1; i < 64; i++) {
        sorted &= store_d[i - 1] <= store_d[i];
    }
    report("sorted %d first %016llx last %016llx min %08x below %d\n", sorted,
           (unsigned long long)bits_d(store_d[0]), (unsigned long long)bits_d(store_d[63]),
           bits_f(lo), below);
    int truncs = 0;
    for (int i = -20; i <= 20; i++) {
        truncs += (int)((double)i * 0.75) + (int)((float)i * 0.3f);
    }
    report("truncations %d fcsr %08x\n", truncs, get_fcsr());
}

int main(void)
{
    arithmetic();
    one_operand();
    compares();
    compiled();
    return 0;
}
