/* System calls of the descriptor and process families, the host's identity, and giving up the
 * processor. */
#ifndef _UNISTD_H_
#define _UNISTD_H_

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STDIN_FILENO 0
#define STDOUT_FILENO 1
#define STDERR_FILENO 2

/* Ends the calling process at once with the status (its low 8 bits reach the parent). */
__attribute__((noreturn)) void _exit(int status);

/* Writes up to nbyte bytes; returns the count written, or -1 with errno set. */
ssize_t write(int fd, const void *buf, size_t nbyte);

/* The calling process's id. */
int getpid(void);

/* Process groups and sessions: the caller's group; the group or session of pid (0: the caller);
 * moving pid (0: the caller) into group pgid (0: its own id); a new session led by the caller. */
int getpgrp(void);
int getpgid(int pid);
int getsid(int pid);
int setpgid(int pid, int pgid);
int setsid(void);

/* Moves the end of the data segment (the break) to nsize, rounded up to a page: 0, or -1 with
 * errno set (ENOMEM over the data limit or out of room, EINVAL below the segment's start). */
int obreak(void *nsize);

#define F_OK 0
#define X_OK 1
#define W_OK 2
#define R_OK 4
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define _PC_LINK_MAX 1
#define _PC_NAME_MAX 4
#define _PC_PATH_MAX 5

int access(const char *path, int mode);
int eaccess(const char *path, int mode);
int chdir(const char *path);
int fchdir(int fd);
int chroot(const char *path);
long pathconf(const char *path, int name);
int64_t lseek(int fd, int64_t offset, int whence);
int fsync(int fd);
void sync(void);
int truncate(const char *path, int64_t length);
int ftruncate(int fd, int64_t length);
int chown(const char *path, uid_t owner, gid_t group);
int lchown(const char *path, uid_t owner, gid_t group);
int fchown(int fd, uid_t owner, gid_t group);
int revoke(const char *path);

/* Lets another runnable thread run first. */
int yield(void);

/* The host name (kern.hostname) into name, at most len bytes; setting needs the super-user. */
int ogethostname(char *name, unsigned int len);
int osethostname(const char *name, unsigned int len);
/* The host id (kern.hostid) as the call's value; setting needs the super-user. */
long ogethostid(void);
int osethostid(long hostid);
/* The domain name (kern.domainname), as the host name. */
int getdomainname(char *name, int len);
int setdomainname(const char *name, int len);

/* Identities. The get calls cannot fail; an id of -1 ((uid_t)-1) to a set call leaves that id
 * as it is. */
uid_t getuid(void);
uid_t geteuid(void);
gid_t getgid(void);
gid_t getegid(void);
int getppid(void);
int setuid(uid_t uid);
int seteuid(uid_t euid);
int setgid(gid_t gid);
int setegid(gid_t egid);
int setreuid(uid_t ruid, uid_t euid);
int setregid(gid_t rgid, gid_t egid);
int setresuid(uid_t ruid, uid_t euid, uid_t suid);
int setresgid(gid_t rgid, gid_t egid, gid_t sgid);
int getresuid(uid_t *ruid, uid_t *euid, uid_t *suid);
int getresgid(gid_t *rgid, gid_t *egid, gid_t *sgid);
/* Supplementary groups (entry 0 is the effective gid): at most 16. */
int getgroups(int gidsetsize, gid_t *gidset);
int setgroups(int ngroups, const gid_t *gidset);
/* 1 when the process's credentials changed since it last executed a program. */
int issetugid(void);
/* Not supported: always -1 with ENOSYS. */
int __setugid(void);
/* The session's login name: the system call itself, namelen bytes of the name (at most 65)
 * copied to name; and setting it (the super-user only, at most 64 characters). */
int _getlogin(char *name, unsigned int namelen);
int setlogin(const char *name);

/* New processes. fork: a copy of the caller; vfork: a child that borrows the caller's memory
 * while the caller waits for it to execute a program or exit; rfork: what the flags below say
 * (without RFPROC it changes what the caller shares). The parent gets the child's id, the child
 * 0. */
#define RFFDG 0x4
#define RFPROC 0x10
#define RFMEM 0x20
#define RFNOWAIT 0x40
#define RFCFDG 0x1000
#define RFTHREAD 0x2000
#define RFSIGSHARE 0x4000
#define RFLINUXTHPN 0x10000
int fork(void);
int vfork(void);
int rfork(int flags);

#ifdef __cplusplus
}
#endif

#endif
