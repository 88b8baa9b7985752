// The time calls: interval-timer checks and count-down, the real interval timer, the wall clock
// under the security-level policy (read back and checked by python3's datetime), the process
// clocks, nanosleep's argument checks and the two rate limiters. Time is virtual: a 2^20 Hz
// counter that the test advances by microseconds (rounded up to a count, so readings may be a
// microsecond or two off).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "sys/kern/kern_time.h"
#include "sys/kern/subr_param.h"
#include "sys/sys/callout.h"
#include "sys/sys/errno.h"
#include "sys/sys/proc.h"
#include "sys/sys/ucred.h"
#include "tests/sys/console_capture.h"
#include "tests/sys/kern/clock/clock_test_util.h"
#include "tests/sys/kern/cred_test_util.h"

namespace {

using namespace torva;

constexpr int K_SIGALRM = 14;
using namespace clocktest;
using torva::itimerval;
using torva::timespec;
using torva::timeval;
using torva::timezone;

alignas(16) unsigned char wheel_mem[1 << 16];

proc *P()
{
    return sctest::td()->td_proc;
}

// Signals 1 to 32 pending on the test thread's process or on the thread.
uint32_t pending_signals()
{
    return P()->p_siglist.__bits[0] | sctest::td()->td_siglist.__bits[0];
}

void clear_signals()
{
    SIGEMPTYSET(P()->p_siglist);
    SIGEMPTYSET(sctest::td()->td_siglist);
}

uint64_t elapsed_us;
timeval start; // the uptime when the test began

// The clock machine: 1000 Hz, the counter, a callout wheel, the test thread's
// process with its lock and interval-timer callout.
void run(const std::function<void()> &body)
{
    sctest::run([&] {
        hz = 1000;
        tick = 1000;
        mtx_init(&sched_lock, "sched lock", nullptr, MTX_SPIN | MTX_RECURSE);
        ncallout = 16;
        uintptr_t mem = reinterpret_cast<uintptr_t>(wheel_mem);
        ASSERT_LE(kern_timeout_callwheel_alloc(mem) - mem, sizeof(wheel_mem));
        kern_timeout_callwheel_init();
        mtx_init(&P()->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
        P()->p_threads = sctest::td();
        P()->p_state = PRS_NORMAL;
        callout_init(&P()->p_itcallout, 1);
        static struct timecounter ctr = make_counter("pow2", 1 << 20, 0xFFFFFFFF, 1000);
        tc_init(&ctr);
        fake_count = 0;
        elapsed_us = 0;
        tc_windup();
        getmicrouptime(&start);
        ASSERT_EQ(start.tv_usec, 0);
        body();
    });
}

// Moves uptime on by us microseconds (the readers of the last windup follow).
void advance_us(uint32_t us)
{
    while (us > 0) {
        uint32_t step = us > 1000000 ? 1000000 : us;
        elapsed_us += step;
        fake_count = static_cast<uint32_t>(((elapsed_us << 20) + 999999) / 1000000);
        tc_windup();
        us -= step;
    }
}

// The uptime us microseconds after the test began.
timeval at(int64_t us)
{
    return timeval{static_cast<int32_t>(start.tv_sec + us / 1000000),
                   static_cast<int32_t>(us % 1000000)};
}

bool eq(const timeval &a, const timeval &b)
{
    return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

// Within two microseconds (the counter's rounding).
bool near(const timeval &a, const timeval &b)
{
    int64_t d = (int64_t{a.tv_sec} - b.tv_sec) * 1000000 + a.tv_usec - b.tv_usec;
    return d >= -2 && d <= 2;
}

std::string str(const timeval &tv)
{
    return "{" + std::to_string(tv.tv_sec) + ", " + std::to_string(tv.tv_usec) + "}";
}

// Runs a python3 expression and returns what it prints.
std::string python(const std::string &expr)
{
    std::string cmd = "python3 -c 'import datetime; print(" + expr + ")'";
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr) {
        return "<no python3>";
    }
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof(buf), f) != nullptr) {
        out += buf;
    }
    pclose(f);
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

TEST(TimeValues, ArithmeticAndIntervalTimerChecks)
{
    run([] {
        struct {
            timeval in;
            int error;
            timeval out;
        } fix[] = {
            {{0, 1}, 0, {0, 1000}},           {{0, 999}, 0, {0, 1000}},
            {{0, 1000}, 0, {0, 1000}},        {{0, 0}, 0, {0, 0}},
            {{1, 1}, 0, {1, 1}},              {{100000000, 0}, 0, {100000000, 0}},
            {{100000001, 0}, EINVAL, {}},     {{-1, 0}, EINVAL, {}},
            {{0, 1000000}, EINVAL, {}},       {{0, -1}, EINVAL, {}},
        };
        for (auto c : fix) {
            timeval tv = c.in;
            EXPECT_EQ(itimerfix(&tv), c.error) << str(c.in);
            if (c.error == 0) {
                EXPECT_TRUE(eq(tv, c.out)) << str(c.in) << " -> " << str(tv);
            }
        }

        struct {
            itimerval in;
            int usec;
            int result;
            itimerval out;
        } decr[] = {
            // Still running: a borrow from the seconds.
            {{{0, 0}, {1, 500}}, 1000, 1, {{0, 0}, {0, 999500}}},
            {{{0, 0}, {0, 5000}}, 1000, 1, {{0, 0}, {0, 4000}}},
            // Exactly expired: reloaded, or cleared.
            {{{0, 0}, {0, 1000}}, 1000, 0, {{0, 0}, {0, 0}}},
            {{{0, 3000}, {0, 1000}}, 1000, 0, {{0, 3000}, {0, 3000}}},
            // Overshoot taken from the reload, borrowing a second.
            {{{0, 3000}, {0, 400}}, 1000, 0, {{0, 3000}, {0, 2400}}},
            {{{2, 200}, {0, 400}}, 1000, 0, {{2, 200}, {1, 999600}}},
            {{{0, 0}, {0, 400}}, 1000, 0, {{0, 0}, {0, 0}}},
        };
        for (auto c : decr) {
            itimerval it = c.in;
            EXPECT_EQ(itimerdecr(&it, c.usec), c.result) << str(c.in.it_value);
            EXPECT_TRUE(eq(it.it_value, c.out.it_value)) << str(it.it_value);
            EXPECT_TRUE(eq(it.it_interval, c.out.it_interval));
        }

        timeval a{1, 999999}, b{0, 2};
        timevaladd(&a, &b);
        EXPECT_TRUE(eq(a, timeval{2, 1}));
        const timeval three{0, 3};
        timevalsub(&a, &three);
        EXPECT_TRUE(eq(a, timeval{1, 999998}));
        // 64-bit fields: the sum of the low halves, sign-extended.
        timeval64 w{0x100000001LL, 999999}, v{0x7FFFFFFF, 1};
        timevaladd64(&w, &v);
        EXPECT_EQ(w.tv_sec, int64_t{INT32_MIN} + 1);
        EXPECT_EQ(w.tv_usec, 0);
    });
}

TEST(IntervalTimers, SetAndGetThroughUserMemory)
{
    run([] {
        using namespace sctest;
        constexpr uint32_t NEW = VA_RW + 0x100, OLD = VA_RW + 0x200;
        auto put = [](uint32_t va, std::initializer_list<uint32_t> words) {
            uint32_t at = va;
            for (uint32_t w : words) {
                put_be32(user(at), w);
                at += 4;
            }
        };
        // A zero value with a non-zero interval clears the interval too.
        put(NEW, {5, 0, 0, 0});
        setitimer_args s{ITIMER_VIRTUAL_ID, uptr(NEW), uptr(OLD)};
        EXPECT_EQ(setitimer(td(), &s), 0);
        EXPECT_FALSE(timevalisset(&P()->p_stats.p_timer[1].it_interval));
        // A virtual timer of 2.5 s with a 1 s interval; the old one comes back in user memory.
        put(NEW, {1, 0, 2, 500000});
        EXPECT_EQ(setitimer(td(), &s), 0);
        put(NEW, {0, 0, 0, 7});
        s.which = ITIMER_PROF_ID;
        EXPECT_EQ(setitimer(td(), &s), 0);
        EXPECT_EQ(P()->p_stats.p_timer[2].it_value.tv_usec, 1000) << "raised to a tick";
        getitimer_args g{ITIMER_VIRTUAL_ID, uptr(OLD)};
        EXPECT_EQ(getitimer(td(), &g), 0);
        EXPECT_EQ(be32_at(user(OLD)), 1u);
        EXPECT_EQ(be32_at(user(OLD + 8)), 2u);
        EXPECT_EQ(be32_at(user(OLD + 12)), 500000u);
        // A null new timer reports the current one.
        setitimer_args q{ITIMER_VIRTUAL_ID, nullptr, uptr(OLD + 16)};
        EXPECT_EQ(setitimer(td(), &q), 0);
        EXPECT_EQ(be32_at(user(OLD + 24)), 2u);

        // The real timer: its value is handed out as time remaining.
        advance_us(3000000);
        put(NEW, {0, 0, 0, 250000});
        s.which = ITIMER_REAL_ID;
        EXPECT_EQ(setitimer(td(), &s), 0);
        EXPECT_TRUE(eq(P()->p_realtimer.it_value, at(3250000))) << "uptime of expiry " << str(P()->p_realtimer.it_value);
        EXPECT_TRUE(callout_pending(&P()->p_itcallout));
        advance_us(100000);
        itimerval now;
        EXPECT_EQ(kern_getitimer(td(), ITIMER_REAL_ID, &now), 0);
        EXPECT_TRUE(near(now.it_value, timeval{0, 150000})) << str(now.it_value);
        // Past its time but its handler not yet run: zero.
        advance_us(200000);
        EXPECT_EQ(kern_getitimer(td(), ITIMER_REAL_ID, &now), 0);
        EXPECT_FALSE(timevalisset(&now.it_value));
        // Stopping hands the old timer out and leaves nothing armed.
        put(NEW, {0, 0, 0, 0});
        EXPECT_EQ(setitimer(td(), &s), 0);
        EXPECT_FALSE(callout_pending(&P()->p_itcallout));

        // Bad arguments and faults.
        struct {
            uint32_t which;
            std::initializer_list<uint32_t> words;
            int error;
        } bad[] = {
            {3, {0, 0, 1, 0}, EINVAL},
            {1, {0, 0, 100000001, 0}, EINVAL},
            {1, {0, 1000000, 1, 0}, EINVAL},
            {1, {0xFFFFFFFF, 0, 1, 0}, EINVAL},
        };
        for (auto &c : bad) {
            put(NEW, c.words);
            setitimer_args b{c.which, uptr(NEW), uptr(OLD)};
            EXPECT_EQ(setitimer(td(), &b), c.error) << c.which;
        }
        getitimer_args g3{3, uptr(OLD)};
        EXPECT_EQ(getitimer(td(), &g3), EINVAL);
        setitimer_args f{ITIMER_VIRTUAL_ID, uptr(VA_BAD), nullptr};
        EXPECT_EQ(setitimer(td(), &f), EFAULT);
        getitimer_args ro{ITIMER_VIRTUAL_ID, uptr(VA_RO)};
        EXPECT_EQ(getitimer(td(), &ro), EFAULT);
    });
}

TEST(IntervalTimers, LateRealTimerFiresOnceAndIsRearmedAhead)
{
    run([] {
        clear_signals();
        itimerval it{{0, 10000}, {0, 10000}}, old;
        ASSERT_EQ(kern_setitimer(sctest::td(), ITIMER_REAL_ID, &it, &old), 0);
        // The handler runs 35 ms after the timer's time.
        advance_us(45000);
        realitexpire(P());
        EXPECT_EQ(pending_signals(), 1u << (K_SIGALRM - 1)) << "SIGALRM once";
        EXPECT_TRUE(eq(P()->p_realtimer.it_value, at(50000)))
            << "the next period still ahead: " << str(P()->p_realtimer.it_value);
        // 5 ms ahead: the callout is due in 5 ticks (tvtohz less the partly spent tick).
        EXPECT_TRUE(callout_pending(&P()->p_itcallout));
        EXPECT_EQ(P()->p_itcallout.c_time, ticks + 5);

        // Without an interval the handler clears the value and arms nothing.
        itimerval once{{0, 0}, {0, 20000}};
        ASSERT_EQ(kern_setitimer(sctest::td(), ITIMER_REAL_ID, &once, &old), 0);
        advance_us(20000);
        realitexpire(P());
        EXPECT_FALSE(timevalisset(&P()->p_realtimer.it_value));
    });
}

TEST(IntervalTimers, RealTimerFiresFromTheWheel)
{
    run([] {
        clear_signals();
        itimerval it{{0, 0}, {0, 3000}}, old;
        ASSERT_EQ(kern_setitimer(sctest::td(), ITIMER_REAL_ID, &it, &old), 0);
        // tvtohz(3 ms) = 4 ticks.
        for (int i = 0; i < 3; i++) {
            ticks++;
            softclock(nullptr);
        }
        EXPECT_EQ(pending_signals(), 0u);
        ticks++;
        softclock(nullptr);
        EXPECT_EQ(pending_signals(), 1u << (K_SIGALRM - 1));
    });
}

// Sets the wall clock through settimeofday with user buffers and reads it back with
// gettimeofday; python3's datetime gives and checks the calendar values.
TEST(WallClock, SetAndReadBackAgainstDatetime)
{
    run([] {
        using namespace sctest;
        constexpr uint32_t TV = VA_RW + 0x100, TZ = VA_RW + 0x108, OUT = VA_RW + 0x200;
        const char *dates[] = {"1970-01-01T00:00:00", "2026-12-17T07:42:13",
                               "2038-01-19T03:14:07"};
        for (const char *date : dates) {
            std::string secs = python("int(datetime.datetime.fromisoformat(\"" + std::string(date) +
                                      "\").replace(tzinfo=datetime.timezone.utc).timestamp())");
            ASSERT_FALSE(secs.empty()) << date;
            put_be32(user(TV), static_cast<uint32_t>(std::stoul(secs)));
            put_be32(user(TV + 4), 250000);
            put_be32(user(TZ), static_cast<uint32_t>(-60));
            put_be32(user(TZ + 4), 1);
            settimeofday_args s{uptr(TV), uptr(TZ)};
            ASSERT_EQ(settimeofday(td(), &s), 0) << date;
            advance_us(1500);
            gettimeofday_args g{uptr(OUT), uptr(OUT + 8)};
            ASSERT_EQ(gettimeofday(td(), &g), 0);
            uint32_t sec = be32_at(user(OUT));
            uint32_t usec = be32_at(user(OUT + 4));
            EXPECT_NEAR(usec, 251500u, 2);
            std::string back = python("datetime.datetime.fromtimestamp(" + std::to_string(sec) +
                                      ", datetime.timezone.utc).strftime(\"%Y-%m-%dT%H:%M:%S\")");
            EXPECT_EQ(back, date);
            EXPECT_EQ(static_cast<int32_t>(be32_at(user(OUT + 8))), -60);
            EXPECT_EQ(be32_at(user(OUT + 12)), 1u);
            // clock_gettime of the realtime clock agrees.
            clock_gettime_args c{CLOCKID_REALTIME, uptr(OUT + 16)};
            ASSERT_EQ(clock_gettime(td(), &c), 0);
            EXPECT_EQ(be32_at(user(OUT + 16)), sec);
            EXPECT_NEAR(be32_at(user(OUT + 20)) / 1000, 251500u, 2);
        }
        // A bad time changes nothing, the time zone included.
        struct {
            uint32_t sec, usec;
        } bad[] = {{0xFFFFFFFF, 0}, {1, 1000000}, {1, 0xFFFFFFFF}};
        for (auto b : bad) {
            put_be32(user(TV), b.sec);
            put_be32(user(TV + 4), b.usec);
            put_be32(user(TZ), 5);
            settimeofday_args s{uptr(TV), uptr(TZ)};
            EXPECT_EQ(settimeofday(td(), &s), EINVAL);
        }
        EXPECT_EQ(tz_minuteswest, -60);
        settimeofday_args f{uptr(VA_BAD), nullptr};
        EXPECT_EQ(settimeofday(td(), &f), EFAULT);

        // clock_settime truncates to microseconds and checks its clock and range.
        put_be32(user(TV), 1000);
        put_be32(user(TV + 4), 123456789);
        clock_settime_args cs{CLOCKID_REALTIME, uptr(TV)};
        EXPECT_EQ(clock_settime(td(), &cs), 0);
        timeval now;
        microtime(&now);
        EXPECT_TRUE(near(now, timeval{1000, 123456})) << str(now);
        for (int32_t id : {1, 4, 3}) {
            clock_settime_args b{id, uptr(TV)};
            EXPECT_EQ(clock_settime(td(), &b), EINVAL) << id;
        }
        put_be32(user(TV + 4), 1000000000);
        EXPECT_EQ(clock_settime(td(), &cs), EINVAL);

        // Only the superuser sets the clock.
        static ucred user_cred = credtest::cred(1);
        td()->td_ucred = &user_cred;
        put_be32(user(TV + 4), 0);
        EXPECT_EQ(clock_settime(td(), &cs), EPERM);
        settimeofday_args s{uptr(TV), nullptr};
        EXPECT_EQ(settimeofday(td(), &s), EPERM);
        td()->td_ucred = nullptr;
    });
}

TEST(WallClock, SecurityLevelTwoClampsSteps)
{
    run([] {
        thread *td = sctest::td();
        timeval t{5000, 0};
        ASSERT_EQ(settime(td, &t), 0);
        securelevel = 2;
        advance_us(1000000);
        timeval now;
        microtime(&now);
        ASSERT_EQ(now.tv_sec, 5001);
        {
            ktest::console_capture cap;
            timeval fwd{now.tv_sec + 5, now.tv_usec};
            EXPECT_EQ(settime(td, &fwd), 0);
            EXPECT_NE(cap.text.find("Time adjustment clamped to +1 second\n"), std::string::npos);
        }
        microtime(&now);
        EXPECT_EQ(now.tv_sec, 5002) << "now + 1 second";
        // A second forward step within the same second is refused.
        timeval again{now.tv_sec + 1, 0};
        EXPECT_EQ(settime(td, &again), EPERM);
        microtime(&now);
        EXPECT_EQ(now.tv_sec, 5002);
        // Back by 5 seconds: one second below the latest time seen.
        {
            ktest::console_capture cap;
            timeval back{now.tv_sec - 5, 0};
            EXPECT_EQ(settime(td, &back), 0);
            EXPECT_NE(cap.text.find("Time adjustment clamped to -1 second\n"), std::string::npos);
        }
        microtime(&now);
        EXPECT_EQ(now.tv_sec, 5001);
        // A forward step of less than a second in a later second passes unclamped.
        advance_us(2000000);
        microtime(&now);
        timeval small{now.tv_sec, 500000};
        {
            ktest::console_capture cap;
            EXPECT_EQ(settime(td, &small), 0);
            EXPECT_EQ(cap.text.find("clamped"), std::string::npos);
        }
        securelevel = 0;
    });
}

TEST(Clocks, ResolutionAndProcessClocks)
{
    run([] {
        using namespace sctest;
        timespec ts;
        struct {
            int32_t id;
            int error;
            int32_t nsec;
        } res[] = {{0, 0, 954}, {4, 0, 954}, {1, 0, 1000000}, {2, 0, 1000000},
                   {3, EINVAL, 0}, {-1, EINVAL, 0}};
        for (auto c : res) {
            EXPECT_EQ(kern_clock_getres(td(), c.id, &ts), c.error) << c.id;
            if (c.error == 0) {
                EXPECT_EQ(ts.tv_sec, 0);
                EXPECT_EQ(ts.tv_nsec, c.nsec) << c.id;
            }
        }
        // A null result address: 0 whatever the clock.
        clock_getres_args n{3, nullptr};
        EXPECT_EQ(clock_getres(td(), &n), 0);
        clock_getres_args r{1, uptr(VA_RW + 0x40)};
        EXPECT_EQ(clock_getres(td(), &r), 0);
        EXPECT_EQ(be32_at(user(VA_RW + 0x44)), 1000000u);

        // Monotonic follows uptime; the process clocks its run time.
        advance_us(2500);
        EXPECT_EQ(kern_clock_gettime(td(), CLOCKID_MONOTONIC, &ts), 0);
        EXPECT_EQ(ts.tv_sec, start.tv_sec);
        EXPECT_NEAR(ts.tv_nsec / 1000, 2500, 2);
        P()->p_runtime.sec = 3;
        P()->p_runtime.frac = 0x8000000000000000ull;
        EXPECT_EQ(kern_clock_gettime(td(), CLOCKID_PROF, &ts), 0);
        EXPECT_EQ(ts.tv_sec, 3);
        EXPECT_EQ(ts.tv_nsec, 500000000);
        EXPECT_EQ(kern_clock_gettime(td(), CLOCKID_VIRTUAL, &ts), 0);
        EXPECT_EQ(kern_clock_gettime(td(), 3, &ts), EINVAL);
        clock_gettime_args g{4, uptr(VA_RO)};
        EXPECT_EQ(clock_gettime(td(), &g), EFAULT);
    });
}

TEST(Nanosleep, ArgumentsThatNeverSleep)
{
    run([] {
        using namespace sctest;
        struct {
            int32_t sec, nsec;
            int error;
        } cases[] = {{0, 0, 0}, {-1, 0, 0}, {-5, 999999999, 0}, {0, 1000000000, EINVAL},
                     {1, -1, EINVAL}, {-1, -1, EINVAL}};
        for (auto c : cases) {
            timespec rqt{c.sec, c.nsec};
            timespec rmt{77, 77};
            EXPECT_EQ(kern_nanosleep(td(), &rqt, &rmt), c.error) << c.sec << "," << c.nsec;
            EXPECT_EQ(rmt.tv_sec, 77) << "no remaining time without a sleep";
        }
        // The remaining-time address is checked before any sleep.
        put_be32(user(VA_RW), 1);
        put_be32(user(VA_RW + 4), 0);
        nanosleep_args a{uptr(VA_RW), uptr(VA_RO)};
        EXPECT_EQ(nanosleep(td(), &a), EFAULT);
        nanosleep_args b{uptr(VA_BAD), nullptr};
        EXPECT_EQ(nanosleep(td(), &b), EFAULT);
    });
}

TEST(RateChecks, RatecheckAndPpsratecheck)
{
    run([] {
        advance_us(7000000);
        timeval last{0, 0};
        const timeval one{1, 0};
        EXPECT_EQ(ratecheck(&last, &one), 1) << "never before";
        EXPECT_TRUE(eq(last, at(7000000)));
        advance_us(500000);
        EXPECT_EQ(ratecheck(&last, &one), 0);
        EXPECT_TRUE(eq(last, at(7000000)));
        advance_us(499000);
        EXPECT_EQ(ratecheck(&last, &one), 0);
        advance_us(1000);
        EXPECT_EQ(ratecheck(&last, &one), 1);
        EXPECT_TRUE(near(last, at(8000000)));

        // ppsratecheck counts in windows of hz ticks.
        struct {
            int maxpps;
            int passed_first_window;
        } cases[] = {{0, 0}, {-1, 10}, {5, 4}, {1, 1}, {2, 1}};
        for (auto c : cases) {
            ticks = 100;
            timeval lt{0, 0};
            int pps = 0;
            int passed = 0;
            for (int i = 0; i < 10; i++) {
                passed += ppsratecheck(&lt, &pps, c.maxpps);
                ticks += 10;
            }
            EXPECT_EQ(passed, c.passed_first_window) << c.maxpps;
            // Until hz ticks have gone by the window stays closed; then it opens again.
            ticks = 100 + hz - 1;
            int late = ppsratecheck(&lt, &pps, c.maxpps);
            EXPECT_EQ(late, c.maxpps < 0 ? 1 : 0) << c.maxpps;
            ticks = 100 + hz;
            EXPECT_EQ(ppsratecheck(&lt, &pps, c.maxpps), c.maxpps != 0 ? 1 : 0) << c.maxpps;
            EXPECT_EQ(pps, 1);
        }
    });
}

} // namespace
