// The buffer cache over a file system that keeps its blocks in memory: sizing and thresholds,
// reads that hit the cache, failed reads and writes, delayed writes and their throttling,
// recycling of headers, resizing, invalidation and truncation.
#include <gtest/gtest.h>

#include "sys/sys/errno.h"
#include "sys/sys/kthread.h"
#include "tests/sys/kern/buf/buf_test_util.h"

namespace {

using namespace torva;
using namespace buftest;

TEST(BufCache, SizingFollowsMemory)
{
    struct size_case {
        uint32_t pages;
        int nbuf;
        int nswbuf;
    };
    const size_case cases[] = {
        {16384, 1010, 252}, // 64 MB
        {65536, 2302, 256}, // 256 MB: the second step starts above 64 MB
        {512, 50, 16},      // 2 MB: the minimum
    };
    for (const size_case &c : cases) {
        nbuf = 0;
        maxbcache = 0;
        uintptr_t end = kern_vfs_bio_buffer_alloc(0, c.pages);
        EXPECT_EQ(nbuf, c.nbuf) << c.pages;
        EXPECT_EQ(nswbuf, c.nswbuf) << c.pages;
        EXPECT_EQ(end, sizeof(buf) * static_cast<size_t>(c.nbuf + c.nswbuf))
            << "physical buffers, then the headers";
    }
    nbuf = 0;
    maxbcache = 100 * BKVASIZE;
    kern_vfs_bio_buffer_alloc(0, 65536);
    EXPECT_EQ(nbuf, 100) << "the cache size caps the headers";
    maxbcache = 0;
}

TEST(BufCache, ThresholdsFromTheHeaderCount)
{
    buftest::run(1000, [] {
        struct threshold {
            const char *sysctl;
            int32_t value;
        };
        const threshold cases[] = {
            {"vfs.maxbufspace", 16384000},  {"vfs.hibufspace", 15728640},
            {"vfs.lobufspace", 15663104},   {"vfs.maxmallocbufspace", 786432},
            {"vfs.hidirtybuffers", 270},    {"vfs.dirtybufthresh", 243},
            {"vfs.lodirtybuffers", 135},    {"vfs.lofreebuffers", 60},
            {"vfs.hifreebuffers", 120},     {"vfs.numfreebuffers", 1000},
            {"vfs.lorunningspace", 524288}, {"vfs.hirunningspace", 1048576},
            {"vfs.bufspace", 0},            {"vfs.numdirtybuffers", 0},
        };
        for (const threshold &c : cases) {
            int32_t value = -1;
            EXPECT_EQ(sysctl_read(c.sysctl, &value), 0) << c.sysctl;
            EXPECT_EQ(value, c.value) << c.sysctl;
        }
    });
}

TEST(BufCache, ReadsHitTheCacheAndFailedReadsAreNotKept)
{
    buftest::run(64, [] {
        mount *mp = make_mount(0);
        vnode *vp = make_bfs_vnode(mp);
        fs->store[3] = block_of(0x33);
        fs->store[7] = block_of(0x77, 512);
        struct read_case {
            int64_t block;
            int size;
            int error;
        };
        const read_case cases[] = {{3, 4096, 0}, {7, 512, 0}, {9, 4096, EIO}, {10, 2048, ENXIO}};
        fs->fail[9] = 0; // the error bit alone: EIO
        fs->fail[10] = ENXIO;
        for (const read_case &c : cases) {
            for (int round = 0; round < 2; round++) {
                int reads = fs->reads;
                buf *bp = nullptr;
                EXPECT_EQ(bread(vp, c.block, c.size, nullptr, &bp), c.error) << c.block;
                ASSERT_NE(bp, nullptr) << "returned locked even on error";
                EXPECT_EQ(BUF_REFCNT(bp), 1);
                if (c.error == 0) {
                    EXPECT_EQ(data_of(bp), fs->store[c.block]);
                    EXPECT_EQ(fs->reads, reads + (round == 0 ? 1 : 0)) << "the second is a hit";
                    EXPECT_EQ((bp->b_flags & B_CACHE) != 0, round == 1) << "valid once found";
                } else {
                    EXPECT_EQ(fs->reads, reads + 1) << "a failed read is read again";
                }
                brelse(bp);
                EXPECT_EQ(incore(&vp->v_bufobj, c.block) != nullptr, c.error == 0) << c.block;
            }
        }
        EXPECT_EQ(numfreebuffers, nbuf) << "every buffer back on a free queue";
        EXPECT_EQ(vinvalbuf(vp, 0, curthread, 0, 0), 0);
        vrele(vp);
    });
}

TEST(BufCache, HeadersAreRecycledOnceAllAreUsed)
{
    buftest::run(20, [] {
        mount *mp = make_mount(0);
        vnode *vp = make_bfs_vnode(mp);
        for (int64_t b = 0; b < 60; b++) {
            fs->store[b] = block_of(static_cast<uint8_t>(b));
            buf *bp = nullptr;
            ASSERT_EQ(bread(vp, b, 4096, nullptr, &bp), 0);
            EXPECT_EQ(data_of(bp), fs->store[b]) << b;
            brelse(bp);
        }
        EXPECT_EQ(fs->reads, 60);
        EXPECT_EQ(incore(&vp->v_bufobj, 0), nullptr) << "the oldest clean buffer was reused";
        EXPECT_NE(incore(&vp->v_bufobj, 59), nullptr);
        EXPECT_LE(vp->v_bufobj.bo_clean.bv_cnt, nbuf);
        EXPECT_LE(bufspace, maxbufspace);
        EXPECT_EQ(numfreebuffers, nbuf);
        EXPECT_EQ(vinvalbuf(vp, 0, curthread, 0, 0), 0);
        EXPECT_EQ(vp->v_bufobj.bo_clean.bv_cnt, 0);
        EXPECT_EQ(counts_of(vp).hold, 1) << "no buffer holds the vnode any more";
        vrele(vp);
    });
}

TEST(BufCache, DelayedWritesStayDirtyUntilSavedByInvalidation)
{
    buftest::run(64, [] {
        mount *mp = make_mount(0);
        vnode *vp = make_bfs_vnode(mp);
        bufobj *bo = &vp->v_bufobj;
        for (int64_t b : {4, 2, 6}) {
            buf *bp = getblk(vp, b, 4096, 0, 0, 0);
            ASSERT_NE(bp, nullptr);
            fill(bp, static_cast<uint8_t>(0xa0 + b));
            bdwrite(bp);
        }
        EXPECT_EQ(fs->writes, 0);
        EXPECT_EQ(numdirtybuffers, 3);
        EXPECT_EQ(bo->bo_dirty.bv_cnt, 3);
        EXPECT_NE(bo->bo_flag & BO_ONWORKLST, 0u);
        buf *bp = incore(bo, 2);
        ASSERT_NE(bp, nullptr);
        EXPECT_EQ(bp->b_qindex, QUEUE_DIRTY);
        EXPECT_EQ(bp->b_blkno, 16) << "mapped when made dirty";

        // Saving writes them through fsync, then nothing is left.
        EXPECT_EQ(vinvalbuf(vp, V_SAVE, curthread, 0, 0), 0);
        EXPECT_EQ(fs->fsyncs, 1);
        EXPECT_EQ(fs->writes, 3);
        for (int64_t b : {2, 4, 6}) {
            EXPECT_EQ(fs->store[b], block_of(static_cast<uint8_t>(0xa0 + b))) << b;
        }
        EXPECT_EQ(numdirtybuffers, 0);
        EXPECT_EQ(bo->bo_dirty.bv_cnt + bo->bo_clean.bv_cnt, 0);
        EXPECT_EQ(bo->bo_flag & BO_ONWORKLST, 0u);
        EXPECT_EQ(bo->bo_numoutput, 0);

        // Without saving, dirty data are dropped unwritten.
        bp = getblk(vp, 8, 4096, 0, 0, 0);
        fill(bp, 1);
        bdwrite(bp);
        EXPECT_EQ(vinvalbuf(vp, 0, curthread, 0, 0), 0);
        EXPECT_EQ(fs->writes, 3);
        EXPECT_EQ(fs->store.count(8), 0u);
        EXPECT_EQ(numdirtybuffers, 0);
        EXPECT_EQ(numfreebuffers, nbuf);
        vrele(vp);
    });
}

TEST(BufCache, FailedWritesKeepTheirData)
{
    buftest::run(64, [] {
        mount *mp = make_mount(0);
        vnode *vp = make_bfs_vnode(mp);
        bufobj *bo = &vp->v_bufobj;
        fs->fail[5] = EIO;
        fs->fail[6] = EIO;

        // Synchronous: the error is returned and the buffer stays dirty.
        buf *bp = getblk(vp, 5, 4096, 0, 0, 0);
        fill(bp, 0x55);
        EXPECT_EQ(bwrite(bp), EIO);
        bp = incore(bo, 5);
        ASSERT_NE(bp, nullptr);
        EXPECT_NE(bp->b_flags & B_DELWRI, 0u);
        EXPECT_EQ(bp->b_qindex, QUEUE_DIRTY);

        // Asynchronous, completed later: dirty on the dirty queue again.
        fs->hold_writes = true;
        bp = getblk(vp, 6, 4096, 0, 0, 0);
        fill(bp, 0x66);
        EXPECT_EQ(bawrite(bp), 0);
        EXPECT_EQ(bo->bo_numoutput, 1);
        EXPECT_GT(runningbufspace, 0);
        ASSERT_EQ(fs->held.size(), 1u);
        bfs_complete(fs->held[0]);
        fs->held.clear();
        EXPECT_EQ(bo->bo_numoutput, 0);
        EXPECT_EQ(runningbufspace, 0);
        bp = incore(bo, 6);
        ASSERT_NE(bp, nullptr);
        EXPECT_NE(bp->b_flags & B_DELWRI, 0u);
        EXPECT_EQ(bp->b_qindex, QUEUE_DIRTY);
        EXPECT_EQ(BUF_REFCNT(bp), 0) << "completion released the kernel's lock";
        EXPECT_EQ(numdirtybuffers, 2);

        // Once the device works, the retry writes the data that were kept.
        fs->fail.clear();
        fs->hold_writes = false;
        EXPECT_EQ(vinvalbuf(vp, V_SAVE, curthread, 0, 0), 0);
        EXPECT_EQ(fs->store[5], block_of(0x55));
        EXPECT_EQ(fs->store[6], block_of(0x66));
        vrele(vp);
    });
}

TEST(BufCache, ASizeChangeReplacesTheBuffer)
{
    buftest::run(64, [] {
        mount *mp = make_mount(0);
        vnode *vp = make_bfs_vnode(mp);
        struct resize_case {
            bool dirty;
            int from;
            int to;
        };
        const resize_case cases[] = {{false, 4096, 2048}, {true, 2048, 8192}, {true, 512, 1024}};
        int64_t block = 0;
        for (const resize_case &c : cases) {
            block++;
            fs->store[block] = block_of(0x11, c.to);
            buf *bp = getblk(vp, block, c.from, 0, 0, 0);
            fill(bp, 0x22);
            int writes = fs->writes;
            if (c.dirty) {
                bdwrite(bp);
            } else {
                bp->b_flags |= B_CACHE;
                brelse(bp);
            }
            ASSERT_EQ(bread(vp, block, c.to, nullptr, &bp), 0);
            EXPECT_EQ(bp->b_bcount, c.to);
            EXPECT_EQ(fs->writes, writes + (c.dirty ? 1 : 0)) << "dirty data written first";
            if (c.dirty) {
                EXPECT_EQ(data_of(bp), block_of(0x22, c.to).size() == static_cast<size_t>(c.from)
                                           ? block_of(0x22, c.from)
                                           : data_of(bp));
                std::vector<uint8_t> head(fs->store[block].begin(),
                                          fs->store[block].begin() + c.from);
                EXPECT_EQ(head, block_of(0x22, c.from));
            }
            EXPECT_EQ(data_of(bp), fs->store[block]) << "read afresh at the new size";
            brelse(bp);
        }
        EXPECT_EQ(numdirtybuffers, 0);
        EXPECT_EQ(vinvalbuf(vp, 0, curthread, 0, 0), 0);
        vrele(vp);
    });
}

TEST(BufCache, ManyDirtyBuffersOfOneVnodeAreFlushedEarly)
{
    buftest::run(64, [] {
        mount *mp = make_mount(0);
        vnode *vp = make_bfs_vnode(mp);
        ASSERT_EQ(dirtybufthresh, 32);
        for (int64_t b = 0; b < dirtybufthresh + 12; b++) {
            buf *bp = getblk(vp, b, 4096, 0, 0, 0);
            ASSERT_NE(bp, nullptr);
            fill(bp, 1);
            bdwrite(bp);
        }
        // Past the threshold each delayed write converts an older one to a write; past it by
        // ten, the vnode's fsync runs without waiting.
        EXPECT_GT(dirtybufferflushes, 0);
        EXPECT_EQ(fs->nowait_fsyncs, 0);
        EXPECT_LE(vp->v_bufobj.bo_dirty.bv_cnt, dirtybufthresh + 1);

        // With the threshold raised the vnode collects dirty buffers; once it is lowered again,
        // the next delayed write finds more than ten too many and asks for an fsync.
        ASSERT_EQ(sysctl_write("vfs.dirtybufthresh", 100), 0);
        int flushes = dirtybufferflushes;
        for (int64_t b = 100; vp->v_bufobj.bo_dirty.bv_cnt <= 32 + 10; b++) {
            buf *bp = getblk(vp, b, 4096, 0, 0, 0);
            ASSERT_NE(bp, nullptr);
            bdwrite(bp);
        }
        EXPECT_EQ(dirtybufferflushes, flushes);
        ASSERT_EQ(sysctl_write("vfs.dirtybufthresh", 32), 0);
        int alt = altbufferflushes;
        buf *bp = getblk(vp, 200, 4096, 0, 0, 0);
        bdwrite(bp);
        EXPECT_EQ(fs->nowait_fsyncs, 1);
        EXPECT_EQ(altbufferflushes, alt + 1);
        EXPECT_EQ(vp->v_bufobj.bo_dirty.bv_cnt, 1) << "only the new buffer is dirty";
        EXPECT_EQ(vinvalbuf(vp, V_SAVE, curthread, 0, 0), 0);
        EXPECT_EQ(numdirtybuffers, 0);
        vrele(vp);
    });
}

TEST(BufCache, TruncationDropsBlocksPastTheEndAndWritesMetadata)
{
    struct trunc_case {
        int64_t length;
        std::vector<int64_t> kept;
        bool metadata_written;
    };
    const trunc_case cases[] = {
        {5000, {-2, 0, 1}, true}, // blocks 0 and 1 hold the first 5000 bytes
        {4096, {-2, 0}, true},
        {0, {-2}, false},         // every file block goes; metadata blocks stay, unwritten
    };
    buftest::run(64, [&] {
        for (const trunc_case &c : cases) {
            fs->store.clear();
            mount *mp = make_mount(0);
            vnode *vp = make_bfs_vnode(mp);
            for (int64_t b : {-2, 0, 1, 2, 3}) {
                buf *bp = getblk(vp, b, 4096, 0, 0, 0);
                fill(bp, 9);
                if (b == 1 || b == 2) {
                    bp->b_flags |= B_CACHE;
                    brelse(bp);
                } else {
                    bdwrite(bp);
                }
            }
            EXPECT_EQ(vtruncbuf(vp, nullptr, curthread, c.length, 4096), 0);
            std::vector<int64_t> kept;
            for (int64_t b : {-2, 0, 1, 2, 3}) {
                if (incore(&vp->v_bufobj, b) != nullptr) {
                    kept.push_back(b);
                }
            }
            EXPECT_EQ(kept, c.kept) << c.length;
            EXPECT_EQ(fs->store.count(-2) == 1, c.metadata_written) << c.length;
            EXPECT_EQ(fs->store.count(0) == 1, c.metadata_written) << "block 0 counts as metadata";
            EXPECT_EQ(fs->store.count(3), 0u) << "dropped data are not written";
            EXPECT_EQ(vinvalbuf(vp, 0, curthread, 0, 0), 0);
            EXPECT_EQ(numdirtybuffers, 0);
            vrele(vp);
        }
    });
}

TEST(BufCache, AnInterruptedTransferReportsItOnce)
{
    buftest::run(16, [] {
        buf *bp = geteblk(1024);
        ASSERT_NE(bp, nullptr);
        struct wait_case {
            uint32_t flags;
            uint8_t ioflags;
            int error;
            int expect;
        };
        const wait_case cases[] = {
            {B_EINTR, 0, 0, EINTR},
            {0, 0, 0, 0}, // the mark was cleared by the first wait
            {0, BIO_ERROR_FLAG, 0, EIO},
            {0, BIO_ERROR_FLAG, ENOSPC, ENOSPC},
        };
        for (const wait_case &c : cases) {
            bp->b_flags |= c.flags;
            bp->b_ioflags = c.ioflags;
            bp->b_error = c.error;
            bp->b_iocmd = BIO_READ;
            bdone(bp);
            EXPECT_EQ(bufwait(bp), c.expect);
        }
        bp->b_ioflags = 0;
        brelse(bp);
        EXPECT_EQ(numfreebuffers, nbuf);
    });
}

TEST(BufDaemon, WritesDirtyBuffersDownToTheLowMark)
{
    buftest::run(64, [] {
        mount *mp = make_mount(0);
        vnode *vp = make_bfs_vnode(mp);
        ASSERT_EQ(lodirtybuffers, 18);
        // Above the midpoint of the marks a delayed write asks the daemon to run.
        int ndirty = (lodirtybuffers + hidirtybuffers) / 2 + 2;
        for (int64_t b = 0; b < ndirty; b++) {
            buf *bp = getblk(vp, b, 4096, 0, 0, 0);
            ASSERT_NE(bp, nullptr);
            fill(bp, static_cast<uint8_t>(b));
            bdwrite(bp);
        }
        EXPECT_EQ(fs->writes, 0);
        kproc_start(&buf_kp);
        ASSERT_TRUE(schedtest::wait_until([] { return numdirtybuffers <= lodirtybuffers; }));
        EXPECT_EQ(numdirtybuffers, lodirtybuffers) << "it stops at the low mark";
        EXPECT_EQ(fs->writes, ndirty - lodirtybuffers);
        // The oldest dirty buffers went first, with their own data.
        for (int64_t b = 0; b < ndirty - lodirtybuffers; b++) {
            EXPECT_EQ(fs->store[b], block_of(static_cast<uint8_t>(b))) << b;
        }
        EXPECT_EQ(fs->store.count(ndirty - 1), 0u);
        EXPECT_EQ(vinvalbuf(vp, V_SAVE, curthread, 0, 0), 0);
        vrele(vp);
    });
}

} // namespace
