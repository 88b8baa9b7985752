// Credentials, privileges and the identity calls, at kernel level: the test thread is the current
// thread of a fake process whose credential each test sets; other processes are records built by
// hand, and a jail is a prison record built by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "sys/crypto/fips.h"
#include "sys/kern/subr_param.h"
#include "sys/security/mac/mac_framework.h"
#include "sys/security/policy_eng/policy_eng.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/priv.h"
#include "sys/sys/proc.h"
#include "sys/sys/resourcevar.h"
#include "sys/sys/signal.h"
#include "sys/sys/ucred.h"
#include "sys/sys/vnode.h"
#include "tests/sys/kern/kern_sysctl_test.h"

namespace sctest {
namespace {

constexpr int32_t SELF_PID = 50;

vnode text_vnode{};

// The identity of a credential: effective, real and saved uid, the groups (entry 0 the
// effective gid), real and saved gid, the jail.
struct ids {
    uint32_t uid, ruid, svuid;
    std::vector<uint32_t> groups;
    uint32_t rgid, svgid;
    prison *pr = nullptr;
};

ucred *make(const ids &i)
{
    ucred *c = crget();
    c->cr_uid = i.uid;
    c->cr_ruid = i.ruid;
    c->cr_svuid = i.svuid;
    c->cr_ngroups = static_cast<int16_t>(i.groups.size());
    for (size_t k = 0; k < i.groups.size(); k++) {
        c->cr_groups[k] = i.groups[k];
    }
    c->cr_rgid = i.rgid;
    c->cr_svgid = i.svgid;
    c->cr_uidinfo = uifind(i.uid);
    c->cr_ruidinfo = uifind(i.ruid);
    if (i.pr != nullptr) {
        c->cr_prison = i.pr;
        prison_hold(i.pr);
    }
    return c;
}

// A plain user: every uid u, every gid u.
ucred *plain(uint32_t u, prison *pr = nullptr)
{
    return make({u, u, u, {u}, u, u, pr});
}

proc *self()
{
    return td()->td_proc;
}

// The current thread and its process act with c (the process takes the given reference).
void become(ucred *c)
{
    td()->td_ucred = crhold(c);
    self()->p_ucred = c;
}

// Another process, with credential c.
struct other_proc {
    proc p{};
    pgrp group{}; // its own group, in no session unless a test puts it in one
    explicit other_proc(ucred *c, int32_t pid = 60)
    {
        mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
        p.p_pgrp = &group;
        p.p_pid = pid;
        p.p_ucred = c;
        p.p_textvp = &text_vnode;
    }
};

// A jail built by hand.
struct jail {
    prison pr{};
    jail(int32_t id, int level)
    {
        mtx_init(&pr.pr_mtx, "jail mutex", nullptr, MTX_DEF);
        pr.pr_id = id;
        pr.pr_securelevel = level;
    }
};

void reset_policy()
{
    see_other_uids = 1;
    see_other_gids = 1;
    conservative_signals = 1;
    unprivileged_proc_debug = 1;
    suser_enabled = 1;
    fips_level = 0;
    securelevel = -1;
    jail_chflags_allowed = 0;
    jail_allow_raw_sockets = 0;
    mac_cred_policy_answers = {};
    policy_eng_capability_hook = nullptr;
}

// Runs body on a booted machine with the credential allocator ready and every policy switch at
// its default; the test thread's process is pid 50 with an executable.
void run_cred(const std::function<void()> &body)
{
    run([&] {
        mtx_pool_setup_dynamic();
        malloc_init(M_CRED);
        malloc_init(M_UIDINFO);
        if (maxproc == 0) {
            maxproc = 1000;
        }
        uihashinit();
        reset_policy();
        proc *p = self();
        p->p_pid = SELF_PID;
        p->p_flag = 0;
        p->p_flag2 = 0;
        // A group of its own, so that tests may put it in a session.
        static pgrp self_group{};
        pgrp *saved_group = p->p_pgrp;
        p->p_pgrp = &self_group;
        p->p_session = nullptr;
        p->p_leader = nullptr;
        p->p_textvp = &text_vnode;
        p->p_stops = 0;
        p->p_pfsflags = 0;
        text_vnode.v_vflag = 0;
        body();
        reset_policy();
        td()->td_ucred = nullptr;
        p->p_ucred = nullptr;
        p->p_session = nullptr;
        p->p_pgrp = saved_group;
        p->p_textvp = nullptr;
    });
}

bool grant_54(const ucred *, int priv)
{
    return priv == PRIV_CRED_SETGROUPS;
}

bool holds_low_ports(proc *, const char *cap)
{
    return std::strcmp(cap, "bind-low-ports") == 0;
}

// ---- privileges ----

TEST(Priv, PrivilegesOverCredentials)
{
    run_cred([] {
        jail j(1, 0);
        struct row {
            const char *what;
            ids who;
            bool in_jail;
            int priv;
            int flags;
            int expect;
        };
        const row rows[] = {
            {"root, catch-all", {0, 0, 0, {0}, 0, 0}, false, PRIV_ROOT, 0, 0},
            {"user, catch-all", {1001, 1001, 1001, {1001}, 1001, 1001}, false, PRIV_ROOT, 0, EPERM},
            {"user, setuid privilege", {1001, 1001, 1001, {1}, 1, 1}, false, PRIV_CRED_SETUID, 0,
             EPERM},
            {"jailed root, catch-all", {0, 0, 0, {0}, 0, 0}, true, PRIV_ROOT, 0, EPERM},
            {"jailed root, setuid", {0, 0, 0, {0}, 0, 0}, true, PRIV_CRED_SETUID, 0, 0},
            {"jailed root, signal", {0, 0, 0, {0}, 0, 0}, true, PRIV_SIGNAL_DIFFCRED, 0, 0},
            {"jailed root, module load", {0, 0, 0, {0}, 0, 0}, true, PRIV_KLD_LOAD, 0, EPERM},
            {"jailed root, jail attach", {0, 0, 0, {0}, 0, 0}, true, PRIV_JAIL_ATTACH, 0, EPERM},
            {"jailed root, raw socket (off)", {0, 0, 0, {0}, 0, 0}, true, PRIV_NETINET_RAW, 0,
             EPERM},
            {"jailed root, system flags (off)", {0, 0, 0, {0}, 0, 0}, true, PRIV_VFS_SYSFLAGS, 0,
             EPERM},
            {"jailed root, last kept (598)", {0, 0, 0, {0}, 0, 0}, true, PRIV_NET_PRIVSOCK, 0, 0},
            {"jailed user, kept privilege", {5, 5, 5, {5}, 5, 5}, true, PRIV_CRED_SETUID, 0, EPERM},
            {"jailed root admitted by the caller", {0, 0, 0, {0}, 0, 0}, true, PRIV_ROOT,
             SUSER_ALLOWJAIL, 0},
            {"real id judged: effective root only", {0, 1001, 0, {0}, 0, 0}, false, PRIV_ROOT,
             SUSER_RUID, EPERM},
            {"real id judged: real root", {1001, 0, 0, {0}, 0, 0}, false, PRIV_ROOT, SUSER_RUID,
             0},
            {"effective id judged: real root only", {1001, 0, 0, {0}, 0, 0}, false, PRIV_ROOT, 0,
             EPERM},
        };
        for (const row &r : rows) {
            ids who = r.who;
            who.pr = r.in_jail ? &j.pr : nullptr;
            ucred *c = make(who);
            become(c);
            EXPECT_EQ(priv_check_cred(c, r.priv, r.flags), r.expect) << r.what;
            if (r.flags == 0) {
                EXPECT_EQ(priv_check(td(), r.priv), r.expect) << r.what;
            }
        }
        // The jail's switches open their privileges.
        become(plain(0, &j.pr));
        jail_allow_raw_sockets = 1;
        jail_chflags_allowed = 1;
        EXPECT_EQ(priv_check(td(), PRIV_NETINET_RAW), 0);
        EXPECT_EQ(priv_check(td(), PRIV_VFS_SYSFLAGS), 0);
        // The wrappers: suser refuses a jailed root, suser_cred admits it only when asked.
        EXPECT_EQ(suser(td()), EPERM);
        EXPECT_EQ(suser_cred(td()->td_ucred, 0), EPERM);
        EXPECT_EQ(suser_cred(td()->td_ucred, SUSER_ALLOWJAIL), 0);
        EXPECT_EQ(suser_xxx(nullptr, td(), 0), EPERM);
    });
}

TEST(Priv, SuperUserSwitchedOffLeavesOnlyWhatAPolicyGrants)
{
    run_cred([] {
        ucred *root = plain(0);
        become(root);
        EXPECT_EQ(suser(td()), 0);
        suser_enabled = 0;
        EXPECT_EQ(suser(td()), EPERM);
        EXPECT_EQ(priv_check(td(), PRIV_CRED_SETGROUPS), EPERM);
        EXPECT_EQ(priv_check(td(), PRIV_NETINET_RESERVEDPORT), EPERM);

        // A security policy grants privilege 54 to anybody.
        mac_cred_policy_answers.priv_grant = grant_54;
        EXPECT_EQ(priv_check(td(), PRIV_CRED_SETGROUPS), 0);
        EXPECT_EQ(priv_check(td(), PRIV_ROOT), EPERM);

        // The policy engine grants 590 to a governed process holding "bind-low-ports"; 597 and
        // other privileges stay refused, and an ungoverned process gets nothing.
        policy_eng_capability_hook = holds_low_ports;
        EXPECT_EQ(priv_check(td(), PRIV_NETINET_RESERVEDPORT), EPERM);
        self()->p_flag2 |= P2_POLICY_ENG;
        EXPECT_EQ(priv_check(td(), PRIV_NETINET_RESERVEDPORT), 0);
        EXPECT_EQ(priv_check(td(), PRIV_NETINET_RAW), EPERM);
        EXPECT_EQ(priv_check(td(), PRIV_ROOT), EPERM);
        // With the process lock already held by the caller.
        PROC_LOCK(self());
        EXPECT_EQ(priv_check(td(), PRIV_NETINET_RESERVEDPORT), 0);
        PROC_UNLOCK(self());
    });
}

TEST(Priv, PolicyEngineJudgesOnlyTheCurrentThreadsOwnCredential)
{
    run_cred([] {
        become(plain(1001));
        self()->p_flag2 |= P2_POLICY_ENG;
        policy_eng_capability_hook = holds_low_ports;
        EXPECT_EQ(priv_check_cred(td()->td_ucred, PRIV_NETINET_RESERVEDPORT, 0), 0);
        // Another credential (of another process, say) judged while this process runs: the
        // engine's grant to this process is not lent to it.
        ucred *other = plain(2002);
        EXPECT_EQ(priv_check_cred(other, PRIV_NETINET_RESERVEDPORT, 0), EPERM);
        // A security policy's grant is about the credential itself and still counts.
        mac_cred_policy_answers.priv_grant = [](const ucred *c, int) { return c->cr_uid == 2002; };
        EXPECT_EQ(priv_check_cred(other, PRIV_NETINET_RESERVEDPORT, 0), 0);
    });
}

TEST(Priv, SecurityLevelOfAJailIsTheLargerOne)
{
    run_cred([] {
        jail low(1, 0), high(2, 3);
        ucred *free_cred = plain(0);
        ucred *in_low = plain(0, &low.pr);
        ucred *in_high = plain(0, &high.pr);
        struct row {
            int global;
            ucred *cred;
            int level;
            int gt, ge;
        };
        const row rows[] = {
            {-1, free_cred, 0, 0, 0},    {1, free_cred, 0, EPERM, EPERM}, {1, free_cred, 1, 0, EPERM},
            {1, in_low, 1, 0, EPERM},    {1, in_high, 1, EPERM, EPERM},   {1, in_high, 3, 0, EPERM},
            {5, in_high, 4, EPERM, EPERM}, {-1, in_high, 2, EPERM, EPERM},
        };
        for (const row &r : rows) {
            securelevel = r.global;
            EXPECT_EQ(securelevel_gt(r.cred, r.level), r.gt) << r.global << " " << r.level;
            EXPECT_EQ(securelevel_ge(r.cred, r.level), r.ge) << r.global << " " << r.level;
        }
    });
}

// ---- visibility and permission between processes ----

TEST(Visibility, SeeingOtherProcesses)
{
    run_cred([] {
        jail a(1, 0), b(2, 0);
        struct row {
            const char *what;
            ids caller, target;
            bool caller_jail_a;
            int target_jail; // 0 none, 1 a, 2 b
            int uids_switch, gids_switch;
            int expect;
        };
        const ids u1001 = {1001, 1001, 1001, {100, 7}, 100, 100};
        const ids u2002 = {2002, 2002, 2002, {200, 7}, 200, 200};
        const ids u3003 = {3003, 3003, 3003, {300}, 300, 300};
        const ids root = {0, 0, 0, {0}, 0, 0};
        const row rows[] = {
            {"another user, switches on", u1001, u2002, false, 0, 1, 1, 0},
            {"another user, other uids hidden", u1001, u2002, false, 0, 0, 1, ESRCH},
            {"same real user, other uids hidden", {5, 1001, 5, {1}, 1, 1}, u1001, false, 0, 0, 1,
             0},
            {"root, other uids hidden", root, u2002, false, 0, 0, 1, 0},
            {"common group, other gids hidden", u1001, u2002, false, 0, 1, 0, 0},
            {"no common group, other gids hidden", u1001, u3003, false, 0, 1, 0, ESRCH},
            {"root, other gids hidden", root, u3003, false, 0, 1, 0, 0},
            {"jailed caller, target outside", root, u2002, true, 0, 1, 1, ESRCH},
            {"jailed caller, target in another jail", root, u2002, true, 2, 1, 1, ESRCH},
            {"jailed caller, target in its jail", root, u2002, true, 1, 1, 1, 0},
            {"free caller, jailed target", u1001, u2002, false, 1, 1, 1, 0},
        };
        for (const row &r : rows) {
            see_other_uids = r.uids_switch;
            see_other_gids = r.gids_switch;
            ids c = r.caller;
            c.pr = r.caller_jail_a ? &a.pr : nullptr;
            ids t = r.target;
            t.pr = r.target_jail == 1 ? &a.pr : r.target_jail == 2 ? &b.pr : nullptr;
            become(make(c));
            other_proc o(make(t));
            EXPECT_EQ(p_cansee(td(), &o.p), r.expect) << r.what;
            EXPECT_EQ(cr_cansee(td()->td_ucred, o.p.p_ucred), r.expect) << r.what;
        }
        // A security policy's refusal comes back as its own error.
        reset_policy();
        become(plain(0));
        other_proc o(plain(1));
        mac_cred_policy_answers.answer[MAC_CRED_VISIBLE] = EACCES;
        EXPECT_EQ(p_cansee(td(), &o.p), EACCES);
        mac_cred_policy_answers.answer[MAC_PROC_WAIT] = EACCES;
        EXPECT_EQ(p_canwait(td(), &o.p), EACCES);
    });
}

TEST(Visibility, SignallingOtherProcesses)
{
    run_cred([] {
        jail a(1, 0);
        session shared{}, elsewhere{};
        proc leader{};
        struct row {
            const char *what;
            ids caller, target;
            bool target_sugid;
            int sig;
            int conservative;
            int expect;
        };
        const ids u1001 = {1001, 1001, 1001, {100}, 100, 100};
        // A set-id program run by 1001: effective 0, real 1001, saved 0.
        const ids setid_by_1001 = {0, 1001, 0, {100}, 100, 100};
        const ids u2002 = {2002, 2002, 2002, {200}, 200, 200};
        const row rows[] = {
            {"same user", u1001, u1001, false, SIGQUIT, 1, 0},
            {"set-id by its real user, SIGQUIT", u1001, setid_by_1001, true, SIGQUIT, 1, EPERM},
            {"set-id by its real user, SIGTERM", u1001, setid_by_1001, true, SIGTERM, 1, 0},
            {"set-id by its real user, SIGUSR2", u1001, setid_by_1001, true, SIGUSR2, 1, 0},
            {"set-id by its real user, signal 33", u1001, setid_by_1001, true, 33, 1, EPERM},
            {"set-id, SIGQUIT, conservative off", u1001, setid_by_1001, true, SIGQUIT, 0, 0},
            {"another user", u1001, u2002, false, SIGTERM, 1, EPERM},
            {"caller's effective id is the target's saved id", {2002, 5, 5, {1}, 1, 1},
             {7, 7, 2002, {1}, 1, 1}, false, SIGTERM, 1, 0},
            {"caller's real id is the target's saved id", {5, 2002, 5, {1}, 1, 1},
             {7, 7, 2002, {1}, 1, 1}, false, SIGTERM, 1, 0},
            {"caller's saved id only matches", {5, 5, 2002, {1}, 1, 1}, {2002, 2002, 2002, {1}, 1, 1},
             false, SIGTERM, 1, EPERM},
            {"root, set-id target, SIGQUIT", {0, 0, 0, {0}, 0, 0}, setid_by_1001, true, SIGQUIT, 1,
             0},
        };
        for (const row &r : rows) {
            conservative_signals = r.conservative;
            become(make(r.caller));
            other_proc o(make(r.target));
            if (r.target_sugid) {
                o.p.p_flag |= P_SUGID;
            }
            EXPECT_EQ(p_cansignal(td(), &o.p, r.sig), r.expect) << r.what;
        }
        conservative_signals = 1;

        // The caller's own process, SIGCONT within a session, the thread group's signals.
        become(plain(1001));
        EXPECT_EQ(p_cansignal(td(), self(), SIGKILL), 0);
        other_proc o(plain(2002));
        self()->p_session = &shared;
        o.p.p_session = &elsewhere;
        EXPECT_EQ(p_cansignal(td(), &o.p, SIGCONT), EPERM);
        o.p.p_session = &shared;
        EXPECT_EQ(p_cansignal(td(), &o.p, SIGCONT), 0);
        EXPECT_EQ(p_cansignal(td(), &o.p, SIGTERM), EPERM);
        self()->p_leader = &leader;
        o.p.p_leader = &leader;
        EXPECT_EQ(p_cansignal(td(), &o.p, 32), 0);
        EXPECT_EQ(p_cansignal(td(), &o.p, 35), 0);
        EXPECT_EQ(p_cansignal(td(), &o.p, 36), EPERM);
        self()->p_leader = nullptr;
        EXPECT_EQ(p_cansignal(td(), &o.p, 32), EPERM);

        // Root in a jail signals another user's process in its jail, but none outside.
        become(plain(0, &a.pr));
        other_proc inside(plain(2002, &a.pr));
        other_proc outside(plain(2002));
        EXPECT_EQ(p_cansignal(td(), &inside.p, SIGTERM), 0);
        EXPECT_EQ(p_cansignal(td(), &outside.p, SIGTERM), ESRCH);
    });
}

TEST(Visibility, ReschedulingOtherProcesses)
{
    run_cred([] {
        struct row {
            const char *what;
            ids caller, target;
            int expect;
        };
        const row rows[] = {
            {"same real user", {5, 1001, 5, {1}, 1, 1}, {6, 1001, 6, {1}, 1, 1}, 0},
            {"target's real id is the caller's effective id", {1001, 5, 5, {1}, 1, 1},
             {6, 1001, 6, {1}, 1, 1}, 0},
            {"target's effective id only", {1001, 5, 5, {1}, 1, 1}, {1001, 6, 1001, {1}, 1, 1},
             EPERM},
            {"root", {0, 0, 0, {0}, 0, 0}, {6, 6, 6, {1}, 1, 1}, 0},
        };
        for (const row &r : rows) {
            become(make(r.caller));
            other_proc o(make(r.target));
            EXPECT_EQ(p_cansched(td(), &o.p), r.expect) << r.what;
        }
        become(plain(1001));
        EXPECT_EQ(p_cansched(td(), self()), 0);
        other_proc o(plain(1));
        mac_cred_policy_answers.answer[MAC_PROC_SCHED] = EACCES;
        EXPECT_EQ(p_cansched(td(), self()), 0);
        EXPECT_EQ(p_cansched(td(), &o.p), EACCES);
    });
}

TEST(Visibility, DebuggingOtherProcesses)
{
    run_cred([] {
        const ids u1001 = {1001, 1001, 1001, {100, 7}, 100, 100};
        const ids root = {0, 0, 0, {0}, 0, 0};
        struct row {
            const char *what;
            ids caller, target;
            int target_flags;
            int32_t target_pid;
            int expect;
        };
        const row rows[] = {
            {"same user, same groups", u1001, u1001, 0, 60, 0},
            {"same user, target in a group the caller lacks", u1001,
             {1001, 1001, 1001, {100, 8}, 100, 100}, 0, 60, EPERM},
            {"same user, target's saved gid differs", u1001, {1001, 1001, 1001, {100}, 100, 9}, 0,
             60, EPERM},
            {"target's saved uid differs", u1001, {1001, 1001, 0, {100}, 100, 100}, 0, 60, EPERM},
            {"target changed credentials", u1001, u1001, P_SUGID, 60, EPERM},
            {"root, set-id target", root, u1001, P_SUGID, 60, 0},
            {"target in exec", u1001, u1001, P_INEXEC, 60, EAGAIN},
            {"root, target in exec", root, u1001, P_INEXEC, 60, EAGAIN},
            {"root, init", root, root, 0, 1, 0},
        };
        for (const row &r : rows) {
            become(make(r.caller));
            other_proc o(make(r.target), r.target_pid);
            o.p.p_flag = r.target_flags;
            EXPECT_EQ(p_candebug(td(), &o.p), r.expect) << r.what;
        }

        // Init is out of reach once the security level is raised, even for root.
        become(plain(0));
        other_proc init(plain(0), 1);
        securelevel = 1;
        EXPECT_EQ(p_candebug(td(), &init.p), EPERM);
        securelevel = -1;

        // The FIPS level stops every debugger, root's on its own process included.
        EXPECT_EQ(p_candebug(td(), self()), 0);
        fips_level = 1;
        EXPECT_EQ(p_candebug(td(), self()), EPERM);
        fips_level = 0;

        // No executable, or one verified execution forbids tracing.
        self()->p_textvp = nullptr;
        EXPECT_EQ(p_candebug(td(), self()), EPERM);
        self()->p_textvp = &text_vnode;
        text_vnode.v_vflag = VV_NOTRACE;
        EXPECT_EQ(p_candebug(td(), self()), EPERM);
        text_vnode.v_vflag = 0;

        // Unprivileged debugging switched off: a user cannot debug even its own process.
        unprivileged_proc_debug = 0;
        EXPECT_EQ(p_candebug(td(), self()), 0);
        become(plain(1001));
        EXPECT_EQ(p_candebug(td(), self()), EPERM);
    });
}

// ---- the credential record ----

TEST(Cred, CopyTakesItsOwnReferencesAndFreeGivesThemBack)
{
    run_cred([] {
        jail j(1, 0);
        ucred *c = make({7, 8, 9, {1, 2, 3}, 4, 5, &j.pr});
        EXPECT_EQ(j.pr.pr_ref, 1);
        int32_t eref = c->cr_uidinfo->ui_ref;
        int32_t rref = c->cr_ruidinfo->ui_ref;
        EXPECT_FALSE(crshared(c));
        ucred *d = crdup(c);
        EXPECT_EQ(d->cr_ref, 1u);
        EXPECT_EQ(d->cr_uid, 7u);
        EXPECT_EQ(d->cr_ruid, 8u);
        EXPECT_EQ(d->cr_svuid, 9u);
        EXPECT_EQ(d->cr_ngroups, 3);
        EXPECT_EQ(d->cr_groups[2], 3u);
        EXPECT_EQ(d->cr_rgid, 4u);
        EXPECT_EQ(d->cr_svgid, 5u);
        EXPECT_EQ(d->cr_prison, &j.pr);
        EXPECT_EQ(d->cr_uidinfo, c->cr_uidinfo);
        EXPECT_EQ(c->cr_uidinfo->ui_ref, eref + 1);
        EXPECT_EQ(c->cr_ruidinfo->ui_ref, rref + 1);
        EXPECT_EQ(j.pr.pr_ref, 2);
        // The copy has its own count and lock.
        EXPECT_EQ(d->cr_mtxp, mtx_pool_find(mtxpool_sleep, d));
        crhold(d);
        EXPECT_TRUE(crshared(d));
        EXPECT_FALSE(crshared(c));
        crfree(d);
        EXPECT_EQ(j.pr.pr_ref, 2);
        crfree(d);
        EXPECT_EQ(j.pr.pr_ref, 1);
        EXPECT_EQ(c->cr_uidinfo->ui_ref, eref);
        EXPECT_EQ(c->cr_ruidinfo->ui_ref, rref);
    });
}

TEST(Cred, ExportedRecord)
{
    run_cred([] {
        ucred *c = make({0x01020304, 5, 6, {0x0a0b0c0d, 2}, 7, 8});
        xucred x;
        std::memset(&x, 0xee, sizeof(x));
        cru2x(c, &x);
        const auto *b = reinterpret_cast<const uint8_t *>(&x);
        EXPECT_EQ(be32_at(b + 0), 0u);
        EXPECT_EQ(be32_at(b + 4), 0x01020304u);
        EXPECT_EQ(b[8], 0);
        EXPECT_EQ(b[9], 2);
        EXPECT_EQ(b[10], 0);
        EXPECT_EQ(b[11], 0);
        EXPECT_EQ(be32_at(b + 12), 0x0a0b0c0du);
        EXPECT_EQ(be32_at(b + 16), 2u);
        for (int i = 20; i < 80; i++) {
            EXPECT_EQ(b[i], 0) << i;
        }
        EXPECT_TRUE(groupmember(0x0a0b0c0d, c));
        EXPECT_TRUE(groupmember(2, c));
        EXPECT_FALSE(groupmember(7, c)); // the real gid is not a member by itself
        EXPECT_FALSE(groupmember(0, c)); // nor a stale entry past the count
    });
}

TEST(Cred, SharedCredentialKeepsItsValuesUntilTheThreadUpdates)
{
    run_cred([] {
        become(plain(0));
        // A second thread of the process, holding the credential of the moment.
        thread other{};
        other.td_proc = self();
        other.td_ucred = crhold(self()->p_ucred);
        ucred *held = other.td_ucred;
        setuid_args a{1001};
        ASSERT_EQ(setuid(td(), &a), 0);
        ucred *now = self()->p_ucred;
        EXPECT_NE(now, held);
        EXPECT_EQ(held->cr_uid, 0u);
        EXPECT_EQ(held->cr_ruid, 0u);
        EXPECT_EQ(held->cr_svuid, 0u);
        EXPECT_EQ(now->cr_uid, 1001u);
        // The calling thread still acts with what it had at entry, as the other does.
        EXPECT_EQ(td()->td_ucred->cr_uid, 0u);
        cred_update_thread(&other);
        EXPECT_EQ(other.td_ucred, now);
        EXPECT_EQ(now->cr_ref, 2u);
        cred_update_thread(td());
        EXPECT_EQ(td()->td_ucred, now);
        EXPECT_EQ(now->cr_ref, 3u);
        crfree(other.td_ucred);
    });
}

// ---- identity calls ----

struct ident {
    uint32_t uid, ruid, svuid, gid, rgid, svgid;
    bool operator==(const ident &) const = default;
};

ident now()
{
    const ucred *c = self()->p_ucred;
    return {c->cr_uid, c->cr_ruid, c->cr_svuid, c->cr_groups[0], c->cr_rgid, c->cr_svgid};
}

std::string show(const ident &i)
{
    return std::to_string(i.uid) + "/" + std::to_string(i.ruid) + "/" + std::to_string(i.svuid) +
           " " + std::to_string(i.gid) + "/" + std::to_string(i.rgid) + "/" +
           std::to_string(i.svgid);
}

constexpr uint32_t NO = 0xffffffffu;

enum call_kind { SETUID, SETEUID, SETGID, SETEGID, SETREUID, SETREGID, SETRESUID, SETRESGID };

int call(call_kind k, uint32_t a, uint32_t b = NO, uint32_t c = NO)
{
    switch (k) {
    case SETUID: {
        setuid_args u{a};
        return setuid(td(), &u);
    }
    case SETEUID: {
        seteuid_args u{a};
        return seteuid(td(), &u);
    }
    case SETGID: {
        setgid_args u{a};
        return setgid(td(), &u);
    }
    case SETEGID: {
        setegid_args u{a};
        return setegid(td(), &u);
    }
    case SETREUID: {
        setreuid_args u{a, b};
        return setreuid(td(), &u);
    }
    case SETREGID: {
        setregid_args u{a, b};
        return setregid(td(), &u);
    }
    case SETRESUID: {
        setresuid_args u{a, b, c};
        return setresuid(td(), &u);
    }
    case SETRESGID: {
        setresgid_args u{a, b, c};
        return setresgid(td(), &u);
    }
    }
    return -1;
}

TEST(Identity, SetCallsFollowTheSavedIdRules)
{
    run_cred([] {
        struct row {
            const char *what;
            ident before;
            call_kind k;
            uint32_t a, b, c;
            int expect;
            ident after;
        };
        const row rows[] = {
            {"setuid to the effective id changes real and saved", {5, 7, 9, 1, 1, 1}, SETUID, 5, NO,
             NO, 0, {5, 5, 5, 1, 1, 1}},
            {"setuid to the real id", {5, 7, 9, 1, 1, 1}, SETUID, 7, NO, NO, 0, {7, 7, 7, 1, 1, 1}},
            {"setuid to the saved id only", {5, 7, 9, 1, 1, 1}, SETUID, 9, NO, NO, EPERM,
             {5, 7, 9, 1, 1, 1}},
            {"setuid by root", {0, 0, 0, 1, 1, 1}, SETUID, 42, NO, NO, 0, {42, 42, 42, 1, 1, 1}},
            {"seteuid to the saved id", {5, 7, 9, 1, 1, 1}, SETEUID, 9, NO, NO, 0,
             {9, 7, 9, 1, 1, 1}},
            {"seteuid elsewhere", {5, 7, 9, 1, 1, 1}, SETEUID, 11, NO, NO, EPERM,
             {5, 7, 9, 1, 1, 1}},
            {"setreuid(-1, real) keeps the saved id", {5, 7, 9, 1, 1, 1}, SETREUID, NO, 7, NO, 0,
             {7, 7, 9, 1, 1, 1}},
            {"setreuid(-1, saved) sets the saved id too", {5, 7, 9, 1, 1, 1}, SETREUID, NO, 9, NO,
             0, {9, 7, 9, 1, 1, 1}},
            {"setreuid(-1, x) by root sets saved to x", {0, 0, 0, 1, 1, 1}, SETREUID, NO, 30, NO, 0,
             {30, 0, 30, 1, 1, 1}},
            {"setreuid(saved, -1) moves saved to effective", {5, 7, 9, 1, 1, 1}, SETREUID, 9, NO, NO,
             0, {5, 9, 5, 1, 1, 1}},
            {"setreuid swap", {5, 7, 5, 1, 1, 1}, SETREUID, 5, 7, NO, 0, {7, 5, 7, 1, 1, 1}},
            {"setreuid to a stranger", {5, 7, 9, 1, 1, 1}, SETREUID, 11, NO, NO, EPERM,
             {5, 7, 9, 1, 1, 1}},
            {"setresuid among its own ids", {5, 7, 9, 1, 1, 1}, SETRESUID, 9, 7, 5, 0,
             {7, 9, 5, 1, 1, 1}},
            {"setresuid with one stranger", {5, 7, 9, 1, 1, 1}, SETRESUID, NO, NO, 11, EPERM,
             {5, 7, 9, 1, 1, 1}},
            {"setgid to the effective gid", {5, 5, 5, 3, 4, 6}, SETGID, 3, NO, NO, 0,
             {5, 5, 5, 3, 3, 3}},
            {"setgid to the saved gid only", {5, 5, 5, 3, 4, 6}, SETGID, 6, NO, NO, EPERM,
             {5, 5, 5, 3, 4, 6}},
            {"setegid to the saved gid", {5, 5, 5, 3, 4, 6}, SETEGID, 6, NO, NO, 0,
             {5, 5, 5, 6, 4, 6}},
            {"setregid(-1, saved)", {5, 5, 5, 3, 4, 6}, SETREGID, NO, 6, NO, 0, {5, 5, 5, 6, 4, 6}},
            {"setregid(-1, real)", {5, 5, 5, 3, 4, 6}, SETREGID, NO, 4, NO, 0, {5, 5, 5, 4, 4, 6}},
            {"setresgid stranger", {5, 5, 5, 3, 4, 6}, SETRESGID, 8, NO, NO, EPERM,
             {5, 5, 5, 3, 4, 6}},
            {"setresgid by root", {0, 0, 0, 3, 4, 6}, SETRESGID, 8, NO, 10, 0, {0, 0, 0, 3, 8, 10}},
        };
        for (const row &r : rows) {
            const ident &b = r.before;
            become(make({b.uid, b.ruid, b.svuid, {b.gid, 77}, b.rgid, b.svgid}));
            self()->p_flag = 0;
            ucred *old = self()->p_ucred;
            EXPECT_EQ(call(r.k, r.a, r.b, r.c), r.expect) << r.what;
            EXPECT_EQ(now(), r.after) << r.what << ": " << show(now());
            bool changed = !(r.after == r.before);
            EXPECT_EQ((self()->p_flag & P_SUGID) != 0, changed) << r.what;
            if (r.expect != 0) {
                EXPECT_EQ(self()->p_ucred, old) << r.what;
            } else {
                // The old credential is never edited: a new one replaces it, groups kept.
                EXPECT_NE(self()->p_ucred, old) << r.what;
                EXPECT_EQ(self()->p_ucred->cr_ngroups, 2) << r.what;
                EXPECT_EQ(self()->p_ucred->cr_groups[1], 77u) << r.what;
            }
        }
    });
}

TEST(Identity, RealUserChangeMovesTheProcessCount)
{
    run_cred([] {
        become(plain(0));
        uidinfo *to = uifind(4321);
        int32_t before = to->ui_proccnt;
        uidinfo *from = self()->p_ucred->cr_ruidinfo;
        int32_t from_before = from->ui_proccnt;
        ASSERT_EQ(call(SETUID, 4321), 0);
        EXPECT_EQ(self()->p_ucred->cr_ruidinfo, to);
        EXPECT_EQ(self()->p_ucred->cr_uidinfo, to);
        EXPECT_EQ(to->ui_proccnt, before + 1);
        EXPECT_EQ(from->ui_proccnt, from_before - 1);
        uifree(to);
    });
}

TEST(Identity, SecurityPolicyRefusalComesFirst)
{
    run_cred([] {
        become(plain(0));
        mac_cred_policy_answers.answer[MAC_PROC_SETUID] = EACCES;
        ucred *old = self()->p_ucred;
        EXPECT_EQ(call(SETUID, 5), EACCES);
        EXPECT_EQ(self()->p_ucred, old);
        EXPECT_EQ(self()->p_flag & P_SUGID, 0);
    });
}

TEST(Identity, Groups)
{
    run_cred([] {
        become(make({5, 5, 5, {40, 41, 42}, 40, 40}));
        int32_t rv[2] = {};
        // The count alone, a short buffer, an exact one.
        getgroups_args g0{0, uptr(VA_RW)};
        EXPECT_EQ(getgroups(td(), &g0, rv), 0);
        EXPECT_EQ(rv[0], 3);
        getgroups_args g2{2, uptr(VA_RW)};
        EXPECT_EQ(getgroups(td(), &g2, rv), EINVAL);
        std::memset(user(VA_RW), 0xee, 16);
        getgroups_args g3{3, uptr(VA_RW)};
        EXPECT_EQ(getgroups(td(), &g3, rv), 0);
        EXPECT_EQ(rv[0], 3);
        EXPECT_EQ(be32_at(user(VA_RW)), 40u);
        EXPECT_EQ(be32_at(user(VA_RW + 8)), 42u);
        EXPECT_EQ(be32_at(user(VA_RW + 12)), 0xeeeeeeeeu);
        getgroups_args bad{3, uptr(VA_BAD)};
        EXPECT_EQ(getgroups(td(), &bad, rv), EFAULT);

        // setgroups needs its privilege even for the groups it has.
        for (int i = 0; i < 17; i++) {
            put_be32(user(VA_RW + 4 * i), 100 + i);
        }
        setgroups_args mine{3, uptr(VA_RW)};
        EXPECT_EQ(setgroups(td(), &mine), EPERM);

        become(make({0, 0, 0, {40, 41, 42}, 40, 40}));
        ucred *old = self()->p_ucred;
        setgroups_args too_many{17, uptr(VA_RW)};
        EXPECT_EQ(setgroups(td(), &too_many), EINVAL);
        EXPECT_EQ(self()->p_ucred, old);
        setgroups_args too_many_bad{17, uptr(VA_BAD)};
        EXPECT_EQ(setgroups(td(), &too_many_bad), EINVAL);
        setgroups_args unreadable{2, uptr(VA_BAD)};
        EXPECT_EQ(setgroups(td(), &unreadable), EFAULT);
        EXPECT_EQ(self()->p_ucred, old);
        EXPECT_EQ(self()->p_flag & P_SUGID, 0);

        setgroups_args sixteen{16, uptr(VA_RW)};
        EXPECT_EQ(setgroups(td(), &sixteen), 0);
        EXPECT_EQ(self()->p_ucred->cr_ngroups, 16);
        EXPECT_EQ(self()->p_ucred->cr_groups[0], 100u); // entry 0 is the effective gid
        EXPECT_EQ(self()->p_ucred->cr_groups[15], 115u);
        EXPECT_NE(self()->p_flag & P_SUGID, 0);

        setgroups_args none{0, uptr(VA_BAD)};
        EXPECT_EQ(setgroups(td(), &none), 0);
        EXPECT_EQ(self()->p_ucred->cr_ngroups, 1);
        EXPECT_EQ(self()->p_ucred->cr_groups[0], 100u);
        EXPECT_EQ(self()->p_ucred->cr_rgid, 40u);
    });
}

TEST(Identity, ReadCalls)
{
    run_cred([] {
        become(make({5, 6, 7, {8}, 9, 10}));
        int32_t rv[2] = {};
        EXPECT_EQ(getuid(td(), nullptr, rv), 0);
        EXPECT_EQ(rv[0], 6);
        EXPECT_EQ(rv[1], 5);
        EXPECT_EQ(geteuid(td(), nullptr, rv), 0);
        EXPECT_EQ(rv[0], 5);
        EXPECT_EQ(getgid(td(), nullptr, rv), 0);
        EXPECT_EQ(rv[0], 9);
        EXPECT_EQ(rv[1], 8);
        EXPECT_EQ(getegid(td(), nullptr, rv), 0);
        EXPECT_EQ(rv[0], 8);
        EXPECT_EQ(issetugid(td(), nullptr, rv), 0);
        EXPECT_EQ(rv[0], 0);
        self()->p_flag |= P_SUGID;
        EXPECT_EQ(issetugid(td(), nullptr, rv), 0);
        EXPECT_EQ(rv[0], 1);
        EXPECT_EQ(__setugid(td(), nullptr, rv), ENOSYS);

        std::memset(user(VA_RW), 0, 16);
        getresuid_args all{uptr(VA_RW), uptr(VA_RW + 4), uptr(VA_RW + 8)};
        EXPECT_EQ(getresuid(td(), &all), 0);
        EXPECT_EQ(be32_at(user(VA_RW)), 6u);
        EXPECT_EQ(be32_at(user(VA_RW + 4)), 5u);
        EXPECT_EQ(be32_at(user(VA_RW + 8)), 7u);
        // A bad middle pointer: the others are still filled, its error returned.
        std::memset(user(VA_RW), 0, 16);
        getresgid_args mid{uptr(VA_RW), uptr(VA_BAD), uptr(VA_RW + 8)};
        EXPECT_EQ(getresgid(td(), &mid), EFAULT);
        EXPECT_EQ(be32_at(user(VA_RW)), 9u);
        EXPECT_EQ(be32_at(user(VA_RW + 8)), 10u);
        getresgid_args some{nullptr, uptr(VA_RW + 12), nullptr};
        EXPECT_EQ(getresgid(td(), &some), 0);
        EXPECT_EQ(be32_at(user(VA_RW + 12)), 8u);
    });
}

TEST(Identity, LoginName)
{
    run_cred([] {
        session s{};
        mtx_init(&s.s_mtx, "session", nullptr, MTX_DEF);
        self()->p_session = &s;
        become(plain(0));
        auto set_name = [](const std::string &name) {
            std::memcpy(user(VA_RW), name.c_str(), name.size() + 1);
            setlogin_args a{uptr(VA_RW)};
            return setlogin(td(), &a);
        };
        EXPECT_EQ(set_name("a-rather-long-login-name"), 0);
        EXPECT_EQ(set_name("bob"), 0);
        // The field holds the name and zeros: nothing of the earlier name or the copy buffer.
        EXPECT_STREQ(s.s_login, "bob");
        for (size_t i = 3; i < sizeof(s.s_login); i++) {
            EXPECT_EQ(s.s_login[i], 0) << i;
        }
        std::memset(user(VA_RW + 256), 0xee, 100);
        getlogin_args g{uptr(VA_RW + 256), 1000};
        EXPECT_EQ(getlogin(td(), &g), 0);
        EXPECT_STREQ(reinterpret_cast<const char *>(user(VA_RW + 256)), "bob");
        EXPECT_EQ(user(VA_RW + 256)[64], 0);
        EXPECT_EQ(user(VA_RW + 256)[65], 0xee); // at most 65 bytes
        getlogin_args two{uptr(VA_RW + 512), 2};
        std::memset(user(VA_RW + 512), 0xee, 4);
        EXPECT_EQ(getlogin(td(), &two), 0);
        EXPECT_EQ(user(VA_RW + 512)[1], 'o');
        EXPECT_EQ(user(VA_RW + 512)[2], 0xee);

        // 64 characters fit; 65 leave no room for the terminator.
        EXPECT_EQ(set_name(std::string(64, 'x')), 0);
        EXPECT_EQ(set_name(std::string(65, 'y')), EINVAL);
        EXPECT_EQ(std::string(s.s_login), std::string(64, 'x'));
        setlogin_args bad{uptr(VA_BAD)};
        EXPECT_EQ(setlogin(td(), &bad), EFAULT);

        become(plain(1001));
        EXPECT_EQ(set_name("eve"), EPERM);
        EXPECT_EQ(std::string(s.s_login), std::string(64, 'x'));
        self()->p_session = nullptr;
    });
}

} // namespace
} // namespace sctest
