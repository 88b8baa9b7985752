// Malloc's debugging aids: the bloat-o-meter's counters and tail trailers, and the red zones
// around each block with their reports, the history of recent blocks and realloc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"
#include "sys/vm/bloatometer.h"
#include "sys/vm/redzone.h"
#include "tests/sys/vm/vm_test_util.h"

namespace torva {
MALLOC_DEFINE(M_DBGTEST, "dbgtest", "malloc debugging test memory");
} // namespace torva

namespace {

using namespace torva;

uint32_t word_at(const void *p, unsigned long off)
{
    uint32_t w;
    std::memcpy(&w, static_cast<const uint8_t *>(p) + off, sizeof(w));
    return w;
}

// Boots memory with one debugging aid switched on for the body only.
void run_with(int32_t *sw, const std::function<void()> &body)
{
    vmtest::run_booted(1, [&] {
        malloc_init(M_DBGTEST);
        *sw = 1;
        body();
        *sw = 0;
    });
}

const std::string OVERFLOW_512 = "\nBloat-o-Meter: Overflow Detected. size 200 \n";

TEST(Bloatometer, CountsSlackAndWritesTheTrailer)
{
    run_with(&debug_bloatometer, [] {
        struct slack_case {
            unsigned long size;
            int zone;
            uint32_t slack;
            uint32_t bloated;
        };
        const slack_case cases[] = {
            {300, 16, 212, 1},  // 300 <= 296 + 216/4 + 216/16
            {400, 16, 112, 0},  // above the lowest 5/16 of 297..512
            {16, 0, 0, 0},      // the smallest zone keeps no trailer
            {4096, 19, 0, 0},   // a full item
            {297, 16, 212, 1},  // rounded up to 300 before anything is written
        };
        for (const slack_case &c : cases) {
            SCOPED_TRACE(c.size);
            void *p = malloc(c.size, M_DBGTEST, M_WAITOK);
            int32_t rec = M_DBGTEST->ks_bloat_index;
            ASSERT_GE(rec, 0);
            EXPECT_STREQ(bloat_stats[rec].name, "dbgtest");
            bloat_bucket before = bloat_stats[rec].buckets[c.zone];
            void *q = malloc(c.size, M_DBGTEST, M_WAITOK);
            const bloat_bucket &b = bloat_stats[rec].buckets[c.zone];
            EXPECT_EQ(b.allocs, before.allocs + 1);
            EXPECT_EQ(b.in_use, before.in_use + 1);
            EXPECT_EQ(b.bloated, before.bloated + c.bloated);
            EXPECT_EQ(b.slack_bytes, before.slack_bytes + c.slack);
            vmtest::console_capture cap;
            free(q, M_DBGTEST);
            EXPECT_EQ(b.in_use, before.in_use);
            EXPECT_EQ(b.slack_bytes, before.slack_bytes);
            EXPECT_EQ(b.bloated, before.bloated + c.bloated);
            free(p, M_DBGTEST);
            EXPECT_EQ(cap.text, "");
        }
        // The 300-byte layout: trailer, pattern up to the last word, trailer again.
        auto *p = static_cast<uint8_t *>(malloc(300, M_DBGTEST, M_WAITOK));
        EXPECT_EQ(word_at(p, 300), 0xCAFE0000u | 300);
        for (unsigned long off = 304; off < 508; off += 4) {
            ASSERT_EQ(word_at(p, off), BLOAT_PATTERN) << off;
        }
        EXPECT_EQ(word_at(p, 508), 0xCAFE0000u | 300);
        free(p, M_DBGTEST);
        // A full item has its last word cleared, so free finds nothing to compare.
        p = static_cast<uint8_t *>(malloc(4096, M_DBGTEST, M_WAITOK));
        EXPECT_EQ(word_at(p, 4092), 0u);
        free(p, M_DBGTEST);
    });
}

TEST(Bloatometer, WritePastTheRequestIsReportedAtFree)
{
    run_with(&debug_bloatometer, [] {
        struct overrun_case {
            unsigned long at;
            bool reported;
        };
        // One byte past the request hits the trailer; a write inside the pattern goes unseen.
        for (const overrun_case &c : {overrun_case{300, true}, overrun_case{303, true},
                                      overrun_case{400, false}, overrun_case{299, false}}) {
            SCOPED_TRACE(c.at);
            auto *p = static_cast<uint8_t *>(malloc(300, M_DBGTEST, M_WAITOK));
            p[c.at] = 0;
            vmtest::console_capture cap;
            free(p, M_DBGTEST);
            EXPECT_EQ(cap.text, c.reported ? OVERFLOW_512 : "");
        }
    });
}

TEST(Bloatometer, TypesBeyondTheTableStayUncountedButChecked)
{
    run_with(&debug_bloatometer, [] {
        std::vector<std::unique_ptr<malloc_type>> types;
        for (int i = 0; i <= BLOAT_TYPES; i++) {
            types.push_back(std::make_unique<malloc_type>(
                malloc_type{nullptr, 0, M_MAGIC, "many", nullptr, -1}));
            void *p = malloc(300, types.back().get(), M_WAITOK);
            free(p, types.back().get());
        }
        malloc_type *extra = types.back().get();
        EXPECT_LT(extra->ks_bloat_index, -1);
        // The table is full: no record for this type (a write past the table would trip the
        // address sanitizer), yet its trailer is still written and checked.
        auto *p = static_cast<uint8_t *>(malloc(300, extra, M_WAITOK));
        p[300] = 1;
        vmtest::console_capture cap;
        free(p, extra);
        EXPECT_EQ(cap.text, OVERFLOW_512);
    });
}

TEST(RedZone, Sizes)
{
    struct size_case {
        unsigned long n;
        unsigned long under;
    };
    for (const size_case &c : {size_case{10, 256}, size_case{128, 512}, size_case{100, 256},
                               size_case{3000, 4096 + 16 + 3000}, size_case{2000, 4096},
                               size_case{5000, 4096 + 16 + 5000}}) {
        EXPECT_EQ(redzone_size_ntor(c.n), c.under) << c.n;
    }
}

TEST(RedZone, BlockLayoutAndExtraMemory)
{
    redzone_panic = 0;
    run_with(&debug_redzone, [] {
        uint32_t extra = redzone_extra_mem;
        auto *p = static_cast<uint8_t *>(malloc(10, M_DBGTEST, M_WAITOK));
        EXPECT_EQ(redzone_extra_mem, extra + 246);
        EXPECT_EQ(redzone_get_size(p), 10u);
        EXPECT_EQ(redzone_addr_ntor(p), p - 128);
        for (int i = -16; i < 26; i++) {
            ASSERT_EQ(p[i], i >= 0 && i < 10 ? 0x77 : REDZONE_CHSUM_PATTERN) << i;
        }
        auto *z = static_cast<uint8_t *>(malloc(3000, M_DBGTEST, M_WAITOK | M_ZERO));
        EXPECT_EQ(redzone_extra_mem, extra + 246 + 4112);
        for (int i = 0; i < 3000; i++) {
            ASSERT_EQ(z[i], 0) << i;
        }
        // The history's checks of live blocks leave the counter alone.
        redzone_mem_check();
        EXPECT_EQ(redzone_extra_mem, extra + 246 + 4112);
        vmtest::console_capture cap;
        free(z, M_DBGTEST);
        free(p, M_DBGTEST);
        EXPECT_EQ(redzone_extra_mem, extra);
        EXPECT_EQ(cap.text, "");
    });
}

struct corruption_case {
    const char *label;
    std::vector<int> at; // offsets from the caller's address
    const char *kind;
    int count;
    int shown_at; // the reported address, from the caller's address
};

void PrintTo(const corruption_case &c, std::ostream *os)
{
    *os << c.label;
}

class RedZoneCorruption : public testing::TestWithParam<corruption_case> {};

std::string report_of(const corruption_case &c, const uint8_t *p)
{
    char head[160];
    std::snprintf(head, sizeof(head),
                  "REDZONE: Buffer %s detected. %d byte%s corrupted %s %p (10 bytes allocated).\n",
                  c.kind, c.count, c.count == 1 ? "" : "s",
                  std::string(c.kind) == "underflow" ? "before" : "after",
                  static_cast<const void *>(p + c.shown_at));
    return head;
}

// The report names both stacks: the allocation's and the free's, each with its frames.
void expect_report(const std::string &text, const std::string &head)
{
    size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos) << text;
    size_t alloc = text.find("Allocation backtrace:\n#0 ", at);
    ASSERT_NE(alloc, std::string::npos) << text;
    EXPECT_NE(text.find("Free backtrace:\n#0 ", alloc), std::string::npos) << text;
}

TEST_P(RedZoneCorruption, ReportedAtFreeAndByTheHistory)
{
    const corruption_case &c = GetParam();
    redzone_panic = 0;
    run_with(&debug_redzone, [&] {
        auto *p = static_cast<uint8_t *>(malloc(10, M_DBGTEST, M_WAITOK));
        for (int off : c.at) {
            p[off] = 0;
        }
        std::string head = report_of(c, p);
        {
            // The thread's recent blocks are checked on demand.
            vmtest::console_capture cap;
            redzone_mem_check();
            expect_report(cap.text, head);
        }
        vmtest::console_capture cap;
        free(p, M_DBGTEST);
        expect_report(cap.text, head);
        // Without the panic switch the free goes through.
        EXPECT_EQ(cap.text.find("panic"), std::string::npos);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedZoneCorruption,
    testing::Values(corruption_case{"underrun_one", {-1}, "underflow", 1, 0},
                    corruption_case{"underrun_all", {-16, -8, -1}, "underflow", 3, 0},
                    corruption_case{"overrun_one", {10}, "overflow", 1, 10},
                    corruption_case{"overrun_two", {10, 25}, "overflow", 2, 10}),
    [](const testing::TestParamInfo<corruption_case> &i) { return std::string(i.param.label); });

TEST(RedZoneDeathTest, DamagePanicsWhenAsked)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            redzone_panic = 1;
            run_with(&debug_redzone, [] {
                auto *p = static_cast<uint8_t *>(malloc(10, M_DBGTEST, M_WAITOK));
                p[10] = 0;
                free(p, M_DBGTEST);
            });
        },
        "Stopping here");
}

TEST(RedZone, ReallocMovesTheData)
{
    redzone_panic = 0;
    run_with(&debug_redzone, [] {
        for (unsigned long to : {50ul, 100ul, 99ul, 5000ul}) {
            SCOPED_TRACE(to);
            auto *p = static_cast<uint8_t *>(malloc(100, M_DBGTEST, M_WAITOK));
            for (int i = 0; i < 100; i++) {
                p[i] = static_cast<uint8_t>(i);
            }
            vmtest::console_capture cap;
            auto *q = static_cast<uint8_t *>(realloc(p, to, M_DBGTEST, M_WAITOK));
            EXPECT_NE(q, p);
            EXPECT_EQ(redzone_get_size(q), to);
            for (unsigned long i = 0; i < std::min(to, 100ul); i++) {
                ASSERT_EQ(q[i], i) << i;
            }
            free(q, M_DBGTEST);
            EXPECT_EQ(cap.text, "");
        }
    });
}

TEST(RedZone, BloatometerTrailerStaysClearOfTheGuards)
{
    redzone_panic = 0;
    run_with(&debug_redzone, [] {
        debug_bloatometer = 1;
        // The enlarged block fills its 256-byte item, so the bloat-o-meter writes no trailer over
        // the saved stack, the size or the guards.
        auto *p = static_cast<uint8_t *>(malloc(10, M_DBGTEST, M_WAITOK));
        for (int i = -16; i < 26; i++) {
            ASSERT_EQ(p[i], i >= 0 && i < 10 ? 0x77 : REDZONE_CHSUM_PATTERN) << i;
        }
        EXPECT_EQ(redzone_get_size(p), 10u);
        vmtest::console_capture cap;
        free(p, M_DBGTEST);
        EXPECT_EQ(cap.text, "");
        debug_bloatometer = 0;
    });
}

} // namespace
