// Resource limits, per-user accounting, usage accounting and priorities.
#include "sys/kern/subr_param.h"
#include "sys/sys/errno.h"
#include "sys/sys/imgact.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/platform_prop.h"
#include "sys/sys/proc.h"
#include "sys/kern/kern_resource.h"
#include "sys/sys/resourcevar.h"
#include "sys/sys/rtprio.h"
#include "sys/sys/sched.h"
#include "sys/sys/sx.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"
#include "sys/sys/uio.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vmspace.h"

namespace torva {

MALLOC_DEFINE(M_PLIMIT, "plimit", "plimit structures");
MALLOC_DEFINE(M_UIDINFO, "uidinfo", "uidinfo structures");

// ---------------------------------------------------------------------------------------------
// Limit sets.

plimit *lim_alloc()
{
    auto *limp = static_cast<plimit *>(malloc(sizeof(plimit), M_PLIMIT, M_WAITOK));
    limp->pl_refcnt = 1;
    limp->pl_mtx = mtx_pool_alloc(mtxpool_sleep);
    return limp;
}

plimit *lim_hold(plimit *limp)
{
    mtx_lock(limp->pl_mtx);
    limp->pl_refcnt++;
    mtx_unlock(limp->pl_mtx);
    return limp;
}

void lim_free(plimit *limp)
{
    mtx_lock(limp->pl_mtx);
    KASSERT(limp->pl_refcnt > 0);
    bool last = --limp->pl_refcnt == 0;
    mtx_unlock(limp->pl_mtx);
    if (last) {
        free(limp, M_PLIMIT);
    }
}

void lim_copy(plimit *dst, const plimit *src)
{
    for (int i = 0; i < RLIM_NLIMITS; i++) {
        dst->pl_rlimit[i] = src->pl_rlimit[i];
    }
}

void lim_rlimit(proc *p, int which, rlimit *out)
{
    KASSERT(which >= 0 && which < RLIM_NLIMITS);
    // A process record made outside fork (before start-up gives process 0 its set) has no
    // limits.
    if (p->p_limit == nullptr) {
        *out = rlimit{static_cast<rlim_t>(RLIM_INFINITY), static_cast<rlim_t>(RLIM_INFINITY)};
        return;
    }
    *out = p->p_limit->pl_rlimit[which];
    if (p->p_sysent != nullptr && p->p_sysent->sv_fixlimit != nullptr) {
        p->p_sysent->sv_fixlimit(out, which);
    }
}

rlim_t lim_cur(proc *p, int which)
{
    rlimit rl;
    lim_rlimit(p, which, &rl);
    return rl.rlim_cur;
}

rlim_t lim_max(proc *p, int which)
{
    rlimit rl;
    lim_rlimit(p, which, &rl);
    return rl.rlim_max;
}

void lim_retlimit(proc *p, int which, rlimit **out)
{
    KASSERT(which >= 0 && which < RLIM_NLIMITS);
    *out = &p->p_limit->pl_rlimit[which];
}

void lim_cur_set(proc *p, int which, rlim_t value)
{
    rlimit *rl;
    PROC_LOCK(p);
    lim_retlimit(p, which, &rl);
    rl->rlim_cur = value;
    PROC_UNLOCK(p);
}

void lim_max_set(proc *p, int which, rlim_t value)
{
    rlimit *rl;
    PROC_LOCK(p);
    lim_retlimit(p, which, &rl);
    rl->rlim_max = value;
    PROC_UNLOCK(p);
}

namespace {

void clamp_pair(rlimit *rl, rlim_t bound)
{
    if (rl->rlim_cur > bound) {
        rl->rlim_cur = bound;
    }
    if (rl->rlim_max > bound) {
        rl->rlim_max = bound;
    }
}

// A non-zero delay tolerance lies in DELAY_TOL_MIN .. DELAY_TOL_MAX ticks.
rlim_t delay_tolerance(rlim_t v)
{
    if (v == 0) {
        return 0;
    }
    return v < DELAY_TOL_MIN ? DELAY_TOL_MIN : v > DELAY_TOL_MAX ? DELAY_TOL_MAX : v;
}

// The stack range between the bottoms the old and new stack limits give: accessible with the
// vector's stack protection when the limit grew, inaccessible when it shrank.
void restack(proc *p, rlim_t oldcur, rlim_t newcur)
{
    sysentvec *sv = p->p_sysent;
    if (sv == nullptr || p->p_vmspace == nullptr || oldcur == newcur) {
        return;
    }
    auto bottom = [sv](rlim_t lim) {
        int64_t b = static_cast<int64_t>(sv->sv_usrstack) - lim;
        return b < static_cast<int64_t>(sv->sv_minuser) ? static_cast<int64_t>(sv->sv_minuser)
                                                         : b;
    };
    int64_t lo = newcur > oldcur ? bottom(newcur) : bottom(oldcur);
    int64_t hi = newcur > oldcur ? bottom(oldcur) : bottom(newcur);
    uint8_t prot = newcur > oldcur ? static_cast<uint8_t>(sv->sv_stackprot) : 0;
    uint32_t start = static_cast<uint32_t>(trunc_page(static_cast<uint64_t>(lo)));
    uint32_t end = static_cast<uint32_t>(round_page(static_cast<uint64_t>(hi)));
    if (start < end) {
        (void)vm_map_protect(&p->p_vmspace->vm_map, start, end, prot, false);
    }
}

} // namespace

int kern_setrlimit(thread *td, unsigned which, rlimit *limp)
{
    if (which >= RLIM_NLIMITS) {
        return EINVAL;
    }
    if (limp->rlim_cur < 0) {
        limp->rlim_cur = static_cast<rlim_t>(RLIM_INFINITY);
    }
    if (limp->rlim_max < 0) {
        limp->rlim_max = static_cast<rlim_t>(RLIM_INFINITY);
    }
    proc *p = td->td_proc;
    plimit *newlim = lim_alloc();
    bool locked = mtx_owned(&p->p_mtx);
    if (!locked) {
        PROC_LOCK(p);
    }
    plimit *oldlim = p->p_limit;
    rlimit old = oldlim->pl_rlimit[which];
    if (limp->rlim_cur > old.rlim_max || limp->rlim_max > old.rlim_max) {
        int error = suser_cred(td->td_ucred, SUSER_ALLOWJAIL);
        if (error != 0) {
            if (!locked) {
                PROC_UNLOCK(p);
            }
            lim_free(newlim);
            return error;
        }
    }
    if (limp->rlim_cur > limp->rlim_max) {
        limp->rlim_cur = limp->rlim_max;
    }
    lim_copy(newlim, oldlim);
    switch (which) {
    case RLIMIT_CPU:
        mtx_lock_spin(&sched_lock);
        p->p_cpulimit = static_cast<uint64_t>(limp->rlim_cur);
        mtx_unlock_spin(&sched_lock);
        break;
    case RLIMIT_DATA: {
        bool btlb = (p->p_flag2 & (P2_BTLB_EXEC | P2_BTLB_EXEC_ALL)) != 0;
        clamp_pair(limp, btlb ? static_cast<rlim_t>(btlb_getmaxdsiz(p)) : maxdsiz);
        break;
    }
    case RLIMIT_STACK:
        clamp_pair(limp, maxssiz);
        break;
    case RLIMIT_NPROC:
        clamp_pair(limp, maxprocperuid);
        if (limp->rlim_cur < 1) {
            limp->rlim_cur = 1;
        }
        if (limp->rlim_max < 1) {
            limp->rlim_max = 1;
        }
        break;
    case RLIMIT_NOFILE:
        clamp_pair(limp, maxfilesperproc);
        break;
    case RLIMIT_RQDELAY:
        limp->rlim_cur = delay_tolerance(limp->rlim_cur);
        p->p_rq_delay_tol = static_cast<int>(limp->rlim_cur);
        break;
    case RLIMIT_SLPDELAY:
        limp->rlim_cur = delay_tolerance(limp->rlim_cur);
        p->p_sleep_delay_tol = static_cast<int>(limp->rlim_cur);
        break;
    default:
        break;
    }
    if (p->p_sysent != nullptr && p->p_sysent->sv_fixlimit != nullptr) {
        p->p_sysent->sv_fixlimit(limp, static_cast<int>(which));
    }
    newlim->pl_rlimit[which] = *limp;
    p->p_limit = newlim;
    if (!locked) {
        PROC_UNLOCK(p);
    }
    lim_free(oldlim);
    if (which == RLIMIT_STACK) {
        restack(p, old.rlim_cur, limp->rlim_cur);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Per-user records.

constinit mtx uihashtbl_mtx{};

namespace {

constinit hash_bucket *uihashtbl = nullptr;
constinit unsigned long uihash = 0;

uidinfo **uihead(uint32_t uid)
{
    return reinterpret_cast<uidinfo **>(&uihashtbl[uid & uihash].lh_first);
}

} // namespace

void uihashinit()
{
    uihashtbl = hashinit(maxproc / 16, M_UIDINFO, &uihash);
    mtx_init(&uihashtbl_mtx, "uidinfo hash", nullptr, MTX_DEF);
}

uidinfo *uilookup(uint32_t uid)
{
    mtx_assert(&uihashtbl_mtx, MA_OWNED);
    for (uidinfo *uip = *uihead(uid); uip != nullptr; uip = uip->ui_next) {
        if (uip->ui_uid == uid) {
            return uip;
        }
    }
    return nullptr;
}

uidinfo *uifind(uint32_t uid)
{
    mtx_lock(&uihashtbl_mtx);
    uidinfo *uip = uilookup(uid);
    if (uip == nullptr) {
        mtx_unlock(&uihashtbl_mtx);
        auto *fresh = static_cast<uidinfo *>(malloc(sizeof(uidinfo), M_UIDINFO, M_WAITOK | M_ZERO));
        mtx_lock(&uihashtbl_mtx);
        // Another thread may have made the record while this one slept for memory.
        uip = uilookup(uid);
        if (uip != nullptr) {
            free(fresh, M_UIDINFO);
        } else {
            uip = fresh;
            uip->ui_mtx = mtx_pool_alloc(mtxpool_sleep);
            uip->ui_uid = uid;
            uidinfo **head = uihead(uid);
            uip->ui_next = *head;
            if (*head != nullptr) {
                (*head)->ui_prev = &uip->ui_next;
            }
            *head = uip;
            uip->ui_prev = head;
        }
    }
    uihold(uip);
    mtx_unlock(&uihashtbl_mtx);
    return uip;
}

void uihold(uidinfo *uip)
{
    mtx_lock(uip->ui_mtx);
    uip->ui_ref++;
    mtx_unlock(uip->ui_mtx);
}

void uifree(uidinfo *uip)
{
    mtx_lock(uip->ui_mtx);
    KASSERT(uip->ui_ref > 0);
    if (--uip->ui_ref != 0) {
        mtx_unlock(uip->ui_mtx);
        return;
    }
    // The last reference, unless uifind hands the record out again: look once more with the
    // hash mutex taken first.
    uip->ui_ref = 1;
    mtx_unlock(uip->ui_mtx);
    mtx_lock(&uihashtbl_mtx);
    mtx_lock(uip->ui_mtx);
    if (--uip->ui_ref == 0) {
        *uip->ui_prev = uip->ui_next;
        if (uip->ui_next != nullptr) {
            uip->ui_next->ui_prev = uip->ui_prev;
        }
        mtx_unlock(&uihashtbl_mtx);
        if (uip->ui_sbsize != 0) {
            printf("freeing uidinfo: uid = %d, sbsize = %jd\n", static_cast<int>(uip->ui_uid),
                   static_cast<intmax_t>(uip->ui_sbsize));
        }
        if (uip->ui_proccnt != 0) {
            printf("freeing uidinfo: uid = %d, proccnt = %ld\n", static_cast<int>(uip->ui_uid),
                   uip->ui_proccnt);
        }
        mtx_unlock(uip->ui_mtx);
        free(uip, M_UIDINFO);
        return;
    }
    mtx_unlock(&uihashtbl_mtx);
    mtx_unlock(uip->ui_mtx);
}

int chgproccnt(uidinfo *uip, int diff, int max)
{
    mtx_lock(uip->ui_mtx);
    if (diff > 0 && max != 0 && static_cast<int64_t>(uip->ui_proccnt) + diff > max) {
        mtx_unlock(uip->ui_mtx);
        return 0;
    }
    uip->ui_proccnt += diff;
    if (uip->ui_proccnt < 0) {
        printf("negative proccnt for uid = %d\n", static_cast<int>(uip->ui_uid));
    }
    mtx_unlock(uip->ui_mtx);
    return 1;
}

int chgsbsize(uidinfo *uip, uint32_t *hiwat, uint32_t to, rlim_t max)
{
    mtx_lock(uip->ui_mtx);
    int64_t total = uip->ui_sbsize - static_cast<int64_t>(*hiwat) + static_cast<int64_t>(to);
    if (to > *hiwat && total > max) {
        mtx_unlock(uip->ui_mtx);
        return 0;
    }
    uip->ui_sbsize = total;
    *hiwat = to;
    if (uip->ui_sbsize < 0) {
        printf("negative sbsize for uid = %d\n", static_cast<int>(uip->ui_uid));
    }
    mtx_unlock(uip->ui_mtx);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Usage.

constinit int print_calcru_msg = 1;

namespace {

uint64_t bintime_usec(const struct bintime *bt)
{
    return static_cast<uint64_t>(static_cast<int64_t>(bt->sec) * 1000000) +
           ((1000000ull * static_cast<uint32_t>(bt->frac >> 32)) >> 32);
}

// a * b / c without overflowing the product (c != 0).
uint64_t scale(uint64_t a, uint64_t b, uint64_t c)
{
    return (a / c) * b + (a % c) * b / c;
}

void usec_to_timeval(uint64_t us, timeval *tv)
{
    tv->tv_sec = static_cast<int32_t>(us / 1000000);
    tv->tv_usec = static_cast<int32_t>(us % 1000000);
}

} // namespace

void calcru1(proc *p, rusage_ext *ruxp, timeval *up, timeval *sp)
{
    uint64_t ut = ruxp->rux_uticks;
    uint64_t st = ruxp->rux_sticks;
    uint64_t it = ruxp->rux_iticks;
    uint64_t tt = ut + st + it;
    if (tt == 0) {
        // No tick yet: charge the time to the system.
        st = 1;
        tt = 1;
    }
    uint64_t tu = bintime_usec(&ruxp->rux_runtime);
    uint64_t ptu = ruxp->rux_uu + ruxp->rux_su + ruxp->rux_iu;
    if (tu < ptu) {
        if (print_calcru_msg != 0) {
            printf("calcru: runtime went backwards from %ju usec to %ju usec for pid %d (%s)\n",
                   static_cast<uintmax_t>(ptu), static_cast<uintmax_t>(tu), p->p_pid, p->p_comm);
        }
        tu = ptu;
    }
    if (static_cast<int64_t>(tu) < 0) {
        printf("calcru: negative runtime of %jd usec for pid %d (%s)\n",
               static_cast<intmax_t>(static_cast<int64_t>(tu)), p->p_pid, p->p_comm);
        tu = ptu;
    }
    // User time: its share of the ticks, never less than before, leaving room for the system
    // and interrupt time already reported.
    uint64_t uu = scale(tu, ut, tt);
    if (uu < ruxp->rux_uu) {
        uu = ruxp->rux_uu;
    } else if (uu + ruxp->rux_su + ruxp->rux_iu > tu) {
        uu = tu - ruxp->rux_su - ruxp->rux_iu;
    }
    // System time: its share of the rest.
    uint64_t su = st + it != 0 ? scale(tu - uu, st, st + it) : 0;
    if (su < ruxp->rux_su) {
        su = ruxp->rux_su;
    } else if (uu + su + ruxp->rux_iu > tu) {
        su = tu - uu - ruxp->rux_iu;
    }
    uint64_t iu = tu - uu - su;
    ruxp->rux_uu = uu;
    ruxp->rux_su = su;
    ruxp->rux_iu = iu;
    usec_to_timeval(uu, up);
    usec_to_timeval(su, sp);
}

rusage_ext proc_rux(const proc *p)
{
    rusage_ext rux{};
    rux.rux_runtime = p->p_runtime;
    rux.rux_uticks = p->p_uticks;
    rux.rux_sticks = p->p_sticks;
    rux.rux_iticks = p->p_iticks;
    rux.rux_uu = p->p_uu;
    rux.rux_su = p->p_su;
    rux.rux_iu = p->p_iu;
    return rux;
}

void calcru(proc *p, timeval *up, timeval *sp)
{
    mtx_lock_spin(&sched_lock);
    rusage_ext rux = proc_rux(p);
    // Threads running now have run since their CPU last switched.
    struct bintime now;
    binuptime(&now);
    for (thread *td = p->p_threads; td != nullptr; td = td->td_plist) {
        if (td->td_state != TDS_RUNNING || td->td_oncpu == NOCPU) {
            continue;
        }
        pcpu *pc = pcpu_find(td->td_oncpu);
        if (pc == nullptr) {
            continue;
        }
        struct bintime ran = now;
        bintime_sub(&ran, &pc->pc_switchtime);
        bintime_add(&rux.rux_runtime, &ran);
    }
    if (tvpf != nullptr && tvpf->callbacks != nullptr &&
        tvpf->callbacks->pcpu_time_accounting != nullptr) {
        tvpf->callbacks->pcpu_time_accounting(&rux.rux_runtime, &now, 0);
    }
    mtx_unlock_spin(&sched_lock);
    calcru1(p, &rux, up, sp);
    p->p_uu = rux.rux_uu;
    p->p_su = rux.rux_su;
    p->p_iu = rux.rux_iu;
}

void calccru(proc *p, timeval *up, timeval *sp)
{
    calcru1(p, &p->p_crux, up, sp);
}

void ruadd(rusage *ru, rusage_ext *rux, const rusage *ru2, const rusage_ext *rux2)
{
    bintime_add(&rux->rux_runtime, &rux2->rux_runtime);
    rux->rux_uticks += rux2->rux_uticks;
    rux->rux_sticks += rux2->rux_sticks;
    rux->rux_iticks += rux2->rux_iticks;
    rux->rux_uu += rux2->rux_uu;
    rux->rux_su += rux2->rux_su;
    rux->rux_iu += rux2->rux_iu;
    if (ru->ru_maxrss < ru2->ru_maxrss) {
        ru->ru_maxrss = ru2->ru_maxrss;
    }
    ru->ru_ixrss += ru2->ru_ixrss;
    ru->ru_idrss += ru2->ru_idrss;
    ru->ru_isrss += ru2->ru_isrss;
    ru->ru_minflt += ru2->ru_minflt;
    ru->ru_majflt += ru2->ru_majflt;
    ru->ru_nswap += ru2->ru_nswap;
    ru->ru_inblock += ru2->ru_inblock;
    ru->ru_oublock += ru2->ru_oublock;
    ru->ru_msgsnd += ru2->ru_msgsnd;
    ru->ru_msgrcv += ru2->ru_msgrcv;
    ru->ru_nsignals += ru2->ru_nsignals;
    ru->ru_nvcsw += ru2->ru_nvcsw;
    ru->ru_nivcsw += ru2->ru_nivcsw;
}

void proc_own_usage(const proc *p, rusage *ru)
{
    *ru = rusage{};
    const rusage_clock &rc = p->p_stats.p_ru;
    ru->ru_maxrss = rc.ru_maxrss;
    ru->ru_ixrss = rc.ru_ixrss;
    ru->ru_idrss = rc.ru_idrss;
    ru->ru_isrss = rc.ru_isrss;
    ru->ru_minflt = rc.ru_minflt;
    ru->ru_majflt = rc.ru_majflt;
    ru->ru_nsignals = rc.ru_nsignals;
    ru->ru_nvcsw = p->p_nvcsw;
    ru->ru_nivcsw = p->p_nivcsw;
}

int kern_getrusage(thread *td, int who, rusage *rup)
{
    proc *p = td->td_proc;
    PROC_LOCK(p);
    switch (who) {
    case RUSAGE_SELF: {
        proc_own_usage(p, rup);
        calcru(p, &rup->ru_utime, &rup->ru_stime);
        break;
    }
    case RUSAGE_CHILDREN:
        *rup = p->p_stats.p_cru;
        calccru(p, &rup->ru_utime, &rup->ru_stime);
        break;
    default:
        PROC_UNLOCK(p);
        return EINVAL;
    }
    PROC_UNLOCK(p);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Priorities.

int donice(thread *td, proc *p, int n)
{
    mtx_assert(&p->p_mtx, MA_OWNED);
    int error = p_cansched(td, p);
    if (error != 0) {
        return error;
    }
    if (n > PRIO_MAX) {
        n = PRIO_MAX;
    }
    if (n < PRIO_MIN) {
        n = PRIO_MIN;
    }
    if (n < p->p_nice && suser(td) != 0) {
        return EACCES;
    }
    mtx_lock_spin(&sched_lock);
    sched_nice(p, n);
    mtx_unlock_spin(&sched_lock);
    return 0;
}

void pri_to_rtp(const ksegrp *kg, struct rtprio *rtp)
{
    switch (kg->kg_pri_class & ~PRI_FIFO_BIT) {
    case PRI_REALTIME:
        rtp->prio = static_cast<uint16_t>(kg->kg_user_pri - PRI_MIN_REALTIME);
        break;
    case PRI_TIMESHARE:
        rtp->prio = static_cast<uint16_t>(kg->kg_user_pri - PRI_MIN_TIMESHARE);
        break;
    case PRI_IDLE:
        rtp->prio = static_cast<uint16_t>(kg->kg_user_pri - PRI_MIN_IDLE);
        break;
    default:
        break;
    }
    rtp->type = static_cast<uint16_t>(kg->kg_pri_class);
}

int rtp_to_pri(const struct rtprio *rtp, ksegrp *kg)
{
    mtx_assert(&sched_lock, MA_OWNED);
    if (rtp->prio > RTP_PRIO_MAX) {
        return EINVAL;
    }
    int newpri;
    switch (rtp->type & ~PRI_FIFO_BIT) {
    case PRI_REALTIME:
        newpri = PRI_MIN_REALTIME + rtp->prio;
        break;
    case PRI_TIMESHARE:
        newpri = PRI_MIN_TIMESHARE + rtp->prio;
        break;
    case PRI_IDLE:
        newpri = PRI_MIN_IDLE + rtp->prio;
        break;
    default:
        return EINVAL;
    }
    sched_class(kg, rtp->type);
    kg->kg_user_pri = newpri;
    thread *td = curthread;
    if (td->td_ksegrp == kg) {
        sched_prio(td, kg->kg_user_pri);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// System calls.

int getrlimit(thread *td, const getrlimit_args *uap)
{
    if (uap->which >= RLIM_NLIMITS) {
        return EINVAL;
    }
    proc *p = td->td_proc;
    rlimit rl;
    PROC_LOCK(p);
    lim_rlimit(p, static_cast<int>(uap->which), &rl);
    PROC_UNLOCK(p);
    rlimit_rec r;
    r.rlim_cur = static_cast<uint64_t>(rl.rlim_cur);
    r.rlim_max = static_cast<uint64_t>(rl.rlim_max);
    return copyout(&r, uap->rlp, sizeof(r));
}

int setrlimit(thread *td, const setrlimit_args *uap)
{
    rlimit_rec r;
    int error = copyin(uap->rlp, &r, sizeof(r));
    if (error != 0) {
        return error;
    }
    rlimit rl{static_cast<rlim_t>(uint64_t{r.rlim_cur}), static_cast<rlim_t>(uint64_t{r.rlim_max})};
    return kern_setrlimit(td, uap->which, &rl);
}

int ogetrlimit(thread *td, const ogetrlimit_args *uap)
{
    if (uap->which >= RLIM_NLIMITS) {
        return EINVAL;
    }
    proc *p = td->td_proc;
    rlimit rl;
    PROC_LOCK(p);
    lim_rlimit(p, static_cast<int>(uap->which), &rl);
    PROC_UNLOCK(p);
    // The old form is 32 bits wide: what does not fit is reported as the largest value.
    auto narrow = [](rlim_t v) {
        return v < 0 || v > 0x7fffffff ? 0x7fffffffu : static_cast<uint32_t>(v);
    };
    orlimit_rec r;
    r.rlim_cur = narrow(rl.rlim_cur);
    r.rlim_max = narrow(rl.rlim_max);
    return copyout(&r, uap->rlp, sizeof(r));
}

int osetrlimit(thread *td, const osetrlimit_args *uap)
{
    orlimit_rec r;
    int error = copyin(uap->rlp, &r, sizeof(r));
    if (error != 0) {
        return error;
    }
    rlimit rl{static_cast<int32_t>(uint32_t{r.rlim_cur}), static_cast<int32_t>(uint32_t{r.rlim_max})};
    return kern_setrlimit(td, uap->which, &rl);
}

void rusage_export(const rusage *ru, rusage_rec *r)
{
    auto w = [](int64_t v) { return static_cast<uint32_t>(v); };
    r->ru_utime_sec = static_cast<uint32_t>(ru->ru_utime.tv_sec);
    r->ru_utime_usec = static_cast<uint32_t>(ru->ru_utime.tv_usec);
    r->ru_stime_sec = static_cast<uint32_t>(ru->ru_stime.tv_sec);
    r->ru_stime_usec = static_cast<uint32_t>(ru->ru_stime.tv_usec);
    r->ru_maxrss = w(ru->ru_maxrss);
    r->ru_ixrss = w(ru->ru_ixrss);
    r->ru_idrss = w(ru->ru_idrss);
    r->ru_isrss = w(ru->ru_isrss);
    r->ru_minflt = w(ru->ru_minflt);
    r->ru_majflt = w(ru->ru_majflt);
    r->ru_nswap = w(ru->ru_nswap);
    r->ru_inblock = w(ru->ru_inblock);
    r->ru_oublock = w(ru->ru_oublock);
    r->ru_msgsnd = w(ru->ru_msgsnd);
    r->ru_msgrcv = w(ru->ru_msgrcv);
    r->ru_nsignals = w(ru->ru_nsignals);
    r->ru_nvcsw = w(ru->ru_nvcsw);
    r->ru_nivcsw = w(ru->ru_nivcsw);
}

int getrusage(thread *td, const getrusage_args *uap)
{
    rusage ru;
    int error = kern_getrusage(td, uap->who, &ru);
    if (error != 0) {
        return error;
    }
    rusage_rec r;
    rusage_export(&ru, &r);
    return copyout(&r, uap->rusage, sizeof(r));
}

namespace {

// The processes getpriority and setpriority select (which 1: the group who, or the caller's;
// which 2: every process of the effective uid who, or the caller's): fn runs on each with its
// lock held. EINVAL for another which.
template <class F> int for_each_selected(thread *td, int which, int32_t who, bool skip_new, F fn)
{
    proc *curp = td->td_proc;
    if (which == PRIO_PGRP) {
        pgrp *pg = pgfind_or_own(curp, who);
        if (pg == nullptr) {
            return 0;
        }
        for (proc *p = pg->pg_members; p != nullptr; p = p->p_pglist_next) {
            PROC_LOCK(p);
            fn(p);
            PROC_UNLOCK(p);
        }
        PGRP_UNLOCK(pg);
        return 0;
    }
    if (which == PRIO_USER) {
        uint32_t uid = who == 0 ? td->td_ucred->cr_uid : static_cast<uint32_t>(who);
        sx_slock(&allproc_lock);
        for (proc *p = allproc; p != nullptr; p = p->p_list_next) {
            PROC_LOCK(p);
            if (!(skip_new && p->p_state == PRS_NEW) && p->p_ucred != nullptr &&
                p->p_ucred->cr_uid == uid) {
                fn(p);
            }
            PROC_UNLOCK(p);
        }
        sx_sunlock(&allproc_lock);
        return 0;
    }
    return EINVAL;
}

} // namespace

int getpriority(thread *td, const getpriority_args *uap, int32_t *retval)
{
    proc *curp = td->td_proc;
    int low = PRIO_MAX + 1;
    int error = 0;
    switch (uap->which) {
    case PRIO_PROCESS:
        if (uap->who == 0) {
            PROC_LOCK(curp);
            low = curp->p_nice;
            PROC_UNLOCK(curp);
        } else {
            proc *p = pfind(uap->who);
            if (p == nullptr) {
                break;
            }
            if (p_cansee(td, p) == 0) {
                low = p->p_nice;
            }
            PROC_UNLOCK(p);
        }
        break;
    default:
        error = for_each_selected(td, uap->which, uap->who, false, [&](proc *p) {
            if (p_cansee(td, p) == 0 && p->p_nice < low) {
                low = p->p_nice;
            }
        });
        break;
    }
    if (low == PRIO_MAX + 1 && error == 0) {
        error = ESRCH;
    }
    retval[0] = low;
    return error;
}

int setpriority(thread *td, const setpriority_args *uap)
{
    proc *curp = td->td_proc;
    int found = 0;
    int error = 0;
    switch (uap->which) {
    case PRIO_PROCESS:
        if (uap->who == 0) {
            PROC_LOCK(curp);
            error = donice(td, curp, uap->prio);
            PROC_UNLOCK(curp);
        } else {
            proc *p = pfind(uap->who);
            if (p == nullptr) {
                break;
            }
            if (p_cansee(td, p) == 0) {
                error = donice(td, p, uap->prio);
            }
            PROC_UNLOCK(p);
        }
        found++;
        break;
    default:
        if (int bad = for_each_selected(td, uap->which, uap->who, true, [&](proc *p) {
                if (p_cansee(td, p) == 0) {
                    error = donice(td, p, uap->prio);
                    found++;
                }
            });
            bad != 0) {
            error = bad;
        }
        break;
    }
    if (found == 0 && error == 0) {
        error = ESRCH;
    }
    return error;
}

int rtprio(thread *td, const rtprio_args *uap)
{
    enum : int { RTP_LOOKUP = 0, RTP_SET = 1 };
    struct rtprio rtp{};
    int cierror = 0;
    if (uap->function == RTP_SET) {
        uint8_t b[4];
        cierror = copyin(uap->rtp, b, sizeof(b));
        rtp.type = static_cast<uint16_t>(b[0] << 8 | b[1]);
        rtp.prio = static_cast<uint16_t>(b[2] << 8 | b[3]);
    }
    proc *curp = td->td_proc;
    proc *p;
    if (uap->pid == 0) {
        p = curp;
        PROC_LOCK(p);
    } else {
        p = pfind(uap->pid);
        if (p == nullptr) {
            return ESRCH;
        }
    }
    int error;
    switch (uap->function) {
    case RTP_LOOKUP: {
        error = p_cansee(td, p);
        if (error != 0) {
            break;
        }
        mtx_lock_spin(&sched_lock);
        if (uap->pid == 0) {
            pri_to_rtp(td->td_ksegrp, &rtp);
        } else {
            // The best of the process's thread groups.
            rtp.type = PRI_IDLE;
            rtp.prio = RTP_PRIO_MAX;
            struct rtprio r2;
            pri_to_rtp(p->p_ksegrp, &r2);
            if (r2.type < rtp.type || (r2.type == rtp.type && r2.prio < rtp.prio)) {
                rtp = r2;
            }
        }
        mtx_unlock_spin(&sched_lock);
        PROC_UNLOCK(p);
        uint8_t b[4] = {static_cast<uint8_t>(rtp.type >> 8), static_cast<uint8_t>(rtp.type),
                        static_cast<uint8_t>(rtp.prio >> 8), static_cast<uint8_t>(rtp.prio)};
        return copyout(b, uap->rtp, sizeof(b));
    }
    case RTP_SET:
        error = p_cansched(td, p);
        if (error == 0) {
            error = cierror;
        }
        if (error != 0) {
            break;
        }
        // Without privilege a process may only put itself in the normal class.
        if (suser(td) != 0 && (uap->pid != 0 || rtp.type != PRI_TIMESHARE)) {
            error = EPERM;
            break;
        }
        mtx_lock_spin(&sched_lock);
        if (uap->pid == 0) {
            error = rtp_to_pri(&rtp, td->td_ksegrp);
        } else {
            error = rtp_to_pri(&rtp, p->p_ksegrp);
        }
        mtx_unlock_spin(&sched_lock);
        break;
    default:
        error = EINVAL;
        break;
    }
    PROC_UNLOCK(p);
    return error;
}

} // namespace torva
