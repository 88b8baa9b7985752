// The pagers, until they are built: there is no physical-buffer pool to set up, and a pager's
// object is a bare memory object of the given type and size.
#include "sys/vm/vm_pager.h"

#include "sys/sys/malloc.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"

namespace torva {

MALLOC_DEFINE(M_VMOBJ, "vmobj", "memory objects");

void vm_pager_bufferinit() {}

vm_object *vm_pager_allocate(int type, void *handle, uint64_t size, int prot, uint64_t offset)
{
    (void)handle;
    (void)prot;
    (void)offset;
    auto *object = static_cast<vm_object *>(malloc(sizeof(vm_object), M_VMOBJ, M_NOWAIT | M_ZERO));
    if (object == nullptr) {
        return nullptr;
    }
    mtx_init(&object->lock, "vm object", nullptr, MTX_DEF);
    object->type = type;
    object->size = round_page(size) >> PAGE_SHIFT;
    return object;
}

} // namespace torva
