// The buffer cache's hits beside its misses: one file of a small test file system whose strategy
// routine serves 4096-byte blocks from host memory and completes them at once. A hit finds the
// block's buffer in the vnode's tree; a miss recycles the oldest clean buffer and reads the block.
// Everything runs on CPU 0 of a booted machine.
#include <benchmark/benchmark.h>

#include "sys/sys/buf.h"
#include "sys/sys/vnode.h"
#include "tests/sys/kern/buf/buf_test_util.h"

namespace {

using namespace torva;
using namespace buftest;

constexpr int HEADERS = 64;
constexpr int64_t BLOCKS = 4 * HEADERS; // more blocks than buffers: every read of a new one misses

vnode *bench_vp = nullptr;

void BM_getblk_hit(benchmark::State &state)
{
    buf *bp = nullptr;
    if (bread(bench_vp, 1, 4096, nullptr, &bp) != 0) {
        state.SkipWithError("bread failed");
        return;
    }
    brelse(bp);
    for (auto _ : state) {
        bp = getblk(bench_vp, 1, 4096, 0, 0, 0);
        brelse(bp);
    }
}
BENCHMARK(BM_getblk_hit);

void BM_bread_hit(benchmark::State &state)
{
    for (auto _ : state) {
        buf *bp = nullptr;
        if (bread(bench_vp, 2, 4096, nullptr, &bp) != 0) {
            state.SkipWithError("bread failed");
            return;
        }
        brelse(bp);
    }
}
BENCHMARK(BM_bread_hit);

void BM_bread_miss(benchmark::State &state)
{
    int64_t b = 0;
    for (auto _ : state) {
        buf *bp = nullptr;
        if (bread(bench_vp, b, 4096, nullptr, &bp) != 0) {
            state.SkipWithError("bread failed");
            return;
        }
        brelse(bp);
        b = (b + 1) % BLOCKS;
    }
    state.counters["reads"] = fs->reads;
}
BENCHMARK(BM_bread_miss);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    buftest::run(HEADERS, [] {
        mount *mp = make_mount(0);
        bench_vp = make_bfs_vnode(mp);
        for (int64_t b = 0; b < BLOCKS; b++) {
            fs->store[b] = block_of(static_cast<uint8_t>(b));
        }
        benchmark::RunSpecifiedBenchmarks();
        vinvalbuf(bench_vp, 0, curthread, 0, 0);
        vrele(bench_vp);
    });
    benchmark::Shutdown();
    return 0;
}
