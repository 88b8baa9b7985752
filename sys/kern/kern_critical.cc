// Critical sections. Kernel preemption is off, so leaving the outermost section never has an owed
// preemption to take: the count is all there is.
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"

namespace torva {

void critical_enter()
{
    curthread->td_critnest++;
}

void critical_exit()
{
    curthread->td_critnest--;
}

} // namespace torva
