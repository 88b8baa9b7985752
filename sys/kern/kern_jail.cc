// Jails as the credential checks consult them: references, the comparison of two credentials'
// jails and the filter of privileges a jailed credential keeps.
#include "sys/kern/kern_mib.h"
#include "sys/sys/errno.h"
#include "sys/sys/jail.h"
#include "sys/sys/priv.h"
#include "sys/sys/ucred.h"

namespace torva {

namespace {

// The privileges a jailed credential keeps (inclusive ranges).
struct priv_range {
    int first;
    int last;
};
constexpr priv_range jail_privileges[] = {
    {5, 5},     {42, 44},   {50, 60},   {80, 82},   {160, 162}, {170, 174}, {180, 180},
    {200, 200}, {230, 231}, {242, 242}, {271, 275}, {310, 319}, {321, 321}, {327, 327},
    {337, 338}, {590, 590}, {598, 598},
};

} // namespace

constinit int jail_chflags_allowed = 0;
constinit int jail_allow_raw_sockets = 0;

void prison_hold(prison *pr)
{
    mtx_lock(&pr->pr_mtx);
    pr->pr_ref++;
    mtx_unlock(&pr->pr_mtx);
}

void prison_free(prison *pr)
{
    mtx_lock(&pr->pr_mtx);
    pr->pr_ref--;
    mtx_unlock(&pr->pr_mtx);
}

int prison_check(const ucred *cred, const ucred *other)
{
    if (!jailed(cred)) {
        return 0;
    }
    if (!jailed(other) || other->cr_prison != cred->cr_prison) {
        return ESRCH;
    }
    return 0;
}

int prison_priv_check(const ucred *cred, int priv)
{
    if (!jailed(cred)) {
        return 0;
    }
    if (priv == PRIV_VFS_SYSFLAGS) {
        return jail_chflags_allowed != 0 ? 0 : EPERM;
    }
    if (priv == PRIV_NETINET_RAW) {
        return jail_allow_raw_sockets != 0 ? 0 : EPERM;
    }
    for (const priv_range &r : jail_privileges) {
        if (priv >= r.first && priv <= r.last) {
            return 0;
        }
    }
    return EPERM;
}

// Jails have no root directory yet, so every mount is visible and no name needs rewriting.
int prison_canseemount(const ucred *, mount *)
{
    return 0;
}

void prison_enforce_statfs(const ucred *, mount *, struct statfs *) {}

void getcredhostname(const ucred *cred, char *buf, size_t size)
{
    const char *from = hostname;
    prison *pr = jailed(cred) ? cred->cr_prison : nullptr;
    if (pr != nullptr) {
        mtx_lock(&pr->pr_mtx);
        from = pr->pr_host;
    }
    size_t n = 0;
    for (; n + 1 < size && n < MAXHOSTNAMELEN && from[n] != '\0'; n++) {
        buf[n] = from[n];
    }
    buf[n] = '\0';
    if (pr != nullptr) {
        mtx_unlock(&pr->pr_mtx);
    }
}

} // namespace torva
