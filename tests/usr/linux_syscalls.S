/*
 * The same system calls by Linux's MIPS o32 numbers (4000 plus the classic number), so that the
 * test variant of a user program runs under qemu-mips. The call convention is the same, and so
 * are the records of these calls (32-bit seconds) and the error numbers the tests compare
 * (EFAULT 14, EINVAL 22). yield is Linux's sched_yield; wait4 is
 * called without a usage record (Linux's differs). The calls that set the clock are here
 * for linking only: the programs' parts that step the clock run on this system alone.
 */
#include "syscall_stub.h"

	SYSCALL_STUB_NORETURN	_exit, 4001
	SYSCALL_STUB		write, 4004
	SYSCALL_STUB		gettimeofday, 4078
	SYSCALL_STUB		settimeofday, 4079
	SYSCALL_STUB		setitimer, 4104
	SYSCALL_STUB		getitimer, 4105
	SYSCALL_STUB		yield, 4162
	SYSCALL_STUB		nanosleep, 4166
	SYSCALL_STUB		clock_settime, 4262
	SYSCALL_STUB		clock_gettime, 4263
	SYSCALL_STUB		clock_getres, 4264
	SYSCALL_STUB		fork, 4002
	SYSCALL_STUB		wait4, 4114
	SYSCALL_STUB		execve, 4011
