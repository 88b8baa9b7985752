// A cross-built program waits for its children (usr/tests/wait): exit and signal statuses, the
// caller's group, ECHILD and WNOHANG, a parent ignoring SIGCHLD, a vfork child, an orphan handed
// on, and a leader whose exit kills its peers.
#include <gtest/gtest.h>

#include "tests/sys/user_harness.h"

namespace {

TEST(UserWait, StatusesGroupsOrphansAndPeers)
{
    usertest::outcome r = usertest::run({usertest::usr_program("wait")});
    ASSERT_EQ(r.exec_error, 0);
    EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "exit(3): the child: yes, status 0x300\n"
                     "usage filled: yes\n"
                     "killed by SIGKILL: the child: yes, status 0x9\n"
                     "vfork child's exit(7): the child: yes, status 0x700\n"
                     "no children: -1 errno 10\n"
                     "bad option: -1 errno 22\n"
                     "WNOHANG, child running: 0\n"
                     "status left alone: yes\n"
                     "after SIGKILL: the child: yes, status 0x9\n"
                     "wait4(0) finds the child of this group: the child: yes, status 0x600\n"
                     "wait4(0) with the other child left: -1 errno 10\n"
                     "wait4(-group) finds the other: the child: yes, status 0x500\n"
                     "ignoring SIGCHLD, wait for the last child: -1 errno 10\n"
                     "its zombie: -1 errno 10\n"
                     "the orphan's parent: the child: yes, status 0x0\n"
                     "the orphan was handed on: yes\n"
                     "a leader of peers: the child: yes, status 0x200\n");
}

} // namespace
