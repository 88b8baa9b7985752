// Timecounters: uptime and wall time from a free-running counter, read through a ring of
// snapshots ("timehands") that the clock interrupt refreshes. Readers take no lock: they copy
// from the current snapshot and retry when its generation changed meanwhile.
#include "sys/sys/timetc.h"

#include <atomic>

#include "sys/sys/edge.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/timex.h"
#include "sys/kern/kern_timeout.h"

namespace torva {

struct timehands {
    struct timecounter *th_counter;
    int64_t th_adjustment; // 2^-32 ns per second
    uint64_t th_scale;     // 2^-64 s per counter tick
    uint32_t th_offset_count;
    struct bintime th_offset;
    timeval th_microtime;
    timespec th_nanotime;
    uint32_t th_generation; // 0 while being rewritten
    timehands *th_next;
};

namespace {

uint32_t dummy_get_timecount(struct timecounter *)
{
    static constinit std::atomic<uint32_t> now{0};
    return now.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace

constinit struct timecounter dummy_timecounter = {
    dummy_get_timecount, nullptr, ~0u, 1000000, "dummy", -1000000, nullptr, nullptr, {}};

namespace {

// The ring: th0 starts on the dummy counter at uptime 1 s, generation 1.
extern timehands th1, th2, th3, th4, th5, th6, th7, th8, th9;
constinit timehands th9 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &th1};
constinit timehands th8 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &th9};
constinit timehands th7 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &th8};
constinit timehands th6 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &th7};
constinit timehands th5 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &th6};
constinit timehands th4 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &th5};
constinit timehands th3 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &th4};
constinit timehands th2 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &th3};
constinit timehands th0 = {&dummy_timecounter, 0, (~0ULL) / 1000000, 0, {1, 0}, {0, 0}, {0, 0},
                           1, &th1};
constinit timehands th1 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &th2};

constinit std::atomic<timehands *> timehands_p{&th0};

// Call counters (kern.timecounter.n*).
constinit std::atomic<uint32_t> nbinuptime{0}, nnanouptime{0}, nmicrouptime{0}, nbintime{0},
    nnanotime{0}, nmicrotime{0}, ngetbinuptime{0}, ngetnanouptime{0}, ngetmicrouptime{0},
    ngetbintime{0}, ngetnanotime{0}, ngetmicrotime{0}, nsetclock{0};
constinit int tc_refresh_collisions = 0;
constinit int tc_ticks_counted = 0;

inline uint32_t gen_load(const timehands *th)
{
    return __atomic_load_n(&th->th_generation, __ATOMIC_ACQUIRE);
}

inline uint32_t tc_delta(const timehands *th)
{
    struct timecounter *tc = th->th_counter;
    return (tc->tc_get_timecount(tc) - th->th_offset_count) & tc->tc_counter_mask;
}

// Copies what reader wants from the current snapshot, retrying while it is being rewritten.
template <class F> void th_read(F reader)
{
    timehands *th;
    uint32_t gen;
    do {
        th = timehands_p.load(std::memory_order_acquire);
        gen = gen_load(th);
        reader(th);
        std::atomic_thread_fence(std::memory_order_acquire);
    } while (gen == 0 || gen != gen_load(th));
}

inline void bump(std::atomic<uint32_t> &c)
{
    c.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

constinit struct timecounter *volatile timecounter = &dummy_timecounter;
constinit struct timecounter *timecounters = &dummy_timecounter;
constinit struct bintime boottimebin = {0, 0};
constinit timeval boottime = {0, 0};
constinit volatile int32_t time_second = 1;
constinit volatile int32_t time_uptime = 1;
constinit int tc_tick = 1;
constinit int timestepwarnings = 0;
constinit mtx windup_lock{};
using tc_refresh_fn = void (*)(struct timecounter *, timeval *, timehands *);
constinit tc_refresh_fn tc_refresh_kushmem_time_fn = nullptr;

void binuptime(struct bintime *bt)
{
    bump(nbinuptime);
    th_read([&](timehands *th) {
        *bt = th->th_offset;
        bintime_addx(bt, th->th_scale * tc_delta(th));
    });
}

void nanouptime(timespec *ts)
{
    bump(nnanouptime);
    struct bintime bt;
    th_read([&](timehands *th) {
        bt = th->th_offset;
        bintime_addx(&bt, th->th_scale * tc_delta(th));
    });
    bintime2timespec(&bt, ts);
}

void microuptime(timeval *tv)
{
    bump(nmicrouptime);
    struct bintime bt;
    th_read([&](timehands *th) {
        bt = th->th_offset;
        bintime_addx(&bt, th->th_scale * tc_delta(th));
    });
    bintime2timeval(&bt, tv);
}

void bintime(struct bintime *bt)
{
    bump(nbintime);
    th_read([&](timehands *th) {
        *bt = th->th_offset;
        bintime_addx(bt, th->th_scale * tc_delta(th));
    });
    bintime_add(bt, &boottimebin);
}

void nanotime(timespec *ts)
{
    bump(nnanotime);
    struct bintime bt;
    th_read([&](timehands *th) {
        bt = th->th_offset;
        bintime_addx(&bt, th->th_scale * tc_delta(th));
    });
    bintime_add(&bt, &boottimebin);
    bintime2timespec(&bt, ts);
}

void microtime(timeval *tv)
{
    bump(nmicrotime);
    struct bintime bt;
    th_read([&](timehands *th) {
        bt = th->th_offset;
        bintime_addx(&bt, th->th_scale * tc_delta(th));
    });
    bintime_add(&bt, &boottimebin);
    bintime2timeval(&bt, tv);
}

void getbinuptime(struct bintime *bt)
{
    bump(ngetbinuptime);
    th_read([&](timehands *th) { *bt = th->th_offset; });
}

void getnanouptime(timespec *ts)
{
    bump(ngetnanouptime);
    struct bintime bt;
    th_read([&](timehands *th) { bt = th->th_offset; });
    bintime2timespec(&bt, ts);
}

void getmicrouptime(timeval *tv)
{
    bump(ngetmicrouptime);
    struct bintime bt;
    th_read([&](timehands *th) { bt = th->th_offset; });
    bintime2timeval(&bt, tv);
}

void getbintime(struct bintime *bt)
{
    bump(ngetbintime);
    th_read([&](timehands *th) { *bt = th->th_offset; });
    bintime_add(bt, &boottimebin);
}

void getnanotime(timespec *ts)
{
    bump(ngetnanotime);
    th_read([&](timehands *th) { *ts = th->th_nanotime; });
}

void getmicrotime(timeval *tv)
{
    bump(ngetmicrotime);
    th_read([&](timehands *th) { *tv = th->th_microtime; });
}

void tc_init(struct timecounter *tc)
{
    uint64_t u = tc->tc_frequency / tc->tc_counter_mask;
    u *= 11;
    u /= 10;
    if (u > static_cast<uint64_t>(hz) && tc->tc_quality >= 0) {
        tc->tc_quality = -2000;
        if (bootverbose) {
            printf("Timecounter \"%s\" frequency %ju Hz", tc->tc_name,
                   static_cast<uintmax_t>(tc->tc_frequency));
            printf(" -- Insufficient hz, needs at least %u\n", static_cast<uint32_t>(u));
        }
    } else if (tc->tc_quality >= 0 || bootverbose) {
        printf("Timecounter \"%s\" frequency %ju Hz quality %d\n", tc->tc_name,
               static_cast<uintmax_t>(tc->tc_frequency), tc->tc_quality);
    }
    tc->tc_next = timecounters;
    timecounters = tc;
    size_t i = 0;
    for (; i + 1 < sizeof(tc->tc_name_buf) && tc->tc_name[i] != '\0'; i++) {
        tc->tc_name_buf[i] = tc->tc_name[i];
    }
    tc->tc_name_buf[i] = '\0';
    if (tc->tc_quality < 0) {
        return;
    }
    struct timecounter *cur = timecounter;
    if (tc->tc_quality < cur->tc_quality) {
        return;
    }
    if (tc->tc_quality == cur->tc_quality && tc->tc_frequency < cur->tc_frequency) {
        return;
    }
    (void)tc->tc_get_timecount(tc);
    (void)tc->tc_get_timecount(tc);
    timecounter = tc;
    if (!mtx_initialized(&windup_lock)) {
        mtx_init(&windup_lock, "windup lock", nullptr, MTX_SPIN | MTX_RECURSE);
    }
}

uint64_t tc_getfrequency()
{
    return timehands_p.load(std::memory_order_acquire)->th_counter->tc_frequency;
}

void tc_setclock(const timespec *ts)
{
    bump(nsetclock);
    struct bintime bt, bt2;
    binuptime(&bt2);
    timespec2bintime(ts, &bt);
    bintime_sub(&bt, &bt2);
    bintime_add(&bt2, &boottimebin);
    boottimebin = bt;
    bintime2timeval(&bt, &boottime);
    if (tc_refresh_kushmem_time_fn != nullptr) {
        tc_refresh_kushmem_time_fn(nullptr, &boottime, nullptr);
    }
    tc_windup();
    if (timestepwarnings) {
        timespec from, to;
        bintime2timespec(&bt2, &from);
        to = *ts;
        log(LOG_INFO, "Time stepped from %jd.%09ld to %jd.%09ld\n",
            static_cast<intmax_t>(from.tv_sec), from.tv_nsec,
            static_cast<intmax_t>(to.tv_sec), to.tv_nsec);
    }
}

void tc_windup()
{
    bool locked = mtx_initialized(&windup_lock);
    if (locked) {
        mtx_lock_spin(&windup_lock);
    }
    timehands *th = timehands_p.load(std::memory_order_relaxed);
    timehands *tho = th;
    th = tho->th_next;
    uint32_t ogen = th->th_generation;
    __atomic_store_n(&th->th_generation, 0u, __ATOMIC_RELEASE);
    std::atomic_thread_fence(std::memory_order_release);
    th->th_counter = tho->th_counter;
    th->th_adjustment = tho->th_adjustment;
    th->th_scale = tho->th_scale;
    th->th_offset_count = tho->th_offset_count;
    th->th_offset = tho->th_offset;
    th->th_microtime = tho->th_microtime;
    th->th_nanotime = tho->th_nanotime;

    // The counter's progress since the last snapshot.
    uint32_t delta = tc_delta(th);
    struct timecounter *chosen = timecounter;
    uint32_t ncount = 0;
    if (th->th_counter != chosen) {
        ncount = chosen->tc_get_timecount(chosen);
    }
    th->th_offset_count = (th->th_offset_count + delta) & th->th_counter->tc_counter_mask;
    uint64_t freq = th->th_counter->tc_frequency;
    // A windup delayed by more than a second: whole seconds first.
    while (freq <= 0xFFFFFFFFULL && delta > freq) {
        delta -= static_cast<uint32_t>(freq);
        th->th_offset.sec++;
    }
    if (delta > freq / 2 && static_cast<int32_t>((th->th_scale * delta) >> 32) >= 0) {
        // The product wrapped.
        th->th_offset.sec++;
    }
    bintime_addx(&th->th_offset, th->th_scale * delta);

    if (tho->th_counter->tc_poll_pps != nullptr) {
        tho->th_counter->tc_poll_pps(tho->th_counter);
    }

    // One NTP second per second boundary passed (at most two after a long gap).
    struct bintime bt = th->th_offset;
    bintime_add(&bt, &boottimebin);
    int32_t i = bt.sec - tho->th_microtime.tv_sec;
    if (i > 200) {
        i = 2;
    }
    bool bootchanged = false;
    for (; i > 0; i--) {
        int32_t t = bt.sec;
        ntp_update_second(&th->th_adjustment, &bt.sec);
        if (bt.sec != t) {
            boottimebin.sec += bt.sec - t;
            bootchanged = true;
        }
    }
    if (bootchanged) {
        bintime2timeval(&boottimebin, &boottime);
    }
    bintime2timeval(&bt, &th->th_microtime);
    bintime2timespec(&bt, &th->th_nanotime);

    bool tcchanged = false;
    if (th->th_counter != chosen) {
        th->th_counter = chosen;
        th->th_offset_count = ncount;
        tcchanged = true;
    }

    // scale = 2^64 / frequency, adjusted by the NTP correction (2^-32 ns per second).
    uint64_t scale = 1ULL << 63;
    scale += static_cast<uint64_t>((th->th_adjustment / 1024) * 2199);
    scale /= th->th_counter->tc_frequency;
    th->th_scale = scale * 2;

    if (++ogen == 0) {
        ogen = 1;
    }
    std::atomic_thread_fence(std::memory_order_release);
    __atomic_store_n(&th->th_generation, ogen, __ATOMIC_RELEASE);
    time_second = th->th_microtime.tv_sec;
    time_uptime = th->th_offset.sec;
    timehands_p.store(th, std::memory_order_release);

    if (tc_refresh_kushmem_time_fn != nullptr) {
        tc_refresh_kushmem_time_fn(tcchanged ? th->th_counter : nullptr,
                                   bootchanged ? &boottime : nullptr, th);
    }
    if (locked) {
        mtx_unlock_spin(&windup_lock);
    }
}

void tc_ticktock()
{
    if (++tc_ticks_counted < tc_tick) {
        return;
    }
    tc_ticks_counted = 0;
    tc_windup();
}

void inittimecounter()
{
    if (hz > 1000) {
        tc_tick = (hz + 500) / 1000;
    } else {
        tc_tick = 1;
    }
    tc_ticks_counted = 0;
    if (bootverbose) {
        uint32_t p = static_cast<uint32_t>(tc_tick * 1000000 / hz);
        printf("Timecounters tick every %d.%03u msec\n", static_cast<int>(p / 1000), p % 1000);
    }
    struct timecounter *tc = timecounter;
    (void)tc->tc_get_timecount(tc);
    (void)tc->tc_get_timecount(tc);
    if (!mtx_initialized(&windup_lock)) {
        mtx_init(&windup_lock, "windup lock", nullptr, MTX_SPIN | MTX_RECURSE);
    }
}

namespace {
void inittimecounter_sysinit(void *)
{
    inittimecounter();
}
} // namespace
SYSINIT(timecounter, SI_SUB_CLOCKS, SI_ORDER_SECOND, inittimecounter_sysinit, nullptr);

uint64_t tc_cpu_ticks()
{
    static constinit uint64_t base = 0;
    static constinit uint32_t last = 0;
    struct timecounter *tc = timehands_p.load(std::memory_order_acquire)->th_counter;
    uint32_t u = tc->tc_get_timecount(tc) & tc->tc_counter_mask;
    if (u < last) {
        base += static_cast<uint64_t>(tc->tc_counter_mask) + 1;
    }
    last = u;
    return base + u;
}

// ---- PPS ----

void pps_init(pps_state *pps)
{
    pps->ppscap |= PPS_TSFMT_TSPEC;
    if ((pps->ppscap & PPS_CAPTUREASSERT) != 0) {
        pps->ppscap |= PPS_OFFSETASSERT;
    }
    if ((pps->ppscap & PPS_CAPTURECLEAR) != 0) {
        pps->ppscap |= PPS_OFFSETCLEAR;
    }
}

void pps_capture(pps_state *pps)
{
    timehands *th = timehands_p.load(std::memory_order_acquire);
    pps->capgen = gen_load(th);
    pps->capth = th;
    pps->capcount = th->th_counter->tc_get_timecount(th->th_counter);
    if (pps->capgen != gen_load(th)) {
        pps->capgen = 0;
    }
}

void pps_event(pps_state *pps, int event)
{
    if (pps->capgen == 0 || pps->capgen != gen_load(pps->capth)) {
        return;
    }
    uint32_t *pcount;
    uint32_t *pseq;
    timespec *tsp;
    timespec *osp;
    int32_t foff;
    if (event == 1) {
        tsp = &pps->ppsinfo.assert_timestamp;
        osp = &pps->ppsparam.assert_off_tu;
        foff = pps->ppsparam.mode & PPS_OFFSETASSERT;
        pcount = &pps->ppscount[0];
        pseq = &pps->ppsinfo.assert_sequence;
    } else {
        tsp = &pps->ppsinfo.clear_timestamp;
        osp = &pps->ppsparam.clear_off_tu;
        foff = pps->ppsparam.mode & PPS_OFFSETCLEAR;
        pcount = &pps->ppscount[1];
        pseq = &pps->ppsinfo.clear_sequence;
    }
    timehands *th = pps->capth;
    if (pps->ppstc != th->th_counter) {
        pps->ppstc = th->th_counter;
        *pcount = pps->capcount;
        pps->ppscount[2] = pps->capcount;
        return;
    }
    uint32_t tcount = (pps->capcount - th->th_offset_count) & th->th_counter->tc_counter_mask;
    struct bintime bt = th->th_offset;
    bintime_addx(&bt, th->th_scale * tcount);
    bintime_add(&bt, &boottimebin);
    timespec ts;
    bintime2timespec(&bt, &ts);
    if (pps->capgen != gen_load(th)) {
        return;
    }
    *pcount = pps->capcount;
    (*pseq)++;
    *tsp = ts;
    if (foff != 0) {
        tsp->tv_sec += osp->tv_sec;
        tsp->tv_nsec += osp->tv_nsec;
        while (tsp->tv_nsec >= 1000000000) {
            tsp->tv_nsec -= 1000000000;
            tsp->tv_sec++;
        }
        while (tsp->tv_nsec < 0) {
            tsp->tv_nsec += 1000000000;
            tsp->tv_sec--;
        }
    }
}

int pps_ioctl(unsigned long cmd, void *data, pps_state *pps)
{
    switch (cmd) {
    case PPS_IOC_CREATE:
    case PPS_IOC_DESTROY:
        return 0;
    case PPS_IOC_SETPARAMS: {
        auto *app = static_cast<pps_params *>(data);
        if ((app->mode & ~pps->ppscap) != 0) {
            return EINVAL;
        }
        pps->ppsparam = *app;
        return 0;
    }
    case PPS_IOC_GETPARAMS: {
        auto *app = static_cast<pps_params *>(data);
        *app = pps->ppsparam;
        app->api_version = 1;
        return 0;
    }
    case PPS_IOC_GETCAP:
        *static_cast<int32_t *>(data) = pps->ppscap;
        return 0;
    case PPS_IOC_FETCH: {
        auto *fapi = static_cast<pps_fetch_args *>(data);
        if (fapi->tsformat != 0 && fapi->tsformat != PPS_TSFMT_TSPEC) {
            return EINVAL;
        }
        if (fapi->timeout.tv_sec != 0 || fapi->timeout.tv_nsec != 0) {
            return EOPNOTSUPP;
        }
        pps->ppsinfo.current_mode = pps->ppsparam.mode;
        fapi->pps_info_buf = pps->ppsinfo;
        return 0;
    }
    case PPS_IOC_KCBIND:
        return EOPNOTSUPP;
    default:
        return ENOIOCTL;
    }
}

// ---- sysctl ----

namespace {

int sysctl_kern_boottime(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    critical_enter();
    timeval tv = boottime;
    critical_exit();
    struct {
        be32 sec;
        be32 usec;
    } rec;
    static_assert(sizeof(rec) == 8);
    rec.sec = static_cast<uint32_t>(tv.tv_sec);
    rec.usec = static_cast<uint32_t>(tv.tv_usec);
    return SYSCTL_OUT(req, &rec, sizeof(rec));
}

int sysctl_kern_timecounter_hardware(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    char newname[32];
    struct timecounter *tc = timecounter;
    size_t i = 0;
    for (; i + 1 < sizeof(newname) && tc->tc_name[i] != '\0'; i++) {
        newname[i] = tc->tc_name[i];
    }
    newname[i] = '\0';
    int error = sysctl_handle_string(oidp, newname, sizeof(newname), req);
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    auto same = [](const char *a, const char *b) {
        for (; *a != '\0' && *a == *b; a++, b++) {
        }
        return *a == *b;
    };
    if (same(newname, tc->tc_name)) {
        return 0;
    }
    for (struct timecounter *n = timecounters; n != nullptr; n = n->tc_next) {
        if (!same(newname, n->tc_name)) {
            continue;
        }
        (void)n->tc_get_timecount(n);
        (void)n->tc_get_timecount(n);
        timecounter = n;
        return 0;
    }
    return EINVAL;
}

int sysctl_kern_timecounter_choice(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    char buf[64];
    const char *spc = "";
    int error = 0;
    for (struct timecounter *tc = timecounters; error == 0 && tc != nullptr; tc = tc->tc_next) {
        int n = snprintf(buf, sizeof(buf), "%s%s(%d)", spc, tc->tc_name, tc->tc_quality);
        size_t len = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof(buf) ? n : sizeof(buf) - 1);
        error = SYSCTL_OUT(req, buf, len);
        spc = " ";
    }
    return error;
}

int sysctl_kern_timecounter_frequency(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    return sysctl_out_quad(req, timecounter->tc_frequency);
}

template <std::atomic<uint32_t> *C>
int sysctl_tc_count(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    return sysctl_out_word(req, C->load(std::memory_order_relaxed));
}

} // namespace

SYSCTL_PROC(_kern, 21, boottime, CTLTYPE_STRUCT | CTLFLAG_RD, nullptr, 0, sysctl_kern_boottime,
            "S,timeval", "System boottime");
SYSCTL_NODE(_kern, OID_AUTO, timecounter, CTLFLAG_RW, nullptr, "");
SYSCTL_INT(_kern_timecounter, OID_AUTO, stepwarnings, CTLFLAG_RW, &timestepwarnings, 0, "");
SYSCTL_PROC(_kern_timecounter, OID_AUTO, hardware, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
            sysctl_kern_timecounter_hardware, "A", "");
SYSCTL_PROC(_kern_timecounter, OID_AUTO, choice, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
            sysctl_kern_timecounter_choice, "A", "");
SYSCTL_PROC(_kern_timecounter, OID_AUTO, frequency, CTLTYPE_QUAD | CTLFLAG_RD, nullptr, 0,
            sysctl_kern_timecounter_frequency, "QU", "kern tc frequency");
SYSCTL_INT(_kern_timecounter, OID_AUTO, tick, CTLFLAG_RD, &tc_tick, 0, "");
SYSCTL_INT(_kern_timecounter, OID_AUTO, tc_refresh_collisions, CTLFLAG_RD,
           &tc_refresh_collisions, 0, "");
#define TC_STATS(name)                                                                             \
    SYSCTL_PROC(_kern_timecounter, OID_AUTO, name, CTLTYPE_UINT | CTLFLAG_RD, nullptr, 0,          \
                sysctl_tc_count<&name>, "IU", "")
TC_STATS(nbinuptime);
TC_STATS(nnanouptime);
TC_STATS(nmicrouptime);
TC_STATS(nbintime);
TC_STATS(nnanotime);
TC_STATS(nmicrotime);
TC_STATS(ngetbinuptime);
TC_STATS(ngetnanouptime);
TC_STATS(ngetmicrouptime);
TC_STATS(ngetbintime);
TC_STATS(ngetnanotime);
TC_STATS(ngetmicrotime);
TC_STATS(nsetclock);
#undef TC_STATS

} // namespace torva
