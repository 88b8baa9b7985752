// Access control checks on system operations.
#include "sys/security/mac/mac_framework.h"

namespace torva {

int mac_check_system_sysctl(const ucred *, sysctl_oid *, void *, int32_t, sysctl_req *)
{
    return 0;
}

} // namespace torva
