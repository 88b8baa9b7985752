// The page-fault handler. Stand-in until address maps and objects exist: a fault succeeds when
// the page is already in the address space's page tables with the access allowed, or when it is
// the first touch of a page of the space's stack region (a zeroed page is mapped).
#pragma once

#include <cstdint>

namespace torva {

struct vm_map;
struct vmspace;

// Results of vm_fault.
inline constexpr int KERN_SUCCESS = 0;
inline constexpr int KERN_INVALID_ADDRESS = 1;
inline constexpr int KERN_PROTECTION_FAILURE = 2;

// Resolves a fault at the page va of a process's address space, for fault_type (VM_PROT_READ
// or VM_PROT_WRITE).
int vm_fault(vmspace *vm, uint32_t va, int fault_type, int fault_flags);
// The same for the kernel map: kernel memory is wired, so nothing is ever paged in.
int vm_fault(vm_map *map, uint32_t va, int fault_type, int fault_flags);

} // namespace torva
