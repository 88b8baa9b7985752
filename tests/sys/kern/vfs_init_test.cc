// File-system types and mount options: registration (type numbers, defaults, the ABI check,
// duplicates, the type's sysctl node renumbered), "ffs" finding "ufs", unloading a type in use,
// and the option readers and the filter of unknown options.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sys/libkern/arc4random.h"
#include "sys/sys/errno.h"
#include "sys/sys/synch.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mount.h"
#include "sys/sys/sysctl.h"
#include "tests/sys/console_capture.h"
#include "tests/sys/kern/cred_test_util.h"
#include "tests/sys/kern/kern_sysctl_test.h"

namespace torva {
namespace {

int inits;
int test_init(vfsconf *)
{
    inits++;
    return 0;
}

// A type record with its own operation table (only init given).
struct test_type {
    vfsops ops{};
    vfsconf vfc{};
    explicit test_type(const char *name, uint32_t version = VFS_VERSION)
    {
        ops.init = test_init;
        vfc.version = version;
        std::strncpy(vfc.name, name, MFSNAMELEN - 1);
        vfc.vfsops = &ops;
    }
};

int load(test_type &t)
{
    return vfs_modevent(nullptr, VFS_MOD_LOAD, &t.vfc);
}
int unload(test_type &t)
{
    return vfs_modevent(nullptr, VFS_MOD_UNLOAD, &t.vfc);
}

ucred root_cred = credtest::cred(0);

void run(const std::function<void()> &body)
{
    sctest::run([&] {
        if (mtxpool_sleep == nullptr) {
            mtx_pool_setup_dynamic();
        }
        if (mtxpool_lockbuilder == nullptr) {
            mtx_pool_setup_static(); // the busy locks' interlocks
        }
        arc4_init(); // the mounts' hash seeds
        sleepinit(); // wake-ups of mounts
        root_cred.cr_mtxp = mtx_pool_find(mtxpool_sleep, &root_cred);
        sctest::td()->td_ucred = &root_cred;
        malloc_init(M_MOUNT);
        inits = 0;
        body();
    });
}

TEST(VfsTypes, RegistrationFillsDefaultsAndFfsFindsUfs)
{
    run([] {
        test_type ufs("ufs");
        ASSERT_EQ(load(ufs), 0);
        EXPECT_EQ(ufs.vfc.typenum, 1);
        EXPECT_EQ(inits, 1);
        EXPECT_EQ(ufs.ops.root, &vfs_stdroot);
        EXPECT_EQ(ufs.ops.sync, &vfs_stdnosync);
        EXPECT_EQ(ufs.ops.checkexp, &vfs_stdcheckexp);
        EXPECT_EQ(ufs.ops.mount, nullptr); // mount and unmount have no defaults
        EXPECT_EQ(vfs_byname("ffs"), &ufs.vfc);
        EXPECT_EQ(vfs_byname("ufs"), &ufs.vfc);
        EXPECT_EQ(vfs_byname("uf"), nullptr);

        test_type again("ufs");
        EXPECT_EQ(load(again), EEXIST);
        ktest::console_capture cap;
        test_type old("oldfs", 0x19660119);
        EXPECT_EQ(load(old), EINVAL);
        EXPECT_EQ(cap.text, "ERROR: filesystem oldfs, unsupported ABI version 19660119\n");
        EXPECT_EQ(vfs_byname("oldfs"), nullptr);
        // Events without a record, and unknown events.
        EXPECT_EQ(vfs_modevent(nullptr, VFS_MOD_LOAD, nullptr), 0);
        EXPECT_EQ(vfs_modevent(nullptr, 7, &ufs.vfc), EOPNOTSUPP);
        EXPECT_EQ(unload(ufs), 0);
    });
}

TEST(VfsTypes, TypeNumbersAreReusedOnlyFromTheTop)
{
    run([] {
        // Unloading the highest number gives it out again; unloading a lower one does not.
        struct step {
            const char *unload_name;
            int32_t next;
        };
        for (step s : {step{"t3", 3}, step{"t2", 4}}) {
            test_type t1("t1"), t2("t2"), t3("t3"), t4("t4");
            ASSERT_EQ(load(t1), 0);
            ASSERT_EQ(load(t2), 0);
            ASSERT_EQ(load(t3), 0);
            ASSERT_EQ(t3.vfc.typenum, 3);
            test_type &gone = std::strcmp(s.unload_name, "t3") == 0 ? t3 : t2;
            test_type &kept = &gone == &t3 ? t2 : t3;
            ASSERT_EQ(unload(gone), 0);
            ASSERT_EQ(load(t4), 0);
            EXPECT_EQ(t4.vfc.typenum, s.next) << "after unloading " << s.unload_name;
            // All gone, the numbers start at 1 again.
            ASSERT_EQ(unload(t4), 0);
            ASSERT_EQ(unload(kept), 0);
            ASSERT_EQ(unload(t1), 0);
            EXPECT_EQ(maxvfsconf, 1);
            EXPECT_EQ(vfsconf_list, nullptr);
        }
        test_type stranger("stranger");
        EXPECT_EQ(unload(stranger), EINVAL);
    });
}

TEST(VfsTypes, UnloadingATypeInUseIsRefused)
{
    run([] {
        test_type t("busyfs");
        ASSERT_EQ(load(t), 0);
        mount *mp = nullptr;
        ASSERT_EQ(vfs_mount_alloc(nullptr, &t.vfc, "/mnt", sctest::td(), &mp), 0);
        EXPECT_EQ(t.vfc.refcount, 1);
        EXPECT_EQ(unload(t), EBUSY);
        EXPECT_EQ(vfs_byname("busyfs"), &t.vfc);
        EXPECT_STREQ(mp->stat.f_fstypename, "busyfs");
        EXPECT_STREQ(mp->stat.f_mntonname, "/mnt");
        EXPECT_EQ(mp->iosize_max, 65536);
        vfs_mount_destroy(mp, sctest::td());
        EXPECT_EQ(t.vfc.refcount, 0);
        EXPECT_EQ(unload(t), 0);
        EXPECT_EQ(vfs_byname("busyfs"), nullptr);
    });
}

TEST(VfsTypes, TheTypesSysctlNodeTakesItsNumber)
{
    run([] {
        sysctl_ctx_list ctx;
        sysctl_ctx_init(&ctx);
        sysctl_oid *node = sysctl_add_oid(&ctx, &sysctl__vfs_children, OID_AUTO, "nodefs",
                                          CTLTYPE_NODE | CTLFLAG_RW, nullptr, 0, nullptr, "N",
                                          "test type");
        ASSERT_NE(node, nullptr);
        test_type a("other"), t("nodefs");
        ASSERT_EQ(load(a), 0);
        ASSERT_EQ(load(t), 0);
        EXPECT_EQ(node->oid_number, t.vfc.typenum);
        EXPECT_EQ(sysctl_find_oidname("nodefs", &sysctl__vfs_children), node);
        sysctl_ctx_free(&ctx);
        EXPECT_EQ(unload(t), 0);
        EXPECT_EQ(unload(a), 0);
    });
}

// ---- option lists ----

vfsopt *add(vfsoptlist *opts, const char *name, const void *value, int len)
{
    auto *opt = static_cast<vfsopt *>(malloc(sizeof(vfsopt), M_MOUNT, M_WAITOK | M_ZERO));
    size_t n = std::strlen(name) + 1;
    opt->name = static_cast<char *>(malloc(n, M_MOUNT, M_WAITOK));
    std::memcpy(opt->name, name, n);
    if (len > 0) {
        opt->value = malloc(static_cast<size_t>(len), M_MOUNT, M_WAITOK);
        std::memcpy(opt->value, value, static_cast<size_t>(len));
    }
    opt->len = len;
    opt->link.prev = opts->last;
    if (opts->last != nullptr) {
        opts->last->link.next = opt;
    } else {
        opts->first = opt;
    }
    opts->last = opt;
    return opt;
}

vfsoptlist *newlist()
{
    return static_cast<vfsoptlist *>(malloc(sizeof(vfsoptlist), M_MOUNT, M_WAITOK | M_ZERO));
}

TEST(VfsOptions, ReadersFindTheFirstOptionOfAName)
{
    run([] {
        vfsoptlist *opts = newlist();
        add(opts, "from", "/dev/md0", 9);
        add(opts, "raw", "ab", 2); // no NUL
        add(opts, "size", "4096", 5);
        add(opts, "noatime", nullptr, 0);
        add(opts, "from", "second", 7);

        int error = -1;
        EXPECT_STREQ(vfs_getopts(opts, "from", &error), "/dev/md0");
        EXPECT_EQ(error, 0);
        EXPECT_EQ(vfs_getopts(opts, "raw", &error), nullptr);
        EXPECT_EQ(error, EINVAL);
        EXPECT_EQ(vfs_getopts(opts, "absent", &error), nullptr);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(vfs_getopts(opts, "noatime", &error), nullptr); // no value at all
        EXPECT_EQ(error, EINVAL);

        void *value = nullptr;
        int len = -1;
        EXPECT_EQ(vfs_getopt(opts, "raw", &value, &len), 0);
        EXPECT_EQ(len, 2);
        EXPECT_EQ(std::memcmp(value, "ab", 2), 0);
        EXPECT_EQ(vfs_getopt(opts, "noatime", nullptr, nullptr), 0);
        EXPECT_EQ(vfs_getopt(opts, "fr", nullptr, nullptr), ENOENT);

        uint32_t word = 0x10;
        EXPECT_EQ(vfs_flagopt(opts, "noatime", &word, 0x1), 1);
        EXPECT_EQ(word, 0x11u);
        EXPECT_EQ(vfs_flagopt(opts, "sync", &word, 0x10), 0);
        EXPECT_EQ(word, 0x1u);
        EXPECT_EQ(vfs_flagopt(opts, "noatime", nullptr, 0x1), 1);

        char buf[2];
        EXPECT_EQ(vfs_copyopt(opts, "raw", buf, 2), 0);
        EXPECT_EQ(std::memcmp(buf, "ab", 2), 0);
        EXPECT_EQ(vfs_copyopt(opts, "raw", buf, 1), EINVAL);
        EXPECT_EQ(vfs_copyopt(opts, "nothere", buf, 2), ENOENT);

        int32_t size = 0;
        EXPECT_EQ(vfs_scanopt(opts, "size", "%d", &size), 1);
        EXPECT_EQ(size, 4096);
        EXPECT_EQ(vfs_scanopt(opts, "raw", "%s", buf), 0);
        EXPECT_EQ(vfs_scanopt(opts, "nothere", "%d", &size), 0);

        vfs_freeopt(opts, opts->first);
        EXPECT_STREQ(vfs_getopts(opts, "from", &error), "second");
        vfs_freeopts(opts);
    });
}

TEST(VfsOptions, FilterAcceptsGlobalAndLegalNamesWithOrWithoutNo)
{
    run([] {
        const char *legal[] = {"from", "size", nullptr};
        struct filter_case {
            std::vector<const char *> names;
            int error;
            std::string printed;
        };
        const filter_case cases[] = {
            {{"noexec", "nosuid", "exec", "suid", "ro", "norw", "update", "errmsg", "fstype",
              "fspath", "rdonly"},
             0,
             ""},
            {{"from", "nosize", "nofrom"}, 0, ""},
            {{"from", "bogus", "size"}, EINVAL, "mount option <bogus> is unknown\n"},
            {{"nobogus"}, EINVAL, "mount option <bogus> is unknown\n"},
            {{"no"}, EINVAL, "mount option <> is unknown\n"},
        };
        for (const filter_case &c : cases) {
            vfsoptlist *opts = newlist();
            for (const char *n : c.names) {
                add(opts, n, nullptr, 0);
            }
            ktest::console_capture cap;
            EXPECT_EQ(vfs_filteropt(opts, legal), c.error) << c.names[0];
            EXPECT_EQ(cap.text, c.printed);
            vfs_freeopts(opts);
        }
    });
}

} // namespace
} // namespace torva
