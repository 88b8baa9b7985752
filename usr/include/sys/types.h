/* The system's integer types as the system calls' records use them. */
#ifndef _SYS_TYPES_H_
#define _SYS_TYPES_H_

#include <stddef.h>
#include <stdint.h>

typedef int32_t time_t;
typedef int32_t suseconds_t;
typedef int32_t clockid_t;
typedef uint32_t u_int;
typedef int64_t quad_t;
typedef uint32_t uid_t;
typedef uint32_t gid_t;

#ifndef _SSIZE_T_DECLARED
#define _SSIZE_T_DECLARED
typedef int ssize_t;
#endif

#endif
