// Opening files and the calls on names in directories from a cross-built program, over the root
// image (read-only) with an empty file system mounted on /tmp and another on /tmp/mnt: every answer in order, then what the steps left in /tmp
// as the kernel sees it (modes cut by the creation mask, the truncated file, the links).
#include <gtest/gtest.h>

#include <string>

#include "hw/host/boot_loader.h"
#include "sys/kern/vfs_mountroot.h"
#include "sys/sys/errno.h"
#include "sys/sys/fcntl.h"
#include "sys/sys/mount.h"
#include "sys/sys/vfs_syscalls.h"
#include "sys/sys/vnode.h"
#include "tests/e2e/kernel_files.h"
#include "tests/sys/user_harness.h"

namespace {

using namespace torva;

// A path's attributes, not following a final link (the lookup's error in `error`).
struct attrs {
    int error = 0;
    vtype type = VNON;
    int mode = 0;
    int64_t size = 0;
    int nlink = 0;
    int64_t fileid = 0;
};

attrs attrs_of(const char *path)
{
    attrs a;
    vnode *vp = nullptr;
    a.error = kfiles::lookup(path, &vp, 0);
    if (a.error != 0) {
        return a;
    }
    vattr va;
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
    EXPECT_EQ(VOP_GETATTR(vp, &va, curthread->td_ucred, curthread), 0);
    VOP_UNLOCK(vp, 0, curthread);
    a.type = vp->v_type;
    a.mode = va.va_mode & 07777;
    a.size = va.va_size;
    a.nlink = va.va_nlink;
    a.fileid = va.va_fileid;
    vrele(vp);
    return a;
}

TEST(UserNames, OpenAndTheDirectoryCallsFromAProgram)
{
    usertest::set_board_edit(
        [](hw::board_profile &b) { hw::preload_root_image(b, TORVA_ROOT_IMAGE); });
    usertest::in_kernel([] {
        kfiles::give_descriptor_table();
        vfs_mountroot();
        ASSERT_NE(rootvnode, nullptr);
        // An empty writable file system on /tmp.
        ASSERT_EQ(kernel_vmount(0, "fstype", "memfs", "fspath", "/tmp", "from", "memfs", nullptr), 0);
        // And another on /tmp/mnt, whose root may not be removed.
        ASSERT_EQ(kern_mkdir(curthread, "/tmp/mnt", UIO_SYSSPACE, 0755), 0);
        ASSERT_EQ(kernel_vmount(0, "fstype", "memfs", "fspath", "/tmp/mnt", "from", "memfs", nullptr),
                  0);
        // A file with bytes for ocreat to truncate.
        nameidata nd;
        NDINIT(&nd, NAMEOP_LOOKUP, 0, UIO_SYSSPACE, "/tmp/data", curthread);
        int flags = FREAD | FWRITE | O_CREAT;
        ASSERT_EQ(vn_open(&nd, &flags, 0644, -1), 0);
        NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
        char text[] = "some bytes";
        ASSERT_EQ(vn_rdwr(UIO_WRITE, nd.vp, text, 10, 0, UIO_SYSSPACE, IO_NODELOCKED,
                          curthread->td_ucred, nullptr, nullptr, curthread),
                  0);
        VOP_UNLOCK(nd.vp, 0, curthread);
        ASSERT_EQ(vn_close(nd.vp, flags, curthread->td_ucred, curthread), 0);
    });

    usertest::outcome r = usertest::run({usertest::usr_program("names"), {}});
    ASSERT_EQ(r.exec_error, 0);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "umask 022: 18\n"
                     "open access mode 3: errno 22\n"
                     "create /tmp/a: ok\n"
                     "create /tmp/a again, exclusive: errno 17\n"
                     "open /tmp/a for reading and writing: ok\n"
                     "ocreat the existing /tmp/data: ok\n"
                     "open a missing name: errno 2\n"
                     "open a bad address: errno 14\n"
                     "open a directory for writing: errno 21\n"
                     "open a file of the read-only root for writing: errno 30\n"
                     "create on the read-only root: errno 30\n"
                     "mkdir /tmp/d: ok\n"
                     "mkdir /tmp/d2/: ok\n"
                     "mkfifo /tmp/f2/: errno 2\n"
                     "mkdir over /tmp/a: errno 17\n"
                     "mknod of no known type: errno 22\n"
                     "link /tmp/a /tmp/b: ok\n"
                     "link a directory: errno 1\n"
                     "link over a name: errno 17\n"
                     "rename onto another name of the same file: ok\n"
                     "rename /tmp/b /tmp/c: ok\n"
                     "rename a directory over a file: errno 20\n"
                     "rename a file over a directory: errno 21\n"
                     "rename onto the read-only root: errno 30\n"
                     "rename onto another file system: errno 18\n"
                     "symlink /tmp/s: ok\n"
                     "symlink /tmp/s2: ok\n"
                     "symlink over a name: errno 17\n"
                     "readlink /tmp/s: 1 \"a\"\n"
                     "readlink /tmp/s2 into 3 bytes: 3 \"abc\"\n"
                     "readlink a file: errno 22\n"
                     "readlink with a negative size: errno 22\n"
                     "readlink into address 8: errno 14\n"
                     "unlink /tmp/..: errno 1\n"
                     "unlink a directory: errno 1\n"
                     "unlink /tmp, on the read-only root: errno 30\n"
                     "unlink the mounted /tmp/mnt: errno 1\n"
                     "unlink /tmp/s: ok\n"
                     "unlink /tmp/s again: errno 2\n"
                     "rmdir a file: errno 20\n"
                     "rmdir /tmp/.: errno 22\n"
                     "rmdir /tmp, on the read-only root: errno 30\n"
                     "rmdir the mounted /tmp/mnt: errno 16\n"
                     "rmdir /tmp/d2: ok\n"
                     "undelete a real name: errno 17\n"
                     "undelete a missing name: errno 2\n"
                     "umask 0: 18\n"
                     "create /tmp/m: ok\n"
                     "umask 022 again: 0\n");
    // Nothing left Giant held on the way back from open.
    EXPECT_EQ(usertest::console_text().find("open: "), std::string::npos);

    usertest::in_kernel([] {
        attrs a = attrs_of("/tmp/a");
        attrs c = attrs_of("/tmp/c");
        EXPECT_EQ(a.type, VREG);
        EXPECT_EQ(a.mode, 0644); // 01666 cut by 022, no sticky bit
        EXPECT_EQ(a.fileid, c.fileid);
        EXPECT_EQ(a.nlink, 2);
        EXPECT_EQ(attrs_of("/tmp/b").error, ENOENT);
        EXPECT_EQ(attrs_of("/tmp/data").size, 0);
        EXPECT_EQ(attrs_of("/tmp/d").type, VDIR);
        EXPECT_EQ(attrs_of("/tmp/d").mode, 0755);
        EXPECT_EQ(attrs_of("/tmp/d2").error, ENOENT);
        EXPECT_EQ(attrs_of("/tmp/s").error, ENOENT);
        EXPECT_EQ(attrs_of("/tmp/s2").type, VLNK);
        EXPECT_EQ(attrs_of("/tmp/s2").mode, 0755);
        EXPECT_EQ(attrs_of("/tmp/m").mode, 0777);
        EXPECT_EQ(attrs_of("/tmp/f2").error, ENOENT);
        EXPECT_EQ(attrs_of("/tmp/e").error, ENOENT);
    });
}

} // namespace
