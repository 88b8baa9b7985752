// The network software-interrupt framework (netisr): received packets go from link layers and
// drivers to a protocol's input routine by protocol number.
//
// A protocol registers once; afterwards any code hands it a packet with netisr_dispatch or
// netisr_queue. The framework runs the handler at once in the caller's thread (direct or hybrid
// dispatch) or appends the packet to a per-CPU workstream whose software-interrupt thread drains
// it. Framework-queued protocols have their packets held here and the handler called once per
// packet; own-queue protocols (kind NETISR_KIND_OWNQ) keep their own input queue, and a dispatch
// only schedules their handler, which is called with no packet.
//
//   constinit netisr_registration ip_nh = {.nr_name = "ip", .nr_handler = ip_input, ...};
//   netisr_register(&ip_nh);
//   netisr_dispatch(NETISR_IP, m);   // m is consumed: handled, queued or freed
//
// A framework-queued protocol under kind NETISR_KIND_BUDGET whose number is at least
// netdaemon_prio handles at most its budget per run; the rest is rate-limited and run by the net
// daemon, so that a flood of control traffic cannot starve the system.
//
// Locks, in this order: Giant, a workstream's mutex "netisr_mtx", netdaemon_mtx (spin).
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/sys/edge.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sx.h"

namespace torva {

struct mbuf;
struct intr_event;

// ---- Limits and numbers -------------------------------------------------------------------------

inline constexpr uint32_t NETISR_MAXPROT = 33; // protocol numbers 0 .. 32
inline constexpr uint32_t NETISR_MAXCPU = 12;  // workstream slots, CPUs 0 .. 11

// Protocol numbers of this system (those with no protocol behind them are not registered).
enum : uint32_t {
    NETISR_HPTIMER = 0,
    NETISR_TNP = 1,
    NETISR_IP = 2,
    NETISR_IPV6 = 3,
    NETISR_ISO = 4,
    NETISR_ARP = 5,
    NETISR_PPP = 6,
    NETISR_LMI = 7,
    NETISR_OAM = 8,
    NETISR_TAG = 9,
    NETISR_ATM = 10,
    NETISR_AUTOCONF = 11,
    NETISR_MFR = 16,
    NETISR_VPLS = 17,
    NETISR_LACP = 18,
    NETISR_ISDN = 19,
    NETISR_PPPOE = 20,
    NETISR_CLNP = 21,
    NETISR_STP = 23,
    NETISR_ETHOAM_LFM_ESMC = 24,
    NETISR_ETHOAM_CFM = 25,
    NETISR_MODEM = 26,
    NETISR_L2PROT = 27,
    NETISR_VCCP = 29,
    NETISR_BRIDGE = 30,
};

// CPU selection policies.
enum : uint32_t {
    NETISR_POLICY_SOURCE = 1, // by the source value and the receiving interface
    NETISR_POLICY_FLOW = 2,   // by the packet's flow id
    NETISR_POLICY_CPU = 3,    // by the protocol's CPU callback
    NETISR_POLICY_SINGLE = 4, // the first workstream only
};

// Kinds of protocol (bit values of the registration's kind word).
enum : uint32_t {
    NETISR_KIND_OWNQ = 2,   // the protocol keeps its own input queue
    NETISR_KIND_BUDGET = 4, // framework-queued, with a per-run budget and the net daemon
};

// Workstream flags.
enum : uint32_t {
    NWS_RUNNING = 1,     // the thread is draining
    NWS_DISPATCHING = 2, // a caller runs a handler directly
    NWS_SCHEDULED = 4,   // the thread has been signalled
};

// ---- Registration -------------------------------------------------------------------------------

using netisr_handler_t = void (*)(mbuf *m);
// Sets the packet's flow id; returns the packet (possibly another one), or null to drop it.
using netisr_m2flow_t = mbuf *(*)(mbuf *m, uintptr_t source);
// Chooses the CPU (stored in *cpuid); returns the packet, or null to drop it.
using netisr_m2cpuid_t = mbuf *(*)(mbuf *m, uintptr_t source, uint32_t *cpuid);
// Told the CPU of a workstream after the framework has run the protocol there.
using netisr_drainedcpu_t = void (*)(uint32_t cpuid);

// Filled by the protocol, usually a static record named after it. 24 words on the target.
struct netisr_registration {
    const char *nr_name;
    netisr_handler_t nr_handler;
    netisr_m2flow_t nr_m2flow;         // optional; used by NETISR_POLICY_FLOW
    netisr_m2cpuid_t nr_m2cpuid;       // optional; used by NETISR_POLICY_CPU
    netisr_drainedcpu_t nr_drainedcpu; // optional
    uint32_t nr_proto;                 // 0 .. 32
    uint32_t nr_qlimit;                // per-CPU queue depth; 0 = net.isr.defaultqlimit
    uint32_t nr_policy;                // NETISR_POLICY_*
    uint32_t nr_spare[9];              // not read
    uint32_t nr_kind;                  // NETISR_KIND_* bits
    uint32_t nr_private[5];            // copied into the protocol table, not interpreted
    uint32_t nr_budget;                // packets per run (kind NETISR_KIND_BUDGET; nonzero)
};

// The protocol table's entry of one protocol number; unregistered while the name is null.
struct netisr_proto_entry {
    const char *np_name;
    netisr_handler_t np_handler;
    netisr_m2flow_t np_m2flow;
    netisr_m2cpuid_t np_m2cpuid;
    netisr_drainedcpu_t np_drainedcpu;
    uint32_t np_qlimit;
    uint32_t np_policy;
    uint32_t np_private[5];
    uint32_t np_budget;
    uint32_t np_kind;
};
extern netisr_proto_entry netisr_proto[NETISR_MAXPROT];

// ---- Workstreams --------------------------------------------------------------------------------

// The work of one protocol on one workstream: a queue of packets linked through m_nextpkt.
struct netisr_work {
    mbuf *nw_head;
    mbuf *nw_tail;
    uint32_t nw_len;
    uint32_t nw_qlimit;
    uint32_t nw_watermark;   // the highest length seen
    uint64_t nw_dispatched;  // direct dispatches
    uint64_t nw_hybrid_dispatched;
    uint64_t nw_qdrops;
    uint64_t nw_queued;      // enqueues
    uint64_t nw_handled;     // packets handled by the thread
};

// One per CPU slot, on a cache line of its own.
struct alignas(128) netisr_workstream {
    intr_event *nws_intr_event; // null while the workstream has no thread
    void *nws_swi_cookie;       // its software-interrupt handler, for swi_sched
    mtx nws_mtx;                // "netisr_mtx": everything below
    uint32_t nws_cpu;
    uint32_t nws_flags;         // NWS_*
    uint64_t nws_pendingbits;   // bit n: protocol n has work here
    netisr_work nws_work[NETISR_MAXPROT];
};
extern netisr_workstream nws[NETISR_MAXCPU];
// The CPU numbers of the workstreams in use, ascending; the first nws_count have a thread.
extern uint32_t nws_array[NETISR_MAXCPU];
extern uint32_t nws_count;

// The framework's counters (net.isr.count ... net.isr.swi_count).
struct netisr_stats {
    uint32_t isrs_count; // never incremented
    uint32_t isrs_directed;
    uint32_t isrs_deferred;
    uint32_t isrs_queued;
    uint32_t isrs_drop;
    uint32_t isrs_swi_count;
};
extern netisr_stats isrstat;

// ---- The rate limiter shared with the net daemon ----------------------------------------------

// Bit n: protocol n is rate-limited / has work for the net daemon. Both under netdaemon_mtx
// while netisr_direct is 0.
extern uint64_t netratelimit;
extern uint64_t netdaemon_isr;
extern mtx netdaemon_mtx; // "netdaemon spin lock", made by the net daemon's start-up
// The lowest protocol number subject to rate limiting; 34 (none) until the net daemon sets it.
extern uint32_t netdaemon_prio;
// Nonzero while the net daemon sleeps idle; also its wait channel.
extern int32_t netdaemon_wchan;

// ---- Configuration ------------------------------------------------------------------------------

extern int32_t netisr_direct;
extern int32_t netisr_direct_force;
extern int32_t netisr_bindthreads;
extern int32_t netisr_maxthreads;
extern int32_t netisr_defaultthreads;
extern int32_t netisr_defaultqlimit;
extern int32_t netisr_maxqlimit;
extern int32_t debug_mpsafenet;
extern int32_t smp_enabled; // nothing in the system sets it
extern sx netisr_config_sx;

// Run after a single-workstream protocol's batch when the thread holds Giant.
using netisr_postisr_fn_t = void (*)();
extern netisr_postisr_fn_t torva_netisr_postisr_fn;

// ---- Calls --------------------------------------------------------------------------------------

// All return 0 or an error; a packet handed over is consumed in every case except where said.
void netisr_register(const netisr_registration *reg);
void netisr_unregister(const netisr_registration *reg); // only once no packet arrives any more
int netisr_dispatch(uint32_t proto, mbuf *m);
// ENOENT with no handler on the direct path: the packet is then left to the caller.
int netisr_dispatch_src(uint32_t proto, uintptr_t source, mbuf *m);
int netisr_queue(uint32_t proto, mbuf *m);
int netisr_queue_src(uint32_t proto, uintptr_t source, mbuf *m);
// Hands the protocol's work to the net daemon (queueing m first when asked and the protocol is
// under the budget); with queue_it 0 the packet is not touched.
int netisr_defer_dispatch(uint32_t proto, mbuf *m, int queue_it);
// Runs one protocol's work on CPU 0's workstream (the net daemon's call).
void netisr_proc_isr(uint32_t proto);

int netisr_getqlimit(const netisr_registration *reg, uint32_t *limit);
int netisr_setqlimit(const netisr_registration *reg, uint32_t limit);
int netisr_getqdrops(const netisr_registration *reg, uint64_t *drops);
int netisr_clearqdrops(const netisr_registration *reg);

uint32_t netisr_get_cpucount();
uint32_t netisr_get_cpuid(uint32_t i);
uint32_t netisr_default_flow2cpu(uint32_t flowid);

void torva_register_postisr_fn(netisr_postisr_fn_t fn);

// Start-up hook of a component that needs Giant.
void net_warn_not_mpsafe(const char *component);
void net_mpsafe_toolate(void *);

// Start-up: the workstreams and one thread (with the software interrupts), then the default
// number of threads (with the release of the other CPUs). Changing the thread count.
void netisr_init(void *);
void netisr_start(void *);
void netisr_adjust_threads(uint32_t n);

// ---- Records of the sysctls net.isr.proto, net.isr.workstream and net.isr.work -------------------

inline constexpr uint32_t NETISR_NAMEMAXLEN = 32;
inline constexpr uint32_t NETISR_PROTO_RECORD = 80;      // bytes of one record, also its version
inline constexpr uint32_t NETISR_WORKSTREAM_RECORD = 64;
inline constexpr uint32_t NETISR_WORK_RECORD = 128;
inline constexpr uint32_t NETISR_PROTO_FLOW = 1;    // has a flow callback
inline constexpr uint32_t NETISR_PROTO_CPU = 2;     // has a CPU callback
inline constexpr uint32_t NETISR_PROTO_DRAINED = 4; // has a drained callback
inline constexpr uint32_t NETISR_WORKSTREAM_INTR = 1; // the workstream has an interrupt event

struct sysctl_netisr_proto {
    be32 snp_version; // 80
    char snp_name[NETISR_NAMEMAXLEN];
    be32 snp_proto;
    be32 snp_qlimit;
    be32 snp_policy;
    be32 snp_flags; // NETISR_PROTO_*
    be32 snp_ispare[7];
};
EDGE_RECORD(sysctl_netisr_proto, NETISR_PROTO_RECORD);
EDGE_OFFSET(sysctl_netisr_proto, snp_name, 4);
EDGE_OFFSET(sysctl_netisr_proto, snp_proto, 36);
EDGE_OFFSET(sysctl_netisr_proto, snp_qlimit, 40);
EDGE_OFFSET(sysctl_netisr_proto, snp_policy, 44);
EDGE_OFFSET(sysctl_netisr_proto, snp_flags, 48);
EDGE_OFFSET(sysctl_netisr_proto, snp_ispare, 52);

struct sysctl_netisr_workstream {
    be32 snws_version; // 64
    be32 snws_flags;   // NETISR_WORKSTREAM_INTR
    be32 snws_wsid;    // the CPU number
    be32 snws_cpu;
    be32 snws_ispare[12];
};
EDGE_RECORD(sysctl_netisr_workstream, NETISR_WORKSTREAM_RECORD);
EDGE_OFFSET(sysctl_netisr_workstream, snws_flags, 4);
EDGE_OFFSET(sysctl_netisr_workstream, snws_wsid, 8);
EDGE_OFFSET(sysctl_netisr_workstream, snws_cpu, 12);
EDGE_OFFSET(sysctl_netisr_workstream, snws_ispare, 16);

struct sysctl_netisr_work {
    be32 snw_version; // 128
    be32 snw_wsid;
    be32 snw_proto;
    be32 snw_len;
    be32 snw_watermark;
    be32 snw_ispare[3];
    be64 snw_dispatched;
    be64 snw_hybrid_dispatched;
    be64 snw_qdrops;
    be64 snw_queued;
    be64 snw_handled;
    be64 snw_llspare[7];
};
EDGE_RECORD(sysctl_netisr_work, NETISR_WORK_RECORD);
EDGE_OFFSET(sysctl_netisr_work, snw_wsid, 4);
EDGE_OFFSET(sysctl_netisr_work, snw_proto, 8);
EDGE_OFFSET(sysctl_netisr_work, snw_len, 12);
EDGE_OFFSET(sysctl_netisr_work, snw_watermark, 16);
EDGE_OFFSET(sysctl_netisr_work, snw_ispare, 20);
EDGE_OFFSET(sysctl_netisr_work, snw_dispatched, 32);
EDGE_OFFSET(sysctl_netisr_work, snw_hybrid_dispatched, 40);
EDGE_OFFSET(sysctl_netisr_work, snw_qdrops, 48);
EDGE_OFFSET(sysctl_netisr_work, snw_queued, 56);
EDGE_OFFSET(sysctl_netisr_work, snw_handled, 64);
EDGE_OFFSET(sysctl_netisr_work, snw_llspare, 72);

// ---- RDP port profiling (counted by the TNP reliable-datagram code) --------------------------

inline constexpr uint32_t RDP_NPORTS = 65536;
extern int32_t rdp_intr_cntr_enable;
extern int32_t rdp_swi_rate;
extern uint32_t *to_rdp_port;   // per port number, while profiling is on
extern uint32_t *from_rdp_port;

} // namespace torva
