// Fibers: every kernel thread runs on its own host stack, switched on a CPU by the kernel's
// context switch. A CPU runs one fiber at a time; a suspended fiber may be resumed on any CPU.
//
// Stacks have an inaccessible guard page below them; running into it stops the machine with the
// kernel's stack-overflow panic.
#pragma once

#include <cstddef>

namespace hw {

struct fiber;
using fiber_fn = void (*)(void *arg);

// A new suspended fiber that will run fn(arg) when first switched to. Returns null when the host
// has no memory for its stack. A fiber must not return from fn unless it was started by
// cpu_start; a kernel thread ends by switching away for good and being destroyed by another.
fiber *fiber_create(fiber_fn fn, void *arg, const char *name);
// Suspends the running fiber and resumes `to` on this CPU. Returns when another CPU or this one
// switches back to the caller.
void fiber_switch(fiber *to);
// The fiber running on this CPU.
fiber *fiber_self();
// Releases a fiber that is not running and will not be resumed.
void fiber_destroy(fiber *f);
const char *fiber_name(const fiber *f);
// The usable stack of every fiber in bytes.
size_t fiber_stack_size();

} // namespace hw
