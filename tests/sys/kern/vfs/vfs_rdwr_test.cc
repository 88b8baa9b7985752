// Reads and writes through vnode files and the kernel's own calls on an in-memory file system:
// the sequential count the file system is told, the bytes-available ioctl, vn_rdwr's residual
// rule and the status record of vn_stat. A vector in front of the
// file system's records what reaches it and can report other sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/sys/stat.h"
#include "tests/sys/kern/cred_test_util.h"
#include "tests/sys/kern/vfs/vnops_world.h"

namespace torva {
namespace {

using vnopstest::world;

using vnopstest::record;
using vnopstest::seen;
using vnopstest::transfer;

TEST(VnodeFile, SequentialCountGrowsWithTheRunAndFallsBack)
{
    sctest::run([] {
        world w;
        vnode *vp = w.make("/big", VREG, std::string(200000, 'b'));
        record(vp);
        file f = world::make_file(vp, FREAD);
        static char buf[40000];
        thread *td = curthread;
        struct step {
            const char *what;
            int64_t offset; // -1: the file's own offset
            int len;
            int seqrun;
            int passed; // the count the file system is told
        };
        const step steps[] = {
            {"first 32 KB from the start", -1, 32768, 2, 2},
            {"the next 32 KB", -1, 32768, 4, 4},
            {"elsewhere", 100000, 1000, 1, 0},
            {"where that ended, a partial step", 101000, 16385, 3, 3},
            {"elsewhere again", 5, 10, 1, 0},
            {"back to the start with a run going", 0, 10, 2, 2},
            {"elsewhere after a run of two", 9000, 10, 1, 0},
            {"elsewhere after a run of one", 50, 10, 0, 0},
        };
        for (const step &s : steps) {
            SCOPED_TRACE(s.what);
            iovec iov{buf, static_cast<size_t>(s.len)};
            uio u{};
            u.uio_segs = &iov;
            u.uio_nsegs = 1;
            u.uio_resid = s.len;
            u.uio_offset = s.offset < 0 ? 0 : s.offset;
            u.uio_space = UIO_SYSSPACE;
            u.uio_dir = UIO_READ;
            u.uio_thread = td;
            seen.clear();
            int flags = s.offset < 0 ? 0 : FOF_OFFSET;
            int64_t before = f.f_offset;
            ASSERT_EQ(vn_read(&f, &u, td->td_ucred, flags, td), 0);
            EXPECT_EQ(f.f_seqrun, s.seqrun);
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].ioflag, s.passed << IO_SEQSHIFT);
            EXPECT_EQ(f.f_nextoff, u.uio_offset);
            EXPECT_EQ(f.f_offset, s.offset < 0 ? before + s.len : before);
            EXPECT_EQ(VOP_ISLOCKED(vp, nullptr), 0);
        }
        // The count stops at 127.
        f.f_seqrun = 120;
        f.f_nextoff = 0;
        f.f_offset = 0;
        static char big[200000];
        iovec iov{big, sizeof(big)};
        uio u{};
        u.uio_segs = &iov;
        u.uio_nsegs = 1;
        u.uio_resid = sizeof(big);
        u.uio_space = UIO_SYSSPACE;
        u.uio_dir = UIO_READ;
        u.uio_thread = td;
        ASSERT_EQ(vn_read(&f, &u, td->td_ucred, 0, td), 0);
        EXPECT_EQ(f.f_seqrun, 127);
    });
}

TEST(VnodeFile, WritesCarryTheFileModesAndMoveTheOffset)
{
    sctest::run([] {
        world w;
        vnode *vp = w.make("/f", VREG, "0123456789");
        record(vp);
        thread *td = curthread;
        struct wcase {
            const char *what;
            uint32_t fflag;
            int ioflag; // beyond the sequential count
        };
        const wcase cases[] = {
            {"plain", FWRITE, IO_UNIT},
            {"append", FWRITE | FAPPEND, IO_UNIT | IO_APPEND},
            {"non-blocking", FWRITE | FNONBLOCK, IO_UNIT | IO_NDELAY},
            {"synchronous", FWRITE | FFSYNC, IO_UNIT | IO_SYNC},
            {"direct", FWRITE | O_DIRECT, IO_UNIT | IO_DIRECT},
        };
        for (const wcase &c : cases) {
            SCOPED_TRACE(c.what);
            file f = world::make_file(vp, static_cast<int>(c.fflag));
            f.f_offset = 3;
            f.f_nextoff = -1;
            char data[] = "ab";
            iovec iov{data, 2};
            uio u{};
            u.uio_segs = &iov;
            u.uio_nsegs = 1;
            u.uio_resid = 2;
            u.uio_space = UIO_SYSSPACE;
            u.uio_dir = UIO_WRITE;
            u.uio_thread = td;
            seen.clear();
            ASSERT_EQ(vn_write(&f, &u, td->td_ucred, 0, td), 0);
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].ioflag, c.ioflag);
            EXPECT_EQ(f.f_offset, f.f_nextoff);
            EXPECT_EQ(w.mp->writeopcount, 0);
        }
        char back[16] = {};
        int resid = 0;
        ASSERT_EQ(vn_rdwr(UIO_READ, vp, back, 16, 0, UIO_SYSSPACE, 0, td->td_ucred, nullptr, &resid,
                          td),
                  0);
        EXPECT_EQ(std::string(back, 16 - resid), "012ab56789ab");
    });
}

TEST(VnodeFile, BytesAvailableAndOtherIoctls)
{
    sctest::run([] {
        world w;
        vnode *vp = w.make("/f", VREG, std::string(1000, 'x'));
        vnode *dir = w.make("/d", VDIR);
        vnode *link = w.make("/l", VLNK, "f");
        thread *td = curthread;
        struct icase {
            const char *what;
            vnode *vp;
            unsigned long com;
            int64_t offset;
            int error;
            int32_t stored; // what the data holds afterwards
        };
        const icase cases[] = {
            {"bytes available at 200 of 1000", vp, FIONREAD, 200, 0, 800},
            {"bytes available at the end", vp, FIONREAD, 1000, 0, 0},
            {"non-blocking mode", vp, FIONBIO, 0, 0, -7},
            {"asynchronous mode", vp, FIOASYNC, 0, 0, -7},
            {"a directory's non-blocking mode", dir, FIONBIO, 0, 0, -7},
            {"anything else goes to the file system", vp, 0x40046601, 0, ENOTTY, -7},
            {"a link takes none", link, FIONREAD, 0, ENOTTY, -7},
        };
        for (const icase &c : cases) {
            SCOPED_TRACE(c.what);
            file f = world::make_file(c.vp, FREAD);
            f.f_offset = c.offset;
            int32_t data = -7;
            EXPECT_EQ(vn_ioctl(&f, c.com, &data, td->td_ucred, td), c.error);
            EXPECT_EQ(data, c.stored);
            EXPECT_EQ(VOP_ISLOCKED(c.vp, nullptr), 0);
        }
    });
}

TEST(VnRdwr, ShortTransfersAndTheResidual)
{
    sctest::run([] {
        world w;
        vnode *vp = w.make("/f", VREG, std::string(50, 'r'));
        thread *td = curthread;
        struct rcase {
            const char *what;
            int64_t offset;
            int len;
            bool want_resid;
            int error;
            int resid;
        };
        const rcase cases[] = {
            {"whole, residual asked", 0, 50, true, 0, 0},
            {"whole, no residual pointer", 10, 40, false, 0, 0},
            {"short, residual asked", 0, 100, true, 0, 50},
            {"short, no residual pointer", 0, 100, false, EIO, 0},
            {"past the end, no residual pointer", 60, 1, false, EIO, 0},
            {"nothing asked", 60, 0, false, 0, 0},
        };
        auto held = w.snap();
        for (const rcase &c : cases) {
            SCOPED_TRACE(c.what);
            static char buf[100];
            int resid = -1;
            int error = vn_rdwr(UIO_READ, vp, buf, c.len, c.offset, UIO_SYSSPACE, 0, td->td_ucred,
                                nullptr, c.want_resid ? &resid : nullptr, td);
            EXPECT_EQ(error, c.error);
            if (c.want_resid) {
                EXPECT_EQ(resid, c.resid);
            }
            EXPECT_EQ(w.snap(), held);
        }
    });
}

TEST(VnStat, TheRecordAndSizesThatDoNotFit)
{
    sctest::run([] {
        world w;
        vnode *vp = w.make("/f", VREG, "abc");
        vnode *dir = w.make("/d", VDIR);
        vnode *link = w.make("/l", VLNK, "f");
        record(vp);
        thread *td = curthread;
        static ucred user = credtest::cred(1000);
        struct scase {
            const char *what;
            vnode *vp;
            bool fake;
            int64_t size;
            ucred *cred;
            int error;
            uint16_t mode;
        };
        const scase cases[] = {
            {"a small file", vp, false, 3, &tfs::root_cred, 0, 0x8000 | 0644},
            {"4 GB", vp, true, int64_t{1} << 32, &tfs::root_cred, 0, 0x8000 | 0644},
            {"just below 2^63", vp, true, INT64_MAX, &tfs::root_cred, 0, 0x8000 | 0644},
            {"2^63", vp, true, INT64_MIN, &tfs::root_cred, EOVERFLOW, 0},
            {"an unprivileged caller", vp, false, 3, &user, 0, 0x8000 | 0644},
            {"a directory", dir, false, -1, &tfs::root_cred, 0, 0x4000 | 0755},
            {"a link shows every permission", link, false, -1, &tfs::root_cred, 0, 0xa000 | 0777},
        };
        for (const scase &c : cases) {
            SCOPED_TRACE(c.what);
            vnopstest::fake_size = c.fake;
            vnopstest::size_reported = c.size;
            stat sb;
            std::memset(&sb, 0x5a, sizeof(sb));
            vn_lock(c.vp, LK_EXCLUSIVE | LK_RETRY, td);
            int error = vn_stat(c.vp, &sb, c.cred, nullptr, td);
            vattr va;
            ASSERT_EQ(VOP_GETATTR(c.vp, &va, c.cred, td), 0);
            VOP_UNLOCK(c.vp, 0, td);
            EXPECT_EQ(error, c.error);
            if (error != 0) {
                continue;
            }
            EXPECT_EQ(static_cast<uint16_t>(sb.st_mode), c.mode);
            if (c.size >= 0) {
                EXPECT_EQ(static_cast<int64_t>(static_cast<uint64_t>(sb.st_size)), c.size);
            }
            EXPECT_EQ(static_cast<uint32_t>(sb.st_ino), static_cast<uint32_t>(va.va_fileid));
            EXPECT_EQ(static_cast<uint32_t>(sb.st_dev), va.va_fsid);
            EXPECT_EQ(static_cast<uint16_t>(sb.st_nlink), static_cast<uint16_t>(va.va_nlink));
            EXPECT_EQ(static_cast<uint32_t>(sb.st_blksize), 4096u);
            EXPECT_EQ(static_cast<uint64_t>(sb.st_blocks), static_cast<uint64_t>(va.va_bytes) / 512);
            EXPECT_EQ(static_cast<uint32_t>(sb.st_mtim.tv_sec),
                      static_cast<uint32_t>(va.va_mtime.tv_sec));
            EXPECT_EQ(static_cast<uint32_t>(sb.st_gen), c.cred == &user ? 0u : va.va_gen);
            EXPECT_EQ(static_cast<uint32_t>(sb.st_lspare), 0u);
            EXPECT_EQ(static_cast<uint32_t>(sb.st_qspare[0]), 0u);
        }
        vnopstest::fake_size = false;
        // The same record through the file.
        file f = world::make_file(vp, FREAD);
        stat sb;
        ASSERT_EQ(vn_statfile(&f, &sb, td->td_ucred, td), 0);
        EXPECT_EQ(static_cast<uint64_t>(sb.st_size), 3u);
        EXPECT_EQ(VOP_ISLOCKED(vp, nullptr), 0);
        // The record leaves the kernel big-endian.
        const auto *bytes = reinterpret_cast<const uint8_t *>(&sb);
        EXPECT_EQ(bytes[55], 3);
        EXPECT_EQ(bytes[8], 0x81);
    });
}

} // namespace
} // namespace torva
