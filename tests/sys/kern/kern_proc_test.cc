// The process tables on a booted machine: processes are made by fork (in the tables, with their
// parent's group) and the group and session calls are made with the
// current thread acting for a chosen process. Checked: the setpgid and setsid rules, pfind
// skipping a process still being made, job-control counts and the orphaned-group signals, a
// terminal's foreground group, the process zone's hooks, and the argument and statistics records.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sys/kern/kern_proc.h"
#include "sys/sys/resource.h"
#include "sys/kern/kern_resource.h"
#include "sys/kern/subr_param.h"
#include "sys/sys/errno.h"
#include "sys/sys/imgact.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/kthread.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/sx.h"
#include "sys/sys/tty.h"
#include "sys/sys/ucred.h"
#include "sys/vm/uma.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace torva {
extern session session0; // process 0's (kern_thread.cc)
MALLOC_DECLARE(M_PARGS);
MALLOC_DECLARE(M_PGRP);
MALLOC_DECLARE(M_SESSION);
} // namespace torva

namespace {

using namespace torva;

// A process and its one thread.
struct kid {
    proc *p;
    thread *td;
};

// A child of parent made by fork (left off the run queues), in its parent's group; put back in
// the "new" state when started is false, as while fork is still making it.
kid spawn(const kid &parent, bool started = true)
{
    proc *p = nullptr;
    EXPECT_EQ(fork1(parent.td, RFPROC | RFFDG | RFSTOPPED, 0, &p), 0);
    if (!started) {
        p->p_state = PRS_NEW;
    }
    return {p, p->p_threads};
}

kid zero()
{
    return {&proc0, &thread0};
}

// Runs fn with the current thread acting for p (a fake current thread).
int as(const kid &k, const std::function<int(thread *)> &fn)
{
    thread *td = curthread;
    proc *saved = td->td_proc;
    td->td_proc = k.p;
    int r = fn(td);
    td->td_proc = saved;
    return r;
}

int do_setpgid(const kid &caller, int32_t pid, int32_t pgid)
{
    return as(caller, [&](thread *td) {
        setpgid_args a{pid, pgid};
        return setpgid(td, &a);
    });
}

// setsid: the error, and the id it returned in *sid.
int do_setsid(const kid &caller, int32_t *sid = nullptr)
{
    return as(caller, [&](thread *td) {
        int32_t rv[2] = {-1, -1};
        int error = setsid(td, nullptr, rv);
        if (sid != nullptr) {
            *sid = rv[0];
        }
        return error;
    });
}

int32_t pgid_of(const kid &k)
{
    return k.p->p_pgrp->pg_id;
}

int32_t jobc_of(const kid &k)
{
    return k.p->p_pgrp->pg_jobc;
}

bool group_exists(int32_t pgid)
{
    sx_slock(&proctree_lock);
    pgrp *pg = pgfind(pgid);
    if (pg != nullptr) {
        PGRP_UNLOCK(pg);
    }
    sx_sunlock(&proctree_lock);
    return pg != nullptr;
}

TEST(ProcessGroups, SetsidAndSetpgidRules)
{
    schedtest::run(1, [] {
        kid a = spawn(zero());
        kid b = spawn(a);
        // Everyone starts in process 0's group and session.
        EXPECT_EQ(pgid_of(a), 0);
        EXPECT_EQ(a.p->p_session, &session0);

        // A becomes the leader of a new session and group; a second setsid and a setpgid on
        // itself are refused, whatever group is asked for.
        int32_t sid = 0;
        EXPECT_EQ(do_setsid(a, &sid), 0);
        EXPECT_EQ(sid, a.p->p_pid);
        EXPECT_EQ(a.p->p_session->s_sid, a.p->p_pid);
        EXPECT_EQ(a.p->p_session->s_leader, a.p);
        EXPECT_EQ(pgid_of(a), a.p->p_pid);
        EXPECT_EQ(do_setsid(a), EPERM);
        EXPECT_EQ(do_setpgid(a, 0, 0), EPERM);
        EXPECT_EQ(do_setpgid(a, a.p->p_pid, a.p->p_pid), EPERM);
        // Its child B stayed behind in process 0's session.
        EXPECT_EQ(b.p->p_session, &session0);

        // C: a child made after A's setsid, in A's session, an ordinary member.
        kid c = spawn(a);
        EXPECT_EQ(c.p->p_session, a.p->p_session);
        EXPECT_EQ(do_setpgid(c, 0, 0), 0);
        EXPECT_EQ(pgid_of(c), c.p->p_pid);
        EXPECT_EQ(jobc_of(c), 1); // its parent is in another group of the session
        pgrp *before = c.p->p_pgrp;
        EXPECT_EQ(do_setpgid(c, 0, 0), 0); // already there: nothing changes
        EXPECT_EQ(c.p->p_pgrp, before);
        EXPECT_EQ(do_setsid(c), EPERM); // a group leader

        struct row {
            const char *what;
            kid caller;
            int32_t pid;
            int32_t pgid;
            int error;
        };
        kid d = spawn(a);
        kid e = spawn(zero()); // not a descendant of A
        const row rows[] = {
            {"negative group", a, 0, -1, EINVAL},
            {"nobody", a, 999999, 0, ESRCH},
            {"not a descendant", a, e.p->p_pid, 0, ESRCH},
            {"a child in another session", a, b.p->p_pid, 0, EPERM},
            {"a group that does not exist and is not its own id", d, 0, 4242, EPERM},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            pgrp *was = r.caller.p->p_pgrp;
            EXPECT_EQ(do_setpgid(r.caller, r.pid, r.pgid), r.error);
            EXPECT_EQ(r.caller.p->p_pgrp, was);
        }
        // A child that has executed a program can no longer be moved by its parent.
        d.p->p_flag |= P_EXEC;
        EXPECT_EQ(do_setpgid(a, d.p->p_pid, 0), EACCES);
        d.p->p_flag &= ~P_EXEC;

        // The parent moves D into C's group; then C back into A's group: C's group keeps D.
        EXPECT_EQ(do_setpgid(a, d.p->p_pid, c.p->p_pid), 0);
        EXPECT_EQ(d.p->p_pgrp, c.p->p_pgrp);
        EXPECT_EQ(jobc_of(c), 2);
        EXPECT_EQ(do_setpgid(a, c.p->p_pid, a.p->p_pid), 0);
        EXPECT_EQ(pgid_of(c), a.p->p_pid);
        EXPECT_TRUE(group_exists(c.p->p_pid));
        EXPECT_EQ(d.p->p_pgrp->pg_jobc, 1);
        // D leaves as well: the group is deleted and its session loses a reference.
        int count = a.p->p_session->s_count;
        EXPECT_EQ(do_setpgid(a, d.p->p_pid, a.p->p_pid), 0);
        EXPECT_FALSE(group_exists(c.p->p_pid));
        EXPECT_EQ(a.p->p_session->s_count, count - 1);

        // Joining a group of another session is refused (E, in session 0, into A's group).
        EXPECT_EQ(do_setpgid(zero(), e.p->p_pid, a.p->p_pid), EPERM);
    });
}

TEST(ProcessGroups, GetpgidAndGetsid)
{
    schedtest::run(1, [] {
        kid a = spawn(zero());
        kid b = spawn(a);
        ASSERT_EQ(do_setsid(a), 0);
        int32_t rv[2] = {};
        struct row {
            int32_t pid;
            int error;
            int32_t pgid;
            int32_t sid;
        };
        const row rows[] = {
            {0, 0, a.p->p_pid, a.p->p_pid},
            {b.p->p_pid, 0, 0, 0},
            {a.p->p_pid, 0, a.p->p_pid, a.p->p_pid},
            {999999, ESRCH, 0, 0},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.pid);
            EXPECT_EQ(as(a, [&](thread *td) {
                          getpgid_args g{r.pid};
                          return getpgid(td, &g, rv);
                      }),
                      r.error);
            if (r.error == 0) {
                EXPECT_EQ(rv[0], r.pgid);
            }
            EXPECT_EQ(as(a, [&](thread *td) {
                          getsid_args g{r.pid};
                          return getsid(td, &g, rv);
                      }),
                      r.error);
            if (r.error == 0) {
                EXPECT_EQ(rv[0], r.sid);
            }
        }
        EXPECT_EQ(as(b, [&](thread *td) { return getpgrp(td, nullptr, rv); }), 0);
        EXPECT_EQ(rv[0], 0);
    });
}

TEST(ProcessTable, PfindSkipsAProcessStillBeingMade)
{
    schedtest::run(1, [] {
        kid a = spawn(zero(), false);
        int32_t pid = a.p->p_pid;
        EXPECT_EQ(pfind(pid), nullptr);
        EXPECT_EQ(pid_exists(pid), nullptr);
        bool listed = false;
        sx_slock(&allproc_lock);
        for (proc *p = allproc; p != nullptr; p = p->p_list_next) {
            listed = listed || p == a.p;
        }
        sx_sunlock(&allproc_lock);
        EXPECT_TRUE(listed); // already on the list of processes
        a.p->p_state = PRS_NORMAL;
        proc *found = pfind(pid);
        EXPECT_EQ(found, a.p);
        if (found != nullptr) {
            EXPECT_TRUE(mtx_owned(&found->p_mtx));
            PROC_UNLOCK(found);
        }
        EXPECT_EQ(pid_exists(pid), a.p);
        EXPECT_EQ(zpfind(pid), nullptr); // not a zombie
        proc *zero_found = pfind(0);
        EXPECT_EQ(zero_found, &proc0);
        if (zero_found != nullptr) {
            PROC_UNLOCK(zero_found);
        }
    });
}

bool pending(const kid &k, int sig)
{
    return SIGISMEMBER(k.td->td_siglist, sig) || SIGISMEMBER(k.p->p_siglist, sig);
}

// A (in session 0) with child B, which leads its own group holding B's child C. A's setsid takes
// A out of the session: B's group loses the only member whose parent is in another group of
// the session, and is orphaned.
void orphan_case(bool stop_c, bool expect_signals)
{
    schedtest::run(1, [&] {
        kid a = spawn(zero());
        kid b = spawn(a);
        ASSERT_EQ(do_setpgid(b, 0, 0), 0);
        kid c = spawn(b);
        ASSERT_EQ(c.p->p_pgrp, b.p->p_pgrp);
        EXPECT_EQ(jobc_of(b), 1);
        if (stop_c) {
            c.p->p_flag |= P_STOPPED_SIG;
        }
        ASSERT_EQ(do_setsid(a), 0);
        EXPECT_EQ(jobc_of(b), 0);
        for (const kid &k : {b, c}) {
            EXPECT_EQ(pending(k, SIGHUP), expect_signals);
        }
        // SIGCONT waits on the member that runs; the stopped one it continues, and is spent.
        EXPECT_EQ(pending(b, SIGCONT), expect_signals);
        EXPECT_FALSE(pending(c, SIGCONT));
        if (stop_c) {
            EXPECT_EQ(c.p->p_flag & (P_STOPPED_SIG | P_CONTINUED), P_CONTINUED);
        }
        EXPECT_FALSE(pending(a, SIGHUP));
    });
}

TEST(JobControl, AnOrphanedGroupWithAStoppedMemberGetsHangupAndContinue)
{
    orphan_case(true, true);
}

TEST(JobControl, AnOrphanedGroupWithNobodyStoppedGetsNothing)
{
    orphan_case(false, false);
}

// Gives k a credential of its own for uid (real, effective and saved).
void become(const kid &k, uint32_t uid)
{
    ucred *cr = crget();
    cr->cr_uid = cr->cr_ruid = cr->cr_svuid = uid;
    cr->cr_ngroups = 1;
    PROC_LOCK(k.p);
    ucred *old = k.p->p_ucred;
    k.p->p_ucred = cr;
    PROC_UNLOCK(k.p);
    if (old != nullptr) {
        crfree(old);
    }
}

int do_kill(const kid &caller, int32_t pid, int sig)
{
    return as(caller, [&](thread *td) {
        ucred *saved = td->td_ucred;
        td->td_ucred = caller.p->p_ucred;
        kill_args a{pid, sig};
        int error = kill(td, &a);
        td->td_ucred = saved;
        return error;
    });
}

// kill to one process, to a group and to everyone the caller may signal: A and B (uid 1000)
// share A's group, C belongs to uid 2000, D (uid 3000) may signal nobody.
TEST(Signals, KillReachesOneProcessAGroupOrEveryoneTheCallerMaySignal)
{
    schedtest::run(1, [] {
        kid a = spawn(zero());
        kid b = spawn(zero());
        kid c = spawn(zero());
        kid d = spawn(zero());
        become(a, 1000);
        become(b, 1000);
        become(c, 2000);
        become(d, 3000);
        ASSERT_EQ(do_setpgid(a, 0, 0), 0);
        ASSERT_EQ(do_setpgid(b, 0, a.p->p_pid), 0);

        struct {
            const char *what;
            const kid *caller;
            int32_t pid;
            int want;
        } const cases[] = {
            {"same user", &a, b.p->p_pid, 0},
            {"another user", &a, c.p->p_pid, EPERM},
            {"no such process", &a, 99999, ESRCH},
            {"no such group", &a, -99999, ESRCH},
            {"everyone, some may be signalled", &a, -1, 0},
            {"everyone, nobody may be signalled", &d, -1, ESRCH},
            {"own group", &a, 0, 0},
        };
        for (const auto &k : cases) {
            EXPECT_EQ(do_kill(*k.caller, k.pid, 0), k.want) << k.what;
        }
        EXPECT_EQ(do_kill(a, 1000, 129), EINVAL) << "signal number above 128";

        // A signal to the group reaches its other member and nobody outside it (A's own copy
        // goes to the thread acting for A here).
        EXPECT_EQ(do_kill(d, -a.p->p_pid, SIGUSR1), ESRCH) << "a group D may not signal";
        EXPECT_EQ(do_kill(a, -a.p->p_pid, SIGUSR1), 0);
        EXPECT_TRUE(pending(b, SIGUSR1));
        EXPECT_FALSE(pending(c, SIGUSR1));
        EXPECT_FALSE(pending(d, SIGUSR1));
    });
}

// getpriority and setpriority by process, group and user, seen by A (uid 1000) with other users'
// processes hidden: the lowest visible nice value, 21 and ESRCH when nobody is visible.
TEST(Signals, PriorityCallsSelectProcessesGroupsAndUsersTheCallerCanSee)
{
    schedtest::run(1, [] {
        kid a = spawn(zero());
        kid b = spawn(zero());
        kid c = spawn(zero());
        become(a, 1000);
        become(b, 1000);
        become(c, 2000);
        ASSERT_EQ(do_setpgid(a, 0, 0), 0);
        ASSERT_EQ(do_setpgid(b, 0, a.p->p_pid), 0);
        ASSERT_EQ(do_setpgid(c, 0, a.p->p_pid), 0);
        a.p->p_nice = 5;
        b.p->p_nice = 3;
        c.p->p_nice = -4;
        int saved = see_other_uids;
        see_other_uids = 0;

        auto get = [&](int which, int32_t who, int32_t *value) {
            return as(a, [&](thread *td) {
                ucred *cr = td->td_ucred;
                td->td_ucred = a.p->p_ucred;
                getpriority_args args{which, who};
                int error = getpriority(td, &args, value);
                td->td_ucred = cr;
                return error;
            });
        };
        struct {
            const char *what;
            int which;
            int32_t who;
            int want;
            int32_t value;
        } const cases[] = {
            {"a process of its own user", PRIO_PROCESS, b.p->p_pid, 0, 3},
            {"an invisible process", PRIO_PROCESS, c.p->p_pid, ESRCH, 21},
            {"its group: C is hidden", PRIO_PGRP, a.p->p_pid, 0, 3},
            {"its own group by 0", PRIO_PGRP, 0, 0, 3},
            {"its user by 0", PRIO_USER, 0, 0, 3},
            {"another user, hidden", PRIO_USER, 2000, ESRCH, 21},
            {"no such group", PRIO_PGRP, 99999, ESRCH, 21},
            {"an unknown selector", 3, 0, EINVAL, 21},
        };
        for (const auto &k : cases) {
            int32_t value = 0;
            EXPECT_EQ(get(k.which, k.who, &value), k.want) << k.what;
            EXPECT_EQ(value, k.value) << k.what;
        }

        // Setting by group changes the visible members only; a hidden user's are not found.
        auto set = [&](int which, int32_t who, int prio) {
            return as(a, [&](thread *td) {
                ucred *cr = td->td_ucred;
                td->td_ucred = a.p->p_ucred;
                setpriority_args args{which, who, prio};
                int error = setpriority(td, &args);
                td->td_ucred = cr;
                return error;
            });
        };
        EXPECT_EQ(set(PRIO_PGRP, 0, 10), 0);
        EXPECT_EQ(a.p->p_nice, 10);
        EXPECT_EQ(b.p->p_nice, 10);
        EXPECT_EQ(c.p->p_nice, -4);
        EXPECT_EQ(set(PRIO_USER, 2000, 10), ESRCH);
        EXPECT_EQ(c.p->p_nice, -4);
        see_other_uids = saved;
    });
}

TEST(JobControl, DeletingATerminalsForegroundGroupClearsIt)
{
    schedtest::run(1, [] {
        static tty term;
        kid a = spawn(zero());
        kid b = spawn(a);
        ASSERT_EQ(do_setsid(a), 0);
        kid c = spawn(a);
        ASSERT_EQ(do_setpgid(c, 0, 0), 0);
        a.p->p_session->s_ttyp = &term;
        term.t_pgrp = c.p->p_pgrp;
        // Another group's deletion leaves it.
        kid d = spawn(a);
        ASSERT_EQ(do_setpgid(d, 0, 0), 0);
        ASSERT_EQ(do_setpgid(a, d.p->p_pid, a.p->p_pid), 0);
        EXPECT_EQ(term.t_pgrp, c.p->p_pgrp);
        ASSERT_EQ(do_setpgid(a, c.p->p_pid, a.p->p_pid), 0);
        EXPECT_EQ(term.t_pgrp, nullptr);
        a.p->p_session->s_ttyp = nullptr;
        (void)b;
    });
}

// Zone hooks: the events each hook announces, counted by process.
struct hook_counts {
    std::vector<proc *> init, ctor, dtor;
    bool lock_ready_at_init = false;
};

TEST(ProcessZone, HooksRunPerItemAndPerAllocation)
{
    schedtest::run(1, [] {
        static hook_counts h;
        h = {};
        auto on_init = [](void *arg, proc *p) {
            auto *c = static_cast<hook_counts *>(arg);
            c->init.push_back(p);
            c->lock_ready_at_init = std::strcmp(p->p_mtx.lock_object.lo_name, "process lock") == 0;
        };
        auto on_ctor = [](void *arg, proc *p) { static_cast<hook_counts *>(arg)->ctor.push_back(p); };
        auto on_dtor = [](void *arg, proc *p) { static_cast<hook_counts *>(arg)->dtor.push_back(p); };
        eventhandler_register(nullptr, "process_init", +on_init, &h, 0);
        eventhandler_register(nullptr, "process_ctor", +on_ctor, &h, 0);
        eventhandler_register(nullptr, "process_dtor", +on_dtor, &h, 0);
        // Start-up has made processes already: allocate until the zone fills its cache again
        // from the keg, initialising the items it takes.
        std::vector<proc *> got;
        while (h.init.empty() && got.size() < 4096) {
            got.push_back(static_cast<proc *>(uma_zalloc(proc_zone, M_WAITOK)));
        }
        ASSERT_FALSE(h.init.empty());
        EXPECT_EQ(h.ctor, got); // every allocation constructed, in order
        EXPECT_EQ(h.dtor.size(), 0u);
        EXPECT_TRUE(h.lock_ready_at_init);
        proc *p = got.back();
        bool p_inited = false;
        for (proc *q : h.init) {
            p_inited = p_inited || q == p;
        }
        EXPECT_TRUE(p_inited);
        size_t inits = h.init.size();
        got.pop_back();
        uma_zfree(proc_zone, p);
        EXPECT_EQ(h.dtor, std::vector<proc *>{p});
        // An item comes back constructed again, not initialised again, its lock kept.
        auto *again = static_cast<proc *>(uma_zalloc(proc_zone, M_WAITOK));
        EXPECT_EQ(h.ctor.size(), got.size() + 2);
        EXPECT_EQ(h.init.size(), inits);
        EXPECT_STREQ(again->p_mtx.lock_object.lo_name, "process lock");
        EXPECT_STREQ(again->p_pwait.cv_description, "ppwait");
        for (proc *q : got) {
            uma_zfree(proc_zone, q);
        }
        uma_zfree(proc_zone, again);
    });
}

uint64_t type_frees(malloc_type *type)
{
    return type->ks_handle[0].mts_numfrees;
}

TEST(SideRecords, PargsReferenceCounts)
{
    schedtest::run(1, [] {
        malloc_init(M_PARGS);
        pargs *pa = pargs_alloc(40);
        EXPECT_EQ(pa->ar_ref, 1u);
        EXPECT_EQ(pa->ar_length, 40u);
        std::memset(pa->ar_args, 'x', 40); // room for the whole length
        pargs_hold(pa);
        pargs_hold(pa);
        EXPECT_EQ(pa->ar_ref, 3u);
        uint64_t frees = type_frees(M_PARGS);
        pargs_drop(pa);
        pargs_drop(pa);
        EXPECT_EQ(pa->ar_ref, 1u);
        EXPECT_EQ(type_frees(M_PARGS), frees);
        pargs_drop(pa); // the last reference frees it
        EXPECT_EQ(type_frees(M_PARGS), frees + 1);
        // None is accepted and ignored.
        pargs_hold(nullptr);
        pargs_drop(nullptr);
        EXPECT_EQ(type_frees(M_PARGS), frees + 1);
        malloc_uninit(M_PARGS);
    });
}

TEST(SideRecords, PstatsForkClearsUsageAndTimersAndKeepsTheProfile)
{
    schedtest::run(1, [] {
        pstats *src = pstats_alloc();
        pstats *dst = pstats_alloc();
        EXPECT_EQ(src->p_ru.ru_minflt, 0); // zeroed
        src->p_timer[torva::ITIMER_PROF].it_value.tv_sec = 5;
        src->p_ru.ru_majflt = 7;
        src->p_prof = {0x400000, 4096, 0x1000, 0x8000};
        dst->p_timer[torva::ITIMER_REAL].it_interval.tv_usec = 9;
        dst->p_ru.ru_minflt = 3;
        pstats_fork(src, dst);
        EXPECT_EQ(dst->p_timer[torva::ITIMER_PROF].it_value.tv_sec, 0);
        EXPECT_EQ(dst->p_timer[torva::ITIMER_REAL].it_interval.tv_usec, 0);
        EXPECT_EQ(dst->p_ru.ru_majflt, 0);
        EXPECT_EQ(dst->p_ru.ru_minflt, 0);
        EXPECT_EQ(dst->p_prof.pr_base, 0x400000u);
        EXPECT_EQ(dst->p_prof.pr_size, 4096u);
        EXPECT_EQ(dst->p_prof.pr_off, 0x1000u);
        EXPECT_EQ(dst->p_prof.pr_scale, 0x8000u);
        EXPECT_EQ(src->p_ru.ru_majflt, 7); // the source is left alone
        pstats_free(src);
        pstats_free(dst);
    });
}

} // namespace

// Process 0 as start-up leaves it: what kernel processes and init inherit from it by fork.
TEST(ProcessZero, HoldsWhatItsChildrenInherit)
{
    schedtest::run(1, [] {
        EXPECT_EQ(proc0.p_sysent, &null_sysvec);
        EXPECT_STREQ(proc0.p_comm, "swapper");
        EXPECT_NE(proc0.p_flag & P_SYSTEM, 0);
        EXPECT_NE(proc0.p_sigacts, nullptr);
        ucred *cr = proc0.p_ucred;
        ASSERT_NE(cr, nullptr);
        EXPECT_EQ(thread0.td_ucred, cr);
        EXPECT_EQ(cr->cr_uid, 0u);
        EXPECT_EQ(cr->cr_ngroups, 1);
        EXPECT_EQ(cr->cr_groups[0], 0u);

        // The super-user's process count counts every process of uid 0, process 0 among them.
        int32_t of_root = 0;
        sx_slock(&allproc_lock);
        for (proc *p = allproc; p != nullptr; p = p->p_list_next) {
            of_root += p->p_ucred != nullptr && p->p_ucred->cr_ruid == 0 ? 1 : 0;
        }
        sx_sunlock(&allproc_lock);
        EXPECT_GE(of_root, 1);
        EXPECT_EQ(cr->cr_ruidinfo->ui_proccnt, of_root);

        struct limit_case {
            int which;
            rlim_t cur, max;
        };
        const plimit *lim = proc0.p_limit;
        const rlim_t inf = static_cast<rlim_t>(RLIM_INFINITY);
        const rlim_t locked = lim->pl_rlimit[RLIMIT_MEMLOCK].rlim_max;
        const limit_case limits[] = {
            {RLIMIT_CPU, inf, inf},
            {RLIMIT_NOFILE, maxfiles, maxfiles},
            {RLIMIT_NPROC, maxproc, maxproc},
            {RLIMIT_MEMLOCK, locked / 3, locked},
            {RLIMIT_RSS, inf, locked},
            {RLIMIT_STACK, inf, inf},
        };
        EXPECT_GT(locked, 0);
        for (const limit_case &c : limits) {
            EXPECT_EQ(lim->pl_rlimit[c.which].rlim_cur, c.cur) << c.which;
            EXPECT_EQ(lim->pl_rlimit[c.which].rlim_max, c.max) << c.which;
        }
        EXPECT_EQ(proc0.p_cpulimit, inf);
    });
}
