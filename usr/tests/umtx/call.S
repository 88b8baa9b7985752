/* The umtx program's atomic compare-and-swap and stack-pointer read. */
	.set	noreorder
	.text

/* unsigned cas(volatile unsigned *word, unsigned old, unsigned new): replaces the word when it
 * holds old, by load-linked/store-conditional; returns the value found. */
	.globl	cas
	.type	cas, @function
	.ent	cas
cas:
1:	ll	$v0, 0($a0)
	bne	$v0, $a1, 2f
	move	$t0, $a2
	sc	$t0, 0($a0)
	beqz	$t0, 1b
	nop
2:	jr	$ra
	nop
	.end	cas
	.size	cas, . - cas

/* unsigned stack_pointer(void): the caller's stack pointer. */
	.globl	stack_pointer
	.type	stack_pointer, @function
	.ent	stack_pointer
stack_pointer:
	jr	$ra
	move	$v0, $sp
	.end	stack_pointer
	.size	stack_pointer, . - stack_pointer
