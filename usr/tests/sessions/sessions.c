/*
 * Process groups and sessions from user mode. The program starts as an ordinary member of its
 * parent's group and session.
 *
 *   sessions leader    setsid makes it the leader of a new session and group; a second setsid,
 *                      and setpgid on itself, are refused
 *   sessions member    setpgid(0, 0) makes it the leader of a new group of the same session;
 *                      setsid is then refused
 *
 * Both first print how the ids relate to the process's own and check the refusals of bad
 * arguments.
 */
#include <errno.h>
#include <unistd.h>

#include "../common/report.h"

/* A process id nobody has. */
#define NOBODY 999999

static void show_ids(const char *when, int pid)
{
    int pgrp = getpgrp();
    int pgid = getpgid(0);
    int own = getpgid(pid);
    int sid = getsid(0);
    report("%s: group is own id %s, session is own id %s, getpgid(0) = getpgrp %s, "
           "getpgid(pid) = getpgrp %s, getsid(pid) = getsid(0) %s\n",
           when, yes(pgrp == pid), yes(sid == pid), yes(pgid == pgrp), yes(own == pgrp),
           yes(getsid(pid) == sid));
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        report("usage: sessions leader|member\n");
        return 2;
    }
    int pid = getpid();
    show_ids("start", pid);
    report_call("getpgid of nobody", getpgid(NOBODY));
    report_call("getsid of nobody", getsid(NOBODY));
    report_call("setpgid negative group", setpgid(0, -1));
    report_call("setpgid of nobody", setpgid(NOBODY, 0));
    report_call("setpgid into a group that does not exist", setpgid(0, NOBODY));

    if (argv[1][0] == 'l') {
        int sid = setsid();
        report("setsid gives own id: %s\n", yes(sid == pid));
        show_ids("after setsid", pid);
        report_call("setsid again", setsid());
        report_call("setpgid(0, 0) as session leader", setpgid(0, 0));
        report_call("setpgid(pid, pid) as session leader", setpgid(pid, pid));
    } else {
        report_call("setpgid(0, 0) as member", setpgid(0, 0) == 0 ? 0 : -1);
        show_ids("after setpgid", pid);
        report_call("setpgid(0, 0) again", setpgid(0, 0));
        report_call("setsid as group leader", setsid());
        show_ids("after refused setsid", pid);
    }
    return 0;
}
