// Cross-built programs run as processes of the booted kernel: loaded by exec from their image,
// writing through the write call and ending through exit.
#include <gtest/gtest.h>

#include "tests/sys/user_harness.h"

namespace {

TEST(UserProgram, HelloWritesItsGreetingAndExits)
{
    usertest::outcome r = usertest::run({usertest::usr_program("hello")});
    EXPECT_EQ(r.exec_error, 0);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "hello, world\n");
}

// The arguments reach main through the stack exec lays out, and the exit value reaches the
// status; the 64-bit divisions run the library's helpers in user mode.
TEST(UserProgram, ArgumentsAndExitStatus)
{
    usertest::outcome r =
        usertest::run({usertest::usr_program("hello"), {"3", "7", "2", "-9", "4"}});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "hello, world\n"
                     "7 / 2 = 3 rem 1, unsigned 3 rem 1\n"
                     "-9 / 4 = -2 rem -1, unsigned 4611686018427387901 rem 3\n");
}

} // namespace
