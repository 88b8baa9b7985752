/*
 * The system's identity from user mode: uname's five fields, one per line as "FIELD: TEXT",
 * then the answer to a record at an unmapped address.
 */
#include <errno.h>
#include <sys/utsname.h>

#include "../common/report.h"

#define BAD_POINTER ((void *)16)

int main(void)
{
    struct utsname u;

    report_call("uname", uname(&u));
    report("sysname: %s\n", u.sysname);
    report("nodename: %s\n", u.nodename);
    report("release: %s\n", u.release);
    report("version: %s\n", u.version);
    report("machine: %s\n", u.machine);
    report_call("uname bad pointer", uname(BAD_POINTER));
    return 0;
}
