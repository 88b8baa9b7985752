// Kernel memory: the kernel's address-space map, the submap of kernel malloc, and the operations
// that give the allocators wired kernel memory. Each allocation is an entry of a kernel map; its
// pages belong to kernel_object (kmem_alloc) or kmem_object (kmem_malloc) at the index
// (address - VM_MIN_KERNEL_ADDRESS) / PAGE_SIZE. Kernel memory is wired from the moment it is
// allocated, also where it could be paged (kmem_alloc_wait): the kernel is never paged out.
// The physical memory list comes from the machine layer's memory map.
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

// The kernel's map [0xc0000000, virtual_end) and its submaps: the malloc arena (carved by
// kmeminit), the clean submap holding the buffer and pager submaps, the exec-argument and pipe
// submaps (carved by vm_ksubmap_init), and the kernel linker's map over its preloaded segment
// (null unless the machine start-up set kld_map_v).
extern vm_map *kernel_map;
extern vm_map *kmem_map;
extern vm_map *kld_map;
extern vm_map *clean_map;
extern vm_map *buffer_map;
extern vm_map *pager_map;
extern vm_map *exec_map;
extern vm_map *pipe_map;

// Bounds of the kernel address space the VM start-up found: [bs_vm_start, bs_vm_end) was taken
// by the start-up itself (the page array), [kern_vm_start, kern_vm_end) is the kernel map's
// dynamic space.
extern uint32_t bs_vm_start;
extern uint32_t bs_vm_end;
extern uint32_t kern_vm_start;
extern uint32_t kern_vm_end;
// Size of the exec submap in argument buffers (vm.exec_map_entries).
extern int exec_map_entries;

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
// Zero-filled memory of the page-rounded size (wired), sleeping until the map has room; 0 only
// when the request is larger than the whole map.
uint32_t kmem_alloc_wait(vm_map *map, uint32_t size);
// Releases the pages and the address space of every page that [addr, addr + size) touches.
void kmem_free(vm_map *map, uint32_t addr, uint32_t size);
// kmem_free, then wakes the threads waiting in kmem_alloc_wait for room in the map.
void kmem_free_wakeup(vm_map *map, uint32_t addr, uint32_t size);

// The VM start-up step: the page array from phys_avail, the zone allocator's first stage, the
// kernel map and the physical map's zones. The machine start-up sets phys_avail and runs
// pmap_bootstrap first.
void vm_mem_init();

} // namespace torva
