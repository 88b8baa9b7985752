/*
 * The old kernel-information call from user mode: the system-information record (its size, and
 * the machine, system and release texts its header points at), a value of the tree through the
 * call, and the operation it does not know.
 */
#include <errno.h>
#include <string.h>
#include <sys/sysctl.h>

#include "../common/report.h"

#define BAD_POINTER ((void *)16)

static unsigned char info[512];

/* The text at the offset held in header word i. */
static const char *text_at(int i, int size)
{
    unsigned int off = (unsigned)info[4 * i] << 24 | (unsigned)info[4 * i + 1] << 16 |
                       (unsigned)info[4 * i + 2] << 8 | info[4 * i + 3];

    return off < (unsigned)size ? (const char *)info + off : "(outside)";
}

int main(void)
{
    int needed = ogetkerninfo(KINFO_SYSINFO, NULL, NULL, 0);
    report_call("sysinfo size", needed);
    if (needed > 0 && needed <= (int)sizeof(info)) {
        int size = needed;
        memset(info, 0, sizeof(info));
        int ret = ogetkerninfo(KINFO_SYSINFO, info, &size, 0);
        report("sysinfo: %d, length %d\n", ret, size);
        report("machine: %s\n", text_at(0, size));
        report("ostype: %s\n", text_at(8, size));
        report("osrelease: %s\n", text_at(9, size));

        size = 8;
        memset(info, 0, sizeof(info));
        ret = ogetkerninfo(KINFO_SYSINFO, info, &size, 0);
        report("sysinfo in 8 bytes: %d, length %d\n", ret, size);
    }
    report_call("unknown operation", ogetkerninfo(0x7700, NULL, NULL, 0));
    int size = 64;
    report_call("sysinfo bad size pointer", ogetkerninfo(KINFO_SYSINFO, info, BAD_POINTER, 0));
    report_call("sysinfo bad record pointer", ogetkerninfo(KINFO_SYSINFO, BAD_POINTER, &size, 0));
    return 0;
}
