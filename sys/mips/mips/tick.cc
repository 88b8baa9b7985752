// The machine clock, until the clocks are built: the processor's Count register is registered
// as a timecounter, the timer interrupt only acknowledges the timer, and DELAY counts processor
// cycles at the machine's clock rate.
#include "sys/mips/mips/tick.h"

#include "hw/clock.h"
#include "hw/cp0.h"
#include "hw/cpu.h"
#include "sys/sys/kernel.h"
#include "sys/sys/timetc.h"

namespace torva {

namespace {

uint32_t counter_get_timecount(struct timecounter *)
{
    return hw::mfc0(hw::CP0_COUNT);
}

constinit struct timecounter counter_timecounter = {
    counter_get_timecount, nullptr, 0xFFFFFFFFu, 0, "MIPS32", 800, nullptr, nullptr, {}};

void counter_tc_init(void *)
{
    counter_timecounter.tc_frequency = hw::clock_hz();
    tc_init(&counter_timecounter);
}

} // namespace

SYSINIT(counter_timecounter, SI_SUB_CLOCKS, SI_ORDER_FIRST, counter_tc_init, nullptr);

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
