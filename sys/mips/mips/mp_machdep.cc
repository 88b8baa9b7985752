// Multiprocessor start and inter-processor interrupts.
//
// An IPI is a bit of the target's pending word in its per-CPU record; the mailbox of the interrupt
// unit only signals. A sender sets its bit and raises the mailbox only when the word was empty,
// so kinds posted to a CPU that has not yet taken its interrupt share one interrupt, and the
// handler takes the whole word at once.
#include "sys/mips/mips/mp_machdep.h"

#include <atomic>

#include "hw/ciu.h"
#include "hw/cp0.h"
#include "hw/cpu.h"
#include "hw/csr.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/smp.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

constexpr uint64_t XKPHYS_UNCACHED = 0x8000000000000000ull;
constexpr uint32_t IPI_LINE_BIT = 0x800;
// The Status a stopped CPU spins with: its 64-bit addressing bits, the IPI line and the enable.
constexpr uint32_t SR_ADDRESSING = 0xa0;
// A kind nothing sends; taken like IPI_AST.
constexpr uint32_t IPI_OLD_AST = 0x01;

std::atomic_ref<uint32_t> mask_ref(uint32_t &mask)
{
    return std::atomic_ref<uint32_t>(mask);
}

// Parks this CPU until restart_cpus releases it, with its interrupted context in stoppcbs. Only
// IPIs stay open meanwhile, so it still answers other CPUs' rendezvous and stops.
void cpu_stop_here(const trapframe *frame)
{
    int cpu = PCPU_GET(cpuid);
    uint32_t mask = PCPU_GET(cpumask);
    stoppcbs[cpu].pcb_regs = *frame;
    mask_ref(stopped_cpus).fetch_or(mask);
    hw::mtc0(hw::CP0_STATUS,
             (hw::mfc0(hw::CP0_STATUS) & SR_ADDRESSING) | IPI_LINE_BIT | hw::SR_IE);
    while ((mask_ref(started_cpus).load() & mask) == 0) {
        hw::spin_wait();
    }
    mask_ref(started_cpus).fetch_and(~mask);
    mask_ref(stopped_cpus).fetch_and(~mask);
}

} // namespace

constinit pcb stoppcbs[MAXCPU]{};

void ipi_selected(uint32_t mask, uint32_t ipi)
{
    for (int cpu = 0; cpu < MAXCPU; cpu++) {
        pcpu *pc = cpuid_to_pcpu[cpu];
        if ((mask & (1u << cpu)) == 0 || pc == nullptr) {
            continue;
        }
        uint32_t old = std::atomic_ref<uint32_t>(pc->pc_pending_ipis).fetch_or(ipi);
        if (old == 0) {
            mips_ipi_send(cpu, ipi);
        }
    }
}

void ipi_all(uint32_t ipi)
{
    ipi_selected(mask_ref(all_cpus).load(), ipi);
}

void ipi_all_but_self(uint32_t ipi)
{
    ipi_selected(PCPU_GET(other_cpus), ipi);
}

void ipi_self(uint32_t ipi)
{
    ipi_selected(PCPU_GET(cpumask), ipi);
}

uint32_t smp_handle_ipi(trapframe *frame)
{
    unsigned core = hw::mfc0(hw::CP0_PRID, hw::CP0_SEL_EBASE) & 0xff;
    uint64_t reg = XKPHYS_UNCACHED | hw::ciu_mbox_clr(core);
    uint64_t bits = hw::csr_read64(reg);
    if (bits != 0) {
        hw::csr_write64(reg, bits);
    }
    uint32_t pending = std::atomic_ref<uint32_t>(PCPU_GET(pending_ipis)).exchange(0);
    while (pending != 0) {
        uint32_t ipi = pending & (0u - pending);
        pending &= ~ipi;
        switch (ipi) {
        case IPI_OLD_AST:
        case IPI_AST:
            // The sender marked the running thread; the way out of the interrupt acts on it.
            break;
        case IPI_RENDEZVOUS:
            smp_rendezvous_action();
            break;
        case IPI_RENDEZVOUS_SELECTED:
            smp_rendezvous_action_selected();
            break;
        case IPI_PLATFORM_RX:
            platform_rx_intr();
            break;
        case IPI_STOP:
            cpu_stop_here(frame);
            break;
        default:
            printf("Core %d: unknown IPI %x\n", static_cast<int>(core), ipi);
            break;
        }
    }
    return IPI_LINE_BIT;
}

} // namespace torva
