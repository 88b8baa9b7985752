/*
 * The host identity calls from user mode: the host name, the domain name and the host id, each
 * read, set to a new value and read back.
 *
 *   hostname NAME DOMAIN ID    the values to set (ID decimal)
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "../common/report.h"

#define BAD_POINTER ((void *)16)

static void show(const char *what, int (*get)(char *, int), int room)
{
    char buf[300];

    memset(buf, 0, sizeof(buf));
    int ret = get(buf, room);
    if (ret < 0)
        report("%s (%d bytes): -1 errno %d\n", what, room, errno);
    else
        report("%s (%d bytes): %d \"%s\"\n", what, room, ret, buf);
}

static int get_host(char *buf, int len)
{
    return ogethostname(buf, (unsigned int)len);
}

static int get_domain(char *buf, int len)
{
    return getdomainname(buf, len);
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        report("usage: hostname NAME DOMAIN ID\n");
        return 2;
    }
    const char *name = argv[1];
    const char *domain = argv[2];
    long id = (long)decimal(argv[3]);

    show("hostname", get_host, 256);
    report_call("sethostname", osethostname(name, (unsigned int)strlen(name) + 1));
    show("hostname", get_host, 256);
    show("hostname", get_host, 3);
    report_call("gethostname bad pointer", ogethostname(BAD_POINTER, 256));
    report_call("sethostname bad pointer", osethostname(BAD_POINTER, 8));

    show("domainname", get_domain, 256);
    report_call("setdomainname", setdomainname(domain, (int)strlen(domain) + 1));
    show("domainname", get_domain, 256);
    show("domainname", get_domain, 1);
    report_call("getdomainname bad pointer", getdomainname(BAD_POINTER, 256));

    /* The longest domain name, and one byte more. */
    static char longest[257];
    memset(longest, 'd', 256);
    report_call("setdomainname 255 bytes", setdomainname(longest, 255));
    show("domainname", get_domain, 300);
    report_call("setdomainname 256 bytes", setdomainname(longest, 256));
    report_call("setdomainname", setdomainname(domain, (int)strlen(domain) + 1));

    report("hostid: %d\n", (int)ogethostid());
    report_call("sethostid", osethostid(id));
    report("hostid: %d\n", (int)ogethostid());
    return 0;
}
