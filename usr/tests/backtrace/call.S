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
