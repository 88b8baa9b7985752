// The trace notification. No routing socket can register for it yet, so there is nobody to wake.
#include "sys/netrtsock/rtsock_ifstrace.h"

namespace torva {

void rts_ifstrace_notify()
{
}

} // namespace torva
