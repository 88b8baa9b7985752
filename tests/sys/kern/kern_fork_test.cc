// Process creation on a booted machine, with process 0 (the test body) as the maker: what a
// child shares or copies under each fork flag, the refusals, the process table's limits with
// the caller's privilege, process-id allocation, vfork's wait, and kernel processes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "sys/kern/kern_exit.h"
#include "sys/kern/kern_fork.h"
#include "sys/libkern/arc4random.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/file.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/kthread.h"
#include "sys/sys/proc.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/sx.h"
#include "sys/sys/ucred.h"
#include "tests/sys/console_capture.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace torva {
extern int hz; // (sys/kern/subr_param.h)
}

namespace {

using namespace torva;
using schedtest::wait_until;

// A child of process 0 that never runs (left stopped).
proc *child(int flags, int *error = nullptr)
{
    proc *p2 = nullptr;
    int e = fork1(curthread, flags | RFPROC | RFSTOPPED, 0, &p2);
    if (error != nullptr) {
        *error = e;
    }
    return p2;
}

bool is_first_child_of(proc *parent, proc *p)
{
    sx_slock(&proctree_lock);
    bool first = parent->p_children == p;
    sx_sunlock(&proctree_lock);
    return first;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at++) {
        n++;
    }
    return n;
}

TEST(Fork, WhatTheChildSharesAndCopies)
{
    schedtest::run(1, [] {
        proc *p1 = curthread->td_proc;
        proc fake_init{};
        struct {
            const char *what;
            int flags;
            bool (*holds)(proc *p1, proc *p2, proc *init);
        } const cases[] = {
            {"RFMEM shares the address space", RFMEM | RFFDG,
             [](proc *a, proc *b, proc *) { return b->p_vmspace == a->p_vmspace; }},
            {"without RFMEM the address space is a copy", RFFDG,
             [](proc *a, proc *b, proc *) {
                 return b->p_vmspace != nullptr && b->p_vmspace != a->p_vmspace;
             }},
            {"RFFDG copies the table", RFMEM | RFFDG,
             [](proc *a, proc *b, proc *) { return b->p_fd != a->p_fd && b->p_fdtol == nullptr; }},
            {"RFCFDG gives a new table", RFMEM | RFCFDG,
             [](proc *a, proc *b, proc *) { return b->p_fd != a->p_fd && b->p_fdtol == nullptr; }},
            {"neither shares the table with a leader record of its own", RFMEM,
             [](proc *a, proc *b, proc *) {
                 return b->p_fd == a->p_fd && b->p_fdtol != nullptr && b->p_fdtol != a->p_fdtol &&
                        b->p_fdtol->fdl_leader == b && b->p_leader == b && b->p_peers == nullptr;
             }},
            {"RFTHREAD joins the peers and shares the leader record", RFMEM | RFTHREAD,
             [](proc *a, proc *b, proc *) {
                 return b->p_fd == a->p_fd && b->p_fdtol == a->p_fdtol &&
                        b->p_leader == a->p_leader && a->p_peers == b;
             }},
            {"RFSIGSHARE shares the actions", RFMEM | RFFDG | RFSIGSHARE,
             [](proc *a, proc *b, proc *) { return b->p_sigacts == a->p_sigacts; }},
            {"without RFSIGSHARE the actions are a copy", RFMEM | RFFDG,
             [](proc *a, proc *b, proc *) {
                 return b->p_sigacts != a->p_sigacts &&
                        std::memcmp(b->p_sigacts->ps_sigact, a->p_sigacts->ps_sigact,
                                    sizeof(a->p_sigacts->ps_sigact)) == 0;
             }},
            {"the exit signal is 20", RFMEM | RFFDG,
             [](proc *, proc *b, proc *) { return b->p_sigparent == 20; }},
            {"RFLINUXTHPN makes it 30", RFMEM | RFFDG | RFLINUXTHPN,
             [](proc *, proc *b, proc *) { return b->p_sigparent == 30; }},
            {"the caller is the parent", RFMEM | RFFDG,
             [](proc *a, proc *b, proc *) { return b->p_pptr == a && is_first_child_of(a, b); }},
            {"RFNOWAIT gives it to init", RFMEM | RFFDG | RFNOWAIT,
             [](proc *, proc *b, proc *init) {
                 return b->p_pptr == init && is_first_child_of(init, b);
             }},
            {"RFSTOPPED leaves it off the run queues, made and normal", RFMEM | RFFDG,
             [](proc *a, proc *b, proc *) {
                 return b->p_state == PRS_NORMAL && b->p_threads->td_state == TDS_CAN_RUN &&
                        b->p_acflag == AFORK && b->p_pgrp == a->p_pgrp &&
                        b->p_ucred == a->p_ucred && b->p_threads->td_ucred == a->p_ucred &&
                        b->p_numthreads == 1;
             }},
        };
        if (p1->p_sigacts == nullptr) {
            p1->p_sigacts = sigacts_alloc();
            siginit(p1);
        }
        mtx_init(&fake_init.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
        initproc = &fake_init;
        for (const auto &c : cases) {
            int error = -1;
            proc *p2 = child(c.flags, &error);
            ASSERT_EQ(error, 0) << c.what;
            ASSERT_NE(p2, nullptr) << c.what;
            EXPECT_TRUE(c.holds(p1, p2, &fake_init)) << c.what;
            proc *found = pfind(p2->p_pid);
            EXPECT_EQ(found, p2) << c.what;
            if (found != nullptr) {
                PROC_UNLOCK(found);
            }
        }
        initproc = nullptr;
    });
}

TEST(Fork, WithoutANewProcessTheCallersTableIsMadeItsOwnOrNew)
{
    schedtest::run(1, [] {
        filelistinit(); // as start-up does
        struct {
            const char *what;
            int flags;
        } const cases[] = {
            {"RFFDG: a private copy of the shared table", RFFDG | RFMEM},
            {"RFCFDG: a new table", RFCFDG | RFMEM},
        };
        for (const auto &c : cases) {
            // The caller: a process sharing process 0's table (made without RFFDG).
            proc *p = child(RFMEM);
            ASSERT_NE(p, nullptr) << c.what;
            ASSERT_EQ(p->p_fd, proc0.p_fd) << c.what;
            int before_nprocs = nprocs;
            proc *none = reinterpret_cast<proc *>(1);
            EXPECT_EQ(fork1(p->p_threads, c.flags, 0, &none), 0) << c.what;
            EXPECT_EQ(none, nullptr) << c.what;
            EXPECT_NE(p->p_fd, nullptr) << c.what;
            EXPECT_NE(p->p_fd, proc0.p_fd) << c.what;
            EXPECT_EQ(nprocs, before_nprocs) << c.what;
        }
    });
}

TEST(Fork, RefusalsLeaveNoTrace)
{
    schedtest::run(1, [] {
        proc *p1 = curthread->td_proc;
        struct {
            const char *what;
            int flags;
            int flag2;
            int want;
        } const cases[] = {
            {"a copied and a new table", RFPROC | RFFDG | RFCFDG, 0, EINVAL},
            {"the same without a new process", RFFDG | RFCFDG, 0, EINVAL},
            {"a big-TLB process (kind 1)", RFPROC | RFMEM, P2_BTLB_EXEC, EPERM},
            {"a big-TLB process (kind 2)", RFPROC | RFMEM, P2_BTLB_EXEC_ALL, EPERM},
            {"a big-TLB process changing its sharing", RFFDG, P2_BTLB_EXEC, EPERM},
            // Both at once: the flags are judged first.
            {"a big-TLB process asking both tables", RFPROC | RFFDG | RFCFDG, P2_BTLB_EXEC,
             EINVAL},
        };
        for (const auto &c : cases) {
            int before_nprocs = nprocs;
            int before_lastpid = lastpid;
            filedesc *before_fd = p1->p_fd;
            p1->p_flag2 |= c.flag2;
            proc *p2 = reinterpret_cast<proc *>(1);
            EXPECT_EQ(fork1(curthread, c.flags, 0, &p2), c.want) << c.what;
            p1->p_flag2 &= ~c.flag2;
            EXPECT_EQ(nprocs, before_nprocs) << c.what;
            EXPECT_EQ(lastpid, before_lastpid) << c.what;
            EXPECT_EQ(p1->p_fd, before_fd) << c.what;
        }
    });
}

// Process 0 acting with the real user id uid.
struct as_user {
    ucred *saved;
    ucred cred;
    explicit as_user(uint32_t uid) : saved(proc0.p_ucred), cred(*saved)
    {
        cred.cr_uid = cred.cr_ruid = cred.cr_svuid = uid;
        cred.cr_ref = 1000; // never freed through the count
        proc0.p_ucred = &cred;
    }
    ~as_user() { proc0.p_ucred = saved; }
};

TEST(Fork, TheTableLimitsWithThePrivilegeOfTheCaller)
{
    schedtest::run(1, [] {
        ktest::console_capture console;
        pause("start", 2); // the rate limits count from a tick above 0
        int saved_maxproc = maxproc;
        int real_nprocs = nprocs;
        maxproc = 100;
        struct {
            const char *what;
            int nprocs;
            uint32_t uid;
            int want;
            int overflow_count; // after the call, from 0
        } const cases[] = {
            {"unprivileged below the reserve", 89, 1001, 0, 0},
            {"unprivileged in the reserve", 90, 1001, EAGAIN, 0},
            {"unprivileged near the end", 99, 1001, EAGAIN, 0},
            {"privileged in the reserve", 95, 0, 0, 0},
            {"privileged with the table full", 100, 0, EAGAIN, 1},
            {"unprivileged with the table full", 100, 1001, EAGAIN, 1},
        };
        for (const auto &c : cases) {
            nprocs = c.nprocs;
            torva_overflow_count = 0;
            int before_lastpid = lastpid;
            proc *before_first = allproc;
            int begin = ticks_get();
            int error;
            proc *p2;
            {
                as_user u(c.uid);
                p2 = child(RFMEM | RFFDG, &error);
            }
            EXPECT_EQ(error, c.want) << c.what;
            EXPECT_EQ(torva_overflow_count, c.overflow_count) << c.what;
            if (c.want == 0) {
                ASSERT_NE(p2, nullptr) << c.what;
                EXPECT_EQ(nprocs, c.nprocs + 1) << c.what;
                real_nprocs++;
            } else {
                // A pause of half a second, and no child anywhere.
                EXPECT_GE(ticks_get() - begin, hz / 2) << c.what;
                EXPECT_EQ(p2, nullptr) << c.what;
                EXPECT_EQ(nprocs, c.nprocs) << c.what;
                EXPECT_EQ(lastpid, before_lastpid) << c.what;
                EXPECT_EQ(allproc, before_first) << c.what;
            }
        }
        // Every refusal is reported, but the refusal line at most once a second: the six
        // calls took about two seconds of virtual time.
        size_t refusals = count_of(console.text, "maxproc limit exceeded by uid ");
        EXPECT_GE(refusals, 1u) << console.text;
        EXPECT_LE(refusals, 3u) << console.text;
        EXPECT_NE(console.text.find("Process with Most Children- 0:swapper - Children - "),
                  std::string::npos)
            << console.text;
        nprocs = real_nprocs;
        maxproc = saved_maxproc;
        torva_overflow_count = 0;
    });
}

TEST(Fork, TheWarningNearTheLimitComesAtMostOnceASecond)
{
    schedtest::run(1, [] {
        ktest::console_capture console;
        pause("start", 2); // the rate limits count from a tick above 0
        int saved_maxproc = maxproc;
        int real_nprocs = nprocs;
        maxproc = 100;
        const std::string warning =
            "nearing maxproc limit by uid 0, please see tuning(7) and login.conf(5).\n";
        // At 90 of 100 (not above 90 percent) there is no warning.
        nprocs = 90;
        ASSERT_NE(child(RFMEM | RFFDG), nullptr);
        EXPECT_EQ(count_of(console.text, warning), 0u) << console.text;
        // Three forks above it within the same second: one warning.
        for (int i = 0; i < 3; i++) {
            ASSERT_NE(child(RFMEM | RFFDG), nullptr);
        }
        EXPECT_EQ(count_of(console.text, warning), 1u) << console.text;
        // A second later, the next one.
        pause("later", hz + hz / 10);
        ASSERT_NE(child(RFMEM | RFFDG), nullptr);
        EXPECT_EQ(count_of(console.text, warning), 2u) << console.text;
        EXPECT_EQ(nprocs, 95);
        nprocs = real_nprocs + 5;
        maxproc = saved_maxproc;
    });
}

TEST(Fork, OnlyAFullTableCountsTowardsThePanicAndASuccessResetsTheCount)
{
    schedtest::run(1, [] {
        ktest::console_capture console;
        int saved_maxproc = maxproc;
        int real_nprocs = nprocs;
        maxproc = 100;
        torva_overflow_count = 0;
        // Reserve refusals never count, however many.
        nprocs = 95;
        for (int i = 0; i < 25; i++) {
            as_user u(1001);
            int error;
            child(RFMEM | RFFDG, &error);
            ASSERT_EQ(error, EAGAIN);
        }
        EXPECT_EQ(torva_overflow_count, 0);
        // With the operator's setting, a run of full-table refusals goes past 21.
        torva_hang_on_proc_overflow = 1;
        nprocs = 100;
        for (int i = 0; i < 22; i++) {
            int error;
            child(RFMEM | RFFDG, &error);
            ASSERT_EQ(error, EAGAIN);
        }
        EXPECT_EQ(torva_overflow_count, 22);
        nprocs = 50;
        int error;
        EXPECT_NE(child(RFMEM | RFFDG, &error), nullptr);
        EXPECT_EQ(torva_overflow_count, 0);
        torva_hang_on_proc_overflow = 0;
        nprocs = real_nprocs + 1;
        maxproc = saved_maxproc;
    });
}

TEST(ForkDeathTest, TheTwentyFirstFullTableRefusalInARowPanics)
{
    EXPECT_DEATH(schedtest::run(1,
                                [] {
                                    maxproc = 100;
                                    nprocs = 100;
                                    for (int i = 0; i < 21; i++) {
                                        child(RFMEM | RFFDG);
                                    }
                                }),
                 "Process Table Overflow - check syslog for problems");
}

TEST(Fork, TheReportNamesNobodyWhenNoProcessHasAChild)
{
    schedtest::run(1, [] {
        ktest::console_capture console;
        sx_xlock(&proctree_lock);
        sx_xlock(&allproc_lock);
        // Hide every child for the report.
        proc *hidden[64] = {};
        int n = 0;
        for (proc *p = allproc; p != nullptr && n < 64; p = p->p_list_next) {
            hidden[n++] = p->p_children;
            p->p_children = nullptr;
        }
        torva_proc_overflow(7, 1);
        n = 0;
        for (proc *p = allproc; p != nullptr && n < 64; p = p->p_list_next) {
            p->p_children = hidden[n++];
        }
        sx_xunlock(&allproc_lock);
        sx_xunlock(&proctree_lock);
        EXPECT_EQ(console.text.find("Process with Most Children"), std::string::npos)
            << console.text;
    });
}

TEST(Fork, ProcessIds)
{
    schedtest::run(1, [] {
        struct {
            const char *what;
            int lastpid;
            int flags;
            int want;         // the child's id
            int want_lastpid; // lastpid after
        } const cases[] = {
            {"the next id", 500, 0, 501, 501},
            {"after the last id, 100", PID_MAX, 0, 100, 100},
            {"far past the last id, wrapped", PID_MAX + 50, 0, 150, 150},
            {"a kernel request from 10, lastpid kept", 3, RFHIGHPID, 10, 3},
            {"a kernel request above 10", 40, RFHIGHPID, 41, 40},
        };
        for (const auto &c : cases) {
            lastpid = c.lastpid;
            proc *p2 = child(RFMEM | RFFDG | c.flags);
            ASSERT_NE(p2, nullptr) << c.what;
            EXPECT_EQ(p2->p_pid, c.want) << c.what;
            EXPECT_EQ(lastpid, c.want_lastpid) << c.what;
        }
        // An id in use (by a process, its group or its session) is passed over.
        lastpid = 500; // 501 is taken by the first case's child
        proc *p2 = child(RFMEM | RFFDG);
        ASSERT_NE(p2, nullptr);
        EXPECT_EQ(p2->p_pid, 502);
        // Random steps stay within the modulus.
        arc4_init(); // as start-up does
        randompid = 1000;
        for (int i = 0; i < 20; i++) {
            int before = lastpid;
            proc *p = child(RFMEM | RFFDG);
            ASSERT_NE(p, nullptr);
            EXPECT_GT(p->p_pid, before);
            EXPECT_LE(p->p_pid, before + 1000);
        }
        randompid = 0;
    });
}

struct vfork_state {
    std::atomic<int> exited{0};
    std::atomic<int> resumed_after_exit{-1};
    std::atomic<int> flag_left{-1};
    std::atomic<int> status{-1};
    std::atomic<int> done{0};
};
vfork_state vfs;

void vfork_child_body(void *, trapframe *)
{
    // Give the parent every chance to run on first.
    pause("child", hz / 4);
    vfs.exited = 1;
    exit1(curthread, W_EXITCODE(3, 0));
}

// What a vfork child runs (the tests below set it before they fork).
void (*vfork_body)(void *, trapframe *) = vfork_child_body;

void vfork_child_handler(void *, proc *, proc *p2, int flags)
{
    if ((flags & RFPPWAIT) != 0) {
        cpu_set_fork_handler(p2->p_threads, vfork_body, nullptr);
    }
}

// The vfork parent: a kernel process that keeps its children's zombies and collects the child.
void vfork_parent(void *)
{
    proc *self = curthread->td_proc;
    mtx_lock(&self->p_sigacts->ps_mtx);
    self->p_sigacts->ps_flag &= ~PS_NOCLDWAIT;
    mtx_unlock(&self->p_sigacts->ps_mtx);
    proc *p2 = nullptr;
    if (fork1(curthread, RFPROC | RFMEM | RFFDG | RFPPWAIT, 0, &p2) == 0) {
        vfs.resumed_after_exit = vfs.exited.load();
        // The child is this process's zombie until it is collected.
        vfs.flag_left = p2->p_flag & P_PPWAIT;
        int status = -1;
        int32_t rv[2] = {0, 0};
        if (kern_wait(curthread, p2->p_pid, &status, 0, nullptr, rv) == 0) {
            vfs.status = status;
        }
    }
    vfs.done = 1;
    kthread_exit(0);
}

TEST(Fork, AVforkParentResumesWhenTheChildExits)
{
    schedtest::run(2, [] {
        eventhandler_register(nullptr, "process_fork", +vfork_child_handler, nullptr, 0);
        ASSERT_NE(schedtest::spawn(vfork_parent, nullptr, -1, "vforker"), nullptr);
        ASSERT_TRUE(wait_until([] { return vfs.done.load() != 0; }));
        EXPECT_EQ(vfs.resumed_after_exit.load(), 1);
        EXPECT_EQ(vfs.flag_left.load(), 0);
        EXPECT_EQ(vfs.status.load(), 0x300);
    });
}

std::atomic<int> quick_children{0};
std::atomic<int> quick_forks{0};
std::atomic<int> churn_done{0};

void quick_child_body(void *, trapframe *)
{
    quick_children++;
    exit1(curthread, 0);
}

void short_body(void *)
{
}

// Kernel processes that end at once: every creation releases ended threads, and with them the
// zombies process 0 collects, from another CPU than the vfork parent's.
void churner(void *)
{
    while (vfs.done.load() == 0) {
        proc *p = nullptr;
        kthread_create(short_body, nullptr, &p, 0, 0, "short");
    }
    churn_done = 1;
    kthread_exit(0);
}

// A parent that keeps no zombies: its vfork children are handed to process 0 and freed as soon as
// they are zombies, while the parent may still be on its way out of the wait.
void nozombie_vforker(void *)
{
    for (int i = 0; i < 150; i++) {
        proc *p2 = nullptr;
        if (fork1(curthread, RFPROC | RFMEM | RFFDG | RFPPWAIT, 0, &p2) == 0) {
            quick_forks++;
        }
    }
    vfs.done = 1;
    kthread_exit(0);
}

TEST(Fork, AVforkParentThatKeepsNoZombiesNeverWakesOnAFreedChild)
{
    schedtest::run(4, [] {
        vfork_body = quick_child_body;
        eventhandler_register(nullptr, "process_fork", +vfork_child_handler, nullptr, 0);
        ASSERT_NE(schedtest::spawn(churner, nullptr, 2, "churner"), nullptr);
        // Kernel processes keep no zombies.
        ASSERT_NE(schedtest::spawn(nozombie_vforker, nullptr, 1, "vforker"), nullptr);
        ASSERT_TRUE(wait_until([] { return vfs.done.load() != 0; }));
        EXPECT_EQ(quick_forks.load(), 150);
        EXPECT_EQ(quick_children.load(), 150);
        ASSERT_TRUE(wait_until([] { return churn_done.load() != 0; }));
    });
}

std::atomic<int> bodies_run{0};

void returning_body(void *)
{
    bodies_run++;
}

TEST(KernelProcess, ABodyThatReturnsIsReportedAndExitsWithZero)
{
    schedtest::run(1, [] {
        ktest::console_capture console;
        proc *p = nullptr;
        ASSERT_EQ(kthread_create(returning_body, nullptr, &p, RFSTOPPED, 0,
                                 "a name longer than nineteen"),
                  0);
        int32_t pid = p->p_pid;
        EXPECT_STREQ(p->p_comm, "a name longer than ");
        EXPECT_EQ(p->p_flag & (P_KTHREAD | P_SYSTEM), P_KTHREAD | P_SYSTEM);
        EXPECT_NE(p->p_sigacts->ps_flag & PS_NOCLDWAIT, 0);
        EXPECT_EQ(p->p_pptr, &proc0);
        EXPECT_EQ(p->p_vmspace, proc0.p_vmspace);
        schedtest::start(p->p_threads);
        // Process 0 collects it: neither a live process nor a zombie by that id remains.
        ASSERT_TRUE(wait_until([&] {
            proc *live = pfind(pid);
            if (live != nullptr) {
                PROC_UNLOCK(live);
                return false;
            }
            proc *z = zpfind(pid);
            if (z != nullptr) {
                PROC_UNLOCK(z);
                // A thread allocation releases the ended threads, and with them the zombie.
                thread_reap();
                return false;
            }
            return true;
        }));
        EXPECT_EQ(bodies_run.load(), 1);
        EXPECT_NE(console.text.find("Kernel thread \"a name longer than \" (pid " +
                                    std::to_string(pid) + ") exited prematurely.\n"),
                  std::string::npos)
            << console.text;
    });
}

TEST(KernelProcessDeathTest, CreatingOneBeforeProcessZeroIsSetUpPanics)
{
    EXPECT_DEATH(vmtest::run(1,
                             [] {
                                 proc *p = nullptr;
                                 kthread_create(returning_body, nullptr, &p, 0, 0, "early");
                             }),
                 "kthread_create called too soon");
}

} // namespace
