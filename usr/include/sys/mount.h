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
