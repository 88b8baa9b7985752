// The machine clock: the timer interrupts divided into hard, statistics and profiling clock
// calls, their rate in virtual time, the drift correction, DELAY, and the time of day.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "hw/clock.h"
#include "hw/cp0.h"
#include "hw/cpu.h"
#include "hw/machine.h"
#include "hw/machine_fixture.h"
#include "kernel_cpu.h"
#include "sys/kern/kern_clock.h"
#include "sys/kern/kern_timeout.h"
#include "sys/kern/subr_param.h"
#include "sys/kern/subr_prof.h"
#include "sys/mips/mips/cpufunc.h"
#include "sys/mips/mips/exception.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/tick.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/sys/callout.h"
#include "sys/sys/config_intrhook.h"
#include "sys/sys/interrupt.h"
#include "sys/sys/time.h"
#include "sys/sys/timetc.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;

trapframe kernel_frame(uint32_t pc)
{
    trapframe f{};
    f.sr = hw::SR_IE;
    f.pc = static_cast<int32_t>(pc);
    return f;
}

uint64_t cp_time_sum()
{
    uint64_t n = 0;
    for (uint32_t v : cp_time) {
        n += v;
    }
    return n;
}

// Starts the clocks as start-up does, at 1000 Hz, with the kernel's own exception entry.
void start_clocks()
{
    hz = 1000;
    tick = 1000;
    hw::set_exception_entry(MipsException);
    initclocks();
}

TEST(Tick, AccumulatorsDivideTheTimerInterrupts)
{
    schedtest::run(1, [] {
        start_clocks();
        EXPECT_EQ(mips_timer_hz, 2000);
        EXPECT_EQ(stathz, 133);
        EXPECT_EQ(profhz, 666);
        EXPECT_EQ(psratio, 5);
        EXPECT_EQ(cpu_counter_interval, cpu_clock / 2000);
        EXPECT_EQ(cold, 0);
        EXPECT_NE(idle_mask & 0x8000u, 0u);
        uint32_t sr = disableintr();
        // Kernel profiling on over one bucket, so that profclock calls can be counted.
        static uint16_t kcount[4];
        _gmonparam = {GMON_PROF_ON, 0x80001000u, sizeof(kcount) * 8, kcount};
        profprocs = 1;
        int t0 = ticks;
        uint64_t c0 = cp_time_sum();
        trapframe f = kernel_frame(0x80001004u);
        for (int i = 0; i < 2000; i++) {
            EXPECT_EQ(clockintr(0x8000, &f), 0x8000u);
        }
        EXPECT_EQ(ticks - t0, 1000) << "hardclock on every second interrupt";
        EXPECT_EQ(cp_time_sum() - c0, 133u) << "statclock on every fifteenth";
        EXPECT_EQ(kcount[0], 666) << "profclock on every third";
        profprocs = 0;
        _gmonparam.state = GMON_PROF_OFF;
        restoreintr(sr);
    });
}

TEST(Tick, TwoThousandInterruptsPerVirtualSecond)
{
    schedtest::run(1, [] {
        start_clocks();
        uint32_t i0 = intrcnt[0];
        int t0 = ticks;
        uint64_t c0 = cp_time_sum();
        uint64_t begin = hw::clock_now();
        while (hw::clock_now() - begin < hw::clock_hz()) {
            hw::spin_wait();
        }
        uint32_t sr = disableintr();
        uint32_t n = intrcnt[0] - i0;
        // Each interrupt re-arms from the Count it reads, so the handling time stretches the
        // period a little until the drift correction takes it back.
        EXPECT_GE(n, 1990u);
        EXPECT_LE(n, 2001u);
        EXPECT_NEAR(ticks - t0, n / 2.0, 1.0);
        EXPECT_NEAR(static_cast<double>(cp_time_sum() - c0), n * 133 / 2000.0, 1.0);
        restoreintr(sr);
    });
}

// Runs the timer restarts up to and including the next drift check (one is due every hz x 200
// restarts): the check stores the millisecond time it took.
void run_to_drift_check()
{
    int64_t before = last_ms_time;
    int before_ticks = last_ticks;
    for (int i = 0; i < hz * 200; i++) {
        mips_restart_timer();
        if (last_ms_time != before || last_ticks != before_ticks) {
            return;
        }
    }
}

// Lets 100 s of virtual time pass with the timecounter wound every second (interrupts are off,
// and Count wraps every 8.6 s), as the hard clock winds it.
void pass_100_seconds()
{
    for (int i = 0; i < 100; i++) {
        hw::clock_advance(hw::clock_hz());
        tc_windup();
    }
}

TEST(Tick, DriftCorrection)
{
    schedtest::run(1, [] {
        start_clocks();
        uint32_t sr = disableintr();
        // Find a check (the first only takes its baseline), then let 100 s of virtual time
        // pass with 100000 ticks: no drift to speak of, so the interval stays near its value.
        run_to_drift_check();
        run_to_drift_check();
        test::console_capture out;
        uint32_t interval = cpu_counter_interval;
        accum_tt_delta = 0;
        pass_100_seconds();
        ticks += 100000;
        run_to_drift_check();
        EXPECT_LT(accum_tt_delta < 0 ? -accum_tt_delta : accum_tt_delta, 1000);
        EXPECT_GE(curr_cpu_counter_interval, interval - interval / 10);
        EXPECT_LE(curr_cpu_counter_interval, interval + interval / 10);
        // A large accumulated difference is limited to a tenth of the interval.
        accum_tt_delta = 50000;
        pass_100_seconds();
        ticks += 100000;
        run_to_drift_check();
        EXPECT_EQ(curr_cpu_counter_interval, interval - interval / 10);
        accum_tt_delta = -50000;
        pass_100_seconds();
        ticks += 100000;
        run_to_drift_check();
        EXPECT_EQ(curr_cpu_counter_interval, interval + interval / 10);
        EXPECT_EQ(out.text.find("drifted"), std::string::npos);
        // Ticks far ahead of the time: the correction is reset, with one message per check.
        for (int round = 1; round <= 2; round++) {
            accum_tt_delta = 77;
            ticks += 500000;
            run_to_drift_check();
            EXPECT_EQ(accum_tt_delta, 0);
            EXPECT_EQ(curr_cpu_counter_interval, interval);
            EXPECT_EQ(test::count_of(out.text, "Time and ticks drifted too much, resetting "
                                               "synchronization...\n"),
                      static_cast<size_t>(round));
        }
        restoreintr(sr);
    });
}

TEST(Tick, DelayInVirtualTime)
{
    schedtest::run(1, [] {
        uint32_t sr = disableintr();
        uint64_t saved = cpu_clock;
        cpu_clock = hw::clock_hz();
        uint64_t per_us = cpu_clock / 1000000;
        for (int us : {0, -5}) {
            uint64_t t = hw::clock_now();
            DELAY(us);
            EXPECT_LT(hw::clock_now() - t, 1000u) << us << " returns at once";
        }
        struct {
            uint32_t count; // Count at the start
            int us;
        } cases[] = {
            {0x10000000u, 1000},
            {0xffffffffu - 100000u, 1000}, // Count wraps during the delay
            {0xffffffffu - 10u, 3},
        };
        for (auto c : cases) {
            hw::mtc0(hw::CP0_COUNT, c.count);
            uint64_t t = hw::clock_now();
            DELAY(c.us);
            uint64_t took = hw::clock_now() - t;
            EXPECT_GE(took, c.us * per_us) << c.count;
            EXPECT_LT(took, c.us * per_us + 2000) << c.count << " ended late";
        }
        // Several seconds at a GHz clock: us x cycles per microsecond passes 32 bits.
        cpu_clock = 4'000'000'000ull;
        uint64_t t = hw::clock_now();
        DELAY(1'100'000);
        EXPECT_GE(hw::clock_now() - t, 1'100'000ull * 4000) << "the target wrapped";
        cpu_clock = saved;
        restoreintr(sr);
    });
}

// The same in real time (the kernel program's clock), with generous bounds: the delay is never
// short, also across a Count wrap.
TEST(Tick, DelayInRealTime)
{
    hw::machine_config config;
    config.ncpus = 1;
    config.mode = hw::time_mode::real;
    hwtest::run_on_machine(config, [] {
        uint64_t saved = cpu_clock;
        cpu_clock = hw::clock_hz();
        uint64_t per_us = cpu_clock / 1000000;
        auto host_now = [] { return std::chrono::steady_clock::now(); };
        auto h0 = host_now();
        DELAY(0);
        EXPECT_LT(host_now() - h0, std::chrono::seconds(1));
        for (uint32_t count : {0x10000000u, 0xffffffffu - 100000u}) {
            hw::mtc0(hw::CP0_COUNT, count);
            uint64_t t = hw::clock_now();
            auto h = host_now();
            DELAY(2000);
            EXPECT_GE(hw::clock_now() - t, 2000 * per_us) << count;
            EXPECT_GE(host_now() - h, std::chrono::microseconds(2000)) << count;
            EXPECT_LT(host_now() - h, std::chrono::seconds(2)) << count;
        }
        cpu_clock = saved;
    });
}

tod_record rtc_now;
tod_record rtc_written;
int rtc_sets;
int rtc_read(tod_record *rec)
{
    *rec = rtc_now;
    return 0;
}
void rtc_write(const tod_record *rec)
{
    rtc_written = *rec;
    rtc_sets++;
}

TEST(Tick, CalendarConversions)
{
    struct {
        int64_t seconds;
        tod_record want;
    } cases[] = {
        {951782400, {100, 2, 29, 0, 0, 0, 3}}, // 2000-02-29, a Tuesday
        {0, {70, 1, 1, 0, 0, 0, 5}},
        {86399, {70, 1, 1, 23, 59, 59, 5}},
        {4107542400, {200, 3, 1, 0, 0, 0, 2}}, // 2100-03-01: 2100 is not a leap year
    };
    for (auto c : cases) {
        tod_record r{};
        time_to_tod(c.seconds, &r);
        EXPECT_EQ(r.year, c.want.year) << c.seconds;
        EXPECT_EQ(r.month, c.want.month) << c.seconds;
        EXPECT_EQ(r.day, c.want.day) << c.seconds;
        EXPECT_EQ(r.hour, c.want.hour) << c.seconds;
        EXPECT_EQ(r.minute, c.want.minute) << c.seconds;
        EXPECT_EQ(r.second, c.want.second) << c.seconds;
        EXPECT_EQ(r.wday, c.want.wday) << c.seconds;
        EXPECT_EQ(tod_to_time(&c.want), c.seconds);
    }
    tod_record feb28{200, 2, 28, 0, 0, 0, 0};
    tod_record mar1{200, 3, 1, 0, 0, 0, 0};
    EXPECT_EQ(tod_to_time(&mar1) - tod_to_time(&feb28), 86400);
}

TEST(Tick, TimeOfDayAtBoot)
{
    schedtest::run(1, [] {
        start_clocks();
        {
            // No real-time clock: a file-system time of 0 is preposterous.
            test::console_capture out;
            platform_rtc_get = nullptr;
            platform_rtc_set = nullptr;
            inittodr(0);
            EXPECT_NE(out.text.find("WARNING: preposterous time in file system\n"),
                      std::string::npos);
            EXPECT_NE(out.text.find("WARNING: No TOD clock, believing file system.\n"),
                      std::string::npos);
            EXPECT_EQ(time_second, 552225600);
            EXPECT_EQ(clockinitted, 1);
        }
        struct {
            int64_t rtc;
            int32_t base;
            const char *warning; // null: none
        } cases[] = {
            {1000000000, 1000000000 - 3 * 86400, nullptr},
            {1000000000, 1000000000 - 6 * 365 * 86400,
             "WARNING: clock 2190 days greater than file system time\n"},
            {1000000000, 1000000000 + 3 * 86400 + 5,
             "WARNING: clock 3 days less than file system time\n"},
        };
        platform_rtc_get = rtc_read;
        platform_rtc_set = rtc_write;
        for (auto c : cases) {
            test::console_capture out;
            time_to_tod(c.rtc, &rtc_now);
            inittodr(c.base);
            EXPECT_EQ(time_second, c.rtc);
            if (c.warning != nullptr) {
                EXPECT_NE(out.text.find(c.warning), std::string::npos) << out.text;
            } else {
                EXPECT_EQ(out.text.find("WARNING"), std::string::npos) << out.text;
            }
        }
        rtc_sets = 0;
        resettodr();
        EXPECT_EQ(rtc_sets, 1);
        EXPECT_EQ(tod_to_time(&rtc_written), time_second);
        platform_rtc_get = nullptr;
        platform_rtc_set = nullptr;
    });
}

} // namespace
