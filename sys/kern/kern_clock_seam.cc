// Temporary body until the clock interrupt is merged: the clocks' start-up ends the cold period.
#include "sys/sys/config_intrhook.h"
#include "sys/sys/kernel.h"

namespace torva {

void initclocks(void *dummy);

void initclocks(void *)
{
    cold = 0;
}

SYSINIT(clocks, SI_SUB_CLOCKS, SI_ORDER_FIRST, initclocks, nullptr);

} // namespace torva
