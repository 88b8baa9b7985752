// Bit vectors and column tables: the listed cases, and a random run of each against a model.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>

#include "sys/net/test_errno.h"

#include "sys/net/bit_vector.h"
#include "sys/net/gtable.h"
#include "tests/sys/console_capture.h"

namespace {

using namespace torva;

using ktest::console_capture;

TEST(BitVector, GrowsInWordsAndReadsClearBeyond)
{
    bit_vector *v = bit_vector_init(0);
    EXPECT_EQ(v->nbytes, 0u);
    EXPECT_EQ(bit_vector_isclear(v), 1);
    EXPECT_EQ(bit_vector_ffr(v), 0u);
    ASSERT_EQ(bit_vector_set(&v, 0), 0);
    EXPECT_EQ(v->nbytes, 4u);
    ASSERT_EQ(bit_vector_set(&v, 37), 0);
    EXPECT_EQ(v->nbytes, 8u);
    EXPECT_EQ(bit_vector_isset(v, 37), 1);
    EXPECT_EQ(bit_vector_isset(v, 100), 0);
    EXPECT_EQ(bit_vector_reset(&v, 1000), 0);
    EXPECT_EQ(v->nbytes, 8u);
    EXPECT_EQ(bit_vector_isclear(v), 0);
    bit_vector_reset_all(&v);
    EXPECT_EQ(v->nbytes, 0u);
    bit_vector_free(v);
}

TEST(BitVector, LimitAndFirstClear)
{
    bit_vector *v = bit_vector_init(16);
    EXPECT_EQ(bit_vector_set(&v, 16), 1);
    EXPECT_EQ(v->nbytes, 0u);
    EXPECT_EQ(bit_vector_set(&v, 15), 0);
    EXPECT_EQ(bit_vector_reset(&v, 16), 1);
    bit_vector_free(v);

    v = bit_vector_init(0);
    for (uint32_t i = 0; i < 3; i++) {
        bit_vector_set(&v, i);
    }
    EXPECT_EQ(bit_vector_ffr(v), 3u);
    for (uint32_t i = 3; i < 32; i++) {
        bit_vector_set(&v, i);
    }
    EXPECT_EQ(bit_vector_ffr(v), 32u);
    bit_vector *c;
    bit_vector_copy(&c, v);
    EXPECT_EQ(c->nbytes, 4u);
    EXPECT_EQ(std::memcmp(c->bits, v->bits, 4), 0);
    bit_vector_free(c);
    bit_vector_free(v);
}

TEST(BitVector, RandomAgainstASet)
{
    std::mt19937 rng(3);
    bit_vector *v = bit_vector_init(500);
    std::set<uint32_t> m;
    for (int step = 0; step < 5000; step++) {
        uint32_t n = rng() % 600;
        if (rng() % 2) {
            ASSERT_EQ(bit_vector_set(&v, n), n >= 500 ? 1 : 0);
            if (n < 500)
                m.insert(n);
        } else {
            ASSERT_EQ(bit_vector_reset(&v, n), n >= 500 ? 1 : 0);
            m.erase(n);
        }
        uint32_t p = rng() % 600;
        ASSERT_EQ(bit_vector_isset(v, p), m.count(p) ? 1 : 0);
        uint32_t ffr = 0;
        while (m.count(ffr)) {
            ffr++;
        }
        // Only whole words are examined: past the bytes the answer is their end.
        ASSERT_EQ(bit_vector_ffr(v), ffr < v->nbytes * 8 ? ffr : v->nbytes * 8);
        ASSERT_EQ(bit_vector_isclear(v), m.empty() ? 1 : 0);
    }
    bit_vector_free(v);
}

TEST(Gtable, InsertRemoveAndColumns)
{
    gtable g{};
    ASSERT_EQ(gtable_init(&g, 8, 8, 4), 0);
    int32_t idx;
    for (int32_t want = 0; want < 10; want++) {
        uint32_t v = 100 + static_cast<uint32_t>(want);
        ASSERT_EQ(gtable_insert(&g, &idx, &v), 0);
        EXPECT_EQ(idx, want);
    }
    ASSERT_EQ(gtable_remove(&g, 1), 0);
    uint32_t v = 7;
    ASSERT_EQ(gtable_insert(&g, &idx, &v), 0);
    EXPECT_EQ(idx, 1);
    for (int32_t i = 0; i < 8; i++) {
        ASSERT_EQ(gtable_remove(&g, i), 0);
    }
    EXPECT_EQ(g.cols[0], nullptr);
    uint32_t out;
    EXPECT_EQ(gtable_get(&g, 3, &out), kerr::NOENT);
    EXPECT_EQ(gtable_remove(&g, 3), kerr::INVAL);
    EXPECT_EQ(gtable_get(&g, 64, &out), kerr::INVAL);
    EXPECT_EQ(gtable_get(&g, -1, &out), kerr::INVAL);
    ASSERT_EQ(gtable_get(&g, 9, &out), 0);
    EXPECT_EQ(out, 109u);
    // Used slot: insert_at refuses, assign overwrites.
    v = 55;
    EXPECT_EQ(gtable_insert_at(&g, 9, &v), kerr::INVAL);
    EXPECT_EQ(gtable_assign(&g, 9, &v), 0);
    ASSERT_EQ(gtable_get(&g, 9, &out), 0);
    EXPECT_EQ(out, 55u);
    EXPECT_EQ(gtable_remove_by_compare(&g), kerr::NOENT);
    EXPECT_EQ(gtable_remove_by_compare(nullptr), kerr::INVAL);
    console_capture cap;
    EXPECT_EQ(gtable_destroy(&g), 0);
    EXPECT_NE(cap.text.find("gtable destroy was invoked even before clearing up column 8 \n"),
              std::string::npos);
    EXPECT_NE(cap.text.find("column 9 \n"), std::string::npos);
    EXPECT_EQ(g.cols, nullptr);
    EXPECT_EQ(gtable_destroy(nullptr), kerr::INVAL);
}

TEST(Gtable, Walk)
{
    gtable g{};
    ASSERT_EQ(gtable_init(&g, 8, 8, 4), 0);
    uint32_t v = 1;
    for (int32_t i : {5, 20, 63}) {
        ASSERT_EQ(gtable_insert_at(&g, i, &v), 0);
    }
    int32_t idx = -1;
    uint32_t out;
    ASSERT_EQ(gtable_get_next(&g, &idx, &out), 0);
    EXPECT_EQ(idx, 5);
    ASSERT_EQ(gtable_get_next(&g, &idx, &out), 0);
    EXPECT_EQ(idx, 20);
    ASSERT_EQ(gtable_get_next(&g, &idx, &out), 0);
    EXPECT_EQ(idx, 63);
    EXPECT_EQ(gtable_get_next(&g, &idx, &out), kerr::INVAL); // past the last index
    ASSERT_EQ(gtable_remove(&g, 63), 0);
    idx = 20;
    EXPECT_EQ(gtable_get_next(&g, &idx, &out), kerr::NOENT);
    EXPECT_EQ(gtable_get_next(&g, &idx, nullptr), kerr::NOENT);
    gtable_destroy(&g);
}

TEST(Gtable, InitOnAnInitialisedHead)
{
    gtable g{};
    ASSERT_EQ(gtable_init(&g, 2, 40, 12), 0);
    console_capture cap;
    EXPECT_EQ(gtable_init(&g, 2, 40, 12), kerr::NOMEM);
    EXPECT_NE(cap.text.find("head value was not NULL, hence calling gtable_destroy\n"),
              std::string::npos);
    EXPECT_EQ(g.cols, nullptr);
    ASSERT_EQ(gtable_init(&g, 2, 40, 12), 0);
    // 40 rows: two bitmap words per column.
    char e[12] = "abcdefghijk";
    ASSERT_EQ(gtable_insert_at(&g, 39, e), 0);
    ASSERT_EQ(gtable_insert_at(&g, 40, e), 0);
    char out[12];
    ASSERT_EQ(gtable_get(&g, 39, out), 0);
    EXPECT_EQ(std::memcmp(out, e, 12), 0);
    gtable_remove(&g, 39);
    gtable_remove(&g, 40);
    EXPECT_EQ(g.cols[0], nullptr);
    EXPECT_EQ(g.cols[1], nullptr);
    gtable_destroy(&g);
}

TEST(Gtable, RandomAgainstAMap)
{
    std::mt19937 rng(5);
    gtable g{};
    ASSERT_EQ(gtable_init(&g, 5, 37, 8), 0);
    std::map<int32_t, uint64_t> m;
    for (int step = 0; step < 5000; step++) {
        int32_t i = static_cast<int32_t>(rng() % 200) - 5;
        uint64_t v = rng();
        bool ok = i >= 0 && i < 185;
        switch (rng() % 4) {
        case 0: {
            int32_t idx;
            int err = gtable_insert(&g, &idx, &v);
            int32_t want = 0;
            while (m.count(want)) {
                want++;
            }
            if (want >= 185) {
                ASSERT_EQ(err, kerr::NOENT);
            } else {
                ASSERT_EQ(err, 0);
                ASSERT_EQ(idx, want);
                m[idx] = v;
            }
            break;
        }
        case 1:
            ASSERT_EQ(gtable_remove(&g, i), ok && m.count(i) ? 0 : kerr::INVAL);
            m.erase(i);
            break;
        case 2: {
            uint64_t out = 0;
            int err = gtable_get(&g, i, &out);
            if (!ok) {
                ASSERT_EQ(err, kerr::INVAL);
            } else if (m.count(i)) {
                ASSERT_EQ(err, 0);
                ASSERT_EQ(out, m[i]);
            } else {
                ASSERT_EQ(err, kerr::NOENT);
            }
            break;
        }
        case 3: {
            int32_t idx = i;
            uint64_t out;
            int err = gtable_get_next(&g, &idx, &out);
            auto it = m.upper_bound(i < 0 ? -1 : i);
            if (i + 1 > 184) {
                ASSERT_EQ(err, kerr::INVAL);
            } else if (it == m.end()) {
                ASSERT_EQ(err, kerr::NOENT);
            } else {
                ASSERT_EQ(err, 0);
                ASSERT_EQ(idx, it->first);
                ASSERT_EQ(out, it->second);
            }
            break;
        }
        }
    }
    for (auto &[i, v] : m) {
        ASSERT_EQ(gtable_remove(&g, i), 0);
    }
    for (int c = 0; c < 5; c++) {
        EXPECT_EQ(g.cols[c], nullptr);
    }
    gtable_destroy(&g);
}

} // namespace
