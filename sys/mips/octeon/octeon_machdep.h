// What the machine start-up asks of the Octeon support: the processor class, the cache
// geometry, the boot UART, and the big-TLB areas of data-plane processes.
#pragma once

#include <cstdint>

namespace torva {

struct pmap;
struct proc;
struct thread;

// The Octeon processor class (classes 2 and 3: extended TLB size in Config4 and the relocated
// DRAM layout); set by the board start-up.
extern int cpu_class;

// Reads the cache geometry into the cache globals and returns the Config1 value.
uint32_t Mips_ConfigCache();

// Writes a string to an Octeon UART directly (UART 0 is the boot UART), adding a carriage
// return after each line feed; usable before the console exists.
void octeon_uart_write_string(int uart, const char *s);

// Reserves physical memory and TLB entries for the big-TLB areas of data-plane processes.
void btlb_init();
// The current process's big-TLB area: physical address, virtual address and size, or 0.
uint64_t btlb_get_mem_paddr();
uint32_t btlb_get_mem_vaddr();
uint32_t btlb_get_mem_size();
// Installs the wired TLB entries of the current process's area; panics without one.
void btlb_install_wired_mem(pmap *pm, uint32_t va);
// Registers the current process for an area of size megabytes (0: the default size): 0 or an
// error that fails the exec.
int btlb_proc_register(uint32_t size);
// Until big-TLB areas exist: what registration answers (0, or a refusal a test sets) and the size
// in megabytes it was last asked for.
extern int btlb_proc_register_answer;
extern uint32_t btlb_proc_register_last_mb;
// Releases the process's registration; returns the size that was registered.
uint32_t btlb_proc_unregister(proc *p);
// Binds the thread to the first processor of the big-TLB processor set.
void btlb_process_bind_cpu(thread *td);

// The area the calls above report for the current process (none until the big-TLB pool exists;
// tests set one).
struct btlb_area {
    uint64_t paddr;
    uint32_t vaddr;
    uint32_t size;
};
extern btlb_area btlb_current_area;

} // namespace torva
