// Call-stack records: the return addresses that the kernel's debugging and checking code
// captures, printed with symbol names.
#pragma once

#include <cstdint>

#include "sys/sys/malloc.h"

namespace torva {

struct sbuf;
struct thread;

inline constexpr int STACK_MAX = 18;

struct stack {
    int32_t depth;              // entries held
    uint32_t pcs[STACK_MAX];    // kernel addresses, innermost first
};
static_assert(sizeof(stack) == 76);

MALLOC_DECLARE(M_STACK);

// A zeroed record (may sleep), and its release.
stack *stack_create();
void stack_destroy(stack *st);
// Clears the whole record.
void stack_zero(stack *st);
// Appends a return address: -1 (the record unchanged) when STACK_MAX are held, else 0.
int stack_put(stack *st, uint32_t pc);
void stack_copy(const stack *src, stack *dst);
// One line per entry, "#<index> <address> at <function>+<offset>", on the console or into sb.
void stack_print(const stack *st);
void stack_sbuf_print(sbuf *sb, const stack *st);

// Filled by the machine layer: the current thread's stack, or a thread's that is not running.
void stack_save(stack *st);
void stack_save_td(stack *st, thread *td);
// Fills the record from a program counter and stack pointer of MIPS code: each function's frame
// size and return-address slot from its instructions, up to the kernel's entry point.
void stack_capture(stack *st, uint32_t pc, uint32_t sp);

} // namespace torva
