/* This system's system calls, by the numbers of its system-call table. */
#include "syscall_stub.h"

	SYSCALL_STUB_NORETURN	_exit, 1
	SYSCALL_STUB		write, 4
	SYSCALL_STUB		gettimeofday, 116
