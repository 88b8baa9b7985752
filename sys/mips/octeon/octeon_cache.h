// The Octeon platform's cache operations that the physical map calls.
#pragma once

#include <cstdint>

namespace torva {

// Synchronises this CPU's instruction cache with its data cache.
void Mips_SyncCache();
// Synchronises the caches of the CPUs of mask over a range.
void Mips_SyncIDCaches_selected(uint32_t mask, uint32_t va, uint32_t len);

} // namespace torva
