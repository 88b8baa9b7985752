// Kernel memory: the kernel map, its submaps and the wired memory the allocators live on.
//
// Until address maps and VM objects are built, a map here is a range of the mapped kernel segment
// with one bit per page in use, under the map's mutex; kmem_malloc and kmem_alloc take pages from
// the page allocator (unmanaged and wired, entered in no object) and enter them through the
// kernel's physical map, which grows its page tables as the maps hand out space.
#include "sys/vm/vm_kern.h"

#include <type_traits>

#include "hw/machine.h"
#include "hw/memory.h"
#include "sys/sys/time.h"
#include "sys/sys/kasan.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kmem_limits.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/synch.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/vm/uma.h"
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

// ---- maps -----------------------------------------------------------------------------------

namespace {

constexpr uint32_t KSEG_PAGES = (VM_MAX_KERNEL_ADDRESS - VM_MIN_KERNEL_ADDRESS) / PAGE_SIZE;
constexpr uint32_t BITMAP_WORDS = (KSEG_PAGES + 63) / 64;
constexpr int NMAPS = 10;

// A stand-in kernel map: the map record with the page bitmap of the range beside it.
struct kmap {
    vm_map map; // first: the maps handed out are the records of this array
    uint32_t hint;
    uint64_t *used;
};
static_assert(std::is_standard_layout_v<kmap>);

constinit kmap maps[NMAPS] = {};
constinit uint64_t map_bitmaps[NMAPS][BITMAP_WORDS] = {};
constinit int nmaps = 0;
constinit int kmem_fail_count = 0;
constinit timeval kmem_fail_last = {};

constexpr int LOG_ERR = 3;

kmap *km(vm_map *map)
{
    return reinterpret_cast<kmap *>(map);
}
const kmap *km(const vm_map *map)
{
    return reinterpret_cast<const kmap *>(map);
}

vm_map *map_create(uint32_t min, uint32_t max)
{
    if (nmaps == NMAPS) {
        return nullptr;
    }
    int i = nmaps++;
    vm_map *map = &maps[i].map;
    mtx_init(&map->system_lock, "system map", nullptr, MTX_DEF | MTX_DUPOK);
    map->header.start = min;
    map->header.end = max;
    map->size = 0;
    km(map)->hint = 0;
    map->system_map = 1;
    map->needs_wakeup = 0;
    km(map)->used = map_bitmaps[i];
    for (uint32_t w = 0; w < BITMAP_WORDS; w++) {
        km(map)->used[w] = 0;
    }
    return map;
}

uint32_t map_pages(const vm_map *map)
{
    return (map->header.end - map->header.start) / PAGE_SIZE;
}

bool bit_test(const vm_map *map, uint32_t i)
{
    return (km(map)->used[i / 64] >> (i % 64)) & 1;
}

void bits_set(vm_map *map, uint32_t first, uint32_t n, bool on)
{
    for (uint32_t i = first; i < first + n; i++) {
        if (on) {
            km(map)->used[i / 64] |= 1ull << (i % 64);
        } else {
            km(map)->used[i / 64] &= ~(1ull << (i % 64));
        }
    }
}

// The lowest free run of n pages, marked used; 0 when there is none. Map lock held.
uint32_t map_findspace(vm_map *map, uint32_t size)
{
    uint32_t n = size / PAGE_SIZE;
    uint32_t total = map_pages(map);
    if (n == 0 || n > total) {
        return 0;
    }
    uint32_t i = km(map)->hint;
    while (i + n <= total) {
        if (i % 64 == 0 && km(map)->used[i / 64] == ~0ull) {
            i += 64;
            continue;
        }
        if (bit_test(map, i)) {
            i++;
            continue;
        }
        uint32_t run = 1;
        while (run < n && !bit_test(map, i + run)) {
            run++;
        }
        if (run == n) {
            bits_set(map, i, n, true);
            if (i == km(map)->hint) {
                km(map)->hint = i + n;
            }
            map->size += size;
            uint32_t addr = map->header.start + i * PAGE_SIZE;
            if (kernel_segmap != nullptr && (kernel_vm_end == 0 || addr + size > kernel_vm_end)) {
                pmap_growkernel(addr + size);
            }
            return addr;
        }
        i += run + 1;
    }
    return 0;
}

void map_release(vm_map *map, uint32_t addr, uint32_t size)
{
    uint32_t first = (addr - map->header.start) / PAGE_SIZE;
    bits_set(map, first, size / PAGE_SIZE, false);
    if (first < km(map)->hint) {
        km(map)->hint = first;
    }
    map->size -= size;
}

// Gives back the pages behind [addr, addr + size) and unmaps them.
void unback(uint32_t addr, uint32_t size)
{
    for (uint32_t va = addr; va < addr + size; va += PAGE_SIZE) {
        uint64_t pa = pmap_kextract(va);
        if (pa == 0) {
            continue;
        }
        kasan_unpoison(kva_ptr(va), PAGE_SIZE);
        vm_page *m = PHYS_TO_VM_PAGE(pa);
        pmap_kremove(va);
        mtx_lock(&vm_page_queue_mtx);
        vm_page_unwire(m, 0);
        vm_page_free(m);
        mtx_unlock(&vm_page_queue_mtx);
    }
}

// Backs [addr, addr + size) with wired, unmanaged pages of class req. With nowait a missing page
// undoes what was taken and fails; otherwise the caller waits for pages and retries.
bool back(vm_map *map, uint32_t addr, uint32_t size, int req, bool nowait, bool zero)
{
    uint32_t npages = size / PAGE_SIZE;
    for (uint32_t i = 0; i < npages; i++) {
        uint32_t va = addr + i * PAGE_SIZE;
        vm_page *m;
        while ((m = vm_page_alloc(nullptr, (va - VM_MIN_KERNEL_ADDRESS) / PAGE_SIZE,
                                  req | VM_ALLOC_NOOBJ | VM_ALLOC_WIRED)) == nullptr) {
            if (nowait) {
                unback(addr, i * PAGE_SIZE);
                return false;
            }
            mtx_unlock(&map->system_lock);
            vm_wait();
            mtx_lock(&map->system_lock);
        }
        if (zero && (m->flags & PG_ZEROED) == 0) {
            __builtin_memset(phys_ptr(m->pa), 0, PAGE_SIZE);
        }
        m->valid_bits = VM_PAGE_BITS_ALL;
        mtx_lock(&vm_page_queue_mtx);
        vm_page_unmanage(m);
        m->flags |= PG_WRITEMAPPED | PG_REFD;
        vm_page_wakeup(m);
        mtx_unlock(&vm_page_queue_mtx);
        vm_page *pages[1] = {m};
        pmap_qenter(va, pages, 1);
    }
    return true;
}

} // namespace

void kmem_init(uint32_t start, uint32_t end)
{
    kernel_map = map_create(VM_MIN_KERNEL_ADDRESS, end);
    if (start > VM_MIN_KERNEL_ADDRESS) {
        // The space used before the VM started.
        uint32_t used = static_cast<uint32_t>(round_page(start)) - VM_MIN_KERNEL_ADDRESS;
        bits_set(kernel_map, 0, used / PAGE_SIZE, true);
        km(kernel_map)->hint = used / PAGE_SIZE;
        kernel_map->size = used;
    }
}

vm_map *kmem_suballoc(vm_map *parent, uint32_t *min, uint32_t *max, uint32_t size)
{
    size = static_cast<uint32_t>(round_page(size));
    mtx_lock(&parent->system_lock);
    *min = map_findspace(parent, size);
    mtx_unlock(&parent->system_lock);
    if (*min == 0) {
        printf("kmem_suballoc: bad status return of %d.\n", VMR_NO_SPACE);
        panic("kmem_suballoc");
    }
    *max = *min + size;
    vm_map *result = map_create(*min, *max);
    if (result == nullptr) {
        panic("kmem_suballoc: cannot create submap");
    }
    result->system_map = 0;
    return result;
}

uint32_t kmem_alloc(vm_map *map, uint32_t size)
{
    size = static_cast<uint32_t>(round_page(size));
    mtx_lock(&map->system_lock);
    uint32_t addr = map_findspace(map, size);
    if (addr == 0) {
        mtx_unlock(&map->system_lock);
        return 0;
    }
    back(map, addr, size, VM_ALLOC_NORMAL | VM_ALLOC_ZERO, false, true);
    mtx_unlock(&map->system_lock);
    return addr;
}

uint32_t kmem_malloc(vm_map *map, uint32_t size, int flags)
{
    size = static_cast<uint32_t>(round_page(size));
    mtx_lock(&map->system_lock);
    uint32_t addr = map_findspace(map, size);
    if (addr == 0) {
        mtx_unlock(&map->system_lock);
        if ((flags & M_NOWAIT) != 0) {
            return 0;
        }
        panic("kmem_malloc(%ld): kmem_map too small: %ld total allocated", size, map->size);
    }
    int req =
        (flags & (M_NOWAIT | M_USE_RESERVE)) == M_NOWAIT ? VM_ALLOC_INTERRUPT : VM_ALLOC_SYSTEM;
    bool zero = (flags & M_ZERO) != 0;
    if (zero) {
        req |= VM_ALLOC_ZERO;
    }
    if (!back(map, addr, size, req, (flags & M_NOWAIT) != 0, zero)) {
        map_release(map, addr, size);
        mtx_unlock(&map->system_lock);
        kmem_fail_count++;
        static constexpr timeval interval = {60, 0};
        if (ratecheck(&kmem_fail_last, &interval)) {
            log(LOG_ERR, "Kernel out of physical pages (error count: %d)\n", kmem_fail_count);
        }
        return 0;
    }
    mtx_unlock(&map->system_lock);
    if (map == kmem_map) {
        vm_kmem_map_account(-static_cast<int64_t>(size));
    }
    return addr;
}

uint32_t kmem_alloc_nofault(vm_map *map, uint32_t size)
{
    size = static_cast<uint32_t>(round_page(size));
    mtx_lock(&map->system_lock);
    uint32_t addr = map_findspace(map, size);
    mtx_unlock(&map->system_lock);
    return addr;
}

void kmem_free(vm_map *map, uint32_t addr, uint32_t size)
{
    uint32_t start = static_cast<uint32_t>(trunc_page(addr));
    uint32_t end = static_cast<uint32_t>(round_page(static_cast<uint64_t>(addr) + size));
    mtx_lock(&map->system_lock);
    unback(start, end - start);
    map_release(map, start, end - start);
    mtx_unlock(&map->system_lock);
    if (map == kmem_map) {
        vm_kmem_map_account(end - start);
    }
}

uint32_t kmem_alloc_wait(vm_map *map, uint32_t size)
{
    size = static_cast<uint32_t>(round_page(size));
    mtx_lock(&map->system_lock);
    for (;;) {
        uint32_t addr = map_findspace(map, size);
        if (addr != 0) {
            // Pageable kernel memory is wired when it is allocated.
            back(map, addr, size, VM_ALLOC_NORMAL | VM_ALLOC_ZERO, false, true);
            mtx_unlock(&map->system_lock);
            return addr;
        }
        if (size > vm_map_max(map) - vm_map_min(map)) {
            mtx_unlock(&map->system_lock);
            return 0;
        }
        map->needs_wakeup = 1;
        msleep(map, &map->system_lock, PVM, "kmaw", 0);
    }
}

void kmem_free_wakeup(vm_map *map, uint32_t addr, uint32_t size)
{
    kmem_free(map, addr, size);
    mtx_lock(&map->system_lock);
    if (map->needs_wakeup != 0) {
        map->needs_wakeup = 0;
        wakeup(map);
    }
    mtx_unlock(&map->system_lock);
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
        kld_map = map_create(kld_map_v, kld_map_v + kld_map_size);
    }
    pmap_init();
    vm_pager_init();
}
SYSINIT(vm_mem, SI_SUB_VM, SI_ORDER_FIRST, vm_mem_init, nullptr);

} // namespace torva
