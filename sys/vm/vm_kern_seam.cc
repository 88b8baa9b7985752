// Seam until the kernel maps are merged: the pager submap, which nothing creates yet.
#include "sys/vm/vm_kern.h"

namespace torva {

constinit vm_map *pager_map = nullptr;

} // namespace torva
