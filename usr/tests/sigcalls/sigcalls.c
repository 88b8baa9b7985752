/*
 * The signal calls from a program: the four words of a signal set as the kernel reads and
 * writes them, signals that can never be blocked or caught, pending signals and what ignoring
 * does to them, the waits (sigtimedwait, sigwait, sigsuspend) and their immediate answers, kill's
 * argument checks and an absent system call. One line per case. (The kernel writes 64 bytes of
 * signal information: the last word it writes is __spare[7].)
 */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "../common/report.h"
#include "../common/sys.h"

/* A system-call number no call uses. */
#define SYS_ABSENT 488

static sigset_t set_of(int a, int b)
{
    sigset_t s;
    memset(&s, 0, sizeof(s));
    if (a > 0)
        s.__bits[(a - 1) / 32] |= 1u << ((a - 1) % 32);
    if (b > 0)
        s.__bits[(b - 1) / 32] |= 1u << ((b - 1) % 32);
    return s;
}

static void words(const char *what, const sigset_t *s)
{
    report("%s: %08x %08x %08x %08x\n", what, s->__bits[0], s->__bits[1], s->__bits[2],
           s->__bits[3]);
}

static int err(int ret)
{
    return ret < 0 ? errno : 0;
}

static volatile int caught;

static void on_signal(int sig)
{
    caught = sig;
}

static void sets(void)
{
    sigset_t all, none, old;
    memset(&all, 0xff, sizeof(all));
    memset(&none, 0, sizeof(none));
    sigprocmask(SIG_SETMASK, &all, 0);
    sigprocmask(SIG_BLOCK, 0, &old);
    words("everything blocked", &old);
    sigset_t high = set_of(100, 33);
    sigprocmask(SIG_SETMASK, &high, &old);
    sigprocmask(SIG_BLOCK, 0, &old);
    words("signals 33 and 100", &old);
    sigprocmask(SIG_SETMASK, &none, 0);
    report("bad how: errno %d\n", err(sigprocmask(4, &none, 0)));
}

static void actions(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    report("SIGKILL handler: errno %d, SIGSTOP ignore: errno %d, ", err(sigaction(SIGKILL, &sa, 0)),
           (sa.sa_handler = SIG_IGN, err(sigaction(SIGSTOP, &sa, 0))));
    sa.sa_handler = SIG_DFL;
    report("SIGKILL default: errno %d, signal 129: errno %d\n", err(sigaction(SIGKILL, &sa, 0)),
           err(sigaction(129, &sa, 0)));
}

static void pending_and_ignore(void)
{
    sigset_t blocked = set_of(SIGUSR1, 100), pend;
    sigprocmask(SIG_BLOCK, &blocked, 0);
    kill(getpid(), SIGUSR1);
    kill(getpid(), 100);
    sigpending(&pend);
    words("pending", &pend);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    sigaction(100, &sa, 0);
    sigaction(SIGUSR1, &sa, 0);
    sigpending(&pend);
    words("pending after ignoring", &pend);
    sa.sa_handler = SIG_DFL;
    sigaction(100, &sa, 0);
    sigaction(SIGUSR1, &sa, 0);
    sigprocmask(SIG_UNBLOCK, &blocked, 0);
}

static void timedwait(void)
{
    sigset_t set = set_of(SIGUSR2, 0);
    siginfo_t si;
    struct timespec zero = {0, 0}, second = {0, 1000000000}, short_wait = {0, 50000000};
    struct timespec t0, t1;
    sigprocmask(SIG_BLOCK, &set, 0);

    report("sigtimedwait 0: errno %d\n", err(sigtimedwait(&set, &si, &zero)));
    report("sigtimedwait 1000000000 ns: errno %d\n", err(sigtimedwait(&set, &si, &second)));
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int e = err(sigtimedwait(&set, &si, &short_wait));
    clock_gettime(CLOCK_MONOTONIC, &t1);
    long long waited = nanoseconds(&t1) - nanoseconds(&t0);
    report("sigtimedwait 50 ms: errno %d, waited that long: %s\n", e,
           yes(waited >= 40000000 && waited < 1000000000));

    kill(getpid(), SIGUSR2);
    memset(&si, 0xa5, sizeof(si));
    int ret = sigtimedwait(&set, &si, &second);
    report("pending, 1000000000 ns: %d, signo %d, code %d, rest zero: %s\n", ret, si.si_signo,
           si.si_code, yes(si.si_errno == 0 && si.si_pid == 0 && si.__spare[7] == 0));

    kill(getpid(), SIGUSR2);
    int sig = -1;
    ret = sigwait(&set, &sig);
    sigset_t pend;
    sigpending(&pend);
    report("sigwait: %d, signal %d, still pending: %s\n", ret, sig, yes(pend.__bits[0] != 0));
    sigprocmask(SIG_UNBLOCK, &set, 0);
}

static void suspend(void)
{
    sigset_t usr1 = set_of(SIGUSR1, 0), none, after;
    memset(&none, 0, sizeof(none));
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigaction(SIGUSR1, &sa, 0);
    sigprocmask(SIG_BLOCK, &usr1, 0);
    kill(getpid(), SIGUSR1);
    caught = 0;
    int ret = sigsuspend(&none);
    int e = errno;
    sigprocmask(SIG_BLOCK, 0, &after);
    report("sigsuspend: %d errno %d, handler got %d, SIGUSR1 blocked again: %s\n", ret, e, caught,
           yes(after.__bits[0] == usr1.__bits[0]));
    sigprocmask(SIG_UNBLOCK, &usr1, 0);
    sa.sa_handler = SIG_DFL;
    sigaction(SIGUSR1, &sa, 0);
}

static void kills(void)
{
    report("kill signal 129: errno %d, signal -1: errno %d, signal 0: errno %d, "
           "absent pid: errno %d\n",
           err(kill(getpid(), 129)), err(kill(getpid(), -1)), err(kill(getpid(), 0)),
           err(kill(99999, 0)));
}

static void absent(void)
{
    struct sigaction sa;
    sigset_t pend;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    sigaction(SIGSYS, &sa, 0);
    int ret = sys(SYS_ABSENT, 0, 0, 0, 0, 0);
    sigpending(&pend);
    report("absent call: %d, SIGSYS pending: %s\n", ret, yes(pend.__bits[0] != 0));
    sa.sa_handler = on_signal;
    sigaction(SIGSYS, &sa, 0);
    caught = 0;
    ret = sys(SYS_ABSENT, 0, 0, 0, 0, 0);
    report("absent call caught: %d, handler got %d\n", ret, caught);
}

int main(void)
{
    sets();
    actions();
    pending_and_ignore();
    timedwait();
    suspend();
    kills();
    absent();
    return 0;
}
