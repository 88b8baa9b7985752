/*
 * Waiting for children from user mode: the statuses of an exit and of a death by signal, wait4
 * of the caller's own group only, ECHILD, WNOHANG while a child still runs, a parent that
 * ignores SIGCHLD (its children leave no zombie and its wait ends when the last one goes), a
 * vfork child's status, an orphan handed on to a new parent, and a leader of peers (rfork with
 * RFTHREAD) whose exit takes its peers with it. Only this process writes: a child reports
 * through its exit status or a signal.
 */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "../common/report.h"

static volatile int signalled;

static void on_usr1(int sig)
{
    (void)sig;
    signalled++;
}

static void nap(long ns)
{
    struct timespec ts = {0, ns};
    nanosleep(&ts, 0);
}

/* A child that runs until it is killed. */
static int runner(void)
{
    int pid = fork();
    if (pid == 0) {
        for (;;)
            nap(1000000);
    }
    return pid;
}

/* "what: pid yes/no, status 0x..." for one wait. */
static void report_wait(const char *what, int want_pid, int got, int status)
{
    if (got < 0)
        report("%s: -1 errno %d\n", what, errno);
    else
        report("%s: the child: %s, status 0x%x\n", what, yes(got == want_pid), status);
}

static void statuses(void)
{
    int status = -1;
    int pid = fork();
    if (pid == 0)
        _exit(3);
    struct rusage ru;
    memset(&ru, 0xff, sizeof(ru));
    report_wait("exit(3)", pid, wait4(pid, &status, 0, &ru), status);
    report("usage filled: %s\n", yes(ru.ru_utime.tv_usec >= 0 && ru.ru_utime.tv_usec < 1000000 &&
                                     ru.ru_stime.tv_usec >= 0 && ru.ru_stime.tv_usec < 1000000));

    pid = fork();
    if (pid == 0) {
        kill(getpid(), SIGKILL);
        for (;;)
            nap(1000000);
    }
    status = -1;
    report_wait("killed by SIGKILL", pid, wait4(-1, &status, 0, 0), status);

    pid = vfork();
    if (pid == 0)
        _exit(7);
    status = -1;
    report_wait("vfork child's exit(7)", pid, wait4(pid, &status, 0, 0), status);
}

static void no_children(void)
{
    int status = 0;
    report_call("no children", wait4(-1, &status, 0, 0));
    report_call("bad option", wait4(-1, &status, 0x100, 0));
}

static void nohang(void)
{
    int pid = runner();
    int status = -1;
    report_call("WNOHANG, child running", wait4(-1, &status, WNOHANG, 0));
    report("status left alone: %s\n", yes(status == -1));
    kill(pid, SIGKILL);
    report_wait("after SIGKILL", pid, wait4(pid, &status, 0, 0), status);
}

static void own_group(void)
{
    /* The first child is put in a group of its own before it can exit. */
    int other = fork();
    if (other == 0) {
        nap(2000000);
        _exit(5);
    }
    setpgid(other, other);
    int same = fork();
    if (same == 0)
        _exit(6);
    int status = -1;
    report_wait("wait4(0) finds the child of this group", same, wait4(0, &status, 0, 0), status);
    report_call("wait4(0) with the other child left", wait4(0, &status, 0, 0));
    report_wait("wait4(-group) finds the other", other, wait4(-other, &status, 0, 0), status);
}

static void ignoring(void)
{
    struct sigaction sa, old;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &sa, &old);
    int pid = fork();
    if (pid == 0) {
        nap(2000000);
        _exit(4);
    }
    int status = -1;
    /* Woken when the last child goes, without a zombie to collect. */
    report_call("ignoring SIGCHLD, wait for the last child", wait4(-1, &status, 0, 0));
    report_call("its zombie", wait4(pid, &status, WNOHANG, 0));
    sigaction(SIGCHLD, &old, 0);
}

static void orphan(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, 0);
    signalled = 0;
    int top = getpid();
    int middle = fork();
    if (middle == 0) {
        int mine = getpid();
        if (fork() == 0) {
            /* Once its parent has gone it has another one, and tells the top. */
            for (int i = 0; i < 10000 && getppid() == mine; i++)
                nap(1000000);
            if (getppid() != mine)
                kill(top, SIGUSR1);
            _exit(0);
        }
        _exit(0);
    }
    int status = -1;
    int got;
    /* The orphan's signal may come while this process still waits: the wait is then interrupted
     * (its handler does not ask for restarts) and is made again. */
    while ((got = wait4(middle, &status, 0, 0)) == -1 && errno == EINTR)
        ;
    report_wait("the orphan's parent", middle, got, status);
    for (int i = 0; i < 10000 && signalled == 0; i++)
        nap(1000000);
    report("the orphan was handed on: %s\n", yes(signalled == 1));
}

static void peers(void)
{
    int leader = fork();
    if (leader == 0) {
        /* A peer that would run for ever, then the leader's exit. */
        if (rfork(RFPROC | RFTHREAD) == 0) {
            for (;;)
                nap(1000000);
        }
        _exit(2);
    }
    int status = -1;
    report_wait("a leader of peers", leader, wait4(leader, &status, 0, 0), status);
}

int main(void)
{
    statuses();
    no_children();
    nohang();
    own_group();
    ignoring();
    orphan();
    peers();
    return 0;
}
