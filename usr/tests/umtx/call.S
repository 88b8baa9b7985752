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

/* int rfork_on_stack(int flags, void *stack_top, void (*fn)(void *), void *arg): rfork; a child
 * that shares the caller's memory must not run on the caller's stack, so it switches to
 * stack_top, calls fn(arg) and exits with 0 should fn return. The parent gets the child's id, or
 * minus the error number. */
	.globl	rfork_on_stack
	.type	rfork_on_stack, @function
	.ent	rfork_on_stack
rfork_on_stack:
	move	$t0, $a1
	move	$t1, $a2
	move	$t2, $a3
	li	$v0, 251
	syscall
	bnez	$a3, 1f
	nop
	beqz	$v1, 2f
	nop
	/* The child. */
	addiu	$sp, $t0, -16
	move	$t9, $t1
	jalr	$t9
	move	$a0, $t2
	li	$a0, 0
	li	$v0, 1
	syscall
	break	0
1:	subu	$v0, $zero, $v0
2:	jr	$ra
	nop
	.end	rfork_on_stack
	.size	rfork_on_stack, . - rfork_on_stack
