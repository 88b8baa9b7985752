// VM objects: reference-counted containers of pages indexed by a 64-bit page index, each backed by
// the pager of its type. Private copies stack shadow objects in front of a backing object; the
// chains are shortened again by collapse and bypass when references go away.
#pragma once

#include <cstdint>

#include "sys/sys/mutex.h"
#include "sys/vm/vm_page.h"

namespace torva {

struct vm_object;
struct vm_page;

// Object types; each indexes the pager switch.
enum : uint8_t {
    OBJT_DEFAULT = 0,
    OBJT_SWAP = 1,
    OBJT_VNODE = 2,
    OBJT_DEVICE = 3,
    OBJT_PHYS = 4,
    OBJT_DEAD = 5,
};

// Object flags.
enum : uint16_t {
    OF_ACTIVE = 0x4,
    OF_DEAD = 0x8,
    OF_NOSPLIT = 0x10,
    OF_PIPWNT = 0x40,
    OF_WRITEABLE = 0x80,
    OF_MIGHTBEDIRTY = 0x100,
    OF_CLEANING = 0x200,
    OF_CONTIG = 0x400,
    OF_ONEMAPPING = 0x2000,
    OF_DEADWAIT = 0x4000,
    OF_NEEDGIANT = 0x8000,
};

// Page-clean flags.
enum : int {
    OPC_SYNC = 0x1,
    OPC_INVAL = 0x2,
    OPC_NOSYNC = 0x4,
    OPC_NOCLUSTER = 0x8,
};

// Page-level advice.
enum : int {
    MADV_WILLNEED = 3,
    MADV_DONTNEED = 4,
    MADV_FREE = 5,
};

// Backing-scan operations.
enum : int {
    OBSC_TEST_ALL_SHADOWED = 0x1,
    OBSC_COLLAPSE_NOWAIT = 0x2,
    OBSC_COLLAPSE_WAIT = 0x4,
};

// Links of the global object list and of a pager's object list.
struct vm_object_tqe {
    vm_object *tqe_next;
    vm_object **tqe_prev;
};
struct vm_object_tqh {
    vm_object *tqh_first;
    vm_object **tqh_last;
};
// The shadow list: its head in the backing object, the link in each shadow.
struct vm_object_lh {
    vm_object *lh_first;
};
struct vm_object_le {
    vm_object *le_next;
    vm_object **le_prev;
};

struct vm_object {
    mtx lock;
    vm_object_tqe object_list;   // on vm_object_list
    vm_object_lh shadow_head;    // the objects whose backing object this is
    vm_object_le shadow_list;    // on the backing object's shadow_head
    pglist memq;                 // resident pages in index order
    vm_page *root;               // root of the resident pages' splay tree
    uint64_t size;               // in pages
    uint32_t generation;         // changes with the shadow list and the page set
    uint32_t ref_count;          // map entries, shadows, pagers' users
    uint32_t shadow_count;       // objects on shadow_head
    uint8_t type;                // OBJT_*
    uint16_t flags;              // OF_*
    uint16_t pg_color;           // colour of page 0
    uint16_t paging_in_progress; // users that do not hold the lock
    uint32_t resident_page_count;
    vm_object *backing_object;
    uint64_t backing_object_offset; // bytes: this object's page 0 in the backing object
    vm_object_tqe pager_link;       // on a device or physical pager's list
    void *handle;                   // the pager's handle, null for anonymous objects
    union {
        // Device objects: the fake page records the pager made, linked through their queue
        // links.
        struct {
            pglist devp_pglist;
        } devp;
        // Vnode objects: the file size in bytes.
        struct {
            int64_t vnp_size;
        } vnp;
    } un_pager;
};

extern vm_object_tqh vm_object_list;
extern mtx vm_object_list_mtx;
extern vm_object kernel_object_store;
extern vm_object kmem_object_store;
extern vm_object *kernel_object;
extern vm_object *kmem_object;
extern uint32_t object_collapses;
extern uint32_t object_bypasses;
extern int msync_flush_flags;
extern int old_msync;

inline void VM_OBJECT_LOCK(vm_object *object)
{
    mtx_lock(&object->lock);
}
inline void VM_OBJECT_UNLOCK(vm_object *object)
{
    mtx_unlock(&object->lock);
}
inline int VM_OBJECT_TRYLOCK(vm_object *object)
{
    return mtx_trylock(&object->lock);
}
inline void VM_OBJECT_LOCK_ASSERT(vm_object *object, int what)
{
    mtx_assert(&object->lock, what);
}

// Start-up: the object list, the two static kernel objects and the object zone.
void vm_object_init();

// A new object with one reference (may sleep).
vm_object *vm_object_allocate(int type, uint64_t size);
void _vm_object_allocate(int type, uint64_t size, vm_object *object);

// References.
void vm_object_reference(vm_object *object);
void vm_object_reference_locked(vm_object *object);
void vm_object_deallocate(vm_object *object);
void vm_object_vndeallocate(vm_object *object);

// Shadowing, collapse, splitting at fork and coalescing.
void vm_object_shadow(vm_object **object, uint64_t *offset, uint64_t length);
void vm_object_collapse(vm_object *object);
int vm_object_backing_scan(vm_object *object, int op);
// The private object for the page range [offset in pages, + size) of a shared object: the pages
// move to it, the old object loses the caller's reference. Returns the new object, locked, or
// the old one (still locked) when there is nothing to split.
vm_object *vm_object_split_range(vm_object *object, uint64_t offset, uint64_t size);
// Gives a map entry a private object for its range; the entry's object is locked by the caller
// and its replacement comes back locked.
template <typename Entry> void vm_object_split(Entry *entry)
{
    vm_object *old = entry->object;
    vm_object *split = vm_object_split_range(old, entry->offset / PAGE_SIZE,
                                             (entry->end - entry->start) / PAGE_SIZE);
    if (split != old) {
        entry->object = split;
        entry->offset = 0;
    }
}
int vm_object_coalesce(vm_object *object, uint64_t offset, uint64_t prev_size, uint64_t next_size);

// Pages.
void vm_object_page_remove(vm_object *object, uint64_t start, uint64_t end, bool clean_only);
void vm_object_page_clean(vm_object *object, uint64_t start, uint64_t end, int flags);
void vm_object_sync(vm_object *object, uint64_t offset, uint64_t size, bool syncio,
                    bool invalidate);
void vm_object_madvise(vm_object *object, uint64_t pindex, uint64_t count, int advice);
void vm_object_terminate(vm_object *object);

// Flags and the paging count.
void vm_object_set_writeable_dirty(vm_object *object);
void vm_object_set_flag(vm_object *object, uint16_t bits);
void vm_object_clear_flag(vm_object *object, uint16_t bits);
void vm_object_pip_add(vm_object *object, int count);
void vm_object_pip_subtract(vm_object *object, int count);
void vm_object_pip_wakeup(vm_object *object);
void vm_object_pip_wakeupn(vm_object *object, int count);
void vm_object_pip_wait(vm_object *object, const char *wmesg);

// The debugger's displays of objects.
void vm_object_print_static(vm_object *object, bool full);
void vm_object_print(vm_object *object, bool full);

// Resident pages of an object (under its lock).
void vm_page_insert(vm_page *m, vm_object *object, uint64_t pindex);
void vm_page_remove(vm_page *m);
vm_page *vm_page_lookup(vm_object *object, uint64_t pindex);
void vm_page_rename(vm_page *m, vm_object *new_object, uint64_t new_pindex);
// The object's page at pindex, found or allocated with req (VM_ALLOC_*). A busy page is waited
// for; a missing page is allocated, zeroed when VM_ALLOC_ZERO asks and it is not already zero.
// Without VM_ALLOC_RETRY a wait returns null instead of trying again. The object lock is held on
// entry and on return, and dropped while waiting.
vm_page *vm_page_grab(vm_object *object, uint64_t pindex, int req);

} // namespace torva
