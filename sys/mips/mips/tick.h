// The machine clock: the CP0 timer interrupt divided into the hard, statistics and profiling
// clocks, the Count register as the "mips" timecounter and as a busy-wait delay, and the
// conversions between seconds and the real-time clock's calendar record.
#pragma once

#include <cstdint>

namespace torva {

struct trapframe;

// Timer interrupts per second (2 x hz), once the clocks are started.
extern int mips_timer_hz;
// Count increments between timer interrupts, and the interval in use (corrected on core 0).
extern uint32_t cpu_counter_interval;
extern uint32_t curr_cpu_counter_interval;
// Incremented once the clocks run; set once the time of day has been set.
extern int clock_started;
extern int clockinitted;

// Per-CPU tick accumulators.
struct clock_accum {
    uint32_t hard;
    uint32_t stat;
    uint32_t prof;
};
extern clock_accum pcpu_ticks[12];

// Drift correction (core 0): the tick and the millisecond time of the last check, and the
// accumulated difference in milliseconds.
extern int last_ticks;
extern int64_t last_ms_time;
extern int64_t accum_tt_delta;

// Starts the clock on the boot core (once).
void cpu_initclocks();
// The CP0 timer interrupt; returns the Cause bit it handled (0x8000).
uint32_t clockintr(uint32_t pending, trapframe *frame);
// Programs this core's first timer interrupt, and the next one.
void mips_start_timer();
void mips_restart_timer();
uint32_t mips_get_timecount();

// Busy-waits us microseconds.
void DELAY(int us);

// The rates are fixed: these do nothing.
void setstatclockrate(int newhz);
void cpu_startprofclock();
void cpu_stopprofclock();

// The real-time clock's calendar record.
struct tod_record {
    int32_t year;  // year - 1900
    int32_t month; // 1 to 12
    int32_t day;   // 1 to 31
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t wday; // 0 Sunday; (days since 1970-01-01 + 5) mod 7
};

// Sets the system time at boot from the real-time clock, checked against a file-system time.
void inittodr(int32_t base);
// Writes the system time to the real-time clock.
void resettodr();
void time_to_tod(int64_t seconds, tod_record *rec);
int64_t tod_to_time(const tod_record *rec);

} // namespace torva
