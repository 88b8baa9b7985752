// Callouts: timed calls of a function after a number of clock ticks, kept on a wheel of ticks
// and run by softclock under Giant, their own mutex or no lock.
#pragma once

#include <cstdint>

#include "sys/sys/time.h"

namespace torva {

struct mtx;

enum : int {
    CALLOUT_LOCAL_ALLOC = 0x01,  // from the static pool (timeout)
    CALLOUT_ACTIVE = 0x02,
    CALLOUT_PENDING = 0x04,
    CALLOUT_MPSAFE = 0x08,         // callout_init: run without Giant
    CALLOUT_RETURNUNLOCKED = 0x10, // the function releases the mutex (no mutex at all)
};

struct callout {
    callout *c_next; // bucket link; free-list link of pool callouts
    callout *c_prev;
    int32_t c_time; // due tick
    void *c_arg;
    void (*c_func)(void *);
    mtx *c_mtx;
    int c_flags;
};

struct callout_handle {
    struct callout *callout;
};

struct callout_tailq {
    callout *first;
    callout *last;
};

extern int ncallout;
extern int callwheelsize, callwheelbits, callwheelmask;
extern callout_tailq *callwheel;
extern int softticks;
extern int ticks;
// Guards the wheel, the pool and the tick counts (spin, recursive).
extern mtx callout_lock;

inline bool callout_active(const callout *c)
{
    return (c->c_flags & CALLOUT_ACTIVE) != 0;
}
inline bool callout_pending(const callout *c)
{
    return (c->c_flags & CALLOUT_PENDING) != 0;
}
inline void callout_deactivate(callout *c)
{
    c->c_flags &= ~CALLOUT_ACTIVE;
}

// Carves the pool and the wheel out of memory at mem (sized from ncallout); returns the end.
uintptr_t kern_timeout_callwheel_alloc(uintptr_t mem);
void kern_timeout_callwheel_init();

void callout_init(callout *c, int mpsafe);
void callout_init_mtx(callout *c, mtx *m, int flags);
int callout_reset(callout *c, int n, void (*func)(void *), void *arg);
int _callout_stop_safe(callout *c, int safe);
inline int callout_stop(callout *c)
{
    return _callout_stop_safe(c, 0);
}
inline int callout_drain(callout *c)
{
    return _callout_stop_safe(c, 1);
}
void callout_handle_init(callout_handle *h);
callout_handle timeout(void (*func)(void *), void *arg, int n);
void untimeout(void (*func)(void *), void *arg, callout_handle h);

// The clock software interrupt's function: runs the callouts of every tick up to `ticks`.
void softclock(void *dummy);

// Ticks for an interval, at least the interval.
int tvtohz(const timeval *tv);

} // namespace torva
