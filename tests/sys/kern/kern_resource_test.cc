// Resource limits, per-user records, usage accounting and priorities on a booted machine with the
// scheduler running; the test body is thread 0 of process 0, acting with a credential the test
// sets.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "sys/kern/kern_resource.h"
#include "sys/kern/subr_param.h"
#include "sys/sys/errno.h"
#include "sys/sys/imgact.h"
#include "sys/sys/proc.h"
#include "sys/sys/resourcevar.h"
#include "sys/sys/rtprio.h"
#include "sys/sys/sched.h"
#include "sys/sys/ucred.h"
#include "tests/sys/console_capture.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;

constexpr rlim_t INF = static_cast<rlim_t>(RLIM_INFINITY);

ucred cred{};

// Runs body as thread 0 of process 0 acting for uid (outside any jail).
void run_as(unsigned ncpus, uint32_t uid, const std::function<void()> &body)
{
    schedtest::run(ncpus, [&] {
        cred = ucred{};
        cred.cr_uid = uid;
        thread0.td_ucred = &cred;
        body();
        thread0.td_ucred = nullptr;
    });
}

torva::rlimit limit_of(int which)
{
    torva::rlimit rl;
    PROC_LOCK(&proc0);
    lim_rlimit(&proc0, which, &rl);
    PROC_UNLOCK(&proc0);
    return rl;
}

// Gives process 0 a fresh set where every limit is {cur, max}.
void set_all(rlim_t cur, rlim_t max)
{
    plimit *lim = lim_alloc();
    for (torva::rlimit &rl : lim->pl_rlimit) {
        rl = torva::rlimit{cur, max};
    }
    plimit *old = proc0.p_limit;
    proc0.p_limit = lim;
    lim_free(old);
}

TEST(Limits, ProcessZeroStartsWithTheStartUpSet)
{
    run_as(1, 0, [] {
        EXPECT_EQ(limit_of(RLIMIT_CPU).rlim_cur, INF);
        EXPECT_EQ(limit_of(RLIMIT_STACK).rlim_max, INF);
        EXPECT_EQ(limit_of(RLIMIT_NOFILE).rlim_cur, maxfiles);
        EXPECT_EQ(limit_of(RLIMIT_NPROC).rlim_max, maxproc);
        torva::rlimit mem = limit_of(RLIMIT_MEMLOCK);
        EXPECT_EQ(mem.rlim_cur, mem.rlim_max / 3);
        EXPECT_EQ(limit_of(RLIMIT_RSS).rlim_cur, INF);
    });
}

struct set_case {
    const char *what;
    int which;
    torva::rlimit in;
    torva::rlimit want;
};

// Starting from every limit infinite, as the super-user.
const set_case set_cases[] = {
    {"current above maximum", RLIMIT_CORE, {100, 50}, {50, 50}},
    {"negative values are infinity", RLIMIT_FSIZE, {-1, -5}, {INF, INF}},
    {"processes 0", RLIMIT_NPROC, {0, 0}, {1, 1}},
    {"run-queue delay 10", RLIMIT_RQDELAY, {10, INF}, {400, INF}},
    {"run-queue delay 100000", RLIMIT_RQDELAY, {100000, INF}, {32767, INF}},
    {"run-queue delay 0", RLIMIT_RQDELAY, {0, INF}, {0, INF}},
    {"run-queue delay in range", RLIMIT_RQDELAY, {1000, INF}, {1000, INF}},
    {"wake-up delay 1 (maximum 5)", RLIMIT_SLPDELAY, {1, 5}, {400, 5}},
    {"resource 10 unchanged", RLIMIT_VMEM, {1 << 20, 1 << 21}, {1 << 20, 1 << 21}},
    {"resource 9 unchanged", RLIMIT_SBSIZE, {INF, INF}, {INF, INF}},
};

TEST(Limits, SetrlimitStoresWhatTheRulesAllow)
{
    run_as(1, 0, [] {
        for (const set_case &c : set_cases) {
            SCOPED_TRACE(c.what);
            set_all(INF, INF);
            torva::rlimit in = c.in;
            ASSERT_EQ(kern_setrlimit(curthread, static_cast<unsigned>(c.which), &in), 0);
            torva::rlimit got = limit_of(c.which);
            EXPECT_EQ(got.rlim_cur, c.want.rlim_cur);
            EXPECT_EQ(got.rlim_max, c.want.rlim_max);
        }
    });
}

TEST(Limits, SetrlimitClampsToTheSystemBoundsAndTellsTheProcess)
{
    run_as(1, 0, [] {
        set_all(INF, INF);
        maxdsiz = 1 << 26;
        maxssiz = 1 << 23;
        maxprocperuid = 500;
        maxfilesperproc = 900;
        struct row {
            int which;
            rlim_t bound;
        };
        const row rows[] = {{RLIMIT_DATA, maxdsiz},
                            {RLIMIT_STACK, maxssiz},
                            {RLIMIT_NPROC, maxprocperuid},
                            {RLIMIT_NOFILE, maxfilesperproc}};
        for (const row &r : rows) {
            SCOPED_TRACE(r.which);
            torva::rlimit in{INF, INF};
            ASSERT_EQ(kern_setrlimit(curthread, static_cast<unsigned>(r.which), &in), 0);
            EXPECT_EQ(limit_of(r.which).rlim_cur, r.bound);
            EXPECT_EQ(limit_of(r.which).rlim_max, r.bound);
        }
        // The CPU limit and the delay tolerances reach the process's own fields.
        torva::rlimit cpu{60, INF};
        ASSERT_EQ(kern_setrlimit(curthread, RLIMIT_CPU, &cpu), 0);
        EXPECT_EQ(proc0.p_cpulimit, 60u);
        torva::rlimit rq{10, INF};
        ASSERT_EQ(kern_setrlimit(curthread, RLIMIT_RQDELAY, &rq), 0);
        EXPECT_EQ(proc0.p_rq_delay_tol, 400);
        torva::rlimit slp{100000, INF};
        ASSERT_EQ(kern_setrlimit(curthread, RLIMIT_SLPDELAY, &slp), 0);
        EXPECT_EQ(proc0.p_sleep_delay_tol, 32767);
        torva::rlimit off{0, INF};
        ASSERT_EQ(kern_setrlimit(curthread, RLIMIT_SLPDELAY, &off), 0);
        EXPECT_EQ(proc0.p_sleep_delay_tol, 0);
        proc0.p_cpulimit = RLIM_INFINITY;
        proc0.p_rq_delay_tol = 0;
    });
}

TEST(Limits, RaisingAMaximumNeedsPrivilegeAndARefusalChangesNothing)
{
    run_as(1, 1000, [] {
        set_all(100, 1000);
        plimit *before = proc0.p_limit;
        struct row {
            torva::rlimit in;
            int error;
            torva::rlimit want;
        };
        const row rows[] = {
            {{100, 1001}, EPERM, {100, 1000}},  // maximum raised
            {{1001, 1000}, EPERM, {100, 1000}}, // current above the old maximum
            {{1000, 1000}, 0, {1000, 1000}},    // current up to the maximum
            {{10, 500}, 0, {10, 500}},          // both lowered
            {{10, 1000}, EPERM, {10, 500}},     // a lowered maximum does not come back
        };
        for (const row &r : rows) {
            torva::rlimit in = r.in;
            EXPECT_EQ(kern_setrlimit(curthread, RLIMIT_CORE, &in), r.error);
            EXPECT_EQ(limit_of(RLIMIT_CORE).rlim_cur, r.want.rlim_cur);
            EXPECT_EQ(limit_of(RLIMIT_CORE).rlim_max, r.want.rlim_max);
        }
        EXPECT_NE(proc0.p_limit, before);
        // Out of range.
        torva::rlimit in{1, 1};
        EXPECT_EQ(kern_setrlimit(curthread, RLIM_NLIMITS, &in), EINVAL);
        EXPECT_EQ(kern_setrlimit(curthread, 1000, &in), EINVAL);
    });
}

TEST(Limits, AJailedSuperUserMayRaiseAMaximum)
{
    run_as(1, 0, [] {
        static prison pr{};
        cred.cr_prison = &pr;
        set_all(100, 1000);
        torva::rlimit in{INF, INF};
        EXPECT_EQ(kern_setrlimit(curthread, RLIMIT_CORE, &in), 0);
        EXPECT_EQ(limit_of(RLIMIT_CORE).rlim_max, INF);
        cred.cr_prison = nullptr;
    });
}

TEST(Limits, ASetSharedAfterACopyIsReplacedNotEdited)
{
    run_as(1, 0, [] {
        set_all(INF, INF);
        plimit *shared = proc0.p_limit;
        // A second process sharing the set, as fork leaves it.
        static proc other;
        other.p_limit = lim_hold(shared);
        EXPECT_EQ(shared->pl_refcnt, 2);
        torva::rlimit in{4096, 8192};
        ASSERT_EQ(kern_setrlimit(curthread, RLIMIT_FSIZE, &in), 0);
        EXPECT_NE(proc0.p_limit, shared);
        EXPECT_EQ(other.p_limit, shared);
        EXPECT_EQ(shared->pl_refcnt, 1);
        EXPECT_EQ(shared->pl_rlimit[RLIMIT_FSIZE].rlim_cur, INF);
        EXPECT_EQ(proc0.p_limit->pl_rlimit[RLIMIT_FSIZE].rlim_cur, 4096);
        EXPECT_EQ(proc0.p_limit->pl_refcnt, 1);
        // The other limits came along.
        for (int i = 0; i < RLIM_NLIMITS; i++) {
            if (i != RLIMIT_FSIZE) {
                EXPECT_EQ(proc0.p_limit->pl_rlimit[i].rlim_max, INF) << i;
            }
        }
        lim_free(other.p_limit);
        other.p_limit = nullptr;
    });
}

TEST(Limits, KernelProcessesShareTheirCreatorsSet)
{
    run_as(1, 0, [] {
        plimit *set = proc0.p_limit;
        int32_t before = set->pl_refcnt;
        thread *td = schedtest::make_thread([](void *) {}, nullptr, -1, "sharer");
        ASSERT_NE(td, nullptr);
        EXPECT_EQ(td->td_proc->p_limit, set);
        EXPECT_EQ(set->pl_refcnt, before + 1);
        schedtest::start(td);
    });
}

// A vector whose limit fix-up halves every current value.
void halve(torva::rlimit *rl, int)
{
    rl->rlim_cur /= 2;
}

TEST(Limits, TheVectorsFixupAdjustsWhatIsReadAndStored)
{
    run_as(1, 0, [] {
        set_all(1000, 1000);
        static sysentvec sv{};
        sv.sv_fixlimit = halve;
        sysentvec *saved = proc0.p_sysent;
        proc0.p_sysent = &sv;
        EXPECT_EQ(limit_of(RLIMIT_CORE).rlim_cur, 500);
        PROC_LOCK(&proc0);
        EXPECT_EQ(lim_cur(&proc0, RLIMIT_CORE), 500);
        EXPECT_EQ(lim_max(&proc0, RLIMIT_CORE), 1000);
        PROC_UNLOCK(&proc0);
        torva::rlimit in{800, 1000};
        ASSERT_EQ(kern_setrlimit(curthread, RLIMIT_CORE, &in), 0);
        EXPECT_EQ(proc0.p_limit->pl_rlimit[RLIMIT_CORE].rlim_cur, 400);
        proc0.p_sysent = saved;
    });
}

// ---------------------------------------------------------------------------------------------

TEST(Usage, GetrusageAcceptsOnlySelfAndChildren)
{
    run_as(1, 0, [] {
        torva::rusage ru;
        for (int who : {1, 2, -2}) {
            EXPECT_EQ(kern_getrusage(curthread, who, &ru), EINVAL) << who;
        }
        proc0.p_stats.p_cru = torva::rusage{};
        proc0.p_stats.p_cru.ru_minflt = 7;
        proc0.p_crux = torva::rusage_ext{};
        proc0.p_crux.rux_runtime.sec = 3;
        proc0.p_crux.rux_uticks = 1;
        proc0.p_crux.rux_sticks = 2;
        ASSERT_EQ(kern_getrusage(curthread, RUSAGE_CHILDREN, &ru), 0);
        EXPECT_EQ(ru.ru_minflt, 7);
        EXPECT_EQ(ru.ru_utime.tv_sec, 1);
        EXPECT_EQ(ru.ru_stime.tv_sec, 2);
        ASSERT_EQ(kern_getrusage(curthread, RUSAGE_SELF, &ru), 0);
        EXPECT_EQ(ru.ru_nvcsw, proc0.p_nvcsw);
    });
}

struct split_step {
    const char *what;
    uint64_t runtime_us;
    uint64_t ut, st, it;
    uint64_t uu, su, iu; // what is reported (iu: kept in the record)
    bool backwards;      // the message is printed
};

// One record through a sequence of reports: the split follows the ticks, but no part ever
// goes below what was reported before.
const split_step split_steps[] = {
    {"no ticks yet: all system", 1000, 0, 0, 0, 0, 1000, 0, false},
    {"even split", 2000, 1, 1, 0, 1000, 1000, 0, false},
    {"ticks move to system: user held", 3000, 1, 5, 0, 1000, 2000, 0, false},
    {"ticks move to user: system held", 4000, 9, 1, 0, 2000, 2000, 0, false},
    {"interrupt ticks: system held", 6000, 2, 1, 1, 3000, 2000, 1000, false},
    {"run time went backwards", 5000, 2, 1, 1, 3000, 2000, 1000, true},
    {"all user, others held", 7000, 1, 0, 0, 4000, 2000, 1000, false},
};

TEST(Usage, Calcru1NeverGoesBackwards)
{
    run_as(1, 0, [] {
        static proc p;
        p.p_pid = 42;
        __builtin_memcpy(p.p_comm, "worker", 7);
        torva::rusage_ext rux{};
        uint64_t last_u = 0, last_s = 0;
        for (const split_step &s : split_steps) {
            SCOPED_TRACE(s.what);
            rux.rux_runtime.sec = static_cast<int32_t>(s.runtime_us / 1000000);
            // Whole microseconds as a binary fraction, rounded up so the conversion is exact.
            rux.rux_runtime.frac = ((s.runtime_us % 1000000) * 18446744073709ull) + 0x100000000ull;
            rux.rux_uticks = s.ut;
            rux.rux_sticks = s.st;
            rux.rux_iticks = s.it;
            ktest::console_capture cap;
            torva::timeval u, sy;
            calcru1(&p, &rux, &u, &sy);
            uint64_t uu = static_cast<uint64_t>(u.tv_sec) * 1000000 + static_cast<uint64_t>(u.tv_usec);
            uint64_t su = static_cast<uint64_t>(sy.tv_sec) * 1000000 + static_cast<uint64_t>(sy.tv_usec);
            EXPECT_EQ(uu, s.uu);
            EXPECT_EQ(su, s.su);
            EXPECT_EQ(rux.rux_iu, s.iu);
            EXPECT_GE(uu, last_u);
            EXPECT_GE(su, last_s);
            last_u = uu;
            last_s = su;
            if (s.backwards) {
                EXPECT_EQ(cap.text, "calcru: runtime went backwards from 6000 usec to 5000 usec "
                                    "for pid 42 (worker)\n");
            } else {
                EXPECT_EQ(cap.text, "");
            }
        }
    });
}

TEST(Usage, RuaddAddsCountersAndKeepsTheLargerResidentSize)
{
    torva::rusage a{}, b{};
    torva::rusage_ext ax{}, bx{};
    a.ru_maxrss = 10;
    b.ru_maxrss = 30;
    a.ru_minflt = 1;
    b.ru_minflt = 2;
    b.ru_nivcsw = 5;
    a.ru_utime.tv_sec = 9; // times are not added: they come from the run-time record
    b.ru_utime.tv_sec = 9;
    ax.rux_runtime = {1, 0x8000000000000000ull};
    bx.rux_runtime = {2, 0x8000000000000000ull};
    ax.rux_uticks = 3;
    bx.rux_uticks = 4;
    bx.rux_su = 100;
    ruadd(&a, &ax, &b, &bx);
    EXPECT_EQ(a.ru_maxrss, 30);
    EXPECT_EQ(a.ru_minflt, 3);
    EXPECT_EQ(a.ru_nivcsw, 5);
    EXPECT_EQ(a.ru_utime.tv_sec, 9);
    EXPECT_EQ(ax.rux_runtime.sec, 4);
    EXPECT_EQ(ax.rux_runtime.frac, 0u);
    EXPECT_EQ(ax.rux_uticks, 7u);
    EXPECT_EQ(ax.rux_su, 100u);
    b.ru_maxrss = 5;
    ruadd(&a, &ax, &b, &bx);
    EXPECT_EQ(a.ru_maxrss, 30);
}

// ---------------------------------------------------------------------------------------------

struct race {
    static constexpr int N = 300;
    static constexpr uint32_t BASE = 50000;
    uidinfo *got[2][N];
    std::atomic<int> ready{0};
    std::atomic<int> done{0};
};

TEST(Uidinfo, TwoThreadsRacingForANewUidShareOneRecord)
{
    run_as(4, 0, [] {
        static race r;
        r.ready = 0;
        r.done = 0;
        static int index[2] = {0, 1};
        auto body = [](void *arg) {
            int me = *static_cast<int *>(arg);
            r.ready++;
            for (int i = 0; i < race::N; i++) {
                r.got[me][i] = uifind(race::BASE + static_cast<uint32_t>(i));
            }
            r.done++;
        };
        schedtest::start(schedtest::make_thread(body, &index[0], 1, "uifind1"));
        schedtest::start(schedtest::make_thread(body, &index[1], 2, "uifind2"));
        schedtest::wait_count(&r.done, 2, 10000);
        for (int i = 0; i < race::N; i++) {
            uidinfo *uip = r.got[0][i];
            ASSERT_EQ(r.got[1][i], uip) << i;
            mtx_lock(&uihashtbl_mtx);
            EXPECT_EQ(uilookup(race::BASE + static_cast<uint32_t>(i)), uip);
            mtx_unlock(&uihashtbl_mtx);
            EXPECT_EQ(uip->ui_ref, 2);
            EXPECT_EQ(uip->ui_uid, race::BASE + static_cast<uint32_t>(i));
            uifree(uip);
            uifree(uip);
            mtx_lock(&uihashtbl_mtx);
            EXPECT_EQ(uilookup(race::BASE + static_cast<uint32_t>(i)), nullptr);
            mtx_unlock(&uihashtbl_mtx);
        }
    });
}

TEST(Uidinfo, CountersRefuseAboveTheirLimitAndTheLastReleaseReportsCharges)
{
    run_as(1, 0, [] {
        uidinfo *uip = uifind(77);
        EXPECT_EQ(uifind(77), uip);
        uifree(uip);
        EXPECT_EQ(uip->ui_ref, 1);
        // Processes.
        EXPECT_EQ(chgproccnt(uip, 2, 3), 1);
        EXPECT_EQ(chgproccnt(uip, 2, 3), 0); // 4 > 3: refused, nothing changed
        EXPECT_EQ(uip->ui_proccnt, 2);
        EXPECT_EQ(chgproccnt(uip, 2, 0), 1); // no limit
        EXPECT_EQ(chgproccnt(uip, -1, 1), 1); // giving back is never refused
        EXPECT_EQ(uip->ui_proccnt, 3);
        // Socket-buffer space: a buffer growing from 100 to 300 bytes.
        uint32_t hiwat = 0;
        EXPECT_EQ(chgsbsize(uip, &hiwat, 100, 1000), 1);
        EXPECT_EQ(chgsbsize(uip, &hiwat, 300, 250), 0);
        EXPECT_EQ(hiwat, 100u);
        EXPECT_EQ(chgsbsize(uip, &hiwat, 300, 1000), 1);
        EXPECT_EQ(uip->ui_sbsize, 300);
        EXPECT_EQ(chgsbsize(uip, &hiwat, 50, 10), 1); // shrinking is never refused
        EXPECT_EQ(uip->ui_sbsize, 50);
        {
            ktest::console_capture cap;
            EXPECT_EQ(chgproccnt(uip, -4, 0), 1);
            uint32_t other = 60;
            EXPECT_EQ(chgsbsize(uip, &other, 0, 0), 1);
            EXPECT_EQ(cap.text, "negative proccnt for uid = 77\nnegative sbsize for uid = 77\n");
        }
        ktest::console_capture cap;
        uifree(uip);
        EXPECT_EQ(cap.text, "freeing uidinfo: uid = 77, sbsize = -10\n"
                            "freeing uidinfo: uid = 77, proccnt = -1\n");
        mtx_lock(&uihashtbl_mtx);
        EXPECT_EQ(uilookup(77), nullptr);
        mtx_unlock(&uihashtbl_mtx);
    });
}

// ---------------------------------------------------------------------------------------------

int getprio(int which, int who, int32_t *value)
{
    getpriority_args a{which, who};
    int32_t rv[2] = {-99, 0};
    int e = getpriority(curthread, &a, rv);
    *value = rv[0];
    return e;
}

int setprio(int which, int who, int prio)
{
    setpriority_args a{which, who, prio};
    return setpriority(curthread, &a);
}

TEST(Priority, NiceValuesThroughTheCalls)
{
    run_as(1, 1000, [] {
        proc0.p_nice = 0;
        int32_t v;
        EXPECT_EQ(getprio(PRIO_PROCESS, 0, &v), 0);
        EXPECT_EQ(v, 0);
        struct row {
            int prio;
            int error;
            int nice;
        };
        // Unprivileged: up freely (clamped to 20), never down again.
        const row rows[] = {{5, 0, 5}, {30, 0, 20}, {19, EACCES, 20}, {20, 0, 20}};
        for (const row &r : rows) {
            EXPECT_EQ(setprio(PRIO_PROCESS, 0, r.prio), r.error) << r.prio;
            EXPECT_EQ(proc0.p_nice, r.nice);
        }
        // By pid, its own.
        EXPECT_EQ(getprio(PRIO_PROCESS, proc0.p_pid == 0 ? 0 : proc0.p_pid, &v), 0);
        EXPECT_EQ(v, 20);
        // Nobody there: ESRCH, and the value is one above the largest nice value.
        EXPECT_EQ(getprio(PRIO_PROCESS, 4242, &v), ESRCH);
        EXPECT_EQ(v, 21);
        EXPECT_EQ(setprio(PRIO_PROCESS, 4242, 1), ESRCH);
        EXPECT_EQ(getprio(7, 0, &v), EINVAL);
        EXPECT_EQ(setprio(-1, 0, 0), EINVAL);
        // The super-user may go down, clamped to -20.
        cred.cr_uid = 0;
        EXPECT_EQ(setprio(PRIO_PROCESS, 0, -30), 0);
        EXPECT_EQ(proc0.p_nice, -20);
        EXPECT_EQ(setprio(PRIO_PROCESS, 0, 0), 0);
    });
}

struct conv_case {
    uint16_t type;
    uint16_t prio;
    int error;
    int pri_class;
    int user_pri;
};

TEST(Priority, RecordsConvertToClassAndUserPriority)
{
    run_as(1, 0, [] {
        const conv_case cases[] = {
            {PRI_REALTIME, 0, 0, PRI_REALTIME, 128},
            {PRI_REALTIME, 31, 0, PRI_REALTIME, 159},
            {PRI_TIMESHARE, 10, 0, PRI_TIMESHARE, 170},
            {PRI_IDLE, 5, 0, PRI_IDLE, 229},
            {PRI_REALTIME | PRI_FIFO_BIT, 3, 0, PRI_REALTIME | PRI_FIFO_BIT, 131},
            {PRI_TIMESHARE, 32, EINVAL, PRI_TIMESHARE, 160},
            {PRI_ITHD, 0, EINVAL, PRI_TIMESHARE, 160},
            {5, 0, EINVAL, PRI_TIMESHARE, 160},
        };
        ksegrp *kg = curthread->td_ksegrp;
        for (const conv_case &c : cases) {
            SCOPED_TRACE(c.user_pri);
            mtx_lock_spin(&sched_lock);
            sched_class(kg, PRI_TIMESHARE);
            kg->kg_user_pri = PRI_MIN_TIMESHARE;
            struct rtprio in{c.type, c.prio};
            int e = rtp_to_pri(&in, kg);
            struct rtprio out{};
            pri_to_rtp(kg, &out);
            mtx_unlock_spin(&sched_lock);
            EXPECT_EQ(e, c.error);
            EXPECT_EQ(kg->kg_pri_class, c.pri_class);
            EXPECT_EQ(kg->kg_user_pri, c.user_pri);
            if (e == 0) {
                EXPECT_EQ(out.type, c.type);
                EXPECT_EQ(out.prio, c.prio);
                // The current thread's group: the thread runs at the new priority.
                EXPECT_EQ(curthread->td_priority, c.user_pri);
            }
        }
        mtx_lock_spin(&sched_lock);
        sched_class(kg, PRI_TIMESHARE);
        kg->kg_user_pri = PUSER;
        sched_prio(curthread, PVM);
        mtx_unlock_spin(&sched_lock);
    });
}

} // namespace
