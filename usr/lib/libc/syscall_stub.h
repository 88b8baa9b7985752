/*
 * System-call stubs, for assembler sources. The call convention: the number in v0, the arguments
 * in a0-a3 and then on the stack from sp + 16 (where the caller put them), the `syscall`
 * instruction, the result in v0 (and v1), a3 clear on success; on failure a3 is set and v0 holds
 * the error number, which the stub hands to __syscall_error so that the caller gets -1 and errno.
 */
#ifndef _SYSCALL_STUB_H_
#define _SYSCALL_STUB_H_

	.macro	SYSCALL_STUB name, number
	.text
	.globl	\name
	.type	\name, @function
	.ent	\name
\name:
	li	$v0, \number
	syscall
	bnez	$a3, 1f
	jr	$ra
1:	move	$a0, $v0
	j	__syscall_error
	.end	\name
	.size	\name, . - \name
	.endm

/* A call that does not come back: should it fail all the same, the program stops at a break. */
	.macro	SYSCALL_STUB_NORETURN name, number
	.text
	.globl	\name
	.type	\name, @function
	.ent	\name
\name:
	li	$v0, \number
	syscall
	break	0
	.end	\name
	.size	\name, . - \name
	.endm

#endif
