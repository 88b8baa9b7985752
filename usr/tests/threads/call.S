/* The threads program's reads of its global pointer and stack pointer. */
	.set	noreorder
	.text

/* unsigned global_pointer(void): the caller's $gp. */
	.globl	global_pointer
	.type	global_pointer, @function
	.ent	global_pointer
global_pointer:
	jr	$ra
	move	$v0, $gp
	.end	global_pointer
	.size	global_pointer, . - global_pointer

/* unsigned stack_pointer(void): the caller's stack pointer. */
	.globl	stack_pointer
	.type	stack_pointer, @function
	.ent	stack_pointer
stack_pointer:
	jr	$ra
	move	$v0, $sp
	.end	stack_pointer
	.size	stack_pointer, . - stack_pointer
