/*
 * The first user program, /sbin/init, as the kernel starts it: with its option argument ("--",
 * or "-" and the boot flags' letters) and no environment, and no descriptors open.
 *
 * It opens the console as its standard input, output and error, lets the kernel's informational
 * log lines (such as a process's death by a signal) reach the console, since no log daemon reads
 * the log, shows what it was given, takes a signal of its own through a handler, starts /bin/hello with an argument and an environment
 * and waits for it, lets a child die by a fault and waits for that one, then says "DONE" and
 * stays, collecting whatever children are handed to it.
 */
#include <signal.h>
#include <string.h>
#include <sys/sysctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../tests/common/report.h"

#define O_RDWR 0x2

int open(const char *path, int flags, int mode);
int execve(const char *path, char *const argv[], char *const envp[]);

#define LOG_INFO 6

static volatile int usr1_seen;

/* Sets an integer sysctl by its name; 0 or -1. */
static int set_sysctl_int(const char *name, int value)
{
    int query[2] = {0, 3}, oid[CTL_MAXNAME];
    size_t len = sizeof(oid);
    if (__sysctl(query, 2, oid, &len, name, strlen(name)) != 0)
        return -1;
    return __sysctl(oid, (unsigned)(len / sizeof(int)), 0, 0, &value, sizeof(value));
}

static void on_usr1(int sig)
{
    usr1_seen = sig;
}

/* Starts a child that runs fn; its pid, or -1. */
static int child(void (*fn)(void))
{
    int pid = fork();
    if (pid == 0) {
        fn();
        _exit(127);
    }
    return pid;
}

static void run_hello(void)
{
    char *argv[] = {"hello", "a b", 0};
    char *envp[] = {"X=1", 0};
    execve("/bin/hello", argv, envp);
    report("init: execve /bin/hello failed\n");
}

static void store_to_zero(void)
{
    *(volatile int *)0 = 1;
}

static void wait_for(const char *what, int pid)
{
    int status = 0;
    int got = wait4(pid, &status, 0, 0);
    report("init: %s: wait4 %s, status 0x%x\n", what, yes(got == pid), (unsigned)status);
}

int main(int argc, char **argv)
{
    for (int fd = 0; fd < 3; fd++) {
        if (open("/dev/console", O_RDWR, 0) != fd)
            return 1;
    }
    if (set_sysctl_int("kern.configured_log_level", LOG_INFO) != 0)
        report("init: cannot set kern.configured_log_level\n");
    report("init: pid %d, argc %d", getpid(), argc);
    for (int i = 0; i < argc; i++)
        report(", argv[%d] \"%s\"", i, argv[i]);
    report("\n");

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, 0);
    int marker = 0x5eed;
    kill(getpid(), SIGUSR1);
    report("init: SIGUSR1 handler ran %s, back in main %s\n", yes(usr1_seen == SIGUSR1),
           yes(marker == 0x5eed));

    wait_for("hello", child(run_hello));
    wait_for("store to address 0", child(store_to_zero));
    report("DONE\n");

    /* From now on init only collects the children that are handed to it. */
    sigset_t none;
    memset(&none, 0, sizeof(none));
    for (;;) {
        int status;
        while (wait4(-1, &status, WNOHANG, 0) > 0)
            ;
        sigsuspend(&none);
    }
}
