// The super-user check over the threads' credentials.
#include "sys/sys/errno.h"
#include "sys/sys/proc.h"
#include "sys/sys/ucred.h"

namespace torva {

int suser(thread *td)
{
    const ucred *cred = td->td_ucred;
    return cred != nullptr && cred->cr_uid == 0 ? 0 : EPERM;
}

} // namespace torva
