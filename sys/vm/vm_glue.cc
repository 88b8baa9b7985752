// Access checks and wiring of user memory, and the swapper. The pages of the model's user space
// stay in memory, so wiring a range is faulting it in for writing: from then on the page tables
// hold every page valid and dirty, and fuword_wired and suword_wired reach it without a fault.
#include "sys/vm/vm_glue.h"

#include "sys/mips/mips/support.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"

namespace torva {

bool useracc(const void *addr, size_t len, int rw)
{
    return user_probe(addr, len, (rw & VM_PROT_WRITE) != 0) == 0;
}

int vslock(void *addr, size_t len)
{
    return user_probe(addr, len, true);
}

void vsunlock(void *addr, size_t len)
{
    (void)addr;
    (void)len;
}

// Until processes can be swapped out there is never one to swap in: thread 0 puts itself to
// sleep, inhibited, and nothing wakes it.
void scheduler(void *)
{
    // Start-up ran under Giant; the swapper never runs again, so it keeps nothing locked (its
    // sleeps would release Giant).
    drop_giant();
    for (;;) {
        mtx_lock_spin(&sched_lock);
        thread0.td_inhibitors |= TDI_IWAIT;
        thread0.td_state = TDS_INHIBITED;
        mi_switch(SW_VOL, nullptr);
        mtx_unlock_spin(&sched_lock);
    }
}

SYSINIT(scheduler, SI_SUB_RUN_SCHEDULER, SI_ORDER_ANY, scheduler, nullptr);

} // namespace torva
