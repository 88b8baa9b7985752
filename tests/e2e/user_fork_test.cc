// A cross-built program makes processes through the kernel: rfork's refusals and its form that
// changes only the caller, a vfork child borrowing the parent's memory while the parent waits,
// and a fork child with its own copy that signals its parent.
#include <gtest/gtest.h>

#include "tests/sys/user_harness.h"

namespace {

TEST(UserFork, ForkVforkAndRforkFromAProgram)
{
    usertest::outcome r = usertest::run({usertest::usr_program("fork")});
    ASSERT_EQ(r.exec_error, 0);
    EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              // Out of range: the largest modulus; below 2: off; below 100: 100.
              "kern.randompid 50: 0, kept 100\n"
              "kern.randompid 1: 0, kept 0\n"
              "kern.randompid 200000: 0, kept 99899\n"
              "kern.randompid -7: 0, kept 99899\n"
              "kern.randompid 2: 0, kept 100\n"
              "kern.randompid 100: 0, kept 100\n"
              "kern.randompid 5000: 0, kept 5000\n"
              "kern.randompid 0: 0, kept 0\n"
              "rfork copy and new table: -1 errno 22\n"
              "rfork copy and new table, no new process: -1 errno 22\n"
              "rfork stopped (kernel only): -1 errno 22\n"
              "rfork high pid (kernel only): -1 errno 22\n"
              "rfork parent waits (kernel only): -1 errno 22\n"
              "rfork own table: 0\n"
              "rfork own memory: 0\n"
              "vfork: child made: yes, memory shared: yes\n"
              "fork: child made: yes, signalled its parent: yes, memory copied: yes\n");
}

} // namespace
