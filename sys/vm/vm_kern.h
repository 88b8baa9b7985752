// Kernel memory: the kernel's address-space map, the submap of kernel malloc, and the operations
// that give the allocators wired kernel memory.
//
// Until address maps and VM objects exist, a map is a range of the mapped kernel segment with a
// page bitmap of what is in use; pages come from the page allocator and are entered through the
// kernel's physical map. The physical memory list comes from the machine layer's memory map.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/mips/mips/memmap.h"
#include "sys/mips/mips/pmap.h"
#include "sys/sys/mutex.h"
#include "sys/vm/vm_map.h"

namespace torva {

struct vm_page;

inline constexpr uint32_t VM_MIN_KERNEL_ADDRESS = 0xc0000000;
inline constexpr uint32_t VM_MAX_KERNEL_ADDRESS = 0xffffc000;

// True when the pointer lies in the kernel's address window.
bool ptr_in_window(const void *p);
// True when a page backs the kernel virtual address.
bool kva_is_mapped(uint32_t va);
// The host pointer of a physical address of DRAM.
void *phys_ptr(uint64_t pa);
// The host pointer of a kernel virtual address.
void *kva_ptr(uint32_t va);
uint32_t ptr_kva(const void *p);

extern vm_map *kernel_map;
extern vm_map *kmem_map;
extern vm_map *pager_map;

// Malloc flag that lets kernel memory take the reserved pages.
inline constexpr int M_USE_RESERVE = 0x0400;

void kmem_init(uint32_t start, uint32_t end);
vm_map *kmem_suballoc(vm_map *parent, uint32_t *min, uint32_t *max, uint32_t size);
// Wired, zero-filled memory of the page-rounded size, or 0.
uint32_t kmem_alloc(vm_map *map, uint32_t size);
// Wired memory for the allocators, or 0 (only with M_NOWAIT).
uint32_t kmem_malloc(vm_map *map, uint32_t size, int flags);
// Address space with no pages behind it, or 0.
uint32_t kmem_alloc_nofault(vm_map *map, uint32_t size);
// Releases the pages and the address space of a range from kmem_alloc or kmem_malloc; for
// space of kmem_alloc_nofault only the space.
void kmem_free(vm_map *map, uint32_t addr, uint32_t size);

// The VM start-up step: the page array from phys_avail, the zone allocator's first stage, the
// kernel map and the physical map's zones. The machine start-up sets phys_avail and runs
// pmap_bootstrap first.
void vm_mem_init();

} // namespace torva
