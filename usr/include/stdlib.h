/* Process termination. */
#ifndef _STDLIB_H_
#define _STDLIB_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1

/* Ends the process with the status. Nothing is buffered in this library, so nothing is flushed. */
__attribute__((noreturn)) void exit(int status);

#ifdef __cplusplus
}
#endif

#endif
