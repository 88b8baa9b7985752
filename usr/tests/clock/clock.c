/*
 * The clocks from user mode: clock_gettime, clock_getres and gettimeofday, with their errors.
 *
 *   clock MONOTONIC_ID [all]   MONOTONIC_ID: the number of the monotonic clock (this system's
 *                              CLOCK_MONOTONIC, or the other system's when the program runs
 *                              there); with "all" also the cases that qemu-mips's emulation of
 *                              Linux answers unlike a kernel (a bad pointer to clock_getres)
 *   clock MONOTONIC_ID set     steps the wall clock instead (the super-user's calls), and reads
 *                              it back
 *
 * The output is the same wherever the calls behave alike: values are checked, not printed.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "../common/report.h"

/* An address no program maps. */
#define BAD_POINTER ((void *)16)

static void resolution(const char *name, clockid_t id)
{
    struct timespec res = {-1, -1};
    int ret = clock_getres(id, &res);

    report("clock_getres %s: %d, 0 < resolution <= 1 s: %s\n", name, ret,
           yes(ret == 0 && res.tv_sec == 0 && res.tv_nsec > 0 && res.tv_nsec < 1000000000));
}

/* Steps the wall clock with both calls and reads each step back; then the refused steps. */
static int set(clockid_t monotonic)
{
    struct timespec ts = {1700000000, 250000000}, now;
    struct timeval tv = {1800000000, 500000}, tvnow;
    struct timezone tz = {60, 1}, tznow = {0, 0};

    report_call("clock_settime realtime", clock_settime(CLOCK_REALTIME, &ts));
    clock_gettime(CLOCK_REALTIME, &now);
    report("clock_gettime realtime: within a second after the step: %s\n",
           yes(nanoseconds(&now) >= nanoseconds(&ts) &&
               nanoseconds(&now) - nanoseconds(&ts) < 1000000000));

    report_call("settimeofday with a time zone", settimeofday(&tv, &tz));
    gettimeofday(&tvnow, &tznow);
    long long step = (long long)tv.tv_sec * 1000000 + tv.tv_usec;
    long long got = (long long)tvnow.tv_sec * 1000000 + tvnow.tv_usec;
    report("gettimeofday: within a second after the step: %s, time zone %d %d\n",
           yes(got >= step && got - step < 1000000), tznow.tz_minuteswest, tznow.tz_dsttime);
    report_call("settimeofday time zone only", settimeofday(NULL, &(struct timezone){0, 0}));
    gettimeofday(&tvnow, &tznow);
    report("time zone now %d %d, time kept: %s\n", tznow.tz_minuteswest, tznow.tz_dsttime,
           yes((long long)tvnow.tv_sec * 1000000 + tvnow.tv_usec >= step));

    static const struct {
        const char *what;
        time_t sec;
        long nsec;
    } bad[] = {
        {"clock_settime a second of nanoseconds", 1700000000, 1000000000},
        {"clock_settime negative nanoseconds", 1700000000, -1},
        {"clock_settime negative seconds", -1, 0},
    };
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); ++i) {
        struct timespec b = {bad[i].sec, bad[i].nsec};
        report_call(bad[i].what, clock_settime(CLOCK_REALTIME, &b));
    }
    report_call("clock_settime monotonic", clock_settime(monotonic, &ts));
    report_call("clock_settime bad pointer", clock_settime(CLOCK_REALTIME, BAD_POINTER));
    report_call("settimeofday a second of microseconds",
                settimeofday(&(struct timeval){1700000000, 1000000}, NULL));
    report_call("settimeofday negative seconds", settimeofday(&(struct timeval){-1, 0}, NULL));
    report_call("settimeofday bad pointer", settimeofday(BAD_POINTER, NULL));
    report_call("settimeofday bad time zone pointer", settimeofday(NULL, BAD_POINTER));
    return 0;
}

int main(int argc, char **argv)
{
    clockid_t monotonic = argc > 1 ? (clockid_t)decimal(argv[1]) : CLOCK_MONOTONIC;
    if (argc > 2 && strcmp(argv[2], "set") == 0)
        return set(monotonic);
    struct timespec a, b, r;
    struct timeval tv;
    int ret;

    ret = clock_gettime(CLOCK_REALTIME, &r);
    report("clock_gettime realtime: %d, nanoseconds in range: %s\n", ret,
           yes(r.tv_nsec >= 0 && r.tv_nsec < 1000000000));

    /* The monotonic clock never goes back, however often it is read. */
    int ok = clock_gettime(monotonic, &a) == 0;
    for (int i = 0; ok && i < 1000; ++i) {
        ok = clock_gettime(monotonic, &b) == 0 && nanoseconds(&b) >= nanoseconds(&a) &&
             b.tv_nsec >= 0 && b.tv_nsec < 1000000000;
        a = b;
    }
    report("clock_gettime monotonic 1000 times, never back: %s\n", yes(ok));

    resolution("realtime", CLOCK_REALTIME);
    resolution("monotonic", monotonic);
    report_call("clock_getres realtime, no record", clock_getres(CLOCK_REALTIME, NULL));

    report_call("clock_gettime unknown clock", clock_gettime(99, &a));
    report_call("clock_getres unknown clock", clock_getres(99, &a));
    report_call("clock_gettime bad pointer", clock_gettime(CLOCK_REALTIME, BAD_POINTER));

    /* The time of day in microseconds, between two readings of the same clock in nanoseconds
     * (the microseconds are the nanoseconds cut down, so the first may equal the second). */
    clock_gettime(CLOCK_REALTIME, &a);
    ret = gettimeofday(&tv, NULL);
    clock_gettime(CLOCK_REALTIME, &b);
    long long us = (long long)tv.tv_sec * 1000000 + tv.tv_usec;
    report("gettimeofday: %d, microseconds in range: %s, between two clock readings: %s\n", ret,
           yes(tv.tv_usec >= 0 && tv.tv_usec < 1000000),
           yes(nanoseconds(&a) / 1000 <= us && us <= nanoseconds(&b) / 1000));
    report_call("gettimeofday no records", gettimeofday(NULL, NULL));
    report_call("gettimeofday bad pointer", gettimeofday(BAD_POINTER, NULL));

    if (argc > 2 && strcmp(argv[2], "all") == 0)
        report_call("clock_getres bad pointer", clock_getres(CLOCK_REALTIME, BAD_POINTER));
    return 0;
}
