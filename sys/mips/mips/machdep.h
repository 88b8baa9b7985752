// Machine start-up: the boot loader's hand-over, processor identification and the platform
// table, the exception vectors, process 0 and the first machine-dependent start-up record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/sys/edge.h"

namespace torva {

struct pcpu;

// The boot loader's first argument when it hands over its metadata.
inline constexpr uint32_t BOOTINFO_MAGIC = 0xfeedb008;

// Items of the kernel's preloaded-file record.
inline constexpr uint32_t MODINFOMD_ENVP = 0x9001;     // the static environment (address)
inline constexpr uint32_t MODINFOMD_HOWTO = 0x9002;    // the boot flags
inline constexpr uint32_t MODINFOMD_BOOTINFO = 0x9004; // the boot-information record

// Boot flags.
inline constexpr uint32_t RB_KDB = 0x40;
inline constexpr uint32_t RB_VERBOSE = 0x800;
inline constexpr uint32_t RB_GDB = 0x8000;

// The boot-information record, copied whole from the loader.
inline constexpr size_t BOOTINFO_BYTES = 108;
struct boot_info {
    uint8_t bi_opaque0[52];
    uint8_t bi_memsize_valid; // 0: take the memory size as 512 MB
    uint8_t bi_opaque1[3];
    be32 bi_memsize_kb;
    uint8_t bi_opaque2[12];
    be32 bi_loader_end; // physical end of what the loader placed after the kernel
    uint8_t bi_opaque3[8];
    be32 bi_pext[6]; // the extension
};
EDGE_RECORD(boot_info, BOOTINFO_BYTES);
EDGE_OFFSET(boot_info, bi_memsize_valid, 52);
EDGE_OFFSET(boot_info, bi_memsize_kb, 56);
EDGE_OFFSET(boot_info, bi_loader_end, 72);
EDGE_OFFSET(boot_info, bi_pext, 84);

// Bits of the extension's flag word.
inline constexpr uint32_t BOOTINFO_PEXT_TFTP_INSTALL = 0x1;
inline constexpr uint32_t BOOTINFO_PEXT_NET_INIT = 0x2;
inline constexpr uint32_t BOOTINFO_PEXT_WDOG_ENABLE = 0x4;

extern uint32_t boothowto;
extern boot_info bootinfo;
extern uint32_t bootinfo_pext[6];
extern uint32_t bootinfo_i2c_id_orig;
extern uint32_t bootinfo_i2c_id;
extern int tftp_install;
extern int oct_net_init;
extern int kvqsme_wdog_enable;
extern char kernelname[1024];
extern uint32_t bootdev;
extern uint32_t ksym_start;
extern uint32_t ksym_end;
extern char cpu_model[30];
extern uint64_t realmem;
extern uint32_t cpucfg;
// Thread 0's kernel stack.
extern uint32_t proc0kstack;

// Processor identification and the platform table.
extern uint32_t cpu_id;
extern int cputype;
inline constexpr int ncpuinit = 8;
struct cpuinit_entry {
    void (*init)(int type);
    const char *name;
};
extern const cpuinit_entry cpuinit[ncpuinit];

// The platform record: names, processor model and family (3 NetLogic XL, 4 Cavium Octeon, 0 not
// the processor the routine expects).
struct platform_info {
    const char *name;
    const char *cpu_model;
    const char *bus_name;
    uint32_t family;
};
extern platform_info platform;

// Per-CPU records: entry n is CPU n's; each secondary CPU has a 16 KB boot stack.
inline constexpr uint32_t PCPU_BOOT_STACK_BYTES = 16 * 1024;

// The first routine of the kernel, on the boot CPU: the loader's three arguments.
void mips_init(uint32_t magic, uint32_t arg, uint32_t memsize_bytes);
void get_cpu_id();
[[noreturn]] void platform_not_supported(int type);
[[noreturn]] void platform_not_configured(int type);
void pltfm_init_velmora(int type);
void pltfm_init_tvkvqnle(int type);
void pltfm_init_halvex(int type);
void pltfm_init_talvo17(int type);
void pltfm_init_xlp(int type);
// The exception vectors, the TLB size and the interrupt mask; called by the board start-up.
void mips_vector_init();
void mips_proc0_init();
// Start-up record (CPU phase, first): banners, memory figures, the kernel submaps.
void cpu_startup(void *dummy);
void cpu_pcpu_init(pcpu *pc, int cpuid, size_t size);
void mips_pcpu0_init();

// The entry code: the boot CPU runs start-up; every other CPU finds its per-CPU record and
// enters multiprocessor start.
[[noreturn]] void _locore(uint32_t a0, uint32_t a1, uint32_t a2);
[[noreturn]] void _locore_secondary(int cpuid);

} // namespace torva
