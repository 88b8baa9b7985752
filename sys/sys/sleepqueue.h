// Sleep queues: the threads waiting on a wait channel. Each thread owns one sleep queue while it
// is awake and lends it to the channel while it sleeps.
#pragma once

namespace torva {

struct thread;
struct sleepqueue;
struct mtx;
struct lock_object;

// Sleep types (the flags of sleepq_add_queue); only SLEEPQ_INTERRUPTIBLE changes behaviour.
enum : int {
    SLEEPQ_MSLEEP = 0x00,
    SLEEPQ_CONDVAR = 0x01,
    SLEEPQ_LBOLT = 0x02,
    SLEEPQ_SX = 0x03,
    SLEEPQ_TVSX = 0x400,
    SLEEPQ_INTERRUPTIBLE = 0x100,
};

inline constexpr int SC_TABLESIZE = 128;

void init_sleepqueues();
sleepqueue *sleepq_alloc();
void sleepq_free(sleepqueue *sq);
void sleepq_lock(const void *wchan);
void sleepq_release(const void *wchan);
sleepqueue *sleepq_lookup(const void *wchan);
void sleepq_add_queue(const void *wchan, mtx *lock, const char *wmesg, int flags, int queue);
inline void sleepq_add(const void *wchan, mtx *lock, const char *wmesg, int flags)
{
    sleepq_add_queue(wchan, lock, wmesg, flags, 0);
}
void sleepq_set_timeout(const void *wchan, int timo);
void sleepq_wait(const void *wchan);
int sleepq_wait_sig(const void *wchan);
int sleepq_timedwait(const void *wchan);
int sleepq_timedwait_sig(const void *wchan);
void sleepq_signal_queue(const void *wchan, int flags, int pri, int queue);
void sleepq_broadcast_queue(const void *wchan, int flags, int pri, int queue);
inline void sleepq_signal(const void *wchan, int flags, int pri)
{
    sleepq_signal_queue(wchan, flags, pri, 0);
}
inline void sleepq_broadcast(const void *wchan, int flags, int pri)
{
    sleepq_broadcast_queue(wchan, flags, pri, 0);
}
void sleepq_remove(thread *td, const void *wchan);
void sleepq_abort(thread *td, int intrval);
// The time-out of a sleep (run by the sleep's callout).
void sleepq_timeout(thread *td);

} // namespace torva
