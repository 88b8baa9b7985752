// Address maps with 10 000 entries: entry look-up at random addresses and first-fit searches for
// free space, beside the same work on the host's ordered map (std::map keyed by start), which is
// what one would pick instead: a look-up by lower_bound, a free-space search by walking it.
//
// The kernel's side runs in a booted machine model, a child process per benchmark (a process
// boots one machine).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "bench/common/child_rounds.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vmspace.h"
#include "tests/sys/vm/vm_test_util.h"

namespace {

using namespace torva;

constexpr uint32_t PG = 4096;
constexpr uint32_t BASE = 0x10000000;
constexpr int ENTRIES = 10000;
constexpr int LOOKUPS = 10000;
constexpr int SEARCHES = 1000;
constexpr uint32_t SEARCH_LEN = 4 * PG; // larger than most gaps

// The layout both sides hold: one-page entries separated by gaps of 1 to 4 pages, a few larger.
struct layout {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    uint32_t end;
    layout()
    {
        std::mt19937 rng(7);
        uint32_t va = BASE;
        for (int i = 0; i < ENTRIES; i++) {
            ranges.emplace_back(va, va + PG);
            uint32_t gap = 1 + rng() % 3;
            if (rng() % 50 == 0) {
                gap = 4 + rng() % 4;
            }
            va += PG + gap * PG;
        }
        end = va;
    }
};

const layout &the_layout()
{
    static const layout l;
    return l;
}

std::vector<uint32_t> probes(int n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint32_t> v;
    for (int i = 0; i < n; i++) {
        v.push_back(BASE + rng() % (the_layout().end - BASE));
    }
    return v;
}

void run_machine(const std::function<void()> &body)
{
    vmtest::run_booted(1, body);
}

vm_map *build_map()
{
    if (mapzone == nullptr) {
        vm_map_startup();
    }
    vmspace *vs = vmspace_alloc(BASE, the_layout().end + 64 * PG);
    vm_map *map = vm_map_create(vmspace_pmap(vs), BASE, the_layout().end + 64 * PG);
    vm_map_lock(map);
    for (const auto &r : the_layout().ranges) {
        vm_map_insert(map, nullptr, 0, r.first, r.second, VMP_ALL, VMP_ALL, 0);
    }
    vm_map_unlock(map);
    return map;
}

void BM_vm_map_lookup_entry(benchmark::State &state)
{
    vm_map *map = nullptr;
    std::vector<uint32_t> at = probes(LOOKUPS, 1);
    benchchild::run_rounds(
        state, run_machine, [&] { map = build_map(); },
        [&] {
            vm_map_lock_read(map);
            for (uint32_t va : at) {
                vm_map_entry *e;
                benchmark::DoNotOptimize(vm_map_lookup_entry(map, va, &e));
            }
            vm_map_unlock_read(map);
        });
    state.SetItemsProcessed(state.iterations() * LOOKUPS);
}
BENCHMARK(BM_vm_map_lookup_entry)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);

void BM_host_map_lookup(benchmark::State &state)
{
    std::map<uint32_t, uint32_t> m(the_layout().ranges.begin(), the_layout().ranges.end());
    std::vector<uint32_t> at = probes(LOOKUPS, 1);
    for (auto _ : state) {
        for (uint32_t va : at) {
            auto it = m.upper_bound(va);
            bool in = it != m.begin() && va < std::prev(it)->second;
            benchmark::DoNotOptimize(in);
        }
    }
    state.SetItemsProcessed(state.iterations() * LOOKUPS);
}
BENCHMARK(BM_host_map_lookup)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_vm_map_findspace(benchmark::State &state)
{
    vm_map *map = nullptr;
    std::vector<uint32_t> from = probes(SEARCHES, 2);
    benchchild::run_rounds(
        state, run_machine, [&] { map = build_map(); },
        [&] {
            vm_map_lock(map);
            for (uint32_t start : from) {
                uint32_t addr;
                benchmark::DoNotOptimize(vm_map_findspace(map, start, SEARCH_LEN, &addr));
            }
            vm_map_unlock(map);
        });
    state.SetItemsProcessed(state.iterations() * SEARCHES);
}
BENCHMARK(BM_vm_map_findspace)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);

void BM_host_map_findspace(benchmark::State &state)
{
    std::map<uint32_t, uint32_t> m(the_layout().ranges.begin(), the_layout().ranges.end());
    std::vector<uint32_t> from = probes(SEARCHES, 2);
    for (auto _ : state) {
        for (uint32_t start : from) {
            // First fit at or above start: walk the entries from the one before start.
            auto it = m.upper_bound(start);
            uint32_t at = start;
            if (it != m.begin() && std::prev(it)->second > at) {
                at = std::prev(it)->second;
            }
            while (it != m.end() && it->first < at + SEARCH_LEN) {
                at = it->second;
                ++it;
            }
            benchmark::DoNotOptimize(at);
        }
    }
    state.SetItemsProcessed(state.iterations() * SEARCHES);
}
BENCHMARK(BM_host_map_findspace)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
