/*
 * Program entry under Linux user mode (qemu-mips), for the test variant of the user programs:
 * Linux leaves the argument block at sp and passes nothing in a0, so hand sp to the C start-up
 * as the kernel's own entry hands a0.
 */
	.text
	.globl	_start
	.type	_start, @function
	.ent	_start
_start:
	.set	noreorder
	move	$a0, $sp
	lui	$gp, %hi(_gp)
	addiu	$gp, $gp, %lo(_gp)
	move	$fp, $zero
	li	$t0, -8
	and	$sp, $sp, $t0
	jal	__libc_start
	addiu	$sp, $sp, -16
	break	0
	.set	reorder
	.end	_start
	.size	_start, . - _start
