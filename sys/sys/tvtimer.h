// tvtimers: one-shot timers whose callbacks run in thread context, one at a time for the whole
// system, in the order the timers expired, with or without Giant as the timer's mode says. A
// timer is a callout bound to tvtimer_mtx, whose expiry only queues the timer's tvfe job; the
// job runs the callback unless the timer was stopped or re-armed meanwhile.
#pragma once

#include <cstdint>

#include "sys/sys/callout.h"
#include "sys/sys/mutex.h"
#include "sys/sys/tvfe_job.h"
#include "sys/sys/tvfe_statistic.h"

namespace torva {

struct thread;

// Locking modes (the low three bits of the flags; 1 behaves as TVTIMER_GIANT).
enum : uint16_t {
    TVTIMER_GIANT = 2,
    TVTIMER_MPSAFE = 4,
};
inline constexpr uint16_t TVTIMER_MODE_MASK = 0x7;

struct tvtimer {
    tvfe_job tt_job; // handler tvtimer_post_job_q_handler, argument the timer
    void (*tt_callback)(void *arg);
    void *tt_arg;
    uint16_t tt_flags;
    callout tt_callout; // bound to tvtimer_mtx; its active mark is the timer's
};

// The misuse counters, in this order.
enum : int {
    TVTIMER_STAT_INIT_DUPLICATE,
    TVTIMER_STAT_INIT_WHILST_ACTIVE,
    TVTIMER_STAT_INIT_NO_LOCK,
    TVTIMER_STAT_START_NO_LOCK,
    TVTIMER_STAT_STOP_NO_LOCK,
    TVTIMER_STAT_IS_ACTIVE_NO_LOCK,
    TVTIMER_STAT_STOP_NOT_ACTIVE,
    TVTIMER_STAT_COUNT,
};

extern mtx tvtimer_mtx;
extern tvfe_statistic tvtimer_statistics[TVTIMER_STAT_COUNT];
// The thread that first ran a tvtimer callout on each CPU.
extern thread *tvtimer_softclock_thread[12];

void tvtimer_init(tvtimer *jt, uint16_t flags);
void tvtimer_start(tvtimer *jt, int ticks, void (*callback)(void *), void *arg);
void tvtimer_stop(tvtimer *jt);
int tvtimer_is_active(tvtimer *jt);
int tvtimer_initialized(tvtimer *jt);
// Takes the mode's lock: 1 when Giant was taken, 0 for TVTIMER_MPSAFE.
int tvtimer_lock(const tvtimer *jt);
// Releases Giant; for a TVTIMER_MPSAFE timer it is misuse and panics.
void tvtimer_unlock(const tvtimer *jt);
int tvtimer_caller_owns_lock(const tvtimer *jt);

// The callout function (clock software interrupt, tvtimer_mtx held) and the job handler.
void tvtimer_pre_job_q_handler(void *arg);
void tvtimer_post_job_q_handler(void *arg);

// Start-up, after the tvfe statistics and jobs.
void tvtimer_subsystem_init();

} // namespace torva
