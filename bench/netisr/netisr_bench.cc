// Netisr packets per second on a booted machine of two CPUs with the network stack free of Giant
// (debug.mpsafenet 1) and one workstream thread: each packet is allocated, dispatched to a
// protocol whose handler frees it. Side by side in this run: forced direct dispatch (the handler
// in the caller), hybrid dispatch (in the caller because the workstream is idle), queued dispatch
// (the workstream thread drains each batch; the time includes the drain), and the same
// allocation, handler call and free with no framework at all.
#include <benchmark/benchmark.h>

#include <atomic>

#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "tests/sys/net/netisr_test_util.h"

namespace {

using namespace torva;

constexpr uint32_t PROTO = 12;
constexpr int BATCH = 256;

std::atomic<uint64_t> handled{0};

void handler(mbuf *m)
{
    m_freem(m);
    handled.fetch_add(1, std::memory_order_relaxed);
}

enum class mode { none, direct, hybrid, queued };

void measure(benchmark::State &state, mode how)
{
    netisr_direct = how == mode::direct || how == mode::hybrid ? 1 : 0;
    netisr_direct_force = how == mode::direct ? 1 : 0;
    uint64_t sent = handled.load();
    for (auto _ : state) {
        for (int i = 0; i < BATCH; i++) {
            mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
            m->m_pkthdr.rcvif = null_ifl_idx;
            if (how == mode::none) {
                handler(m);
            } else if (netisr_dispatch(PROTO, m) != 0) {
                state.SkipWithError("dispatch refused a packet");
                return;
            }
        }
        sent += BATCH;
        while (handled.load() != sent) {
            schedtest::yield_cpu();
        }
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}

void BM_netisr_direct_forced(benchmark::State &state)
{
    measure(state, mode::direct);
}
BENCHMARK(BM_netisr_direct_forced)->UseRealTime();

void BM_netisr_hybrid(benchmark::State &state)
{
    measure(state, mode::hybrid);
}
BENCHMARK(BM_netisr_hybrid)->UseRealTime();

void BM_netisr_queued(benchmark::State &state)
{
    measure(state, mode::queued);
}
BENCHMARK(BM_netisr_queued)->UseRealTime();

void BM_no_framework(benchmark::State &state)
{
    measure(state, mode::none);
}
BENCHMARK(BM_no_framework)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    nisrtest::run(2, nisrtest::config{.mpsafenet = 1}, [] {
        // The idle loop pats the watchdog; a board without one says so at every pat.
        dogreset = soft_dogreset;
        static netisr_registration r = nisrtest::reg("bench", PROTO, NETISR_POLICY_FLOW, 0,
                                                     10240);
        r.nr_handler = handler;
        netisr_register(&r);
        benchmark::RunSpecifiedBenchmarks();
    });
    benchmark::Shutdown();
    return 0;
}
