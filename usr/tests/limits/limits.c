/*
 * Resource limits, usage and priorities from user mode, as the super-user: the rules setrlimit
 * applies to the values it stores, the old 32-bit limit calls, getrusage, the nice value and
 * real-time priorities, and the requests the calls refuse. Each call is printed with what it
 * returned and what reading back gives.
 */
#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/rtprio.h>

#include "../common/report.h"

#define BAD_POINTER ((void *)16)
#define NO_SUCH_PID 99999

static const char *value(rlim_t v, char *buf)
{
    if (v == RLIM_INFINITY)
        return "inf";
    /* The values printed here fit in 32 bits. */
    unsigned u = (unsigned)v;
    char tmp[12];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0);
    for (int i = 0; i < n; i++)
        buf[i] = tmp[n - 1 - i];
    buf[n] = 0;
    return buf;
}

/* "what: R, now CUR MAX" after setting {cur, max} for resource which. */
static void set_and_show(const char *what, int which, rlim_t cur, rlim_t max)
{
    struct rlimit rl = {cur, max};
    int ret = setrlimit(which, &rl);
    int err = ret < 0 ? errno : 0;
    struct rlimit now;
    memset(&now, 0, sizeof(now));
    getrlimit(which, &now);
    char a[24], b[24];
    if (ret < 0)
        report("%s: -1 errno %d, now %s %s\n", what, err, value(now.rlim_cur, a),
               value(now.rlim_max, b));
    else
        report("%s: %d, now %s %s\n", what, ret, value(now.rlim_cur, a), value(now.rlim_max, b));
}

static void limits(void)
{
    struct rlimit rl;
    char a[24], b[24];
    int ret = getrlimit(RLIMIT_NPROC, &rl);
    report("getrlimit processes: %d, %s %s\n", ret, value(rl.rlim_cur, a), value(rl.rlim_max, b));
    ret = getrlimit(RLIMIT_CPU, &rl);
    report("getrlimit cpu: %d, %s %s\n", ret, value(rl.rlim_cur, a), value(rl.rlim_max, b));

    set_and_show("setrlimit core 100 50", RLIMIT_CORE, 100, 50);
    set_and_show("setrlimit core -1 -1", RLIMIT_CORE, -1, -1);
    set_and_show("setrlimit processes 0 0", RLIMIT_NPROC, 0, 0);
    set_and_show("setrlimit open files inf inf", RLIMIT_NOFILE, RLIM_INFINITY, RLIM_INFINITY);
    set_and_show("setrlimit run-queue delay 10", RLIMIT_RQDELAY, 10, RLIM_INFINITY);
    set_and_show("setrlimit run-queue delay 100000", RLIMIT_RQDELAY, 100000, RLIM_INFINITY);
    set_and_show("setrlimit run-queue delay 0", RLIMIT_RQDELAY, 0, RLIM_INFINITY);
    set_and_show("setrlimit wake-up delay 500", RLIMIT_SLPDELAY, 500, RLIM_INFINITY);
    set_and_show("setrlimit file size 4096 8192", RLIMIT_FSIZE, 4096, 8192);

    rl.rlim_cur = rl.rlim_max = 1;
    report_call("setrlimit resource 13", setrlimit(RLIM_NLIMITS, &rl));
    report_call("getrlimit resource 13", getrlimit(RLIM_NLIMITS, &rl));
    report_call("getrlimit bad pointer", getrlimit(RLIMIT_CORE, BAD_POINTER));
    report_call("setrlimit bad pointer", setrlimit(RLIMIT_CORE, BAD_POINTER));

    /* The old forms: 32 bits each, what does not fit read as 0x7fffffff. */
    struct orlimit o;
    ret = ogetrlimit(RLIMIT_CORE, &o);
    report("ogetrlimit core (infinite): %d, %x %x\n", ret, (unsigned)o.rlim_cur,
           (unsigned)o.rlim_max);
    ret = ogetrlimit(RLIMIT_FSIZE, &o);
    report("ogetrlimit file size: %d, %d %d\n", ret, o.rlim_cur, o.rlim_max);
    o.rlim_cur = 1000;
    o.rlim_max = -1;
    ret = osetrlimit(RLIMIT_FSIZE, &o);
    getrlimit(RLIMIT_FSIZE, &rl);
    report("osetrlimit file size 1000 -1: %d, now %s %s\n", ret, value(rl.rlim_cur, a),
           value(rl.rlim_max, b));
    report_call("ogetrlimit resource 13", ogetrlimit(RLIM_NLIMITS, &o));
}

static void usage(void)
{
    struct rusage ru;
    memset(&ru, 0xff, sizeof(ru));
    int ret = getrusage(RUSAGE_SELF, &ru);
    report("getrusage self: %d, times sane: %s, switches counted: %s\n", ret,
           yes(ru.ru_utime.tv_usec >= 0 && ru.ru_utime.tv_usec < 1000000 &&
               ru.ru_stime.tv_usec >= 0 && ru.ru_stime.tv_usec < 1000000 &&
               ru.ru_utime.tv_sec >= 0 && ru.ru_stime.tv_sec >= 0),
           yes(ru.ru_nvcsw >= 0 && ru.ru_nivcsw >= 0));
    memset(&ru, 0xff, sizeof(ru));
    ret = getrusage(RUSAGE_CHILDREN, &ru);
    report("getrusage children: %d, all zero: %s\n", ret,
           yes(ru.ru_utime.tv_sec == 0 && ru.ru_utime.tv_usec == 0 && ru.ru_stime.tv_sec == 0 &&
               ru.ru_stime.tv_usec == 0 && ru.ru_maxrss == 0 && ru.ru_nivcsw == 0));
    report_call("getrusage 1", getrusage(1, &ru));
    report_call("getrusage bad pointer", getrusage(RUSAGE_SELF, BAD_POINTER));
}

static void priorities(void)
{
    errno = 0;
    int p = getpriority(PRIO_PROCESS, 0);
    report("getpriority self: %d errno %d\n", p, errno);
    report_call("setpriority self 5", setpriority(PRIO_PROCESS, 0, 5));
    report("getpriority self: %d\n", getpriority(PRIO_PROCESS, 0));
    report_call("setpriority self -30", setpriority(PRIO_PROCESS, 0, -30));
    report("getpriority self: %d\n", getpriority(PRIO_PROCESS, 0));
    report_call("setpriority self 0", setpriority(PRIO_PROCESS, 0, 0));
    report_call("getpriority no such process", getpriority(PRIO_PROCESS, NO_SUCH_PID));
    report_call("setpriority no such process", setpriority(PRIO_PROCESS, NO_SUCH_PID, 1));
    report_call("getpriority which 7", getpriority(7, 0));
    report_call("setpriority which 7", setpriority(7, 0, 0));

    struct rtprio r;
    int ret = rtprio(RTP_LOOKUP, 0, &r);
    report("rtprio lookup: %d, type %d\n", ret, r.type);
    static const struct {
        const char *what;
        int type, prio;
    } sets[] = {
        {"normal 10", RTP_PRIO_NORMAL, 10},
        {"real time 5", RTP_PRIO_REALTIME, 5},
        {"idle 31", RTP_PRIO_IDLE, 31},
        {"normal 32", RTP_PRIO_NORMAL, 32},
        {"type 5", 5, 0},
        {"normal 0", RTP_PRIO_NORMAL, 0},
    };
    for (size_t i = 0; i < sizeof(sets) / sizeof(sets[0]); i++) {
        struct rtprio s = {(uint16_t)sets[i].type, (uint16_t)sets[i].prio};
        ret = rtprio(RTP_SET, 0, &s);
        int err = ret < 0 ? errno : 0;
        memset(&r, 0xff, sizeof(r));
        rtprio(RTP_LOOKUP, 0, &r);
        report("rtprio set %s: %d errno %d, now %d %d\n", sets[i].what, ret, err, r.type, r.prio);
    }
    report_call("rtprio function 2", rtprio(2, 0, &r));
    report_call("rtprio no such process", rtprio(RTP_LOOKUP, NO_SUCH_PID, &r));
    report_call("rtprio lookup bad pointer", rtprio(RTP_LOOKUP, 0, BAD_POINTER));
    report_call("rtprio set bad pointer", rtprio(RTP_SET, 0, BAD_POINTER));
}

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    limits();
    usage();
    priorities();
    return 0;
}
