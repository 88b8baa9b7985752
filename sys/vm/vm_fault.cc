// The page-fault handler. Stand-in: pages come from whoever built the address space (the program
// loader), and the stack the loader reserved grows on demand; any other fault finds the page in
// the page tables or fails.
#include "sys/vm/vm_fault.h"

#include "sys/mips/mips/pmap.h"
#include "sys/sys/mutex.h"
#include "sys/sys/systm.h"
#include "sys/vm/vmspace.h"

namespace torva {

int vm_fault(vmspace *vm, uint32_t va, int fault_type, int fault_flags)
{
    (void)fault_flags;
    if (vm == nullptr) {
        return KERN_INVALID_ADDRESS;
    }
    pmap *pm = vmspace_pmap(vm);
    mtx_lock(&pm->pm_mtx);
    uint32_t *pte = pmap_pte(pm, va);
    uint32_t entry = pte != nullptr ? *pte : 0;
    mtx_unlock(&pm->pm_mtx);
    if ((entry & PTE_V) == 0) {
        // A first touch of the stack region: a zeroed page.
        if (va >= vm->vm_maxsaddr && va < vm->vm_stacktop &&
            vmspace_map_anon(vm, va, VM_PROT_ALL)) {
            return KERN_SUCCESS;
        }
        return KERN_INVALID_ADDRESS;
    }
    if ((fault_type & VM_PROT_WRITE) != 0 && (entry & PTE_RO) != 0) {
        return KERN_PROTECTION_FAILURE;
    }
    return KERN_SUCCESS;
}

int vm_fault(vm_map *map, uint32_t va, int fault_type, int fault_flags)
{
    (void)map;
    (void)va;
    (void)fault_type;
    (void)fault_flags;
    return KERN_INVALID_ADDRESS;
}

int vm_fault_quick(void *addr, int prot)
{
    if ((prot & VM_PROT_WRITE) != 0) {
        int byte = fubyte(addr);
        return byte < 0 ? byte : subyte(addr, byte);
    }
    return fubyte(addr);
}

} // namespace torva
