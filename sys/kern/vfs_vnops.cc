// The file calls the kernel makes on itself (name lookup, open, read, attributes, close), over
// the files the boot loader handed over: a path names the preloaded file of that name, or a file
// listed for handing over later (hw/host_module.h). No host file is touched; a file's bytes are
// read from where the loader placed them.
#include "hw/host_module.h"
#include "hw/image.h"
#include "sys/kern/subr_module.h"
#include "sys/sys/errno.h"
#include "sys/sys/file.h"
#include "sys/sys/malloc.h"
#include "sys/sys/namei.h"
#include "sys/sys/vnode.h"

namespace torva {

MALLOC_DEFINE(M_VNODE, "vnodes", "vnodes of handed-over files");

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
    auto *vp = static_cast<vnode *>(malloc(sizeof(vnode), M_VNODE, M_WAITOK | M_ZERO));
    vp->v_type = VREG;
    vp->v_usecount = 1;
    vp->v_size = size;
    vp->v_data = data;
    nd->vp = vp;
    return 0;
}

int vn_rdwr(uio_rw rw, vnode *vp, void *base, int len, int64_t offset, uio_seg segflg, int, ucred *,
            int *aresid, thread *)
{
    if (rw != UIO_READ || segflg != UIO_SYSSPACE || len < 0 || offset < 0) {
        return EINVAL;
    }
    int64_t avail = offset < vp->v_size ? vp->v_size - offset : 0;
    int n = avail < len ? static_cast<int>(avail) : len;
    if (n > 0) {
        __builtin_memcpy(base, vp->v_data + offset, static_cast<size_t>(n));
    }
    if (aresid != nullptr) {
        *aresid = len - n;
    } else if (n != len) {
        return EIO;
    }
    return 0;
}

int VOP_GETATTR(vnode *vp, vattr *vap, ucred *, thread *)
{
    vap->va_type = vp->v_type;
    vap->va_size = vp->v_size;
    // Handed-over files all date from the hand-over.
    vap->va_mtime = timespec{0, 0};
    return 0;
}

void VOP_UNLOCK(vnode *, int, thread *) {}

int vn_close(vnode *vp, int, ucred *, thread *)
{
    free(vp, M_VNODE);
    return 0;
}

void vref(vnode *vp)
{
    __atomic_fetch_add(&vp->v_usecount, 1, __ATOMIC_RELAXED);
}

void vrele(vnode *vp)
{
    __atomic_fetch_sub(&vp->v_usecount, 1, __ATOMIC_RELAXED);
}

int vrefcnt(vnode *vp)
{
    return __atomic_load_n(&vp->v_usecount, __ATOMIC_RELAXED);
}

int VOP_ADVLOCK(vnode *, void *, int, flock *, int)
{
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
    vn_file_rdwr, vn_file_rdwr, vn_file_ioctl,  vn_file_poll,
    vn_file_kqfilter, vn_file_stat, vn_file_close, DFLAG_PASSABLE | DFLAG_SEEKABLE,
};

} // namespace torva
