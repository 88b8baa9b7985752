// The mount calls from a cross-built program: the option list's checks, the root flag, unknown
// types, the old call's data block, unmount's look-up by name and by file-system id, and
// vfs.usermount keeping unprivileged users from mounting and unmounting. Then real mounts of the
// in-memory file system over the root image: what a program mounts is listed and read in kernel
// context against `tar -tvf` of the image; option words, a type that refuses writable mounts,
// busy and forced unmounts, users' own mounts and jailed callers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/host/boot_loader.h"
#include "sys/kern/vfs_mountroot.h"
#include "sys/sys/errno.h"
#include "sys/sys/jail.h"
#include "sys/sys/mount.h"
#include "sys/sys/ucred.h"
#include "sys/sys/vnode.h"
#include "tests/e2e/kernel_files.h"
#include "tests/sys/user_harness.h"

namespace {

using namespace torva;

TEST(UserMount, OptionChecksTypesAndPrivilege)
{
    usertest::outcome r = usertest::run({usertest::usr_program("mount"), {}});
    ASSERT_EQ(r.exec_error, 0);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "nmount 3 descriptors: -1 errno 22\n"
                     "nmount 2 descriptors: -1 errno 22\n"
                     "nmount root flag: -1 errno 22\n"
                     "nmount unknown type: -1 errno 19\n"
                     "nmount 65537-byte value: -1 errno 22\n"
                     "nmount 65536 bytes in all: -1 errno 22\n"
                     "nmount no fstype: -1 errno 22\n"
                     "nmount name without NUL: -1 errno 22\n"
                     "nmount fstype without NUL: -1 errno 22\n"
                     "nmount 13-character type: -1 errno 19\n"
                     "nmount 14-character type: -1 errno 63\n"
                     "nmount 85-character path: -1 errno 19\n"
                     "nmount 86-character path: -1 errno 63\n"
                     "mount without data: -1 errno 22\n"
                     "mount unknown type: -1 errno 2\n"
                     "unmount unmounted path: -1 errno 22\n"
                     "unmount bad id text: -1 errno 22\n"
                     "unmount unknown id: -1 errno 2\n"
                     "usermount 0: 0\n"
                     "setuid 1000: 0\n"
                     "nmount unprivileged: -1 errno 1\n"
                     "unmount unprivileged: -1 errno 1\n"
                     "usermount 1 unprivileged: -1 errno 1\n");
}

} // namespace

namespace {

// Boots with the root image preloaded and mounts the root from it (read-only memfs, /dev devfs,
// an empty /tmp) in the harness's process, whose children the programs are.
void boot_with_root()
{
    usertest::set_board_edit([](hw::board_profile &b) { hw::preload_root_image(b, TORVA_ROOT_IMAGE); });
    usertest::in_kernel([] {
        kfiles::give_descriptor_table();
        vfs_mountroot();
        ASSERT_NE(rootvnode, nullptr);
    });
}

// Runs the mount program with the steps given and returns what it wrote.
std::string steps(const std::vector<std::string> &args)
{
    usertest::outcome r = usertest::run({usertest::usr_program("mount"), args});
    EXPECT_EQ(r.exec_error, 0);
    EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out;
    return r.out;
}

// The flags of the mount on path (0 when there is none).
uint32_t flags_on(const char *path)
{
    uint32_t flags = 0;
    usertest::in_kernel([&] {
        mount *mp = kfiles::mount_on(path);
        flags = mp != nullptr ? mp->flag : 0;
    });
    return flags;
}

// The number of mounts on the list.
int mounts()
{
    int n = 0;
    usertest::in_kernel([&] {
        mtx_lock(&mountlist_mtx);
        for (mount *mp = mountlist.first; mp != nullptr; mp = mp->list.next) {
            n++;
        }
        mtx_unlock(&mountlist_mtx);
    });
    return n;
}

TEST(UserMount, TheImageMountedByAProgramListsAndReadsAsTarListsItAndLeavesWhenNotBusy)
{
    auto listed = kfiles::tar_bin_listing(TORVA_ROOT_IMAGE);
    ASSERT_FALSE(listed.empty());
    std::string hello = kfiles::host_file(usertest::system_program("bin/hello"));
    boot_with_root();
    int before = mounts();
    EXPECT_EQ(steps({"nmount,memfs,/tmp,from=/boot/root.tar,ro"}),
              "nmount,memfs,/tmp,from=/boot/root.tar,ro: 0\n");
    usertest::in_kernel([&] {
        mount *mp = kfiles::mount_on("/tmp");
        ASSERT_NE(mp, nullptr);
        EXPECT_STREQ(mp->stat.f_fstypename, "memfs");
        EXPECT_STREQ(mp->stat.f_mntfromname, "/boot/root.tar");
        EXPECT_EQ(mp->flag & (MNTF_RDONLY | MNTF_NOATIME), MNTF_RDONLY | MNTF_NOATIME);
        EXPECT_EQ(kfiles::list_path("/tmp"),
                  (std::vector<std::string>{"bin", "dev", "sbin", "tmp"}));
        std::vector<std::string> want;
        for (auto &[name, v] : listed) {
            want.push_back(name);
        }
        EXPECT_EQ(kfiles::list_path("/tmp/bin"), want);
        for (auto &[name, v] : listed) {
            vnode *vp;
            ASSERT_EQ(kfiles::lookup(("/tmp/bin/" + name).c_str(), &vp), 0) << name;
            vattr va;
            vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
            ASSERT_EQ(VOP_GETATTR(vp, &va, curthread->td_ucred, curthread), 0);
            VOP_UNLOCK(vp, 0, curthread);
            EXPECT_EQ(va.va_type, VREG) << name;
            EXPECT_EQ(va.va_size, v.first) << name;
            EXPECT_EQ(v.second, "-rwxr-xr-x") << name;
            EXPECT_EQ(va.va_mode, 0755) << name;
            vrele(vp);
        }
        vnode *vp;
        ASSERT_EQ(kfiles::lookup("/tmp/bin/hello", &vp), 0);
        EXPECT_EQ(kfiles::read_all(vp), hello);
        vrele(vp);
    });

    // A file system mounted inside keeps the outer one busy until it goes first.
    EXPECT_EQ(steps({"nmount,memfs,/tmp/tmp", "unmount,/tmp", "unmount,/tmp/tmp", "unmount,/tmp",
                     "unmount,/tmp"}),
              "nmount,memfs,/tmp/tmp: 0\n"
              "unmount,/tmp: -1 errno 16\n"
              "unmount,/tmp/tmp: 0\n"
              "unmount,/tmp: 0\n"
              "unmount,/tmp: -1 errno 22\n");
    EXPECT_EQ(mounts(), before);
    usertest::in_kernel([] { EXPECT_EQ(kfiles::list_path("/tmp"), std::vector<std::string>{}); });
}

TEST(UserMount, OptionWordsInEitherOrderSetTheMountsFlags)
{
    boot_with_root();
    struct word_case {
        const char *options;
        uint32_t set;
        uint32_t clear;
    };
    const word_case cases[] = {
        {"", MNTF_NOATIME, MNTF_RDONLY | MNTF_ASYNC},
        {",ro,rw", MNTF_NOATIME, MNTF_RDONLY},
        {",rw,ro", MNTF_NOATIME, MNTF_RDONLY}, // "rw" wins over "ro" whatever the order
        {",rdonly,noro", MNTF_RDONLY | MNTF_NOATIME, 0},
        {",async,noasync", MNTF_NOATIME, MNTF_ASYNC},
        {",noasync,async", MNTF_ASYNC | MNTF_NOATIME, 0},
        {",noatime", MNTF_NOATIME, 0},
    };
    for (const word_case &c : cases) {
        std::string mount_step = std::string("nmount,memfs,/tmp") + c.options;
        ASSERT_EQ(steps({mount_step}), mount_step + ": 0\n");
        uint32_t flags = flags_on("/tmp");
        EXPECT_EQ(flags & c.set, c.set) << c.options;
        EXPECT_EQ(flags & c.clear, 0u) << c.options;
        ASSERT_EQ(steps({"unmount,/tmp"}), "unmount,/tmp: 0\n");
    }
}

// A type over memfs whose mount refuses to be writable, as a file system on read-only media does.
vfsops romemfs_ops;
vfsconf romemfs_conf;
int romemfs_tries = 0;
vfsops *memfs_ops = nullptr;

int romemfs_mount(mount *mp, thread *td)
{
    romemfs_tries++;
    if ((mp->flag & MNTF_RDONLY) == 0) {
        return EROFS;
    }
    return memfs_ops->mount(mp, td);
}

TEST(UserMount, ATypeRefusingWritableMountsIsMountedReadOnly)
{
    boot_with_root();
    usertest::in_kernel([] {
        vfsconf *memfs = vfs_byname("memfs");
        ASSERT_NE(memfs, nullptr);
        memfs_ops = memfs->vfsops;
        romemfs_ops = *memfs_ops;
        romemfs_ops.mount = romemfs_mount;
        romemfs_conf = vfsconf{};
        romemfs_conf.version = VFS_VERSION;
        std::strcpy(romemfs_conf.name, "romemfs");
        romemfs_conf.vfsops = &romemfs_ops;
        ASSERT_EQ(vfs_modevent(nullptr, VFS_MOD_LOAD, &romemfs_conf), 0);
    });
    EXPECT_EQ(steps({"nmount,romemfs,/tmp,rw"}), "nmount,romemfs,/tmp,rw: 0\n");
    EXPECT_EQ(romemfs_tries, 2);
    EXPECT_EQ(flags_on("/tmp") & MNTF_RDONLY, MNTF_RDONLY);
    usertest::in_kernel([] {
        mount *mp = kfiles::mount_on("/tmp");
        ASSERT_NE(mp, nullptr);
        EXPECT_STREQ(mp->stat.f_fstypename, "romemfs");
        EXPECT_EQ(mp->syncer, nullptr);
    });
    EXPECT_EQ(steps({"unmount,/tmp"}), "unmount,/tmp: 0\n");
}

// The harness's process (whose directories its programs' processes copy) stands in dir.
void stand_in(const char *dir)
{
    usertest::in_kernel([dir] {
        vnode *vp;
        ASSERT_EQ(kfiles::lookup(dir, &vp), 0);
        filedesc *fdp = curthread->td_proc->p_fd;
        vnode *old = fdp->fd_cwd;
        fdp->fd_cwd = vp;
        vrele(old);
    });
}

TEST(UserMount, AMountMovesProcessesInTheCoveredDirectoryAndAForcedUnmountMovesThemBack)
{
    boot_with_root();
    stand_in("/tmp");
    vnode *covered = nullptr;
    usertest::in_kernel([&] { covered = curthread->td_proc->p_fd->fd_cwd; });
    EXPECT_EQ(steps({"nmount,memfs,/tmp"}), "nmount,memfs,/tmp: 0\n");
    usertest::in_kernel([&] {
        mount *mp = kfiles::mount_on("/tmp");
        ASSERT_NE(mp, nullptr);
        vnode *cwd = curthread->td_proc->p_fd->fd_cwd;
        EXPECT_EQ(cwd->v_mount, mp);
        EXPECT_NE(cwd->v_vflag & VV_ROOT, 0u);
    });
    // The harness's process stands in it: busy, unless forced.
    EXPECT_EQ(steps({"unmount,/tmp", "unmount,/tmp,force", "unmount,/tmp,force"}),
              "unmount,/tmp: -1 errno 16\n"
              "unmount,/tmp,force: 0\n"
              "unmount,/tmp,force: -1 errno 22\n");
    usertest::in_kernel([&] {
        EXPECT_EQ(curthread->td_proc->p_fd->fd_cwd, covered);
        EXPECT_EQ(covered->v_mountedhere, nullptr);
        EXPECT_EQ(kfiles::mount_on("/tmp"), nullptr);
    });
    stand_in("/");
}

TEST(UserMount, TwoProgramsUnmountingOneMountAtOnceUnmountItOnce)
{
    boot_with_root();
    int before = mounts();
    for (int round = 0; round < 8; round++) {
        ASSERT_EQ(steps({"nmount,memfs,/tmp"}), "nmount,memfs,/tmp: 0\n");
        usertest::program p{usertest::usr_program("mount"), {"unmount,/tmp"}};
        std::vector<usertest::outcome> r = usertest::run({p, p});
        ASSERT_EQ(r.size(), 2u);
        int done = 0;
        for (const usertest::outcome &o : r) {
            if (o.out == "unmount,/tmp: 0\n") {
                done++;
            } else {
                // Refused while the other was inside, or too late to find a mount there.
                EXPECT_TRUE(o.out == "unmount,/tmp: -1 errno 16\n" ||
                            o.out == "unmount,/tmp: -1 errno 22\n")
                    << o.out;
            }
        }
        EXPECT_EQ(done, 1) << round;
        EXPECT_EQ(mounts(), before);
    }
}

TEST(UserMount, UsersMountOnTheirOwnDirectoriesOnlyWhileAllowed)
{
    boot_with_root();
    EXPECT_EQ(steps({"nmount,memfs,/tmp"}), "nmount,memfs,/tmp: 0\n");
    // The new file system's top directory becomes user 1000's.
    usertest::in_kernel([] {
        vnode *vp;
        ASSERT_EQ(kfiles::lookup("/tmp", &vp), 0);
        vattr va;
        vattr_null(&va);
        va.va_uid = 1000;
        vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
        EXPECT_EQ(VOP_SETATTR(vp, &va, curthread->td_ucred, curthread), 0);
        vput(vp);
    });
    EXPECT_EQ(steps({"setuid,1000", "nmount,memfs,/tmp"}),
              "setuid,1000: 0\n"
              "nmount,memfs,/tmp: -1 errno 1\n");
    EXPECT_EQ(steps({"usermount,1", "setuid,1000", "nmount,memfs,/bin", "nmount,memfs,/tmp",
                     "nmount,memfs,/tmp,suiddir"}),
              "usermount,1: 0\n"
              "setuid,1000: 0\n"
              "nmount,memfs,/bin: -1 errno 1\n"
              "nmount,memfs,/tmp: 0\n"
              "nmount,memfs,/tmp,suiddir: -1 errno 1\n");
    usertest::in_kernel([] {
        mount *mp = kfiles::mount_on("/tmp");
        ASSERT_NE(mp, nullptr);
        EXPECT_EQ(mp->flag & (MNTF_USER | MNTF_NOSUID), MNTF_USER | MNTF_NOSUID);
        EXPECT_EQ(mp->stat.f_owner, 1000u);
    });
    // The user's own mount goes; root's, under it, stays.
    EXPECT_EQ(steps({"setuid,1000", "unmount,/tmp", "unmount,/tmp"}),
              "setuid,1000: 0\n"
              "unmount,/tmp: 0\n"
              "unmount,/tmp: -1 errno 1\n");
    EXPECT_EQ(flags_on("/tmp") & MNTF_USER, 0u);
    EXPECT_EQ(steps({"usermount,0", "unmount,/tmp"}), "usermount,0: 0\nunmount,/tmp: 0\n");
}

TEST(UserMount, JailedCallersMayNeitherMountNorUnmount)
{
    boot_with_root();
    EXPECT_EQ(steps({"nmount,memfs,/tmp"}), "nmount,memfs,/tmp: 0\n");
    // The programs' processes take the harness's credential: a copy in a hand-made jail.
    static prison jail;
    ucred *saved = nullptr;
    usertest::in_kernel([&] {
        jail.pr_id = 1;
        jail.pr_ref = 1;
        mtx_init(&jail.pr_mtx, "jail mutex", nullptr, MTX_DEF);
        proc *p = curthread->td_proc;
        saved = p->p_ucred;
        ucred *jailed = crdup(saved);
        jailed->cr_prison = &jail;
        prison_hold(&jail);
        p->p_ucred = jailed;
    });
    EXPECT_EQ(steps({"usermount,1", "nmount,memfs,/bin", "unmount,/tmp"}),
              "usermount,1: -1 errno 1\n"
              "nmount,memfs,/bin: -1 errno 1\n"
              "unmount,/tmp: -1 errno 1\n");
    usertest::in_kernel([&] {
        proc *p = curthread->td_proc;
        ucred *jailed = p->p_ucred;
        p->p_ucred = saved;
        crfree(jailed);
    });
    EXPECT_NE(flags_on("/tmp") & MNTF_NOATIME, 0u);
    EXPECT_EQ(steps({"unmount,/tmp"}), "unmount,/tmp: 0\n");
}

} // namespace
