// Seam until the multiprocessor start-up is merged: the "cache" malloc type.
#include "sys/sys/malloc.h"

namespace torva {

MALLOC_DEFINE(M_CACHE, "cache", "dynamically allocated caches");

} // namespace torva
