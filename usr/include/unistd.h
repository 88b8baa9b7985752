/* System calls of the descriptor and process families. */
#ifndef _UNISTD_H_
#define _UNISTD_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef _SSIZE_T_DECLARED
#define _SSIZE_T_DECLARED
typedef int ssize_t;
#endif

#define STDIN_FILENO 0
#define STDOUT_FILENO 1
#define STDERR_FILENO 2

/* Ends the calling process at once with the status (its low 8 bits reach the parent). */
__attribute__((noreturn)) void _exit(int status);

/* Writes up to nbyte bytes; returns the count written, or -1 with errno set. */
ssize_t write(int fd, const void *buf, size_t nbyte);

#ifdef __cplusplus
}
#endif

#endif
