/*
 * The mount calls from user mode. Without arguments, as far as they answer before a file system
 * is asked: the checks of the option list (counts, lengths, missing and unterminated names), the
 * root flag, unknown types, who may mount and unmount (vfs.usermount), and unmount's look-up of
 * its target.
 *
 * With arguments, each is a step, done in order and reported as "step: result":
 *   nmount,TYPE,PATH[,OPTION...]   an option is NAME (no value) or NAME=VALUE
 *   unmount,PATH[,force]
 *   usermount,N                    sets vfs.usermount
 *   setuid,N
 */
#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "../common/report.h"

#define MAXOPTS 8

static struct iovec iov[MAXOPTS * 2];
static unsigned int niov;

static void opt(const char *name, const void *value, size_t len)
{
    iov[niov].iov_base = (void *)name;
    iov[niov].iov_len = strlen(name) + 1;
    niov++;
    iov[niov].iov_base = (void *)value;
    iov[niov].iov_len = len;
    niov++;
}

static void str(const char *name, const char *value)
{
    opt(name, value, strlen(value) + 1);
}

/* A string of n copies of c. */
static char *repeat(char *buf, char c, int n)
{
    memset(buf, c, (size_t)n);
    buf[n] = '\0';
    return buf;
}

static int set_usermount(int value)
{
    int query[2] = {0, 3};
    int oid[CTL_MAXNAME];
    size_t len = sizeof(oid);
    if (__sysctl(query, 2, oid, &len, "vfs.usermount", strlen("vfs.usermount")) != 0)
        return -1;
    return __sysctl(oid, (unsigned int)(len / sizeof(int)), NULL, NULL, &value, sizeof(value));
}

/* Splits s at the commas in place; the pieces in part[], at most max of them. */
static int split(char *s, char **part, int max)
{
    int n = 0;
    part[n++] = s;
    for (; *s != '\0'; s++) {
        if (*s == ',' && n < max) {
            *s = '\0';
            part[n++] = s + 1;
        }
    }
    return n;
}

static void step(const char *arg)
{
    static char copy[256];
    char *part[MAXOPTS + 2];
    size_t len = strlen(arg);
    if (len >= sizeof(copy)) {
        report("%s: too long\n", arg);
        return;
    }
    memcpy(copy, arg, len + 1);
    int n = split(copy, part, MAXOPTS + 2);
    if (strcmp(part[0], "nmount") == 0 && n >= 3) {
        niov = 0;
        str("fstype", part[1]);
        str("fspath", part[2]);
        for (int i = 3; i < n; i++) {
            char *value = part[i];
            while (*value != '\0' && *value != '=') {
                value++;
            }
            if (*value == '=') {
                *value++ = '\0';
                str(part[i], value);
            } else {
                opt(part[i], NULL, 0);
            }
        }
        report_call(arg, nmount(iov, niov, 0));
    } else if (strcmp(part[0], "unmount") == 0 && n >= 2) {
        int flags = n >= 3 && strcmp(part[2], "force") == 0 ? MNT_FORCE : 0;
        report_call(arg, unmount(part[1], flags));
    } else if (strcmp(part[0], "usermount") == 0 && n == 2) {
        report_call(arg, set_usermount((int)decimal(part[1])));
    } else if (strcmp(part[0], "setuid") == 0 && n == 2) {
        report_call(arg, setuid((uid_t)decimal(part[1])));
    } else {
        report("%s: unknown step\n", arg);
    }
}

int main(int argc, char **argv)
{
    if (argc > 1) {
        for (int i = 1; i < argc; i++) {
            step(argv[i]);
        }
        return 0;
    }

    static char big[65540];
    static char name[100];

    niov = 0;
    str("fstype", "nofs");
    str("fspath", "/");
    report_call("nmount 3 descriptors", nmount(iov, 3, 0));
    report_call("nmount 2 descriptors", nmount(iov, 2, 0));
    report_call("nmount root flag", nmount(iov, niov, MNT_ROOTFS));
    report_call("nmount unknown type", nmount(iov, niov, 0));

    /* One descriptor over 65536 bytes, and a list over 65536 bytes in all. */
    memset(big, 'x', sizeof(big));
    big[65536] = '\0';
    niov = 0;
    str("fstype", "nofs");
    str("fspath", "/");
    opt("blob", big, 65537);
    report_call("nmount 65537-byte value", nmount(iov, niov, 0));
    niov = 0;
    str("fstype", "nofs");
    str("fspath", "/");
    opt("blob", big, 65536 - 60);
    report_call("nmount 65536 bytes in all", nmount(iov, niov, 0));

    /* Names and values that must be NUL-terminated. */
    niov = 0;
    str("fspath", "/");
    report_call("nmount no fstype", nmount(iov, 2, 0));
    niov = 0;
    str("fstype", "nofs");
    str("fspath", "/");
    iov[2].iov_len = 6; /* "fspath" without its NUL */
    report_call("nmount name without NUL", nmount(iov, niov, 0));
    niov = 0;
    opt("fstype", "nofs", 4);
    str("fspath", "/");
    report_call("nmount fstype without NUL", nmount(iov, niov, 0));

    /* The longest type name is 13 characters, the longest path 85. */
    niov = 0;
    str("fstype", repeat(name, 't', 13));
    str("fspath", "/");
    report_call("nmount 13-character type", nmount(iov, niov, 0));
    niov = 0;
    str("fstype", repeat(name, 't', 14));
    str("fspath", "/");
    report_call("nmount 14-character type", nmount(iov, niov, 0));
    static char path[100];
    niov = 0;
    str("fstype", "nofs");
    str("fspath", repeat(path, 'p', 85));
    report_call("nmount 85-character path", nmount(iov, niov, 0));
    niov = 0;
    str("fstype", "nofs");
    str("fspath", repeat(path, 'p', 86));
    report_call("nmount 86-character path", nmount(iov, niov, 0));

    /* The old call needs its data block, and the type by name. */
    report_call("mount without data", mount("nofs", "/", 0, NULL));
    report_call("mount unknown type", mount("nofs", "/", 0, big));

    /* unmount finds its target by mounted-on name or by file-system id. */
    report_call("unmount unmounted path", unmount("/nowhere", 0));
    report_call("unmount bad id text", unmount("FSID:1", MNT_BYFSID));
    report_call("unmount unknown id", unmount("FSID:-5:77", MNT_BYFSID));

    /* Who may mount: nobody unprivileged while vfs.usermount is 0. */
    report_call("usermount 0", set_usermount(0));
    report_call("setuid 1000", setuid(1000));
    niov = 0;
    str("fstype", "nofs");
    str("fspath", "/");
    report_call("nmount unprivileged", nmount(iov, niov, 0));
    report_call("unmount unprivileged", unmount("/nowhere", 0));
    report_call("usermount 1 unprivileged", set_usermount(1));
    return 0;
}
