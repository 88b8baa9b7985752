// Sequential reads of an 8 MB file of the block-mapped memfs (4 KB blocks on the block disk) with
// vn_rdwr in 64 KB pieces, carrying a sequential count as vn_read's heuristic builds it. Before
// each pass the file's buffers are dropped (vinvalbuf), so every block comes from the disk. Two
// ways side by side: read clustering off, as the "noclusterr" mount option sets it (bread, and
// breadn of the next block), and on (cluster_read). Each reports the bytes per second of host
// time and the disk transfers a pass made (the disk provider's read count), beside the file's
// blocks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "sys/dev/vdisk/vdisk.h"
#include "sys/geom/geom.h"
#include "sys/sys/bio.h"
#include "sys/sys/mount.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/vnode.h"
#include "tests/e2e/disk_util.h"
#include "tests/e2e/memfs_disk_util.h"
#include "tests/sys/user_harness.h"

namespace {

using namespace torva;

constexpr int64_t FILE_BYTES = 8 << 20;
constexpr int CHUNK = 64 << 10;
constexpr uint64_t MEDIA = 16 << 20;
constexpr int BSIZE = 4096;

mount *bench_mp = nullptr;
vnode *bench_vp = nullptr;

// One pass over the file as vn_read would read it sequentially; false on an error.
bool read_file(std::vector<uint8_t> &chunk)
{
    int seqrun = 0;
    for (int64_t off = 0; off < FILE_BYTES; off += CHUNK) {
        seqrun += CHUNK / 16384;
        if (seqrun > 127) {
            seqrun = 127;
        }
        int resid = 0;
        if (vn_rdwr(UIO_READ, bench_vp, chunk.data(), CHUNK, off, UIO_SYSSPACE,
                    IO_NODELOCKED | (seqrun << IO_SEQSHIFT), curthread->td_ucred, nullptr, &resid,
                    curthread) != 0 ||
            resid != 0) {
            return false;
        }
    }
    return true;
}

void read_sequentially(benchmark::State &state, bool clustered)
{
    MNT_ILOCK(bench_mp);
    if (clustered) {
        bench_mp->flag &= ~MNTF_NOCLUSTERR;
    } else {
        bench_mp->flag |= MNTF_NOCLUSTERR;
    }
    MNT_IUNLOCK(bench_mp);
    devstat *ds = vdisk_provider()->stat;
    std::vector<uint8_t> chunk(CHUNK);
    uint64_t transfers = 0;
    for (auto _ : state) {
        state.PauseTiming();
        vinvalbuf(bench_vp, V_SAVE, curthread, 0, 0);
        uint64_t before = ds->operations_read;
        state.ResumeTiming();
        if (!read_file(chunk)) {
            state.SkipWithError("read failed");
            return;
        }
        transfers += ds->operations_read - before;
    }
    state.SetBytesProcessed(state.iterations() * FILE_BYTES);
    state.counters["transfers"] = benchmark::Counter(static_cast<double>(transfers),
                                                     benchmark::Counter::kAvgIterations);
    state.counters["blocks"] = static_cast<double>(FILE_BYTES / BSIZE);
}

void BM_read_buffered(benchmark::State &state)
{
    read_sequentially(state, false);
}
BENCHMARK(BM_read_buffered)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

void BM_read_clustered(benchmark::State &state)
{
    read_sequentially(state, true);
}
BENCHMARK(BM_read_clustered)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

// Writes the file once, sequentially, and syncs it to the disk.
bool write_file()
{
    std::vector<uint8_t> chunk(CHUNK);
    int seqrun = 0;
    for (int64_t off = 0; off < FILE_BYTES; off += CHUNK) {
        for (int i = 0; i < CHUNK; i++) {
            chunk[static_cast<size_t>(i)] = static_cast<uint8_t>((off + i) * 13 + (off >> 12));
        }
        seqrun = seqrun + CHUNK / 16384 > 127 ? 127 : seqrun + CHUNK / 16384;
        if (vn_rdwr(UIO_WRITE, bench_vp, chunk.data(), CHUNK, off, UIO_SYSSPACE,
                    IO_NODELOCKED | (seqrun << IO_SEQSHIFT), curthread->td_ucred, nullptr, nullptr,
                    curthread) != 0) {
            return false;
        }
    }
    VOP_UNLOCK(bench_vp, 0, curthread);
    int error = VFS_SYNC(bench_mp, MNT_WAIT, curthread);
    vn_lock(bench_vp, LK_EXCLUSIVE | LK_RETRY, curthread);
    return error == 0;
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    memfsdisk::with_root();
    disktest::medium disk(MEDIA);
    int status = 0;
    usertest::in_kernel([&] {
        memfsdisk::mount_root_once();
        int error = 0;
        bench_mp = memfsdisk::mount_memfs({{"disk", "/dev/vd0"}, {"bsize", "4096"}}, &error);
        // Opened as vn_open opens it: the file gets its VM object, and its buffers are page
        // buffers that clusters can join.
        if (bench_mp == nullptr || (bench_vp = memfsdisk::create(bench_mp, "big")) == nullptr ||
            VOP_OPEN(bench_vp, FREAD | FWRITE, curthread->td_ucred, curthread, -1) != 0 ||
            !write_file()) {
            status = 1;
            return;
        }
        benchmark::RunSpecifiedBenchmarks();
        vput(bench_vp);
        VFS_UNMOUNT(bench_mp, 0, curthread);
        vfs_mount_destroy(bench_mp, curthread);
    });
    benchmark::Shutdown();
    return status;
}
