// Height-balanced (AVL) trees: insertion and look-up, beside an ordered set. Look-ups visit every
// key of the table, in a random order.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "sys/libkern/hbtree.h"

namespace {

using namespace torva;

struct item {
    uint32_t key;
    hbtree node;
};

int cmp(const hbtree *a, const hbtree *b)
{
    auto ka =
        reinterpret_cast<const item *>(reinterpret_cast<const char *>(a) - offsetof(item, node))
            ->key;
    auto kb =
        reinterpret_cast<const item *>(reinterpret_cast<const char *>(b) - offsetof(item, node))
            ->key;
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

std::vector<uint32_t> keys(size_t n)
{
    std::mt19937 rng(7);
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

void BM_hbt_insert(benchmark::State &state)
{
    const auto n = static_cast<size_t>(state.range(0));
    auto k = keys(n);
    std::unique_ptr<item[]> items(new item[n]);
    for (auto _ : state) {
        state.PauseTiming();
        hbtree *root = nullptr;
        for (size_t i = 0; i < n; i++) {
            items[i] = {k[i], {0, 0}};
        }
        state.ResumeTiming();
        for (size_t i = 0; i < n; i++) {
            benchmark::DoNotOptimize(hbt_insert(&root, &items[i].node, cmp));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_hbt_insert)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_hbt_lookup(benchmark::State &state)
{
    const auto n = static_cast<size_t>(state.range(0));
    auto k = keys(n);
    std::unique_ptr<item[]> items(new item[n]);
    hbtree *root = nullptr;
    for (size_t i = 0; i < n; i++) {
        items[i] = {k[i], {0, 0}};
        hbt_insert(&root, &items[i].node, cmp);
    }
    // Each look-up searches with a key record of its own, not the node in the tree.
    const auto order = visit_order(n);
    item probe{0, {0, 0}};
    size_t i = 0;
    for (auto _ : state) {
        probe.key = k[order[i]];
        benchmark::DoNotOptimize(hbt_lookup(root, &probe.node, cmp));
        if (++i == n)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_hbt_lookup)->Arg(100000)->Arg(1000000);

void BM_set_lookup(benchmark::State &state)
{
    const auto n = static_cast<size_t>(state.range(0));
    auto k = keys(n);
    std::set<uint32_t> s(k.begin(), k.end());
    const auto order = visit_order(n);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.find(k[order[i]]));
        if (++i == n)
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_set_lookup)->Arg(100000)->Arg(1000000);

void BM_set_insert(benchmark::State &state)
{
    const auto n = static_cast<size_t>(state.range(0));
    auto k = keys(n);
    for (auto _ : state) {
        std::set<uint32_t> s;
        for (size_t i = 0; i < n; i++) {
            s.insert(k[i]);
        }
        benchmark::DoNotOptimize(s.size());
        state.PauseTiming();
        s.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_set_insert)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace
