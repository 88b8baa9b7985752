// Parking kernel processes for shutdown: kthread_suspend, kthread_suspend_check and
// kthread_resume on a booted machine with the scheduler running.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/signalvar.h"
#include "sys/vm/uma.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;
using schedtest::make_thread;
using schedtest::start;
using schedtest::wait_until;

// A daemon that does a round of work each tick and checks for a suspend request between rounds
// (checks = false: it never checks, and sleeps on its own process record between rounds).
struct daemon_state {
    bool checks = true;
    std::atomic<int> rounds{0};
    std::atomic<int> woken_early{0}; // sleeps on its process record ended before their time-out
    std::atomic<int> stop{0};
    std::atomic<int> done{0};
};

void daemon_body(void *arg)
{
    auto *d = static_cast<daemon_state *>(arg);
    proc *p = curthread->td_proc;
    while (d->stop.load() == 0) {
        if (d->checks) {
            kthread_suspend_check(p);
        }
        d->rounds++;
        if (tsleep(p, 0, "work", d->checks ? 1 : 1000) == 0) {
            d->woken_early++;
        }
    }
    d->done = 1;
    kthread_exit(0);
}

bool stop_pending(proc *p)
{
    PROC_LOCK(p);
    bool pending = SIGISMEMBER(p->p_siglist, SIGSTOP);
    PROC_UNLOCK(p);
    return pending;
}

const char *wmesg_of(const thread *td)
{
    mtx_lock_spin(&sched_lock);
    const char *w = td->td_wmesg;
    mtx_unlock_spin(&sched_lock);
    return w;
}

TEST(KthreadSuspend, ParksTheDaemonAtItsCheckUntilResumed)
{
    schedtest::run(2, [] {
        static daemon_state d;
        thread *td = make_thread(daemon_body, &d, 1, "syncer");
        ASSERT_NE(td, nullptr);
        proc *p = td->td_proc;
        start(td);
        ASSERT_TRUE(wait_until([] { return d.rounds.load() >= 3; }));

        EXPECT_EQ(kthread_suspend(p, 1000), 0);
        EXPECT_TRUE(stop_pending(p));
        ASSERT_TRUE(wait_until([&] {
            const char *w = wmesg_of(td);
            return w != nullptr && std::strcmp(w, "ktsusp") == 0;
        }));
        int parked_at = d.rounds.load();
        tsleep(&d, 0, "parked", 50);
        EXPECT_EQ(d.rounds.load(), parked_at) << "a parked daemon went on working";

        EXPECT_EQ(kthread_resume(p), 0);
        EXPECT_FALSE(stop_pending(p));
        EXPECT_TRUE(wait_until([&] { return d.rounds.load() > parked_at + 2; }));

        // A second handshake works the same way.
        EXPECT_EQ(kthread_suspend(p, 1000), 0);
        EXPECT_EQ(kthread_resume(p), 0);
        d.stop = 1;
        EXPECT_TRUE(wait_until([] { return d.done.load() == 1; }));
    });
}

TEST(KthreadSuspend, TimesOutWhenTheDaemonNeverReachesItsCheck)
{
    schedtest::run(2, [] {
        static daemon_state d;
        d.checks = false;
        thread *td = make_thread(daemon_body, &d, 1, "vnlru");
        ASSERT_NE(td, nullptr);
        proc *p = td->td_proc;
        start(td);
        ASSERT_TRUE(wait_until([] { return d.rounds.load() >= 1; }));
        ASSERT_TRUE(wait_until([&] {
            const char *w = wmesg_of(td);
            return w != nullptr && std::strcmp(w, "work") == 0;
        }));

        int begin = ticks_get();
        EXPECT_EQ(kthread_suspend(p, 20), EWOULDBLOCK);
        EXPECT_GE(ticks_get() - begin, 20);
        // The request was made: the daemon, asleep on its process record, was woken for it.
        EXPECT_TRUE(wait_until([] { return d.woken_early.load() >= 1; }));
        // The suspender let go of the process lock on the way out.
        EXPECT_FALSE(mtx_owned(&p->p_mtx));
        EXPECT_EQ(kthread_resume(p), 0);
        d.stop = 1;
        wakeup(p);
        EXPECT_TRUE(wait_until([] { return d.done.load() == 1; }));
    });
}

TEST(KthreadSuspend, RefusesAProcessThatIsNotAKernelProcess)
{
    schedtest::run(1, [] {
        // A record straight from the process zone: its lock is set up, nothing else matters.
        auto *p = static_cast<proc *>(uma_zalloc(proc_zone, M_WAITOK));
        ASSERT_NE(p, nullptr);
        p->p_siglist = torva::sigset_t{};
        p->p_flag = P_SYSTEM; // a system process, but not a kernel one
        struct {
            const char *what;
            int (*call)(proc *);
        } const cases[] = {
            {"suspend", [](proc *q) { return kthread_suspend(q, 10); }},
            {"resume", [](proc *q) { return kthread_resume(q); }},
        };
        for (const auto &c : cases) {
            EXPECT_EQ(c.call(p), EINVAL) << c.what;
            EXPECT_FALSE(stop_pending(p)) << c.what;
            EXPECT_FALSE(mtx_owned(&p->p_mtx)) << c.what;
        }
        // A process asked to stop by someone else keeps that request.
        SIGADDSET(p->p_siglist, SIGSTOP);
        EXPECT_EQ(kthread_resume(p), EINVAL);
        EXPECT_TRUE(stop_pending(p));
        uma_zfree(proc_zone, p);
    });
}

} // namespace
