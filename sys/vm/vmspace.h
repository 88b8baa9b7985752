// A process's address space: its user address map, the physical map under it, and the sizes
// and places of its text, data and stack. A space is reference-counted: processes that share
// memory (a fork that keeps the parent's memory) hold one reference each, and the last release
// empties the map and returns the record, its physical map still initialised, to its zone.
#pragma once

#include <cstdint>

#include "sys/mips/mips/pmap.h"
#include "sys/vm/vm_map.h"

namespace torva {

struct thread;
struct proc;
struct vm_object;

struct vmspace {
    ::torva::vm_map vm_map{}; // the user address map; its pmap is vm_pmap
    pmap vm_pmap{};           // the page tables; their statistics count resident and wired pages
    void *vm_shm = nullptr;   // System V shared-memory attachments (null: none)
    uint32_t vm_exec_carry = 0; // carried from the old space into the new one at exec
    // Text, data and stack sizes in pages, where text and data start, and the lowest address the
    // stack may grow to.
    int32_t vm_tsize = 0;
    int32_t vm_dsize = 0;
    int32_t vm_ssize = 0;
    uint32_t vm_taddr = 0;
    uint32_t vm_daddr = 0;
    uint32_t vm_maxsaddr = 0;
    int32_t vm_refcnt = 0;  // processes (and transient holders) using the space
    int32_t btlb_pages = 0; // pages of big-TLB ranges mapped in the space
};

// Process 0's address space; exiting processes move to it.
extern vmspace vmspace0;

inline pmap *vmspace_pmap(vmspace *vm)
{
    return &vm->vm_pmap;
}
// Resident pages: those of the physical map and those of the big-TLB ranges.
inline int vmspace_resident_count(vmspace *vm)
{
    return vm->vm_pmap.pm_stats.resident_count + vm->btlb_pages;
}
inline int vmspace_wired_count(vmspace *vm)
{
    return vm->vm_pmap.pm_stats.wired_count;
}

// A new space with an empty map over [min, max) and one reference (may sleep).
vmspace *vmspace_alloc(uint32_t min, uint32_t max);
// Drops a reference; the last one empties the map and returns the space to its zone.
void vmspace_free(vmspace *vm);
// Takes the process's space pointer away (it becomes null) and drops that reference.
void vmspace_exitfree(proc *p);
// Releases the space of the exiting thread's process, which moves to vmspace0.
void vmspace_exit(thread *td);
// One more reference on the process's space, or null when it has none or it is going away.
vmspace *vmspace_acquire_ref(proc *p);
// The space a forked child gets: each entry of the parent's map shared, copied (copy-on-write,
// or at once when wired) or left out, as its inheritance says.
vmspace *vmspace_fork(vmspace *vm1);
// Gives the process a fresh empty space over [min, max).
void vmspace_exec(proc *p, uint32_t min, uint32_t max);
// Gives the process a private copy of its space when it shares it.
void vmspace_unshare(proc *p);
// Segment accounting of one entry copied from vm1's map into the child space vm2.
void vmspace_map_entry_forked(const vmspace *vm1, vmspace *vm2, const vm_map_entry *entry);

// The second start-up step of the VM (from process 0's set-up): the backing of the kernel
// map-entry zone, the space zone, and the physical map's second step.
void vm_init2();
// The object that backs the kernel map-entry zone from the second step on.
extern vm_object kmapentobj;

// Debugger output: a map with its entries (full: the entries of submaps too); a space's sizes
// (the current process's when no address is given), leaving the resident and wired page counts
// it printed in vms_resident and vms_wired.
void vm_map_print(vm_map *map, bool full);
void vms(vmspace *vm, bool have_address);
extern uint32_t vms_resident;
extern uint32_t vms_wired;

} // namespace torva
