// The physical pager: objects whose pages are wired, zero-filled on first use and never paged
// out (shared memory that asks for physical backing).
#include "sys/mips/mips/pmap.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"

namespace torva {

constinit const pagerops physpagerops = {
    phys_pager_init,
    phys_pager_alloc,
    phys_pager_dealloc,
    phys_pager_getpages,
    phys_pager_putpages,
    phys_pager_haspage,
    nullptr,
};

constinit vm_object_tqh phys_pager_object_list = {};

namespace {

constinit mtx phys_pager_mtx = {};
// Serialises creation of named objects: 0 free, 1 held, -1 held with waiters.
constinit int phys_pager_alloc_lock = 0;

} // namespace

void phys_pager_init()
{
    phys_pager_object_list.tqh_first = nullptr;
    phys_pager_object_list.tqh_last = &phys_pager_object_list.tqh_first;
    mtx_init(&phys_pager_mtx, "phys_pager list", nullptr, MTX_DEF);
}

vm_object *phys_pager_alloc(void *handle, uint64_t size, int prot, uint64_t foff)
{
    (void)prot;
    if ((foff & PAGE_MASK) != 0) {
        return nullptr;
    }
    uint64_t pindex = round_page(foff + size) / PAGE_SIZE;
    if (handle == nullptr) {
        return vm_object_allocate(OBJT_PHYS, pindex);
    }
    mtx_lock(&Giant);
    while (phys_pager_alloc_lock != 0) {
        phys_pager_alloc_lock = -1;
        msleep(&phys_pager_alloc_lock, &Giant, PVM, "swpalc", 0);
    }
    phys_pager_alloc_lock = 1;
    vm_object *object = vm_pager_object_lookup(&phys_pager_object_list, handle);
    if (object == nullptr) {
        object = vm_object_allocate(OBJT_PHYS, pindex);
        object->handle = handle;
        vm_pager_object_link(&phys_pager_object_list, &phys_pager_mtx, object);
    } else {
        vm_pager_object_reuse(object, pindex);
    }
    if (phys_pager_alloc_lock == -1) {
        wakeup(&phys_pager_alloc_lock);
    }
    phys_pager_alloc_lock = 0;
    mtx_unlock(&Giant);
    return object;
}

void phys_pager_dealloc(vm_object *object)
{
    if (object->handle == nullptr) {
        return;
    }
    vm_pager_object_unlink(&phys_pager_object_list, &phys_pager_mtx, object);
}

int phys_pager_getpages(vm_object *object, vm_page **pages, int count, int reqpage)
{
    VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
    for (int i = 0; i < count; i++) {
        vm_page *m = pages[i];
        if (m->valid_bits == 0) {
            if ((m->flags & PG_ZEROED) == 0) {
                pmap_zero_page(m);
            }
            m->valid_bits = VM_PAGE_BITS_ALL;
        }
    }
    mtx_lock(&vm_page_queue_mtx);
    for (int i = 0; i < count; i++) {
        vm_page *m = pages[i];
        vm_page_unmanage(m);
        m->dirty_bits = 0;
        if (i != reqpage) {
            m->busy = 0;
            vm_page_wakeup(m);
        }
    }
    mtx_unlock(&vm_page_queue_mtx);
    return VM_PAGER_OK;
}

void phys_pager_putpages(vm_object *, vm_page **, int, int, int *)
{
    panic("phys_pager_putpage called");
}

bool phys_pager_haspage(vm_object *, uint64_t pindex, int *before, int *after)
{
    if (before != nullptr) {
        *before = static_cast<int>(pindex % 1024);
    }
    if (after != nullptr) {
        *after = static_cast<int>(1023 - pindex % 1024);
    }
    return true;
}

} // namespace torva
