// What a machine test (or benchmark) of several CPUs needs to let the secondary CPUs idle and
// answer rendezvous: the mailbox interrupt entry, the far timer and the secondary start.
#pragma once

#include <atomic>
#include <cstdint>

#include "hw/ciu.h"
#include "hw/cp0.h"
#include "hw/cpu.h"
#include "hw/csr.h"
#include "sys/kern/kern_idle.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/smp.h"

namespace smptest {

inline constexpr uint64_t XKPHYS = 0x8000000000000000ull;

// Per CPU: the rendezvous of selected CPUs it took part in.
inline std::atomic<int> selected_runs[torva::MAXCPU];

// Gives every CPU record its mask of the other CPUs in all_cpus, as the multiprocessor start
// does, for the tests that set all_cpus themselves.
inline void set_other_cpus()
{
    for (torva::pcpu *pc : torva::cpuid_to_pcpu) {
        if (pc != nullptr) {
            pc->pc_other_cpus = torva::all_cpus & ~pc->pc_cpumask;
        }
    }
}

// Idle CPUs keep a far timer armed: the machine then never finds every CPU waiting with nothing
// to wake one, also in the moment between the end of a test body and the machine's shutdown.
inline void arm_far_timer()
{
    hw::mtc0(hw::CP0_COMPARE, hw::mfc0(hw::CP0_COUNT) + 0x40000000u);
    hw::mtc0(hw::CP0_STATUS, hw::mfc0(hw::CP0_STATUS) | hw::SR_IM7);
}

// The interrupt handling of the inter-processor mailbox: take the CPU's pending kinds and run
// the rendezvous parts they ask for.
inline void ipi_entry()
{
    unsigned core = hw::cpu_index();
    if ((hw::mfc0(hw::CP0_CAUSE) & hw::CR_IP7) != 0) {
        arm_far_timer();
    }
    uint64_t bits = hw::csr_read64(XKPHYS | hw::ciu_mbox_clr(core));
    hw::csr_write64(XKPHYS | hw::ciu_mbox_clr(core), bits);
    torva::pcpu *pc = torva::cpuid_to_pcpu[core];
    uint32_t pending = std::atomic_ref<uint32_t>(pc->pc_pending_ipis).exchange(0);
    if ((pending & torva::IPI_RENDEZVOUS) != 0) {
        torva::smp_rendezvous_action();
    }
    if ((pending & torva::IPI_RENDEZVOUS_SELECTED) != 0) {
        selected_runs[core]++;
        torva::smp_rendezvous_action_selected();
    }
}

// Lets this CPU take mailbox interrupts (line IP3) once interrupts are enabled.
inline void open_mailbox()
{
    hw::csr_write64(hw::ciu_int_en0(hw::cpu_index() * 2 + 1), hw::CIU_SUM0_MBOX);
    hw::mtc0(hw::CP0_STATUS, hw::mfc0(hw::CP0_STATUS) | 0x0800);
}

// A secondary CPU's start: its per-CPU record, the mailbox and the far timer, then its idle loop.
inline void secondary_entry(void *arg)
{
    auto *pc = static_cast<torva::pcpu *>(arg);
    *hw::scratch_word(torva::PCPU_SCRATCH_VA) = reinterpret_cast<uint64_t>(pc);
    pc->pc_curthread = pc->pc_idlethread;
    open_mailbox();
    arm_far_timer();
    hw::mtc0(hw::CP0_STATUS, hw::mfc0(hw::CP0_STATUS) | hw::SR_IE);
    torva::idle_proc();
}

} // namespace smptest
