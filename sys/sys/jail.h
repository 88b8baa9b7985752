// Jails as the credential checks see them: the record a jailed credential names, and the checks
// that compare a credential's jail with another's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/sys/mutex.h"

namespace torva {

struct ucred;

inline constexpr int MAXHOSTNAMELEN = 256;

// A jail: its id, its references (one per credential that names it), its own host name and
// security level; the mutex guards the references and the host name.
struct prison {
    int32_t pr_id;
    int pr_ref;
    char pr_host[MAXHOSTNAMELEN];
    int pr_securelevel;
    mtx pr_mtx;
};

// A reference more, or one less (the record itself belongs to whoever made it).
void prison_hold(prison *pr);
void prison_free(prison *pr);

// 0 when cred is not jailed, or other is in the same jail; ESRCH otherwise.
int prison_check(const ucred *cred, const ucred *other);

// The jail's filter of privileges: 0 for a credential that is not jailed and for the privileges
// a jail keeps, EPERM for every other.
int prison_priv_check(const ucred *cred, int priv);

struct mount;
struct statfs;
// What a credential may see of mounted file systems: 0 when mp is visible to cred, else ENOENT;
// and the rewriting of a record's mounted-on name for it.
int prison_canseemount(const ucred *cred, mount *mp);
void prison_enforce_statfs(const ucred *cred, mount *mp, struct statfs *sp);
// The host name a credential sees: its jail's (read under the jail's mutex) when it is jailed,
// else the system's; at most size - 1 characters and a terminating zero (size above 0).
void getcredhostname(const ucred *cred, char *buf, size_t size);

// security.jail.chflags_allowed and security.jail.allow_raw_sockets.
extern int jail_chflags_allowed;
extern int jail_allow_raw_sockets;

} // namespace torva
