// The scheduler: one set of run queues per CPU, time-sharing priorities from an interactivity
// score, time slices, hand-over of threads between CPUs of one processor set, and binding.
//
// Processor sets partition the CPUs: set 0 holds the control CPUs; the other set holds the CPUs
// of the forwarding threads, bound one per CPU. Load balancing and idle stealing concern set 0
// only; a thread woken on a CPU of another set goes back to its own CPU unless bound there.
#include <atomic>

#include "sys/kern/kern_timeout.h"
#include "sys/libkern/randval.h"
#include "sys/mips/mips/support.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/kdb.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/smp.h"
#include "sys/sys/synch.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/syslog.h"
#include "sys/sys/turnstile.h"
#include "sys/sys/ucred.h"
#include "sys/sys/ucrit.h"
#include "sys/vm/vm_glue.h"

namespace torva {

constinit int slice_min = 0;
constinit int slice_max = 0;
constinit int tickincr = 1;
constinit int realstathz = 0;
constinit uint32_t kseq_idle = 0;
constinit uint32_t re_cpu_mask = 0;
constinit sched_tick_hook tvpset_update_thread_ticks = nullptr;
constinit int bal_tick = 0;
constinit int gbal_tick = 0;
constinit int runq_user = 0;
constinit int ucrit_prio = PRI_MIN_KERN;
constinit int ucrit_max_ticks = 0;
constinit int ucrit_overrun_action = UCRIT_OVERRUN_KILL;
constinit int sched_ucriticals = 0;
constinit int sched_timebumps = 0;
constinit int sched_ucrit_overrun_allows = 0;
constinit int sched_ucrit_overrun_denials = 0;
constinit int sched_ucrit_overrun_xcpu = 0;
constinit int sched_ucrit_overrun_kills = 0;
constinit int ucrit_max_cnt = 1000;
constinit int ucrit_root_only = 1;

struct runq {
    uint32_t rq_status[2]; // bit i: queue i is not empty
    kse *rq_head[64];
    kse *rq_tail[64];
};

namespace {

constexpr int RQ_PPQ = 4;                 // priorities per queue
constexpr int SCHED_SLP_RUN_MAX_SECS = 5; // the interactivity history
constexpr int SCHED_INTERACT_THRESH = 30; // below: interactive
constexpr int SCHED_INTERACT_HALF = 50;
constexpr int SCHED_TICK_SHIFT = 10;
constexpr int KSGF_OTHER_SET = 1;
constexpr int SCHED_CPU_TIME = 10; // seconds of the %CPU window

struct kseq_group;

struct kseq {
    runq ksq_idle;
    runq ksq_timeshare[2];
    runq *ksq_curr;
    runq *ksq_next;
    int ksq_load_timeshare;
    int ksq_load;
    int16_t ksq_nice[41];
    int16_t ksq_nicemin;
    int ksq_transferable;
    kseq *ksq_siblings;
    kseq_group *ksq_group;
    kse *ksq_assigned; // the hand-over list (atomic)
    int ksq_cpu;
};

struct kseq_group {
    int ksg_cpus;
    uint32_t ksg_cpumask;
    uint32_t ksg_idlemask;
    uint32_t ksg_mask;
    int ksg_load;
    int ksg_transferable;
    kseq *ksg_members;
    int ksg_flags;
    kseq_group *ksg_next;
    int ksg_index;
};

struct psr_set {
    int set;
    int ngroups;
    kseq_group *groups;
};

constinit kseq kseq_cpu[MAXCPU]{};
constinit kseq_group kseq_groups[MAXCPU]{};
constinit psr_set psr_sets[MAXCPU]{};
constinit int ksg_maxid = 0;
constinit int ksg_balance_maxid = 0;
constinit int balance_groups = 0;

int slp_run_max()
{
    return hz * SCHED_SLP_RUN_MAX_SECS << SCHED_TICK_SHIFT;
}

// The tick n ticks after `tick`, and whether `now` has reached `tick`, across the wrap of the
// tick counter.
int tick_add(int tick, int n)
{
    return static_cast<int>(static_cast<uint32_t>(tick) + static_cast<uint32_t>(n));
}
bool tick_reached(int now, int tick)
{
    return static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(tick)) >= 0;
}

// The ticks from `then` to now in ticks << 10, at most the history's length.
int history_since(int then)
{
    int64_t t = ticks_since(then, ticks_get()) << SCHED_TICK_SHIFT;
    return t < slp_run_max() ? static_cast<int>(t) : slp_run_max();
}

int thiscpu()
{
    return PCPU_GET(cpuid);
}

kseq *kseq_self()
{
    return &kseq_cpu[thiscpu()];
}

int pri_class(const thread *td)
{
    return PRI_BASE(td->td_ksegrp->kg_pri_class);
}

std::atomic_ref<kse *> assigned(kseq *q)
{
    return std::atomic_ref<kse *>(q->ksq_assigned);
}

std::atomic_ref<uint32_t> idle_groups()
{
    return std::atomic_ref<uint32_t>(kseq_idle);
}

// Run-queue primitives.

void runq_init(runq *rq)
{
    *rq = runq{};
}

void runq_add(runq *rq, kse *ke, int flags)
{
    int pri = ke->ke_thread->td_priority / RQ_PPQ;
    ke->ke_rqindex = static_cast<uint8_t>(pri);
    rq->rq_status[pri / 32] |= 1u << (pri % 32);
    if ((ke->ke_thread->td_proc->p_flag & P_KTHREAD) == 0) {
        runq_user++;
    }
    if ((flags & SRQ_PREEMPTED) != 0 && rq->rq_head[pri] != nullptr) {
        ke->ke_prev = nullptr;
        ke->ke_next = rq->rq_head[pri];
        rq->rq_head[pri]->ke_prev = ke;
        rq->rq_head[pri] = ke;
    } else {
        ke->ke_next = nullptr;
        ke->ke_prev = rq->rq_tail[pri];
        if (rq->rq_tail[pri] != nullptr) {
            rq->rq_tail[pri]->ke_next = ke;
        } else {
            rq->rq_head[pri] = ke;
        }
        rq->rq_tail[pri] = ke;
    }
}

void runq_remove(runq *rq, kse *ke)
{
    int pri = ke->ke_rqindex;
    if (ke->ke_prev != nullptr) {
        ke->ke_prev->ke_next = ke->ke_next;
    } else {
        rq->rq_head[pri] = ke->ke_next;
    }
    if (ke->ke_next != nullptr) {
        ke->ke_next->ke_prev = ke->ke_prev;
    } else {
        rq->rq_tail[pri] = ke->ke_prev;
    }
    ke->ke_next = ke->ke_prev = nullptr;
    if (rq->rq_head[pri] == nullptr) {
        rq->rq_status[pri / 32] &= ~(1u << (pri % 32));
    }
    if ((ke->ke_thread->td_proc->p_flag & P_KTHREAD) == 0) {
        runq_user--;
    }
}

int runq_findbit(const runq *rq)
{
    for (int w = 0; w < 2; w++) {
        if (rq->rq_status[w] != 0) {
            return w * 32 + __builtin_ctz(rq->rq_status[w]);
        }
    }
    return -1;
}

kse *runq_choose(runq *rq)
{
    int i = runq_findbit(rq);
    return i < 0 ? nullptr : rq->rq_head[i];
}

kse *runq_steal(runq *rq)
{
    for (int i = 0; i < 64; i++) {
        for (kse *ke = rq->rq_head[i]; ke != nullptr; ke = ke->ke_next) {
            if (ke->ke_thread->td_pinned == 0 && (ke->ke_flags & KEF_BOUND) == 0) {
                return ke;
            }
        }
    }
    return nullptr;
}

// Nice bins and loads.

void kseq_nice_add(kseq *q, int nice)
{
    q->ksq_nice[nice + 20]++;
    if (nice < q->ksq_nicemin || q->ksq_load_timeshare == 1) {
        q->ksq_nicemin = static_cast<int16_t>(nice);
    }
}

void kseq_nice_rem(kseq *q, int nice)
{
    int n = nice + 20;
    q->ksq_nice[n]--;
    if (nice != q->ksq_nicemin || q->ksq_nice[n] != 0 || q->ksq_load_timeshare == 0) {
        return;
    }
    for (; n < 41; n++) {
        if (q->ksq_nice[n] != 0) {
            q->ksq_nicemin = static_cast<int16_t>(n - 20);
            return;
        }
    }
}

bool counts_in_group(const kse *ke)
{
    const thread *td = ke->ke_thread;
    return pri_class(td) != PRI_ITHD && (td->td_proc->p_flag & P_NOLOAD) == 0;
}

void kseq_load_add(kseq *q, kse *ke)
{
    thread *td = ke->ke_thread;
    if (pri_class(td) == PRI_TIMESHARE) {
        q->ksq_load_timeshare++;
    }
    q->ksq_load++;
    if (counts_in_group(ke) && q->ksq_group != nullptr) {
        q->ksq_group->ksg_load++;
    }
    if (pri_class(td) == PRI_TIMESHARE) {
        kseq_nice_add(q, td->td_proc->p_nice);
    }
}

void kseq_load_rem(kseq *q, kse *ke)
{
    thread *td = ke->ke_thread;
    if (pri_class(td) == PRI_TIMESHARE) {
        q->ksq_load_timeshare--;
    }
    if (counts_in_group(ke) && q->ksq_group != nullptr) {
        q->ksq_group->ksg_load--;
    }
    q->ksq_load--;
    ke->ke_runq = nullptr;
    if (pri_class(td) == PRI_TIMESHARE) {
        kseq_nice_rem(q, td->td_proc->p_nice);
    }
}

void xfer_add(kseq *q, kse *ke)
{
    q->ksq_transferable++;
    if (q->ksq_group != nullptr) {
        q->ksq_group->ksg_transferable++;
    }
    ke->ke_flags |= KEF_XFERABLE;
}

void xfer_rem(kseq *q, kse *ke)
{
    if ((ke->ke_flags & KEF_XFERABLE) == 0) {
        return;
    }
    q->ksq_transferable--;
    if (q->ksq_group != nullptr) {
        q->ksq_group->ksg_transferable--;
    }
    ke->ke_flags &= ~KEF_XFERABLE;
}

void kseq_runq_add(kseq *q, kse *ke, int flags)
{
    if ((ke->ke_thread->td_pinned == 0) && (ke->ke_flags & KEF_BOUND) == 0) {
        xfer_add(q, ke);
    }
    runq_add(ke->ke_runq, ke, flags);
}

void kseq_runq_rem(kseq *q, kse *ke)
{
    xfer_rem(q, ke);
    runq_remove(ke->ke_runq, ke);
}

bool other_set(const kseq *q)
{
    return q->ksq_group != nullptr && (q->ksq_group->ksg_flags & KSGF_OTHER_SET) != 0;
}

// Hand-over.

void kseq_notify(kse *ke, int cpu)
{
    kseq *q = &kseq_cpu[cpu];
    thread *td = ke->ke_thread;
    int cls = pri_class(td);
    if ((cls == PRI_TIMESHARE || cls == PRI_REALTIME) && q->ksq_group != nullptr) {
        idle_groups().fetch_and(~(1u << q->ksq_group->ksg_index));
        q->ksq_group->ksg_idlemask &= ~(1u << cpu);
    }
    if (q->ksq_group != nullptr) {
        q->ksq_group->ksg_load++;
    }
    q->ksq_load++;
    ke->ke_cpu = static_cast<uint8_t>(cpu);
    ke->ke_flags |= KEF_ASSIGNED;
    kse *head = assigned(q).load();
    do {
        ke->ke_next = head;
    } while (!assigned(q).compare_exchange_weak(head, ke));
    pcpu *pc = pcpu_find(static_cast<unsigned>(cpu));
    thread *running = pc->pc_curthread;
    if (running != nullptr &&
        (td->td_priority < running->td_priority || running == pc->pc_idlethread)) {
        running->td_flags |= TDF_NEEDRESCHED;
        ipi_selected(1u << cpu, IPI_AST);
    }
}

void kseq_assign(kseq *q)
{
    kse *ke = assigned(q).exchange(nullptr);
    while (ke != nullptr) {
        kse *next = ke->ke_next;
        ke->ke_next = nullptr;
        if (q->ksq_group != nullptr) {
            q->ksq_group->ksg_load--;
        }
        q->ksq_load--;
        ke->ke_flags &= ~KEF_ASSIGNED;
        if ((ke->ke_flags & KEF_REMOVED) != 0) {
            ke->ke_flags &= ~KEF_REMOVED;
        } else {
            ke->ke_flags |= KEF_INTERNAL | KEF_HOLD;
            sched_add(ke->ke_thread, SRQ_YIELDING);
        }
        ke = next;
    }
}

int first_cpu(uint32_t mask)
{
    return mask == 0 ? -1 : __builtin_ctz(mask);
}

int kseq_transfer(kseq *q, kse *ke)
{
    if (smp_started == 0) {
        return 0;
    }
    int cpu = -1;
    uint32_t idle = idle_groups().load();
    if (idle != 0) {
        kseq_group *own = kseq_cpu[ke->ke_cpu].ksq_group;
        if (own != nullptr && (idle & (1u << own->ksg_index)) != 0) {
            cpu = first_cpu(own->ksg_idlemask);
        }
        if (cpu < 0) {
            kseq_group *g = &kseq_groups[first_cpu(idle)];
            cpu = first_cpu(g->ksg_idlemask);
        }
    } else if (q->ksq_group != nullptr) {
        cpu = first_cpu(q->ksq_group->ksg_idlemask & ~(1u << q->ksq_cpu));
    }
    if (cpu < 0) {
        return 0;
    }
    ke->ke_runq = nullptr;
    kseq_notify(ke, cpu);
    return 1;
}

// Steals a transferable thread from a sibling of set 0; otherwise marks this CPU idle.
int kseq_idled(kseq *q)
{
    kseq_group *g = q->ksq_group;
    if (g == nullptr) {
        return 1;
    }
    if (g->ksg_cpus > 1 && (g->ksg_flags & KSGF_OTHER_SET) == 0 && g->ksg_transferable != 0) {
        for (kseq *s = g->ksg_members; s != nullptr; s = s->ksq_siblings) {
            if (s == q || s->ksq_transferable == 0) {
                continue;
            }
            kse *ke = runq_steal(s->ksq_next);
            if (ke == nullptr) {
                ke = runq_steal(s->ksq_curr);
            }
            if (ke == nullptr) {
                continue;
            }
            kseq_runq_rem(s, ke);
            ke->ke_state = KES_NOTQUEUED;
            kseq_load_rem(s, ke);
            ke->ke_cpu = static_cast<uint8_t>(q->ksq_cpu);
            ke->ke_flags |= KEF_INTERNAL | KEF_HOLD;
            sched_add(ke->ke_thread, SRQ_YIELDING);
            return 0;
        }
    }
    g->ksg_idlemask |= 1u << q->ksq_cpu;
    if (g->ksg_idlemask == g->ksg_cpumask && (g->ksg_flags & KSGF_OTHER_SET) == 0) {
        idle_groups().fetch_or(1u << g->ksg_index);
    }
    return 1;
}

// A transferable kse of q's next queue, else of its current queue, else of its idle queue.
kse *kseq_steal(kseq *q)
{
    kse *ke = runq_steal(q->ksq_next);
    if (ke == nullptr) {
        ke = runq_steal(q->ksq_curr);
    }
    if (ke == nullptr) {
        ke = runq_steal(&q->ksq_idle);
    }
    return ke;
}

// Hands one transferable thread of `from`, or failing that of its first sibling that counts
// one, to `cpu`.
void kseq_move(kseq *from, int cpu)
{
    kseq *q = from;
    kse *ke = kseq_steal(q);
    if (ke == nullptr) {
        kseq_group *g = from->ksq_group;
        for (q = g->ksg_members; q != nullptr; q = q->ksq_siblings) {
            if (q == from || q->ksq_transferable == 0) {
                continue;
            }
            ke = kseq_steal(q);
            break;
        }
        if (ke == nullptr) {
            panic("kseq_move: No KSEs available with a transferable count of %d\n",
                  g->ksg_transferable);
        }
    }
    if (q == &kseq_cpu[cpu]) {
        return;
    }
    kseq_runq_rem(q, ke);
    ke->ke_state = KES_NOTQUEUED;
    kseq_load_rem(q, ke);
    kseq_notify(ke, cpu);
}

// Moves half the load difference between two CPUs (or, across groups, between their groups),
// at most as many threads as may migrate, from high to low.
void sched_balance_pair(kseq *high, kseq *low)
{
    int transferable;
    int high_load;
    int low_load;
    if (high->ksq_group == low->ksq_group) {
        transferable = high->ksq_transferable;
        high_load = high->ksq_load;
        low_load = low->ksq_load;
    } else {
        transferable = high->ksq_group->ksg_transferable;
        high_load = high->ksq_group->ksg_load;
        low_load = low->ksq_group->ksg_load;
    }
    if (transferable == 0 || high_load <= low_load) {
        return;
    }
    int move = (high_load - low_load + 1) / 2;
    if (move > transferable) {
        move = transferable;
    }
    for (int i = 0; i < move; i++) {
        kseq_move(high, low->ksq_cpu);
    }
}

int next_balance_tick()
{
    return tick_add(ticks_get(), static_cast<int>(random() % static_cast<uint32_t>(2 * hz)));
}

// Between the groups of set 0: the most loaded group that has threads to give and the least
// loaded one balance their first CPUs.
void sched_balance()
{
    bal_tick = next_balance_tick();
    if (smp_started == 0) {
        return;
    }
    kseq_group *high = nullptr;
    kseq_group *low = nullptr;
    for (int i = 0; i <= ksg_maxid; i++) {
        kseq_group *g = &kseq_groups[i];
        if ((g->ksg_flags & KSGF_OTHER_SET) != 0) {
            continue;
        }
        if (g->ksg_transferable != 0 && (high == nullptr || g->ksg_load > high->ksg_load)) {
            high = g;
        }
        if (low == nullptr || g->ksg_load < low->ksg_load) {
            low = g;
        }
    }
    if (high != nullptr && low != nullptr && high != low) {
        sched_balance_pair(high->ksg_members, low->ksg_members);
    }
}

// Within each group of set 0 that has threads to give: its most and least loaded CPUs.
void sched_balance_groups()
{
    gbal_tick = next_balance_tick();
    if (smp_started == 0) {
        return;
    }
    for (int i = 0; i <= ksg_maxid; i++) {
        kseq_group *g = &kseq_groups[i];
        if ((g->ksg_flags & KSGF_OTHER_SET) != 0 || g->ksg_transferable == 0) {
            continue;
        }
        kseq *high = nullptr;
        kseq *low = nullptr;
        for (kseq *q = g->ksg_members; q != nullptr; q = q->ksq_siblings) {
            if (high == nullptr || q->ksq_load > high->ksq_load) {
                high = q;
            }
            if (low == nullptr || q->ksq_load < low->ksq_load) {
                low = q;
            }
        }
        if (high != low) {
            sched_balance_pair(high, low);
        }
    }
}

// Starts a new %CPU window ending now, scaling the ticks counted so far to its length.
void sched_pctcpu_update(kse *ke)
{
    int now = ticks_get();
    int window = SCHED_CPU_TIME * hz;
    if (ticks_since(ke->ke_ltick, now) < window) {
        int64_t scaled =
            (int64_t{ke->ke_ticks} << SCHED_TICK_SHIFT) / ticks_since(ke->ke_ftick, now);
        ke->ke_ticks = static_cast<int>((scaled * window) >> SCHED_TICK_SHIFT);
    } else {
        ke->ke_ticks = 0;
    }
    ke->ke_ltick = now;
    ke->ke_ftick = now - window;
}

kse *kseq_choose(kseq *q)
{
    kse *ke = runq_choose(q->ksq_curr);
    if (ke == nullptr) {
        runq *t = q->ksq_curr;
        q->ksq_curr = q->ksq_next;
        q->ksq_next = t;
        ke = runq_choose(q->ksq_curr);
    }
    if (ke == nullptr) {
        ke = runq_choose(&q->ksq_idle);
    }
    return ke;
}

void check_rq_delay(thread *td)
{
    int tol = td->td_proc->p_rq_delay_tol;
    int now = ticks_get();
    int64_t delay = ticks_since(td->td_rqtick, now);
    if (tol != 0 && delay > tol) {
        char buf[256];
        snprintf(buf, sizeof(buf), "TORVA-RQDelay %p - Ticks=%d setrq=%d Tolerance=%d Delay=%d\n",
                 static_cast<void *>(td), now, td->td_rqtick, tol, static_cast<int>(delay));
        printf("%s", buf);
        if (panic_on_delay != 0) {
            panic("%s", buf);
        }
    }
}

} // namespace

// Interactivity and slices.

void sched_interact_update(ksegrp *kg)
{
    int max = slp_run_max();
    int sum = kg->kg_runtime + kg->kg_slptime;
    if (sum < max) {
        return;
    }
    if (sum > (max / 5) * 6) {
        kg->kg_runtime /= 2;
        kg->kg_slptime /= 2;
        return;
    }
    kg->kg_runtime = (kg->kg_runtime / 5) * 4;
    kg->kg_slptime = (kg->kg_slptime / 5) * 4;
}

int sched_interact_score(ksegrp *kg)
{
    int s = kg->kg_slptime;
    int r = kg->kg_runtime;
    if (r > s) {
        int div = r / SCHED_INTERACT_HALF;
        return SCHED_INTERACT_HALF + (SCHED_INTERACT_HALF - s / (div > 1 ? div : 1));
    }
    if (s > r) {
        int div = s / SCHED_INTERACT_HALF;
        return r / (div > 1 ? div : 1);
    }
    return 0;
}

void sched_priority(ksegrp *kg)
{
    if (kg->kg_pri_class != PRI_TIMESHARE) {
        return;
    }
    int pri = PRI_MIN_TIMESHARE + sched_interact_score(kg) * 64 / 100 + kg->kg_proc->p_nice;
    if (pri < PRI_MIN_TIMESHARE) {
        pri = PRI_MIN_TIMESHARE;
    }
    if (pri > PRI_MAX_TIMESHARE) {
        pri = PRI_MAX_TIMESHARE;
    }
    kg->kg_user_pri = pri;
}

void sched_slice(kse *ke)
{
    thread *td = ke->ke_thread;
    ksegrp *kg = td->td_ksegrp;
    if ((td->td_flags & TDF_BORROWING) != 0) {
        ke->ke_slice = slice_min;
        return;
    }
    if (sched_interact_score(kg) < SCHED_INTERACT_THRESH) {
        ke->ke_slice = slice_max;
        return;
    }
    kseq *q = &kseq_cpu[ke->ke_cpu];
    int nice = td->td_proc->p_nice;
    int d = nice - q->ksq_nicemin;
    if (q->ksq_load_timeshare == 0 || nice < q->ksq_nicemin) {
        ke->ke_slice = slice_max;
    } else if (d < 20) {
        ke->ke_slice = slice_max - d * (slice_max + 1 - slice_min) / 19;
    } else {
        ke->ke_slice = slice_min;
    }
}

void schedinit()
{
    thread0.td_sched = &thread0.td_kse;
    thread0.td_kse.ke_thread = &thread0;
}

void sched_setup()
{
    slice_min = hz / 100;
    slice_max = hz / 7;
    balance_groups = 0;
    for (int i = 0; i < MAXCPU; i++) {
        kseq *q = &kseq_cpu[i];
        *q = kseq{};
        runq_init(&q->ksq_idle);
        runq_init(&q->ksq_timeshare[0]);
        runq_init(&q->ksq_timeshare[1]);
        q->ksq_curr = &q->ksq_timeshare[0];
        q->ksq_next = &q->ksq_timeshare[1];
        q->ksq_cpu = i;
    }
    for (auto &s : psr_sets) {
        s = psr_set{};
    }
    int ngroups = 0;
    int nset0 = 0;
    auto add_group = [&](int set, uint32_t mask, int count) {
        kseq_group *g = &kseq_groups[ngroups];
        *g = kseq_group{};
        g->ksg_index = ngroups;
        g->ksg_cpumask = mask;
        g->ksg_cpus = count;
        g->ksg_mask = 1u << first_cpu(mask);
        g->ksg_flags = set != 0 ? KSGF_OTHER_SET : 0;
        for (int cpu = MAXCPU - 1; cpu >= 0; cpu--) {
            if ((mask & (1u << cpu)) != 0) {
                kseq *q = &kseq_cpu[cpu];
                q->ksq_group = g;
                q->ksq_siblings = g->ksg_members;
                g->ksg_members = q;
            }
        }
        psr_set *s = &psr_sets[set];
        s->set = set;
        g->ksg_next = s->groups;
        s->groups = g;
        s->ngroups++;
        if (g->ksg_cpus > 1) {
            balance_groups = 1;
        }
        if (set == 0) {
            nset0++;
        }
        ngroups++;
    };
    if (smp_topology == nullptr) {
        uint32_t cpus = all_cpus != 0 ? all_cpus : 1u;
        for (int cpu = 0; cpu < MAXCPU; cpu++) {
            if ((cpus & (1u << cpu)) != 0) {
                add_group(0, 1u << cpu, 1);
            }
        }
    } else {
        for (int set = 0; set < smp_topology->ct_count; set++) {
            const cpu_group *top = &smp_topology->ct_group[set];
            for (int i = 0; i < top->cg_children; i++) {
                add_group(set, top->cg_child[i].cg_mask, top->cg_child[i].cg_count);
            }
        }
    }
    ksg_maxid = ngroups - 1;
    ksg_balance_maxid = nset0 - 1;
    bal_tick = tick_add(ticks_get(), hz);
    if (balance_groups != 0) {
        gbal_tick = tick_add(ticks_get(), hz / 2);
    }
    kseq_idle = 0;
    eventhandler_register(nullptr, "process_exit", sched_proc_ucrit_exit, nullptr,
                          UCRIT_EXIT_PRIORITY);
    ucrit_max_ticks = 4 * slice_max;
    kseq_load_add(kseq_self(), &thread0.td_kse);
}

SYSINIT(sched_setup, SI_SUB_RUN_QUEUE, SI_ORDER_FIRST, sched_setup, nullptr);

void setrunqueue(thread *td, int flags)
{
    td->td_state = TDS_RUNQ;
    td->td_rqtick = ticks_get();
    sched_add(td, flags);
}

void sched_add(thread *td, int flags)
{
    sched_ucrit(curthread);
    kse *ke = td->td_sched;
    kseq *q = kseq_self();
    int cpu = thiscpu();
    int cls = pri_class(td);
    bool preempted = (flags & SRQ_PREEMPTED) != 0;
    ke->ke_flags &= ~KEF_INTERNAL;
    if ((ke->ke_flags & KEF_ASSIGNED) != 0) {
        ke->ke_flags &= ~KEF_REMOVED;
        return;
    }
    bool canmigrate = td->td_pinned == 0 && (ke->ke_flags & KEF_BOUND) == 0;
    if ((ke->ke_flags & KEF_HOLD) != 0) {
        ke->ke_flags &= ~KEF_HOLD;
        canmigrate = false;
    }
    if (preempted) {
        ke->ke_flags |= KEF_PREEMPTED;
    }
    switch (cls) {
    case PRI_ITHD:
    case PRI_REALTIME:
        ke->ke_runq = q->ksq_curr;
        ke->ke_slice = slice_max;
        if (canmigrate) {
            ke->ke_cpu = static_cast<uint8_t>(cpu);
        }
        break;
    case PRI_TIMESHARE:
        if ((td->td_flags & TDF_BORROWING) != 0 || preempted ||
            sched_interact_score(td->td_ksegrp) < SCHED_INTERACT_THRESH) {
            ke->ke_runq = q->ksq_curr;
        } else {
            ke->ke_runq = q->ksq_next;
        }
        break;
    case PRI_IDLE:
        ke->ke_runq = td->td_priority < PRI_MIN_IDLE ? q->ksq_curr : &q->ksq_idle;
        ke->ke_slice = slice_min;
        break;
    default:
        panic("Unknown pri class.");
    }
    if ((td->td_flags & TDF_BINDREQ) != 0 && (ke->ke_flags & KEF_BOUND) == 0) {
        ke->ke_flags |= KEF_BOUND;
        ke->ke_cpu = td->td_bindcpu;
        canmigrate = false;
    }
    if ((ke->ke_flags & KEF_BOUND) == 0 && other_set(q)) {
        kseq *own = &kseq_cpu[ke->ke_cpu];
        if (own->ksq_load >= 2 && cls != PRI_ITHD && !other_set(own) &&
            kseq_transfer(own, ke) != 0) {
            return;
        }
        canmigrate = false;
    }
    if (!canmigrate && ke->ke_cpu != cpu) {
        ke->ke_runq = nullptr;
        kseq_notify(ke, ke->ke_cpu);
        return;
    }
    kseq_group *g = q->ksq_group;
    if ((cls == PRI_TIMESHARE || cls == PRI_REALTIME) && g != nullptr &&
        (g->ksg_idlemask & (1u << cpu)) != 0) {
        if (g->ksg_idlemask == g->ksg_cpumask) {
            idle_groups().fetch_and(~(1u << g->ksg_index));
        }
        g->ksg_idlemask &= ~(1u << cpu);
    } else if (canmigrate && q->ksq_load > 1 && cls != PRI_ITHD && kseq_transfer(q, ke) != 0) {
        return;
    }
    ke->ke_cpu = static_cast<uint8_t>(cpu);
    thread *running = curthread;
    if (td->td_priority < running->td_priority && ke->ke_runq == q->ksq_curr) {
        running->td_flags |= TDF_NEEDRESCHED;
    }
    if ((flags & SRQ_YIELDING) == 0) {
        maybe_preempt(td);
    }
    ke->ke_state = KES_ONRUNQ;
    kseq_runq_add(q, ke, preempted ? SRQ_PREEMPTED : 0);
    kseq_load_add(q, ke);
}

void sched_rem(thread *td)
{
    kse *ke = td->td_sched;
    if ((ke->ke_flags & KEF_ASSIGNED) != 0) {
        ke->ke_flags |= KEF_REMOVED;
        return;
    }
    kseq *q = &kseq_cpu[ke->ke_cpu];
    ke->ke_state = KES_NOTQUEUED;
    td->td_state = TDS_CAN_RUN;
    kseq_runq_rem(q, ke);
    kseq_load_rem(q, ke);
}

thread *choosethread()
{
    kseq *q = kseq_self();
    for (;;) {
        if (assigned(q).load() != nullptr) {
            kseq_assign(q);
        }
        kse *ke = kseq_choose(q);
        if (ke == nullptr || pri_class(ke->ke_thread) == PRI_IDLE) {
            if (kseq_idled(q) == 0) {
                continue;
            }
        }
        thread *td;
        if (ke != nullptr) {
            kseq_runq_rem(q, ke);
            ke->ke_state = KES_NOTQUEUED;
            ke->ke_flags &= ~KEF_PREEMPTED;
            td = ke->ke_thread;
            if (panicstr != nullptr && (td->td_proc->p_flag & P_SYSTEM) == 0 &&
                (td->td_flags & TDF_INPANIC) == 0) {
                // After a panic only system threads run.
                kseq_load_rem(q, ke);
                td->td_state = TDS_CAN_RUN;
                continue;
            }
        } else {
            td = PCPU_GET(idlethread);
        }
        td->td_kse.ke_flags |= KEF_DIDRUN;
        td->td_state = TDS_RUNNING;
        td->td_runtick = ticks_get();
        if (ke != nullptr) {
            check_rq_delay(td);
        }
        return td;
    }
}

void sched_switch(thread *td, thread *newtd, int flags)
{
    kse *ke = td->td_sched;
    kseq *q = kseq_self();
    td->td_lastcpu = td->td_oncpu;
    td->td_oncpu = NOCPU;
    td->td_flags &= ~TDF_NEEDRESCHED;
    td->td_owepreempt = 0;
    if ((td->td_flags & TDF_IDLETD) != 0) {
        td->td_state = TDS_CAN_RUN;
    } else if ((ke->ke_flags & KEF_ASSIGNED) == 0) {
        kseq_load_rem(q, ke);
        if (td->td_state == TDS_RUNNING) {
            ke->ke_flags |= KEF_HOLD;
            setrunqueue(td, (flags & SW_PREEMPT) != 0 ? SRQ_OURSELF | SRQ_YIELDING | SRQ_PREEMPTED
                                                      : SRQ_OURSELF | SRQ_YIELDING);
        }
    }
    if (newtd != nullptr) {
        newtd->td_kse.ke_flags |= KEF_DIDRUN;
        newtd->td_kse.ke_runq = q->ksq_curr;
        newtd->td_state = TDS_RUNNING;
        check_rq_delay(newtd);
        kseq_load_add(q, &newtd->td_kse);
    } else {
        newtd = choosethread();
    }
    if (td != newtd) {
        cpu_switch(td, newtd);
    }
    sched_lock.mtx_lock.store(reinterpret_cast<uintptr_t>(td));
    td->td_oncpu = static_cast<uint8_t>(thiscpu());
}

void sched_clock(thread *td)
{
    kseq *q = kseq_self();
    // Balancing concerns set 0 only.
    if (!other_set(q)) {
        int now = ticks_get();
        if (tick_reached(now, bal_tick)) {
            sched_balance();
        }
        if (tick_reached(now, gbal_tick) && balance_groups != 0) {
            sched_balance_groups();
        }
    }
    if (assigned(q).load() != nullptr) {
        kseq_assign(q);
    }
    if (realstathz == 0) {
        realstathz = hz;
        tickincr = hz / realstathz;
        if (tickincr < 1) {
            tickincr = 1;
        }
    }
    kse *ke = td->td_sched;
    ke->ke_ticks++;
    ke->ke_ltick = ticks_get();
    ke->ke_runticks++;
    if (tvpset_update_thread_ticks != nullptr) {
        tvpset_update_thread_ticks(td);
    }
    if (ticks_since(ke->ke_ftick, ke->ke_ltick) > (SCHED_CPU_TIME + 1) * hz) {
        sched_pctcpu_update(ke);
    }
    if ((td->td_flags & TDF_IDLETD) != 0 || pri_class(td) != PRI_TIMESHARE) {
        return;
    }
    ksegrp *kg = td->td_ksegrp;
    kg->kg_runtime += tickincr << SCHED_TICK_SHIFT;
    sched_interact_update(kg);
    if (--ke->ke_slice > 0) {
        return;
    }
    kseq_load_rem(q, ke);
    sched_priority(kg);
    sched_slice(ke);
    if ((td->td_flags & TDF_BORROWING) != 0 || (ke->ke_flags & KEF_PREEMPTED) != 0 ||
        sched_interact_score(kg) < SCHED_INTERACT_THRESH) {
        ke->ke_runq = q->ksq_curr;
    } else {
        ke->ke_runq = q->ksq_next;
    }
    kseq_load_add(q, ke);
    td->td_flags |= TDF_NEEDRESCHED;
}

void sched_sleep(thread *td)
{
    td->td_sched->ke_slptime = ticks_get();
}

void sched_wakeup(thread *td)
{
    kse *ke = td->td_sched;
    ksegrp *kg = td->td_ksegrp;
    if (ke->ke_slptime != 0) {
        int t = history_since(ke->ke_slptime);
        if (t >= slp_run_max()) {
            kg->kg_slptime = slp_run_max();
            kg->kg_runtime = 1;
        } else {
            kg->kg_slptime += t;
            sched_interact_update(kg);
        }
        sched_priority(kg);
        sched_slice(ke);
        ke->ke_slptime = 0;
    }
    setrunqueue(td, 0);
}

void sched_thread_priority(thread *td, int prio)
{
    kse *ke = td->td_sched;
    if (td->td_priority == prio) {
        return;
    }
    if (td->td_state == TDS_RUNQ && ke->ke_state == KES_ONRUNQ &&
        (ke->ke_flags & KEF_ASSIGNED) == 0) {
        kseq *q = &kseq_cpu[ke->ke_cpu];
        runq_remove(ke->ke_runq, ke);
        if (prio < td->td_priority && ke->ke_runq == q->ksq_next) {
            ke->ke_runq = q->ksq_curr;
        }
        td->td_priority = static_cast<uint8_t>(prio);
        runq_add(ke->ke_runq, ke, 0);
    } else {
        td->td_priority = static_cast<uint8_t>(prio);
    }
}

void sched_lend_prio(thread *td, int prio)
{
    td->td_flags |= TDF_BORROWING;
    sched_thread_priority(td, prio);
}

void sched_unlend_prio(thread *td, int prio)
{
    int base = td->td_base_pri;
    if (base >= PRI_MIN_TIMESHARE && base <= PRI_MAX_TIMESHARE) {
        base = td->td_ksegrp->kg_user_pri;
    }
    if (prio >= base) {
        td->td_flags &= ~TDF_BORROWING;
        sched_thread_priority(td, base);
    } else {
        sched_lend_prio(td, prio);
    }
}

void sched_prio(thread *td, int prio)
{
    td->td_base_pri = static_cast<uint8_t>(prio);
    if ((td->td_flags & TDF_BORROWING) != 0 && td->td_priority < prio) {
        return;
    }
    uint8_t oldprio = td->td_priority;
    sched_thread_priority(td, prio);
    // A thread blocked on a lock takes its new place in the lock's queue.
    if ((td->td_inhibitors & TDI_LOCK) != 0 && td->td_blocked != nullptr &&
        td->td_priority != oldprio) {
        turnstile_adjust(td, oldprio);
    }
}

void sched_bind(thread *td, int cpu)
{
    kse *ke = td->td_sched;
    ke->ke_flags |= KEF_BOUND;
    if (thiscpu() == cpu) {
        return;
    }
    kseq_load_rem(kseq_self(), ke);
    kseq_notify(ke, cpu);
    mi_switch(SW_VOL, nullptr);
}

void sched_unbind(thread *td)
{
    td->td_sched->ke_flags &= ~KEF_BOUND;
}

bool sched_is_bound(thread *td)
{
    return (td->td_sched->ke_flags & KEF_BOUND) != 0;
}

void sched_nice(proc *p, int nice)
{
    for (thread *td = p->p_threads; td != nullptr; td = td->td_plist) {
        if (pri_class(td) == PRI_TIMESHARE && td->td_kse.ke_runq != nullptr) {
            kseq *q = &kseq_cpu[td->td_kse.ke_cpu];
            kseq_nice_rem(q, p->p_nice);
            kseq_nice_add(q, nice);
        }
    }
    p->p_nice = nice;
    sched_priority(p->p_ksegrp);
    for (thread *td = p->p_threads; td != nullptr; td = td->td_plist) {
        td->td_flags |= TDF_NEEDRESCHED;
    }
}

void sched_class(ksegrp *kg, int cls)
{
    if (kg->kg_pri_class == cls) {
        return;
    }
    int oldc = PRI_BASE(kg->kg_pri_class);
    int newc = PRI_BASE(cls);
    for (thread *td = kg->kg_proc->p_threads; td != nullptr; td = td->td_plist) {
        kse *ke = td->td_sched;
        if (ke->ke_runq == nullptr && td->td_state != TDS_RUNNING) {
            continue;
        }
        kseq *q = &kseq_cpu[ke->ke_cpu];
        if (oldc == PRI_TIMESHARE) {
            q->ksq_load_timeshare--;
            kseq_nice_rem(q, kg->kg_proc->p_nice);
        }
        if (newc == PRI_TIMESHARE) {
            q->ksq_load_timeshare++;
            kseq_nice_add(q, kg->kg_proc->p_nice);
        }
    }
    kg->kg_pri_class = cls;
}

void sched_fork(thread *td, thread *child)
{
    kse *ke = td->td_sched;
    kse *cke = child->td_sched;
    cke->ke_slice = 1;
    cke->ke_cpu = ke->ke_cpu;
    cke->ke_runq = nullptr;
    cke->ke_ticks = 0;
    cke->ke_ltick = cke->ke_ftick = ticks_get();
    ksegrp *kg = td->td_ksegrp;
    ksegrp *ckg = child->td_ksegrp;
    if (kg != ckg) {
        ckg->kg_slptime = kg->kg_slptime;
        ckg->kg_runtime = kg->kg_runtime;
        ckg->kg_user_pri = kg->kg_user_pri;
        int lim = (hz / 2) << SCHED_TICK_SHIFT;
        int sum = ckg->kg_slptime + ckg->kg_runtime;
        if (lim > 0 && sum > lim) {
            int ratio = sum / lim;
            ckg->kg_slptime /= ratio;
            ckg->kg_runtime /= ratio;
        }
        kg->kg_runtime += tickincr << SCHED_TICK_SHIFT;
        sched_interact_update(kg);
    }
    child->td_priority = td->td_priority;
    child->td_base_pri = td->td_base_pri;
}

void sched_exit(proc *p, thread *child)
{
    if (p != child->td_proc) {
        ksegrp *kg = p->p_ksegrp;
        kg->kg_runtime += child->td_ksegrp->kg_runtime;
        sched_interact_update(kg);
    }
}

int sched_runnable()
{
    kseq *q = kseq_self();
    if (assigned(q).load() != nullptr) {
        mtx_lock_spin(&sched_lock);
        kseq_assign(q);
        mtx_unlock_spin(&sched_lock);
    }
    thread *td = curthread;
    if ((td->td_flags & TDF_IDLETD) != 0) {
        return q->ksq_load > 0;
    }
    return q->ksq_load - 1 > 0;
}

int sched_load()
{
    int total = 0;
    for (int i = 0; i <= ksg_maxid; i++) {
        if (re_cpu_mask == 0 || (kseq_groups[i].ksg_cpumask & re_cpu_mask) != 0) {
            total += kseq_groups[i].ksg_load;
        }
    }
    return total;
}

int sched_rr_interval()
{
    return slice_max;
}

int sched_check_idle(int cpu)
{
    return kseq_cpu[cpu].ksq_group == nullptr ? 1 : 0;
}

int maybe_preempt(thread *)
{
    return 0;
}

int sched_pctcpu(thread *td)
{
    kse *ke = td->td_sched;
    if (ke == nullptr) {
        return 0;
    }
    int pct = 0;
    if (ke->ke_ticks != 0) {
        int now = ticks_get();
        if (ticks_since(ke->ke_ftick, ke->ke_ltick) > SCHED_CPU_TIME * hz ||
            ticks_since(ke->ke_ltick, now) > hz / 2) {
            sched_pctcpu_update(ke);
        }
        int rtick = ke->ke_ticks / SCHED_CPU_TIME;
        if (rtick > SCHED_CPU_TIME * hz) {
            rtick = SCHED_CPU_TIME * hz;
        }
        if (realstathz != 0) {
            pct = (FSCALE * ((FSCALE * rtick) / realstathz)) >> FSHIFT;
        }
    }
    td->td_proc->p_swtime = static_cast<int>(ticks_since(ke->ke_ftick, ke->ke_ltick));
    return pct;
}

void sched_userret(thread *td)
{
    ksegrp *kg = td->td_ksegrp;
    if (td->td_priority != kg->kg_user_pri || td->td_base_pri != kg->kg_user_pri) {
        mtx_lock_spin(&sched_lock);
        td->td_priority = static_cast<uint8_t>(kg->kg_user_pri);
        td->td_base_pri = static_cast<uint8_t>(kg->kg_user_pri);
        mtx_unlock_spin(&sched_lock);
    }
}

uint64_t sched_get_runticks(thread *td)
{
    if (td == nullptr || td->td_sched == nullptr || realstathz == 0) {
        return 0;
    }
    return td->td_sched->ke_runticks * static_cast<uint64_t>(hz) /
           static_cast<uint64_t>(realstathz);
}

int sched_sizeof_ksegrp()
{
    return 100;
}

int sched_sizeof_proc()
{
    return 632;
}

int sched_sizeof_thread()
{
    return 524;
}

void kseq_print(int cpu)
{
    const kseq *q = &kseq_cpu[cpu];
    printf("kseq:\n");
    printf("\tload:           %d\n", q->ksq_load);
    printf("\tload TIMESHARE: %d\n", q->ksq_load_timeshare);
    printf("\tload transferable: %d\n", q->ksq_transferable);
    printf("\tnicemin:\t%d\n", int{q->ksq_nicemin});
    printf("\tnice counts:\n");
    for (int i = 0; i < 41; i++) {
        if (q->ksq_nice[i] != 0) {
            printf("\t\t%d = %d\n", i - 20, int{q->ksq_nice[i]});
        }
    }
}

kseq_stats kseq_get_stats(int cpu)
{
    const kseq *q = &kseq_cpu[cpu];
    return {q->ksq_load, q->ksq_load_timeshare, q->ksq_nicemin, q->ksq_transferable};
}

// ---- User-critical sections ----

namespace {

void *ucrit_word(uint32_t rec, uint32_t off)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(rec + off));
}

// Gives a boosted thread its class and priorities back.
void ucrit_restore(thread *td)
{
    ksegrp *kg = td->td_ksegrp;
    sched_class(kg, td->td_ucrit_class);
    td->td_priority = td->td_ucrit_pri;
    td->td_base_pri = td->td_ucrit_base_pri;
    // The group's user priority was raised with the thread's: without it the thread would go
    // back to user mode at the boosted priority.
    kg->kg_user_pri = td->td_ucrit_user_pri;
    td->td_ucrit_active = false;
}

} // namespace

void sched_ucrit(thread *ctd)
{
    if (ctd == nullptr || ctd->td_ucrit_addr == 0) {
        return;
    }
    kse *ke = ctd->td_sched;
    if ((ke->ke_flags & KEF_UCRIT) != 0) {
        return;
    }
    ke->ke_flags |= KEF_UCRIT;
    uint32_t rec = ctd->td_ucrit_addr;
    uint32_t critical = 0;
    // The array is wired while registered: the word is read without waiting. A word that cannot
    // be read counts as outside a critical section.
    if (!fuword_wired(ucrit_word(rec, UCRIT_OFF_CRITICAL), &critical)) {
        critical = 0;
    }
    bool boost = false;
    if (critical != 0) {
        int now = ticks_get();
        ksegrp *kg = ctd->td_ksegrp;
        if (!ctd->td_ucrit_active) {
            ctd->td_ucrit_class = kg->kg_pri_class;
            ctd->td_ucrit_pri = ctd->td_priority;
            ctd->td_ucrit_base_pri = ctd->td_base_pri;
            ctd->td_ucrit_user_pri = kg->kg_user_pri;
            ctd->td_ucrit_active = true;
        } else {
            ctd->td_ucrit_ticks += static_cast<int>(ticks_since(ctd->td_ucrit_last, now));
        }
        ctd->td_ucrit_last = now;
        boost = true;
        if (ctd->td_ucrit_ticks > ucrit_max_ticks) {
            proc *p = ctd->td_proc;
            switch (ucrit_overrun_action) {
            case UCRIT_OVERRUN_ALLOW:
                sched_ucrit_overrun_allows++;
                break;
            case UCRIT_OVERRUN_XCPU:
                p->p_sflag |= PS_XCPU;
                ctd->td_flags |= TDF_ASTPENDING;
                sched_ucrit_overrun_xcpu++;
                boost = false;
                break;
            case UCRIT_OVERRUN_DENY:
                sched_ucrit_overrun_denials++;
                boost = false;
                break;
            case UCRIT_OVERRUN_KILL:
                p->p_sflag |= PS_KILLPEND;
                ctd->td_flags |= TDF_ASTPENDING;
                sched_ucrit_overrun_kills++;
                boost = false;
                break;
            case UCRIT_OVERRUN_KDB:
                kdb_enter("sched_ucrit OVERRUN_KDB");
                break;
            case UCRIT_OVERRUN_PANIC:
                panic("sched_ucrit OVERRUN_PANIC");
            default:
                break;
            }
        }
        if (boost) {
            sched_class(kg, PRI_REALTIME);
            kg->kg_user_pri = ucrit_prio;
            ctd->td_priority = static_cast<uint8_t>(ucrit_prio);
            ctd->td_base_pri = static_cast<uint8_t>(ucrit_prio);
            ctd->td_ucrit_boosts++;
            (void)suword_wired(ucrit_word(rec, UCRIT_OFF_BOOSTS), ctd->td_ucrit_boosts);
            (void)suword_wired(ucrit_word(rec, UCRIT_OFF_TICKS),
                               static_cast<uint32_t>(ctd->td_ucrit_ticks));
            (void)suword_wired(ucrit_word(rec, UCRIT_OFF_LAST),
                               static_cast<uint32_t>(ctd->td_ucrit_last));
            (void)suword_wired(ucrit_word(rec, UCRIT_OFF_NOW), static_cast<uint32_t>(now));
            sched_ucriticals++;
            if (ke->ke_slice == 0) {
                sched_timebumps++;
            }
        }
    }
    if (!boost) {
        if (ctd->td_ucrit_active) {
            ucrit_restore(ctd);
        }
        ctd->td_ucrit_ticks = 0;
        ctd->td_ucrit_boosts = 0;
    }
    ke->ke_flags &= ~KEF_UCRIT;
}

void sched_proc_ucrit_exit(void *, proc *p)
{
    thread *td = curthread;
    PROC_LOCK(p);
    uint32_t addr = p->p_ucrit_addr;
    size_t len = static_cast<size_t>(p->p_ucrit_cnt) * UCRIT_RECORD_SIZE;
    p->p_ucrit_addr = 0;
    p->p_ucrit_cnt = 0;
    mtx_lock_spin(&sched_lock);
    if (td->td_proc == p) {
        td->td_ucrit_addr = 0;
    }
    mtx_unlock_spin(&sched_lock);
    PROC_UNLOCK(p);
    if (addr != 0) {
        vsunlock(reinterpret_cast<void *>(static_cast<uintptr_t>(addr)), len);
    }
}

namespace {

// debug.ucrit_register_proc: reading gives the process's {address, count}; writing registers an
// array of count records at address.
int sysctl_ucrit_register_proc(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    thread *td = req->td;
    proc *p = td->td_proc;
    PROC_LOCK(p);
    uint32_t cur_addr = p->p_ucrit_addr;
    auto cur_cnt = static_cast<uint32_t>(p->p_ucrit_cnt);
    PROC_UNLOCK(p);
    int error = sysctl_out_word(req, cur_addr);
    if (error == 0) {
        error = sysctl_out_word(req, cur_cnt);
    }
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    uint32_t addr = 0;
    uint32_t cnt = 0;
    error = sysctl_in_word(req, &addr);
    if (error == 0) {
        error = sysctl_in_word(req, &cnt);
    }
    if (error != 0) {
        return error;
    }
    if (ucrit_root_only != 0 && suser(td) != 0) {
        return EPERM;
    }
    auto count = static_cast<int32_t>(cnt);
    if (count > ucrit_max_cnt) {
        return ENOMEM;
    }
    // Counted in 64 bits: a count the check let through never wraps the length; a range past
    // the user space fails the wiring.
    auto len64 = static_cast<uint64_t>(static_cast<int64_t>(count)) * UCRIT_RECORD_SIZE;
    size_t len = len64 > VM_MAXUSER_ADDRESS ? VM_MAXUSER_ADDRESS + 1 : static_cast<size_t>(len64);
    void *uaddr = reinterpret_cast<void *>(static_cast<uintptr_t>(addr));
    error = vslock(uaddr, len);
    if (error != 0) {
        log(LOG_ERR, "%s: locking memory failed %p\n", "kern_ucrit_register_proc", uaddr);
        return error;
    }
    PROC_LOCK(p);
    if (p->p_ucrit_addr != 0) {
        PROC_UNLOCK(p);
        vsunlock(uaddr, len);
        return EEXIST;
    }
    p->p_ucrit_addr = addr;
    p->p_ucrit_cnt = count;
    PROC_UNLOCK(p);
    return 0;
}

// debug.ucrit_register_thread: reading gives the thread's record address; writing sets it to an
// address inside the process's registered array.
int sysctl_ucrit_register_thread(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    thread *td = req->td;
    proc *p = td->td_proc;
    mtx_lock_spin(&sched_lock);
    uint32_t cur = td->td_ucrit_addr;
    mtx_unlock_spin(&sched_lock);
    int error = sysctl_out_word(req, cur);
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    uint32_t addr = 0;
    error = sysctl_in_word(req, &addr);
    if (error != 0) {
        return error;
    }
    PROC_LOCK(p);
    uint64_t base = p->p_ucrit_addr;
    uint64_t end = base + static_cast<uint64_t>(p->p_ucrit_cnt) * UCRIT_RECORD_SIZE;
    if (base == 0 || addr < base || addr >= end) {
        PROC_UNLOCK(p);
        return EINVAL;
    }
    mtx_lock_spin(&sched_lock);
    td->td_ucrit_addr = addr;
    mtx_unlock_spin(&sched_lock);
    PROC_UNLOCK(p);
    return 0;
}

} // namespace

SYSCTL_INT(_kern, OID_AUTO, ucrit_max_cnt, CTLFLAG_RW, &ucrit_max_cnt, 0,
           "Maximum ucrits per process");
SYSCTL_INT(_kern, OID_AUTO, ucrit_root_only, CTLFLAG_RW, &ucrit_root_only, 0,
           "Only root can register user criticals");
// Any process may write them: kern.ucrit_root_only decides who may register.
SYSCTL_PROC(_debug, OID_AUTO, ucrit_register_proc, CTLTYPE_OPAQUE | CTLFLAG_RW | CTLFLAG_ANYBODY,
            nullptr, 0, sysctl_ucrit_register_proc, "", "set ucritical array for process");
SYSCTL_PROC(_debug, OID_AUTO, ucrit_register_thread,
            CTLTYPE_OPAQUE | CTLFLAG_RW | CTLFLAG_ANYBODY, nullptr, 0,
            sysctl_ucrit_register_thread, "", "set ucritical array for process");

// ---- The scheduler's settings through the sysctl tree ----

constinit char sched_name[] = "ule_tvpset";
constinit int ithread_preemption_cnt = 0;
constinit int ithread_preemption_skip = 0;
constinit int ccpu = 1948;

namespace {

// A slice bound; negative values are refused.
int sysctl_sched_slice(sysctl_oid *oidp, void *arg1, int32_t arg2, sysctl_req *req)
{
    auto *var = static_cast<int *>(arg1);
    int value = *var;
    int error = sysctl_handle_int(oidp, &value, arg2, req);
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    if (value < 0) {
        return EINVAL;
    }
    *var = value;
    return 0;
}

int sysctl_sched_current_cpu(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    return sysctl_out_word(req, static_cast<uint32_t>(PCPU_GET(cpuid)));
}

} // namespace

SYSCTL_NODE(_kern, OID_AUTO, sched, CTLFLAG_RW, nullptr, "Scheduler");
SYSCTL_STRING(_kern_sched, OID_AUTO, name, CTLFLAG_RD, sched_name, 0, "Scheduler name");
SYSCTL_PROC(_kern_sched, OID_AUTO, slice_max, CTLTYPE_INT | CTLFLAG_RW, &slice_max, 0,
            sysctl_sched_slice, "I", nullptr);
SYSCTL_PROC(_kern_sched, OID_AUTO, slice_min, CTLTYPE_INT | CTLFLAG_RW, &slice_min, 0,
            sysctl_sched_slice, "I", nullptr);
SYSCTL_INT(_kern_sched, OID_AUTO, preemption, CTLFLAG_RD, nullptr, 0, "Kernel preemption enabled");
SYSCTL_INT(_kern_sched, OID_AUTO, runq_user, CTLFLAG_RW, &runq_user, 0, nullptr);
SYSCTL_INT(_kern_sched, OID_AUTO, ithread_preemption_cnt, CTLFLAG_RD, &ithread_preemption_cnt, 0,
           "ithread-initiated preemption");
SYSCTL_INT(_kern_sched, OID_AUTO, ithread_preemption_skip, CTLFLAG_RD, &ithread_preemption_skip, 0,
           "ithread-initiated preemption skipped");
SYSCTL_PROC(_kern_sched, OID_AUTO, current_cpu, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
            sysctl_sched_current_cpu, "I", nullptr);
SYSCTL_INT(_kern_sched, OID_AUTO, ucrit_prio, CTLFLAG_RW, &ucrit_prio, 0,
           "Elevate user critical processes to this priority");
SYSCTL_INT(_kern_sched, OID_AUTO, ucrit_max_ticks, CTLFLAG_RW, &ucrit_max_ticks, 0,
           "Maximum process ticks before performing administrative action");
SYSCTL_INT(_kern_sched, OID_AUTO, ucrit_overrun_action, CTLFLAG_RW, &ucrit_overrun_action, 0,
           "See sys/ucrit.h for actions");
SYSCTL_INT(_kern_sched, OID_AUTO, sched_ucriticals, CTLFLAG_RD, &sched_ucriticals, 0,
           "Number of times a critical section was interrupted");
SYSCTL_INT(_kern_sched, OID_AUTO, sched_timebumps, CTLFLAG_RD, &sched_timebumps, 0,
           "Number of times we gave more time to a critical thread");
SYSCTL_INT(_kern_sched, OID_AUTO, sched_ucrit_overrun_allows, CTLFLAG_RD,
           &sched_ucrit_overrun_allows, 0, "Number of times we allowed an overrun");
SYSCTL_INT(_kern_sched, OID_AUTO, sched_ucrit_overrun_denials, CTLFLAG_RD,
           &sched_ucrit_overrun_denials, 0, "Number of times we disallowed an overrun");
SYSCTL_INT(_kern_sched, OID_AUTO, sched_ucrit_overrun_xcpu, CTLFLAG_RD, &sched_ucrit_overrun_xcpu,
           0, "Number of times we sent a sigxcpu");
SYSCTL_INT(_kern_sched, OID_AUTO, sched_ucrit_overrun_kills, CTLFLAG_RD,
           &sched_ucrit_overrun_kills, 0, "Number of times we killed due to overrun");
SYSCTL_INT(_kern, OID_AUTO, ccpu, CTLFLAG_RD, &ccpu, 0, nullptr);
SYSCTL_INT(_kern, OID_AUTO, fscale, CTLFLAG_RD, nullptr, 2048, nullptr);

} // namespace torva
