/* Kernel-style MIPS functions for the stack walker: a call chain a -> b -> c with frames of
 * known sizes, a leaf that keeps its return address in the register, and a recursive function.
 * The tests build the stacks these frames describe. */
	.set	noreorder
	.set	nomacro
	.text

/* What precedes the first function: the return of another one. */
	.globl	trace_before
trace_before:
	jr	$ra
	nop

/* 32-byte frame: return address and both arguments saved. */
	.globl	frame_a
	.type	frame_a, @function
frame_a:
	addiu	$sp, $sp, -32
	sw	$ra, 28($sp)
	sw	$a0, 32($sp)
	sw	$a1, 36($sp)
	jal	frame_b
	nop
	.globl	frame_a_ret
frame_a_ret:
	lw	$ra, 28($sp)
	jr	$ra
	addiu	$sp, $sp, 32
	.size	frame_a, . - frame_a

/* 24-byte frame, an alignment gap of zero words before it. */
	.align	4
	.globl	frame_b
	.type	frame_b, @function
frame_b:
	addiu	$sp, $sp, -24
	sw	$ra, 20($sp)
	sw	$a0, 24($sp)
	jal	frame_c
	nop
	.globl	frame_b_ret
frame_b_ret:
	lw	$ra, 20($sp)
	jr	$ra
	addiu	$sp, $sp, 24
	.size	frame_b, . - frame_b

/* 40-byte frame; the store of a1 comes after a branch's delay slot and is never seen. */
	.globl	frame_c
	.type	frame_c, @function
frame_c:
	addiu	$sp, $sp, -40
	sw	$ra, 36($sp)
	beq	$a0, $zero, 1f
	sw	$a0, 40($sp)
	sw	$a1, 44($sp)
1:	jal	leaf
	nop
	.globl	frame_c_ret
frame_c_ret:
	lw	$ra, 36($sp)
	jr	$ra
	addiu	$sp, $sp, 40
	.size	frame_c, . - frame_c

/* No frame: the return address stays in the register. */
	.globl	leaf
	.type	leaf, @function
leaf:
	jr	$ra
	nop
	.size	leaf, . - leaf

/* Calls itself for ever deeper. */
	.globl	rec
	.type	rec, @function
rec:
	addiu	$sp, $sp, -8
	sw	$ra, 4($sp)
	jal	rec
	nop
	.globl	rec_ret
rec_ret:
	lw	$ra, 4($sp)
	jr	$ra
	addiu	$sp, $sp, 8
	.size	rec, . - rec
