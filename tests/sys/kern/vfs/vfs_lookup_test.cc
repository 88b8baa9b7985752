// Path-name lookup over a small tree with a second file system mounted on /mnt: the root and its
// operations, slashes, "..", mount points both ways, symbolic links and their limit, component
// lengths, what NDFREE keeps; after every case no vnode reference, lock, path buffer or Giant
// hold is left over.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sys/sys/errno.h"
#include "sys/sys/file.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/namei.h"
#include "sys/sys/proc.h"
#include "sys/sys/vnode.h"
#include "sys/vm/uma.h"
#include "tests/sys/kern/kern_sysctl_test.h"
#include "tests/sys/kern/vfs/vfs_test_world.h"

namespace torva {
namespace {

using vfstest::world;

// What a table case ends with: a vnode of the node labelled so, or none.
struct lookup_case {
    const char *what;
    uint32_t op;
    uint32_t flags;
    std::string path;
    int error;
    const char *result;           // label of the node, or null for no vnode
    const char *parent = nullptr; // label of dvp when a parent is asked for
    const char *cwd = "/";
    const char *root = "/";
    const char *jail = nullptr;
};

void run_cases(world &w, const std::vector<lookup_case> &cases)
{
    for (const lookup_case &c : cases) {
        SCOPED_TRACE(c.what);
        w.set_dirs(c.cwd, c.root, c.jail);
        auto before = w.snap();
        nameidata nd;
        NDINIT(&nd, c.op, c.flags, UIO_SYSSPACE, c.path.c_str(), sctest::td());
        int error = namei(&nd);
        EXPECT_EQ(error, c.error);
        if (error == 0) {
            EXPECT_EQ(nd.vp == nullptr ? nullptr : tfs::N(nd.vp),
                      c.result ? w.at(c.result) : nullptr);
            if (c.parent != nullptr) {
                ASSERT_NE(nd.dvp, nullptr);
                EXPECT_EQ(tfs::N(nd.dvp), w.at(c.parent));
            }
            EXPECT_FALSE(mtx_owned(&Giant));
            NDFREE(&nd, 0);
        } else {
            EXPECT_EQ(nd.vp, nullptr);
        }
        EXPECT_EQ(w.snap(), before);
        w.set_dirs("/", "/", nullptr);
    }
}

constexpr uint32_t LOOKUP = NAMEOP_LOOKUP, CREATE = NAMEOP_CREATE, DELETE = NAMEOP_DELETE;
constexpr uint32_t LEAF = NAMEF_LOCK_LEAF, PARENT = NAMEF_LOCK_PARENT, FOLLOW = NAMEF_FOLLOW;

TEST(Namei, RootSlashesAndTrailingSlashes)
{
    sctest::run([] {
        world w;
        run_cases(
            w, {
                   {"the root", LOOKUP, LEAF, "/", 0, "/"},
                   {"the root with its parent", LOOKUP, LEAF | PARENT, "/", 0, "/", "/"},
                   {"the root, parent locked only", LOOKUP, PARENT, "/", 0, "/", "/"},
                   {"creating the root", CREATE, LEAF | PARENT, "/", EISDIR, nullptr},
                   {"removing the root", DELETE, LEAF | PARENT, "/", EISDIR, nullptr},
                   {"two slashes", LOOKUP, LEAF, "//dir//file", 0, "/dir/file"},
                   {"relative", LOOKUP, LEAF, "dir/file", 0, "/dir/file"},
                   {"a file with a slash", LOOKUP, LEAF, "/dir/file/", ENOTDIR, nullptr},
                   {"a directory with slashes", LOOKUP, LEAF, "/dir//", 0, "/dir"},
                   {"mkdir of a new name with a slash", CREATE, LEAF | PARENT | NAMEF_WILL_BE_DIR,
                    "/dir/new/", 0, nullptr, "/dir"},
                   {"create of a new name with a slash", CREATE, LEAF | PARENT, "/dir/new/", ENOENT,
                    nullptr},
                   {"create of a new name", CREATE, LEAF | PARENT, "/dir/new", 0, nullptr, "/dir"},
                   {"create without a parent", CREATE, LEAF, "/dir/new", 0, nullptr},
                   {"create on a read-only request", CREATE, LEAF | PARENT | NAMEF_READ_ONLY,
                    "/dir/new", EROFS, nullptr},
                   {"a missing name", LOOKUP, LEAF, "/dir/none", ENOENT, nullptr},
                   {"through a missing directory", CREATE, LEAF | PARENT, "/none/new", ENOENT,
                    nullptr},
                   {"through a file", LOOKUP, LEAF, "/file/x", ENOTDIR, nullptr},
                   {"an empty path", LOOKUP, LEAF, "", ENOENT, nullptr},
                   {"removing ..", DELETE, LEAF | PARENT, "/dir/..", EINVAL, nullptr},
                   {"removing a name on a read-only request", DELETE,
                    LEAF | PARENT | NAMEF_READ_ONLY, "/dir/file", EROFS, nullptr},
               });
    });
}

TEST(Namei, DotDotStopsAtTheRootsAndCrossesMounts)
{
    sctest::run([] {
        world w;
        run_cases(
            w,
            {
                {"in the global root", LOOKUP, LEAF, "/..", 0, "/"},
                {"from a directory", LOOKUP, LEAF, "..", 0, "/", nullptr, "/dir"},
                {"in the process root", LOOKUP, LEAF, "/../..", 0, "/chroot", nullptr, "/chroot",
                 "/chroot"},
                {"from below the process root", LOOKUP, LEAF, "../../..", 0, "/chroot", nullptr,
                 "/chroot/in", "/chroot"},
                {"in a jail's top", LOOKUP, LEAF, "../..", 0, "/jail", nullptr, "/jail/j", "/",
                 "/jail"},
                {"down into the mount", LOOKUP, LEAF, "/mnt", 0, "/mnt/"},
                {"in the mounted file system", LOOKUP, LEAF, "/mnt/inner", 0, "/mnt/inner"},
                {"up out of the mount", LOOKUP, LEAF, "/mnt/inner/../..", 0, "/"},
                {"from the mount's root", LOOKUP, LEAF, "..", 0, "/", nullptr, "/mnt/"},
                {"not down into the mount", LOOKUP, LEAF | NAMEF_NO_CROSS_MOUNT, "/mnt", 0, "/mnt"},
                {"not up out of the mount", LOOKUP, LEAF | NAMEF_NO_CROSS_MOUNT, "..", 0, "/mnt/",
                 nullptr, "/mnt/"},
            });
    });
}

TEST(Namei, SymbolicLinks)
{
    sctest::run([] {
        world w;
        run_cases(w, {
                         {"32 links", LOOKUP, LEAF | FOLLOW, "/c1", 0, "/file"},
                         {"33 links", LOOKUP, LEAF | FOLLOW, "/c0", ELOOP, nullptr},
                         {"a loop", LOOKUP, LEAF | FOLLOW, "/loop", ELOOP, nullptr},
                         {"a final link not followed", LOOKUP, LEAF, "/c32", 0, "/c32"},
                         {"a link in the middle", LOOKUP, LEAF, "/dirlink/file", 0, "/dir/file"},
                         {"a link with a slash", LOOKUP, LEAF, "/dirlink/", 0, "/dir"},
                         {"an absolute link under a process root", LOOKUP, LEAF | FOLLOW,
                          "/abslink", 0, "/chroot/in", nullptr, "/chroot", "/chroot"},
                         {"an absolute link, global root", LOOKUP, LEAF | FOLLOW, "/chroot/abslink",
                          ENOENT, nullptr},
                         {"an empty link", LOOKUP, LEAF | FOLLOW, "/emptylink", ENOENT, nullptr},
                         {"a link's parent", LOOKUP, LEAF | PARENT | FOLLOW, "/dir/uplink", 0,
                          "/file", "/"},
                     });
    });
}

TEST(Namei, NameLengths)
{
    sctest::run([] {
        world w;
        std::string long_path = "/";
        while (long_path.size() < NAMEI_PATH_MAX) {
            long_path += "dir/../";
        }
        run_cases(
            w, {
                   {"a 255-byte component", LOOKUP, LEAF, "/" + std::string(255, 'n'), 0, "/n255"},
                   {"a 256-byte component", LOOKUP, LEAF, "/" + std::string(256, 'n'), ENAMETOOLONG,
                    nullptr},
                   {"a 1024-byte path", LOOKUP, LEAF, long_path, ENAMETOOLONG, nullptr},
                   {"a link that makes the path too long", LOOKUP, LEAF,
                    "/longlink/" + std::string(250, 'x') + "/" + std::string(250, 'x'),
                    ENAMETOOLONG, nullptr},
               });
    });
}

TEST(Namei, UserSpacePathAndGiant)
{
    sctest::run([] {
        world w;
        auto before = w.snap();
        std::strcpy(reinterpret_cast<char *>(sctest::user(sctest::VA_RW)), "/dir/file");
        nameidata nd;
        NDINIT(&nd, LOOKUP, LEAF | NAMEF_MPSAFE, UIO_USERSPACE,
               static_cast<const char *>(sctest::uptr(sctest::VA_RW)), sctest::td());
        ASSERT_EQ(namei(&nd), 0);
        EXPECT_EQ(tfs::N(nd.vp), w.at("/dir/file"));
        // The caller asked to take Giant back itself.
        EXPECT_NE(nd.cn.flags & NAMEF_GIANT_HELD, 0u);
        EXPECT_TRUE(mtx_owned(&Giant));
        vput(nd.vp);
        mtx_unlock(&Giant);
        // A path that is not there to copy.
        NDINIT(&nd, LOOKUP, LEAF, UIO_USERSPACE,
               static_cast<const char *>(sctest::uptr(sctest::VA_BAD)), sctest::td());
        EXPECT_EQ(namei(&nd), EFAULT);
        EXPECT_EQ(w.snap(), before);
    });
}

TEST(Namei, NdfreeKeepsWhatItIsToldTo)
{
    sctest::run([] {
        world w;
        auto before = w.snap();
        nameidata nd;
        NDINIT(&nd, LOOKUP, LEAF | PARENT | NAMEF_SAVE_NAME, UIO_SYSSPACE, "/dir/file",
               sctest::td());
        ASSERT_EQ(namei(&nd), 0);
        EXPECT_NE(nd.cn.flags & NAMEF_HAS_BUFFER, 0u);
        EXPECT_EQ(uma_zone_get_cur(namei_zone), before.paths + 1);
        NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
        EXPECT_EQ(uma_zone_get_cur(namei_zone), before.paths);
        EXPECT_EQ(nd.cn.flags & NAMEF_HAS_BUFFER, 0u);
        // The vnodes are the caller's still: referenced and locked.
        ASSERT_EQ(tfs::N(nd.vp), w.at("/dir/file"));
        ASSERT_EQ(tfs::N(nd.dvp), w.at("/dir"));
        EXPECT_NE(VOP_ISLOCKED(nd.vp, nullptr), 0);
        EXPECT_NE(VOP_ISLOCKED(nd.dvp, nullptr), 0);
        vput(nd.vp);
        vput(nd.dvp);
        EXPECT_EQ(w.snap(), before);

        // Keeping the leaf's reference but not its lock; the parent goes.
        NDINIT(&nd, LOOKUP, LEAF | PARENT, UIO_SYSSPACE, "/dir/file", sctest::td());
        ASSERT_EQ(namei(&nd), 0);
        vnode *vp = nd.vp;
        NDFREE(&nd, NDFREE_KEEP_LEAF_REF);
        EXPECT_EQ(nd.vp, vp);
        EXPECT_EQ(nd.dvp, nullptr);
        EXPECT_EQ(VOP_ISLOCKED(vp, nullptr), 0);
        vrele(vp);
        EXPECT_EQ(w.snap(), before);
    });
}

TEST(Relookup, RepeatsTheLastComponent)
{
    sctest::run([] {
        world w;
        auto before = w.snap();
        nameidata nd;
        NDINIT(&nd, DELETE, LEAF | PARENT | NAMEF_SAVESTART, UIO_SYSSPACE, "/dir/file",
               sctest::td());
        ASSERT_EQ(namei(&nd), 0);
        ASSERT_EQ(nd.start_dir, nd.dvp);
        // Rename and remove drop both and look the name up again in the saved parent.
        vput(nd.vp);
        VOP_UNLOCK(nd.dvp, 0, sctest::td());
        vrele(nd.dvp);
        nd.cn.flags &= ~NAMEF_SAVESTART;
        vnode *vp = nullptr;
        ASSERT_EQ(relookup(nd.start_dir, &vp, &nd.cn), 0);
        EXPECT_EQ(tfs::N(vp), w.at("/dir/file"));
        vput(vp);
        vput(nd.start_dir);
        NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
        EXPECT_EQ(w.snap(), before);
    });
}

} // namespace
} // namespace torva

namespace torva {
namespace {

TEST(AlternatePath, UsedOnlyWhenTheNameExistsUnderThePrefix)
{
    sctest::run([] {
        world w;
        auto before = w.snap();
        struct alt_case {
            const char *path;
            int create;
            int error;
            const char *result;
        };
        for (const alt_case &c : {
                 alt_case{"/in", 0, 0, "/chroot/in"},
                 alt_case{"/in/new", 1, 0, "/chroot/in/new"},
                 alt_case{"/none", 0, ENOENT, "/none"},
                 alt_case{"/none/new", 1, ENOENT, "/none/new"},
                 alt_case{"/", 0, ENOENT, "/"},
                 alt_case{"in", 0, EINVAL, "in"},
             }) {
            SCOPED_TRACE(c.path);
            char *buf = nullptr;
            EXPECT_EQ(
                kern_alternate_path(sctest::td(), "/chroot", c.path, UIO_SYSSPACE, &buf, c.create),
                c.error);
            ASSERT_NE(buf, nullptr);
            EXPECT_STREQ(buf, c.result);
            free(buf, M_TEMP);
            EXPECT_EQ(w.snap(), before);
        }
    });
}

} // namespace
} // namespace torva
