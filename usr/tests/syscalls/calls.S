/*
 * System calls made by hand, with every register the convention uses set from a record and
 * every result register stored back:
 *
 *   struct call {
 *       unsigned v0, v1, a0, a1, a2, a3;    in:  registers at the syscall instruction     0..20
 *       unsigned stack[4];                  in:  the words at sp + 16 .. sp + 28          24..36
 *       unsigned sp;                        in:  sp during the call (0: the routine's)    40
 *       unsigned out_v0, out_v1, out_a3;    out: the result registers                     44..52
 *       unsigned path;                      out: where execution went on (delay slots)    56
 *   };
 */
	.set	noreorder

/* Loads the call's registers and stack words; s0 holds the record, s1 the routine's sp. */
	.macro	LOAD_CALL
	addiu	$sp, $sp, -48
	sw	$ra, 36($sp)
	sw	$s0, 40($sp)
	sw	$s1, 44($sp)
	move	$s0, $a0
	lw	$t0, 24($s0)
	sw	$t0, 16($sp)
	lw	$t0, 28($s0)
	sw	$t0, 20($sp)
	lw	$t0, 32($s0)
	sw	$t0, 24($sp)
	lw	$t0, 36($s0)
	sw	$t0, 28($sp)
	move	$s1, $sp
	lw	$t0, 40($s0)
	beqz	$t0, 1f
	nop
	move	$sp, $t0
1:	lw	$v0, 0($s0)
	lw	$v1, 4($s0)
	lw	$a0, 8($s0)
	lw	$a1, 12($s0)
	lw	$a2, 16($s0)
	lw	$a3, 20($s0)
	.endm

	.macro	STORE_RESULTS
	move	$sp, $s1
	sw	$v0, 44($s0)
	sw	$v1, 48($s0)
	sw	$a3, 52($s0)
	lw	$ra, 36($sp)
	lw	$s0, 40($sp)
	lw	$s1, 44($sp)
	jr	$ra
	addiu	$sp, $sp, 48
	.endm

/* void call_plain(struct call *c): the syscall instruction on its own. */
	.text
	.globl	call_plain
	.type	call_plain, @function
	.ent	call_plain
call_plain:
	LOAD_CALL
	syscall
	STORE_RESULTS
	.end	call_plain
	.size	call_plain, . - call_plain

/*
 * void call_in_delay_slot(struct call *c): the syscall instruction in the delay slot of a taken
 * branch. path = 1 when execution went on at the branch target, 2 when it went on after the
 * delay slot.
 */
	.globl	call_in_delay_slot
	.type	call_in_delay_slot, @function
	.ent	call_in_delay_slot
call_in_delay_slot:
	LOAD_CALL
	beq	$zero, $zero, 2f
	syscall
	li	$t0, 2
	b	3f
	nop
2:	li	$t0, 1
3:	sw	$t0, 56($s0)
	STORE_RESULTS
	.end	call_in_delay_slot
	.size	call_in_delay_slot, . - call_in_delay_slot
