/*
 * New processes from user mode: the random-id modulus, rfork's refusals and its form that only
 * changes the caller, a vfork child that borrows the parent's memory while the parent waits for
 * it to exit, and a fork child with a copy of the parent's memory that reports back with a
 * signal. Only the parent writes (a child's output does not reach the program's result).
 */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/sysctl.h>
#include <time.h>
#include <unistd.h>

#include "../common/report.h"

static volatile int child_mark;
static volatile int signalled;

static void on_usr1(int sig)
{
    (void)sig;
    signalled++;
}

/* Waits (a while at most) until the signal handler has run. */
static int wait_signal(void)
{
    struct timespec ts = {0, 1000000};
    for (int i = 0; i < 10000 && signalled == 0; i++)
        nanosleep(&ts, 0);
    return signalled;
}

/* The numbers of a sysctl name ({0, 3} with the text); their count, or -1. */
static int lookup(const char *name, int *mib)
{
    int query[2] = {0, 3};
    size_t len = CTL_MAXNAME * sizeof(int);
    if (__sysctl(query, 2, mib, &len, name, strlen(name)) < 0)
        return -1;
    return (int)(len / sizeof(int));
}

/* kern.randompid: what it keeps of each value written. */
static void random_modulus(void)
{
    static const int values[] = {50, 1, 200000, -7, 2, 100, 5000, 0};
    int mib[CTL_MAXNAME];
    int n = lookup("kern.randompid", mib);
    for (unsigned i = 0; i < sizeof(values) / sizeof(values[0]); i++) {
        int v = values[i];
        int got = -1;
        size_t len = sizeof(got);
        int set = __sysctl(mib, n, NULL, NULL, &v, sizeof(v));
        __sysctl(mib, n, &got, &len, NULL, 0);
        report("kern.randompid %d: %d, kept %d\n", v, set, got);
    }
}

static void rfork_refusals(void)
{
    report_call("rfork copy and new table", rfork(RFPROC | RFFDG | RFCFDG));
    report_call("rfork copy and new table, no new process", rfork(RFFDG | RFCFDG));
    report_call("rfork stopped (kernel only)", rfork(RFPROC | 0x20000));
    report_call("rfork high pid (kernel only)", rfork(RFPROC | 0x40000));
    report_call("rfork parent waits (kernel only)", rfork(RFPROC | (int)0x80000000));
    /* Without RFPROC the caller itself is changed and no process is made. */
    report_call("rfork own table", rfork(RFFDG));
    report_call("rfork own memory", rfork(0));
}

static void vfork_child(void)
{
    int parent = getpid();
    child_mark = 0;
    int pid = vfork();
    if (pid == 0) {
        /* The parent's memory: the mark is the parent's own. */
        child_mark = getppid() == parent ? 1 : 2;
        _exit(3);
    }
    /* Back only once the child has exited, which the mark it left shows. */
    report("vfork: child made: %s, memory shared: %s\n", yes(pid > parent),
           yes(child_mark == 1));
}

static void fork_child(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, 0);
    int parent = getpid();
    child_mark = 0;
    signalled = 0;
    int pid = fork();
    if (pid == 0) {
        /* A copy: the parent does not see this. */
        child_mark = 5;
        if (getppid() == parent && getpid() != parent)
            kill(parent, SIGUSR1);
        _exit(0);
    }
    report("fork: child made: %s, signalled its parent: %s, memory copied: %s\n",
           yes(pid > parent), yes(pid > 0 && wait_signal() == 1), yes(child_mark == 0));
}

int main(void)
{
    random_modulus();
    rfork_refusals();
    vfork_child();
    fork_child();
    return 0;
}
