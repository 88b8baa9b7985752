/* File status records (three layouts) and the calls that read and change file attributes. */
#ifndef _SYS_STAT_H_
#define _SYS_STAT_H_

#include <sys/types.h>
#include <time.h>

#define S_IFMT 0170000
#define S_IFIFO 0010000
#define S_IFCHR 0020000
#define S_IFDIR 0040000
#define S_IFBLK 0060000
#define S_IFREG 0100000
#define S_IFLNK 0120000
#define S_IFSOCK 0140000

/* The status record: 96 bytes. */
struct stat {
    uint32_t st_dev;
    uint32_t st_ino;
    uint16_t st_mode;
    uint16_t st_nlink;
    uid_t st_uid;
    gid_t st_gid;
    uint32_t st_rdev;
    struct timespec st_atim;
    struct timespec st_mtim;
    struct timespec st_ctim;
    int64_t st_size;
    int64_t st_blocks;
    uint32_t st_blksize;
    uint32_t st_flags;
    uint32_t st_gen;
    int32_t st_lspare;
    struct timespec st_birthtim;
    uint32_t st_qspare[2];
};

/* The newer record: 104 bytes, mode and link count as words. */
struct nstat {
    uint32_t st_dev;
    uint32_t st_ino;
    uint32_t st_mode;
    uint32_t st_nlink;
    uid_t st_uid;
    gid_t st_gid;
    uint32_t st_rdev;
    struct timespec st_atim;
    struct timespec st_mtim;
    struct timespec st_ctim;
    uint32_t st_pad;
    int64_t st_size;
    int64_t st_blocks;
    uint32_t st_blksize;
    uint32_t st_flags;
    uint32_t st_gen;
    struct timespec st_birthtim;
    uint32_t st_qspare[3];
};

/* The old record: 64 bytes, 16-bit ids and a 32-bit size (-2 when it does not fit). */
struct ostat {
    uint16_t st_dev;
    uint16_t st_pad0;
    uint32_t st_ino;
    uint16_t st_mode;
    uint16_t st_nlink;
    uint16_t st_uid;
    uint16_t st_gid;
    uint16_t st_rdev;
    uint16_t st_pad1;
    int32_t st_size;
    struct timespec st_atim;
    struct timespec st_mtim;
    struct timespec st_ctim;
    int32_t st_blksize;
    int32_t st_blocks;
    uint32_t st_flags;
    uint32_t st_gen;
};

int stat(const char *path, struct stat *sb);
int lstat(const char *path, struct stat *sb);
int nstat(const char *path, struct nstat *sb);
int nlstat(const char *path, struct nstat *sb);
int ostat(const char *path, struct ostat *sb);
int olstat(const char *path, struct ostat *sb);
int chmod(const char *path, int mode);
int lchmod(const char *path, int mode);
int fchmod(int fd, int mode);
int chflags(const char *path, unsigned long flags);
int lchflags(const char *path, unsigned long flags);
int fchflags(int fd, unsigned long flags);

#endif
