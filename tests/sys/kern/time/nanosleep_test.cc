// nanosleep's sleep loop on a machine with the scheduler running: a timecounter over the model
// clock, wound up every tick by a thread on CPU 1 (as the clock interrupt will), so that the
// sleeper sees uptime move. A full sleep lasts at least its request; an interrupted one ends with
// EINTR and the time still to go.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "hw/clock.h"
#include "sys/kern/kern_time.h"
#include "sys/kern/subr_param.h"
#include "sys/sys/errno.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/sleepqueue.h"
#include "sys/sys/timetc.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;
using torva::timespec;

uint32_t model_count(struct timecounter *)
{
    return static_cast<uint32_t>(hw::clock_now());
}

std::atomic<bool> stop_winding{false}, winder_done{false};
std::atomic<thread *> to_interrupt{nullptr};
std::atomic<int64_t> interrupt_at_ns{0};
std::atomic<bool> by_signal{false}; // interrupt with SIGUSR1 instead of an abort

int64_t uptime_ns()
{
    timespec ts;
    getnanouptime(&ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Winds the timecounters up every tick; interrupts the marked sleeper once uptime has passed
// the mark and it sleeps in nanosleep.
void winder(void *)
{
    static int chan;
    while (!stop_winding.load()) {
        tc_windup();
        thread *td = to_interrupt.load();
        if (td != nullptr && uptime_ns() >= interrupt_at_ns.load()) {
            mtx_lock_spin(&sched_lock);
            bool asleep = td->td_wmesg != nullptr && std::strcmp(td->td_wmesg, "nanslp") == 0 &&
                          td->td_wchan != nullptr;
            if (asleep && !by_signal.load()) {
                sleepq_abort(td, EINTR);
                to_interrupt = nullptr;
            }
            mtx_unlock_spin(&sched_lock);
            if (asleep && by_signal.load()) {
                proc *p = td->td_proc;
                PROC_LOCK(p);
                psignal(p, SIGUSR1);
                PROC_UNLOCK(p);
                to_interrupt = nullptr;
            }
        }
        tsleep(&chan, 0, "wind", 1);
    }
    winder_done = true;
    kthread_exit(0);
}

// The timecounter over the model clock, and its winder started on CPU 1.
void start_clock()
{
    ASSERT_GT(hz, 0);
    tick = 1000000 / hz;
    static struct timecounter model = {model_count, nullptr, 0xFFFFFFFFu, hw::clock_hz(),
                                       "model", 1000, nullptr, nullptr, {}};
    static bool registered = false;
    if (!registered) {
        tc_init(&model);
        registered = true;
    }
    tc_windup();
    stop_winding = false;
    winder_done = false;
    thread *w = schedtest::make_thread(winder, nullptr, 1, "winder");
    ASSERT_NE(w, nullptr);
    schedtest::start(w);
}

void stop_clock()
{
    stop_winding = true;
    ASSERT_TRUE(schedtest::wait_until([] { return winder_done.load(); }));
}

// An interrupted sleep of rqt, measured from before the call to after it as `slept` on the same
// coarse uptime the sleep reads: something is left, and at least the request less that time.
void expect_left_is_request_less_slept(const timespec &rqt, const timespec &rmt, int64_t slept)
{
    int64_t asked = int64_t{rqt.tv_sec} * 1000000000 + rqt.tv_nsec;
    int64_t left = int64_t{rmt.tv_sec} * 1000000000 + rmt.tv_nsec;
    ASSERT_LT(slept, asked) << "the interruption came after the whole sleep";
    EXPECT_LT(left, asked);
    EXPECT_GE(left, asked - slept) << "left " << left << " after " << slept << " of " << asked;
}

TEST(Nanosleep, SleepsItsTimeAndReportsWhatIsLeftWhenInterrupted)
{
    schedtest::run(2, [] {
        ASSERT_NO_FATAL_FAILURE(start_clock());

        // A full sleep of 5 ms: at least that much uptime passes.
        int64_t before = uptime_ns();
        timespec rqt{0, 5000000}, rmt{-1, -1};
        EXPECT_EQ(kern_nanosleep(curthread, &rqt, &rmt), 0);
        EXPECT_GE(uptime_ns() - before, 5000000);
        EXPECT_EQ(rmt.tv_sec, -1) << "no remaining time after a full sleep";

        // 800 ms, interrupted after about 20: EINTR, and what is left is the request less the
        // time that passed (the clock runs on host time, so the bound follows what was measured,
        // not when the interruption was meant to come).
        before = uptime_ns();
        interrupt_at_ns = before + 20000000;
        to_interrupt = curthread;
        rqt = timespec{0, 800000000};
        EXPECT_EQ(kern_nanosleep(curthread, &rqt, &rmt), EINTR);
        expect_left_is_request_less_slept(rqt, rmt, uptime_ns() - before);

        stop_clock();
    });
}

// A signal half-way through: the sleeper, a process whose SIGUSR1 handler restarts calls, gets
// EINTR all the same (a nanosleep is never restarted) and about half the time left.
struct napper {
    timespec rqt{0, 800000000};
    timespec rmt{-1, -1};
    int64_t slept = 0;
    std::atomic<int> result{-100};
    std::atomic<int64_t> began{0};
};

TEST(Nanosleep, ASignalHalfWayEndsItWithAboutHalfLeft)
{
    schedtest::run(2, [] {
        ASSERT_NO_FATAL_FAILURE(start_clock());

        static napper n;
        thread *td = schedtest::make_thread(
            [](void *arg) {
                auto *x = static_cast<napper *>(arg);
                thread *self = curthread;
                self->td_proc->p_sigacts = sigacts_alloc();
                k_sigaction act{};
                act.handler = 0x00400100; // a user address: a kernel process never goes there
                act.flags = SA_RESTART;
                kern_sigaction(self, SIGUSR1, &act, nullptr, 0);
                x->began = uptime_ns();
                interrupt_at_ns = x->began + 20000000;
                to_interrupt = self;
                int error = kern_nanosleep(self, &x->rqt, &x->rmt);
                x->slept = uptime_ns() - x->began;
                x->result = error;
                kthread_exit(0);
            },
            &n, 1, "napper");
        ASSERT_NE(td, nullptr);
        by_signal = true;
        schedtest::start(td);
        ASSERT_TRUE(schedtest::wait_until([] { return n.result.load() != -100; }));
        EXPECT_EQ(n.result.load(), EINTR);
        expect_left_is_request_less_slept(n.rqt, n.rmt, n.slept);

        stop_clock();
    });
}

} // namespace
