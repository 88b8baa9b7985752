// The board's services, until the board platform is built: the watchdog hook stays uninstalled,
// reset ends the machine, IPIs go straight to the interrupt unit's mailboxes, and there is no
// routing-engine record.
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"

#include "hw/ciu.h"
#include "hw/csr.h"
#include "hw/machine.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

// Uncached 64-bit segment in front of a physical I/O address.
constexpr uint64_t XKPHYS_UNCACHED = 0x8000000000000000ull;

} // namespace

constinit dogreset_fn dogreset = no_dogreset;
constinit uint64_t cpu_clock = 0;
constinit int tvq_reboot_reason = 0;

void soft_dogreset(int) {}

void tvhost_determine_currbootdev() {}

void no_dogreset(int arg)
{
    printf("dog: ERROR - reset of uninitialized watchdog\n");
    soft_dogreset(arg);
}

void platform_cpu_reset()
{
    hw::machine_reset();
}

void mips_ipi_send(int cpu, uint32_t bits)
{
    hw::csr_write64(XKPHYS_UNCACHED | hw::ciu_mbox_set(static_cast<unsigned>(cpu)), bits);
}

uint32_t smp_get_active_cpumask()
{
    return hw::machine_cpu_mask();
}

tvq_re_info *tvq_get_re_info()
{
    return nullptr;
}

constinit uint32_t platform_sysctl_hw_512bmem = 0;

} // namespace torva
