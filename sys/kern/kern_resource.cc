// Process resource accounting. Stand-in: calcru charges the whole run time as system time; the
// split by the clock's user, system and interrupt ticks is not made yet. Processes have no limit
// sets yet: every soft limit is infinite.
#include "sys/sys/proc.h"

namespace torva {

void calcru(proc *p, timeval *up, timeval *sp)
{
    *up = timeval{0, 0};
    bintime2timeval(&p->p_runtime, sp);
}

rlim_t lim_cur(proc *, int)
{
    return static_cast<rlim_t>(RLIM_INFINITY);
}

} // namespace torva
