// Mbuf and cluster allocation and freeing on a booted machine of four CPUs with the scheduler
// running. The benchmarks run on CPU 0 as the body thread; for the four-CPU forms, kernel threads
// on CPUs 1 to 3 run the same loop meanwhile (their rate is the "others" counter). Beside them:
// the two-step form (an mbuf, then a cluster attached to it), and host malloc of the same sizes.
//
// Chain operations on packets of 1, 4 and 32 clusters of 1024 bytes each, beside the same work on
// one flat buffer of the same bytes: copying out and in, shared and deep copies, a 40-byte pull-up,
// a split in the middle and a defragmentation. The operations that consume their chain work on a
// shared copy made in the loop; BM_chain_copypacket_free is that copy alone, for subtraction.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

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
            // A CPU takes interrupts only where it waits: without a wait now and then, a TLB
            // shoot-down asked by another CPU's new slab would wait for this one for ever.
            if ((n & 63) == 0) {
                hw::spin_wait();
            }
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

// ---- Chain operations ---------------------------------------------------------------------------

constexpr int PIECE = 1024;

// A packet of n clusters of PIECE bytes.
mbuf *packet_of(int n)
{
    mbuf *top = nullptr;
    mbuf **np = &top;
    for (int i = 0; i < n; i++) {
        mbuf *m = m_getcl(M_WAITOK, MT_DATA, i == 0 ? uint32_t{M_PKTHDR} : 0u);
        std::memset(m->m_data, i, PIECE);
        m->m_len = PIECE;
        *np = m;
        np = &m->m_next;
    }
    m_fixhdr(top);
    return top;
}

void chain_args(benchmark::internal::Benchmark *b)
{
    b->ArgName("mbufs")->Arg(1)->Arg(4)->Arg(32);
}

void finish(benchmark::State &state, int bytes)
{
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t{bytes});
}

void BM_chain_copydata(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    mbuf *m = packet_of(n);
    std::vector<char> out(static_cast<size_t>(n * PIECE));
    for (auto _ : state) {
        m_copydata(m, 0, n * PIECE, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    m_freem(m);
    finish(state, n * PIECE);
}
BENCHMARK(BM_chain_copydata)->Apply(chain_args);

void BM_flat_copydata(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    std::vector<char> flat(static_cast<size_t>(n * PIECE), 1), out(flat.size());
    for (auto _ : state) {
        std::memcpy(out.data(), flat.data(), flat.size());
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, n * PIECE);
}
BENCHMARK(BM_flat_copydata)->Apply(chain_args);

void BM_chain_copyback(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    mbuf *m = packet_of(n);
    std::vector<char> in(static_cast<size_t>(n * PIECE), 2);
    for (auto _ : state) {
        m_copyback(m, 0, n * PIECE, in.data());
        benchmark::DoNotOptimize(m->m_data);
    }
    m_freem(m);
    finish(state, n * PIECE);
}
BENCHMARK(BM_chain_copyback)->Apply(chain_args);

void BM_flat_copyback(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    std::vector<char> flat(static_cast<size_t>(n * PIECE)), in(flat.size(), 2);
    for (auto _ : state) {
        std::memcpy(flat.data(), in.data(), in.size());
        benchmark::DoNotOptimize(flat.data());
    }
    finish(state, n * PIECE);
}
BENCHMARK(BM_flat_copyback)->Apply(chain_args);

// m_copym of the whole packet shares every cluster; m_dup copies the bytes into new clusters.
void BM_chain_copym_shared(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    mbuf *m = packet_of(n);
    for (auto _ : state) {
        mbuf *c = m_copym(m, 0, M_COPYALL, M_WAITOK);
        benchmark::DoNotOptimize(c->m_data);
        m_freem(c);
    }
    m_freem(m);
    finish(state, n * PIECE);
}
BENCHMARK(BM_chain_copym_shared)->Apply(chain_args);

void BM_chain_copy_deep(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    mbuf *m = packet_of(n);
    for (auto _ : state) {
        mbuf *c = m_dup(m, M_WAITOK);
        benchmark::DoNotOptimize(c->m_data);
        m_freem(c);
    }
    m_freem(m);
    finish(state, n * PIECE);
}
BENCHMARK(BM_chain_copy_deep)->Apply(chain_args);

// The flat form of a copy: a new buffer with the bytes.
void BM_flat_copy(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    std::vector<char> flat(static_cast<size_t>(n * PIECE), 1);
    for (auto _ : state) {
        char *c = static_cast<char *>(std::malloc(flat.size()));
        std::memcpy(c, flat.data(), flat.size());
        benchmark::DoNotOptimize(c);
        std::free(c);
    }
    finish(state, n * PIECE);
}
BENCHMARK(BM_flat_copy)->Apply(chain_args);

void BM_chain_copypacket_free(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    mbuf *m = packet_of(n);
    for (auto _ : state) {
        mbuf *c = m_copypacket(m, M_WAITOK);
        benchmark::DoNotOptimize(c->m_data);
        m_freem(c);
    }
    m_freem(m);
    finish(state, n * PIECE);
}
BENCHMARK(BM_chain_copypacket_free)->Apply(chain_args);

// 40 header bytes made contiguous in front of a packet whose first buffer is a cluster.
void BM_chain_pullup(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    mbuf *m = packet_of(n);
    for (auto _ : state) {
        mbuf *c = m_pullup(m_copypacket(m, M_WAITOK), 40);
        benchmark::DoNotOptimize(c->m_data);
        m_freem(c);
    }
    m_freem(m);
    finish(state, n * PIECE);
}
BENCHMARK(BM_chain_pullup)->Apply(chain_args);

// The flat form: the header is already contiguous; a copy of it into a header buffer.
void BM_flat_pullup(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    std::vector<char> flat(static_cast<size_t>(n * PIECE), 1);
    char hdr[40];
    for (auto _ : state) {
        std::memcpy(hdr, flat.data(), sizeof(hdr));
        benchmark::DoNotOptimize(hdr);
    }
    finish(state, n * PIECE);
}
BENCHMARK(BM_flat_pullup)->Apply(chain_args);

void BM_chain_split(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    mbuf *m = packet_of(n);
    for (auto _ : state) {
        mbuf *c = m_copypacket(m, M_WAITOK);
        mbuf *t = m_split(c, n * PIECE / 2 + 7, M_WAITOK);
        benchmark::DoNotOptimize(t->m_data);
        m_freem(t);
        m_freem(c);
    }
    m_freem(m);
    finish(state, n * PIECE);
}
BENCHMARK(BM_chain_split)->Apply(chain_args);

// The flat form: the second half moved into a buffer of its own.
void BM_flat_split(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    std::vector<char> flat(static_cast<size_t>(n * PIECE), 1);
    size_t at = flat.size() / 2 + 7;
    for (auto _ : state) {
        char *t = static_cast<char *>(std::malloc(flat.size() - at));
        std::memcpy(t, flat.data() + at, flat.size() - at);
        benchmark::DoNotOptimize(t);
        std::free(t);
    }
    finish(state, n * PIECE);
}
BENCHMARK(BM_flat_split)->Apply(chain_args);

// Its flat form is BM_flat_copy: one buffer with the bytes.
void BM_chain_defrag(benchmark::State &state)
{
    int n = static_cast<int>(state.range(0));
    mbuf *m = packet_of(n);
    for (auto _ : state) {
        mbuf *c = m_defrag(m_copypacket(m, M_WAITOK), M_WAITOK);
        benchmark::DoNotOptimize(c->m_data);
        m_freem(c);
    }
    m_freem(m);
    finish(state, n * PIECE);
}
BENCHMARK(BM_chain_defrag)->Apply(chain_args);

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
