// Console line input in the booted kernel, typed through the console UART: what gets returns, what
// it echoes, erase, and a line longer than the buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hw/uart.h"
#include "sys/libkern/gets.h"
#include "tests/sys/user_harness.h"

namespace {

TEST(ConsoleGets, ReadsALineWithEraseAndEcho)
{
    struct line_case {
        const char *typed;
        size_t size;
        int echo;
        const char *line;
        const char *echoed;
    } cases[] = {
        {"root\n", 16, 1, "root", "root\n"},
        {"ab\bc\r", 16, 1, "ac", "ab\b \bc\n"},
        {"x\x7f\x7fy\n", 16, 0, "y", ""},
        {"abcdefgh\n", 4, 0, "abc", ""},
        {"\n", 16, 1, "", "\n"},
    };
    usertest::in_kernel([] {}); // the boot's own lines come first
    for (const line_case &c : cases) {
        std::string got;
        std::string before = usertest::console_text();
        usertest::in_kernel([&] {
            hw::uart_receive(0, c.typed, std::strlen(c.typed));
            char buf[16];
            std::memset(buf, 'Z', sizeof(buf));
            torva::gets(buf, c.size, c.echo);
            got = buf;
        });
        EXPECT_EQ(got, c.line) << c.typed;
        EXPECT_EQ(usertest::console_text().substr(before.size()), c.echoed) << c.typed;
    }
}

} // namespace
