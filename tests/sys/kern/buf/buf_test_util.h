// The buffer cache's test machine and file system: a booted machine with a small buffer cache
// (its own headers and buffer map), and "bfs", whose vnodes keep their blocks in memory and whose
// strategy routine serves them, completing each request through bufdone.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "sys/kern/subr_param.h"
#include "sys/kern/vfs_syncer.h"
#include "sys/sys/buf.h"
#include "sys/vm/vm_kern.h"
#include "tests/sys/kern/vnode/vnode_test_util.h"

namespace buftest {

using namespace torva;
using namespace vnodetest;

// What the file system saw and what it does.
struct bfs_state {
    std::map<int64_t, std::vector<uint8_t>> store; // block -> contents, by logical block
    std::map<int64_t, int> fail;                   // block -> error its next transfers give
    std::vector<buf *> held;                       // requests left to complete by hand
    bool hold_writes = false;                      // asynchronous writes wait in `held`
    int reads = 0;
    int writes = 0;
    int fsyncs = 0;
    int nowait_fsyncs = 0;
};
inline bfs_state *fs = nullptr;

inline void bfs_complete(buf *bp)
{
    auto it = fs->fail.find(bp->b_lblkno);
    if (it != fs->fail.end()) {
        bp->b_ioflags |= BIO_ERROR_FLAG;
        bp->b_error = it->second;
    } else if (bp->b_iocmd == BIO_READ) {
        std::vector<uint8_t> &blk = fs->store[bp->b_lblkno];
        blk.resize(static_cast<size_t>(bp->b_bcount));
        __builtin_memcpy(kva_ptr(bp->b_data), blk.data(), blk.size());
        bp->b_resid = 0;
    } else {
        auto *p = static_cast<uint8_t *>(kva_ptr(bp->b_data));
        fs->store[bp->b_lblkno].assign(p, p + bp->b_bcount);
        bp->b_resid = 0;
    }
    bufdone(bp);
}

inline int bfs_strategy(vop_strategy_args *a)
{
    buf *bp = a->a_bp;
    (bp->b_iocmd == BIO_READ ? fs->reads : fs->writes)++;
    if (fs->hold_writes && bp->b_iocmd == BIO_WRITE && (bp->b_flags & B_ASYNC) != 0) {
        fs->held.push_back(bp);
        return 0;
    }
    bfs_complete(bp);
    return 0;
}

inline int bfs_fsync(vop_fsync_args *a)
{
    fs->fsyncs++;
    if (a->a_waitfor != MNT_WAIT) {
        fs->nowait_fsyncs++;
    }
    return vop_stdfsync(a);
}

inline constexpr vnodeops make_bfs_vnodeops()
{
    vnodeops v{};
    v.vop_default = &tfs_vnodeops;
    v.vop_strategy = bfs_strategy;
    v.vop_fsync = bfs_fsync;
    return v;
}
inline constinit const vnodeops bfs_vnodeops = make_bfs_vnodeops();

inline vnode *make_bfs_vnode(mount *mp, vtype type = VREG)
{
    vnode *vp = nullptr;
    EXPECT_EQ(getnewvnode("bfs", mp, &bfs_vnodeops, &vp), 0);
    auto *np = static_cast<tnode *>(malloc(sizeof(tnode), M_TEMP, M_WAITOK | M_ZERO));
    *np = tnode{};
    vp->v_data = np;
    vp->v_type = type;
    return vp;
}

// A cache of nheaders buffers: its headers in kernel memory, its own buffer map.
inline void cache_setup(int nheaders)
{
    nbuf = nheaders;
    uintptr_t size = kern_vfs_bio_buffer_alloc(0, 16384);
    void *mem = malloc(size + 64, M_TEMP, M_WAITOK | M_ZERO);
    kern_vfs_bio_buffer_alloc(reinterpret_cast<uintptr_t>(mem), 16384);
    uint32_t lo = 0;
    uint32_t hi = 0;
    buffer_map = kmem_suballoc(kernel_map, &lo, &hi, static_cast<uint32_t>(nbuf) * BKVASIZE);
    bufinit();
    if (!mtx_initialized(&sync_mtx)) {
        mtx_init(&sync_mtx, "Syncer mtx", nullptr, MTX_DEF);
    }
}

// Runs body on a booted machine with a cache of nheaders buffers and a fresh file system.
inline void run(int nheaders, const std::function<void()> &body)
{
    vnodetest::run(1, [&] {
        malloc_init(M_BIOBUF);
        cache_setup(nheaders);
        bfs_state state;
        fs = &state;
        body();
        fs = nullptr;
    });
}

// A block's worth of one byte value.
inline std::vector<uint8_t> block_of(uint8_t value, int size = 4096)
{
    return std::vector<uint8_t>(static_cast<size_t>(size), value);
}

inline std::vector<uint8_t> data_of(buf *bp)
{
    auto *p = static_cast<uint8_t *>(kva_ptr(bp->b_data));
    return std::vector<uint8_t>(p, p + bp->b_bcount);
}

inline void fill(buf *bp, uint8_t value)
{
    __builtin_memset(kva_ptr(bp->b_data), value, static_cast<size_t>(bp->b_bcount));
}

} // namespace buftest
