// The pagers, until they are built: there is no physical-buffer pool to set up.
#include "sys/vm/vm_pager.h"

namespace torva {

void vm_pager_bufferinit() {}

} // namespace torva
