/*
 * The test programs' direct system calls, for calls the C library does not wrap and for threads,
 * which share errno and so do not use it.
 */
#ifndef _TESTS_SYS_H_
#define _TESTS_SYS_H_

/* A system call with up to five arguments (unused ones 0): its v0, or minus the error number when
 * it failed. */
int sys(int number, int a, int b, int c, int d, int e);

/* The thread's TLS word (hardware register 29). */
unsigned tls(void);

#endif
