/*
 * The same system calls by Linux's MIPS o32 numbers (4000 plus the classic number), so that the
 * test variant of a user program runs under qemu-mips. The call convention is the same.
 */
#include "syscall_stub.h"

	SYSCALL_STUB_NORETURN	_exit, 4001
	SYSCALL_STUB		write, 4004
	SYSCALL_STUB		gettimeofday, 4078
