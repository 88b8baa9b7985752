// The sysctl tree's handlers. Until the tree is linked in nothing dispatches to them: weak, so
// the tree's own definitions take their place.
#include "sys/sys/errno.h"
#include "sys/sys/sysctl.h"

namespace torva {

[[gnu::weak]] int sysctl_handle_int(sysctl_oid *, void *, int32_t, sysctl_req *)
{
    return ENOENT;
}

} // namespace torva
