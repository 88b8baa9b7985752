// The model's caches are coherent (cache operations are counted no-ops), so until the Octeon
// cache operations are built these synchronisations have nothing to do.
#include "sys/mips/octeon/octeon_cache.h"

namespace torva {

void Mips_SyncCache() {}

void Mips_SyncIDCaches_selected(uint32_t, uint32_t, uint32_t) {}

} // namespace torva
