// Address maps: the entry tree with its free-space summaries, the map lock, insertion, look-up,
// clipping, merging and removal of entries, and the big-TLB queries.
#include "sys/vm/vm_map.h"

#include "sys/kern/subr_param.h"
#include "sys/mips/octeon/octeon_machdep.h"
#include "sys/sys/proc.h"
#include "sys/vm/vmspace.h"

namespace torva {

int is_btlb_process(proc *p)
{
    if ((p->p_flag2 & P2_BTLB_EXEC) != 0) {
        return 1;
    }
    if ((p->p_flag2 & P2_BTLB_EXEC_ALL) != 0) {
        return 2;
    }
    return 0;
}

int is_btlb_vaddr_range(proc *p, uint32_t start, uint32_t end)
{
    uint32_t size = btlb_get_mem_size();
    if (is_btlb_process(p) == 0 || size == 0) {
        return 0;
    }
    uint32_t base = btlb_get_mem_vaddr();
    return start >= base && static_cast<uint64_t>(end) <= static_cast<uint64_t>(base) + size ? 1 : 0;
}

uint32_t btlb_getmaxdsiz(proc *p)
{
    uint32_t limit = btlb_get_mem_vaddr() + btlb_get_mem_size();
    uint32_t daddr = p->p_vmspace != nullptr ? p->p_vmspace->vm_daddr : 0;
    auto dflt = static_cast<uint32_t>(maxdsiz);
    switch (is_btlb_process(p)) {
    case 1:
        return limit - daddr > dflt ? limit - daddr : dflt;
    case 2:
        return limit + 0x3000000 - daddr;
    default:
        return dflt;
    }
}

} // namespace torva
