// Signal actions and posting on a process of two threads: which thread a process signal goes to,
// where a blocked one waits, what ignoring does to pending signals, the SIGCHLD flags of the
// action table, and what cursig picks.
#include <gtest/gtest.h>

#include "sys/sys/errno.h"
#include "sys/sys/proc.h"
#include "sys/sys/signalvar.h"
#include "tests/sys/kern/kern_sysctl_test.h"

namespace torva {
namespace {

alignas(16) thread second;
sigacts acts;

// The test thread's process, with a second thread and a table of actions of its own.
proc *setup()
{
    thread *td = sctest::td();
    proc *p = td->td_proc;
    mtx_init(&sched_lock, "sched lock", nullptr, MTX_SPIN | MTX_RECURSE);
    mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
    p->p_state = PRS_NORMAL;
    p->p_pid = 42;
    p->p_threads = td;
    td->td_plist = &second;
    second.td_plist = nullptr;
    second.td_proc = p;
    for (thread *t : {td, &second}) {
        SIGEMPTYSET(t->td_sigmask);
        SIGEMPTYSET(t->td_siglist);
        t->td_flags = 0;
    }
    SIGEMPTYSET(p->p_siglist);
    for (int i = 0; i < _SIG_MAXSIG; i++) {
        acts.ps_sigact[i] = SIG_DFL;
        SIGEMPTYSET(acts.ps_catchmask[i]);
    }
    for (sigset_t *s : {&acts.ps_sigonstack, &acts.ps_sigintr, &acts.ps_sigreset,
                        &acts.ps_signodefer, &acts.ps_siginfo, &acts.ps_sigignore,
                        &acts.ps_sigcatch, &acts.ps_osigset}) {
        SIGEMPTYSET(*s);
    }
    acts.ps_flag = 0;
    mtx_init(&acts.ps_mtx, "sigacts", nullptr, MTX_DEF);
    p->p_sigacts = &acts;
    return p;
}

sigset_t only(int sig)
{
    sigset_t s{};
    SIGADDSET(s, sig);
    return s;
}

int set_action(int sig, uint32_t handler, int flags = 0)
{
    k_sigaction act{handler, flags, {}};
    return kern_sigaction(sctest::td(), sig, &act, nullptr, 0);
}

constexpr uint32_t HANDLER = 0x00400100;

TEST(Posting, ProcessSignalsGoToAThreadThatTakesThemOrWaitOnTheProcess)
{
    sctest::run([] {
        proc *p = setup();
        thread *td = sctest::td();
        set_action(SIGUSR1, HANDLER);

        // The current thread blocks it, the second does not: the second gets it.
        td->td_sigmask = only(SIGUSR1);
        PROC_LOCK(p);
        psignal(p, SIGUSR1);
        PROC_UNLOCK(p);
        EXPECT_TRUE(SIGISMEMBER(second.td_siglist, SIGUSR1));
        EXPECT_FALSE(SIGISMEMBER(td->td_siglist, SIGUSR1));
        EXPECT_NE(second.td_flags & TDF_NEEDSIGCHK, 0);
        SIGEMPTYSET(second.td_siglist);

        // Both block it: it waits on the process until a thread unblocks it.
        second.td_sigmask = only(SIGUSR1);
        td->td_flags = 0;
        PROC_LOCK(p);
        psignal(p, SIGUSR1);
        PROC_UNLOCK(p);
        EXPECT_TRUE(SIGISMEMBER(p->p_siglist, SIGUSR1));
        EXPECT_TRUE(SIGISEMPTY(td->td_siglist));
        EXPECT_TRUE(SIGISEMPTY(second.td_siglist));
        EXPECT_EQ(td->td_flags & TDF_NEEDSIGCHK, 0);
        sigset_t unblock = only(SIGUSR1);
        ASSERT_EQ(kern_sigprocmask(td, SIG_UNBLOCK, &unblock, nullptr, 0), 0);
        EXPECT_TRUE(SIGISEMPTY(p->p_siglist));
        EXPECT_TRUE(SIGISMEMBER(td->td_siglist, SIGUSR1));
        EXPECT_EQ(td->td_flags & (TDF_NEEDSIGCHK | TDF_ASTPENDING),
                  TDF_NEEDSIGCHK | TDF_ASTPENDING);

        // A trap's signal stays on the thread that caused it, with its code.
        td->td_sigmask = only(SIGSEGV);
        trapsignal(td, SIGSEGV, 2);
        EXPECT_TRUE(SIGISMEMBER(td->td_siglist, SIGSEGV));
        EXPECT_EQ(p->p_sig, SIGSEGV);
        EXPECT_EQ(p->p_code, 2u);
    });
}

TEST(Posting, MasksNeverHoldKillOrStop)
{
    sctest::run([] {
        setup();
        thread *td = sctest::td();
        sigset_t all;
        SIGFILLSET(all);
        for (int how : {SIG_BLOCK, SIG_SETMASK}) {
            SIGEMPTYSET(td->td_sigmask);
            ASSERT_EQ(kern_sigprocmask(td, how, &all, nullptr, 0), 0);
            EXPECT_FALSE(SIGISMEMBER(td->td_sigmask, SIGKILL)) << how;
            EXPECT_FALSE(SIGISMEMBER(td->td_sigmask, SIGSTOP)) << how;
            EXPECT_TRUE(SIGISMEMBER(td->td_sigmask, SIGUSR2)) << how;
        }
        sigset_t old;
        EXPECT_EQ(kern_sigprocmask(td, 0, &all, &old, 0), EINVAL);
        EXPECT_EQ(kern_sigprocmask(td, 0, nullptr, &old, 0), 0) << "only reading";
        // The old interface replaces word 0 only.
        sigset_t low{};
        low.__bits[0] = 1;
        ASSERT_EQ(kern_sigprocmask(td, SIG_SETMASK, &low, nullptr, 1), 0);
        EXPECT_EQ(td->td_sigmask.__bits[0], 1u);
        EXPECT_EQ(td->td_sigmask.__bits[3], 0xffffffffu);
    });
}

TEST(Actions, IgnoringDiscardsPendingSignalsAndDefaultOnlySignalsRefuseHandlers)
{
    sctest::run([] {
        proc *p = setup();
        thread *td = sctest::td();
        SIGADDSET(p->p_siglist, SIGUSR1);
        SIGADDSET(td->td_siglist, SIGUSR1);
        SIGADDSET(second.td_siglist, SIGUSR1);
        ASSERT_EQ(set_action(SIGUSR1, SIG_IGN), 0);
        EXPECT_FALSE(SIGISMEMBER(p->p_siglist, SIGUSR1));
        EXPECT_FALSE(SIGISMEMBER(td->td_siglist, SIGUSR1));
        EXPECT_FALSE(SIGISMEMBER(second.td_siglist, SIGUSR1));
        EXPECT_TRUE(SIGISMEMBER(acts.ps_sigignore, SIGUSR1));
        PROC_LOCK(p);
        psignal(p, SIGUSR1);
        PROC_UNLOCK(p);
        EXPECT_TRUE(SIGISEMPTY(td->td_siglist)) << "an ignored signal is dropped";

        ASSERT_EQ(set_action(SIGCONT, SIG_IGN), 0);
        EXPECT_FALSE(SIGISMEMBER(acts.ps_sigignore, SIGCONT));

        EXPECT_EQ(set_action(SIGKILL, HANDLER), EINVAL);
        EXPECT_EQ(set_action(SIGSTOP, SIG_IGN), EINVAL);
        EXPECT_EQ(set_action(SIGKILL, SIG_DFL), 0);
        EXPECT_EQ(set_action(0, SIG_DFL), EINVAL);
        EXPECT_EQ(set_action(129, SIG_DFL), EINVAL);
        EXPECT_EQ(set_action(128, HANDLER), 0);

        // The blocking mask of a handler never holds SIGKILL or SIGSTOP, and reads back.
        k_sigaction act{HANDLER, SA_SIGINFO | SA_RESTART, {}};
        SIGFILLSET(act.mask);
        ASSERT_EQ(kern_sigaction(td, SIGUSR2, &act, nullptr, 0), 0);
        k_sigaction back{};
        ASSERT_EQ(kern_sigaction(td, SIGUSR2, nullptr, &back, 0), 0);
        EXPECT_EQ(back.handler, HANDLER);
        EXPECT_EQ(back.flags, SA_SIGINFO | SA_RESTART);
        EXPECT_EQ(back.mask.__bits[0], ~SIG_CANTMASK_WORD0);
        EXPECT_FALSE(SIGISMEMBER(acts.ps_sigintr, SIGUSR2));
    });
}

struct sigchld_case {
    const char *what;
    int32_t pid;
    uint32_t handler;
    int flags;
    int table_flags; // PS_*
    int read_back;   // the flags the action reads back with (SA_RESTART aside)
};

const sigchld_case sigchld_cases[] = {
    {"ignore", 42, SIG_IGN, 0, PS_CLDSIGIGN, 0},
    {"no zombies", 42, HANDLER, SA_NOCLDWAIT, PS_NOCLDWAIT, SA_NOCLDWAIT},
    {"no zombies asked by init", 1, HANDLER, SA_NOCLDWAIT, 0, 0},
    {"no stop notices", 42, SIG_DFL, SA_NOCLDSTOP, PS_NOCLDSTOP, SA_NOCLDSTOP},
};

TEST(Actions, ChildSignalFlagsOfTheTable)
{
    sctest::run([] {
        for (const sigchld_case &c : sigchld_cases) {
            SCOPED_TRACE(c.what);
            proc *p = setup();
            p->p_pid = c.pid;
            ASSERT_EQ(set_action(SIGCHLD, c.handler, c.flags), 0);
            EXPECT_EQ(acts.ps_flag, c.table_flags);
            k_sigaction back{};
            ASSERT_EQ(kern_sigaction(sctest::td(), SIGCHLD, nullptr, &back, 0), 0);
            EXPECT_EQ(back.flags & ~SA_RESTART, c.read_back);
        }
    });
}

TEST(Delivery, CursigPicksTheLowestCaughtOrFatalSignalAndDropsTheRest)
{
    sctest::run([] {
        proc *p = setup();
        thread *td = sctest::td();
        set_action(SIGUSR1, HANDLER);
        // Ignored by default (not in the ignore set here), a stop signal (processes are not
        // stopped), a blocked one, a caught one and a fatal one.
        for (int sig : {SIGURG, SIGTSTP, SIGALRM, SIGUSR1, SIGTERM}) {
            SIGADDSET(td->td_siglist, sig);
        }
        td->td_sigmask = only(SIGALRM);
        PROC_LOCK(p);
        mtx_lock(&acts.ps_mtx);
        EXPECT_EQ(cursig(td), SIGTERM) << "the lowest that acts";
        SIGDELSET(td->td_siglist, SIGTERM);
        EXPECT_EQ(cursig(td), SIGUSR1);
        SIGDELSET(td->td_siglist, SIGUSR1);
        EXPECT_EQ(cursig(td), 0);
        mtx_unlock(&acts.ps_mtx);
        PROC_UNLOCK(p);
        EXPECT_TRUE(SIGISMEMBER(td->td_siglist, SIGALRM)) << "still pending while blocked";
        EXPECT_FALSE(SIGISMEMBER(td->td_siglist, SIGURG));
        EXPECT_FALSE(SIGISMEMBER(td->td_siglist, SIGTSTP));
        EXPECT_EQ(sig_ffs(td->td_siglist), SIGALRM);
    });
}

} // namespace
} // namespace torva
