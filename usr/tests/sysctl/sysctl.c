/*
 * The kernel's tree of named values, walked from user mode through the tree's own questions:
 * the next name ({0, 2, name...}), its text ({0, 1, name...}) and its kind ({0, 4, name...}).
 *
 *   sysctl             prints "NUMBERS NAME KIND" for every name of the walk, in its order
 *                      (NUMBERS dotted, KIND one of node int string quad opaque uint long ulong,
 *                      "?N" for another type N, "-" when the kind is not told), then
 *                      "names: COUNT"
 *   sysctl errors      the answers to requests the tree refuses, and a name looked up by text
 */
#include <errno.h>
#include <string.h>
#include <sys/sysctl.h>

#include "../common/report.h"

#define BAD_POINTER ((void *)16)

static const char *kind_name(unsigned int kind, char *other)
{
    static const char *const names[] = {"?0", "node", "int", "string", "quad",
                                        "opaque", "uint", "long", "ulong"};
    unsigned int type = kind & CTLTYPE;

    if (type < sizeof(names) / sizeof(names[0]))
        return names[type];
    other[0] = '?';
    other[1] = (char)('0' + type / 10);
    other[2] = (char)('0' + type % 10);
    other[3] = '\0';
    return other;
}

/* Asks the tree question q (1, 2 or 4) about the name of len numbers. */
static int ask(int q, const int *name, unsigned int len, void *out, size_t *outlen)
{
    int query[CTL_MAXNAME + 2] = {CTL_UNSPEC, q};

    memcpy(query + 2, name, len * sizeof(int));
    return __sysctl(query, len + 2, out, outlen, NULL, 0);
}

/* The numbers of a name, dotted. */
static void dotted(char *out, const int *name, unsigned int len)
{
    size_t at = 0;

    for (unsigned int i = 0; i < len; ++i) {
        unsigned int u = name[i] < 0 ? -(unsigned int)name[i] : (unsigned int)name[i];
        char digits[12];
        int n = 0;

        do {
            digits[n++] = (char)('0' + u % 10);
            u /= 10;
        } while (u);
        if (i)
            out[at++] = '.';
        if (name[i] < 0)
            out[at++] = '-';
        while (n)
            out[at++] = digits[--n];
    }
    out[at] = '\0';
}

static int walk(void)
{
    int name[CTL_MAXNAME];
    unsigned int len = 0;
    int count = 0;

    for (;;) {
        int next[CTL_MAXNAME];
        size_t size = sizeof(next);

        if (ask(2, name, len, next, &size) != 0) {
            if (errno == ENOENT)
                break;
            report_call("next name", -1);
            return 1;
        }
        len = (unsigned int)(size / sizeof(int));
        memcpy(name, next, size);

        char text[256] = "?";
        size_t textlen = sizeof(text);
        if (ask(1, name, len, text, &textlen) != 0)
            memcpy(text, "?", 2);

        struct {
            unsigned int kind;
            char fmt[64];
        } fmt;
        size_t fmtlen = sizeof(fmt);
        char other[4];
        const char *kind = ask(4, name, len, &fmt, &fmtlen) == 0 ? kind_name(fmt.kind, other) : "-";

        char numbers[CTL_MAXNAME * 12];
        dotted(numbers, name, len);
        report("%s %s %s\n", numbers, text, kind);
        ++count;
    }
    report("names: %d\n", count);
    return 0;
}

static int errors(void)
{
    int ostype[] = {CTL_KERN, KERN_OSTYPE};
    int missing[] = {CTL_KERN, 0x7fff0000};
    int deep[CTL_MAXNAME + 1] = {CTL_KERN};
    int inside[] = {CTL_KERN, KERN_OSTYPE, 5};
    char buf[64];
    size_t len;

    len = sizeof(buf);
    report_call("kern.ostype", __sysctl(ostype, 2, buf, &len, NULL, 0));
    report("kern.ostype length: %u, as its text: %s\n", (unsigned)len,
           yes(len == strlen(buf) + 1));
    len = 0;
    report_call("kern.ostype size only", __sysctl(ostype, 2, NULL, &len, NULL, 0));
    report("kern.ostype size: %u\n", (unsigned)len);
    memset(buf, 0, sizeof(buf));
    len = 2;
    report_call("kern.ostype into 2 bytes", __sysctl(ostype, 2, buf, &len, NULL, 0));
    report("kern.ostype into 2 bytes: length %u, received %s\n", (unsigned)len, buf);

    len = sizeof(buf);
    report_call("unknown name", __sysctl(missing, 2, buf, &len, NULL, 0));
    len = sizeof(buf);
    report_call("no numbers", __sysctl(ostype, 0, buf, &len, NULL, 0));
    len = sizeof(buf);
    report_call("one number", __sysctl(ostype, 1, buf, &len, NULL, 0));
    len = sizeof(buf);
    report_call("too many numbers", __sysctl(deep, CTL_MAXNAME + 1, buf, &len, NULL, 0));
    len = sizeof(buf);
    report_call("beyond a leaf", __sysctl(inside, 3, buf, &len, NULL, 0));
    len = sizeof(buf);
    report_call("bad name pointer", __sysctl(BAD_POINTER, 2, buf, &len, NULL, 0));
    len = sizeof(buf);
    report_call("bad value pointer", __sysctl(ostype, 2, BAD_POINTER, &len, NULL, 0));
    report_call("bad length pointer", __sysctl(ostype, 2, buf, BAD_POINTER, NULL, 0));
    report_call("set a read-only name", __sysctl(ostype, 2, NULL, NULL, "x", 2));

    /* A name by its text: {0, 3} with the text as the new value. */
    int query[2] = {CTL_UNSPEC, 3};
    int found[CTL_MAXNAME];
    len = sizeof(found);
    int ret = __sysctl(query, 2, found, &len, "kern.ostype", strlen("kern.ostype"));
    report_call("name2oid kern.ostype", ret);
    if (ret == 0) {
        char numbers[CTL_MAXNAME * 12];
        dotted(numbers, found, (unsigned int)(len / sizeof(int)));
        report("name2oid kern.ostype numbers: %s\n", numbers);
    }
    /* A node without a handler has no value. */
    len = sizeof(found);
    if (__sysctl(query, 2, found, &len, "debug.sizeof", strlen("debug.sizeof")) == 0) {
        size_t n = len / sizeof(int);
        len = sizeof(buf);
        report_call("a plain node", __sysctl(found, (unsigned int)n, buf, &len, NULL, 0));
    } else {
        report_call("name2oid debug.sizeof", -1);
    }
    len = sizeof(found);
    report_call("name2oid kern.hostname.", __sysctl(query, 2, found, &len, "kern.hostname.",
                                                    strlen("kern.hostname.")));
    report("name2oid kern.hostname. length: %u\n", (unsigned)len);
    len = sizeof(found);
    report_call("name2oid kern.ostype.x",
                __sysctl(query, 2, found, &len, "kern.ostype.x", strlen("kern.ostype.x")));
    len = sizeof(found);
    report_call("name2oid kern.nosuchname",
                __sysctl(query, 2, found, &len, "kern.nosuchname", strlen("kern.nosuchname")));
    return 0;
}

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "errors") == 0)
        return errors();
    return walk();
}
