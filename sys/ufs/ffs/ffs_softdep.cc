// The soft-updates flusher, "softdepflush", and the soft-update hooks. Until the UFS file system
// exists there is nothing to flush: the flusher's body parks at shutdown, and otherwise waits; no
// hooks are installed, so buffers carry no dependencies.
#include "sys/kern/subr_param.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/sys/synch.h"
#include "sys/ufs/ffs/softdep.h"

namespace torva {

constinit bio_ops bioops{};

constinit proc *softdepproc = nullptr;

[[noreturn]] void softdep_flush()
{
    eventhandler_register(nullptr, "shutdown_pre_sync", kproc_shutdown, softdepproc, 0);
    for (;;) {
        kthread_suspend_check(softdepproc);
        tsleep(&softdepproc, 104, "sdflush", hz);
    }
}

const kproc_desc softdep_kp = {"softdepflush", softdep_flush, &softdepproc};
KPROC_START(softdep, SI_SUB_KTHREAD_UPDATE, SI_ORDER_ANY, softdep_kp);

} // namespace torva
