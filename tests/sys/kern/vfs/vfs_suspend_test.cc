// The vnode file operations with the scheduler running: vn_rdwr_inchunks' pieces (it yields the
// processor between them), and write suspension of a mount on 4 CPUs: new writers wait (or are
// refused without waiting) while running ones drain, the file system's sync reaches the stable
// state, secondary writes go on only in the first phase, and resuming lets the waiters in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "sys/sys/synch.h"
#include "tests/sys/kern/sched/sched_test_util.h"
#include "tests/sys/kern/vfs/vnops_world.h"

namespace torva {
namespace {

using vnopstest::record;
using vnopstest::seen;
using vnopstest::transfer;
using vnopstest::world;

bool sleeping_on(thread *td, const char *wmesg)
{
    mtx_lock_spin(&sched_lock);
    bool on = td->td_wmesg != nullptr && std::strcmp(td->td_wmesg, wmesg) == 0;
    mtx_unlock_spin(&sched_lock);
    return on;
}

TEST(VnRdwr, InChunksKeepsEveryPieceInsideOne64KBlock)
{
    schedtest::run(1, [] {
        world w;
        vnode *vp = w.make("/f", VREG);
        record(vp);
        thread *td = curthread;
        static char data[100000];
        for (size_t i = 0; i < sizeof(data); i++) {
            data[i] = static_cast<char>(i * 7 + 3);
        }
        struct ccase {
            const char *what;
            uio_rw rw;
            int64_t offset;
            size_t len;
            std::vector<transfer> pieces;
            size_t resid;
        };
        const ccase cases[] = {
            {"write 100000 at 60000", UIO_WRITE, 60000, 100000,
             {{60000, 5536, 0}, {65536, 65536, 0}, {131072, 28928, 0}},
             0},
            {"read them back", UIO_READ, 60000, 100000,
             {{60000, 5536, 0}, {65536, 65536, 0}, {131072, 28928, 0}},
             0},
            {"read across the end", UIO_READ, 150000, 20000, {{150000, 20000, 0}}, 10000},
            {"one piece on a boundary", UIO_READ, 65536, 65536, {{65536, 65536, 0}}, 0},
        };
        for (const ccase &c : cases) {
            SCOPED_TRACE(c.what);
            static char buf[100000];
            if (c.rw == UIO_WRITE) {
                std::memcpy(buf, data, c.len);
            } else {
                std::memset(buf, 0, sizeof(buf));
            }
            seen.clear();
            size_t resid = 12345;
            ASSERT_EQ(vn_rdwr_inchunks(c.rw, vp, buf, c.len, c.offset, UIO_SYSSPACE, 0,
                                       td->td_ucred, nullptr, &resid, td),
                      0);
            EXPECT_EQ(seen, c.pieces);
            EXPECT_EQ(resid, c.resid);
            if (c.rw == UIO_READ && c.offset == 60000) {
                EXPECT_EQ(std::memcmp(buf, data, c.len), 0);
            }
        }
        EXPECT_EQ(w.mp->writeopcount, 0);
    });
}

// What the file system's sync saw, and what it answers.
struct sync_record {
    std::vector<int> waitfors;
    std::vector<int32_t> writers; // writeopcount when it ran
    int answer = 0;
} syncs;

int suspending_sync(mount *mp, int waitfor, thread *)
{
    MNT_ILOCK(mp);
    syncs.waitfors.push_back(waitfor);
    syncs.writers.push_back(mp->writeopcount);
    if (waitfor == MNT_SUSPEND && syncs.answer == 0) {
        // The stable state: the later phases of the suspension.
        mp->kern_flag |= MNTKF_SUSPEND2 | MNTKF_SUSPENDED;
    }
    MNT_IUNLOCK(mp);
    return syncs.answer;
}

vfsops suspend_ops;

void suspending(mount *mp)
{
    suspend_ops = *mp->op;
    suspend_ops.sync = suspending_sync;
    mp->op = &suspend_ops;
    syncs = sync_record{};
}

constexpr uint32_t SUSPEND_FLAGS = MNTKF_SUSPEND | MNTKF_SUSPEND2 | MNTKF_SUSPENDED;

struct suspension {
    mount *mp;
    vnode *vp;
    std::atomic<int> suspend_result{-1};
    std::atomic<int> admitted{0};
    std::atomic<int> finished{0};
    std::atomic<int> admitted_while_suspended{0};
};
suspension *S;

void suspender(void *)
{
    S->suspend_result = vfs_write_suspend(S->mp);
}

void writer(void *)
{
    mount *mp = nullptr;
    if (vn_start_write(S->vp, &mp, V_WAIT) != 0 || mp != S->mp) {
        return;
    }
    MNT_ILOCK(mp);
    if ((mp->kern_flag & MNTKF_SUSPEND) != 0) {
        S->admitted_while_suspended++;
    }
    MNT_IUNLOCK(mp);
    S->admitted++;
    vn_finished_write(mp);
    S->finished++;
}

TEST(WriteSuspension, WritersDrainWaitAndAreLetInOnResume)
{
    schedtest::run(4, [] {
        world w;
        vnode *vp = w.make("/f", VREG, "data");
        suspending(w.mp);
        static suspension s;
        s.mp = w.mp;
        s.vp = vp;
        S = &s;
        mount *mp = nullptr;
        // A writer already running.
        ASSERT_EQ(vn_start_write(vp, &mp, V_WAIT), 0);
        ASSERT_EQ(mp, w.mp);
        EXPECT_EQ(mp->writeopcount, 1);

        thread *susp = schedtest::spawn(suspender, nullptr, 1, "suspender");
        ASSERT_NE(susp, nullptr);
        ASSERT_TRUE(schedtest::wait_until([&] { return sleeping_on(susp, "suspwt"); }));
        EXPECT_NE(mp->kern_flag & MNTKF_SUSPEND, 0u);

        // New writers: refused without waiting, or made to wait.
        mount *other = nullptr;
        EXPECT_EQ(vn_start_write(vp, &other, V_NOWAIT), EWOULDBLOCK);
        EXPECT_EQ(mp->writeopcount, 1);
        thread *w1 = schedtest::spawn(writer, nullptr, 2, "writer 1");
        thread *w2 = schedtest::spawn(writer, nullptr, 3, "writer 2");
        ASSERT_TRUE(schedtest::wait_until(
            [&] { return sleeping_on(w1, "suspfs") && sleeping_on(w2, "suspfs"); }));
        // Not being counted does not get a writer past a pending suspension.
        EXPECT_EQ(vn_start_write(nullptr, &other, V_NOWAIT | V_XSLEEP), EWOULDBLOCK);

        // Secondary writes go on in the first phase.
        mount *smp = nullptr;
        ASSERT_EQ(vn_start_secondary_write(vp, &smp, V_NOWAIT), 0);
        EXPECT_EQ(mp->secondary_writes, 1);
        vn_finished_secondary_write(smp);
        EXPECT_EQ(mp->secondary_writes, 0);
        EXPECT_EQ(mp->secondary_accwrites, 1);
        EXPECT_EQ(vn_write_suspend_wait(vp, nullptr, V_NOWAIT), 0);

        // The running writer ends: the suspender goes on to the file system's sync.
        vn_finished_write(mp);
        ASSERT_TRUE(schedtest::wait_until([&] { return s.suspend_result.load() != -1; }));
        EXPECT_EQ(s.suspend_result.load(), 0);
        EXPECT_EQ(syncs.waitfors, std::vector<int>{MNT_SUSPEND});
        EXPECT_EQ(syncs.writers, std::vector<int32_t>{0});
        EXPECT_EQ(mp->kern_flag & SUSPEND_FLAGS, SUSPEND_FLAGS);
        EXPECT_EQ(s.admitted.load(), 0);
        EXPECT_TRUE(sleeping_on(w1, "suspfs"));
        EXPECT_TRUE(sleeping_on(w2, "suspfs"));

        // Suspended: secondary writes wait as well.
        EXPECT_EQ(vn_start_secondary_write(vp, &smp, V_NOWAIT), EWOULDBLOCK);
        EXPECT_EQ(vn_write_suspend_wait(vp, nullptr, V_NOWAIT), EWOULDBLOCK);
        EXPECT_EQ(mp->secondary_writes, 0);
        // A second request finds the suspension there and does not sync again.
        EXPECT_EQ(vfs_write_suspend(mp), 0);
        EXPECT_EQ(syncs.waitfors.size(), 1u);

        vfs_write_resume(mp);
        EXPECT_EQ(mp->kern_flag & SUSPEND_FLAGS, 0u);
        ASSERT_TRUE(schedtest::wait_until([&] { return s.finished.load() == 2; }));
        EXPECT_EQ(s.admitted_while_suspended.load(), 0);
        EXPECT_EQ(mp->writeopcount, 0);
        ASSERT_EQ(vn_start_write(vp, &other, V_NOWAIT), 0);
        vn_finished_write(other);
        // Resuming a mount that is not suspended changes nothing.
        vfs_write_resume(mp);
        EXPECT_EQ(mp->writeopcount, 0);
    });
}

TEST(WriteSuspension, AFailedSyncResumes)
{
    schedtest::run(1, [] {
        world w;
        vnode *vp = w.make("/f", VREG, "data");
        suspending(w.mp);
        syncs.answer = EIO;
        EXPECT_EQ(vfs_write_suspend(w.mp), EIO);
        EXPECT_EQ(w.mp->kern_flag & SUSPEND_FLAGS, 0u);
        mount *mp = nullptr;
        ASSERT_EQ(vn_start_write(vp, &mp, V_NOWAIT), 0);
        vn_finished_write(mp);
        EXPECT_EQ(w.mp->writeopcount, 0);
    });
}

} // namespace
} // namespace torva
