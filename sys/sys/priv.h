// Privileges: the numbered rights a request needs beyond an ordinary user's, and the checks that
// every may-this-caller-do-it question ends in.
#pragma once

namespace torva {

struct thread;
struct ucred;

inline constexpr int PRIV_ROOT = 1;              // the catch-all super-user privilege
inline constexpr int PRIV_CRED_SETUID = 50;
inline constexpr int PRIV_CRED_SETEUID = 51;
inline constexpr int PRIV_CRED_SETGID = 52;
inline constexpr int PRIV_CRED_SETEGID = 53;
inline constexpr int PRIV_CRED_SETGROUPS = 54;
inline constexpr int PRIV_CRED_SETREUID = 55;
inline constexpr int PRIV_CRED_SETREGID = 56;
inline constexpr int PRIV_CRED_SETRESUID = 57;
inline constexpr int PRIV_CRED_SETRESGID = 58;
inline constexpr int PRIV_SEEOTHERGIDS = 59;
inline constexpr int PRIV_SEEOTHERUIDS = 60;
inline constexpr int PRIV_DEBUG_DIFFCRED = 80;   // another user's or a set-id process
inline constexpr int PRIV_DEBUG_UNPRIV = 82;     // any debugging while unprivileged debugging is off
inline constexpr int PRIV_JAIL_ATTACH = 110;
inline constexpr int PRIV_KLD_LOAD = 130;
inline constexpr int PRIV_KLD_UNLOAD = 131;
inline constexpr int PRIV_PROC_SETLOGIN = 161;
inline constexpr int PRIV_SCHED_DIFFCRED = 200;
inline constexpr int PRIV_SIGNAL_DIFFCRED = 230;
inline constexpr int PRIV_SIGNAL_SUGID = 231;
inline constexpr int PRIV_VFS_READ = 310;
inline constexpr int PRIV_VFS_WRITE = 311;
inline constexpr int PRIV_VFS_ADMIN = 312;
inline constexpr int PRIV_VFS_EXEC = 313;
inline constexpr int PRIV_VFS_LOOKUP = 314;
inline constexpr int PRIV_VFS_SYSFLAGS = 339;
inline constexpr int PRIV_NET_BPF_STATS = 394;
inline constexpr int PRIV_NET_RAW_IF = 395;
inline constexpr int PRIV_NETINET_RESERVEDPORT = 590;
inline constexpr int PRIV_NETINET_RAW = 597;
inline constexpr int PRIV_NET_PRIVSOCK = 598;

// Flags of priv_check_cred and suser_cred: SUSER_ALLOWJAIL admits a jailed credential to the
// catch-all privilege; SUSER_RUID judges the real user id instead of the effective one.
inline constexpr int SUSER_ALLOWJAIL = 0x1;
inline constexpr int SUSER_RUID = 0x2;

// 0 when the credential (the thread's) holds the privilege, else an error (EPERM).
int priv_check_cred(const ucred *cred, int priv, int flags);
int priv_check(thread *td, int priv);
// The catch-all privilege of a thread (no jailed credential) or of a credential.
int suser(thread *td);
int suser_cred(const ucred *cred, int flags);
// cred when given, else td's credential; with neither: a complaint and EPERM.
int suser_xxx(const ucred *cred, thread *td, int flags);

} // namespace torva
