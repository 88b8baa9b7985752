// Memory objects, until address maps and objects are built: the resident pages of an object are
// a list searched by index.
#include "sys/vm/vm_object.h"

#include "sys/sys/systm.h"
#include "sys/vm/vm_page.h"

namespace torva {

void vm_page_insert(vm_page *m, vm_object *object, uint64_t pindex)
{
    mtx_assert(&object->lock, MA_OWNED);
    KASSERT(m->object == nullptr);
    m->object = object;
    m->pindex = pindex;
    if (object->memq.tqh_last == nullptr) {
        object->memq.tqh_last = &object->memq.tqh_first;
    }
    m->obj_link.tqe_next = nullptr;
    m->obj_link.tqe_prev = object->memq.tqh_last;
    *object->memq.tqh_last = m;
    object->memq.tqh_last = &m->obj_link.tqe_next;
    object->resident_page_count++;
}

void vm_page_remove(vm_page *m)
{
    vm_object *object = m->object;
    if (object == nullptr) {
        return;
    }
    mtx_assert(&object->lock, MA_OWNED);
    if (m->obj_link.tqe_next != nullptr) {
        m->obj_link.tqe_next->obj_link.tqe_prev = m->obj_link.tqe_prev;
    } else {
        object->memq.tqh_last = m->obj_link.tqe_prev;
    }
    *m->obj_link.tqe_prev = m->obj_link.tqe_next;
    m->obj_link.tqe_next = nullptr;
    m->obj_link.tqe_prev = nullptr;
    m->object = nullptr;
    object->resident_page_count--;
}

vm_page *vm_page_lookup(vm_object *object, uint64_t pindex)
{
    mtx_assert(&object->lock, MA_OWNED);
    for (vm_page *m = object->memq.tqh_first; m != nullptr; m = m->obj_link.tqe_next) {
        if (m->pindex == pindex) {
            return m;
        }
    }
    return nullptr;
}

} // namespace torva
