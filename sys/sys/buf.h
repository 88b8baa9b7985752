// The buffer cache's start-up.
#pragma once

namespace torva {

// Initialises the buffer cache.
void bufinit();

} // namespace torva
