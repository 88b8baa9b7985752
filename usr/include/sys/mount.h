/* Mounting and unmounting file systems: the mount flags and the three calls. */
#ifndef _SYS_MOUNT_H_
#define _SYS_MOUNT_H_

#include <sys/types.h>

#define MNT_RDONLY 0x00000001
#define MNT_NOEXEC 0x00000004
#define MNT_NOSUID 0x00000008
#define MNT_ASYNC 0x00000040
#define MNT_ROOTFS 0x00004000
#define MNT_UPDATE 0x00010000
#define MNT_FORCE 0x00080000
#define MNT_SUIDDIR 0x00100000
#define MNT_BYFSID 0x08000000
#define MNT_NOATIME 0x10000000

#define MNT_WAIT 1
#define MNT_NOWAIT 2

#define MFSNAMELEN 16
#define MNAMELEN 88
#define STATFS_VERSION 0x20030518

typedef struct fsid {
    int32_t val[2];
} fsid_t;

/* The statistics of a mounted file system: 472 bytes. */
struct statfs {
    uint32_t f_version;
    uint32_t f_type;
    uint64_t f_flags;
    uint64_t f_bsize;
    uint64_t f_iosize;
    uint64_t f_blocks;
    uint64_t f_bfree;
    int64_t f_bavail;
    uint64_t f_files;
    int64_t f_ffree;
    uint64_t f_syncwrites;
    uint64_t f_asyncwrites;
    uint64_t f_syncreads;
    uint64_t f_asyncreads;
    uint64_t f_spare[10];
    uint32_t f_namemax;
    uid_t f_owner;
    fsid_t f_fsid;
    char f_charspare[80];
    char f_fstypename[MFSNAMELEN];
    char f_mntfromname[MNAMELEN];
    char f_mntonname[MNAMELEN];
};

int statfs(const char *path, struct statfs *buf);
int fstatfs(int fd, struct statfs *buf);
/* Fills up to bufsize bytes of records; returns the number of mounts (or of records filled). */
int getfsstat(struct statfs *buf, long bufsize, int flags);

#ifndef _STRUCT_IOVEC_DECLARED
#define _STRUCT_IOVEC_DECLARED
/* One buffer of a name and value list. */
struct iovec {
    void *iov_base;
    size_t iov_len;
};
#endif

/* Options as name and value pairs, name first (NUL-terminated). */
int nmount(struct iovec *iov, unsigned int count, int flags);
/* The older form: the file system reads its own data block. */
int mount(const char *type, const char *dir, int flags, void *data);
int unmount(const char *dir, int flags);

#endif
