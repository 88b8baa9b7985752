// Priorities of the kernel's log calls (log(), logv()): 0 is the most urgent.
#pragma once

namespace torva {

enum : int {
    LOG_EMERG = 0,
    LOG_ALERT = 1,
    LOG_CRIT = 2,
    LOG_ERR = 3,
    LOG_WARNING = 4,
    LOG_NOTICE = 5,
    LOG_INFO = 6,
    LOG_DEBUG = 7,
};

} // namespace torva
