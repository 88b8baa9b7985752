// The time system calls, the shared timeval arithmetic, the interval timers and the two rate
// limiters.
#include "sys/kern/kern_time.h"

#include "sys/kern/subr_param.h"
#include "sys/mips/mips/tick.h"
#include "sys/security/mac/mac_framework.h"
#include "sys/sys/callout.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"
#include "sys/sys/timetc.h"
#include "sys/sys/ucred.h"
#include "sys/vm/vm_glue.h"

namespace torva {

constinit int32_t tz_minuteswest = 0;
constinit int32_t tz_dsttime = 0;
constinit lease_updatetime_fn lease_updatetime = no_lease_updatetime;
constinit timeval laststep = {0, 0};
constinit timeval maxtime = {0, 0};

namespace {

// The sleep channel of nanosleep: nothing wakes it, sleepers leave by time-out or signal.
constinit int nanowait = 0;

constexpr int PWAIT = 92;
constexpr int MAX_ITIMER_SEC = 100000000;

void timespecadd(timespec *a, const timespec *b)
{
    a->tv_sec += b->tv_sec;
    a->tv_nsec += b->tv_nsec;
    if (a->tv_nsec >= 1000000000) {
        a->tv_sec++;
        a->tv_nsec -= 1000000000;
    }
}

void timespecsub(timespec *a, const timespec *b)
{
    a->tv_sec -= b->tv_sec;
    a->tv_nsec -= b->tv_nsec;
    if (a->tv_nsec < 0) {
        a->tv_sec--;
        a->tv_nsec += 1000000000;
    }
}

bool timespec_ge(const timespec *a, const timespec *b)
{
    return a->tv_sec == b->tv_sec ? a->tv_nsec >= b->tv_nsec : a->tv_sec > b->tv_sec;
}

void timespec_to_timeval(timeval *tv, const timespec *ts)
{
    tv->tv_sec = ts->tv_sec;
    tv->tv_usec = ts->tv_nsec / 1000;
}

// The real timer's value as time remaining: zero once its uptime has passed.
void realtimer_remaining(itimerval *itv)
{
    if (!timevalisset(&itv->it_value)) {
        return;
    }
    timeval now;
    getmicrouptime(&now);
    if (timevallt(&itv->it_value, &now)) {
        timevalclear(&itv->it_value);
    } else {
        timevalsub(&itv->it_value, &now);
    }
}

timeval from_rec(const timeval_rec &r)
{
    return timeval{static_cast<int32_t>(uint32_t{r.tv_sec}), static_cast<int32_t>(uint32_t{r.tv_usec})};
}

timeval_rec to_rec(const timeval &tv)
{
    timeval_rec r;
    r.tv_sec = static_cast<uint32_t>(tv.tv_sec);
    r.tv_usec = static_cast<uint32_t>(tv.tv_usec);
    return r;
}

itimerval_rec to_rec(const itimerval &itv)
{
    return itimerval_rec{to_rec(itv.it_interval), to_rec(itv.it_value)};
}

timespec from_rec(const timespec_rec &r)
{
    return timespec{static_cast<int32_t>(uint32_t{r.tv_sec}), static_cast<int32_t>(uint32_t{r.tv_nsec})};
}

timespec_rec to_rec(const timespec &ts)
{
    timespec_rec r;
    r.tv_sec = static_cast<uint32_t>(ts.tv_sec);
    r.tv_nsec = static_cast<uint32_t>(ts.tv_nsec);
    return r;
}

} // namespace

void no_lease_updatetime(int) {}

// ---- timeval arithmetic ----

void timevalfix(timeval *tv)
{
    if (tv->tv_usec < 0) {
        tv->tv_sec--;
        tv->tv_usec += 1000000;
    }
    if (tv->tv_usec >= 1000000) {
        tv->tv_sec++;
        tv->tv_usec -= 1000000;
    }
}

void timevaladd(timeval *a, const timeval *b)
{
    a->tv_sec += b->tv_sec;
    a->tv_usec += b->tv_usec;
    timevalfix(a);
}

void timevalsub(timeval *a, const timeval *b)
{
    a->tv_sec -= b->tv_sec;
    a->tv_usec -= b->tv_usec;
    timevalfix(a);
}

void timevaladd64(timeval64 *a, const timeval64 *b)
{
    // The low 32 bits of each field, added with the target's 32-bit wrap.
    auto low = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
    auto add = [](int32_t x, int32_t y) {
        return static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(y));
    };
    timeval tv{add(low(a->tv_sec), low(b->tv_sec)), add(low(a->tv_usec), low(b->tv_usec))};
    timevalfix(&tv);
    a->tv_sec = tv.tv_sec;
    a->tv_usec = tv.tv_usec;
}

int itimerfix(timeval *tv)
{
    if (static_cast<uint32_t>(tv->tv_sec) > MAX_ITIMER_SEC || tv->tv_usec < 0 ||
        tv->tv_usec >= 1000000) {
        return EINVAL;
    }
    if (tv->tv_sec == 0 && tv->tv_usec != 0 && tv->tv_usec < tick) {
        tv->tv_usec = tick;
    }
    return 0;
}

int itimerdecr(itimerval *itp, int usec)
{
    if (itp->it_value.tv_usec < usec) {
        if (itp->it_value.tv_sec == 0) {
            // Expired, with the overshoot carried into the reload.
            usec -= itp->it_value.tv_usec;
            goto expire;
        }
        itp->it_value.tv_usec += 1000000;
        itp->it_value.tv_sec--;
    }
    itp->it_value.tv_usec -= usec;
    usec = 0;
    if (timevalisset(&itp->it_value)) {
        return 1;
    }
expire:
    if (timevalisset(&itp->it_interval)) {
        itp->it_value = itp->it_interval;
        itp->it_value.tv_usec -= usec;
        if (itp->it_value.tv_usec < 0) {
            itp->it_value.tv_usec += 1000000;
            itp->it_value.tv_sec--;
        }
    } else {
        itp->it_value.tv_usec = 0;
    }
    return 0;
}

// ---- rate limiters ----

int ratecheck(timeval *lasttime, const timeval *mininterval)
{
    timeval now;
    getmicrouptime(&now);
    timeval delta = now;
    timevalsub(&delta, lasttime);
    if (!timevallt(&delta, mininterval) || !timevalisset(lasttime)) {
        *lasttime = now;
        return 1;
    }
    return 0;
}

int ppsratecheck(timeval *lasttime, int *curpps, int maxpps)
{
    int now = ticks;
    if (lasttime->tv_sec == 0 ||
        static_cast<uint32_t>(now) - static_cast<uint32_t>(lasttime->tv_sec) >=
            static_cast<uint32_t>(hz)) {
        lasttime->tv_sec = now;
        *curpps = 1;
        return maxpps != 0 ? 1 : 0;
    }
    (*curpps)++;
    return maxpps < 0 || *curpps < maxpps ? 1 : 0;
}

// ---- interval timers ----

int kern_getitimer(thread *td, uint32_t which, itimerval *aitv)
{
    proc *p = td->td_proc;
    if (which > ITIMER_PROF_ID) {
        return EINVAL;
    }
    if (which == ITIMER_REAL_ID) {
        PROC_LOCK(p);
        *aitv = p->p_realtimer;
        PROC_UNLOCK(p);
        realtimer_remaining(aitv);
    } else {
        mtx_lock_spin(&sched_lock);
        *aitv = p->p_stats.p_timer[which];
        mtx_unlock_spin(&sched_lock);
    }
    return 0;
}

int kern_setitimer(thread *td, uint32_t which, itimerval *aitv, itimerval *oitv)
{
    proc *p = td->td_proc;
    if (aitv == nullptr) {
        return kern_getitimer(td, which, oitv);
    }
    if (which > ITIMER_PROF_ID) {
        return EINVAL;
    }
    if (itimerfix(&aitv->it_value) != 0) {
        return EINVAL;
    }
    if (!timevalisset(&aitv->it_value)) {
        timevalclear(&aitv->it_interval);
    } else if (itimerfix(&aitv->it_interval) != 0) {
        return EINVAL;
    }
    if (which == ITIMER_REAL_ID) {
        PROC_LOCK(p);
        if (timevalisset(&p->p_realtimer.it_value)) {
            callout_stop(&p->p_itcallout);
        }
        timeval now;
        getmicrouptime(&now);
        if (timevalisset(&aitv->it_value)) {
            callout_reset(&p->p_itcallout, tvtohz(&aitv->it_value), realitexpire, p);
            timevaladd(&aitv->it_value, &now);
        }
        *oitv = p->p_realtimer;
        p->p_realtimer = *aitv;
        PROC_UNLOCK(p);
        realtimer_remaining(oitv);
    } else {
        mtx_lock_spin(&sched_lock);
        *oitv = p->p_stats.p_timer[which];
        p->p_stats.p_timer[which] = *aitv;
        mtx_unlock_spin(&sched_lock);
    }
    return 0;
}

void realitexpire(void *arg)
{
    auto *p = static_cast<proc *>(arg);
    PROC_LOCK(p);
    psignal(p, SIGALRM);
    if (!timevalisset(&p->p_realtimer.it_interval)) {
        timevalclear(&p->p_realtimer.it_value);
        if ((p->p_flag & P_WEXIT) != 0) {
            wakeup(&p->p_itcallout);
        }
        PROC_UNLOCK(p);
        return;
    }
    // Periods missed while the handler ran late are skipped, not delivered.
    timeval now;
    for (;;) {
        timevaladd(&p->p_realtimer.it_value, &p->p_realtimer.it_interval);
        getmicrouptime(&now);
        if (timevallt(&now, &p->p_realtimer.it_value)) {
            break;
        }
    }
    timeval left = p->p_realtimer.it_value;
    timevalsub(&left, &now);
    // tvtohz counts the partly spent current tick as a whole one.
    callout_reset(&p->p_itcallout, tvtohz(&left) - 1, realitexpire, p);
    PROC_UNLOCK(p);
}

// ---- the wall clock ----

int settime(thread *td, timeval *tv)
{
    timeval now;
    microtime(&now);
    timeval delta = *tv;
    timevalsub(&delta, &now);
    if (securelevel_gt(td->td_ucred, 1) != 0) {
        if (delta.tv_sec >= 0) {
            // At most one forward step a second, of at most a second.
            if (now.tv_sec == laststep.tv_sec) {
                return EPERM;
            }
            if (delta.tv_sec > 1) {
                tv->tv_sec = now.tv_sec + 1;
                printf("Time adjustment clamped to +1 second\n");
            }
            laststep = *tv;
        } else {
            // Never back by more than a second below the latest time seen.
            if (now.tv_sec > maxtime.tv_sec) {
                maxtime = now;
            }
            timeval back = *tv;
            timevalsub(&back, &maxtime);
            if (back.tv_sec < -1) {
                tv->tv_sec = maxtime.tv_sec - 1;
                printf("Time adjustment clamped to -1 second\n");
            }
        }
    }
    timespec ts{tv->tv_sec, tv->tv_usec * 1000};
    mtx_lock(&Giant);
    tc_setclock(&ts);
    lease_updatetime(delta.tv_sec);
    resettodr();
    mtx_unlock(&Giant);
    return 0;
}

int kern_settimeofday(thread *td, const timeval *tv, const timezone *tzp)
{
    int error = mac_check_system_settime(td->td_ucred);
    if (error != 0) {
        return error;
    }
    error = suser(td);
    if (error != 0) {
        return error;
    }
    if (tv != nullptr) {
        if (tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
            return EINVAL;
        }
        timeval t = *tv;
        error = settime(td, &t);
    }
    if (tzp != nullptr && error == 0) {
        tz_minuteswest = tzp->tz_minuteswest;
        tz_dsttime = tzp->tz_dsttime;
    }
    return error;
}

int kern_clock_settime(thread *td, int32_t clock_id, const timespec *ats)
{
    int error = mac_check_system_settime(td->td_ucred);
    if (error != 0) {
        return error;
    }
    error = suser(td);
    if (error != 0) {
        return error;
    }
    if (clock_id != CLOCKID_REALTIME || ats->tv_sec < 0 || ats->tv_nsec < 0 ||
        ats->tv_nsec >= 1000000000) {
        return EINVAL;
    }
    timeval atv;
    timespec_to_timeval(&atv, ats);
    return settime(td, &atv);
}

int kern_clock_gettime(thread *td, int32_t clock_id, timespec *ats)
{
    proc *p = td->td_proc;
    timeval user, sys;
    switch (clock_id) {
    case CLOCKID_REALTIME:
        nanotime(ats);
        return 0;
    case CLOCKID_VIRTUAL:
        PROC_LOCK(p);
        calcru(p, &user, &sys);
        PROC_UNLOCK(p);
        *ats = timespec{user.tv_sec, user.tv_usec * 1000};
        return 0;
    case CLOCKID_PROF:
        PROC_LOCK(p);
        calcru(p, &user, &sys);
        PROC_UNLOCK(p);
        timevaladd(&user, &sys);
        *ats = timespec{user.tv_sec, user.tv_usec * 1000};
        return 0;
    case CLOCKID_MONOTONIC:
        nanouptime(ats);
        return 0;
    default:
        return EINVAL;
    }
}

int kern_clock_getres(thread *, int32_t clock_id, timespec *ts)
{
    ts->tv_sec = 0;
    switch (clock_id) {
    case CLOCKID_REALTIME:
    case CLOCKID_MONOTONIC:
        ts->tv_nsec = static_cast<int32_t>(1000000000ull / tc_getfrequency() + 1);
        return 0;
    case CLOCKID_VIRTUAL:
    case CLOCKID_PROF:
        ts->tv_nsec = (1000000000 + hz - 1) / hz;
        return 0;
    default:
        return EINVAL;
    }
}

int kern_nanosleep(thread *, const timespec *rqt, timespec *rmt)
{
    if (static_cast<uint32_t>(rqt->tv_nsec) >= 1000000000) {
        return EINVAL;
    }
    if (rqt->tv_sec < 0 || (rqt->tv_sec == 0 && rqt->tv_nsec == 0)) {
        return 0;
    }
    timespec end, now;
    getnanouptime(&end);
    timespecadd(&end, rqt);
    timeval wait;
    timespec_to_timeval(&wait, rqt);
    int error;
    for (;;) {
        error = msleep(&nanowait, nullptr, PWAIT | PCATCH, "nanslp", tvtohz(&wait));
        getnanouptime(&now);
        if (error != EWOULDBLOCK) {
            break;
        }
        if (timespec_ge(&now, &end)) {
            return 0;
        }
        timespec left = end;
        timespecsub(&left, &now);
        timespec_to_timeval(&wait, &left);
    }
    // An interrupted sleep is never restarted.
    if (error == ERESTART) {
        error = EINTR;
    }
    if (rmt != nullptr) {
        timespec left = end;
        timespecsub(&left, &now);
        if (left.tv_sec < 0) {
            left = timespec{0, 0};
        }
        *rmt = left;
    }
    return error;
}

// ---- the system calls ----

int getitimer(thread *td, const getitimer_args *uap)
{
    itimerval aitv;
    int error = kern_getitimer(td, uap->which, &aitv);
    if (error != 0) {
        return error;
    }
    itimerval_rec r = to_rec(aitv);
    return copyout(&r, uap->itv, sizeof(r));
}

int setitimer(thread *td, const setitimer_args *uap)
{
    if (uap->itv == nullptr) {
        getitimer_args g{uap->which, uap->oitv};
        return getitimer(td, &g);
    }
    itimerval_rec r;
    int error = copyin(uap->itv, &r, sizeof(r));
    if (error != 0) {
        return error;
    }
    itimerval aitv{from_rec(r.it_interval), from_rec(r.it_value)};
    itimerval oitv;
    error = kern_setitimer(td, uap->which, &aitv, &oitv);
    if (error != 0 || uap->oitv == nullptr) {
        return error;
    }
    itimerval_rec o = to_rec(oitv);
    return copyout(&o, uap->oitv, sizeof(o));
}

int gettimeofday(thread *, const gettimeofday_args *uap)
{
    int error = 0;
    if (uap->tp != nullptr) {
        timeval atv;
        microtime(&atv);
        timeval_rec r = to_rec(atv);
        error = copyout(&r, uap->tp, sizeof(r));
    }
    if (error == 0 && uap->tzp != nullptr) {
        timezone_rec z;
        z.tz_minuteswest = static_cast<uint32_t>(tz_minuteswest);
        z.tz_dsttime = static_cast<uint32_t>(tz_dsttime);
        error = copyout(&z, uap->tzp, sizeof(z));
    }
    return error;
}

int settimeofday(thread *td, const settimeofday_args *uap)
{
    timeval atv;
    timezone atz;
    timeval *tvp = nullptr;
    timezone *tzp = nullptr;
    if (uap->tv != nullptr) {
        timeval_rec r;
        int error = copyin(uap->tv, &r, sizeof(r));
        if (error != 0) {
            return error;
        }
        atv = from_rec(r);
        tvp = &atv;
    }
    if (uap->tzp != nullptr) {
        timezone_rec z;
        int error = copyin(uap->tzp, &z, sizeof(z));
        if (error != 0) {
            return error;
        }
        atz = timezone{static_cast<int32_t>(uint32_t{z.tz_minuteswest}),
                       static_cast<int32_t>(uint32_t{z.tz_dsttime})};
        tzp = &atz;
    }
    return kern_settimeofday(td, tvp, tzp);
}

int clock_gettime(thread *td, const clock_gettime_args *uap)
{
    timespec ats;
    int error = kern_clock_gettime(td, uap->clock_id, &ats);
    if (error != 0) {
        return error;
    }
    timespec_rec r = to_rec(ats);
    return copyout(&r, uap->tp, sizeof(r));
}

int clock_settime(thread *td, const clock_settime_args *uap)
{
    timespec_rec r;
    int error = copyin(uap->tp, &r, sizeof(r));
    if (error != 0) {
        return error;
    }
    timespec ats = from_rec(r);
    return kern_clock_settime(td, uap->clock_id, &ats);
}

int clock_getres(thread *td, const clock_getres_args *uap)
{
    if (uap->tp == nullptr) {
        return 0;
    }
    timespec ts;
    int error = kern_clock_getres(td, uap->clock_id, &ts);
    if (error != 0) {
        return error;
    }
    timespec_rec r = to_rec(ts);
    return copyout(&r, uap->tp, sizeof(r));
}

int nanosleep(thread *td, const nanosleep_args *uap)
{
    timespec_rec r;
    int error = copyin(uap->rqtp, &r, sizeof(r));
    if (error != 0) {
        return error;
    }
    if (uap->rmtp != nullptr && !useracc(uap->rmtp, sizeof(timespec_rec), VM_PROT_WRITE)) {
        return EFAULT;
    }
    timespec rqt = from_rec(r);
    timespec rmt;
    error = kern_nanosleep(td, &rqt, &rmt);
    if (error != 0 && uap->rmtp != nullptr) {
        timespec_rec o = to_rec(rmt);
        int error2 = copyout(&o, uap->rmtp, sizeof(o));
        if (error2 != 0) {
            error = error2;
        }
    }
    return error;
}

} // namespace torva
