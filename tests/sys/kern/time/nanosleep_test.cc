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
            if (asleep) {
                sleepq_abort(td, EINTR);
                to_interrupt = nullptr;
            }
            mtx_unlock_spin(&sched_lock);
        }
        tsleep(&chan, 0, "wind", 1);
    }
    winder_done = true;
    kthread_exit(0);
}

TEST(Nanosleep, SleepsItsTimeAndReportsWhatIsLeftWhenInterrupted)
{
    schedtest::run(2, [] {
        ASSERT_GT(hz, 0);
        tick = 1000000 / hz;
        static struct timecounter model = {model_count, nullptr, 0xFFFFFFFFu, hw::clock_hz(),
                                           "model", 1000, nullptr, nullptr, {}};
        tc_init(&model);
        tc_windup();
        thread *w = schedtest::make_thread(winder, nullptr, 1, "winder");
        ASSERT_NE(w, nullptr);
        schedtest::start(w);

        // A full sleep of 5 ms: at least that much uptime passes.
        int64_t before = uptime_ns();
        timespec rqt{0, 5000000}, rmt{-1, -1};
        EXPECT_EQ(kern_nanosleep(curthread, &rqt, &rmt), 0);
        EXPECT_GE(uptime_ns() - before, 5000000);
        EXPECT_EQ(rmt.tv_sec, -1) << "no remaining time after a full sleep";

        // 40 ms, interrupted after about 20: EINTR and about half left, never negative.
        before = uptime_ns();
        interrupt_at_ns = before + 20000000;
        to_interrupt = curthread;
        rqt = timespec{0, 40000000};
        EXPECT_EQ(kern_nanosleep(curthread, &rqt, &rmt), EINTR);
        EXPECT_EQ(rmt.tv_sec, 0);
        EXPECT_GT(rmt.tv_nsec, 5000000) << rmt.tv_nsec;
        EXPECT_LT(rmt.tv_nsec, 21000000) << rmt.tv_nsec;

        stop_winding = true;
        ASSERT_TRUE(schedtest::wait_until([] { return winder_done.load(); }));
    });
}

} // namespace
