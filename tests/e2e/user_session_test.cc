// Process groups and sessions from a cross-built program (usr/tests/sessions): a new session and
// its refusals, a new group of the same session and the refusals that follow, and the ended
// program collected with the group it made.
#include <gtest/gtest.h>

#include <string>

#include "sys/sys/proc.h"
#include "sys/sys/sx.h"
#include "tests/sys/user_harness.h"

namespace {

const std::string start =
    "start: group is own id no, session is own id no, getpgid(0) = getpgrp yes, "
    "getpgid(pid) = getpgrp yes, getsid(pid) = getsid(0) yes\n"
    "getpgid of nobody: -1 errno 3\n"
    "getsid of nobody: -1 errno 3\n"
    "setpgid negative group: -1 errno 22\n"
    "setpgid of nobody: -1 errno 3\n"
    "setpgid into a group that does not exist: -1 errno 1\n";

usertest::outcome run_sessions(const char *mode)
{
    usertest::outcome r = usertest::run({usertest::usr_program("sessions"), {mode}});
    EXPECT_EQ(r.exec_error, 0);
    EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out;
    EXPECT_EQ(r.status, 0);
    return r;
}

TEST(UserSessions, SetsidLeadsANewSessionOnceAndItsLeaderCannotChangeGroup)
{
    usertest::outcome r = run_sessions("leader");
    EXPECT_EQ(r.out, start + "setsid gives own id: yes\n"
                             "after setsid: group is own id yes, session is own id yes, "
                             "getpgid(0) = getpgrp yes, getpgid(pid) = getpgrp yes, "
                             "getsid(pid) = getsid(0) yes\n"
                             "setsid again: -1 errno 1\n"
                             "setpgid(0, 0) as session leader: -1 errno 1\n"
                             "setpgid(pid, pid) as session leader: -1 errno 1\n");
}

TEST(UserSessions, SetpgidMakesAMemberAGroupLeaderWhichSetsidThenRefuses)
{
    usertest::outcome r = run_sessions("member");
    EXPECT_EQ(r.out, start + "setpgid(0, 0) as member: 0\n"
                             "after setpgid: group is own id yes, session is own id no, "
                             "getpgid(0) = getpgrp yes, getpgid(pid) = getpgrp yes, "
                             "getsid(pid) = getsid(0) yes\n"
                             "setpgid(0, 0) again: 0\n"
                             "setsid as group leader: -1 errno 1\n"
                             "after refused setsid: group is own id yes, session is own id no, "
                             "getpgid(0) = getpgrp yes, getpgid(pid) = getpgrp yes, "
                             "getsid(pid) = getsid(0) yes\n");
    // Collected by its parent: neither a live process nor a zombie by that id remains, and the
    // group it made went with its only member.
    bool by_pid = true, zombie = true, group = true;
    usertest::in_kernel([&] {
        torva::proc *p = torva::pfind(r.pid);
        by_pid = p != nullptr;
        if (p != nullptr) {
            PROC_UNLOCK(p);
        }
        torva::proc *z = torva::zpfind(r.pid);
        zombie = z != nullptr;
        if (z != nullptr) {
            PROC_UNLOCK(z);
        }
        sx_xlock(&torva::proctree_lock);
        torva::pgrp *pg = torva::pgfind(r.pid);
        group = pg != nullptr;
        if (pg != nullptr) {
            PGRP_UNLOCK(pg);
        }
        sx_xunlock(&torva::proctree_lock);
    });
    EXPECT_FALSE(by_pid);
    EXPECT_FALSE(zombie);
    EXPECT_FALSE(group);
}

} // namespace
