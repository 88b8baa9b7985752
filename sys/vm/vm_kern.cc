// Kernel memory: the kernel map, its submaps and the wired memory the allocators live on, as
// entries of the kernel's maps over the two kernel objects; and the VM start-up step.
#include "sys/vm/vm_kern.h"

#include "hw/machine.h"
#include "hw/memory.h"
#include "sys/sys/time.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kmem_limits.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/synch.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"

namespace torva {

constinit vm_map *kernel_map = nullptr;
constinit vm_map *kmem_map = nullptr;
constinit vm_map *kld_map = nullptr;
constinit vm_map *clean_map = nullptr;
constinit vm_map *buffer_map = nullptr;
constinit vm_map *pager_map = nullptr;
constinit vm_map *exec_map = nullptr;
constinit vm_map *pipe_map = nullptr;

constinit uint32_t bs_vm_start = 0;
constinit uint32_t bs_vm_end = 0;
constinit uint32_t kern_vm_start = 0;
constinit uint32_t kern_vm_end = 0;
constinit int exec_map_entries = 16;

SYSCTL_ULONG(_kern, OID_AUTO, bootstrap_vm_start, CTLFLAG_RD, &bs_vm_start, 0,
             "Bootstrap: Reserved virtual memory start");
SYSCTL_ULONG(_kern, OID_AUTO, bootstrap_vm_end, CTLFLAG_RD, &bs_vm_end, 0,
             "Bootstrap: Reserved virtual memory end");
SYSCTL_ULONG(_kern, OID_AUTO, vm_start, CTLFLAG_RD, &kern_vm_start, 0,
             "Dynamic available virtual memory start");
SYSCTL_ULONG(_kern, OID_AUTO, vm_end, CTLFLAG_RD, &kern_vm_end, 0,
             "Dynamic available virtual memory end");
SYSCTL_INT(_vm, OID_AUTO, exec_map_entries, CTLFLAG_RD, &exec_map_entries, 0,
           "Maximum number of simultaneous execs");

// ---- the kernel's physical map --------------------------------------------------------------

void *kva_ptr(uint32_t va)
{
    return hw::kva_to_host(va);
}

uint32_t ptr_kva(const void *p)
{
    return hw::host_to_kva(p);
}

void *phys_ptr(uint64_t pa)
{
    return hw::phys_to_host(pa);
}

bool ptr_in_window(const void *p)
{
    return hw::memory_present() && hw::in_window(p);
}

bool kva_is_mapped(uint32_t va)
{
    if (va >= hw::KSEG2_BASE) {
        return va < VM_MAX_KERNEL_ADDRESS && pmap_kextract(va) != 0;
    }
    if (va >= hw::KSEG0_BASE) {
        uint64_t pa = (va - hw::KSEG0_BASE) % hw::DIRECT_SEGMENT_BYTES;
        return pa < hw::dram_size();
    }
    return false;
}

// ---- kernel memory --------------------------------------------------------------------------
//
// Every allocation is a map entry. Wired memory of kmem_alloc lives in kernel_object, that of
// kmem_malloc in kmem_object, each page at index (address - VM_MIN_KERNEL_ADDRESS) / PAGE_SIZE,
// so removing the entry finds and frees its pages. The kernel is never paged: memory that could
// be paged (the anonymous ranges of kmem_alloc_wait in the exec and pipe submaps) is wired when
// it is allocated, like the rest.

namespace {

constinit int kmem_fail_count = 0;
constinit timeval kmem_fail_last = {};

constexpr int LOG_ERR = 3;

uint64_t kernel_pindex(uint32_t va)
{
    return (va - VM_MIN_KERNEL_ADDRESS) / PAGE_SIZE;
}

// The rounded range [*start, *end) of every page that [addr, addr + size) touches.
void page_range(uint32_t addr, uint32_t size, uint32_t *start, uint32_t *end)
{
    *start = static_cast<uint32_t>(trunc_page(addr));
    uint64_t e = round_page(static_cast<uint64_t>(addr) + size);
    *end = e > UINT32_MAX ? static_cast<uint32_t>(trunc_page(UINT32_MAX)) : static_cast<uint32_t>(e);
}

// The kernel's memory is never paged: an anonymous range gets its object now rather than at its
// first fault (map locked)...
vm_object *anonymous_object(vm_map *map, uint32_t addr, uint64_t *first)
{
    vm_map_entry *entry;
    if (vm_map_lookup_entry(map, addr, &entry) == 0) {
        panic("kmem_alloc_wait: entry not found");
    }
    if (entry->object == nullptr) {
        entry->object = vm_object_allocate(OBJT_DEFAULT, (entry->end - entry->start) / PAGE_SIZE);
        entry->offset = 0;
    }
    *first = (entry->offset + (addr - entry->start)) / PAGE_SIZE;
    return entry->object;
}

// ...and its pages, zeroed and unmanaged like every other page of kernel memory (the kernel's
// physical map keeps no reverse mappings of them), ready for the wiring that maps them.
void fill_object(vm_object *object, uint64_t first, uint32_t npages)
{
    VM_OBJECT_LOCK(object);
    for (uint32_t i = 0; i < npages; i++) {
        vm_page *m = vm_page_grab(object, first + i,
                                  VM_ALLOC_ZERO | VM_ALLOC_RETRY | VM_ALLOC_NOBUSY);
        m->valid_bits = VM_PAGE_BITS_ALL;
        mtx_lock(&vm_page_queue_mtx);
        vm_page_unmanage(m);
        mtx_unlock(&vm_page_queue_mtx);
    }
    VM_OBJECT_UNLOCK(object);
}

} // namespace

void kmem_init(uint32_t start, uint32_t end)
{
    kernel_map = vm_map_create(kernel_pmap, VM_MIN_KERNEL_ADDRESS, end);
    kernel_map->system_map = 1;
    vm_map_lock(kernel_map);
    uint32_t used = static_cast<uint32_t>(round_page(start));
    if (used > VM_MIN_KERNEL_ADDRESS) {
        // The space used before the VM started.
        vm_map_insert(kernel_map, nullptr, 0, VM_MIN_KERNEL_ADDRESS, used, VMP_ALL, VMP_ALL,
                      INS_NOFAULT);
    }
    vm_map_unlock(kernel_map);
}

vm_map *kmem_suballoc(vm_map *parent, uint32_t *min, uint32_t *max, uint32_t size)
{
    size = static_cast<uint32_t>(round_page(size));
    *min = vm_map_min(parent);
    int ret = vm_map_find(parent, nullptr, 0, min, size, true, VMP_ALL, VMP_ALL, 0);
    if (ret != VMR_OK) {
        printf("kmem_suballoc: bad status return of %d.\n", ret);
        panic("kmem_suballoc");
    }
    *max = *min + size;
    vm_map *result = vm_map_create(vm_map_pmap(parent), *min, *max);
    if (result == nullptr) {
        panic("kmem_suballoc: cannot create submap");
    }
    if (vm_map_submap(parent, *min, *max, result) != VMR_OK) {
        panic("kmem_suballoc: unable to change range to submap");
    }
    return result;
}

uint32_t kmem_alloc(vm_map *map, uint32_t size)
{
    size = static_cast<uint32_t>(round_page(size));
    if (size == 0) {
        return 0;
    }
    vm_map_lock(map);
    uint32_t addr = 0;
    if (vm_map_findspace(map, vm_map_min(map), size, &addr) != 0) {
        vm_map_unlock(map);
        return 0;
    }
    uint64_t offset = addr - VM_MIN_KERNEL_ADDRESS;
    vm_object_reference(kernel_object);
    vm_map_insert(map, kernel_object, offset, addr, addr + size, VMP_ALL, VMP_ALL, 0);
    vm_map_unlock(map);

    fill_object(kernel_object, kernel_pindex(addr), size / PAGE_SIZE);
    // The pages are found resident by the fault that wires them in.
    vm_map_wire(map, addr, addr + size, VM_MAP_WIRE_SYSTEM);
    return addr;
}

uint32_t kmem_malloc(vm_map *map, uint32_t size, int flags)
{
    size = static_cast<uint32_t>(round_page(size));
    if (size == 0) {
        return 0;
    }
    vm_map_lock(map);
    uint32_t addr = 0;
    if (vm_map_findspace(map, vm_map_min(map), size, &addr) != 0) {
        vm_map_unlock(map);
        if ((flags & M_NOWAIT) != 0) {
            return 0;
        }
        panic("kmem_malloc(%ld): kmem_map too small: %ld total allocated", size, map->size);
    }
    vm_object_reference(kmem_object);
    vm_map_insert(map, kmem_object, addr - VM_MIN_KERNEL_ADDRESS, addr, addr + size, VMP_ALL,
                  VMP_ALL, 0);

    int pflags = (flags & (M_NOWAIT | M_USE_RESERVE)) == M_NOWAIT
                     ? VM_ALLOC_INTERRUPT | VM_ALLOC_WIRED
                     : VM_ALLOC_SYSTEM | VM_ALLOC_WIRED;
    if ((flags & M_ZERO) != 0) {
        pflags |= VM_ALLOC_ZERO;
    }

    VM_OBJECT_LOCK(kmem_object);
    for (uint32_t i = 0; i < size; i += PAGE_SIZE) {
        vm_page *m;
        while ((m = vm_page_alloc(kmem_object, kernel_pindex(addr + i), pflags)) == nullptr) {
            if ((flags & M_NOWAIT) != 0) {
                // Give back what was taken, and the range with it.
                mtx_lock(&vm_page_queue_mtx);
                while (i != 0) {
                    i -= PAGE_SIZE;
                    vm_page *taken = vm_page_lookup(kmem_object, kernel_pindex(addr + i));
                    vm_page_unwire(taken, 0);
                    vm_page_free(taken);
                }
                mtx_unlock(&vm_page_queue_mtx);
                VM_OBJECT_UNLOCK(kmem_object);
                vm_map_delete(map, addr, addr + size);
                vm_map_unlock(map);
                kmem_fail_count++;
                static constexpr timeval interval = {60, 0};
                if (ratecheck(&kmem_fail_last, &interval)) {
                    log(LOG_ERR, "Kernel out of physical pages (error count: %d)\n",
                        kmem_fail_count);
                }
                return 0;
            }
            VM_OBJECT_UNLOCK(kmem_object);
            vm_map_unlock(map);
            vm_wait();
            vm_map_lock(map);
            VM_OBJECT_LOCK(kmem_object);
        }
        if ((flags & M_ZERO) != 0 && (m->flags & PG_ZEROED) == 0) {
            pmap_zero_page(m);
        }
        m->valid_bits = VM_PAGE_BITS_ALL;
        mtx_lock(&vm_page_queue_mtx);
        vm_page_unmanage(m);
        mtx_unlock(&vm_page_queue_mtx);
    }
    VM_OBJECT_UNLOCK(kmem_object);

    // The pages are wired already: the entry says so without a fault.
    vm_map_entry *entry;
    if (vm_map_lookup_entry(map, addr, &entry) == 0 || entry->start != addr ||
        entry->end != addr + size || entry->wired_count != 0) {
        panic("kmem_malloc: entry not found or misaligned");
    }
    entry->wired_count = 1;
    vm_map_simplify_entry(map, entry);

    VM_OBJECT_LOCK(kmem_object);
    for (uint32_t i = 0; i < size; i += PAGE_SIZE) {
        vm_page *m = vm_page_lookup(kmem_object, kernel_pindex(addr + i));
        pmap_enter(kernel_pmap, addr + i, m, VMP_ALL, 1);
        mtx_lock(&vm_page_queue_mtx);
        vm_page_flag_set(m, PG_WRITEMAPPED | PG_REFD);
        vm_page_wakeup(m);
        mtx_unlock(&vm_page_queue_mtx);
    }
    VM_OBJECT_UNLOCK(kmem_object);
    vm_map_unlock(map);
    if (map == kmem_map) {
        vm_kmem_map_account(-static_cast<int64_t>(size));
    }
    return addr;
}

uint32_t kmem_alloc_nofault(vm_map *map, uint32_t size)
{
    uint32_t addr = vm_map_min(map);
    size = static_cast<uint32_t>(round_page(size));
    if (size == 0 || vm_map_find(map, nullptr, 0, &addr, size, true, VMP_ALL, VMP_ALL,
                                 INS_NOFAULT) != VMR_OK) {
        return 0;
    }
    return addr;
}

void kmem_free(vm_map *map, uint32_t addr, uint32_t size)
{
    uint32_t start;
    uint32_t end;
    page_range(addr, size, &start, &end);
    vm_map_remove(map, start, end);
    if (map == kmem_map) {
        vm_kmem_map_account(end - start);
    }
}

uint32_t kmem_alloc_wait(vm_map *map, uint32_t size)
{
    size = static_cast<uint32_t>(round_page(size));
    if (size == 0) {
        return 0;
    }
    for (;;) {
        vm_map_lock(map);
        uint32_t addr = 0;
        if (vm_map_findspace(map, vm_map_min(map), size, &addr) == 0) {
            vm_map_insert(map, nullptr, 0, addr, addr + size, VMP_ALL, VMP_ALL, 0);
            uint64_t first = 0;
            vm_object *object = anonymous_object(map, addr, &first);
            vm_map_unlock(map);
            fill_object(object, first, size / PAGE_SIZE);
            vm_map_wire(map, addr, addr + size, VM_MAP_WIRE_SYSTEM);
            return addr;
        }
        if (size > vm_map_max(map) - vm_map_min(map)) {
            vm_map_unlock(map);
            return 0;
        }
        map->needs_wakeup = 1;
        vm_map_unlock_and_wait(map, false);
    }
}

void kmem_free_wakeup(vm_map *map, uint32_t addr, uint32_t size)
{
    uint32_t start;
    uint32_t end;
    page_range(addr, size, &start, &end);
    vm_map_lock(map);
    vm_map_delete(map, start, end);
    if (map->needs_wakeup != 0) {
        map->needs_wakeup = 0;
        vm_map_wakeup(map);
    }
    vm_map_unlock(map);
}

void vm_mem_init()
{
    if (phys_avail[1] == 0) {
        // The machine start-up described no memory: the VM stays down and malloc keeps to its
        // boot arena.
        return;
    }
    // The page array and the kernel maps live in the memory of the machine that set them up.
    hw::machine_claim_kernel_state("the kernel's memory");
    vm_set_page_size();
    bs_vm_start = kern_vm_start = virtual_avail;
    kern_vm_end = virtual_end;
    virtual_avail = vm_page_startup(virtual_avail);
    bs_vm_end = virtual_avail;
    vm_object_init();
    vm_map_startup();
    kmem_init(virtual_avail, virtual_end);
    if (kld_map_v != 0) {
        kld_map = vm_map_create(nullptr, kld_map_v, kld_map_v + kld_map_size);
        kld_map->system_map = 1;
    }
    pmap_init();
    vm_pager_init();
}
SYSINIT(vm_mem, SI_SUB_VM, SI_ORDER_FIRST, vm_mem_init, nullptr);

} // namespace torva
