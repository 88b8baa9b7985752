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
#include "sys/kern/kern_timeout.h"
#include "sys/mips/mips/cpufunc.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/memmap.h"
#include "sys/mips/mips/pmap.h"
#include "sys/mips/mips/tick.h"
#include "sys/mips/mips/tlb.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/mips/octeon/octeon_cache.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/smp.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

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

std::atomic_ref<int> flag_ref(int &flag)
{
    return std::atomic_ref<int>(flag);
}

// The wired TLB entries of a core: the big-TLB ones too on a core of btlb_cpumap.
void set_wired_count(uint32_t cpumask)
{
    if ((btlb_cpumap & cpumask) != 0) {
        R4K_TLBFlush(static_cast<unsigned>(vm_wired_tlbentries_btlb));
        R4K_SetWIRED(static_cast<unsigned>(vm_wired_tlbentries_btlb));
    } else {
        R4K_SetWIRED(static_cast<unsigned>(vm_wired_tlbentries));
    }
}

// Parks this CPU until restart_cpus releases it, with its interrupted context in stoppcbs. Only
// IPIs stay open meanwhile, so it still answers other CPUs' rendezvous and stops.
void cpu_stop_here(const trapframe *frame)
{
    int cpu = PCPU_GET(cpuid);
    uint32_t mask = PCPU_GET(cpumask);
    stoppcbs[cpu].pcb_regs = *frame;
    mask_ref(stopped_cpus).fetch_or(mask);
    hw::mtc0(hw::CP0_STATUS, (hw::mfc0(hw::CP0_STATUS) & SR_ADDRESSING) | IPI_LINE_BIT | hw::SR_IE);
    while ((mask_ref(started_cpus).load() & mask) == 0) {
        hw::spin_wait();
    }
    mask_ref(started_cpus).fetch_and(~mask);
    mask_ref(stopped_cpus).fetch_and(~mask);
}

} // namespace

constinit pcb stoppcbs[MAXCPU]{};
constinit int boot_cpu_id = 0;
constinit uint32_t active_cpumask = 0;
constinit uint32_t hlt_cpus_mask = 0;
constinit int aps_ready = 0;
constinit mtx ap_boot_mtx{};

constinit cpu_group mp_groups[MAXCPU]{};
constinit cpu_top mp_top{};

void mp_topology()
{
    int k = 0;
    for (uint32_t set : mp_pset) {
        if (set != 0) {
            k++;
        }
    }
    if (k == 0) {
        // No processor sets: the scheduler makes a group of each CPU itself.
        mp_top = {0, mp_groups};
        return;
    }
    for (int s = 0; s < k; s++) {
        auto *children = static_cast<cpu_group *>(
            malloc(MAXCPU * sizeof(cpu_group), M_CACHE, M_NOWAIT | M_ZERO));
        if (children == nullptr) {
            panic("mp_topology: no memory for the CPU groups");
        }
        cpu_group *top = &mp_groups[s];
        *top = cpu_group{0, 0, 0, children};
        for (int cpu = 0; cpu < MAXCPU; cpu++) {
            uint32_t bit = 1u << cpu;
            if ((mp_pset[s] & bit) == 0) {
                continue;
            }
            children[top->cg_count] = cpu_group{bit, 1, 0, nullptr};
            top->cg_count++;
            top->cg_mask |= bit;
        }
        top->cg_children = top->cg_count;
    }
    mp_top = {k, mp_groups};
    smp_topology = &mp_top;
}

SYSINIT(cpu_topo, SI_SUB_CPU, SI_ORDER_ANY, mp_topology, nullptr);

void cpu_mp_setmaxid()
{
    mp_maxid = MAXCPU - 1;
}

int cpu_mp_probe()
{
    boot_cpu_id = PCPU_GET(cpuid);
    all_cpus = PCPU_GET(cpumask);
    mp_ncpus = 1;
    return MAXCPU;
}

void cpu_mp_start()
{
    mtx_init(&ap_boot_mtx, "ap boot", nullptr, MTX_SPIN);
    active_cpumask = smp_get_active_cpumask();
    // Every other CPU id gets its record; the present ones are counted, numbered from 1 in
    // this order.
    int n = 1;
    for (int cpu = 0; cpu < MAXCPU; cpu++) {
        if (cpu == boot_cpu_id) {
            continue;
        }
        pcpu_init(&__pcpu[cpu], cpu, sizeof(pcpu));
        if ((active_cpumask & (1u << cpu)) != 0) {
            all_cpus |= 1u << n;
            mp_ncpus++;
        }
        n++;
    }
    idle_mask |= IPI_LINE_BIT;
    uint32_t intr = disableintr();
    PCPU_SET(other_cpus, all_cpus & ~PCPU_GET(cpumask));
    restoreintr(intr);
    smp_platform_init();
    smp_pmap_init();
    if (bootverbose != 0) {
        printf("cpuid: %d, btlb_cpumap:0x%x\n", PCPU_GET(cpuid), btlb_cpumap);
    }
    set_wired_count(PCPU_GET(cpumask));
    install_global_wired_mem();
}

void cpu_mp_announce() {}

void smp_init_secondary(int cpuid)
{
    if (cpuid >= MAXCPU) {
        panic("cpu id exceeds MAXCPU\n");
    }
    // The core's own set-up; its per-CPU record is not used before the release.
    smp_platform_init();
    R4K_SetWIRED(0);
    R4K_TLBFlush(num_tlbentries);
    set_wired_count(1u << cpuid);
    R4K_SetPID(0);
    Mips_SyncCache();
    hw::mtc0(hw::CP0_STATUS, hw::mfc0(hw::CP0_STATUS) & ~hw::SR_BEV);

    while (flag_ref(aps_ready).load(std::memory_order_acquire) == 0) {
        hw::spin_wait();
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);

    // This core runs as its idle thread from here on: the context it enters the scheduler from.
    thread *idle = PCPU_GET(idlethread);
    PCPU_SET(curthread, idle);
    PCPU_SET(curpcb, idle->td_pcb);

    mtx_lock_spin(&ap_boot_mtx);
    smp_cpus++;
    install_global_wired_mem();
    PCPU_SET(other_cpus, all_cpus & ~PCPU_GET(cpumask));
    if (bootverbose != 0) {
        printf("SMP: AP CPU #%d Launched!\n", PCPU_GET(cpuid));
    }
    if (smp_cpus == mp_ncpus) {
        flag_ref(smp_started).store(1, std::memory_order_release);
        smp_active = 1;
    }
    mtx_unlock_spin(&ap_boot_mtx);

    while (flag_ref(smp_started).load(std::memory_order_acquire) == 0) {
        hw::spin_wait();
    }
    hw::mtc0(hw::CP0_STATUS, hw::mfc0(hw::CP0_STATUS) | hw::SR_IE);
    // The idle thread was made to start holding sched_lock; taking it here nests a second
    // section, and leaving that one restores the count the thread starts with.
    mtx_lock_spin(&sched_lock);
    spinlock_exit();
    bintime now;
    binuptime(&now);
    PCPU_SET(switchtime, now);
    PCPU_SET(switchticks, ticks_get());
    mips_start_timer();
    cpu_throw(nullptr, choosethread());
}

void release_aps()
{
    if (bootverbose != 0 && mp_ncpus >= 2) {
        printf("%s: releasing secondary CPUs\n", "release_aps");
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    flag_ref(aps_ready).store(1, std::memory_order_release);
    if (mp_ncpus >= 2) {
        while (flag_ref(smp_started).load(std::memory_order_acquire) == 0) {
            hw::spin_wait();
        }
    }
    hw::mtc0(hw::CP0_STATUS, hw::mfc0(hw::CP0_STATUS) | IPI_LINE_BIT | hw::SR_IE);
}

SYSINIT(start_aps, SI_SUB_SMP, SI_ORDER_FIRST, release_aps, nullptr);

namespace {

// Reads the mask; halting CPUs through it is not offered, so a write is refused and changes
// nothing.
int sysctl_hlt_cpus(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    int32_t mask = static_cast<int32_t>(hlt_cpus_mask);
    int error = sysctl_handle_int(oidp, &mask, 0, req);
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    return EPERM;
}

} // namespace

SYSCTL_PROC(_machdep, OID_AUTO, hlt_cpus, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_hlt_cpus,
            "I", "Bitmap of CPUs to halt.  101 (binary) will halt CPUs 0 and 2.");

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
