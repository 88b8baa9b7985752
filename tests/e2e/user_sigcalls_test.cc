// The signal calls of a cross-built program: signal sets in four big-endian words, actions that
// are refused, pending signals and ignoring them, the waits and their immediate answers, kill's
// checks and an absent system call.
#include <gtest/gtest.h>

#include "tests/sys/user_harness.h"

namespace {

TEST(UserSigcalls, SetsActionsWaitsAndAbsentCalls)
{
    usertest::outcome r = usertest::run({usertest::usr_program("sigcalls")});
    EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              // Every signal but SIGKILL (9) and SIGSTOP (17); then 33 is bit 0 of word 1 and
              // 100 bit 3 of word 3.
              "everything blocked: fffefeff ffffffff ffffffff ffffffff\n"
              "signals 33 and 100: 00000000 00000001 00000000 00000008\n"
              "bad how: errno 22\n"
              "SIGKILL handler: errno 22, SIGSTOP ignore: errno 22, SIGKILL default: errno 0, "
              "signal 129: errno 22\n"
              // SIGUSR1 (30) is bit 29 of word 0.
              "pending: 20000000 00000000 00000000 00000008\n"
              "pending after ignoring: 00000000 00000000 00000000 00000000\n"
              "sigtimedwait 0: errno 35\n"
              "sigtimedwait 1000000000 ns: errno 22\n"
              "sigtimedwait 50 ms: errno 35, waited that long: yes\n"
              "pending, 1000000000 ns: 31, signo 31, code 0, rest zero: yes\n"
              "sigwait: 0, signal 31, still pending: no\n"
              "sigsuspend: -1 errno 4, handler got 30, SIGUSR1 blocked again: yes\n"
              "kill signal 129: errno 22, signal -1: errno 22, signal 0: errno 0, absent pid: "
              "errno 3\n"
              "absent call: -78, SIGSYS pending: no\n"
              "absent call caught: -78, handler got 12\n");
}

} // namespace
