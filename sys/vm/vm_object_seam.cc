// Temporary bodies of the object calls the address maps make, until the VM objects are merged.
#include "sys/sys/malloc.h"
#include "sys/vm/vm_object.h"

namespace torva {

constinit vm_object *kernel_object = nullptr;
constinit vm_object *kmem_object = nullptr;

vm_object *vm_object_allocate(int type, uint64_t size)
{
    auto *o = static_cast<vm_object *>(malloc(sizeof(vm_object), M_TEMP, M_WAITOK | M_ZERO));
    mtx_init(&o->lock, "vm object", nullptr, MTX_DEF | MTX_DUPOK);
    o->type = static_cast<uint8_t>(type);
    o->size = size;
    o->ref_count = 1;
    o->flags = OF_ONEMAPPING;
    return o;
}

void vm_object_reference(vm_object *object)
{
    if (object != nullptr) {
        mtx_lock(&object->lock);
        object->ref_count++;
        mtx_unlock(&object->lock);
    }
}

void vm_object_deallocate(vm_object *object)
{
    while (object != nullptr) {
        mtx_lock(&object->lock);
        bool last = --object->ref_count == 0;
        mtx_unlock(&object->lock);
        if (!last) {
            return;
        }
        vm_object *backing = object->backing_object;
        mtx_destroy(&object->lock);
        free(object, M_TEMP);
        object = backing;
    }
}

void vm_object_shadow(vm_object **object, uint64_t *offset, uint64_t length)
{
    vm_object *shadow = vm_object_allocate(OBJT_DEFAULT, length);
    shadow->backing_object = *object;
    shadow->backing_object_offset = *offset;
    *object = shadow;
    *offset = 0;
}

int vm_object_coalesce(vm_object *, uint64_t, uint64_t, uint64_t)
{
    return 0;
}

void vm_object_collapse(vm_object *) {}

void vm_object_page_remove(vm_object *, uint64_t, uint64_t, bool) {}

void vm_object_sync(vm_object *, uint64_t, uint64_t, bool, bool) {}

void vm_object_madvise(vm_object *, uint64_t, uint64_t, int) {}

void vm_object_set_flag(vm_object *object, uint16_t bits)
{
    object->flags |= bits;
}

void vm_object_clear_flag(vm_object *object, uint16_t bits)
{
    object->flags &= static_cast<uint16_t>(~bits);
}

} // namespace torva
