// Access control checks on credentials and processes. No policy module can be loaded yet: every
// check gives the answer recorded for it (allow unless a test records a refusal), and no policy
// labels credentials.
#include "sys/security/mac/mac_framework.h"

#include "sys/sys/errno.h"

namespace torva {

constinit mac_cred_policy mac_cred_policy_answers{};

namespace {

int answer(mac_cred_check which)
{
    return mac_cred_policy_answers.answer[which];
}

} // namespace

void mac_init_cred(ucred *cred)
{
    (void)cred;
}

void mac_copy_cred(const ucred *src, ucred *dest)
{
    (void)src;
    (void)dest;
}

void mac_destroy_cred(ucred *cred)
{
    (void)cred;
}

void mac_create_proc0(ucred *cred)
{
    (void)cred;
}

void mac_create_proc1(ucred *cred)
{
    (void)cred;
}

int mac_check_cred_visible(const ucred *, const ucred *)
{
    return answer(MAC_CRED_VISIBLE);
}

int mac_check_socket_visible(const ucred *, socket *)
{
    return answer(MAC_SOCKET_VISIBLE);
}

int mac_check_proc_debug(const ucred *, proc *)
{
    return answer(MAC_PROC_DEBUG);
}

int mac_check_proc_sched(const ucred *, proc *)
{
    return answer(MAC_PROC_SCHED);
}

int mac_check_proc_signal(const ucred *, proc *, int)
{
    return answer(MAC_PROC_SIGNAL);
}

int mac_check_proc_wait(const ucred *, proc *)
{
    return answer(MAC_PROC_WAIT);
}

int mac_check_proc_setuid(proc *, const ucred *, uint32_t)
{
    return answer(MAC_PROC_SETUID);
}

int mac_check_proc_seteuid(proc *, const ucred *, uint32_t)
{
    return answer(MAC_PROC_SETEUID);
}

int mac_check_proc_setgid(proc *, const ucred *, uint32_t)
{
    return answer(MAC_PROC_SETGID);
}

int mac_check_proc_setegid(proc *, const ucred *, uint32_t)
{
    return answer(MAC_PROC_SETEGID);
}

int mac_check_proc_setgroups(proc *, const ucred *, int, const uint32_t *)
{
    return answer(MAC_PROC_SETGROUPS);
}

int mac_check_proc_setreuid(proc *, const ucred *, uint32_t, uint32_t)
{
    return answer(MAC_PROC_SETREUID);
}

int mac_check_proc_setregid(proc *, const ucred *, uint32_t, uint32_t)
{
    return answer(MAC_PROC_SETREGID);
}

int mac_check_proc_setresuid(proc *, const ucred *, uint32_t, uint32_t, uint32_t)
{
    return answer(MAC_PROC_SETRESUID);
}

int mac_check_proc_setresgid(proc *, const ucred *, uint32_t, uint32_t, uint32_t)
{
    return answer(MAC_PROC_SETRESGID);
}

int mac_priv_grant(const ucred *cred, int priv)
{
    bool (*grant)(const ucred *, int) = mac_cred_policy_answers.priv_grant;
    return grant != nullptr && grant(cred, priv) ? 0 : EPERM;
}

} // namespace torva
