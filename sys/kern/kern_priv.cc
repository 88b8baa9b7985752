// The privilege check every may-this-caller-do-it question ends in, and its wrappers.
#include "sys/sys/priv.h"

#include "sys/security/mac/mac_framework.h"
#include "sys/security/policy_eng/policy_eng.h"
#include "sys/sys/errno.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"

namespace torva {

int priv_check_cred(const ucred *cred, int priv, int flags)
{
    // A kernel context without a credential of its own (a thread made outside fork) acts with
    // process 0's rights.
    if (cred == nullptr) {
        return 0;
    }
    // The jail's filter; a caller that admits a jailed credential passes SUSER_ALLOWJAIL.
    if ((flags & SUSER_ALLOWJAIL) == 0) {
        int error = prison_priv_check(cred, priv);
        if (error != 0) {
            return error;
        }
    }
    uint32_t uid = (flags & SUSER_RUID) != 0 ? cred->cr_ruid : cred->cr_uid;
    if (suser_enabled != 0 && uid == 0) {
        return 0;
    }
    if (mac_priv_grant(cred, priv) == 0) {
        return 0;
    }
    // The policy engine judges processes, not credentials: it is asked only about the
    // credential the current thread acts with, so that a right of the current process is never
    // lent to a credential it is judging on another's behalf.
    thread *td = curthread;
    proc *p = td != nullptr ? td->td_proc : nullptr;
    if (p == nullptr || td->td_ucred != cred) {
        return EPERM;
    }
    bool locked = !mtx_owned(&p->p_mtx);
    if (locked) {
        PROC_LOCK(p);
    }
    int error = EPERM;
    if ((p->p_flag2 & P2_POLICY_ENG) != 0) {
        error = policy_eng_priv_grant(p, priv) == 0 ? 0 : EPERM;
    }
    if (locked) {
        PROC_UNLOCK(p);
    }
    return error;
}

int priv_check(thread *td, int priv)
{
    return priv_check_cred(td->td_ucred, priv, 0);
}

int suser(thread *td)
{
    return priv_check(td, PRIV_ROOT);
}

int suser_cred(const ucred *cred, int flags)
{
    return priv_check_cred(cred, PRIV_ROOT, flags);
}

int suser_xxx(const ucred *cred, thread *td, int flags)
{
    if (cred == nullptr) {
        if (td == nullptr || td->td_ucred == nullptr) {
            printf("suser_xxx(): THINK!\n");
            return EPERM;
        }
        cred = td->td_ucred;
    }
    return priv_check_cred(cred, PRIV_ROOT, flags);
}

} // namespace torva
