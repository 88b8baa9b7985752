// The 16-bit index table: the listed edge cases as tables, and a randomised run against a model
// kept in ordered maps (kinds, both allocation orders, markers with codes, dependency counts,
// walks).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "sys/net/test_errno.h"

#include "sys/net/itable16.h"
#include "tests/sys/console_capture.h"

namespace {

using namespace torva;

using ktest::console_capture;

void *E(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

const uint16_t *ptr16(uint16_t v)
{
    static uint16_t ring[8];
    static unsigned n;
    uint16_t *p = &ring[n++ & 7];
    *p = v;
    return p;
}

struct table {
    itable16 *t;
    explicit table(itable_params p = {}) : t(itable16_create(&p)) {}
    table(const table &) = delete;
    ~table()
    {
        if (t != nullptr)
            itable16_destroy(t);
    }
    int alloc(uint32_t kind, uint16_t *idx) { return itable16_alloc(t, E(0x1000), idx, kind); }
    int insert(uint16_t i, void *e) { return itable16_insert(t, e, &i); }
    void remove(uint16_t i) { itable16_remove(t, &i); }
    void *lookup(uint16_t i) { return itable16_lookup(t, &i); }
};

TEST(Itable16, FreshTableWalksNothingAndAllocatesFromZero)
{
    table t;
    EXPECT_EQ(itable16_getnext(t.t, nullptr, nullptr, ITABLE_WALK_ALL), nullptr);
    for (uint16_t want = 0; want < 5; want++) {
        uint16_t i = 0xffff;
        ASSERT_EQ(t.alloc(ITABLE_KIND_PUBLIC, &i), 0);
        EXPECT_EQ(i, want);
    }
}

TEST(Itable16, ReservedIndexIsKeptFromPublicAllocation)
{
    table t({1, 0, 0, 0, 0});
    uint16_t i;
    ASSERT_EQ(t.alloc(ITABLE_KIND_PUBLIC, &i), 0);
    EXPECT_EQ(i, 1);
    ASSERT_EQ(t.alloc(ITABLE_KIND_RESERVED, &i), 0);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(t.alloc(ITABLE_KIND_RESERVED, &i), kerr::NOMEM);
    EXPECT_EQ(t.alloc(0x10, &i), kerr::NOMEM);
}

TEST(Itable16, UnpackedHandsOutHigherIndexesUntilTheRangeIsFull)
{
    table t;
    itable16_set_max_public_index(t.t, 12);
    uint16_t i;
    for (int n = 0; n < 10; n++) {
        ASSERT_EQ(t.alloc(ITABLE_KIND_PUBLIC, &i), 0);
    }
    t.remove(4);
    ASSERT_EQ(t.alloc(ITABLE_KIND_PUBLIC, &i), 0);
    EXPECT_EQ(i, 10);
    ASSERT_EQ(t.alloc(ITABLE_KIND_PUBLIC, &i), 0);
    EXPECT_EQ(i, 11);
    // The range is full: the head search reuses the hole (pages exist there).
    ASSERT_EQ(t.alloc(ITABLE_KIND_PUBLIC, &i), 0);
    EXPECT_EQ(i, 4);
    EXPECT_EQ(t.alloc(ITABLE_KIND_PUBLIC, &i), kerr::NOMEM);
}

TEST(Itable16, PackedReusesTheLowestFreeIndex)
{
    table t({0, 0, 0, 1, 0});
    itable16_set_packed(t.t, 1);
    uint16_t i;
    for (int n = 0; n < 10; n++) {
        ASSERT_EQ(t.alloc(ITABLE_KIND_PUBLIC, &i), 0);
        EXPECT_EQ(i, n);
    }
    t.remove(4);
    ASSERT_EQ(t.alloc(ITABLE_KIND_PUBLIC, &i), 0);
    EXPECT_EQ(i, 4);
}

TEST(Itable16, PackedWithoutHeadGrowthFallsBackToTheTailOnMissingPages)
{
    table t; // head growth 0
    itable16_set_packed(t.t, 1);
    uint16_t i;
    ASSERT_EQ(t.alloc(ITABLE_KIND_PUBLIC, &i), 0);
    EXPECT_EQ(i, 0);
    ASSERT_EQ(t.alloc(ITABLE_KIND_PUBLIC, &i), 0);
    EXPECT_EQ(i, 1);
}

TEST(Itable16, RemovingTheHighestLowersMarkAndKindTop)
{
    table t;
    ASSERT_EQ(t.insert(3, E(0x30)), 0);
    ASSERT_EQ(t.insert(5000, E(0x50)), 0);
    EXPECT_EQ(t.t->maxentry, 5001u);
    t.remove(5000);
    EXPECT_EQ(t.t->maxentry, 4u);
    EXPECT_EQ(t.t->kind_top[3], 4u);
    uint16_t i;
    ASSERT_EQ(t.alloc(ITABLE_KIND_PUBLIC, &i), 0);
    EXPECT_EQ(i, 4);
    t.remove(4);
    t.remove(3);
    EXPECT_EQ(t.t->maxentry, 0u);
    EXPECT_EQ(t.t->kind_top[3], 0u);
}

TEST(Itable16, InvalidatedIndexStaysInUse)
{
    table t;
    EXPECT_EQ(itable16_invalidate(t.t, ptr16(7)), 0); // empty: nothing stored
    EXPECT_EQ(itable16_lookup_including_invalid(t.t, ptr16(7)), nullptr);
    ASSERT_EQ(t.insert(7, E(0x70)), 0);
    ASSERT_EQ(t.insert(9, E(0x90)), 0);
    ASSERT_EQ(itable16_invalidate(t.t, ptr16(7)), 0);
    EXPECT_EQ(t.lookup(7), nullptr);
    EXPECT_EQ(itable16_lookup_including_invalid(t.t, ptr16(7)), ITABLE_INVALID);
    EXPECT_EQ(t.insert(7, E(0x71)), kerr::NOMEM);
    uint16_t out = 0;
    EXPECT_EQ(itable16_getnext(t.t, nullptr, &out, ITABLE_WALK_ALL), E(0x90));
    EXPECT_EQ(out, 9);
    t.remove(7);
    EXPECT_EQ(t.insert(7, E(0x71)), 0);
    EXPECT_EQ(t.lookup(7), E(0x71));
}

TEST(Itable16, MarkerWithCallerCode)
{
    itable_params p{0, 0, 0, 0, 0xffffff00};
    itable16 *t = itable16_create_with_invalid_mask(&p);
    ASSERT_NE(t, nullptr);
    uint16_t i = 12;
    ASSERT_EQ(itable16_insert(t, E(0x1234), &i), 0);
    EXPECT_EQ(itable16_replace(t, &i, itable_invalid_with_code(0x5a)), E(0x1234));
    EXPECT_EQ(itable16_lookup(t, &i), nullptr);
    void *raw = itable16_lookup_including_invalid(t, &i);
    EXPECT_EQ(itable_invalid_code(raw), 0x5a);
    // Pointers whose low word looks like a marker are entries, never markers.
    uint16_t k = 14;
    ASSERT_EQ(itable16_insert(t, E(0x7f003fffffffULL), &k), 0);
    EXPECT_EQ(itable16_lookup(t, &k), E(0x7f003fffffffULL));
    EXPECT_EQ(itable16_destroy(t), 2);
}

// A bare 32-bit marker value (no tag) is a caller's mistake: it would be stored as a valid entry,
// so insert and replace stop on it.
TEST(Itable16, BareMarkerValuesAreCaught)
{
    struct {
        uint32_t mask;
        uintptr_t value;
    } cases[] = {
        {0xffffffff, 0x3fffffff},
        {0xffffff00, 0x3fffff00},
        {0xffffff00, 0x3fffff5a},
    };
    for (const auto &c : cases) {
        itable_params p{0, 0, 0, 0, c.mask};
        itable16 *t = itable16_create_with_invalid_mask(&p);
        ASSERT_NE(t, nullptr);
        uint16_t i = 3;
        ASSERT_EQ(itable16_insert(t, E(1), &i), 0);
        EXPECT_DEATH(itable16_insert(t, E(c.value), &i), "marker") << std::hex << c.value;
        EXPECT_DEATH(itable16_replace(t, &i, E(c.value)), "marker") << std::hex << c.value;
        // The tagged marker is what callers store.
        EXPECT_EQ(itable16_replace(t, &i, itable_invalid_with_code(0x5a)), E(1));
        itable16_destroy(t);
    }
    // Under the full mask a value with a code in its low byte is an ordinary count.
    table t;
    EXPECT_EQ(t.insert(4, E(0x3fffff5a)), 0);
    EXPECT_EQ(t.lookup(4), E(0x3fffff5a));
}

TEST(Itable16, CreatorsRefuseMasksWithUpperBitsClear)
{
    for (uint32_t mask : {0xfffffe00u, 0x7fffff00u, 0u}) {
        itable_params p{0, 0, 0, 0, mask};
        EXPECT_EQ(itable16_create_with_invalid_mask(&p), nullptr) << std::hex << mask;
    }
}

TEST(Itable16, InsertAtOrAboveTheLimitIsRefusedAndLogged)
{
    table t;
    itable16_set_maxindex(t.t, 0x2000);
    console_capture cap;
    EXPECT_EQ(t.insert(0x2000, E(1)), kerr::INVAL);
    EXPECT_NE(cap.text.find("itable16: inserting illegal index (8192)\n"), std::string::npos);
    EXPECT_EQ(t.insert(0x1fff, E(1)), 0);
}

TEST(Itable16, ChassisLocalRange)
{
    table t({2, 3, 0, 0, 0});
    console_capture cap;
    ASSERT_EQ(itable16_set_chassis_local(t.t, 4), 0);
    uint16_t i;
    ASSERT_EQ(t.alloc(ITABLE_KIND_CHASSIS_LOCAL, &i), 0);
    EXPECT_EQ(i, 5);
    ASSERT_EQ(t.alloc(ITABLE_KIND_PUBLIC, &i), 0);
    EXPECT_EQ(i, 9);
    EXPECT_EQ(itable16_set_chassis_local(t.t, 4), kerr::EXIST);
    EXPECT_NE(cap.text.find("itable16_set_chassis_local: Cannot resize chassis local"),
              std::string::npos);

    table u;
    ASSERT_EQ(u.insert(10, E(1)), 0);
    EXPECT_EQ(itable16_set_chassis_local(u.t, 4), kerr::NOSPC);
    EXPECT_NE(cap.text.find("nres=0 npriv=0 local=4 total=65536 maxentry=11"), std::string::npos);
}

TEST(Itable16, DependencyCounts)
{
    table t, dep;
    uint16_t three = 3;
    ASSERT_EQ(itable16_reference_dep(dep.t, &three), 0);
    ASSERT_EQ(itable16_reference_dep(dep.t, &three), 0);
    EXPECT_EQ(itable16_lookup(dep.t, &three), E(2));
    uint16_t i;
    for (uint16_t want : {0, 1, 2, 4}) {
        ASSERT_EQ(itable16_alloc_with_dep(t.t, dep.t, E(9), &i, ITABLE_KIND_PUBLIC), 0);
        EXPECT_EQ(i, want);
    }
    ASSERT_EQ(itable16_dereference_dep(dep.t, &three), 0);
    EXPECT_EQ(itable16_lookup(dep.t, &three), E(1));
    ASSERT_EQ(itable16_dereference_dep(dep.t, &three), 0);
    EXPECT_EQ(itable16_lookup_including_invalid(dep.t, &three), nullptr);
    EXPECT_EQ(dep.t->maxentry, 0u);
    EXPECT_EQ(itable16_dereference_dep(dep.t, &three), 0);
    // An invalidated count refuses a reference.
    uint16_t seven = 7;
    ASSERT_EQ(itable16_reference_dep(dep.t, &seven), 0);
    ASSERT_EQ(itable16_replace(dep.t, &seven, ITABLE_INVALID), E(1));
    EXPECT_EQ(itable16_reference_dep(dep.t, &seven), kerr::NOMEM);
}

TEST(Itable16, WalkSelectors)
{
    table t({2, 2, 0, 0, 0});
    ASSERT_EQ(itable16_set_chassis_local(t.t, 2), 0);
    for (uint16_t i = 0; i < 10; i++) {
        ASSERT_EQ(t.insert(i, E(0x100 + i)), 0);
    }
    auto walk = [&](uint32_t sel) {
        std::string s;
        uint16_t i;
        const uint16_t *prev = nullptr;
        while (itable16_getnext(t.t, prev, &i, sel) != nullptr) {
            s += std::to_string(i) + " ";
            prev = &i;
        }
        return s;
    };
    EXPECT_EQ(walk(ITABLE_WALK_ALL), "0 1 2 3 4 5 6 7 8 9 ");
    EXPECT_EQ(walk(ITABLE_WALK_RESPRIV), "0 1 2 3 ");
    EXPECT_EQ(walk(ITABLE_WALK_RESCHAS), "0 1 4 5 ");
    EXPECT_EQ(walk(8), "");
}

TEST(Itable16, DestroyCountsEntriesAndMarkers)
{
    itable_params p{};
    itable16 *t = itable16_create(&p);
    for (uint16_t i : {1, 100, 4000}) {
        ASSERT_EQ(itable16_insert(t, E(0x10 + i), &i), 0);
    }
    uint16_t m = 100;
    ASSERT_EQ(itable16_invalidate(t, &m), 0);
    uint16_t n = 200;
    ASSERT_EQ(itable16_insert(t, E(7), &n), 0);
    ASSERT_EQ(itable16_invalidate(t, &n), 0);
    EXPECT_EQ(itable16_destroy(t), 4);
}

TEST(Itable16, AddRangeSplitsTheSpace)
{
    table t;
    itable_counts none{0, 0, 0};
    itable_counts c{1, 2, 0};
    EXPECT_EQ(itable16_add_range(t.t, 100, &none), 1);
    ASSERT_EQ(itable16_add_range(t.t, 1000, &c), 0);
    EXPECT_EQ(t.t->range[0].end, 1000u);
    EXPECT_EQ(t.t->range[1].base, 1000u);
    EXPECT_EQ(itable16_add_range(t.t, 1000, &c), kerr::INVAL);
    EXPECT_EQ(itable16_add_range(t.t, 2000, &c), 1);
    ASSERT_EQ(itable16_add_range(t.t, 0, &c), 0);
    uint32_t v;
    itable16_find_max_resprivchas(t.t, &v);
    EXPECT_EQ(v, 1003u);
    // Reserved: block 0 first, then block 1 once block 0 is exhausted.
    uint16_t i;
    ASSERT_EQ(t.alloc(ITABLE_KIND_RESERVED, &i), 0);
    EXPECT_EQ(i, 0);
    ASSERT_EQ(t.alloc(ITABLE_KIND_RESERVED, &i), 0);
    EXPECT_EQ(i, 1000);
    EXPECT_EQ(t.alloc(ITABLE_KIND_RESERVED, &i), kerr::NOMEM);
    ASSERT_EQ(t.insert(500, E(1)), 0);
    EXPECT_EQ(itable16_add_range(t.t, 400, &c), kerr::INVAL);
}

// Ranges end inside the 16-bit index space: parameters and range counts that would carry a
// block past index 65535 are refused, so no index wraps onto index 0 and no walk leaves the
// page directory.
TEST(Itable16, RangesPastTheIndexSpaceAreRefused)
{
    const itable_params bad[] = {
        {65537, 0, 0, 0, ITABLE_DEFAULT_MASK},
        {0, 40000, 30000, 0, ITABLE_DEFAULT_MASK},
        {1, 0xffffffff, 0, 0, ITABLE_DEFAULT_MASK}, // a sum that wraps 32 bits
    };
    for (itable_params p : bad) {
        EXPECT_EQ(itable16_create_with_invalid_mask(&p), nullptr) << p.nreserved;
        alignas(8) itable16 st{};
        itable16_init_with_invalid_mask(&st, &p);
        EXPECT_EQ(itable16_get_maxindex(&st), 0u);
    }
    itable_params whole{0, 65536, 0, 0, ITABLE_DEFAULT_MASK};
    itable16 *w = itable16_create_with_invalid_mask(&whole);
    ASSERT_NE(w, nullptr);
    itable16_destroy(w);

    struct {
        uint32_t base;
        itable_counts c;
        int err;
    } cases[] = {
        {0, {65537, 0, 0}, kerr::INVAL},          {0, {0, 0, 65536}, 0},
        {60000, {5537, 0, 0}, kerr::INVAL},       {60000, {5536, 0, 0}, 0},
        {60000, {1, 0xffffffff, 0}, kerr::INVAL},
    };
    for (const auto &c : cases) {
        table t;
        EXPECT_EQ(itable16_add_range(t.t, c.base, &c.c), c.err) << c.base << " " << c.c.nreserved;
    }

    // After a refused range past the space, allocation never wraps onto index 0 and a walk
    // from the last index ends.
    table t;
    itable_counts over{0, 0, 65537};
    EXPECT_EQ(itable16_add_range(t.t, 0, &over), kerr::INVAL);
    ASSERT_EQ(t.insert(0, E(0x99)), 0);
    ASSERT_EQ(t.insert(65535, E(0x55)), 0);
    uint16_t i;
    EXPECT_EQ(t.alloc(ITABLE_KIND_CHASSIS_LOCAL, &i), kerr::NOMEM);
    EXPECT_EQ(t.lookup(0), E(0x99));
    EXPECT_EQ(itable16_getnext(t.t, ptr16(65535), &i, ITABLE_WALK_RESCHAS), nullptr);
}

TEST(Itable16, HeadSearchStaysInsideARangeAddedLater)
{
    table t({0, 0, 0, 1, 0});
    itable16_set_packed(t.t, 1);
    itable_counts c{0, 5, 0};
    ASSERT_EQ(itable16_add_range(t.t, 0, &c), 0);
    uint16_t i;
    ASSERT_EQ(t.alloc(ITABLE_KIND_PUBLIC, &i), 0);
    EXPECT_EQ(i, 5);
    ASSERT_EQ(t.alloc(ITABLE_KIND_PRIVATE, &i), 0);
    EXPECT_EQ(i, 0);
}

// The model: every slot stored, markers included; dependency counts.
struct model {
    uint32_t nres, npriv, nchas, end;
    std::map<uint32_t, uintptr_t> slots;
    std::map<uint32_t, uintptr_t> counts;

    uint32_t kstart(int k) const
    {
        uint32_t s = 0;
        if (k > 0)
            s += nres;
        if (k > 1)
            s += npriv;
        if (k > 2)
            s += nchas;
        return s;
    }
    uint32_t kend(int k) const { return k == 3 ? end : kstart(k + 1); }
    bool invalid(uintptr_t e) const { return itable_is_invalid(e, 0xffffff00); }
    bool counted(uint32_t i) const
    {
        auto it = counts.find(i);
        return it != counts.end() && !invalid(it->second);
    }
    int expect_alloc(int k, bool packed, bool dep) const
    {
        auto head = [&]() -> int {
            for (uint32_t i = kstart(k); i < kend(k); i++) {
                if (!slots.count(i) && !(dep && counted(i)))
                    return static_cast<int>(i);
            }
            return -1;
        };
        auto tail = [&]() -> int {
            uint32_t s = kstart(k);
            for (auto &[i, e] : slots) {
                if (i >= kstart(k) && i < kend(k))
                    s = i + 1;
            }
            for (uint32_t i = s; i < kend(k); i++) {
                if (!(dep && counted(i)))
                    return static_cast<int>(i);
            }
            return -1;
        };
        int r = packed ? head() : tail();
        return r >= 0 ? r : (packed ? tail() : head());
    }
    uint32_t mark() const { return slots.empty() ? 0 : slots.rbegin()->first + 1; }
};

class Itable16Random : public ::testing::TestWithParam<int> {};

TEST_P(Itable16Random, AgreesWithTheModel)
{
    const int seed = GetParam();
    std::mt19937 rng(seed);
    model m;
    m.nres = static_cast<uint32_t>(rng() % 8);
    m.npriv = static_cast<uint32_t>(rng() % 8);
    m.nchas = static_cast<uint32_t>(rng() % 8);
    m.end = 600;
    itable_params p{m.nres, m.npriv, m.nchas, 1, 0xffffff00};
    itable16 *t = itable16_create_with_invalid_mask(&p);
    itable16 *dep = itable16_create_with_invalid_mask(&p);
    itable16_set_max_public_index(t, m.end);
    const bool packed = seed & 1;
    itable16_set_packed(t, packed);
    auto pick = [&]() { return static_cast<uint16_t>(rng() % 640); };
    for (int step = 0; step < 6000; step++) {
        int op = rng() % 12;
        uint16_t i = pick();
        switch (op) {
        case 0:
        case 1:
        case 2: {
            int k = rng() % 4;
            bool usedep = rng() % 3 == 0;
            int want = m.expect_alloc(k, packed, usedep);
            uint16_t got = 0xffff;
            auto e = static_cast<uintptr_t>(0x10000 + step);
            int err = itable16_alloc_with_dep(t, usedep ? dep : nullptr, E(e), &got, 1u << k);
            if (want < 0) {
                ASSERT_EQ(err, kerr::NOMEM) << "step " << step;
            } else {
                ASSERT_EQ(err, 0) << "step " << step;
                ASSERT_EQ(got, want) << "step " << step << " kind " << k;
                m.slots[got] = e;
            }
            break;
        }
        case 3: {
            auto e = static_cast<uintptr_t>(0x20000 + step);
            int err = itable16_insert(t, E(e), &i);
            if (m.slots.count(i) && m.invalid(m.slots[i])) {
                ASSERT_EQ(err, kerr::NOMEM);
            } else {
                ASSERT_EQ(err, 0);
                m.slots[i] = e;
            }
            break;
        }
        case 4:
        case 5:
            itable16_remove(t, &i);
            m.slots.erase(i);
            break;
        case 6:
            if (m.slots.count(i) && !m.invalid(m.slots[i])) {
                ASSERT_EQ(itable16_invalidate(t, &i), 0);
                m.slots[i] = itable_marker(0x3fffffff);
            }
            break;
        case 7:
            if (m.slots.count(i)) {
                void *code = itable_invalid_with_code(static_cast<uint8_t>(step));
                EXPECT_EQ(itable16_replace(t, &i, code), E(m.slots[i]));
                m.slots[i] = reinterpret_cast<uintptr_t>(code);
            }
            break;
        case 8:
        case 9:
            ASSERT_EQ(itable16_reference_dep(dep, &i), 0);
            m.counts[i]++;
            break;
        case 10:
            ASSERT_EQ(itable16_dereference_dep(dep, &i), 0);
            if (m.counts.count(i) && --m.counts[i] == 0)
                m.counts.erase(i);
            break;
        case 11: {
            // Walk from a random place.
            auto it = m.slots.upper_bound(i);
            while (it != m.slots.end() && m.invalid(it->second))
                ++it;
            uint16_t out = 0;
            void *got = itable16_getnext(t, &i, &out, ITABLE_WALK_ALL);
            if (it == m.slots.end()) {
                ASSERT_EQ(got, nullptr);
            } else {
                ASSERT_EQ(got, E(it->second));
                ASSERT_EQ(out, it->first);
            }
            break;
        }
        }
        ASSERT_EQ(t->maxentry, m.mark()) << "step " << step << " op " << op;
        uint16_t probe = pick();
        auto it = m.slots.find(probe);
        void *want = it == m.slots.end() || m.invalid(it->second) ? nullptr : E(it->second);
        ASSERT_EQ(itable16_lookup(t, &probe), want);
    }
    size_t n = m.slots.size();
    EXPECT_EQ(itable16_destroy(t), static_cast<int>(n));
    EXPECT_EQ(itable16_destroy(dep), static_cast<int>(m.counts.size()));
}

INSTANTIATE_TEST_SUITE_P(Seeds, Itable16Random, ::testing::Range(1, 9));

} // namespace
