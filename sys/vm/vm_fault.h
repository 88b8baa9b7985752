// The page-fault handler: resolves a missing or insufficient mapping of one page of an address
// map through the map's entry, the entry's object and its shadow chain, paging in through the
// object's pager, copying on write and pre-mapping resident neighbours. The same path wires and
// unwires pages for map wiring.
#pragma once

#include <cstdint>

namespace torva {

struct vm_map;
struct vm_map_entry;

// Fault flags (the fault_flags argument of vm_fault).
inline constexpr int VMF_CHANGE_WIRING = 0x1; // a system wiring or unwiring
inline constexpr int VMF_USER_WIRE = 0x2;     // a user wiring
inline constexpr int VMF_DIRTY = 0x8;         // mark the page dirty at once

// Resolves a fault at the page-aligned address vaddr of the map for fault_type (a protection
// set, possibly with the override-write bit). Returns a map result: VMR_OK, VMR_BAD_ADDRESS,
// VMR_PROT_FAILURE or VMR_FAILURE.
int vm_fault(vm_map *map, uint32_t vaddr, int fault_type, int fault_flags);

// Faults in and wires every page of [start, end): a user wiring (user_wire non-zero) reads, a
// system wiring reads and writes. On the first failure the pages done so far are unwired again
// and that failure is returned; else VMR_OK. fictitious: the range belongs to a device object.
int vm_fault_wire(vm_map *map, uint32_t start, uint32_t end, int user_wire, int fictitious);
// Unwires every mapped page of [start, end) in the map's physical map and, unless the range
// belongs to a device object, the pages themselves.
void vm_fault_unwire(vm_map *map, uint32_t start, uint32_t end, int fictitious);

// Touches the user byte at addr: with VMP_WRITE in prot it is read and stored back, else read.
// Returns what the access returned (-1 on a fault that could not be resolved).
int vm_fault_quick(void *addr, int prot);

// At fork: gives dst_entry a new anonymous object holding a private copy of every page of the
// wired src_entry, entered into the destination map's physical map.
void vm_fault_copy_entry(vm_map *dst_map, vm_map *src_map, vm_map_entry *dst_entry,
                         vm_map_entry *src_entry);

} // namespace torva
