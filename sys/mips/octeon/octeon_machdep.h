// What the machine start-up asks of the Octeon support: the processor class, the cache
// geometry, the boot UART, and the big-TLB areas of data-plane processes.
#pragma once

#include <cstdint>

namespace torva {

struct proc;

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

} // namespace torva
