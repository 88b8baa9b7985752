/*
 * A nanosleep that a signal ends half-way: the real interval timer sends SIGALRM after 100 ms of
 * a 200 ms sleep, whose handler runs; the sleep answers EINTR, also when the handler asks for
 * calls to be restarted, and leaves part of the time (about half on an idle host), never a negative
 * one.
 */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "../common/report.h"

static volatile int alarms;

static void on_alarm(int sig)
{
    (void)sig;
    alarms++;
}

int main(void)
{
    static const struct {
        const char *what;
        int flags;
    } cases[] = {{"plain handler", 0}, {"restarting handler", SA_RESTART}};

    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        struct sigaction sa;
        struct itimerval it;
        struct timespec rq = {0, 200000000}, left = {-1, -1};
        int before = alarms;

        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = on_alarm;
        sa.sa_flags = cases[i].flags;
        sigaction(SIGALRM, &sa, 0);
        memset(&it, 0, sizeof(it));
        it.it_value.tv_usec = 100000;
        setitimer(ITIMER_REAL, &it, 0);

        int ret = nanosleep(&rq, &left);
        int err = errno;
        long long ns = nanoseconds(&left);
        report("%s: nanosleep %d errno %d, handler ran: %s, part left: %s, "
               "never negative: %s\n",
               cases[i].what, ret, ret == 0 ? 0 : err, yes(alarms == before + 1),
               yes(ns > 0 && ns < 200000000),
               yes(left.tv_sec >= 0 && left.tv_nsec >= 0 && left.tv_nsec < 1000000000));
    }
    return 0;
}
