// The identity calls from a cross-built program: it starts as the super-user (the credential of
// process 0, inherited through fork), sets its groups and three user ids, then moves between them
// unprivileged under the saved-id rules.
#include <gtest/gtest.h>

#include <string>

#include "tests/sys/user_harness.h"

namespace {

TEST(UserIdentity, GroupsAndSavedIdRules)
{
    usertest::outcome r = usertest::run({usertest::usr_program("identity"), {}});
    ASSERT_EQ(r.exec_error, 0);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "start: uid 0 0/0/0 gid 0 0/0/0; getuid 0 geteuid 0 getgid 0 getegid 0 issetugid 0\n"
              "setgroups 3: 0\n"
              "after 3: 3 groups: 10 11 12\n"
              "getgroups 2 of 3: -1 errno 22\n"
              "getgroups count: 3\n"
              "setgroups 17: -1 errno 22\n"
              "after 17: 3 groups: 10 11 12\n"
              "setgroups bad pointer: -1 errno 14\n"
              "getgroups bad pointer: -1 errno 14\n"
              "setgroups 0: 0\n"
              "after 0: 1 groups: 10\n"
              "getegid after 0: 10\n"
              "setlogin 65 characters: -1 errno 22\n"
              "setlogin bad pointer: -1 errno 14\n"
              "__setugid: -1 errno 78\n"
              "setresgid 20 21 22: 0\n"
              "setresuid 100 200 300: 0\n"
              "three ids: uid 0 100/200/300 gid 0 20/21/22; getuid 100 geteuid 200 getgid 20 "
              "getegid 21 issetugid 1\n"
              "setreuid -1 200: 0\n"
              "setreuid to effective: uid 0 100/200/200 gid 0 20/21/22; getuid 100 geteuid 200 "
              "getgid 20 getegid 21 issetugid 1\n"
              "setreuid -1 100: 0\n"
              "setreuid to real: uid 0 100/100/200 gid 0 20/21/22; getuid 100 geteuid 100 getgid "
              "20 getegid 21 issetugid 1\n"
              "setuid 200 (saved only): -1 errno 1\n"
              "seteuid 200 (saved): 0\n"
              "setuid 200 (effective): 0\n"
              "setuid to effective: uid 0 200/200/200 gid 0 20/21/22; getuid 200 geteuid 200 "
              "getgid 20 getegid 21 issetugid 1\n"
              "setuid 0: -1 errno 1\n"
              "seteuid 0: -1 errno 1\n"
              "setreuid 0 -1: -1 errno 1\n"
              "setgid 22 (saved only): -1 errno 1\n"
              "setegid 22 (saved): 0\n"
              "setgroups 1 unprivileged: -1 errno 1\n"
              "setlogin unprivileged: -1 errno 1\n"
              "getresuid bad pointer: -1 errno 14\n"
              "end: uid 0 200/200/200 gid 0 20/22/22; getuid 200 geteuid 200 getgid 20 getegid "
              "22 issetugid 1\n");
}

} // namespace
