// The kernel submaps and the kernel-user shared page, until address maps and the shared page are
// built: only the callout wheel is carved out of kernel memory (no submaps, no buffer headers),
// and there is no shared page.
#include "sys/vm/vm_init.h"

#include "hw/memory.h"
#include "sys/sys/callout.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"

namespace torva {

void vm_ksubmap_init(kva_md_info *kmi)
{
    *kmi = kva_md_info{};
    uintptr_t size = kern_timeout_callwheel_alloc(0);
    uint32_t base = kmem_alloc(kernel_map, static_cast<uint32_t>(round_page(size)));
    if (base == 0) {
        panic("startup: no room for tables");
    }
    auto mem = reinterpret_cast<uintptr_t>(hw::kva_to_host(base));
    if (kern_timeout_callwheel_alloc(mem) - mem != size) {
        panic("startup: table size inconsistency");
    }
    kern_timeout_callwheel_init();
}

void kushmem_init() {}

} // namespace torva
