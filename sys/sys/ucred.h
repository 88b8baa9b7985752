// Credentials: the user and groups a process or thread acts for, the per-user accounting records
// it is charged to and the jail it is confined to; the security-level tests, the visibility and
// permission checks between credentials, and the identity system calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/sys/edge.h"
#include "sys/sys/jail.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/priv.h"

namespace torva {

struct thread;
struct proc;
struct socket;
struct uidinfo;
struct label;

// The most groups a credential holds (published as kern.ngroups).
inline constexpr int NGROUPS = 16;

// A credential. Never changed once a second reference exists: a change builds a new one.
struct ucred {
    uint32_t cr_ref;               // holders, under *cr_mtxp
    uint32_t cr_uid;               // effective user id (start of the copy region)
    uint32_t cr_ruid;              // real user id
    uint32_t cr_svuid;             // saved user id
    int16_t cr_ngroups;            // valid entries of cr_groups, 1 to NGROUPS
    uint32_t cr_groups[NGROUPS];   // entry 0 is the effective group id
    uint32_t cr_rgid;              // real group id
    uint32_t cr_svgid;             // saved group id
    uidinfo *cr_uidinfo;           // held: the effective user's accounting record
    uidinfo *cr_ruidinfo;          // held: the real user's (carries its process count)
    prison *cr_prison;             // held when set: the jail (end of the copy region)
    label *cr_label;               // the security framework's label
    mtx *cr_mtxp;                  // from the sleep mutex pool, by the credential's address
};

inline constexpr size_t UCRED_COPY_BEGIN = offsetof(ucred, cr_uid);
inline constexpr size_t UCRED_COPY_END = offsetof(ucred, cr_label);

inline bool jailed(const ucred *cred)
{
    return cred != nullptr && cred->cr_prison != nullptr;
}

// The exported credential, as user programs and sysctl records see it (80 bytes, big-endian).
inline constexpr uint32_t XUCRED_VERSION = 0;
struct xucred {
    be32 cr_version;
    be32 cr_uid;
    be16 cr_ngroups;
    be16 cr_pad0;
    be32 cr_groups[NGROUPS];
    be32 cr_pad1;
};
static_assert(sizeof(xucred) == 80);
static_assert(offsetof(xucred, cr_uid) == 4);
static_assert(offsetof(xucred, cr_ngroups) == 8);
static_assert(offsetof(xucred, cr_groups) == 12);

MALLOC_DECLARE(M_CRED);

// Life cycle. crget waits for memory and never fails: a zeroed credential with one reference.
ucred *crget();
ucred *crhold(ucred *cr);
void crfree(ucred *cr);
bool crshared(const ucred *cr);
// Copies the copy region of src into dest and takes dest's references (accounting records, jail,
// label).
void crcopy(ucred *dest, const ucred *src);
ucred *crdup(const ucred *cr);
// The thread takes its process's current credential (and drops the one it had).
void cred_update_thread(thread *td);
void cru2x(const ucred *cr, xucred *xcr);

// Editing a credential nobody else holds yet.
void change_euid(ucred *newcred, uidinfo *euip);
void change_ruid(ucred *newcred, uidinfo *ruip);
void change_egid(ucred *newcred, uint32_t egid);
void change_rgid(ucred *newcred, uint32_t rgid);
void change_svuid(ucred *newcred, uint32_t svuid);
void change_svgid(ucred *newcred, uint32_t svgid);
// Marks p as having changed credentials since its last exec (process lock held).
void setsugid(proc *p);
bool groupmember(uint32_t gid, const ucred *cred);

// The security level: EPERM when the level that applies to cred (the larger of the global level
// and its jail's) is above (gt) or at least (ge) level, else 0.
int securelevel_gt(const ucred *cred, int level);
int securelevel_ge(const ucred *cred, int level);
extern int securelevel;
extern mtx securelevel_mtx;

// Visibility between credentials: 0, or the first refusing step's error.
int cr_seeotheruids(const ucred *u1, const ucred *u2);
int cr_seeothergids(const ucred *u1, const ucred *u2);
int cr_cansee(const ucred *u1, const ucred *u2);
int cr_cansignal(const ucred *cred, proc *p, int signum);
int cr_canseesocket(const ucred *cred, socket *so);

// The loosening switches (security.qel.*).
extern int see_other_uids;
extern int see_other_gids;
extern int conservative_signals;
extern int unprivileged_proc_debug;
extern int suser_enabled;

// The identity system calls. Ids that cross the edge are 32-bit words; -1 (all ones) leaves an
// id as it is.
struct setuid_args {
    uint32_t uid;
};
struct seteuid_args {
    uint32_t euid;
};
struct setgid_args {
    uint32_t gid;
};
struct setegid_args {
    uint32_t egid;
};
struct setreuid_args {
    uint32_t ruid;
    uint32_t euid;
};
struct setregid_args {
    uint32_t rgid;
    uint32_t egid;
};
struct setresuid_args {
    uint32_t ruid;
    uint32_t euid;
    uint32_t suid;
};
struct setresgid_args {
    uint32_t rgid;
    uint32_t egid;
    uint32_t sgid;
};
struct getresuid_args {
    void *ruid;
    void *euid;
    void *suid;
};
struct getresgid_args {
    void *rgid;
    void *egid;
    void *sgid;
};
struct setgroups_args {
    uint32_t gidsetsize;
    const void *gidset;
};
struct getgroups_args {
    uint32_t gidsetsize;
    void *gidset;
};
struct getlogin_args {
    void *namebuf;
    uint32_t namelen;
};
struct setlogin_args {
    const void *namebuf;
};

int getpid(thread *td, const void *uap, int32_t *retval);
int getppid(thread *td, const void *uap, int32_t *retval);
int getuid(thread *td, const void *uap, int32_t *retval);
int geteuid(thread *td, const void *uap, int32_t *retval);
int getgid(thread *td, const void *uap, int32_t *retval);
int getegid(thread *td, const void *uap, int32_t *retval);
int issetugid(thread *td, const void *uap, int32_t *retval);
int __setugid(thread *td, const void *uap, int32_t *retval);
int setuid(thread *td, const setuid_args *uap);
int seteuid(thread *td, const seteuid_args *uap);
int setgid(thread *td, const setgid_args *uap);
int setegid(thread *td, const setegid_args *uap);
int setreuid(thread *td, const setreuid_args *uap);
int setregid(thread *td, const setregid_args *uap);
int setresuid(thread *td, const setresuid_args *uap);
int setresgid(thread *td, const setresgid_args *uap);
int getresuid(thread *td, const getresuid_args *uap);
int getresgid(thread *td, const getresgid_args *uap);
int getgroups(thread *td, const getgroups_args *uap, int32_t *retval);
int setgroups(thread *td, const setgroups_args *uap);
int getlogin(thread *td, const getlogin_args *uap);
int setlogin(thread *td, const setlogin_args *uap);

} // namespace torva
