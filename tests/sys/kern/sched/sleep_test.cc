// Kernel threads, sleep and wake-up, time-outs, condition variables and semaphores on a booted
// machine with the scheduler running.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>

#include "hw/clock.h"
#include "hw/console.h"
#include "sys/kern/kern_timeout.h"
#include "sys/sys/condvar.h"
#include "sys/sys/errno.h"
#include "sys/sys/sema.h"
#include "sys/sys/sleepqueue.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/console_capture.h"
#include "tests/sys/ddb/show_command.h"
#include "tests/sys/kern/sched/sched_test_util.h"
#include <string>
#include <vector>

namespace {

using namespace torva;
using schedtest::make_thread;
using schedtest::start;
using schedtest::wait_count;

struct start_record {
    std::atomic<int> ran{0};
    thread *seen = nullptr;
    int critnest = -1;
    int spincount = -1;
    bool ints_on = false;
    bool owns_sched_lock = true;
};

TEST(KernelThread, StartsThroughTheTrampolineAndRunsItsFunction)
{
    schedtest::run(1, [] {
        static start_record rec;
        proc *p = nullptr;
        ASSERT_EQ(kthread_create(
                      [](void *arg) {
                          auto *r = static_cast<start_record *>(arg);
                          r->seen = curthread;
                          r->critnest = curthread->td_critnest;
                          r->spincount = curthread->td_md.md_spinlock_count;
                          r->ints_on = (hw::mfc0(hw::CP0_STATUS) & hw::SR_IE) != 0;
                          r->owns_sched_lock = mtx_owned(&sched_lock);
                          r->ran++;
                          wakeup(&r->ran);
                      },
                      &rec, &p, 0, 0, "%s", "a kernel thread with a long name"),
                  0);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->p_comm, "a kernel thread wit"); // cut to 19 characters
        EXPECT_EQ(p->p_flag & (P_KTHREAD | P_SYSTEM), P_KTHREAD | P_SYSTEM);
        thread *td = p->p_threads;
        wait_count(&rec.ran, 1, 1000);
        EXPECT_EQ(rec.seen, td);
        EXPECT_EQ(rec.critnest, 0);
        EXPECT_EQ(rec.spincount, 0);
        EXPECT_TRUE(rec.ints_on);
        EXPECT_FALSE(rec.owns_sched_lock);
    });
}

TEST(KernelThread, ReturningBodyIsReportedAndReaped)
{
    schedtest::run(1, [] {
        static std::atomic<int> ran{0};
        std::string out;
        hw::console_set_capture(
            [](const char *t, size_t n, void *a) { static_cast<std::string *>(a)->append(t, n); },
            &out);
        thread *td = make_thread([](void *) { ran++; }, nullptr, -1, "shortlived");
        int pid = td->td_proc->p_pid;
        start(td);
        wait_count(&ran, 1, 1000);
        tsleep(&ran, 0, "reap", 2);
        hw::console_set_capture(nullptr, nullptr);
        EXPECT_NE(out.find("Kernel thread \"shortlived\" (pid " + std::to_string(pid) +
                           ") exited prematurely.\n"),
                  std::string::npos)
            << out;
    });
}

struct sleeper {
    const void *chan;
    int pri;
    int order; // set when woken
    std::atomic<int> *asleep;
    std::atomic<int> *woken;
};

TEST(Wakeup, WakeupOneTakesTheBestPriorityFirstQueued)
{
    schedtest::run(1, [] {
        static int chan;
        static std::atomic<int> asleep{0};
        static std::atomic<int> woken{0};
        static sleeper s[3] = {{&chan, 120, 0, &asleep, &woken},
                               {&chan, 100, 0, &asleep, &woken},
                               {&chan, 100, 0, &asleep, &woken}};
        auto body = [](void *arg) {
            auto *me = static_cast<sleeper *>(arg);
            (*me->asleep)++;
            tsleep(me->chan, me->pri, "prio", 0);
            me->order = ++(*me->woken);
        };
        for (auto &x : s) {
            start(make_thread(body, &x, -1, "sleeper"));
            // Each runs until it sleeps before the next is made: the queue order is s[0..2].
            wait_count(&asleep, static_cast<int>(&x - s) + 1, 1000);
        }
        tsleep(&woken, 0, "settle", 2);
        wakeup_one(&chan);
        wait_count(&woken, 1, 1000);
        EXPECT_EQ(s[1].order, 1);
        EXPECT_EQ(s[0].order, 0);
        EXPECT_EQ(s[2].order, 0);
        wakeup_one(&chan);
        wait_count(&woken, 2, 1000);
        EXPECT_EQ(s[2].order, 2);
        wakeup(&chan);
        wait_count(&woken, 3, 1000);
        EXPECT_EQ(s[0].order, 3);
    });
}

// Two threads on two CPUs hand a token back and forth through sleep and wake-up. A wake-up lost
// between a sleeper's test of the token and its switch leaves both asleep: the count then stops
// and the virtual-time deadline fails the test.
struct pingpong {
    mtx m;
    int turn = 0;
    int rounds = 0;
    std::atomic<int> done{0};
};

void player(pingpong *pp, int me)
{
    mtx_lock(&pp->m);
    for (;;) {
        while (pp->turn != me && pp->rounds < 2000) {
            msleep(&pp->turn, &pp->m, 0, "turn", 0);
        }
        if (pp->rounds >= 2000) {
            break;
        }
        pp->rounds++;
        pp->turn = 1 - me;
        wakeup(&pp->turn);
    }
    mtx_unlock(&pp->m);
    pp->done++;
}

TEST(Wakeup, NoWakeupIsLostBetweenQueueingAndSwitching)
{
    schedtest::run(4, [] {
        static pingpong pp;
        mtx_init(&pp.m, "pingpong", nullptr, MTX_DEF);
        start(make_thread([](void *a) { player(static_cast<pingpong *>(a), 0); }, &pp, 1, "ping"));
        start(make_thread([](void *a) { player(static_cast<pingpong *>(a), 1); }, &pp, 2, "pong"));
        wait_count(&pp.done, 2, 20000);
        EXPECT_EQ(pp.rounds, 2000);
    });
}

TEST(Sleep, TimeoutEndsWithEwouldblockAfterItsTicks)
{
    schedtest::run(2, [] {
        static int chan;
        int begin = ticks_get();
        EXPECT_EQ(tsleep(&chan, 0, "timo", 10), EWOULDBLOCK);
        EXPECT_GE(ticks_get() - begin, 10);
        // A wake-up before the time-out ends the sleep with 0, and the stopped time-out does not
        // cut the next sleep short.
        static std::atomic<int> go{0};
        start(make_thread(
            [](void *) {
                while (go.load() == 0) {
                    tsleep(&go, 0, "go", 1);
                }
                wakeup(&chan);
            },
            nullptr, 1, "waker"));
        go = 1;
        EXPECT_EQ(tsleep(&chan, 0, "timo", 500), 0);
        begin = ticks_get();
        EXPECT_EQ(tsleep(&chan, 0, "timo", 20), EWOULDBLOCK);
        EXPECT_GE(ticks_get() - begin, 20);
    });
}

// The time-out of a sleep falls due and runs on another CPU after the sleeper queued itself but
// before it switched: the sleep must still end, with EWOULDBLOCK.
TEST(Sleep, TimeoutBetweenQueueingAndSwitchingEndsTheSleep)
{
    schedtest::run(3, [] {
        static int chan;
        static std::atomic<int> done{0};
        static std::atomic<int> result{-1};
        start(make_thread(
            [](void *) {
                sleepq_lock(&chan);
                sleepq_add(&chan, nullptr, "window", SLEEPQ_MSLEEP);
                sleepq_set_timeout(&chan, 1);
                curthread->td_slptimo = 1;
                // Time passes until the clock software interrupt has taken the time-out to run
                // it on another CPU (where it waits for the chain this thread holds).
                while (callout_pending(&curthread->td_slpcallout)) {
                    hw::clock_advance(100000);
                }
                for (int i = 0; i < 1000; i++) {
                    hw::spin_wait();
                }
                result = sleepq_timedwait(&chan);
                done++;
            },
            nullptr, 2, "window"));
        // This CPU takes the clock interrupts and runs the clock software interrupt: it polls
        // rather than sleeps, since a sleep here may need the chain the sleeper holds.
        while (done.load() == 0) {
            schedtest::yield_cpu();
        }
        EXPECT_EQ(result.load(), EWOULDBLOCK);
    });
}

TEST(Sleep, ColdReturnsAtOnceAndPdropReleasesTheMutex)
{
    schedtest::run(1, [] {
        static mtx m;
        mtx_init(&m, "cold", nullptr, MTX_DEF);
        cold = 1;
        mtx_lock(&m);
        EXPECT_EQ(msleep(&m, &m, PDROP, "cold", 0), 0);
        EXPECT_FALSE(mtx_owned(&m));
        mtx_lock(&m);
        EXPECT_EQ(msleep(&m, &m, 0, "cold", 0), 0);
        EXPECT_TRUE(mtx_owned(&m));
        mtx_unlock(&m);
        cold = 0;
    });
}

TEST(Sleep, LateWakeupIsReported)
{
    schedtest::run(2, [] {
        static int chan;
        static std::atomic<int> go{0};
        curthread->td_proc->p_sleep_delay_tol = 400;
        std::string out;
        hw::console_set_capture(
            [](const char *t, size_t n, void *a) { static_cast<std::string *>(a)->append(t, n); },
            &out);
        // Woken 500 ticks after a sleep with time-out 10 began: 10 + 400 < 500. The time-out
        // runs late because no CPU idles: both spin until the waker is done.
        start(make_thread(
            [](void *) {
                while (go.load() == 0) {
                    hw::spin_wait();
                }
                int begin = ticks_get();
                while (ticks_get() - begin < 500) {
                    hw::clock_advance(1000000);
                }
                wakeup(&chan);
                tsleep(&go, 0, "park", 0); // for good: the capture ends meanwhile
            },
            nullptr, 1, "late"));
        go = 1;
        sleepq_lock(&chan);
        sleepq_add(&chan, nullptr, "late", SLEEPQ_MSLEEP);
        curthread->td_slptimo = 10;
        sleepq_wait(&chan);
        hw::console_set_capture(nullptr, nullptr);
        curthread->td_proc->p_sleep_delay_tol = 0;
        EXPECT_NE(out.find("TORVA-late wakeup thread="), std::string::npos) << out;
    });
}

// The tolerance is a limit that may be as large as an int: time-out plus tolerance is not a sum
// that overflows, and a thread woken in time is not reported.
TEST(Sleep, LargeDelayToleranceIsNoLateWakeup)
{
    schedtest::run(1, [] {
        static int chan;
        curthread->td_proc->p_sleep_delay_tol = INT_MAX;
        std::string out;
        hw::console_set_capture(
            [](const char *t, size_t n, void *a) { static_cast<std::string *>(a)->append(t, n); },
            &out);
        EXPECT_EQ(tsleep(&chan, 0, "tol", 10), EWOULDBLOCK);
        hw::console_set_capture(nullptr, nullptr);
        curthread->td_proc->p_sleep_delay_tol = 0;
        EXPECT_EQ(out.find("TORVA-late wakeup"), std::string::npos) << out;
    });
}

// Allocations from a zone at its page limit sleep on "zonelimit"; each free to the full zone
// wakes one of them.
TEST(Sleep, ZoneLimitSleepsUntilAFreeWakesOne)
{
    schedtest::run(3, [] {
        static uma_zone *z;
        static std::atomic<int> done{0};
        static void *got[2];
        z = uma_zcreate("limited", 100, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
        uma_zone_set_max(z, 10); // one slab of 39 items
        std::vector<void *> items;
        while (void *p = uma_zalloc(z, M_NOWAIT)) {
            items.push_back(p);
        }
        ASSERT_EQ(items.size(), 39u);
        thread *waiters[2];
        for (int i = 0; i < 2; i++) {
            waiters[i] = make_thread(
                [](void *arg) {
                    int n = static_cast<int>(reinterpret_cast<intptr_t>(arg));
                    got[n] = uma_zalloc(z, M_WAITOK);
                    done++;
                },
                reinterpret_cast<void *>(intptr_t{i}), i + 1, "zonewait");
            start(waiters[i]);
        }
        auto sleeping = [&](int i) {
            const char *w = std::atomic_ref<const char *>(waiters[i]->td_wmesg).load();
            return w != nullptr && std::string(w) == "zonelimit";
        };
        EXPECT_TRUE(schedtest::wait_until([&] { return sleeping(0) && sleeping(1); }, 500));
        uma_zfree(z, items.back());
        items.pop_back();
        wait_count(&done, 1, 2000);
        tsleep(&done, 0, "settle", 20);
        EXPECT_EQ(done.load(), 1);
        EXPECT_TRUE(sleeping(0) || sleeping(1));
        uma_zfree(z, items.back());
        items.pop_back();
        wait_count(&done, 2, 2000);
        for (void *p : got) {
            EXPECT_NE(p, nullptr);
            uma_zfree(z, p);
        }
        for (void *p : items) {
            uma_zfree(z, p);
        }
    });
}

TEST(CondVar, SignalWakesOneBroadcastWakesAll)
{
    schedtest::run(1, [] {
        static mtx m;
        static cv c;
        static std::atomic<int> waiting{0};
        static std::atomic<int> woken{0};
        mtx_init(&m, "cvtest", nullptr, MTX_DEF);
        cv_init(&c, "cvtest");
        auto body = [](void *) {
            mtx_lock(&m);
            waiting++;
            cv_wait(&c, &m);
            EXPECT_TRUE(mtx_owned(&m));
            woken++;
            mtx_unlock(&m);
        };
        for (int i = 0; i < 3; i++) {
            start(make_thread(body, nullptr, -1, "cvwaiter"));
        }
        wait_count(&waiting, 3, 1000);
        EXPECT_EQ(c.cv_waiters, 3);
        cv_signal(&c);
        wait_count(&woken, 1, 1000);
        tsleep(&woken, 0, "settle", 5);
        EXPECT_EQ(woken.load(), 1);
        EXPECT_EQ(c.cv_waiters, 2);
        cv_broadcast(&c);
        wait_count(&woken, 3, 1000);
        EXPECT_EQ(c.cv_waiters, 0);
        cv_signal(&c); // nobody waits: nothing happens
        mtx_lock(&m);
        EXPECT_EQ(cv_timedwait(&c, &m, 5), EWOULDBLOCK);
        EXPECT_TRUE(mtx_owned(&m));
        mtx_unlock(&m);
    });
}

TEST(Sema, PostWaitTrywaitAndTimedwait)
{
    schedtest::run(2, [] {
        static sema s;
        static std::atomic<int> got{0};
        sema_init(&s, 1, "semtest");
        EXPECT_EQ(sema_trywait(&s), 1);
        EXPECT_EQ(sema_trywait(&s), 0);
        EXPECT_EQ(sema_timedwait(&s, 5), EWOULDBLOCK);
        start(make_thread(
            [](void *) {
                sema_wait(&s);
                got++;
                sema_wait(&s);
                got++;
            },
            nullptr, 1, "semwaiter"));
        sema_post(&s);
        wait_count(&got, 1, 1000);
        sema_post(&s);
        wait_count(&got, 2, 1000);
        EXPECT_EQ(sema_value(&s), 0);
        sema_post(&s);
        EXPECT_EQ(sema_timedwait(&s, 5), 0);
        sema_destroy(&s);
    });
}

// Every switch is counted in the process and the system, charges the time since the CPU's last
// switch to the process, and a process past its CPU-time limit is marked for the way out.
TEST(MiSwitch, CountsChargesRunTimeAndMarksAProcessOverItsLimit)
{
    schedtest::run(1, [] {
        proc *p = curthread->td_proc;
        long vol = p->p_nvcsw;
        long invol = p->p_nivcsw;
        uint32_t total = cnt.v_swtch;
        bintime before = p->p_runtime;
        for (int i = 0; i < 3; i++) {
            schedtest::yield_cpu();
        }
        mtx_lock_spin(&sched_lock);
        mi_switch(SW_INVOL, nullptr);
        mtx_unlock_spin(&sched_lock);
        EXPECT_EQ(p->p_nvcsw, vol + 3);
        EXPECT_EQ(p->p_nivcsw, invol + 1);
        EXPECT_EQ(cnt.v_swtch, total + 4);
        EXPECT_TRUE(p->p_runtime.sec > before.sec ||
                    (p->p_runtime.sec == before.sec && p->p_runtime.frac > before.frac));
        EXPECT_EQ(p->p_sflag & PS_XCPU, 0);

        p->p_cpulimit = 0;
        schedtest::yield_cpu();
        EXPECT_NE(p->p_sflag & PS_XCPU, 0);
        EXPECT_NE(curthread->td_flags & TDF_ASTPENDING, 0);
        p->p_cpulimit = RLIM_INFINITY;
        p->p_sflag &= ~PS_XCPU;
        curthread->td_flags &= ~TDF_ASTPENDING;
    });
}

// "show sleepq" finds the queue by its channel or by its own address and lists the sleepers of
// both queues.
TEST(Sleep, ShowSleepqListsTheSleepersOfAChannel)
{
    schedtest::run(2, [] {
        static int chan;
        static std::atomic<int> woke{0};
        thread *td = make_thread(
            [](void *) {
                tsleep(&chan, 0, "shown", 0);
                woke++;
            },
            nullptr, 1, "sleeper");
        start(td);
        EXPECT_TRUE(schedtest::wait_until(
            [&] { return std::atomic_ref<const char *>(td->td_wmesg).load() != nullptr; }, 500));
        sleepq_lock(&chan);
        const void *sq = sleepq_lookup(&chan);
        sleepq_release(&chan);
        ASSERT_NE(sq, nullptr);

        char want[256];
        std::snprintf(want, sizeof(want),
                      "Wait channel: %p\nBlocked threads:\n\nQueue[0]:\n\t%p (tid %d, pid %d, "
                      "\"sleeper\")\n\nQueue[1]:\n\tempty\n",
                      static_cast<void *>(&chan), static_cast<void *>(td), td->td_tid,
                      td->td_proc->p_pid);
        for (const void *via : {static_cast<const void *>(&chan), sq}) {
            ktest::console_capture cap;
            ktest::run_show("sleepq", ktest::addr_of(via), true);
            EXPECT_EQ(cap.text, want);
        }
        static int other;
        ktest::console_capture cap;
        ktest::run_show("sleepq", ktest::addr_of(&other), true);
        char none[64];
        std::snprintf(none, sizeof(none), "Unable to locate a sleep queue via %p\n",
                      static_cast<void *>(&other));
        EXPECT_EQ(cap.text, none);
        wakeup(&chan);
        wait_count(&woke, 1, 2000);
    });
}

} // namespace
