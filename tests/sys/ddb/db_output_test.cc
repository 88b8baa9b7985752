// The debugger's output: outside the debugger it is the kernel printf's; inside it, blanks wait
// for something visible on the line, numbers follow the debugger's radix, and the pager stops the
// output every page and reads its key from the console.
#include <gtest/gtest.h>

#include <string>

#include "hw/uart.h"
#include "sys/ddb/ddb.h"
#include "sys/sys/cons.h"
#include "sys/sys/systm.h"
#include "tests/sys/vm/vm_test_util.h"

namespace torva {
namespace {

// Runs body with the debugger marked active (or not); returns the console's text.
template <class F> std::string output(bool active, F body)
{
    ktest::console_capture cap;
    kdb_active = active ? 1 : 0;
    body();
    kdb_active = 0;
    return cap.text;
}

TEST(DbOutput, BlanksWaitForAVisibleCharacterWhileTheDebuggerRuns)
{
    vmtest::run(1, [] {
        struct output_case {
            const char *text;
            const char *inside; // as the debugger sends it
        };
        static constexpr output_case cases[] = {
            {"a  b\n", "a  b\n"},
            {"a\tb\n", "a       b\n"},       // a tab becomes blanks up to the next stop
            {"abcdefgh\tx\n", "abcdefgh        x\n"},
            {"ab\x01\x1b" "c\n", "abc\n"},     // other control characters are dropped
        };
        for (const output_case &c : cases) {
            EXPECT_EQ(output(true, [&] { db_printf("%s", c.text); }), c.inside) << c.text;
            EXPECT_EQ(output(false, [&] { db_printf("%s", c.text); }), c.text)
                << "outside the debugger: the kernel printf, unchanged";
        }
    });
}

TEST(DbOutput, BlanksAreSentOnlyWhenTheLineGoesOn)
{
    vmtest::run(1, [] {
        ktest::console_capture cap;
        kdb_active = 1;
        db_printf("a  ");
        EXPECT_EQ(cap.text, "a") << "the blanks wait";
        db_printf("b");
        EXPECT_EQ(cap.text, "a  b");
        db_printf("\t");
        EXPECT_EQ(cap.text, "a  b");
        db_printf("\r");
        EXPECT_EQ(cap.text, "a  b    ") << "a carriage return sends them (the pager's erase)";
        kdb_active = 0;
    });
}

TEST(DbOutput, NumbersFollowTheDebuggerRadixAndTheColumnIsKept)
{
    vmtest::run(1, [] {
        EXPECT_EQ(output(true, [] { db_printf("%r %#r\n", 255, 255); }), "ff 0xff\n");
        db_radix = 10;
        EXPECT_EQ(output(true, [] { db_printf("%r\n", 255); }), "255\n");
        db_radix = 16;
        output(true, [] {
            db_printf("ab  ");
            EXPECT_EQ(db_print_position(), 4);
            db_printf("\n");
            EXPECT_EQ(db_print_position(), 0);
        });
    });
}

TEST(DbOutput, EndLineBreaksOnlyAtTheWidth)
{
    vmtest::run(1, [] {
        std::string text = output(true, [] {
            db_printf("%78s", "x");
            db_end_line(); // column 78: no break
            db_printf("y");
            db_end_line(); // column 79: the width
            db_printf("z\n");
        });
        EXPECT_EQ(text, std::string(77, ' ') + "xy\nz\n");
        text = output(true, [] {
            db_printf("%79s", "x");
            db_end_line();
            db_printf("y\n");
        });
        EXPECT_EQ(text, std::string(78, ' ') + "x\ny\n");
    });
}

TEST(DbOutput, PagerStopsEveryPageAndReadsItsKeyFromTheConsole)
{
    vmtest::run(1, [] {
        // 'd' allows half a page more (10 lines); 'q' then asks the caller to quit. Keys the
        // pager does not know are skipped.
        hw::uart_receive(0, "zdq", 3);
        static int quit = 0;
        int lines_before_quit = 0;
        std::string text = output(true, [&] {
            db_setup_paging(db_simple_pager, &quit, db_lines_per_page);
            for (int i = 0; i < 100 && quit == 0; i++) {
                db_printf("line %d\n", i);
                lines_before_quit++;
            }
            db_setup_paging(nullptr, nullptr, -1);
        });
        EXPECT_EQ(quit, 1);
        EXPECT_EQ(lines_before_quit, 30);
        size_t first = text.find("--More--");
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(text.substr(0, first).find("line 19\n"), first - 8) << "after the 20th line";
        size_t second = text.find("--More--", first + 1);
        ASSERT_NE(second, std::string::npos);
        EXPECT_NE(text.substr(first, second - first).find("line 29\n"), std::string::npos);
        EXPECT_EQ(text.find("line 30"), std::string::npos);
        EXPECT_EQ(cncheckc(), -1) << "the pager read every key";
    });
}

TEST(Console, CheckReturnsTypedCharactersInOrderThenNone)
{
    vmtest::run(1, [] {
        EXPECT_EQ(cncheckc(), -1);
        hw::uart_receive(0, "a\x03\n", 3);
        EXPECT_EQ(cncheckc(), 'a');
        EXPECT_EQ(cncheckc(), 3);
        EXPECT_EQ(cncheckc(), '\n');
        EXPECT_EQ(cncheckc(), -1);
        hw::uart_receive(1, "b", 1);
        EXPECT_EQ(cncheckc(), -1) << "only the console UART is the console";
    });
}

} // namespace
} // namespace torva
