// The routing socket's "wkupdaemon". Until the routing socket exists there is nobody to wake up:
// its body only waits for the life of the system.
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/sys/synch.h"

namespace torva {

constinit proc *wkupd_proc = nullptr;

[[noreturn]] void wkupd()
{
    for (;;) {
        tsleep(&wkupd_proc, 104, "wkupdaemon", 0);
    }
}

const kproc_desc wkupd_kp = {"wkupdaemon", wkupd, &wkupd_proc};
KPROC_START(wkupd, SI_SUB_KTHREAD_IDLE, SI_ORDER_ANY, wkupd_kp);

} // namespace torva
