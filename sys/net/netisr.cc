// The network software-interrupt framework: registration, direct, hybrid and queued dispatch,
// the per-CPU workstreams and their software-interrupt threads, the per-run budget shared with
// the net daemon, the net.isr sysctls and the debugger's "show netisr".
//
// By default (debug.mpsafenet 0) every dispatch is queued, one thread drains the queues, and
// the handlers of single-workstream protocols run under Giant.
#include "sys/net/netisr.h"

#include <atomic>
#include <bit>

#include "sys/ddb/ddb.h"
#include "sys/net/if_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/interrupt.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sbuf.h"
#include "sys/sys/smp.h"
#include "sys/sys/synch.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

namespace torva {

// ---- State --------------------------------------------------------------------------------------

constinit netisr_proto_entry netisr_proto[NETISR_MAXPROT] = {};
constinit netisr_workstream nws[NETISR_MAXCPU] = {};
constinit uint32_t nws_array[NETISR_MAXCPU] = {};
constinit uint32_t nws_count = 0;
constinit netisr_stats isrstat = {};

constinit uint64_t netratelimit = 0;
constinit uint64_t netdaemon_isr = 0;
constinit mtx netdaemon_mtx{};
constinit uint32_t netdaemon_prio = 34;
constinit int32_t netdaemon_wchan = 0;

constinit int32_t netisr_direct = 0;
constinit int32_t netisr_direct_force = 0;
constinit int32_t netisr_bindthreads = 0;
constinit int32_t netisr_maxthreads = -1;
constinit int32_t netisr_defaultthreads = 1;
constinit int32_t netisr_defaultqlimit = 256;
constinit int32_t netisr_maxqlimit = 10240;
constinit int32_t debug_mpsafenet = 0;
constinit int32_t smp_enabled = 0;
constinit sx netisr_config_sx{};

constinit netisr_postisr_fn_t torva_netisr_postisr_fn = nullptr;

constinit int32_t rdp_intr_cntr_enable = 0;
constinit int32_t rdp_swi_rate = 100;
constinit uint32_t *to_rdp_port = nullptr;
constinit uint32_t *from_rdp_port = nullptr;

namespace {

// The software-interrupt level of the workstream threads.
constexpr int SWI_NET = 2;

// How many workstreams are in use (the CPUs of the all-CPUs mask), and the names of their
// threads' handlers, one per thread slot.
constinit uint32_t nws_inuse = 0;
constinit char nws_names[NETISR_MAXCPU][12] = {};

// The start-up switch of net_warn_not_mpsafe.
constinit int net_mpsafe_toolate_set = 0;
constinit int net_mpsafe_warned = 0;

// ---- The rate-limit masks -------------------------------------------------------------------------

// Each access to netratelimit or netdaemon_isr is one read or one update under netdaemon_mtx
// (unless netisr_direct is set). Until the net daemon's start-up has made the lock nobody can
// have set a bit, so the masks are then read and written without it.
bool daemon_lock_used()
{
    return netisr_direct == 0 && mtx_initialized(&netdaemon_mtx);
}

bool mask_test(uint64_t *mask, uint32_t proto)
{
    uint64_t bit = uint64_t{1} << proto;
    if (!daemon_lock_used()) {
        return (std::atomic_ref<uint64_t>(*mask).load() & bit) != 0;
    }
    mtx_lock_spin(&netdaemon_mtx);
    bool set = (*mask & bit) != 0;
    mtx_unlock_spin(&netdaemon_mtx);
    return set;
}

void mask_set(uint64_t *mask, uint32_t proto)
{
    uint64_t bit = uint64_t{1} << proto;
    if (!daemon_lock_used()) {
        std::atomic_ref<uint64_t>(*mask).fetch_or(bit);
        return;
    }
    mtx_lock_spin(&netdaemon_mtx);
    *mask |= bit;
    mtx_unlock_spin(&netdaemon_mtx);
}

// Counters updated without a lock.
void count(uint32_t *c)
{
    std::atomic_ref<uint32_t>(*c).fetch_add(1, std::memory_order_relaxed);
}
void count(uint64_t *c)
{
    std::atomic_ref<uint64_t>(*c).fetch_add(1, std::memory_order_relaxed);
}

uint32_t current_cpu()
{
    return static_cast<uint32_t>(PCPU_GET(cpuid));
}

bool present(uint32_t cpu)
{
    return (all_cpus & (1u << cpu)) != 0;
}

// A packet for a protocol number beyond the table: freed and counted as a drop.
int drop_out_of_range(mbuf *m)
{
    m_freem(m);
    count(&isrstat.isrs_drop);
    return ENOBUFS;
}

// ---- CPU selection --------------------------------------------------------------------------------

uint32_t slot_cpu(uint32_t slot)
{
    return nws_array[slot % nws_count];
}

// Chooses the CPU of a packet: returns the packet (possibly another one) with *cpuid set, or
// null when a callback dropped it.
mbuf *netisr_select_cpuid(netisr_proto_entry *np, uintptr_t source, mbuf *m, uint32_t *cpuid)
{
    if (nws_count == 1 || np->np_name == nullptr) {
        // With one thread every policy gives the first workstream; so does a number that was
        // never registered, whose queue then refuses the packet.
        *cpuid = nws_array[0];
        return m;
    }
    uint32_t policy = np->np_policy;
    if (policy == NETISR_POLICY_FLOW) {
        if ((m->m_flags & M_PROTO5) == 0 && np->np_m2flow != nullptr) {
            m = np->np_m2flow(m, source);
            if (m == nullptr) {
                return nullptr;
            }
        }
        if ((m->m_flags & M_PROTO5) != 0) {
            *cpuid = netisr_default_flow2cpu(m->m_pkthdr.flowid);
            return m;
        }
        policy = NETISR_POLICY_SOURCE;
    }
    switch (policy) {
    case NETISR_POLICY_SOURCE: {
        auto src = static_cast<uint32_t>(source); // the target's word
        uint32_t rcvif = m->m_pkthdr.rcvif;
        *cpuid = rcvif == null_ifl_idx ? slot_cpu(src % nws_count)
                                       : slot_cpu((src + (rcvif & 0xffff)) % nws_count);
        return m;
    }
    case NETISR_POLICY_CPU:
        return np->np_m2cpuid(m, source, cpuid);
    case NETISR_POLICY_SINGLE:
        *cpuid = nws_array[0];
        return m;
    default:
        panic("%s: invalid policy %u for %s", "netisr_select_cpuid", np->np_policy, np->np_name);
    }
}

// ---- Queues ---------------------------------------------------------------------------------------

// Appends a packet to a workstream's queue of the protocol, under the workstream's mutex. Sets
// *dosignal when the thread must be signalled (after unlocking).
int netisr_queue_workstream(netisr_workstream *ws, uint32_t proto, netisr_proto_entry *np,
                            mbuf *m, bool *dosignal)
{
    netisr_work *nw = &ws->nws_work[proto];
    *dosignal = false;
    if (nw->nw_len >= nw->nw_qlimit) {
        m_freem(m);
        count(&isrstat.isrs_drop);
        nw->nw_qdrops++;
        return ENOBUFS;
    }
    bool ownq = (np->np_kind & NETISR_KIND_OWNQ) != 0;
    if (!ownq) {
        // An own-queue protocol's packet already sits on the protocol's queue.
        m->m_nextpkt = nullptr;
        if (nw->nw_tail == nullptr) {
            nw->nw_head = m;
        } else {
            nw->nw_tail->m_nextpkt = m;
        }
        nw->nw_tail = m;
        nw->nw_len++;
        if (nw->nw_len > nw->nw_watermark) {
            nw->nw_watermark = nw->nw_len;
        }
    }
    if ((np->np_kind & NETISR_KIND_BUDGET) != 0 && mask_test(&netratelimit, proto)) {
        // The net daemon runs it.
        nw->nw_queued++;
        return 0;
    }
    ws->nws_pendingbits |= uint64_t{1} << proto;
    if ((ws->nws_flags & (NWS_RUNNING | NWS_DISPATCHING | NWS_SCHEDULED)) == 0) {
        ws->nws_flags |= NWS_SCHEDULED;
        *dosignal = true;
    }
    if (!ownq) {
        nw->nw_queued++;
        count(&isrstat.isrs_queued);
    }
    return 0;
}

void netisr_signal(netisr_workstream *ws)
{
    void *cookie = ws->nws_swi_cookie;
    if (cookie != nullptr) {
        swi_sched(cookie, 0);
    }
}

int netisr_queue_internal(uint32_t proto, mbuf *m, uint32_t cpuid)
{
    netisr_workstream *ws = &nws[cpuid];
    bool dosignal = false;
    mtx_lock(&ws->nws_mtx);
    int error = netisr_queue_workstream(ws, proto, &netisr_proto[proto], m, &dosignal);
    mtx_unlock(&ws->nws_mtx);
    if (dosignal) {
        netisr_signal(ws);
    }
    return error;
}

// ---- Running a protocol on a workstream -------------------------------------------------------

bool take_giant(const netisr_proto_entry *np)
{
    if (np->np_policy == NETISR_POLICY_SINGLE && smp_enabled == 0) {
        mtx_lock(&Giant);
        return true;
    }
    return false;
}

// Entered and left with the workstream's mutex held; the handler runs with it released. Returns
// the number of packets handled.
uint32_t netisr_process_workstream_proto(netisr_workstream *ws, uint32_t proto)
{
    netisr_proto_entry *np = &netisr_proto[proto];
    netisr_work *nw = &ws->nws_work[proto];
    uint64_t bit = uint64_t{1} << proto;
    bool ownq = (np->np_kind & NETISR_KIND_OWNQ) != 0;
    uint32_t handled = 0;
    bool giant = false;
    if (ownq) {
        ws->nws_pendingbits &= ~bit;
        mtx_unlock(&ws->nws_mtx);
        giant = take_giant(np);
        np->np_handler(nullptr);
    } else {
        if (nw->nw_len == 0) {
            // Nothing queued (the entry was cleared under a pending mark): the mark goes, so the
            // thread does not come back for it.
            ws->nws_pendingbits &= ~bit;
            return 0;
        }
        mbuf *head = nw->nw_head;
        mbuf *tail = nw->nw_tail;
        uint32_t len = nw->nw_len;
        nw->nw_head = nullptr;
        nw->nw_tail = nullptr;
        nw->nw_len = 0;
        bool budgeted = (np->np_kind & NETISR_KIND_BUDGET) != 0 && proto >= netdaemon_prio;
        uint32_t budget = np->np_budget;
        if (budgeted && budget < len) {
            nw->nw_len = len - budget; // the packets that will be put back
            mask_set(&netratelimit, proto);
        }
        ws->nws_pendingbits &= ~bit;
        mtx_unlock(&ws->nws_mtx);
        giant = take_giant(np);
        while (head != nullptr) {
            mbuf *m = head;
            head = m->m_nextpkt;
            m->m_nextpkt = nullptr;
            np->np_handler(m);
            handled++;
            if (budgeted && handled == budget && head != nullptr) {
                // Over budget: the rest goes back before anything queued meanwhile, for the net
                // daemon.
                mtx_lock(&ws->nws_mtx);
                tail->m_nextpkt = nw->nw_head;
                if (nw->nw_head == nullptr) {
                    nw->nw_tail = tail;
                }
                nw->nw_head = head;
                mtx_unlock(&ws->nws_mtx);
                if (giant) {
                    mtx_unlock(&Giant);
                }
                netisr_defer_dispatch(proto, head, 0);
                mtx_lock(&ws->nws_mtx);
                return budget;
            }
        }
    }
    if (np->np_drainedcpu != nullptr) {
        np->np_drainedcpu(ws->nws_cpu);
    }
    if (np->np_policy == NETISR_POLICY_SINGLE) {
        if (torva_netisr_postisr_fn != nullptr && mtx_owned(&Giant)) {
            torva_netisr_postisr_fn();
        }
    }
    if (giant) {
        mtx_unlock(&Giant);
    }
    mtx_lock(&ws->nws_mtx);
    if (!ownq) {
        nw->nw_handled += handled;
    }
    return handled;
}

// The body of a workstream's software-interrupt thread.
void swi_net(void *arg)
{
    auto *ws = static_cast<netisr_workstream *>(arg);
    mtx_lock(&ws->nws_mtx);
    if ((ws->nws_flags & NWS_DISPATCHING) != 0) {
        // The dispatcher signals again when it has finished.
        mtx_unlock(&ws->nws_mtx);
        return;
    }
    ws->nws_flags |= NWS_RUNNING;
    ws->nws_flags &= ~NWS_SCHEDULED;
    while (ws->nws_pendingbits != 0) {
        uint64_t bits = ws->nws_pendingbits;
        while (bits != 0) {
            auto proto = static_cast<uint32_t>(std::countr_zero(bits));
            bits &= bits - 1;
            count(&isrstat.isrs_swi_count);
            netisr_process_workstream_proto(ws, proto);
        }
    }
    ws->nws_flags &= ~NWS_RUNNING;
    mtx_unlock(&ws->nws_mtx);
}

// Clears a protocol's work entry on every present CPU, freeing what is still queued, and gives
// it the limit.
void clear_work(uint32_t proto, uint32_t qlimit, bool lock)
{
    for (uint32_t cpu = 0; cpu < NETISR_MAXCPU; cpu++) {
        if (!present(cpu)) {
            continue;
        }
        netisr_workstream *ws = &nws[cpu];
        // Before the workstreams exist (a registration ahead of netisr_init) nothing is queued.
        bool locked = lock && mtx_initialized(&ws->nws_mtx);
        if (locked) {
            mtx_lock(&ws->nws_mtx);
        }
        netisr_work *nw = &ws->nws_work[proto];
        mbuf *m = nw->nw_head;
        *nw = netisr_work{};
        nw->nw_qlimit = qlimit;
        ws->nws_pendingbits &= ~(uint64_t{1} << proto);
        if (locked) {
            mtx_unlock(&ws->nws_mtx);
        }
        while (m != nullptr) {
            mbuf *next = m->m_nextpkt;
            m->m_nextpkt = nullptr;
            m_freem(m);
            m = next;
        }
    }
}

} // namespace

// ---- Registration ---------------------------------------------------------------------------------

void netisr_register(const netisr_registration *reg)
{
    uint32_t proto = reg->nr_proto;
    if (proto >= NETISR_MAXPROT) {
        panic("%s: invalid proto %u for %s", "netisr_register", proto, reg->nr_name);
    }
    netisr_proto_entry *np = &netisr_proto[proto];
    np->np_name = reg->nr_name;
    np->np_handler = reg->nr_handler;
    np->np_m2flow = reg->nr_m2flow;
    np->np_m2cpuid = reg->nr_m2cpuid;
    np->np_drainedcpu = reg->nr_drainedcpu;
    uint32_t qlimit = reg->nr_qlimit;
    auto maxq = static_cast<uint32_t>(netisr_maxqlimit);
    if (qlimit == 0) {
        qlimit = static_cast<uint32_t>(netisr_defaultqlimit);
    } else if (qlimit > maxq) {
        printf("%s: %s requested queue limit %u capped to net.isr.maxqlimit %u\n",
               "netisr_register", reg->nr_name, qlimit, maxq);
        qlimit = maxq;
    }
    np->np_qlimit = qlimit;
    np->np_policy = reg->nr_policy;
    for (int i = 0; i < 5; i++) {
        np->np_private[i] = reg->nr_private[i];
    }
    np->np_budget = reg->nr_budget;
    np->np_kind = reg->nr_kind;
    clear_work(proto, qlimit, true);
}

void netisr_unregister(const netisr_registration *reg)
{
    uint32_t proto = reg->nr_proto;
    if (proto >= NETISR_MAXPROT) {
        return;
    }
    netisr_proto_entry *np = &netisr_proto[proto];
    np->np_name = nullptr;
    np->np_handler = nullptr;
    np->np_m2flow = nullptr;
    np->np_m2cpuid = nullptr;
    np->np_qlimit = 0;
    np->np_policy = 0;
    clear_work(proto, 0, false);
}

// ---- Dispatch -------------------------------------------------------------------------------------

int netisr_dispatch(uint32_t proto, mbuf *m)
{
    if (proto >= NETISR_MAXPROT) {
        return drop_out_of_range(m);
    }
    if (proto >= netdaemon_prio && mask_test(&netratelimit, proto)) {
        bool giant = debug_mpsafenet == 0;
        if (giant) {
            mtx_lock(&Giant);
        }
        int error = netisr_defer_dispatch(proto, m, 1);
        if (giant) {
            mtx_unlock(&Giant);
        }
        return error;
    }
    return netisr_dispatch_src(proto, 0, m);
}

int netisr_dispatch_src(uint32_t proto, uintptr_t source, mbuf *m)
{
    if (proto >= NETISR_MAXPROT) {
        return drop_out_of_range(m);
    }
    if (netisr_direct == 0 || debug_mpsafenet == 0) {
        return netisr_queue_src(proto, source, m);
    }
    netisr_proto_entry *np = &netisr_proto[proto];
    if (np->np_handler == nullptr) {
        return ENOENT;
    }
    if (np->np_policy == NETISR_POLICY_SINGLE || (np->np_kind & NETISR_KIND_OWNQ) != 0) {
        return netisr_queue(proto, m);
    }
    if (netisr_direct_force != 0) {
        netisr_work *nw = &nws[current_cpu()].nws_work[proto];
        count(&nw->nw_dispatched);
        count(&nw->nw_handled);
        count(&isrstat.isrs_directed);
        np->np_handler(m);
        return 0;
    }
    // Hybrid: at once on this CPU when its workstream is idle, queued behind its work otherwise.
    uint32_t cpuid = 0;
    m = netisr_select_cpuid(np, source, m, &cpuid);
    if (m == nullptr) {
        count(&isrstat.isrs_drop);
        return ENOBUFS;
    }
    thread *td = curthread;
    td->td_pinned++;
    int error = 0;
    if (cpuid != current_cpu()) {
        error = netisr_queue_internal(proto, m, cpuid);
        td->td_pinned--;
        return error;
    }
    netisr_workstream *ws = &nws[cpuid];
    netisr_work *nw = &ws->nws_work[proto];
    bool dosignal = false;
    mtx_lock(&ws->nws_mtx);
    if ((ws->nws_flags & (NWS_RUNNING | NWS_DISPATCHING | NWS_SCHEDULED)) != 0) {
        // Behind the queued work, so that the packets stay in order.
        error = netisr_queue_workstream(ws, proto, np, m, &dosignal);
        mtx_unlock(&ws->nws_mtx);
    } else {
        ws->nws_flags |= NWS_DISPATCHING;
        mtx_unlock(&ws->nws_mtx);
        np->np_handler(m);
        count(&isrstat.isrs_directed);
        mtx_lock(&ws->nws_mtx);
        ws->nws_flags &= ~NWS_DISPATCHING;
        nw->nw_handled++;
        nw->nw_hybrid_dispatched++;
        if (ws->nws_pendingbits != 0) {
            ws->nws_flags |= NWS_SCHEDULED;
            count(&isrstat.isrs_deferred);
            dosignal = true;
        }
        mtx_unlock(&ws->nws_mtx);
    }
    if (dosignal) {
        netisr_signal(ws);
    }
    td->td_pinned--;
    return error;
}

int netisr_queue_src(uint32_t proto, uintptr_t source, mbuf *m)
{
    if (proto >= NETISR_MAXPROT) {
        return drop_out_of_range(m);
    }
    uint32_t cpuid = 0;
    m = netisr_select_cpuid(&netisr_proto[proto], source, m, &cpuid);
    if (m == nullptr) {
        return ENOBUFS;
    }
    return netisr_queue_internal(proto, m, cpuid);
}

int netisr_queue(uint32_t proto, mbuf *m)
{
    return netisr_queue_src(proto, 0, m);
}

int netisr_defer_dispatch(uint32_t proto, mbuf *m, int queue_it)
{
    if (proto >= NETISR_MAXPROT) {
        return queue_it != 0 ? drop_out_of_range(m) : ENOBUFS;
    }
    mask_set(&netdaemon_isr, proto);
    if ((netisr_proto[proto].np_kind & NETISR_KIND_BUDGET) != 0 && queue_it != 0) {
        int error = netisr_queue(proto, m);
        if (error != 0) {
            return error;
        }
    }
    if (std::atomic_ref<int32_t>(netdaemon_wchan).load() != 0) {
        wakeup(&netdaemon_wchan);
    }
    return 0;
}

void netisr_proc_isr(uint32_t proto)
{
    if (proto >= NETISR_MAXPROT) {
        return;
    }
    netisr_workstream *ws = &nws[0];
    mtx_lock(&ws->nws_mtx);
    netisr_process_workstream_proto(ws, proto);
    mtx_unlock(&ws->nws_mtx);
}

// ---- Queue limits and drops -------------------------------------------------------------------

int netisr_getqlimit(const netisr_registration *reg, uint32_t *limit)
{
    if (reg->nr_proto >= NETISR_MAXPROT) {
        return EINVAL;
    }
    *limit = netisr_proto[reg->nr_proto].np_qlimit;
    return 0;
}

int netisr_setqlimit(const netisr_registration *reg, uint32_t limit)
{
    uint32_t proto = reg->nr_proto;
    if (proto >= NETISR_MAXPROT || limit > static_cast<uint32_t>(netisr_maxqlimit)) {
        return EINVAL;
    }
    netisr_proto[proto].np_qlimit = limit;
    for (uint32_t cpu = 0; cpu < NETISR_MAXCPU; cpu++) {
        if (present(cpu)) {
            mtx_lock(&nws[cpu].nws_mtx);
            nws[cpu].nws_work[proto].nw_qlimit = limit;
            mtx_unlock(&nws[cpu].nws_mtx);
        }
    }
    return 0;
}

int netisr_getqdrops(const netisr_registration *reg, uint64_t *drops)
{
    uint32_t proto = reg->nr_proto;
    if (proto >= NETISR_MAXPROT) {
        return EINVAL;
    }
    uint64_t sum = 0;
    for (uint32_t cpu = 0; cpu < NETISR_MAXCPU; cpu++) {
        if (present(cpu)) {
            mtx_lock(&nws[cpu].nws_mtx);
            sum += nws[cpu].nws_work[proto].nw_qdrops;
            mtx_unlock(&nws[cpu].nws_mtx);
        }
    }
    *drops = sum;
    return 0;
}

int netisr_clearqdrops(const netisr_registration *reg)
{
    uint32_t proto = reg->nr_proto;
    if (proto >= NETISR_MAXPROT) {
        return EINVAL;
    }
    for (uint32_t cpu = 0; cpu < NETISR_MAXCPU; cpu++) {
        if (present(cpu)) {
            mtx_lock(&nws[cpu].nws_mtx);
            nws[cpu].nws_work[proto].nw_qdrops = 0;
            mtx_unlock(&nws[cpu].nws_mtx);
        }
    }
    return 0;
}

// ---- CPUs -----------------------------------------------------------------------------------------

uint32_t netisr_get_cpucount()
{
    return nws_count;
}

uint32_t netisr_get_cpuid(uint32_t i)
{
    return nws_array[i];
}

uint32_t netisr_default_flow2cpu(uint32_t flowid)
{
    return nws_array[flowid % nws_count];
}

void torva_register_postisr_fn(netisr_postisr_fn_t fn)
{
    torva_netisr_postisr_fn = fn;
}

// ---- Threads and start-up -------------------------------------------------------------------------

void netisr_adjust_threads(uint32_t n)
{
    sx_xlock(&netisr_config_sx);
    uint32_t old = nws_count;
    for (uint32_t i = old; i < n; i++) {
        netisr_workstream *ws = &nws[nws_array[i]];
        snprintf(nws_names[i], sizeof(nws_names[i]), "netisr %u", i);
        int flags = debug_mpsafenet != 0 || smp_enabled != 0 ? INTR_MPSAFE : 0;
        int error = swi_add(&ws->nws_intr_event, nws_names[i], swi_net, ws, SWI_NET, flags,
                            &ws->nws_swi_cookie);
        if (error != 0) {
            panic("%s: swi_add %d", "netisr_adjust_threads", error);
        }
        if (netisr_bindthreads != 0) {
            printf("netisr_start_swi: bindthreads not supported on 6.1\n");
        }
    }
    nws_count = n;
    for (uint32_t i = n; i < old; i++) {
        netisr_workstream *ws = &nws[nws_array[i]];
        int error = swi_remove(ws->nws_swi_cookie);
        if (error != 0) {
            panic("%s: swi_remove %d", "netisr_adjust_threads", error);
        }
        // Packets still queued here stay queued.
        ws->nws_intr_event = nullptr;
        ws->nws_swi_cookie = nullptr;
    }
    sx_xunlock(&netisr_config_sx);
}

void netisr_init(void *)
{
    sx_init(&netisr_config_sx, "netisr_config_sx");
    if (netisr_maxthreads <= 0) {
        netisr_maxthreads = mp_ncpus;
    }
    if (debug_mpsafenet == 0 && netisr_maxthreads >= 2) {
        printf("netisr_init: !debug_mpsafenet, forcing maxthreads from %d to 1\n",
               netisr_maxthreads);
        netisr_maxthreads = 1;
    }
    if (netisr_defaultthreads <= 0) {
        netisr_defaultthreads = 1;
    }
    if (netisr_maxthreads > mp_ncpus) {
        printf("netisr_init: forcing maxthreads from %d to %d\n", netisr_maxthreads, mp_ncpus);
        netisr_maxthreads = mp_ncpus;
    }
    if (netisr_defaultthreads > netisr_maxthreads) {
        printf("netisr_init: forcing defaultthreads from %d to %d\n", netisr_defaultthreads,
               netisr_maxthreads);
        netisr_defaultthreads = netisr_maxthreads;
    }
    if (netisr_defaultqlimit > netisr_maxqlimit) {
        printf("netisr_init: forcing defaultqlimit from %d to %d\n", netisr_defaultqlimit,
               netisr_maxqlimit);
        netisr_defaultqlimit = netisr_maxqlimit;
    }
    nws_inuse = 0;
    for (uint32_t cpu = 0; cpu < NETISR_MAXCPU; cpu++) {
        if (!present(cpu)) {
            continue;
        }
        mtx_init(&nws[cpu].nws_mtx, "netisr_mtx", nullptr, MTX_DEF);
        nws[cpu].nws_cpu = cpu;
        nws_array[nws_inuse++] = cpu;
    }
    netisr_adjust_threads(1);
}

void netisr_start(void *)
{
    netisr_adjust_threads(static_cast<uint32_t>(netisr_defaultthreads));
}

void net_warn_not_mpsafe(const char *component)
{
    if (debug_mpsafenet == 0) {
        return;
    }
    if (net_mpsafe_toolate_set == 0) {
        debug_mpsafenet = 0;
        printf("WARNING: debug.mpsafenet forced to 0 as %s requires Giant\n", component);
        return;
    }
    printf("WARNING: Network stack Giant-free, but %s requires Giant.\n", component);
    if (net_mpsafe_warned == 0) {
        printf("    Consider adding 'options NET_WITH_GIANT' or setting debug.mpsafenet=0\n");
        net_mpsafe_warned = 1;
    }
}

void net_mpsafe_toolate(void *)
{
    net_mpsafe_toolate_set = 1;
    if (debug_mpsafenet == 0 && bootverbose != 0) {
        printf("WARNING: MPSAFE network stack disabled, expect reduced performance.\n");
    }
}

namespace {

// The IPsec component needs Giant: its hook runs once the tunables are read, before anything
// of the network starts.
void net_warn_ipsec(void *)
{
    net_warn_not_mpsafe("ipsec");
}

} // namespace

SYSINIT(net_warn_ipsec, SI_SUB_TUNABLES + 1, SI_ORDER_SECOND, net_warn_ipsec, nullptr);
SYSINIT(net_mpsafe_toolate, SI_SUB_TUNABLES + 1, SI_ORDER_ANY, net_mpsafe_toolate, nullptr);
SYSINIT(netisr_init, SI_SUB_SOFTINTR, SI_ORDER_SECOND, netisr_init, nullptr);
SYSINIT(netisr_start, SI_SUB_SMP, SI_ORDER_MIDDLE, netisr_start, nullptr);

// ---- Sysctls --------------------------------------------------------------------------------------

namespace {

int sysctl_netisr_numthreads(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    uint32_t value = nws_count;
    int error = sysctl_handle_int(oidp, &value, 0, req);
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    if (value == 0 || netisr_maxthreads <= 0 || value > static_cast<uint32_t>(netisr_maxthreads) ||
        value > nws_inuse) {
        return EINVAL;
    }
    netisr_adjust_threads(value);
    return 0;
}

void copy_name(char *dst, const char *src)
{
    uint32_t i = 0;
    for (; src != nullptr && src[i] != '\0' && i < NETISR_NAMEMAXLEN - 1; i++) {
        dst[i] = src[i];
    }
    for (; i < NETISR_NAMEMAXLEN; i++) {
        dst[i] = '\0';
    }
}

int netisr_sysctl_proto(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    if (req->newptr != nullptr) {
        return EINVAL;
    }
    auto *records = static_cast<sysctl_netisr_proto *>(
        malloc(size_t{NETISR_PROTO_RECORD} * NETISR_MAXPROT, M_TEMP, M_WAITOK | M_ZERO));
    uint32_t n = 0;
    for (uint32_t proto = 0; proto < NETISR_MAXPROT; proto++) {
        const netisr_proto_entry *np = &netisr_proto[proto];
        if (np->np_name == nullptr) {
            continue;
        }
        sysctl_netisr_proto *r = &records[n++];
        r->snp_version = NETISR_PROTO_RECORD;
        copy_name(r->snp_name, np->np_name);
        r->snp_proto = proto;
        r->snp_qlimit = np->np_qlimit;
        r->snp_policy = np->np_policy;
        uint32_t flags = 0;
        if (np->np_m2flow != nullptr) {
            flags |= NETISR_PROTO_FLOW;
        }
        if (np->np_m2cpuid != nullptr) {
            flags |= NETISR_PROTO_CPU;
        }
        if (np->np_drainedcpu != nullptr) {
            flags |= NETISR_PROTO_DRAINED;
        }
        r->snp_flags = flags;
    }
    int error = SYSCTL_OUT(req, records, size_t{NETISR_PROTO_RECORD} * n);
    free(records, M_TEMP);
    return error;
}

int netisr_sysctl_workstream(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    if (req->newptr != nullptr) {
        return EINVAL;
    }
    auto *records = static_cast<sysctl_netisr_workstream *>(
        malloc(size_t{NETISR_WORKSTREAM_RECORD} * NETISR_MAXCPU, M_TEMP, M_WAITOK | M_ZERO));
    uint32_t n = 0;
    for (uint32_t i = 0; i < nws_count && i < NETISR_MAXCPU; i++) {
        netisr_workstream *ws = &nws[nws_array[i]];
        sysctl_netisr_workstream *r = &records[n++];
        mtx_lock(&ws->nws_mtx);
        r->snws_version = NETISR_WORKSTREAM_RECORD;
        r->snws_flags = ws->nws_intr_event != nullptr ? NETISR_WORKSTREAM_INTR : 0;
        r->snws_wsid = ws->nws_cpu;
        r->snws_cpu = ws->nws_cpu;
        mtx_unlock(&ws->nws_mtx);
    }
    int error = SYSCTL_OUT(req, records, size_t{NETISR_WORKSTREAM_RECORD} * n);
    free(records, M_TEMP);
    return error;
}

int netisr_sysctl_work(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    if (req->newptr != nullptr) {
        return EINVAL;
    }
    auto *records = static_cast<sysctl_netisr_work *>(malloc(
        size_t{NETISR_WORK_RECORD} * NETISR_MAXCPU * NETISR_MAXPROT, M_TEMP, M_WAITOK | M_ZERO));
    uint32_t n = 0;
    for (uint32_t i = 0; i < nws_count && i < NETISR_MAXCPU; i++) {
        netisr_workstream *ws = &nws[nws_array[i]];
        mtx_lock(&ws->nws_mtx);
        for (uint32_t proto = 0; proto < NETISR_MAXPROT; proto++) {
            if (netisr_proto[proto].np_name == nullptr) {
                continue;
            }
            const netisr_work *nw = &ws->nws_work[proto];
            sysctl_netisr_work *r = &records[n++];
            r->snw_version = NETISR_WORK_RECORD;
            r->snw_wsid = ws->nws_cpu;
            r->snw_proto = proto;
            r->snw_len = nw->nw_len;
            r->snw_watermark = nw->nw_watermark;
            r->snw_dispatched = std::atomic_ref<const uint64_t>(nw->nw_dispatched).load();
            r->snw_hybrid_dispatched = nw->nw_hybrid_dispatched;
            r->snw_qdrops = nw->nw_qdrops;
            r->snw_queued = nw->nw_queued;
            r->snw_handled = std::atomic_ref<const uint64_t>(nw->nw_handled).load();
        }
        mtx_unlock(&ws->nws_mtx);
    }
    int error = SYSCTL_OUT(req, records, size_t{NETISR_WORK_RECORD} * n);
    free(records, M_TEMP);
    return error;
}

void free_rdp_arrays()
{
    free(to_rdp_port, M_TEMP);
    free(from_rdp_port, M_TEMP);
    to_rdp_port = nullptr;
    from_rdp_port = nullptr;
}

int sysctl_net_isr_rdp_profile_change(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    uint32_t value = static_cast<uint32_t>(rdp_intr_cntr_enable);
    int error = sysctl_handle_int(oidp, &value, 0, req);
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    if (value != 0) {
        size_t bytes = sizeof(uint32_t) * RDP_NPORTS;
        if (to_rdp_port == nullptr) {
            to_rdp_port = static_cast<uint32_t *>(malloc(bytes, M_TEMP, M_NOWAIT | M_ZERO));
            if (to_rdp_port == nullptr) {
                printf("%s: malloc to_rdp_port failed\n", "sysctl_net_isr_rdp_profile_change");
                free_rdp_arrays();
                return ENOMEM;
            }
        }
        if (from_rdp_port == nullptr) {
            from_rdp_port = static_cast<uint32_t *>(malloc(bytes, M_TEMP, M_NOWAIT | M_ZERO));
            if (from_rdp_port == nullptr) {
                printf("%s: malloc from_rdp_port failed\n", "sysctl_net_isr_rdp_profile_change");
                free_rdp_arrays();
                return ENOMEM;
            }
        }
    } else {
        free_rdp_arrays();
    }
    rdp_intr_cntr_enable = static_cast<int32_t>(value);
    return 0;
}

int sysctl_net_isr_rdp_count(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    sbuf sb{};
    sbuf_new(&sb, nullptr, 64, SBUF_AUTOEXTEND);
    sbuf_printf(&sb, "%d swi intr", static_cast<int>(isrstat.isrs_swi_count));
    if (rdp_intr_cntr_enable != 0 && to_rdp_port != nullptr && from_rdp_port != nullptr) {
        auto rate = static_cast<uint32_t>(rdp_swi_rate);
        for (uint32_t port = 0; port < RDP_NPORTS; port++) {
            uint32_t to = to_rdp_port[port];
            uint32_t from = from_rdp_port[port];
            if (to > rate || from > rate) {
                sbuf_printf(&sb, "\nport: %4d\t%10d\t%d", static_cast<int>(port),
                            static_cast<int>(to), static_cast<int>(from));
            }
        }
    }
    sbuf_finish(&sb);
    int error = SYSCTL_OUT(req, sbuf_data(&sb), static_cast<size_t>(sbuf_len(&sb)) + 1);
    sbuf_delete(&sb);
    return error;
}

} // namespace

SYSCTL_NODE(_net, OID_AUTO, isr, CTLFLAG_RW, nullptr, "netisr");

// The record lists are read-only: their handlers refuse a new value with EINVAL (which the
// tree's own check for read-only entries would turn into EPERM).

TUNABLE_INT("net.isr.direct", &netisr_direct);
SYSCTL_INT(_net_isr, OID_AUTO, direct, CTLFLAG_RW, &netisr_direct, 0, "Enable direct dispatch");
TUNABLE_INT("net.isr.direct_force", &netisr_direct_force);
SYSCTL_INT(_net_isr, OID_AUTO, direct_force, CTLFLAG_RW, &netisr_direct_force, 0,
           "Force direct dispatch");
TUNABLE_INT("net.isr.maxthreads", &netisr_maxthreads);
SYSCTL_INT(_net_isr, OID_AUTO, maxthreads, CTLFLAG_RD, &netisr_maxthreads, 0,
           "Use at most this many CPUs for netisr processing");
TUNABLE_INT("net.isr.defaultthreads", &netisr_defaultthreads);
SYSCTL_INT(_net_isr, OID_AUTO, defaultthreads, CTLFLAG_RD, &netisr_defaultthreads, 0,
           "Use this many CPUs for netisr processing by default");
TUNABLE_INT("net.isr.bindthreads", &netisr_bindthreads);
SYSCTL_INT(_net_isr, OID_AUTO, bindthreads, CTLFLAG_RD, &netisr_bindthreads, 0,
           "Bind netisr threads to CPUs.");
SYSCTL_PROC(_net_isr, OID_AUTO, numthreads, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0,
            sysctl_netisr_numthreads, "IU", "Number of threads used by the netisr framework");
TUNABLE_INT("net.isr.defaultqlimit", &netisr_defaultqlimit);
SYSCTL_INT(_net_isr, OID_AUTO, defaultqlimit, CTLFLAG_RD, &netisr_defaultqlimit, 0,
           "Default netisr per-protocol, per-CPU queue limit if not set by protocol");
TUNABLE_INT("net.isr.maxqlimit", &netisr_maxqlimit);
SYSCTL_INT(_net_isr, OID_AUTO, maxqlimit, CTLFLAG_RD, &netisr_maxqlimit, 0,
           "Maximum netisr per-protocol, per-CPU queue depth.");
SYSCTL_INT(_net_isr, OID_AUTO, maxprot, CTLFLAG_RD, nullptr, NETISR_MAXPROT,
           "Compile-time limit on the number of protocols supported by netisr.");
SYSCTL_PROC(_net_isr, OID_AUTO, count, CTLTYPE_INT | CTLFLAG_RD, &isrstat.isrs_count, 0,
            sysctl_handle_int, "I", "");
SYSCTL_PROC(_net_isr, OID_AUTO, directed, CTLTYPE_INT | CTLFLAG_RD, &isrstat.isrs_directed, 0,
            sysctl_handle_int, "I", "");
SYSCTL_PROC(_net_isr, OID_AUTO, deferred, CTLTYPE_INT | CTLFLAG_RD, &isrstat.isrs_deferred, 0,
            sysctl_handle_int, "I", "");
SYSCTL_PROC(_net_isr, OID_AUTO, queued, CTLTYPE_INT | CTLFLAG_RD, &isrstat.isrs_queued, 0,
            sysctl_handle_int, "I", "");
SYSCTL_PROC(_net_isr, OID_AUTO, drop, CTLTYPE_INT | CTLFLAG_RD, &isrstat.isrs_drop, 0,
            sysctl_handle_int, "I", "");
SYSCTL_PROC(_net_isr, OID_AUTO, swi_count, CTLTYPE_INT | CTLFLAG_RD, &isrstat.isrs_swi_count, 0,
            sysctl_handle_int, "I", "");
SYSCTL_PROC(_net_isr, OID_AUTO, proto, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
            netisr_sysctl_proto, "S,sysctl_netisr_proto", "Return list of protocols");
SYSCTL_PROC(_net_isr, OID_AUTO, workstream, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
            netisr_sysctl_workstream, "S,sysctl_netisr_workstream",
            "Return list of workstreams implemented");
SYSCTL_PROC(_net_isr, OID_AUTO, work, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
            netisr_sysctl_work, "S,sysctl_netisr_work", "Return list of work");
SYSCTL_PROC(_net_isr, OID_AUTO, rdp_intr_profile, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_net_isr_rdp_profile_change, "I", "");
SYSCTL_INT(_net_isr, OID_AUTO, rdp_intr_rate, CTLFLAG_RW, &rdp_swi_rate, 0,
           "tnp packet catch threshold");
SYSCTL_PROC(_net_isr, OID_AUTO, rdp_intr_count, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
            sysctl_net_isr_rdp_count, "A", "");

TUNABLE_INT("debug.mpsafenet", &debug_mpsafenet);
SYSCTL_INT(_debug, OID_AUTO, mpsafenet, CTLFLAG_RD, &debug_mpsafenet, 0,
           "Enable/disable MPSAFE network support");

// ---- Debugger -------------------------------------------------------------------------------------

DB_SHOW_COMMAND(netisr, db_show_netisr)
{
    db_printf("%3s %6s %5s %5s %5s %8s %8s %8s %8s\n", "CPU", "Proto", "Len", "WMark", "Max",
              "Disp", "HDisp", "Drop", "Queue");
    for (uint32_t cpu = 0; cpu < NETISR_MAXCPU; cpu++) {
        if (!present(cpu)) {
            continue;
        }
        const netisr_workstream *ws = &nws[cpu];
        if (ws->nws_intr_event == nullptr) {
            continue;
        }
        bool first = true;
        for (uint32_t proto = 0; proto < NETISR_MAXPROT; proto++) {
            const netisr_proto_entry *np = &netisr_proto[proto];
            if (np->np_name == nullptr) {
                continue;
            }
            const netisr_work *nw = &ws->nws_work[proto];
            if (first) {
                db_printf("%3d ", static_cast<int>(cpu));
                first = false;
            } else {
                db_printf("%3s ", "");
            }
            db_printf("%6s %5d %5d %5d %8ju %8ju %8ju %8ju\n", np->np_name,
                      static_cast<int>(nw->nw_len), static_cast<int>(nw->nw_watermark),
                      static_cast<int>(nw->nw_qlimit), static_cast<uintmax_t>(nw->nw_dispatched),
                      static_cast<uintmax_t>(nw->nw_hybrid_dispatched),
                      static_cast<uintmax_t>(nw->nw_qdrops),
                      static_cast<uintmax_t>(nw->nw_queued));
        }
    }
}

} // namespace torva
