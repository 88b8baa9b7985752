// Process resource accounting. Stand-in: calcru charges the whole run time as system time; the
// split by the clock's user, system and interrupt ticks is not made yet.
#include "sys/sys/proc.h"

namespace torva {

void calcru(proc *p, timeval *up, timeval *sp)
{
    *up = timeval{0, 0};
    bintime2timeval(&p->p_runtime, sp);
}

} // namespace torva
