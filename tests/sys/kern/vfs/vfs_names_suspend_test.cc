// The directory calls against write suspension, on 4 CPUs: a call that finds its mount being
// suspended lets go of everything its lookup returned (no vnode locked, no path buffer held)
// while it waits, and once the mount is resumed it looks its name up again and finishes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "sys/sys/vfs_syscalls.h"
#include "tests/sys/kern/sched/sched_test_util.h"
#include "tests/sys/kern/vfs/vnops_world.h"

namespace torva {
namespace {

using vnopstest::world;

bool sleeping_on(thread *td, const char *wmesg)
{
    mtx_lock_spin(&sched_lock);
    bool on = td->td_wmesg != nullptr && std::strcmp(td->td_wmesg, wmesg) == 0;
    mtx_unlock_spin(&sched_lock);
    return on;
}

// The file system's sync reaches the stable state at once.
int stable_sync(mount *mp, int waitfor, thread *)
{
    MNT_ILOCK(mp);
    if (waitfor == MNT_SUSPEND) {
        mp->kern_flag |= MNTKF_SUSPEND2 | MNTKF_SUSPENDED;
    }
    MNT_IUNLOCK(mp);
    return 0;
}

vfsops stable_ops;

struct name_work {
    const char *what;
    int (*call)();
    std::atomic<int> result{-1};
    thread *td = nullptr;
};

void worker(void *arg)
{
    auto *wk = static_cast<name_work *>(arg);
    wk->result = wk->call();
}

TEST(NameCallsSuspension, WaitHoldingNothingAndFinishOnResume)
{
    schedtest::run(4, [] {
        world w;
        w.make("/f", VREG, "x");
        w.make("/g", VREG, "y");
        w.make("/empty", VDIR);
        stable_ops = *w.mp->op;
        stable_ops.sync = stable_sync;
        w.mp->op = &stable_ops;
        ASSERT_EQ(vfs_write_suspend(w.mp), 0);

        static name_work works[] = {
            {"mkdir", [] { return kern_mkdir(curthread, "/newdir", UIO_SYSSPACE, 0755); }},
            {"unlink", [] { return kern_unlink(curthread, "/f", UIO_SYSSPACE); }},
            {"symlink", [] { return kern_symlink(curthread, "g", "/sl", UIO_SYSSPACE); }},
            {"rmdir", [] { return kern_rmdir(curthread, "/empty", UIO_SYSSPACE); }},
        };
        for (name_work &wk : works) {
            wk.td = schedtest::spawn(worker, &wk, -1, wk.what);
            ASSERT_NE(wk.td, nullptr);
        }
        ASSERT_TRUE(schedtest::wait_until([&] {
            for (name_work &wk : works) {
                if (!sleeping_on(wk.td, "suspfs")) {
                    return false;
                }
            }
            return true;
        }));
        // Waiting, they hold no vnode lock and no path buffer.
        for (auto &[path, vp] : w.vnodes) {
            SCOPED_TRACE(path);
            EXPECT_EQ(VOP_ISLOCKED(vp, nullptr), 0);
        }
        EXPECT_EQ(uma_zone_get_cur(namei_zone), 0);
        for (name_work &wk : works) {
            EXPECT_EQ(wk.result.load(), -1) << wk.what;
        }

        vfs_write_resume(w.mp);
        ASSERT_TRUE(schedtest::wait_until([&] {
            for (name_work &wk : works) {
                if (wk.result.load() == -1) {
                    return false;
                }
            }
            return true;
        }));
        for (name_work &wk : works) {
            EXPECT_EQ(wk.result.load(), 0) << wk.what;
        }
        EXPECT_EQ(w.mp->writeopcount, 0);
        auto exists = [](const char *path) {
            nameidata nd;
            NDINIT(&nd, NAMEOP_LOOKUP, 0, UIO_SYSSPACE, path, curthread);
            int error = namei(&nd);
            if (error == 0) {
                vrele(nd.vp);
            }
            return error == 0;
        };
        EXPECT_TRUE(exists("/newdir"));
        EXPECT_FALSE(exists("/f"));
        EXPECT_TRUE(exists("/sl"));
        EXPECT_FALSE(exists("/empty"));
        EXPECT_EQ(uma_zone_get_cur(namei_zone), 0);
    });
}

} // namespace
} // namespace torva
