// A cross-built program sets and reads its resource limits, usage, nice value and real-time
// priority through the kernel as the super-user; the values the system bounds come from the
// kernel's own tunables.
#include <gtest/gtest.h>

#include <string>

#include "sys/kern/subr_param.h"
#include "tests/sys/user_harness.h"

namespace {

TEST(UserLimits, LimitUsageAndPriorityCallsFromAProgram)
{
    usertest::outcome r = usertest::run({usertest::usr_program("limits")});
    ASSERT_EQ(r.exec_error, 0);
    EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out;
    EXPECT_EQ(r.status, 0);
    const std::string maxproc = std::to_string(torva::maxproc);
    const std::string maxfiles = std::to_string(torva::maxfilesperproc);
    EXPECT_EQ(r.out,
              // Inherited from process 0.
              "getrlimit processes: 0, " + maxproc + " " + maxproc + "\n"
              "getrlimit cpu: 0, inf inf\n"
              // setrlimit's rules.
              "setrlimit core 100 50: 0, now 50 50\n"
              "setrlimit core -1 -1: 0, now inf inf\n"
              "setrlimit processes 0 0: 0, now 1 1\n"
              "setrlimit open files inf inf: 0, now " + maxfiles + " " + maxfiles + "\n"
              "setrlimit run-queue delay 10: 0, now 400 inf\n"
              "setrlimit run-queue delay 100000: 0, now 32767 inf\n"
              "setrlimit run-queue delay 0: 0, now 0 inf\n"
              "setrlimit wake-up delay 500: 0, now 500 inf\n"
              "setrlimit file size 4096 8192: 0, now 4096 8192\n"
              "setrlimit resource 13: -1 errno 22\n"
              "getrlimit resource 13: -1 errno 22\n"
              "getrlimit bad pointer: -1 errno 14\n"
              "setrlimit bad pointer: -1 errno 14\n"
              // The old 32-bit calls.
              "ogetrlimit core (infinite): 0, 7fffffff 7fffffff\n"
              "ogetrlimit file size: 0, 4096 8192\n"
              "osetrlimit file size 1000 -1: 0, now 1000 inf\n"
              "ogetrlimit resource 13: -1 errno 22\n"
              // Usage.
              "getrusage self: 0, times sane: yes, switches counted: yes\n"
              "getrusage children: 0, all zero: yes\n"
              "getrusage 1: -1 errno 22\n"
              "getrusage bad pointer: -1 errno 14\n"
              // Nice values.
              "getpriority self: 0 errno 0\n"
              "setpriority self 5: 0\n"
              "getpriority self: 5\n"
              "setpriority self -30: 0\n"
              "getpriority self: -20\n"
              "setpriority self 0: 0\n"
              "getpriority no such process: -1 errno 3\n"
              "setpriority no such process: -1 errno 3\n"
              "getpriority which 7: -1 errno 22\n"
              "setpriority which 7: -1 errno 22\n"
              // Real-time priorities.
              "rtprio lookup: 0, type 3\n"
              "rtprio set normal 10: 0 errno 0, now 3 10\n"
              "rtprio set real time 5: 0 errno 0, now 2 5\n"
              "rtprio set idle 31: 0 errno 0, now 4 31\n"
              "rtprio set normal 32: -1 errno 22, now 4 31\n"
              "rtprio set type 5: -1 errno 22, now 4 31\n"
              "rtprio set normal 0: 0 errno 0, now 3 0\n"
              "rtprio function 2: -1 errno 22\n"
              "rtprio no such process: -1 errno 3\n"
              "rtprio lookup bad pointer: -1 errno 14\n"
              "rtprio set bad pointer: -1 errno 14\n");
}

} // namespace
