// The clock interrupt's work: the hard clock (ticks, interval timers, timecounters, callouts),
// the statistics clock (CPU-time charging, the scheduler, the fairness watchdog) and the
// profiling clock.
#pragma once

#include <cstdint>

namespace torva {

struct trapframe;
struct proc;

// CPU states of the statistics counters.
enum : int { CP_USER = 0, CP_NICE = 1, CP_SYS = 2, CP_INTR = 3, CP_IDLE = 4, CPUSTATES = 5 };

// Statistics ticks by CPU state over every CPU.
extern uint32_t cp_time[CPUSTATES];

extern int psratio;   // profhz / the statistics rate
extern int profprocs; // processes being profiled

// The scheduling-fairness watchdog: statistics ticks left before fairness counts as lost
// (re-armed by the board's watchdog reset), expiries the watchdog hook may still absorb, and
// statistics ticks since fairness was lost (0: fine).
extern int wdog_countdown;
extern int wdog_wraparound;
extern int wdog_failure;

void hardclock(trapframe *frame);
void hardclock_process(trapframe *frame);
void statclock(trapframe *frame);
void profclock(trapframe *frame);

// Start-up (clock phase, first): starts the machine clocks and sets the profiling rate.
void initclocks();

// Profiling of a process on and off; the caller holds the process lock.
void startprofclock(proc *p);
void stopprofclock(proc *p);

} // namespace torva
