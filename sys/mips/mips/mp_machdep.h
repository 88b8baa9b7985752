// Inter-processor interrupts.
#pragma once

#include <cstdint>

namespace torva {

struct trapframe;

// The IPI line's interrupt; returns the Cause bit it handled (0x800).
uint32_t smp_handle_ipi(trapframe *frame);

// Entered by each secondary CPU from the entry code; never returns.
[[noreturn]] void smp_init_secondary(int cpuid);

} // namespace torva
