// The common header of every lock: embedded first in mutexes, sx and rw locks, so the debugger
// and the lock classes can treat any lock alike.
#pragma once

#include <cstdint>

namespace torva {

struct lock_object {
    const char *lo_name; // the lock's name
    const char *lo_type; // its type name: the name when none is given
    uint32_t lo_flags;   // class index in bits 24-27, the initialised flag, the kind's options
};

} // namespace torva
