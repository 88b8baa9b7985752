/* The error number of the last failed system call, and the numbers the calls give. */
#ifndef _ERRNO_H_
#define _ERRNO_H_

#ifdef __cplusplus
extern "C" {
#endif

extern int errno;

#define EPERM 1          /* Operation not permitted */
#define ENOENT 2         /* No such file or directory */
#define ESRCH 3          /* No such process */
#define EINTR 4          /* Interrupted system call */
#define EIO 5            /* Input/output error */
#define E2BIG 7          /* Argument list too long */
#define EBADF 9          /* Bad file descriptor */
#define ECHILD 10        /* No child processes */
#define ENOMEM 12        /* Cannot allocate memory */
#define EACCES 13        /* Permission denied */
#define EFAULT 14        /* Bad address */
#define EBUSY 16         /* Device busy */
#define EEXIST 17        /* File exists */
#define ENOTDIR 20       /* Not a directory */
#define EISDIR 21        /* Is a directory */
#define EINVAL 22        /* Invalid argument */
#define ERANGE 34        /* Result too large */
#define EAGAIN 35        /* Resource temporarily unavailable */
#define EOPNOTSUPP 45    /* Operation not supported */
#define ENAMETOOLONG 63  /* File name too long */
#define ENOSYS 78        /* Function not implemented */

#ifdef __cplusplus
}
#endif

#endif
