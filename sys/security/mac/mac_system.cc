// Access control checks on system operations.
#include "sys/security/mac/mac_framework.h"

namespace torva {

int mac_check_system_sysctl(const ucred *, sysctl_oid *, void *, int32_t, sysctl_req *)
{
    return 0;
}

int mac_check_kenv_dump(const ucred *)
{
    return 0;
}

int mac_check_kenv_get(const ucred *, const char *)
{
    return 0;
}

int mac_check_kenv_set(const ucred *, const char *, const char *)
{
    return 0;
}

int mac_check_kenv_unset(const ucred *, const char *)
{
    return 0;
}

int mac_check_system_settime(const ucred *)
{
    return 0;
}

} // namespace torva
