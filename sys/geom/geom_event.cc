// The storage framework's events. Stand-in: no event is ever posted, so nothing is pending.
#include "sys/geom/geom.h"

namespace torva {

void g_waitidle() {}

} // namespace torva
