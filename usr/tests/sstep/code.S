/* The instruction sequences the single-step cases plant breaks in. */
	.set	noreorder
	.set	nomacro
	.text

/* A load-linked whose store-conditional lies 3 instructions on. */
	.globl	ll_sc
ll_sc:
	ll	$t0, 0($a0)
	addiu	$t0, $t0, 1
	nop
	sc	$t0, 0($a0)
	jr	$ra
	nop

/* A load-linked with no store-conditional within 100 instructions. */
	.globl	ll_alone
ll_alone:
	ll	$t0, 0($a0)
	.rept	110
	nop
	.endr
	sc	$t0, 0($a0)
	jr	$ra
	nop

/* A branch always taken, to +16. */
	.globl	taken
taken:
	beq	$zero, $zero, 1f
	nop
	nop
	nop
1:	jr	$ra
	nop

/* A branch never taken. */
	.globl	not_taken
not_taken:
	bne	$zero, $zero, 1f
	nop
	jr	$ra
	nop
1:	jr	$ra
	nop

/* The victims another thread runs while a break is planted at +4 of each. */
	.globl	victim_branch
victim_branch:			/* 6: the branch at +4 is taken with its delay slot */
	addiu	$v0, $zero, 5
	beq	$zero, $zero, 1f
	addiu	$v0, $v0, 1
	addiu	$v0, $v0, 100
1:	jr	$ra
	nop

	.globl	victim_plain
victim_plain:			/* 7 */
	addiu	$v0, $zero, 5
	addiu	$v0, $v0, 2
	jr	$ra
	nop

	.globl	victim_likely
victim_likely:			/* 5: a likely branch not taken skips its delay slot */
	addiu	$v0, $zero, 5
	bnel	$zero, $zero, 1f
	addiu	$v0, $v0, 1
	jr	$ra
	nop
1:	jr	$ra
	addiu	$v0, $v0, 100

	.globl	victim_call
victim_call:			/* 42: jal at +8 links past its delay slot */
	addiu	$sp, $sp, -24
	sw	$ra, 20($sp)
	jal	add_two
	addiu	$v0, $zero, 40
	lw	$ra, 20($sp)
	jr	$ra
	addiu	$sp, $sp, 24
add_two:
	jr	$ra
	addiu	$v0, $v0, 2
