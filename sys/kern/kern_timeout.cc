// The clock's tick count and the time-outs of sleeps, over the model clock.
//
// Until clock interrupts count ticks and callouts exist, a tick is read from the model clock and
// a sleep's time-out is a deadline on that clock, run by the first CPU that goes idle after it.
#include "sys/kern/kern_timeout.h"

#include "hw/clock.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/sleepqueue.h"

namespace torva {

constinit int hz = 1000;

namespace {

enum : int { TIMO_IDLE = 0, TIMO_ARMED = 1, TIMO_RUNNING = 2 };

constinit mtx timeout_mtx{};
constinit bool timeout_mtx_ready = false;
constinit thread *armed = nullptr; // armed time-outs through td_timeout_next

uint64_t cycles_per_tick()
{
    uint64_t c = hw::clock_hz() / static_cast<uint64_t>(hz);
    return c != 0 ? c : 1;
}

void timeout_lock()
{
    mtx_lock_spin(&timeout_mtx);
}

void unlink(thread *td)
{
    for (thread **pp = &armed; *pp != nullptr; pp = &(*pp)->td_timeout_next) {
        if (*pp == td) {
            *pp = td->td_timeout_next;
            td->td_timeout_next = nullptr;
            return;
        }
    }
}

} // namespace

int ticks_get()
{
    return static_cast<int>(hw::clock_now() / cycles_per_tick());
}

void sleep_callout_reset(thread *td, int timo)
{
    timeout_lock();
    if (td->td_timeout_state == TIMO_ARMED) {
        unlink(td);
    }
    td->td_sleep_deadline = hw::clock_now() + static_cast<uint64_t>(timo) * cycles_per_tick();
    td->td_timeout_state = TIMO_ARMED;
    td->td_timeout_next = armed;
    armed = td;
    mtx_unlock_spin(&timeout_mtx);
}

bool sleep_callout_stop(thread *td)
{
    timeout_lock();
    bool stopped = td->td_timeout_state != TIMO_RUNNING;
    if (td->td_timeout_state == TIMO_ARMED) {
        unlink(td);
        td->td_timeout_state = TIMO_IDLE;
    }
    mtx_unlock_spin(&timeout_mtx);
    return stopped;
}

void sleep_callouts_init()
{
    armed = nullptr;
    mtx_init(&timeout_mtx, "sleep timeouts", nullptr, MTX_SPIN | MTX_NOWITNESS);
    timeout_mtx_ready = true;
}

uint64_t sleep_callouts_run()
{
    if (!timeout_mtx_ready) {
        return 0;
    }
    for (;;) {
        timeout_lock();
        uint64_t now = hw::clock_now();
        uint64_t next = 0;
        thread *due = nullptr;
        for (thread *td = armed; td != nullptr; td = td->td_timeout_next) {
            if (td->td_sleep_deadline <= now) {
                due = td;
                break;
            }
            if (next == 0 || td->td_sleep_deadline < next) {
                next = td->td_sleep_deadline;
            }
        }
        if (due == nullptr) {
            mtx_unlock_spin(&timeout_mtx);
            return next;
        }
        unlink(due);
        due->td_timeout_state = TIMO_RUNNING;
        mtx_unlock_spin(&timeout_mtx);
        sleepq_timeout(due);
        timeout_lock();
        if (due->td_timeout_state == TIMO_RUNNING) {
            due->td_timeout_state = TIMO_IDLE;
        }
        mtx_unlock_spin(&timeout_mtx);
    }
}

} // namespace torva
