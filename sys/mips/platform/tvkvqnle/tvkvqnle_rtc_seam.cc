// Temporary definitions of the board's real-time-clock hooks until the board platform: none set.
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"

namespace torva {

constinit void (*platform_rtc_start)() = nullptr;
constinit int (*platform_rtc_get)(tod_record *) = nullptr;
constinit void (*platform_rtc_set)(const tod_record *) = nullptr;

} // namespace torva
