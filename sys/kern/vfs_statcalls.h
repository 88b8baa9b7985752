// The file-system calls on attributes, current directories, positions, directory contents and
// whole file systems: the stat family, the attribute setters, truncation, access checks,
// pathconf; chdir, fchdir, chroot, lseek, fsync, the directory reads, sync, revoke, quotactl;
// statfs, fstatfs and getfsstat.
//
// Some calls share their names with the records they fill (stat, statfs): the records are named
// with `struct` wherever this header is seen, so the headers that speak of them come first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/kern/kern_time.h"
#include "sys/sys/edge.h"
#include "sys/sys/file.h"
#include "sys/sys/mount.h"
#include "sys/sys/protosw.h"
#include "sys/sys/stat.h"
#include "sys/sys/time.h"
#include "sys/sys/uio.h"
#include "sys/sys/vnode.h"

namespace torva {

struct filedesc;
struct thread;

// ---- records ----

// The statistics of a file system as user space reads them (472 bytes).
struct statfs_rec {
    be32 f_version;
    be32 f_type;
    be64 f_flags;
    be64 f_bsize;
    be64 f_iosize;
    be64 f_blocks;
    be64 f_bfree;
    be64 f_bavail;
    be64 f_files;
    be64 f_ffree;
    be64 f_syncwrites;
    be64 f_asyncwrites;
    be64 f_syncreads;
    be64 f_asyncreads;
    be64 f_spare[10];
    be32 f_namemax;
    be32 f_owner;
    be32 f_fsid[2];
    char f_charspare[80];
    char f_fstypename[MFSNAMELEN];
    char f_mntfromname[MNAMELEN];
    char f_mntonname[MNAMELEN];
};
EDGE_RECORD(statfs_rec, 472);
EDGE_OFFSET(statfs_rec, f_iosize, 24);
EDGE_OFFSET(statfs_rec, f_syncwrites, 72);
EDGE_OFFSET(statfs_rec, f_namemax, 184);
EDGE_OFFSET(statfs_rec, f_fsid, 192);
EDGE_OFFSET(statfs_rec, f_fstypename, 280);
EDGE_OFFSET(statfs_rec, f_mntfromname, 296);
EDGE_OFFSET(statfs_rec, f_mntonname, 384);

// The user image of a file system's statistics.
void statfs_to_user(const struct statfs *sp, statfs_rec *rec);

// kern.chroot_allow_open_directories.
extern int chroot_allow_open_directories;

// ---- kernel interfaces ----

// The held file of descriptor fd of fdp, which must have a vnode: 0, EBADF or EINVAL.
int getvnode(filedesc *fdp, int fd, file **fpp);
// Whether vp (locked) may become a current directory.
int change_dir(vnode *vp, thread *td);
// Installs vp as the process's root directory: 0 or EPERM.
int change_root(vnode *vp, thread *td);
int kern_chdir(thread *td, const char *path, uio_seg space);

int kern_stat(thread *td, const char *path, uio_seg space, struct stat *sbp);
int kern_lstat(thread *td, const char *path, uio_seg space, struct stat *sbp);
int kern_chmod(thread *td, const char *path, uio_seg space, int mode);
int kern_lchmod(thread *td, const char *path, uio_seg space, int mode);
int kern_chown(thread *td, const char *path, uio_seg space, uint32_t uid, uint32_t gid);
int kern_lchown(thread *td, const char *path, uio_seg space, uint32_t uid, uint32_t gid);
// tptr: two times (in space), or null for now.
int kern_utimes(thread *td, const char *path, uio_seg space, const void *tptr, uio_seg tptrseg);
int kern_lutimes(thread *td, const char *path, uio_seg space, const void *tptr, uio_seg tptrseg);
int kern_futimes(thread *td, int fd, const void *tptr, uio_seg tptrseg);
int kern_truncate(thread *td, const char *path, uio_seg space, int64_t length);
int kern_ftruncate(thread *td, int fd, int64_t length);
// Checks access mode (4 read, 2 write, 1 execute) with the real identity.
int kern_access(thread *td, const char *path, uio_seg space, int mode);
int kern_eaccess(thread *td, const char *path, uio_seg space, int mode);
int vn_access(vnode *vp, int user_flags, ucred *cred, thread *td);
int kern_pathconf(thread *td, const char *path, uio_seg space, int name, int32_t *result);
int kern_lseek(thread *td, int fd, int64_t offset, int whence, int64_t *result);

int kern_statfs(thread *td, const char *path, uio_seg space, struct statfs *buf);
int kern_fstatfs(thread *td, int fd, struct statfs *buf);
// For kernel space *buf receives an M_TEMP array the caller frees; the count in *count.
int kern_getfsstat(thread *td, struct statfs **buf, size_t bufsize, uio_seg space, int flags,
                   int32_t *count);

// ---- system calls ----

struct stat_args {
    const char *path;
    void *ub;
};
struct lstat_args {
    const char *path;
    void *ub;
};
struct nstat_args {
    const char *path;
    void *ub;
};
struct nlstat_args {
    const char *path;
    void *ub;
};
struct ostat_args {
    const char *path;
    void *ub;
};
struct olstat_args {
    const char *path;
    void *ub;
};
struct chmod_args {
    const char *path;
    int32_t mode;
};
struct lchmod_args {
    const char *path;
    int32_t mode;
};
struct fchmod_args {
    int32_t fd;
    int32_t mode;
};
struct chown_args {
    const char *path;
    uint32_t uid;
    uint32_t gid;
};
struct lchown_args {
    const char *path;
    uint32_t uid;
    uint32_t gid;
};
struct fchown_args {
    int32_t fd;
    uint32_t uid;
    uint32_t gid;
};
struct chflags_args {
    const char *path;
    uint32_t flags;
};
struct lchflags_args {
    const char *path;
    uint32_t flags;
};
struct fchflags_args {
    int32_t fd;
    uint32_t flags;
};
struct utimes_args {
    const char *path;
    const void *tptr;
};
struct lutimes_args {
    const char *path;
    const void *tptr;
};
struct futimes_args {
    int32_t fd;
    const void *tptr;
};
// 64-bit values come as two words, the high one first.
struct truncate_args {
    const char *path;
    uint32_t pad;
    uint32_t length_hi;
    uint32_t length_lo;
};
struct otruncate_args {
    const char *path;
    int32_t length;
};
struct ftruncate_args {
    int32_t fd;
    uint32_t pad;
    uint32_t length_hi;
    uint32_t length_lo;
};
struct oftruncate_args {
    int32_t fd;
    int32_t length;
};
struct access_args {
    const char *path;
    int32_t flags;
};
struct eaccess_args {
    const char *path;
    int32_t flags;
};
struct pathconf_args {
    const char *path;
    int32_t name;
};
struct chdir_args {
    const char *path;
};
struct fchdir_args {
    int32_t fd;
};
struct chroot_args {
    const char *path;
};
struct lseek_args {
    int32_t fd;
    uint32_t pad;
    uint32_t offset_hi;
    uint32_t offset_lo;
    int32_t whence;
};
struct olseek_args {
    int32_t fd;
    int32_t offset;
    int32_t whence;
};
struct fsync_args {
    int32_t fd;
};
struct getdirentries_args {
    int32_t fd;
    void *buf;
    uint32_t count;
    void *basep;
};
struct getdents_args {
    int32_t fd;
    void *buf;
    uint32_t count;
};
struct ogetdirentries_args {
    int32_t fd;
    void *buf;
    uint32_t count;
    void *basep;
};
struct revoke_args {
    const char *path;
};
struct quotactl_args {
    const char *path;
    int32_t cmd;
    uint32_t uid;
    void *arg;
};
struct statfs_args {
    const char *path;
    void *buf;
};
struct fstatfs_args {
    int32_t fd;
    void *buf;
};
struct getfsstat_args {
    void *buf;
    int32_t bufsize;
    int32_t flags;
};

int stat(thread *td, const stat_args *uap);
int lstat(thread *td, const lstat_args *uap);
int nstat(thread *td, const nstat_args *uap);
int nlstat(thread *td, const nlstat_args *uap);
int ostat(thread *td, const ostat_args *uap);
int olstat(thread *td, const olstat_args *uap);
int chmod(thread *td, const chmod_args *uap);
int lchmod(thread *td, const lchmod_args *uap);
int fchmod(thread *td, const fchmod_args *uap);
int chown(thread *td, const chown_args *uap);
int lchown(thread *td, const lchown_args *uap);
int fchown(thread *td, const fchown_args *uap);
// lchown at its second number.
int netbsd_lchown(thread *td, const lchown_args *uap);
int chflags(thread *td, const chflags_args *uap);
int lchflags(thread *td, const lchflags_args *uap);
int fchflags(thread *td, const fchflags_args *uap);
int utimes(thread *td, const utimes_args *uap);
int lutimes(thread *td, const lutimes_args *uap);
int futimes(thread *td, const futimes_args *uap);
int truncate(thread *td, const truncate_args *uap);
int otruncate(thread *td, const otruncate_args *uap);
int ftruncate(thread *td, const ftruncate_args *uap);
int oftruncate(thread *td, const oftruncate_args *uap);
int access(thread *td, const access_args *uap);
int eaccess(thread *td, const eaccess_args *uap);
int pathconf(thread *td, const pathconf_args *uap, int32_t *retval);
int chdir(thread *td, const chdir_args *uap);
int fchdir(thread *td, const fchdir_args *uap);
int chroot(thread *td, const chroot_args *uap);
int lseek(thread *td, const lseek_args *uap, int32_t *retval);
int olseek(thread *td, const olseek_args *uap, int32_t *retval);
int fsync(thread *td, const fsync_args *uap);
int getdirentries(thread *td, const getdirentries_args *uap, int32_t *retval);
int getdents(thread *td, const getdents_args *uap, int32_t *retval);
int ogetdirentries(thread *td, const ogetdirentries_args *uap, int32_t *retval);
int sync(thread *td, const void *uap, int32_t *retval);
int revoke(thread *td, const revoke_args *uap);
int quotactl(thread *td, const quotactl_args *uap);
int statfs(thread *td, const statfs_args *uap);
int fstatfs(thread *td, const fstatfs_args *uap);
int getfsstat(thread *td, const getfsstat_args *uap, int32_t *retval);

} // namespace torva
