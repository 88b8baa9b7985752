// Signal actions and posting on a process of two threads: which thread a process signal goes to,
// where a blocked one waits, what ignoring does to pending signals, the SIGCHLD flags of the
// action table, and what cursig picks; stops and continues as posting records them, group
// signals, reset-on-delivery handlers and the forced kill's log line; the reset at program
// execution, the waits' immediate answers, the old interfaces' records, absent system calls and
// the signal event filter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sys/mips/mips/frame.h"
#include "sys/sys/errno.h"
#include "sys/sys/event.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/sysent.h"
#include "sys/sys/ucred.h"
#include "tests/sys/kern/kern_sysctl_test.h"

namespace torva {
namespace {

alignas(16) thread second;
sigacts acts;
trapframe frame;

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
    p->p_sysent = nullptr;
    td->td_frame = &frame;
    td->td_pflags = 0;
    td->td_sigstk = stack_t{0, 0, SS_DISABLE};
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
        // Ignored by default (not in the ignore set here), a terminal stop in an orphaned group
        // (nobody could continue it), a blocked one, a caught one and a fatal one.
        pgrp orphaned{};
        pgrp *own = p->p_pgrp;
        p->p_pgrp = &orphaned;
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
        EXPECT_EQ(p->p_flag & P_STOPPED, 0);
        p->p_pgrp = own;
    });
}

TEST(Actions, ExecutionResetsCaughtSignalsAndTheAlternateStack)
{
    sctest::run([] {
        proc *p = setup();
        thread *td = sctest::td();
        // Caught: SIGUSR1 (terminates), SIGCHLD and SIGCONT (ignored by default), signal 100 (no
        // properties). Ignored: SIGINT. SIGTERM keeps its default.
        for (int sig : {SIGUSR1, SIGCHLD, SIGCONT, 100}) {
            ASSERT_EQ(set_action(sig, HANDLER, sig == SIGCHLD ? SA_NOCLDSTOP | SA_NOCLDWAIT : 0),
                      0);
        }
        ASSERT_EQ(set_action(SIGINT, SIG_IGN), 0);
        for (int sig : {SIGCHLD, SIGCONT, SIGUSR1}) {
            SIGADDSET(p->p_siglist, sig);
            SIGADDSET(td->td_siglist, sig);
        }
        td->td_sigstk = stack_t{0x7ff00000, 0x4000, 0};
        td->td_pflags |= TDP_ALTSTACK;

        execsigs(p);

        EXPECT_TRUE(SIGISEMPTY(acts.ps_sigcatch));
        for (int sig : {SIGUSR1, SIGCHLD, SIGCONT, 100, SIGTERM}) {
            EXPECT_EQ(acts.ps_sigact[_SIG_IDX(sig)], SIG_DFL) << sig;
        }
        EXPECT_EQ(acts.ps_sigact[_SIG_IDX(SIGINT)], SIG_IGN) << "an ignored signal stays ignored";
        sigset_t ignored{};
        for (int sig : {SIGINT, SIGCHLD}) {
            SIGADDSET(ignored, sig);
        }
        EXPECT_TRUE(SIGSETEQ(acts.ps_sigignore, ignored)) << "never SIGCONT";
        // The pending signals that are now ignored by default are gone; SIGUSR1 stays.
        for (const sigset_t *pending : {&p->p_siglist, &td->td_siglist}) {
            EXPECT_FALSE(SIGISMEMBER(*pending, SIGCHLD));
            EXPECT_FALSE(SIGISMEMBER(*pending, SIGCONT));
            EXPECT_TRUE(SIGISMEMBER(*pending, SIGUSR1));
        }
        EXPECT_EQ(td->td_pflags & TDP_ALTSTACK, 0);
        EXPECT_EQ(td->td_sigstk.ss_sp, 0u);
        EXPECT_EQ(td->td_sigstk.ss_size, 0u);
        EXPECT_EQ(td->td_sigstk.ss_flags, SS_DISABLE);
        EXPECT_EQ(acts.ps_flag, PS_NOCLDSTOP) << "only the stop notices stay off";

        // An ignore handler of SIGCHLD goes back to the default.
        ASSERT_EQ(set_action(SIGCHLD, SIG_IGN), 0);
        execsigs(p);
        EXPECT_EQ(acts.ps_sigact[_SIG_IDX(SIGCHLD)], SIG_DFL);
        EXPECT_EQ(acts.ps_flag & PS_CLDSIGIGN, 0);
    });
}

struct timedwait_case {
    const char *what;
    int32_t sec, nsec;
    int pending; // 0: nothing pending
    int error;
};

const timedwait_case timedwait_cases[] = {
    {"zero time-out, nothing pending", 0, 0, 0, EAGAIN},
    {"time-out in the past", -5, 0, 0, EAGAIN},
    {"a whole second of nanoseconds", 0, 1000000000, 0, EINVAL},
    {"negative nanoseconds", 1, -1, 0, EINVAL},
    {"a whole second of nanoseconds, a signal pending", 0, 1000000000, SIGUSR2, 0},
    {"zero time-out, a signal pending", 0, 0, 100, 0},
    {"longest seconds, a signal pending", 0x7fffffff, 999999999, SIGALRM, 0},
};

TEST(Waits, TimedWaitAnswersAtOnceWhenItNeedNotSleep)
{
    sctest::run([] {
        for (const timedwait_case &c : timedwait_cases) {
            SCOPED_TRACE(c.what);
            proc *p = setup();
            thread *td = sctest::td();
            sigset_t waitset{};
            for (int sig : {SIGUSR2, SIGALRM, 100}) {
                SIGADDSET(waitset, sig);
            }
            // The signals waited for are blocked, as a program does before waiting.
            td->td_sigmask = waitset;
            SIGADDSET(td->td_sigmask, SIGHUP);
            second.td_sigmask = waitset;
            sigset_t before = td->td_sigmask;
            if (c.pending != 0) {
                // Both threads block it: it waits on the process.
                PROC_LOCK(p);
                psignal(p, c.pending);
                PROC_UNLOCK(p);
                ASSERT_TRUE(SIGISMEMBER(p->p_siglist, c.pending));
            }
            timespec ts{c.sec, c.nsec};
            k_siginfo info{-1, -1};
            EXPECT_EQ(kern_sigtimedwait(td, waitset, &info, &ts), c.error);
            EXPECT_TRUE(SIGSETEQ(td->td_sigmask, before)) << "the mask is given back";
            if (c.error == 0) {
                EXPECT_EQ(info.si_signo, c.pending);
                EXPECT_EQ(info.si_code, 0);
                EXPECT_FALSE(SIGISMEMBER(p->p_siglist, c.pending)) << "taken";
                EXPECT_FALSE(SIGISMEMBER(td->td_siglist, c.pending)) << "taken";
            }
        }
    });
}

TEST(Waits, TimedWaitTakesTheThreadsOwnSignalFirstAndConsumesIgnoredOnes)
{
    sctest::run([] {
        proc *p = setup();
        thread *td = sctest::td();
        SIGFILLSET(td->td_sigmask);
        SIG_CANTMASK(td->td_sigmask);
        SIGADDSET(p->p_siglist, SIGHUP);
        SIGADDSET(td->td_siglist, SIGUSR1);
        sigset_t waitset;
        SIGFILLSET(waitset);
        timespec zero{0, 0};
        k_siginfo info{};
        ASSERT_EQ(kern_sigtimedwait(td, waitset, &info, &zero), 0);
        EXPECT_EQ(info.si_signo, SIGUSR1) << "the thread's before the process's lower one";
        ASSERT_EQ(kern_sigtimedwait(td, waitset, &info, &zero), 0);
        EXPECT_EQ(info.si_signo, SIGHUP);
        EXPECT_EQ(kern_sigtimedwait(td, waitset, &info, &zero), EAGAIN);

        // A signal whose action is ignore is consumed, not returned.
        acts.ps_sigact[_SIG_IDX(SIGUSR2)] = SIG_IGN;
        SIGADDSET(td->td_siglist, SIGUSR2);
        EXPECT_EQ(kern_sigtimedwait(td, waitset, &info, &zero), EAGAIN);
        EXPECT_FALSE(SIGISMEMBER(td->td_siglist, SIGUSR2));
    });
}

// The old interfaces through their system calls, on user memory.
TEST(OldInterfaces, WordZeroRecordsAndTheVectorsInvertedRestartFlag)
{
    sctest::run([] {
        setup();
        thread *td = sctest::td();
        using sctest::be32_at;
        using sctest::put_be32;
        uint8_t *in = sctest::user(sctest::VA_RW);
        uint8_t *out = sctest::user(sctest::VA_RW + 64);
        auto *uin = static_cast<const user_osigvec *>(sctest::uptr(sctest::VA_RW));
        auto *uout = static_cast<user_osigvec *>(sctest::uptr(sctest::VA_RW + 64));

        // A vector without its interrupt flag restarts; the mask keeps word 0 only, less
        // SIGKILL/SIGSTOP.
        put_be32(in, HANDLER);
        put_be32(in + 4, 0xffffffff);
        put_be32(in + 8, 0);
        osigvec_args v{SIGUSR1, uin, nullptr};
        ASSERT_EQ(osigvec(td, &v), 0);
        EXPECT_FALSE(SIGISMEMBER(acts.ps_sigintr, SIGUSR1));
        EXPECT_TRUE(SIGISMEMBER(acts.ps_osigset, SIGUSR1));
        EXPECT_EQ(acts.ps_catchmask[_SIG_IDX(SIGUSR1)].__bits[0], ~SIG_CANTMASK_WORD0);
        EXPECT_EQ(acts.ps_catchmask[_SIG_IDX(SIGUSR1)].__bits[1], 0u);
        // Read back: the flag inverted again.
        v = osigvec_args{SIGUSR1, nullptr, uout};
        ASSERT_EQ(osigvec(td, &v), 0);
        EXPECT_EQ(be32_at(out), HANDLER);
        EXPECT_EQ(be32_at(out + 4), ~SIG_CANTMASK_WORD0);
        EXPECT_EQ(be32_at(out + 8), 0u);

        // The child flag of no zombies is not reported through a vector.
        k_sigaction chld{HANDLER, SA_NOCLDWAIT | SA_RESTART, {}};
        ASSERT_EQ(kern_sigaction(td, SIGCHLD, &chld, nullptr, 0), 0);
        v = osigvec_args{SIGCHLD, nullptr, uout};
        ASSERT_EQ(osigvec(td, &v), 0);
        EXPECT_EQ(be32_at(out + 8), 0u);
        auto *aout = static_cast<user_osigaction *>(sctest::uptr(sctest::VA_RW + 64));
        osigaction_args a{SIGCHLD, nullptr, aout};
        ASSERT_EQ(osigaction(td, &a), 0);
        EXPECT_EQ(be32_at(out + 8), uint32_t(SA_NOCLDWAIT | SA_RESTART)) << "an action keeps it";

        // Only the classic signals.
        for (int32_t sig : {0, 32, 128, -1}) {
            a = osigaction_args{sig, nullptr, aout};
            EXPECT_EQ(osigaction(td, &a), EINVAL) << sig;
            v = osigvec_args{sig, nullptr, uout};
            EXPECT_EQ(osigvec(td, &v), EINVAL) << sig;
        }

        // Masks: word 0 only, never SIGKILL or SIGSTOP, the old word as the value.
        td->td_sigmask.__bits[2] = 0x5;
        int32_t rv[2] = {};
        osigblock_args b{0xffffffff};
        ASSERT_EQ(osigblock(td, &b, rv), 0);
        EXPECT_EQ(rv[0], 0);
        EXPECT_EQ(td->td_sigmask.__bits[0], ~SIG_CANTMASK_WORD0);
        osigsetmask_args m{0x3};
        ASSERT_EQ(osigsetmask(td, &m, rv), 0);
        EXPECT_EQ(static_cast<uint32_t>(rv[0]), ~SIG_CANTMASK_WORD0);
        EXPECT_EQ(td->td_sigmask.__bits[0], 0x3u);
        osigprocmask_args pm{SIG_BLOCK, 0x10100 | 0x4};
        ASSERT_EQ(osigprocmask(td, &pm, rv), 0);
        EXPECT_EQ(rv[0], 0x3);
        EXPECT_EQ(td->td_sigmask.__bits[0], 0x7u);
        EXPECT_EQ(td->td_sigmask.__bits[2], 0x5u) << "the other words untouched";
        pm = osigprocmask_args{7, 0};
        EXPECT_EQ(osigprocmask(td, &pm, rv), EINVAL);

        SIGADDSET(td->td_siglist, SIGHUP);
        SIGADDSET(td->td_proc->p_siglist, 33);
        ASSERT_EQ(osigpending(td, nullptr, rv), 0);
        EXPECT_EQ(rv[0], 1) << "word 0 of the union";

        // The old stack: base and the on-stack bit; size 0 makes the bit the answer.
        auto *sin = static_cast<const user_osigstack *>(sctest::uptr(sctest::VA_RW));
        auto *sout = static_cast<user_osigstack *>(sctest::uptr(sctest::VA_RW + 64));
        put_be32(in, 0x7fe00000);
        put_be32(in + 4, 1);
        osigstack_args st{sin, sout};
        ASSERT_EQ(osigstack(td, &st), 0);
        EXPECT_EQ(be32_at(out), 0u);
        EXPECT_EQ(be32_at(out + 4), 0u);
        EXPECT_NE(td->td_pflags & TDP_ALTSTACK, 0);
        EXPECT_EQ(sigonstack(0x12345678), 1) << "size 0: the recorded on-stack bit";
        st = osigstack_args{nullptr, sout};
        ASSERT_EQ(osigstack(td, &st), 0);
        EXPECT_EQ(be32_at(out), 0x7fe00000u);
        EXPECT_EQ(be32_at(out + 4), 1u);
    });
}

TEST(AbsentCalls, AGapOfTheTablePostsSigsysAndAnswersEnosys)
{
    sctest::run([] {
        proc *p = setup();
        thread *td = sctest::td();
        for (int number : {11, 103, 488}) {
            SCOPED_TRACE(number);
            SIGEMPTYSET(td->td_siglist);
            int32_t rv[2] = {};
            uint32_t words[SYSCALL_MAXARGS] = {};
            EXPECT_EQ(sysent[number].sy_call(td, words, rv), ENOSYS);
            EXPECT_TRUE(SIGISMEMBER(td->td_siglist, SIGSYS));
        }
        // A process that ignores SIGSYS only gets the error.
        ASSERT_EQ(set_action(SIGSYS, SIG_IGN), 0);
        SIGEMPTYSET(td->td_siglist);
        EXPECT_EQ(nosys(td, nullptr, nullptr), ENOSYS);
        EXPECT_TRUE(SIGISEMPTY(td->td_siglist));
        EXPECT_TRUE(SIGISEMPTY(p->p_siglist));
    });
}

TEST(EventFilter, ASignalNoteCountsDeliveriesOfItsSignalUntilDetached)
{
    sctest::run([] {
        proc *p = setup();
        struct knote kn {};
        kn.kn_kevent.ident = SIGUSR1;
        kn.kn_kevent.filter = EVFILT_SIGNAL;
        kn.kn_fop = &sig_filtops;
        ASSERT_EQ(kn.kn_fop->f_attach(&kn), 0);
        EXPECT_EQ(kn.kn_proc, p);
        EXPECT_NE(kn.kn_kevent.flags & EV_CLEAR, 0) << "cleared after retrieval";
        EXPECT_EQ(p->p_klist.kl_first, &kn);

        // Counted even when the signal is ignored or blocked: the note sees it posted.
        ASSERT_EQ(set_action(SIGUSR1, SIG_IGN), 0);
        PROC_LOCK(p);
        psignal(p, SIGUSR1);
        psignal(p, SIGUSR2);
        psignal(p, SIGUSR1);
        PROC_UNLOCK(p);
        EXPECT_EQ(kn.kn_kevent.data, 2);
        EXPECT_NE(kn.kn_status & KN_ACTIVE, 0);

        // Only hints with the signal flag and the note's own number count.
        kn.kn_kevent.data = 0;
        EXPECT_EQ(filt_signal(&kn, SIGUSR1), 0) << "a process event without the signal flag";
        EXPECT_EQ(filt_signal(&kn, NOTE_SIGNAL | SIGUSR2), 0);
        EXPECT_EQ(filt_signal(&kn, NOTE_SIGNAL | SIGUSR1), 1);
        EXPECT_EQ(kn.kn_kevent.data, 1);

        kn.kn_fop->f_detach(&kn);
        EXPECT_EQ(p->p_klist.kl_first, nullptr);
        PROC_LOCK(p);
        psignal(p, SIGUSR1);
        PROC_UNLOCK(p);
        EXPECT_EQ(kn.kn_kevent.data, 1) << "no longer told";
    });
}

// ---- Stops and continues, as far as they change state without switching threads ----

// The fixture's process as the cases need it: flags, its group, and no pending signals.
void reset_stop_state(proc *p, int flags, pgrp *pg)
{
    p->p_flag = flags;
    p->p_pgrp = pg;
    p->p_numthreads = 2;
    p->p_xstat = 0;
    p->p_state = PRS_NORMAL;
    SIGEMPTYSET(p->p_siglist);
    for (thread *t : {sctest::td(), &second}) {
        SIGEMPTYSET(t->td_siglist);
        SIGEMPTYSET(t->td_sigmask);
        t->td_flags = 0;
    }
}

bool pending_anywhere(proc *p, int sig)
{
    return SIGISMEMBER(p->p_siglist, sig) || SIGISMEMBER(sctest::td()->td_siglist, sig) ||
           SIGISMEMBER(second.td_siglist, sig);
}

TEST(Stops, PostingToAStoppedOrStoppingProcess)
{
    struct stop_case {
        const char *name;
        int flags;      // the process's flags before the signal
        bool orphaned;  // its group has no member that could continue it
        int sig;
        uint32_t handler;
        bool blocked;   // every thread blocks sig
        int flags_after;
        bool pending;   // sig pending afterwards, anywhere
    };
    const stop_case cases[] = {
        {"continue with the default action is spent", P_STOPPED_SIG, false, SIGCONT, SIG_DFL,
         false, P_CONTINUED, false},
        {"continue with a handler stays for it", P_STOPPED_SIG, false, SIGCONT, HANDLER, false,
         P_CONTINUED, true},
        {"a blocked continue still continues", P_STOPPED_SIG, false, SIGCONT, HANDLER, true,
         P_CONTINUED, true},
        {"another stop keeps it stopped", P_STOPPED_SIG, false, SIGTSTP, SIG_DFL, false,
         P_STOPPED_SIG, false},
        {"a caught signal waits for the continue", P_STOPPED_SIG, false, SIGUSR1, HANDLER, false,
         P_STOPPED_SIG, true},
        {"only the tracer continues a traced process", P_STOPPED_SIG | P_STOPPED_TRACE | P_TRACED,
         false, SIGCONT, SIG_DFL, false, P_STOPPED_SIG | P_STOPPED_TRACE | P_TRACED, true},
        {"killing continues a process stopped for its tracer",
         P_STOPPED_SIG | P_STOPPED_TRACE | P_TRACED, false, SIGKILL, SIG_DFL, false, P_TRACED,
         true},
        {"a stop waits while the vfork parent does", P_PPWAIT, false, SIGSTOP, SIG_DFL, false,
         P_PPWAIT, true},
        {"a system process is not stopped", P_SYSTEM, false, SIGSTOP, SIG_DFL, false, P_SYSTEM,
         false},
        {"a terminal stop in an orphaned group is dropped", 0, true, SIGTTIN, SIG_DFL, false, 0,
         false},
        {"a caught terminal stop in an orphaned group is kept", 0, true, SIGTTOU, HANDLER, false,
         0, true},
        {"SIGSTOP stops also in an orphaned group", 0, true, SIGSTOP, SIG_DFL, false,
         P_STOPPED_SIG, true},
        {"a stop with the default action stops", 0, false, SIGTSTP, SIG_DFL, false, P_STOPPED_SIG,
         true},
    };
    sctest::run([&] {
        proc *p = setup();
        thread *td = sctest::td();
        pgrp *own = p->p_pgrp;
        pgrp live{};
        live.pg_jobc = 1;
        pgrp orphaned{};
        for (const stop_case &c : cases) {
            reset_stop_state(p, c.flags, c.orphaned ? &orphaned : &live);
            if (c.sig != SIGKILL && c.sig != SIGSTOP) {
                ASSERT_EQ(set_action(c.sig, c.handler), 0) << c.name;
            }
            if (c.blocked) {
                td->td_sigmask = only(c.sig);
                second.td_sigmask = only(c.sig);
            }
            second.td_flags = TDF_XSIG;
            PROC_LOCK(p);
            psignal(p, c.sig);
            PROC_UNLOCK(p);
            EXPECT_EQ(p->p_flag, c.flags_after) << c.name;
            EXPECT_EQ(pending_anywhere(p, c.sig), c.pending) << c.name;
            if (c.sig == SIGKILL) {
                EXPECT_EQ(second.td_flags & TDF_XSIG, 0) << c.name;
            }
            if ((c.flags & P_STOPPED) == 0 && (c.flags_after & P_STOPPED_SIG) != 0) {
                EXPECT_EQ(p->p_xstat, c.sig) << c.name;
                // Both threads are running: each stops on its way back to user mode.
                EXPECT_NE(td->td_flags & TDF_ASTPENDING, 0) << c.name;
                EXPECT_NE(second.td_flags & TDF_ASTPENDING, 0) << c.name;
            }
            if (c.handler != SIG_DFL) {
                set_action(c.sig, SIG_DFL);
            }
        }
        reset_stop_state(p, 0, own);
    });
}

TEST(Stops, ContinueAndStopSignalsCancelEachOther)
{
    sctest::run([] {
        proc *p = setup();
        pgrp *own = p->p_pgrp;
        pgrp live{};
        live.pg_jobc = 1;
        // A vfork child keeps its stop pending, so the stop only cancels here.
        reset_stop_state(p, P_PPWAIT | P_CONTINUED, &live);
        SIGADDSET(p->p_siglist, SIGCONT);
        SIGADDSET(second.td_siglist, SIGCONT);
        PROC_LOCK(p);
        psignal(p, SIGTSTP);
        EXPECT_FALSE(pending_anywhere(p, SIGCONT));
        EXPECT_EQ(p->p_flag & P_CONTINUED, 0);
        SIGADDSET(p->p_siglist, SIGTTIN);
        SIGADDSET(second.td_siglist, SIGSTOP);
        SIGADDSET(second.td_siglist, SIGUSR1);
        psignal(p, SIGCONT);
        PROC_UNLOCK(p);
        for (int sig : {SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU}) {
            EXPECT_FALSE(pending_anywhere(p, sig)) << sig;
        }
        EXPECT_TRUE(SIGISMEMBER(second.td_siglist, SIGUSR1)) << "other signals stay";
        reset_stop_state(p, 0, own);
    });
}

TEST(Stops, CursigHoldsStopsOfAVforkChildAndDropsThoseOfSystemProcesses)
{
    sctest::run([] {
        proc *p = setup();
        thread *td = sctest::td();
        pgrp *own = p->p_pgrp;
        pgrp live{};
        live.pg_jobc = 1;
        struct {
            int flags;
            int sig;
            bool kept;
        } cases[] = {
            {P_PPWAIT, SIGSTOP, true},
            {P_PPWAIT, SIGTTOU, true},
            {P_SYSTEM, SIGSTOP, false},
            {P_SYSTEM, SIGTSTP, false},
        };
        for (const auto &c : cases) {
            reset_stop_state(p, c.flags, &live);
            SIGADDSET(td->td_siglist, c.sig);
            PROC_LOCK(p);
            mtx_lock(&acts.ps_mtx);
            EXPECT_EQ(cursig(td), 0) << c.sig;
            mtx_unlock(&acts.ps_mtx);
            PROC_UNLOCK(p);
            EXPECT_EQ(SIGISMEMBER(td->td_siglist, c.sig), c.kept) << c.sig;
            EXPECT_EQ(p->p_flag & P_STOPPED, 0) << c.sig;
        }
        reset_stop_state(p, 0, own);
    });
}

TEST(Delivery, AResetHandlerRunsOnceAndDeliveriesAreCounted)
{
    sctest::run([] {
        proc *p = setup();
        thread *td = sctest::td();
        struct {
            int sig;
            int flags;
            bool ignored_after; // back to the default, which for SIGURG is to ignore it
        } cases[] = {
            {SIGUSR1, SA_RESETHAND, false},
            {SIGURG, SA_RESETHAND, true},
            {SIGCONT, SA_RESETHAND, false},
            {SIGUSR2, 0, false},
        };
        for (const auto &c : cases) {
            ASSERT_EQ(set_action(c.sig, HANDLER, c.flags), 0);
            SIGEMPTYSET(td->td_sigmask);
            SIGADDSET(td->td_siglist, c.sig);
            int64_t before = p->p_stats.p_ru.ru_nsignals;
            PROC_LOCK(p);
            mtx_lock(&acts.ps_mtx);
            ASSERT_EQ(cursig(td), c.sig);
            postsig(c.sig);
            mtx_unlock(&acts.ps_mtx);
            PROC_UNLOCK(p);
            bool reset = (c.flags & SA_RESETHAND) != 0;
            EXPECT_EQ(acts.ps_sigact[_SIG_IDX(c.sig)], reset ? SIG_DFL : HANDLER) << c.sig;
            EXPECT_EQ(SIGISMEMBER(acts.ps_sigcatch, c.sig), !reset) << c.sig;
            EXPECT_EQ(SIGISMEMBER(acts.ps_sigignore, c.sig), c.ignored_after) << c.sig;
            EXPECT_TRUE(SIGISMEMBER(td->td_sigmask, c.sig)) << "blocked while it runs";
            EXPECT_FALSE(SIGISMEMBER(td->td_siglist, c.sig));
            EXPECT_EQ(p->p_stats.p_ru.ru_nsignals, before + 1) << c.sig;
            set_action(c.sig, SIG_DFL);
        }
        SIGEMPTYSET(td->td_sigmask);
    });
}

TEST(Groups, GroupSignalsReachTheMembersTheTerminalCheckAllows)
{
    sctest::run([] {
        proc *p = setup();
        thread *td = sctest::td();
        pgrp *own = p->p_pgrp;
        pgrp pg{};
        pg.pg_jobc = 1;
        mtx_init(&pg.pg_mtx, "process group", nullptr, MTX_DEF | MTX_DUPOK);
        pg.pg_members = p;
        proc *next = p->p_pglist_next;
        p->p_pglist_next = nullptr;
        set_action(SIGUSR1, HANDLER);
        struct {
            int flags;
            int check_tty;
            bool reached;
        } cases[] = {
            {0, 0, true},
            {0, 1, false},
            {P_CONTROLT, 1, true},
        };
        for (const auto &c : cases) {
            reset_stop_state(p, c.flags, &pg);
            pgsignal(&pg, SIGUSR1, c.check_tty);
            EXPECT_EQ(SIGISMEMBER(td->td_siglist, SIGUSR1), c.reached)
                << c.flags << " " << c.check_tty;
        }
        reset_stop_state(p, 0, &pg);
        pgsignal(nullptr, SIGUSR1, 0);
        gsignal(0, SIGUSR1);
        EXPECT_FALSE(pending_anywhere(p, SIGUSR1)) << "no group: nobody";
        set_action(SIGUSR1, SIG_DFL);
        p->p_pglist_next = next;
        reset_stop_state(p, 0, own);
    });
}

alignas(8) char msgbuf_space[4096];

TEST(Kill, KillprocLogsOneLineAndPostsSigkill)
{
    sctest::run([] {
        proc *p = setup();
        thread *td = sctest::td();
        msgbufinit(msgbuf_space, sizeof(msgbuf_space));
        log_open = 1;
        std::strcpy(p->p_comm, "victim");
        ucred *saved = p->p_ucred;
        struct {
            ucred *cred;
            const char *line;
        } cases[] = {
            {nullptr, "<3>pid 42 (victim), uid -1, was killed: out of swap\n"},
            {nullptr, "<3>pid 42 (victim), uid 1005, was killed: out of swap\n"},
        };
        ucred c{};
        c.cr_uid = 1005;
        c.cr_ruid = 7;
        cases[1].cred = &c;
        for (const auto &k : cases) {
            SIGEMPTYSET(td->td_siglist);
            p->p_ucred = k.cred;
            char buf[sizeof(msgbuf_space)];
            msgbuf_getbytes(msgbufp, buf, sizeof(buf)); // what came before
            PROC_LOCK(p);
            killproc(p, "out of swap");
            PROC_UNLOCK(p);
            int n = msgbuf_getbytes(msgbufp, buf, sizeof(buf));
            EXPECT_EQ(std::string(buf, static_cast<size_t>(n > 0 ? n : 0)), k.line);
            EXPECT_TRUE(SIGISMEMBER(td->td_siglist, SIGKILL));
        }
        p->p_ucred = saved;
        SIGEMPTYSET(td->td_siglist);
        log_open = 0;
    });
}

} // namespace
} // namespace torva
