// A process's address space. Until address maps exist it is the physical map alone: the record
// that the program loader and the tests build user address spaces in, and that the context
// switch and the copy routines reach through the process.
#pragma once

#include "sys/mips/mips/pmap.h"
#include "sys/vm/vm_map.h"

namespace torva {

struct thread;

struct vmspace {
    struct vm_map vm_map; // the user address map (unused by the stand-in's own calls)
    pmap vm_pmap;
    // Text, data and stack sizes in pages (the program loader sets text and data; the stack
    // size stays 0 until address maps keep it).
    int32_t vm_tsize = 0;
    int32_t vm_dsize = 0;
    int32_t vm_ssize = 0;
    uint32_t vm_taddr = 0; // text and data addresses
    uint32_t vm_daddr = 0;
    // The grow-down stack: pages in [vm_maxsaddr, vm_stacktop) are made on first touch
    // (vm_stacktop 0: no stack).
    uint32_t vm_maxsaddr = 0;
    uint32_t vm_stacktop = 0;
    int32_t btlb_pages = 0; // pages of big-TLB ranges mapped in this space
};

inline pmap *vmspace_pmap(vmspace *vm)
{
    return &vm->vm_pmap;
}

inline int vmspace_resident_count(vmspace *vm)
{
    return vm->vm_pmap.pm_stats.resident_count;
}

// A new, empty address space for [min, max) (null when memory is short). Its pages are
// anonymous: every page a user mapping holds belongs to the space and is freed with it.
vmspace *vmspace_alloc(uint32_t min, uint32_t max);
// Frees the space: its pages, its page tables and the record. No CPU may be running it.
void vmspace_free(vmspace *vm);
// At process exit: empties the process's space (unmaps and frees its pages); the record and the
// page tables stay for the parent's wait, which frees them with vmspace_free.
void vmspace_exit(thread *td);
// Maps a zeroed page of the space at va with the protection; false when memory is short.
bool vmspace_map_anon(vmspace *vm, uint32_t va, int prot);

// Map-entry inheritance at fork.
enum : int { VM_INHERIT_SHARE = 0, VM_INHERIT_COPY = 1, VM_INHERIT_NONE = 2 };

// What a look-up tells of the entry that holds an address.
struct vm_map_entry_info {
    int inheritance; // VM_INHERIT_*
};

// Looks up va in the space for an access of fault_type (VM_PROT_*): KERN_SUCCESS with the
// entry's description, KERN_INVALID_ADDRESS or KERN_PROTECTION_FAILURE. Until address maps
// exist an address is found when its page is in the page tables (writable for a write), or lies
// in the stack region still to be made; every entry is private (VM_INHERIT_COPY).
int vm_map_lookup(vmspace *vm, uint32_t va, int fault_type, vm_map_entry_info *entry);

} // namespace torva
