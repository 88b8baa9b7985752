// The block bitmap: the listed cases, and random runs against a plain array of free flags (first
// fit within one leaf).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "sys/sys/blist.h"

namespace {

using namespace torva;

TEST(Blist, HundredBlocks)
{
    blist *bl = blist_create(100);
    EXPECT_EQ(bl->radix, 512);
    EXPECT_EQ(bl->skip, 16);
    EXPECT_EQ(bl->free, 0);
    // The root, four leaves and the terminator after them.
    EXPECT_EQ(bl->nodes, 6);
    EXPECT_EQ(bl->root[5].bighint, -1);
    EXPECT_EQ(blist_alloc(bl, 1), BLIST_NONE);
    blist_free(bl, 0, 100);
    EXPECT_EQ(bl->free, 100);
    EXPECT_EQ(blist_alloc(bl, 1), 0);
    EXPECT_EQ(blist_alloc(bl, 1), 1);
    EXPECT_EQ(bl->free, 98);
    blist_destroy(bl);
    EXPECT_EQ(blist_alloc(nullptr, 1), BLIST_NONE);
}

TEST(Blist, RunStartsAtTheLowestFittingPosition)
{
    blist *bl = blist_create(64);
    blist_free(bl, 0, 64);
    EXPECT_EQ(blist_alloc(bl, 3), 0);
    EXPECT_EQ(blist_alloc(bl, 8), 3);
    EXPECT_EQ(blist_alloc(bl, 32), 32); // a whole leaf
    EXPECT_EQ(blist_alloc(bl, 30), BLIST_NONE);
    EXPECT_EQ(blist_alloc(bl, 21), 11);
    blist_destroy(bl);
}

TEST(Blist, FillCountsTheFreeBlocks)
{
    blist *bl = blist_create(1000);
    blist_free(bl, 100, 5);
    blist_free(bl, 300, 50);
    EXPECT_EQ(blist_fill(bl, 90, 20), 5);
    EXPECT_EQ(bl->free, 50);
    EXPECT_EQ(blist_fill(bl, 0, 1000), 50);
    EXPECT_EQ(bl->free, 0);
    EXPECT_EQ(blist_alloc(bl, 1), BLIST_NONE);
    blist_destroy(bl);
}

TEST(Blist, OneLeafRefusesLongRuns)
{
    blist *bl = blist_create(32);
    blist_free(bl, 0, 32);
    EXPECT_EQ(blist_alloc(bl, 33), BLIST_NONE);
    EXPECT_EQ(blist_alloc(bl, 32), 0);
    blist_destroy(bl);
}

TEST(BlistDeathTest, BrokenInvariantsPanic)
{
    EXPECT_DEATH(
        {
            blist *bl = blist_create(100);
            blist_free(bl, 0, 100);
            blist_alloc(bl, 33);
        },
        "blist_meta_alloc: allocation too large");
    EXPECT_DEATH(
        {
            blist *bl = blist_create(100);
            blist_free(bl, 5, 1);
            blist_free(bl, 5, 1);
        },
        "blst_radix_free: freeing free block");
    EXPECT_DEATH(
        {
            // An all-free inner node cannot take more.
            blist *bl = blist_create(512);
            blist_free(bl, 0, 512);
            blist_free(bl, 5, 1);
        },
        "blst_meta_free: freeing already free blocks");
}

TEST(Blist, ResizeKeepsTheCommonRange)
{
    blist *bl = blist_create(100);
    blist_free(bl, 10, 20);
    blist_resize(&bl, 5000, 1);
    EXPECT_EQ(bl->blocks, 5000);
    EXPECT_EQ(bl->free, 20 + 4900);
    EXPECT_EQ(blist_alloc(bl, 20), 10);
    EXPECT_EQ(blist_alloc(bl, 1), 100);
    blist_resize(&bl, 50, 0);
    EXPECT_EQ(bl->free, 0);
    blist_destroy(bl);
}

class BlistRandom : public ::testing::TestWithParam<int> {};

TEST_P(BlistRandom, AgreesWithTheModel)
{
    std::mt19937 rng(GetParam());
    const int64_t sizes[] = {32, 100, 512, 3000, 20000};
    const int64_t n = sizes[GetParam() % 5];
    blist *bl = blist_create(n);
    std::vector<bool> fr(static_cast<size_t>(n), false);
    int64_t nfree = 0;
    auto first_fit = [&](int64_t count) -> int64_t {
        for (int64_t leaf = 0; leaf < n; leaf += 32) {
            for (int64_t j = 0; j + count <= 32 && leaf + j + count <= n; j++) {
                bool ok = true;
                for (int64_t b = 0; b < count && ok; b++) {
                    ok = fr[static_cast<size_t>(leaf + j + b)];
                }
                if (ok)
                    return leaf + j;
            }
        }
        return BLIST_NONE;
    };
    for (int step = 0; step < 4000; step++) {
        int op = static_cast<int>(rng() % 4);
        if (op == 0) {
            // Free an allocated run.
            int64_t start = static_cast<int64_t>(rng() % static_cast<uint64_t>(n));
            int64_t len = 1 + static_cast<int64_t>(rng() % 70);
            int64_t k = 0;
            while (k < len && start + k < n && !fr[static_cast<size_t>(start + k)]) {
                k++;
            }
            if (k == 0)
                continue;
            blist_free(bl, start, k);
            for (int64_t b = 0; b < k; b++) {
                fr[static_cast<size_t>(start + b)] = true;
            }
            nfree += k;
        } else if (op == 3 && rng() % 8 == 0) {
            int64_t start = static_cast<int64_t>(rng() % static_cast<uint64_t>(n));
            int64_t len = 1 + static_cast<int64_t>(rng() % 100);
            if (start + len > n)
                len = n - start;
            int64_t want = 0;
            for (int64_t b = 0; b < len; b++) {
                want += fr[static_cast<size_t>(start + b)];
                fr[static_cast<size_t>(start + b)] = false;
            }
            ASSERT_EQ(blist_fill(bl, start, len), want);
            nfree -= want;
        } else {
            int64_t count = 1 + static_cast<int64_t>(rng() % (rng() % 2 ? 4 : 32));
            int64_t want = first_fit(count);
            ASSERT_EQ(blist_alloc(bl, count), want) << "step " << step << " count " << count;
            if (want != BLIST_NONE) {
                for (int64_t b = 0; b < count; b++) {
                    fr[static_cast<size_t>(want + b)] = false;
                }
                nfree -= count;
            }
        }
        ASSERT_EQ(bl->free, nfree);
    }
    blist_destroy(bl);
}

INSTANTIATE_TEST_SUITE_P(Seeds, BlistRandom, ::testing::Range(0, 10));

} // namespace
