// The file calls the kernel makes on itself (name lookup, open, read, attributes, close), over
// the files the boot loader handed over: a path names the preloaded file of that name, or a file
// listed for handing over later (hw/host_module.h). No host file is touched; a file's bytes are
// read from where the loader placed them.
#include "hw/host_module.h"
#include "hw/image.h"
#include "sys/kern/subr_module.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/vnode.h"

namespace torva {

MALLOC_DEFINE(M_VNODE, "vnodes", "vnodes of handed-over files");

void NDINIT(nameidata *nd, uint32_t, uint32_t, uio_seg segflg, const char *path, thread *td)
{
    nd->ni_dirp = path;
    nd->ni_segflg = segflg;
    nd->ni_td = td;
    nd->ni_vp = nullptr;
}

void NDFREE(nameidata *, int) {}

int vn_open(nameidata *nd, int *flags, int, void *)
{
    if (nd->ni_segflg != UIO_SYSSPACE || (*flags & FREAD) == 0) {
        return EINVAL;
    }
    const uint8_t *data = nullptr;
    uint32_t size = 0;
    uint8_t *file = preload_search_by_name(nd->ni_dirp);
    if (file != nullptr) {
        uint8_t *addrp = preload_search_info(file, MODINFO_ADDR);
        uint8_t *sizep = preload_search_info(file, MODINFO_SIZE);
        if (addrp == nullptr || sizep == nullptr) {
            return ENOENT;
        }
        size = *reinterpret_cast<be32 *>(sizep);
        data = static_cast<const uint8_t *>(hw::kernel_ptr(*reinterpret_cast<be32 *>(addrp)));
    } else if (!hw::listed_file_find(nd->ni_dirp, &data, &size)) {
        // Neither preloaded nor listed for handing over later.
        return ENOENT;
    }
    auto *vp = static_cast<vnode *>(malloc(sizeof(vnode), M_VNODE, M_WAITOK | M_ZERO));
    vp->v_type = VREG;
    vp->v_size = size;
    vp->v_data = data;
    nd->ni_vp = vp;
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

} // namespace torva
