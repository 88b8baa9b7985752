// The base nodes of the sysctl tree that the entries of this kernel hang under. Until the tree
// is linked in, only the child lists exist: weak, so the tree's own definitions take their place.
#include "sys/sys/sysctl.h"

namespace torva {

[[gnu::weak]] constinit sysctl_oid_list sysctl__hw_children = {nullptr};

} // namespace torva
