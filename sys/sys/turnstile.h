// Turnstiles: the threads blocked on one sleep mutex or reader/writer lock, and the lock's owner,
// to which the blocked threads lend their priority. Each awake thread owns one turnstile and
// lends it to the lock while it is blocked, as with sleep queues.
//
// Lock order: a turnstile chain lock, then sched_lock, then "td_contested".
#pragma once

#include <cstdint>

#include "sys/sys/malloc.h"

namespace torva {

struct thread;
struct turnstile;
struct lock_object;
struct mtx;

// The blocked queues.
enum : int { TS_EXCLUSIVE_QUEUE = 0, TS_SHARED_QUEUE = 1 };

inline constexpr int TC_TABLESIZE = 128;

MALLOC_DECLARE(M_TURNSTILE);

// Protects every blocked queue and every thread's list of contested turnstiles.
extern mtx td_contested_lock;
// Waits on the shared queue for which the caller named no owner.
extern int turnstile_nullowners;

void init_turnstiles();
void init_turnstile0();
turnstile *turnstile_alloc();
void turnstile_free(turnstile *ts);

// The chain of `lock`: lock / unlock it.
void turnstile_lock(lock_object *lock);
void turnstile_release(lock_object *lock);
// The turnstile serving `lock` (its chain locked), or null.
turnstile *turnstile_lookup(lock_object *lock);

thread *turnstile_head_queue(turnstile *ts, int queue);
int turnstile_empty_queue(turnstile *ts, int queue);
// The better-priority head of the two queues; the exclusive head wins ties.
thread *turnstile_first_waiter(turnstile *ts);

// Blocks the current thread on `lock` (its chain locked; the chain is released).
void turnstile_wait_queue(lock_object *lock, thread *owner, int queue);
// Moves the head of the queue to the pending queue; 1 when both blocked queues are then empty.
int turnstile_signal_queue(turnstile *ts, int queue);
// Moves the whole queue to the pending queue.
void turnstile_broadcast_queue(turnstile *ts, int queue);
// Makes the pending threads runnable, drops the owner's lent priority and releases the chain.
void turnstile_unpend_queue(turnstile *ts, int queue);
// The current thread becomes the owner of the lock's turnstile (chain locked; it is released).
void turnstile_claim(lock_object *lock);
// The current thread stops owning `ts`.
void turnstile_disown(turnstile *ts);
// Re-sorts a blocked thread whose priority changed (sched_lock held).
void turnstile_adjust(thread *td, uint8_t oldpri);
void turnstile_setowner(turnstile *ts, thread *owner);

} // namespace torva
