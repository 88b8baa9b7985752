// Process exit and waiting on a booted machine: what kern_wait reports of a child in each state
// and with each option, a collected child's usage added to its parent's children's, a parent
// that keeps no zombies woken when its last child goes, and the exit of init.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>

#include "sys/kern/kern_exit.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/file.h"
#include "sys/sys/kthread.h"
#include "sys/sys/proc.h"
#include "sys/sys/resourcevar.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/unistd.h"
#include "tests/sys/console_capture.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;
using schedtest::wait_until;

// Runs body as a kernel process that keeps its children's zombies (unless it is told to want
// none), and waits until it is done.
struct parent_run {
    std::function<void()> body;
    bool keep_zombies = true;
    std::atomic<int> done{0};
};

void parent_body(void *arg)
{
    auto *r = static_cast<parent_run *>(arg);
    proc *self = curthread->td_proc;
    if (r->keep_zombies) {
        mtx_lock(&self->p_sigacts->ps_mtx);
        self->p_sigacts->ps_flag &= ~PS_NOCLDWAIT;
        mtx_unlock(&self->p_sigacts->ps_mtx);
    }
    r->body();
    r->done = 1;
    kthread_exit(0);
}

void as_parent(parent_run &r)
{
    ASSERT_NE(schedtest::spawn(parent_body, &r, -1, "parent"), nullptr);
    ASSERT_TRUE(wait_until([&] { return r.done.load() != 0; }));
}

// A child of the calling process that never runs.
proc *stopped_child()
{
    proc *p2 = nullptr;
    EXPECT_EQ(fork1(curthread, RFPROC | RFMEM | RFFDG | RFSTOPPED, 0, &p2), 0);
    return p2;
}

// A child that runs and exits with the status.
void exiting_body(void *arg, trapframe *)
{
    exit1(curthread, static_cast<int>(reinterpret_cast<intptr_t>(arg)));
}

proc *exiting_child(int status)
{
    proc *p2 = stopped_child();
    if (p2 == nullptr) {
        return nullptr;
    }
    cpu_set_fork_handler(p2->p_threads, exiting_body,
                         reinterpret_cast<void *>(static_cast<intptr_t>(status)));
    schedtest::start(p2->p_threads);
    return p2;
}

struct wait_result {
    int error;
    int32_t pid;
    int status;
};

wait_result wait_for(int32_t pid, int options)
{
    wait_result w{0, -1, -1};
    int32_t rv[2] = {-1, -1};
    w.error = kern_wait(curthread, pid, &w.status, options, nullptr, rv);
    w.pid = rv[0];
    return w;
}

void set_state(proc *p, int set, int clear, int xstat, bool all_suspended)
{
    PROC_LOCK(p);
    p->p_flag = (p->p_flag | set) & ~clear;
    p->p_xstat = static_cast<uint16_t>(xstat);
    mtx_lock_spin(&sched_lock);
    p->p_suspcount = all_suspended ? p->p_numthreads : 0;
    mtx_unlock_spin(&sched_lock);
    PROC_UNLOCK(p);
}

TEST(Wait, ReportsStopsAndContinuesAsTheOptionsAsk)
{
    schedtest::run(2, [] {
        filelistinit();
        parent_run r;
        r.body = [] {
            proc *c = stopped_child();
            ASSERT_NE(c, nullptr);
            const int32_t pid = c->p_pid;
            constexpr int STOP17 = 0x117f;
            struct step {
                const char *what;
                int set, clear, xstat;
                bool all_suspended;
                int32_t wpid;
                int options;
                wait_result want; // status -1: left alone
            };
            const step steps[] = {
                {"running, WNOHANG", 0, 0, 0, false, pid, WNOHANG, {0, 0, -1}},
                {"an unknown option", 0, 0, 0, false, pid, 8, {EINVAL, -1, -1}},
                {"stopped, without WUNTRACED", P_STOPPED_SIG, P_WAITED, 17, true, pid, WNOHANG,
                 {0, 0, -1}},
                {"a stop not every thread has reached yet", P_STOPPED_SIG, P_WAITED, 17, false,
                 pid, WUNTRACED | WNOHANG, {0, 0, -1}},
                {"stopped by 17, WUNTRACED", P_STOPPED_SIG, P_WAITED, 17, true, -1,
                 WUNTRACED | WNOHANG, {0, pid, STOP17}},
                {"the same stop again", 0, 0, 17, true, pid, WUNTRACED | WNOHANG, {0, 0, -1}},
                {"stopped and traced, without WUNTRACED", P_STOPPED_SIG | P_TRACED, P_WAITED, 17,
                 true, pid, WNOHANG, {0, pid, STOP17}},
                {"continued, without WCONTINUED", P_CONTINUED, P_STOPPED_SIG | P_TRACED, 0, false,
                 pid, WNOHANG, {0, 0, -1}},
                {"continued, WCONTINUED", P_CONTINUED, 0, 0, false, pid, WCONTINUED | WNOHANG,
                 {0, pid, SIGCONT_STATUS}},
                {"the same continue again", 0, 0, 0, false, pid, WCONTINUED | WNOHANG,
                 {0, 0, -1}},
                {"not a child", 0, 0, 0, false, 1, WNOHANG, {ECHILD, -1, -1}},
                {"another group", 0, 0, 0, false, -(pid + 1000), WNOHANG, {ECHILD, -1, -1}},
            };
            for (const step &s : steps) {
                set_state(c, s.set, s.clear, s.xstat, s.all_suspended);
                wait_result got = wait_for(s.wpid, s.options);
                EXPECT_EQ(got.error, s.want.error) << s.what;
                EXPECT_EQ(got.pid, s.want.pid) << s.what;
                EXPECT_EQ(got.status, s.want.status) << s.what;
            }
            EXPECT_EQ(c->p_flag & P_CONTINUED, 0);
            EXPECT_NE(c->p_flag & P_WAITED, 0);
            set_state(c, 0, P_STOPPED_SIG | P_WAITED, 0, false);

            // A child whose exit signal is not SIGCHLD is seen only with WLINUXCLONE.
            c->p_sigparent = 30;
            wait_result plain = wait_for(pid, WNOHANG);
            EXPECT_EQ(plain.error, ECHILD);
            wait_result clone = wait_for(pid, WNOHANG | WLINUXCLONE);
            EXPECT_EQ(clone.error, 0);
            EXPECT_EQ(clone.pid, 0);
            c->p_sigparent = SIGCHLD;
        };
        as_parent(r);
    });
}

TEST(Wait, CollectsAZombieWithItsStatusAndAddsItsUsageToTheParents)
{
    schedtest::run(2, [] {
        filelistinit();
        parent_run r;
        r.body = [] {
            torva::rusage before{};
            ASSERT_EQ(kern_getrusage(curthread, RUSAGE_CHILDREN, &before), 0);
            int procs_before = nprocs;
            proc *c = exiting_child(0x300);
            ASSERT_NE(c, nullptr);
            const int32_t pid = c->p_pid;
            torva::rusage ru{};
            int status = -1;
            int32_t rv[2] = {-1, -1};
            ASSERT_EQ(kern_wait(curthread, -1, &status, 0, &ru, rv), 0);
            EXPECT_EQ(rv[0], pid);
            EXPECT_EQ(status, 0x300);
            // The exit itself counts as a voluntary switch.
            EXPECT_GE(ru.ru_nvcsw, 1);
            EXPECT_EQ(zpfind(pid), nullptr);
            EXPECT_EQ(pfind(pid), nullptr);
            EXPECT_EQ(nprocs, procs_before);
            EXPECT_EQ(curthread->td_proc->p_children, nullptr);
            torva::rusage after{};
            ASSERT_EQ(kern_getrusage(curthread, RUSAGE_CHILDREN, &after), 0);
            EXPECT_EQ(after.ru_nvcsw, before.ru_nvcsw + ru.ru_nvcsw);
            // Nothing is left to wait for.
            EXPECT_EQ(wait_for(-1, 0).error, ECHILD);
        };
        as_parent(r);
    });
}

TEST(Wait, AParentThatKeepsNoZombiesIsWokenWhenItsLastChildGoes)
{
    schedtest::run(2, [] {
        filelistinit();
        static std::atomic<int32_t> pid{0};
        parent_run r;
        r.keep_zombies = false; // a kernel process wants no zombies
        r.body = [] {
            proc *c = exiting_child(0x100);
            ASSERT_NE(c, nullptr);
            pid = c->p_pid;
            wait_result w = wait_for(-1, 0);
            EXPECT_EQ(w.error, ECHILD);
            EXPECT_EQ(curthread->td_proc->p_children, nullptr);
        };
        as_parent(r);
        // Handed on, the zombie is collected for the parent that did not want it.
        EXPECT_TRUE(wait_until([] {
            proc *z = zpfind(pid.load());
            if (z == nullptr) {
                return true;
            }
            PROC_UNLOCK(z);
            thread_reap();
            return false;
        }));
    });
}

void init_body(void *)
{
    initproc = curthread->td_proc;
    kthread_exit(3);
}

ktest::console_capture *init_console;

// Shows the console's text where the death test reads, before the panic.
void init_failure(void *, proc *p)
{
    std::fprintf(stderr, "event for pid %d after: %s", p->p_pid, init_console->text.c_str());
}

TEST(ExitDeathTest, InitsExitIsFatal)
{
    EXPECT_DEATH(schedtest::run(1,
                                [] {
                                    filelistinit();
                                    init_console = new ktest::console_capture;
                                    eventhandler_register(nullptr, "init_failure_event",
                                                          +init_failure, nullptr, 0);
                                    schedtest::spawn(init_body, nullptr, -1, "init");
                                    wait_until([] { return false; }, 200);
                                }),
                 "event for pid 1 after: init died \\(signal 0, exit 3\\)\n"
                 "(.|\n)*Going nowhere without my init!");
}

} // namespace
