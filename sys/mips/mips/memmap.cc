// The physical memory map: the region lists, the memory size with its "hw.physmem" limit, the
// Octeon DRAM layout, the message buffer, the two routines that cut blocks out of phys_avail,
// the dump list, the reservations and their sysctl nodes, and the global wired memory.
#include "sys/mips/mips/memmap.h"

#include "hw/image.h"
#include "sys/mips/mips/machdep.h"
#include "sys/mips/mips/pmap.h"
#include "sys/mips/octeon/octeon_machdep.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/sys/kenv.h"
#include "sys/sys/malloc.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/smp.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"

namespace torva {

constinit uint64_t phys_avail[PHYS_AVAIL_ENTRIES] = {};
constinit uint64_t dump_avail[PHYS_AVAIL_ENTRIES] = {};
constinit uint64_t boot_mem_avail[PHYS_AVAIL_ENTRIES] = {};

constinit uint64_t memsize = 0;
constinit uint64_t sdram_addr_end = 0;
constinit uint32_t physmem = 0;
constinit uint32_t Maxmem = 0;

constinit uint64_t octeon_dram_first_256_end = 0x0fffffffull;
constinit uint64_t octeon_dram_second_256_start = 0x410000000ull;
constinit uint64_t octeon_dram_second_256_end = 0x41fffffffull;
constinit uint64_t octeon_dram_above_512_start = 0x20000000ull;
constinit uint64_t octeon_dram_above_512_end = 0x3ffffffffull;
constinit uint64_t octeon_dram_second_256_shift = 0x400000000ull;

constinit uint32_t kern_start = (hw::IMAGE_ENTRY_KVA & 0x1fffffffu) & ~0xfffu;
constinit uint32_t freemem_start = 0;
constinit uint32_t kern_end = 0;

constinit uint64_t mips_wired_tlb_physmem_start = 0;
constinit uint64_t mips_wired_tlb_physmem_end = 0;
constinit int need_relocate_physmem_hole = 0;

constinit uint64_t kld_map_p = 0;
constinit uint32_t kld_map_v = 0;
constinit uint32_t kld_map_size = 0;
constinit uint32_t object_cache_size = 0;
constinit uint64_t object_cache_paddr = 0;
constinit int platform_dumps_only_kernel_pages = 0;
constinit uint32_t btlb_wired_mem_sz = 0;
constinit int btlb_num_procs = 0;
constinit uint32_t global_wired_mem_sz = 0;
constinit uint64_t global_wired_mem_paddr = 0;
constinit uint32_t global_wired_mem_vaddr = 0x40000000;
constinit int need_wired_mem = 1;

namespace {

constexpr uint64_t MB = 1024 * 1024;
constexpr uint64_t SEGMENT_256MB = 256 * MB;
constexpr uint32_t KSEG0_BIT = 0x80000000u;
constexpr uint32_t KSEG_PHYS_MASK = 0x1fffffffu;
constexpr uint32_t MSGBUF_SIZE = 32 * 1024;
constexpr uint32_t KLD_MAP_SIZE = 512 * 1024;

// The kernel's link-time end: the symbol `end`.
constexpr uint32_t end = hw::IMAGE_END_KVA;

// A second set of object-cache figures that the sysctl nodes report; nothing fills them.
constinit uint32_t object_cache_report[3] = {};

uint64_t round_page64(uint64_t v)
{
    return (v + 4095) & ~uint64_t{4095};
}

// Regions of a list (pairs up to the first with end 0).
int regions(const uint64_t *list)
{
    int n = 0;
    while (n < PHYS_AVAIL_ENTRIES / 2 && list[2 * n + 1] != 0) {
        n++;
    }
    return n;
}

// Removes region r of a list of n regions, moving the later pairs (the terminator with them)
// down one pair.
void remove_region(uint64_t *list, int r, int n)
{
    for (int i = r; i < n; i++) {
        bool last = i + 1 >= PHYS_AVAIL_ENTRIES / 2;
        list[2 * i] = last ? 0 : list[2 * i + 2];
        list[2 * i + 1] = last ? 0 : list[2 * i + 3];
    }
}

// Opens a pair after region r of a list of n regions by moving the later pairs (the terminator
// with them) up one pair; the caller has checked that the list has room.
void open_after(uint64_t *list, int r, int n)
{
    for (int i = n; i > r; i--) {
        list[2 * i + 2] = list[2 * i];
        list[2 * i + 3] = list[2 * i + 1];
    }
}

// Splits region r into [start, a) and [b, end).
bool split_region(uint64_t *list, int r, uint64_t a, uint64_t b)
{
    int n = regions(list);
    if (n >= PHYS_AVAIL_MAX_REGIONS) {
        return false;
    }
    uint64_t region_end = list[2 * r + 1];
    open_after(list, r, n);
    list[2 * r + 1] = a;
    list[2 * r + 2] = b;
    list[2 * r + 3] = region_end;
    return true;
}

// Parses an unsigned 64-bit number in the base its text gives ("0x" hexadecimal, a leading 0
// octal, else decimal). Returns the position after the digits (s itself when none was read) and
// sets *overflow when the number does not fit.
const char *parse_u64(const char *s, uint64_t *value, bool *overflow)
{
    const char *p = s;
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    const char *digits = p;
    uint64_t v = 0;
    *overflow = false;
    for (;; p++) {
        unsigned d;
        char c = *p;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            break;
        }
        if (d >= base) {
            break;
        }
        if (v > (UINT64_MAX - d) / base) {
            *overflow = true;
        }
        v = v * base + d;
    }
    if (p == digits) {
        // "0x" without hexadecimal digits reads as the number 0 followed by "x".
        if (base == 16) {
            *value = 0;
            return s + 1;
        }
        return s;
    }
    *value = v;
    return p;
}

// The second reading of "hw.physmem": a size that may only lower memsize.
void physmem_from_env()
{
    char *env = getenv("hw.physmem");
    if (env == nullptr) {
        return;
    }
    uint64_t n = 0;
    bool overflow = false;
    const char *after = parse_u64(env, &n, &overflow);
    bool valid = after != env && !overflow && (n == 512 || n == 1024 || n == 2048);
    uint64_t scale = 1;
    if (valid) {
        switch (*after) {
        case '\0':
            break;
        case 'G':
        case 'g':
            scale = uint64_t{1} << 30;
            break;
        case 'M':
        case 'm':
            scale = uint64_t{1} << 20;
            break;
        case 'K':
        case 'k':
            scale = uint64_t{1} << 10;
            break;
        default:
            valid = false;
        }
        if (valid && *after != '\0' && after[1] != '\0') {
            valid = false;
        }
    }
    uint64_t bytes = n * scale;
    if (valid && (bytes == 0 || bytes / scale != n || bytes < (kern_end & KSEG_PHYS_MASK))) {
        valid = false;
    }
    if (!valid) {
        printf("Ignoring invalid hw.physmem size of '%.*s'\n", static_cast<int>(after - env), env);
    } else if (bytes < memsize) {
        memsize = bytes;
    }
    freeenv(env);
}

} // namespace

// ---- the memory map ---------------------------------------------------------------------------

void mips_phys_avail_init()
{
    if (kern_start < freemem_start) {
        panic("kernel load address too low, overlapping with memory reserved for FPC IPC\n");
    }
    int i = 0;
    if (freemem_start < kern_start) {
        // The 12 KB just below the kernel stay out of every list.
        phys_avail[i++] = freemem_start;
        phys_avail[i++] = kern_start - 0x3000;
    }
    uint32_t loader_end = static_cast<uint32_t>(bootinfo.bi_loader_end) | KSEG0_BIT;
    kern_end = static_cast<uint32_t>(round_page64(loader_end > end ? loader_end : end));
    uint64_t kern_end_pa = kern_end & KSEG_PHYS_MASK;
    phys_avail[i++] = kern_end_pa;

    memsize = bootinfo.bi_memsize_valid != 0
                  ? static_cast<uint64_t>(static_cast<uint32_t>(bootinfo.bi_memsize_kb)) * 1024
                  : 512 * MB;
    if (memsize > SEGMENT_256MB) {
        need_relocate_physmem_hole = 1;
        need_wired_tlb_page_pool = 1;
    }
    if (need_wired_tlb_page_pool) {
        // At least 16 MB of page-table pages from the kernel's end, within the low 512 MB.
        mips_wired_tlb_physmem_start = kern_end_pa;
        uint64_t pool_end = (kern_end_pa + 0x1ffffff) & ~uint64_t{0xffffff};
        if (pool_end > 2 * SEGMENT_256MB) {
            pool_end = 2 * SEGMENT_256MB;
        }
        mips_wired_tlb_physmem_end = pool_end;
        if (mips_wired_tlb_physmem_end < mips_wired_tlb_physmem_start) {
            panic("Error in Page table page physical address assignment\n");
        }
    }
    sdram_addr_end = memsize;

    physmem_from_env();

    memsize &= ~(SEGMENT_256MB - 1);
    if (cpu_class == 2 || cpu_class == 3) {
        octeon_dram_second_256_start = memsize;
        octeon_dram_second_256_end = memsize + 0x0fffffff;
        octeon_dram_above_512_end = memsize - 1;
        octeon_dram_second_256_shift = memsize - 1 - octeon_dram_first_256_end;
    }

    if (memsize <= SEGMENT_256MB) {
        phys_avail[i++] = memsize;
    } else {
        phys_avail[i++] = SEGMENT_256MB;
        if (memsize > 2 * SEGMENT_256MB) {
            phys_avail[i++] = octeon_dram_above_512_start;
            phys_avail[i++] = octeon_dram_above_512_start + memsize - 2 * SEGMENT_256MB;
            phys_avail[i++] = octeon_dram_second_256_start;
            phys_avail[i++] = octeon_dram_second_256_end + 1;
        } else {
            phys_avail[i++] = octeon_dram_second_256_start;
            phys_avail[i++] = octeon_dram_second_256_start + memsize - SEGMENT_256MB;
        }
    }
    while (i < PHYS_AVAIL_ENTRIES) {
        phys_avail[i++] = 0;
    }
    physmem = static_cast<uint32_t>((memsize + 4095) / 4096);
    Maxmem = physmem;
}

void mips_msgbuf_dump_init()
{
    uint32_t va = pmap_steal_memory(MSGBUF_SIZE);
    msgbufinit(kva_ptr(va), static_cast<int>(MSGBUF_SIZE));
    // Entry 0 is the DRAM base, so that a dump includes everything below the first free region.
    dump_avail[0] = 0;
    boot_mem_avail[0] = 0;
    for (int i = 1; i < PHYS_AVAIL_ENTRIES; i++) {
        dump_avail[i] = phys_avail[i];
        boot_mem_avail[i] = phys_avail[i];
    }
}

// ---- cutting memory out ---------------------------------------------------------------------

int steal_phy_memory_low(uint32_t size, uint64_t limit, int from_top, uint64_t *pa)
{
    int n = regions(phys_avail);
    for (int r = 0; r < n; r++) {
        uint64_t start = phys_avail[2 * r];
        uint64_t region_end = phys_avail[2 * r + 1];
        if (start >= limit) {
            return -1;
        }
        uint64_t e = region_end < limit ? region_end : limit;
        bool clipped = e != region_end;
        // Sizes are compared whole: a region 4 GB larger is not a small one.
        uint64_t usable = e - start;
        if (usable < size) {
            continue;
        }
        uint64_t block;
        if (usable == size) {
            block = start;
            if (clipped) {
                phys_avail[2 * r] += size;
            } else {
                remove_region(phys_avail, r, n);
            }
        } else if (from_top == 0) {
            block = start;
            phys_avail[2 * r] += size;
        } else {
            block = e - size;
            if (!clipped) {
                phys_avail[2 * r + 1] -= size;
            } else if (!split_region(phys_avail, r, block, e)) {
                return -1;
            }
        }
        *pa = block;
        return 0;
    }
    return -1;
}

uint64_t steal_phy_memory_high_aligned(uint32_t size, int end_aligned)
{
    uint64_t align = 0;
    if (size >= 16) {
        align = uint64_t{1} << (31 - __builtin_clz(size));
    }
    auto aligned = [align](uint64_t v) { return align == 0 || v % align == 0; };
    for (int r = regions(phys_avail) - 1; r >= 0; r--) {
        uint64_t start = phys_avail[2 * r];
        uint64_t region_end = phys_avail[2 * r + 1];
        if (region_end - start < size) {
            continue;
        }
        if (region_end - start == size) {
            uint64_t edge = end_aligned != 0 ? region_end : start;
            if (size != 0 && edge % size == 0) {
                remove_region(phys_avail, r, regions(phys_avail));
                return start;
            }
            continue;
        }
        uint64_t block;
        if (end_aligned == 0) {
            uint64_t candidate = region_end - size;
            if (aligned(candidate)) {
                phys_avail[2 * r + 1] = candidate;
                return candidate;
            }
            block = candidate & ~(align - 1);
            if (block < start) {
                continue;
            }
        } else {
            if (aligned(region_end)) {
                phys_avail[2 * r + 1] = region_end - size;
                return region_end - size;
            }
            uint64_t block_end = region_end & ~(align - 1);
            if (block_end < start + size) {
                continue;
            }
            block = block_end - size;
        }
        if (block == start) {
            phys_avail[2 * r] = start + size;
        } else if (!split_region(phys_avail, r, block, block + size)) {
            return 0;
        }
        return block;
    }
    return 0;
}

void adjust_dumpable_memory(uint64_t paddr, uint32_t size)
{
    auto pa32 = static_cast<uint32_t>(paddr);
    if (bootverbose) {
        printf("Resizing dump_avail, addr: %#x, sz: %u\n", pa32, size);
    }
    int n = regions(dump_avail);
    int r = 0;
    while (r < n && !(dump_avail[2 * r] <= paddr && paddr < dump_avail[2 * r + 1])) {
        r++;
    }
    if (r == n) {
        printf("Specified address (%#x:%u) does not belong to any dumpable region\n", pa32, size);
        return;
    }
    uint64_t start = dump_avail[2 * r];
    uint64_t region_end = dump_avail[2 * r + 1];
    auto range_size = static_cast<uint32_t>(region_end - start);
    if (region_end - start < size) {
        printf("Invalid request for adjusting dump_avail, range_size: %u, addr: %#x, sz: %u\n",
               range_size, pa32, size);
        return;
    }
    if (bootverbose) {
        printf("i: %d, dump_avail: {%#x, %#x} (%u), addr: %#x, size: %u\n", 2 * r,
               static_cast<uint32_t>(start), static_cast<uint32_t>(region_end), range_size, pa32,
               size);
    }
    if (paddr + size >= region_end) {
        dump_avail[2 * r + 1] = paddr;
    } else if (paddr == start) {
        dump_avail[2 * r] = paddr + size;
    } else {
        if (dump_avail[PHYS_AVAIL_ENTRIES - 2] != 0 || dump_avail[PHYS_AVAIL_ENTRIES - 1] != 0) {
            printf("No free entries left to split dump_avail\n");
            return;
        }
        if (2 * n + 3 >= PHYS_AVAIL_ENTRIES) {
            printf("internal error: bad index generated while shrinking dump_avail\n");
            return;
        }
        open_after(dump_avail, r, n);
        dump_avail[2 * r + 1] = paddr;
        dump_avail[2 * r + 2] = paddr + size;
        dump_avail[2 * r + 3] = region_end;
        n++;
    }
    for (int i = 0; i < n;) {
        if (dump_avail[2 * i] == dump_avail[2 * i + 1]) {
            remove_region(dump_avail, i, n);
            n--;
        } else {
            i++;
        }
    }
    if (bootverbose) {
        printf("Contents of dump_avail after resize request:\n");
        for (int i = 0; i < PHYS_AVAIL_ENTRIES; i++) {
            printf("dump_avail[%d]: %#x\n", i, static_cast<uint32_t>(dump_avail[i]));
        }
    }
}

// ---- reservations -----------------------------------------------------------------------------

void global_wired_mem_init()
{
    if (need_wired_mem) {
        kvqsme_wmem_gwmem_init();
    }
}

void install_global_wired_mem()
{
    kernel_pmap->pm_active = (1u << mp_ncpus) - 1;
    if (need_wired_mem) {
        kvqsme_gwmem_tlb_install(global_wired_mem_vaddr, global_wired_mem_paddr,
                                 global_wired_mem_sz);
    }
}

void mips_memory_reservations()
{
    if (object_cache_size != 0) {
        object_cache_paddr = steal_phy_memory_high_aligned(object_cache_size, 0);
        if (object_cache_paddr == 0) {
            printf("\nCould not allocate phys memory for object cache size 0x%jx\n",
                   static_cast<uint64_t>(object_cache_size));
            object_cache_size = 0;
        } else {
            tvq_re_info *re = tvq_get_re_info();
            if ((re != nullptr && (re->capabilities & (1u << 30)) != 0) ||
                platform_dumps_only_kernel_pages != 0) {
                adjust_dumpable_memory(object_cache_paddr, object_cache_size);
            }
        }
    }

    btlb_wired_mem_sz = platform_get_btlb_mem_size();
    btlb_num_procs = platform_get_btlb_num_procs();
    if (btlb_wired_mem_sz != 0 && btlb_num_procs != 0 && tftp_install == 0) {
        btlb_init();
    }

    kld_map_size = KLD_MAP_SIZE;
    if (steal_phy_memory_low(KLD_MAP_SIZE, SEGMENT_256MB, 1, &kld_map_p) == -1) {
        panic("Fail to allocate phys memory for kld\n");
    }
    kld_map_v = static_cast<uint32_t>(kld_map_p) | KSEG0_BIT;
    printf("kld_map_v: 0x%lx, kld_map_p: 0x%lx\n", kld_map_v, static_cast<uint32_t>(kld_map_p));

    kvqsme_wmem_init();
    global_wired_mem_init();

    // Reservations larger than memory leave nothing either.
    uint64_t total = static_cast<uint64_t>(physmem) * 4096;
    uint64_t reserved =
        static_cast<uint64_t>(object_cache_size) + btlb_wired_mem_sz + global_wired_mem_sz;
    if (reserved >= total || total - reserved <= SEGMENT_256MB) {
        panic("%s: Enough memory not available for kernel\n", "mips_init");
    }
}

// ---- sysctl nodes -----------------------------------------------------------------------------

namespace {

int sysctl_word(sysctl_req *req, uint32_t value)
{
    if (req->newptr != nullptr) {
        return EPERM;
    }
    return sysctl_out_word(req, value);
}

int sysctl_hw_mem_dataplane(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    return sysctl_word(req, btlb_wired_mem_sz + global_wired_mem_sz);
}

int sysctl_btlb_wired_p(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    return sysctl_word(req, static_cast<uint32_t>(btlb_get_mem_paddr()));
}

int sysctl_btlb_wired_p_pages(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    return sysctl_word(req, static_cast<uint32_t>(btlb_get_mem_paddr() / 4096));
}

int sysctl_btlb_wired_v(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    return sysctl_word(req, btlb_get_mem_vaddr());
}

int sysctl_btlb_wired_sz(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    return sysctl_word(req, btlb_get_mem_size());
}

int sysctl_gwired_p(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    return sysctl_word(req, static_cast<uint32_t>(global_wired_mem_paddr));
}

} // namespace

SYSCTL_PROC(_hw, OID_AUTO, mem_dataplane, CTLTYPE_UINT | CTLFLAG_RD, nullptr, 0,
            sysctl_hw_mem_dataplane, "IU", "");
SYSCTL_INT(_machdep, OID_AUTO, btlb_num_procs, CTLFLAG_RD, &btlb_num_procs, 0, "btlb num procs");
SYSCTL_ULONG(_machdep, OID_AUTO, btlb_wired_mem_sz, CTLFLAG_RD, &btlb_wired_mem_sz, 0,
             "btlb wired mem size");
SYSCTL_PROC(_machdep, OID_AUTO, btlb_wired_p, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
            sysctl_btlb_wired_p, "I", "");
SYSCTL_PROC(_machdep, OID_AUTO, btlb_wired_p_pages, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
            sysctl_btlb_wired_p_pages, "I", "");
SYSCTL_PROC(_machdep, OID_AUTO, btlb_wired_v, CTLTYPE_LONG | CTLFLAG_RD, nullptr, 0,
            sysctl_btlb_wired_v, "L", "");
SYSCTL_PROC(_machdep, OID_AUTO, btlb_wired_sz, CTLTYPE_LONG | CTLFLAG_RD, nullptr, 0,
            sysctl_btlb_wired_sz, "L", "");
SYSCTL_PROC(_machdep, OID_AUTO, gwired_p, CTLTYPE_ULONG | CTLFLAG_RD, nullptr, 0, sysctl_gwired_p,
            "LU", "");
SYSCTL_ULONG(_machdep, OID_AUTO, gwired_sz, CTLFLAG_RD, &global_wired_mem_sz, 0, "");
SYSCTL_ULONG(_machdep, OID_AUTO, gwired_v, CTLFLAG_RD, &global_wired_mem_vaddr, 0, "");
SYSCTL_ULONG(_machdep, OID_AUTO, object_cache_paddr, CTLFLAG_RD, &object_cache_report[0], 0, "");
SYSCTL_ULONG(_machdep, OID_AUTO, object_cache_size, CTLFLAG_RD, &object_cache_report[1], 0, "");
SYSCTL_ULONG(_machdep, OID_AUTO, object_cache_vaddr, CTLFLAG_RD, &object_cache_report[2], 0, "");

} // namespace torva
