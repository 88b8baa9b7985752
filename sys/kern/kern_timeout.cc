// The clock's tick count, the callout wheel and softclock.
#include "sys/kern/kern_timeout.h"

#include <atomic>

#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/callout.h"
#include "sys/sys/condvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/kern/subr_param.h"

namespace torva {

constinit int hz = 1000;

} // namespace torva

// ---- The callout wheel ----

namespace torva {

constinit int ticks = 0;
constinit int softticks = 0;
constinit int callwheelsize = 0;
constinit int callwheelbits = 0;
constinit int callwheelmask = 0;
constinit callout_tailq *callwheel = nullptr;
constinit mtx callout_lock{};

int ticks_get()
{
    return std::atomic_ref<int>(ticks).load(std::memory_order_relaxed);
}

namespace {

constinit callout *callout_pool = nullptr;
constinit callout *callfree = nullptr;
constinit mtx callout_wait_lock{};
constinit cv callout_wait{};
constinit callout *curr_callout = nullptr;
constinit bool curr_cancelled = false;
constinit callout *nextsoftcheck = nullptr;
constinit bool wakeup_needed = false;
constinit int wakeup_ctr = 0;
constinit int wakeup_done_ctr = 0;
constinit int avg_depth = 0, avg_mpcalls = 0, avg_mtxcalls = 0, avg_gcalls = 0;

constexpr int MAX_SOFTCLOCK_STEPS = 100;

void bucket_append(callout_tailq *b, callout *c)
{
    c->c_next = nullptr;
    c->c_prev = b->last;
    if (b->last != nullptr) {
        b->last->c_next = c;
    } else {
        b->first = c;
    }
    b->last = c;
}

void bucket_remove(callout_tailq *b, callout *c)
{
    if (c->c_prev != nullptr) {
        c->c_prev->c_next = c->c_next;
    } else {
        b->first = c->c_next;
    }
    if (c->c_next != nullptr) {
        c->c_next->c_prev = c->c_prev;
    } else {
        b->last = c->c_prev;
    }
    c->c_next = c->c_prev = nullptr;
}

callout_tailq *bucket_of(int t)
{
    return &callwheel[t & callwheelmask];
}

// Takes c off the wheel (callout_lock held), stepping softclock's resume point past it.
void wheel_unlink(callout *c)
{
    if (nextsoftcheck == c) {
        nextsoftcheck = c->c_next;
    }
    bucket_remove(bucket_of(c->c_time), c);
}

void pool_free(callout *c)
{
    c->c_func = nullptr;
    c->c_next = callfree;
    callfree = c;
}

} // namespace

uintptr_t kern_timeout_callwheel_alloc(uintptr_t mem)
{
    callwheelsize = 1;
    callwheelbits = 0;
    while (callwheelsize < ncallout) {
        callwheelsize <<= 1;
        callwheelbits++;
    }
    callwheelmask = callwheelsize - 1;
    mem = (mem + alignof(callout) - 1) & ~uintptr_t{alignof(callout) - 1};
    callout_pool = reinterpret_cast<callout *>(mem);
    mem += sizeof(callout) * static_cast<size_t>(ncallout);
    callwheel = reinterpret_cast<callout_tailq *>(mem);
    mem += sizeof(callout_tailq) * static_cast<size_t>(callwheelsize);
    return mem;
}

void kern_timeout_callwheel_init()
{
    callfree = nullptr;
    for (int i = 0; i < ncallout; i++) {
        callout *c = &callout_pool[i];
        callout_init(c, 0);
        c->c_flags = CALLOUT_LOCAL_ALLOC;
        c->c_next = callfree;
        callfree = c;
    }
    for (int i = 0; i < callwheelsize; i++) {
        callwheel[i] = {nullptr, nullptr};
    }
    mtx_init(&callout_lock, "callout", nullptr, MTX_SPIN | MTX_RECURSE);
    mtx_init(&callout_wait_lock, "callout_wait_lock", nullptr, MTX_DEF);
    cv_init(&callout_wait, "callout_wait");
}

void callout_init(callout *c, int mpsafe)
{
    *c = callout{};
    if (mpsafe != 0) {
        c->c_mtx = nullptr;
        c->c_flags = CALLOUT_RETURNUNLOCKED;
    } else {
        c->c_mtx = &Giant;
    }
}

void callout_init_mtx(callout *c, mtx *m, int flags)
{
    *c = callout{};
    c->c_mtx = m;
    c->c_flags = flags & CALLOUT_RETURNUNLOCKED;
}

int callout_reset(callout *c, int n, void (*func)(void *), void *arg)
{
    int cancelled = 0;
    mtx_lock_spin(&callout_lock);
    if (c == curr_callout && c->c_mtx != nullptr && !curr_cancelled) {
        curr_cancelled = true;
        cancelled = 1;
        if (wakeup_needed) {
            mtx_unlock_spin(&callout_lock);
            return cancelled;
        }
    }
    if ((c->c_flags & CALLOUT_PENDING) != 0) {
        wheel_unlink(c);
        cancelled = 1;
    }
    if (n < 1) {
        n = 1;
    }
    c->c_arg = arg;
    c->c_func = func;
    c->c_flags |= CALLOUT_ACTIVE | CALLOUT_PENDING;
    c->c_time = ticks + n;
    bucket_append(bucket_of(c->c_time), c);
    mtx_unlock_spin(&callout_lock);
    return cancelled;
}

int _callout_stop_safe(callout *c, int safe)
{
    bool owned = safe == 0 && c->c_mtx != nullptr && mtx_owned(c->c_mtx);
    mtx_lock_spin(&callout_lock);
    if ((c->c_flags & CALLOUT_PENDING) == 0) {
        c->c_flags &= ~CALLOUT_ACTIVE;
        if (c != curr_callout) {
            mtx_unlock_spin(&callout_lock);
            return 0;
        }
        if (safe != 0) {
            wakeup_needed = true;
            int cookie = wakeup_ctr++;
            mtx_unlock_spin(&callout_lock);
            mtx_lock(&callout_wait_lock);
            // The counters wrap: compare by difference.
            while (wakeup_done_ctr - cookie <= 0) {
                cv_wait(&callout_wait, &callout_wait_lock);
            }
            mtx_unlock(&callout_wait_lock);
            return 0;
        }
        if (owned && !curr_cancelled) {
            curr_cancelled = true;
            mtx_unlock_spin(&callout_lock);
            return 1;
        }
        mtx_unlock_spin(&callout_lock);
        return 0;
    }
    c->c_flags &= ~(CALLOUT_ACTIVE | CALLOUT_PENDING);
    wheel_unlink(c);
    if ((c->c_flags & CALLOUT_LOCAL_ALLOC) != 0) {
        pool_free(c);
    }
    mtx_unlock_spin(&callout_lock);
    return 1;
}

void callout_handle_init(callout_handle *h)
{
    h->callout = nullptr;
}

callout_handle timeout(void (*func)(void *), void *arg, int n)
{
    mtx_lock_spin(&callout_lock);
    callout *c = callfree;
    if (c == nullptr) {
        panic("timeout table full");
    }
    callfree = c->c_next;
    c->c_next = nullptr;
    callout_reset(c, n, func, arg);
    mtx_unlock_spin(&callout_lock);
    return callout_handle{c};
}

void untimeout(void (*func)(void *), void *arg, callout_handle h)
{
    if (h.callout == nullptr) {
        return;
    }
    mtx_lock_spin(&callout_lock);
    if (h.callout->c_func == func && h.callout->c_arg == arg) {
        callout_stop(h.callout);
    }
    mtx_unlock_spin(&callout_lock);
}

void softclock(void *)
{
    int depth = 0, mpcalls = 0, mtxcalls = 0, gcalls = 0;
    int steps = 0;
    mtx_lock_spin(&callout_lock);
    while (softticks != ticks) {
        softticks++;
        int curticks = softticks;
        callout *c = bucket_of(curticks)->first;
        while (c != nullptr) {
            depth++;
            if (c->c_time != curticks) {
                c = c->c_next;
                if (++steps >= MAX_SOFTCLOCK_STEPS) {
                    nextsoftcheck = c;
                    mtx_unlock_spin(&callout_lock);
                    mtx_lock_spin(&callout_lock);
                    c = nextsoftcheck;
                    steps = 0;
                }
                continue;
            }
            nextsoftcheck = c->c_next;
            bucket_remove(bucket_of(curticks), c);
            void (*func)(void *) = c->c_func;
            void *arg = c->c_arg;
            mtx *m = c->c_mtx;
            int flags = c->c_flags;
            if ((c->c_flags & CALLOUT_LOCAL_ALLOC) != 0) {
                c->c_flags = CALLOUT_LOCAL_ALLOC;
            } else {
                c->c_flags &= ~CALLOUT_PENDING;
            }
            curr_callout = c;
            curr_cancelled = false;
            mtx_unlock_spin(&callout_lock);
            bool call = true;
            if (m != nullptr) {
                mtx_lock(m);
                mtx_lock_spin(&callout_lock);
                if (curr_cancelled) {
                    call = false;
                } else {
                    curr_cancelled = true;
                }
                mtx_unlock_spin(&callout_lock);
                if (!call) {
                    mtx_unlock(m);
                } else if (m == &Giant) {
                    gcalls++;
                } else {
                    mtxcalls++;
                }
            } else {
                mpcalls++;
            }
            if (call) {
                func(arg);
                if ((flags & CALLOUT_RETURNUNLOCKED) == 0 && m != nullptr) {
                    mtx_unlock(m);
                }
            }
            mtx_lock_spin(&callout_lock);
            if ((c->c_flags & CALLOUT_LOCAL_ALLOC) != 0 &&
                (c->c_flags & (CALLOUT_ACTIVE | CALLOUT_PENDING)) == 0) {
                pool_free(c);
            }
            curr_callout = nullptr;
            if (wakeup_needed) {
                int cookie = wakeup_ctr;
                mtx_unlock_spin(&callout_lock);
                mtx_lock(&callout_wait_lock);
                cv_broadcastpri(&callout_wait, 0);
                wakeup_done_ctr = cookie;
                mtx_unlock(&callout_wait_lock);
                mtx_lock_spin(&callout_lock);
                wakeup_needed = false;
            }
            steps = 0;
            c = nextsoftcheck;
        }
    }
    avg_depth += (depth * 1000 - avg_depth) >> 8;
    avg_mpcalls += (mpcalls * 1000 - avg_mpcalls) >> 8;
    avg_mtxcalls += (mtxcalls * 1000 - avg_mtxcalls) >> 8;
    avg_gcalls += (gcalls * 1000 - avg_gcalls) >> 8;
    nextsoftcheck = nullptr;
    mtx_unlock_spin(&callout_lock);
}

int tvtohz(const timeval *tv)
{
    int64_t sec = tv->tv_sec;
    int64_t usec = tv->tv_usec;
    if (usec < 0) {
        sec -= 1;
        usec += 1000000;
    }
    int64_t t;
    if (sec < 0) {
        return 1;
    }
    if (sec <= 2147) {
        t = (sec * 1000000 + usec + tick - 1) / tick + 1;
    } else if (sec > 0x7FFFFFFF / hz) {
        t = 0x7FFFFFFF;
    } else {
        t = sec * hz + (usec + tick - 1) / tick + 1;
    }
    if (t < 0 || t > 0x7FFFFFFF) {
        t = 0x7FFFFFFF;
    }
    return static_cast<int>(t);
}

SYSCTL_INT(_debug, OID_AUTO, to_avg_depth, CTLFLAG_RD, &avg_depth, 0,
           "Average number of items examined per softclock call. Units = 1/1000");
SYSCTL_INT(_debug, OID_AUTO, to_avg_mpcalls, CTLFLAG_RD, &avg_mpcalls, 0,
           "Average number of MP callouts made per softclock call. Units = 1/1000");
SYSCTL_INT(_debug, OID_AUTO, to_avg_mtxcalls, CTLFLAG_RD, &avg_mtxcalls, 0,
           "Average number of mtx callouts made per softclock call. Units = 1/1000");
SYSCTL_INT(_debug, OID_AUTO, to_avg_gcalls, CTLFLAG_RD, &avg_gcalls, 0,
           "Average number of Giant callouts made per softclock call. Units = 1/1000");

} // namespace torva
