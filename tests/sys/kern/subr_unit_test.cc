// Unit-number allocators: lowest-free order, the counts at the ends of the range, compaction of
// holes into bitmaps, and a randomised run against a plain set of numbers with the structure's
// invariants checked after every step.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>

#include "sys/sys/unr.h"
#include "tests/sys/kern/kern_sysctl_test.h"

namespace {

using namespace torva;

void run(const std::function<void()> &body)
{
    sctest::run([&] {
        malloc_init(M_UNIT);
        mtx_init(&unitmtx, "unit# allocation", nullptr, MTX_DEF);
        body();
    });
}

bool bit(const unrb *ub, uint32_t i)
{
    return (ub->map[i / 8] >> (i % 8)) & 1;
}

// Checks the structure against the set of allocated numbers; empty when it holds.
std::string check(const unrhdr *uh, const std::set<uint32_t> &busy)
{
    std::string err;
    uint32_t n = uh->low;
    uint32_t records = 0;
    auto is_busy = [&](uint32_t v) { return busy.count(v) != 0; };
    for (uint32_t i = 0; i < uh->first; i++, n++) {
        if (!is_busy(n)) {
            err += " first covers free " + std::to_string(n);
        }
    }
    const unr *prev = nullptr;
    for (const unr *up = uh->head; up != nullptr; prev = up, up = up->next) {
        records++;
        if (up->len == 0) {
            err += " empty chunk";
        }
        bool bitmap = up->ptr != nullptr && up->ptr != uh;
        if (bitmap) {
            records++;
            auto *ub = static_cast<const unrb *>(up->ptr);
            uint32_t set = 0;
            if (up->len > NBITS) {
                err += " bitmap too long";
            }
            for (uint32_t i = 0; i < up->len && i < NBITS; i++, n++) {
                set += bit(ub, i);
                if (bit(ub, i) != is_busy(n)) {
                    err += " bitmap bit " + std::to_string(n);
                }
            }
            if (set != ub->busy || set == 0 || set == up->len) {
                err += " bitmap count " + std::to_string(set);
            }
        } else {
            if (prev != nullptr && prev->ptr == up->ptr) {
                err += " adjacent runs of one kind";
            }
            for (uint32_t i = 0; i < up->len; i++, n++) {
                if (is_busy(n) != (up->ptr == uh)) {
                    err += " run at " + std::to_string(n);
                }
            }
        }
        if (up->prev != prev) {
            err += " broken back link";
        }
    }
    if (uh->tail != prev) {
        err += " broken tail";
    }
    if (uh->head != nullptr && uh->head->ptr == uh) {
        err += " leading allocated run";
    }
    if (uh->tail != nullptr && uh->tail->ptr == nullptr) {
        err += " trailing free run";
    }
    for (uint32_t i = 0; i < uh->last; i++, n++) {
        if (is_busy(n)) {
            err += " last covers busy " + std::to_string(n);
        }
    }
    if (n - 1 != uh->high) {
        err += " range covers up to " + std::to_string(n - 1);
    }
    if (uh->busy != busy.size()) {
        err += " busy " + std::to_string(uh->busy);
    }
    if (uh->alloc != records) {
        err += " alloc " + std::to_string(uh->alloc) + " for " + std::to_string(records);
    }
    return err;
}

TEST(UnitNumbers, LowestFreeFirst)
{
    run([] {
        unrhdr *uh = new_unrhdr(0, 0xFFFF, nullptr);
        EXPECT_EQ(uh->mtxp, &unitmtx);
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(alloc_unr(uh), i);
        }
        free_unr(uh, 1);
        EXPECT_EQ(alloc_unr(uh), 1);
        // The highest of a plain ascending allocation goes straight back to the free tail.
        free_unr(uh, 4);
        EXPECT_EQ(uh->head, nullptr);
        EXPECT_EQ(uh->first, 4u);
        EXPECT_EQ(uh->last, 0x10000u - 4);
        EXPECT_EQ(uh->alloc, 0u);
        EXPECT_EQ(alloc_unr(uh), 4);
        for (uint32_t i = 0; i < 5; i++) {
            free_unr(uh, i);
        }
        EXPECT_EQ(check(uh, {}), "");
        delete_unrhdr(uh);

        // A small range runs out.
        static mtx own;
        mtx_init(&own, "own", nullptr, MTX_DEF);
        uh = new_unrhdr(5, 7, &own);
        EXPECT_EQ(uh->mtxp, &own);
        EXPECT_EQ(alloc_unr(uh), 5);
        EXPECT_EQ(alloc_unr(uh), 6);
        EXPECT_EQ(alloc_unr(uh), 7);
        EXPECT_EQ(alloc_unr(uh), -1);
        mtx_lock(&own);
        EXPECT_EQ(alloc_unrl(uh), -1);
        mtx_unlock(&own);
        free_unr(uh, 6);
        EXPECT_EQ(alloc_unr(uh), 6);
        delete_unrhdr(uh);
    });
}

TEST(UnitNumbers, HolesAreCompactedIntoBitmaps)
{
    run([] {
        unrhdr *uh = new_unrhdr(0, 299, nullptr);
        std::set<uint32_t> busy;
        for (uint32_t i = 0; i < 300; i++) {
            ASSERT_EQ(alloc_unr(uh), static_cast<int>(i));
            busy.insert(i);
        }
        for (uint32_t i = 0; i < 300; i += 2) {
            free_unr(uh, i);
            busy.erase(i);
            ASSERT_EQ(check(uh, busy), "") << "after freeing " << i;
        }
        // 150 holes in bitmaps of up to 120 numbers: a handful of allocations, not hundreds.
        EXPECT_LE(uh->alloc, 8u);
        for (uint32_t i = 0; i < 300; i += 2) {
            ASSERT_EQ(alloc_unr(uh), static_cast<int>(i));
            busy.insert(i);
        }
        EXPECT_EQ(alloc_unr(uh), -1);
        EXPECT_EQ(check(uh, busy), "");
        // Everything back: no chunks, the whole range free.
        for (uint32_t i = 0; i < 300; i++) {
            free_unr(uh, (i * 7) % 300);
        }
        EXPECT_EQ(uh->head, nullptr);
        EXPECT_EQ(uh->first, 0u);
        EXPECT_EQ(uh->last, 300u);
        EXPECT_EQ(uh->busy, 0u);
        EXPECT_EQ(uh->alloc, 0u);
        delete_unrhdr(uh);
    });
}

TEST(UnitNumbers, RandomisedAgainstAPlainSet)
{
    run([] {
        struct range {
            uint32_t low, high;
        } ranges[] = {{0, 999}, {100000, 100000 + 4095}, {3, 130}};
        std::mt19937 rng(21);
        for (auto r : ranges) {
            unrhdr *uh = new_unrhdr(r.low, r.high, nullptr);
            std::set<uint32_t> busy;
            uint32_t size = r.high - r.low + 1;
            for (int step = 0; step < 6000; step++) {
                // Phases that fill and phases that drain, so both ends of the range move.
                bool fill = (step / 1000) % 2 == 0;
                bool do_alloc = busy.empty() || (rng() % 100) < (fill ? 70u : 30u);
                if (do_alloc) {
                    int got = alloc_unr(uh);
                    if (busy.size() == size) {
                        ASSERT_EQ(got, -1);
                        continue;
                    }
                    uint32_t want = r.low;
                    while (busy.count(want) != 0) {
                        want++;
                    }
                    ASSERT_EQ(got, static_cast<int>(want)) << "step " << step;
                    busy.insert(want);
                } else {
                    auto it = busy.begin();
                    std::advance(it, rng() % busy.size());
                    uint32_t v = *it;
                    busy.erase(it);
                    free_unr(uh, v);
                }
                std::string err = check(uh, busy);
                ASSERT_EQ(err, "") << "step " << step << " range " << r.low;
            }
            for (uint32_t v : std::set<uint32_t>(busy)) {
                free_unr(uh, v);
                busy.erase(v);
            }
            EXPECT_EQ(check(uh, busy), "");
            EXPECT_EQ(uh->head, nullptr);
            delete_unrhdr(uh);
        }
    });
}

} // namespace
