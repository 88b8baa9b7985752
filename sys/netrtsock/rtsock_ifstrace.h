// The trace notification of the ifstate chain's trace records.
#pragma once

namespace torva {

// Wakes the routing socket registered for trace notification, when there is one: trace records
// are waiting to be read.
void rts_ifstrace_notify();

} // namespace torva
