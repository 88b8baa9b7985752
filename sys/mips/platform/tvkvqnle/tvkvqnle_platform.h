// The board's services to the machine layer: the watchdog hook, reset, the inter-processor
// mailboxes, the mask of present cores and the routing-engine record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torva {

struct tod_record;
struct trapframe;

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

// Per-CPU multiprocessor set-up (cache errors, control registers, SMP interrupts).
void smp_platform_init();
// The cores that keep the big-TLB wired entries.
extern uint32_t btlb_cpumap;

// The CPU masks of the processor sets, one word per set, filled by the board's CPU map.
extern uint32_t mp_pset[12];

// The board's handler of the platform-receive IPI.
void platform_rx_intr();

// The real-time-clock hooks (each may be null): start the clock; read it (0 on success); set it.
extern void (*platform_rtc_start)();
extern int (*platform_rtc_get)(tod_record *rec);
extern void (*platform_rtc_set)(const tod_record *rec);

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

// The board's hook for an NMI that arrives through the general exception vector (Status.NMI set
// in the frame); this board's does nothing.
void mips_nmi_handler(trapframe *frame);
// The board's NMI reporter, which the second stage of the NMI calls through the low-memory word
// 0x80000A04 with the saved frame: reports the NMI and resets the board.
void octeon_nmi_handler(trapframe *frame);

// ---- start-up ----
// The first board start-up: Octeon set-up, cache errors, clock, console, board id; calls
// mips_vector_init and sets freemem_start, cpu_class and cpu_clock.
void hardware_basic_init();
// The board I2C id when it is a known model id, else the platform's default id.
uint32_t kvqsme_verify_bootinfo_i2c_id(uint32_t id);
// Compares the boot loader's versions with the minimum and warns on the boot UART.
void verify_boot_loader_version();
// VM parameter hook.
void platform_vm_param_fixup();
// Crash-dumper hook: 0.
int mips_dumper_init();
// Called before and after a crash dump; nothing to do on this board.
struct dumperinfo;
void platform_dumpsys_init();
void platform_dumpsys_fini(dumperinfo *di);
// The wired-memory profile: its selection, the global wired memory's size, reservation and
// mapping on the running CPU, and the big-TLB figures.
void kvqsme_wmem_init();
void global_wired_mem_sz_init();
void kvqsme_wmem_gwmem_init();
void kvqsme_gwmem_tlb_install(uint32_t va, uint64_t pa, uint32_t size);
uint32_t platform_get_btlb_mem_size();
int platform_get_btlb_num_procs();
// Finds which device the board booted from (after device configuration).
void tvhost_determine_currbootdev();
// The root source of the device the board booted from ("ufs:/dev/" with the device and the root
// partition's letter) in buf: non-zero when the board knows one, else 0 with buf unchanged.
int tvhost_set_rootdev_to_bootdev(char *buf, size_t size);

// The board's installed-memory figure in 512-byte units, 0 when the board gives none.
extern uint32_t platform_sysctl_hw_512bmem;

// The control-board restart and the forwarding-board NMI: nothing to do on this board; 0.
int scb_restart();
int kdrt_nmi();

} // namespace torva
