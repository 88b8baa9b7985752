// Clustered I/O over a small file system whose blocks lie contiguously on its disk and whose
// strategy records every transfer (the blocks it covers) and completes it at once: sequential
// writes leave when a cluster fills, as "vfs.write_behind" says; reads start no I/O for a cached
// block without a read-ahead mark and never read again a block already cached; a cluster of
// page buffers is one transfer and splits at a different write credential.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "sys/kern/vfs_cluster.h"
#include "sys/sys/vnode.h"
#include "sys/sys/buf.h"
#include "sys/sys/ucred.h"
#include "sys/vm/vm_init.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"
#include "sys/vm/vnode_pager.h"
#include "tests/sys/kern/vnode/vnode_test_util.h"

namespace {

using namespace torva;

constexpr int BSIZE = 4096;
constexpr int CLUSTER = 4;          // blocks per cluster: the mount's iosize_max / BSIZE
constexpr int64_t DISK_BASE = 1000; // disk block (512 bytes) of the file's block 0
constexpr int64_t DB_PER_BLOCK = BSIZE / 512;

struct transfer {
    uint8_t cmd;
    int64_t first; // logical blocks covered: first .. first + count - 1
    int count;
    int64_t blkno;
    bool cluster;
};

// The file's layout and what its disk saw.
struct layout {
    int64_t allocated = 64;     // blocks 0 .. allocated - 1 have disk blocks
    int64_t hole = -1;          // a block without a disk block, when not -1
    int64_t jump = -1;          // from this block on the disk blocks lie JUMP further, when not -1
    int realloc_error = ENOSPC; // what VOP_REALLOCBLKS answers
};
constexpr int64_t JUMP = 512;
layout lay;
std::vector<transfer> transfers;

uint8_t pattern(int64_t lbn)
{
    return static_cast<uint8_t>(0x40 + lbn);
}

int ct_bmap(vop_bmap_args *a)
{
    if (a->a_bop != nullptr) {
        *a->a_bop = &a->a_vp->v_bufobj;
    }
    int64_t bn = a->a_bn;
    bool mapped = bn >= 0 && bn < lay.allocated && bn != lay.hole;
    int64_t extra = lay.jump != -1 && bn >= lay.jump ? JUMP : 0;
    *a->a_bnp = mapped ? DISK_BASE + bn * DB_PER_BLOCK + extra : -1;
    if (a->a_runp != nullptr) {
        int run = 0;
        while (mapped && run < CLUSTER - 1 && bn + run + 1 < lay.allocated &&
               bn + run + 1 != lay.hole && bn + run + 1 != lay.jump) {
            ++run;
        }
        *a->a_runp = run;
    }
    if (a->a_runb != nullptr) {
        *a->a_runb = 0;
    }
    return 0;
}

int ct_strategy(vop_strategy_args *a)
{
    buf *bp = a->a_bp;
    if (bp->b_blkno == bp->b_lblkno) {
        VOP_BMAP(a->a_vp, bp->b_lblkno, nullptr, &bp->b_blkno, nullptr, nullptr);
    }
    int count = bp->b_bcount / BSIZE;
    transfers.push_back(
        {bp->b_iocmd, bp->b_lblkno, count, bp->b_blkno, (bp->b_flags & B_CLUSTER) != 0});
    if (bp->b_iocmd == BIO_READ) {
        auto *data = static_cast<uint8_t *>(kva_ptr(bp->b_data));
        for (int i = 0; i < count; i++) {
            std::memset(data + i * BSIZE, pattern(bp->b_lblkno + i), BSIZE);
        }
    }
    bp->b_resid = 0;
    bufdone(bp);
    return 0;
}

// Reallocation lays the run out contiguously after its first block.
int ct_reallocblks(vop_reallocblks_args *a)
{
    if (lay.realloc_error != 0) {
        return lay.realloc_error;
    }
    auto *list = static_cast<cluster_save *>(a->a_buflist);
    for (int i = 1; i < list->bs_nchildren; i++) {
        list->bs_children[i]->b_blkno = list->bs_children[0]->b_blkno + i * DB_PER_BLOCK;
    }
    return 0;
}

constexpr vnodeops make_ct_vnodeops()
{
    vnodeops v = vnodetest::make_tfs_vnodeops();
    v.vop_bmap = ct_bmap;
    v.vop_strategy = ct_strategy;
    v.vop_reallocblks = ct_reallocblks;
    return v;
}
constinit const vnodeops ct_vnodeops = make_ct_vnodeops();

// Runs body on a one-CPU machine with the buffer cache and the physical buffers set up.
void run(const std::function<void()> &body)
{
    vnodetest::run(1, [&] {
        malloc_init(M_SEGMENT);
        if (!mtx_initialized(&sync_mtx)) {
            mtx_init(&sync_mtx, "Syncer mtx", nullptr, MTX_DEF);
        }
        static kva_md_info kmi;
        vm_ksubmap_init(&kmi);
        bufinit();
        vm_pager_bufferinit();
        body();
    });
}

// A new regular file of the test file system, on a mount of its own; the transfers are
// forgotten. With pages, the file has a VM object and its buffers are page buffers.
vnode *new_file(bool pages = false)
{
    lay = layout{};
    transfers.clear();
    mount *mp = vnodetest::make_mount(0);
    mp->stat.f_iosize = BSIZE;
    mp->iosize_max = CLUSTER * BSIZE;
    vnode *vp = vnodetest::make_vnode(mp, VREG);
    vp->v_op = &ct_vnodeops;
    vp->v_bufobj.bo_bsize = BSIZE;
    if (pages) {
        vnode_create_vobject_off(vp, 64 * BSIZE, curthread);
        EXPECT_NE(v_object(vp), nullptr);
    }
    return vp;
}

// The blocks the transfers of one kind covered.
std::set<int64_t> covered(uint8_t cmd)
{
    std::set<int64_t> out;
    for (const transfer &t : transfers) {
        if (t.cmd == cmd) {
            for (int i = 0; i < t.count; i++) {
                out.insert(t.first + i);
            }
        }
    }
    return out;
}

std::set<int64_t> range(int64_t from, int64_t to)
{
    std::set<int64_t> out;
    for (int64_t b = from; b < to; b++) {
        out.insert(b);
    }
    return out;
}

// A file system's write of one block: get it, fill it, map it, hand it to clustering.
void write_block(vnode *vp, int64_t lbn, int64_t filesize, int seqcount, ucred *cred = nullptr)
{
    buf *bp = getblk(vp, lbn, BSIZE, 0, 0, 0);
    ASSERT_NE(bp, nullptr);
    std::memset(kva_ptr(bp->b_data), pattern(lbn), BSIZE);
    VOP_BMAP(vp, lbn, nullptr, &bp->b_blkno, nullptr, nullptr);
    bp->b_flags |= B_CLUSTEROK;
    if (cred != nullptr && bp->b_wcred == nullptr) {
        bp->b_wcred = crhold(cred);
    }
    cluster_write(vp, bp, filesize, seqcount);
}

// Reads block lbn into the cache and releases it.
void cache_block(vnode *vp, int64_t lbn)
{
    buf *bp = nullptr;
    ASSERT_EQ(bread(vp, lbn, BSIZE, nullptr, &bp), 0);
    brelse(bp);
}

int dirty_count(vnode *vp)
{
    VI_LOCK(vp);
    int n = vp->v_bufobj.bo_dirty.bv_cnt;
    VI_UNLOCK(vp);
    return n;
}

TEST(Cluster, SequentialWritesLeaveAsWriteBehindSays)
{
    struct checkpoint {
        int64_t after_block;
        std::set<int64_t> written;
    };
    struct wb_case {
        const char *what;
        int write_behind;
        int seqcount;
        bool appending; // the file grows with each block, rather than being rewritten
        std::vector<checkpoint> checks;
        int64_t jump = -1;
        int realloc_error = ENOSPC;
    };
    const std::set<int64_t> none;
    const wb_case cases[] = {
        {"each filled cluster leaves",
         1,
         8,
         false,
         {{2, none}, {3, range(0, 4)}, {6, range(0, 4)}, {7, range(0, 8)}, {11, range(0, 12)}}},
        {"appending", 1, 8, true, {{2, none}, {3, range(0, 4)}, {11, range(0, 12)}}},
        {"backed off: the cluster before the filled one",
         2,
         8,
         false,
         {{3, none}, {7, range(0, 4)}, {10, range(0, 4)}, {11, range(0, 8)}}},
        {"disabled", 0, 8, false, {{3, none}, {7, none}, {11, none}}},
        {"not sequential enough", 1, 1, false, {{3, none}, {11, none}}},
        {"appending over a break in the layout, reallocation refused",
         1,
         8,
         true,
         {{1, none}, {2, range(0, 2)}},
         2,
         ENOSPC},
        {"appending over a break in the layout, reallocated",
         1,
         8,
         true,
         {{1, none}, {2, none}},
         2,
         0},
    };
    run([&] {
        for (const wb_case &c : cases) {
            SCOPED_TRACE(c.what);
            {
                vnode *vp = new_file();
                ASSERT_EQ(vnodetest::sysctl_write("vfs.write_behind", c.write_behind), 0);
                lay.jump = c.jump;
                lay.realloc_error = c.realloc_error;
                size_t next = 0;
                for (int64_t lbn = 0; lbn < 12; lbn++) {
                    int64_t filesize = c.appending ? (lbn + 1) * BSIZE : 12 * BSIZE;
                    write_block(vp, lbn, filesize, c.seqcount);
                    if (next < c.checks.size() && c.checks[next].after_block == lbn) {
                        EXPECT_EQ(covered(BIO_WRITE), c.checks[next].written)
                            << "after block " << lbn;
                        ++next;
                    }
                }
                EXPECT_EQ(next, c.checks.size());
                // What did not leave stays as delayed writes.
                EXPECT_EQ(dirty_count(vp), 12 - static_cast<int>(covered(BIO_WRITE).size()));
                EXPECT_TRUE(covered(BIO_READ).empty());
                write_behind = 1;
            }
        }
    });
}

TEST(Cluster, ReadsStartNoIoForCachedBlocksAndStopAtHoles)
{
    struct read_case {
        const char *what;
        int64_t file_blocks;
        std::vector<int64_t> cached; // read into the cache first
        bool mark;                   // the wanted block carries a read-ahead mark
        int64_t hole;
        int64_t lbn;
        int seqcount;
        long totread;
        std::set<int64_t> read;
    };
    const read_case cases[] = {
        {"cached, no mark: no read-ahead", 16, {0, 1}, false, -1, 0, 8, BSIZE, {}},
        {"cached with a mark, no sequential count", 16, {0}, true, -1, 0, 0, BSIZE, {}},
        {"cached with a mark: read-ahead from the first absent block",
         16,
         {0, 1},
         true,
         -1,
         0,
         4,
         BSIZE,
         {2, 3}},
        {"cached with a mark, all following cached", 16, {0, 1, 2, 3}, true, -1, 0, 4, BSIZE, {}},
        {"uncached: a cached block in the run is not read again",
         16,
         {2},
         false,
         -1,
         0,
         4,
         4 * BSIZE,
         {0, 1, 3}},
        {"read-ahead ends at the end of the file", 3, {}, false, -1, 1, 8, BSIZE, {1, 2}},
        {"read-ahead ends at an unallocated block", 16, {}, false, 2, 0, 8, 2 * BSIZE, {0, 1}},
        {"not sequential: the wanted block alone", 16, {}, false, -1, 5, 0, BSIZE, {5}},
    };
    run([&] {
        for (const read_case &c : cases) {
            SCOPED_TRACE(c.what);
            {
                vnode *vp = new_file();
                lay.hole = c.hole;
                for (int64_t b : c.cached) {
                    cache_block(vp, b);
                }
                if (c.mark) {
                    buf *bp = getblk(vp, c.lbn, BSIZE, 0, 0, 0);
                    bp->b_flags |= B_RAM;
                    bqrelse(bp);
                }
                transfers.clear();
                buf *bp = nullptr;
                ASSERT_EQ(cluster_read(vp, c.file_blocks * BSIZE, c.lbn, BSIZE, nullptr, c.totread,
                                       c.seqcount, &bp),
                          0);
                ASSERT_NE(bp, nullptr);
                EXPECT_EQ(bp->b_lblkno, c.lbn);
                EXPECT_EQ(static_cast<uint8_t *>(kva_ptr(bp->b_data))[BSIZE - 1], pattern(c.lbn));
                brelse(bp);
                EXPECT_EQ(covered(BIO_READ), c.read);
                EXPECT_TRUE(covered(BIO_WRITE).empty());
                // Each block is read once at most.
                size_t blocks = 0;
                for (const transfer &t : transfers) {
                    blocks += static_cast<size_t>(t.count);
                }
                EXPECT_EQ(blocks, c.read.size());
            }
        }
    });
}

TEST(Cluster, PageBuffersLeaveOneTransferPerClusterAndSplitAtAnotherCredential)
{
    struct wbuild_case {
        const char *what;
        int64_t other_cred_block; // this block's write credential differs, when not -1
        std::vector<std::pair<int64_t, int>> writes; // (first block, blocks) of each transfer
    };
    const wbuild_case cases[] = {
        {"one credential", -1, {{0, 4}, {4, 4}, {8, 4}}},
        {"the second block differs", 1, {{0, 1}, {1, 1}, {2, 2}, {4, 4}, {8, 4}}},
        {"the last block differs", 7, {{0, 4}, {4, 3}, {7, 1}, {8, 4}}},
    };
    run([&] {
        for (const wbuild_case &c : cases) {
            SCOPED_TRACE(c.what);
            {
                vnode *vp = new_file(true);
                write_behind = 1;
                ucred *cred = crget();
                ucred *other = crget();
                for (int64_t lbn = 0; lbn < 12; lbn++) {
                    write_block(vp, lbn, 12 * BSIZE, 8, lbn == c.other_cred_block ? other : cred);
                }
                std::vector<std::pair<int64_t, int>> writes;
                for (const transfer &t : transfers) {
                    EXPECT_EQ(t.cmd, BIO_WRITE);
                    EXPECT_EQ(t.blkno, DISK_BASE + t.first * DB_PER_BLOCK);
                    writes.emplace_back(t.first, t.count);
                }
                EXPECT_EQ(writes, c.writes);
                EXPECT_EQ(dirty_count(vp), 0);
                crfree(cred);
                crfree(other);
            }
        }
    });
}

TEST(Cluster, PageBufferReadClusterStopsAtTheFirstCachedOrValidBlock)
{
    struct rbuild_case {
        const char *what;
        int64_t cached;      // a block already cached, or -1
        int64_t valid_block; // a block whose page holds valid data already, or -1
        int run;
        std::vector<std::pair<int64_t, int>> reads;
    };
    const rbuild_case cases[] = {
        {"the whole run", -1, -1, 4, {{0, 4}}},
        {"a cached third block", 2, -1, 4, {{0, 2}}},
        {"a valid second block: the first alone", -1, 1, 4, {{0, 1}}},
        {"a run of one", -1, -1, 1, {{0, 1}}},
    };
    run([&] {
        for (const rbuild_case &c : cases) {
            SCOPED_TRACE(c.what);
            {
                vnode *vp = new_file(true);
                // A cached block is read into the cache first; a valid block's page holds valid
                // data that no buffer holds.
                if (c.cached != -1) {
                    cache_block(vp, c.cached);
                }
                if (c.valid_block != -1) {
                    vm_object *obj = v_object(vp);
                    VM_OBJECT_LOCK(obj);
                    vm_page *m = vm_page_alloc(obj, static_cast<uint64_t>(c.valid_block), VM_ALLOC_NOBUSY);
                    ASSERT_NE(m, nullptr);
                    std::memset(phys_ptr(m->pa), pattern(c.valid_block), PAGE_SIZE);
                    m->valid_bits = VM_PAGE_BITS_ALL;
                    VM_OBJECT_UNLOCK(obj);
                }
                transfers.clear();
                buf *first = getblk(vp, 0, BSIZE, 0, 0, 0);
                buf *bp = cluster_rbuild(vp, 16 * BSIZE, 0, DISK_BASE, BSIZE, c.run, first);
                bool cluster = (bp->b_flags & B_CLUSTER) != 0;
                if (!cluster) {
                    // A single buffer's pages are busied by whoever starts it.
                    EXPECT_EQ(bp, first);
                    vfs_busy_pages(bp, 0);
                } else {
                    BUF_KERNPROC(bp);
                }
                bp->b_iooffset = static_cast<uint64_t>(bp->b_blkno) * DEV_BSIZE;
                bp->b_bufobj->bo_ops->bop_strategy(bp->b_bufobj, bp);
                EXPECT_EQ(bufwait(first), 0);
                std::vector<std::pair<int64_t, int>> reads;
                for (const transfer &t : transfers) {
                    EXPECT_EQ(t.cmd, BIO_READ);
                    reads.emplace_back(t.first, t.count);
                }
                EXPECT_EQ(reads, c.reads);
                // The members' pages received their own blocks' bytes through the cluster's window.
                for (int64_t lbn = 0; lbn < c.reads[0].second; lbn++) {
                    buf *mbp = lbn == 0 ? first : getblk(vp, lbn, BSIZE, 0, 0, 0);
                    EXPECT_EQ(static_cast<uint8_t *>(kva_ptr(mbp->b_data))[7], pattern(lbn));
                    if (mbp != first) {
                        bqrelse(mbp);
                    }
                }
                brelse(first);
            }
        }
    });
}

} // namespace

namespace {

TEST(Cluster, AsynchronousWriteTakesItsContiguousDelayedNeighbours)
{
    struct awrite_case {
        const char *what;
        std::vector<int64_t> dirty; // delayed writes before the call
        bool pages;                 // they are page buffers
        int64_t lbn;                // the buffer written
        std::vector<std::pair<int64_t, int>> writes;
        int bytes;
    };
    const awrite_case cases[] = {
        {"page buffers on both sides",
         {0, 1, 2, 3, 4, 5, 6, 7},
         true,
         5,
         {{0, 4}, {4, 4}},
         8 * BSIZE},
        {"the run ends at a gap", {1, 2, 4, 5}, true, 2, {{1, 2}}, 2 * BSIZE},
        {"plain buffers leave one by one",
         {0, 1, 2},
         false,
         1,
         {{0, 1}, {1, 1}, {2, 1}},
         3 * BSIZE},
        {"no neighbour", {5}, true, 5, {{5, 1}}, BSIZE},
    };
    run([&] {
        for (const awrite_case &c : cases) {
            SCOPED_TRACE(c.what);
            vnode *vp = new_file(c.pages);
            write_behind = 0;
            for (int64_t lbn : c.dirty) {
                write_block(vp, lbn, 16 * BSIZE, 8);
            }
            ASSERT_TRUE(transfers.empty());
            // Locked as the buffer daemon and fsync lock it: on its queue still.
            VI_LOCK(vp);
            buf *bp = gbincore(&vp->v_bufobj, c.lbn);
            ASSERT_NE(bp, nullptr);
            ASSERT_EQ(BUF_LOCK(bp, LK_EXCLUSIVE | LK_NOWAIT | LK_INTERLOCK, vp->v_bufobj.bo_mtx),
                      0);
            ASSERT_NE(bp->b_flags & B_DELWRI, 0u);
            EXPECT_EQ(vfs_bio_awrite(bp), c.bytes);
            std::vector<std::pair<int64_t, int>> writes;
            for (const transfer &t : transfers) {
                EXPECT_EQ(t.cmd, BIO_WRITE);
                writes.emplace_back(t.first, t.count);
            }
            EXPECT_EQ(writes, c.writes);
            EXPECT_EQ(dirty_count(vp), static_cast<int>(c.dirty.size()) - c.bytes / BSIZE);
            write_behind = 1;
        }
    });
}

} // namespace
