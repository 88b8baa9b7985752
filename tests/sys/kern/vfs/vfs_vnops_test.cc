// The vnode file operations on an in-memory file system: vn_open's answers and what it leaves
// held, the write-protecting open, the sequential-access count, the bytes-available ioctl,
// vn_rdwr's residual rule, vn_rdwr_inchunks' pieces and vn_stat's record.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sys/sys/stat.h"
#include "tests/sys/kern/cred_test_util.h"
#include "tests/sys/kern/vfs/vnops_world.h"

namespace torva {
namespace {

using vnopstest::open_path;
using vnopstest::world;

// The tree most cases use.
void make_tree(world &w)
{
    w.make("/file", VREG, "hello");
    w.make("/dir", VDIR);
    w.make("/dir/inner", VREG, "x");
    w.make("/link", VLNK, "file");
    w.make("/prog", VREG, "\177ELF");
}

struct open_case {
    const char *what;
    std::string path;
    int flags;
    int error;
    const char *result = nullptr; // the node opened, when it existed before
    std::function<void(world &)> before = nullptr;
    std::function<void(world &)> after = nullptr;
};

TEST(VnOpen, AnswersAndNothingHeldAfterAFailure)
{
    sctest::run([] {
        world w;
        make_tree(w);
        w.at("/prog")->v_vflag |= VV_TEXT;
        std::vector<open_case> cases = {
            {"read an existing file", "/file", FREAD, 0, "/file"},
            {"write an existing file", "/file", FWRITE, 0, "/file"},
            {"follow a link", "/link", FREAD, 0, "/file"},
            {"create over an existing file", "/file", FREAD | FWRITE | O_CREAT, 0, "/file"},
            {"create and exclusive, the name exists", "/file", FWRITE | O_CREAT | O_EXCL, EEXIST},
            {"create and exclusive, the name is a directory", "/dir", FREAD | O_CREAT | O_EXCL,
             EEXIST},
            {"create on the root: the lookup's answer", "/", FREAD | O_CREAT, EISDIR},
            {"create and exclusive on a link", "/link", FWRITE | O_CREAT | O_EXCL, EEXIST},
            {"do not follow a link", "/link", FREAD | O_NOFOLLOW, EMLINK},
            {"a directory for writing", "/dir", FWRITE, EISDIR},
            {"a directory to truncate", "/dir", FREAD | O_TRUNC, EISDIR},
            {"a directory for reading", "/dir", FREAD, 0, "/dir"},
            {"a running program for writing", "/prog", FWRITE, ETXTBSY},
            {"a running program for reading", "/prog", FREAD, 0, "/prog"},
            {"no such name", "/none", FREAD, ENOENT},
            {"create in a missing directory", "/nodir/new", FWRITE | O_CREAT, ENOENT},
            {"write-protect with write", "/file", FREAD | FWRITE | O_WRITEPROT, EPERM},
            {"write-protect a file open for writing", "/file", FREAD | O_WRITEPROT, EPERM, nullptr,
             [](world &ww) { ww.at("/file")->v_writecount++; },
             [](world &ww) { ww.at("/file")->v_writecount--; }},
            {"an unprivileged reader of a private file", "/file", FREAD, EACCES, nullptr,
             [](world &) {
                 static ucred user = credtest::cred(1000);
                 curthread->td_ucred = &user;
             },
             [](world &) { curthread->td_ucred = &tfs::root_cred; }},
        };
        // A file only its owner may read.
        vattr va;
        vattr_null(&va);
        va.va_mode = 0600;
        vn_lock(w.at("/file"), LK_EXCLUSIVE | LK_RETRY, curthread);
        ASSERT_EQ(VOP_SETATTR(w.at("/file"), &va, &tfs::root_cred, curthread), 0);
        VOP_UNLOCK(w.at("/file"), 0, curthread);
        for (const open_case &c : cases) {
            SCOPED_TRACE(c.what);
            if (c.before) {
                c.before(w);
            }
            auto held = w.snap();
            thread *td = curthread;
            nameidata nd;
            NDINIT(&nd, NAMEOP_LOOKUP, 0, UIO_SYSSPACE, c.path.c_str(), td);
            int flags = c.flags;
            int error = vn_open(&nd, &flags, 0644, -1);
            EXPECT_EQ(error, c.error);
            if (error == 0) {
                ASSERT_NE(nd.vp, nullptr);
                if (c.result != nullptr) {
                    EXPECT_EQ(nd.vp, w.at(c.result));
                }
                EXPECT_NE(VOP_ISLOCKED(nd.vp, td), 0);
                EXPECT_EQ(nd.vp->v_writecount, (flags & FWRITE) != 0 ? 1 : 0);
                // The name existed: the open did not create it.
                EXPECT_EQ(flags & O_CREAT, 0);
                EXPECT_FALSE(mtx_owned(&Giant));
                NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
                VOP_UNLOCK(nd.vp, 0, td);
                EXPECT_EQ(vn_close(nd.vp, flags, td->td_ucred, td), 0);
            } else {
                EXPECT_EQ(nd.vp, nullptr);
            }
            EXPECT_EQ(w.snap(), held);
            if (c.after) {
                c.after(w);
            }
        }
    });
}

TEST(VnOpen, CreateMakesAnEmptyFileAndClearsTruncate)
{
    sctest::run([] {
        world w;
        make_tree(w);
        auto held = w.snap();
        thread *td = curthread;
        for (int extra : {0, O_EXCL}) {
            SCOPED_TRACE(extra);
            std::string path = extra != 0 ? "/dir/excl" : "/dir/new";
            nameidata nd;
            NDINIT(&nd, NAMEOP_LOOKUP, 0, UIO_SYSSPACE, path.c_str(), td);
            int flags = FREAD | FWRITE | O_CREAT | O_TRUNC | extra;
            ASSERT_EQ(vn_open(&nd, &flags, 0640, -1), 0);
            // Created by this open: O_CREAT stays, O_TRUNC is gone.
            EXPECT_EQ(flags, FREAD | FWRITE | O_CREAT | extra);
            vattr va;
            ASSERT_EQ(VOP_GETATTR(nd.vp, &va, td->td_ucred, td), 0);
            EXPECT_EQ(va.va_type, VREG);
            EXPECT_EQ(va.va_size, 0);
            EXPECT_EQ(va.va_mode & 07777, 0640);
            EXPECT_EQ(nd.vp->v_writecount, 1);
            NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
            VOP_UNLOCK(nd.vp, 0, td);
            EXPECT_EQ(vn_close(nd.vp, flags, td->td_ucred, td), 0);
            vnode *again = nullptr;
            EXPECT_EQ(open_path(path, FREAD | O_CREAT | O_EXCL, &again), EEXIST);
        }
        EXPECT_EQ(w.snap(), held);
    });
}

TEST(VnOpen, WriteProtectionHoldsUntilTheLastClose)
{
    sctest::run([] {
        world w;
        make_tree(w);
        thread *td = curthread;
        // Only openers hold the file here.
        vrele(w.at("/file"));
        w.vnodes.erase("/file");
        vnode *prot = nullptr;
        ASSERT_EQ(open_path("/file", FREAD | O_WRITEPROT, &prot), 0);
        EXPECT_NE(prot->v_vflag & VV_WRITEPROT, 0u);
        vnode *reader = nullptr;
        ASSERT_EQ(open_path("/file", FREAD, &reader), 0);
        vnode *vp = nullptr;
        for (int flags : {FWRITE, FREAD | O_TRUNC, FREAD | FWRITE | O_CREAT}) {
            SCOPED_TRACE(flags);
            EXPECT_EQ(open_path("/file", flags, &vp), EPERM);
        }
        // Not the last close: the protection stays.
        EXPECT_EQ(vn_close(reader, FREAD, td->td_ucred, td), 0);
        EXPECT_EQ(open_path("/file", FWRITE, &vp), EPERM);
        EXPECT_EQ(vn_close(prot, FREAD | O_WRITEPROT, td->td_ucred, td), 0);
        ASSERT_EQ(open_path("/file", FWRITE, &vp), 0);
        EXPECT_EQ(vp->v_vflag & VV_WRITEPROT, 0u);
        EXPECT_EQ(vn_close(vp, FWRITE, td->td_ucred, td), 0);
    });
}

} // namespace
} // namespace torva
