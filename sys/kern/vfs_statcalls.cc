// The file-system calls on attributes (the stat family and the setters, truncation, access
// checks, pathconf), on a process's directories, a descriptor's position and a directory's
// contents, on whole file systems (sync, statfs), revoke and quotactl.
//
// Giant: every call here runs without the big lock and takes it only for file systems that need
// it (vfs_needs_giant): lookups carry NAMEF_MPSAFE and hand back the hold they took.
#include "sys/kern/vfs_statcalls.h"

#include "sys/security/mac/mac_framework.h"
#include "sys/sys/dirent.h"
#include "sys/sys/errno.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/jail.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/namei.h"
#include "sys/sys/posix4.h"
#include "sys/sys/priv.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"
#include "sys/vm/vm_object.h"

namespace torva {

constinit int chroot_allow_open_directories = 1;
SYSCTL_INT(_kern, OID_AUTO, chroot_allow_open_directories, CTLFLAG_RW,
           &chroot_allow_open_directories, 0,
           "Allow a process to chroot(2) if it has a directory open");

namespace {

// The pathconf name answered without the file system: the asynchronous I/O version.
constexpr int PC_ASYNC_IO = 53;
// The whole-device flag of VOP_REVOKE.
constexpr int REVOKEALL = 1;
// Longest directory read of the old form.
constexpr uint32_t OGETDIRENTRIES_MAX = 65536;

// The Giant hold a NAMEF_MPSAFE lookup handed back.
int giant_of(nameidata *nd)
{
    int held = (nd->cn.flags & NAMEF_GIANT_HELD) != 0 ? 1 : 0;
    nd->cn.flags &= ~NAMEF_GIANT_HELD;
    return held;
}

// Looks path up for the calls of this file; 0 with nd->vp and the Giant hold in *giant.
int lookup_path(nameidata *nd, thread *td, const char *path, uio_seg space, uint32_t flags,
                int *giant)
{
    NDINIT(nd, NAMEOP_LOOKUP, flags | NAMEF_MPSAFE, space, path, td);
    int error = namei(nd);
    *giant = error == 0 ? giant_of(nd) : 0;
    return error;
}

// Releases a vnode under the Giant rule of its mount.
void vrele_giant(vnode *vp)
{
    if (vp == nullptr) {
        return;
    }
    int giant = vfs_lock_giant(vp->v_mount);
    vrele(vp);
    vfs_unlock_giant(giant);
}

uint64_t join64(uint32_t hi, uint32_t lo)
{
    return static_cast<uint64_t>(hi) << 32 | lo;
}

// ---- attribute setters ----

// The shared frame of the setters: a write on the mount, a lease, the exclusive lock.
template <typename Fill> int set_attributes(thread *td, vnode *vp, Fill fill)
{
    mount *mp = nullptr;
    int error = vn_start_write(vp, &mp, V_WAIT | V_PCATCH);
    if (error != 0) {
        return error;
    }
    ucred *cred = td->td_ucred;
    VOP_LEASE(vp, td, cred, LEASE_WRITE);
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    vattr va;
    vattr_null(&va);
    error = fill(va);
    if (error == 0) {
        error = VOP_SETATTR(vp, &va, cred, td);
    }
    VOP_UNLOCK(vp, 0, td);
    vn_finished_write(mp);
    return error;
}

int setfmode(thread *td, vnode *vp, int mode)
{
    return set_attributes(td, vp, [&](vattr &va) {
        va.va_mode = static_cast<uint16_t>(mode & 07777);
        return mac_check_vnode_setmode(td->td_ucred, vp, va.va_mode);
    });
}

int setfown(thread *td, vnode *vp, uint32_t uid, uint32_t gid)
{
    return set_attributes(td, vp, [&](vattr &va) {
        va.va_uid = uid;
        va.va_gid = gid;
        return mac_check_vnode_setowner(td->td_ucred, vp, uid, gid);
    });
}

int setfflags(thread *td, vnode *vp, uint32_t flags)
{
    // Flags of a device node are the administrator's.
    if (vp->v_type == VCHR || vp->v_type == VBLK) {
        int error = suser_cred(td->td_ucred, SUSER_ALLOWJAIL);
        if (error != 0) {
            return error;
        }
    }
    return set_attributes(td, vp, [&](vattr &va) {
        va.va_flags = flags;
        return mac_check_vnode_setflags(td->td_ucred, vp, flags);
    });
}

bool time_before(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

int setutimes(thread *td, vnode *vp, const timespec *ts, int numtimes, bool nullflag)
{
    return set_attributes(td, vp, [&](vattr &va) {
        // A modification time before the file's birth moves the birth back with it.
        bool birth = false;
        if (numtimes < 3) {
            vattr cur;
            vattr_null(&cur);
            if (VOP_GETATTR(vp, &cur, td->td_ucred, td) == 0 &&
                time_before(ts[1], cur.va_birthtime)) {
                birth = true;
            }
        }
        va.va_atime = ts[0];
        va.va_mtime = ts[1];
        if (birth) {
            va.va_birthtime = ts[1];
        }
        if (nullflag) {
            va.va_vaflags |= VA_UTIMES_NULL;
        }
        return mac_check_vnode_setutimes(td->td_ucred, vp, &va.va_atime, &va.va_mtime);
    });
}

// The two times of the utimes calls: now for a null pointer.
int getutimes(const void *usrtvp, uio_seg tvpseg, timespec *tsp)
{
    if (usrtvp == nullptr) {
        timeval tv;
        microtime(&tv);
        tsp[0].tv_sec = tv.tv_sec;
        tsp[0].tv_nsec = tv.tv_usec * 1000;
        tsp[1] = tsp[0];
        return 0;
    }
    timeval_rec tv[2];
    if (tvpseg == UIO_SYSSPACE) {
        __builtin_memcpy(tv, usrtvp, sizeof(tv));
    } else {
        int error = copyin(usrtvp, tv, sizeof(tv));
        if (error != 0) {
            return error;
        }
    }
    for (int i = 0; i < 2; i++) {
        auto usec = static_cast<int32_t>(tv[i].tv_usec.get());
        if (usec < 0 || usec > 999999) {
            return EINVAL;
        }
        tsp[i].tv_sec = static_cast<int32_t>(tv[i].tv_sec.get());
        tsp[i].tv_nsec = usec * 1000;
    }
    return 0;
}

// The path forms of the setters: look the name up, set, release.
template <typename Set>
int set_by_path(thread *td, const char *path, uio_seg space, bool follow, Set set)
{
    nameidata nd;
    int giant = 0;
    int error = lookup_path(&nd, td, path, space, follow ? NAMEF_FOLLOW : 0u, &giant);
    if (error != 0) {
        return error;
    }
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    error = set(nd.vp);
    vrele(nd.vp);
    vfs_unlock_giant(giant);
    return error;
}

// The descriptor forms: the file's vnode, set, drop the file.
template <typename Set> int set_by_fd(thread *td, int fd, Set set)
{
    file *fp = nullptr;
    int error = getvnode(td->td_proc->p_fd, fd, &fp);
    if (error != 0) {
        return error;
    }
    int giant = vfs_lock_giant(fp->f_vnode->v_mount);
    error = set(fp->f_vnode);
    vfs_unlock_giant(giant);
    fdrop(fp, td);
    return error;
}

int utimes_by_path(thread *td, const char *path, uio_seg space, const void *tptr,
                   uio_seg tptrseg, bool follow)
{
    timespec ts[2];
    int error = getutimes(tptr, tptrseg, ts);
    if (error != 0) {
        return error;
    }
    return set_by_path(td, path, space, follow, [&](vnode *vp) {
        return setutimes(td, vp, ts, 2, tptr == nullptr);
    });
}

// ---- status ----

int stat_path(thread *td, const char *path, uio_seg space, bool follow, struct stat *sbp)
{
    nameidata nd;
    int giant = 0;
    uint32_t flags = NAMEF_LOCK_LEAF | NAMEF_LOCK_SHARED | (follow ? NAMEF_FOLLOW : 0u);
    int error = lookup_path(&nd, td, path, space, flags, &giant);
    if (error != 0) {
        return error;
    }
    struct stat sb;
    error = vn_stat(nd.vp, &sb, td->td_ucred, nullptr, td);
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    vput(nd.vp);
    vfs_unlock_giant(giant);
    if (error == 0) {
        *sbp = sb;
    }
    return error;
}

template <typename Rec>
int stat_out(thread *td, const char *path, bool follow, void *ub, void (*cvt)(const struct stat *, Rec *))
{
    struct stat sb;
    int error = stat_path(td, path, UIO_USERSPACE, follow, &sb);
    if (error != 0) {
        return error;
    }
    Rec rec{};
    cvt(&sb, &rec);
    return copyout(&rec, ub, sizeof(rec));
}

void same_stat(const struct stat *sb, struct stat *out)
{
    *out = *sb;
}

// ---- truncation ----

int truncate_vnode(thread *td, vnode *vp, int64_t length, ucred *file_cred, bool check_access)
{
    ucred *cred = td->td_ucred;
    VOP_LEASE(vp, td, cred, LEASE_WRITE);
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    int error = 0;
    if (vp->v_type == VDIR) {
        error = EISDIR;
    } else {
        error = mac_check_vnode_write(cred, file_cred, vp);
        if (error == 0) {
            error = vn_writechk(vp);
        }
        if (error == 0 && check_access) {
            error = VOP_ACCESS(vp, VWRITE, cred, td);
        }
        if (error == 0) {
            vattr va;
            vattr_null(&va);
            va.va_size = length;
            error = VOP_SETATTR(vp, &va, file_cred != nullptr ? file_cred : cred, td);
        }
    }
    VOP_UNLOCK(vp, 0, td);
    return error;
}

// ---- directory reading ----

// Reads directory entries of fd at its offset into buf (count bytes in space); the offset before
// the read in *basep, the bytes read in *done.
int read_directory(thread *td, int fd, void *buf, uint32_t count, uio_seg space, int64_t *basep,
                   int32_t *done, vnode **vpp, file **fpp)
{
    file *fp = nullptr;
    int error = getvnode(td->td_proc->p_fd, fd, &fp);
    if (error != 0) {
        return error;
    }
    if ((fp->f_flag & FREAD) == 0) {
        fdrop(fp, td);
        return EBADF;
    }
    // A count the transfer cannot describe is refused rather than wrapped.
    if (count > 0x7fffffffu) {
        fdrop(fp, td);
        return EINVAL;
    }
    vnode *vp = fp->f_vnode;
    int giant = vfs_lock_giant(vp->v_mount);
    if (vp->v_type != VDIR) {
        vfs_unlock_giant(giant);
        fdrop(fp, td);
        return EINVAL;
    }
    iovec aiov{buf, count};
    uio auio{};
    auio.uio_segs = &aiov;
    auio.uio_nsegs = 1;
    auio.uio_dir = UIO_READ;
    auio.uio_space = space;
    auio.uio_thread = td;
    auio.uio_resid = static_cast<int32_t>(count);
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    int64_t loff = fp->f_offset;
    auio.uio_offset = loff;
    error = mac_check_vnode_readdir(td->td_ucred, vp);
    if (error == 0) {
        int eof = 0;
        error = VOP_READDIR(vp, &auio, fp->f_cred, &eof, nullptr, nullptr);
        fp->f_offset = auio.uio_offset;
    }
    VOP_UNLOCK(vp, 0, td);
    vfs_unlock_giant(giant);
    *basep = loff;
    *done = static_cast<int32_t>(count) - auio.uio_resid;
    *vpp = vp;
    *fpp = fp;
    if (error != 0) {
        fdrop(fp, td);
        *fpp = nullptr;
    }
    return error;
}

int put_base(int64_t base, void *basep)
{
    if (basep == nullptr) {
        return 0;
    }
    be32 w;
    w = static_cast<uint32_t>(base);
    return copyout(&w, basep, sizeof(w));
}

// ---- file-system statistics ----

// Sets what every refresh of a mount's statistics carries, whatever the file system fills.
void statfs_prepare(mount *mp)
{
    struct statfs *sp = &mp->stat;
    sp->f_version = STATFS_VERSION;
    sp->f_namemax = NAMEI_NAME_MAX;
    sp->f_flags = mp->flag & MNTF_VISFLAGMASK;
}

// What the caller may see of sp: the privileged all of it, others no file-system id and the
// mounted-on name the jail rules allow.
void statfs_present(thread *td, mount *mp, const struct statfs *sp, struct statfs *out)
{
    *out = *sp;
    if (suser(td) != 0) {
        out->f_fsid.val[0] = 0;
        out->f_fsid.val[1] = 0;
        prison_enforce_statfs(td->td_ucred, mp, out);
    }
}

// Refreshes mp's statistics and presents them (Giant held, mp referenced).
int statfs_refresh(thread *td, mount *mp, struct statfs *buf)
{
    int error = mac_check_mount_stat(td->td_ucred, mp);
    if (error != 0) {
        return error;
    }
    statfs_prepare(mp);
    error = __vfs_statfs(mp, &mp->stat, td);
    if (error != 0) {
        return error;
    }
    statfs_present(td, mp, &mp->stat, buf);
    return 0;
}

int statfs_copyout(const struct statfs *sp, void *ubuf)
{
    statfs_rec rec;
    statfs_to_user(sp, &rec);
    return copyout(&rec, ubuf, sizeof(rec));
}

} // namespace

void statfs_to_user(const struct statfs *sp, statfs_rec *rec)
{
    *rec = statfs_rec{};
    rec->f_version = sp->f_version;
    rec->f_type = sp->f_type;
    rec->f_flags = sp->f_flags;
    rec->f_bsize = sp->f_bsize;
    rec->f_iosize = sp->f_iosize;
    rec->f_blocks = sp->f_blocks;
    rec->f_bfree = sp->f_bfree;
    rec->f_bavail = static_cast<uint64_t>(sp->f_bavail);
    rec->f_files = sp->f_files;
    rec->f_ffree = static_cast<uint64_t>(sp->f_ffree);
    rec->f_syncwrites = sp->f_syncwrites;
    rec->f_asyncwrites = sp->f_asyncwrites;
    rec->f_syncreads = sp->f_syncreads;
    rec->f_asyncreads = sp->f_asyncreads;
    rec->f_namemax = sp->f_namemax;
    rec->f_owner = sp->f_owner;
    rec->f_fsid[0] = static_cast<uint32_t>(sp->f_fsid.val[0]);
    rec->f_fsid[1] = static_cast<uint32_t>(sp->f_fsid.val[1]);
    auto copy_name = [](char *to, const char *from, size_t n) {
        size_t i = 0;
        for (; i + 1 < n && from[i] != '\0'; i++) {
            to[i] = from[i];
        }
        to[i] = '\0';
    };
    copy_name(rec->f_fstypename, sp->f_fstypename, MFSNAMELEN);
    copy_name(rec->f_mntfromname, sp->f_mntfromname, MNAMELEN);
    copy_name(rec->f_mntonname, sp->f_mntonname, MNAMELEN);
}

// ---- the status records ----

void cvtnstat(const struct stat *sb, struct nstat *nsb)
{
    *nsb = {};
    nsb->st_dev = sb->st_dev.get();
    nsb->st_ino = sb->st_ino.get();
    nsb->st_mode = sb->st_mode.get();
    nsb->st_nlink = sb->st_nlink.get();
    nsb->st_uid = sb->st_uid.get();
    nsb->st_gid = sb->st_gid.get();
    nsb->st_rdev = sb->st_rdev.get();
    nsb->st_atim = sb->st_atim;
    nsb->st_mtim = sb->st_mtim;
    nsb->st_ctim = sb->st_ctim;
    nsb->st_size = sb->st_size.get();
    nsb->st_blocks = sb->st_blocks.get();
    nsb->st_blksize = sb->st_blksize.get();
    nsb->st_flags = sb->st_flags.get();
    nsb->st_gen = sb->st_gen.get();
    nsb->st_birthtim = sb->st_birthtim;
}

void cvtstat(const struct stat *sb, struct ostat *osb)
{
    *osb = {};
    osb->st_dev = static_cast<uint16_t>(sb->st_dev.get());
    osb->st_ino = sb->st_ino.get();
    osb->st_mode = sb->st_mode.get();
    osb->st_nlink = sb->st_nlink.get();
    osb->st_uid = static_cast<uint16_t>(sb->st_uid.get());
    osb->st_gid = static_cast<uint16_t>(sb->st_gid.get());
    osb->st_rdev = static_cast<uint16_t>(sb->st_rdev.get());
    auto size = static_cast<int64_t>(sb->st_size.get());
    osb->st_size = size < INT32_MIN || size > INT32_MAX ? static_cast<uint32_t>(-2)
                                                        : static_cast<uint32_t>(size);
    osb->st_atim.tv_sec = sb->st_atim.tv_sec.get();
    osb->st_mtim.tv_sec = sb->st_mtim.tv_sec.get();
    osb->st_ctim.tv_sec = sb->st_ctim.tv_sec.get();
    osb->st_blksize = sb->st_blksize.get();
    osb->st_blocks = static_cast<uint32_t>(sb->st_blocks.get());
    osb->st_flags = sb->st_flags.get();
    osb->st_gen = sb->st_gen.get();
}

// ---- attributes ----

int kern_stat(thread *td, const char *path, uio_seg space, struct stat *sbp)
{
    return stat_path(td, path, space, true, sbp);
}

int kern_lstat(thread *td, const char *path, uio_seg space, struct stat *sbp)
{
    return stat_path(td, path, space, false, sbp);
}

int stat(thread *td, const stat_args *uap)
{
    return stat_out<struct stat>(td, uap->path, true, uap->ub, same_stat);
}

int lstat(thread *td, const lstat_args *uap)
{
    return stat_out<struct stat>(td, uap->path, false, uap->ub, same_stat);
}

int nstat(thread *td, const nstat_args *uap)
{
    return stat_out<struct nstat>(td, uap->path, true, uap->ub, cvtnstat);
}

int nlstat(thread *td, const nlstat_args *uap)
{
    return stat_out<struct nstat>(td, uap->path, false, uap->ub, cvtnstat);
}

int ostat(thread *td, const ostat_args *uap)
{
    return stat_out<struct ostat>(td, uap->path, true, uap->ub, cvtstat);
}

int olstat(thread *td, const olstat_args *uap)
{
    return stat_out<struct ostat>(td, uap->path, false, uap->ub, cvtstat);
}

int kern_chmod(thread *td, const char *path, uio_seg space, int mode)
{
    return set_by_path(td, path, space, true, [&](vnode *vp) { return setfmode(td, vp, mode); });
}

int kern_lchmod(thread *td, const char *path, uio_seg space, int mode)
{
    return set_by_path(td, path, space, false, [&](vnode *vp) { return setfmode(td, vp, mode); });
}

int chmod(thread *td, const chmod_args *uap)
{
    return kern_chmod(td, uap->path, UIO_USERSPACE, uap->mode);
}

int lchmod(thread *td, const lchmod_args *uap)
{
    return kern_lchmod(td, uap->path, UIO_USERSPACE, uap->mode);
}

int fchmod(thread *td, const fchmod_args *uap)
{
    return set_by_fd(td, uap->fd, [&](vnode *vp) { return setfmode(td, vp, uap->mode); });
}

int kern_chown(thread *td, const char *path, uio_seg space, uint32_t uid, uint32_t gid)
{
    return set_by_path(td, path, space, true,
                       [&](vnode *vp) { return setfown(td, vp, uid, gid); });
}

int kern_lchown(thread *td, const char *path, uio_seg space, uint32_t uid, uint32_t gid)
{
    return set_by_path(td, path, space, false,
                       [&](vnode *vp) { return setfown(td, vp, uid, gid); });
}

int chown(thread *td, const chown_args *uap)
{
    return kern_chown(td, uap->path, UIO_USERSPACE, uap->uid, uap->gid);
}

int lchown(thread *td, const lchown_args *uap)
{
    return kern_lchown(td, uap->path, UIO_USERSPACE, uap->uid, uap->gid);
}

int netbsd_lchown(thread *td, const lchown_args *uap)
{
    return lchown(td, uap);
}

int fchown(thread *td, const fchown_args *uap)
{
    return set_by_fd(td, uap->fd,
                     [&](vnode *vp) { return setfown(td, vp, uap->uid, uap->gid); });
}

int chflags(thread *td, const chflags_args *uap)
{
    return set_by_path(td, uap->path, UIO_USERSPACE, true,
                       [&](vnode *vp) { return setfflags(td, vp, uap->flags); });
}

int lchflags(thread *td, const lchflags_args *uap)
{
    return set_by_path(td, uap->path, UIO_USERSPACE, false,
                       [&](vnode *vp) { return setfflags(td, vp, uap->flags); });
}

int fchflags(thread *td, const fchflags_args *uap)
{
    return set_by_fd(td, uap->fd, [&](vnode *vp) { return setfflags(td, vp, uap->flags); });
}

int kern_utimes(thread *td, const char *path, uio_seg space, const void *tptr, uio_seg tptrseg)
{
    return utimes_by_path(td, path, space, tptr, tptrseg, true);
}

int kern_lutimes(thread *td, const char *path, uio_seg space, const void *tptr, uio_seg tptrseg)
{
    return utimes_by_path(td, path, space, tptr, tptrseg, false);
}

int kern_futimes(thread *td, int fd, const void *tptr, uio_seg tptrseg)
{
    timespec ts[2];
    int error = getutimes(tptr, tptrseg, ts);
    if (error != 0) {
        return error;
    }
    return set_by_fd(td, fd, [&](vnode *vp) { return setutimes(td, vp, ts, 2, tptr == nullptr); });
}

int utimes(thread *td, const utimes_args *uap)
{
    return kern_utimes(td, uap->path, UIO_USERSPACE, uap->tptr, UIO_USERSPACE);
}

int lutimes(thread *td, const lutimes_args *uap)
{
    return kern_lutimes(td, uap->path, UIO_USERSPACE, uap->tptr, UIO_USERSPACE);
}

int futimes(thread *td, const futimes_args *uap)
{
    return kern_futimes(td, uap->fd, uap->tptr, UIO_USERSPACE);
}

int kern_truncate(thread *td, const char *path, uio_seg space, int64_t length)
{
    if (length < 0) {
        return EINVAL;
    }
    nameidata nd;
    int giant = 0;
    int error = lookup_path(&nd, td, path, space, NAMEF_FOLLOW, &giant);
    if (error != 0) {
        return error;
    }
    vnode *vp = nd.vp;
    mount *mp = nullptr;
    error = vn_start_write(vp, &mp, V_WAIT | V_PCATCH);
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    if (error == 0) {
        error = truncate_vnode(td, vp, length, nullptr, true);
        vn_finished_write(mp);
    }
    vrele(vp);
    vfs_unlock_giant(giant);
    return error;
}

int kern_ftruncate(thread *td, int fd, int64_t length)
{
    if (length < 0) {
        return EINVAL;
    }
    file *fp = nullptr;
    int error = fget(td, fd, &fp);
    if (error != 0) {
        return error;
    }
    if ((fp->f_flag & FWRITE) == 0 || fp->f_vnode == nullptr || fp->f_type != DTYPE_VNODE) {
        fdrop(fp, td);
        return EINVAL;
    }
    vnode *vp = fp->f_vnode;
    int giant = vfs_lock_giant(vp->v_mount);
    mount *mp = nullptr;
    error = vn_start_write(vp, &mp, V_WAIT | V_PCATCH);
    if (error == 0) {
        error = truncate_vnode(td, vp, length, fp->f_cred, false);
        vn_finished_write(mp);
    }
    vfs_unlock_giant(giant);
    fdrop(fp, td);
    return error;
}

int truncate(thread *td, const truncate_args *uap)
{
    auto length = static_cast<int64_t>(join64(uap->length_hi, uap->length_lo));
    return kern_truncate(td, uap->path, UIO_USERSPACE, length);
}

int otruncate(thread *td, const otruncate_args *uap)
{
    return kern_truncate(td, uap->path, UIO_USERSPACE, int64_t{uap->length});
}

int ftruncate(thread *td, const ftruncate_args *uap)
{
    auto length = static_cast<int64_t>(join64(uap->length_hi, uap->length_lo));
    return kern_ftruncate(td, uap->fd, length);
}

int oftruncate(thread *td, const oftruncate_args *uap)
{
    return kern_ftruncate(td, uap->fd, int64_t{uap->length});
}

int vn_access(vnode *vp, int user_flags, ucred *cred, thread *td)
{
    if (user_flags == 0) {
        return 0;
    }
    int flags = 0;
    if ((user_flags & 4) != 0) {
        flags |= VREAD;
    }
    if ((user_flags & 2) != 0) {
        flags |= VWRITE;
    }
    if ((user_flags & 1) != 0) {
        flags |= VEXEC;
    }
    int error = mac_check_vnode_access(cred, vp, flags);
    if (error != 0) {
        return error;
    }
    if ((flags & VWRITE) != 0) {
        error = vn_writechk(vp);
        if (error != 0) {
            return error;
        }
    }
    return VOP_ACCESS(vp, flags, cred, td);
}

namespace {

int access_path(thread *td, const char *path, uio_seg space, int mode)
{
    nameidata nd;
    int giant = 0;
    int error = lookup_path(&nd, td, path, space, NAMEF_FOLLOW | NAMEF_LOCK_LEAF, &giant);
    if (error != 0) {
        return error;
    }
    error = vn_access(nd.vp, mode, td->td_ucred, td);
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    vput(nd.vp);
    vfs_unlock_giant(giant);
    return error;
}

} // namespace

int kern_access(thread *td, const char *path, uio_seg space, int mode)
{
    // The check is made as the real user: a copy of the credentials with the real ids in the
    // effective places stands in for the thread's own meanwhile.
    ucred *cred = td->td_ucred;
    ucred *tmpcred = crdup(cred);
    tmpcred->cr_uid = cred->cr_ruid;
    tmpcred->cr_groups[0] = cred->cr_rgid;
    td->td_ucred = tmpcred;
    int error = access_path(td, path, space, mode);
    td->td_ucred = cred;
    crfree(tmpcred);
    return error;
}

int kern_eaccess(thread *td, const char *path, uio_seg space, int mode)
{
    return access_path(td, path, space, mode);
}

int access(thread *td, const access_args *uap)
{
    return kern_access(td, uap->path, UIO_USERSPACE, uap->flags);
}

int eaccess(thread *td, const eaccess_args *uap)
{
    return kern_eaccess(td, uap->path, UIO_USERSPACE, uap->flags);
}

int kern_pathconf(thread *td, const char *path, uio_seg space, int name, int32_t *result)
{
    nameidata nd;
    int giant = 0;
    int error = lookup_path(&nd, td, path, space, NAMEF_FOLLOW | NAMEF_LOCK_LEAF, &giant);
    if (error != 0) {
        return error;
    }
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    if (name == PC_ASYNC_IO) {
        *result = async_io_version;
    } else {
        error = VOP_PATHCONF(nd.vp, name, result);
    }
    vput(nd.vp);
    vfs_unlock_giant(giant);
    return error;
}

int pathconf(thread *td, const pathconf_args *uap, int32_t *retval)
{
    return kern_pathconf(td, uap->path, UIO_USERSPACE, uap->name, &retval[0]);
}

// ---- directories of the process ----

int getvnode(filedesc *fdp, int fd, file **fpp)
{
    *fpp = nullptr;
    if (fdp == nullptr) {
        return EBADF;
    }
    int error = 0;
    FILEDESC_LOCK(fdp);
    file *fp = fd >= 0 && fd < fdp->fd_nslots ? fdp->fd_files[fd] : nullptr;
    if (fp == nullptr || fp->f_ops == &badfileops) {
        error = EBADF;
    } else if (fp->f_vnode == nullptr) {
        error = EINVAL;
    } else {
        fhold(fp);
        *fpp = fp;
    }
    FILEDESC_UNLOCK(fdp);
    return error;
}

int change_dir(vnode *vp, thread *td)
{
    if (vp->v_type != VDIR) {
        return ENOTDIR;
    }
    int error = mac_check_vnode_chdir(td->td_ucred, vp);
    if (error != 0) {
        return error;
    }
    return VOP_ACCESS(vp, VEXEC, td->td_ucred, td);
}

namespace {

// Makes vp (referenced, unlocked) the current directory and releases the old one.
void install_cwd(thread *td, vnode *vp)
{
    filedesc *fdp = td->td_proc->p_fd;
    FILEDESC_LOCK(fdp);
    vnode *old = fdp->fd_cwd;
    fdp->fd_cwd = vp;
    FILEDESC_UNLOCK(fdp);
    vrele_giant(old);
}

} // namespace

int kern_chdir(thread *td, const char *path, uio_seg space)
{
    nameidata nd;
    int giant = 0;
    int error = lookup_path(&nd, td, path, space, NAMEF_FOLLOW | NAMEF_LOCK_LEAF, &giant);
    if (error != 0) {
        return error;
    }
    error = change_dir(nd.vp, td);
    if (error != 0) {
        vput(nd.vp);
        vfs_unlock_giant(giant);
        NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
        return error;
    }
    VOP_UNLOCK(nd.vp, 0, td);
    vfs_unlock_giant(giant);
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    install_cwd(td, nd.vp);
    return 0;
}

int chdir(thread *td, const chdir_args *uap)
{
    return kern_chdir(td, uap->path, UIO_USERSPACE);
}

int fchdir(thread *td, const fchdir_args *uap)
{
    file *fp = nullptr;
    int error = getvnode(td->td_proc->p_fd, uap->fd, &fp);
    if (error != 0) {
        return error;
    }
    vnode *vp = fp->f_vnode;
    int giant = vfs_lock_giant(vp->v_mount);
    vref(vp);
    fdrop(fp, td);
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    if (vp->v_type != VDIR) {
        error = ENOTDIR;
    }
    if (error == 0) {
        error = mac_check_vnode_chdir(td->td_ucred, vp);
    }
    if (error == 0) {
        error = VOP_ACCESS(vp, VEXEC, td->td_ucred, td);
    }
    // A directory a file system is mounted on stands for the mounted root.
    mount *mp = nullptr;
    while (error == 0 && (mp = vp->v_mountedhere) != nullptr) {
        if (vfs_busy(mp, 0, nullptr, td) != 0) {
            continue;
        }
        vnode *tdp = nullptr;
        error = VFS_ROOT(mp, LK_EXCLUSIVE, &tdp, td);
        vfs_unbusy(mp, td);
        if (error != 0) {
            break;
        }
        vput(vp);
        vfs_unlock_giant(giant);
        vp = tdp;
        giant = vfs_lock_giant(vp->v_mount);
    }
    if (error != 0) {
        vput(vp);
        vfs_unlock_giant(giant);
        return error;
    }
    VOP_UNLOCK(vp, 0, td);
    vfs_unlock_giant(giant);
    install_cwd(td, vp);
    return 0;
}

int change_root(vnode *vp, thread *td)
{
    filedesc *fdp = td->td_proc->p_fd;
    FILEDESC_LOCK(fdp);
    if (chroot_allow_open_directories == 0 ||
        (chroot_allow_open_directories == 1 && fdp->fd_root != rootvnode)) {
        for (int fd = 0; fd <= fdp->fd_lastused && fd < fdp->fd_nslots; fd++) {
            file *fp = fdp->fd_files[fd];
            if (fp != nullptr && fp->f_type == DTYPE_VNODE && fp->f_vnode != nullptr &&
                fp->f_vnode->v_type == VDIR) {
                FILEDESC_UNLOCK(fdp);
                return EPERM;
            }
        }
    }
    vnode *old = fdp->fd_root;
    vref(vp);
    fdp->fd_root = vp;
    if (fdp->fd_jailroot == nullptr) {
        vref(vp);
        fdp->fd_jailroot = vp;
    }
    FILEDESC_UNLOCK(fdp);
    vrele_giant(old);
    return 0;
}

int chroot(thread *td, const chroot_args *uap)
{
    int error = suser_cred(td->td_ucred, SUSER_ALLOWJAIL);
    if (error != 0) {
        return error;
    }
    nameidata nd;
    int giant = 0;
    error = lookup_path(&nd, td, uap->path, UIO_USERSPACE, NAMEF_FOLLOW | NAMEF_LOCK_LEAF,
                        &giant);
    if (error != 0) {
        return error;
    }
    vnode *vp = nd.vp;
    error = change_dir(vp, td);
    if (error == 0) {
        error = mac_check_vnode_chroot(td->td_ucred, vp);
    }
    if (error != 0) {
        vput(vp);
    } else {
        VOP_UNLOCK(vp, 0, td);
        error = change_root(vp, td);
        vrele(vp);
    }
    vfs_unlock_giant(giant);
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    return error;
}

// ---- positions ----

int kern_lseek(thread *td, int fd, int64_t offset, int whence, int64_t *result)
{
    file *fp = nullptr;
    int error = fget(td, fd, &fp);
    if (error != 0) {
        return error;
    }
    if ((fp->f_ops->fo_flags & DFLAG_SEEKABLE) == 0 || fp->f_vnode == nullptr) {
        fdrop(fp, td);
        return ESPIPE;
    }
    vnode *vp = fp->f_vnode;
    int giant = vfs_lock_giant(vp->v_mount);
    // Only a character device may sit at a negative position.
    bool noneg = vp->v_type != VCHR;
    constexpr int64_t OFF_MAX = INT64_MAX;
    int64_t pos = 0;
    switch (whence) {
    case 1:
        if (noneg && (fp->f_offset < 0 || (offset > 0 && fp->f_offset > OFF_MAX - offset))) {
            error = EOVERFLOW;
            break;
        }
        pos = fp->f_offset + offset;
        break;
    case 2: {
        vattr va;
        vattr_null(&va);
        vn_lock(vp, LK_SHARED | LK_RETRY, td);
        error = VOP_GETATTR(vp, &va, td->td_ucred, td);
        VOP_UNLOCK(vp, 0, td);
        if (error != 0) {
            break;
        }
        if (noneg && (va.va_size < 0 || (offset > 0 && va.va_size > OFF_MAX - offset))) {
            error = EOVERFLOW;
            break;
        }
        pos = va.va_size + offset;
        break;
    }
    case 0:
        pos = offset;
        break;
    default:
        error = EINVAL;
        break;
    }
    if (error == 0 && noneg && pos < 0) {
        error = EINVAL;
    }
    if (error == 0) {
        fp->f_offset = pos;
        *result = pos;
    }
    vfs_unlock_giant(giant);
    fdrop(fp, td);
    return error;
}

int lseek(thread *td, const lseek_args *uap, int32_t *retval)
{
    int64_t pos = 0;
    auto offset = static_cast<int64_t>(join64(uap->offset_hi, uap->offset_lo));
    int error = kern_lseek(td, uap->fd, offset, uap->whence, &pos);
    if (error == 0) {
        retval[0] = static_cast<int32_t>(static_cast<uint64_t>(pos) >> 32);
        retval[1] = static_cast<int32_t>(static_cast<uint64_t>(pos));
    }
    return error;
}

int olseek(thread *td, const olseek_args *uap, int32_t *retval)
{
    int64_t pos = 0;
    int error = kern_lseek(td, uap->fd, int64_t{uap->offset}, uap->whence, &pos);
    if (error == 0) {
        retval[0] = static_cast<int32_t>(pos);
    }
    return error;
}

int fsync(thread *td, const fsync_args *uap)
{
    file *fp = nullptr;
    int error = getvnode(td->td_proc->p_fd, uap->fd, &fp);
    if (error != 0) {
        return error;
    }
    vnode *vp = fp->f_vnode;
    int giant = vfs_lock_giant(vp->v_mount);
    mount *mp = nullptr;
    error = vn_start_write(vp, &mp, V_WAIT | V_PCATCH);
    if (error == 0) {
        vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
        if (vm_object *obj = v_object(vp); obj != nullptr) {
            VM_OBJECT_LOCK(obj);
            vm_object_page_clean(obj, 0, 0, 0);
            VM_OBJECT_UNLOCK(obj);
        }
        error = VOP_FSYNC(vp, MNT_WAIT, td);
        VOP_UNLOCK(vp, 0, td);
        vn_finished_write(mp);
    }
    vfs_unlock_giant(giant);
    fdrop(fp, td);
    return error;
}

// ---- directory reading ----

int getdirentries(thread *td, const getdirentries_args *uap, int32_t *retval)
{
    int64_t base = 0;
    int32_t done = 0;
    vnode *vp = nullptr;
    file *fp = nullptr;
    int error = read_directory(td, uap->fd, uap->buf, uap->count, UIO_USERSPACE, &base, &done,
                               &vp, &fp);
    if (error != 0) {
        return error;
    }
    fdrop(fp, td);
    error = put_base(base, uap->basep);
    if (error == 0) {
        retval[0] = done;
    }
    return error;
}

int getdents(thread *td, const getdents_args *uap, int32_t *retval)
{
    getdirentries_args a{uap->fd, uap->buf, uap->count, nullptr};
    return getdirentries(td, &a, retval);
}

int ogetdirentries(thread *td, const ogetdirentries_args *uap, int32_t *retval)
{
    if (uap->count > OGETDIRENTRIES_MAX) {
        return EINVAL;
    }
    file *fp = nullptr;
    int error = getvnode(td->td_proc->p_fd, uap->fd, &fp);
    if (error != 0) {
        return error;
    }
    vnode *vp = fp->f_vnode;
    bool typed = vp->v_mount != nullptr && vp->v_mount->maxsymlinklen > 0;
    fdrop(fp, td);
    if (!typed) {
        getdirentries_args a{uap->fd, uap->buf, uap->count, uap->basep};
        return getdirentries(td, &a, retval);
    }
    // Entries with a type byte: read them into the kernel and clear it, so that the type and
    // name-length bytes read as one 16-bit name length.
    auto *kbuf = static_cast<uint8_t *>(malloc(uap->count != 0 ? uap->count : 1, M_TEMP, M_WAITOK));
    int64_t base = 0;
    int32_t done = 0;
    error = read_directory(td, uap->fd, kbuf, uap->count, UIO_SYSSPACE, &base, &done, &vp, &fp);
    if (error == 0) {
        fdrop(fp, td);
        for (int32_t off = 0; off < done;) {
            if (done - off < 8) {
                error = EIO;
                break;
            }
            uint8_t *d = kbuf + off;
            uint32_t reclen = static_cast<uint32_t>(d[4]) << 8 | d[5];
            if (reclen == 0 || reclen > static_cast<uint32_t>(done - off)) {
                error = EIO;
                break;
            }
            d[6] = 0;
            off += static_cast<int32_t>(reclen);
        }
    }
    if (error == 0 && done > 0) {
        error = copyout(kbuf, uap->buf, static_cast<size_t>(done));
    }
    free(kbuf, M_TEMP);
    if (error == 0) {
        error = put_base(base, uap->basep);
    }
    if (error == 0) {
        retval[0] = done;
    }
    return error;
}

// ---- whole file systems ----

int sync(thread *td, const void *, int32_t *)
{
    mtx_lock(&Giant);
    mtx_lock(&mountlist_mtx);
    mount *nmp = nullptr;
    for (mount *mp = mountlist.first; mp != nullptr; mp = nmp) {
        if (vfs_busy(mp, LK_NOWAIT, &mountlist_mtx, td) != 0) {
            nmp = mp->list.next;
            continue;
        }
        mount *wmp = mp;
        if ((mp->flag & MNTF_RDONLY) == 0 && vn_start_write(nullptr, &wmp, V_NOWAIT) == 0) {
            MNT_ILOCK(mp);
            uint32_t asyncflag = mp->flag & MNTF_ASYNC;
            mp->flag &= ~MNTF_ASYNC;
            MNT_IUNLOCK(mp);
            vfs_msync(mp, MNT_NOWAIT);
            VFS_SYNC(mp, MNT_NOWAIT, td);
            MNT_ILOCK(mp);
            mp->flag |= asyncflag;
            MNT_IUNLOCK(mp);
            vn_finished_write(mp);
        }
        mtx_lock(&mountlist_mtx);
        nmp = mp->list.next;
        vfs_unbusy(mp, td);
    }
    mtx_unlock(&mountlist_mtx);
    mtx_unlock(&Giant);
    return 0;
}

int revoke(thread *td, const revoke_args *uap)
{
    nameidata nd;
    int giant = 0;
    int error = lookup_path(&nd, td, uap->path, UIO_USERSPACE, NAMEF_FOLLOW | NAMEF_LOCK_LEAF,
                            &giant);
    if (error != 0) {
        return error;
    }
    vnode *vp = nd.vp;
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    if (vp->v_type != VCHR) {
        error = EINVAL;
    }
    if (error == 0) {
        error = mac_check_vnode_revoke(td->td_ucred, vp);
    }
    vattr va;
    vattr_null(&va);
    if (error == 0) {
        error = VOP_GETATTR(vp, &va, td->td_ucred, td);
    }
    if (error == 0 && td->td_ucred->cr_uid != va.va_uid) {
        error = suser_cred(td->td_ucred, SUSER_ALLOWJAIL);
    }
    if (error == 0 && vcount(vp) > 1) {
        VOP_REVOKE(vp, REVOKEALL);
    }
    vput(vp);
    vfs_unlock_giant(giant);
    return error;
}

int quotactl(thread *td, const quotactl_args *uap)
{
    // Jails never manage quotas.
    if (jailed(td->td_ucred)) {
        return EPERM;
    }
    mtx_lock(&Giant);
    nameidata nd;
    NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_FOLLOW, UIO_USERSPACE, uap->path, td);
    int error = namei(&nd);
    if (error != 0) {
        mtx_unlock(&Giant);
        return error;
    }
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    mount *wmp = nullptr;
    error = vn_start_write(nd.vp, &wmp, V_WAIT | V_PCATCH);
    mount *mp = nd.vp->v_mount;
    vrele(nd.vp);
    if (error == 0) {
        error = mp->op->quotactl(mp, uap->cmd, uap->uid, uap->arg, td);
        if (wmp != nullptr) {
            vn_finished_write(wmp);
        }
    }
    mtx_unlock(&Giant);
    return error;
}

// ---- file-system statistics ----

int kern_statfs(thread *td, const char *path, uio_seg space, struct statfs *buf)
{
    mtx_lock(&Giant);
    nameidata nd;
    NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_FOLLOW | NAMEF_LOCK_LEAF, space, path, td);
    int error = namei(&nd);
    if (error != 0) {
        mtx_unlock(&Giant);
        return error;
    }
    mount *mp = nd.vp->v_mount;
    vfs_ref(mp);
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    vput(nd.vp);
    struct statfs sb;
    error = statfs_refresh(td, mp, &sb);
    vfs_rel(mp);
    mtx_unlock(&Giant);
    if (error == 0) {
        *buf = sb;
    }
    return error;
}

int kern_fstatfs(thread *td, int fd, struct statfs *buf)
{
    file *fp = nullptr;
    int error = getvnode(td->td_proc->p_fd, fd, &fp);
    if (error != 0) {
        return error;
    }
    vnode *vp = fp->f_vnode;
    vn_lock(vp, LK_SHARED | LK_RETRY, td);
    mount *mp = vp->v_mount;
    if (mp != nullptr) {
        vfs_ref(mp);
    }
    bool doomed = (vp->v_iflag & VI_DOOMED) != 0;
    VOP_UNLOCK(vp, 0, td);
    fdrop(fp, td);
    if (doomed || mp == nullptr) {
        if (mp != nullptr) {
            vfs_rel(mp);
        }
        return EBADF;
    }
    mtx_lock(&Giant);
    struct statfs sb;
    error = statfs_refresh(td, mp, &sb);
    vfs_rel(mp);
    mtx_unlock(&Giant);
    if (error == 0) {
        *buf = sb;
    }
    return error;
}

int statfs(thread *td, const statfs_args *uap)
{
    struct statfs sb;
    int error = kern_statfs(td, uap->path, UIO_USERSPACE, &sb);
    return error != 0 ? error : statfs_copyout(&sb, uap->buf);
}

int fstatfs(thread *td, const fstatfs_args *uap)
{
    struct statfs sb;
    int error = kern_fstatfs(td, uap->fd, &sb);
    return error != 0 ? error : statfs_copyout(&sb, uap->buf);
}

int kern_getfsstat(thread *td, struct statfs **buf, size_t bufsize, uio_seg space, int flags,
                   int32_t *countp)
{
    size_t maxcount = bufsize / sizeof(statfs_rec);
    char *sfsp = nullptr; // next record (user records or kernel statfs records)
    if (bufsize == 0) {
        // Count only.
        if (space == UIO_SYSSPACE) {
            *buf = nullptr;
        }
    } else if (space == UIO_SYSSPACE) {
        size_t mounts = 0;
        mtx_lock(&mountlist_mtx);
        for (mount *mp = mountlist.first; mp != nullptr; mp = mp->list.next) {
            mounts++;
        }
        mtx_unlock(&mountlist_mtx);
        if (maxcount > mounts) {
            maxcount = mounts;
        }
        *buf = static_cast<struct statfs *>(
            malloc(maxcount * sizeof(struct statfs) + 1, M_TEMP, M_WAITOK));
        sfsp = reinterpret_cast<char *>(*buf);
    } else {
        sfsp = reinterpret_cast<char *>(*buf);
    }
    size_t count = 0;
    int error = 0;
    mtx_lock(&Giant);
    mtx_lock(&mountlist_mtx);
    mount *nmp = nullptr;
    for (mount *mp = mountlist.first; mp != nullptr; mp = nmp) {
        if (prison_canseemount(td->td_ucred, mp) != 0 ||
            mac_check_mount_stat(td->td_ucred, mp) != 0) {
            nmp = mp->list.next;
            continue;
        }
        if (vfs_busy(mp, LK_NOWAIT, &mountlist_mtx, td) != 0) {
            nmp = mp->list.next;
            continue;
        }
        if (sfsp != nullptr && count < maxcount) {
            statfs_prepare(mp);
            // The no-wait request takes the stored figures as they are.
            if ((flags & 3) != MNT_NOWAIT) {
                if (__vfs_statfs(mp, &mp->stat, td) != 0) {
                    mtx_lock(&mountlist_mtx);
                    nmp = mp->list.next;
                    vfs_unbusy(mp, td);
                    continue;
                }
            }
            struct statfs sb;
            statfs_present(td, mp, &mp->stat, &sb);
            if (space == UIO_SYSSPACE) {
                __builtin_memcpy(sfsp, &sb, sizeof(sb));
                sfsp += sizeof(struct statfs);
            } else {
                error = statfs_copyout(&sb, sfsp);
                if (error != 0) {
                    vfs_unbusy(mp, td);
                    mtx_unlock(&Giant);
                    return error;
                }
                sfsp += sizeof(statfs_rec);
            }
        }
        count++;
        mtx_lock(&mountlist_mtx);
        nmp = mp->list.next;
        vfs_unbusy(mp, td);
    }
    mtx_unlock(&mountlist_mtx);
    mtx_unlock(&Giant);
    *countp = static_cast<int32_t>(sfsp != nullptr && count > maxcount ? maxcount : count);
    return 0;
}

int getfsstat(thread *td, const getfsstat_args *uap, int32_t *retval)
{
    auto *buf = static_cast<struct statfs *>(uap->buf);
    size_t size = uap->buf == nullptr ? 0 : static_cast<uint32_t>(uap->bufsize);
    return kern_getfsstat(td, &buf, size, UIO_USERSPACE, uap->flags, &retval[0]);
}

} // namespace torva
