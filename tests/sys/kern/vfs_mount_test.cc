// Mounting and unmounting through the kernel mount interface and the system calls, over the
// test type of mtfs.h: options and flags, EROFS, mount points, who may mount, processes moved by
// mounts and forced unmounts, busy marks and two unmounts at once, the unwinding of a mount
// without its syncer vnode, updates, unmount's targets, and the export lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sys/sys/errno.h"
#include "sys/sys/mount.h"
#include "sys/sys/vnode.h"
#include "tests/sys/kern/mtfs.h"

namespace torva {
namespace {

using namespace mtfs;

// ---- tests ----

TEST(VfsMount, OptionsBecomeFlagsAndTheLastWordWins)
{
    boot([] {
        struct flag_case {
            std::vector<std::pair<const char *, const char *>> opts;
            uint32_t set;
            uint32_t clear;
        };
        const flag_case cases[] = {
            {{}, MNTF_NOATIME, MNTF_RDONLY | MNTF_ASYNC},
            {{{"ro", nullptr}, {"rw", nullptr}}, MNTF_NOATIME, MNTF_RDONLY},
            {{{"rw", nullptr}, {"ro", nullptr}}, MNTF_NOATIME, MNTF_RDONLY},
            {{{"rdonly", nullptr}, {"noro", nullptr}}, MNTF_RDONLY, 0},
            {{{"noro", nullptr}, {"rdonly", nullptr}}, MNTF_RDONLY, 0},
            {{{"async", nullptr}, {"noasync", nullptr}}, 0, MNTF_ASYNC},
            {{{"noasync", nullptr}, {"async", nullptr}}, MNTF_ASYNC, 0},
            {{{"noexec", nullptr}, {"nosuid", nullptr}, {"sync", nullptr}},
             MNTF_NOEXEC | MNTF_NOSUID | MNTF_SYNCHRONOUS, MNTF_USER},
        };
        for (const flag_case &c : cases) {
            ASSERT_EQ(mount_on("/a", c.opts), 0);
            mount *mp = mount_at("/a");
            ASSERT_NE(mp, nullptr);
            EXPECT_EQ(mp->flag & c.set, c.set) << c.opts.size();
            EXPECT_EQ(mp->flag & c.clear, 0u) << c.opts.size();
            EXPECT_EQ(mp->stat.f_flags & MNTF_NOATIME, MNTF_NOATIME);
            EXPECT_EQ(mp->stat.f_flags & MNTF_REQUESTS, 0u);
            // The type's mount saw its own options.
            int error = 0;
            EXPECT_STREQ(vfs_getopts(mp->opt, "fspath", &error), "/a");
            EXPECT_EQ((mp->syncer != nullptr), (mp->flag & MNTF_RDONLY) == 0);
            ASSERT_EQ(unmount_path("/a", 0), 0);
        }
        EXPECT_EQ(mounts(), 1);
        EXPECT_EQ(mt_vfsconf.refcount, 1); // the root
    });
}

TEST(VfsMount, ATypeThatRefusesWritableMountsIsMountedReadOnly)
{
    boot([] {
        K.refuse_writable = true;
        EXPECT_EQ(mount_on("/a", {{"rw", nullptr}}), 0);
        mount *mp = mount_at("/a");
        ASSERT_NE(mp, nullptr);
        EXPECT_EQ(K.mounts, 3); // the root, the refused try, the read-only one
        EXPECT_EQ(mp->flag & MNTF_RDONLY, MNTF_RDONLY);
        EXPECT_EQ(mp->syncer, nullptr);
        EXPECT_EQ(unmount_path("/a", 0), 0);
    });
}

TEST(VfsMount, MountPointsAndTypesThatCannotBeUsed)
{
    boot([] {
        struct point_case {
            const char *path;
            const char *type;
            int error;
        };
        const point_case cases[] = {
            {"/f", "mtfs", ENOTDIR},
            {"/nowhere", "mtfs", ENOENT},
            {"/c", "nosuchfs", ENODEV},
        };
        int64_t memory = mount_memory();
        for (const point_case &c : cases) {
            mntarg *ma = mount_arg(nullptr, "fstype", c.type, -1);
            ma = mount_arg(ma, "fspath", c.path, -1);
            EXPECT_EQ(kernel_mount(ma, 0), c.error) << c.path << " " << c.type;
        }
        EXPECT_EQ(mounts(), 1);
        EXPECT_EQ(mt_vfsconf.refcount, 1);
        EXPECT_EQ(mount_memory(), memory);
        EXPECT_EQ(kernel_vmount(0, nullptr), EINVAL);
    });
}

TEST(VfsMount, WhoMayMountAndUnmount)
{
    boot([] {
        int64_t before = mount_memory();
        td()->td_ucred = &user_cred;
        EXPECT_EQ(mount_on("/a"), EPERM); // vfs.usermount 0
        usermount = 1;
        EXPECT_EQ(mount_on("/a"), EPERM); // "/a" belongs to root
        K.root_uid = 1000;                // the next mount's directories are the user's
        td()->td_ucred = &root_cred;
        ASSERT_EQ(mount_on("/b"), 0);
        td()->td_ucred = &user_cred;
        EXPECT_EQ(mount_on("/b/a", {{"suiddir", nullptr}}), EPERM);
        ASSERT_EQ(mount_on("/b/a"), 0);
        mount *mp = mount_at("/b/a");
        ASSERT_NE(mp, nullptr);
        EXPECT_EQ(mp->flag & (MNTF_NOSUID | MNTF_USER), MNTF_NOSUID | MNTF_USER);
        EXPECT_EQ(mp->stat.f_owner, 1000u);
        // The user may unmount its own mount, not root's.
        EXPECT_EQ(vfs_suser(mount_at("/b"), td()), EPERM);
        EXPECT_EQ(unmount_path("/b/a", 0), 0);

        td()->td_ucred = &jailed_cred;
        EXPECT_EQ(mount_on("/a"), EPERM);
        unmount_args ua{"/b", 0};
        EXPECT_EQ(unmount(td(), &ua), EPERM);
        td()->td_ucred = &root_cred;
        EXPECT_EQ(unmount_path("/b", 0), 0);
        EXPECT_EQ(mount_memory(), before);
    });
}

TEST(VfsMount, ProcessesMoveOntoANewMountAndBackOnAForcedUnmount)
{
    boot([] {
        filedesc *fdp = td()->td_proc->p_fd;
        vnode *covered = lookup_path("/a");
        // The process stands in the directory that is about to be covered.
        vnode *old = fdp->fd_cwd;
        fdp->fd_cwd = covered;
        vrele(old);
        ASSERT_EQ(mount_on("/a"), 0);
        mount *mp = mount_at("/a");
        vnode *fsroot = nullptr;
        ASSERT_EQ(VFS_ROOT(mp, 0, &fsroot, td()), 0);
        EXPECT_EQ(fdp->fd_cwd, fsroot);
        EXPECT_EQ(covered->v_mountedhere, mp);

        // Busy: the directory is in use, so the file system refuses to go.
        EXPECT_EQ(unmount_path("/a", 0), EBUSY);
        EXPECT_EQ(mount_at("/a"), mp);
        EXPECT_EQ(fdp->fd_cwd, fsroot);
        vrele(fsroot);
        // Forced: the process goes back to the covered directory and the mount goes.
        EXPECT_EQ(unmount_path("/a", MNTF_FORCE), 0);
        EXPECT_EQ(fdp->fd_cwd, covered);
        EXPECT_EQ(covered->v_mountedhere, nullptr);
        EXPECT_EQ(mount_at("/a"), nullptr);
        EXPECT_EQ(vrefcnt(covered), 1); // the process's alone
        old = fdp->fd_cwd;
        vref(rootvnode);
        fdp->fd_cwd = rootvnode;
        vrele(old);
    });
}

TEST(VfsMount, BusyMarksAndASecondUnmountAtOnceAreRefused)
{
    boot([] {
        ASSERT_EQ(mount_on("/a"), 0);
        mount *mp = mount_at("/a");
        ASSERT_EQ(vfs_busy(mp, 0, nullptr, td()), 0);
        EXPECT_EQ(unmount_path("/a", 0), EBUSY);
        vfs_unbusy(mp, td());
        // The second unmount arrives while the first is inside the file system.
        K.unmount_again = true;
        EXPECT_EQ(unmount_path("/a", 0), 0);
        EXPECT_EQ(K.nested_unmount, EBUSY);
        EXPECT_EQ(mounts(), 1);
        // A failing file system leaves the mount as it was, not busy and not unmounting.
        ASSERT_EQ(mount_on("/a", {{"async", nullptr}}), 0);
        mp = mount_at("/a");
        K.unmount_error = EIO;
        EXPECT_EQ(unmount_path("/a", MNTF_FORCE), EIO);
        EXPECT_EQ(mp->kern_flag & (MNTKF_UNMOUNT | MNTKF_UNMOUNTF), 0u);
        EXPECT_EQ(mp->flag & MNTF_ASYNC, MNTF_ASYNC);
        EXPECT_EQ(vfs_busy(mp, LK_NOWAIT, nullptr, td()), 0);
        vfs_unbusy(mp, td());
        K.unmount_error = 0;
        EXPECT_EQ(unmount_path("/a", 0), 0);
        // The root stays.
        std::strcpy(reinterpret_cast<char *>(sctest::user(sctest::VA_RW)), "/");
        unmount_args ua{static_cast<const char *>(sctest::uptr(sctest::VA_RW)), 0};
        EXPECT_EQ(unmount(td(), &ua), EINVAL);
        EXPECT_EQ(mounts(), 1);
    });
}

TEST(VfsMount, AMountWithoutItsSyncerVnodeIsUnwound)
{
    boot([] {
        vnode *covered = lookup_path("/a");
        int refs = vrefcnt(covered);
        int64_t memory = mount_memory();
        syncvnode_alloc_error = ENOMEM;
        EXPECT_EQ(mount_on("/a", {{"rw", nullptr}}), ENOMEM);
        syncvnode_alloc_error = 0;
        EXPECT_EQ(mount_at("/a"), nullptr);
        EXPECT_EQ(mounts(), 1);
        EXPECT_EQ(covered->v_mountedhere, nullptr);
        EXPECT_EQ(vrefcnt(covered), refs);
        EXPECT_EQ(mt_vfsconf.refcount, 1);
        EXPECT_EQ(K.unmounts, 1);
        EXPECT_EQ(mount_memory(), memory);
        // A read-only mount needs no syncer vnode.
        syncvnode_alloc_error = ENOMEM;
        EXPECT_EQ(mount_on("/a", {{"ro", nullptr}}), 0);
        syncvnode_alloc_error = 0;
        EXPECT_EQ(unmount_path("/a", 0), 0);
        vrele(covered);
    });
}

TEST(VfsMount, UpdatesChangeTheFlagsOfAMountedFileSystem)
{
    boot([] {
        ASSERT_EQ(mount_on("/a", {{"ro", nullptr}}), 0);
        mount *mp = mount_at("/a");
        EXPECT_EQ(mp->syncer, nullptr);
        EXPECT_EQ(mount_on("/a", {{"rw", nullptr}}, MNTF_UPDATE), 0);
        EXPECT_EQ(mp->flag & (MNTF_RDONLY | MNTF_UPDATE), 0u);
        EXPECT_NE(mp->syncer, nullptr);
        // The old options stay beside the new ones unless named again or cancelled.
        int error = 0;
        EXPECT_STREQ(vfs_getopts(mp->opt, "fstype", &error), "mtfs");
        EXPECT_EQ(vfs_getopt(mp->opt, "rw", nullptr, nullptr), 0);
        EXPECT_EQ(mount_on("/a", {{"noasync", nullptr}}, MNTF_UPDATE), 0);
        ASSERT_EQ(mount_on("/a", {{"async", nullptr}}, MNTF_UPDATE), 0);
        EXPECT_EQ(mp->flag & MNTF_ASYNC, MNTF_ASYNC);
        EXPECT_EQ(vfs_getopt(mp->opt, "noasync", nullptr, nullptr), ENOENT); // cancelled
        EXPECT_EQ(mount_on("/a", {{"ro", nullptr}}, MNTF_UPDATE | MNTF_RELOAD), EOPNOTSUPP);
        EXPECT_EQ(mount_on("/a", {{"ro", nullptr}}, MNTF_UPDATE), 0);
        EXPECT_EQ(mp->flag & MNTF_RDONLY, MNTF_RDONLY);
        EXPECT_EQ(mp->syncer, nullptr);
        EXPECT_EQ(mount_on("/b", {{"ro", nullptr}}, MNTF_UPDATE), EINVAL); // not a mount's root
        EXPECT_EQ(unmount_path("/a", 0), 0);
    });
}

TEST(VfsMount, UnmountFindsItsTargetByNameOrFileSystemId)
{
    boot([] {
        ASSERT_EQ(mount_on("/a"), 0);
        ASSERT_EQ(mount_on("/b"), 0);
        mount *b = mount_at("/b");
        std::strcpy(reinterpret_cast<char *>(sctest::user(sctest::VA_RW)), "/a");
        unmount_args ua{static_cast<const char *>(sctest::uptr(sctest::VA_RW)), 0};
        EXPECT_EQ(unmount(td(), &ua), 0);
        EXPECT_EQ(unmount(td(), &ua), EINVAL);
        std::string id = "FSID:" + std::to_string(b->stat.f_fsid.val[0]) + ":" +
                         std::to_string(b->stat.f_fsid.val[1]);
        std::strcpy(reinterpret_cast<char *>(sctest::user(sctest::VA_RW)), id.c_str());
        ua.flags = MNTF_BYFSID;
        EXPECT_EQ(unmount(td(), &ua), 0);
        EXPECT_EQ(unmount(td(), &ua), ENOENT);
        EXPECT_EQ(mounts(), 1);
    });
}

// ---- exports ----

TEST(VfsExport, DefaultExportsPublicFileSystemAndClientAddresses)
{
    boot([] {
        ASSERT_EQ(mount_on("/a"), 0);
        ASSERT_EQ(mount_on("/b"), 0);
        mount *a = mount_at("/a");
        mount *b = mount_at("/b");

        export_args ex{};
        ex.ex_flags = MNTF_EXPORTED | 0x4;
        ex.ex_anon_uid = 65534;
        ex.ex_anon_ngroups = 1;
        ex.ex_anon_groups[0] = 65533;
        EXPECT_EQ(vfs_export(a, &ex), 0);
        ex.ex_flags = MNTF_EXPORTED | 0x8;
        ex.ex_anon_uid = 42;
        EXPECT_EQ(vfs_export(a, &ex), 0);
        int flags = 0;
        ucred *anon = nullptr;
        ASSERT_EQ(VFS_CHECKEXP(a, nullptr, &flags, &anon), 0);
        EXPECT_EQ(flags, static_cast<int>(MNTF_EXPORTED | 0x8)); // the second replaced the first
        EXPECT_EQ(anon->cr_uid, 42u);
        EXPECT_EQ(anon->cr_ref, 1u);

        // A client address is accepted and marks the mount, storing nothing.
        export_args client{};
        client.ex_flags = MNTF_EXPORTED;
        client.ex_addrlen = 16;
        EXPECT_EQ(vfs_export(b, &client), 0);
        EXPECT_EQ(b->flag & (MNTF_EXPORTED | MNTF_DEFEXPORTED), MNTF_EXPORTED);
        EXPECT_EQ(VFS_CHECKEXP(b, nullptr, &flags, &anon), EACCES);
        client.ex_addrlen = 233;
        EXPECT_EQ(vfs_export(b, &client), EINVAL);
        client.ex_addrlen = 0;
        client.ex_anon_version = 1;
        EXPECT_EQ(vfs_export(b, &client), EINVAL);

        // One public file system at a time; unmounting it clears the public record.
        export_args pub{};
        pub.ex_flags = MNTF_EXPORTED | MNTF_EXPUBLIC;
        EXPECT_EQ(vfs_export(a, &pub), 0);
        EXPECT_EQ(nfs_pub.valid, 1);
        EXPECT_EQ(nfs_pub.mp, a);
        EXPECT_EQ(nfs_pub.fh.fh_fsid.val[0], a->stat.f_fsid.val[0]);
        EXPECT_EQ(vfs_export(b, &pub), EBUSY);
        EXPECT_EQ(unmount_path("/a", 0), 0);
        EXPECT_EQ(nfs_pub.valid, 0);
        EXPECT_EQ(vfs_export(b, &pub), 0);

        export_args del{};
        del.ex_flags = MNTF_DELEXPORT;
        EXPECT_EQ(vfs_export(b, &del), 0);
        EXPECT_EQ(nfs_pub.valid, 0);
        EXPECT_EQ(b->flag & (MNTF_EXPORTED | MNTF_DEFEXPORTED | MNTF_EXPUBLIC), 0u);
        EXPECT_EQ(vfs_export(b, &del), ENOENT);
        EXPECT_EQ(unmount_path("/b", 0), 0);
    });
}

} // namespace
} // namespace torva
