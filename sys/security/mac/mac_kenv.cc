// The kernel-environment checks. No security policy is loaded yet, so every operation may proceed.
#include "sys/security/mac/mac_kenv.h"

namespace torva {

int mac_check_kenv_dump(ucred *)
{
    return 0;
}

int mac_check_kenv_get(ucred *, const char *)
{
    return 0;
}

int mac_check_kenv_set(ucred *, const char *, const char *)
{
    return 0;
}

int mac_check_kenv_unset(ucred *, const char *)
{
    return 0;
}

} // namespace torva
