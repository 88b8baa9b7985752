// The in-memory file system's block-mapped mode over the block disk: for each block size a file
// written with holes maps its blocks (VOP_BMAP) to disk blocks whose bytes in the disk's host file
// are exactly the file's once synced, holes map to none and read as zeros; truncation frees
// blocks and zeroes the cut block's tail on the disk; a full disk stops a write with ENOSPC;
// removal and unmounting give every block back; bad mount options are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hw/host/boot_loader.h"
#include "sys/kern/vfs_mountroot.h"
#include "sys/fs/memfs/memfs.h"
#include "sys/fs/memfs/memfs_bmap.h"
#include "sys/sys/errno.h"
#include "sys/sys/mount.h"
#include "sys/sys/namei.h"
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
using memfsdisk::remove;
using memfsdisk::with_root;

constexpr uint64_t MEDIA = 1 << 20;

// Kernel memory holding a copy of the bytes (a transfer's buffer must be kernel memory only for
// the disk; file I/O copies through uiomove, so a host buffer serves too).
int write_at(vnode *vp, const std::vector<uint8_t> &data, int64_t off, int64_t *resid = nullptr)
{
    std::vector<uint8_t> copy = data;
    kuio k(copy.data(), copy.size(), off, UIO_WRITE);
    int e = VOP_WRITE(vp, &k.u, 0, curthread->td_ucred);
    if (resid != nullptr) {
        *resid = k.u.uio_resid;
    }
    return e;
}

std::vector<uint8_t> read_at(vnode *vp, int64_t off, size_t len)
{
    std::vector<uint8_t> out(len, 0xee);
    kuio k(out.data(), out.size(), off, UIO_READ);
    EXPECT_EQ(VOP_READ(vp, &k.u, 0, curthread->td_ucred), 0);
    out.resize(len - static_cast<size_t>(k.u.uio_resid));
    return out;
}

// Writes the mount's delayed data to the disk (vp, locked by the caller, is let go meanwhile).
void sync_to_disk(mount *mp, vnode *vp)
{
    VOP_UNLOCK(vp, 0, curthread);
    EXPECT_EQ(VFS_SYNC(mp, MNT_WAIT, curthread), 0);
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
}

uint64_t free_blocks(mount *mp)
{
    struct statfs sb {};
    EXPECT_EQ(VFS_STATFS(mp, &sb, curthread), 0);
    return sb.f_bfree;
}

std::vector<uint8_t> bytes_of(size_t n, uint8_t seed)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return b;
}

// A write of the file, in blocks of the mount: at block * bsize + delta.
struct piece {
    int64_t block;
    int64_t delta;
    int64_t length;
};

struct layout {
    int32_t bsize;
    std::vector<piece> writes;
    std::vector<bool> mapped; // logical blocks 0.. : true where a block must be mapped
    int64_t cut;              // a size to truncate to, in bytes
};

TEST(MemfsBlockMap, FilesMapToDiskBlocksHoldingExactlyTheirBytes)
{
    with_root();
    medium disk(MEDIA);
    const layout cases[] = {
        {1024, {{0, 0, 100}, {3, 10, 1024}, {9, 1023, 2}}, {1, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0}, 3 * 1024 + 5},
        {4096, {{0, 0, 4096}, {1, 0, 1}, {4, 4000, 200}}, {1, 1, 0, 0, 1, 1, 0}, 4096 + 1},
        {16384, {{2, 5, 16384 + 100}, {7, 0, 16384}}, {0, 0, 1, 1, 0, 0, 0, 1, 0}, 2 * 16384 + 7},
    };
    usertest::in_kernel([&] {
        mount_root_once();
        for (const layout &c : cases) {
            disktest::note_case("block size " + std::to_string(c.bsize));
            const int64_t bs = c.bsize;
            int error;
            mount *mp = mount_memfs({{"disk", "/dev/vd0"}, {"bsize", std::to_string(bs)}}, &error);
            ASSERT_NE(mp, nullptr) << error;
            EXPECT_EQ(mp->stat.f_iosize, static_cast<uint64_t>(bs));
            const uint64_t all_free = free_blocks(mp);
            EXPECT_EQ(all_free, MEDIA / bs - 1);
            vnode *vp = create(mp, "f");
            ASSERT_NE(vp, nullptr);

            std::vector<uint8_t> model;
            uint8_t seed = 1;
            for (const piece &p : c.writes) {
                int64_t off = p.block * bs + p.delta;
                std::vector<uint8_t> data = bytes_of(static_cast<size_t>(p.length), seed++);
                ASSERT_EQ(write_at(vp, data, off), 0);
                if (model.size() < static_cast<size_t>(off + p.length)) {
                    model.resize(static_cast<size_t>(off + p.length), 0);
                }
                std::memcpy(&model[static_cast<size_t>(off)], data.data(), data.size());
            }
            EXPECT_EQ(read_at(vp, 0, model.size() + 100), model);

            // The map, and the disk's bytes where it points once the writes have reached it.
            sync_to_disk(mp, vp);
            std::vector<uint8_t> image = disk.bytes();
            std::vector<int64_t> where;
            for (size_t lbn = 0; lbn < c.mapped.size(); lbn++) {
                int64_t bn = 0;
                bufobj *bo = nullptr;
                ASSERT_EQ(VOP_BMAP(vp, static_cast<int64_t>(lbn), &bo, &bn, nullptr, nullptr), 0)
                    << "logical block " << lbn;
                EXPECT_NE(bo, nullptr) << "logical block " << lbn;
                where.push_back(bn);
                if (!c.mapped[lbn]) {
                    EXPECT_EQ(bn, -1) << "logical block " << lbn;
                    continue;
                }
                ASSERT_GT(bn, 0) << "logical block " << lbn;
                ASSERT_EQ(bn % (bs / 512), 0) << "logical block " << lbn;
                ASSERT_LE(static_cast<uint64_t>(bn * 512 + bs), MEDIA) << "logical block " << lbn;
                std::vector<uint8_t> want(static_cast<size_t>(bs), 0);
                for (int64_t i = 0; i < bs && static_cast<int64_t>(lbn) * bs + i < static_cast<int64_t>(model.size()); i++) {
                    want[static_cast<size_t>(i)] = model[static_cast<size_t>(lbn * bs + i)];
                }
                std::vector<uint8_t> got(image.begin() + bn * 512, image.begin() + bn * 512 + bs);
                ASSERT_EQ(got.size(), want.size());
                EXPECT_EQ(got, want) << "logical block " << lbn;
            }
            for (size_t i = 0; i < where.size(); i++) {
                for (size_t j = i + 1; j < where.size(); j++) {
                    EXPECT_TRUE(where[i] == -1 || where[i] != where[j]) << i << " and " << j;
                }
            }
            size_t nmapped = static_cast<size_t>(std::count(c.mapped.begin(), c.mapped.end(), true));
            EXPECT_EQ(free_blocks(mp), all_free - nmapped);

            // Cutting frees the blocks past the end and zeroes the kept block's tail on the disk;
            // growing again reads zeros there.
            int64_t last = (c.cut - 1) / bs;
            int64_t last_bn = where[static_cast<size_t>(last)];
            ASSERT_EQ(truncate_to(vp, c.cut), 0);
            size_t kept = static_cast<size_t>(std::count(c.mapped.begin(), c.mapped.begin() + last + 1, true));
            EXPECT_EQ(free_blocks(mp), all_free - kept);
            for (size_t lbn = static_cast<size_t>(last) + 1; lbn < c.mapped.size(); lbn++) {
                int64_t bn = 0;
                ASSERT_EQ(VOP_BMAP(vp, static_cast<int64_t>(lbn), nullptr, &bn, nullptr, nullptr), 0);
                EXPECT_EQ(bn, -1) << lbn;
            }
            if (last_bn > 0) {
                sync_to_disk(mp, vp);
                image = disk.bytes();
                for (int64_t i = c.cut - last * bs; i < bs; i++) {
                    if (image[static_cast<size_t>(last_bn * 512 + i)] != 0) {
                        ADD_FAILURE() << "byte " << i << " of the cut block is left on the disk";
                        break;
                    }
                }
            }
            const size_t full = model.size();
            ASSERT_EQ(truncate_to(vp, static_cast<int64_t>(full)), 0);
            std::vector<uint8_t> regrown(model.begin(), model.begin() + c.cut);
            regrown.resize(full, 0);
            EXPECT_EQ(read_at(vp, 0, MEDIA), regrown);

            vput(vp);
            EXPECT_EQ(remove(mp, "f"), 0);
            EXPECT_EQ(free_blocks(mp), all_free);
            EXPECT_EQ(VFS_UNMOUNT(mp, 0, curthread), 0);
            vfs_mount_destroy(mp, curthread);
        }
    });
}

TEST(MemfsBlockMap, RunsCoverBlocksNextToEachOtherOnTheDisk)
{
    with_root();
    medium disk(MEDIA);
    usertest::in_kernel([&] {
        mount_root_once();
        int error;
        mount *mp = mount_memfs({{"disk", "/dev/vd0"}, {"bsize", "4096"}}, &error);
        ASSERT_NE(mp, nullptr) << error;
        vnode *vp = create(mp, "f");
        ASSERT_NE(vp, nullptr);
        // Blocks 0..3 are written in order on an empty disk, then 5; 4 is a hole.
        ASSERT_EQ(write_at(vp, bytes_of(4 * 4096, 3), 0), 0);
        ASSERT_EQ(write_at(vp, bytes_of(10, 4), 5 * 4096), 0);
        struct run_case {
            int64_t lbn;
            int runp;
            int runb;
        };
        const run_case runs[] = {{0, 3, 0}, {1, 2, 1}, {3, 0, 3}, {4, 0, 0}, {5, 0, 0}, {40, 0, 0}};
        for (const run_case &r : runs) {
            int runp = -1, runb = -1;
            int64_t bn;
            ASSERT_EQ(VOP_BMAP(vp, r.lbn, nullptr, &bn, &runp, &runb), 0);
            EXPECT_EQ(runp, r.runp) << r.lbn;
            EXPECT_EQ(runb, r.runb) << r.lbn;
        }
        vput(vp);
        EXPECT_EQ(VFS_UNMOUNT(mp, 0, curthread), 0);
        vfs_mount_destroy(mp, curthread);
    });
}

TEST(MemfsBlockMap, AFullDiskStopsAWriteAndUnmountingGivesEveryBlockBack)
{
    with_root();
    medium disk(MEDIA);
    usertest::in_kernel([&] {
        mount_root_once();
        int error;
        mount *mp = mount_memfs({{"disk", "/dev/vd0"}, {"bsize", "16384"}}, &error);
        ASSERT_NE(mp, nullptr) << error;
        const uint64_t all_free = free_blocks(mp);
        vnode *vp = create(mp, "big");
        ASSERT_NE(vp, nullptr);
        std::vector<uint8_t> data = bytes_of(MEDIA, 9);
        int64_t resid = 0;
        EXPECT_EQ(write_at(vp, data, 0, &resid), ENOSPC);
        const int64_t written = static_cast<int64_t>(all_free) * 16384;
        EXPECT_EQ(static_cast<int64_t>(MEDIA) - resid, written);
        EXPECT_EQ(free_blocks(mp), 0u);
        vattr va;
        ASSERT_EQ(VOP_GETATTR(vp, &va, curthread->td_ucred, curthread), 0);
        EXPECT_EQ(va.va_size, written);
        data.resize(static_cast<size_t>(written));
        EXPECT_EQ(read_at(vp, 0, MEDIA), data);
        vput(vp);
        EXPECT_EQ(VFS_UNMOUNT(mp, 0, curthread), 0);
        vfs_mount_destroy(mp, curthread);
        // A new mount finds the whole disk free again, and a new file's block holds zeros
        // where nothing was written, not the old file's bytes.
        mp = mount_memfs({{"disk", "/dev/vd0"}, {"bsize", "16384"}}, &error);
        ASSERT_NE(mp, nullptr) << error;
        EXPECT_EQ(free_blocks(mp), all_free);
        vp = create(mp, "small");
        ASSERT_NE(vp, nullptr);
        ASSERT_EQ(write_at(vp, {1, 2, 3}, 100), 0);
        std::vector<uint8_t> want(103, 0);
        want[100] = 1;
        want[101] = 2;
        want[102] = 3;
        EXPECT_EQ(read_at(vp, 0, 200), want);
        ASSERT_EQ(truncate_to(vp, 16384), 0);
        EXPECT_EQ(read_at(vp, 0, 16384), [&] {
            std::vector<uint8_t> w = want;
            w.resize(16384, 0);
            return w;
        }());
        vput(vp);
        EXPECT_EQ(VFS_UNMOUNT(mp, 0, curthread), 0);
        vfs_mount_destroy(mp, curthread);
    });
}

TEST(MemfsBlockMap, BadDiskOptionsAreRefused)
{
    with_root();
    medium disk(MEDIA);
    struct refused {
        const char *what;
        std::vector<std::pair<std::string, std::string>> options;
        int error;
    };
    const refused cases[] = {
        {"block size 2048", {{"disk", "/dev/vd0"}, {"bsize", "2048"}}, EINVAL},
        {"block size 512", {{"disk", "/dev/vd0"}, {"bsize", "512"}}, EINVAL},
        {"block size not a number", {{"disk", "/dev/vd0"}, {"bsize", "4k"}}, EINVAL},
        {"block size empty", {{"disk", "/dev/vd0"}, {"bsize", ""}}, EINVAL},
        {"huge block size", {{"disk", "/dev/vd0"}, {"bsize", "99999999999999999999"}}, EINVAL},
        {"no such node", {{"disk", "/dev/nodisk"}}, ENOENT},
        {"a device that is no disk", {{"disk", "/dev/mem"}}, ENOTBLK},
        {"a directory", {{"disk", "/dev"}}, ENOTBLK},
        {"a disk and an archive", {{"disk", "/dev/vd0"}, {"from", hw::ROOT_IMAGE_NAME}}, EINVAL},
    };
    usertest::in_kernel([&] {
        mount_root_once();
        for (const refused &r : cases) {
            int error = 0;
            mount *mp = mount_memfs(r.options, &error);
            EXPECT_EQ(mp, nullptr) << r.what;
            EXPECT_EQ(error, r.error) << r.what;
        }
        // The refusals left the disk node usable.
        int error;
        mount *mp = mount_memfs({{"disk", "/dev/vd0"}}, &error);
        ASSERT_NE(mp, nullptr) << error;
        EXPECT_EQ(mp->stat.f_iosize, 4096u);
        EXPECT_EQ(VFS_UNMOUNT(mp, 0, curthread), 0);
        vfs_mount_destroy(mp, curthread);
    });
}

} // namespace
