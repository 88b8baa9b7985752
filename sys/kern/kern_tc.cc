// The uptime reader. Until the timecounters exist it reads the processor's cycle counter
// directly: one counter read, converted to seconds and a binary fraction.
#include "hw/clock.h"
#include "hw/cp0.h"
#include "sys/sys/time.h"

namespace torva {

void binuptime(bintime *bt)
{
    // The read of Count is what a timecounter read costs; the 64-bit cycle count gives the value.
    (void)hw::mfc0(hw::CP0_COUNT);
    uint64_t cycles = hw::clock_now();
    uint64_t rate = hw::clock_hz();
    bt->sec = static_cast<int32_t>(cycles / rate);
    uint64_t rem = cycles % rate;
    // rem / rate in units of 2^-64.
    bt->frac = static_cast<uint64_t>((static_cast<unsigned __int128>(rem) << 64) / rate);
}

} // namespace torva
