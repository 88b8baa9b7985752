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

#ifdef __cplusplus
}
#endif

#endif
