// The forwarding-engine listener, "if_pfe_listen". Until forwarding engines can connect, its
// body only waits for the life of the system.
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/sys/synch.h"

namespace torva {

constinit proc *if_pfe_listen_proc = nullptr;

[[noreturn]] void if_pfe_listen()
{
    for (;;) {
        tsleep(&if_pfe_listen_proc, 104, "if_pfe_listen", 0);
    }
}

const kproc_desc if_pfe_conn_kp = {"if_pfe_listen", if_pfe_listen, &if_pfe_listen_proc};
KPROC_START(if_pfe_conn, SI_SUB_KTHREAD_IDLE, SI_ORDER_ANY, if_pfe_conn_kp);

} // namespace torva
