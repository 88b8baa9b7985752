/*
 * Program execution seen from user space.
 *
 *   exec call [-u UID] [-b BRAND] [-e ENV]... PATH ARG...
 *                      sets its user id (-u) and the ELF fallback brand (-b, through the probe),
 *                      then executes PATH with the arguments ARG... and the environment strings
 *                      given; on failure prints "execve: -ERR" and "still here" with what the
 *                      probe tells of it, and exits 0
 *   exec big N PATH    executes PATH with arguments totalling N bytes (terminators included):
 *                      the first is "show", the rest filler
 *   exec show ...      (or any other first argument) prints its arguments, its ids and what the
 *                      kernel's probe tells of it: command name, cached argument length (or
 *                      "none"), which of descriptors 0-2 are open, text and data sizes in pages
 */
#include <string.h>
#include <unistd.h>

#include "../common/report.h"
#include "../common/sys.h"

#define SYS_CLOSE 6
#define SYS_EXECVE 59
#define PROBE 210
#define BIG_MAX 270000

struct probe_answer {
    char comm[20];
    int args_len;
    int fds;
    int tsize;
    int dsize;
};

static char big[BIG_MAX];
static char *big_argv[BIG_MAX / 2];

static void who(void)
{
    struct probe_answer a;
    memset(&a, 0, sizeof(a));
    if (sys(PROBE, 0, (int)&a, 0, 0, 0) != 0) {
        report("probe failed\n");
        return;
    }
    a.comm[19] = 0;
    report("comm %s\n", a.comm);
    if (a.args_len < 0)
        report("args none\n");
    else
        report("args %d\n", a.args_len);
    report("fds %d\n", a.fds);
    report("text %d data %d\n", a.tsize, a.dsize);
}

static int call(int argc, char **argv)
{
    char *envv[16];
    int envc = 0;
    int i = 2;
    while (i + 1 < argc && argv[i][0] == '-') {
        if (strcmp(argv[i], "-u") == 0 && setuid((uid_t)decimal(argv[i + 1])) != 0)
            report("setuid failed\n");
        if (strcmp(argv[i], "-b") == 0)
            sys(PROBE, 1, (int)decimal(argv[i + 1]), 0, 0, 0);
        if (strcmp(argv[i], "-c") == 0)
            sys(SYS_CLOSE, (int)decimal(argv[i + 1]), 0, 0, 0, 0);
        if (strcmp(argv[i], "-e") == 0 && envc < 15)
            envv[envc++] = argv[i + 1];
        i += 2;
    }
    envv[envc] = 0;
    if (i >= argc)
        return 2;
    const char *path = argv[i];
    int ret = sys(SYS_EXECVE, (int)path, (int)&argv[i + 1], (int)envv, 0, 0);
    report("execve: %d\n", ret);
    report("still here\n");
    who();
    return 0;
}

static int call_big(unsigned n, const char *path)
{
    /* "show" and its NUL, then strings of at most 99 bytes with theirs. */
    unsigned used = 5, argc = 1;
    memcpy(big, "show", 5);
    big_argv[0] = big;
    while (used < n) {
        unsigned len = n - used;
        if (len > 100)
            len = 100;
        if (n - used - len == 1) /* never leave a single byte: no empty string can hold it */
            len--;
        big_argv[argc++] = big + used;
        memset(big + used, 'x', len - 1);
        big[used + len - 1] = 0;
        used += len;
    }
    big_argv[argc] = 0;
    char *envv[1] = {0};
    int ret = sys(SYS_EXECVE, (int)path, (int)big_argv, (int)envv, 0, 0);
    report("execve: %d\n", ret);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "call") == 0)
        return call(argc, argv);
    if (argc > 3 && strcmp(argv[1], "big") == 0)
        return call_big((unsigned)decimal(argv[2]), argv[3]);
    report("argc %d\n", argc);
    for (int i = 0; i < argc; i++) {
        if (strlen(argv[i]) > 60)
            report("argv %d: %u bytes\n", i, (unsigned)strlen(argv[i]));
        else
            report("argv %d: %s\n", i, argv[i]);
    }
    report("uid %u euid %u\n", (unsigned)getuid(), (unsigned)geteuid());
    who();
    return 0;
}
