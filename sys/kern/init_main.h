#pragma once

namespace torva {

struct sysinit;

// Orders the start-up records by phase and order and runs each once; never returns.
[[noreturn]] void mi_startup();

// Queues the records of [first, last) for merging into the running start-up sequence; they are
// taken over when the running record returns.
void sysinit_add(sysinit **first, sysinit **last);

// Prints its argument, a NUL-terminated text, with "%s".
void print_caddr_t(const void *data);

} // namespace torva
