// Memory objects: a set of pages indexed by their page number within the object.
//
// Until address maps and objects are built, an object is only what the physical store of the
// blob memory managers needs: its lock, its size, its resident pages found by index.
#pragma once

#include <cstdint>

#include "sys/sys/mutex.h"

namespace torva {

struct vm_page;

// Pager types.
inline constexpr int OBJT_DEFAULT = 0;
inline constexpr int OBJT_PHYS = 4;

struct vm_object {
    mtx lock;                     // first field: taken around page look-ups, allocations, frees
    uint64_t size;                // in pages
    uint32_t resident_page_count; // pages entered in the object
    int type;                     // pager type
    vm_page *memq;                // resident pages, linked through their object links
};

inline void VM_OBJECT_LOCK(vm_object *object)
{
    mtx_lock(&object->lock);
}
inline void VM_OBJECT_UNLOCK(vm_object *object)
{
    mtx_unlock(&object->lock);
}

// Enters the page in the object at the page index / takes it out again; both under the object's
// lock.
void vm_page_insert(vm_page *m, vm_object *object, uint64_t pindex);
void vm_page_remove(vm_page *m);
// The resident page of the object at the index, or null; the caller holds the object's lock.
vm_page *vm_page_lookup(vm_object *object, uint64_t pindex);

} // namespace torva
