// Client masks of the ifstate chain in their three storage forms (inline, separate, shared) on a
// booted machine, beside a plain two-word bit array per record. One round marks a batch of
// records for every one of n clients (the bits a publish sets) and then clears those bits client
// by client (what consumption clears), through the form-dispatching mask calls. Items are bit
// operations; "bytes_per_record" is the memory a record's mask takes in that form (the cell, its
// separate array, or its share of the shared nodes in use at the peak).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "lib/libifstate/rtsock_ifstate.h"
#include "lib/libifstate/shared_bitvector.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "tests/sys/vm/vm_test_util.h"

namespace {

using namespace torva;

constexpr int RECORDS = 1000;
constexpr uint32_t TYPE_INLINE = 5;    // routes keep inline masks
constexpr uint32_t TYPE_SEPARATE = 54; // a free type: separate masks by default

enum class form { plain, inline_bits, separate, shared };

// The slots of n clients: 0, 1, ... skipping 63, which no client is given.
std::vector<uint32_t> slots_for(int n)
{
    std::vector<uint32_t> s;
    for (uint32_t slot = 0; static_cast<int>(s.size()) < n; slot++) {
        if (slot != IFS_SKIPPED_SLOT) {
            s.push_back(slot);
        }
    }
    return s;
}

void run_form(benchmark::State &state, form f)
{
    const int clients = static_cast<int>(state.range(0));
    const std::vector<uint32_t> slots = slots_for(clients);
    if (f == form::inline_bits && slots.back() >= 64) {
        state.SkipWithError("an inline mask holds slots 0-63 only");
        return;
    }
    rts_shared_bitvector_ifstate_infra = f == form::shared ? 1 : 0;
    const uint32_t type = f == form::inline_bits ? TYPE_INLINE : TYPE_SEPARATE;

    std::vector<ifs_mask_cell> cells(RECORDS);
    std::vector<uint64_t> plain(2 * RECORDS, 0);
    if (f != form::plain) {
        for (ifs_mask_cell &c : cells) {
            if (ifs_mask_create(&c, type, M_WAITOK) != 0) {
                state.SkipWithError("no memory for the masks");
                return;
            }
        }
    }
    uint32_t peak_nodes = 0;
    for (auto _ : state) {
        if (f == form::plain) {
            for (uint32_t s : slots) {
                for (int r = 0; r < RECORDS; r++) {
                    plain[2 * r + s / 64] |= uint64_t{1} << (s % 64);
                }
            }
            benchmark::ClobberMemory();
            for (uint32_t s : slots) {
                for (int r = 0; r < RECORDS; r++) {
                    plain[2 * r + s / 64] &= ~(uint64_t{1} << (s % 64));
                }
            }
            benchmark::ClobberMemory();
            continue;
        }
        for (uint32_t s : slots) {
            for (ifs_mask_cell &c : cells) {
                ifs_mask_set(&c, type, s);
            }
        }
        if (rbtree_node_count > peak_nodes) {
            peak_nodes = rbtree_node_count;
        }
        for (uint32_t s : slots) {
            for (ifs_mask_cell &c : cells) {
                ifs_mask_clear(&c, type, s);
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * 2 * RECORDS * clients);

    double bytes = 8; // the cell
    const double words = ifs_mask_words() * 8.0;
    switch (f) {
    case form::plain:
        bytes = 16;
        break;
    case form::inline_bits:
        break;
    case form::separate:
        bytes += static_cast<double>(malloc_size_in_bucket(static_cast<unsigned long>(words)));
        break;
    case form::shared:
        bytes += static_cast<double>(peak_nodes) *
                 static_cast<double>(malloc_size_in_bucket(sizeof(shared_bitvector)) +
                                     malloc_size_in_bucket(static_cast<unsigned long>(words))) /
                 RECORDS;
        break;
    }
    state.counters["bytes_per_record"] = bytes;
    if (f != form::plain) {
        for (ifs_mask_cell &c : cells) {
            ifs_mask_release(&c, type);
        }
    }
    rts_shared_bitvector_ifstate_infra = 0;
}

void BM_mask_plain_array(benchmark::State &state)
{
    run_form(state, form::plain);
}
void BM_mask_inline(benchmark::State &state)
{
    run_form(state, form::inline_bits);
}
void BM_mask_separate(benchmark::State &state)
{
    run_form(state, form::separate);
}
void BM_mask_shared(benchmark::State &state)
{
    run_form(state, form::shared);
}

#define CLIENT_COUNTS ArgName("clients")->Arg(1)->Arg(10)->Arg(60)->Arg(126)
BENCHMARK(BM_mask_plain_array)->CLIENT_COUNTS;
BENCHMARK(BM_mask_inline)->ArgName("clients")->Arg(1)->Arg(10)->Arg(60);
BENCHMARK(BM_mask_separate)->CLIENT_COUNTS;
BENCHMARK(BM_mask_shared)->CLIENT_COUNTS;

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    vmtest::run_booted(1, [] {
        mtx_init(&Giant, "Giant", nullptr, MTX_RECURSE);
        malloc_init(M_IFSTATE);
        malloc_init(M_SHARED_BITVECTOR);
        mtx_lock(&Giant);
        rts_ifstate_init(IFSTATE_NUM_TYPES, IFSTATE_MAX_CLIENT_TYPES);
        if (shared_bitvector_infra_init() != 0) {
            return;
        }
        benchmark::RunSpecifiedBenchmarks();
        mtx_unlock(&Giant);
    });
    benchmark::Shutdown();
    return 0;
}
