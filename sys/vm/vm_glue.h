// Access checks and wiring of user memory for the kernel's own copies.
#pragma once

#include <cstddef>

#include "sys/mips/mips/pmap.h" // VM_PROT_*

namespace torva {

// Whether the running process may access [addr, addr + len) as rw (VM_PROT_READ or
// VM_PROT_WRITE) asks.
bool useracc(const void *addr, size_t len, int rw);
// Wires [addr, addr + len) of the running process for writing: 0 or an error. Wired words can be
// read and written with sched_lock held (fuword_wired, suword_wired in
// sys/mips/mips/support.h). vsunlock releases the wiring.
int vslock(void *addr, size_t len);
void vsunlock(void *addr, size_t len);

// The swapper: process 0's loop from the end of start-up on; never returns. There is no
// swapping, so it sleeps for ever.
[[noreturn]] void scheduler(void *dummy);

} // namespace torva
