/*
 * The identity calls from user mode. The program starts as the super-user: it sets its groups,
 * gives itself three different user ids, then, unprivileged, moves between them under the
 * saved-id rules and is refused what only the super-user may do.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "../common/report.h"

#define BAD_POINTER ((void *)16)
#define NOID ((uid_t)-1)

static void show_ids(const char *when)
{
    uid_t r = 0, e = 0, s = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    int ret = getresuid(&r, &e, &s);
    int retg = getresgid(&rg, &eg, &sg);
    report("%s: uid %d %u/%u/%u gid %d %u/%u/%u; getuid %u geteuid %u getgid %u getegid %u "
           "issetugid %d\n",
           when, ret, r, e, s, retg, rg, eg, sg, getuid(), geteuid(), getgid(), getegid(),
           issetugid());
}

static void show_groups(const char *when)
{
    gid_t g[16];
    memset(g, 0, sizeof(g));
    int n = getgroups(16, g);
    if (n < 0) {
        report("%s: groups -1 errno %d\n", when, errno);
        return;
    }
    char line[200];
    int at = 0;
    for (int i = 0; i < n && at < 150; i++) {
        unsigned v = g[i];
        char digits[12];
        int d = 0;
        do {
            digits[d++] = (char)('0' + v % 10);
            v /= 10;
        } while (v != 0);
        line[at++] = ' ';
        while (d > 0)
            line[at++] = digits[--d];
    }
    line[at] = 0;
    report("%s: %d groups:%s\n", when, n, line);
}

int main(void)
{
    show_ids("start");

    static const gid_t three[3] = {10, 11, 12};
    static gid_t seventeen[17];
    for (int i = 0; i < 17; i++)
        seventeen[i] = (gid_t)(100 + i);
    report_call("setgroups 3", setgroups(3, three));
    show_groups("after 3");
    gid_t two[2];
    report_call("getgroups 2 of 3", getgroups(2, two));
    report_call("getgroups count", getgroups(0, two));
    report_call("setgroups 17", setgroups(17, seventeen));
    show_groups("after 17");
    report_call("setgroups bad pointer", setgroups(2, BAD_POINTER));
    report_call("getgroups bad pointer", getgroups(16, BAD_POINTER));
    report_call("setgroups 0", setgroups(0, BAD_POINTER));
    show_groups("after 0");
    report("getegid after 0: %u\n", getegid());

    char name[70];
    memset(name, 'x', 65);
    name[65] = 0;
    report_call("setlogin 65 characters", setlogin(name));
    report_call("setlogin bad pointer", setlogin(BAD_POINTER));
    report_call("__setugid", __setugid());

    report_call("setresgid 20 21 22", setresgid(20, 21, 22));
    report_call("setresuid 100 200 300", setresuid(100, 200, 300));
    show_ids("three ids");
    /* The effective id also differs from the real one: the saved id follows it. */
    report_call("setreuid -1 200", setreuid(NOID, 200));
    show_ids("setreuid to effective");
    /* The effective id becomes the real one: the saved id stays. */
    report_call("setreuid -1 100", setreuid(NOID, 100));
    show_ids("setreuid to real");
    report_call("setuid 200 (saved only)", setuid(200));
    report_call("seteuid 200 (saved)", seteuid(200));
    /* The effective id: real and saved follow. */
    report_call("setuid 200 (effective)", setuid(200));
    show_ids("setuid to effective");
    report_call("setuid 0", setuid(0));
    report_call("seteuid 0", seteuid(0));
    report_call("setreuid 0 -1", setreuid(0, NOID));
    report_call("setgid 22 (saved only)", setgid(22));
    report_call("setegid 22 (saved)", setegid(22));
    report_call("setgroups 1 unprivileged", setgroups(1, three));
    report_call("setlogin unprivileged", setlogin("eve"));
    report_call("getresuid bad pointer", getresuid(BAD_POINTER, NULL, NULL));
    show_ids("end");
    return 0;
}
