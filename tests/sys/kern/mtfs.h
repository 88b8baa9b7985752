// A small registered file-system type for the mount tests and the option-list fuzz target
// ("mtfs": a root directory with a few empty subdirectories per mount; knobs make it refuse
// writable mounts, fail its unmount or unmount the same file system again from inside its
// unmount), and the machine they run on: the global root is an mtfs mount made by hand, "/" with
// "/a", "/b" and "/c" to mount on and "/f", a plain file, the test thread's process standing in it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/sys/kern/test_node_vget.h"
#include "sys/kern/subr_param.h"
#include "sys/libkern/arc4random.h"
#include "sys/sys/errno.h"
#include "sys/sys/synch.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/file.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/jail.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mount.h"
#include "sys/sys/namei.h"
#include "sys/sys/proc.h"
#include "sys/sys/ucred.h"
#include "sys/sys/vnode.h"

#include "tests/sys/console_capture.h"
#include "tests/sys/kern/cred_test_util.h"
#include "tests/sys/kern/kern_sysctl_test.h"

namespace torva {

namespace mtfs {

// The machine's set-up must work: a failure stops the test program.
inline void require(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "mtfs: %s failed\n", what);
        std::abort();
    }
}

// ---- the test file system ----

struct mnode {
    const char *name;
    vtype type;
    mnode *parent;
    std::vector<std::unique_ptr<mnode>> children;
    vnode *vp = nullptr;
    mount *mp = nullptr;
    uint32_t uid = 0;
};

struct knobs {
    bool refuse_writable = false; // mount answers EROFS unless read-only
    int unmount_error = 0;        // unmount fails with this
    bool unmount_again = false;   // unmount calls dounmount on the same mount
    int nested_unmount = -1;      // what that call answered
    int mounts = 0;               // calls of mount
    int unmounts = 0;             // successful unmounts
    uint32_t root_uid = 0;        // owner of new roots
};
inline knobs K;

inline mnode *MN(vnode *vp)
{
    return static_cast<mnode *>(vp->v_data);
}

inline int mt_getattr(vop_getattr_args *ap)
{
    mnode *n = MN(ap->a_vp);
    *ap->a_vap = vattr{};
    ap->a_vap->va_type = n->type;
    ap->a_vap->va_uid = n->uid;
    return 0;
}

inline int mt_reclaim(vop_reclaim_args *ap)
{
    mnode *n = MN(ap->a_vp);
    if (n != nullptr) {
        n->vp = nullptr;
    }
    ap->a_vp->v_data = nullptr;
    return 0;
}

inline int mt_lookup(vop_lookup_args *ap);

inline const vnodeops mt_vnodeops = [] {
    vnodeops v{};
    v.vop_default = &default_vnodeops;
    v.vop_lookup = mt_lookup;
    v.vop_getattr = mt_getattr;
    v.vop_reclaim = mt_reclaim;
    return v;
}();

inline int node_vget(mnode *n, int flags, vnode **vpp)
{
    return test_node_vget(n, "mtfs", &mt_vnodeops, flags, vpp);
}

inline int mt_lookup(vop_lookup_args *ap)
{
    vnode *dvp = ap->a_dvp;
    lookup_component *cnp = ap->a_cnp;
    mnode *dn = MN(dvp);
    std::string name(cnp->name_ptr, static_cast<size_t>(cnp->name_len));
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
        VOP_UNLOCK(dvp, 0, cnp->thread);
        int error = node_vget(dn->parent, lk, ap->a_vpp);
        vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, cnp->thread);
        return error;
    }
    for (auto &c : dn->children) {
        if (name == c->name) {
            return node_vget(c.get(), lk, ap->a_vpp);
        }
    }
    return ENOENT;
}

inline mnode *add(mnode *dir, const char *name, vtype type)
{
    auto n = std::make_unique<mnode>();
    n->name = name;
    n->type = type;
    n->parent = dir;
    n->mp = dir->mp;
    n->uid = dir->uid;
    mnode *raw = n.get();
    dir->children.push_back(std::move(n));
    return raw;
}

inline mnode *new_root(mount *mp)
{
    auto *root = new mnode{};
    root->name = "";
    root->type = VDIR;
    root->mp = mp;
    root->uid = K.root_uid;
    add(root, "a", VDIR);
    add(root, "b", VDIR);
    add(root, "c", VDIR);
    add(root, "f", VREG);
    return root;
}

inline int mt_mount(mount *mp, thread *)
{
    K.mounts++;
    if (K.refuse_writable && (mp->flag & MNTF_RDONLY) == 0) {
        return EROFS;
    }
    if ((mp->flag & MNTF_UPDATE) == 0) {
        mp->data = new_root(mp);
        vfs_getnewfsid(mp);
    } else if ((mp->flag & MNTF_RDONLY) != 0) {
        // Made writable by an update that asks for it, as a disk file system does: the update's
        // own options come first in the list, the old ones merged after them.
        for (vfsopt *o = mp->optnew->first; o != nullptr; o = o->link.next) {
            if (std::strcmp(o->name, "rw") == 0 || std::strcmp(o->name, "noro") == 0) {
                MNT_ILOCK(mp);
                mp->flag &= ~MNTF_RDONLY;
                MNT_IUNLOCK(mp);
                break;
            }
            if (std::strcmp(o->name, "ro") == 0 || std::strcmp(o->name, "rdonly") == 0) {
                break;
            }
        }
    }
    return 0;
}

inline int mt_unmount(mount *mp, int mntflags, thread *td)
{
    if (K.unmount_again) {
        K.unmount_again = false;
        K.nested_unmount = dounmount(mp, 0, td);
    }
    if (K.unmount_error != 0) {
        return K.unmount_error;
    }
    int error = vflush(mp, 0, (mntflags & MNTF_FORCE) != 0 ? FORCECLOSE : 0, td);
    if (error != 0) {
        return error;
    }
    delete static_cast<mnode *>(mp->data);
    mp->data = nullptr;
    K.unmounts++;
    return 0;
}

inline int mt_root(mount *mp, int flags, vnode **vpp, thread *)
{
    return node_vget(static_cast<mnode *>(mp->data), flags, vpp);
}

inline int mt_vptofh(vnode *vp, fid *fhp)
{
    fhp->fid_len = 12;
    uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(MN(vp)) & 0xffffffffu);
    std::memcpy(fhp->fid_data, &id, sizeof(id));
    return 0;
}

inline int mt_statfs(mount *, struct statfs *sbp, thread *)
{
    sbp->f_bsize = 512;
    sbp->f_blocks = 100;
    return 0;
}

inline vfsops mt_vfsops = [] {
    vfsops o{};
    o.mount = mt_mount;
    o.unmount = mt_unmount;
    o.root = mt_root;
    o.statfs = mt_statfs;
    o.vptofh = mt_vptofh;
    return o;
}();

inline vfsconf mt_vfsconf = [] {
    vfsconf c{};
    c.version = VFS_VERSION;
    std::strcpy(c.name, "mtfs");
    c.vfsops = &mt_vfsops;
    return c;
}();

// ---- the machine ----

inline ucred root_cred = credtest::cred(0);
inline ucred user_cred = credtest::cred(1000);
inline prison jail_record{};
inline ucred jailed_cred = credtest::cred(0, &jail_record);

inline thread *td()
{
    return sctest::td();
}

// Bytes of M_MOUNT in use.
inline int64_t mount_memory()
{
    int64_t n = 0;
    for (int i = 0; i < MALLOC_STATS_CPUS; i++) {
        n += static_cast<int64_t>(M_MOUNT->ks_handle[i].mts_memalloced) -
             static_cast<int64_t>(M_MOUNT->ks_handle[i].mts_memfreed);
    }
    return n;
}

// The global root: an mtfs mount made by hand, the process's directories on it.
inline mount *rootmp;

inline void boot(const std::function<void()> &body)
{
    sctest::run([&] {
        thread *t = td();
        if (mtxpool_sleep == nullptr) {
            mtx_pool_setup_dynamic();
        }
        if (mtxpool_lockbuilder == nullptr) {
            mtx_pool_setup_static(); // the busy locks' interlocks
        }
        arc4_init(); // the mounts' hash seeds
        sleepinit(); // wake-ups of mounts
        filelistinit();
        if (hz == 0) {
            hz = 100;
        }
        root_cred.cr_mtxp = mtx_pool_find(mtxpool_sleep, &root_cred);
        user_cred.cr_mtxp = mtx_pool_find(mtxpool_sleep, &user_cred);
        jailed_cred.cr_mtxp = mtx_pool_find(mtxpool_sleep, &jailed_cred);
        t->td_ucred = &root_cred;
        t->td_proc->p_fd = fdinit(nullptr);
        procinit();
        proc *p = t->td_proc;
        p->p_list_next = nullptr;
        p->p_list_prev = &allproc;
        allproc = p;
        malloc_init(M_MOUNT);
        malloc_init(M_VNODE_MARKER);
        eventhandler_init();
        mountlist_init(nullptr);
        vntblinit(nullptr);
        nameiinit();
        nchinit();
        K = knobs{};
        usermount = 0;
        syncvnode_alloc_error = 0;
        require(vfs_modevent(nullptr, VFS_MOD_LOAD, &mt_vfsconf) == 0, "registering mtfs");

        require(vfs_mount_alloc(nullptr, &mt_vfsconf, "/", t, &rootmp) == 0, "the root record");
        rootmp->flag |= MNTF_ROOTFS;
        require(VFS_MOUNT(rootmp, t) == 0, "mounting the root");
        mountlist.first = mountlist.last = rootmp;
        require(VFS_ROOT(rootmp, LK_EXCLUSIVE, &rootvnode, t) == 0, "the root vnode");
        VOP_UNLOCK(rootvnode, 0, t);
        filedesc *fdp = t->td_proc->p_fd;
        vref(rootvnode);
        fdp->fd_cwd = rootvnode;
        vref(rootvnode);
        fdp->fd_root = rootvnode;
        vfs_unbusy(rootmp, t);
        body();
        // The root stays mounted for the machine's life; its nodes go with the test.
        delete static_cast<mnode *>(rootmp->data);
        rootmp->data = nullptr;
    });
}

// The vnode of a path, referenced (unlocked).
inline vnode *lookup_path(const char *path)
{
    nameidata nd;
    NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_FOLLOW, UIO_SYSSPACE, path, td());
    if (namei(&nd) != 0) {
        return nullptr;
    }
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    return nd.vp;
}

// Mounts mtfs on path with the options (names and string values; a null value is a flag).
inline int mount_on(const char *path, std::vector<std::pair<const char *, const char *>> opts = {},
             uint32_t flags = 0)
{
    mntarg *ma = mount_arg(nullptr, "fstype", "mtfs", -1);
    ma = mount_arg(ma, "fspath", path, -1);
    for (auto &[name, value] : opts) {
        ma = value != nullptr ? mount_arg(ma, name, value, -1) : mount_arg(ma, name, nullptr, 0);
    }
    return kernel_mount(ma, flags);
}

inline mount *mount_at(const char *path)
{
    for (mount *mp = mountlist.first; mp != nullptr; mp = mp->list.next) {
        if (std::strcmp(mp->stat.f_mntonname, path) == 0) {
            return mp;
        }
    }
    return nullptr;
}

inline int mounts()
{
    int n = 0;
    for (mount *mp = mountlist.first; mp != nullptr; mp = mp->list.next) {
        n++;
    }
    return n;
}

inline int unmount_path(const char *path, uint32_t flags)
{
    mount *mp = mount_at(path);
    if (mp == nullptr) {
        return ENOENT;
    }
    mtx_lock(&Giant);
    int error = dounmount(mp, flags, td());
    mtx_unlock(&Giant);
    return error;
}

} // namespace mtfs
} // namespace torva
