// The board's services to the machine layer: the watchdog hook, reset, the inter-processor
// mailboxes, the mask of present cores and the routing-engine record.
#pragma once

#include <cstdint>

namespace torva {

// The watchdog hook: 0 stop, -1 re-arm, -3 one reset with the last timeout, any other value a
// new timeout. The board installs its routine; until then it is no_dogreset.
using dogreset_fn = void (*)(int);
extern dogreset_fn dogreset;
void no_dogreset(int arg);
void soft_dogreset(int arg);

// Resets the board.
[[noreturn]] void platform_cpu_reset();

// Raises IPI bits in a core's mailbox.
void mips_ipi_send(int cpu, uint32_t bits);

// The mask of present cores.
uint32_t smp_get_active_cpumask();

// The processor clock in Hz, set by the board start-up.
extern uint64_t cpu_clock;

// The routing-engine record.
struct tvq_re_info {
    uint32_t capabilities;             // bit 30: dumps leave the object cache out
    void (*reboot_reason)(int reason); // records why the board reboots, or null
};
tvq_re_info *tvq_get_re_info();
// The reason of the pending reboot.
extern int tvq_reboot_reason;

// Finds which device the board booted from (after device configuration).
void tvhost_determine_currbootdev();

// The board's installed-memory figure in 512-byte units, 0 when the board gives none.
extern uint32_t platform_sysctl_hw_512bmem;

} // namespace torva
