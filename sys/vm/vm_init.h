// The kernel submaps carved out at start-up, and the kernel-user shared page.
#pragma once

#include <cstdint>

namespace torva {

// The bounds of the buffer and clean submaps.
struct kva_md_info {
    uint32_t buffer_sva;
    uint32_t buffer_eva;
    uint32_t clean_sva;
    uint32_t clean_eva;
};

// Carves the kernel submaps (buffer, clean, exec, pipe, memory), the callout wheel and the
// buffer headers out of kernel address space; called once by cpu_startup.
void vm_ksubmap_init(kva_md_info *kmi);
// Allocates the zeroed kernel-user shared page and installs its time refresh.
void kushmem_init();

} // namespace torva
