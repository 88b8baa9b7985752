// The kernel submaps: the start-up tables, then the clean submap (holding the buffer and pager
// submaps), the exec submap and the pipe submap, all carved out of the kernel map.
#include "sys/vm/vm_init.h"

#include "hw/memory.h"
#include "sys/kern/subr_param.h"
#include "sys/mips/mips/memmap.h"
#include "sys/sys/buf.h"
#include "sys/sys/callout.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"

namespace torva {

namespace {

// The start-up tables' end for tables laid out at mem.
uintptr_t startup_tables(uintptr_t mem)
{
    uint32_t map_pages = (vm_map_max(kernel_map) - vm_map_min(kernel_map)) / PAGE_SIZE;
    uintptr_t end = kern_timeout_callwheel_alloc(mem);
    return kern_vfs_bio_buffer_alloc(end, physmem < map_pages ? physmem : map_pages);
}

} // namespace

void vm_ksubmap_init(kva_md_info *kmi)
{
    // Size the tables, then lay them out at their place; the second pass must agree.
    uintptr_t size = startup_tables(0);
    uint32_t base = kmem_alloc(kernel_map, static_cast<uint32_t>(round_page(size)));
    if (base == 0) {
        panic("startup: no room for tables");
    }
    auto mem = reinterpret_cast<uintptr_t>(hw::kva_to_host(base));
    if (startup_tables(mem) - mem != size) {
        panic("startup: table size inconsistency");
    }

    uint32_t nbufs = static_cast<uint32_t>(nbuf);
    uint32_t nsw = static_cast<uint32_t>(nswbuf);
    clean_map = kmem_suballoc(kernel_map, &kmi->clean_sva, &kmi->clean_eva,
                              (nsw * 8 + nbufs) * 16384);
    buffer_map = kmem_suballoc(clean_map, &kmi->buffer_sva, &kmi->buffer_eva, nbufs * 16384);
    buffer_map->system_map = 1;
    pager_map = kmem_suballoc(clean_map, &kmi->pager_sva, &kmi->pager_eva, nsw * 131072);
    pager_map->system_map = 1;
    uint32_t minaddr = 0;
    uint32_t maxaddr = 0;
    exec_map = kmem_suballoc(kernel_map, &minaddr, &maxaddr,
                             static_cast<uint32_t>(exec_map_entries) * 0x43000);
    pipe_map = kmem_suballoc(kernel_map, &minaddr, &maxaddr, maxpipekva);
    kern_timeout_callwheel_init();
}

void kushmem_init() {}

} // namespace torva
