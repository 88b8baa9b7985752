// The interface object model's "kern_pir_proc". Until the model's records exist, its body only
// waits for the life of the system.
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/sys/synch.h"

namespace torva {

constinit proc *kern_pir_proc = nullptr;

[[noreturn]] void kern_pir_main()
{
    for (;;) {
        tsleep(&kern_pir_proc, 104, "kern_pir_proc", 0);
    }
}

const kproc_desc kern_pir_kp = {"kern_pir_proc", kern_pir_main, &kern_pir_proc};
KPROC_START(kern_pir, SI_SUB_KTHREAD_IDLE, SI_ORDER_ANY, kern_pir_kp);

} // namespace torva
