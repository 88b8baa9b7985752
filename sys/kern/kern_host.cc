// The host identity calls: host name, domain name and host id, and uname's identity record. The
// host name and the identity strings live in the sysctl tree; these calls read and write them
// through it.
#include "sys/kern/kern_host.h"

#include "sys/kern/kern_mib.h"
#include "sys/kern/version.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"

namespace torva {

namespace {

constexpr uint32_t UNAME_FIELD = 32;
constexpr int32_t CTL_KERN = 1, CTL_HW = 6;
constexpr int32_t KERN_OSTYPE = 1, KERN_OSRELEASE = 2, KERN_HOSTNAME = 10, HW_MACHINE = 1;

size_t kstrlen(const char *s)
{
    size_t n = 0;
    while (s[n] != '\0') {
        n++;
    }
    return n;
}

// Reads a string entry into a 32-byte field of the user record and ends the field with a NUL.
int uname_field(thread *td, int32_t top, int32_t leaf, uint8_t *field)
{
    int32_t name[2] = {top, leaf};
    size_t len = UNAME_FIELD;
    int error = userland_sysctl(td, name, 2, field, &len, 1, nullptr, 0, nullptr, 0);
    if (error != 0) {
        return error;
    }
    if (subyte(field + UNAME_FIELD - 1, 0) != 0) {
        return EFAULT;
    }
    return 0;
}

} // namespace

int ogethostname(thread *td, const gethostname_args *uap)
{
    int32_t name[2] = {CTL_KERN, KERN_HOSTNAME};
    size_t len = uap->len;
    mtx_lock(&Giant);
    int error = userland_sysctl(td, name, 2, uap->hostname, &len, 1, nullptr, 0, nullptr, 0);
    mtx_unlock(&Giant);
    return error;
}

int osethostname(thread *td, const sethostname_args *uap)
{
    int32_t name[2] = {CTL_KERN, KERN_HOSTNAME};
    mtx_lock(&Giant);
    int error =
        userland_sysctl(td, name, 2, nullptr, nullptr, 0, uap->hostname, uap->len, nullptr, 0);
    mtx_unlock(&Giant);
    return error;
}

int ogethostid(thread *, const void *, int32_t *retval)
{
    mtx_lock(&Giant);
    *retval = static_cast<int32_t>(hostid);
    mtx_unlock(&Giant);
    return 0;
}

int osethostid(thread *td, const osethostid_args *uap)
{
    int error = suser(td);
    if (error != 0) {
        return error;
    }
    mtx_lock(&Giant);
    hostid = static_cast<uint32_t>(uap->hostid);
    mtx_unlock(&Giant);
    return 0;
}

int oquota(thread *, const void *)
{
    return ENOSYS;
}

int getdomainname(thread *, const getdomainname_args *uap)
{
    mtx_lock(&Giant);
    // A short buffer receives no NUL.
    size_t len = kstrlen(domainname) + 1;
    if (static_cast<size_t>(uap->len) < len) {
        len = uap->len;
    }
    int error = copyout(domainname, uap->domainname, len);
    mtx_unlock(&Giant);
    return error;
}

int setdomainname(thread *td, const setdomainname_args *uap)
{
    int error = suser(td);
    if (error != 0) {
        return error;
    }
    if (uap->len >= MAXHOSTNAMELEN) {
        return EINVAL;
    }
    // Copied aside first, so a faulting copy leaves the name as it was.
    char name[MAXHOSTNAMELEN];
    error = copyin(uap->domainname, name, uap->len);
    if (error != 0) {
        return error;
    }
    mtx_lock(&Giant);
    for (uint32_t i = 0; i < uap->len; i++) {
        domainname[i] = name[i];
    }
    domainname[uap->len] = '\0';
    mtx_unlock(&Giant);
    return 0;
}

int uname(thread *td, const uname_args *uap)
{
    auto *rec = static_cast<uint8_t *>(uap->name);
    uint8_t *sysname = rec;
    uint8_t *nodename = rec + UNAME_FIELD;
    uint8_t *release = rec + 2 * UNAME_FIELD;
    uint8_t *ver = rec + 3 * UNAME_FIELD;
    uint8_t *mach = rec + 4 * UNAME_FIELD;
    mtx_lock(&Giant);
    int error = uname_field(td, CTL_KERN, KERN_OSTYPE, sysname);
    if (error == 0) {
        error = uname_field(td, CTL_KERN, KERN_HOSTNAME, nodename);
    }
    if (error == 0) {
        error = uname_field(td, CTL_KERN, KERN_OSRELEASE, release);
    }
    if (error == 0) {
        // The version: from the first '#' up to the next ':' or the end.
        const char *s = version;
        while (*s != '\0' && *s != '#') {
            s++;
        }
        uint32_t i = 0;
        for (; *s != '\0' && *s != ':' && i < UNAME_FIELD - 1; s++, i++) {
            if (subyte(ver + i, static_cast<uint8_t>(*s)) != 0) {
                error = EFAULT;
                break;
            }
        }
        if (error == 0 && subyte(ver + i, 0) != 0) {
            error = EFAULT;
        }
    }
    if (error == 0) {
        error = uname_field(td, CTL_HW, HW_MACHINE, mach);
    }
    mtx_unlock(&Giant);
    return error;
}

} // namespace torva
