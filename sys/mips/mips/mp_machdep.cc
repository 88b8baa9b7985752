// Inter-processor interrupts, until multiprocessor start is built: the handler acknowledges this
// core's mailbox and runs the rendezvous parts its pending kinds ask for; the other kinds (AST,
// stop) have no work yet.
#include "sys/mips/mips/mp_machdep.h"

#include <atomic>

#include "hw/ciu.h"
#include "hw/cp0.h"
#include "hw/csr.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/smp.h"

namespace torva {

namespace {

constexpr uint64_t XKPHYS_UNCACHED = 0x8000000000000000ull;

} // namespace

uint32_t smp_handle_ipi(trapframe *)
{
    unsigned core = hw::mfc0(hw::CP0_PRID, hw::CP0_SEL_EBASE) & 0xff;
    uint64_t reg = XKPHYS_UNCACHED | hw::ciu_mbox_clr(core);
    uint64_t bits = hw::csr_read64(reg);
    if (bits != 0) {
        hw::csr_write64(reg, bits);
    }
    uint32_t pending = std::atomic_ref<uint32_t>(pcpu_self()->pc_pending_ipis).exchange(0);
    if ((pending & IPI_RENDEZVOUS) != 0) {
        smp_rendezvous_action();
    }
    if ((pending & IPI_RENDEZVOUS_SELECTED) != 0) {
        smp_rendezvous_action_selected();
    }
    return 0x800;
}

} // namespace torva
