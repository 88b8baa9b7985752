// A cross-built program's nanosleep ended half-way by the real interval timer's SIGALRM.
#include <gtest/gtest.h>

#include "tests/sys/user_harness.h"

namespace {

TEST(UserSigsleep, NanosleepSignalledHalfWayReturnsEintrWithPartLeft)
{
    usertest::outcome r = usertest::run({usertest::usr_program("sigsleep")});
    EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out;
    EXPECT_EQ(r.status, 0);
    // The time left lies strictly between none and all that was asked: how much depends on how
    // fast the host ran the machine, so no closer bound is checked.
    EXPECT_EQ(r.out, "plain handler: nanosleep -1 errno 4, handler ran: yes, part left: "
                     "yes, never negative: yes\n"
                     "restarting handler: nanosleep -1 errno 4, handler ran: yes, part "
                     "left: yes, never negative: yes\n");
}

} // namespace
