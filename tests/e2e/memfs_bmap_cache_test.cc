// Block-mapped memfs files through the buffer cache, checked against the disk's host file: for
// each block size, with and without clustering, a file shaped by writes (partial and whole blocks,
// holes, overwrites in the middle, synchronous writes) and truncations reads back through
// VOP_READ as written, and after the mount's sync, or after unmounting, the disk blocks that
// VOP_BMAP names hold exactly the file's bytes (zeros past its end) while holes map to none;
// with the cache dropped the file reads back from the disk. A write the disk refuses stays dirty
// and reaches the disk once the disk takes it again. The mount's syncer vnode syncs it, and the
// syncer writes a file left alone. A file removed before its delayed data were written never
// writes them, while one with a name left keeps them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sys/dev/vdisk/vdisk.h"
#include "sys/geom/geom.h"
#include "sys/kern/subr_param.h"
#include "sys/kern/vfs_mountroot.h"
#include "sys/sys/buf.h"
#include "sys/sys/errno.h"
#include "sys/sys/mount.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/uio.h"
#include "sys/sys/vnode.h"
#include "tests/e2e/disk_util.h"
#include "tests/e2e/kernel_files.h"
#include "tests/e2e/memfs_disk_util.h"
#include "tests/sys/user_harness.h"

namespace {

using namespace torva;
using disktest::medium;
using kfiles::kuio;
using memfsdisk::create;
using memfsdisk::truncate_to;
using memfsdisk::mount_memfs;
using memfsdisk::mount_root_once;
using memfsdisk::with_root;

constexpr uint64_t MEDIA = 1 << 20;
// The sequential count of a long run of sequential reads and writes.
constexpr int SEQUENTIAL = 127 << IO_SEQSHIFT;

std::vector<uint8_t> bytes_of(size_t n, uint8_t seed)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 9) + 1);
    }
    return b;
}

std::vector<uint8_t> read_all(vnode *vp, size_t size, int ioflag)
{
    std::vector<uint8_t> out(size + 4096, 0xee);
    kuio k(out.data(), out.size(), 0, UIO_READ);
    EXPECT_EQ(VOP_READ(vp, &k.u, ioflag, curthread->td_ucred), 0);
    out.resize(out.size() - static_cast<size_t>(k.u.uio_resid));
    return out;
}

// One step shaping the file.
enum class how {
    write,      // VOP_WRITE, delayed or clustered as the cache chooses
    sequential, // VOP_WRITE with a long sequential count
    sync,       // vn_rdwr with IO_SYNC: on the disk when it returns
    cut,        // truncation (or growth) to off
};

struct step {
    how kind;
    int64_t off;
    int64_t len;
};

struct shape {
    const char *what;
    int32_t bsize;
    std::vector<step> steps;
};

// The file as the steps leave it: its bytes and which logical blocks hold a disk block.
struct model {
    int64_t bs;
    std::vector<uint8_t> bytes;
    std::vector<bool> allocated;

    void write(int64_t off, const std::vector<uint8_t> &data)
    {
        size_t end = static_cast<size_t>(off) + data.size();
        if (bytes.size() < end) {
            bytes.resize(end, 0);
        }
        std::memcpy(&bytes[static_cast<size_t>(off)], data.data(), data.size());
        size_t last = (end - 1) / static_cast<size_t>(bs);
        if (allocated.size() <= last) {
            allocated.resize(last + 1, false);
        }
        for (size_t b = static_cast<size_t>(off / bs); b <= last; b++) {
            allocated[b] = true;
        }
    }
    void cut(int64_t size)
    {
        bytes.resize(static_cast<size_t>(size), 0);
        size_t keep = static_cast<size_t>((size + bs - 1) / bs);
        if (allocated.size() > keep) {
            allocated.resize(keep);
        }
    }
    // The bytes block lbn must hold on the disk: the file's, zeros past its end.
    std::vector<uint8_t> block(size_t lbn) const
    {
        std::vector<uint8_t> out(static_cast<size_t>(bs), 0);
        for (size_t i = 0; i < out.size() && lbn * out.size() + i < bytes.size(); i++) {
            out[i] = bytes[lbn * out.size() + i];
        }
        return out;
    }
};

// Applies the steps to vp (locked), checking after each cut that the file reads back whole.
model shape_file(vnode *vp, const shape &s)
{
    model m{s.bsize, {}, {}};
    uint8_t seed = 1;
    for (const step &st : s.steps) {
        if (st.kind == how::cut) {
            EXPECT_EQ(truncate_to(vp, st.off), 0) << "cut to " << st.off;
            m.cut(st.off);
            EXPECT_EQ(read_all(vp, m.bytes.size(), 0), m.bytes) << "after the cut to " << st.off;
            continue;
        }
        std::vector<uint8_t> data = bytes_of(static_cast<size_t>(st.len), seed++);
        if (st.kind == how::sync) {
            int resid = -1;
            EXPECT_EQ(vn_rdwr(UIO_WRITE, vp, data.data(), static_cast<int>(data.size()), st.off,
                              UIO_SYSSPACE, IO_SYNC | IO_NODELOCKED, curthread->td_ucred, nullptr,
                              &resid, curthread),
                      0);
            EXPECT_EQ(resid, 0);
        } else {
            std::vector<uint8_t> copy = data;
            kuio k(copy.data(), copy.size(), st.off, UIO_WRITE);
            int ioflag = st.kind == how::sequential ? SEQUENTIAL : 0;
            EXPECT_EQ(VOP_WRITE(vp, &k.u, ioflag, curthread->td_ucred), 0);
            EXPECT_EQ(k.u.uio_resid, 0);
        }
        m.write(st.off, data);
    }
    return m;
}

// The disk block (in 512-byte units) of each logical block the model knows, and one beyond;
// checks that exactly the allocated ones are mapped, each to its own block inside the disk.
std::vector<int64_t> block_map(vnode *vp, const model &m)
{
    std::vector<int64_t> where;
    for (size_t lbn = 0; lbn <= m.allocated.size(); lbn++) {
        int64_t bn = 0;
        EXPECT_EQ(VOP_BMAP(vp, static_cast<int64_t>(lbn), nullptr, &bn, nullptr, nullptr), 0);
        bool want = lbn < m.allocated.size() && m.allocated[lbn];
        if (want) {
            EXPECT_GT(bn, 0) << "logical block " << lbn;
            EXPECT_LE(static_cast<uint64_t>(bn * 512 + m.bs), MEDIA) << "logical block " << lbn;
        } else {
            EXPECT_EQ(bn, -1) << "logical block " << lbn << " is a hole";
        }
        where.push_back(want ? bn : -1);
    }
    for (size_t i = 0; i < where.size(); i++) {
        for (size_t j = i + 1; j < where.size(); j++) {
            EXPECT_TRUE(where[i] == -1 || where[i] != where[j]) << i << " and " << j;
        }
    }
    return where;
}

void expect_on_disk(const medium &disk, const model &m, const std::vector<int64_t> &where)
{
    std::vector<uint8_t> image = disk.bytes();
    for (size_t lbn = 0; lbn < where.size(); lbn++) {
        if (where[lbn] <= 0 || static_cast<uint64_t>(where[lbn] * 512 + m.bs) > image.size()) {
            continue;
        }
        auto at = image.begin() + where[lbn] * 512;
        std::vector<uint8_t> got(at, at + m.bs);
        EXPECT_EQ(got, m.block(lbn)) << "logical block " << lbn << " on the disk";
    }
}

const shape shapes[] = {
    {"1 KB blocks",
     1024,
     {{how::write, 0, 100},
      {how::write, 3 * 1024 + 10, 1024},
      {how::write, 9 * 1024 + 1023, 2},
      {how::write, 3 * 1024 + 500, 40},
      {how::sync, 6 * 1024 + 1, 3000},
      {how::cut, 7 * 1024 + 5, 0},
      {how::write, 12 * 1024, 10},
      {how::cut, 13 * 1024, 0}}},
    {"4 KB blocks",
     4096,
     {{how::sequential, 0, 20 * 4096},
      {how::write, 4096 + 100, 50},
      {how::write, 5 * 4096, 4096},
      {how::cut, 7 * 4096 + 1, 0},
      {how::cut, 9 * 4096, 0},
      {how::sync, 8 * 4096 + 7, 4096},
      {how::write, 12 * 4096 + 4000, 200}}},
    {"16 KB blocks",
     16384,
     {{how::write, 2 * 16384 + 5, 16384 + 100},
      {how::write, 7 * 16384, 16384},
      {how::write, 2 * 16384 + 1000, 3000},
      {how::cut, 2 * 16384 + 7, 0},
      {how::sequential, 4 * 16384, 3 * 16384},
      {how::write, 0, 1}}},
};

enum class flush { sync, unmount };

struct way {
    const char *what;
    flush by;
    bool clustered;
};

TEST(MemfsBlockMapCache, SyncedOrUnmountedFilesHoldTheirBytesInTheBlocksTheMapNames)
{
    with_root();
    medium disk(MEDIA, disktest::pattern);
    const way ways[] = {
        {"sync, clustered", flush::sync, true},
        {"sync, not clustered", flush::sync, false},
        {"unmount, clustered", flush::unmount, true},
        {"unmount, not clustered", flush::unmount, false},
    };
    usertest::in_kernel([&] {
        mount_root_once();
        for (const way &w : ways) {
            for (const shape &s : shapes) {
                disktest::note_case(std::string(s.what) + ", " + w.what);
                int error = 0;
                mount *mp = mount_memfs({{"disk", "/dev/vd0"}, {"bsize", std::to_string(s.bsize)}},
                                        &error);
                ASSERT_NE(mp, nullptr) << error;
                if (!w.clustered) {
                    MNT_ILOCK(mp);
                    mp->flag |= MNTF_NOCLUSTERR | MNTF_NOCLUSTERW;
                    MNT_IUNLOCK(mp);
                }
                vnode *vp = create(mp, "f");
                ASSERT_NE(vp, nullptr);
                model m = shape_file(vp, s);
                EXPECT_EQ(read_all(vp, m.bytes.size(), SEQUENTIAL), m.bytes);
                std::vector<int64_t> where = block_map(vp, m);

                if (w.by == flush::sync) {
                    VOP_UNLOCK(vp, 0, curthread);
                    EXPECT_EQ(VFS_SYNC(mp, MNT_WAIT, curthread), 0);
                    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
                    EXPECT_EQ(vp->v_bufobj.bo_dirty.bv_cnt, 0);
                    expect_on_disk(disk, m, where);
                    // With every buffer gone the file reads back from the disk, sequentially
                    // and then block by block from the end.
                    EXPECT_EQ(vinvalbuf(vp, V_SAVE, curthread, 0, 0), 0);
                    EXPECT_EQ(vp->v_bufobj.bo_clean.bv_cnt, 0);
                    EXPECT_EQ(read_all(vp, m.bytes.size(), SEQUENTIAL), m.bytes);
                    EXPECT_EQ(vinvalbuf(vp, 0, curthread, 0, 0), 0);
                    for (int64_t off = static_cast<int64_t>(m.bytes.size()) - 1; off >= 0;
                         off -= m.bs) {
                        uint8_t got = 0xee;
                        kuio k(&got, 1, off, UIO_READ);
                        ASSERT_EQ(VOP_READ(vp, &k.u, 0, curthread->td_ucred), 0);
                        EXPECT_EQ(got, m.bytes[static_cast<size_t>(off)]) << "byte " << off;
                    }
                    vput(vp);
                    EXPECT_EQ(VFS_UNMOUNT(mp, 0, curthread), 0);
                } else {
                    vput(vp);
                    EXPECT_EQ(VFS_UNMOUNT(mp, 0, curthread), 0);
                    expect_on_disk(disk, m, where);
                }
                vfs_mount_destroy(mp, curthread);
            }
        }
    });
}

// The disk's own start routine while a test refuses writes.
constinit g_start_t *disk_start = nullptr;

void refuse_writes(bio *bp)
{
    if (bp->bio_cmd == BIO_WRITE) {
        g_io_deliver(bp, EIO);
        return;
    }
    disk_start(bp);
}

// Waits until no write of vp's buffers is in progress; the dirty buffers left.
int dirty_after_writes(vnode *vp)
{
    VI_LOCK(vp);
    bufobj_wwait(&vp->v_bufobj, 0, 0);
    int dirty = vp->v_bufobj.bo_dirty.bv_cnt;
    VI_UNLOCK(vp);
    return dirty;
}

TEST(MemfsBlockMapCache, AWriteTheDiskRefusesStaysDirtyAndReachesTheDiskLater)
{
    with_root();
    medium disk(MEDIA);
    usertest::in_kernel([&] {
        mount_root_once();
        int error = 0;
        mount *mp = mount_memfs({{"disk", "/dev/vd0"}, {"bsize", "4096"}}, &error);
        ASSERT_NE(mp, nullptr) << error;
        vnode *vp = create(mp, "f");
        ASSERT_NE(vp, nullptr);
        model m{4096, {}, {}};
        const std::vector<uint8_t> first = bytes_of(100, 1);
        const std::vector<uint8_t> second = bytes_of(4096, 2);
        g_provider *pp = vdisk_provider();
        ASSERT_NE(pp, nullptr);
        disk_start = pp->start;
        pp->start = refuse_writes;

        // A delayed write: the fsync's write fails and the buffer is dirty again.
        {
            std::vector<uint8_t> copy = first;
            kuio k(copy.data(), copy.size(), 0, UIO_WRITE);
            ASSERT_EQ(VOP_WRITE(vp, &k.u, 0, curthread->td_ucred), 0);
            m.write(0, first);
        }
        EXPECT_EQ(VOP_FSYNC(vp, MNT_NOWAIT, curthread), 0);
        EXPECT_EQ(dirty_after_writes(vp), 1);
        // A synchronous write reports the failure; its bytes stay in the file, dirty.
        std::vector<uint8_t> copy = second;
        EXPECT_EQ(vn_rdwr(UIO_WRITE, vp, copy.data(), static_cast<int>(copy.size()), 4096,
                          UIO_SYSSPACE, IO_SYNC | IO_NODELOCKED, curthread->td_ucred, nullptr,
                          nullptr, curthread),
                  EIO);
        m.write(4096, second);
        EXPECT_EQ(dirty_after_writes(vp), 2);
        EXPECT_EQ(read_all(vp, m.bytes.size(), 0), m.bytes);
        std::vector<int64_t> where = block_map(vp, m);
        std::vector<uint8_t> image = disk.bytes();
        for (size_t lbn = 0; lbn < 2; lbn++) {
            auto at = image.begin() + where[lbn] * 512;
            EXPECT_EQ(std::vector<uint8_t>(at, at + 4096), std::vector<uint8_t>(4096, 0))
                << "logical block " << lbn << " reached the disk";
        }

        // The disk takes writes again: the mount's sync brings both blocks there.
        pp->start = disk_start;
        VOP_UNLOCK(vp, 0, curthread);
        EXPECT_EQ(VFS_SYNC(mp, MNT_WAIT, curthread), 0);
        vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
        EXPECT_EQ(dirty_after_writes(vp), 0);
        expect_on_disk(disk, m, where);
        vput(vp);
        EXPECT_EQ(VFS_UNMOUNT(mp, 0, curthread), 0);
        vfs_mount_destroy(mp, curthread);
    });
}

// Writes len fresh bytes at off through VOP_WRITE (vp locked).
void write_at(vnode *vp, model &m, int64_t off, size_t len, uint8_t seed)
{
    std::vector<uint8_t> data = bytes_of(len, seed);
    kuio k(data.data(), data.size(), off, UIO_WRITE);
    ASSERT_EQ(VOP_WRITE(vp, &k.u, 0, curthread->td_ucred), 0);
    m.write(off, bytes_of(len, seed));
}

TEST(MemfsBlockMapCache, TheMountsSyncerVnodeAndTheSyncerWriteDelayedData)
{
    with_root();
    medium disk(MEDIA, disktest::pattern);
    usertest::in_kernel([&] {
        mount_root_once();
        int error = 0;
        mount *mp = mount_memfs({{"disk", "/dev/vd0"}, {"bsize", "1024"}}, &error);
        ASSERT_NE(mp, nullptr) << error;
        // As a read-write mount gets it.
        ASSERT_EQ(vfs_allocate_syncvnode(mp), 0);
        ASSERT_NE(mp->syncer, nullptr);

        // The syncer vnode's lazy fsync syncs the mount without waiting for the writes.
        vnode *a = create(mp, "a");
        ASSERT_NE(a, nullptr);
        model ma{1024, {}, {}};
        write_at(a, ma, 10, 3000, 1);
        write_at(a, ma, 5 * 1024 + 1, 100, 2);
        VOP_UNLOCK(a, 0, curthread);
        EXPECT_EQ(VOP_FSYNC(mp->syncer, MNT_LAZY, curthread), 0);
        EXPECT_EQ(dirty_after_writes(a), 0);
        vn_lock(a, LK_EXCLUSIVE | LK_RETRY, curthread);
        expect_on_disk(disk, ma, block_map(a, ma));
        vput(a);

        // A file left alone is written by the syncer itself, about its delay later.
        vnode *b = create(mp, "b");
        ASSERT_NE(b, nullptr);
        model mb{1024, {}, {}};
        write_at(b, mb, 2000, 5000, 3);
        std::vector<int64_t> where = block_map(b, mb);
        VOP_UNLOCK(b, 0, curthread);
        int dirty = 1;
        for (int waited = 0; waited < 120 && (dirty = dirty_after_writes(b)) != 0; waited++) {
            int chan;
            tsleep(&chan, 0, "waitsync", hz);
        }
        EXPECT_EQ(dirty, 0);
        expect_on_disk(disk, mb, where);
        vrele(b);

        vfs_deallocate_syncvnode(mp);
        EXPECT_EQ(mp->syncer, nullptr);
        EXPECT_EQ(VFS_UNMOUNT(mp, 0, curthread), 0);
        vfs_mount_destroy(mp, curthread);
    });
}

TEST(MemfsBlockMapCache, ARemovedFilesDelayedDataNeverReachesTheDiskWhileALinkedOnesDoes)
{
    with_root();
    medium disk(MEDIA, disktest::pattern);
    const std::vector<uint8_t> before = disk.bytes();
    usertest::in_kernel([&] {
        mount_root_once();
        int error = 0;
        mount *mp = mount_memfs({{"disk", "/dev/vd0"}, {"bsize", "4096"}}, &error);
        ASSERT_NE(mp, nullptr) << error;
        // "gone" is removed while its data are still delayed; "kept" has a second name.
        model mg{4096, {}, {}};
        model mk{4096, {}, {}};
        std::vector<int64_t> gone_at;
        std::vector<int64_t> kept_at;
        for (const char *name : {"gone", "kept"}) {
            vnode *vp = create(mp, name);
            ASSERT_NE(vp, nullptr);
            model &m = name[0] == 'g' ? mg : mk;
            write_at(vp, m, 100, 3 * 4096, name[0] == 'g' ? 4 : 5);
            (name[0] == 'g' ? gone_at : kept_at) = block_map(vp, m);
            vput(vp);
        }
        vnode *root;
        ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &root, curthread), 0);
        vnode *kept = nullptr;
        lookup_component cn = memfsdisk::last_component(NAMEOP_LOOKUP, "kept");
        ASSERT_EQ(VOP_CACHEDLOOKUP(root, &kept, &cn), 0);
        lookup_component ln = memfsdisk::last_component(NAMEOP_CREATE, "kept2");
        ln.flags &= ~NAMEF_LOCK_LEAF;
        EXPECT_EQ(VOP_LINK(root, kept, &ln), 0);
        vput(kept);
        vput(root);
        EXPECT_EQ(memfsdisk::remove(mp, "gone"), 0);
        EXPECT_EQ(memfsdisk::remove(mp, "kept"), 0);
        EXPECT_EQ(VFS_UNMOUNT(mp, 0, curthread), 0);
        vfs_mount_destroy(mp, curthread);

        std::vector<uint8_t> image = disk.bytes();
        for (int64_t bn : gone_at) {
            if (bn > 0) {
                EXPECT_TRUE(std::equal(image.begin() + bn * 512, image.begin() + bn * 512 + 4096,
                                       before.begin() + bn * 512))
                    << "disk block " << bn << " of the removed file was written";
            }
        }
        expect_on_disk(disk, mk, kept_at);
    });
}

} // namespace

namespace {

// Disk transfers of each kind since the last call.
struct transfer_count {
    devstat *ds = vdisk_provider()->stat;
    uint64_t reads = ds->operations_read;
    uint64_t writes = ds->operations_written;
    uint64_t bytes_written = ds->bytes_written;

    void take(uint64_t *r, uint64_t *w, uint64_t *wbytes)
    {
        *r = ds->operations_read - reads;
        *w = ds->operations_written - writes;
        *wbytes = ds->bytes_written - bytes_written;
        reads = ds->operations_read;
        writes = ds->operations_written;
        bytes_written = ds->bytes_written;
    }
};

TEST(MemfsBlockMapCache, SequentialTransfersLeaveOneDiskTransferPerCluster)
{
    with_root();
    medium disk(MEDIA);
    usertest::in_kernel([&] {
        mount_root_once();
        // 4 KB blocks: a cluster is the mount's largest transfer, 64 KB, 16 blocks.
        constexpr int64_t BS = 4096;
        constexpr int64_t CLUSTER = 65536;
        constexpr int64_t FILE = 4 * CLUSTER;
        for (bool clustered : {true, false}) {
            disktest::note_case(clustered ? "clustered" : "block by block");
            int error = 0;
            mount *mp = mount_memfs({{"disk", "/dev/vd0"}, {"bsize", "4096"}}, &error);
            ASSERT_NE(mp, nullptr) << error;
            ASSERT_EQ(mp->iosize_max, CLUSTER);
            if (!clustered) {
                MNT_ILOCK(mp);
                mp->flag |= MNTF_NOCLUSTERR | MNTF_NOCLUSTERW;
                MNT_IUNLOCK(mp);
            }
            vnode *vp = create(mp, "f");
            ASSERT_NE(vp, nullptr);
            // Opened, the file has its VM object: its buffers are page buffers.
            ASSERT_EQ(VOP_OPEN(vp, FREAD | FWRITE, curthread->td_ucred, curthread, -1), 0);
            ASSERT_NE(v_object(vp), nullptr);
            // The file's blocks are laid out first (contiguously on the empty disk) and synced.
            model m{BS, {}, {}};
            write_at(vp, m, 0, FILE, 1);
            VOP_UNLOCK(vp, 0, curthread);
            ASSERT_EQ(VFS_SYNC(mp, MNT_WAIT, curthread), 0);
            EXPECT_EQ(dirty_after_writes(vp), 0);
            vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
            std::vector<int64_t> where = block_map(vp, m);
            ASSERT_EQ(where.size(), static_cast<size_t>(FILE / BS) + 1) << "and one beyond";
            for (size_t b = 1; b + 1 < where.size(); b++) {
                ASSERT_EQ(where[b], where[0] + static_cast<int64_t>(b) * (BS / 512));
            }

            // Rewritten sequentially, block by block as a writer's pieces come, then synced.
            transfer_count count;
            uint64_t reads = 0;
            uint64_t writes = 0;
            uint64_t wbytes = 0;
            std::vector<uint8_t> data = bytes_of(static_cast<size_t>(FILE), 2);
            for (int64_t off = 0; off < FILE; off += BS) {
                kuio k(&data[static_cast<size_t>(off)], static_cast<size_t>(BS), off, UIO_WRITE);
                ASSERT_EQ(VOP_WRITE(vp, &k.u, SEQUENTIAL, curthread->td_ucred), 0);
            }
            m.write(0, data);
            VOP_UNLOCK(vp, 0, curthread);
            ASSERT_EQ(VFS_SYNC(mp, MNT_WAIT, curthread), 0);
            // The sync writes what is dirty; clusters written behind may still be on their way.
            EXPECT_EQ(dirty_after_writes(vp), 0);
            vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
            count.take(&reads, &writes, &wbytes);
            EXPECT_EQ(wbytes, static_cast<uint64_t>(FILE));
            EXPECT_EQ(writes, static_cast<uint64_t>(clustered ? FILE / CLUSTER : FILE / BS));
            EXPECT_EQ(reads, 0u) << "whole blocks are not read before they are written";
            expect_on_disk(disk, m, where);

            // Read back sequentially with nothing cached.
            EXPECT_EQ(vinvalbuf(vp, V_SAVE, curthread, 0, 0), 0);
            EXPECT_EQ(read_all(vp, static_cast<size_t>(FILE), SEQUENTIAL), m.bytes);
            count.take(&reads, &writes, &wbytes);
            EXPECT_EQ(writes, 0u);
            if (clustered) {
                EXPECT_LE(reads, static_cast<uint64_t>(FILE / CLUSTER + 1));
            } else {
                EXPECT_EQ(reads, static_cast<uint64_t>(FILE / BS));
            }
            EXPECT_EQ(VOP_CLOSE(vp, FREAD | FWRITE, curthread->td_ucred, curthread), 0);
            vput(vp);
            EXPECT_EQ(VFS_UNMOUNT(mp, 0, curthread), 0);
            vfs_mount_destroy(mp, curthread);
        }
    });
}

} // namespace
