// The root mount in the booted kernel, with the build's root image preloaded: what the mounted
// root lists and reads is compared with `tar -tvf` of the image and the host's copies of the
// programs; devfs ends up under /dev; the root sources are tried in their fixed order, the
// operator is asked on the console (input fed through the UART), holds make the mount wait.
// Each test boots its own kernel (each test case is a process of its own). A read-write mount is
// worked through path lookup as the name calls do it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hw/host/boot_loader.h"
#include "hw/uart.h"
#include "sys/fs/memfs/memfs.h"
#include "sys/kern/kern_timeout.h"
#include "sys/sys/callout.h"
#include "sys/sys/kenv.h"
#include "sys/kern/vfs_mountroot.h"
#include "sys/mips/mips/machdep.h"
#include "sys/sys/errno.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/kthread.h"
#include "sys/sys/mount.h"
#include "sys/sys/namei.h"
#include "sys/sys/pcpu.h"
#include "sys/fs/memfs/memfs_vnode.h"
#include "sys/sys/proc.h"
#include "sys/sys/synch.h"
#include "sys/sys/uio.h"
#include "sys/sys/vfs_syscalls.h"
#include "sys/sys/vnode.h"
#include "tests/e2e/kernel_files.h"
#include "tests/sys/user_harness.h"

namespace {

using namespace torva;

void with_image(const std::vector<std::string> &env = {}, uint32_t boothowto = 0,
                bool mountfrom = true)
{
    usertest::set_board_edit([=](hw::board_profile &b) {
        hw::preload_root_image(b, TORVA_ROOT_IMAGE);
        if (!mountfrom) {
            b.env.pop_back();
        }
        for (const std::string &e : env) {
            b.env.push_back(e);
        }
        b.boothowto = boothowto;
    });
}

using kfiles::give_descriptor_table;
using kfiles::host_file;
using kfiles::kuio;
using kfiles::list_dir;
using kfiles::lookup;
using kfiles::read_all;

TEST(RootMount, MountfromNamingTheImageMountsItReadOnlyAsTarListsIt)
{
    with_image();
    // The image's programs as tar lists them: name -> size and mode string.
    auto listed = kfiles::tar_bin_listing(TORVA_ROOT_IMAGE);
    ASSERT_FALSE(listed.empty());
    std::string hello = host_file(usertest::system_program("bin/hello"));
    usertest::in_kernel([&] {
        give_descriptor_table();
        vfs_mountroot();
        ASSERT_NE(rootvnode, nullptr);
        mount *mp = rootvnode->v_mount;
        EXPECT_STREQ(mp->stat.f_fstypename, "memfs");
        EXPECT_STREQ(mp->stat.f_mntfromname, "/boot/root.tar");
        EXPECT_EQ(mp->flag & (MNTF_RDONLY | MNTF_ROOTFS), MNTF_RDONLY | MNTF_ROOTFS);
        EXPECT_EQ(mountlist.first, mp);

        vnode *bin;
        ASSERT_EQ(lookup("/bin", &bin), 0);
        std::vector<std::string> names = list_dir(bin);
        std::vector<std::string> want;
        for (auto &[n, v] : listed) {
            want.push_back(n);
        }
        EXPECT_EQ(names, want);
        vrele(bin);
        for (auto &[n, v] : listed) {
            vnode *vp;
            ASSERT_EQ(lookup(("/bin/" + n).c_str(), &vp), 0) << n;
            vattr va;
            vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
            ASSERT_EQ(VOP_GETATTR(vp, &va, curthread->td_ucred, curthread), 0);
            VOP_UNLOCK(vp, 0, curthread);
            EXPECT_EQ(va.va_type, VREG) << n;
            EXPECT_EQ(va.va_size, v.first) << n;
            EXPECT_EQ(va.va_mode, 0755) << n;
            vrele(vp);
        }
        vnode *vp;
        ASSERT_EQ(lookup("/bin/hello", &vp), 0);
        EXPECT_EQ(read_all(vp), hello);
        vrele(vp);

        // Read-only: no name may be removed or made.
        EXPECT_EQ(kern_unlink(curthread, "/bin/hello", UIO_SYSSPACE), EROFS);
        EXPECT_EQ(kern_symlink(curthread, "x", "/tmp/l", UIO_SYSSPACE), EROFS);

        // devfs is under /dev; its link to the provisional root is gone.
        vnode *dev;
        ASSERT_EQ(lookup("/dev", &dev), 0);
        EXPECT_STREQ(dev->v_mount->stat.f_fstypename, "devfs");
        EXPECT_EQ(mountlist.last, dev->v_mount);
        std::vector<std::string> devs = list_dir(dev);
        EXPECT_EQ(std::count(devs.begin(), devs.end(), "dev"), 0);
        EXPECT_FALSE(devs.empty());
        vrele(dev);
        EXPECT_EQ(lookup("/dev/dev", &vp, 0), ENOENT);
        EXPECT_EQ(curthread->td_proc->p_fd->fd_root, rootvnode);
        EXPECT_EQ(curthread->td_proc->p_fd->fd_cwd, rootvnode);
    });
    std::string console = usertest::console_text();
    EXPECT_NE(console.find("Trying to mount root from memfs:/boot/root.tar\n"), std::string::npos);
    EXPECT_EQ(console.find("Root mount waiting for:"), std::string::npos);
    EXPECT_EQ(console.find("kern_symlink"), std::string::npos);
}

// The "Trying to mount root from" lines of the console, in order.
std::vector<std::string> tries(const std::string &console)
{
    std::vector<std::string> out;
    std::stringstream ss(console);
    std::string line;
    const std::string lead = "Trying to mount root from ";
    while (std::getline(ss, line)) {
        size_t at = line.find(lead);
        if (at != std::string::npos) {
            out.push_back(line.substr(at + lead.size()));
        }
    }
    return out;
}

TEST(RootMount, SourcesComeInTheirFixedOrderThenTheOperatorIsAsked)
{
    struct order_case {
        const char *mountfrom;
        std::vector<std::string> tried;
    };
    // CD-ROM sources first (boot flag), the memory-disk image before the board's boot device
    // (which this board has none of), any other value after it; the operator last.
    with_image({}, BOOT_CDROM, false);
    usertest::in_kernel([] {
        torva::setenv("vfs.root.mountfrom", "cd9660:/dev/md0");
        const char *answers = "?\nnosuch:thing\nmemfs:/boot/root.tar\n";
        hw::uart_receive(0, answers, std::strlen(answers));
        give_descriptor_table();
        vfs_mountroot();
        EXPECT_NE(rootvnode, nullptr);
    });
    std::string console = usertest::console_text();
    std::vector<std::string> want = {"cd9660:cd0", "cd9660:acd0", "cd9660:/dev/md0",
                                     "cd9660:/dev/md0", "nosuch:thing", "memfs:/boot/root.tar"};
    EXPECT_EQ(tries(console), want);
    EXPECT_NE(console.find("\nManual root filesystem specification:\n"), std::string::npos);
    EXPECT_NE(console.find("\nList of GEOM managed disk devices:\n"), std::string::npos);
    EXPECT_NE(console.find("mountroot> nosuch:thing\n"), std::string::npos);
}

TEST(RootMount, AnyOtherMountfromComesAfterTheBoardAndAskingFirstIsNotRepeated)
{
    with_image({}, BOOT_ASK_NAME, false);
    usertest::in_kernel([] {
        torva::setenv("vfs.root.mountfrom", "memfs:/boot/root.tar");
        // The operator gives up at once; the value of the variable then mounts.
        hw::uart_receive(0, "\n", 1);
        give_descriptor_table();
        vfs_mountroot();
        EXPECT_NE(rootvnode, nullptr);
    });
    std::string console = usertest::console_text();
    EXPECT_EQ(tries(console), std::vector<std::string>{"memfs:/boot/root.tar"});
    EXPECT_EQ(console.find("mountroot>"), console.rfind("mountroot>"));
}

TEST(RootMountDeathTest, EverySourceFailingAndTheOperatorGivingUpPanics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            // The console (where the panic is told) on the standard error, for the check.
            ::setenv("TORVA_USERTEST_CONSOLE", "1", 1);
            ::dup2(2, 1);
            with_image({"vfs.root.mountfrom=memfs:/no/such/image"}, 0, false);
            usertest::in_kernel([] {
                hw::uart_receive(0, "\n", 1);
                give_descriptor_table();
        vfs_mountroot();
            });
        },
        "Root mount failed, startup aborted.");
}

TEST(RootMount, SourcesAreSplitAsTheScanPatternReadsThem)
{
    struct split_case {
        const char *source;
        int error;
        const char *type;
        const char *dev;
    } cases[] = {
        {"ufs", 0, "ufs", ""},
        {"ufs:/dev/da0a", 0, "ufs", "/dev/da0a"},
        {"ufs:", 0, "ufs", ""},
        {"ufs:  /dev/x y", 0, "ufs", "/dev/x"},
        {":/dev/da0a", EINVAL, "", ""},
        {"Ufs:/dev/da0a", EINVAL, "", ""},
        {"-x", EINVAL, "", ""},
        {"abcdefghijklmnop:/dev/x", 0, "abcdefghijklmno", ""},
        {"cd9660:/dev/md0", 0, "cd9660", "/dev/md0"},
    };
    for (const split_case &c : cases) {
        char type[16], dev[88];
        EXPECT_EQ(vfs_mountroot_split(c.source, type, dev), c.error) << c.source;
        if (c.error == 0) {
            EXPECT_STREQ(type, c.type) << c.source;
            EXPECT_STREQ(dev, c.dev) << c.source;
        }
    }
    std::string dev87(87, 'd');
    char type[16], dev[88];
    EXPECT_EQ(vfs_mountroot_split(("ufs:" + dev87 + "e").c_str(), type, dev), 0);
    EXPECT_EQ(std::string(dev), dev87);

    // A bad source fails before any mount is tried: the mount list stays as it was.
    with_image();
    usertest::in_kernel([] {
        mount *first = mountlist.first;
        EXPECT_EQ(vfs_mountroot_try(":x"), EINVAL);
        EXPECT_EQ(vfs_mountroot_try("Ufs:x"), EINVAL);
        EXPECT_EQ(vfs_mountroot_try(nullptr), EINVAL);
        EXPECT_EQ(mountlist.first, first);
    });
}

// A kernel process that releases a hold after a number of ticks.
struct release_later {
    root_hold_token *h;
    int ticks;
};

void release_body(void *arg)
{
    auto *r = static_cast<release_later *>(arg);
    pause("relhold", r->ticks);
    root_mount_rel(r->h);
    kthread_exit(0);
}

TEST(RootMount, HoldsMakeTheMountWaitAndSayWhyOnceASecond)
{
    with_image();
    int waited = 0;
    int hz_seen = 1;
    std::string before, during;
    usertest::in_kernel([&] {
        // No holds: nothing printed.
        before = usertest::console_text();
        root_mount_wait();
        EXPECT_EQ(usertest::console_text(), before);

        static release_later r;
        r.h = root_mount_hold("test-hold");
        r.ticks = 3 * hz + hz / 2;
        proc *p;
        ASSERT_EQ(kthread_create(release_body, &r, &p, 0, 0, "relhold"), 0);
        hz_seen = hz;
        int start = ticks;
        root_mount_wait();
        waited = ticks - start;
        during = usertest::console_text().substr(before.size());
    });
    // One line at the start and one per second of waiting.
    size_t lines = 0;
    for (size_t at = 0; (at = during.find("Root mount waiting for: test-hold\n", at)) != std::string::npos;
         at++) {
        lines++;
    }
    EXPECT_GE(waited, 3 * hz_seen);
    EXPECT_EQ(lines, static_cast<size_t>(waited / hz_seen + 1));
}

} // namespace

namespace ops {

// A path's vnode, referenced and locked.
vnode *locked(const char *path, uint32_t flags = NAMEF_FOLLOW)
{
    vnode *vp = nullptr;
    if (lookup(path, &vp, flags) != 0) {
        return nullptr;
    }
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
    return vp;
}

int make(const char *path, bool dir)
{
    nameidata nd;
    NDINIT(&nd, NAMEOP_CREATE, NAMEF_LOCK_PARENT | NAMEF_SAVE_NAME, UIO_SYSSPACE, path, curthread);
    int error = namei(&nd);
    if (error != 0) {
        return error;
    }
    if (nd.vp != nullptr) {
        NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
        vput(nd.dvp);
        vrele(nd.vp);
        return EEXIST;
    }
    vattr va;
    vattr_null(&va);
    va.va_type = dir ? VDIR : VREG;
    va.va_mode = dir ? 0755 : 0644;
    vnode *vp = nullptr;
    error = dir ? VOP_MKDIR(nd.dvp, &vp, &nd.cn, &va) : VOP_CREATE(nd.dvp, &vp, &nd.cn, &va);
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    if (error == 0) {
        vput(vp);
    }
    vput(nd.dvp);
    return error;
}

int rmdir(const char *path)
{
    nameidata nd;
    NDINIT(&nd, NAMEOP_DELETE, NAMEF_LOCK_PARENT | NAMEF_LOCK_LEAF, UIO_SYSSPACE, path, curthread);
    int error = namei(&nd);
    if (error != 0) {
        return error;
    }
    error = VOP_RMDIR(nd.dvp, nd.vp, &nd.cn);
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    vput(nd.vp);
    vput(nd.dvp);
    return error;
}

int write_at(const char *path, const std::string &data, int64_t off)
{
    vnode *vp = locked(path);
    if (vp == nullptr) {
        return ENOENT;
    }
    std::string copy = data;
    kuio k(copy.data(), copy.size(), off, UIO_WRITE);
    int error = VOP_WRITE(vp, &k.u, 0, curthread->td_ucred);
    vput(vp);
    return error;
}

std::string read(const char *path)
{
    vnode *vp;
    if (lookup(path, &vp) != 0) {
        return "<none>";
    }
    std::string s = read_all(vp);
    vrele(vp);
    return s;
}

vattr attrs(const char *path, uint32_t flags = NAMEF_FOLLOW)
{
    vattr va{};
    vnode *vp = locked(path, flags);
    if (vp != nullptr) {
        VOP_GETATTR(vp, &va, curthread->td_ucred, curthread);
        vput(vp);
    }
    return va;
}

// Renames fdir/fname to tdir/tname as the rename call does: the source looked up for removal
// (parent and file referenced, unlocked), the target for renaming (parent and any file there
// locked) in a second walk; the file system's operation releases all four.
int rename(const char *fdir, const char *fname, const char *tdir, const char *tname)
{
    std::string from = std::string(fdir) + "/" + fname;
    std::string to = std::string(tdir) + "/" + tname;
    nameidata fromnd;
    NDINIT(&fromnd, NAMEOP_DELETE, NAMEF_WANT_PARENT | NAMEF_SAVE_NAME, UIO_SYSSPACE,
           from.c_str(), curthread);
    int error = namei(&fromnd);
    if (error != 0) {
        return error;
    }
    nameidata tond;
    NDINIT(&tond, NAMEOP_RENAME, NAMEF_LOCK_PARENT | NAMEF_LOCK_LEAF | NAMEF_NO_CACHE | NAMEF_SAVE_NAME,
           UIO_SYSSPACE, to.c_str(), curthread);
    error = namei(&tond);
    if (error != 0) {
        NDFREE(&fromnd, NDFREE_ONLY_PATH_BUFFER);
        vrele(fromnd.dvp);
        vrele(fromnd.vp);
        return error;
    }
    error = VOP_RENAME(fromnd.dvp, fromnd.vp, &fromnd.cn, tond.dvp, tond.vp, &tond.cn);
    NDFREE(&fromnd, NDFREE_ONLY_PATH_BUFFER);
    NDFREE(&tond, NDFREE_ONLY_PATH_BUFFER);
    return error;
}

} // namespace ops

TEST(Memfs, AReadWriteMountKeepsNamesLinksAndData)
{
    with_image();
    usertest::in_kernel([] {
        give_descriptor_table();
        vfs_mountroot();
        ASSERT_EQ(kernel_vmount(0, "fstype", "memfs", "fspath", "/tmp", "from", "memfs", nullptr), 0);
        vnode *tmp;
        ASSERT_EQ(lookup("/tmp", &tmp), 0);
        mount *mp = tmp->v_mount;
        auto *mm = static_cast<memfs_mount *>(mp->data);
        vrele(tmp);
        EXPECT_STREQ(mp->stat.f_fstypename, "memfs");
        EXPECT_EQ(mp->flag & MNTF_RDONLY, 0u);

        ASSERT_EQ(ops::make("/tmp/a", false), 0);
        EXPECT_EQ(ops::make("/tmp/a", false), EEXIST);
        ASSERT_EQ(ops::write_at("/tmp/a", "hello", 0), 0);
        ASSERT_EQ(ops::write_at("/tmp/a", "!", 7), 0);
        EXPECT_EQ(ops::read("/tmp/a"), std::string("hello\0\0!", 8));
        EXPECT_EQ(ops::attrs("/tmp/a").va_size, 8);

        // Truncation through the attributes.
        {
            vnode *vp = ops::locked("/tmp/a");
            vattr va;
            vattr_null(&va);
            va.va_size = 2;
            EXPECT_EQ(VOP_SETATTR(vp, &va, curthread->td_ucred, curthread), 0);
            vput(vp);
        }
        EXPECT_EQ(ops::read("/tmp/a"), "he");

        // A second name, a directory with a file, a link.
        {
            vnode *vp;
            ASSERT_EQ(lookup("/tmp/a", &vp), 0);
            nameidata nd;
            NDINIT(&nd, NAMEOP_CREATE, NAMEF_LOCK_PARENT | NAMEF_SAVE_NAME, UIO_SYSSPACE, "/tmp/b",
                   curthread);
            ASSERT_EQ(namei(&nd), 0);
            vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
            EXPECT_EQ(VOP_LINK(nd.dvp, vp, &nd.cn), 0);
            NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
            vput(vp);
            vput(nd.dvp);
        }
        EXPECT_EQ(ops::attrs("/tmp/b").va_nlink, 2);
        EXPECT_EQ(ops::attrs("/tmp/a").va_fileid, ops::attrs("/tmp/b").va_fileid);
        ASSERT_EQ(ops::make("/tmp/d", true), 0);
        ASSERT_EQ(ops::make("/tmp/d/f", false), 0);
        ASSERT_EQ(ops::write_at("/tmp/d/f", "old", 0), 0);
        EXPECT_EQ(ops::attrs("/tmp").va_nlink, 3);
        EXPECT_EQ(ops::rmdir("/tmp/d"), ENOTEMPTY);
        ASSERT_EQ(kern_symlink(curthread, "d/f", "/tmp/l", UIO_SYSSPACE), 0);
        EXPECT_EQ(ops::attrs("/tmp/l", 0).va_type, VLNK);

        // Renaming over a file: the old target goes, the name moves.
        EXPECT_EQ(ops::rename("/tmp", "a", "/tmp/d", "f"), 0);
        EXPECT_EQ(ops::read("/tmp/a"), "<none>");
        EXPECT_EQ(ops::read("/tmp/d/f"), "he");
        EXPECT_EQ(ops::read("/tmp/l"), "he");
        EXPECT_EQ(ops::attrs("/tmp/b").va_nlink, 2);
        // A directory cannot move below itself.
        EXPECT_EQ(ops::rename("/tmp", "d", "/tmp/d", "e"), EINVAL);

        {
            vnode *vp;
            ASSERT_EQ(lookup("/tmp", &vp), 0);
            EXPECT_EQ(list_dir(vp), (std::vector<std::string>{"b", "d", "l"}));
            vrele(vp);
        }

        // Removing every name frees every node but the root once the vnodes are let go.
        EXPECT_EQ(kern_unlink(curthread, "/tmp/d", UIO_SYSSPACE), EPERM);
        EXPECT_EQ(kern_unlink(curthread, "/tmp/b", UIO_SYSSPACE), 0);
        EXPECT_EQ(kern_unlink(curthread, "/tmp/l", UIO_SYSSPACE), 0);
        EXPECT_EQ(kern_unlink(curthread, "/tmp/d/f", UIO_SYSSPACE), 0);
        EXPECT_EQ(ops::rmdir("/tmp/d"), 0);
        EXPECT_EQ(ops::attrs("/tmp").va_nlink, 2);
        EXPECT_EQ(mm->mm_nnodes, 1u);
    });
}
