// Interruptible sleeps and signals: a signal to act on ends a sleep with 0x100 (PCATCH) with EINTR
// or ERESTART as its action says, whether it was pending before the sleep or came during it;
// a blocked or ignored signal, or a sleep without 0x100, sleeps on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/signalvar.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;
using schedtest::make_thread;
using schedtest::start;
using schedtest::wait_until;

// A user address the action names as its handler; a kernel process never gets there.
constexpr uint32_t HANDLER = 0x00400100;

enum class disposition { caught, caught_restart, ignored, blocked, default_kill };
enum class when { before, during };

struct sleeper {
    disposition disp;
    when at;
    int priority = PCATCH;
    int timo = 300;
    std::atomic<int> asleep{0};
    std::atomic<int> result{-100};
    int slept = -1; // ticks the sleep lasted
    int sig = SIGUSR1;
};

int chan;

void give_actions(sleeper *s)
{
    thread *td = curthread;
    proc *p = td->td_proc;
    p->p_sigacts = sigacts_alloc();
    k_sigaction act{};
    switch (s->disp) {
    case disposition::caught:
        act.handler = HANDLER;
        break;
    case disposition::caught_restart:
        act.handler = HANDLER;
        act.flags = SA_RESTART;
        break;
    case disposition::ignored:
        act.handler = SIG_IGN;
        break;
    case disposition::blocked: {
        act.handler = HANDLER;
        torva::sigset_t set{};
        SIGADDSET(set, s->sig);
        kern_sigprocmask(td, SIG_BLOCK, &set, nullptr, 0);
        break;
    }
    case disposition::default_kill:
        // Never set: the default action, which restarts calls.
        return;
    }
    kern_sigaction(td, s->sig, &act, nullptr, 0);
}

void post(proc *p, int sig)
{
    PROC_LOCK(p);
    psignal(p, sig);
    PROC_UNLOCK(p);
}

void sleeper_body(void *arg)
{
    auto *s = static_cast<sleeper *>(arg);
    give_actions(s);
    if (s->at == when::before) {
        post(curthread->td_proc, s->sig);
    }
    s->asleep = 1;
    int begin = ticks_get();
    int r = tsleep(&chan, s->priority, "sigslp", s->timo);
    s->slept = ticks_get() - begin;
    s->result = r;
    kthread_exit(0);
}

const char *wmesg_of(const thread *td)
{
    mtx_lock_spin(&sched_lock);
    const char *w = td->td_wmesg;
    mtx_unlock_spin(&sched_lock);
    return w;
}

// Runs a sleeper and returns it once its sleep ended.
sleeper *run_sleeper(sleeper *s)
{
    thread *td = make_thread(sleeper_body, s, 1, "sigsleeper");
    if (td == nullptr) {
        return nullptr;
    }
    proc *p = td->td_proc;
    start(td);
    if (s->at == when::during) {
        EXPECT_TRUE(wait_until([&] {
            const char *w = wmesg_of(td);
            return w != nullptr && std::strcmp(w, "sigslp") == 0;
        }));
        post(p, s->sig);
    }
    EXPECT_TRUE(wait_until([&] { return s->result.load() != -100; }, 2000));
    return s;
}

TEST(SignalSleep, TheActionDecidesBetweenEintrAndErestart)
{
    schedtest::run(2, [] {
        struct {
            const char *what;
            disposition disp;
            when at;
            int result;
        } const cases[] = {
            {"caught, pending before", disposition::caught, when::before, EINTR},
            {"caught, during", disposition::caught, when::during, EINTR},
            {"caught with restart, pending before", disposition::caught_restart, when::before,
             ERESTART},
            {"caught with restart, during", disposition::caught_restart, when::during, ERESTART},
            {"default action, pending before", disposition::default_kill, when::before, ERESTART},
            {"default action, during", disposition::default_kill, when::during, ERESTART},
        };
        static sleeper sleepers[std::size(cases)] = {};
        for (size_t i = 0; i < std::size(cases); i++) {
            const auto &c = cases[i];
            sleeper *s = &sleepers[i];
            s->disp = c.disp;
            s->at = c.at;
            s->sig = c.disp == disposition::default_kill ? SIGHUP : SIGUSR1;
            ASSERT_NE(run_sleeper(s), nullptr) << c.what;
            EXPECT_EQ(s->result.load(), c.result) << c.what;
            EXPECT_LT(s->slept, s->timo) << c.what << ": the signal did not end the sleep";
        }
    });
}

TEST(SignalSleep, SignalsThatDoNotEndTheSleep)
{
    schedtest::run(2, [] {
        struct {
            const char *what;
            disposition disp;
            int priority;
        } const cases[] = {
            {"ignored", disposition::ignored, PCATCH},
            {"blocked", disposition::blocked, PCATCH},
            {"caught, but the sleep does not catch signals", disposition::caught, 0},
        };
        static sleeper sleepers[2 * std::size(cases)] = {};
        size_t n = 0;
        for (const auto &c : cases) {
            for (when at : {when::before, when::during}) {
                sleeper *s = &sleepers[n++];
                s->disp = c.disp;
                s->at = at;
                s->priority = c.priority;
                s->timo = 30;
                ASSERT_NE(run_sleeper(s), nullptr) << c.what;
                EXPECT_EQ(s->result.load(), EWOULDBLOCK)
                    << c.what << (at == when::before ? ", pending before" : ", during");
                EXPECT_GE(s->slept, s->timo) << c.what;
            }
        }
    });
}

} // namespace
