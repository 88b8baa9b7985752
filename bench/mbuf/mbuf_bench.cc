// Mbuf and cluster allocation and freeing on a booted machine of four CPUs with the scheduler
// running. The benchmarks run on CPU 0 as the body thread; for the four-CPU forms, kernel threads
// on CPUs 1 to 3 run the same loop meanwhile (their rate is the "others" counter). Beside them:
// the two-step form (an mbuf, then a cluster attached to it), and host malloc of the same sizes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>

#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/sys/mbuf.h"
#include "tests/sys/kern/mbuf/mbuf_test_util.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;

constexpr int CPUS = 4;

// One allocation and free of an mbuf with a cluster, by the packet zone (one zone operation) or
// by an mbuf with a cluster attached (two).
enum class form { packet, two_step };

inline void cycle(form f)
{
    if (f == form::packet) {
        mbuf *m = m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
        benchmark::DoNotOptimize(m->m_data);
        m_free(m);
    } else {
        mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
        m_clget(m, M_WAITOK);
        benchmark::DoNotOptimize(m->m_data);
        m_free(m);
    }
}

// The other CPUs' loop: runs the form until told to stop, counting cycles.
struct others {
    std::atomic<int> form{0};
    std::atomic<int> run{0};
    std::atomic<int> stop{0};
    std::atomic<int> running{0};
    std::atomic<uint64_t> cycles{0};
};
others helpers;

void helper(void *)
{
    for (;;) {
        while (helpers.run.load() == 0) {
            if (helpers.stop.load() != 0) {
                kthread_exit(0);
            }
            schedtest::yield_cpu();
        }
        helpers.running++;
        auto f = static_cast<form>(helpers.form.load());
        uint64_t n = 0;
        while (helpers.run.load() != 0) {
            cycle(f);
            n++;
        }
        helpers.cycles += n;
        helpers.running--;
    }
}

void measure(benchmark::State &state, form f, int cpus)
{
    if (cpus > 1) {
        helpers.cycles = 0;
        helpers.form = static_cast<int>(f);
        helpers.run = 1;
        while (helpers.running.load() != cpus - 1) {
            schedtest::yield_cpu();
        }
    }
    for (auto _ : state) {
        cycle(f);
    }
    if (cpus > 1) {
        helpers.run = 0;
        while (helpers.running.load() != 0) {
            schedtest::yield_cpu();
        }
        state.counters["others"] =
            benchmark::Counter(static_cast<double>(helpers.cycles.load()), benchmark::Counter::kIsRate);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_mbuf_cluster_packet(benchmark::State &state)
{
    measure(state, form::packet, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_mbuf_cluster_packet)->ArgName("cpus")->Arg(1)->Arg(CPUS)->UseRealTime();

void BM_mbuf_then_cluster(benchmark::State &state)
{
    measure(state, form::two_step, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_mbuf_then_cluster)->ArgName("cpus")->Arg(1)->Arg(CPUS)->UseRealTime();

// The host's equivalent: a 256-byte and a 2048-byte block from the host allocator.
void BM_host_malloc_256_2048(benchmark::State &state)
{
    for (auto _ : state) {
        void *m = std::malloc(256);
        void *c = std::malloc(2048);
        benchmark::DoNotOptimize(m);
        benchmark::DoNotOptimize(c);
        std::free(c);
        std::free(m);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_host_malloc_256_2048)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    schedtest::run(CPUS, [] {
        // The idle loop pats the watchdog; a board without one says so at every pat.
        dogreset = soft_dogreset;
        mbtest::start({}, {}, false);
        for (int cpu = 1; cpu < CPUS; cpu++) {
            schedtest::spawn(helper, nullptr, cpu, "mbuf helper");
        }
        benchmark::RunSpecifiedBenchmarks();
        helpers.stop = 1;
    });
    benchmark::Shutdown();
    return 0;
}
