// Temporary definitions of the board's real-time-clock hooks until the board platform: none set.
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"

namespace torva {
namespace {
using rtc_start_fn = void (*)();
using rtc_get_fn = int (*)(tod_record *);
using rtc_set_fn = void (*)(const tod_record *);
} // namespace

constinit rtc_start_fn platform_rtc_start = nullptr;
constinit rtc_get_fn platform_rtc_get = nullptr;
constinit rtc_set_fn platform_rtc_set = nullptr;

} // namespace torva
