// The kernel submaps carved out at start-up, and the kernel-user shared page.
#pragma once

#include <cstdint>

namespace torva {

// The bounds of the clean submap and of the buffer and pager submaps inside it.
struct kva_md_info {
    uint32_t buffer_sva;
    uint32_t buffer_eva;
    uint32_t clean_sva;
    uint32_t clean_eva;
    uint32_t pager_sva;
    uint32_t pager_eva;
};

// Carves the start-up tables (the callout wheel and the buffer arrays) and the kernel submaps
// (clean, buffer, pager, exec, pipe) out of the kernel map; called once by cpu_startup.
void vm_ksubmap_init(kva_md_info *kmi);
// Allocates the zeroed kernel-user shared page and installs its time refresh.
void kushmem_init();

} // namespace torva
