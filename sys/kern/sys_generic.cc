// Stands in for select and poll: a select record remembers the last polling thread and counts
// wake-ups; nobody sleeps on it, as there are no descriptors to poll yet.
#include "sys/sys/selinfo.h"

namespace torva {

void selrecord(thread *td, selinfo *sip)
{
    sip->si_thread = td;
    sip->si_recorded++;
}

void selwakeuppri(selinfo *sip, int)
{
    if (sip->si_recorded != 0) {
        sip->si_recorded = 0;
        sip->si_thread = nullptr;
    }
    sip->si_wakeups++;
}

void selwakeup(selinfo *sip)
{
    selwakeuppri(sip, -1);
}

} // namespace torva
