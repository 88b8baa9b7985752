// A small in-memory file system for the path-lookup tests, the fuzz target and the benchmark:
// directories, files and symbolic links made by hand, one vnode per node, lookups through the
// name cache (vfs_cache_lookup in front of the file system's own cachedlookup). Mounts of it are
// hand-made records whose root is the root node.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/sys/kern/test_node_vget.h"
#include "sys/kern/subr_param.h"
#include "sys/sys/errno.h"
#include "sys/sys/file.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/lockmgr.h"
#include "sys/sys/mount.h"
#include "sys/sys/mutex.h"
#include "sys/sys/namei.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sleepqueue.h"
#include "sys/sys/ucred.h"
#include "sys/sys/uio.h"
#include "sys/sys/vnode.h"
#include "tests/sys/kern/cred_test_util.h"

namespace tfs {

using namespace torva;

struct node {
    std::string name;
    vtype type = VDIR;
    node *parent = nullptr; // null for a file system's root
    std::vector<std::unique_ptr<node>> children;
    std::string link; // a symbolic link's text
    vnode *vp = nullptr;
    mount *mp = nullptr;
};

// Calls of the file system's own lookup: what the name cache did not answer.
inline int lookups;
inline mount *mount_of_root; // the mount being made (root of the vfsops)

inline node *N(vnode *vp)
{
    return static_cast<node *>(vp->v_data);
}

inline int vop_lookup(vop_cachedlookup_args *ap);
inline int vop_access(vop_access_args *)
{
    return 0;
}
inline int vop_readlink(vop_readlink_args *ap)
{
    node *n = N(ap->a_vp);
    return uiomove(n->link.data(), static_cast<int>(n->link.size()), ap->a_uio);
}
inline int vop_reclaim(vop_reclaim_args *ap)
{
    node *n = N(ap->a_vp);
    if (n != nullptr) {
        n->vp = nullptr;
    }
    ap->a_vp->v_data = nullptr;
    return 0;
}

inline const vnodeops vnodeops_ = [] {
    vnodeops v{};
    v.vop_default = &default_vnodeops;
    v.vop_lookup = vfs_cache_lookup;
    v.vop_cachedlookup = vop_lookup;
    v.vop_access = vop_access;
    v.vop_readlink = vop_readlink;
    v.vop_reclaim = vop_reclaim;
    return v;
}();

// The node's vnode, referenced and locked with flags (0: unlocked).
inline int node_vget(node *n, int flags, vnode **vpp)
{
    return test_node_vget(n, "tfs", &vnodeops_, flags, vpp);
}

inline int vop_lookup(vop_cachedlookup_args *ap)
{
    lookups++;
    vnode *dvp = ap->a_dvp;
    lookup_component *cnp = ap->a_cnp;
    node *dn = N(dvp);
    std::string_view name(cnp->name_ptr, static_cast<size_t>(cnp->name_len));
    int lk = static_cast<int>(cnp->lock_flags);
    *ap->a_vpp = nullptr;
    if (name == ".") {
        vref(dvp);
        *ap->a_vpp = dvp;
        return 0;
    }
    if ((cnp->flags & NAMEF_IS_DOTDOT) != 0) {
        if (dn->parent == nullptr) {
            vref(dvp);
            *ap->a_vpp = dvp;
            return 0;
        }
        // Parent before child.
        VOP_UNLOCK(dvp, 0, cnp->thread);
        int error = node_vget(dn->parent, lk, ap->a_vpp);
        vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, cnp->thread);
        if (error == 0 && (cnp->flags & NAMEF_MAKE_ENTRY) != 0) {
            cache_enter(dvp, *ap->a_vpp, cnp);
        }
        return error;
    }
    for (auto &c : dn->children) {
        if (c->name == name) {
            int error = node_vget(c.get(), lk, ap->a_vpp);
            if (error == 0 && (cnp->flags & NAMEF_MAKE_ENTRY) != 0) {
                cache_enter(dvp, *ap->a_vpp, cnp);
            }
            return error;
        }
    }
    if ((cnp->op == NAMEOP_CREATE || cnp->op == NAMEOP_RENAME) &&
        (cnp->flags & NAMEF_IS_LAST) != 0) {
        return LOOKUP_CREATABLE;
    }
    if ((cnp->flags & NAMEF_MAKE_ENTRY) != 0) {
        cache_enter(dvp, nullptr, cnp);
    }
    return ENOENT;
}

inline node *add(node *dir, const std::string &name, vtype type, const std::string &link = "")
{
    auto n = std::make_unique<node>();
    n->name = name;
    n->type = type;
    n->parent = dir;
    n->link = link;
    n->mp = dir->mp;
    node *raw = n.get();
    dir->children.push_back(std::move(n));
    return raw;
}

// One mounted instance: its record and its root node.
struct fs {
    mount mnt{};
    node root;
};

inline int vfs_root(mount *mp, int flags, vnode **vpp, thread *)
{
    return node_vget(static_cast<node *>(mp->data), flags, vpp);
}

inline vfsops make_vfsops()
{
    vfsops o{};
    o.root = vfs_root;
    return o;
}
inline vfsops vfsops_ = make_vfsops();

// A file system whose root is a fresh directory; covered (with a reference) when given, and then
// marked as mounted on it.
inline std::unique_ptr<fs> make_fs(vnode *covered)
{
    auto f = std::make_unique<fs>();
    mount *mp = &f->mnt;
    mtx_init(&mp->mtx, "struct mount mtx", nullptr, MTX_DEF);
    lockinit(&mp->busy_lock, 80, "vfslock", 0, 0);
    mp->op = &vfsops_;
    mp->data = &f->root;
    mp->iosize_max = 65536;
    f->root.mp = mp;
    f->root.type = VDIR;
    if (covered != nullptr) {
        vref(covered);
        mp->vnodecovered = covered;
        covered->v_mountedhere = mp;
    }
    return f;
}

inline ucred root_cred = credtest::cred(0);

// Brings up what lookups need on a booted machine, for the running thread's process: a
// descriptor table, a credential, vnodes, path buffers and the name cache.
inline void start_vfs()
{
    thread *t = curthread;
    init_sleepqueues();
    if (mtxpool_lockbuilder == nullptr) {
        mtx_pool_setup_static();
    }
    if (mtxpool_sleep == nullptr) {
        mtx_pool_setup_dynamic();
    }
    filelistinit();
    // Device checks (vn_isdisk) take the device mutex, which the kernel's mutex start-up makes.
    if (!mtx_initialized(&devmtx)) {
        mtx_init(&devmtx, "cdev", nullptr, MTX_DEF);
    }
    if (hz == 0) {
        hz = 100;
    }
    root_cred.cr_mtxp = mtx_pool_find(mtxpool_sleep, &root_cred);
    if (t->td_ucred == nullptr) {
        t->td_ucred = &root_cred;
    }
    t->td_proc->p_fd = fdinit(nullptr);
    mountlist_init(nullptr);
    vntblinit(nullptr);
    nameiinit();
    nchinit();
    lookups = 0;
}

} // namespace tfs
