/* int sys(int number, int a, int b): a system call with two arguments; its v0, or minus the
 * error number when it failed. */
	.set	noreorder
	.text
	.globl	sys
	.type	sys, @function
	.ent	sys
sys:
	move	$v0, $a0
	move	$a0, $a1
	move	$a1, $a2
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

/* void add_one(volatile unsigned *word): one atomic increment by load-linked/store-conditional. */
	.globl	add_one
	.type	add_one, @function
	.ent	add_one
add_one:
1:	ll	$t0, 0($a0)
	addiu	$t0, $t0, 1
	sc	$t0, 0($a0)
	beqz	$t0, 1b
	nop
	jr	$ra
	nop
	.end	add_one
	.size	add_one, . - add_one
