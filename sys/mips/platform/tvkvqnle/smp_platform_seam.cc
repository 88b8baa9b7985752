// Temporary body until the board start-up is merged: the mailbox interrupt, the big-TLB map.
#include "hw/ciu.h"
#include "hw/cp0.h"
#include "hw/cpu.h"
#include "hw/csr.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"

namespace torva {

void smp_platform_init()
{
    constexpr uint64_t xkphys = 0x8000000000000000ull;
    unsigned core = hw::mfc0(hw::CP0_PRID, hw::CP0_SEL_EBASE) & 0xff;
    hw::csr_write64(xkphys | hw::ciu_mbox_clr(core), 0xffffffffu);
    hw::csr_write64(xkphys | hw::ciu_int_en0(core * 2 + 1), hw::CIU_SUM0_MBOX);
    hw::mtc0(hw::CP0_STATUS, hw::mfc0(hw::CP0_STATUS) | 0x8800u | hw::SR_PX);
    if (btlb_cpumap == 0) {
        btlb_cpumap = 0xffffffffu;
    }
}

} // namespace torva
