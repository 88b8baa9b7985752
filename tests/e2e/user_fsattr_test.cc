// File attributes and file-system statistics from a cross-built program over the root image:
// the records as the target's compiler lays them out, filled by the kernel and read back by the
// program, against the program file's size on the host.
#include <gtest/gtest.h>

#include <string>

#include "hw/host/boot_loader.h"
#include "sys/kern/vfs_mountroot.h"
#include "sys/sys/namei.h"
#include "tests/e2e/kernel_files.h"
#include "tests/sys/user_harness.h"

namespace {

using namespace torva;

TEST(UserFsattr, RecordsStatisticsAccessAndDirectories)
{
    std::string hello = kfiles::host_file(usertest::system_program("bin/hello"));
    ASSERT_FALSE(hello.empty());
    usertest::set_board_edit(
        [](hw::board_profile &b) { hw::preload_root_image(b, TORVA_ROOT_IMAGE); });
    usertest::in_kernel([] {
        kfiles::give_descriptor_table();
        vfs_mountroot();
        ASSERT_NE(rootvnode, nullptr);
    });
    usertest::outcome r = usertest::run({usertest::usr_program("fsattr"), {"hello"}});
    ASSERT_EQ(r.exec_error, 0);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out;
    EXPECT_EQ(r.status, 0);
    std::string size = std::to_string(hello.size());
    EXPECT_EQ(r.out, "mount /tmp: 0\n"
                     "stat: 0\n"
                     "type 8000 mode 1ed links 1 size " + size + " blksize 4096 blocks yes\n"
                     "nstat: 0\n"
                     "same file yes size " + size + " mode 81ed\n"
                     "ostat: 0\n"
                     "same file yes size " + size + " mode 81ed mtime yes\n"
                     "stat missing: -1 errno 2\n"
                     "lstat bad record: -1 errno 14\n"
                     "statfs /bin: 0\n"
                     "version 20030518 type memfs on / namemax 255 iosize 4096 fsid yes owner 0\n"
                     "mounts yes\n"
                     "getfsstat room for one: 1\n"
                     "mount memfs /\n"
                     "mount devfs /dev\n"
                     "mount memfs /tmp\n"
                     "access x: 0\n"
                     "access w: -1 errno 30\n"
                     "access missing: -1 errno 2\n"
                     "pathconf name max 255\n"
                     "chmod /tmp: 0\n"
                     "mode fc0\n"
                     "chmod read-only: -1 errno 30\n"
                     "utimes /tmp: 0\n"
                     "atime 1000 5000 mtime 2000 999999000\n"
                     "utimes bad microseconds: -1 errno 22\n"
                     "chdir /bin: 0\n"
                     "stat relative: 0\n"
                     "chdir to a file: -1 errno 20\n"
                     "chroot /tmp: 0\n"
                     "stat / inside: 0\n"
                     "root is /tmp yes\n"
                     "stat /bin inside: -1 errno 2\n"
                     "sync\n"
                     "setuid 1000: 0\n"
                     "statfs unprivileged: 0\n"
                     "fsid no\n"
                     "chroot unprivileged: -1 errno 1\n"
                     "chmod not owner: -1 errno 1\n");
}

} // namespace
