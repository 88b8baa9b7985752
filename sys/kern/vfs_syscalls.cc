// The file-system system calls on names: opening a named file (open, ocreat) with the creation
// mask (umask), and making, removing, renaming and reading the names of directories (link,
// unlink, undelete, rename, mkdir, rmdir, symlink, readlink, mknod, mkfifo).
//
// Every call is entered without Giant and takes it by the file-system layer's rule: a lookup
// with NAMEF_MPSAFE hands the Giant it took back in NAMEF_GIANT_HELD, and the call releases it
// once it is done with the vnodes. Calls that change a directory respect write suspension
// without holding a vnode while they wait: a write is started on the directory's mount without
// waiting, and when the mount is being suspended everything the lookup returned is released,
// the call waits for the suspension to end and starts again with the lookup.
#include "sys/sys/vfs_syscalls.h"

#include "sys/security/mac/mac_framework.h"
#include "sys/sys/buf.h"
#include "sys/sys/errno.h"
#include "sys/sys/fcntl.h"
#include "sys/sys/file.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/namei.h"
#include "sys/sys/priv.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"
#include "sys/sys/vnode.h"
#include "sys/vm/uma.h"

namespace torva {

SYSCTL_DECL(_security_qel);

constinit int hardlink_check_uid = 0;
SYSCTL_INT(_security_qel, OID_AUTO, hardlink_check_uid, CTLFLAG_RW, &hardlink_check_uid, 0,
           "Unprivileged processes cannot create hard links to files owned by other users");
constinit int hardlink_check_gid = 0;
SYSCTL_INT(_security_qel, OID_AUTO, hardlink_check_gid, CTLFLAG_RW, &hardlink_check_gid, 0,
           "Unprivileged processes cannot create hard links to files owned by other groups");

namespace {

// The type bits of a mode, and the types mknod knows.
constexpr int MODE_TYPE = 0xf000;
constexpr int MODE_CHR = 0x2000;
constexpr int MODE_BLK = 0x6000;
constexpr int MODE_WHT = 0xe000;
constexpr int MODE_BAD = 0xf000;
// The sticky bit, which open never sets.
constexpr int MODE_STICKY = 01000;

// The process's file-creation mask.
int creation_mask(thread *td)
{
    filedesc *fdp = td->td_proc != nullptr ? td->td_proc->p_fd : nullptr;
    return fdp != nullptr ? fdp->fd_umask : 0;
}

// Releases the Giant a lookup handed over.
void giant_done(nameidata *nd)
{
    if ((nd->cn.flags & NAMEF_GIANT_HELD) != 0) {
        nd->cn.flags &= ~NAMEF_GIANT_HELD;
        mtx_unlock(&Giant);
    }
}

// Releases the locked parent of a create or delete lookup and the entry it found (locked when
// the lookup locked leaves): when the name was "." both are one vnode, locked once.
void put_both(nameidata *nd, bool leaf_locked)
{
    if (nd->vp == nd->dvp) {
        vrele(nd->dvp);
    } else {
        vput(nd->dvp);
    }
    if (nd->vp != nullptr) {
        if (leaf_locked) {
            vput(nd->vp);
        } else {
            vrele(nd->vp);
        }
    }
}

// Starts a write on the mount of the directory a lookup returned, without waiting. When the
// mount is being suspended, everything the lookup returned is released and the call waits for
// the end of the suspension: *restart tells it to look up again, or the wait's error ends it.
int start_dir_write(nameidata *nd, mount **mpp, bool leaf_locked, bool *restart)
{
    *restart = false;
    if (vn_start_write(nd->dvp, mpp, V_NOWAIT) == 0) {
        return 0;
    }
    NDFREE(nd, NDFREE_ONLY_PATH_BUFFER);
    put_both(nd, leaf_locked);
    nd->vp = nullptr;
    nd->dvp = nullptr;
    giant_done(nd);
    int error = vn_start_write(nullptr, mpp, V_XSLEEP | V_PCATCH);
    *mpp = nullptr; // the wait counts no write
    if (error != 0) {
        return error;
    }
    *restart = true;
    return 0;
}

// The end of a create lookup that found its name taken: EEXIST, with everything released.
int name_taken(nameidata *nd)
{
    NDFREE(nd, NDFREE_ONLY_PATH_BUFFER);
    put_both(nd, false);
    giant_done(nd);
    return EEXIST;
}

// Lookup for a new name in the directory: create, the parent locked, the name kept.
void init_create(nameidata *nd, thread *td, const char *path, uio_seg space, uint32_t extra = 0)
{
    NDINIT(nd, NAMEOP_CREATE, NAMEF_LOCK_PARENT | NAMEF_SAVE_NAME | NAMEF_MPSAFE | extra, space,
           path, td);
}

// Looks a new name up for creation and starts a write on its directory's mount, again from the
// look-up while the mount is being suspended: 0 with the directory locked and *mpp to finish, or
// an error (EEXIST for a name that exists) with nothing held.
int lookup_new_name(thread *td, nameidata *nd, const char *path, uio_seg space, uint32_t extra,
                    mount **mpp)
{
    for (;;) {
        bwillwrite();
        init_create(nd, td, path, space, extra);
        int error = namei(nd);
        if (error != 0) {
            return error;
        }
        if (nd->vp != nullptr) {
            return name_taken(nd);
        }
        bool again = false;
        error = start_dir_write(nd, mpp, false, &again);
        if (error != 0 || !again) {
            return error;
        }
    }
}

// Creates a node of the attributes *vap through VOP_MKNOD in the directory of a create lookup
// (after the suspension retry): the security framework's create check, the lease, the
// operation; the new vnode is released.
int make_node(thread *td, nameidata *nd, vattr *vap)
{
    int error = mac_check_vnode_create(td->td_ucred, nd->dvp, &nd->cn, vap);
    if (error == 0) {
        VOP_LEASE(nd->dvp, td, td->td_ucred, LEASE_WRITE);
        vnode *vp = nullptr;
        error = VOP_MKNOD(nd->dvp, &vp, &nd->cn, vap);
        if (error == 0) {
            vput(vp);
        }
    }
    return error;
}

} // namespace

// ---- Opening files ------------------------------------------------------------------------------

int kern_open(thread *td, const char *path, uio_seg space, int flags, int mode, int32_t *retval)
{
    filedesc *fdp = td->td_proc->p_fd;
    if ((flags & O_ACCMODE) == O_ACCMODE) {
        return EINVAL;
    }
    flags = FFLAGS(flags);
    file *fp = nullptr;
    int indx = -1;
    int error = falloc(td, &fp, &indx);
    if (error != 0) {
        return error;
    }
    // falloc's file carries the table's reference and ours.
    int cmode = (mode & ~creation_mask(td)) & 07777 & ~MODE_STICKY;
    nameidata nd;
    NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_FOLLOW, space, path, td);
    td->td_dupfd = -1;
    error = vn_open(&nd, &flags, cmode, indx);
    if (error != 0) {
        // A device that answers ENXIO after installing a file of its own has opened it.
        if (error == ENXIO && fp->f_ops != &badfileops) {
            fdrop(fp, td);
            retval[0] = indx;
            return 0;
        }
        fdrop(fp, td);
        if ((error == ENODEV || error == ENXIO) && td->td_dupfd >= 0) {
            error = dupfdopen(td, fdp, indx, td->td_dupfd, flags, error);
            if (error == 0) {
                retval[0] = indx;
                return 0;
            }
        }
        fdclose(fdp, fp, indx, td);
        return error == ERESTART ? EINTR : error;
    }
    td->td_dupfd = 0;
    bool giant = (nd.cn.flags & NAMEF_GIANT_HELD) != 0;
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    vnode *vp = nd.vp;

    FILEDESC_LOCK(fdp);
    FILE_LOCK(fp);
    if (fp->f_refs == 1) {
        // Another thread closed the descriptor while the open slept: the file is ours alone,
        // and the open is undone. The descriptor is still the answer.
        FILE_UNLOCK(fp);
        FILEDESC_UNLOCK(fdp);
        VOP_UNLOCK(vp, 0, td);
        vn_close(vp, flags & FMASK, fp->f_cred, td);
        if (giant) {
            mtx_unlock(&Giant);
        }
        fdrop(fp, td);
        retval[0] = indx;
        return 0;
    }
    fp->f_vnode = vp;
    if (fp->f_data == nullptr) {
        fp->f_data = vp;
    }
    fp->f_flag = static_cast<uint32_t>(flags & FMASK);
    if (fp->f_ops == &badfileops) {
        fp->f_ops = &vnops;
    }
    fp->f_seqrun = 1;
    fp->f_type = vp->v_type == VFIFO ? DTYPE_FIFO : DTYPE_VNODE;
    FILE_UNLOCK(fp);
    FILEDESC_UNLOCK(fdp);
    VOP_UNLOCK(vp, 0, td);

    if ((flags & (O_SHLOCK | O_EXLOCK)) != 0) {
        flock lf{};
        lf.l_whence = SEEK_SET;
        lf.l_start = 0;
        lf.l_len = 0;
        lf.l_type = (flags & O_EXLOCK) != 0 ? F_WRLCK : F_RDLCK;
        int type = F_FLOCK;
        if ((flags & FNONBLOCK) == 0) {
            type |= F_WAIT;
        }
        error = VOP_ADVLOCK(vp, fp, F_SETLK, &lf, type);
        if (error != 0) {
            goto bad;
        }
        FILE_LOCK(fp);
        fp->f_flag |= FHASLOCK;
        FILE_UNLOCK(fp);
    }
    if ((flags & O_TRUNC) != 0) {
        mount *mp = nullptr;
        error = vn_start_write(vp, &mp, V_WAIT | V_PCATCH);
        if (error != 0) {
            goto bad;
        }
        VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
        vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
        error = mac_check_vnode_write(td->td_ucred, fp->f_cred, vp);
        if (error == 0) {
            vattr va;
            vattr_null(&va);
            va.va_size = 0;
            error = VOP_SETATTR(vp, &va, td->td_ucred, td);
        }
        VOP_UNLOCK(vp, 0, td);
        vn_finished_write(mp);
        if (error != 0) {
            goto bad;
        }
    }
    if (giant) {
        mtx_unlock(&Giant);
    }
    // The table keeps its own reference.
    fdrop(fp, td);
    retval[0] = indx;
    return 0;
bad:
    if (giant) {
        mtx_unlock(&Giant);
    }
    fdclose(fdp, fp, indx, td);
    fdrop(fp, td);
    return error;
}

int open(thread *td, const open_args *uap, int32_t *retval)
{
    int error = kern_open(td, uap->path, UIO_USERSPACE, uap->flags, uap->mode, retval);
    if (mtx_owned(&Giant)) {
        // The open left Giant held: say so, with the caller's path read from user memory.
        auto *buf = static_cast<char *>(uma_zalloc(namei_zone, M_WAITOK));
        if (copyinstr(uap->path, buf, NAMEI_PATH_MAX, nullptr) != 0) {
            buf[0] = '\0';
        }
        printf("open: %s: %d\n", buf, error);
        uma_zfree(namei_zone, buf);
    }
    return error;
}

int ocreat(thread *td, const ocreat_args *uap, int32_t *retval)
{
    return kern_open(td, uap->path, UIO_USERSPACE, O_CREAT | O_TRUNC | 1, uap->mode, retval);
}

int umask(thread *td, const umask_args *uap, int32_t *retval)
{
    filedesc *fdp = td->td_proc->p_fd;
    FILEDESC_LOCK(fdp);
    retval[0] = fdp->fd_umask;
    fdp->fd_umask = static_cast<uint16_t>(uap->newmask & 0xfff);
    FILEDESC_UNLOCK(fdp);
    return 0;
}

// ---- Names in directories -----------------------------------------------------------------------

int kern_link(thread *td, const char *path, const char *newpath, uio_seg space)
{
    bwillwrite();
    nameidata nd;
    NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_FOLLOW | NAMEF_MPSAFE, space, path, td);
    int error = namei(&nd);
    if (error != 0) {
        return error;
    }
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    vnode *vp = nd.vp;
    if (vp->v_type == VDIR) {
        vrele(vp);
        giant_done(&nd);
        return EPERM; // no hard links to directories
    }
    mount *mp = nullptr;
    error = vn_start_write(vp, &mp, V_WAIT | V_PCATCH);
    if (error != 0) {
        vrele(vp);
        giant_done(&nd);
        return error;
    }
    nameidata tnd;
    init_create(&tnd, td, newpath, space);
    error = namei(&tnd);
    if (error == 0 && tnd.vp != nullptr) {
        error = name_taken(&tnd);
    } else if (error == 0) {
        ucred *cred = td->td_ucred;
        vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
        VOP_LEASE(tnd.dvp, td, cred, LEASE_WRITE);
        VOP_LEASE(vp, td, cred, LEASE_WRITE);
        if ((hardlink_check_uid != 0 || hardlink_check_gid != 0) &&
            suser_cred(cred, SUSER_ALLOWJAIL) != 0) {
            vattr va;
            error = VOP_GETATTR(vp, &va, cred, td);
            if (error == 0 && hardlink_check_uid != 0 && va.va_uid != cred->cr_uid) {
                error = EPERM;
            }
            if (error == 0 && hardlink_check_gid != 0 && !groupmember(va.va_gid, cred)) {
                error = EPERM;
            }
        }
        if (error == 0) {
            error = mac_check_vnode_link(cred, tnd.dvp, vp, &tnd.cn);
        }
        if (error == 0) {
            error = VOP_LINK(tnd.dvp, vp, &tnd.cn);
        }
        VOP_UNLOCK(vp, 0, td);
        vput(tnd.dvp);
        NDFREE(&tnd, NDFREE_ONLY_PATH_BUFFER);
        giant_done(&tnd);
    }
    vrele(vp);
    vn_finished_write(mp);
    giant_done(&nd);
    return error;
}

int kern_unlink(thread *td, const char *path, uio_seg space)
{
    nameidata nd;
    mount *mp = nullptr;
    int error;
restart:
    bwillwrite();
    NDINIT(&nd, NAMEOP_DELETE, NAMEF_LOCK_PARENT | NAMEF_LOCK_LEAF | NAMEF_MPSAFE, space, path, td);
    error = namei(&nd);
    if (error != 0) {
        // ".." as the last component.
        return error == EINVAL ? EPERM : error;
    }
    vnode *vp = nd.vp;
    if (vp->v_type == VDIR) {
        error = EPERM; // directories go with rmdir
    } else if ((vp->v_vflag & VV_ROOT) != 0) {
        error = EBUSY; // the root of a mounted file system
    } else {
        bool again = false;
        error = start_dir_write(&nd, &mp, true, &again);
        if (error != 0) {
            return error;
        }
        if (again) {
            goto restart;
        }
        error = mac_check_vnode_delete(td->td_ucred, nd.dvp, vp, &nd.cn);
        if (error == 0) {
            VOP_LEASE(nd.dvp, td, td->td_ucred, LEASE_WRITE);
            VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
            error = VOP_REMOVE(nd.dvp, vp, &nd.cn);
        }
    }
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    put_both(&nd, true);
    vn_finished_write(mp);
    giant_done(&nd);
    return error;
}

int undelete(thread *td, const undelete_args *uap)
{
    nameidata nd;
    mount *mp = nullptr;
    int error;
restart:
    bwillwrite();
    NDINIT(&nd, NAMEOP_DELETE, NAMEF_LOCK_PARENT | NAMEF_DO_WHITEOUT | NAMEF_MPSAFE,
           UIO_USERSPACE, uap->path, td);
    error = namei(&nd);
    if (error != 0) {
        return error;
    }
    if (nd.vp != nullptr || (nd.cn.flags & NAMEF_IS_WHITEOUT) == 0) {
        // A real entry, or no whiteout to take away.
        NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
        put_both(&nd, false);
        giant_done(&nd);
        return EEXIST;
    }
    bool again = false;
    error = start_dir_write(&nd, &mp, false, &again);
    if (error != 0) {
        return error;
    }
    if (again) {
        goto restart;
    }
    VOP_LEASE(nd.dvp, td, td->td_ucred, LEASE_WRITE);
    error = VOP_WHITEOUT(nd.dvp, &nd.cn, WHITEOUT_DELETE);
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    vput(nd.dvp);
    vn_finished_write(mp);
    giant_done(&nd);
    return error;
}

int kern_rename(thread *td, const char *from, const char *to, uio_seg space)
{
    ucred *cred = td->td_ucred;
    bwillwrite();
    nameidata fromnd;
    NDINIT(&fromnd, NAMEOP_DELETE,
           NAMEF_LOCK_PARENT | NAMEF_LOCK_LEAF | NAMEF_SAVESTART | NAMEF_MPSAFE, space, from, td);
    int error = namei(&fromnd);
    if (error != 0) {
        return error;
    }
    vnode *fdvp = fromnd.dvp;
    vnode *fvp = fromnd.vp;
    error = mac_check_vnode_rename_from(cred, fdvp, fvp, &fromnd.cn);
    // The old names stay referenced, unlocked: the rename operation checks them again.
    VOP_UNLOCK(fvp, 0, td);
    if (fdvp != fvp) {
        VOP_UNLOCK(fdvp, 0, td);
    }
    mount *mp = nullptr;
    if (error == 0) {
        error = vn_start_write(fvp, &mp, V_WAIT | V_PCATCH);
        if (error != 0) {
            mp = nullptr;
        }
    }
    nameidata tond;
    NDINIT(&tond, NAMEOP_RENAME,
           NAMEF_LOCK_PARENT | NAMEF_LOCK_LEAF | NAMEF_NO_CACHE | NAMEF_SAVESTART | NAMEF_MPSAFE |
               (fvp->v_type == VDIR ? NAMEF_WILL_BE_DIR : 0),
           space, to, td);
    if (error == 0) {
        error = namei(&tond);
        if (error != 0) {
            if (error == EISDIR && fvp->v_type == VDIR) {
                error = EINVAL;
            }
        } else {
            vnode *tdvp = tond.dvp;
            vnode *tvp = tond.vp;
            if (tvp != nullptr) {
                if (fvp->v_type == VDIR && tvp->v_type != VDIR) {
                    error = ENOTDIR;
                } else if (fvp->v_type != VDIR && tvp->v_type == VDIR) {
                    error = EISDIR;
                }
            }
            bool same = fvp == tvp;
            if (error == 0 && !same) {
                error = mac_check_vnode_rename_to(cred, tdvp, tvp, fdvp == tdvp ? 1 : 0,
                                                  &tond.cn);
            }
            if (error == 0 && !same) {
                VOP_LEASE(tdvp, td, cred, LEASE_WRITE);
                if (fdvp != tdvp) {
                    VOP_LEASE(fdvp, td, cred, LEASE_WRITE);
                }
                if (tvp != nullptr) {
                    VOP_LEASE(tvp, td, cred, LEASE_WRITE);
                }
                // The operation takes over every reference and lock of the four.
                error = VOP_RENAME(fdvp, fvp, &fromnd.cn, tdvp, tvp, &tond.cn);
            } else {
                put_both(&tond, true);
                vrele(fdvp);
                vrele(fvp);
            }
            if (tond.start_dir != nullptr) {
                vrele(tond.start_dir);
            }
            NDFREE(&tond, NDFREE_ONLY_PATH_BUFFER);
            giant_done(&tond);
            fdvp = nullptr;
            fvp = nullptr;
        }
    }
    if (fvp != nullptr) {
        // The rename did not get as far as the new name's lookup.
        vrele(fdvp);
        vrele(fvp);
    }
    if (fromnd.start_dir != nullptr) {
        vrele(fromnd.start_dir);
    }
    NDFREE(&fromnd, NDFREE_ONLY_PATH_BUFFER);
    vn_finished_write(mp);
    giant_done(&fromnd);
    return error;
}

int kern_mkdir(thread *td, const char *path, uio_seg space, int mode)
{
    nameidata nd;
    mount *mp = nullptr;
    int error = lookup_new_name(td, &nd, path, space, NAMEF_WILL_BE_DIR, &mp);
    if (error != 0) {
        return error;
    }
    vattr va;
    vattr_null(&va);
    va.va_type = VDIR;
    va.va_mode = static_cast<uint16_t>(mode & 0777 & ~creation_mask(td));
    error = mac_check_vnode_create(td->td_ucred, nd.dvp, &nd.cn, &va);
    if (error == 0) {
        VOP_LEASE(nd.dvp, td, td->td_ucred, LEASE_WRITE);
        vnode *vp = nullptr;
        error = VOP_MKDIR(nd.dvp, &vp, &nd.cn, &va);
        if (error == 0) {
            vput(vp);
        }
    }
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    vput(nd.dvp);
    vn_finished_write(mp);
    giant_done(&nd);
    return error;
}

int kern_rmdir(thread *td, const char *path, uio_seg space)
{
    nameidata nd;
    mount *mp = nullptr;
    int error;
restart:
    bwillwrite();
    NDINIT(&nd, NAMEOP_DELETE, NAMEF_LOCK_PARENT | NAMEF_LOCK_LEAF | NAMEF_MPSAFE, space, path, td);
    error = namei(&nd);
    if (error != 0) {
        return error;
    }
    vnode *vp = nd.vp;
    if (vp->v_type != VDIR) {
        error = ENOTDIR;
    } else if (nd.dvp == vp) {
        error = EINVAL; // "."
    } else if ((vp->v_vflag & VV_ROOT) != 0) {
        error = EBUSY;
    } else {
        error = mac_check_vnode_delete(td->td_ucred, nd.dvp, vp, &nd.cn);
        if (error == 0) {
            bool again = false;
            error = start_dir_write(&nd, &mp, true, &again);
            if (error != 0) {
                return error;
            }
            if (again) {
                goto restart;
            }
            VOP_LEASE(nd.dvp, td, td->td_ucred, LEASE_WRITE);
            VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
            error = VOP_RMDIR(nd.dvp, vp, &nd.cn);
        }
    }
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    put_both(&nd, true);
    vn_finished_write(mp);
    giant_done(&nd);
    return error;
}

int kern_symlink(thread *td, const char *text, const char *path, uio_seg space)
{
    char *syspath = const_cast<char *>(text);
    if (space == UIO_USERSPACE) {
        syspath = static_cast<char *>(uma_zalloc(namei_zone, M_WAITOK));
        int error = copyinstr(text, syspath, NAMEI_PATH_MAX, nullptr);
        if (error != 0) {
            uma_zfree(namei_zone, syspath);
            return error;
        }
    }
    nameidata nd;
    mount *mp = nullptr;
    int error = lookup_new_name(td, &nd, path, space, 0, &mp);
    if (error == 0) {
        vattr va;
        vattr_null(&va);
        va.va_type = VLNK;
        va.va_mode = static_cast<uint16_t>(0777 & ~creation_mask(td));
        error = mac_check_vnode_create(td->td_ucred, nd.dvp, &nd.cn, &va);
        if (error == 0) {
            VOP_LEASE(nd.dvp, td, td->td_ucred, LEASE_WRITE);
            vnode *vp = nullptr;
            error = VOP_SYMLINK(nd.dvp, &vp, &nd.cn, &va, syspath);
            if (error == 0) {
                vput(vp);
            }
        }
        NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
        vput(nd.dvp);
        vn_finished_write(mp);
        giant_done(&nd);
    }
    if (syspath != text) {
        uma_zfree(namei_zone, syspath);
    }
    return error;
}

int kern_readlink(thread *td, const char *path, uio_seg space, char *buf, uio_seg bufspace,
                  int count, int32_t *retval)
{
    if (count < 0) {
        return EINVAL;
    }
    nameidata nd;
    NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_LOCK_LEAF | NAMEF_MPSAFE, space, path, td);
    int error = namei(&nd);
    if (error != 0) {
        return error;
    }
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    vnode *vp = nd.vp;
    error = mac_check_vnode_readlink(td->td_ucred, vp);
    if (error == 0 && vp->v_type != VLNK) {
        error = EINVAL;
    }
    if (error == 0) {
        iovec aiov{buf, static_cast<size_t>(count)};
        uio auio{};
        auio.uio_segs = &aiov;
        auio.uio_nsegs = 1;
        auio.uio_offset = 0;
        auio.uio_dir = UIO_READ;
        auio.uio_space = bufspace;
        auio.uio_thread = td;
        auio.uio_resid = count;
        error = VOP_READLINK(vp, &auio, td->td_ucred);
        retval[0] = count - auio.uio_resid;
    }
    vput(vp);
    giant_done(&nd);
    return error;
}

int kern_mknod(thread *td, const char *path, uio_seg space, int mode, int dev)
{
    int type = mode & MODE_TYPE;
    int error = type == MODE_CHR || type == MODE_BLK
                    ? suser_cred(td->td_ucred, 0)
                    : suser_cred(td->td_ucred, SUSER_ALLOWJAIL);
    if (error != 0) {
        return error;
    }
    nameidata nd;
    mount *mp = nullptr;
restart:
    bwillwrite();
    init_create(&nd, td, path, space);
    error = namei(&nd);
    if (error != 0) {
        return error;
    }
    if (nd.vp != nullptr) {
        return name_taken(&nd);
    }
    vattr va;
    vattr_null(&va);
    va.va_mode = static_cast<uint16_t>(mode & 07777 & ~creation_mask(td));
    va.va_rdev = static_cast<uint32_t>(dev);
    bool whiteout = false;
    switch (type) {
    case MODE_BAD: // a bad block, for the repair tools
        va.va_type = VBAD;
        break;
    case MODE_CHR:
        va.va_type = VCHR;
        break;
    case MODE_BLK:
        va.va_type = VBLK;
        break;
    case MODE_WHT:
        whiteout = true;
        break;
    default:
        error = EINVAL;
        break;
    }
    if (error == 0) {
        bool again = false;
        error = start_dir_write(&nd, &mp, false, &again);
        if (error != 0) {
            return error;
        }
        if (again) {
            goto restart;
        }
        if (whiteout) {
            VOP_LEASE(nd.dvp, td, td->td_ucred, LEASE_WRITE);
            error = VOP_WHITEOUT(nd.dvp, &nd.cn, WHITEOUT_CREATE);
        } else {
            error = make_node(td, &nd, &va);
        }
    }
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    vput(nd.dvp);
    vn_finished_write(mp);
    giant_done(&nd);
    return error;
}

int kern_mkfifo(thread *td, const char *path, uio_seg space, int mode)
{
    nameidata nd;
    mount *mp = nullptr;
    int error = lookup_new_name(td, &nd, path, space, 0, &mp);
    if (error != 0) {
        return error;
    }
    vattr va;
    vattr_null(&va);
    va.va_type = VFIFO;
    va.va_mode = static_cast<uint16_t>(mode & 07777 & ~creation_mask(td));
    error = make_node(td, &nd, &va);
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    vput(nd.dvp);
    vn_finished_write(mp);
    giant_done(&nd);
    return error;
}

// ---- The system calls ---------------------------------------------------------------------------

int link(thread *td, const link_args *uap)
{
    return kern_link(td, uap->path, uap->link, UIO_USERSPACE);
}

int unlink(thread *td, const unlink_args *uap)
{
    return kern_unlink(td, uap->path, UIO_USERSPACE);
}

int mknod(thread *td, const mknod_args *uap)
{
    return kern_mknod(td, uap->path, UIO_USERSPACE, uap->mode, uap->dev);
}

int symlink(thread *td, const symlink_args *uap)
{
    return kern_symlink(td, uap->path, uap->link, UIO_USERSPACE);
}

int readlink(thread *td, const readlink_args *uap, int32_t *retval)
{
    return kern_readlink(td, uap->path, UIO_USERSPACE, uap->buf, UIO_USERSPACE, uap->count, retval);
}

int rename(thread *td, const rename_args *uap)
{
    return kern_rename(td, uap->from, uap->to, UIO_USERSPACE);
}

int mkfifo(thread *td, const mkfifo_args *uap)
{
    return kern_mkfifo(td, uap->path, UIO_USERSPACE, uap->mode);
}

int mkdir(thread *td, const mkdir_args *uap)
{
    return kern_mkdir(td, uap->path, UIO_USERSPACE, uap->mode);
}

int rmdir(thread *td, const rmdir_args *uap)
{
    return kern_rmdir(td, uap->path, UIO_USERSPACE);
}

} // namespace torva
