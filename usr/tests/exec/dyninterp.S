/*
 * A position-independent interpreter with no relocations: it writes the run-time address of its
 * entry point (8 hexadecimal digits and a new line) on descriptor 1 and exits 0.
 */
	.set	noreorder
	.text
	.globl	_start
	.ent	_start
_start:
	bal	1f
	nop
1:	addiu	$s0, $ra, -8		/* the run-time address of _start */
	addiu	$sp, $sp, -16
	move	$t0, $sp
	li	$t1, 8			/* digits left */
	li	$t2, 28			/* shift of the next digit */
2:	srlv	$t3, $s0, $t2
	andi	$t3, $t3, 0xf
	sltiu	$t4, $t3, 10
	bnez	$t4, 3f
	addiu	$t3, $t3, 48		/* '0' + digit (both ways) */
	addiu	$t3, $t3, 39		/* 'a' + digit - 10 */
3:	sb	$t3, 0($t0)
	addiu	$t0, $t0, 1
	addiu	$t1, $t1, -1
	bnez	$t1, 2b
	addiu	$t2, $t2, -4
	li	$t3, 10
	sb	$t3, 0($t0)
	li	$a0, 1
	move	$a1, $sp
	li	$a2, 9
	li	$v0, 4			/* write */
	syscall
	li	$a0, 0
	li	$v0, 1			/* exit */
	syscall
	.end	_start
