// The scheduler interface of the POSIX scheduling calls: POSIX policies and priorities to and from
// the thread group's real-time priority record.
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/posix4.h"
#include "sys/sys/proc.h"
#include "sys/sys/rtprio.h"
#include "sys/sys/sched.h"

namespace torva {

MALLOC_DEFINE(M_P31B, "p1003.1b", "Posix 1003.1B");

namespace {

constexpr int RTP_RR = PRI_REALTIME;
constexpr int RTP_FIFO = PRI_REALTIME | PRI_FIFO_BIT;

// A POSIX priority and a record priority mirror each other.
constexpr int p4prio_to_rtpprio(int p)
{
    return RTP_PRIO_MAX - p;
}

} // namespace

int ksched_attach(ksched **p)
{
    auto *ks = static_cast<ksched *>(malloc(sizeof(ksched), M_P31B, M_WAITOK));
    ks->rr_sec = 0;
    ks->rr_nsec = 1000000000 / sched_rr_interval();
    *p = ks;
    return 0;
}

int ksched_detach(ksched *ks)
{
    free(ks, M_P31B);
    return 0;
}

int ksched_setparam(int32_t *ret, ksched *ks, thread *td, const sched_param *param)
{
    rtprio rtp;
    mtx_lock_spin(&sched_lock);
    pri_to_rtp(td->td_ksegrp, &rtp);
    mtx_unlock_spin(&sched_lock);
    int policy;
    if (rtp.type == RTP_RR) {
        policy = SCHED_RR;
    } else if (rtp.type == RTP_FIFO) {
        policy = SCHED_FIFO;
    } else {
        return EINVAL;
    }
    return ksched_setscheduler(ret, ks, td, policy, param);
}

int ksched_getparam(int32_t *, ksched *, thread *td, sched_param *param)
{
    rtprio rtp;
    mtx_lock_spin(&sched_lock);
    pri_to_rtp(td->td_ksegrp, &rtp);
    mtx_unlock_spin(&sched_lock);
    if (rtp.type == RTP_RR || rtp.type == RTP_FIFO) {
        param->sched_priority = p4prio_to_rtpprio(rtp.prio);
    }
    return 0;
}

int ksched_setscheduler(int32_t *, ksched *, thread *td, int policy, const sched_param *param)
{
    rtprio rtp;
    switch (policy) {
    case SCHED_RR:
    case SCHED_FIFO:
        if (static_cast<uint32_t>(param->sched_priority) > RTP_PRIO_MAX) {
            return EPERM;
        }
        rtp.prio = static_cast<uint16_t>(p4prio_to_rtpprio(param->sched_priority));
        rtp.type = static_cast<uint16_t>(policy == SCHED_FIFO ? RTP_FIFO : RTP_RR);
        break;
    case SCHED_OTHER:
        rtp.type = PRI_TIMESHARE;
        rtp.prio = static_cast<uint16_t>(p4prio_to_rtpprio(param->sched_priority));
        break;
    default:
        return EINVAL;
    }
    ksegrp *kg = td->td_ksegrp;
    mtx_lock_spin(&sched_lock);
    (void)rtp_to_pri(&rtp, kg);
    for (thread *t = td->td_proc->p_threads; t != nullptr; t = t->td_plist) {
        if (t->td_ksegrp != kg) {
            continue;
        }
        if (t->td_state == TDS_RUNNING) {
            t->td_flags |= TDF_NEEDRESCHED;
        } else if (t->td_state == TDS_RUNQ && t->td_priority > kg->kg_user_pri) {
            sched_prio(t, kg->kg_user_pri);
        }
    }
    mtx_unlock_spin(&sched_lock);
    return 0;
}

int ksched_getscheduler(int32_t *ret, ksched *, thread *td)
{
    rtprio rtp;
    mtx_lock_spin(&sched_lock);
    pri_to_rtp(td->td_ksegrp, &rtp);
    mtx_unlock_spin(&sched_lock);
    if (rtp.type == RTP_RR) {
        *ret = SCHED_RR;
    } else if (rtp.type == RTP_FIFO) {
        *ret = SCHED_FIFO;
    } else {
        *ret = SCHED_OTHER;
    }
    return 0;
}

int ksched_yield(int32_t *, ksched *)
{
    mtx_lock_spin(&sched_lock);
    curthread->td_flags |= TDF_NEEDRESCHED;
    mtx_unlock_spin(&sched_lock);
    return 0;
}

int ksched_get_priority_max(int32_t *ret, ksched *, int policy)
{
    switch (policy) {
    case SCHED_FIFO:
    case SCHED_RR:
        *ret = RTP_PRIO_MAX;
        return 0;
    case SCHED_OTHER:
        *ret = 20;
        return 0;
    default:
        return EINVAL;
    }
}

int ksched_get_priority_min(int32_t *ret, ksched *, int policy)
{
    switch (policy) {
    case SCHED_FIFO:
    case SCHED_RR:
        *ret = RTP_PRIO_MIN;
        return 0;
    case SCHED_OTHER:
        *ret = -20;
        return 0;
    default:
        return EINVAL;
    }
}

int ksched_rr_get_interval(int32_t *, ksched *ks, thread *, int32_t interval[2])
{
    interval[0] = ks->rr_sec;
    interval[1] = ks->rr_nsec;
    return 0;
}

} // namespace torva
