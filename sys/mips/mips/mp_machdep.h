// Multiprocessor start and inter-processor interrupts: the start of the secondary cores, the
// processor-set topology handed to the scheduler, and the mailbox interrupts between cores.
#pragma once

#include <cstdint>

#include "sys/mips/mips/pcb.h"
#include "sys/sys/pcpu.h"

namespace torva {

struct trapframe;

// The register context each CPU saved when it last stopped (its interrupted frame).
extern pcb stoppcbs[MAXCPU];

// The IPI line's interrupt: takes this CPU's pending kinds and runs them, lowest first; returns
// the Cause bit it handled (0x800).
uint32_t smp_handle_ipi(trapframe *frame);

} // namespace torva
