// The system calls that open named files and that make, remove and rename names in directories,
// with the workers the kernel calls itself (paths in either address space).
#pragma once

#include <cstdint>

#include "sys/sys/uio.h"

namespace torva {

struct thread;

// Opens path (in space) for the user's open flags, creating a file of mode (cut by the
// creation mask) when asked: the new descriptor in retval[0].
int kern_open(thread *td, const char *path, uio_seg space, int flags, int mode, int32_t *retval);
// A second name newpath for the file path (both in space); directories are refused (EPERM).
int kern_link(thread *td, const char *path, const char *newpath, uio_seg space);
// Removes the name path; directories are refused (EPERM), mounted roots too (EBUSY).
int kern_unlink(thread *td, const char *path, uio_seg space);
// Moves the name from to to.
int kern_rename(thread *td, const char *from, const char *to, uio_seg space);
int kern_mkdir(thread *td, const char *path, uio_seg space, int mode);
int kern_rmdir(thread *td, const char *path, uio_seg space);
// Makes the symbolic link path holding text (both in space).
int kern_symlink(thread *td, const char *text, const char *path, uio_seg space);
// Reads the symbolic link path into buf (in bufspace), at most count bytes: their number in
// retval[0].
int kern_readlink(thread *td, const char *path, uio_seg space, char *buf, uio_seg bufspace,
                  int count, int32_t *retval);
// Makes a device node, a bad-block marker or a whiteout by the type bits of mode.
int kern_mknod(thread *td, const char *path, uio_seg space, int mode, int dev);
int kern_mkfifo(thread *td, const char *path, uio_seg space, int mode);

// security.qel.hardlink_check_uid and hardlink_check_gid.
extern int hardlink_check_uid;
extern int hardlink_check_gid;

// The system calls (every path a user address).
struct open_args {
    const char *path;
    int32_t flags;
    int32_t mode;
};
struct ocreat_args {
    const char *path;
    int32_t mode;
};
struct umask_args {
    int32_t newmask;
};
struct link_args {
    const char *path;
    const char *link; // the new name
};
struct unlink_args {
    const char *path;
};
struct mknod_args {
    const char *path;
    int32_t mode;
    int32_t dev;
};
struct symlink_args {
    const char *path; // the link text
    const char *link; // the new name
};
struct readlink_args {
    const char *path;
    char *buf;
    int32_t count;
};
struct rename_args {
    const char *from;
    const char *to;
};
struct mkfifo_args {
    const char *path;
    int32_t mode;
};
struct mkdir_args {
    const char *path;
    int32_t mode;
};
struct rmdir_args {
    const char *path;
};
struct undelete_args {
    const char *path;
};

int open(thread *td, const open_args *uap, int32_t *retval);
int ocreat(thread *td, const ocreat_args *uap, int32_t *retval);
int umask(thread *td, const umask_args *uap, int32_t *retval);
int link(thread *td, const link_args *uap);
int unlink(thread *td, const unlink_args *uap);
int mknod(thread *td, const mknod_args *uap);
int symlink(thread *td, const symlink_args *uap);
int readlink(thread *td, const readlink_args *uap, int32_t *retval);
int rename(thread *td, const rename_args *uap);
int mkfifo(thread *td, const mkfifo_args *uap);
int mkdir(thread *td, const mkdir_args *uap);
int rmdir(thread *td, const rmdir_args *uap);
int undelete(thread *td, const undelete_args *uap);

} // namespace torva
