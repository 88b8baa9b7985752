/*
 * The kernel environment from user mode. Each argument is one request, answered on one line:
 *
 *   dump           "dump: SIZE" (the call's value with no buffer), the call's value with a
 *                  buffer one byte short and with one of SIZE bytes, then each "name=value"
 *                  string on a line of its own indented by two spaces, and whether the
 *                  strings fill exactly SIZE bytes
 *   get:NAME       "get NAME: LEN VALUE" (LEN the bytes copied, NUL included) or the error
 *   short:NAME     as get with a 4-byte buffer: "short NAME: LEN TEXT"
 *   set:NAME=VAL   "set NAME: 0" or the error
 *   unset:NAME     "unset NAME: 0" or the error
 *   errors         the answers to requests the call refuses
 */
#include <errno.h>
#include <kenv.h>
#include <string.h>

#include "../common/report.h"

#define BAD_POINTER ((void *)16)

static char dump_area[16384];

static void dump(void)
{
    int size = kenv(KENV_DUMP, NULL, NULL, 0);

    if (size < 0) {
        report_call("dump", size);
        return;
    }
    report("dump: %d\n", size);
    if (size > (int)sizeof(dump_area))
        return;
    memset(dump_area, 0, sizeof(dump_area));
    report("dump one byte short: %d\n", kenv(KENV_DUMP, NULL, dump_area, size - 1));
    memset(dump_area, 0, sizeof(dump_area));
    report("dump into its size: %d\n", kenv(KENV_DUMP, NULL, dump_area, size));
    int at = 0;
    while (at < size && dump_area[at]) {
        report("  %s\n", dump_area + at);
        at += (int)strlen(dump_area + at) + 1;
    }
    report("dump strings fill it: %s\n", yes(at == size));
}

static void get(const char *label, const char *name, int room)
{
    char value[KENV_MVALLEN + 1];

    memset(value, 0, sizeof(value));
    int ret = kenv(KENV_GET, name, value, room);
    if (ret < 0)
        report("%s %s: -1 errno %d\n", label, name, errno);
    else
        report("%s %s: %d %s\n", label, name, ret, value);
}

static void set(const char *arg)
{
    char name[KENV_MNAMELEN + 1];
    size_t n = 0;

    while (arg[n] && arg[n] != '=' && n < KENV_MNAMELEN)
        ++n;
    memcpy(name, arg, n);
    name[n] = '\0';
    const char *value = arg[n] == '=' ? arg + n + 1 : "";
    int ret = kenv(KENV_SET, name, (char *)value, (int)strlen(value) + 1);
    if (ret < 0)
        report("set %s: -1 errno %d\n", name, errno);
    else
        report("set %s: %d\n", name, ret);
}

static void unset(const char *name)
{
    int ret = kenv(KENV_UNSET, name, NULL, 0);
    if (ret < 0)
        report("unset %s: -1 errno %d\n", name, errno);
    else
        report("unset %s: %d\n", name, ret);
}

static void errors(void)
{
    char longname[KENV_MNAMELEN + 8];
    char value[KENV_MVALLEN + 8];

    memset(longname, 'n', sizeof(longname) - 1);
    longname[sizeof(longname) - 1] = '\0';
    memset(value, 'v', sizeof(value) - 1);
    value[sizeof(value) - 1] = '\0';

    report_call("unknown request", kenv(99, "x", value, sizeof(value)));
    report_call("get bad name pointer", kenv(KENV_GET, BAD_POINTER, value, sizeof(value)));
    report_call("get name too long", kenv(KENV_GET, longname, value, sizeof(value)));
    report_call("set bad value pointer", kenv(KENV_SET, "kenv.test", BAD_POINTER, 8));
    report_call("set no length", kenv(KENV_SET, "kenv.test", "v", 0));
    report_call("set negative length", kenv(KENV_SET, "kenv.test", "v", -1));
    report_call("set value too long", kenv(KENV_SET, "kenv.test", value, sizeof(value)));
    report_call("dump into bad pointer", kenv(KENV_DUMP, NULL, BAD_POINTER, 64));
}

static int starts(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];

        if (strcmp(a, "dump") == 0)
            dump();
        else if (strcmp(a, "errors") == 0)
            errors();
        else if (starts(a, "get:"))
            get("get", a + 4, KENV_MVALLEN);
        else if (starts(a, "short:"))
            get("short", a + 6, 4);
        else if (starts(a, "set:"))
            set(a + 4);
        else if (starts(a, "unset:"))
            unset(a + 6);
        else
            report("unknown argument %s\n", a);
    }
    return 0;
}
