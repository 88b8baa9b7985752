// Index tables: allocate, look up and remove, beside the ordered and hashed maps a user would
// otherwise pick. Look-ups visit every entry of the table, in a random order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "sys/net/itable32.h"

namespace {

using namespace torva;

void *E(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

// The indexes 0 .. n - 1 in a random order: look-ups visit the whole table in this order.
std::vector<uint32_t> visit_order(uint32_t n)
{
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; i++) {
        order[i] = i;
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(1));
    return order;
}

// Allocates n public indexes, then removes them all. The table's functions are template
// arguments so that the timed loops call them directly.
template <class Index, auto create, auto alloc, auto remove, auto destroy>
void alloc_remove(benchmark::State &state)
{
    const auto n = static_cast<Index>(state.range(0));
    itable_params p{0, 0, 0, 1, 0};
    auto *t = create(&p);
    for (auto _ : state) {
        for (Index i = 0; i < n; i++) {
            Index idx;
            alloc(t, E(0x1000 + i), &idx, ITABLE_KIND_PUBLIC);
        }
        for (Index i = n; i-- > 0;) {
            remove(t, &i);
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
    destroy(t);
}

void BM_itable16_alloc_remove(benchmark::State &state)
{
    alloc_remove<uint16_t, itable16_create, itable16_alloc, itable16_remove, itable16_destroy>(
        state);
}
BENCHMARK(BM_itable16_alloc_remove)->Arg(1000)->Arg(60000);

void BM_itable32_alloc_remove(benchmark::State &state)
{
    alloc_remove<uint32_t, itable32_create, itable32_alloc, itable32_remove, itable32_destroy>(
        state);
}
BENCHMARK(BM_itable32_alloc_remove)->Arg(100000);

// Look-ups of a table holding n entries: the indexes the table gave out, each in turn in a
// random order.
void BM_itable32_lookup(benchmark::State &state)
{
    const auto n = static_cast<uint32_t>(state.range(0));
    itable_params p{0, 0, 0, 1, 0};
    itable32 *t = itable32_create(&p);
    std::vector<uint32_t> given(n);
    for (uint32_t i = 0; i < n; i++) {
        itable32_alloc(t, E(0x1000 + i), &given[i], ITABLE_KIND_PUBLIC);
    }
    const std::vector<uint32_t> order = visit_order(n);
    std::vector<uint32_t> probes(n);
    for (uint32_t i = 0; i < n; i++) {
        probes[i] = given[order[i]];
    }
    uint32_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(itable32_lookup(t, &probes[k]));
        if (++k == n)
            k = 0;
    }
    state.SetItemsProcessed(state.iterations());
    itable32_destroy(t);
}
BENCHMARK(BM_itable32_lookup)->Arg(100000)->Arg(1000000);

void BM_unordered_map_lookup(benchmark::State &state)
{
    const auto n = static_cast<uint32_t>(state.range(0));
    std::unordered_map<uint32_t, void *> m;
    for (uint32_t i = 0; i < n; i++) {
        m[i] = E(0x1000 + i);
    }
    const std::vector<uint32_t> probes = visit_order(n);
    uint32_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.find(probes[k]));
        if (++k == n)
            k = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_unordered_map_lookup)->Arg(100000)->Arg(1000000);

void BM_map_lookup(benchmark::State &state)
{
    const auto n = static_cast<uint32_t>(state.range(0));
    std::map<uint32_t, void *> m;
    for (uint32_t i = 0; i < n; i++) {
        m.emplace_hint(m.end(), i, E(0x1000 + i));
    }
    const std::vector<uint32_t> probes = visit_order(n);
    uint32_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.find(probes[k]));
        if (++k == n)
            k = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_map_lookup)->Arg(100000)->Arg(1000000);

void BM_map_insert_erase(benchmark::State &state)
{
    const auto n = static_cast<uint32_t>(state.range(0));
    std::map<uint32_t, void *> m;
    for (auto _ : state) {
        for (uint32_t i = 0; i < n; i++) {
            m.emplace_hint(m.end(), i, E(0x1000 + i));
        }
        for (uint32_t i = n; i-- > 0;) {
            m.erase(i);
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}
// Beside itable16 at its sizes and itable32 at 10^5.
BENCHMARK(BM_map_insert_erase)->Arg(1000)->Arg(60000)->Arg(100000);

} // namespace
