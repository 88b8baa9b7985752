/* The test programs' system-call stub and thread-register read, declared in sys.h. */
	.set	noreorder
	.text

/* int sys(int number, int a, int b, int c, int d, int e): a system call with up to five
 * arguments; its v0, or minus the error number when it failed (errno is shared between
 * threads, so the programs' threads do not use it). */
	.globl	sys
	.type	sys, @function
	.ent	sys
sys:
	move	$v0, $a0
	move	$a0, $a1
	move	$a1, $a2
	move	$a2, $a3
	lw	$a3, 16($sp)
	lw	$t0, 20($sp)
	sw	$t0, 16($sp)
	syscall
	bnez	$a3, 1f
	nop
	jr	$ra
	nop
1:	jr	$ra
	subu	$v0, $zero, $v0
	.end	sys
	.size	sys, . - sys

/* unsigned tls(void): the thread's TLS word (hardware register 29). */
	.globl	tls
	.type	tls, @function
	.ent	tls
tls:
	.set	push
	.set	mips32r2
	rdhwr	$v0, $29
	.set	pop
	jr	$ra
	nop
	.end	tls
	.size	tls, . - tls
