// The vnode life cycle: the limits, inactivation owed and paid, the free list and its order,
// vflush at unmount, the reclaimers and the counts' panics.
#include <gtest/gtest.h>

#include <cstring>

#include "sys/kern/subr_param.h"
#include "sys/sys/kthread.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/kern/vnode/vnode_test_util.h"

namespace {

using namespace torva;
using namespace vnodetest;
using schedtest::wait_until;

TEST(VnodeLifeCycle, LimitsFollowProcessesPagesAndKernelMemory)
{
    run(1, [] {
        struct limit_case {
            int procs;
            uint32_t pages;
            uint32_t kmem;
            int32_t desired;
        };
        // 2040 bytes of kernel memory count for one vnode (with its VM object, five times).
        const limit_case cases[] = {
            {1000, 1596000, 408000000, 100000}, // 400000 vnodes' worth: capped
            {1000, 4000, 408000000, 2000},      // processes and pages decide
            {1000, 1596000, 20400000, 20000},   // kernel memory decides
        };
        int saved_procs = maxproc;
        uint32_t saved_pages = cnt.v_page_count;
        uint32_t saved_kmem = vm_kmem_size;
        for (const limit_case &c : cases) {
            maxproc = c.procs;
            cnt.v_page_count = c.pages;
            vm_kmem_size = c.kmem;
            vntblinit(nullptr);
            EXPECT_EQ(desiredvnodes, c.desired) << c.pages << " " << c.kmem;
            EXPECT_EQ(wantfreevnodes, c.desired / 4);
            int32_t value = 0;
            EXPECT_EQ(sysctl_read("kern.maxvnodes", &value), 0);
            EXPECT_EQ(value, c.desired);
            EXPECT_EQ(sysctl_read("vfs.wantfreevnodes", &value), 0);
            EXPECT_EQ(value, c.desired / 4);
        }
        maxproc = saved_procs;
        cnt.v_page_count = saved_pages;
        vm_kmem_size = saved_kmem;
    });
}

TEST(VnodeLifeCycle, ABusyLastReleaseOwesInactivationAndTheNextVgetPaysIt)
{
    run(1, [] {
        mount *mp = make_mount(0);
        vnode *vp = make_vnode(mp);
        tnode *np = node(vp);
        int free_before = freevnodes;

        // The last reference goes while the lock cannot be had.
        np->lock_error = EBUSY;
        vrele(vp);
        counts c = counts_of(vp);
        EXPECT_EQ(c.use, 0);
        EXPECT_EQ(c.hold, 0);
        EXPECT_NE(c.iflag & VI_OWEINACT, 0u);
        EXPECT_NE(c.iflag & VI_FREE, 0u) << "unheld, it waits on the free list";
        EXPECT_EQ(freevnodes, free_before + 1);
        EXPECT_EQ(np->inactive, 0);

        // Without waiting, a vget refuses and takes nothing.
        EXPECT_EQ(vget(vp, LK_EXCLUSIVE | LK_NOWAIT, curthread), EBUSY);
        c = counts_of(vp);
        EXPECT_EQ(c.use, 0);
        EXPECT_EQ(c.hold, 0);
        EXPECT_NE(c.iflag & VI_FREE, 0u);

        // A waiting vget that asks for no lock still inactivates under the exclusive lock.
        np->lock_error = 0;
        ASSERT_EQ(vget(vp, 0, curthread), 0);
        EXPECT_EQ(np->inactive, 1);
        c = counts_of(vp);
        EXPECT_EQ(c.use, 1);
        EXPECT_EQ(c.hold, 1);
        EXPECT_EQ(c.iflag & (VI_OWEINACT | VI_FREE | VI_DOINGINACT), 0u);
        EXPECT_EQ(freevnodes, free_before);
        EXPECT_EQ(VOP_ISLOCKED(vp, curthread), 0) << "unlocked again as asked";

        // vput of the last reference inactivates at once.
        ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE, curthread), 0);
        vput(vp);
        EXPECT_EQ(np->inactive, 2);
        c = counts_of(vp);
        EXPECT_EQ(c.iflag & VI_OWEINACT, 0u);
        EXPECT_EQ(VOP_ISLOCKED(vp, curthread), 0);

        // A reference that is not the last one inactivates nothing.
        ASSERT_EQ(vget(vp, LK_EXCLUSIVE, curthread), 0);
        vref(vp);
        vput(vp);
        vrele(vp);
        EXPECT_EQ(np->inactive, 3) << "only the last release";
    });
}

TEST(VnodeLifeCycle, AnAgedVnodeGoesFirstOnTheFreeListAndIsRecycledFirst)
{
    run(1, [] {
        mount *mp = make_mount(0);
        vnode *a = make_vnode(mp);
        vnode *b = make_vnode(mp);
        vnode *aged = make_vnode(mp);
        vhold(aged);
        for (vnode *vp : {a, b, aged}) {
            vrele(vp);
        }
        EXPECT_EQ(vnode_free_list.first, a);
        VI_LOCK(aged);
        aged->v_iflag |= VI_AGE;
        VI_UNLOCK(aged);
        vdrop(aged);
        EXPECT_EQ(vnode_free_list.first, aged);
        EXPECT_EQ(counts_of(aged).iflag & (VI_AGE | VI_FREE), VI_FREE);
        EXPECT_EQ(vnode_free_list.last, b);

        int free_before = freevnodes;
        int vnodes_before = numvnodes;
        mtx_lock(&vnode_free_list_mtx);
        vnlru_free(1);
        mtx_unlock(&vnode_free_list_mtx);
        EXPECT_EQ(reclaims.load(), 1);
        EXPECT_EQ(freevnodes, free_before - 1);
        EXPECT_EQ(numvnodes, vnodes_before - 1) << "the aged vnode was freed";
        EXPECT_EQ(vnode_free_list.first, a);
        EXPECT_EQ(mp->nvnodelistsize, 2);
        // A vnode found again leaves the free list.
        ASSERT_EQ(vget(a, LK_EXCLUSIVE, curthread), 0);
        EXPECT_EQ(counts_of(a).iflag & VI_FREE, 0u);
        EXPECT_EQ(vnode_free_list.first, b);
        vput(a);
    });
}

TEST(VnodeLifeCycle, VflushReclaimsTheRootHeldOnlyByTheCaller)
{
    run(1, [] {
        mount *mp = make_mount(0);
        vnode *root = make_vnode(mp, VDIR);
        root->v_vflag |= VV_ROOT;
        tfs_rootvp = root; // the caller's reference: rootrefs 1
        vnode *idle = make_vnode(mp);
        vrele(idle);
        vnode *open = make_vnode(mp);

        // A vnode still in use: EBUSY, and the root keeps the caller's reference.
        EXPECT_EQ(vflush(mp, 1, 0, curthread), EBUSY);
        EXPECT_EQ(counts_of(root).use, 1);
        EXPECT_EQ(counts_of(root).iflag & VI_DOOMED, 0u);
        EXPECT_EQ(counts_of(open).iflag & VI_DOOMED, 0u);
        EXPECT_EQ(mp->nvnodelistsize, 2) << "the idle vnode went";

        // A system vnode is kept when asked, even in use.
        open->v_vflag |= VV_SYSTEM;
        int reclaimed = reclaims.load();
        vnode *sys = open;
        vref(root);
        EXPECT_EQ(vflush(mp, 2, SKIPSYSTEM, curthread), 0);
        EXPECT_EQ(reclaims.load(), reclaimed + 1) << "the root went, the system vnode stayed";
        EXPECT_EQ(mp->nvnodelistsize, 1);
        EXPECT_EQ(mp->vnodes.first, sys);

        // Forced, everything goes; the vnode in use is closed and stays allocated, dead.
        EXPECT_EQ(vflush(mp, 0, FORCECLOSE, curthread), 0);
        EXPECT_EQ(mp->nvnodelistsize, 0);
        counts c = counts_of(sys);
        EXPECT_NE(c.iflag & VI_DOOMED, 0u);
        EXPECT_EQ(c.use, 1);
        EXPECT_EQ(sys->v_type, VBAD);
        EXPECT_EQ(sys->v_op, &dead_vnodeops);
        EXPECT_STREQ(sys->v_tag, "none");
        EXPECT_EQ(sys->v_mount, nullptr);
        EXPECT_EQ(mp->ref, 0) << "each vnode's mount reference went with it";
        vrele(sys);
    });
}

TEST(VnodeLifeCycle, VnlruTrimsATenthOfAMountPerPass)
{
    run(2, [] {
        mount *mp = make_mount(1, true);
        desiredvnodes = 25; // one pass brings 25 to 22, 90 % of the limit
        for (uint32_t key = 0; key < 25; key++) {
            vrele(make_vnode(mp, VREG, key)); // unused, on the free list
        }
        kproc_start(&vnlru_kp);
        ASSERT_TRUE(wait_until([] { return reclaims.load() >= 3; }));
        ASSERT_TRUE(wait_until([] {
            thread *td = vnlruproc->p_threads;
            mtx_lock_spin(&sched_lock);
            bool idle = td->td_wmesg != nullptr && std::strcmp(td->td_wmesg, "vlruwt") == 0;
            mtx_unlock_spin(&sched_lock);
            return idle;
        }));
        EXPECT_EQ(reclaims.load(), 3) << "25 / 10 + 1 vnodes considered";
        for (uint32_t i = 0; i < 3; i++) {
            EXPECT_EQ(reclaimed_keys[i], i) << "the first of the list, moved to its end";
        }
        EXPECT_EQ(numvnodes, 22);
        EXPECT_EQ(mp->nvnodelistsize, 22);
        EXPECT_EQ(vnlruproc_sig, 0);
    });
}

TEST(VnodeLifeCycle, VnlrumemDisableStopsAndRestartsTheProcess)
{
    run(2, [] {
        make_mount(1, true);
        ASSERT_EQ(sysctl_write("vfs.vnlrumem_intvl", 1), 0);
        kproc_start(&vnlrumem_kp);
        auto sleeping_on = [](const void *chan) {
            thread *td = vnlrumemproc->p_threads;
            mtx_lock_spin(&sched_lock);
            bool on = td->td_wchan == chan && td->td_wmesg != nullptr &&
                      std::strcmp(td->td_wmesg, "vnlrumemp") == 0;
            mtx_unlock_spin(&sched_lock);
            return on;
        };
        ASSERT_TRUE(wait_until([&] { return sleeping_on(vnlrumemproc); }));

        struct write_case {
            int32_t written;
            int32_t value;
        };
        for (const write_case &c : {write_case{5, 0}, write_case{1, 1}, write_case{5, 1},
                                    write_case{1, 1}, write_case{0, 0}, write_case{0, 0}}) {
            EXPECT_EQ(sysctl_write("vfs.vnlrumem_disable", c.written), 0);
            int32_t value = -1;
            EXPECT_EQ(sysctl_read("vfs.vnlrumem_disable", &value), 0);
            EXPECT_EQ(value, c.value) << c.written;
            if (c.value == 1) {
                EXPECT_TRUE(wait_until([&] { return sleeping_on(&vnlrumem_disable); }))
                    << "stopped";
            } else {
                EXPECT_TRUE(wait_until([&] { return sleeping_on(vnlrumemproc); })) << "running";
            }
        }
    });
}

TEST(VnodeLifeCycleDeathTest, NegativeCountsPanic)
{
    struct misuse {
        void (*body)(vnode *vp);
        const char *message;
    };
    static const misuse table[] = {
        {[](vnode *vp) {
             vhold(vp);
             vrele(vp);
             vrele(vp);
         },
         "vrele: negative use cnt"},
        {[](vnode *vp) {
             vhold(vp);
             vrele(vp);
             ASSERT_EQ(VOP_LOCK(vp, LK_EXCLUSIVE, curthread), 0);
             vput(vp);
         },
         "vput: negative use cnt"},
        {[](vnode *vp) {
             vrele(vp);
             vdrop(vp);
         },
         "vdrop: holdcnt 0"},
    };
    for (const misuse &m : table) {
        static const misuse *cur;
        cur = &m;
        EXPECT_DEATH(run(1, [] { cur->body(make_vnode(make_mount(0))); }), m.message);
    }
}

} // namespace
