// Patricia trees: insertion and exact look-up of 4-byte keys at 10^5 and 10^6 keys, beside an
// ordered map. The records (node and key) are the benchmark's own memory, as the tree never
// allocates. Look-ups visit every key of the table, in a random order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "sys/net/patricia.h"

namespace {

using namespace torva;

struct rec {
    patnode node;
    uint8_t key[4];
};

std::vector<uint32_t> keys(size_t n)
{
    std::mt19937 rng(42);
    std::vector<uint32_t> k(n);
    for (auto &x : k) {
        x = rng();
    }
    return k;
}

// The indexes 0 .. n - 1 in a random order: the order in which look-ups visit the table.
std::vector<uint32_t> visit_order(size_t n)
{
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; i++) {
        order[i] = static_cast<uint32_t>(i);
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(11));
    return order;
}

void set_key(rec &r, uint32_t k)
{
    r.key[0] = static_cast<uint8_t>(k >> 24);
    r.key[1] = static_cast<uint8_t>(k >> 16);
    r.key[2] = static_cast<uint8_t>(k >> 8);
    r.key[3] = static_cast<uint8_t>(k);
}

void BM_patricia_insert(benchmark::State &state)
{
    const auto n = static_cast<size_t>(state.range(0));
    auto k = keys(n);
    std::unique_ptr<rec[]> recs(new rec[n]);
    for (auto _ : state) {
        state.PauseTiming();
        patroot root;
        patricia_root_init(&root, 0, 4, 0);
        for (size_t i = 0; i < n; i++) {
            std::memset(&recs[i].node, 0, sizeof(patnode));
            set_key(recs[i], k[i]);
        }
        state.ResumeTiming();
        for (size_t i = 0; i < n; i++) {
            benchmark::DoNotOptimize(patricia_add(&root, &recs[i].node));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_patricia_insert)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_patricia_lookup(benchmark::State &state)
{
    const auto n = static_cast<size_t>(state.range(0));
    auto k = keys(n);
    std::unique_ptr<rec[]> recs(new rec[n]);
    patroot root;
    patricia_root_init(&root, 0, 4, 0);
    for (size_t i = 0; i < n; i++) {
        std::memset(&recs[i].node, 0, sizeof(patnode));
        set_key(recs[i], k[i]);
        patricia_add(&root, &recs[i].node);
    }
    // The keys to look for, apart from the records in the tree, in visiting order.
    const auto order = visit_order(n);
    std::vector<std::array<uint8_t, 4>> probes(n);
    for (size_t j = 0; j < n; j++) {
        std::memcpy(probes[j].data(), recs[order[j]].key, 4);
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(patricia_get(&root, 4, probes[i].data()));
        if (++i == n)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_patricia_lookup)->Arg(100000)->Arg(1000000);

void BM_map_insert(benchmark::State &state)
{
    const auto n = static_cast<size_t>(state.range(0));
    auto k = keys(n);
    for (auto _ : state) {
        std::map<uint32_t, int> m;
        for (size_t i = 0; i < n; i++) {
            m.emplace(k[i], 0);
        }
        benchmark::DoNotOptimize(m.size());
        state.PauseTiming();
        m.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_map_insert)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_map_lookup(benchmark::State &state)
{
    const auto n = static_cast<size_t>(state.range(0));
    auto k = keys(n);
    std::map<uint32_t, int> m;
    for (size_t i = 0; i < n; i++) {
        m.emplace(k[i], 0);
    }
    const auto order = visit_order(n);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.find(k[order[i]]));
        if (++i == n)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_map_lookup)->Arg(100000)->Arg(1000000);

} // namespace
