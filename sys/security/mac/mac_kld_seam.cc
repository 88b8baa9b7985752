// Temporary body of the module-load check until the security framework's kld checks land.
#include "sys/security/mac/mac_framework.h"

namespace torva {

int mac_check_kld_load(const ucred *, vnode *)
{
    return 0;
}

} // namespace torva
