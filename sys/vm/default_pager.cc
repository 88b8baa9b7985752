// The default pager: anonymous memory that has never been paged out. It has no pages of its own;
// writing a page out is the swap pager's work, which turns the object into a swap object.
#include "sys/sys/systm.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"

namespace torva {

constinit const pagerops defaultpagerops = {
    nullptr,
    default_pager_alloc,
    default_pager_dealloc,
    default_pager_getpages,
    default_pager_putpages,
    default_pager_haspage,
    nullptr,
};

vm_object *default_pager_alloc(void *handle, uint64_t size, int prot, uint64_t offset)
{
    (void)prot;
    if (handle != nullptr) {
        panic("default_pager_alloc: handle specified");
    }
    return vm_object_allocate(OBJT_DEFAULT, round_page(offset + size) / PAGE_SIZE);
}

void default_pager_dealloc(vm_object *) {}

int default_pager_getpages(vm_object *, vm_page **, int, int)
{
    return VM_PAGER_FAIL;
}

void default_pager_putpages(vm_object *object, vm_page **pages, int count, int flags, int *rtvals)
{
    const pagerops *swap = pagertab[OBJT_SWAP];
    if (swap != nullptr) {
        swap->putpages(object, pages, count, flags, rtvals);
        return;
    }
    // No swap pager: nothing can take the pages.
    for (int i = 0; i < count; i++) {
        rtvals[i] = VM_PAGER_FAIL;
    }
}

bool default_pager_haspage(vm_object *, uint64_t, int *, int *)
{
    return false;
}

} // namespace torva
