// Stands in for the net daemon's side of running rate-limited netisr protocols: the daemon's
// start-up (its spin lock "netdaemon spin lock" and the kernel process "netdaemon") and a body
// that, under Giant, turns the threshold on (2) and runs each pending protocol, lowest number
// first, until none is left, then sleeps idle on netdaemon_wchan. It has no CPU-tick rationing,
// no statistics, no sysctls and no platform threshold hook.
#include "sys/net/netdaemon.h"

#include <atomic>
#include <bit>

#include "sys/net/netisr.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/sys/mutex.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"

namespace torva {

constinit proc *netdaemon_proc = nullptr;

namespace {

const kproc_desc netdaemon_kp = {"netdaemon", netdaemon, &netdaemon_proc};

bool locked_masks()
{
    return netisr_direct == 0;
}

// Takes the lowest pending protocol off netdaemon_isr and then off netratelimit.
bool take_pending(uint32_t *proto)
{
    bool lock = locked_masks();
    if (lock) {
        mtx_lock_spin(&netdaemon_mtx);
    }
    uint64_t pending = std::atomic_ref<uint64_t>(netdaemon_isr).load();
    if (pending != 0) {
        *proto = static_cast<uint32_t>(std::countr_zero(pending));
        std::atomic_ref<uint64_t>(netdaemon_isr).fetch_and(~(uint64_t{1} << *proto));
    }
    if (lock) {
        mtx_unlock_spin(&netdaemon_mtx);
    }
    if (pending == 0) {
        return false;
    }
    if (lock) {
        mtx_lock_spin(&netdaemon_mtx);
    }
    std::atomic_ref<uint64_t>(netratelimit).fetch_and(~(uint64_t{1} << *proto));
    if (lock) {
        mtx_unlock_spin(&netdaemon_mtx);
    }
    return true;
}

} // namespace

void start_netdaemon(void *)
{
    mtx_init(&netdaemon_mtx, "netdaemon spin lock", nullptr, MTX_SPIN);
    if (netisr_direct == 0) {
        kproc_start(&netdaemon_kp);
    }
}

[[noreturn]] void netdaemon()
{
    if (debug_mpsafenet != 0) {
        panic("%s:debug_mpsafenet set %d\n", "netdaemon", debug_mpsafenet);
    }
    mtx_lock(&Giant);
    netdaemon_prio = 2;
    for (;;) {
        uint32_t proto = 0;
        while (take_pending(&proto)) {
            netisr_proc_isr(proto);
        }
        std::atomic_ref<int32_t>(netdaemon_wchan).store(1);
        tsleep(&netdaemon_wchan, 160, "sleep", 0);
        std::atomic_ref<int32_t>(netdaemon_wchan).store(0);
    }
}

SYSINIT(start_netdaemon, SI_SUB_KTHREAD_IDLE, SI_ORDER_MIDDLE, start_netdaemon, nullptr);

} // namespace torva
