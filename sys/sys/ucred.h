// Credentials and jails: what the sysctl tree asks of a caller (super-user rights, the security
// level, the jail it runs in).
#pragma once

#include <cstdint>

#include "sys/sys/mutex.h"

namespace torva {

struct thread;

inline constexpr int MAXHOSTNAMELEN = 256;

// A jail: its own host name and security level, guarded by its mutex.
struct prison {
    mtx pr_mtx;
    char pr_host[MAXHOSTNAMELEN];
    int pr_securelevel;
};

// A credential: the effective user and the jail, if any.
struct ucred {
    uint32_t cr_uid;
    prison *cr_prison;
};

inline bool jailed(const ucred *cred)
{
    return cred != nullptr && cred->cr_prison != nullptr;
}

// suser_cred's flag: a jailed super-user qualifies too.
inline constexpr int SUSER_ALLOWJAIL = 0x00000001;

// 0 when cred is the super-user (outside a jail, or inside one with SUSER_ALLOWJAIL), else EPERM.
int suser_cred(const ucred *cred, int flags);
// EPERM when the security level that applies to cred (the larger of the global level and its
// jail's) is above level, else 0.
int securelevel_gt(const ucred *cred, int level);

// suser_cred on td's credential, jailed super-users refused.
int suser(thread *td);

// The getpid call: the process id, and the parent's as the second value.
int getpid(thread *td, const void *uap, int32_t *retval);

// The global security level.
extern int securelevel;
extern mtx securelevel_mtx;

} // namespace torva
