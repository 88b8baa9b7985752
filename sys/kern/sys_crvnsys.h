// The system call crvnsys: one entry point, a command number and one argument word (a value or
// a user address).
#pragma once

#include <cstdint>

namespace torva {

struct thread;

inline constexpr int CRVNSYS_NUMBER = 159;

enum : int {
    CRVN_PFE_DISCONNECT = 1,
    CRVN_SCB_RESTART = 2,
    CRVN_KDRT_NMI = 3,
    CRVN_WDOG_MARK = 4,
    CRVN_WDOG_CLEAR = 5,
    CRVN_FIPS_ERROR = 6,
    CRVN_FIPS_LEVEL_SET = 7,
    CRVN_FIPS_LEVEL = 8,
    CRVN_KEVENT_ALLPROC = 10,
    CRVN_BIND = 11,
    CRVN_UNBIND = 12,
    CRVN_ORIGIN_EVENT = 13,
    CRVN_FIPS_SET_FROM = 16,
    CRVN_FIPS_GET_TO = 17,
};

// The CPUs user threads may be bound to.
extern uint32_t usr_bindable_cpus;

struct crvnsys_args {
    int32_t cmd;
    uint32_t arg;
};
int crvnsys(thread *td, const crvnsys_args *uap, int32_t *retval);

} // namespace torva
