// The physical memory map: how much memory the board has, the region lists the virtual-memory
// system and dumps start from, the Octeon DRAM layout, and the memory taken away before the
// virtual-memory system sees it (message buffer, page-table page pool, object cache, big-TLB
// area, module map, global wired memory).
#pragma once

#include <cstdint>

namespace torva {

// Region lists: 18 pairs {start, end} (end exclusive) of 64-bit physical addresses; the list
// ends at the first pair whose end is 0. A split never takes the 18th pair, so a list holds at
// most 17 regions and its terminator.
inline constexpr int PHYS_AVAIL_ENTRIES = 36;
inline constexpr int PHYS_AVAIL_MAX_REGIONS = 17;
extern uint64_t phys_avail[PHYS_AVAIL_ENTRIES];     // memory the virtual-memory system may use
extern uint64_t dump_avail[PHYS_AVAIL_ENTRIES];     // memory a dump writes
extern uint64_t boot_mem_avail[PHYS_AVAIL_ENTRIES]; // the layout as it was at start-up

// Memory size in bytes; the end of DRAM; pages of memory.
extern uint64_t memsize;
extern uint64_t sdram_addr_end;
extern uint32_t physmem;
extern uint32_t Maxmem;

// The Octeon DRAM layout: the first 256 MB of DRAM at 0, the second 256 MB at
// octeon_dram_second_256_start, DRAM beyond 512 MB from octeon_dram_above_512_start.
extern uint64_t octeon_dram_first_256_end;
extern uint64_t octeon_dram_second_256_start;
extern uint64_t octeon_dram_second_256_end;
extern uint64_t octeon_dram_above_512_start;
extern uint64_t octeon_dram_above_512_end;
extern uint64_t octeon_dram_second_256_shift;

// Kernel placement: the physical address the kernel starts at, the end of the low memory the
// board reserves for the forwarding engine's IPC (set by the board start-up), and the kernel's
// (direct-mapped) virtual end once the loader's files are counted in.
extern uint32_t kern_start;
extern uint32_t freemem_start;
extern uint32_t kern_end;

// The page-table page pool and the relocation of memory above 256 MB past the I/O hole.
extern uint64_t mips_wired_tlb_physmem_start;
extern uint64_t mips_wired_tlb_physmem_end;
extern int need_relocate_physmem_hole;

// Reservations.
extern uint64_t kld_map_p;
extern uint32_t kld_map_v;
extern uint32_t kld_map_size;
extern uint32_t object_cache_size;
extern uint64_t object_cache_paddr;
extern int platform_dumps_only_kernel_pages;
extern uint32_t btlb_wired_mem_sz;
extern int btlb_num_procs;
extern uint32_t global_wired_mem_sz;
extern uint64_t global_wired_mem_paddr;
extern uint32_t global_wired_mem_vaddr;
extern int need_wired_mem;

// Takes size bytes below limit from the lowest region of phys_avail that can give them: from
// the region's start, or from its top (below limit) when from_top is set. 0 and the block's
// physical address in *pa, or -1.
int steal_phy_memory_low(uint32_t size, uint64_t limit, int from_top, uint64_t *pa);
// Takes size bytes from the highest region that can give them, aligned (at the block's start,
// or its end when end_aligned) to the largest power of two not above size. The block's physical
// address, or 0.
uint64_t steal_phy_memory_high_aligned(uint32_t size, int end_aligned);
// Cuts [paddr, paddr + size) out of dump_avail; problems are printed.
void adjust_dumpable_memory(uint64_t paddr, uint32_t size);
// Reserves the global wired memory when wired memory is in use.
void global_wired_mem_init();
// Every CPU at its start: the kernel map is active on all CPUs, and the global wired memory is
// mapped on this one.
void install_global_wired_mem();

// Start-up, on the boot CPU: the memory size and phys_avail from the boot information, the
// environment and the DRAM layout.
void mips_phys_avail_init();
// Then the message buffer, and dump_avail and boot_mem_avail from phys_avail.
void mips_msgbuf_dump_init();
// After the physical map is up: the reservations, and the check that enough memory is left.
void mips_memory_reservations();

} // namespace torva
