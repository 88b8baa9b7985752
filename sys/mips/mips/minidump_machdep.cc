// Minidumps: the message buffer, the kernel page tables, the pages they map and the kernel's own
// memory, framed by two kernel dump headers.
#include <atomic>

#include "sys/mips/mips/dump_machdep.h"
#include "sys/mips/mips/memmap.h"
#include "sys/mips/mips/pmap.h"
#include "sys/mips/mips/tlb.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/sys/cons.h"
#include "sys/sys/edge.h"
#include "sys/sys/errno.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/platform_prop.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"

namespace torva {

namespace {

constexpr uint32_t PAGE = 4096;
constexpr uint64_t MB = 1u << 20;
constexpr uint64_t PROGRESS_STEP = 4 * MB; // a progress figure every 4 MB
constexpr uint64_t POLL_STEP = 256 * 1024; // the console is polled every 256 KB
// The medium keeps room for the two headers and 64 KB beyond the dump.
constexpr uint64_t MINIDUMP_SLACK = 0x10400;
constexpr uint32_t KERNBASE = 0xc0000000;
constexpr uint32_t KERNEL_SEG_FIRST = KERNBASE >> SEGSHIFT; // 0x300

// The page after the kernel dump header: the minidump header, the rest zero.
struct minidumphdr {
    char magic[24];
    be32 version;
    be32 reserved;
    be32 msgbufsize;
    be32 bitmapsize;
    be32 ptesize;
    be32 kernbase;
    be32 kernstart;
    be32 kernend;
};
EDGE_RECORD(minidumphdr, 56);
EDGE_OFFSET(minidumphdr, version, 24);
EDGE_OFFSET(minidumphdr, msgbufsize, 32);
EDGE_OFFSET(minidumphdr, ptesize, 40);
EDGE_OFFSET(minidumphdr, kernend, 52);

constexpr char MINIDUMP_MAGIC[] = "minidump TORVA/mips";
constexpr uint32_t MINIDUMP_VERSION = 1;

// Write state of the minidump.
constinit uint64_t dumplo = 0;
constinit uint64_t progress = 0;
constinit uint64_t counter = 0;
constinit kerneldumpheader kdh = {};
alignas(8) constinit uint8_t fakept[PAGE] = {};
// A page-table page in the target's byte order, as it is written.
alignas(8) constinit uint8_t ptpage[PAGE] = {};
// The header page.
alignas(8) constinit uint8_t hdrpage[PAGE] = {};

bool is_dumpable(uint64_t pa)
{
    for (int i = 0; i + 1 < PHYS_AVAIL_ENTRIES; i += 2) {
        if (dump_avail[i] == 0 && dump_avail[i + 1] == 0) {
            break;
        }
        if (pa >= dump_avail[i] && pa < dump_avail[i + 1]) {
            return true;
        }
    }
    return false;
}

// The bitmap's 32-bit word of a frame and the bit in it; the words are kept in the target's
// byte order, as the dump carries them.
uint32_t *dump_word(uint64_t pfn)
{
    return reinterpret_cast<uint32_t *>(vm_page_dump) + (pfn >> 5);
}

// Frames beyond the bitmap (memory past the last segment it was sized for) have no bit.
bool in_bitmap(uint64_t pfn)
{
    return vm_page_dump != nullptr && pfn < static_cast<uint64_t>(vm_page_dump_size) * 8;
}

bool is_dumped(uint64_t pa)
{
    uint64_t pfn = pa >> 12;
    if (!in_bitmap(pfn)) {
        return false;
    }
    uint32_t bit = be32::to_raw(1u << (pfn & 31));
    return (std::atomic_ref<uint32_t>(*dump_word(pfn)).load(std::memory_order_relaxed) & bit) != 0;
}

uint32_t *kernel_pt(uint32_t seg)
{
    return kernel_segmap != nullptr ? kernel_segmap[seg] : nullptr;
}

// The number of kernel segments the page tables cover, from KERNBASE up to kernel_vm_end.
uint32_t kernel_segments()
{
    return static_cast<uint32_t>(kernel_vm_end - KERNBASE) >> SEGSHIFT;
}

int write_header(dumperinfo *di)
{
    int error = di->dumper(di->priv, &kdh, 0, dumplo, sizeof(kdh));
    if (error == 0) {
        dumplo += sizeof(kdh);
    }
    return error;
}

} // namespace

void dump_add_page(uint64_t pa)
{
    uint64_t pfn = pa >> 12;
    if (!in_bitmap(pfn)) {
        return;
    }
    std::atomic_ref<uint32_t>(*dump_word(pfn))
        .fetch_or(be32::to_raw(1u << (pfn & 31)), std::memory_order_relaxed);
}

int blk_write(dumperinfo *di, const void *data, uint64_t length)
{
    if (length == 0 || length % PAGE != 0 || data == nullptr) {
        printf("size: %zd, ptr: %p\n", static_cast<size_t>(length), data);
        return EINVAL;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    for (uint64_t off = 0; off < length; off += PAGE) {
        counter += PAGE;
        progress -= PAGE;
        if (counter >= PROGRESS_STEP) {
            printf(" %llu", progress / MB);
            counter %= PROGRESS_STEP;
        }
        int error = di->dumper(di->priv, const_cast<uint8_t *>(p + off), 0, dumplo, PAGE);
        if (error != 0) {
            return error;
        }
        dumplo += PAGE;
        if (counter % POLL_STEP == 0) {
            int c = cncheckc();
            if (c == 3) {
                return ECANCELED;
            }
            if (c != -1) {
                printf(" (CTRL-C to abort, %llu MB remaining) ", progress / MB);
            }
        }
        dump_watchdog();
    }
    return 0;
}

void minidumpsys(dumperinfo *di, int live)
{
    // The pages the kernel page tables map, once each.
    __builtin_memset(vm_page_dump, 0, vm_page_dump_size);
    uint64_t data_bytes = 0;
    uint32_t nsegs = kernel_segments();
    for (uint32_t i = 0; i < nsegs; i++) {
        uint32_t *pt = kernel_pt(KERNEL_SEG_FIRST + i);
        if (pt == nullptr) {
            continue;
        }
        for (uint32_t j = 0; j < NPTEPG; j++) {
            uint32_t pte = pt[j];
            if ((pte & (PTE_V | PTE_G)) != (PTE_V | PTE_G)) {
                continue;
            }
            uint64_t pa = pte_to_pa(pte);
            if (is_dumpable(pa) && in_bitmap(pa >> 12) && !is_dumped(pa)) {
                dump_add_page(pa);
                data_bytes += PAGE;
            }
        }
    }

    uint32_t msgbuf_size = msgbufp != nullptr ? static_cast<uint32_t>(msgbufp->msg_size) : 0;
    uint32_t ptesize = ((kernel_vm_end + 0x40000000u) >> 12) * 4;
    uint32_t kstart = freemem_start | 0x80000000u;
    uint32_t kend = static_cast<uint32_t>(round_page(kern_end));
    if (freemem_start >= kern_start) {
        kend += static_cast<uint32_t>(round_page(msgbuf_size)) + 16 * 1024;
    }
    uint64_t kregion = kend > kstart ? kend - kstart : 0;
    uint64_t dumpsize = PAGE + round_page(msgbuf_size) + round_page(vm_page_dump_size) +
                        round_page(ptesize) + round_page(kregion) + data_bytes;

    if (live != 0) {
        di->mediasize = dumpsize + MINIDUMP_SLACK;
        log(LOG_DEBUG, "Livedump size: %jd MB\n", static_cast<int64_t>(di->mediasize / MB));
        dumplo = 0;
    } else {
        if (di->mediasize < dumpsize + MINIDUMP_SLACK) {
            printf("\nDump failed. Partition too small.\n");
            return;
        }
        printf("Dumping %u MB:", static_cast<uint32_t>(dumpsize / MB));
        dumplo = di->mediaoffset + di->mediasize - dumpsize - 1024;
    }

    progress = dumpsize;
    counter = 0;
    __builtin_memset(hdrpage, 0, sizeof(hdrpage));
    auto *mdhdr = reinterpret_cast<minidumphdr *>(hdrpage);
    __builtin_memcpy(mdhdr->magic, MINIDUMP_MAGIC, sizeof(MINIDUMP_MAGIC));
    mdhdr->version = MINIDUMP_VERSION;
    mdhdr->msgbufsize = msgbuf_size;
    mdhdr->bitmapsize = vm_page_dump_size;
    mdhdr->ptesize = ptesize;
    mdhdr->kernbase = KERNBASE;
    mdhdr->kernstart = kstart;
    mdhdr->kernend = kend;
    mkdumpheader(&kdh, 1, dumpsize, di->blocksize, "Nimbrel Kernel Dump", live);

    int error = write_header(di);
    if (error == 0) {
        error = blk_write(di, hdrpage, PAGE);
    }
    if (error == 0 && msgbuf_size != 0) {
        error = blk_write(di, kva_ptr(msgbufp->msg_ptr), round_page(msgbuf_size));
    }
    if (error == 0 && vm_page_dump_size != 0) {
        error = blk_write(di, vm_page_dump, round_page(vm_page_dump_size));
    }
    for (uint32_t i = 0; error == 0 && i < nsegs; i++) {
        uint32_t *pt = kernel_pt(KERNEL_SEG_FIRST + i);
        if (pt == nullptr) {
            error = blk_write(di, fakept, PAGE);
            continue;
        }
        auto *out = reinterpret_cast<be32 *>(ptpage);
        for (uint32_t j = 0; j < NPTEPG; j++) {
            out[j] = pt[j];
        }
        error = blk_write(di, ptpage, PAGE);
    }
    uint64_t npfn = static_cast<uint64_t>(vm_page_dump_size) * 8;
    for (uint64_t pfn = 0; error == 0 && pfn < npfn; pfn++) {
        if (!is_dumped(pfn << 12)) {
            continue;
        }
        uint32_t va = pmap_kenter_temporary(pfn << 12, 0);
        error = blk_write(di, kva_ptr(va), PAGE);
    }
    for (uint64_t off = 0; error == 0 && off < round_page(kregion); off += PAGE) {
        error = blk_write(di, kva_ptr(kstart + static_cast<uint32_t>(off)), PAGE);
    }
    if (error == 0) {
        error = write_header(di);
    }
    if (error == 0) {
        error = di->dumper(di->priv, nullptr, 0, 0, 0);
    }
    platform_dumpsys_fini(di);
    if (error != 0) {
        dump_report_error(error, "\n** Dump failed (rc = %d) **\n");
        return;
    }
    printf("\nDump complete\n");
}

} // namespace torva
