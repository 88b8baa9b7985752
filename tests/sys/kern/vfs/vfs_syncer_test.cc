// The syncer on a booted machine in virtual time: a timecounter over the model clock (wound by
// the clock interrupt) and the once-a-second wake-up, with the "syncer" process running. Vnodes
// of a small file system go on the worklist directly, as the buffer cache puts dirty ones there;
// their fsync records the second it ran in and, unless told to stay dirty, takes the vnode off
// the worklist as writing its last dirty buffer would. The file system's sync records its calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hw/clock.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/kthread.h"
#include "sys/sys/module.h"
#include "sys/sys/mount.h"
#include "sys/sys/synch.h"
#include "sys/sys/time.h"
#include "sys/sys/timetc.h"
#include "sys/sys/vnode.h"
#include "tests/sys/console_capture.h"
#include "tests/sys/kern/vnode/vnode_test_util.h"

namespace {

using namespace torva;
using schedtest::wait_until;

// ---- The test file system ----

struct snode {
    int key = 0;
    bool stays_dirty = false; // its fsync leaves it on the worklist
    bool slow = false;        // its fsync takes a second
    // Seconds of uptime of its lazy fsyncs (written by the syncer, read by the test).
    int32_t synced_at[8] = {};
    std::atomic<int> syncs{0};
    int other_fsyncs = 0;
    std::atomic<int> exclusive_locks{0};
};

snode *sn(vnode *vp)
{
    return static_cast<snode *>(vp->v_data);
}

int sfs_fsync(vop_fsync_args *ap)
{
    vnode *vp = ap->a_vp;
    snode *n = sn(vp);
    if (ap->a_waitfor != MNT_LAZY) {
        n->other_fsyncs++;
        return 0;
    }
    if (n->slow) {
        static int chan;
        tsleep(&chan, 0, "sfsync", hz);
    }
    int i = n->syncs.load();
    if (i < 8) {
        n->synced_at[i] = time_uptime;
    }
    n->syncs.store(i + 1);
    if (!n->stays_dirty) {
        VI_LOCK(vp);
        vn_syncer_remove_from_worklist(&vp->v_bufobj);
        VI_UNLOCK(vp);
    }
    return 0;
}

int sfs_lock(vop_lock_args *ap)
{
    snode *n = sn(ap->a_vp);
    if (n != nullptr && (ap->a_flags & static_cast<int>(LK_TYPE_MASK)) == LK_EXCLUSIVE) {
        n->exclusive_locks++;
    }
    return vop_stdlock(ap);
}

constexpr vnodeops make_sfs_vnodeops()
{
    vnodeops v{};
    v.vop_default = &default_vnodeops;
    v.vop_fsync = sfs_fsync;
    v.vop_lock = sfs_lock;
    return v;
}
constinit const vnodeops sfs_vnodeops = make_sfs_vnodeops();

// What the file system's sync saw.
struct sync_call {
    int waitfor;
    int32_t second;
    bool async_seen; // MNTF_ASYNC was set during the call
};
sync_call fs_syncs[64];
std::atomic<int> fs_sync_count{0};

int sfs_sync(mount *mp, int waitfor, thread *)
{
    int i = fs_sync_count.load();
    if (i < 64) {
        fs_syncs[i] = sync_call{waitfor, time_uptime, (mp->flag & MNTF_ASYNC) != 0};
    }
    fs_sync_count.store(i + 1);
    return 0;
}

constinit vfsops sfs_vfsops = [] {
    vfsops o{};
    o.root = vnodetest::tfs_root;
    o.sync = sfs_sync;
    return o;
}();

mount *make_mount()
{
    mount *mp = vnodetest::make_mount(7, true);
    mp->op = &sfs_vfsops;
    return mp;
}

vnode *make_vnode(mount *mp, vtype type, snode *n)
{
    vnode *vp = nullptr;
    EXPECT_EQ(getnewvnode("sfs", mp, &sfs_vnodeops, &vp), 0);
    vp->v_type = type;
    vp->v_data = n;
    return vp;
}

void add_to_worklist(vnode *vp, int delay)
{
    VI_LOCK(vp);
    vn_syncer_add_to_worklist(&vp->v_bufobj, delay);
    VI_UNLOCK(vp);
}

bool on_worklist(vnode *vp)
{
    VI_LOCK(vp);
    bool on = (vp->v_bufobj.bo_flag & BO_ONWORKLST) != 0;
    VI_UNLOCK(vp);
    return on;
}

// The slot vp waits in, counted from the syncer's next slot.
int slots_ahead(vnode *vp)
{
    mtx_lock(&sync_mtx);
    int found = -1;
    for (int s = 0; s < syncer_maxdelay && found < 0; s++) {
        for (bufobj *bo = syncer_workitem_pending[s].lh_first; bo != nullptr;
             bo = bo->bo_synclist.le_next) {
            if (bo == &vp->v_bufobj) {
                found = static_cast<int>(static_cast<unsigned>(s - syncer_delayno) & syncer_mask);
            }
        }
    }
    mtx_unlock(&sync_mtx);
    return found;
}

const char *wmesg_of(const thread *td)
{
    mtx_lock_spin(&sched_lock);
    const char *w = td->td_wmesg;
    mtx_unlock_spin(&sched_lock);
    return w;
}

bool syncer_sleeps_on(const char *wmesg)
{
    const char *w = wmesg_of(updateproc->p_threads);
    return w != nullptr && std::strcmp(w, wmesg) == 0;
}

uint32_t model_count(struct timecounter *)
{
    return static_cast<uint32_t>(hw::clock_now());
}

// A booted machine with the vnode tables, uptime that moves with the clock, the one-second
// wake-up, and (when asked) the syncer started and asleep between passes.
void run(bool start_syncer, const std::function<void()> &body)
{
    vnodetest::run(2, [&] {
        fs_sync_count = 0;
        static struct timecounter model = {model_count, nullptr, 0xFFFFFFFFu, hw::clock_hz(),
                                           "model", 1000, nullptr, nullptr, {}};
        tc_init(&model);
        tc_windup();
        synch_setup(nullptr);
        if (start_syncer) {
            kproc_start(&up_kp);
            ASSERT_TRUE(wait_until([] { return syncer_sleeps_on("syncer"); }));
        }
        body();
    });
}

// ---- Tests ----

TEST(Syncer, AVnodeIsSyncedItsDelayAfterItWentOnTheWorklist)
{
    run(true, [] {
        struct delay_case {
            const char *what;
            vtype type;
            int delay;
            int due; // seconds after going on the worklist
        };
        const delay_case cases[] = {
            {"file", VREG, 30, 30},
            {"directory", VDIR, 29, 29},
            {"device", VCHR, 28, 28},
            {"a delay of 100 is capped", VREG, 100, 30},
            {"a negative delay means the next pass", VREG, -5, 0},
        };
        mount *mp = make_mount();
        std::vector<snode> nodes(std::size(cases));
        std::vector<vnode *> vps;
        for (size_t i = 0; i < std::size(cases); i++) {
            vps.push_back(make_vnode(mp, cases[i].type, &nodes[i]));
        }
        // All of them at once, right after a pass.
        ASSERT_TRUE(wait_until([] { return syncer_sleeps_on("syncer"); }));
        int32_t t = time_uptime;
        for (size_t i = 0; i < std::size(cases); i++) {
            add_to_worklist(vps[i], cases[i].delay);
        }
        int32_t len = -1;
        EXPECT_EQ(vnodetest::sysctl_read("vfs.worklist_len", &len), 0);
        EXPECT_EQ(len, static_cast<int32_t>(std::size(cases)));

        ASSERT_TRUE(wait_until(
            [&] {
                for (vnode *vp : vps) {
                    if (on_worklist(vp)) {
                        return false;
                    }
                }
                return true;
            },
            40 * hz));
        for (size_t i = 0; i < std::size(cases); i++) {
            const delay_case &c = cases[i];
            ASSERT_EQ(nodes[i].syncs.load(), 1) << c.what;
            int32_t after = nodes[i].synced_at[0] - t;
            EXPECT_GE(after, c.due - 1) << c.what;
            EXPECT_LE(after, c.due + 1) << c.what;
            EXPECT_EQ(nodes[i].other_fsyncs, 0) << c.what;
        }
        EXPECT_EQ(vnodetest::sysctl_read("vfs.worklist_len", &len), 0);
        EXPECT_EQ(len, 0);
        for (vnode *vp : vps) {
            vrele(vp);
        }
    });
}

TEST(Syncer, AVnodeStillDirtyAfterItsFsyncComesAgainAFullDelayLater)
{
    run(true, [] {
        mount *mp = make_mount();
        snode n;
        n.stays_dirty = true;
        vnode *vp = make_vnode(mp, VREG, &n);
        add_to_worklist(vp, 3);
        ASSERT_TRUE(wait_until([&] { return n.syncs.load() >= 2; }, 40 * hz));
        int32_t gap = n.synced_at[1] - n.synced_at[0];
        EXPECT_GE(gap, syncdelay - 1);
        EXPECT_LE(gap, syncdelay + 1);
        // Taken off (as its last dirty buffer would take it) it is not synced again.
        VI_LOCK(vp);
        vn_syncer_remove_from_worklist(&vp->v_bufobj);
        VI_UNLOCK(vp);
        int synced = n.syncs.load();
        static int chan;
        tsleep(&chan, 0, "idle", 35 * hz);
        EXPECT_EQ(n.syncs.load(), synced);
        vrele(vp);
    });
}

TEST(Syncer, ALockedVnodeWaitsForTheNextSlotWithoutHoldingUpTheRest)
{
    run(true, [] {
        thread *td = curthread;
        mount *mp = make_mount();
        snode busy, other;
        vnode *busy_vp = make_vnode(mp, VREG, &busy);
        vnode *other_vp = make_vnode(mp, VREG, &other);
        vn_lock(busy_vp, LK_EXCLUSIVE | LK_RETRY, td);
        add_to_worklist(busy_vp, 2);
        add_to_worklist(other_vp, 5);
        ASSERT_TRUE(wait_until([&] { return other.syncs.load() == 1; }, 10 * hz));
        EXPECT_EQ(busy.syncs.load(), 0);
        EXPECT_TRUE(on_worklist(busy_vp));
        // Passed on from slot to slot, it is never more than a second away.
        int ahead = slots_ahead(busy_vp);
        EXPECT_GE(ahead, 0);
        EXPECT_LE(ahead, 1);
        int32_t unlocked = time_uptime;
        VOP_UNLOCK(busy_vp, 0, td);
        ASSERT_TRUE(wait_until([&] { return busy.syncs.load() == 1; }, 10 * hz));
        EXPECT_LE(busy.synced_at[0] - unlocked, 2);
        vrele(busy_vp);
        vrele(other_vp);
    });
}

TEST(Syncer, SpeedingUpTakesFifteenRequestsAndMakesTheSyncerHurry)
{
    run(false, [] {
        // Before the syncer runs nothing takes the requests away.
        std::string answers;
        for (int i = 0; i < 20; i++) {
            answers += std::to_string(speedup_syncer());
        }
        EXPECT_EQ(answers, "11111111111111100000");
        int32_t rush = -1;
        EXPECT_EQ(vnodetest::sysctl_read("debug.rush_requests", &rush), 0);
        EXPECT_EQ(rush, 15);

        // The syncer takes fifteen slots without waiting: work 20 seconds ahead is done within
        // about five.
        mount *mp = make_mount();
        snode n;
        vnode *vp = make_vnode(mp, VREG, &n);
        add_to_worklist(vp, 20);
        int32_t t = time_uptime;
        kproc_start(&up_kp);
        ASSERT_TRUE(wait_until([&] { return !on_worklist(vp); }, 30 * hz));
        ASSERT_EQ(n.syncs.load(), 1);
        EXPECT_LE(n.synced_at[0] - t, 20 - 15 + 1);
        EXPECT_EQ(speedup_syncer(), 1) << "the hurry was used up";
        vrele(vp);
    });
}

TEST(Syncer, SyncerVnodesAreSpreadOverTheWorklistAndNotCountedAsWork)
{
    run(false, [] {
        // The syncer is not running: slots stay where they were put.
        std::vector<mount *> mps;
        for (int i = 0; i < 7; i++) {
            mps.push_back(make_mount());
            ASSERT_EQ(vfs_allocate_syncvnode(mps.back()), 0);
        }
        std::vector<int> ahead;
        for (mount *mp : mps) {
            ASSERT_NE(mp->syncer, nullptr);
            EXPECT_EQ(mp->syncer->v_type, VNON);
            EXPECT_STREQ(mp->syncer->v_tag, "syncer");
            ahead.push_back(slots_ahead(mp->syncer));
        }
        EXPECT_EQ(ahead, (std::vector<int>{16, 8, 24, 4, 12, 20, 28}));

        snode a, b;
        vnode *va = make_vnode(mps[0], VREG, &a);
        vnode *vb = make_vnode(mps[0], VDIR, &b);
        add_to_worklist(va, 30);
        add_to_worklist(vb, 29);
        int32_t len = -1;
        EXPECT_EQ(vnodetest::sysctl_read("vfs.worklist_len", &len), 0);
        EXPECT_EQ(len, 2);
        EXPECT_EQ(syncer_worklist_len, 9);
        EXPECT_EQ(vnodetest::sysctl_write("vfs.worklist_len", 5), EPERM);

        // Releasing a syncer vnode reclaims it: off the worklist and out of the mount.
        int vnodes_before = numvnodes;
        for (mount *mp : mps) {
            vfs_deallocate_syncvnode(mp);
            EXPECT_EQ(mp->syncer, nullptr);
        }
        EXPECT_EQ(sync_vnode_count, 0);
        EXPECT_EQ(syncer_worklist_len, 2);
        EXPECT_EQ(numvnodes, vnodes_before - 7);
        EXPECT_EQ(vnodetest::sysctl_read("vfs.worklist_len", &len), 0);
        EXPECT_EQ(len, 2);
        for (vnode *vp : {va, vb}) {
            VI_LOCK(vp);
            vn_syncer_remove_from_worklist(&vp->v_bufobj);
            VI_UNLOCK(vp);
            vrele(vp);
        }
    });
}

TEST(Syncer, ASyncerVnodeSyncsItsFileSystemOnlyLazilyAndOnlyWhenItCanBusyIt)
{
    run(false, [] {
        struct fsync_case {
            const char *what;
            int waitfor;
            bool unmounting;
            bool async;
            bool syncs;
        };
        const fsync_case cases[] = {
            {"lazy", MNT_LAZY, false, false, true},
            {"lazy, asynchronous mount", MNT_LAZY, false, true, true},
            {"waiting", MNT_WAIT, false, false, false},
            {"no-wait", MNT_NOWAIT, false, false, false},
            {"lazy while unmounting", MNT_LAZY, true, false, false},
        };
        thread *td = curthread;
        for (const fsync_case &c : cases) {
            mount *mp = make_mount();
            ASSERT_EQ(vfs_allocate_syncvnode(mp), 0);
            vnode *syncvp = mp->syncer;
            mp->flag = c.async ? MNTF_ASYNC : 0;
            mp->kern_flag = c.unmounting ? MNTKF_UNMOUNT : 0;
            fs_sync_count = 0;
            int before = slots_ahead(syncvp);
            vn_lock(syncvp, LK_EXCLUSIVE | LK_RETRY, td);
            EXPECT_EQ(VOP_FSYNC(syncvp, c.waitfor, td), 0) << c.what;
            VOP_UNLOCK(syncvp, 0, td);
            ASSERT_EQ(fs_sync_count.load(), c.syncs ? 1 : 0) << c.what;
            if (c.syncs) {
                EXPECT_EQ(fs_syncs[0].waitfor, MNT_LAZY) << c.what;
                EXPECT_FALSE(fs_syncs[0].async_seen) << c.what;
            }
            // A lazy fsync puts the syncer vnode a full delay ahead, whatever came of the sync.
            EXPECT_EQ(slots_ahead(syncvp), c.waitfor == MNT_LAZY ? syncdelay : before) << c.what;
            EXPECT_EQ(mp->flag & MNTF_ASYNC, c.async ? MNTF_ASYNC : 0u) << c.what;
            mp->kern_flag = 0;
            vfs_deallocate_syncvnode(mp);
        }
        EXPECT_EQ(sync_vnode_count, 0);
        EXPECT_EQ(syncer_worklist_len, 0);
    });
}

TEST(Syncer, CleaningAMountsPagesVisitsItsDirtyVnodesAndWithoutWaitingSkipsLockedOnes)
{
    run(false, [] {
        struct msync_case {
            const char *what;
            int flags;
            bool dirty;
            bool nosync;
            bool locked; // held locked by the test meanwhile
            bool visited;
        };
        const msync_case cases[] = {
            {"clean", MNT_NOWAIT, false, false, false, false},
            {"dirty", MNT_NOWAIT, true, false, false, true},
            {"dirty, not to be synced", MNT_NOWAIT, true, true, false, true},
            {"dirty and locked", MNT_NOWAIT, true, false, true, false},
            {"clean, waiting", MNT_WAIT, false, false, false, false},
            {"dirty, waiting", MNT_WAIT, true, false, false, true},
        };
        thread *td = curthread;
        for (const msync_case &c : cases) {
            mount *mp = make_mount();
            snode n;
            vnode *vp = make_vnode(mp, VREG, &n);
            VI_LOCK(vp);
            if (c.dirty) {
                vp->v_iflag |= VI_OBJDIRTY;
            }
            VI_UNLOCK(vp);
            if (c.nosync) {
                vp->v_vflag |= VV_NOSYNC;
            }
            if (c.locked) {
                vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
            }
            int locks = n.exclusive_locks.load();
            vfs_msync(mp, c.flags);
            EXPECT_EQ(n.exclusive_locks.load() - locks, c.visited ? 1 : 0) << c.what;
            if (c.locked) {
                VOP_UNLOCK(vp, 0, td);
            }
            EXPECT_EQ(VOP_ISLOCKED(vp, nullptr), 0) << c.what;
            EXPECT_EQ(vrefcnt(vp), 1) << c.what;
            vrele(vp);
        }
    });
}

// The numbers printed after the progress line.
std::vector<int> progress_counts(const std::string &text, const char *line)
{
    std::vector<int> counts;
    size_t at = text.find(line);
    if (at == std::string::npos) {
        return counts;
    }
    const char *p = text.c_str() + at + std::strlen(line);
    int value = 0;
    int used = 0;
    while (std::sscanf(p, "%d %n", &value, &used) == 1 && used > 0) {
        counts.push_back(value);
        p += used;
        used = 0;
    }
    return counts;
}

TEST(Syncer, AtShutdownItSyncsWhatIsLeftPrintingTheCountOnceASecondAndParks)
{
    run(true, [] {
        mount *mp = make_mount();
        ASSERT_EQ(vfs_allocate_syncvnode(mp), 0);
        // Asked not to sync, the syncer goes on as before.
        syncer_shutdown(updateproc, RB_NOSYNC);
        EXPECT_EQ(syncer_state, SYNCER_RUNNING);

        // Three slow vnodes, far ahead: each fsync takes a second.
        std::vector<snode> nodes(3);
        std::vector<vnode *> vps;
        for (int i = 0; i < 3; i++) {
            nodes[i].slow = true;
            vps.push_back(make_vnode(mp, VREG, &nodes[i]));
            add_to_worklist(vps[i], 20 + i);
        }
        ktest::console_capture console;
        int32_t t = time_uptime;
        eventhandler_invoke<void(void *, int)>("shutdown_pre_sync", 0);
        int32_t took = time_uptime - t;

        const std::string &text = console.text;
        const char waiting[] = "Waiting (max 60 seconds) for system process `syncer' to stop...";
        const char syncing[] = "\nSyncing disks, vnodes remaining...";
        size_t w = text.find(waiting);
        size_t s = text.find(syncing);
        ASSERT_NE(w, std::string::npos) << text;
        ASSERT_NE(s, std::string::npos) << text;
        EXPECT_LT(w, s);
        EXPECT_EQ(text.find(syncing, s + 1), std::string::npos) << "the line is printed once";
        std::vector<int> counts = progress_counts(text, syncing);
        ASSERT_FALSE(counts.empty()) << text;
        EXPECT_GE(counts.front(), 1) << text;
        EXPECT_LE(counts.front(), 3) << text;
        EXPECT_EQ(counts.back(), 0) << text;
        for (size_t i = 1; i < counts.size(); i++) {
            EXPECT_LE(counts[i], counts[i - 1]) << text;
        }
        // At most one count a second.
        EXPECT_LE(static_cast<int32_t>(counts.size()), took + 1) << text;
        EXPECT_NE(text.find("done\n", s), std::string::npos) << text;

        // Every vnode was written once, long before its time; the file system was synced after
        // the last of them; the syncer is parked.
        for (size_t i = 0; i < nodes.size(); i++) {
            ASSERT_EQ(nodes[i].syncs.load(), 1) << i;
            EXPECT_FALSE(on_worklist(vps[i])) << i;
            EXPECT_LT(nodes[i].synced_at[0] - t, 10) << i;
        }
        int fs_n = fs_sync_count.load();
        ASSERT_GT(fs_n, 0);
        ASSERT_LE(fs_n, 64);
        EXPECT_GE(fs_syncs[fs_n - 1].second, nodes[2].synced_at[0]);
        EXPECT_EQ(syncer_state, SYNCER_FINAL_DELAY);
        EXPECT_TRUE(syncer_sleeps_on("ktsusp"));
        int32_t len = -1;
        EXPECT_EQ(vnodetest::sysctl_read("vfs.worklist_len", &len), 0);
        EXPECT_EQ(len, 0);
    });
}

} // namespace
