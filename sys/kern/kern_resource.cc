// Process resource accounting. Stand-in: calcru charges the whole run time as system time, as
// processes have no user mode yet.
#include "sys/sys/proc.h"

namespace torva {

void calcru(proc *p, timeval *up, timeval *sp)
{
    *up = timeval{0, 0};
    bintime2timeval(&p->p_runtime, sp);
}

} // namespace torva
