// The vnode file operations: opening a vnode for a path, the operations of files that are vnodes
// (with the sequential-access heuristic that tells the file system how far to read ahead), the
// kernel's own one-call reads and writes and extended-attribute calls, locking a vnode with the
// retry and doomed-vnode rules, and the write accounting of mounts with write suspension.
#include "sys/security/mac/mac_framework.h"
#include "sys/sys/buf.h"
#include "sys/sys/errno.h"
#include "sys/sys/fcntl.h"
#include "sys/sys/file.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mount.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/namei.h"
#include "sys/sys/priv.h"
#include "sys/sys/proc.h"
#include "sys/sys/stat.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"
#include "sys/sys/vnode.h"

namespace torva {

MALLOC_DEFINE(M_VNODE, "vnodes", "Dynamically allocated vnodes");

namespace {

// Sleeps of write suspension.
constexpr int SUSPEND_PRI = PUSER - 1;

// Bytes of one step of the sequential count.
constexpr int SEQ_STEP = 16384;

} // namespace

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

// ---- Opening and closing ------------------------------------------------------------------------

int vn_writechk(vnode *vp)
{
    // A running program's file is not written while it runs.
    if ((vp->v_vflag & VV_TEXT) != 0) {
        return ETXTBSY;
    }
    return 0;
}

int vn_open(nameidata *ndp, int *flagp, int cmode, int fdidx)
{
    thread *td = ndp->cn.thread;
    return vn_open_cred(ndp, flagp, cmode, td != nullptr ? td->td_ucred : nullptr, fdidx);
}

int vn_open_cred(nameidata *ndp, int *flagp, int cmode, ucred *cred, int fdidx)
{
    thread *td = ndp->cn.thread;
    vnode *vp = nullptr;
    int fmode = 0;
    int error = 0;
    bool giant = false;
restart:
    fmode = *flagp;
    if ((fmode & O_CREAT) != 0) {
        ndp->cn.op = NAMEOP_CREATE;
        ndp->cn.flags = NAMEF_LOCK_PARENT | NAMEF_LOCK_LEAF | NAMEF_OPEN | NAMEF_MPSAFE;
        if ((fmode & (O_EXCL | O_NOFOLLOW)) == 0) {
            ndp->cn.flags |= NAMEF_FOLLOW;
        }
        bwillwrite();
        if ((error = namei(ndp)) != 0) {
            return error;
        }
        giant = (ndp->cn.flags & NAMEF_GIANT_HELD) != 0;
        ndp->cn.flags &= ~NAMEF_MPSAFE;
        if (ndp->vp == nullptr) {
            vattr vat;
            vattr_null(&vat);
            vat.va_type = VREG;
            vat.va_mode = static_cast<uint16_t>(cmode);
            if ((fmode & O_EXCL) != 0) {
                vat.va_vaflags |= VA_EXCLUSIVE;
            }
            mount *mp = nullptr;
            if (vn_start_write(ndp->dvp, &mp, V_NOWAIT) != 0) {
                // The directory's file system is suspended: wait for it with nothing held.
                NDFREE(ndp, NDFREE_ONLY_PATH_BUFFER);
                vput(ndp->dvp);
                ndp->dvp = nullptr;
                vfs_unlock_giant(giant ? 1 : 0);
                giant = false;
                if ((error = vn_start_write(nullptr, &mp, V_XSLEEP | V_PCATCH)) != 0) {
                    return error;
                }
                goto restart;
            }
            error = mac_check_vnode_create(cred, ndp->dvp, &ndp->cn, &vat);
            if (error == 0) {
                VOP_LEASE(ndp->dvp, td, cred, LEASE_WRITE);
                error = VOP_CREATE(ndp->dvp, &ndp->vp, &ndp->cn, &vat);
            }
            vput(ndp->dvp);
            ndp->dvp = nullptr;
            vn_finished_write(mp);
            if (error != 0) {
                vfs_unlock_giant(giant ? 1 : 0);
                NDFREE(ndp, NDFREE_ONLY_PATH_BUFFER);
                ndp->vp = nullptr;
                return error;
            }
            // A new file is empty.
            fmode &= ~O_TRUNC;
            vp = ndp->vp;
        } else {
            if (ndp->dvp == ndp->vp) {
                vrele(ndp->dvp);
            } else {
                vput(ndp->dvp);
            }
            ndp->dvp = nullptr;
            vp = ndp->vp;
            if ((fmode & O_EXCL) != 0) {
                error = EEXIST;
                goto bad;
            }
            fmode &= ~O_CREAT;
        }
    } else {
        ndp->cn.op = NAMEOP_LOOKUP;
        ndp->cn.flags = NAMEF_LOCK_LEAF | NAMEF_LOCK_SHARED | NAMEF_OPEN | NAMEF_MPSAFE;
        if ((fmode & O_NOFOLLOW) == 0) {
            ndp->cn.flags |= NAMEF_FOLLOW;
        }
        if ((error = namei(ndp)) != 0) {
            return error;
        }
        giant = (ndp->cn.flags & NAMEF_GIANT_HELD) != 0;
        ndp->cn.flags &= ~NAMEF_MPSAFE;
        vp = ndp->vp;
    }
    {
        if (vp->v_type == VLNK) {
            error = EMLINK;
            goto bad;
        }
        if (vp->v_type == VSOCK) {
            error = EOPNOTSUPP;
            goto bad;
        }
        int mode = 0;
        if ((fmode & (FWRITE | O_TRUNC)) != 0) {
            if (vp->v_type == VDIR) {
                error = EISDIR;
                goto bad;
            }
            mode |= VWRITE;
        }
        if ((fmode & FREAD) != 0) {
            mode |= VREAD;
        }
        if ((fmode & FAPPEND) != 0) {
            mode |= VAPPEND;
        }
        if ((fmode & O_CREAT) != 0) {
            mode |= VCREATED;
        }
        if ((fmode & O_MODETAG) != 0) {
            mode |= VMODETAG;
        }
        if ((fmode & O_WRITEPROT) != 0) {
            if (vp->v_writecount > 0 || (mode & (VWRITE | VCREATED)) != 0) {
                error = EPERM;
                goto bad;
            }
            mode |= VWRITEPROT_OPEN;
        }
        if ((mode & (VWRITE | VCREATED)) != 0 && (vp->v_vflag & VV_WRITEPROT) != 0) {
            error = EPERM;
            goto bad;
        }
        if ((error = mac_check_vnode_open(cred, vp, mode)) != 0) {
            goto bad;
        }
        if ((fmode & O_CREAT) == 0) {
            if ((mode & VWRITE) != 0 && (error = vn_writechk(vp)) != 0) {
                goto bad;
            }
            if ((mode & 0xffff) != 0 && (error = VOP_ACCESS(vp, mode & 0xffff, cred, td)) != 0) {
                goto bad;
            }
        }
        if ((error = VOP_OPEN(vp, fmode, cred, td, fdidx)) != 0) {
            goto bad;
        }
    }
    if ((fmode & O_WRITEPROT) != 0) {
        vp->v_vflag |= VV_WRITEPROT;
    }
    if ((fmode & FWRITE) != 0) {
        vp->v_writecount++;
    }
    *flagp = fmode;
    if (giant && fdidx == -1) {
        // An in-kernel open: nobody takes Giant over.
        mtx_unlock(&Giant);
        ndp->cn.flags &= ~NAMEF_GIANT_HELD;
    }
    return 0;
bad:
    NDFREE(ndp, NDFREE_ONLY_PATH_BUFFER);
    vput(vp);
    if (giant) {
        mtx_unlock(&Giant);
        ndp->cn.flags &= ~NAMEF_GIANT_HELD;
    }
    *flagp = fmode;
    ndp->vp = nullptr;
    return error;
}

int vn_close(vnode *vp, int flags, ucred *file_cred, thread *td)
{
    mount *mp = nullptr;
    vn_start_write(vp, &mp, V_WAIT);
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    if ((flags & FWRITE) != 0) {
        vp->v_writecount--;
    }
    int error = VOP_CLOSE(vp, flags, file_cred, td);
    // The last opener takes the write protection along.
    if (vp->v_usecount == 1) {
        vp->v_vflag &= ~VV_WRITEPROT;
    }
    vput(vp);
    vn_finished_write(mp);
    return error;
}

// ---- The operations of vnode files --------------------------------------------------------------

namespace {

// The I/O flags' sequential count for an access of uio through fp, and fp's run updated.
int sequential_heuristic(const uio *uio, file *fp)
{
    if ((uio->uio_offset == 0 && fp->f_seqrun > 0) || uio->uio_offset == fp->f_nextoff) {
        int64_t run = fp->f_seqrun + (static_cast<int64_t>(uio->uio_resid) + SEQ_STEP - 1) / SEQ_STEP;
        fp->f_seqrun = run > IO_SEQMAX ? IO_SEQMAX : static_cast<int32_t>(run);
        return fp->f_seqrun << IO_SEQSHIFT;
    }
    // Not sequential: a long run falls back to one, anything else to nothing.
    fp->f_seqrun = fp->f_seqrun > 1 ? 1 : 0;
    return 0;
}

vnode *file_vnode(const file *fp)
{
    return static_cast<vnode *>(fp->f_data);
}

} // namespace

int vn_read(file *fp, uio *uio, ucred *active_cred, int flags, thread *td)
{
    vnode *vp = file_vnode(fp);
    int giant = vfs_lock_giant(vp->v_mount);
    VOP_LEASE(vp, td, fp->f_cred, LEASE_READ);
    int ioflag = 0;
    if ((fp->f_flag & FNONBLOCK) != 0) {
        ioflag |= IO_NDELAY;
    }
    if ((fp->f_flag & O_DIRECT) != 0) {
        ioflag |= IO_DIRECT;
    }
    // The file's own offset is used and updated under an exclusive lock.
    if ((flags & FOF_OFFSET) == 0) {
        vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
        uio->uio_offset = fp->f_offset;
    } else {
        vn_lock(vp, LK_SHARED | LK_RETRY, td);
    }
    ioflag |= sequential_heuristic(uio, fp);
    int error = mac_check_vnode_read(active_cred, fp->f_cred, vp);
    if (error == 0) {
        error = VOP_READ(vp, uio, ioflag, fp->f_cred);
    }
    if ((flags & FOF_OFFSET) == 0) {
        fp->f_offset = uio->uio_offset;
    }
    fp->f_nextoff = uio->uio_offset;
    VOP_UNLOCK(vp, 0, td);
    vfs_unlock_giant(giant);
    return error;
}

int vn_write(file *fp, uio *uio, ucred *active_cred, int flags, thread *td)
{
    vnode *vp = file_vnode(fp);
    int giant = vfs_lock_giant(vp->v_mount);
    if (vp->v_type == VREG) {
        bwillwrite();
    }
    int ioflag = IO_UNIT;
    if (vp->v_type == VREG && (fp->f_flag & FAPPEND) != 0) {
        ioflag |= IO_APPEND;
    }
    if ((fp->f_flag & FNONBLOCK) != 0) {
        ioflag |= IO_NDELAY;
    }
    if ((fp->f_flag & O_DIRECT) != 0) {
        ioflag |= IO_DIRECT;
    }
    if ((fp->f_flag & FFSYNC) != 0 ||
        (vp->v_mount != nullptr && (vp->v_mount->flag & MNTF_SYNCHRONOUS) != 0)) {
        ioflag |= IO_SYNC;
    }
    mount *mp = nullptr;
    int error = 0;
    if (vp->v_type != VCHR && (error = vn_start_write(vp, &mp, V_WAIT | V_PCATCH)) != 0) {
        vfs_unlock_giant(giant);
        return error;
    }
    VOP_LEASE(vp, td, fp->f_cred, LEASE_WRITE);
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    if ((flags & FOF_OFFSET) == 0) {
        uio->uio_offset = fp->f_offset;
    }
    ioflag |= sequential_heuristic(uio, fp);
    error = mac_check_vnode_write(active_cred, fp->f_cred, vp);
    if (error == 0) {
        error = VOP_WRITE(vp, uio, ioflag, fp->f_cred);
    }
    if ((flags & FOF_OFFSET) == 0) {
        fp->f_offset = uio->uio_offset;
    }
    fp->f_nextoff = uio->uio_offset;
    VOP_UNLOCK(vp, 0, td);
    vn_finished_write(mp);
    vfs_unlock_giant(giant);
    return error;
}

int vn_ioctl(file *fp, unsigned long com, void *data, ucred *active_cred, thread *td)
{
    vnode *vp = file_vnode(fp);
    int giant = vfs_lock_giant(vp->v_mount);
    int error = ENOTTY;
    if (vp->v_type == VREG || vp->v_type == VDIR) {
        if (com == FIONREAD) {
            vattr va;
            vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
            error = VOP_GETATTR(vp, &va, active_cred, td);
            VOP_UNLOCK(vp, 0, td);
            if (error == 0) {
                *static_cast<int32_t *>(data) = static_cast<int32_t>(va.va_size - fp->f_offset);
            }
        } else if (com == FIONBIO || com == FIOASYNC) {
            // The file layer keeps these modes itself.
            error = 0;
        } else {
            error = VOP_IOCTL(vp, com, data, static_cast<int>(fp->f_flag), active_cred, td);
        }
    } else {
        // Devices and the other kinds answer for themselves.
        error = VOP_IOCTL(vp, com, data, static_cast<int>(fp->f_flag), active_cred, td);
    }
    vfs_unlock_giant(giant);
    return error;
}

int vn_poll(file *fp, int events, ucred *active_cred, thread *td)
{
    vnode *vp = file_vnode(fp);
    mtx_lock(&Giant);
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    int error = mac_check_vnode_poll(active_cred, fp->f_cred, vp);
    VOP_UNLOCK(vp, 0, td);
    int revents = error != 0 ? error : VOP_POLL(vp, events, fp->f_cred, td);
    mtx_unlock(&Giant);
    return revents;
}

int vn_kqfilter(file *fp, struct knote *kn)
{
    mtx_lock(&Giant);
    int error = VOP_KQFILTER(file_vnode(fp), kn);
    mtx_unlock(&Giant);
    return error;
}

int vn_statfile(file *fp, stat *sb, ucred *active_cred, thread *td)
{
    vnode *vp = file_vnode(fp);
    int giant = vfs_lock_giant(vp->v_mount);
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    int error = vn_stat(vp, sb, active_cred, fp->f_cred, td);
    VOP_UNLOCK(vp, 0, td);
    vfs_unlock_giant(giant);
    return error;
}

int vn_stat(vnode *vp, stat *sb, ucred *active_cred, ucred *file_cred, thread *td)
{
    int error = mac_check_vnode_stat(active_cred, file_cred, vp);
    if (error != 0) {
        return error;
    }
    vattr va;
    vattr_null(&va);
    error = VOP_GETATTR(vp, &va, active_cred, td);
    if (error != 0) {
        return error;
    }
    uint16_t type = 0;
    uint16_t mode = va.va_mode;
    switch (vp->v_type) {
    case VREG:
        type = 0x8000;
        break;
    case VDIR:
        type = 0x4000;
        break;
    case VBLK:
        type = 0x6000;
        break;
    case VCHR:
        type = 0x2000;
        break;
    case VLNK:
        type = 0xa000;
        // A link's permissions are not checked: report all, or none where links are not followed.
        mode = (vp->v_mount != nullptr && (vp->v_mount->flag & MNTF_NOSYMFOLLOW) != 0) ? 0 : 0777;
        break;
    case VSOCK:
        type = 0xc000;
        break;
    case VFIFO:
        type = 0x1000;
        break;
    default:
        return EBADF;
    }
    if (va.va_size < 0) {
        return EOVERFLOW;
    }
    *sb = stat{};
    if (va.va_fsid != static_cast<uint32_t>(VNOVAL)) {
        sb->st_dev = va.va_fsid;
    } else if (vp->v_mount != nullptr) {
        sb->st_dev = vp->v_mount->stat.f_fsid.val[0];
    }
    sb->st_ino = static_cast<uint32_t>(va.va_fileid);
    sb->st_mode = static_cast<uint16_t>(mode | type);
    sb->st_nlink = static_cast<uint16_t>(va.va_nlink);
    sb->st_uid = va.va_uid;
    sb->st_gid = va.va_gid;
    sb->st_rdev = va.va_rdev;
    auto put = [](stat_time &t, const timespec &ts) {
        t.tv_sec = static_cast<uint32_t>(ts.tv_sec);
        t.tv_nsec = static_cast<uint32_t>(ts.tv_nsec);
    };
    put(sb->st_atim, va.va_atime);
    put(sb->st_mtim, va.va_mtime);
    put(sb->st_ctim, va.va_ctime);
    put(sb->st_birthtim, va.va_birthtime);
    sb->st_size = static_cast<uint64_t>(va.va_size);
    sb->st_blocks = static_cast<uint64_t>(va.va_bytes) / 512;
    sb->st_blksize = 4096;
    sb->st_flags = va.va_flags;
    // The generation number tells file handles apart: only the privileged see it.
    bool privileged = active_cred == nullptr || suser_cred(active_cred, 0) == 0;
    sb->st_gen = privileged ? va.va_gen : 0;
    return 0;
}

int vn_closefile(file *fp, thread *td)
{
    vnode *vp = file_vnode(fp);
    int giant = vfs_lock_giant(vp->v_mount);
    if ((fp->f_flag & FHASLOCK) != 0) {
        flock lf{};
        lf.l_whence = SEEK_SET;
        lf.l_start = 0;
        lf.l_len = 0;
        lf.l_type = F_UNLCK;
        VOP_ADVLOCK(vp, fp, F_UNLCK, &lf, F_FLOCK);
    }
    fp->f_ops = &badfileops;
    int error = vn_close(vp, static_cast<int>(fp->f_flag), fp->f_cred, td);
    vfs_unlock_giant(giant);
    return error;
}

constinit const fileops vnops = {
    vn_read,     vn_write,     vn_ioctl,     vn_poll,
    vn_kqfilter, vn_statfile, vn_closefile, DFLAG_PASSABLE | DFLAG_SEEKABLE,
};

// ---- The kernel's own file I/O ------------------------------------------------------------------

int vn_rdwr(uio_rw rw, vnode *vp, void *base, int len, int64_t offset, uio_seg segflg, int ioflg,
            ucred *active_cred, ucred *file_cred, int *aresid, thread *td)
{
    mount *mp = nullptr;
    int error = 0;
    if ((ioflg & IO_NODELOCKED) == 0) {
        if (rw == UIO_WRITE && vp->v_type != VCHR &&
            (error = vn_start_write(vp, &mp, V_WAIT | V_PCATCH)) != 0) {
            return error;
        }
        vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    }
    iovec aiov{base, static_cast<size_t>(len)};
    uio auio{};
    auio.uio_segs = &aiov;
    auio.uio_nsegs = 1;
    auio.uio_resid = len;
    auio.uio_offset = offset;
    auio.uio_space = segflg;
    auio.uio_dir = rw;
    auio.uio_thread = td;
    if ((ioflg & IO_NOMACCHECK) == 0) {
        error = rw == UIO_READ ? mac_check_vnode_read(active_cred, file_cred, vp)
                               : mac_check_vnode_write(active_cred, file_cred, vp);
    }
    if (error == 0) {
        ucred *cred = file_cred != nullptr ? file_cred : active_cred;
        error = rw == UIO_READ ? VOP_READ(vp, &auio, ioflg, cred)
                               : VOP_WRITE(vp, &auio, ioflg, cred);
    }
    if (aresid != nullptr) {
        *aresid = auio.uio_resid;
    } else if (auio.uio_resid != 0 && error == 0) {
        // The caller asked for every byte.
        error = EIO;
    }
    if ((ioflg & IO_NODELOCKED) == 0) {
        vn_finished_write(mp);
        VOP_UNLOCK(vp, 0, td);
    }
    return error;
}

int vn_rdwr_inchunks(uio_rw rw, vnode *vp, void *base, size_t len, int64_t offset, uio_seg segflg,
                     int ioflg, ucred *active_cred, ucred *file_cred, size_t *aresid, thread *td)
{
    constexpr int64_t CHUNK = 65536;
    int error = 0;
    int iaresid = 0;
    auto *at = static_cast<char *>(base);
    do {
        // Each piece stays within one 64 KB block of the file.
        int64_t chunk = CHUNK - (offset % CHUNK);
        if (static_cast<int64_t>(len) < chunk) {
            chunk = static_cast<int64_t>(len);
        }
        if (rw != UIO_READ && vp->v_type == VREG) {
            bwillwrite();
        }
        iaresid = 0;
        error = vn_rdwr(rw, vp, at, static_cast<int>(chunk), offset, segflg, ioflg, active_cred,
                        file_cred, &iaresid, td);
        len -= static_cast<size_t>(chunk);
        if (error != 0) {
            break;
        }
        offset += chunk;
        at += chunk;
        uio_yield();
    } while (len != 0);
    if (aresid != nullptr) {
        *aresid = len + static_cast<size_t>(iaresid);
    }
    return error;
}

// ---- Extended attributes ------------------------------------------------------------------------

int vn_extattr_get(vnode *vp, int ioflg, int attrnamespace, const char *attrname, int *buflen,
                   char *buf, thread *td)
{
    iovec iov{buf, static_cast<size_t>(*buflen)};
    uio auio{};
    auio.uio_segs = &iov;
    auio.uio_nsegs = 1;
    auio.uio_dir = UIO_READ;
    auio.uio_space = UIO_SYSSPACE;
    auio.uio_thread = td;
    auio.uio_resid = *buflen;
    if ((ioflg & IO_NODELOCKED) == 0) {
        vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    }
    // The kernel asks: no credential.
    int error = VOP_GETEXTATTR(vp, attrnamespace, attrname, &auio, nullptr, nullptr, td);
    if ((ioflg & IO_NODELOCKED) == 0) {
        VOP_UNLOCK(vp, 0, td);
    }
    if (error == 0) {
        *buflen -= auio.uio_resid;
    }
    return error;
}

int vn_extattr_set(vnode *vp, int ioflg, int attrnamespace, const char *attrname, int buflen,
                   char *buf, thread *td)
{
    iovec iov{buf, static_cast<size_t>(buflen)};
    uio auio{};
    auio.uio_segs = &iov;
    auio.uio_nsegs = 1;
    auio.uio_dir = UIO_WRITE;
    auio.uio_space = UIO_SYSSPACE;
    auio.uio_thread = td;
    auio.uio_resid = buflen;
    mount *mp = nullptr;
    if ((ioflg & IO_NODELOCKED) == 0) {
        int error = vn_start_write(vp, &mp, V_WAIT);
        if (error != 0) {
            return error;
        }
        vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    }
    int error = VOP_SETEXTATTR(vp, attrnamespace, attrname, &auio, nullptr, td);
    if ((ioflg & IO_NODELOCKED) == 0) {
        vn_finished_write(mp);
        VOP_UNLOCK(vp, 0, td);
    }
    return error;
}

int vn_extattr_rm(vnode *vp, int ioflg, int attrnamespace, const char *attrname, thread *td)
{
    mount *mp = nullptr;
    if ((ioflg & IO_NODELOCKED) == 0) {
        int error = vn_start_write(vp, &mp, V_WAIT);
        if (error != 0) {
            return error;
        }
        vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    }
    int error = VOP_DELETEEXTATTR(vp, attrnamespace, attrname, nullptr, td);
    if (error == EOPNOTSUPP) {
        // Some file systems remove an attribute when it is set with no data.
        error = VOP_SETEXTATTR(vp, attrnamespace, attrname, nullptr, nullptr, td);
    }
    if ((ioflg & IO_NODELOCKED) == 0) {
        vn_finished_write(mp);
        VOP_UNLOCK(vp, 0, td);
    }
    return error;
}

// ---- Write accounting and suspension ------------------------------------------------------------

namespace {

// The mount that writes to vp go to, in *mpp; 0 with a null mount when vp's file system has none.
int write_mount(vnode *vp, mount **mpp)
{
    int error = VOP_GETWRITEMOUNT(vp, mpp);
    if (error != 0) {
        *mpp = nullptr;
        return error == EOPNOTSUPP ? 0 : error;
    }
    return 0;
}

} // namespace

int vn_start_write(vnode *vp, mount **mpp, int flags)
{
    if (vp != nullptr) {
        int error = write_mount(vp, mpp);
        if (error != 0 || *mpp == nullptr) {
            return error;
        }
    }
    mount *mp = *mpp;
    if (mp == nullptr) {
        return 0;
    }
    int error = 0;
    MNT_ILOCK(mp);
    while ((mp->kern_flag & MNTKF_SUSPEND) != 0) {
        if ((flags & V_NOWAIT) != 0) {
            error = EWOULDBLOCK;
            break;
        }
        error = msleep(&mp->flag, &mp->mtx, SUSPEND_PRI | (flags & V_PCATCH), "suspfs", 0);
        if (error != 0) {
            break;
        }
    }
    if (error == 0 && (flags & V_XSLEEP) == 0) {
        mp->writeopcount++;
    }
    MNT_IUNLOCK(mp);
    return error;
}

namespace {

// Ends one write counted in *count: the last running writer lets a suspender go on.
void finish_counted_write(mount *mp, int32_t *count, const char *negative)
{
    if (mp == nullptr) {
        return;
    }
    MNT_ILOCK(mp);
    --*count;
    if (*count < 0) {
        panic("%s", negative);
    }
    if ((mp->kern_flag & MNTKF_SUSPEND) != 0 && *count == 0) {
        wakeup(count);
    }
    MNT_IUNLOCK(mp);
}

} // namespace

void vn_finished_write(mount *mp)
{
    finish_counted_write(mp, mp != nullptr ? &mp->writeopcount : nullptr,
                         "vn_finished_write: neg cnt");
}

int vn_start_secondary_write(vnode *vp, mount **mpp, int flags)
{
    for (;;) {
        if (vp != nullptr) {
            int error = write_mount(vp, mpp);
            if (error != 0 || *mpp == nullptr) {
                return error;
            }
        }
        mount *mp = *mpp;
        if (mp == nullptr) {
            return 0;
        }
        MNT_ILOCK(mp);
        if ((mp->kern_flag & (MNTKF_SUSPENDED | MNTKF_SUSPEND2)) == 0) {
            mp->secondary_writes++;
            mp->secondary_accwrites++;
            MNT_IUNLOCK(mp);
            return 0;
        }
        if ((flags & V_NOWAIT) != 0) {
            MNT_IUNLOCK(mp);
            return EWOULDBLOCK;
        }
        int error =
            msleep(&mp->flag, &mp->mtx, SUSPEND_PRI | (flags & V_PCATCH) | PDROP, "suspfs", 0);
        if (error != 0) {
            return error;
        }
    }
}

void vn_finished_secondary_write(mount *mp)
{
    finish_counted_write(mp, mp != nullptr ? &mp->secondary_writes : nullptr,
                         "vn_finished_secondary_write: neg cnt");
}

int vn_write_suspend_wait(vnode *vp, mount *mp, int flags)
{
    if (vp != nullptr) {
        int error = write_mount(vp, &mp);
        if (error != 0 || mp == nullptr) {
            return error;
        }
    }
    if (mp == nullptr) {
        return 0;
    }
    MNT_ILOCK(mp);
    if ((mp->kern_flag & MNTKF_SUSPENDED) == 0) {
        MNT_IUNLOCK(mp);
        return 0;
    }
    if ((flags & V_NOWAIT) != 0) {
        MNT_IUNLOCK(mp);
        return EWOULDBLOCK;
    }
    return msleep(&mp->flag, &mp->mtx, SUSPEND_PRI | (flags & V_PCATCH) | PDROP, "suspfs", 0);
}

int vfs_write_suspend(mount *mp)
{
    MNT_ILOCK(mp);
    if ((mp->kern_flag & MNTKF_SUSPEND) != 0) {
        MNT_IUNLOCK(mp);
        return 0;
    }
    mp->kern_flag |= MNTKF_SUSPEND;
    if (mp->writeopcount > 0) {
        // The last running writer wakes us.
        msleep(&mp->writeopcount, &mp->mtx, SUSPEND_PRI | PDROP, "suspwt", 0);
    } else {
        MNT_IUNLOCK(mp);
    }
    // The file system reaches its stable state (and the later phases) in its sync.
    int error = VFS_SYNC(mp, MNT_SUSPEND, curthread);
    if (error != 0) {
        vfs_write_resume(mp);
    }
    return error;
}

void vfs_write_resume(mount *mp)
{
    MNT_ILOCK(mp);
    if ((mp->kern_flag & MNTKF_SUSPEND) != 0) {
        mp->kern_flag &= ~(MNTKF_SUSPEND | MNTKF_SUSPEND2 | MNTKF_SUSPENDED);
        wakeup(&mp->writeopcount);
        wakeup(&mp->flag);
    }
    MNT_IUNLOCK(mp);
}

} // namespace torva
