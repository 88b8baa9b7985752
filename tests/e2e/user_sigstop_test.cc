// A cross-built program stops, continues and signals itself and its children: a signal every
// thread blocks waits on the process for the thread that unblocks it, an orphaned group's child
// drops a terminal stop unless it catches it, a stopped child reports to its parent and is
// continued with and without a handler for SIGCONT, a vfork child does not stop while its parent
// waits, what wait4 reports of a child stopped, continued and stopped again, then killed while stopped,
// and the default action of a real-time-range signal and of a store to address 0.
#include <gtest/gtest.h>

#include "sys/sys/signal.h"
#include "tests/sys/user_harness.h"

namespace {

usertest::outcome sigstop(const std::vector<std::string> &args)
{
    return usertest::run({usertest::usr_program("sigstop"), args});
}

TEST(UserSigstop, ASignalEveryThreadBlocksGoesToTheThreadThatUnblocksIt)
{
    usertest::outcome r = sigstop({"blocked"});
    EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out;
    EXPECT_EQ(r.out, "thr_new: 0\n"
                     "pending while every thread blocks it: yes\n"
                     "handled before the unblocking: no\n"
                     "handled by the thread that unblocked it: yes\n"
                     "pending afterwards: no\n");
}

TEST(UserSigstop, StopsAndContinues)
{
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"orphan"}, "orphaned child: went on after SIGTSTP: yes, handler ran: yes\n"},
        {{"cont", "0"},
         "SIGCHLD for the stop: yes\n"
         "answer before SIGCONT: no\n"
         "continued: yes, handler ran once: no, SIGCONT pending: no, SIGSTOP pending: no\n"},
        {{"cont", "1"},
         "SIGCHLD for the stop: yes\n"
         "answer before SIGCONT: no\n"
         "continued: yes, handler ran once: yes, SIGCONT pending: no, SIGSTOP pending: no\n"},
        {{"vfork"}, "vfork child went on past its stop: yes\n"},
        // Stopped by SIGSTOP (17): 0x117f, reported once; killed: signal 9.
        {{"wait"},
         "stopped itself: yes, status 0x117f\n"
         "reported again: 0\n"
         "stopped by its parent: yes, status 0x117f\n"
         "killed while stopped: yes, status 0x9\n"},
    };
    for (const auto &c : cases) {
        usertest::outcome r = sigstop(c.args);
        EXPECT_TRUE(r.exited) << c.args[0] << " signal " << r.signal << "\n" << r.out;
        EXPECT_EQ(r.out, c.out) << c.args[0];
    }
}

TEST(UserSigstop, DefaultActionsThatEndTheProgram)
{
    struct {
        std::vector<std::string> args;
        int signal;
    } cases[] = {
        {{"die", "40"}, 40},
        {{"die", "100"}, 100},
        {{"null"}, torva::SIGSEGV},
    };
    for (const auto &c : cases) {
        usertest::outcome r = sigstop(c.args);
        EXPECT_FALSE(r.exited) << c.args[0] << "\n" << r.out;
        EXPECT_EQ(r.signal, c.signal) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
    }
}

} // namespace
