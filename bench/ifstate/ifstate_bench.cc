// The ifstate chain on a booted machine, in its three client-mask storage forms (inline,
// separate, shared), for 1, 10, 60 and 126 clients (inline masks hold slots 0-63 only, so the
// inline form stops at 60).
//
// Publish and consume: each round adds a batch of objects, has every client read and dispose of
// each record, then changes each object and deletes it, every step consumed by every client, so
// each record is freed at the end of the round. Items are published changes (three per object);
// "bytes_per_record" is the memory a queued record costs: the record and what its masks
// allocate, sampled after the adds (the objects' other fields are left out). Beside it, the
// baseline copies each change into every client's own queue and each client pops its queue.
//
// Mask operations: the bits a publish sets (every client of a batch of records) and that
// consumption clears, through the form-dispatching mask calls, beside a plain two-word bit array
// per record.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "lib/libifstate/rtsock_ifstate.h"
#include "lib/libifstate/shared_bitvector.h"
#include "sys/netpfe/pfe_peer.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;

constexpr int RECORDS = 1000;
constexpr uint8_t TYPE = 54; // a free object type

enum class form { plain, inline_bits, separate, shared };

// ---- the chain set-up -----------------------------------------------------------------------

struct bench_obj {
    rts_ifstate ifs; // the record, first
    rts_ifstate *rec;
};

void obj_free(rts_ifstate *)
{
    // The objects live in the benchmark's array.
}
int client_wakeup(rts_ifstate_client **)
{
    return 0;
}
void client_open(rts_ifstate_client **, uint64_t *) {}
void client_close(rts_ifstate_client **) {}

constexpr rts_ifstate_methods obj_methods = {nullptr, nullptr, nullptr, obj_free, nullptr,
                                             nullptr, nullptr, nullptr, nullptr};
constexpr rts_ifstate_client_methods client_methods_ = {client_wakeup, client_open, client_close};

// A fresh chain whose test type keeps its masks in the form.
bool reset_chain(form f)
{
    rts_ifstate_alloc_registry = RTS_IFSTATE_DEFT_ALLOC_REGISTRY;
    rts_shared_bitvector_ifstate_infra = 0;
    if (f == form::inline_bits) {
        rts_ifstate_alloc_registry |= 1ull << TYPE;
    } else if (f == form::shared) {
        if (shared_bitvector_infra_init() != 0) {
            return false;
        }
        rts_shared_bitvector_ifstate_infra = 1;
    }
    ifstate_clients_count = 0;
    rtsock_ifstates_count = 0;
    rts_ifs_grp_interests = 0;
    rts_ifstate_init(IFSTATE_NUM_TYPES, IFSTATE_MAX_CLIENT_TYPES);
    for (uint32_t t = 0; t < IFSTATE_MAX_CLIENT_TYPES; t++) {
        rts_ifstate_client_type_register(t, &client_methods_);
    }
    return rts_ifstate_register(TYPE, &obj_methods, 0) == 0;
}

uint64_t bytes_in_use(malloc_type *type)
{
    uint64_t n = 0;
    for (int i = 0; i < MALLOC_STATS_CPUS; i++) {
        n += type->ks_handle[i].mts_memalloced - type->ks_handle[i].mts_memfreed;
    }
    return n;
}

uint64_t mask_bytes()
{
    return bytes_in_use(M_IFSTATE) + bytes_in_use(M_SHARED_BITVECTOR);
}

// ---- publish and consume ----------------------------------------------------------------------

void consume_all(const std::vector<rts_ifstate_client *> &clients)
{
    for (rts_ifstate_client *c : clients) {
        while (rts_ifstate *r = rts_ifstate_get_next(c)) {
            benchmark::DoNotOptimize(rts_ifsops_to_op(r->rts_ifs_op_mask, c, rts_ifs_type(r)));
            rts_ifstate_dispose(r, c);
        }
    }
}

void run_chain(benchmark::State &state, form f)
{
    const int nclients = static_cast<int>(state.range(0));
    if (f == form::inline_bits && nclients > 62) {
        state.SkipWithError("an inline mask holds slots 0-63 only");
        return;
    }
    if (!reset_chain(f)) {
        state.SkipWithError("no memory for the chain");
        return;
    }
    // Forwarding-engine clients, each owned by a peer.
    std::vector<pfe_peer> peers(static_cast<size_t>(nclients));
    std::vector<rts_ifstate_client *> owners;
    for (pfe_peer &p : peers) {
        if (rts_ifstate_client_open(&p.pp_ifs_client, IFSTATE_CLIENT_PFE, 1ull << TYPE, 0, 0, 0, 0,
                                    "bench", 0xffff) != 0) {
            state.SkipWithError("client open failed");
            return;
        }
        owners.push_back(p.pp_ifs_client);
    }
    std::vector<bench_obj> objs(RECORDS);
    uint64_t record_bytes = 0;
    for (auto _ : state) {
        uint64_t before = mask_bytes();
        for (bench_obj &o : objs) {
            o = bench_obj{};
            rts_ifstate_new(&o.ifs, TYPE, &o.rec, nullptr, 0, 0);
        }
        record_bytes = mask_bytes() - before;
        consume_all(owners);
        for (bench_obj &o : objs) {
            rts_ifstate_chg(o.rec, nullptr, 0);
        }
        consume_all(owners);
        for (bench_obj &o : objs) {
            rts_ifstate_selective_del(o.rec, ifstate_all_clients_mask, 1);
        }
        consume_all(owners);
    }
    if (rts_ifstate_head != nullptr) {
        state.SkipWithError("records left in the chain");
    }
    state.SetItemsProcessed(state.iterations() * 3 * RECORDS);
    state.counters["bytes_per_record"] =
        static_cast<double>(sizeof(rts_ifstate)) + static_cast<double>(record_bytes) / RECORDS;
    for (rts_ifstate_client *o : owners) {
        rts_ifstate_client_close(o);
    }
}

// The baseline: each change copied into each client's queue, each client popping its own.
struct change_copy {
    rts_ifstate_ident ident;
    const void *object;
    int op;
};

void run_queues(benchmark::State &state)
{
    const int nclients = static_cast<int>(state.range(0));
    std::vector<std::deque<change_copy>> queues(static_cast<size_t>(nclients));
    std::vector<bench_obj> objs(RECORDS);
    auto publish = [&](int op) {
        for (bench_obj &o : objs) {
            change_copy c{o.ifs.rts_ifs_ident, &o, op};
            for (auto &q : queues) {
                q.push_back(c);
            }
        }
    };
    auto consume = [&] {
        for (auto &q : queues) {
            while (!q.empty()) {
                benchmark::DoNotOptimize(q.front().op);
                q.pop_front();
            }
        }
    };
    for (auto _ : state) {
        for (bench_obj &o : objs) {
            o = bench_obj{};
            o.ifs.rts_ifs_ident.rts_ifs_type = TYPE;
        }
        publish(RTM_IFS_ADD);
        consume();
        publish(RTM_IFS_CHANGE);
        consume();
        publish(RTM_IFS_DELETE);
        consume();
    }
    state.SetItemsProcessed(state.iterations() * 3 * RECORDS);
    state.counters["bytes_per_record"] = static_cast<double>(nclients * sizeof(change_copy));
}

void BM_publish_consume_inline(benchmark::State &state)
{
    run_chain(state, form::inline_bits);
}
void BM_publish_consume_separate(benchmark::State &state)
{
    run_chain(state, form::separate);
}
void BM_publish_consume_shared(benchmark::State &state)
{
    run_chain(state, form::shared);
}
void BM_publish_consume_per_client_queues(benchmark::State &state)
{
    run_queues(state);
}

// ---- mask operations --------------------------------------------------------------------------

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

void run_masks(benchmark::State &state, form f)
{
    const int clients = static_cast<int>(state.range(0));
    const std::vector<uint32_t> slots = slots_for(clients);
    if (f == form::inline_bits && slots.back() >= 64) {
        state.SkipWithError("an inline mask holds slots 0-63 only");
        return;
    }
    if (f != form::plain && !reset_chain(f)) {
        state.SkipWithError("no memory for the chain");
        return;
    }
    std::vector<ifs_mask_cell> cells(RECORDS);
    std::vector<uint64_t> plain(2 * RECORDS, 0);
    if (f != form::plain) {
        for (ifs_mask_cell &c : cells) {
            if (ifs_mask_create(&c, TYPE, M_WAITOK) != 0) {
                state.SkipWithError("no memory for the masks");
                return;
            }
        }
    }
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
                ifs_mask_set(&c, TYPE, s);
            }
        }
        for (uint32_t s : slots) {
            for (ifs_mask_cell &c : cells) {
                ifs_mask_clear(&c, TYPE, s);
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * 2 * RECORDS * clients);
    if (f != form::plain) {
        for (ifs_mask_cell &c : cells) {
            ifs_mask_release(&c, TYPE);
        }
    }
}

void BM_mask_plain_array(benchmark::State &state)
{
    run_masks(state, form::plain);
}
void BM_mask_inline(benchmark::State &state)
{
    run_masks(state, form::inline_bits);
}
void BM_mask_separate(benchmark::State &state)
{
    run_masks(state, form::separate);
}
void BM_mask_shared(benchmark::State &state)
{
    run_masks(state, form::shared);
}

#define ALL_CLIENTS ArgName("clients")->Arg(1)->Arg(10)->Arg(60)->Arg(126)
#define INLINE_CLIENTS ArgName("clients")->Arg(1)->Arg(10)->Arg(60)
BENCHMARK(BM_publish_consume_per_client_queues)->ALL_CLIENTS->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_publish_consume_inline)->INLINE_CLIENTS->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_publish_consume_separate)->ALL_CLIENTS->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_publish_consume_shared)->ALL_CLIENTS->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_mask_plain_array)->ALL_CLIENTS;
BENCHMARK(BM_mask_inline)->INLINE_CLIENTS;
BENCHMARK(BM_mask_separate)->ALL_CLIENTS;
BENCHMARK(BM_mask_shared)->ALL_CLIENTS;

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    schedtest::run(1, [] {
        malloc_init(M_IFSTATE);
        malloc_init(M_SHARED_BITVECTOR);
        malloc_init(M_TEMP);
        mtx_lock(&Giant); // the chain's callers hold it
        benchmark::RunSpecifiedBenchmarks();
        mtx_unlock(&Giant);
    });
    benchmark::Shutdown();
    return 0;
}
