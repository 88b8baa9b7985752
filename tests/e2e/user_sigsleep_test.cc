// A cross-built program's nanosleep ended half-way by the real interval timer's SIGALRM.
#include <gtest/gtest.h>

#include "tests/sys/user_harness.h"

namespace {

TEST(UserSigsleep, NanosleepSignalledHalfWayReturnsEintrWithAboutHalfLeft)
{
    usertest::outcome r = usertest::run({usertest::usr_program("sigsleep")});
    EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "plain handler: nanosleep -1 errno 4, handler ran: yes, about half left: "
                     "yes, never negative: yes\n"
                     "restarting handler: nanosleep -1 errno 4, handler ran: yes, about half "
                     "left: yes, never negative: yes\n");
}

} // namespace
