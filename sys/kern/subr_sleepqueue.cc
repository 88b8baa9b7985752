// Sleep queues: the threads sleeping on each wait channel, in two blocked queues. A thread lends
// its own sleep queue to the channel while it sleeps; the first sleeper's serves the channel and
// the others wait on its free list. The chain lock of the channel is held from sleepq_lock across
// queueing and the decision to switch, so a wake-up in between is never lost.
#include "sys/sys/sleepqueue.h"

#include "sys/ddb/ddb.h"
#include "sys/kern/kern_timeout.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/vm/uma.h"

namespace torva {

int panic_on_delay = 0;

struct sleepqueue {
    thread *sq_blocked[2]; // the two FIFO queues of sleepers
    sleepqueue *sq_hash;   // next in the chain (or in a free list)
    sleepqueue *sq_free;   // the queues lent by the other sleepers
    const void *sq_wchan;  // the channel it serves
};

namespace {

struct sleepqueue_chain {
    sleepqueue *sc_queues;
    mtx sc_lock;
};

constinit sleepqueue_chain sleepq_chains[SC_TABLESIZE]{};
constinit uma_zone *sleepq_zone = nullptr;

sleepqueue_chain *sc_lookup(const void *wchan)
{
    return &sleepq_chains[(reinterpret_cast<uintptr_t>(wchan) >> 8) & (SC_TABLESIZE - 1)];
}

void blocked_append(sleepqueue *sq, int queue, thread *td)
{
    thread **pp = &sq->sq_blocked[queue];
    while (*pp != nullptr) {
        pp = &(*pp)->td_slpq_next;
    }
    td->td_slpq_next = nullptr;
    *pp = td;
}

void blocked_remove(sleepqueue *sq, int queue, thread *td)
{
    for (thread **pp = &sq->sq_blocked[queue]; *pp != nullptr; pp = &(*pp)->td_slpq_next) {
        if (*pp == td) {
            *pp = td->td_slpq_next;
            td->td_slpq_next = nullptr;
            return;
        }
    }
}

void sleep_delay_printf(thread *td)
{
    char buf[256];
    snprintf(buf, sizeof(buf),
             "TORVA-late wakeup thread=%psleep_time=0x%x timeout=0x%x  delay_tolerance=0x%x "
             "currtime0x%x",
             static_cast<void *>(td), td->td_slptick, td->td_slptimo,
             td->td_proc->p_sleep_delay_tol, ticks_get());
    printf("%s", buf);
    if (panic_on_delay != 0) {
        panic("%s", buf);
    }
}

// Wakes one sleeper (chain and sched_lock held).
void sleepq_resume_thread(sleepqueue *sq, thread *td, int pri)
{
    blocked_remove(sq, td->td_sqqueue, td);
    if (sq->sq_free != nullptr) {
        td->td_sleepqueue = sq->sq_free;
        sq->sq_free = sq->sq_free->sq_hash;
        td->td_sleepqueue->sq_hash = nullptr;
    } else {
        sleepqueue_chain *sc = sc_lookup(sq->sq_wchan);
        for (sleepqueue **pp = &sc->sc_queues; *pp != nullptr; pp = &(*pp)->sq_hash) {
            if (*pp == sq) {
                *pp = sq->sq_hash;
                break;
            }
        }
        sq->sq_hash = nullptr;
        sq->sq_wchan = nullptr;
        td->td_sleepqueue = sq;
    }
    int tol = td->td_proc->p_sleep_delay_tol;
    if (tol != 0 && td->td_slptimo != 0 &&
        int64_t{td->td_slptimo} + tol < ticks_since(td->td_slptick, ticks_get())) {
        sleep_delay_printf(td);
    }
    td->td_wmesg = nullptr;
    td->td_wchan = nullptr;
    td->td_flags &= ~TDF_SINTR;
    td->td_inhibitors &= ~TDI_SLEEPING;
    if (td->td_state == TDS_INHIBITED && td->td_inhibitors == 0) {
        td->td_state = TDS_CAN_RUN;
    }
    if (pri != -1 && td->td_priority > pri) {
        sched_prio(td, pri);
    }
    setrunnable(td);
}

// Switches away to sleep (chain and sched_lock held); returns with sched_lock held.
void sleepq_switch(const void *wchan)
{
    thread *td = curthread;
    sleepqueue_chain *sc = sc_lookup(wchan);
    if (td->td_sleepqueue != nullptr) {
        // Woken between queueing and switching.
        mtx_unlock_spin(&sc->sc_lock);
        return;
    }
    mtx_unlock_spin(&sc->sc_lock);
    sched_sleep(td);
    td->td_slptick = ticks_get();
    td->td_state = TDS_INHIBITED;
    td->td_inhibitors |= TDI_SLEEPING;
    mi_switch(SW_VOL, nullptr);
}

int sleepq_check_timeout()
{
    thread *td = curthread;
    if ((td->td_flags & TDF_TIMEOUT) != 0) {
        td->td_flags &= ~TDF_TIMEOUT;
        return EWOULDBLOCK;
    }
    if ((td->td_flags & TDF_TIMOFAIL) != 0) {
        td->td_flags &= ~TDF_TIMOFAIL;
        return 0;
    }
    if (callout_stop(&td->td_slpcallout) == 0) {
        // The time-out runs on another CPU: wait for it to resume us.
        td->td_flags |= TDF_TIMEOUT;
        td->td_slptick = ticks_get();
        td->td_state = TDS_INHIBITED;
        td->td_inhibitors |= TDI_SLEEPING;
        mi_switch(SW_INVOL, nullptr);
    }
    return 0;
}

int sleepq_check_signals()
{
    thread *td = curthread;
    td->td_flags &= ~TDF_SINTR;
    if ((td->td_flags & TDF_SLEEPABORT) != 0) {
        td->td_flags &= ~TDF_SLEEPABORT;
        return td->td_intrval;
    }
    if ((td->td_flags & TDF_INTERRUPT) != 0) {
        return td->td_intrval;
    }
    return 0;
}

// Before an interruptible sleep switches (chain locked on entry): a signal to act on, or a
// request to stop at a safe point, ends it at once. Returns with the chain and sched_lock held:
// 0 to go on sleeping, else EINTR or ERESTART with the thread taken off the queue.
int sleepq_catch_signals(const void *wchan)
{
    thread *td = curthread;
    proc *p = td->td_proc;
    sleepqueue_chain *sc = sc_lookup(wchan);
    mtx_unlock_spin(&sc->sc_lock);
    PROC_LOCK(p);
    sigacts *ps = p->p_sigacts;
    if (ps != nullptr) {
        mtx_lock(&ps->ps_mtx);
    }
    int ret = 0;
    int sig = cursig(td);
    if (sig == 0) {
        if (ps != nullptr) {
            mtx_unlock(&ps->ps_mtx);
        }
        ret = thread_suspend_check(1);
    } else {
        ret = ps != nullptr && SIGISMEMBER(ps->ps_sigintr, sig) ? EINTR : ERESTART;
        if (ps != nullptr) {
            mtx_unlock(&ps->ps_mtx);
        }
    }
    if (ret == 0) {
        mtx_lock_spin(&sc->sc_lock);
        mtx_lock_spin(&sched_lock);
        PROC_UNLOCK(p);
        if ((td->td_flags & TDF_INTERRUPT) == 0) {
            return 0;
        }
        ret = td->td_intrval;
        mtx_unlock_spin(&sched_lock);
    } else {
        PROC_UNLOCK(p);
        mtx_lock_spin(&sc->sc_lock);
    }
    mtx_lock_spin(&sched_lock);
    if (td->td_wchan == wchan) {
        sleepq_resume_thread(sleepq_lookup(wchan), td, -1);
    }
    return ret;
}

} // namespace

void init_sleepqueues()
{
    for (auto &sc : sleepq_chains) {
        sc.sc_queues = nullptr;
        mtx_init(&sc.sc_lock, "sleepq chain", nullptr, MTX_SPIN | MTX_NOWITNESS);
    }
    sleepq_zone =
        uma_zcreate("SLEEPQUEUE", sizeof(sleepqueue), nullptr, nullptr, nullptr, nullptr, 7, 0);
    thread0.td_sleepqueue = sleepq_alloc();
}

sleepqueue *sleepq_alloc()
{
    return static_cast<sleepqueue *>(uma_zalloc(sleepq_zone, M_WAITOK | M_ZERO));
}

void sleepq_free(sleepqueue *sq)
{
    uma_zfree(sleepq_zone, sq);
}

void sleepq_lock(const void *wchan)
{
    mtx_lock_spin(&sc_lookup(wchan)->sc_lock);
}

void sleepq_release(const void *wchan)
{
    mtx_unlock_spin(&sc_lookup(wchan)->sc_lock);
}

sleepqueue *sleepq_lookup(const void *wchan)
{
    for (sleepqueue *sq = sc_lookup(wchan)->sc_queues; sq != nullptr; sq = sq->sq_hash) {
        if (sq->sq_wchan == wchan) {
            return sq;
        }
    }
    return nullptr;
}

void sleepq_add_queue(const void *wchan, mtx *, const char *wmesg, int flags, int queue)
{
    thread *td = curthread;
    sleepqueue_chain *sc = sc_lookup(wchan);
    sleepqueue *sq = sleepq_lookup(wchan);
    sleepqueue *own = td->td_sleepqueue;
    if (sq == nullptr) {
        sq = own;
        sq->sq_blocked[0] = sq->sq_blocked[1] = nullptr;
        sq->sq_free = nullptr;
        sq->sq_wchan = wchan;
        sq->sq_hash = sc->sc_queues;
        sc->sc_queues = sq;
    } else {
        own->sq_hash = sq->sq_free;
        sq->sq_free = own;
    }
    blocked_append(sq, queue, td);
    td->td_sleepqueue = nullptr;
    mtx_lock_spin(&sched_lock);
    td->td_sqqueue = queue;
    td->td_wchan = wchan;
    td->td_wmesg = wmesg;
    if ((flags & SLEEPQ_INTERRUPTIBLE) != 0) {
        td->td_flags |= TDF_SINTR;
        td->td_flags &= ~TDF_SLEEPABORT;
    }
    mtx_unlock_spin(&sched_lock);
}

namespace {
void sleepq_timeout_callout(void *arg)
{
    sleepq_timeout(static_cast<thread *>(arg));
}
} // namespace

void sleepq_set_timeout(const void *, int timo)
{
    thread *td = curthread;
    callout_reset(&td->td_slpcallout, timo, sleepq_timeout_callout, td);
}

void sleepq_wait(const void *wchan)
{
    mtx_lock_spin(&sched_lock);
    sleepq_switch(wchan);
    mtx_unlock_spin(&sched_lock);
}

int sleepq_wait_sig(const void *wchan)
{
    int rcatch = sleepq_catch_signals(wchan);
    if (rcatch != 0) {
        sleepq_release(wchan);
    } else {
        sleepq_switch(wchan);
    }
    int rval = sleepq_check_signals();
    mtx_unlock_spin(&sched_lock);
    return rcatch != 0 ? rcatch : rval;
}

int sleepq_timedwait(const void *wchan)
{
    mtx_lock_spin(&sched_lock);
    sleepq_switch(wchan);
    int rval = sleepq_check_timeout();
    mtx_unlock_spin(&sched_lock);
    return rval;
}

int sleepq_timedwait_sig(const void *wchan)
{
    int rcatch = sleepq_catch_signals(wchan);
    if (rcatch != 0) {
        sleepq_release(wchan);
    } else {
        sleepq_switch(wchan);
    }
    int rvalt = sleepq_check_timeout();
    int rvals = sleepq_check_signals();
    mtx_unlock_spin(&sched_lock);
    if (rcatch != 0) {
        return rcatch;
    }
    return rvals != 0 ? rvals : rvalt;
}

void sleepq_signal_queue(const void *wchan, int, int pri, int queue)
{
    sleepqueue *sq = sleepq_lookup(wchan);
    if (sq == nullptr) {
        sleepq_release(wchan);
        return;
    }
    thread *best = nullptr;
    for (thread *td = sq->sq_blocked[queue]; td != nullptr; td = td->td_slpq_next) {
        if (best == nullptr || td->td_priority < best->td_priority) {
            best = td;
        }
    }
    if (best != nullptr) {
        mtx_lock_spin(&sched_lock);
        sleepq_resume_thread(sq, best, pri);
        mtx_unlock_spin(&sched_lock);
    }
    sleepq_release(wchan);
}

void sleepq_broadcast_queue(const void *wchan, int, int pri, int queue)
{
    sleepqueue *sq = sleepq_lookup(wchan);
    if (sq == nullptr) {
        sleepq_release(wchan);
        return;
    }
    mtx_lock_spin(&sched_lock);
    while (sq->sq_blocked[queue] != nullptr) {
        thread *td = sq->sq_blocked[queue];
        sleepqueue *serving = sq;
        sleepq_resume_thread(serving, td, pri);
        if (sq->sq_wchan != wchan) {
            // The last sleeper took the serving queue back.
            break;
        }
    }
    mtx_unlock_spin(&sched_lock);
    sleepq_release(wchan);
}

void sleepq_remove(thread *td, const void *wchan)
{
    sleepq_lock(wchan);
    sleepqueue *sq = sleepq_lookup(wchan);
    mtx_lock_spin(&sched_lock);
    if (sq != nullptr && (td->td_inhibitors & TDI_SLEEPING) != 0 && td->td_wchan == wchan) {
        sleepq_resume_thread(sq, td, -1);
    }
    mtx_unlock_spin(&sched_lock);
    sleepq_release(wchan);
}

void sleepq_abort(thread *td, int intrval)
{
    if ((td->td_flags & TDF_TIMEOUT) != 0) {
        return;
    }
    td->td_intrval = intrval;
    td->td_flags |= TDF_SLEEPABORT;
    const void *wchan = td->td_wchan;
    if (wchan == nullptr) {
        return;
    }
    mtx_unlock_spin(&sched_lock);
    sleepq_remove(td, wchan);
    mtx_lock_spin(&sched_lock);
}

void sleepq_timeout(thread *td)
{
    // "Still sleeps" means still on its sleep queue: a time-out that runs between the
    // thread's queueing and its switch must resume it too, or the thread would switch away
    // with nothing left to wake it.
    mtx_lock_spin(&sched_lock);
    if (td->td_wchan != nullptr) {
        const void *wchan = td->td_wchan;
        mtx_unlock_spin(&sched_lock);
        sleepq_lock(wchan);
        sleepqueue *sq = sleepq_lookup(wchan);
        mtx_lock_spin(&sched_lock);
        if (td->td_wchan == wchan && sq != nullptr) {
            td->td_flags |= TDF_TIMEOUT;
            sleepq_resume_thread(sq, td, -1);
            mtx_unlock_spin(&sched_lock);
            sleepq_release(wchan);
            return;
        }
        sleepq_release(wchan);
        // Fall through with sched_lock held: it no longer sleeps on wchan.
    }
    if ((td->td_flags & TDF_TIMEOUT) != 0) {
        // The thread waits for this time-out in its time-out check.
        td->td_flags &= ~TDF_TIMEOUT;
        td->td_inhibitors &= ~TDI_SLEEPING;
        if (td->td_inhibitors == 0) {
            td->td_state = TDS_CAN_RUN;
        }
        setrunnable(td);
    } else {
        td->td_flags |= TDF_TIMOFAIL;
    }
    mtx_unlock_spin(&sched_lock);
}

// ---- Settings through the sysctl tree ----

SYSCTL_INT(_kern, OID_AUTO, sched_panic_on_delay, CTLFLAG_RW, &panic_on_delay, 0,
           "TORVA - panic on sleep/rq delays");

// "show sleepq <address>": the sleep queue of a wait channel, or the queue at that address.
DB_SHOW_COMMAND(sleepq, db_show_sleepqueue)
{
    if (!have_addr) {
        return;
    }
    const void *wchan = reinterpret_cast<const void *>(addr);
    sleepqueue *found = nullptr;
    for (sleepqueue *sq = sc_lookup(wchan)->sc_queues; sq != nullptr; sq = sq->sq_hash) {
        if (sq->sq_wchan == wchan) {
            found = sq;
            break;
        }
    }
    for (int i = 0; found == nullptr && i < SC_TABLESIZE; i++) {
        for (sleepqueue *sq = sleepq_chains[i].sc_queues; sq != nullptr; sq = sq->sq_hash) {
            if (sq == wchan) {
                found = sq;
                break;
            }
        }
    }
    if (found == nullptr) {
        db_printf("Unable to locate a sleep queue via %p\n", wchan);
        return;
    }
    db_printf("Wait channel: %p\n", found->sq_wchan);
    db_printf("Blocked threads:\n");
    for (int i = 0; i < 2; i++) {
        db_printf("\nQueue[%d]:\n", i);
        if (found->sq_blocked[i] == nullptr) {
            db_printf("\tempty\n");
            continue;
        }
        for (thread *td = found->sq_blocked[i]; td != nullptr; td = td->td_slpq_next) {
            const proc *p = td->td_proc;
            db_printf("\t%p (tid %d, pid %d, \"%s\")\n", static_cast<void *>(td),
                      static_cast<int>(td->td_tid), p != nullptr ? p->p_pid : 0,
                      p != nullptr ? p->p_comm : "");
        }
    }
}

} // namespace torva
