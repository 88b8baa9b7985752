// The netisr framework on a machine with the scheduler running: the default configuration
// first (Giant-locked network stack: one thread, every dispatch queued, handlers under Giant),
// then registration, the dispatch paths, CPU selection, the per-run budget, queue limits and
// drops, the sysctls, and a run on four CPUs that checks per-flow order and the counters.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "sys/sys/errno.h"
#include "sys/net/netdaemon.h"
#include "sys/sys/interrupt.h"
#include "sys/sys/systm.h"
#include "tests/sys/ddb/show_command.h"
#include "tests/sys/net/netisr_test_util.h"

namespace {

using namespace torva;
using namespace nisrtest;
using schedtest::wait_until;

// Unused protocol numbers of this system serve as the tests' own protocols.
constexpr uint32_t P_A = 12;
constexpr uint32_t P_B = 13;
constexpr uint32_t P_UNREGISTERED = 14;

uint32_t isr_counter(const char *name)
{
    return read_word(name);
}

TEST(NetisrDefault, OneThreadEveryDispatchQueuedHandlersUnderGiant)
{
    // Four CPUs, every tunable at its default, direct dispatch asked for: the Giant-locked
    // stack still queues everything to one thread.
    run(4, config{.direct = 1}, [] {
        EXPECT_EQ(boot_messages, "netisr_init: !debug_mpsafenet, forcing maxthreads from 4 to 1\n");
        EXPECT_EQ(netisr_get_cpucount(), 1u);
        EXPECT_EQ(netisr_get_cpuid(0), 0u);
        EXPECT_EQ(netisr_maxthreads, 1);
        EXPECT_NE(nws[0].nws_intr_event, nullptr);
        EXPECT_STREQ(nws[0].nws_intr_event->ie_fullname, "swi2: netisr 0");
        for (uint32_t cpu = 1; cpu < 4; cpu++) {
            EXPECT_EQ(nws[cpu].nws_intr_event, nullptr) << cpu;
        }
        // One protocol of each kind, as the system registers them: a flow-policy protocol under
        // the budget (IPv4-like) and a single-workstream one with its own queue.
        static netisr_registration flow =
            reg("flowproto", P_A, NETISR_POLICY_FLOW, NETISR_KIND_BUDGET, 1000, 500);
        static netisr_registration ownq = reg("ownq", P_B, NETISR_POLICY_SINGLE, NETISR_KIND_OWNQ);
        netisr_register(&flow);
        netisr_register(&ownq);
        seen.reset(curthread);
        for (uint32_t i = 0; i < 8; i++) {
            ASSERT_EQ(netisr_dispatch(P_A, packet(i, i, true)), 0);
        }
        ASSERT_TRUE(wait_until([] { return seen.calls.load() == 8; }));
        EXPECT_EQ(seen.in_caller.load(), 0) << "every packet was queued to the thread";
        EXPECT_EQ(seen.under_giant.load(), 8);
        EXPECT_EQ(seen.seqs, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
        // The own-queue protocol's handler is called without a packet, under Giant.
        seen.reset(curthread);
        mbuf *mine = packet(99);
        ASSERT_EQ(netisr_dispatch(P_B, mine), 0);
        ASSERT_TRUE(wait_until([] { return seen.calls.load() >= 1; }));
        EXPECT_EQ(seen.null_calls.load(), seen.calls.load());
        EXPECT_GE(seen.under_giant.load(), 1);
        m_freem(mine); // the protocol's own queue holds it; this test is that protocol
        work_sums a = sums(P_A);
        EXPECT_EQ(a.queued, 8u);
        EXPECT_EQ(a.handled, 8u);
        EXPECT_EQ(a.dispatched + a.hybrid, 0u);
        EXPECT_EQ(sums(P_B).queued, 0u) << "own-queue work is not counted as enqueued";
        EXPECT_EQ(isr_counter("net.isr.queued"), 8u);
        EXPECT_EQ(isr_counter("net.isr.directed"), 0u);
        EXPECT_EQ(isr_counter("net.isr.count"), 0u);
        EXPECT_GE(isr_counter("net.isr.swi_count"), 2u);
    });
}

// The start-up limits, each case on a machine of its own.
struct limit_case {
    const char *name;
    unsigned ncpus;
    config cfg;
    const char *messages;
    int maxthreads, defaultthreads;
    uint32_t threads;
};
const limit_case limit_cases[] = {
    {"OneCpu", 1, {}, "", 1, 1, 1},
    {"MpsafeDefaults", 4, {.mpsafenet = 1}, "", 4, 1, 1},
    {"AboveTheCpus", 4, {.mpsafenet = 1, .maxthreads = 8, .defaultthreads = 6},
     "netisr_init: forcing maxthreads from 8 to 4\n"
     "netisr_init: forcing defaultthreads from 6 to 4\n",
     4, 4, 4},
    {"DefaultZero", 4, {.mpsafenet = 1, .maxthreads = 2, .defaultthreads = 0}, "", 2, 1, 1},
    {"GiantForcesOne", 2, {.maxthreads = 0, .defaultthreads = 2},
     "netisr_init: !debug_mpsafenet, forcing maxthreads from 2 to 1\n"
     "netisr_init: forcing defaultthreads from 2 to 1\n",
     1, 1, 1},
};

void PrintTo(const limit_case &c, std::ostream *os)
{
    *os << c.name;
}

class NetisrStartup : public ::testing::TestWithParam<limit_case> {};

TEST_P(NetisrStartup, ThreadLimitsAndTheirMessages)
{
    const limit_case &c = GetParam();
    run(c.ncpus, c.cfg, [&] {
        EXPECT_EQ(boot_messages, c.messages);
        EXPECT_EQ(netisr_maxthreads, c.maxthreads);
        EXPECT_EQ(netisr_defaultthreads, c.defaultthreads);
        EXPECT_EQ(netisr_get_cpucount(), c.threads);
        for (uint32_t i = 0; i < c.threads; i++) {
            EXPECT_NE(nws[netisr_get_cpuid(i)].nws_intr_event, nullptr) << i;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, NetisrStartup, ::testing::ValuesIn(limit_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Registration -----------------------------------------------------------------------------

// A CPU callback that steers each packet to the CPU in its flow word, so that tests can fill
// every workstream's queue.
mbuf *to_flow_cpu(mbuf *m, uintptr_t, uint32_t *cpuid)
{
    *cpuid = m->m_pkthdr.flowid;
    return m;
}

TEST(NetisrRegister, LimitsAndTheSecondRegistrationClearsEveryCpu)
{
    run(4, config{.mpsafenet = 1, .defaultthreads = 4}, [] {
        struct limit_case {
            uint32_t requested, limit;
            const char *message;
        };
        static const limit_case limits[] = {
            {0, 256, ""},
            {1000, 1000, ""},
            {10240, 10240, ""},
            {20000, 10240,
             "netisr_register: limits requested queue limit 20000 capped to net.isr.maxqlimit "
             "10240\n"},
        };
        for (const limit_case &c : limits) {
            static netisr_registration r;
            r = reg("limits", P_A, NETISR_POLICY_SOURCE, 0, c.requested);
            capture out;
            netisr_register(&r);
            EXPECT_EQ(out.text, c.message) << c.requested;
            uint32_t limit = 0;
            EXPECT_EQ(netisr_getqlimit(&r, &limit), 0);
            EXPECT_EQ(limit, c.limit) << c.requested;
            for (uint32_t cpu = 0; cpu < 4; cpu++) {
                EXPECT_EQ(nws[cpu].nws_work[P_A].nw_qlimit, c.limit) << cpu;
            }
        }
        // Packets held on every CPU: the protocol is rate-limited, so they wait for the net
        // daemon (there is none here) without waking the threads.
        static netisr_registration first = reg("first", P_A, NETISR_POLICY_CPU, NETISR_KIND_BUDGET,
                                               100, 10);
        first.nr_m2cpuid = to_flow_cpu;
        netisr_register(&first);
        netratelimit |= uint64_t{1} << P_A;
        uint32_t before = mbtest::mbufs_in_use();
        for (uint32_t cpu = 0; cpu < 4; cpu++) {
            for (uint32_t i = 0; i < 3; i++) {
                ASSERT_EQ(netisr_queue(P_A, packet(i, cpu)), 0);
            }
            EXPECT_EQ(nws[cpu].nws_work[P_A].nw_len, 3u) << cpu;
            EXPECT_EQ(nws[cpu].nws_work[P_A].nw_queued, 3u) << cpu;
        }
        EXPECT_EQ(mbtest::mbufs_in_use(), before + 12);
        static netisr_registration second = reg("second", P_A, NETISR_POLICY_SOURCE, 0, 7);
        netisr_register(&second);
        netratelimit = 0;
        EXPECT_STREQ(netisr_proto[P_A].np_name, "second");
        EXPECT_EQ(netisr_proto[P_A].np_policy, NETISR_POLICY_SOURCE);
        EXPECT_EQ(netisr_proto[P_A].np_m2cpuid, nullptr);
        for (uint32_t cpu = 0; cpu < 4; cpu++) {
            const netisr_work &w = nws[cpu].nws_work[P_A];
            EXPECT_EQ(w.nw_len, 0u) << cpu;
            EXPECT_EQ(w.nw_head, nullptr) << cpu;
            EXPECT_EQ(w.nw_queued, 0u) << cpu;
            EXPECT_EQ(w.nw_qlimit, 7u) << cpu;
        }
        EXPECT_EQ(mbtest::mbufs_in_use(), before) << "the packets held were freed";
    });
}

// ---- Dispatch paths ---------------------------------------------------------------------------

struct path_case {
    const char *name;
    config cfg;
    uint32_t policy, kind;
    bool registered;
    int error;
    bool in_caller;         // the handler ran in the dispatching thread
    uint64_t dispatched, hybrid, queued;
    uint32_t directed;      // isrstat
};
const path_case path_cases[] = {
    {"Queued", {.mpsafenet = 1}, NETISR_POLICY_FLOW, 0, true, 0, false, 0, 0, 1, 0},
    {"DirectOffWithoutMpsafe", {.direct = 1}, NETISR_POLICY_FLOW, 0, true, 0, false, 0, 0, 1, 0},
    {"Forced", {.mpsafenet = 1, .direct = 1, .direct_force = 1}, NETISR_POLICY_FLOW, 0, true, 0,
     true, 1, 0, 0, 1},
    {"Hybrid", {.mpsafenet = 1, .direct = 1}, NETISR_POLICY_FLOW, 0, true, 0, true, 0, 1, 0, 1},
    {"SingleWorkstreamQueued", {.mpsafenet = 1, .direct = 1}, NETISR_POLICY_SINGLE, 0, true, 0,
     false, 0, 0, 1, 0},
    {"NoHandler", {.mpsafenet = 1, .direct = 1}, NETISR_POLICY_FLOW, 0, false, ENOENT, false, 0,
     0, 0, 0},
};

void PrintTo(const path_case &c, std::ostream *os)
{
    *os << c.name;
}

class NetisrDispatchPath : public ::testing::TestWithParam<path_case> {};

TEST_P(NetisrDispatchPath, RunsTheHandlerWhereTheConfigurationSays)
{
    static const path_case *c;
    c = &GetParam();
    run(1, c->cfg, [] {
        static netisr_registration r;
        r = reg("path", P_A, c->policy, c->kind);
        if (c->registered) {
            netisr_register(&r);
        }
        seen.reset(curthread);
        mbuf *m = packet(5, 3, true);
        ASSERT_EQ(netisr_dispatch(P_A, m), c->error);
        if (c->error == ENOENT) {
            m_freem(m); // left to the caller
            EXPECT_EQ(seen.calls.load(), 0);
            return;
        }
        ASSERT_TRUE(wait_until([] { return seen.calls.load() == 1; }));
        EXPECT_EQ(seen.in_caller.load() == 1, c->in_caller);
        EXPECT_EQ(seen.seqs, std::vector<uint32_t>{5});
        work_sums w = sums(P_A);
        EXPECT_EQ(w.dispatched, c->dispatched);
        EXPECT_EQ(w.hybrid, c->hybrid);
        EXPECT_EQ(w.queued, c->queued);
        EXPECT_EQ(w.handled, 1u);
        EXPECT_EQ(isr_counter("net.isr.directed"), c->directed);
        EXPECT_EQ(isr_counter("net.isr.queued"), c->queued);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, NetisrDispatchPath, ::testing::ValuesIn(path_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// After a run: the drained callback with the workstream's CPU, then for a single-workstream
// protocol the post-batch function, under Giant.
struct after_run {
    std::string order;
    uint32_t drained_cpu = 99;
    bool post_under_giant = false;
};
after_run after;

TEST(NetisrAfterRun, DrainedCallbackThenThePostBatchFunctionUnderGiant)
{
    run(2, config{}, [] {
        static netisr_registration r = reg("single", P_B, NETISR_POLICY_SINGLE, NETISR_KIND_OWNQ);
        r.nr_handler = [](mbuf *) { after.order += 'h'; };
        r.nr_drainedcpu = [](uint32_t cpu) {
            after.drained_cpu = cpu;
            after.order += 'd';
        };
        netisr_register(&r);
        torva_register_postisr_fn([] {
            after.post_under_giant = mtx_owned(&Giant);
            after.order += 'p';
        });
        mbuf *m = packet(1);
        ASSERT_EQ(netisr_queue(P_B, m), 0);
        ASSERT_TRUE(wait_until([] { return after.order.size() == 3; }));
        EXPECT_EQ(after.order, "hdp");
        EXPECT_EQ(after.drained_cpu, 0u);
        EXPECT_TRUE(after.post_under_giant);
        m_freem(m); // the own queue is the test's
        torva_register_postisr_fn(nullptr);
    });
}

// ---- CPU selection ----------------------------------------------------------------------------

// Sets the flow id of packets whose flow word is even; drops those whose sequence is 666.
mbuf *flow_from_seq(mbuf *m, uintptr_t)
{
    if (seq_of(m) == 666) {
        m_freem(m);
        return nullptr;
    }
    if (seq_of(m) % 2 == 0) {
        m->m_pkthdr.flowid = seq_of(m) / 2;
        m->m_flags |= M_PROTO5;
    }
    return m;
}

TEST(NetisrSelect, PoliciesSpreadByInterfaceAndFlowOneThreadTakesTheFirst)
{
    run(4, config{.mpsafenet = 1, .defaultthreads = 4}, [] {
        ASSERT_EQ(netisr_get_cpucount(), 4u);
        static netisr_registration by_source = reg("src", P_A, NETISR_POLICY_SOURCE, 0, 100);
        static netisr_registration by_flow = reg("flow", P_B, NETISR_POLICY_FLOW, 0, 100);
        by_flow.nr_m2flow = flow_from_seq;
        netisr_register(&by_source);
        netisr_register(&by_flow);
        struct select_case {
            uint32_t proto;
            uintptr_t source;
            uint32_t seq, flow;
            bool flow_valid;
            uint32_t rcvif;
            uint32_t threads;
            uint32_t cpu;
        };
        static const select_case cases[] = {
            // Policy 1: source alone without an interface, else source + low 16 bits of it.
            {P_A, 0, 1, 0, false, null_ifl_idx, 4, 0},
            {P_A, 3, 1, 0, false, null_ifl_idx, 4, 3},
            {P_A, 0, 1, 0, false, 5, 4, 1},
            {P_A, 1, 1, 0, false, 0x20006, 4, 3},
            {P_A, 0, 1, 7, true, 2, 4, 2}, // the flow id does not matter
            // Policy 2: a valid flow id; one the callback sets; none, so the source rule.
            {P_B, 0, 1, 6, true, 1, 4, 2},
            {P_B, 0, 10, 0, false, null_ifl_idx, 4, 1},
            {P_B, 0, 3, 0, false, 7, 4, 3},
            // One thread: the first workstream for every policy.
            {P_A, 3, 1, 0, false, 5, 1, 0},
            {P_B, 0, 1, 7, true, 2, 1, 0},
        };
        for (const select_case &c : cases) {
            if (netisr_get_cpucount() != c.threads) {
                uint32_t n = c.threads;
                ASSERT_EQ(write_sysctl("net.isr.numthreads", &n, sizeof(n)), 0);
            }
            work_sums before[4];
            uint64_t queued_before[4];
            for (uint32_t cpu = 0; cpu < 4; cpu++) {
                queued_before[cpu] = nws[cpu].nws_work[c.proto].nw_queued;
            }
            (void)before;
            ASSERT_EQ(netisr_queue_src(c.proto, c.source,
                                       packet(c.seq, c.flow, c.flow_valid, c.rcvif)),
                      0);
            for (uint32_t cpu = 0; cpu < 4; cpu++) {
                EXPECT_EQ(nws[cpu].nws_work[c.proto].nw_queued - queued_before[cpu],
                          cpu == c.cpu ? 1u : 0u)
                    << "proto " << c.proto << " source " << c.source << " seq " << c.seq
                    << " rcvif " << c.rcvif << " cpu " << cpu;
            }
        }
        // The flow callback's drop ends the selection: ENOBUFS, the callback owns the packet.
        uint32_t n = 4;
        ASSERT_EQ(write_sysctl("net.isr.numthreads", &n, sizeof(n)), 0);
        uint32_t in_use = mbtest::mbufs_in_use();
        EXPECT_EQ(netisr_queue(P_B, packet(666)), ENOBUFS);
        EXPECT_EQ(mbtest::mbufs_in_use(), in_use);
    });
}

// ---- The per-run budget ---------------------------------------------------------------------------

TEST(NetisrBudget, OverBudgetRunPutsTheRestBackForTheNetDaemon)
{
    run(1, config{}, [] {
        // A framework-queued protocol under the budget, at or above the net daemon's threshold.
        static netisr_registration ipish =
            reg("ipish", NETISR_IP, NETISR_POLICY_FLOW, NETISR_KIND_BUDGET, 2000, 500);
        netisr_register(&ipish);
        netdaemon_prio = 2;
        seen.reset();
        netisr_workstream *ws = &nws[0];
        const netisr_work &w = ws->nws_work[NETISR_IP];
        // Giant held: the Giant-locked thread cannot start draining while 1200 are queued.
        mtx_lock(&Giant);
        for (uint32_t i = 0; i < 1200; i++) {
            ASSERT_EQ(netisr_dispatch(NETISR_IP, packet(i)), 0);
        }
        EXPECT_EQ(w.nw_len, 1200u);
        mtx_unlock(&Giant);
        ASSERT_TRUE(wait_until([&] {
            mtx_lock(&ws->nws_mtx);
            bool idle = ws->nws_flags == 0;
            mtx_unlock(&ws->nws_mtx);
            return seen.calls.load() == 500 && idle;
        }));
        EXPECT_EQ(w.nw_len, 700u);
        EXPECT_EQ(w.nw_handled, 0u) << "not counted on the hand-over path";
        EXPECT_NE(netratelimit & (uint64_t{1} << NETISR_IP), 0u);
        EXPECT_NE(netdaemon_isr & (uint64_t{1} << NETISR_IP), 0u);
        EXPECT_EQ(ws->nws_pendingbits, 0u);
        // While rate-limited, new packets queue behind the 700 without waking the thread.
        uint32_t swi_runs = isrstat.isrs_swi_count;
        for (uint32_t i = 1200; i < 1210; i++) {
            ASSERT_EQ(netisr_dispatch(NETISR_IP, packet(i)), 0);
        }
        tsleep(&seen, 0, "idle", 5);
        EXPECT_EQ(seen.calls.load(), 500);
        EXPECT_EQ(w.nw_len, 710u);
        EXPECT_EQ(w.nw_queued, 1210u);
        EXPECT_EQ(ws->nws_pendingbits, 0u);
        EXPECT_EQ(ws->nws_flags, 0u);
        EXPECT_EQ(isrstat.isrs_swi_count, swi_runs);
        // The net daemon's runs: it takes the bits, then runs the protocol on CPU 0's
        // workstream; each run is held to the budget again.
        for (uint32_t expect : {1000u, 1210u}) {
            mtx_lock(&Giant);
            netdaemon_isr &= ~(uint64_t{1} << NETISR_IP);
            netratelimit &= ~(uint64_t{1} << NETISR_IP);
            netisr_proc_isr(NETISR_IP);
            mtx_unlock(&Giant);
            EXPECT_EQ(seen.calls.load(), static_cast<int>(expect));
        }
        EXPECT_EQ(netratelimit, 0u);
        EXPECT_EQ(w.nw_len, 0u);
        EXPECT_EQ(w.nw_handled, 210u) << "only the last run ended without a hand-over";
        ASSERT_EQ(seen.seqs.size(), 1210u);
        for (uint32_t i = 0; i < 1210; i++) {
            ASSERT_EQ(seen.seqs[i], i) << "the packets put back stay ahead of later ones";
        }
    });
}

TEST(NetisrBudget, BelowTheThresholdNoBudgetApplies)
{
    run(1, config{}, [] {
        static netisr_registration tnpish =
            reg("tnpish", NETISR_TNP, NETISR_POLICY_FLOW, NETISR_KIND_BUDGET, 2000, 5);
        netisr_register(&tnpish);
        netdaemon_prio = 2;
        seen.reset();
        mtx_lock(&Giant);
        for (uint32_t i = 0; i < 20; i++) {
            ASSERT_EQ(netisr_dispatch(NETISR_TNP, packet(i)), 0);
        }
        mtx_unlock(&Giant);
        ASSERT_TRUE(wait_until([] { return seen.calls.load() == 20; }));
        EXPECT_EQ(netratelimit, 0u);
        EXPECT_EQ(netdaemon_isr, 0u);
    });
}

// ---- Queue limits and drops -------------------------------------------------------------------

TEST(NetisrQueue, FullQueueDropsTheNewPacketAndCountsIt)
{
    run(1, config{}, [] {
        static netisr_registration small = reg("small", P_A, NETISR_POLICY_FLOW, 0, 3);
        netisr_register(&small);
        seen.reset();
        uint32_t in_use = mbtest::mbufs_in_use();
        mtx_lock(&Giant);
        int errors[5];
        for (uint32_t i = 0; i < 5; i++) {
            errors[i] = netisr_dispatch(P_A, packet(i));
        }
        EXPECT_EQ(mbtest::mbufs_in_use(), in_use + 3) << "the refused packets were freed";
        mtx_unlock(&Giant);
        EXPECT_EQ(std::vector<int>(errors, errors + 5),
                  (std::vector<int>{0, 0, 0, ENOBUFS, ENOBUFS}));
        ASSERT_TRUE(wait_until([] { return seen.calls.load() == 3; }));
        EXPECT_EQ(seen.seqs, (std::vector<uint32_t>{0, 1, 2})) << "the oldest were kept";
        EXPECT_EQ(nws[0].nws_work[P_A].nw_watermark, 3u);
        uint64_t drops = 0;
        EXPECT_EQ(netisr_getqdrops(&small, &drops), 0);
        EXPECT_EQ(drops, 2u);
        EXPECT_EQ(isr_counter("net.isr.drop"), 2u);
        EXPECT_EQ(netisr_clearqdrops(&small), 0);
        EXPECT_EQ(netisr_getqdrops(&small, &drops), 0);
        EXPECT_EQ(drops, 0u);
        EXPECT_EQ(mbtest::mbufs_in_use(), in_use);
    });
}

TEST(NetisrQueue, UnregisteredNumbersAndALimitOfZeroDrop)
{
    run(1, config{}, [] {
        uint32_t in_use = mbtest::mbufs_in_use();
        struct drop_case {
            uint32_t proto;
            bool via_queue;
        };
        static const drop_case cases[] = {
            {P_UNREGISTERED, false},
            {P_UNREGISTERED, true},
            {NETISR_MAXPROT, false}, // beyond the table
            {1000, true},
        };
        uint32_t drops = 0;
        for (const drop_case &c : cases) {
            mbuf *m = packet(1);
            EXPECT_EQ(c.via_queue ? netisr_queue(c.proto, m) : netisr_dispatch(c.proto, m),
                      ENOBUFS)
                << c.proto;
            EXPECT_EQ(isr_counter("net.isr.drop"), ++drops) << c.proto;
        }
        EXPECT_EQ(mbtest::mbufs_in_use(), in_use);
        EXPECT_EQ(nws[0].nws_work[P_UNREGISTERED].nw_qdrops, 2u);
        // A limit of 0 on a framework-queued protocol: accepted, and everything is dropped.
        static netisr_registration r = reg("zero", P_A, NETISR_POLICY_FLOW, 0, 50);
        netisr_register(&r);
        uint32_t too_big = static_cast<uint32_t>(netisr_maxqlimit) + 1;
        EXPECT_EQ(netisr_setqlimit(&r, too_big), EINVAL);
        EXPECT_EQ(netisr_proto[P_A].np_qlimit, 50u);
        EXPECT_EQ(netisr_setqlimit(&r, 0), 0);
        uint32_t limit = 1;
        EXPECT_EQ(netisr_getqlimit(&r, &limit), 0);
        EXPECT_EQ(limit, 0u);
        EXPECT_EQ(nws[0].nws_work[P_A].nw_qlimit, 0u);
        for (uint32_t i = 0; i < 3; i++) {
            EXPECT_EQ(netisr_dispatch(P_A, packet(i)), ENOBUFS);
        }
        uint64_t qdrops = 0;
        EXPECT_EQ(netisr_getqdrops(&r, &qdrops), 0);
        EXPECT_EQ(qdrops, 3u);
        EXPECT_EQ(mbtest::mbufs_in_use(), in_use);
    });
}

// ---- Sysctls ----------------------------------------------------------------------------------

TEST(NetisrSysctl, ThreadCountChecksAndTheExportedRecords)
{
    run(4, config{.mpsafenet = 1, .maxthreads = 3, .defaultthreads = 2}, [] {
        EXPECT_EQ(read_word("net.isr.maxprot"), 33u);
        EXPECT_EQ(read_word("net.isr.numthreads"), 2u);
        struct count_case {
            uint32_t value;
            int error;
            uint32_t threads;
        };
        static const count_case counts[] = {
            {0, EINVAL, 2}, {4, EINVAL, 2}, {3, 0, 3}, {1, 0, 1}, {2, 0, 2},
        };
        for (const count_case &c : counts) {
            EXPECT_EQ(write_sysctl("net.isr.numthreads", &c.value, sizeof(c.value)), c.error)
                << c.value;
            EXPECT_EQ(read_word("net.isr.numthreads"), c.threads) << c.value;
            for (uint32_t i = 0; i < 4; i++) {
                EXPECT_EQ(nws[i].nws_intr_event != nullptr, i < c.threads) << c.value << " " << i;
            }
        }
        static netisr_registration a =
            reg("a-protocol-with-a-name-longer-than-31", P_A, NETISR_POLICY_FLOW, 0, 40);
        a.nr_m2flow = flow_from_seq;
        static netisr_registration b = reg("b", P_B, NETISR_POLICY_CPU, NETISR_KIND_OWNQ, 9);
        b.nr_m2cpuid = to_flow_cpu;
        netisr_register(&a);
        netisr_register(&b);
        seen.reset();
        ASSERT_EQ(netisr_queue(P_A, packet(0, 1, true)), 0);
        ASSERT_TRUE(wait_until([] { return seen.calls.load() == 1; }));

        int error = 0;
        std::vector<uint8_t> p = read_sysctl("net.isr.proto", &error);
        ASSERT_EQ(error, 0);
        ASSERT_EQ(p.size(), 2u * 80);
        EXPECT_EQ(be32_at(p, 0), 80u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&p[4])),
                  "a-protocol-with-a-name-longer-t");
        EXPECT_EQ(p[35], 0);
        EXPECT_EQ(be32_at(p, 36), P_A);
        EXPECT_EQ(be32_at(p, 40), 40u);
        EXPECT_EQ(be32_at(p, 44), NETISR_POLICY_FLOW);
        EXPECT_EQ(be32_at(p, 48), NETISR_PROTO_FLOW);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&p[80 + 4])), "b");
        EXPECT_EQ(be32_at(p, 80 + 36), P_B);
        EXPECT_EQ(be32_at(p, 80 + 40), 9u);
        EXPECT_EQ(be32_at(p, 80 + 44), NETISR_POLICY_CPU);
        EXPECT_EQ(be32_at(p, 80 + 48), NETISR_PROTO_CPU);

        std::vector<uint8_t> s = read_sysctl("net.isr.workstream", &error);
        ASSERT_EQ(error, 0);
        ASSERT_EQ(s.size(), 2u * 64);
        for (uint32_t i = 0; i < 2; i++) {
            EXPECT_EQ(be32_at(s, i * 64), 64u);
            EXPECT_EQ(be32_at(s, i * 64 + 4), NETISR_WORKSTREAM_INTR);
            EXPECT_EQ(be32_at(s, i * 64 + 8), i);
            EXPECT_EQ(be32_at(s, i * 64 + 12), i);
        }

        std::vector<uint8_t> w = read_sysctl("net.isr.work", &error);
        ASSERT_EQ(error, 0);
        ASSERT_EQ(w.size(), 4u * 128) << "two workstreams, two protocols";
        // Workstream 1, protocol A: the one queued packet (flow 1 of two threads).
        size_t r = 128 * 2;
        EXPECT_EQ(be32_at(w, r), 128u);
        EXPECT_EQ(be32_at(w, r + 4), 1u);
        EXPECT_EQ(be32_at(w, r + 8), P_A);
        EXPECT_EQ(be32_at(w, r + 12), 0u);
        EXPECT_EQ(be32_at(w, r + 16), 1u);
        EXPECT_EQ(be64_at(w, r + 32), 0u);
        EXPECT_EQ(be64_at(w, r + 40), 0u);
        EXPECT_EQ(be64_at(w, r + 48), 0u);
        EXPECT_EQ(be64_at(w, r + 56), 1u);
        EXPECT_EQ(be64_at(w, r + 64), 1u);

        for (const char *name : {"net.isr.proto", "net.isr.workstream", "net.isr.work"}) {
            uint8_t junk[128] = {};
            EXPECT_EQ(write_sysctl(name, junk, sizeof(junk)), EINVAL) << name;
        }
        // The debugger's table shows the same.
        capture out;
        ktest::run(ktest::show_command("netisr"), 0, false, -1, "");
        EXPECT_NE(out.text.find("CPU  Proto   Len WMark   Max     Disp    HDisp     Drop    Queue\n"),
                  std::string::npos)
            << out.text;
        EXPECT_NE(out.text.find("  1 a-protocol-with-a-name-longer-than-31     0     1    40        "
                                "0        0        0        1\n"),
                  std::string::npos)
            << out.text;
    });
}

// ---- Four CPUs ------------------------------------------------------------------------------------

constexpr uint32_t FLOWS = 16;
constexpr uint32_t PER_FLOW = 300;
constexpr uint32_t PRODUCERS = 4;

struct flow_state {
    std::atomic<uint32_t> next[FLOWS];
    std::atomic<int> out_of_order{0};
    std::atomic<int> handled{0};
    std::atomic<int> producers_done{0};
    std::atomic<int> refused{0};
};
flow_state flows;

void flow_handler(mbuf *m)
{
    uint32_t f = m->m_pkthdr.flowid;
    uint32_t seq = seq_of(m);
    if (flows.next[f].load() != seq) {
        flows.out_of_order++;
    }
    flows.next[f] = seq + 1;
    flows.handled++;
    m_freem(m);
}

// Producer p (bound to CPU p) sends flows 4p .. 4p+3, interleaved, in sequence: one of them
// belongs to its own CPU's workstream, the others to the other CPUs'.
void producer(void *arg)
{
    auto p = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    for (uint32_t seq = 0; seq < PER_FLOW; seq++) {
        for (uint32_t f = p * 4; f < p * 4 + 4; f++) {
            mbuf *m = packet(seq, f, true);
            if (m == nullptr || netisr_dispatch(P_A, m) != 0) {
                flows.refused++;
            }
        }
        if (seq % 16 == 0) {
            schedtest::yield_cpu();
        }
    }
    flows.producers_done++;
    kthread_exit(0);
}

TEST(NetisrMultiCpu, HybridDispatchKeepsEachFlowInOrder)
{
    run(4, config{.mpsafenet = 1, .defaultthreads = 4, .direct = 1}, [] {
        static netisr_registration r = reg("flows", P_A, NETISR_POLICY_FLOW, 0, 10240);
        r.nr_handler = flow_handler;
        netisr_register(&r);
        for (uint32_t p = 0; p < PRODUCERS; p++) {
            ASSERT_NE(schedtest::spawn(producer, reinterpret_cast<void *>(uintptr_t{p}),
                                       static_cast<int>(p), "producer"),
                      nullptr);
        }
        constexpr int total = FLOWS * PER_FLOW;
        ASSERT_TRUE(wait_until(
            [] { return flows.producers_done.load() == PRODUCERS && flows.handled.load() == total; },
            20000));
        EXPECT_EQ(flows.refused.load(), 0);
        EXPECT_EQ(flows.out_of_order.load(), 0);
        for (uint32_t f = 0; f < FLOWS; f++) {
            EXPECT_EQ(flows.next[f].load(), PER_FLOW) << f;
        }
        work_sums w = sums(P_A);
        EXPECT_EQ(w.handled, uint64_t{total});
        EXPECT_EQ(w.hybrid + w.queued, uint64_t{total});
        EXPECT_EQ(w.qdrops, 0u);
        EXPECT_EQ(w.dispatched, 0u);
        EXPECT_EQ(isrstat.isrs_directed, w.hybrid);
        EXPECT_EQ(isrstat.isrs_queued, w.queued);
        EXPECT_GT(w.queued, 0u) << "flows of other CPUs were queued to them";
        // Each flow stayed on its workstream: flow f on CPU f % 4.
        for (uint32_t cpu = 0; cpu < 4; cpu++) {
            const netisr_work &nw = nws[cpu].nws_work[P_A];
            EXPECT_EQ(nw.nw_handled, uint64_t{FLOWS / 4 * PER_FLOW}) << cpu;
        }
    });
}

// ---- The net daemon runs what the budget held back ----------------------------------------------

TEST(NetisrNetDaemon, RunsTheRateLimitedProtocolToTheEndInOrder)
{
    run(1, config{}, [] {
        start_netdaemon(nullptr);
        ASSERT_TRUE(wait_until([] { return netdaemon_prio == 2 && netdaemon_wchan != 0; }));
        static netisr_registration ipish =
            reg("ipish", NETISR_IP, NETISR_POLICY_FLOW, NETISR_KIND_BUDGET, 2000, 500);
        netisr_register(&ipish);
        seen.reset();
        mtx_lock(&Giant);
        for (uint32_t i = 0; i < 1200; i++) {
            ASSERT_EQ(netisr_dispatch(NETISR_IP, packet(i)), 0);
        }
        mtx_unlock(&Giant);
        // More arrive while the protocol is (or may be) rate-limited.
        for (uint32_t i = 1200; i < 1500; i++) {
            ASSERT_EQ(netisr_dispatch(NETISR_IP, packet(i)), 0);
            if (i % 50 == 0) {
                tsleep(&seen, 0, "pace", 1);
            }
        }
        ASSERT_TRUE(wait_until([] { return seen.calls.load() == 1500; }));
        ASSERT_EQ(seen.seqs.size(), 1500u);
        for (uint32_t i = 0; i < 1500; i++) {
            ASSERT_EQ(seen.seqs[i], i);
        }
        EXPECT_TRUE(wait_until([] { return netratelimit == 0 && netdaemon_isr == 0; }));
        EXPECT_EQ(nws[0].nws_work[NETISR_IP].nw_len, 0u);
        EXPECT_EQ(seen.under_giant.load(), 1500) << "the thread and the daemon both hold Giant";
    });
}

// ---- Start-up hooks and RDP profiling ---------------------------------------------------------

TEST(NetisrStartupHooks, GiantRequirementsBeforeAndAfterTheLimit)
{
    run(1, config{}, [] {
        struct hook_case {
            int mpsafenet;
            bool toolate;
            const char *component;
            int mpsafenet_after;
            const char *message;
        };
        static const hook_case cases[] = {
            {0, false, "ipsec", 0, ""},
            {1, false, "ipsec", 0, "WARNING: debug.mpsafenet forced to 0 as ipsec requires Giant\n"},
            {1, true, "ipsec", 1,
             "WARNING: Network stack Giant-free, but ipsec requires Giant.\n"
             "    Consider adding 'options NET_WITH_GIANT' or setting debug.mpsafenet=0\n"},
            {1, true, "other", 1, "WARNING: Network stack Giant-free, but other requires Giant.\n"},
        };
        for (const hook_case &c : cases) {
            if (c.toolate) {
                int saved = debug_mpsafenet;
                debug_mpsafenet = 1;
                net_mpsafe_toolate(nullptr);
                debug_mpsafenet = saved;
            }
            debug_mpsafenet = c.mpsafenet;
            capture out;
            net_warn_not_mpsafe(c.component);
            EXPECT_EQ(out.text, c.message) << c.component << " " << c.toolate;
            EXPECT_EQ(debug_mpsafenet, c.mpsafenet_after);
        }
        debug_mpsafenet = 0;
        bootverbose = 1;
        capture out;
        net_mpsafe_toolate(nullptr);
        bootverbose = 0;
        EXPECT_EQ(out.text, "WARNING: MPSAFE network stack disabled, expect reduced performance.\n");
    });
}

TEST(NetisrRdpProfile, CountsAboveTheRateAreListedWhileProfiling)
{
    run(1, config{}, [] {
        int error = 0;
        std::vector<uint8_t> text = read_sysctl("net.isr.rdp_intr_count", &error);
        ASSERT_EQ(error, 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(text.data())),
                  "0 swi intr");
        uint32_t on = 1;
        ASSERT_EQ(write_sysctl("net.isr.rdp_intr_profile", &on, sizeof(on)), 0);
        ASSERT_NE(to_rdp_port, nullptr);
        ASSERT_NE(from_rdp_port, nullptr);
        EXPECT_EQ(to_rdp_port[65535], 0u);
        to_rdp_port[7] = 150;
        from_rdp_port[7] = 3;
        from_rdp_port[65535] = 101;
        to_rdp_port[9] = 100; // not above the rate
        isrstat.isrs_swi_count = 12;
        text = read_sysctl("net.isr.rdp_intr_count", &error);
        ASSERT_EQ(error, 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(text.data())),
                  "12 swi intr\nport:    7\t       150\t3\nport: 65535\t         0\t101");
        uint32_t off = 0;
        ASSERT_EQ(write_sysctl("net.isr.rdp_intr_profile", &off, sizeof(off)), 0);
        EXPECT_EQ(to_rdp_port, nullptr);
        EXPECT_EQ(from_rdp_port, nullptr);
        EXPECT_EQ(read_word("net.isr.rdp_intr_rate"), 100u);
    });
}

} // namespace
