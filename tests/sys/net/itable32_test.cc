// The wide index tables: the listed edge cases, and randomised runs of itable32, itable48 and
// itable64 against a model kept in an ordered map.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "sys/net/test_errno.h"

#include "sys/net/itable48.h"
#include "tests/sys/console_capture.h"

namespace {

using namespace torva;

using ktest::console_capture;

void *E(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

void *upper_at(const itable32 *t, uint16_t h)
{
    return itable16_lookup(t->upper, &h);
}

struct t32 {
    itable32 *t;
    explicit t32(itable_params p = {}) : t(itable32_create(&p)) {}
    t32(const t32 &) = delete;
    ~t32() { itable32_destroy(t); }
    int insert(uint32_t i, void *e) { return itable32_insert(t, e, &i); }
    void remove(uint32_t i) { itable32_remove(t, &i); }
    void *lookup(uint32_t i) { return itable32_lookup(t, &i); }
    int alloc(uint32_t kind, uint32_t *i) { return itable32_alloc(t, E(0x77), i, kind); }
};

TEST(Itable32, InitWithoutParametersReservesIndexZero)
{
    alignas(8) static itable32 st;
    EXPECT_EQ(st.maxindex, 0u); // lazily initialised owners test this
    ASSERT_EQ(itable32_init(&st, nullptr), 0);
    uint32_t i;
    ASSERT_EQ(itable32_alloc(&st, E(5), &i, ITABLE_KIND_PUBLIC), 0);
    EXPECT_EQ(i, 1u);
    ASSERT_EQ(itable32_alloc(&st, E(6), &i, ITABLE_KIND_PUBLIC), 0);
    EXPECT_EQ(i, 2u);
    EXPECT_EQ(itable32_alloc(&st, E(6), &i, ITABLE_KIND_RESERVED), kerr::INVAL);
    uint32_t zero = 0;
    ASSERT_EQ(itable32_insert(&st, E(9), &zero), 0);
    uint32_t out = 99;
    EXPECT_EQ(itable32_getnext(&st, nullptr, &out, ITABLE_WALK_ALL), E(9));
    EXPECT_EQ(out, 0u);
    itable16_destroy(itable32_alloc_lower(&st, 0));
    itable16_destroy(st.upper);
}

TEST(Itable32, LowerTablesComeAndGoWithTheHighestIndex)
{
    t32 t;
    ASSERT_EQ(t.insert(0x12345, E(1)), 0);
    EXPECT_EQ(t.t->maxentry, 0x12346u);
    EXPECT_NE(upper_at(t.t, 1), nullptr);
    t.remove(0x12345);
    EXPECT_EQ(upper_at(t.t, 1), nullptr);
    EXPECT_EQ(t.t->maxentry, 0u);

    ASSERT_EQ(t.insert(0xffff, E(2)), 0);
    ASSERT_EQ(t.insert(0x1ffff, E(3)), 0);
    t.remove(0x1ffff);
    EXPECT_EQ(upper_at(t.t, 1), nullptr);
    EXPECT_EQ(t.t->maxentry, 0x10000u);
}

TEST(Itable32, UnpackedStopsAtTheLimitPackedReuses)
{
    itable_params p{0, 0, 0, 1, 0};
    t32 t(p);
    itable32_set_maxindex(t.t, 0x2ffff);
    uint32_t i;
    for (uint32_t want = 0; want < 0x30000; want++) {
        ASSERT_EQ(t.alloc(ITABLE_KIND_PUBLIC, &i), 0);
        ASSERT_EQ(i, want);
    }
    EXPECT_EQ(t.alloc(ITABLE_KIND_PUBLIC, &i), kerr::NOMEM);
    t.remove(5);
    EXPECT_EQ(t.alloc(ITABLE_KIND_PUBLIC, &i), kerr::NOMEM);
    itable32_set_packed(t.t, 1);
    ASSERT_EQ(t.alloc(ITABLE_KIND_PUBLIC, &i), 0);
    EXPECT_EQ(i, 5u);
    EXPECT_EQ(t.alloc(ITABLE_KIND_RESERVED, &i), kerr::INVAL);
}

TEST(Itable32, ChassisLocalRange)
{
    itable_params p{2, 2, 0, 0, 0};
    console_capture cap;
    {
        t32 t(p);
        EXPECT_EQ(itable32_set_chassis_local(t.t, 65533), kerr::NOSPC);
        EXPECT_NE(cap.text.find("itable32_set_chassis_local: Cant resize chassis local range. "
                                "Total till  chassis local = 65533, end = 65537"),
                  std::string::npos);
        ASSERT_EQ(itable32_set_chassis_local(t.t, 10), 0);
        EXPECT_EQ(itable32_set_chassis_local(t.t, 10), kerr::EXIST);
        uint32_t i;
        ASSERT_EQ(t.alloc(ITABLE_KIND_CHASSIS_LOCAL, &i), 0);
        EXPECT_EQ(i, 4u);
        ASSERT_EQ(t.alloc(ITABLE_KIND_PRIVATE, &i), 0);
        EXPECT_EQ(i, 2u);
        ASSERT_EQ(t.alloc(ITABLE_KIND_PUBLIC, &i), 0);
        EXPECT_EQ(i, 14u);
    }
    {
        // The lower table exists already: it takes the range too.
        t32 t(p);
        uint32_t i;
        ASSERT_EQ(t.alloc(ITABLE_KIND_PRIVATE, &i), 0);
        t.remove(i);
        ASSERT_EQ(itable32_set_chassis_local(t.t, 3), 0);
        ASSERT_EQ(t.alloc(ITABLE_KIND_CHASSIS_LOCAL, &i), 0);
        EXPECT_EQ(i, 4u);
    }
}

TEST(Itable32, DependencyOnMissingLowerTableCountsNothing)
{
    t32 t, dep;
    uint32_t i = 0x50005;
    EXPECT_EQ(itable32_reference_dep(dep.t, &i), 0);
    EXPECT_EQ(itable32_lookup(dep.t, &i), nullptr);
    EXPECT_EQ(itable32_reference_dep(nullptr, &i), kerr::NOENT);
    // With the lower table there, counts keep indexes from allocation.
    uint32_t two = 2;
    ASSERT_NE(itable32_alloc_lower(dep.t, 0), nullptr);
    ASSERT_EQ(itable32_reference_dep(dep.t, &two), 0);
    uint32_t got;
    for (uint32_t want : {0u, 1u, 3u}) {
        ASSERT_EQ(itable32_alloc_with_dep(t.t, dep.t, E(1), &got, ITABLE_KIND_PUBLIC), 0);
        EXPECT_EQ(got, want);
    }
}

TEST(Itable32, RangeProjectionOntoLowerTables)
{
    t32 t;
    itable_counts c{0, 0x18000, 0};
    ASSERT_EQ(itable32_add_range(t.t, 0x30000, &c), 0);
    EXPECT_EQ(it32_private_max_low_table(t.t), 4);
    uint32_t i;
    // Private indexes live in [0x30000, 0x48000): upper tables 3 and 4.
    ASSERT_EQ(t.alloc(ITABLE_KIND_PRIVATE, &i), 0);
    EXPECT_EQ(i, 0x30000u);
    // Unpacked public allocation starts at the mark's lower table, past the private range; it
    // never hands out a private index (lower table 3 got its range after its hints were set).
    ASSERT_EQ(t.alloc(ITABLE_KIND_PUBLIC, &i), 0);
    EXPECT_EQ(i, 0x48000u);
    ASSERT_EQ(t.insert(0x47fff, E(3)), 0);
    itable16 *l4 = itable32_alloc_lower(t.t, 4);
    ASSERT_NE(l4, nullptr);
    EXPECT_EQ(l4->range[0].nprivate, 0x8000u);
    uint32_t base = 0x10;
    EXPECT_EQ(itable32_add_range(t.t, base, &c), kerr::INVAL); // below the mark
}

// At every width, ranges end inside the index space: parameters and range counts whose
// non-public ranges would end past the last index (or whose sum wraps) are refused.
TEST(ItableWide, RangesPastTheIndexSpaceAreRefused)
{
    constexpr uint64_t TOP48 = (uint64_t{1} << 48) - 1;
    constexpr uint64_t TOP64 = ~uint64_t{0};
    struct range_case {
        uint64_t base, r, p, l;
        bool fits;
    };
    const range_case c32[] = {
        {0, 0xffffffff, 0, 0, true},      {0, 0xffffffff, 1, 0, false},
        {0xffff0000, 0xffff, 0, 0, true}, {0xffff0000, 0x10000, 0, 0, false},
        {5, 1, 0xffffffff, 0, false},
    };
    const range_case c48[] = {
        {0, TOP48, 0, 0, true},
        {0, TOP48, 0, 1, false},
        {TOP48 - 2, 2, 0, 0, true},
        {TOP48 - 2, 1, 1, 1, false},
    };
    const range_case c64[] = {
        {0, TOP64, 0, 0, true},
        {0, TOP64, 1, 0, false},
        {TOP64 - 1, 1, 0, 0, true},
        {TOP64 - 1, 1, TOP64, 0, false},
    };
    for (const auto &c : c32) {
        itable_params p{static_cast<uint32_t>(c.r), static_cast<uint32_t>(c.p),
                        static_cast<uint32_t>(c.l), 0, ITABLE_DEFAULT_MASK};
        if (c.base == 0) {
            itable32 *t = itable32_create_with_invalid_mask(&p);
            EXPECT_EQ(t != nullptr, c.fits) << c.r << " " << c.p;
            if (t != nullptr)
                itable32_destroy(t);
        }
        t32 t;
        itable_counts k{p.nreserved, p.nprivate, p.nchassis_local};
        EXPECT_EQ(itable32_add_range(t.t, static_cast<uint32_t>(c.base), &k),
                  c.fits ? 0 : kerr::INVAL)
            << std::hex << c.base << " " << c.r << " " << c.p;
    }
    for (const auto &c : c48) {
        itable48_params p{c.r, c.p, c.l, ITABLE_DEFAULT_MASK};
        if (c.base == 0) {
            itable48 *t = itable48_create_with_invalid_mask(&p);
            EXPECT_EQ(t != nullptr, c.fits) << std::hex << c.r << " " << c.l;
            if (t != nullptr)
                itable48_destroy(t);
        }
        itable48_params z{0, 0, 0, ITABLE_DEFAULT_MASK};
        itable48 *t = itable48_create_with_invalid_mask(&z);
        ASSERT_NE(t, nullptr);
        itable_counts64 k{c.r, c.p, c.l};
        EXPECT_EQ(itable48_add_range(t, c.base, &k), c.fits ? 0 : kerr::INVAL)
            << std::hex << c.base << " " << c.r;
        itable48_destroy(t);
    }
    for (const auto &c : c64) {
        itable64_params p{c.r, c.p, c.l, ITABLE_DEFAULT_MASK};
        if (c.base == 0) {
            itable64 *t = itable64_create_with_invalid_mask(&p);
            EXPECT_EQ(t != nullptr, c.fits) << std::hex << c.r << " " << c.p;
            if (t != nullptr)
                itable64_destroy(t);
        }
        itable64_params z{0, 0, 0, ITABLE_DEFAULT_MASK};
        itable64 *t = itable64_create_with_invalid_mask(&z);
        ASSERT_NE(t, nullptr);
        itable_counts64 k{c.r, c.p, c.l};
        EXPECT_EQ(itable64_add_range(t, c.base, &k), c.fits ? 0 : kerr::INVAL)
            << std::hex << c.base << " " << c.r << " " << c.p;
        itable64_destroy(t);
    }
}

TEST(Itable32, WalkStartsWithIndexZeroAndCrossesLowerTables)
{
    t32 t;
    for (uint32_t i : {0u, 7u, 0x10000u, 0x3abcdu}) {
        ASSERT_EQ(t.insert(i, E(0x100 + i)), 0);
    }
    std::string s;
    uint32_t i;
    const uint32_t *prev = nullptr;
    while (itable32_getnext(t.t, prev, &i, ITABLE_WALK_ALL) != nullptr) {
        s += std::to_string(i) + " ";
        prev = &i;
    }
    EXPECT_EQ(s, "0 7 65536 240589 ");
    EXPECT_EQ(itable32_getnext(t.t, nullptr, nullptr, 8), nullptr);
}

TEST(Itable48, SetMaxIndexReachesTheTopLowerTable)
{
    itable48_params p{0, 0, 0, 0};
    itable48 *t = itable48_create(&p);
    ASSERT_NE(t, nullptr);
    uint64_t i = 0x100000005ULL;
    ASSERT_EQ(itable48_insert(t, E(1), &i), 0);
    itable48_set_maxindex(t, 0x100123456ULL);
    itable32 *l = itable48_alloc_lower(t, 1);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->maxindex, 0x123456u);
    uint64_t big = 0x100123457ULL;
    EXPECT_EQ(itable48_insert(t, E(2), &big), kerr::INVAL);
    EXPECT_EQ(itable48_destroy(t), 1);
}

// Randomised run over a few spans, for each width.
template <class Ops> void random_run(int seed)
{
    std::mt19937_64 rng(seed);
    std::map<uint64_t, uintptr_t> m;
    auto *t = Ops::create();
    const bool packed = seed & 1;
    Ops::set_packed(t, packed);
    const uint64_t spans[] = {0, 1, 2, 7};
    auto pick = [&]() {
        uint64_t span = spans[rng() % 4] << Ops::LB;
        return span + rng() % 300;
    };
    auto mark = [&]() -> uint64_t { return m.empty() ? 0 : m.rbegin()->first + 1; };
    for (int step = 0; step < 3000; step++) {
        uint64_t i = pick();
        switch (rng() % 6) {
        case 0: {
            uint64_t got;
            auto e = static_cast<uintptr_t>(0x1000 + step);
            ASSERT_EQ(Ops::alloc(t, E(e), &got), 0);
            ASSERT_FALSE(m.count(got)) << got;
            if (!packed && Ops::MARK_ORDER) {
                ASSERT_EQ(got, mark()) << "step " << step;
            }
            m[got] = e;
            break;
        }
        case 1: {
            auto e = static_cast<uintptr_t>(0x2000 + step);
            ASSERT_EQ(Ops::insert(t, E(e), i), 0);
            m[i] = e;
            break;
        }
        case 2:
        case 3:
            Ops::remove(t, i);
            m.erase(i);
            break;
        case 4: {
            auto it = m.upper_bound(i);
            uint64_t out = 0;
            void *got = Ops::getnext(t, &i, &out);
            if (it == m.end()) {
                ASSERT_EQ(got, nullptr);
            } else {
                ASSERT_EQ(got, E(it->second));
                ASSERT_EQ(out, it->first);
            }
            break;
        }
        case 5: {
            auto it = m.find(i);
            ASSERT_EQ(Ops::lookup(t, i), it == m.end() ? nullptr : E(it->second));
            break;
        }
        }
        ASSERT_EQ(static_cast<uint64_t>(t->maxentry), mark()) << "step " << step;
    }
    EXPECT_EQ(Ops::destroy(t), static_cast<int>(m.size()));
}

struct ops32 {
    static constexpr int LB = 16;
    static constexpr bool MARK_ORDER = true;
    static itable32 *create()
    {
        itable_params p{0, 0, 0, 1, 0};
        return itable32_create(&p);
    }
    static void set_packed(itable32 *t, bool f) { itable32_set_packed(t, f); }
    static int alloc(itable32 *t, void *e, uint64_t *out)
    {
        uint32_t i;
        int err = itable32_alloc(t, e, &i, ITABLE_KIND_PUBLIC);
        *out = i;
        return err;
    }
    static int insert(itable32 *t, void *e, uint64_t i)
    {
        auto j = static_cast<uint32_t>(i);
        return itable32_insert(t, e, &j);
    }
    static void remove(itable32 *t, uint64_t i)
    {
        auto j = static_cast<uint32_t>(i);
        itable32_remove(t, &j);
    }
    static void *lookup(itable32 *t, uint64_t i)
    {
        auto j = static_cast<uint32_t>(i);
        return itable32_lookup(t, &j);
    }
    static void *getnext(itable32 *t, const uint64_t *prev, uint64_t *out)
    {
        auto j = static_cast<uint32_t>(*prev);
        uint32_t o = 0;
        void *e = itable32_getnext(t, &j, &o, ITABLE_WALK_ALL);
        *out = o;
        return e;
    }
    static int destroy(itable32 *t) { return itable32_destroy(t); }
};

#define WIDE_OPS(W, ORDER)                                                                         \
    struct ops##W {                                                                                \
        static constexpr int LB = 32;                                                              \
        static constexpr bool MARK_ORDER = ORDER;                                                  \
        static itable##W *create()                                                                 \
        {                                                                                          \
            itable##W##_params p{0, 0, 0, 0};                                                      \
            return itable##W##_create(&p);                                                         \
        }                                                                                          \
        static void set_packed(itable##W *t, bool f) { itable##W##_set_packed(t, f); }             \
        static int alloc(itable##W *t, void *e, uint64_t *out)                                     \
        {                                                                                          \
            return itable##W##_alloc(t, e, out, ITABLE_KIND_PUBLIC);                               \
        }                                                                                          \
        static int insert(itable##W *t, void *e, uint64_t i)                                       \
        {                                                                                          \
            return itable##W##_insert(t, e, &i);                                                   \
        }                                                                                          \
        static void remove(itable##W *t, uint64_t i) { itable##W##_remove(t, &i); }                \
        static void *lookup(itable##W *t, uint64_t i) { return itable##W##_lookup(t, &i); }        \
        static void *getnext(itable##W *t, const uint64_t *prev, uint64_t *out)                    \
        {                                                                                          \
            return itable##W##_getnext(t, prev, out, ITABLE_WALK_ALL);                             \
        }                                                                                          \
        static int destroy(itable##W *t) { return itable##W##_destroy(t); }                        \
    };
WIDE_OPS(48, false)
WIDE_OPS(64, true)

class WideRandom : public ::testing::TestWithParam<int> {};

TEST_P(WideRandom, Itable32AgreesWithTheModel)
{
    random_run<ops32>(GetParam());
}
TEST_P(WideRandom, Itable48AgreesWithTheModel)
{
    random_run<ops48>(GetParam());
}
TEST_P(WideRandom, Itable64AgreesWithTheModel)
{
    random_run<ops64>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Seeds, WideRandom, ::testing::Range(1, 5));

} // namespace
