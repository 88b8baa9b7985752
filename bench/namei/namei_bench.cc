// Path lookup over the tests' in-memory file system: a 16-level path, and one name in a directory
// of 256 names looked up through the name cache beside the same lookup with the cache switched
// off (the file system scans the directory). Everything runs on CPU 0 of a booted machine.
#include <benchmark/benchmark.h>

#include <string>

#include "sys/sys/mutex.h"
#include "sys/sys/namei.h"
#include "sys/sys/vnode.h"
#include "tests/sys/kern/vfs/tfs.h"
#include "tests/sys/vm/vm_test_util.h"

namespace {

using namespace torva;

std::unique_ptr<tfs::fs> root_fs;
std::string deep_path;

void build()
{
    root_fs = tfs::make_fs(nullptr);
    tfs::node *r = &root_fs->root;
    tfs::node *d = r;
    for (int i = 0; i < 16; i++) {
        d = tfs::add(d, "level" + std::to_string(i), VDIR);
        deep_path += "/level" + std::to_string(i);
    }
    tfs::node *wide = tfs::add(r, "wide", VDIR);
    for (int i = 0; i < 256; i++) {
        tfs::add(wide, "name" + std::to_string(i), VREG);
    }
    tfs::node_vget(r, 0, &rootvnode);
    filedesc *fdp = curthread->td_proc->p_fd;
    vref(rootvnode);
    fdp->fd_root = rootvnode;
    vref(rootvnode);
    fdp->fd_cwd = rootvnode;
}

void lookup_once(benchmark::State &state, const char *path)
{
    nameidata nd;
    NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_LOCK_LEAF, UIO_SYSSPACE, path, curthread);
    if (namei(&nd) != 0) {
        state.SkipWithError("lookup failed");
        return;
    }
    vput(nd.vp);
}

void BM_namei_deep_path(benchmark::State &state)
{
    doingcache = 1;
    for (auto _ : state) {
        lookup_once(state, deep_path.c_str());
    }
}
BENCHMARK(BM_namei_deep_path);

void BM_namei_cache_hit(benchmark::State &state)
{
    doingcache = 1;
    for (auto _ : state) {
        lookup_once(state, "/wide/name200");
    }
}
BENCHMARK(BM_namei_cache_hit);

void BM_namei_cache_off_scan(benchmark::State &state)
{
    doingcache = 0;
    for (auto _ : state) {
        lookup_once(state, "/wide/name200");
    }
    doingcache = 1;
}
BENCHMARK(BM_namei_cache_off_scan);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    vmtest::run_booted(1, [] {
        mtx_init(&Giant, "Giant", nullptr, MTX_RECURSE);
        malloc_init(M_TEMP);
        tfs::start_vfs();
        build();
        benchmark::RunSpecifiedBenchmarks();
    });
    benchmark::Shutdown();
    return 0;
}
