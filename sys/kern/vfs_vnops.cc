// The vnode file operations: locking a vnode with the retry and doomed-vnode rules, and the file
// calls the kernel makes on itself (name lookup, open, read, close). Until path lookup and the
// buffer cache exist, the file calls serve the files the boot loader handed over: a path names
// the preloaded file of that name, or a file listed for handing over later (hw/host_module.h). No
// host file is touched; a file's bytes are read from where the loader placed them.
#include "hw/host_module.h"
#include "hw/image.h"
#include "sys/kern/subr_module.h"
#include "sys/sys/errno.h"
#include "sys/sys/file.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mount.h"
#include "sys/sys/namei.h"
#include "sys/sys/vnode.h"

namespace torva {

MALLOC_DEFINE(M_VNODE, "vnodes", "Dynamically allocated vnodes");

int vn_lock(vnode *vp, int flags, thread *td)
{
    int error = 0;
    do {
        if ((flags & LK_INTERLOCK) == 0) {
            VI_LOCK(vp);
        }
        int type = flags & static_cast<int>(LK_TYPE_MASK);
        if (((flags & LK_NOWAIT) != 0 || type == 0) && (vp->v_iflag & VI_DOOMED) != 0) {
            VI_UNLOCK(vp);
            return ENOENT;
        }
        if (type == 0) {
            VI_UNLOCK(vp);
            return 0;
        }
        // The lock routine releases the interlock.
        error = VOP_LOCK(vp, (flags & ~LK_RETRY) | LK_INTERLOCK, td);
        flags &= ~LK_INTERLOCK;
        if (error == 0 && (vp->v_iflag & VI_DOOMED) != 0) {
            if ((flags & LK_RETRY) != 0) {
                return 0; // the caller gets the dead vnode locked
            }
            VOP_UNLOCK(vp, 0, td);
            return ENOENT;
        }
    } while (error != 0 && (flags & LK_RETRY) != 0);
    return error;
}

// Write accounting on mounts. Stand-in: write suspension is not built, so a write is never
// refused or made to wait, and nothing is counted.
int vn_start_write(vnode *vp, mount **mpp, int)
{
    if (vp != nullptr) {
        *mpp = vp->v_mount;
    }
    return 0;
}

void vn_finished_write(mount *) {}

int vn_start_secondary_write(vnode *vp, mount **mpp, int)
{
    if (vp != nullptr) {
        *mpp = vp->v_mount;
    }
    return 0;
}

void vn_finished_secondary_write(mount *) {}

// ---- Handed-over files (stand-in) ---------------------------------------------------------------

namespace {

int preload_getattr(vop_getattr_args *ap)
{
    auto *np = static_cast<preload_node *>(ap->a_vp->v_data);
    vattr *vap = ap->a_vap;
    *vap = vattr{};
    vap->va_type = ap->a_vp->v_type;
    vap->va_size = np->size;
    vap->va_nlink = 1;
    // Handed-over files all date from the hand-over.
    vap->va_mtime = timespec{0, 0};
    return 0;
}

// A handed-over file is read-only and read by one caller at a time: it needs no lock.
int preload_lock(vop_lock_args *)
{
    return 0;
}

int preload_islocked(vop_islocked_args *)
{
    return 0;
}

constexpr vnodeops make_preload_vnodeops()
{
    vnodeops v{};
    v.vop_default = &default_vnodeops;
    v.vop_getattr = preload_getattr;
    v.vop_lock = preload_lock;
    v.vop_unlock = preload_lock;
    v.vop_islocked = preload_islocked;
    v.vop_inactive = vop_null_t<vop_inactive_args>;
    v.vop_reclaim = vop_null_t<vop_reclaim_args>;
    return v;
}

} // namespace

constinit const vnodeops preload_vnodeops = make_preload_vnodeops();

void preload_vnode_init(vnode *vp, preload_node *np)
{
    mtx_init(&vp->v_interlock, "vnode interlock", nullptr, MTX_DEF);
    vp->v_vnlock = &vp->v_lock;
    vp->v_op = &preload_vnodeops;
    vp->v_tag = "preload";
    vp->v_type = VREG;
    vp->v_data = np;
    // The opener's reference, and a hold of the file's own that keeps the vnode off the free
    // list: vn_close frees it.
    vp->v_usecount = 1;
    vp->v_holdcnt = 2;
}

namespace {

// The vnode and its node in one allocation.
struct preload_vnode {
    vnode vn;
    preload_node node;
};

} // namespace

int vn_open(nameidata *nd, int *flags, int, void *)
{
    if (nd->path_space != UIO_SYSSPACE || (*flags & FREAD) == 0) {
        return EINVAL;
    }
    const uint8_t *data = nullptr;
    uint32_t size = 0;
    uint8_t *file = preload_search_by_name(nd->path);
    if (file != nullptr) {
        uint8_t *addrp = preload_search_info(file, MODINFO_ADDR);
        uint8_t *sizep = preload_search_info(file, MODINFO_SIZE);
        if (addrp == nullptr || sizep == nullptr) {
            return ENOENT;
        }
        size = *reinterpret_cast<be32 *>(sizep);
        data = static_cast<const uint8_t *>(hw::kernel_ptr(*reinterpret_cast<be32 *>(addrp)));
    } else if (!hw::listed_file_find(nd->path, &data, &size)) {
        // Neither preloaded nor listed for handing over later.
        return ENOENT;
    }
    auto *pv =
        static_cast<preload_vnode *>(malloc(sizeof(preload_vnode), M_VNODE, M_WAITOK | M_ZERO));
    pv->node.data = data;
    pv->node.size = size;
    preload_vnode_init(&pv->vn, &pv->node);
    nd->vp = &pv->vn;
    return 0;
}

int vn_rdwr(uio_rw rw, vnode *vp, void *base, int len, int64_t offset, uio_seg segflg, int, ucred *,
            int *aresid, thread *)
{
    if (rw != UIO_READ || segflg != UIO_SYSSPACE || len < 0 || offset < 0 ||
        vp->v_op != &preload_vnodeops) {
        return EINVAL;
    }
    auto *np = static_cast<preload_node *>(vp->v_data);
    int64_t avail = offset < np->size ? np->size - offset : 0;
    int n = avail < len ? static_cast<int>(avail) : len;
    if (n > 0) {
        __builtin_memcpy(base, np->data + offset, static_cast<size_t>(n));
    }
    if (aresid != nullptr) {
        *aresid = len - n;
    } else if (n != len) {
        return EIO;
    }
    return 0;
}

int vn_close(vnode *vp, int, ucred *, thread *)
{
    // The opener's reference; the last one frees the handed-over file's vnode.
    // (Handed-over files are also opened before threads exist: no interlock.)
    bool last = __atomic_sub_fetch(&vp->v_usecount, 1, __ATOMIC_ACQ_REL) == 0;
    if (last && vp->v_op == &preload_vnodeops) {
        mtx_destroy(&vp->v_interlock);
        free(vp, M_VNODE);
    }
    return 0;
}

namespace {

int vn_file_rdwr(file *, uio *, ucred *, int, thread *)
{
    return EOPNOTSUPP;
}
int vn_file_ioctl(file *, unsigned long, void *, ucred *, thread *)
{
    return ENOTTY;
}
int vn_file_poll(file *, int events, ucred *, thread *)
{
    return events;
}
int vn_file_kqfilter(file *, struct knote *)
{
    return EOPNOTSUPP;
}
int vn_file_stat(file *, stat *, ucred *, thread *)
{
    return EOPNOTSUPP;
}
int vn_file_close(file *fp, thread *td)
{
    return vn_close(fp->f_vnode, static_cast<int>(fp->f_flag), fp->f_cred, td);
}

} // namespace

constinit const fileops vnops = {
    vn_file_rdwr,     vn_file_rdwr, vn_file_ioctl, vn_file_poll,
    vn_file_kqfilter, vn_file_stat, vn_file_close, DFLAG_PASSABLE | DFLAG_SEEKABLE,
};

} // namespace torva
