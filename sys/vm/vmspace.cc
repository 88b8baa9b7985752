// Address spaces. Stand-in until address maps and objects exist: a space is its physical map,
// every user page is an anonymous page entered straight into it, and the space frees the pages
// its page tables hold.
#include "sys/vm/vmspace.h"

#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/vm/vm_fault.h"
#include "sys/vm/vm_page.h"

namespace torva {

constinit vmspace vmspace0{};

namespace {

constexpr uint32_t USER_END = 0x80000000;

// Unmaps every user page of the space and frees it.
void empty_space(vmspace *vm)
{
    pmap *pm = vmspace_pmap(vm);
    for (uint32_t seg = 0; seg < NUSERSEG; seg++) {
        uint32_t *pt = pm->pm_segtab[seg];
        if (pt == nullptr) {
            continue;
        }
        for (uint32_t i = 0; i < NPTEPG; i++) {
            uint32_t pte = pt[i];
            if ((pte & PTE_V) == 0) {
                continue;
            }
            uint32_t va = (seg << SEGSHIFT) | (i << PAGE_SHIFT);
            uint64_t pa = pte_to_pa(pte);
            pmap_remove(pm, va, va + PAGE_SIZE);
            if (page_is_managed(pa)) {
                mtx_lock(&vm_page_queue_mtx);
                vm_page_free(PHYS_TO_VM_PAGE(pa));
                mtx_unlock(&vm_page_queue_mtx);
            }
            // The page-table page may have gone with its last entry.
            if (pm->pm_segtab[seg] == nullptr) {
                break;
            }
        }
    }
}

} // namespace

vmspace *vmspace_alloc(uint32_t, uint32_t)
{
    auto *vm = static_cast<vmspace *>(malloc(sizeof(vmspace), M_TEMP, M_WAITOK | M_ZERO));
    if (vm == nullptr) {
        return nullptr;
    }
    pmap_pinit(vmspace_pmap(vm));
    return vm;
}

void vmspace_free(vmspace *vm)
{
    empty_space(vm);
    pmap_release(vmspace_pmap(vm));
    free(vm, M_TEMP);
}

void vmspace_exit(thread *td)
{
    proc *p = td->td_proc;
    if (p->p_vmspace != nullptr) {
        empty_space(p->p_vmspace);
    }
}

bool vmspace_map_anon(vmspace *vm, uint32_t va, int prot)
{
    if (va >= USER_END) {
        return false;
    }
    vm_page *m = vm_page_alloc(nullptr, 0, VM_ALLOC_NORMAL | VM_ALLOC_NOOBJ | VM_ALLOC_ZERO);
    if (m == nullptr) {
        return false;
    }
    if ((m->flags & PG_ZEROED) == 0) {
        pmap_zero_page(m);
    }
    m->valid_bits = VM_PAGE_BITS_ALL;
    pmap_enter(vmspace_pmap(vm), va & ~PAGE_MASK, m, prot, 0);
    return true;
}

int vm_map_lookup(vmspace *vm, uint32_t va, int fault_type, vm_map_entry_info *entry)
{
    if (vm == nullptr || va >= USER_END) {
        return KERN_INVALID_ADDRESS;
    }
    pmap *pm = vmspace_pmap(vm);
    mtx_lock(&pm->pm_mtx);
    uint32_t *pte = pmap_pte(pm, va);
    uint32_t bits = pte != nullptr ? *pte : 0;
    mtx_unlock(&pm->pm_mtx);
    if ((bits & PTE_V) == 0) {
        if (va < vm->vm_maxsaddr || va >= vm->vm_stacktop) {
            return KERN_INVALID_ADDRESS;
        }
    } else if ((fault_type & VM_PROT_WRITE) != 0 && (bits & PTE_RO) != 0) {
        return KERN_PROTECTION_FAILURE;
    }
    entry->inheritance = VM_INHERIT_COPY;
    return KERN_SUCCESS;
}

} // namespace torva
