// Multiprocessor start and inter-processor interrupts: the start of the secondary cores, the
// processor-set topology handed to the scheduler, and the mailbox interrupts between cores.
#pragma once

#include <cstdint>

#include "sys/mips/mips/pcb.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/smp.h"

namespace torva {

struct trapframe;

// The CPU that runs start-up, the cores the board reports present, and the CPUs to halt (none).
extern int boot_cpu_id;
extern uint32_t active_cpumask;
extern uint32_t hlt_cpus_mask;
// Set by the boot core to release the secondary cores.
extern int aps_ready;
// Serialises the secondary cores' launch bookkeeping.
extern mtx ap_boot_mtx;

// The register context each CPU saved when it last stopped (its interrupted frame).
extern pcb stoppcbs[MAXCPU];

// The IPI line's interrupt: takes this CPU's pending kinds and runs them, lowest first; returns
// the Cause bit it handled (0x800).
uint32_t smp_handle_ipi(trapframe *frame);

// Entered by each secondary CPU from the entry code; never returns.
[[noreturn]] void smp_init_secondary(int cpuid);

// The topology handed to the scheduler: a top-level group per processor set of the board
// (mp_pset), each with a child group per CPU.
extern cpu_group mp_groups[MAXCPU];
extern cpu_top mp_top;
void mp_topology();

// Start-up, late: releases the secondary cores and, with more than one CPU, waits until all of
// them have launched; then opens the IPI line and interrupts on this core.
void release_aps();

} // namespace torva
