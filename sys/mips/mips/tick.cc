// The machine clock, until the clocks are built: the timer interrupt only acknowledges the
// timer, and DELAY counts processor cycles at the machine's clock rate.
#include "sys/mips/mips/tick.h"

#include "hw/clock.h"
#include "hw/cp0.h"
#include "hw/cpu.h"

namespace torva {

uint32_t clockintr(uint32_t, trapframe *)
{
    hw::mtc0(hw::CP0_COMPARE, hw::mfc0(hw::CP0_COMPARE));
    return hw::CR_IP7;
}

void DELAY(int us)
{
    uint64_t target = static_cast<uint64_t>(us) * (hw::clock_hz() / 1000000);
    if (us <= 0 || target == 0) {
        return;
    }
    uint64_t sum = 0;
    uint32_t last = hw::mfc0(hw::CP0_COUNT);
    while (sum < target) {
        hw::spin_wait();
        uint32_t now = hw::mfc0(hw::CP0_COUNT);
        sum += static_cast<uint32_t>(now - last);
        last = now;
    }
}

} // namespace torva
