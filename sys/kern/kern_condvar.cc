// Condition variables over sleep queues: the variable's address is the wait channel.
#include "sys/sys/condvar.h"

#include "sys/sys/config_intrhook.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sleepqueue.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

enum class wait_kind { plain, sig, timed, timed_sig };

int cv_wait_common(cv *c, mtx *m, wait_kind kind, int timo)
{
    if (cold != 0 || panicstr != nullptr) {
        // Interrupts may not be running yet, or a panic is under way: return at once.
        return 0;
    }
    bool sig = kind == wait_kind::sig || kind == wait_kind::timed_sig;
    sleepq_lock(c);
    c->cv_waiters++;
    int giant = drop_giant();
    mtx_unlock(m);
    sleepq_add_queue(c, m, c->cv_description, SLEEPQ_CONDVAR | (sig ? SLEEPQ_INTERRUPTIBLE : 0), 0);
    int rval = 0;
    switch (kind) {
    case wait_kind::plain:
        sleepq_wait(c);
        break;
    case wait_kind::sig:
        rval = sleepq_wait_sig(c);
        break;
    case wait_kind::timed:
        sleepq_set_timeout(c, timo);
        rval = sleepq_timedwait(c);
        break;
    case wait_kind::timed_sig:
        sleepq_set_timeout(c, timo);
        rval = sleepq_timedwait_sig(c);
        break;
    }
    pickup_giant(giant);
    mtx_lock(m);
    return rval;
}

} // namespace

void cv_init(cv *c, const char *desc)
{
    c->cv_description = desc;
    c->cv_waiters = 0;
}

void cv_destroy(cv *) {}

void cv_wait(cv *c, mtx *m)
{
    cv_wait_common(c, m, wait_kind::plain, 0);
}

int cv_wait_sig(cv *c, mtx *m)
{
    return cv_wait_common(c, m, wait_kind::sig, 0);
}

int cv_timedwait(cv *c, mtx *m, int timo)
{
    return cv_wait_common(c, m, wait_kind::timed, timo);
}

int cv_timedwait_sig(cv *c, mtx *m, int timo)
{
    return cv_wait_common(c, m, wait_kind::timed_sig, timo);
}

void cv_signal(cv *c)
{
    sleepq_lock(c);
    if (c->cv_waiters > 0) {
        c->cv_waiters--;
        sleepq_signal(c, SLEEPQ_CONDVAR, -1);
    } else {
        sleepq_release(c);
    }
}

void cv_broadcastpri(cv *c, int pri)
{
    sleepq_lock(c);
    if (c->cv_waiters > 0) {
        c->cv_waiters = 0;
        sleepq_broadcast(c, SLEEPQ_CONDVAR, pri);
    } else {
        sleepq_release(c);
    }
}

} // namespace torva
