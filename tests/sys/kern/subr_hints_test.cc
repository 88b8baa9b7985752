// Device hints: lookups in the compiled-in table, the unit -1 wildcard, values that are not
// numbers, an invalid line reported once, resource_find_match's walk, and its name ring under
// concurrent callers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sys/sys/bus.h"
#include "sys/sys/errno.h"
#include "tests/sys/console_capture.h"
#include "tests/sys/kern/kenv_test_util.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace torva {
namespace {

using schedtest::run;

// Reads the compiled-in table from the start (its source is chosen at the first lookup).
void use_compiled_table()
{
    hintmode = 1;
    checkmethod = 1;
    use_kenv = 0;
    hintp = nullptr;
}

// Lines laid out as the compiled-in table: NUL-terminated, an empty line at the end.
struct hint_lines {
    std::string bytes;
    explicit hint_lines(std::initializer_list<const char *> lines)
    {
        for (const char *l : lines) {
            bytes += l;
            bytes += '\0';
        }
        bytes += '\0';
    }
    void install()
    {
        checkmethod = 0;
        use_kenv = 0;
        hintp = bytes.data();
    }
};

TEST(Hints, CompiledInTable)
{
    use_compiled_table();
    int v = -1;
    EXPECT_EQ(resource_int_value("obio", 0, "maddr", &v), 0);
    EXPECT_EQ(v, 1);
    v = -1;
    EXPECT_EQ(resource_int_value("uart", 3, "flags", &v), ENOENT);
    EXPECT_EQ(v, -1) << "untouched on failure";
    EXPECT_EQ(resource_disabled("ehci", 0), 1);
    EXPECT_EQ(resource_disabled("uart", 0), 0);
    const char *s = nullptr;
    EXPECT_EQ(resource_string_value("uart", 0, "at", &s), 0);
    EXPECT_STREQ(s, "obio");
    EXPECT_EQ(resource_string_value("hw", 0, "console", &s), ENOENT) << "not a hint line";
}

TEST(Hints, UnitMinusOneAnswersForUnitsWithoutTheirOwn)
{
    hint_lines lines(
        {"hint.x.2.flags=0x20", "hint.x.-1.flags=0x10", "hint.x.-1.irq=5", "hint.x.1.irq=7"});
    lines.install();
    struct {
        int unit;
        const char *res;
        int want;
    } cases[] = {
        {2, "flags", 0x20}, {0, "flags", 0x10}, {9, "flags", 0x10}, {1, "irq", 7}, {3, "irq", 5}};
    for (auto &c : cases) {
        int v = 0;
        EXPECT_EQ(resource_int_value("x", c.unit, c.res, &v), 0) << c.unit << " " << c.res;
        EXPECT_EQ(v, c.want) << c.unit << " " << c.res;
    }
    int32_t l = 0;
    EXPECT_EQ(resource_long_value("x", 4, "flags", &l), 0);
    EXPECT_EQ(l, 0x10);
}

TEST(Hints, ValuesThatAreNotNumbersAndInvalidLines)
{
    run(1, [] {
        hint_lines lines({"hint.a.0.port=12abc", "hint.a.0.size=", "hint.a.0.mode=017",
                          "hint.toolongnametoolongnametoolongname.0.at=x"});
        lines.install();
        int v = 0;
        {
            // The lookups scan past the invalid lines, which are reported as they are met.
            ktest::console_capture cap;
            EXPECT_EQ(resource_int_value("a", 0, "port", &v), EFTYPE);
            EXPECT_EQ(resource_int_value("a", 0, "mode", &v), 0);
            EXPECT_EQ(v, 017);
            EXPECT_EQ(resource_int_value("a", 0, "size", &v), ENOENT);
            EXPECT_EQ(cap.text, "CONFIG: invalid hint 'hint.a.0.size='\n"
                                "CONFIG: invalid hint "
                                "'hint.toolongnametoolongnametoolongname.0.at=x'\n");
        }
        ktest::console_capture cap;
        EXPECT_EQ(resource_int_value("a", 0, "size", &v), ENOENT);
        EXPECT_EQ(cap.text, "") << "reported once";
        EXPECT_EQ(lines.bytes.find("Hint.a.0.size="), 20u);
    });
}

// Other modes read the boot environment: mode 0 always, mode 2 only when it holds hints (else
// the compiled-in table).
TEST(Hints, SourceChosenByTheMode)
{
    kenvtest::boot_env with_hints({"kern.x=1", "hint.foo.0.irq=9"});
    with_hints.install();
    for (int mode : {0, 2}) {
        hintmode = mode;
        checkmethod = 1;
        use_kenv = 0;
        int v = 0;
        EXPECT_EQ(resource_int_value("foo", 0, "irq", &v), 0) << mode;
        EXPECT_EQ(v, 9) << mode;
        EXPECT_EQ(resource_int_value("obio", 0, "maddr", &v), ENOENT) << mode;
    }
    kenvtest::boot_env without_hints({"kern.x=1"});
    without_hints.install();
    hintmode = 2;
    checkmethod = 1;
    int v = 0;
    EXPECT_EQ(resource_int_value("obio", 0, "maddr", &v), 0);
    EXPECT_EQ(v, 1);
    use_compiled_table();
}

TEST(Hints, FindMatchWalksFromTheAnchor)
{
    run(1, [] {
        resource_hints_init();
        use_compiled_table();
        int anchor = 0;
        const char *name = nullptr;
        int unit = -1;
        ASSERT_EQ(resource_find_match(&anchor, &name, &unit, "at", "mainbus"), 0);
        EXPECT_STREQ(name, "obio");
        EXPECT_EQ(unit, 0);
        EXPECT_EQ(resource_find_match(&anchor, &name, &unit, "at", "mainbus"), ENOENT);

        anchor = 0;
        ASSERT_EQ(resource_find_dev(&anchor, "uart", &unit, "at", nullptr), 0);
        EXPECT_EQ(unit, 0);
        EXPECT_EQ(resource_find_dev(&anchor, "uart", &unit, "at", nullptr), ENOENT);
    });
}

// Callers on four CPUs each take their own slot of the name ring: with every name two
// characters long (the name and its NUL), the slots handed out over a multiple of 128 calls
// cover each of the ring's 128 slots equally often. A slot taken twice (and so one skipped)
// means two callers were given the same copy.
struct ring_worker {
    const char *want;
    std::atomic<int> *done;
    std::vector<const char *> got;
    int failures = 0;
    static void body(void *arg)
    {
        auto *w = static_cast<ring_worker *>(arg);
        for (auto &slot : w->got) {
            int anchor = 0;
            int unit = -1;
            if (resource_find_match(&anchor, &slot, &unit, "role", w->want) != 0 ||
                slot == nullptr || unit != 0) {
                w->failures++;
            }
        }
        (*w->done)++;
        wakeup(w->done);
        kthread_exit(0);
    }
};

TEST(Hints, FindMatchGivesConcurrentCallersTheirOwnSlot)
{
    static hint_lines lines(
        {"hint.a.0.role=a", "hint.b.0.role=b", "hint.c.0.role=c", "hint.d.0.role=d"});
    run(4, [] {
        resource_hints_init();
        lines.install();
        std::atomic<int> done{0};
        constexpr size_t calls = 128 * 16;
        ring_worker workers[4] = {
            {"a", &done, {}}, {"b", &done, {}}, {"c", &done, {}}, {"d", &done, {}}};
        for (auto &w : workers) {
            w.got.resize(calls);
        }
        for (int i = 0; i < 4; i++) {
            ASSERT_NE(schedtest::spawn(ring_worker::body, &workers[i], i, "ring"), nullptr);
        }
        schedtest::wait_count(&done, 4, 400000);
        std::map<const char *, size_t> uses;
        for (auto &w : workers) {
            EXPECT_EQ(w.failures, 0) << w.want;
            for (const char *p : w.got) {
                uses[p]++;
            }
        }
        EXPECT_EQ(uses.size(), 128u);
        for (auto &[slot, n] : uses) {
            EXPECT_EQ(n, 4 * calls / 128) << static_cast<const void *>(slot);
        }
    });
}

} // namespace
} // namespace torva
