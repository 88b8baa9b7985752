// Turnstiles: the threads blocked on a contested sleep mutex or reader/writer lock, kept in
// priority order, and the lock's owner, to which they lend their priority. Lending follows the
// chain of owners that are themselves blocked. A thread lends its own turnstile to the lock while
// it is blocked: the first waiter's serves the lock and the others wait on its free list.
#include "sys/sys/turnstile.h"

#include <atomic>

#include "sys/sys/kernel.h"
#include "sys/sys/lock.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/systm.h"

namespace torva {

MALLOC_DEFINE(M_TURNSTILE, "turnstiles", "turnstiles");

struct turnstile {
    thread *ts_blocked[2];   // the two blocked queues, best priority first
    thread *ts_pending;      // woken, not yet runnable
    turnstile *ts_hash;      // next in its chain (or in a free list)
    turnstile *ts_link_next; // link in the owner's list of contested turnstiles
    turnstile **ts_link_prev;
    turnstile *ts_free;        // the turnstiles lent by the other blocked threads
    lock_object *ts_lockobj;   // the lock served
    thread *ts_owner;          // its owner, or null
};

constinit mtx td_contested_lock{};
constinit int turnstile_nullowners = 0;

namespace {

struct turnstile_chain {
    turnstile *tc_turnstiles;
    mtx tc_lock;
};

constinit turnstile_chain turnstile_chains[TC_TABLESIZE]{};

turnstile_chain *tc_lookup(const lock_object *lock)
{
    return &turnstile_chains[(reinterpret_cast<uintptr_t>(lock) >> 8) & (TC_TABLESIZE - 1)];
}

// Blocked and pending queues: doubly linked through the thread's lock-queue link.

void queue_remove(thread **head, thread *td)
{
    if (td->td_lockq_prev != nullptr) {
        td->td_lockq_prev->td_lockq_next = td->td_lockq_next;
    } else {
        *head = td->td_lockq_next;
    }
    if (td->td_lockq_next != nullptr) {
        td->td_lockq_next->td_lockq_prev = td->td_lockq_prev;
    }
    td->td_lockq_next = nullptr;
    td->td_lockq_prev = nullptr;
}

// Inserts td before `before`, or at the tail when `before` is null.
void queue_insert_before(thread **head, thread *before, thread *td)
{
    if (before == nullptr) {
        thread *last = nullptr;
        for (thread *t = *head; t != nullptr; t = t->td_lockq_next) {
            last = t;
        }
        td->td_lockq_next = nullptr;
        td->td_lockq_prev = last;
        if (last != nullptr) {
            last->td_lockq_next = td;
        } else {
            *head = td;
        }
        return;
    }
    td->td_lockq_next = before;
    td->td_lockq_prev = before->td_lockq_prev;
    if (before->td_lockq_prev != nullptr) {
        before->td_lockq_prev->td_lockq_next = td;
    } else {
        *head = td;
    }
    before->td_lockq_prev = td;
}

// Before the first thread of worse priority: FIFO among equals.
void queue_insert_sorted(thread **head, thread *td)
{
    thread *t = *head;
    while (t != nullptr && t->td_priority <= td->td_priority) {
        t = t->td_lockq_next;
    }
    queue_insert_before(head, t, td);
}

void chain_unlink(turnstile *ts)
{
    turnstile_chain *tc = tc_lookup(ts->ts_lockobj);
    for (turnstile **pp = &tc->tc_turnstiles; *pp != nullptr; pp = &(*pp)->ts_hash) {
        if (*pp == ts) {
            *pp = ts->ts_hash;
            break;
        }
    }
    ts->ts_hash = nullptr;
}

// Owner's contested list (td_contested_lock held).
void owner_link(turnstile *ts, thread *owner)
{
    ts->ts_owner = owner;
    ts->ts_link_next = owner->td_contested;
    ts->ts_link_prev = &owner->td_contested;
    if (owner->td_contested != nullptr) {
        owner->td_contested->ts_link_prev = &ts->ts_link_next;
    }
    owner->td_contested = ts;
}

void owner_unlink(turnstile *ts)
{
    if (ts->ts_owner == nullptr) {
        return;
    }
    *ts->ts_link_prev = ts->ts_link_next;
    if (ts->ts_link_next != nullptr) {
        ts->ts_link_next->ts_link_prev = ts->ts_link_prev;
    }
    ts->ts_link_next = nullptr;
    ts->ts_link_prev = nullptr;
    ts->ts_owner = nullptr;
}

// The current thread's lent priority from the turnstiles it still owns (sched_lock held).
void turnstile_unlend_current()
{
    thread *td = curthread;
    int pri = PRI_MAX;
    mtx_lock_spin(&td_contested_lock);
    for (turnstile *ts = td->td_contested; ts != nullptr; ts = ts->ts_link_next) {
        thread *w = turnstile_first_waiter(ts);
        if (w != nullptr && w->td_priority < pri) {
            pri = w->td_priority;
        }
    }
    mtx_unlock_spin(&td_contested_lock);
    sched_unlend_prio(td, pri);
}

// Re-sorts td in its blocked queue (chain of ts locked, sched_lock held): 0 when it was woken
// meanwhile and there is nothing to do, else 1.
int turnstile_adjust_thread(turnstile *ts, thread *td)
{
    if (td->td_turnstile != nullptr) {
        return 0;
    }
    thread *prev = td->td_lockq_prev;
    thread *next = td->td_lockq_next;
    if ((prev == nullptr || prev->td_priority <= td->td_priority) &&
        (next == nullptr || next->td_priority >= td->td_priority)) {
        return 1;
    }
    mtx_lock_spin(&td_contested_lock);
    thread **head = &ts->ts_blocked[td->td_tsqueue];
    queue_remove(head, td);
    queue_insert_sorted(head, td);
    mtx_unlock_spin(&td_contested_lock);
    return 1;
}

// Lends td's priority along the chain of owners (sched_lock held).
void propagate_priority(thread *td)
{
    int pri = td->td_priority;
    turnstile *ts = td->td_blocked;
    for (;;) {
        thread *owner = ts->ts_owner;
        if (owner == nullptr) {
            return;
        }
        if ((owner->td_inhibitors & TDI_SLEEPING) != 0) {
            printf("Sleeping thread (tid %d, pid %d) owns a non-sleepable lock\n", owner->td_tid,
                   owner->td_proc != nullptr ? owner->td_proc->p_pid : 0);
            panic("sleeping thread");
        }
        if (owner->td_priority <= pri) {
            return;
        }
        sched_lend_prio(owner, pri);
        if (owner->td_state == TDS_RUNNING || owner->td_state == TDS_RUNQ ||
            (owner->td_inhibitors & TDI_LOCK) == 0) {
            return;
        }
        turnstile *next = owner->td_blocked;
        turnstile_chain *tc = tc_lookup(next->ts_lockobj);
        mtx_lock_spin(&tc->tc_lock);
        int r = turnstile_adjust_thread(next, owner);
        mtx_unlock_spin(&tc->tc_lock);
        if (r == 0) {
            return;
        }
        ts = next;
    }
}

} // namespace

void init_turnstiles()
{
    for (auto &tc : turnstile_chains) {
        tc.tc_turnstiles = nullptr;
        mtx_init(&tc.tc_lock, "turnstile chain", nullptr, MTX_SPIN | MTX_NOWITNESS);
    }
    mtx_init(&td_contested_lock, "td_contested", nullptr, MTX_SPIN | MTX_NOWITNESS);
    thread0.td_turnstile = nullptr;
    thread0.td_contested = nullptr;
}

void init_turnstile0()
{
    if (thread0.td_turnstile == nullptr) {
        thread0.td_turnstile = turnstile_alloc();
    }
}

SYSINIT(turnstile0, SI_SUB_LOCK, SI_ORDER_ANY, init_turnstile0, nullptr);

turnstile *turnstile_alloc()
{
    return static_cast<turnstile *>(malloc(sizeof(turnstile), M_TURNSTILE, M_WAITOK | M_ZERO));
}

void turnstile_free(turnstile *ts)
{
    free(ts, M_TURNSTILE);
}

void turnstile_lock(lock_object *lock)
{
    mtx_lock_spin(&tc_lookup(lock)->tc_lock);
}

void turnstile_release(lock_object *lock)
{
    mtx_unlock_spin(&tc_lookup(lock)->tc_lock);
}

turnstile *turnstile_lookup(lock_object *lock)
{
    for (turnstile *ts = tc_lookup(lock)->tc_turnstiles; ts != nullptr; ts = ts->ts_hash) {
        if (ts->ts_lockobj == lock) {
            return ts;
        }
    }
    return nullptr;
}

thread *turnstile_head_queue(turnstile *ts, int queue)
{
    return ts->ts_blocked[queue];
}

int turnstile_empty_queue(turnstile *ts, int queue)
{
    return ts->ts_blocked[queue] == nullptr ? 1 : 0;
}

thread *turnstile_first_waiter(turnstile *ts)
{
    thread *x = ts->ts_blocked[TS_EXCLUSIVE_QUEUE];
    thread *s = ts->ts_blocked[TS_SHARED_QUEUE];
    if (s == nullptr || (x != nullptr && x->td_priority <= s->td_priority)) {
        return x;
    }
    return s;
}

void turnstile_setowner(turnstile *ts, thread *owner)
{
    if (owner == nullptr) {
        return;
    }
    owner_link(ts, owner);
}

void turnstile_wait_queue(lock_object *lock, thread *owner, int queue)
{
    thread *td = curthread;
    turnstile_chain *tc = tc_lookup(lock);
    if (owner == nullptr && queue == TS_SHARED_QUEUE) {
        std::atomic_ref<int>(turnstile_nullowners).fetch_add(1, std::memory_order_relaxed);
    }
    turnstile *ts = turnstile_lookup(lock);
    turnstile *own = td->td_turnstile;
    if (ts == nullptr) {
        ts = own;
        ts->ts_blocked[0] = ts->ts_blocked[1] = nullptr;
        ts->ts_pending = nullptr;
        ts->ts_free = nullptr;
        ts->ts_owner = nullptr;
        ts->ts_lockobj = lock;
        ts->ts_hash = tc->tc_turnstiles;
        tc->tc_turnstiles = ts;
        mtx_lock_spin(&td_contested_lock);
        queue_insert_before(&ts->ts_blocked[queue], nullptr, td);
        turnstile_setowner(ts, owner);
        mtx_unlock_spin(&td_contested_lock);
    } else {
        mtx_lock_spin(&td_contested_lock);
        queue_insert_sorted(&ts->ts_blocked[queue], td);
        mtx_unlock_spin(&td_contested_lock);
        own->ts_hash = ts->ts_free;
        ts->ts_free = own;
    }
    td->td_turnstile = nullptr;
    mtx_unlock_spin(&tc->tc_lock);

    mtx_lock_spin(&sched_lock);
    if ((td->td_flags & TDF_TSNOBLOCK) != 0) {
        td->td_flags &= ~TDF_TSNOBLOCK;
        mtx_unlock_spin(&sched_lock);
        return;
    }
    td->td_tsqueue = queue;
    td->td_blocked = ts;
    td->td_lockname = lock->lo_name;
    td->td_state = TDS_INHIBITED;
    td->td_inhibitors |= TDI_LOCK;
    propagate_priority(td);
    mi_switch(SW_VOL, nullptr);
    mtx_unlock_spin(&sched_lock);
}

int turnstile_signal_queue(turnstile *ts, int queue)
{
    mtx_lock_spin(&td_contested_lock);
    thread *td = ts->ts_blocked[queue];
    queue_remove(&ts->ts_blocked[queue], td);
    mtx_unlock_spin(&td_contested_lock);
    queue_insert_before(&ts->ts_pending, nullptr, td);
    int empty = ts->ts_blocked[0] == nullptr && ts->ts_blocked[1] == nullptr ? 1 : 0;
    if (empty != 0) {
        // The last waiter: the turnstile itself goes with it.
        chain_unlink(ts);
        td->td_turnstile = ts;
    } else {
        turnstile *spare = ts->ts_free;
        ts->ts_free = spare->ts_hash;
        spare->ts_hash = nullptr;
        td->td_turnstile = spare;
    }
    return empty;
}

void turnstile_broadcast_queue(turnstile *ts, int queue)
{
    mtx_lock_spin(&td_contested_lock);
    thread *list = ts->ts_blocked[queue];
    ts->ts_blocked[queue] = nullptr;
    mtx_unlock_spin(&td_contested_lock);
    while (list != nullptr) {
        thread *td = list;
        list = td->td_lockq_next;
        td->td_lockq_next = nullptr;
        td->td_lockq_prev = nullptr;
        if (ts->ts_free != nullptr) {
            turnstile *spare = ts->ts_free;
            ts->ts_free = spare->ts_hash;
            spare->ts_hash = nullptr;
            td->td_turnstile = spare;
        } else {
            // The last one out takes the serving turnstile, which leaves its chain.
            chain_unlink(ts);
            td->td_turnstile = ts;
        }
        queue_insert_before(&ts->ts_pending, nullptr, td);
    }
}

void turnstile_unpend_queue(turnstile *ts, int)
{
    thread *pending = ts->ts_pending;
    ts->ts_pending = nullptr;
    turnstile_chain *tc = tc_lookup(ts->ts_lockobj);
    mtx_lock_spin(&td_contested_lock);
    owner_unlink(ts);
    mtx_unlock_spin(&td_contested_lock);
    critical_enter();
    mtx_unlock_spin(&tc->tc_lock);

    mtx_lock_spin(&sched_lock);
    turnstile_unlend_current();
    while (pending != nullptr) {
        thread *td = pending;
        pending = td->td_lockq_next;
        td->td_lockq_next = nullptr;
        td->td_lockq_prev = nullptr;
        if ((td->td_inhibitors & TDI_LOCK) != 0) {
            td->td_blocked = nullptr;
            td->td_lockname = nullptr;
            td->td_inhibitors &= ~TDI_LOCK;
            if (td->td_inhibitors == 0) {
                td->td_state = TDS_CAN_RUN;
                setrunqueue(td, 0);
            }
        } else {
            // Woken before it switched: it sees the flag and does not block.
            td->td_flags |= TDF_TSNOBLOCK;
        }
    }
    critical_exit();
    mtx_unlock_spin(&sched_lock);
}

void turnstile_claim(lock_object *lock)
{
    thread *td = curthread;
    turnstile *ts = turnstile_lookup(lock);
    mtx_lock_spin(&td_contested_lock);
    owner_link(ts, td);
    thread *w = turnstile_first_waiter(ts);
    mtx_unlock_spin(&td_contested_lock);
    turnstile_release(lock);
    mtx_lock_spin(&sched_lock);
    if (w != nullptr && w->td_priority < td->td_priority) {
        sched_lend_prio(td, w->td_priority);
    }
    mtx_unlock_spin(&sched_lock);
}

void turnstile_disown(turnstile *ts)
{
    mtx_lock_spin(&td_contested_lock);
    owner_unlink(ts);
    mtx_unlock_spin(&td_contested_lock);
    mtx_lock_spin(&sched_lock);
    turnstile_unlend_current();
    mtx_unlock_spin(&sched_lock);
}

void turnstile_adjust(thread *td, uint8_t oldpri)
{
    turnstile *ts = td->td_blocked;
    turnstile_chain *tc = tc_lookup(ts->ts_lockobj);
    mtx_lock_spin(&tc->tc_lock);
    turnstile_adjust_thread(ts, td);
    bool head = ts->ts_blocked[td->td_tsqueue] == td;
    if (head && td->td_priority < oldpri) {
        mtx_unlock_spin(&tc->tc_lock);
        propagate_priority(td);
    } else {
        mtx_unlock_spin(&tc->tc_lock);
    }
}

} // namespace torva
