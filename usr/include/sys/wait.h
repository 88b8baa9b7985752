/* Waiting for child processes. */
#ifndef _SYS_WAIT_H_
#define _SYS_WAIT_H_

#include <sys/resource.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Options. */
#define WNOHANG 1    /* do not block */
#define WUNTRACED 2  /* report stopped children */
#define WCONTINUED 4 /* report continued children */

/* The status: an exit value, a terminating signal or a stop signal. */
#define WIFEXITED(s) (((s) & 0x7f) == 0)
#define WEXITSTATUS(s) (((s) >> 8) & 0xff)
#define WIFSIGNALED(s) (((s) & 0x7f) != 0x7f && ((s) & 0x7f) != 0)
#define WTERMSIG(s) ((s) & 0x7f)
#define WIFSTOPPED(s) (((s) & 0xff) == 0x7f)
#define WSTOPSIG(s) (((s) >> 8) & 0xff)

/* A child that changed state: its id (0 with WNOHANG when none did yet), or -1 and errno.
 * pid -1: any child; 0: one of the caller's group; below -1: one of group -pid. */
int wait4(int pid, int *status, int options, struct rusage *rusage);

#ifdef __cplusplus
}
#endif

#endif
