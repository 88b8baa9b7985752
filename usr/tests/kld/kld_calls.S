/* The kld calls and modfind, by the numbers of the system-call table. */
#include "../../lib/libc/syscall_stub.h"

	SYSCALL_STUB	modfind, 303
	SYSCALL_STUB	kldload, 304
	SYSCALL_STUB	kldunload, 305
	SYSCALL_STUB	kldfind, 306
	SYSCALL_STUB	kldnext, 307
	SYSCALL_STUB	kldstat, 308
	SYSCALL_STUB	kldfirstmod, 309
	SYSCALL_STUB	kldsym, 337
