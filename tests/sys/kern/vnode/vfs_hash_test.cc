// The vnode hash: one vnode per (mount, key) under racing inserts, lookups that meet a vnode being
// reclaimed, and keys that never match across mounts.
#include <gtest/gtest.h>

#include <atomic>

#include "sys/sys/kthread.h"
#include "tests/sys/kern/vnode/vnode_test_util.h"

namespace {

using namespace torva;
using namespace vnodetest;
using schedtest::spawn;
using schedtest::wait_until;

// The file system's way to its vnode of a key: look it up, else make one and offer it.
struct inserter {
    mount *mp;
    uint32_t key;
    std::atomic<bool> go{false};
    std::atomic<int> done{0};
    int error = -1;
    vnode *offered = nullptr;
    vnode *found = nullptr; // what the insert returned: null when ours went in
};

void insert_body(void *arg)
{
    auto *in = static_cast<inserter *>(arg);
    in->offered = make_vnode(in->mp, VREG, in->key);
    while (!in->go.load()) {
        pause("go", 1);
    }
    in->error = vfs_hash_insert(in->offered, in->key, LK_EXCLUSIVE, curthread, &in->found, nullptr,
                                nullptr);
    // Each thread ends up with the key's vnode locked, and unlocks it when done with it.
    if (in->error == 0) {
        VOP_UNLOCK(in->found != nullptr ? in->found : in->offered, 0, curthread);
    }
    in->done = 1;
    kthread_exit(0);
}

TEST(VnodeHash, TwoInsertsOfOneKeyLeaveOneVnode)
{
    run(4, [] {
        mount *mp = make_mount(0x1234);
        static inserter a;
        static inserter b;
        for (inserter *in : {&a, &b}) {
            in->mp = mp;
            in->key = 42;
            in->go = false;
            in->done = 0;
            in->found = nullptr;
            ASSERT_NE(spawn(insert_body, in, in == &a ? 1 : 2, "inserter"), nullptr);
        }
        ASSERT_TRUE(wait_until([] { return a.offered != nullptr && b.offered != nullptr; }));
        a.go = true;
        b.go = true;
        ASSERT_TRUE(wait_until([] { return a.done.load() + b.done.load() == 2; }));
        EXPECT_EQ(a.error, 0);
        EXPECT_EQ(b.error, 0);
        inserter &winner = a.found == nullptr ? a : b;
        inserter &loser = a.found == nullptr ? b : a;
        ASSERT_EQ(winner.found, nullptr) << "exactly one insert went in";
        ASSERT_EQ(loser.found, winner.offered) << "the other got the winner's vnode";
        // The winner holds its own vnode and the loser a second reference of it.
        counts c = counts_of(winner.offered);
        EXPECT_EQ(c.use, 2);
        // The loser's vnode was released: unused and unlocked, still on the side list.
        counts l = counts_of(loser.offered);
        EXPECT_EQ(l.use, 0);
        EXPECT_EQ(node(loser.offered)->inactive, 1);
        EXPECT_EQ(VOP_ISLOCKED(loser.offered, nullptr), 0);

        vnode *vp = nullptr;
        // A lookup of the key finds the winner.
        ASSERT_EQ(vfs_hash_get(mp, 42, LK_EXCLUSIVE, curthread, &vp, nullptr, nullptr), 0);
        EXPECT_EQ(vp, winner.offered);
        vput(vp);
        // The loser's vnode goes its usual way and leaves the side list.
        ASSERT_EQ(vn_lock(loser.offered, LK_EXCLUSIVE, curthread), 0);
        EXPECT_EQ(vrecycle(loser.offered, curthread), 1);
        VOP_UNLOCK(loser.offered, 0, curthread);
    });
}

TEST(VnodeHash, ALookupThatMeetsAReclaimRetriesAndMisses)
{
    run(1, [] {
        mount *mp = make_mount(7);
        vnode *vp = make_vnode(mp, VREG, 9);
        vnode *found = reinterpret_cast<vnode *>(1);
        ASSERT_EQ(vfs_hash_insert(vp, 9, 0, curthread, &found, nullptr, nullptr), 0);
        EXPECT_EQ(found, nullptr);
        counts before = counts_of(vp);

        // With no-wait the caller learns of the reclaim.
        node(vp)->reclaim_on_lock = true;
        EXPECT_EQ(
            vfs_hash_get(mp, 9, LK_EXCLUSIVE | LK_NOWAIT, curthread, &found, nullptr, nullptr),
            ENOENT);
        // Otherwise it looks again and misses.
        VI_LOCK(vp);
        vp->v_iflag &= ~VI_DOOMED;
        VI_UNLOCK(vp);
        vfs_hash_rehash(vp, 9);
        node(vp)->reclaim_on_lock = true;
        found = vp;
        EXPECT_EQ(vfs_hash_get(mp, 9, LK_EXCLUSIVE, curthread, &found, nullptr, nullptr), 0);
        EXPECT_EQ(found, nullptr);
        counts after = counts_of(vp);
        EXPECT_EQ(after.use, before.use) << "the failed vgets took no reference";
        EXPECT_EQ(after.hold, before.hold);
        VI_LOCK(vp);
        vp->v_iflag &= ~VI_DOOMED;
        VI_UNLOCK(vp);
    });
}

TEST(VnodeHash, EqualKeysOnTwoMountsNeverMatch)
{
    run(1, [] {
        // Seeds that put the key in one bucket, then in different buckets.
        for (uint32_t seed2 : {0x100u, 0x101u}) {
            mount *m1 = make_mount(0x100);
            mount *m2 = make_mount(seed2);
            vnode *v1 = make_vnode(m1, VREG, 5);
            vnode *found = nullptr;
            ASSERT_EQ(vfs_hash_insert(v1, 5, 0, curthread, &found, nullptr, nullptr), 0);
            EXPECT_EQ(vfs_hash_index(m1, 5) == vfs_hash_index(m2, 5), seed2 == 0x100u);

            EXPECT_EQ(vfs_hash_get(m2, 5, 0, curthread, &found, nullptr, nullptr), 0);
            EXPECT_EQ(found, nullptr) << "seed " << seed2;
            vnode *v2 = make_vnode(m2, VREG, 5);
            ASSERT_EQ(vfs_hash_insert(v2, 5, 0, curthread, &found, nullptr, nullptr), 0);
            EXPECT_EQ(found, nullptr) << "its own entry on the second mount";
            for (auto [mp, vp] : {std::pair{m1, v1}, std::pair{m2, v2}}) {
                ASSERT_EQ(vfs_hash_get(mp, 5, 0, curthread, &found, nullptr, nullptr), 0);
                EXPECT_EQ(found, vp);
                vrele(found);
            }
        }
    });
}

} // namespace
