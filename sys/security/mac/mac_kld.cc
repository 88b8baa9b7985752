// Access control checks on kernel files.
#include "sys/security/mac/mac_framework.h"

namespace torva {

int mac_check_kld_load(const ucred *, vnode *)
{
    return 0;
}

int mac_check_kld_stat(const ucred *)
{
    return 0;
}

int mac_check_kld_unload(const ucred *)
{
    return 0;
}

} // namespace torva
