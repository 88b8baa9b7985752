// The page daemon's start-up settings that others read. The daemon itself is not built: only the
// wiring limit is set, at the step where the daemon would start.
#include "sys/kern/subr_param.h"
#include "sys/sys/kernel.h"
#include "sys/vm/vm_page.h"

namespace torva {

namespace {

void vm_pageout_limits(void *)
{
    if (vm_page_max_wired == 0 && lockable_mem_ratio > 0) {
        vm_page_max_wired =
            (vm_phys_contig_count + static_cast<int>(cnt.v_free_count)) / lockable_mem_ratio;
    }
}

} // namespace

SYSINIT(pagedaemon_limits, SI_SUB_KTHREAD_PAGE, SI_ORDER_FIRST, vm_pageout_limits, nullptr);

} // namespace torva
