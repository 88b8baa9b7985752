// The board's services, until the board platform is built: the watchdog hook stays uninstalled,
// reset ends the machine, IPIs go straight to the interrupt unit's mailboxes, and there is no
// routing-engine record.
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"

#include "hw/ciu.h"
#include "hw/clock.h"
#include "hw/cp0.h"
#include "hw/cpu.h"
#include "hw/csr.h"
#include "hw/image.h"
#include "hw/machine.h"
#include "sys/mips/mips/exception.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/machdep.h"
#include "sys/mips/mips/memmap.h"
#include "sys/mips/octeon/octeon_machdep.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

// Uncached 64-bit segment in front of a physical I/O address.
constexpr uint64_t XKPHYS_UNCACHED = 0x8000000000000000ull;

} // namespace

constinit dogreset_fn dogreset = no_dogreset;
// The model board's default processor clock until the board start-up sets the profile's.
constinit uint64_t cpu_clock = 500000000;
constinit int tvq_reboot_reason = 0;

namespace {
using rtc_start_fn = void (*)();
using rtc_get_fn = int (*)(tod_record *);
using rtc_set_fn = void (*)(const tod_record *);
} // namespace

// No real-time clock on the model board: every hook stays null.
constinit rtc_start_fn platform_rtc_start = nullptr;
constinit rtc_get_fn platform_rtc_get = nullptr;
constinit rtc_set_fn platform_rtc_set = nullptr;

void soft_dogreset(int) {}

void tvhost_determine_currbootdev() {}

// The model board records no boot device.
int tvhost_set_rootdev_to_bootdev(char *, size_t)
{
    return 0;
}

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

constinit uint32_t mp_pset[12] = {};
constinit uint32_t btlb_cpumap = 0;

void platform_rx_intr()
{
    printf("Spurious IPI interrupt for TVKVQNLE\n");
}

tvq_re_info *tvq_get_re_info()
{
    return nullptr;
}

constinit uint32_t platform_sysctl_hw_512bmem = 0;

// ---- start-up, over the machine model ----

namespace {

// The low memory the board keeps for the forwarding engine's IPC ends here.
constexpr uint32_t FPC_IPC_END = 0x10000;

} // namespace

void hardware_basic_init()
{
    // The model board's processor has the extended TLB and the relocated DRAM layout.
    cpu_class = 2;
    cpu_clock = hw::clock_hz();
    freemem_start = FPC_IPC_END;
    // The model's watchdog is the software one.
    dogreset = soft_dogreset;
    mips_vector_init();
    // The NMI vector: the second stage and the reporter in the low-memory words; the first stage
    // goes to the boot location an NMI starts from (the watchdog's registration does that on the
    // board, at start-up here).
    *static_cast<uint32_t *>(hw::kernel_ptr(NMI_STAGE2_WORD)) =
        hw::image_kva(reinterpret_cast<const void *>(&OcteonNMIException));
    *static_cast<uint32_t *>(hw::kernel_ptr(NMI_REPORTER_WORD)) =
        hw::image_kva(reinterpret_cast<const void *>(&octeon_nmi_handler));
    hw::set_nmi_entry(OcteonNMIStage1);
}

void mips_nmi_handler(trapframe *) {}

void octeon_nmi_handler(trapframe *frame)
{
    printf("NMI: cpu %d, pc %p, ra %p, sr 0x%x\n",
           static_cast<int>(hw::mfc0(hw::CP0_PRID, hw::CP0_SEL_EBASE) & 0x3ff),
           reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<uint32_t>(frame->pc))),
           reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<uint32_t>(frame->ra))),
           static_cast<uint32_t>(frame->sr));
    platform_cpu_reset();
}

uint32_t kvqsme_verify_bootinfo_i2c_id(uint32_t id)
{
    return id;
}

void verify_boot_loader_version() {}

void platform_vm_param_fixup() {}

void platform_dumpsys_init() {}

void platform_dumpsys_fini(dumperinfo *) {}

int mips_dumper_init()
{
    return 0;
}

void kvqsme_wmem_init() {}

void global_wired_mem_sz_init()
{
    global_wired_mem_sz = 0;
}

void kvqsme_wmem_gwmem_init() {}

void kvqsme_gwmem_tlb_install(uint32_t, uint64_t, uint32_t) {}

uint32_t platform_get_btlb_mem_size()
{
    return 0;
}

int platform_get_btlb_num_procs()
{
    return 1;
}

// Opens this core's mailbox interrupt (IP3) and the IPI and timer lines, and, when the board
// named no big-TLB cores, lets every core keep the big-TLB entries.
void smp_platform_init()
{
    unsigned core = hw::mfc0(hw::CP0_PRID, hw::CP0_SEL_EBASE) & 0xff;
    hw::csr_write64(XKPHYS_UNCACHED | hw::ciu_mbox_clr(core), 0xffffffffu);
    hw::csr_write64(XKPHYS_UNCACHED | hw::ciu_int_en0(core * 2 + 1), hw::CIU_SUM0_MBOX);
    hw::mtc0(hw::CP0_STATUS, hw::mfc0(hw::CP0_STATUS) | 0x8800u | hw::SR_PX);
    if (btlb_cpumap == 0) {
        btlb_cpumap = 0xffffffffu;
    }
}

int scb_restart()
{
    return 0;
}

int kdrt_nmi()
{
    return 0;
}

} // namespace torva
