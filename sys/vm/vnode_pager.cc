// The vnode pager. Stand-in until it is built: no file has pages to read or write through the
// generic routines, so both fail with the pager's error result.
#include "sys/vm/vnode_pager.h"

#include "sys/vm/vm_pager.h"

namespace torva {

int vnode_pager_generic_getpages(vnode *, vm_page **, int, int)
{
    return VM_PAGER_ERROR;
}

int vnode_pager_generic_putpages(vnode *, vm_page **m, int count, int, int *rtvals)
{
    (void)m;
    for (int i = 0; i < count; i++) {
        rtvals[i] = VM_PAGER_ERROR;
    }
    return VM_PAGER_ERROR;
}

} // namespace torva
