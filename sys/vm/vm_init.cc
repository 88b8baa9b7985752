// The kernel submaps and the kernel-user shared page, until address maps and the shared page are
// built: nothing is carved out (the callout wheel sizes itself), and there is no shared page.
#include "sys/vm/vm_init.h"

namespace torva {

void vm_ksubmap_init(kva_md_info *kmi)
{
    *kmi = kva_md_info{};
}

void kushmem_init() {}

} // namespace torva
