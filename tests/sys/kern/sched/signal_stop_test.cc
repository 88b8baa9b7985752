// Stops that switch threads: a sleeping process stopped by a signal reports to its parent (unless
// the parent asked for no stop notices) and sleeps on once continued, or has its sleep ended
// when it is killed instead; a thread that finds a stop
// signal on its way stops itself until SIGCONT; a thread stopped for its tracer goes on with the
// signal the tracer hands back, or with its own when it is killed instead.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/sys/signalvar.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;
using schedtest::make_thread;
using schedtest::start;
using schedtest::wait_until;

enum class act { sleep, cursig_stop, tracer_stop, tracer_cursig };

struct stopper {
    act what;
    std::atomic<int> ready{0};
    std::atomic<int> result{-100};
};

int chan;

bool suspended(thread *td)
{
    mtx_lock_spin(&sched_lock);
    bool s = (td->td_inhibitors & TDI_SUSPENDED) != 0;
    mtx_unlock_spin(&sched_lock);
    return s;
}

int locked_flags(proc *p)
{
    PROC_LOCK(p);
    int f = p->p_flag;
    PROC_UNLOCK(p);
    return f;
}

void post(proc *p, int sig)
{
    PROC_LOCK(p);
    psignal(p, sig);
    PROC_UNLOCK(p);
}

// The body: a process of its own actions, which signals may stop (kernel processes are never
// stopped, so the mark goes).
void stopper_body(void *arg)
{
    auto *s = static_cast<stopper *>(arg);
    thread *td = curthread;
    proc *p = td->td_proc;
    sigacts *ps = sigacts_alloc();
    PROC_LOCK(p);
    p->p_sigacts = ps;
    p->p_flag &= ~P_SYSTEM;
    PROC_UNLOCK(p);
    int r = -1;
    switch (s->what) {
    case act::sleep:
        s->ready = 1;
        r = tsleep(&chan, PCATCH, "stopslp", 0);
        break;
    case act::cursig_stop:
        PROC_LOCK(p);
        psignal(p, SIGSTOP);
        s->ready = 1;
        mtx_lock(&ps->ps_mtx);
        r = cursig(td);
        mtx_unlock(&ps->ps_mtx);
        PROC_UNLOCK(p);
        break;
    case act::tracer_stop:
        PROC_LOCK(p);
        p->p_flag |= P_TRACED;
        s->ready = 1;
        r = ptracestop(td, SIGTRAP);
        p->p_flag &= ~P_TRACED;
        PROC_UNLOCK(p);
        break;
    case act::tracer_cursig: {
        k_sigaction catcher{0x00400100, 0, {}};
        kern_sigaction(td, SIGUSR1, &catcher, nullptr, 0);
        PROC_LOCK(p);
        p->p_flag |= P_TRACED;
        SIGADDSET(td->td_siglist, SIGUSR1);
        s->ready = 1;
        mtx_lock(&ps->ps_mtx);
        r = cursig(td);
        mtx_unlock(&ps->ps_mtx);
        if (SIGISMEMBER(td->td_siglist, SIGUSR1)) {
            r = -2; // the dropped signal is still there
        }
        p->p_flag &= ~P_TRACED;
        PROC_UNLOCK(p);
        break;
    }
    }
    s->result = r;
    kthread_exit(0);
}

// The tracer's side: hands sig back to the stopped thread and lets the process go on.
void tracer_continue(proc *p, thread *td, int sig)
{
    PROC_LOCK(p);
    td->td_xsig = sig;
    mtx_lock_spin(&sched_lock);
    td->td_flags &= ~TDF_XSIG;
    p->p_flag &= ~(P_STOPPED_SIG | P_STOPPED_TRACE);
    thread_unsuspend(p);
    mtx_unlock_spin(&sched_lock);
    PROC_UNLOCK(p);
}

TEST(SignalStop, ASleepingProcessStopsReportsAndSleepsOnOnceContinued)
{
    schedtest::run(2, [] {
        struct {
            const char *what;
            int parent_flags;
            bool sigchld;
            int resume; // SIGCONT after a wake-up during the stop, or SIGKILL while asleep
            int result; // what the sleep returns
        } const cases[] = {
            {"the parent hears of the stop", 0, true, SIGCONT, 0},
            {"the parent asked for no stop notices", PS_NOCLDSTOP, false, SIGCONT, 0},
            {"killed while stopped asleep", 0, true, SIGKILL, ERESTART},
        };
        static stopper stoppers[std::size(cases)];
        for (size_t i = 0; i < std::size(cases); i++) {
            const auto &c = cases[i];
            stopper *s = &stoppers[i];
            s->what = act::sleep;
            thread *ptd = make_thread(stopper_body, nullptr, 1, "parent");
            thread *td = make_thread(stopper_body, s, 1, "stopper");
            ASSERT_NE(ptd, nullptr);
            ASSERT_NE(td, nullptr);
            proc *parent = ptd->td_proc;
            proc *p = td->td_proc;
            parent->p_sigacts = sigacts_alloc();
            parent->p_sigacts->ps_flag = c.parent_flags;
            proc *real_parent = p->p_pptr;
            p->p_pptr = parent;
            start(td);
            ASSERT_TRUE(wait_until([&] {
                mtx_lock_spin(&sched_lock);
                bool asleep = td->td_wchan == &chan;
                mtx_unlock_spin(&sched_lock);
                return s->ready.load() != 0 && asleep;
            }));
            post(p, SIGSTOP);
            EXPECT_TRUE(suspended(td)) << c.what;
            PROC_LOCK(p);
            EXPECT_EQ(p->p_flag & P_STOPPED, P_STOPPED_SIG) << c.what;
            EXPECT_EQ(p->p_xstat, SIGSTOP) << c.what;
            EXPECT_FALSE(SIGISMEMBER(td->td_siglist, SIGSTOP) || SIGISMEMBER(p->p_siglist, SIGSTOP))
                << c.what << ": every thread stopped, the signal is spent";
            PROC_UNLOCK(p);
            PROC_LOCK(parent);
            EXPECT_NE(parent->p_flag & P_STATCHILD, 0) << c.what;
            EXPECT_EQ(SIGISMEMBER(ptd->td_siglist, SIGCHLD) || SIGISMEMBER(parent->p_siglist, SIGCHLD),
                      c.sigchld)
                << c.what;
            PROC_UNLOCK(parent);
            if (c.resume == SIGCONT) {
                // Woken while stopped: it stays stopped until continued, then its sleep ends
                // well.
                wakeup(&chan);
                EXPECT_TRUE(suspended(td)) << c.what;
                EXPECT_EQ(s->result.load(), -100) << c.what;
            }
            post(p, c.resume);
            EXPECT_TRUE(wait_until([&] { return s->result.load() != -100; })) << c.what;
            EXPECT_EQ(s->result.load(), c.result) << c.what;
            EXPECT_EQ(locked_flags(p) & P_STOPPED, 0) << c.what;
            p->p_pptr = real_parent;
        }
    });
}

TEST(SignalStop, ThreadsStopThemselvesAndForTheirTracer)
{
    schedtest::run(2, [] {
        struct {
            const char *what;
            act how;
            int handed_back;  // what the test, as tracer, hands back (-1: it kills instead)
            int flags_stopped; // the stop flags while stopped
            int result;
        } const cases[] = {
            {"a stop signal found on the way", act::cursig_stop, 0, P_STOPPED_SIG, 0},
            {"the tracer hands another signal back", act::tracer_stop, SIGUSR2,
             P_STOPPED_SIG | P_STOPPED_TRACE, SIGUSR2},
            {"killed while stopped for the tracer", act::tracer_stop, -1,
             P_STOPPED_SIG | P_STOPPED_TRACE, SIGTRAP},
            {"the tracer drops the signal", act::tracer_cursig, 0,
             P_STOPPED_SIG | P_STOPPED_TRACE, 0},
        };
        static stopper stoppers[std::size(cases)];
        // Signals never stop init (process 1): a process that never runs takes its id.
        ASSERT_NE(make_thread(stopper_body, nullptr, 1, "init"), nullptr);
        for (size_t i = 0; i < std::size(cases); i++) {
            const auto &c = cases[i];
            stopper *s = &stoppers[i];
            s->what = c.how;
            thread *td = make_thread(stopper_body, s, 1, "stopper");
            ASSERT_NE(td, nullptr);
            proc *p = td->td_proc;
            start(td);
            ASSERT_TRUE(wait_until([&] { return s->ready.load() != 0 && suspended(td); }))
                << c.what;
            EXPECT_EQ(locked_flags(p) & P_STOPPED, c.flags_stopped) << c.what;
            if (c.how != act::cursig_stop) {
                PROC_LOCK(p);
                EXPECT_EQ(p->p_xthread, td) << c.what;
                EXPECT_EQ(p->p_xstat, c.how == act::tracer_stop ? SIGTRAP : SIGUSR1) << c.what;
                PROC_UNLOCK(p);
            }
            EXPECT_EQ(s->result.load(), -100) << c.what;
            if (c.how == act::cursig_stop) {
                post(p, SIGCONT);
            } else if (c.handed_back < 0) {
                post(p, SIGKILL);
            } else {
                tracer_continue(p, td, c.handed_back);
            }
            EXPECT_TRUE(wait_until([&] { return s->result.load() != -100; })) << c.what;
            EXPECT_EQ(s->result.load(), c.result) << c.what;
        }
    });
}

} // namespace
