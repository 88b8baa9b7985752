// The host identity system calls. Pointers are user addresses.
#pragma once

#include <cstdint>

namespace torva {

struct thread;

struct gethostname_args {
    void *hostname;
    uint32_t len;
};
struct sethostname_args {
    const void *hostname;
    uint32_t len;
};
struct osethostid_args {
    int32_t hostid;
};
struct getdomainname_args {
    void *domainname;
    uint32_t len;
};
struct setdomainname_args {
    const void *domainname;
    uint32_t len;
};
struct uname_args {
    void *name; // the 160-byte identity record: five NUL-terminated fields of 32 bytes
};

int ogethostname(thread *td, const gethostname_args *uap);
int osethostname(thread *td, const sethostname_args *uap);
// The host id as the call's value.
int ogethostid(thread *td, const void *uap, int32_t *retval);
int osethostid(thread *td, const osethostid_args *uap);
int getdomainname(thread *td, const getdomainname_args *uap);
int setdomainname(thread *td, const setdomainname_args *uap);
int uname(thread *td, const uname_args *uap);
// Disk quotas of the old interface: not supported (ENOSYS).
int oquota(thread *td, const void *uap);

} // namespace torva
