// Threads of a cross-built program on the booted 4-CPU kernel: the thread calls' answers, a
// signal to one thread, wake-ups, threads from a machine context, the per-process limits, the
// processor binding, single-threading in each mode with the other threads asleep, suspended and
// running on other CPUs, and exit from a process with threads or by a fault in one of them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/signal.h"
#include "sys/sys/sysent.h"
#include "tests/sys/user_harness.h"

namespace {

using torva::proc;
using torva::thread;

// The program's call (usr/tests/threads/threads.c): the CPU the caller runs on; single-threading
// of the caller's process in a mode after quieting it in mode 0, answering
// (threads << 16) | (others quiet as the mode asks << 8) | the answers of thread_single; and
// whether the thread with the id given sleeps in thr_suspend.
constexpr int PROBE_SLOT = 213;
constexpr uint32_t PROBE_CPU = 1, PROBE_SINGLE = 2, PROBE_ASLEEP = 3;

// Others quiet as mode asks: suspended (0), at the user boundary (2); in mode 1 none is left.
int quiet_others(proc *p, thread *self, int mode)
{
    int n = 0;
    for (thread *t = p->p_threads; t != nullptr; t = t->td_plist) {
        if (t == self) {
            continue;
        }
        bool suspended = (t->td_inhibitors & torva::TDI_SUSPENDED) != 0;
        bool boundary = (t->td_flags & torva::TDF_BOUNDARY) != 0;
        if ((mode == torva::SINGLE_NO_EXIT && suspended) ||
            (mode == torva::SINGLE_BOUNDARY && suspended && boundary)) {
            n++;
        }
    }
    return n;
}

int single(thread *td, int mode, int32_t *retval)
{
    proc *p = td->td_proc;
    PROC_LOCK(p);
    int first = torva::thread_single(torva::SINGLE_NO_EXIT);
    bool quiet0 = first == 0 && quiet_others(p, td, 0) == p->p_numthreads - 1 &&
                  p->p_suspcount == p->p_numthreads - 1;
    int second = mode == 0 ? 0 : torva::thread_single(mode);
    int quiet = quiet0 ? quiet_others(p, td, mode) : -1;
    if (mode == torva::SINGLE_EXIT) {
        // Nobody else is left, and the process is a plain one again.
        quiet = p->p_numthreads == 1 && (p->p_flag & torva::P_HADTHREADS) == 0 &&
                        p->p_singlethread == nullptr && p->p_suspcount == 0
                    ? 0
                    : -1;
    } else if (mode == torva::SINGLE_BOUNDARY && p->p_boundary_count != p->p_numthreads - 1) {
        quiet = -1;
    }
    retval[0] = (p->p_numthreads << 16) | ((quiet & 0xff) << 8) | (first << 1) | second;
    if (mode != torva::SINGLE_EXIT) {
        torva::thread_single_end();
    }
    PROC_UNLOCK(p);
    return 0;
}

int probe_call(thread *td, const void *uap, int32_t *retval)
{
    uint32_t w[torva::SYSCALL_MAXARGS];
    std::memcpy(w, uap, sizeof(w));
    switch (w[0]) {
    case PROBE_CPU:
        retval[0] = PCPU_GET(cpuid);
        return 0;
    case PROBE_SINGLE:
        return single(td, static_cast<int>(w[1]), retval);
    case PROBE_ASLEEP: {
        proc *p = td->td_proc;
        PROC_LOCK(p);
        thread *t = torva::thread_find(p, static_cast<int32_t>(w[1]));
        mtx_lock_spin(&torva::sched_lock);
        retval[0] = t != nullptr && t->td_wchan == t &&
                    (t->td_inhibitors & torva::TDI_SLEEPING) != 0;
        mtx_unlock_spin(&torva::sched_lock);
        PROC_UNLOCK(p);
        return 0;
    }
    default:
        return torva::EINVAL;
    }
}

struct probe_installed : usertest::call_installed {
    probe_installed() : call_installed(PROBE_SLOT, 3, probe_call) {}
};

usertest::outcome run_threads(std::vector<std::string> args, int cpu = -1)
{
    return usertest::run({usertest::usr_program("threads"), std::move(args), cpu});
}

std::string e(int err)
{
    return std::to_string(-err);
}

void expect_exit0(const usertest::outcome &o)
{
    EXPECT_TRUE(o.exited) << "signal " << o.signal << "\n" << o.out;
    EXPECT_EQ(o.status, 0) << o.out;
}

TEST(UserThreads, CallsOfALoneThread)
{
    usertest::outcome o = run_threads({"calls"});
    expect_exit0(o);
    EXPECT_EQ(o.out, "id from 100000: yes, not the pid: yes\n"
                     "thr_kill(-1, 0) alone: " + e(torva::ESRCH) + "\n"
                     "thr_kill(self, 0): 0\n"
                     "thr_kill(self, 129): " + e(torva::EINVAL) + "\n"
                     "thr_kill(-1, 129): " + e(torva::EINVAL) + "\n"
                     "thr_kill(another, 0): " + e(torva::ESRCH) + "\n"
                     "thr_wake(another): " + e(torva::ESRCH) + "\n"
                     "thr_suspend 0: " + e(torva::ETIMEDOUT) + "\n"
                     "thr_suspend 1000000000 ns: " + e(torva::EINVAL) + "\n"
                     "thr_suspend -1 ns: " + e(torva::EINVAL) + "\n"
                     "thr_suspend 999999999 ns: " + e(torva::ETIMEDOUT) + "\n"
                     "thr_suspend unreadable: " + e(torva::EFAULT) + "\n"
                     "thr_wake(self): 0\n"
                     "thr_suspend after it: 0\n"
                     "the wake-up is used up: " + e(torva::ETIMEDOUT) + "\n"
                     "thr_self unwritable: " + e(torva::EFAULT) + "\n"
                     "thr_new, child id unwritable: " + e(torva::EFAULT) + "\n"
                     "thr_new, parent id unwritable: " + e(torva::EFAULT) + "\n"
                     "threads left: none\n"
                     "last thread's thr_exit: 0\n");
}

TEST(UserThreads, TwoThreadsSignalWakeAndAThreadFromAContext)
{
    probe_installed probe;
    usertest::outcome o = run_threads({"pair"});
    expect_exit0(o);
    EXPECT_EQ(o.out, "thr_new: 0\n"
                     "child id: yes, from 100000: yes\n"
                     "thr_kill(-1, 0) with two: 0\n"
                     "thr_wake: 0\n"
                     "child's thr_suspend: 0\n"
                     "thr_kill(child, SIGUSR1): 0\n"
                     "handled by the child: yes\n"
                     "thr_create: 0\n"
                     "context thread: arg c0ffee, on its stack yes, id stored yes\n"
                     "thr_create, bad context length: " + e(torva::EINVAL) + "\n"
                     "thr_create, unreadable context: " + e(torva::EFAULT) + "\n");
}

TEST(UserThreads, ThePerProcessLimits)
{
    // The default limits (1500 threads, 1500 groups): the process's own thread counts, so the
    // 1500th creation fails; in system scope every thread has a group of its own besides the
    // first, which the limit of groups meets at the same count.
    struct {
        const char *scope;
        int *limit;
        int value;
        const char *made;
    } cases[] = {
        {"0", &torva::max_threads_per_proc, 1500, "made 1499, then "},
        {"1", &torva::max_groups_per_proc, 1500, "made 1499, then "},
        {"0", &torva::max_threads_per_proc, 10, "made 9, then "},
        {"1", &torva::max_groups_per_proc, 6, "made 5, then "},
    };
    for (const auto &c : cases) {
        usertest::in_kernel([&] { *c.limit = c.value; });
        usertest::outcome o = run_threads({"limit", c.scope});
        usertest::in_kernel([&] { *c.limit = 1500; });
        expect_exit0(o);
        EXPECT_EQ(o.out, std::string(c.made) + e(torva::EPROCLIM) + "\nmade again: 0\n")
            << "scope " << c.scope << ", limit " << c.value;
    }
}

TEST(UserThreads, ABoundThreadRunsOnItsProcessor)
{
    probe_installed probe;
    for (int cpu : {1, 3}) {
        usertest::outcome o = run_threads({"bind", std::to_string(cpu)}, 0);
        expect_exit0(o);
        EXPECT_EQ(o.out, "thr_new on CPU " + std::to_string(cpu) + ": 0\nalways there: yes\n");
    }
}

TEST(UserThreads, SingleThreadingInEachMode)
{
    probe_installed probe;
    // Three threads spin on CPUs 1 to 3 and three sleep in thr_suspend; mode 0 suspends them
    // all, then the mode under test takes them from there. Several rounds: the interleaving on
    // four CPUs differs from run to run.
    struct {
        int mode;
        std::string expected;
    } cases[] = {
        {0, "single-threading in mode 0: threads 7, quiet as asked 6, answer 0\n"
            "all ended after\n"},
        {2, "single-threading in mode 2: threads 7, quiet as asked 6, answer 0\n"
            "all ended after\n"},
        {1, "single-threading in mode 1: threads 1, quiet as asked 0, answer 0\n"
            "thr_kill(-1, 0) after: " + e(torva::ESRCH) + "\n"},
    };
    for (int round = 0; round < 3; round++) {
        for (const auto &c : cases) {
            usertest::outcome o = run_threads({"single", std::to_string(c.mode)}, 0);
            expect_exit0(o);
            EXPECT_EQ(o.out, c.expected) << "mode " << c.mode << ", round " << round;
        }
    }
}

TEST(UserThreads, ExitEndsEveryThread)
{
    probe_installed probe;
    // From the first thread and from another while the others spin and sleep; and from the
    // last thread left, in a group of its own, after the first ended by thr_exit.
    for (const char *who : {"0", "1", "2"}) {
        usertest::outcome o = run_threads({"exit", who}, 0);
        EXPECT_TRUE(o.exited) << "signal " << o.signal << "\n" << o.out;
        EXPECT_EQ(o.status, 3) << "exit case " << who;
    }
}

TEST(UserThreads, AFaultEndsEveryThreadWithItsSignal)
{
    probe_installed probe;
    // The faulting thread quiets the others for the core file, then the exit ends them all:
    // from the first thread and from another while the others spin and sleep.
    for (const char *who : {"0", "1"}) {
        usertest::outcome o = run_threads({"fault", who}, 0);
        EXPECT_FALSE(o.exited) << "fault case " << who << "\n" << o.out;
        EXPECT_EQ(o.signal, torva::SIGSEGV) << "fault case " << who;
    }
}

} // namespace
