/* The smp program's atomic increment. */
	.set	noreorder
	.text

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
