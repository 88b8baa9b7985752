// Stands in for the name calls of the file-system system calls until they exist: the lookup and
// the file system's operation, without leases, write suspension or the security framework, and
// kernel-space link texts only.
#include "sys/sys/vfs_syscalls.h"
#include "sys/sys/errno.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/namei.h"
#include "sys/sys/proc.h"
#include "sys/sys/vnode.h"

namespace torva {

int kern_symlink(thread *td, const char *text, const char *path, uio_seg space)
{
    nameidata nd;
    NDINIT(&nd, NAMEOP_CREATE, NAMEF_LOCK_PARENT | NAMEF_SAVE_NAME, space, path, td);
    int error = namei(&nd);
    if (error != 0) {
        return error;
    }
    if (nd.vp != nullptr) {
        NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
        if (nd.vp == nd.dvp) {
            vrele(nd.dvp);
        } else {
            vput(nd.dvp);
        }
        vrele(nd.vp);
        return EEXIST;
    }
    vattr va{};
    vattr_null(&va);
    va.va_type = VLNK;
    filedesc *fdp = td->td_proc != nullptr ? td->td_proc->p_fd : nullptr;
    va.va_mode = static_cast<uint16_t>(0777 & ~(fdp != nullptr ? fdp->fd_umask : 0));
    vnode *vp = nullptr;
    error = VOP_SYMLINK(nd.dvp, &vp, &nd.cn, &va, const_cast<char *>(text));
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    if (error == 0) {
        vput(vp);
    }
    vput(nd.dvp);
    return error;
}

int kern_unlink(thread *td, const char *path, uio_seg space)
{
    nameidata nd;
    NDINIT(&nd, NAMEOP_DELETE, NAMEF_LOCK_PARENT | NAMEF_LOCK_LEAF, space, path, td);
    int error = namei(&nd);
    if (error != 0) {
        return error == EINVAL ? EPERM : error;
    }
    vnode *vp = nd.vp;
    if (vp->v_type == VDIR) {
        error = EPERM;
    } else if ((vp->v_vflag & VV_ROOT) != 0) {
        error = EBUSY;
    } else {
        error = VOP_REMOVE(nd.dvp, vp, &nd.cn);
    }
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    if (nd.dvp == vp) {
        vrele(nd.dvp);
    } else {
        vput(nd.dvp);
    }
    vput(vp);
    return error;
}

} // namespace torva
