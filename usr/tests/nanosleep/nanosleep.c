/*
 * nanosleep from user mode: it sleeps at least what it was asked, and refuses a bad request.
 *
 *   nanosleep MONOTONIC_ID [all]   MONOTONIC_ID: the number of the monotonic clock (as for the
 *                                  clock program); with "all" also the cases that qemu-mips's
 *                                  emulation of Linux answers unlike a kernel (bad pointers)
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "../common/report.h"

#define BAD_POINTER ((void *)16)

int main(int argc, char **argv)
{
    clockid_t monotonic = argc > 1 ? (clockid_t)decimal(argv[1]) : CLOCK_MONOTONIC;
    static const struct {
        time_t sec;
        long nsec;
    } sleeps[] = {{0, 20000000}, {0, 1}, {1, 0}, {0, 0}};

    for (unsigned i = 0; i < sizeof(sleeps) / sizeof(sleeps[0]); ++i) {
        struct timespec rq = {sleeps[i].sec, sleeps[i].nsec};
        struct timespec before, after, left = {-1, -1};

        clock_gettime(monotonic, &before);
        int ret = nanosleep(&rq, &left);
        clock_gettime(monotonic, &after);
        report("nanosleep %d.%09d s: %d, slept at least that: %s\n", (int)rq.tv_sec,
               (int)rq.tv_nsec, ret,
               yes(nanoseconds(&after) - nanoseconds(&before) >= nanoseconds(&rq)));
    }

    static const struct {
        const char *what;
        long nsec;
    } bad[] = {
        {"nanosleep a second of nanoseconds", 1000000000},
        {"nanosleep negative nanoseconds", -1},
        {"nanosleep huge nanoseconds", 0x7fffffff},
    };
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); ++i) {
        struct timespec rq = {0, bad[i].nsec};
        report_call(bad[i].what, nanosleep(&rq, NULL));
    }

    if (argc > 2 && strcmp(argv[2], "all") == 0) {
        struct timespec rq = {0, 1000};
        report_call("nanosleep bad request pointer", nanosleep(BAD_POINTER, NULL));
        report_call("nanosleep bad remainder pointer", nanosleep(&rq, BAD_POINTER));
    }
    return 0;
}
