/*
 * The interval timers from user mode: set, read back while they run, cleared through the old
 * value, and the requests both calls refuse. The timers are cleared long before they expire.
 *
 *   itimer [all]   with "all" also the cases that qemu-mips's emulation of Linux answers unlike
 *                  a kernel (bad pointers)
 */
#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/time.h>

#include "../common/report.h"

#define BAD_POINTER ((void *)16)

static long long us(const struct timeval *tv)
{
    return (long long)tv->tv_sec * 1000000 + tv->tv_usec;
}

static int unset(const struct itimerval *v)
{
    return us(&v->it_value) == 0 && us(&v->it_interval) == 0;
}

/* Whether the time left lies in (low, high] seconds. (A system may round a timer up by a tick.) */
static int within(const struct timeval *tv, int low, int high)
{
    return us(tv) > (long long)low * 1000000 && us(tv) <= (long long)high * 1000000;
}

static void timer(const char *name, int which, int seconds, int interval)
{
    struct itimerval set = {{interval, 0}, {seconds, 0}};
    struct itimerval now, old;
    struct itimerval clear = {{0, 0}, {0, 0}};
    int ret;

    memset(&now, 0xff, sizeof(now));
    ret = getitimer(which, &now);
    report("getitimer %s at start: %d, unset: %s\n", name, ret, yes(unset(&now)));

    memset(&old, 0xff, sizeof(old));
    ret = setitimer(which, &set, &old);
    report("setitimer %s %d s every %d s: %d, old value unset: %s\n", name, seconds, interval, ret,
           yes(unset(&old)));

    ret = getitimer(which, &now);
    report("getitimer %s: %d, value within a second of it: %s, interval kept: %s\n", name, ret,
           yes(within(&now.it_value, seconds - 1, seconds + 1)),
           yes(us(&now.it_interval) == (long long)interval * 1000000));

    ret = setitimer(which, &clear, &old);
    report("setitimer %s cleared: %d, old value within a second: %s\n", name, ret,
           yes(within(&old.it_value, seconds - 1, seconds + 1)));
    ret = getitimer(which, &now);
    report("getitimer %s after clearing: %d, unset: %s\n", name, ret, yes(unset(&now)));
}

int main(int argc, char **argv)
{
    timer("real", ITIMER_REAL, 100, 0);
    timer("virtual", ITIMER_VIRTUAL, 50, 1);
    timer("prof", ITIMER_PROF, 20, 2);

    /* Setting without asking for the old value. */
    struct itimerval set = {{0, 0}, {30, 0}};
    struct itimerval clear = {{0, 0}, {0, 0}};
    report_call("setitimer real, no old value", setitimer(ITIMER_REAL, &set, NULL));
    report_call("setitimer real cleared, no old value", setitimer(ITIMER_REAL, &clear, NULL));

    struct itimerval v;
    report_call("getitimer unknown timer", getitimer(99, &v));
    report_call("setitimer unknown timer", setitimer(99, &set, NULL));
    static const struct {
        const char *what;
        int sec;
        int usec;
    } bad[] = {
        {"setitimer a second of microseconds", 1, 1000000},
        {"setitimer negative microseconds", 1, -1},
        {"setitimer negative seconds", -1, 0},
    };
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); ++i) {
        struct itimerval b = {{0, 0}, {bad[i].sec, bad[i].usec}};
        report_call(bad[i].what, setitimer(ITIMER_REAL, &b, NULL));
    }
    report_call("getitimer real after the refusals", getitimer(ITIMER_REAL, &v));
    report("still unset: %s\n", yes(unset(&v)));

    if (argc > 1 && strcmp(argv[1], "all") == 0) {
        report_call("getitimer bad pointer", getitimer(ITIMER_REAL, BAD_POINTER));
        report_call("setitimer bad pointer", setitimer(ITIMER_REAL, BAD_POINTER, NULL));
        report_call("setitimer bad old-value pointer", setitimer(ITIMER_REAL, &clear, BAD_POINTER));
    }
    return 0;
}
