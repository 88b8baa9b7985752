// What the entries declared so far need of the sysctl tree until the tree is linked in: the
// child list of the hw node and the int handler. Both are weak, so the tree's own definitions
// take their place; nothing walks the entries here, and the handler answers ENOENT.
#include "sys/sys/errno.h"
#include "sys/sys/sysctl.h"

namespace torva {

[[gnu::weak]] constinit sysctl_oid_list sysctl__hw_children = {nullptr};

[[gnu::weak]] int sysctl_handle_int(sysctl_oid *, void *, int32_t, sysctl_req *)
{
    return ENOENT;
}

} // namespace torva
