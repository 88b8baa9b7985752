// The mount calls from a cross-built program: the option list's checks, the root flag, unknown
// types, the old call's data block, unmount's look-up by name and by file-system id, and
// vfs.usermount keeping unprivileged users from mounting and unmounting.
#include <gtest/gtest.h>

#include "tests/sys/user_harness.h"

namespace {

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
