// The descriptor system calls: closing, duplicating, fcntl, flock, fstat, fpathconf and the size
// of the descriptor table; and the descriptor devices "fd/0" to "fd/2".
#pragma once

#include <cstdint>

namespace torva {

struct cdev;
struct filedesc;
struct stat;
struct ostat;
struct nstat;
struct thread;

// fcntl commands.
inline constexpr int F_DUPFD = 0;
inline constexpr int F_GETFD = 1;
inline constexpr int F_SETFD = 2;
inline constexpr int F_GETFL = 3;
inline constexpr int F_SETFL = 4;
inline constexpr int F_GETOWN = 5;
inline constexpr int F_SETOWN = 6;
inline constexpr int F_SETLKW = 9; // F_GETLK and F_SETLK: sys/sys/fcntl.h
inline constexpr int FD_CLOEXEC = 1;
// The file flags F_SETFL may change: non-blocking, append, asynchronous, synchronous, 0x100 and
// direct.
inline constexpr uint32_t FCNTLFLAGS = 0x101cc;

// flock operations.
inline constexpr int LOCK_SH = 0x1;
inline constexpr int LOCK_EX = 0x2;
inline constexpr int LOCK_NB = 0x4;
inline constexpr int LOCK_UN = 0x8;

// Generic ioctls of SIGIO ownership (FIONBIO, FIOASYNC: sys/sys/file.h).
inline constexpr unsigned long FIOSETOWN = 0x8004667c;
inline constexpr unsigned long FIOGETOWN = 0x4004667b;

// The fpathconf name answered here (the others: sys/sys/vnode.h).
inline constexpr int _PC_ASYNC_IO = 53;

// The user form of a lock record: 24 bytes, big-endian.
inline constexpr uint32_t FLOCK_EDGE_SIZE = 24;

struct close_args {
    int32_t fd;
};
struct dup_args {
    uint32_t fd;
};
struct dup2_args {
    uint32_t from;
    uint32_t to;
};
struct fcntl_args {
    int32_t fd;
    int32_t cmd;
    uint32_t arg; // a value, or the user address of a lock record
};
struct flock_args {
    int32_t fd;
    int32_t how;
};
struct fstat_args {
    int32_t fd;
    stat *sb; // user address
};
// The old (64-byte) and new (104-byte) forms of fstat.
struct ofstat_args {
    int32_t fd;
    ostat *sb; // user address
};
struct nfstat_args {
    int32_t fd;
    nstat *sb; // user address
};
struct fpathconf_args {
    int32_t fd;
    int32_t name;
};

int close(thread *td, const close_args *uap, int32_t *retval);
int dup(thread *td, const dup_args *uap, int32_t *retval);
int dup2(thread *td, const dup2_args *uap, int32_t *retval);
int fcntl(thread *td, const fcntl_args *uap, int32_t *retval);
// The user's flock (the name is the lock record's).
int sys_flock(thread *td, const flock_args *uap, int32_t *retval);
int fstat(thread *td, const fstat_args *uap, int32_t *retval);
int ofstat(thread *td, const ofstat_args *uap, int32_t *retval);
int nfstat(thread *td, const nfstat_args *uap, int32_t *retval);
int fpathconf(thread *td, const fpathconf_args *uap, int32_t *retval);
int getdtablesize(thread *td, const void *uap, int32_t *retval);

int kern_close(thread *td, int fd);
// type 0: the lowest free descriptor at or above new; type 1: exactly new.
inline constexpr int DUP_VARIABLE = 0;
inline constexpr int DUP_FIXED = 1;
int do_dup(thread *td, int type, int old, int new_fd, int32_t *retval);
// arg is the value, or for the lock commands the kernel address of a flock record. The result
// goes to *retval.
int kern_fcntl(thread *td, int fd, int cmd, intptr_t arg, int32_t *retval);
int kern_fstat(thread *td, int fd, stat *sb);

// The descriptor devices: their open records the unit in td_dupfd and answers ENODEV; the open
// path then calls dupfdopen, which duplicates (ENODEV) or moves (ENXIO) descriptor dfd into indx.
int fdopen(cdev *dev, int mode, int type, thread *td);
int dupfdopen(thread *td, filedesc *fdp, int indx, int dfd, int mode, int error);

} // namespace torva
