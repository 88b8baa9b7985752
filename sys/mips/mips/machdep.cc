// Machine start-up: the boot loader's hand-over (loader metadata or the legacy arguments),
// processor identification and the platform table, the board's first start-up, the physical
// memory map, process 0 and the physical map; the exception-vector set-up the board calls; the
// first machine-dependent start-up record; and the entry code of every CPU.
#include "sys/mips/mips/machdep.h"

#include "hw/cp0.h"
#include "hw/user.h"
#include "hw/cpu.h"
#include "hw/fiber.h"
#include "sys/kern/init_main.h"
#include "sys/kern/subr_module.h"
#include "sys/kern/subr_param.h"
#include "sys/kern/version.h"
#include "sys/mips/mips/cpufunc.h"
#include "sys/mips/mips/exception.h"
#include "sys/mips/mips/memmap.h"
#include "sys/mips/mips/mp_machdep.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/pmap.h"
#include "sys/mips/mips/tlb.h"
#include "sys/mips/octeon/octeon_cache.h"
#include "sys/mips/octeon/octeon_machdep.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/sys/buf.h"
#include "sys/sys/config_intrhook.h"
#include "sys/sys/kdb.h"
#include "sys/sys/kenv.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_init.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"

namespace torva {

constinit uint32_t boothowto = RB_VERBOSE;
constinit boot_info bootinfo{};
constinit uint32_t bootinfo_pext[6] = {};
constinit uint32_t bootinfo_i2c_id_orig = 0;
constinit uint32_t bootinfo_i2c_id = 0;
constinit int tftp_install = 0;
constinit int oct_net_init = 0;
constinit int kvqsme_wdog_enable = 0;
constinit char kernelname[1024] = "/kernel";
constinit uint32_t bootdev = 0;
constinit uint32_t ksym_start = 0;
constinit uint32_t ksym_end = 0;
constinit char cpu_model[30] = {};
constinit uint64_t realmem = 0;
constinit uint32_t cpucfg = 0;
constinit uint32_t cpu_id = 0;
constinit int cputype = 0;
constinit platform_info platform = {};

// Nonzero until the clocks run.
constinit int cold = 1;

constinit pcpu __pcpu[MAXCPU] = {};
constinit uint32_t proc0kstack = 0;

constinit const cpuinit_entry cpuinit[ncpuinit] = {
    {platform_not_supported, "???"},
    {platform_not_configured, "SORNEL_MINT_PLTFM"},
    {platform_not_configured, "KETTREL_PLTFM"},
    {pltfm_init_velmora, "VELMORA_PLTFM"},
    {pltfm_init_tvkvqnle, "TVKVQNLE_PLTFM"},
    {pltfm_init_halvex, "HALVEX_PLTFM"},
    {pltfm_init_talvo17, "TALVO17_PLTFM"},
    {pltfm_init_xlp, "XLP_PLTFM"},
};

namespace {

constexpr uint32_t COMPANY_NETLOGIC = 0x0c;
constexpr uint32_t COMPANY_CAVIUM = 0x0d;
constexpr uint32_t PROC0_KSTACK_BYTES = 16 * 1024;
constexpr uint64_t MB = 1024 * 1024;
constexpr uint32_t SR_BEV = 0x400000;

// The boot stacks of the secondary CPUs 1 to 11.
alignas(16) constinit uint8_t pcpu_boot_stack[(MAXCPU - 1) * PCPU_BOOT_STACK_BYTES] = {};

constinit char halvex_model[40] = {};

uint32_t company_of(uint32_t prid)
{
    return (prid >> 16) & 0xff;
}

uint32_t id_of(uint32_t prid)
{
    return (prid >> 8) & 0xff;
}

uint32_t code_of(uint32_t prid)
{
    return company_of(prid) << 8 | id_of(prid);
}

// Boot-UART messages are formatted into a local buffer first.
void boot_uart(const char *text)
{
    octeon_uart_write_string(0, text);
}

template <class... A> void boot_uart_fmt(kfmt<std::type_identity_t<A>...> fmt, A... args)
{
    char buf[256];
    kfmt_detail::snprintf(buf, sizeof(buf), fmt.get(), args...);
    boot_uart(buf);
}

void copy_string(char *dst, const char *src, size_t size)
{
    size_t i = 0;
    for (; i + 1 < size && src[i] != '\0'; i++) {
        dst[i] = src[i];
    }
    dst[i] = '\0';
}

// A 32-bit item of the kernel's preloaded-file record, 0 when absent.
uint32_t md_word(uint8_t *kmdp, uint32_t type)
{
    uint8_t *p = preload_search_info(kmdp, type);
    if (p == nullptr) {
        return 0;
    }
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void set_i2c_id(uint32_t id)
{
    bootinfo_i2c_id_orig = id;
    bootinfo_i2c_id = kvqsme_verify_bootinfo_i2c_id(id);
}

// The static environment: strings ended by an empty one.
void take_static_env(uint32_t envp)
{
    if (envp == 0) {
        kern_envp = nullptr;
        return;
    }
    auto *area = static_cast<char *>(kva_ptr(envp));
    size_t len = 0;
    while (area[len] != '\0') {
        len += __builtin_strlen(area + len) + 1;
    }
    init_static_kenv(area, len + 1);
}

// The loader's metadata: boot flags, boot information, symbols and environment.
void getbootinfo_metadata(uint32_t metadata)
{
    preload_metadata = static_cast<uint8_t *>(kva_ptr(metadata));
    uint8_t *kmdp = preload_search_by_type("elf kernel");
    if (kmdp == nullptr) {
        boot_uart("getbootinfo: no loader metadataYou probably need to upgrade loader\n");
        panic("not going anywhere without bootinfo\n");
    }
    boothowto = md_word(kmdp, MODINFOMD_HOWTO);
    uint8_t *bi = preload_search_info(kmdp, MODINFOMD_BOOTINFO);
    if (bi == nullptr) {
        boot_uart("getbootinfo: no bootinfo. You probably need to upgrade loader\n");
        panic("not going anywhere without bootinfo\n");
    }
    __builtin_memcpy(&bootinfo, bi, BOOTINFO_BYTES);
    for (int i = 0; i < 6; i++) {
        bootinfo_pext[i] = bootinfo.bi_pext[i];
    }
    verify_boot_loader_version();
    set_i2c_id(bootinfo_pext[0]);
    tftp_install = (bootinfo_pext[1] & BOOTINFO_PEXT_TFTP_INSTALL) != 0;
    oct_net_init = (bootinfo_pext[1] & BOOTINFO_PEXT_NET_INIT) != 0;
    kvqsme_wdog_enable = (bootinfo_pext[1] & BOOTINFO_PEXT_WDOG_ENABLE) != 0;

    ksym_start = md_word(kmdp, MODINFO_METADATA | MODINFOMD_SSYM);
    ksym_end = md_word(kmdp, MODINFO_METADATA | MODINFOMD_ESYM);
    take_static_env(md_word(kmdp, MODINFOMD_ENVP));

    uint32_t physmem_env = 0;
    if (getenv_ulong("hw.physmem", &physmem_env) != 0) {
        uint64_t v = physmem_env;
        bool supported = false;
        for (uint64_t size : {512 * MB, 1024 * MB, 2048 * MB}) {
            supported |= v >= size && v < size + MB;
        }
        if (supported) {
            bootinfo.bi_memsize_kb = static_cast<uint32_t>(v >> 10);
        } else {
            boot_uart_fmt("Environment hw.physmem set to unsupported memory size %u. Ignored.\n",
                          physmem_env);
            boot_uart("Supported memory sizes: 512M, 1024M, 2048M\n");
        }
    }
    if (char *name = getenv("kernelname")) {
        copy_string(kernelname, name, sizeof(kernelname));
        freeenv(name);
    }
    if (char *nowired = getenv("no_wired_mem")) {
        boot_uart("Boot without wired-mem requested - turing off wired-mem allocations\n");
        need_wired_mem = 0;
        freeenv(nowired);
    }
}

int sysctl_hw_model(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    return sysctl_handle_string(oidp, cpu_model, 0, req);
}

} // namespace

SYSCTL_OPAQUE(_machdep, OID_AUTO, bootinfo, CTLFLAG_RD, &bootinfo, BOOTINFO_BYTES, "S,bootinfo",
              "");
SYSCTL_PROC(_hw, 2, model, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_hw_model, "A",
            "Machine model");

// ---- the hand-over ----------------------------------------------------------------------------

void mips_init(uint32_t magic, uint32_t arg, uint32_t memsize_bytes)
{
    // The zero-initialised data of a host image start out zero: nothing to clear.
    bootdev = 0;
    if (magic != BOOTINFO_MAGIC || arg == 0) {
        boot_uart("\ngetbootinfo: No bootinfo! No guarantee that system will work fine. You need "
                  "to upgrade loader\n");
        set_i2c_id(arg);
        bootinfo.bi_memsize_kb = memsize_bytes >> 10;
        bootinfo.bi_memsize_valid = 1;
        boot_uart_fmt("getbootinfo: memsize %uMB i2cid 0x%x\n", memsize_bytes >> 20,
                      bootinfo_i2c_id);
    } else {
        getbootinfo_metadata(arg);
    }

    get_cpu_id();
    init_param1();
    platform_vm_param_fixup();
    hardware_basic_init();

    copy_string(cpu_model, platform.cpu_model, sizeof(cpu_model));
    kdb_init();
    if ((boothowto & (RB_KDB | RB_GDB)) != 0) {
        kdb_enter("Boot flags requested debugger");
    }

    mips_phys_avail_init();
    mips_msgbuf_dump_init();

    global_wired_mem_sz_init();
    mips_proc0_init();
    mutex_init();
    pmap_bootstrap();
    init_param2(static_cast<int>(physmem));

    mips_memory_reservations();

    printf("Running in PARTITIONED TLB MODE\n");
    mips_dumper_init();
    dogreset(-1);
}

// ---- processor identification and the platform table ------------------------------------------

void get_cpu_id()
{
    cpu_id = hw::mfc0(hw::CP0_PRID);
    uint32_t company = company_of(cpu_id);
    uint32_t code = code_of(cpu_id);
    int type = 0;
    if (company == COMPANY_NETLOGIC) {
        switch (code) {
        case 0x0c94:
        case 0x0c90:
        case 0x0c95:
        case 0x0cd4:
        case 0x0cd5:
        case 0x0cd7:
        case 0x0cb5:
        case 0x0cb7:
        case 0x0c10:
        case 0x0c14:
            type = 7;
            break;
        default:
            if ((code & 0xfff0) == 0x0c20 || (code & 0xfff0) == 0x0c40 ||
                (code & 0xfff0) == 0x0c60) {
                type = 5;
            } else if ((code & 0xfff0) == 0x0c00) {
                type = 3;
            }
        }
        need_wired_tlb_page_pool = 1;
    } else if (company == COMPANY_CAVIUM) {
        type = 4;
        need_wired_tlb_page_pool = 0;
    }
    cputype = type;
    if (cputype >= ncpuinit) {
        platform_not_supported(cputype);
    }
    cpuinit[cputype].init(cputype);
}

void platform_not_supported(int type)
{
    printf("\n");
    printf("Nimbrel does not yet support system type %d (%s).\n", type,
           type >= 0 && type < ncpuinit ? cpuinit[type].name : "???");
    printf("\n");
    panic("platform not supported");
}

void platform_not_configured(int type)
{
    printf("\n");
    printf("Support for system type %d is not present in this kernel.\n", type);
    printf("Please build a kernel with \"options %s\" and reboot.\n", cpuinit[type].name);
    printf("\n");
    panic("platform not configured\n");
}

namespace {

struct model_code {
    uint32_t code;
    const char *model;
};

// Fills the platform record from a table of model codes for the expected company.
void fill_platform(const char *name, uint32_t company, uint32_t family, const model_code *codes,
                   size_t ncodes, const char *unknown)
{
    platform.name = name;
    platform.bus_name = "mainbus";
    if (company_of(cpu_id) != company) {
        platform.family = 0;
        platform.cpu_model = "Unknown";
        return;
    }
    platform.family = family;
    platform.cpu_model = unknown;
    uint32_t code = code_of(cpu_id);
    for (size_t i = 0; i < ncodes; i++) {
        if (codes[i].code == code) {
            platform.cpu_model = codes[i].model;
        }
    }
}

} // namespace

void pltfm_init_velmora(int)
{
    static constexpr model_code codes[] = {{0x0c09, "XLR 532"}, {0x0c0b, "XLR 732"}};
    fill_platform("MP-SERVICES-PIC", COMPANY_NETLOGIC, 3, codes, 2, "XLR Unknown");
}

void pltfm_init_xlp(int)
{
    static constexpr model_code codes[] = {
        {0x0c10, "XLP 832"}, {0x0c14, "XLP 816"}, {0x0c90, "XLP 432"}, {0x0c94, "XLP 416"},
        {0x0c95, "XLP 408"}, {0x0cd4, "XLP 316"}, {0x0cd5, "XLP 308"}, {0x0cd7, "XLP 304"},
        {0x0cb5, "XLP 208"}, {0x0cb7, "XLP 204"},
    };
    fill_platform("MP-SERVICES-PIC", COMPANY_NETLOGIC, 3, codes, 10, "XLP Unknown");
}

void pltfm_init_tvkvqnle(int)
{
    static constexpr model_code codes[] = {
        {0x0d01, "OCTEON 3020"}, {0x0d04, "OCTEON 56XX"}, {0x0d06, "OCTEON 5020"},
        {0x0d07, "OCTEON 52XX"}, {0x0d90, "OCTEON 63XX"}, {0x0d96, "OCTEON 70XX/71XX"},
    };
    fill_platform("TVKVQNLE-RE", COMPANY_CAVIUM, 4, codes, 6, "OCTEON Unknown");
}

void pltfm_init_talvo17(int)
{
    static constexpr model_code codes[] = {{0x0d04, "OCTEON 56XX"}};
    fill_platform("TALVO17-RE", COMPANY_CAVIUM, 4, codes, 1, "OCTEON Unknown");
}

void pltfm_init_halvex(int)
{
    uint32_t series = code_of(cpu_id) & 0xfff0;
    int n = series == 0x0c20   ? 200
            : series == 0x0c40 ? 400
            : series == 0x0c60 ? 600
                               : static_cast<int>(id_of(cpu_id));
    snprintf(halvex_model, sizeof(halvex_model), "%s %d series (HALVEX)", "XLS", n);
    platform.name = "XLS";
    platform.cpu_model = halvex_model;
    platform.bus_name = "mainbus";
    platform.family = 3;
}

// ---- exception vectors --------------------------------------------------------------------------

void mips_vector_init()
{
    uint32_t company = company_of(hw::mfc0(hw::CP0_PRID));
    if (company == COMPANY_CAVIUM) {
        cpucfg = Mips_ConfigCache();
        uint32_t cfg4 = hw::mfc0(hw::CP0_CONFIG, 4);
        if (bootverbose) {
            printf("%s[%d]: cfg4: 0x%08x\n", "mips_vector_init", __LINE__, cfg4);
        }
        uint32_t size = (cpucfg >> 25) & 0x3f;
        if (cpu_class == 2 || cpu_class == 3) {
            size |= (cfg4 & 0xff) << 6;
        }
        num_tlbentries = size + 1;
        R4K_SetWIRED(0);
        R4K_TLBFlush(num_tlbentries);
        R4K_SetWIRED(static_cast<unsigned>(vm_wired_tlbentries));
    } else if (company == COMPANY_NETLOGIC) {
        R4K_SetWIRED(0);
        R4K_TLBFlush(num_tlbentries);
        R4K_SetWIRED(static_cast<unsigned>(vm_wired_tlbentries));
    } else {
        num_tlbentries = 48;
    }
    // The exception stubs (TLB refill, general exception, cache error) are host code: the
    // processor enters the kernel through the general exception vector's routine and the
    // cache-error vector's.
    hw::set_exception_entry(MipsException);
    hw::set_user_exception_entry(MipsUserException);
    hw::set_cache_error_entry(MipsCache);
    Mips_SyncCache();
    set_intr_mask(0xff00);
    setsr(getsr() & ~SR_BEV);
}

// ---- process 0 ----------------------------------------------------------------------------------

void mips_proc0_init()
{
    proc0kstack = pmap_steal_memory(PROC0_KSTACK_BYTES);
    thread0.td_kstack = proc0kstack;
    thread0.td_kstack_pages = static_cast<int>(PROC0_KSTACK_BYTES / 4096);
    uint32_t pcb_va = (proc0kstack + PROC0_KSTACK_BYTES - static_cast<uint32_t>(sizeof(pcb))) & ~7u;
    thread0.td_pcb = static_cast<pcb *>(kva_ptr(pcb_va));
    thread0.td_frame = &thread0.td_pcb->pcb_regs;
    thread0.td_fiber = hw::fiber_self();
    pcpu_init(&__pcpu[0], 0, sizeof(pcpu));
    proc_linkup(&proc0, &proc0.p_ksegrp0, &thread0);
    thread0.td_oncpu = 0;
    uint32_t sr = disableintr();
    PCPU_SET(curthread, &thread0);
    PCPU_SET(curpcb, thread0.td_pcb);
    restoreintr(sr);
}

void cpu_pcpu_init(pcpu *pc, int cpuid, size_t)
{
    if (cpuid != 0) {
        pc->pc_boot_stack = pcpu_boot_stack + static_cast<size_t>(cpuid) * PCPU_BOOT_STACK_BYTES;
    }
    pc->pc_next_asid = 1;
    pc->pc_asid_generation = 1;
}

void mips_pcpu0_init() {}

// ---- the first machine-dependent start-up record ----------------------------------------------

void cpu_startup(void *)
{
    printf("%s", version);
    realmem = Maxmem;
    uint64_t real_bytes = realmem * 4096;
    printf("real memory  = %ju (%juK bytes)\n", real_bytes, real_bytes / 1024);
    if (bootverbose) {
        printf("Physical memory chunk(s):\n");
        for (int i = 0; phys_avail[i + 1] != 0; i += 2) {
            uint64_t size = phys_avail[i + 1] - phys_avail[i];
            printf("0x%llx - 0x%llx, %llu bytes (%llu pages)\n", phys_avail[i],
                   phys_avail[i + 1] - 1, size, size / 4096);
        }
    }
    static constinit kva_md_info kmi{};
    vm_ksubmap_init(&kmi);
    uint64_t avail = static_cast<uint64_t>(cnt.v_free_count) * 4096;
    printf("avail memory = %llu (%lluMB)\n", avail, avail / MB);
    kushmem_init();
    bufinit();
    vm_pager_bufferinit();
}

SYSINIT(cpu, SI_SUB_CPU, SI_ORDER_FIRST, cpu_startup, nullptr);

// ---- the entry code -----------------------------------------------------------------------------

void _locore(uint32_t a0, uint32_t a1, uint32_t a2)
{
    *hw::scratch_word(PCPU_SCRATCH_VA) = reinterpret_cast<uint64_t>(&__pcpu[0]);
    mips_init(a0, a1, a2);
    // Start-up runs on thread 0's fiber: its kernel stack is bookkeeping.
    mi_startup();
    panic("Startup failed!");
}

void _locore_secondary(int cpuid)
{
    *hw::scratch_word(PCPU_SCRATCH_VA) = reinterpret_cast<uint64_t>(&__pcpu[cpuid]);
    // Each CPU runs on its own fiber: its boot stack in the per-CPU record is bookkeeping that
    // it need not wait for.
    smp_init_secondary(cpuid);
    panic("smp_init_secondary returned");
}

} // namespace torva
