// The linker's files that the boot loader handed over: a preloaded file, or a file listed for
// handing over later (hw/host_module.h), is a vnode of the vector `preload_vnodeops` (a regular
// file of the loaded size with modification time 0, no lock) whose private node says where the
// loader placed it; its bytes are read from there and no host file is touched. Every other path
// is opened through the file systems.
#include "hw/host_module.h"
#include "hw/image.h"
#include "sys/kern/subr_module.h"
#include "sys/sys/errno.h"
#include "sys/sys/linker.h"
#include "sys/sys/malloc.h"
#include "sys/sys/namei.h"
#include "sys/sys/uio.h"
#include "sys/sys/vnode.h"

namespace torva {

MALLOC_DECLARE(M_VNODE);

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

int preload_read(vop_read_args *ap)
{
    auto *np = static_cast<preload_node *>(ap->a_vp->v_data);
    uio *uio = ap->a_uio;
    if (uio->uio_offset < 0) {
        return EINVAL;
    }
    if (uio->uio_offset >= np->size || uio->uio_resid <= 0) {
        return 0;
    }
    int64_t left = np->size - uio->uio_offset;
    int n = left < uio->uio_resid ? static_cast<int>(left) : uio->uio_resid;
    return uiomove(const_cast<uint8_t *>(np->data) + uio->uio_offset, n, uio);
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
    v.vop_read = preload_read;
    v.vop_lock = preload_lock;
    v.vop_unlock = preload_lock;
    v.vop_islocked = preload_islocked;
    v.vop_inactive = vop_null_t<vop_inactive_args>;
    v.vop_reclaim = vop_null_t<vop_reclaim_args>;
    return v;
}

// The vnode and its node in one allocation.
struct preload_vnode {
    vnode vn;
    preload_node node;
};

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
    // The opener's reference, and a hold that keeps the vnode off the free list:
    // linker_vn_close frees it.
    vp->v_usecount = 1;
    vp->v_holdcnt = 2;
}

int linker_vn_open(nameidata *nd, int *flags)
{
    if (nd->path_space == UIO_SYSSPACE && (*flags & FWRITE) == 0) {
        const uint8_t *data = nullptr;
        uint32_t size = 0;
        bool found = false;
        uint8_t *file = preload_search_by_name(nd->path);
        if (file != nullptr) {
            uint8_t *addrp = preload_search_info(file, MODINFO_ADDR);
            uint8_t *sizep = preload_search_info(file, MODINFO_SIZE);
            if (addrp == nullptr || sizep == nullptr) {
                return ENOENT;
            }
            size = *reinterpret_cast<be32 *>(sizep);
            data = static_cast<const uint8_t *>(hw::kernel_ptr(*reinterpret_cast<be32 *>(addrp)));
            found = true;
        } else {
            found = hw::listed_file_find(nd->path, &data, &size);
        }
        if (found) {
            auto *pv = static_cast<preload_vnode *>(
                malloc(sizeof(preload_vnode), M_VNODE, M_WAITOK | M_ZERO));
            pv->node.data = data;
            pv->node.size = size;
            preload_vnode_init(&pv->vn, &pv->node);
            nd->vp = &pv->vn;
            return 0;
        }
    }
    // Not handed over: a file of the file systems, once there are any.
    if (rootvnode == nullptr) {
        return ENOENT;
    }
    return vn_open(nd, flags, 0, -1);
}

int linker_vn_close(vnode *vp, int flags, ucred *cred, thread *td)
{
    if (vp->v_op != &preload_vnodeops) {
        return vn_close(vp, flags, cred, td);
    }
    // (Handed-over files are also opened before threads exist: no interlock.)
    if (__atomic_sub_fetch(&vp->v_usecount, 1, __ATOMIC_ACQ_REL) == 0) {
        mtx_destroy(&vp->v_interlock);
        free(vp, M_VNODE);
    }
    return 0;
}

} // namespace torva
