// The vnode tests' machine and file system: a booted machine with the scheduler running, the
// vnode tables set up and the sysctl tree registered, and "tfs", a small file system whose
// nodes count their inactivations and reclaims and whose operations answer what a test sets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "sys/sys/errno.h"
#include "sys/sys/event.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mount.h"
#include "sys/sys/namei.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/vnode.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace vnodetest {

using namespace torva;

// A node of the test file system.
struct tnode {
    uint32_t key = 0;
    int16_t nlink = 1;
    int64_t size = 0;
    int inactive = 0;
    int lock_error = 0;           // exclusive lock requests fail with this, when not 0
    int write_advance = 0;        // bytes a write moves the offset by
    bool reclaim_on_lock = false; // the next lock request finds the vnode being reclaimed
};

// What every reclaim and inactivation saw, across nodes (reclaim frees the node): the count
// and the keys of the first reclaimed nodes, in order.
inline std::atomic<int> reclaims{0};
inline uint32_t reclaimed_keys[64];
inline std::atomic<int> inactivations{0};
// What the directory-changing operations answer.
inline int op_result = 0;

inline tnode *node(vnode *vp)
{
    return static_cast<tnode *>(vp->v_data);
}

inline int tfs_inactive(vop_inactive_args *a)
{
    node(a->a_vp)->inactive++;
    inactivations++;
    return 0;
}

inline int tfs_reclaim(vop_reclaim_args *a)
{
    vnode *vp = a->a_vp;
    vfs_hash_remove(vp);
    int n = reclaims.load();
    if (n < 64) {
        reclaimed_keys[n] = node(vp)->key;
    }
    free(vp->v_data, M_TEMP);
    vp->v_data = nullptr;
    reclaims++;
    return 0;
}

inline int tfs_lock(vop_lock_args *a)
{
    tnode *np = node(a->a_vp);
    if (np != nullptr && np->reclaim_on_lock && (a->a_flags & LK_INTERLOCK) != 0) {
        // A reclaim got in first: the vnode is doomed and leaves the hash meanwhile.
        np->reclaim_on_lock = false;
        a->a_vp->v_iflag |= VI_DOOMED;
        int error = vop_stdlock(a);
        vfs_hash_remove(a->a_vp);
        return error;
    }
    if (np != nullptr && np->lock_error != 0 &&
        (a->a_flags & static_cast<int>(LK_TYPE_MASK)) == LK_EXCLUSIVE) {
        if ((a->a_flags & LK_INTERLOCK) != 0) {
            VI_UNLOCK(a->a_vp);
        }
        return np->lock_error;
    }
    return vop_stdlock(a);
}

inline int tfs_getattr(vop_getattr_args *a)
{
    tnode *np = node(a->a_vp);
    *a->a_vap = vattr{};
    a->a_vap->va_type = a->a_vp->v_type;
    a->a_vap->va_nlink = np->nlink;
    a->a_vap->va_size = np->size;
    return 0;
}

inline int tfs_write(vop_write_args *a)
{
    a->a_uio->uio_offset += node(a->a_vp)->write_advance;
    return op_result;
}

inline int tfs_remove(vop_remove_args *)
{
    return op_result;
}

// Rename releases the four vnodes it was given (unlocked references in these tests).
inline int tfs_rename(vop_rename_args *a)
{
    vrele(a->a_fdvp);
    vrele(a->a_fvp);
    vrele(a->a_tdvp);
    if (a->a_tvp != nullptr) {
        vrele(a->a_tvp);
    }
    return op_result;
}

inline constexpr vnodeops make_tfs_vnodeops()
{
    vnodeops v{};
    v.vop_default = &default_vnodeops;
    v.vop_inactive = tfs_inactive;
    v.vop_reclaim = tfs_reclaim;
    v.vop_lock = tfs_lock;
    v.vop_getattr = tfs_getattr;
    v.vop_write = tfs_write;
    v.vop_remove = tfs_remove;
    v.vop_rename = tfs_rename;
    return v;
}
inline constinit const vnodeops tfs_vnodeops = make_tfs_vnodeops();

// The root vnode of each test mount.
inline vnode *tfs_rootvp = nullptr;

inline int tfs_root(mount *mp, int flags, vnode **vpp, thread *td)
{
    int error = vget(tfs_rootvp, flags, td);
    if (error == 0) {
        *vpp = tfs_rootvp;
    }
    return error;
}

inline constinit vfsops tfs_vfsops = [] {
    vfsops o{};
    o.root = tfs_root;
    return o;
}();

// A mount record of the test file system, not on the mount list unless listed.
inline mount *make_mount(uint32_t hashseed, bool listed = false)
{
    auto *mp = static_cast<mount *>(malloc(sizeof(mount), M_TEMP, M_WAITOK | M_ZERO));
    mtx_init(&mp->mtx, "struct mount mtx", nullptr, MTX_DEF);
    lockinit(&mp->busy_lock, PVM, "vfslock", 0, 0);
    mp->op = &tfs_vfsops;
    mp->hashseed = hashseed;
    mp->stat.f_iosize = 4096;
    if (listed) {
        mtx_lock(&mountlist_mtx);
        mp->list.prev = mountlist.last;
        if (mountlist.last != nullptr) {
            mountlist.last->list.next = mp;
        } else {
            mountlist.first = mp;
        }
        mountlist.last = mp;
        mtx_unlock(&mountlist_mtx);
    }
    return mp;
}

// A new vnode of the test file system: referenced (use 1), unlocked.
inline vnode *make_vnode(mount *mp, vtype type = VREG, uint32_t key = 0)
{
    vnode *vp = nullptr;
    EXPECT_EQ(getnewvnode("tfs", mp, &tfs_vnodeops, &vp), 0);
    auto *np = static_cast<tnode *>(malloc(sizeof(tnode), M_TEMP, M_WAITOK | M_ZERO));
    *np = tnode{};
    np->key = key;
    vp->v_data = np;
    vp->v_type = type;
    return vp;
}

// Counts read under the interlock.
struct counts {
    int use;
    int hold;
    uint32_t iflag;
};
inline counts counts_of(vnode *vp)
{
    VI_LOCK(vp);
    counts c{vp->v_usecount, vp->v_holdcnt, vp->v_iflag};
    VI_UNLOCK(vp);
    return c;
}

// Runs body on a booted machine of ncpus with the vnode tables, the name cache and the sysctl
// tree.
inline void run(unsigned ncpus, const std::function<void()> &body)
{
    schedtest::run(ncpus, [&] {
        mtx_pool_setup_static();
        for (malloc_type *t : {M_SYSCTL, M_SYSCTLOID, M_SYSCTLTMP, M_TEMP, M_VFS_HASH, M_VNODE}) {
            malloc_init(t);
        }
        sysctl_register_all();
        reclaims = 0;
        inactivations = 0;
        op_result = 0;
        mountlist_init(nullptr);
        vntblinit(nullptr);
        vfs_hashinit(nullptr);
        nchinit();
        body();
    });
}

// Kernel sysctl requests by name: 0 or the error.
inline int sysctl_read(const char *name, int32_t *value)
{
    size_t len = sizeof(*value);
    return kernel_sysctlbyname(curthread, name, value, &len, nullptr, 0, nullptr, 0);
}
inline int sysctl_write(const char *name, int32_t value)
{
    return kernel_sysctlbyname(curthread, name, nullptr, nullptr, &value, sizeof(value), nullptr,
                               0);
}

} // namespace vnodetest
