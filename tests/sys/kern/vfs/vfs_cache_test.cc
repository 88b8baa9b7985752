// The name cache over the lookup tests' tree: "." and "..", negative entries and their limit,
// the cache switched off, and the reverse walk (vn_fullpath, __getcwd) with the purges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sys/sys/errno.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/lockmgr.h"
#include "sys/sys/malloc.h"
#include "sys/sys/namei.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/vnode.h"
#include "tests/sys/kern/kern_sysctl_test.h"
#include "tests/sys/kern/vfs/vfs_test_world.h"

namespace torva {
namespace {

using vfstest::world;

thread *td()
{
    return sctest::td();
}

// Looks path up and lets everything go; the error.
int look(const std::string &path, uint32_t op = NAMEOP_LOOKUP)
{
    nameidata nd;
    uint32_t flags = NAMEF_LOCK_LEAF | (op == NAMEOP_LOOKUP ? 0 : NAMEF_LOCK_PARENT);
    NDINIT(&nd, op, flags, UIO_SYSSPACE, path.c_str(), td());
    int error = namei(&nd);
    if (error == 0) {
        NDFREE(&nd, 0);
    }
    return error;
}

// A component record for a direct cache call.
lookup_component component(const char *name, uint32_t op = NAMEOP_LOOKUP,
                           uint32_t flags = NAMEF_MAKE_ENTRY)
{
    lookup_component cn{};
    cn.op = op;
    cn.flags = flags;
    cn.thread = td();
    cn.cred = td()->td_ucred;
    cn.lock_flags = LK_EXCLUSIVE;
    cn.name_ptr = const_cast<char *>(name);
    cn.name_len = static_cast<int32_t>(std::strlen(name));
    return cn;
}

// Seeds the cache with n positive entries (the links c0, c1 ... of the root).
void seed(int n)
{
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(look("/c" + std::to_string(i)), 0);
    }
}

TEST(NameCache, DotIsTheDirectoryAndCountsDothits)
{
    sctest::run([] {
        world w;
        auto before = w.snap();
        uint32_t hits = dothits;
        nameidata nd;
        NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_LOCK_LEAF, UIO_SYSSPACE, "/dir/.", td());
        ASSERT_EQ(namei(&nd), 0);
        EXPECT_EQ(tfs::N(nd.vp), w.at("/dir"));
        EXPECT_EQ(dothits, hits + 1);
        vput(nd.vp);
        EXPECT_EQ(w.snap(), before);
    });
}

TEST(NameCache, DotDotOnlyWithTheParentPointer)
{
    sctest::run([] {
        world w;
        vnode *dvp = w.vnode_of("/dir");
        vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td());
        lookup_component cn = component("..");
        vnode *vp = nullptr;
        uint32_t hits = dotdothits;
        // No parent pointer yet: not answered.
        EXPECT_EQ(cache_lookup(dvp, &vp, &cn), 0);
        EXPECT_EQ(dotdothits, hits + 1);
        // Entering "dir" under the root gives it its parent.
        VOP_UNLOCK(dvp, 0, td());
        ASSERT_EQ(look("/dir/file"), 0);
        vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td());
        ASSERT_EQ(cache_lookup(dvp, &vp, &cn), -1);
        EXPECT_EQ(vp, rootvnode);
        EXPECT_NE(VOP_ISLOCKED(vp, nullptr), 0);
        EXPECT_NE(VOP_ISLOCKED(dvp, nullptr), 0);
        vput(vp);
        // A lookup that does not allow caching is not answered either.
        cn.flags &= ~NAMEF_MAKE_ENTRY;
        EXPECT_EQ(cache_lookup(dvp, &vp, &cn), 0);
        vput(dvp);
    });
}

TEST(NameCache, NegativeEntryAnswersUntilACreate)
{
    sctest::run([] {
        world w;
        seed(16);
        int fs_calls = tfs::lookups;
        EXPECT_EQ(look("/dir/none"), ENOENT);
        EXPECT_EQ(numneg, 1u);
        EXPECT_GT(tfs::lookups, fs_calls);
        // Answered by the cache alone now.
        fs_calls = tfs::lookups;
        uint32_t neghits = numneghits;
        EXPECT_EQ(look("/dir/none"), ENOENT);
        EXPECT_EQ(tfs::lookups, fs_calls);
        EXPECT_EQ(numneghits, neghits + 1);
        // User space sees the hits among the eight effectiveness counters.
        uint32_t stats[8] = {};
        size_t len = sizeof(stats);
        ASSERT_EQ(
            kernel_sysctlbyname(td(), "vfs.cache.nchstats", stats, &len, nullptr, 0, nullptr, 0),
            0);
        EXPECT_EQ(len, sizeof(stats));
        EXPECT_EQ(stats[1], nchstats.ncs_neghits);
        EXPECT_GE(stats[1], 1u);
        // A create lookup removes it and asks the file system.
        uint32_t negzaps = numnegzaps;
        EXPECT_EQ(look("/dir/none", NAMEOP_CREATE), 0);
        EXPECT_EQ(numnegzaps, negzaps + 1);
        EXPECT_EQ(numneg, 0u);
        EXPECT_EQ(tfs::lookups, fs_calls + 1);
    });
}

TEST(NameCache, NegativeEntriesKeptToOneInSixteen)
{
    sctest::run([] {
        world w;
        seed(32);
        for (int i = 0; i < 10; i++) {
            EXPECT_EQ(look("/dir/m" + std::to_string(i)), ENOENT);
            EXPECT_LE(16 * numneg, numcache) << i;
        }
        EXPECT_GE(numneg, 2u);
        // The newest are kept, the oldest went first.
        int fs_calls = tfs::lookups;
        EXPECT_EQ(look("/dir/m9"), ENOENT);
        EXPECT_EQ(tfs::lookups, fs_calls);
        EXPECT_EQ(look("/dir/m0"), ENOENT);
        EXPECT_EQ(tfs::lookups, fs_calls + 1);
    });
}

TEST(NameCache, SwitchedOffEveryLookupMissesAndNothingIsEntered)
{
    sctest::run([] {
        world w;
        int32_t off = 0;
        ASSERT_EQ(
            kernel_sysctlbyname(td(), "debug.vfscache", nullptr, nullptr, &off, 4, nullptr, 0), 0);
        for (int round = 0; round < 2; round++) {
            int fs_calls = tfs::lookups;
            EXPECT_EQ(look("/dir/file"), 0);
            EXPECT_EQ(look("/dir/none"), ENOENT);
            EXPECT_EQ(tfs::lookups, fs_calls + 4);
        }
        EXPECT_EQ(numcache, 0u);
        doingcache = 1;
    });
}

TEST(NameCache, Getcwd)
{
    sctest::run([] {
        world w;
        char buf[64];
        struct cwd_case {
            const char *cwd;
            const char *root;
            unsigned len;
            int error;
            const char *text;
        };
        for (const cwd_case &c : {
                 cwd_case{"/dir/sub", "/", 1, EINVAL, nullptr},
                 cwd_case{"/dir/sub", "/", 8, ENOMEM, nullptr},
                 cwd_case{"/dir/sub", "/", 9, 0, "/dir/sub"},
                 cwd_case{"/", "/", 2, 0, "/"},
                 cwd_case{"/mnt/inner", "/", 64, 0, "/mnt/inner"},
                 cwd_case{"/mnt/", "/", 64, 0, "/mnt"},
                 cwd_case{"/chroot/in", "/chroot", 64, 0, "/in"},
             }) {
            SCOPED_TRACE(c.cwd);
            ASSERT_EQ(look(c.cwd), 0);
            w.set_dirs(c.cwd, c.root, nullptr);
            std::memset(buf, 0x55, sizeof(buf));
            EXPECT_EQ(kern___getcwd(td(), buf, UIO_SYSSPACE, c.len), c.error);
            if (c.text != nullptr) {
                EXPECT_STREQ(buf, c.text);
            }
        }
        // The system call, into user memory.
        w.set_dirs("/dir/sub", "/", nullptr);
        getcwd_args args{sctest::uptr(sctest::VA_RW), 100};
        ASSERT_EQ(sys___getcwd(td(), &args), 0);
        EXPECT_STREQ(reinterpret_cast<const char *>(sctest::user(sctest::VA_RW)), "/dir/sub");
        args.buf = sctest::uptr(sctest::VA_RO);
        EXPECT_EQ(sys___getcwd(td(), &args), EFAULT);
        w.set_dirs("/", "/", nullptr);
    });
}

TEST(NameCache, FullPathNeedsCachedNamesAndPurgesForgetThem)
{
    sctest::run([] {
        world w;
        auto fullpath = [&](const char *label, std::string *text) {
            vnode *vp = w.vnode_of(label);
            char *path = nullptr;
            char *freebuf = nullptr;
            int error = vn_fullpath(td(), vp, &path, &freebuf);
            if (error == 0) {
                *text = path;
                free(freebuf, M_TEMP);
            }
            vrele(vp);
            return error;
        };
        std::string text;
        uint32_t fail2 = numfullpathfail2;
        EXPECT_EQ(fullpath("/dir/file", &text), ENOENT);
        EXPECT_EQ(numfullpathfail2, fail2 + 1);
        ASSERT_EQ(look("/dir/file"), 0);
        ASSERT_EQ(look("/mnt/inner"), 0);
        ASSERT_EQ(fullpath("/dir/file", &text), 0);
        EXPECT_EQ(text, "/dir/file");
        ASSERT_EQ(fullpath("/mnt/inner", &text), 0);
        EXPECT_EQ(text, "/mnt/inner");
        EXPECT_EQ(vn_fullpath(td(), nullptr, nullptr, nullptr), EINVAL);

        // Purging a directory forgets the names under it and its own name.
        vnode *dir = w.vnode_of("/dir");
        cache_purge(dir);
        vrele(dir);
        EXPECT_EQ(fullpath("/dir/file", &text), ENOENT);
        // Purging a mount forgets the names in its directories only.
        ASSERT_EQ(look("/dir/file"), 0);
        cache_purgevfs(&w.b->mnt);
        // "inner" lost its name and with it its parent pointer.
        EXPECT_EQ(fullpath("/mnt/inner", &text), ENOTDIR);
        ASSERT_EQ(fullpath("/dir/file", &text), 0);
        EXPECT_EQ(text, "/dir/file");
    });
}

} // namespace
} // namespace torva
