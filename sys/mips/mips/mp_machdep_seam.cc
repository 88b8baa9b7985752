// Temporary body until multiprocessor start is merged: the secondary CPU parks in the idle wait.
#include "hw/cp0.h"
#include "sys/mips/mips/mp_machdep.h"

namespace torva {

void smp_init_secondary(int)
{
    hw::mtc0(hw::CP0_STATUS, hw::mfc0(hw::CP0_STATUS) & ~0xff01u);
    for (;;) {
        hw::cpu_wait();
    }
}

} // namespace torva
