// The machine clock. Each core's Count register counts at the processor clock and interrupts
// when it reaches Compare; the timer runs at twice the tick rate and its interrupts are divided
// into hard, statistics and profiling clock calls by per-CPU accumulators. Core 0 corrects the
// interval against the timecounter every 100 seconds. Count is also the "mips" timecounter and
// the busy-wait delay, and the real-time clock is read at boot and written when time is set.
#include "sys/mips/mips/tick.h"

#include <atomic>

#include "hw/cp0.h"
#include "sys/kern/kern_clock.h"
#include "sys/kern/kern_timeout.h"
#include "sys/mips/mips/cpufunc.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/mips/octeon/octeon_board.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/sys/callout.h"
#include "sys/sys/config_intrhook.h"
#include "sys/sys/interrupt.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "sys/sys/timetc.h"

namespace torva {

constinit int mips_timer_hz = 0;
constinit uint32_t cpu_counter_interval = 0;
constinit uint32_t curr_cpu_counter_interval = 0;
constinit int clock_started = 0;
constinit int clockinitted = 0;
constinit clock_accum pcpu_ticks[12] = {};
constinit int last_ticks = 0;
constinit int64_t last_ms_time = 0;
constinit int64_t accum_tt_delta = 0;

namespace {

constexpr uint32_t TIMER_LINE = 0x8000;
constexpr int INTRCNT_CLOCK = 0;
constexpr int32_t SECDAY = 86400;

// Timer restarts on core 0, counted for the drift check; whether a first check has taken its
// baseline.
constinit uint64_t restart_calls = 0;
constinit bool drift_baseline = false;

uint32_t mips_tc_get(struct timecounter *)
{
    return mips_get_timecount();
}

constinit struct timecounter mips_timecounter = {
    mips_tc_get, nullptr, 0xffffffffu, 0, "mips", 0, nullptr, nullptr, {}};

uint32_t interval_in_use()
{
    return std::atomic_ref<uint32_t>(curr_cpu_counter_interval).load(std::memory_order_relaxed);
}

// The check of ticks against the timecounter's time, and the corrected interval.
void drift_check()
{
    int now_ticks = ticks;
    timeval tv;
    microtime(&tv);
    int64_t ms = int64_t{tv.tv_sec} * 1000 + tv.tv_usec / 1000;
    int64_t dt = static_cast<int32_t>(static_cast<uint32_t>(now_ticks) -
                                      static_cast<uint32_t>(last_ticks));
    int64_t dms = ms - last_ms_time;
    int64_t delta = dms - dt;
    last_ticks = now_ticks;
    last_ms_time = ms;
    if (!drift_baseline) {
        // The first check only takes the baseline: there is no earlier time to compare with.
        drift_baseline = true;
        return;
    }
    uint32_t interval;
    if (dt == 0) {
        interval = cpu_counter_interval;
    } else {
        int64_t mag = delta < 0 ? -delta : delta;
        if (mag > dt || mag > dms) {
            octeon_printf("Time and ticks drifted too much, resetting synchronization...\n");
            accum_tt_delta = 0;
        } else {
            accum_tt_delta += delta;
        }
        int64_t adj = int64_t{cpu_counter_interval} * accum_tt_delta / dt;
        int64_t limit = cpu_counter_interval / 10;
        if (adj > limit) {
            adj = limit;
        } else if (adj < -limit) {
            adj = -limit;
        }
        interval = static_cast<uint32_t>(int64_t{cpu_counter_interval} - adj);
    }
    std::atomic_ref<uint32_t>(curr_cpu_counter_interval).store(interval, std::memory_order_relaxed);
}

bool leap_year(int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int64_t days_in_year(int64_t y)
{
    return leap_year(y) ? 366 : 365;
}

constexpr int32_t cumulative_days[13] = {0,   31,  59,  90,  120, 151, 181,
                                         212, 243, 273, 304, 334, 365};

} // namespace

uint32_t mips_get_timecount()
{
    return hw::mfc0(hw::CP0_COUNT);
}

void cpu_initclocks()
{
    if (clock_started != 0) {
        return;
    }
    mips_timer_hz = 2 * hz;
    stathz = mips_timer_hz / 15;
    profhz = mips_timer_hz / 3;
    mips_timecounter.tc_frequency = cpu_clock;
    tc_init(&mips_timecounter);
    if (platform_rtc_start != nullptr) {
        platform_rtc_start();
    }
    if (bootverbose) {
        printf("mips_timer_init: starting the real time clock.\n");
    }
    idle_mask |= TIMER_LINE;
    cpu_counter_interval = static_cast<uint32_t>(cpu_clock / static_cast<uint64_t>(mips_timer_hz));
    mips_start_timer();
    if (bootverbose) {
        printf("mips_timer_init: cpu_counter_interval = 0x%x\n", cpu_counter_interval);
    }
    enableintr();
    cold = 0;
    dogreset(-1);
    clock_started++;
}

void mips_start_timer()
{
    hw::mtc0(hw::CP0_COMPARE, hw::mfc0(hw::CP0_COUNT) + cpu_counter_interval);
    std::atomic_ref<uint32_t>(curr_cpu_counter_interval)
        .store(cpu_counter_interval, std::memory_order_relaxed);
}

void mips_restart_timer()
{
    if (PCPU_GET(cpuid) == 0) {
        uint64_t period = static_cast<uint64_t>(hz) * 200;
        if (restart_calls++ % period == 0) {
            drift_check();
        }
    }
    hw::mtc0(hw::CP0_COMPARE, hw::mfc0(hw::CP0_COUNT) + interval_in_use());
}

uint32_t clockintr(uint32_t, trapframe *frame)
{
    octeon_clockintr_periodic();
    if (clock_started != 0) {
        critical_enter();
        int cpu = PCPU_GET(cpuid);
        clock_accum *acc = &pcpu_ticks[cpu];
        auto rate = static_cast<uint32_t>(mips_timer_hz);
        acc->hard += static_cast<uint32_t>(hz);
        if (acc->hard >= rate) {
            acc->hard -= rate;
            if (cpu == 0) {
                hardclock(frame);
            } else {
                hardclock_process(frame);
            }
        }
        acc->stat += static_cast<uint32_t>(stathz);
        if (acc->stat >= rate) {
            acc->stat -= rate;
            statclock(frame);
        }
        acc->prof += static_cast<uint32_t>(profhz);
        if (acc->prof >= rate) {
            acc->prof -= rate;
            if (profprocs != 0) {
                profclock(frame);
            }
        }
        critical_exit();
    }
    __atomic_fetch_add(&intrcnt[INTRCNT_CLOCK], 1u, __ATOMIC_RELAXED);
    mips_restart_timer();
    return TIMER_LINE;
}

void DELAY(int us)
{
    // Target and sum are 64-bit: us x (cycles per microsecond) passes 32 bits for delays of a
    // few seconds at GHz clocks.
    uint64_t target = static_cast<uint64_t>(static_cast<int64_t>(us)) * (cpu_clock / 1000000);
    if (us <= 0 || target == 0) {
        return;
    }
    uint64_t sum = 0;
    uint32_t last = mips_get_timecount();
    while (sum < target) {
        hw::spin_wait();
        uint32_t now = mips_get_timecount();
        sum += static_cast<uint32_t>(now - last);
        last = now;
    }
}

void setstatclockrate(int) {}
void cpu_startprofclock() {}
void cpu_stopprofclock() {}

void time_to_tod(int64_t seconds, tod_record *rec)
{
    // Days and the time of day by truncating division, as the clock is read at boot.
    int64_t days = seconds / SECDAY;
    int64_t rem = seconds % SECDAY;
    rec->wday = static_cast<int32_t>(((days + 5) % 7 + 7) % 7);
    int64_t year;
    if (days < 0) {
        year = 1969;
        days = 0;
    } else {
        year = 1970;
        while (days >= days_in_year(year)) {
            days -= days_in_year(year);
            year++;
        }
    }
    int leap = leap_year(year) ? 1 : 0;
    int m = 1;
    while (m < 12 && days >= cumulative_days[m] + (m >= 2 ? leap : 0)) {
        m++;
    }
    rec->year = static_cast<int32_t>(year - 1900);
    rec->month = m;
    rec->day = static_cast<int32_t>(days + 1 - cumulative_days[m - 1] - (m >= 3 ? leap : 0));
    rec->hour = static_cast<int32_t>(rem / 3600);
    rec->minute = static_cast<int32_t>(rem % 3600 / 60);
    rec->second = static_cast<int32_t>(rem % 60);
}

int64_t tod_to_time(const tod_record *rec)
{
    int64_t year = int64_t{rec->year} + 1900;
    int64_t days = 0;
    for (int64_t y = 1970; y < year; y++) {
        days += days_in_year(y);
    }
    int month = rec->month;
    if (month < 1) {
        month = 1;
    } else if (month > 12) {
        month = 12;
    }
    days += cumulative_days[month - 1] + rec->day - 1;
    if (month >= 3 && leap_year(year)) {
        days++;
    }
    return days * SECDAY + int64_t{rec->hour} * 3600 + int64_t{rec->minute} * 60 + rec->second;
}

namespace {

void set_time(int64_t seconds)
{
    timespec ts{static_cast<int32_t>(seconds), 0};
    tc_setclock(&ts);
}

} // namespace

void inittodr(int32_t base)
{
    if (base < 473040000) {
        printf("WARNING: preposterous time in file system\n");
        base = 552225600;
    }
    set_time(base);
    tod_record rec{};
    if (platform_rtc_get != nullptr && platform_rtc_get(&rec) == 0) {
        int64_t t = tod_to_time(&rec);
        set_time(t);
        clockinitted = 1;
        int64_t diff = t - base;
        if (diff > 157680000) {
            printf("WARNING: clock %ld days greater than file system time\n",
                   static_cast<int32_t>(diff / SECDAY));
        } else if (diff < -SECDAY) {
            printf("WARNING: clock %ld days less than file system time\n",
                   static_cast<int32_t>(-diff / SECDAY));
        }
        return;
    }
    printf("WARNING: No TOD clock, believing file system.\n");
    set_time(base);
    clockinitted = 1;
}

void resettodr()
{
    if (clockinitted == 0) {
        return;
    }
    tod_record rec{};
    time_to_tod(time_second, &rec);
    if (platform_rtc_set != nullptr) {
        platform_rtc_set(&rec);
    }
}

} // namespace torva
