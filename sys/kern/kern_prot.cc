// Super-user and security-level checks on credentials.
#include "sys/sys/errno.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/ucred.h"

namespace torva {

SYSCTL_NODE(_security, OID_AUTO, bsd, CTLFLAG_RW, nullptr, nullptr);

int suser_cred(const ucred *cred, int flags)
{
    // A thread without a credential is a kernel thread: it acts as the super-user.
    if (cred == nullptr) {
        return 0;
    }
    if (jailed(cred) && (flags & SUSER_ALLOWJAIL) == 0) {
        return EPERM;
    }
    return cred->cr_uid == 0 ? 0 : EPERM;
}

int securelevel_gt(const ucred *cred, int level)
{
    int active = securelevel;
    if (jailed(cred) && cred->cr_prison->pr_securelevel > active) {
        active = cred->cr_prison->pr_securelevel;
    }
    return active > level ? EPERM : 0;
}

int suser(thread *td)
{
    return suser_cred(td->td_ucred, 0);
}

int getpid(thread *td, const void *uap, int32_t *retval)
{
    (void)uap;
    proc *p = td->td_proc;
    retval[0] = p->p_pid;
    PROC_LOCK(p);
    retval[1] = p->p_pptr != nullptr ? p->p_pptr->p_pid : 0;
    PROC_UNLOCK(p);
    return 0;
}

} // namespace torva
