/* errno and the common failure path of the system-call stubs. */
#include <errno.h>

int __syscall_error(int error);

int errno;

/* A stub whose call failed jumps here with the error number; its caller sees -1. */
int __syscall_error(int error)
{
    errno = error;
    return -1;
}
