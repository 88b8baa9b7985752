// Credentials: their life cycle, the security-level tests, the visibility and permission checks
// between credentials and processes, and the identity system calls.
#include "sys/crypto/fips.h"
#include "sys/security/mac/mac_framework.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/resourcevar.h"
#include "sys/sys/signal.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"
#include "sys/sys/vnode.h"

namespace torva {

MALLOC_DEFINE(M_CRED, "cred", "credentials");

SYSCTL_NODE(_security, OID_AUTO, bsd, CTLFLAG_RW, nullptr, nullptr);
SYSCTL_NODE(_security, OID_AUTO, qel, CTLFLAG_RW, nullptr, "Credential and privilege policy");

constinit int see_other_uids = 1;
SYSCTL_INT(_security_qel, OID_AUTO, see_other_uids, CTLFLAG_RW, &see_other_uids, 0,
           "Unprivileged processes may see subjects of another real user");
constinit int see_other_gids = 1;
SYSCTL_INT(_security_qel, OID_AUTO, see_other_gids, CTLFLAG_RW, &see_other_gids, 0,
           "Unprivileged processes may see subjects without a common group");
constinit int conservative_signals = 1;
SYSCTL_INT(_security_qel, OID_AUTO, conservative_signals, CTLFLAG_RW, &conservative_signals, 0,
           "Unprivileged processes send set-id processes only the signals a terminal may");
constinit int unprivileged_proc_debug = 1;
SYSCTL_INT(_security_qel, OID_AUTO, unprivileged_proc_debug, CTLFLAG_RW, &unprivileged_proc_debug,
           0, "Unprivileged processes may debug processes");
constinit int suser_enabled = 1;
SYSCTL_INT(_security_qel, OID_AUTO, suser_enabled, CTLFLAG_RW, &suser_enabled, 0,
           "The super-user holds every privilege");
TUNABLE_INT("security.bsd.suser_enabled", &suser_enabled);

// ---- Life cycle ----

ucred *crget()
{
    auto *cr = static_cast<ucred *>(malloc(sizeof(ucred), M_CRED, M_WAITOK | M_ZERO));
    cr->cr_ref = 1;
    cr->cr_mtxp = mtx_pool_find(mtxpool_sleep, cr);
    mac_init_cred(cr);
    return cr;
}

ucred *crhold(ucred *cr)
{
    mtx_lock(cr->cr_mtxp);
    cr->cr_ref++;
    mtx_unlock(cr->cr_mtxp);
    return cr;
}

void crfree(ucred *cr)
{
    mtx *m = cr->cr_mtxp;
    mtx_lock(m);
    KASSERT(cr->cr_ref > 0);
    if (--cr->cr_ref != 0) {
        mtx_unlock(m);
        return;
    }
    mtx_unlock(m);
    if (cr->cr_uidinfo != nullptr) {
        uifree(cr->cr_uidinfo);
    }
    if (cr->cr_ruidinfo != nullptr) {
        uifree(cr->cr_ruidinfo);
    }
    if (jailed(cr)) {
        prison_free(cr->cr_prison);
    }
    mac_destroy_cred(cr);
    free(cr, M_CRED);
}

bool crshared(const ucred *cr)
{
    mtx_lock(cr->cr_mtxp);
    bool shared = cr->cr_ref > 1;
    mtx_unlock(cr->cr_mtxp);
    return shared;
}

void crcopy(ucred *dest, const ucred *src)
{
    KASSERT(!crshared(dest));
    __builtin_memcpy(reinterpret_cast<char *>(dest) + UCRED_COPY_BEGIN,
                     reinterpret_cast<const char *>(src) + UCRED_COPY_BEGIN,
                     UCRED_COPY_END - UCRED_COPY_BEGIN);
    if (dest->cr_uidinfo != nullptr) {
        uihold(dest->cr_uidinfo);
    }
    if (dest->cr_ruidinfo != nullptr) {
        uihold(dest->cr_ruidinfo);
    }
    if (jailed(dest)) {
        prison_hold(dest->cr_prison);
    }
    mac_copy_cred(src, dest);
}

ucred *crdup(const ucred *cr)
{
    ucred *newcr = crget();
    crcopy(newcr, cr);
    return newcr;
}

void cred_update_thread(thread *td)
{
    proc *p = td->td_proc;
    PROC_LOCK(p);
    ucred *old = td->td_ucred;
    td->td_ucred = crhold(p->p_ucred);
    PROC_UNLOCK(p);
    if (old != nullptr) {
        crfree(old);
    }
}

void cru2x(const ucred *cr, xucred *xcr)
{
    __builtin_memset(xcr, 0, sizeof(*xcr));
    xcr->cr_version = XUCRED_VERSION;
    xcr->cr_uid = cr->cr_uid;
    xcr->cr_ngroups = static_cast<uint16_t>(cr->cr_ngroups);
    for (int i = 0; i < NGROUPS; i++) {
        xcr->cr_groups[i] = cr->cr_groups[i];
    }
}

// ---- Editing a new credential ----

void change_euid(ucred *newcred, uidinfo *euip)
{
    newcred->cr_uid = euip->ui_uid;
    uihold(euip);
    if (newcred->cr_uidinfo != nullptr) {
        uifree(newcred->cr_uidinfo);
    }
    newcred->cr_uidinfo = euip;
}

void change_ruid(ucred *newcred, uidinfo *ruip)
{
    if (newcred->cr_ruidinfo != nullptr) {
        chgproccnt(newcred->cr_ruidinfo, -1, 0);
    }
    newcred->cr_ruid = ruip->ui_uid;
    uihold(ruip);
    if (newcred->cr_ruidinfo != nullptr) {
        uifree(newcred->cr_ruidinfo);
    }
    newcred->cr_ruidinfo = ruip;
    chgproccnt(ruip, 1, 0);
}

void change_egid(ucred *newcred, uint32_t egid)
{
    newcred->cr_groups[0] = egid;
}

void change_rgid(ucred *newcred, uint32_t rgid)
{
    newcred->cr_rgid = rgid;
}

void change_svuid(ucred *newcred, uint32_t svuid)
{
    newcred->cr_svuid = svuid;
}

void change_svgid(ucred *newcred, uint32_t svgid)
{
    newcred->cr_svgid = svgid;
}

// The process-file-system flag that keeps stop events across a credential change.
inline constexpr int PF_ISUGID = 0x2;

void setsugid(proc *p)
{
    p->p_flag |= P_SUGID;
    if ((p->p_pfsflags & PF_ISUGID) == 0) {
        p->p_stops = 0;
    }
}

bool groupmember(uint32_t gid, const ucred *cred)
{
    if (cred->cr_groups[0] == gid) {
        return true;
    }
    for (int i = 1; i < cred->cr_ngroups; i++) {
        if (cred->cr_groups[i] == gid) {
            return true;
        }
    }
    return false;
}

// ---- Security level ----

namespace {

int active_securelevel(const ucred *cred)
{
    int level = securelevel;
    if (jailed(cred) && cred->cr_prison->pr_securelevel > level) {
        level = cred->cr_prison->pr_securelevel;
    }
    return level;
}

} // namespace

int securelevel_gt(const ucred *cred, int level)
{
    return active_securelevel(cred) > level ? EPERM : 0;
}

int securelevel_ge(const ucred *cred, int level)
{
    return active_securelevel(cred) >= level ? EPERM : 0;
}

// ---- Visibility and permission ----

int cr_seeotheruids(const ucred *u1, const ucred *u2)
{
    if (see_other_uids == 0 && u1->cr_ruid != u2->cr_ruid) {
        if (priv_check_cred(u1, PRIV_SEEOTHERUIDS, SUSER_ALLOWJAIL) != 0) {
            return ESRCH;
        }
    }
    return 0;
}

int cr_seeothergids(const ucred *u1, const ucred *u2)
{
    if (see_other_gids == 0) {
        bool match = false;
        for (int i = 0; i < u1->cr_ngroups && !match; i++) {
            match = groupmember(u1->cr_groups[i], u2);
        }
        if (!match && priv_check_cred(u1, PRIV_SEEOTHERGIDS, SUSER_ALLOWJAIL) != 0) {
            return ESRCH;
        }
    }
    return 0;
}

namespace {

// The uid and gid steps every check between credentials ends its common part with.
int see_ids(const ucred *u1, const ucred *u2)
{
    int error = cr_seeotheruids(u1, u2);
    if (error != 0) {
        return error;
    }
    return cr_seeothergids(u1, u2);
}

} // namespace

int cr_cansee(const ucred *u1, const ucred *u2)
{
    int error = prison_check(u1, u2);
    if (error != 0) {
        return error;
    }
    error = mac_check_cred_visible(u1, u2);
    if (error != 0) {
        return error;
    }
    return see_ids(u1, u2);
}

int p_cansee(thread *td, proc *p)
{
    return cr_cansee(td->td_ucred, p->p_ucred);
}

int p_canwait(thread *td, proc *p)
{
    int error = prison_check(td->td_ucred, p->p_ucred);
    if (error != 0) {
        return error;
    }
    return mac_check_proc_wait(td->td_ucred, p);
}

namespace {

// The signals an unprivileged user may send a set-id process while conservative signalling is on:
// those a terminal or a plain kill may send.
bool conservative_signal(int signum)
{
    switch (signum) {
    case 0:
    case SIGHUP:
    case SIGINT:
    case SIGKILL:
    case SIGALRM:
    case SIGTERM:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGUSR1:
    case SIGUSR2:
        return true;
    default:
        return false;
    }
}

} // namespace

int cr_cansignal(const ucred *cred, proc *p, int signum)
{
    const ucred *target = p->p_ucred;
    int error = prison_check(cred, target);
    if (error != 0) {
        return error;
    }
    error = mac_check_proc_signal(cred, p, signum);
    if (error != 0) {
        return error;
    }
    error = see_ids(cred, target);
    if (error != 0) {
        return error;
    }
    if (conservative_signals != 0 && (p->p_flag & P_SUGID) != 0 && !conservative_signal(signum)) {
        error = priv_check_cred(cred, PRIV_SIGNAL_SUGID, SUSER_ALLOWJAIL);
        if (error != 0) {
            return error;
        }
    }
    if (cred->cr_ruid != target->cr_ruid && cred->cr_ruid != target->cr_svuid &&
        cred->cr_uid != target->cr_ruid && cred->cr_uid != target->cr_svuid) {
        return priv_check_cred(cred, PRIV_SIGNAL_DIFFCRED, SUSER_ALLOWJAIL);
    }
    return 0;
}

// The real-time signals a thread group's members may always send each other.
inline constexpr int SIGTHR_FIRST = 32;
inline constexpr int SIGTHR_LAST = 35;

int p_cansignal(thread *td, proc *p, int signum)
{
    proc *self = td->td_proc;
    if (self == p) {
        return 0;
    }
    if (signum == SIGCONT && self->p_session != nullptr && self->p_session == p->p_session) {
        return 0;
    }
    if (signum >= SIGTHR_FIRST && signum <= SIGTHR_LAST && self->p_leader != nullptr &&
        self->p_leader == p->p_leader) {
        return 0;
    }
    return cr_cansignal(td->td_ucred, p, signum);
}

int p_cansched(thread *td, proc *p)
{
    if (td->td_proc == p) {
        return 0;
    }
    const ucred *cred = td->td_ucred;
    const ucred *target = p->p_ucred;
    int error = prison_check(cred, target);
    if (error != 0) {
        return error;
    }
    error = mac_check_proc_sched(cred, p);
    if (error != 0) {
        return error;
    }
    error = see_ids(cred, target);
    if (error != 0) {
        return error;
    }
    if (cred->cr_ruid == target->cr_ruid || cred->cr_uid == target->cr_ruid) {
        return 0;
    }
    return priv_check_cred(cred, PRIV_SCHED_DIFFCRED, SUSER_ALLOWJAIL);
}

int p_candebug(thread *td, proc *p)
{
    if (fips_level > 0) {
        return EPERM;
    }
    if (p->p_textvp == nullptr || (p->p_textvp->v_vflag & VV_NOTRACE) != 0) {
        return EPERM;
    }
    const ucred *cred = td->td_ucred;
    int error;
    if (unprivileged_proc_debug == 0) {
        error = priv_check_cred(cred, PRIV_DEBUG_UNPRIV, SUSER_ALLOWJAIL);
        if (error != 0) {
            return error;
        }
    }
    if (td->td_proc == p) {
        return 0;
    }
    const ucred *target = p->p_ucred;
    error = prison_check(cred, target);
    if (error != 0) {
        return error;
    }
    error = mac_check_proc_debug(cred, p);
    if (error != 0) {
        return error;
    }
    error = see_ids(cred, target);
    if (error != 0) {
        return error;
    }
    // Every group of the target, its real and its saved gid are the caller's too; and the
    // caller's effective uid is all three of the target's.
    bool grpsubset = true;
    for (int i = 0; i < target->cr_ngroups && grpsubset; i++) {
        grpsubset = groupmember(target->cr_groups[i], cred);
    }
    grpsubset = grpsubset && groupmember(target->cr_rgid, cred) &&
                groupmember(target->cr_svgid, cred);
    bool uidsubset = cred->cr_uid == target->cr_uid && cred->cr_uid == target->cr_svuid &&
                     cred->cr_uid == target->cr_ruid;
    if (!grpsubset || !uidsubset || (p->p_flag & P_SUGID) != 0) {
        error = priv_check_cred(cred, PRIV_DEBUG_DIFFCRED, SUSER_ALLOWJAIL);
        if (error != 0) {
            return error;
        }
    }
    if (p->p_pid == 1) {
        error = securelevel_gt(cred, 0);
        if (error != 0) {
            return error;
        }
    }
    if ((p->p_flag & P_INEXEC) != 0) {
        return EAGAIN;
    }
    return 0;
}

// ---- Identity system calls ----

namespace {

constexpr uint32_t NOID = 0xffffffffu; // an argument that leaves its id as it is

bool given(uint32_t id)
{
    return id != NOID;
}

// The end of a set call: the new credential installed (or released on refusal), the looked-up
// accounting records released.
struct cred_change {
    proc *p;
    ucred *newcred;
    ucred *oldcred;
    uidinfo *uip[3];

    explicit cred_change(thread *td) : p(td->td_proc), newcred(crget()), oldcred(nullptr), uip{}
    {
    }

    uidinfo *lookup(int slot, uint32_t uid)
    {
        uip[slot] = given(uid) ? uifind(uid) : nullptr;
        return uip[slot];
    }

    // Takes the process lock and reads the credential it replaces.
    void lock()
    {
        PROC_LOCK(p);
        oldcred = p->p_ucred;
    }

    int finish(int error)
    {
        if (error == 0) {
            p->p_ucred = newcred;
        }
        PROC_UNLOCK(p);
        for (uidinfo *u : uip) {
            if (u != nullptr) {
                uifree(u);
            }
        }
        crfree(error == 0 ? oldcred : newcred);
        return error;
    }
};

} // namespace

int getpid(thread *td, const void *, int32_t *retval)
{
    proc *p = td->td_proc;
    retval[0] = p->p_pid;
    PROC_LOCK(p);
    retval[1] = p->p_pptr != nullptr ? p->p_pptr->p_pid : 0;
    PROC_UNLOCK(p);
    return 0;
}

int getppid(thread *td, const void *, int32_t *retval)
{
    proc *p = td->td_proc;
    PROC_LOCK(p);
    retval[0] = p->p_pptr != nullptr ? p->p_pptr->p_pid : 0;
    PROC_UNLOCK(p);
    return 0;
}

int getuid(thread *td, const void *, int32_t *retval)
{
    retval[0] = static_cast<int32_t>(td->td_ucred->cr_ruid);
    retval[1] = static_cast<int32_t>(td->td_ucred->cr_uid);
    return 0;
}

int geteuid(thread *td, const void *, int32_t *retval)
{
    retval[0] = static_cast<int32_t>(td->td_ucred->cr_uid);
    return 0;
}

int getgid(thread *td, const void *, int32_t *retval)
{
    retval[0] = static_cast<int32_t>(td->td_ucred->cr_rgid);
    retval[1] = static_cast<int32_t>(td->td_ucred->cr_groups[0]);
    return 0;
}

int getegid(thread *td, const void *, int32_t *retval)
{
    retval[0] = static_cast<int32_t>(td->td_ucred->cr_groups[0]);
    return 0;
}

int issetugid(thread *td, const void *, int32_t *retval)
{
    proc *p = td->td_proc;
    PROC_LOCK(p);
    retval[0] = (p->p_flag & P_SUGID) != 0 ? 1 : 0;
    PROC_UNLOCK(p);
    return 0;
}

int __setugid(thread *, const void *, int32_t *)
{
    return ENOSYS;
}

int getgroups(thread *td, const getgroups_args *uap, int32_t *retval)
{
    const ucred *cred = td->td_ucred;
    uint32_t ngrp = static_cast<uint32_t>(cred->cr_ngroups);
    if (uap->gidsetsize == 0) {
        retval[0] = static_cast<int32_t>(ngrp);
        return 0;
    }
    if (uap->gidsetsize < ngrp) {
        return EINVAL;
    }
    be32 out[NGROUPS];
    for (uint32_t i = 0; i < ngrp; i++) {
        out[i] = cred->cr_groups[i];
    }
    int error = copyout(out, uap->gidset, ngrp * 4);
    if (error == 0) {
        retval[0] = static_cast<int32_t>(ngrp);
    }
    return error;
}

int setuid(thread *td, const setuid_args *uap)
{
    uint32_t uid = uap->uid;
    cred_change c(td);
    uidinfo *uip = c.lookup(0, uid);
    c.lock();
    const ucred *old = c.oldcred;
    int error = mac_check_proc_setuid(c.p, old, uid);
    if (error == 0 && uid != old->cr_ruid && uid != old->cr_uid) {
        error = priv_check_cred(old, PRIV_CRED_SETUID, SUSER_ALLOWJAIL);
    }
    if (error != 0) {
        return c.finish(error);
    }
    ucred *n = c.newcred;
    crcopy(n, old);
    if (uid != old->cr_ruid) {
        change_ruid(n, uip);
        setsugid(c.p);
    }
    if (uid != old->cr_svuid) {
        change_svuid(n, uid);
        setsugid(c.p);
    }
    if (uid != old->cr_uid) {
        change_euid(n, uip);
        setsugid(c.p);
    }
    return c.finish(0);
}

int seteuid(thread *td, const seteuid_args *uap)
{
    uint32_t euid = uap->euid;
    cred_change c(td);
    uidinfo *euip = c.lookup(0, euid);
    c.lock();
    const ucred *old = c.oldcred;
    int error = mac_check_proc_seteuid(c.p, old, euid);
    if (error == 0 && euid != old->cr_ruid && euid != old->cr_svuid) {
        error = priv_check_cred(old, PRIV_CRED_SETEUID, SUSER_ALLOWJAIL);
    }
    if (error != 0) {
        return c.finish(error);
    }
    crcopy(c.newcred, old);
    if (old->cr_uid != euid) {
        change_euid(c.newcred, euip);
        setsugid(c.p);
    }
    return c.finish(0);
}

int setgid(thread *td, const setgid_args *uap)
{
    uint32_t gid = uap->gid;
    cred_change c(td);
    c.lock();
    const ucred *old = c.oldcred;
    int error = mac_check_proc_setgid(c.p, old, gid);
    if (error == 0 && gid != old->cr_rgid && gid != old->cr_groups[0]) {
        error = priv_check_cred(old, PRIV_CRED_SETGID, SUSER_ALLOWJAIL);
    }
    if (error != 0) {
        return c.finish(error);
    }
    ucred *n = c.newcred;
    crcopy(n, old);
    if (gid != old->cr_rgid) {
        change_rgid(n, gid);
        setsugid(c.p);
    }
    if (gid != old->cr_svgid) {
        change_svgid(n, gid);
        setsugid(c.p);
    }
    if (gid != old->cr_groups[0]) {
        change_egid(n, gid);
        setsugid(c.p);
    }
    return c.finish(0);
}

int setegid(thread *td, const setegid_args *uap)
{
    uint32_t egid = uap->egid;
    cred_change c(td);
    c.lock();
    const ucred *old = c.oldcred;
    int error = mac_check_proc_setegid(c.p, old, egid);
    if (error == 0 && egid != old->cr_rgid && egid != old->cr_svgid) {
        error = priv_check_cred(old, PRIV_CRED_SETEGID, SUSER_ALLOWJAIL);
    }
    if (error != 0) {
        return c.finish(error);
    }
    crcopy(c.newcred, old);
    if (old->cr_groups[0] != egid) {
        change_egid(c.newcred, egid);
        setsugid(c.p);
    }
    return c.finish(0);
}

int setreuid(thread *td, const setreuid_args *uap)
{
    uint32_t ruid = uap->ruid;
    uint32_t euid = uap->euid;
    cred_change c(td);
    uidinfo *euip = c.lookup(0, euid);
    uidinfo *ruip = c.lookup(1, ruid);
    c.lock();
    const ucred *old = c.oldcred;
    int error = mac_check_proc_setreuid(c.p, old, ruid, euid);
    if (error == 0 &&
        ((given(ruid) && ruid != old->cr_ruid && ruid != old->cr_svuid) ||
         (given(euid) && euid != old->cr_uid && euid != old->cr_ruid && euid != old->cr_svuid))) {
        error = priv_check_cred(old, PRIV_CRED_SETREUID, SUSER_ALLOWJAIL);
    }
    if (error != 0) {
        return c.finish(error);
    }
    ucred *n = c.newcred;
    crcopy(n, old);
    if (given(euid) && old->cr_uid != euid) {
        change_euid(n, euip);
        setsugid(c.p);
    }
    if (given(ruid) && old->cr_ruid != ruid) {
        change_ruid(n, ruip);
        setsugid(c.p);
    }
    if ((given(ruid) || n->cr_uid != n->cr_ruid) && n->cr_svuid != n->cr_uid) {
        change_svuid(n, n->cr_uid);
        setsugid(c.p);
    }
    return c.finish(0);
}

int setregid(thread *td, const setregid_args *uap)
{
    uint32_t rgid = uap->rgid;
    uint32_t egid = uap->egid;
    cred_change c(td);
    c.lock();
    const ucred *old = c.oldcred;
    int error = mac_check_proc_setregid(c.p, old, rgid, egid);
    if (error == 0 &&
        ((given(rgid) && rgid != old->cr_rgid && rgid != old->cr_svgid) ||
         (given(egid) && egid != old->cr_groups[0] && egid != old->cr_rgid &&
          egid != old->cr_svgid))) {
        error = priv_check_cred(old, PRIV_CRED_SETREGID, SUSER_ALLOWJAIL);
    }
    if (error != 0) {
        return c.finish(error);
    }
    ucred *n = c.newcred;
    crcopy(n, old);
    if (given(egid) && old->cr_groups[0] != egid) {
        change_egid(n, egid);
        setsugid(c.p);
    }
    if (given(rgid) && old->cr_rgid != rgid) {
        change_rgid(n, rgid);
        setsugid(c.p);
    }
    if ((given(rgid) || n->cr_groups[0] != n->cr_rgid) && n->cr_svgid != n->cr_groups[0]) {
        change_svgid(n, n->cr_groups[0]);
        setsugid(c.p);
    }
    return c.finish(0);
}

namespace {

// Whether a given id of setresuid or setresgid is one the caller already has.
bool one_of(uint32_t id, uint32_t a, uint32_t b, uint32_t c)
{
    return !given(id) || id == a || id == b || id == c;
}

} // namespace

int setresuid(thread *td, const setresuid_args *uap)
{
    uint32_t ruid = uap->ruid;
    uint32_t euid = uap->euid;
    uint32_t suid = uap->suid;
    cred_change c(td);
    uidinfo *euip = c.lookup(0, euid);
    uidinfo *ruip = c.lookup(1, ruid);
    c.lock();
    const ucred *old = c.oldcred;
    int error = mac_check_proc_setresuid(c.p, old, ruid, euid, suid);
    if (error == 0 && !(one_of(ruid, old->cr_ruid, old->cr_svuid, old->cr_uid) &&
                        one_of(euid, old->cr_ruid, old->cr_svuid, old->cr_uid) &&
                        one_of(suid, old->cr_ruid, old->cr_svuid, old->cr_uid))) {
        error = priv_check_cred(old, PRIV_CRED_SETRESUID, SUSER_ALLOWJAIL);
    }
    if (error != 0) {
        return c.finish(error);
    }
    ucred *n = c.newcred;
    crcopy(n, old);
    if (given(euid) && old->cr_uid != euid) {
        change_euid(n, euip);
        setsugid(c.p);
    }
    if (given(ruid) && old->cr_ruid != ruid) {
        change_ruid(n, ruip);
        setsugid(c.p);
    }
    if (given(suid) && old->cr_svuid != suid) {
        change_svuid(n, suid);
        setsugid(c.p);
    }
    return c.finish(0);
}

int setresgid(thread *td, const setresgid_args *uap)
{
    uint32_t rgid = uap->rgid;
    uint32_t egid = uap->egid;
    uint32_t sgid = uap->sgid;
    cred_change c(td);
    c.lock();
    const ucred *old = c.oldcred;
    int error = mac_check_proc_setresgid(c.p, old, rgid, egid, sgid);
    if (error == 0 && !(one_of(rgid, old->cr_rgid, old->cr_svgid, old->cr_groups[0]) &&
                        one_of(egid, old->cr_rgid, old->cr_svgid, old->cr_groups[0]) &&
                        one_of(sgid, old->cr_rgid, old->cr_svgid, old->cr_groups[0]))) {
        error = priv_check_cred(old, PRIV_CRED_SETRESGID, SUSER_ALLOWJAIL);
    }
    if (error != 0) {
        return c.finish(error);
    }
    ucred *n = c.newcred;
    crcopy(n, old);
    if (given(egid) && old->cr_groups[0] != egid) {
        change_egid(n, egid);
        setsugid(c.p);
    }
    if (given(rgid) && old->cr_rgid != rgid) {
        change_rgid(n, rgid);
        setsugid(c.p);
    }
    if (given(sgid) && old->cr_svgid != sgid) {
        change_svgid(n, sgid);
        setsugid(c.p);
    }
    return c.finish(0);
}

namespace {

// Copies out one id of getresuid or getresgid when asked for it.
int put_id(void *where, uint32_t id)
{
    if (where == nullptr) {
        return 0;
    }
    be32 v;
    v = id;
    return copyout(&v, where, sizeof(v));
}

int first_error(int a, int b, int c)
{
    return a != 0 ? a : b != 0 ? b : c;
}

} // namespace

int getresuid(thread *td, const getresuid_args *uap)
{
    const ucred *cred = td->td_ucred;
    int e1 = put_id(uap->ruid, cred->cr_ruid);
    int e2 = put_id(uap->euid, cred->cr_uid);
    int e3 = put_id(uap->suid, cred->cr_svuid);
    return first_error(e1, e2, e3);
}

int getresgid(thread *td, const getresgid_args *uap)
{
    const ucred *cred = td->td_ucred;
    int e1 = put_id(uap->rgid, cred->cr_rgid);
    int e2 = put_id(uap->egid, cred->cr_groups[0]);
    int e3 = put_id(uap->sgid, cred->cr_svgid);
    return first_error(e1, e2, e3);
}

int setgroups(thread *td, const setgroups_args *uap)
{
    uint32_t ngrp = uap->gidsetsize;
    if (ngrp > static_cast<uint32_t>(NGROUPS)) {
        return EINVAL;
    }
    be32 in[NGROUPS];
    uint32_t groups[NGROUPS];
    int error = copyin(uap->gidset, in, ngrp * 4);
    if (error != 0) {
        return error;
    }
    for (uint32_t i = 0; i < ngrp; i++) {
        groups[i] = in[i];
    }
    cred_change c(td);
    c.lock();
    const ucred *old = c.oldcred;
    error = mac_check_proc_setgroups(c.p, old, static_cast<int>(ngrp), groups);
    if (error == 0) {
        error = priv_check_cred(old, PRIV_CRED_SETGROUPS, SUSER_ALLOWJAIL);
    }
    if (error != 0) {
        return c.finish(error);
    }
    ucred *n = c.newcred;
    crcopy(n, old);
    if (ngrp < 1) {
        // Only the effective gid is left.
        n->cr_ngroups = 1;
    } else {
        for (uint32_t i = 0; i < ngrp; i++) {
            n->cr_groups[i] = groups[i];
        }
        n->cr_ngroups = static_cast<int16_t>(ngrp);
    }
    setsugid(c.p);
    return c.finish(0);
}

int getlogin(thread *td, const getlogin_args *uap)
{
    uint32_t len = uap->namelen;
    if (len > static_cast<uint32_t>(MAXLOGNAME)) {
        len = MAXLOGNAME;
    }
    proc *p = td->td_proc;
    char name[MAXLOGNAME];
    PROC_LOCK(p);
    session *s = p->p_session;
    if (s == nullptr) {
        PROC_UNLOCK(p);
        return ESRCH;
    }
    mtx_lock(&s->s_mtx);
    __builtin_memcpy(name, s->s_login, len);
    mtx_unlock(&s->s_mtx);
    PROC_UNLOCK(p);
    return copyout(name, uap->namebuf, len);
}

int setlogin(thread *td, const setlogin_args *uap)
{
    int error = priv_check(td, PRIV_PROC_SETLOGIN);
    if (error != 0) {
        return error;
    }
    char name[MAXLOGNAME];
    error = copyinstr(uap->namebuf, name, sizeof(name), nullptr);
    if (error == ENAMETOOLONG) {
        return EINVAL;
    }
    if (error != 0) {
        return error;
    }
    // The name and nothing after it: the rest of the field is cleared, so that getlogin never
    // hands out bytes of an earlier, longer name or of the copy buffer.
    size_t n = __builtin_strlen(name);
    __builtin_memset(name + n, 0, sizeof(name) - n);
    proc *p = td->td_proc;
    PROC_LOCK(p);
    session *s = p->p_session;
    if (s == nullptr) {
        PROC_UNLOCK(p);
        return ESRCH;
    }
    mtx_lock(&s->s_mtx);
    __builtin_memset(s->s_login, 0, sizeof(s->s_login));
    __builtin_memcpy(s->s_login, name, sizeof(name));
    mtx_unlock(&s->s_mtx);
    PROC_UNLOCK(p);
    return 0;
}

} // namespace torva
