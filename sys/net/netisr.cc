// Stands in for the interface object model's network MPSAFE switch: the variable, its loader
// tunable and its read-only sysctl; nothing else of the network dispatch exists yet.
#include "sys/sys/bus.h"
#include "sys/sys/kernel.h"
#include "sys/sys/sysctl.h"

namespace torva {

constinit int32_t debug_mpsafenet = 0;
TUNABLE_INT("debug.mpsafenet", &debug_mpsafenet);
SYSCTL_INT(_debug, OID_AUTO, mpsafenet, CTLFLAG_RD, &debug_mpsafenet, 0,
           "Enable/disable MPSAFE network support");

} // namespace torva
