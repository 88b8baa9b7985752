// Full crash dumps: an ELF core of the dumpable physical memory, one load segment per chunk of
// dump_avail, written at the end of the dump medium (or from its start for a live dump, whose
// medium this code sizes). The partial-dump limit cuts the core down to the first megabytes.
#include "sys/mips/mips/dump_machdep.h"

#include <atomic>

#include "hw/cpu.h"
#include "sys/mips/mips/cpufunc.h"
#include "sys/mips/mips/memmap.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/sys/edge.h"
#include "sys/sys/elf32.h"
#include "sys/sys/errno.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/platform_prop.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace torva {

constinit int dominidump = 0;
constinit uint64_t partial_dump_size = 0;
constinit uint64_t physmem_size = 0;
constinit int live_dump_in_progress = 0;

namespace {

constexpr uint32_t PAGE = 4096;
constexpr uint32_t SECTOR = 512;
// Room the medium keeps beyond the dump.
constexpr uint64_t DUMP_SLACK = 0x10000;

constinit md_pa dump_map[DUMP_MAP_CHUNKS] = {};

// Write state of the full dump.
constinit uint64_t dumplo = 0;
constinit uint64_t fileofs = 0;
constinit uint8_t buffer[SECTOR] = {};
constinit uint32_t fragsz = 0;

// What is left of the partial limit during a dump: bytes for the sizing walk, pages for the
// program headers and for the data.
constinit uint64_t partial_data_left = 0;
constinit uint64_t partial_hdr_pages = 0;
constinit uint64_t partial_data_pages = 0;

void partial_counters_reset()
{
    partial_data_left = partial_dump_size;
    partial_hdr_pages = partial_dump_size >> 12;
    partial_data_pages = partial_dump_size >> 12;
}

uint64_t round_up(uint64_t v, uint64_t to)
{
    return (v + to - 1) / to * to;
}

int cb_size(md_pa *mdp, int seq, void *arg)
{
    auto *sz = static_cast<uint64_t *>(arg);
    if (partial_dump_size == 0) {
        *sz += mdp->md_size;
        return 0;
    }
    uint64_t take = mdp->md_size < partial_data_left ? mdp->md_size : partial_data_left;
    *sz += take;
    partial_data_left -= take;
    // The walk ends with this chunk once the limit is used up: the walk's result is then the
    // number of chunks up to this one.
    return partial_data_left == 0 ? -(seq + 1) : 0;
}

int cb_dumphdr(md_pa *mdp, int, void *arg)
{
    auto *di = static_cast<dumperinfo *>(arg);
    uint64_t size = mdp->md_size;
    if (partial_dump_size != 0) {
        if (partial_hdr_pages == 0) {
            return 0;
        }
        uint64_t pages = size >> 12;
        if (pages > partial_hdr_pages) {
            pages = partial_hdr_pages;
        }
        size = pages << 12;
        partial_hdr_pages -= pages;
    }
    Elf32_Phdr phdr{};
    phdr.p_type = PT_LOAD;
    phdr.p_offset = static_cast<uint32_t>(fileofs);
    phdr.p_vaddr = static_cast<uint32_t>(mdp->md_start);
    phdr.p_paddr = static_cast<uint32_t>(mdp->md_start);
    phdr.p_filesz = static_cast<uint32_t>(size);
    phdr.p_memsz = static_cast<uint32_t>(size);
    phdr.p_flags = PF_R;
    phdr.p_align = PAGE;
    int error = buf_write(di, &phdr, sizeof(phdr));
    fileofs += size;
    return error;
}

int cb_dumpdata(md_pa *mdp, int seq, void *arg)
{
    auto *di = static_cast<dumperinfo *>(arg);
    int64_t pgs = static_cast<int64_t>(mdp->md_size >> 12);
    if (partial_dump_size != 0) {
        if (partial_data_pages == 0) {
            printf("  chunk %d: not dumped.\n", seq);
            return 0;
        }
        if (static_cast<uint64_t>(pgs) > partial_data_pages) {
            pgs = static_cast<int64_t>(partial_data_pages);
        }
        partial_data_pages -= static_cast<uint64_t>(pgs);
    }
    printf("  chunk %d: %lldMB (%lld pages)", seq, (pgs + 255) >> 8, pgs);
    uint64_t pa = mdp->md_start;
    int error = 0;
    for (int64_t i = 0; i < pgs; i++) {
        error = di->dumper(di->priv, nullptr, pa, dumplo, PAGE);
        if (error != 0) {
            break;
        }
        dumplo += PAGE;
        pa += PAGE;
        int64_t done = i + 1;
        if (done % 4096 == 0) { // every 16 MB
            printf(" %lld", (pgs - done) >> 8);
        }
        dump_watchdog();
    }
    printf(" ... %s\n", error != 0 ? "fail" : "ok");
    return error;
}

int partial_dump_size_sysctl_handler(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    int32_t megabytes = static_cast<int32_t>(partial_dump_size >> 20);
    int error = sysctl_handle_long(oidp, &megabytes, 0, req);
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    return partial_dump_size_func(megabytes);
}

} // namespace

void dump_watchdog()
{
    if (tvpf != nullptr && tvpf->callbacks != nullptr && tvpf->callbacks->dump_watchdog != 0) {
        dogreset(-1);
    }
}

void dump_report_error(int error, kfmt<int> failed_fmt)
{
    if (error < 0) {
        error = -error;
    }
    if (error == ECANCELED) {
        printf("\nDump aborted\n");
    } else if (error == ENOSPC) {
        printf("\nDump failed. Partition too small.\n");
    } else {
        printf(failed_fmt, error);
    }
}

int set_minidump(int flag)
{
    dominidump = flag != 0 ? 1 : 0;
    return 1;
}

void md_pa_init()
{
    // Rebuilt at every call, so that it always follows dump_avail.
    for (md_pa &m : dump_map) {
        m = md_pa{};
    }
    for (int i = 0, n = 0; n < DUMP_MAP_CHUNKS && i + 1 < PHYS_AVAIL_ENTRIES; i += 2, n++) {
        if (dump_avail[i] == 0 && dump_avail[i + 1] == 0) {
            break;
        }
        dump_map[n].md_start = dump_avail[i];
        dump_map[n].md_size = dump_avail[i + 1] - dump_avail[i];
    }
}

md_pa *md_pa_first()
{
    return &dump_map[0];
}

int foreach_chunk(chunk_cb cb, void *arg)
{
    int seq = 0;
    for (md_pa &m : dump_map) {
        if (m.md_size == 0) {
            break;
        }
        int error = cb(&m, seq, arg);
        if (error != 0) {
            return -error;
        }
        seq++;
    }
    return seq;
}

int partial_dump_size_func(int64_t megabytes)
{
    uint32_t s = disableintr();
    thread *td = curthread;
    restoreintr(s);
    uint64_t old = partial_dump_size;
    partial_dump_size = 0;
    md_pa_init();
    uint64_t total = 0;
    foreach_chunk(cb_size, &total);
    physmem_size = total;
    if (megabytes < 0 || static_cast<uint64_t>(megabytes) << 20 > physmem_size) {
        tprintf(td != nullptr ? td->td_proc : nullptr, LOG_INFO,
                "Invalid value for partial dump size, (valid range: 0 - %lld MB)\n",
                static_cast<int64_t>(physmem_size >> 20));
        partial_dump_size = old;
        return EINVAL;
    }
    partial_dump_size = static_cast<uint64_t>(megabytes) << 20;
    partial_counters_reset();
    return 0;
}

int buf_write(dumperinfo *di, const void *data, uint32_t length)
{
    const auto *p = static_cast<const uint8_t *>(data);
    while (length > 0) {
        uint32_t len = SECTOR - fragsz;
        if (len > length) {
            len = length;
        }
        __builtin_memcpy(buffer + fragsz, p, len);
        fragsz += len;
        p += len;
        length -= len;
        if (fragsz == SECTOR) {
            int error = di->dumper(di->priv, buffer, 0, dumplo, SECTOR);
            if (error != 0) {
                return error;
            }
            dumplo += SECTOR;
            fragsz = 0;
        }
    }
    return 0;
}

void dumpsys(dumperinfo *di, int live)
{
    platform_dumpsys_init();
    if (dominidump != 0) {
        uint32_t s = live == 0 ? disableintr() : 0;
        minidumpsys(di, live);
        if (live == 0) {
            restoreintr(s);
        }
        return;
    }

    Elf32_Ehdr ehdr{};
    ehdr.e_ident[0] = 0x7f;
    ehdr.e_ident[1] = 'E';
    ehdr.e_ident[2] = 'L';
    ehdr.e_ident[3] = 'F';
    ehdr.e_ident[EI_CLASS] = ELFCLASS32;
    ehdr.e_ident[EI_DATA] = ELFDATA2MSB;
    ehdr.e_ident[EI_VERSION] = EV_CURRENT;
    ehdr.e_ident[EI_OSABI] = 0xff; // standalone
    ehdr.e_type = ET_CORE;
    ehdr.e_machine = EM_MIPS;
    ehdr.e_phoff = sizeof(Elf32_Ehdr);
    ehdr.e_ehsize = sizeof(Elf32_Ehdr);
    ehdr.e_phentsize = sizeof(Elf32_Phdr);
    ehdr.e_shentsize = 40;

    md_pa_init();
    // Every dump starts from the whole partial limit.
    partial_counters_reset();
    fragsz = 0;
    uint64_t dumpsize = 0;
    int nchunks = foreach_chunk(cb_size, &dumpsize);
    ehdr.e_phnum = static_cast<uint16_t>(nchunks);
    fileofs = round_up(sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr) * static_cast<uint64_t>(nchunks),
                       SECTOR);
    dumpsize += fileofs;

    if (live == 0) {
        dumplo = di->mediaoffset + di->mediasize - dumpsize;
    } else {
        di->mediasize = dumpsize + DUMP_SLACK;
        log(LOG_DEBUG, "%s: live dump file size = %lld \n", "dumpsys",
            static_cast<int64_t>(di->mediasize >> 20));
        dumplo = 0;
        live_dump_in_progress = 1;
    }
    if (di->mediasize < dumpsize + DUMP_SLACK) {
        printf("\nDump failed. Partition too small.\n");
        return;
    }
    if (physmem_size == 0) {
        physmem_size = dumpsize;
    }
    printf("Physical Memory size: %llu MB\n", physmem_size >> 20);
    printf("Dumping %llu MB (%d chunks)\n", dumpsize >> 20, nchunks);

    int error = buf_write(di, &ehdr, sizeof(ehdr));
    if (error == 0) {
        int r = foreach_chunk(cb_dumphdr, di);
        error = r < 0 ? r : 0;
    }
    if (error == 0 && fragsz > 0) {
        __builtin_memset(buffer + fragsz, 0, SECTOR - fragsz);
        error = di->dumper(di->priv, buffer, 0, dumplo, SECTOR);
        dumplo += SECTOR;
        fragsz = 0;
    }
    if (error == 0) {
        int r = foreach_chunk(cb_dumpdata, di);
        error = r < 0 ? r : 0;
    }
    if (error == 0) {
        error = di->dumper(di->priv, nullptr, 0, 0, 0);
    }
    if (error != 0) {
        dump_report_error(error, "\n** DUMP FAILED (ERROR %d) **\n");
        platform_dumpsys_fini(di);
        live_dump_in_progress = 0;
        return;
    }
    printf("\nDump complete\n");
    platform_dumpsys_fini(di);
    live_dump_in_progress = 0;
}

void mark_shutdown() {}

void barrier_init(barrier_t *b)
{
    b->sense = 0;
    b->count = 0;
    b->spare = 0;
}

void barrier(barrier_t *b, uint32_t n)
{
    std::atomic_ref<uint32_t> sense(b->sense);
    std::atomic_ref<uint32_t> count(b->count);
    uint32_t mine = sense.load(std::memory_order_acquire) ^ 1;
    if (count.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
        count.store(0, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        sense.store(mine, std::memory_order_release);
        return;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    while (sense.load(std::memory_order_acquire) != mine) {
        hw::spin_wait();
    }
}

SYSCTL_INT(_machdep, OID_AUTO, do_minidump, CTLFLAG_RW, &dominidump, 0,
           "Perform selective (mini) dump on kernel panic");
SYSCTL_PROC(_kern, OID_AUTO, partial_dump_size_mb, CTLTYPE_LONG | CTLFLAG_RW, nullptr, 0,
            partial_dump_size_sysctl_handler, "L",
            "Set the size of memory in MB to be dumped during partial dump");

} // namespace torva
