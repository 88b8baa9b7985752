// The process tree's lock.
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/rtprio.h"
#include "sys/sys/sx.h"
#include "sys/sys/ucred.h"

namespace torva {

constinit sx proctree_lock{};

namespace {

void procinit()
{
    sx_init(&proctree_lock, "proctree");
}

} // namespace

SYSINIT(procinit, SI_SUB_LOCK, SI_ORDER_ANY, procinit, nullptr);

// Stand-ins until the process table and the credential checks are built: pfind knows process 0
// and the calling process only, p_cansee allows every look, p_cansched allows a process itself
// and the super-user.

proc *pfind(int32_t pid)
{
    proc *candidates[] = {curthread->td_proc, &proc0};
    for (proc *p : candidates) {
        if (p != nullptr && p->p_pid == pid) {
            PROC_LOCK(p);
            return p;
        }
    }
    return nullptr;
}

int p_cansee(thread *, proc *)
{
    return 0;
}

int p_cansched(thread *td, proc *p)
{
    if (td->td_proc == p) {
        return 0;
    }
    return suser(td);
}

void pri_to_rtp(const ksegrp *kg, rtprio *rtp)
{
    int base;
    switch (kg->kg_pri_class & ~PRI_FIFO_BIT) {
    case PRI_REALTIME:
        base = PRI_MIN_REALTIME;
        break;
    case PRI_IDLE:
        base = PRI_MIN_IDLE;
        break;
    default:
        base = PRI_MIN_TIMESHARE;
        break;
    }
    rtp->type = static_cast<uint16_t>(kg->kg_pri_class);
    int prio = kg->kg_user_pri - base;
    rtp->prio = static_cast<uint16_t>(prio < 0 ? 0 : prio > RTP_PRIO_MAX ? RTP_PRIO_MAX : prio);
}

int rtp_to_pri(const rtprio *rtp, ksegrp *kg)
{
    if (rtp->prio > RTP_PRIO_MAX) {
        return EINVAL;
    }
    switch (rtp->type & ~PRI_FIFO_BIT) {
    case PRI_REALTIME:
        kg->kg_user_pri = PRI_MIN_REALTIME + rtp->prio;
        break;
    case PRI_TIMESHARE:
        kg->kg_user_pri = PRI_MIN_TIMESHARE + rtp->prio;
        break;
    case PRI_IDLE:
        kg->kg_user_pri = PRI_MIN_IDLE + rtp->prio;
        break;
    default:
        return EINVAL;
    }
    kg->kg_pri_class = rtp->type;
    return 0;
}

} // namespace torva
