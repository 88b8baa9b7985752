/*
 * Program entry. The kernel starts a new image with a0 holding the address of its argument
 * block (the argument count, the argument pointers and a null word, the environment pointers
 * and a null word, then the auxiliary vector) and sp at or just below it, 8-byte aligned.
 */
	.text
	.globl	_start
	.type	_start, @function
	.ent	_start
_start:
	.set	noreorder
	lui	$gp, %hi(_gp)		/* small data is reached through gp */
	addiu	$gp, $gp, %lo(_gp)
	move	$fp, $zero		/* the outermost frame */
	li	$t0, -8
	and	$sp, $sp, $t0
	jal	__libc_start		/* a0: the argument block */
	addiu	$sp, $sp, -16		/* delay slot: the callee's argument save area */
	break	0			/* __libc_start does not return */
	.set	reorder
	.end	_start
	.size	_start, . - _start
