// VM objects: allocation, references and deallocation, shadowing, collapse and bypass, splitting
// at fork, coalescing, page removal and cleaning, advice, synchronisation, termination, the
// resident pages' splay tree, and the debugger's displays of objects.
#include "sys/vm/vm_object.h"

#include "sys/ddb/ddb.h"
#include "sys/mips/mips/pmap.h"
#include "sys/sys/proc.h"
#include "sys/sys/synch.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/vnode.h"
#include "sys/sys/systm.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"

namespace torva {

void vm_pageq_insert_head(int queue, vm_page *m);

constinit vm_object_tqh vm_object_list = {};
constinit mtx vm_object_list_mtx = {};
constinit vm_object kernel_object_store = {};
constinit vm_object kmem_object_store = {};
constinit vm_object *kernel_object = &kernel_object_store;
constinit vm_object *kmem_object = &kmem_object_store;
constinit uint32_t object_collapses = 0;
constinit uint32_t object_bypasses = 0;
constinit int msync_flush_flags = 1;
constinit int old_msync = 0;

SYSCTL_INT(_vm, OID_AUTO, msync_flush_flags, CTLFLAG_RW, &msync_flush_flags, 0, nullptr);
SYSCTL_INT(_vm, OID_AUTO, old_msync, CTLFLAG_RW, &old_msync, 0,
           "Use old (insecure) msync behavior");

namespace {

constinit uma_zone *obj_zone = nullptr;
constinit int next_index = 0;

// ---- list helpers ------------------------------------------------------------------------------

void list_init(vm_object_tqh *head)
{
    head->tqh_first = nullptr;
    head->tqh_last = &head->tqh_first;
}

void list_insert_tail(vm_object_tqh *head, vm_object *o, vm_object_tqe vm_object::*link)
{
    (o->*link).tqe_next = nullptr;
    (o->*link).tqe_prev = head->tqh_last;
    *head->tqh_last = o;
    head->tqh_last = &(o->*link).tqe_next;
}

void list_remove(vm_object_tqh *head, vm_object *o, vm_object_tqe vm_object::*link)
{
    if ((o->*link).tqe_next != nullptr) {
        ((o->*link).tqe_next->*link).tqe_prev = (o->*link).tqe_prev;
    } else {
        head->tqh_last = (o->*link).tqe_prev;
    }
    *(o->*link).tqe_prev = (o->*link).tqe_next;
    (o->*link).tqe_next = nullptr;
    (o->*link).tqe_prev = nullptr;
}

void shadow_insert_head(vm_object *backing, vm_object *o)
{
    o->shadow_list.le_next = backing->shadow_head.lh_first;
    if (o->shadow_list.le_next != nullptr) {
        o->shadow_list.le_next->shadow_list.le_prev = &o->shadow_list.le_next;
    }
    backing->shadow_head.lh_first = o;
    o->shadow_list.le_prev = &backing->shadow_head.lh_first;
}

void shadow_remove(vm_object *o)
{
    if (o->shadow_list.le_next != nullptr) {
        o->shadow_list.le_next->shadow_list.le_prev = o->shadow_list.le_prev;
    }
    *o->shadow_list.le_prev = o->shadow_list.le_next;
    o->shadow_list.le_next = nullptr;
    o->shadow_list.le_prev = nullptr;
}

bool anonymous_type(const vm_object *o)
{
    return o->type == OBJT_DEFAULT || o->type == OBJT_SWAP;
}

// Sleeps on a busy page until it is released: the object's lock and the page-queue mutex (held
// on entry) are released for the sleep; only the page-queue mutex is retaken.
void sleep_on_busy_page(vm_page *m, vm_object *object, vm_object *other, const char *wmesg)
{
    vm_page_flag_set(m, PG_WAITERS | PG_REFD);
    if (other != nullptr) {
        VM_OBJECT_UNLOCK(other);
    }
    VM_OBJECT_UNLOCK(object);
    msleep(m, &vm_page_queue_mtx, static_cast<int>(PVM) | PDROP, wmesg, 0);
}

// Advice that a page is not needed soon: cheap most of the time, otherwise the page moves to the
// inactive queue (its head when clean).
void page_dontneed(vm_page *m)
{
    static constinit int dnweight = 0;
    mtx_assert(&vm_page_queue_mtx, MA_OWNED);
    int dnw = ++dnweight;
    bool inactive_or_cached =
        m->queue == PQ_INACTIVE || (m->queue != PQ_NONE && m->queue - m->color == PQ_CACHE);
    if ((dnw & 0x1f0) == 0 || inactive_or_cached) {
        if (m->activity >= 5) {
            m->activity--;
        }
        return;
    }
    if (m->dirty_bits == 0 && pmap_is_modified(m)) {
        vm_page_dirty(m);
    }
    if (m->queue == PQ_INACTIVE || m->wire_count != 0 || (m->flags & PG_UNQUEUED) != 0) {
        return;
    }
    if (m->dirty_bits == 0 && (dnw & 0x70) != 0) {
        m->flags &= static_cast<uint16_t>(~PG_INACT_PASS);
        vm_pageq_remove(m);
        vm_pageq_insert_head(PQ_INACTIVE, m);
    } else {
        vm_page_deactivate(m);
    }
}

// Frees a page of an object, or only takes a wired one out of it.
void free_or_remove(vm_page *m)
{
    if (m->wire_count != 0) {
        vm_page_remove(m);
    } else {
        vm_page_free(m);
    }
}

} // namespace

// ---- resident pages ----------------------------------------------------------------------------

namespace {

// Top-down splay of the tree at root on pindex: the page with that index, or the last page met
// on the way to where it would be, becomes the root.
vm_page *page_splay(uint64_t pindex, vm_page *root)
{
    if (root == nullptr) {
        return nullptr;
    }
    vm_page *left_tree = nullptr; // pages below pindex, its largest last
    vm_page *right_tree = nullptr;
    vm_page **left_max = &left_tree; // where the next smaller page hangs
    vm_page **right_min = &right_tree;
    for (;;) {
        if (pindex < root->pindex) {
            vm_page *y = root->tree_left;
            if (y == nullptr) {
                break;
            }
            if (pindex < y->pindex) {
                root->tree_left = y->tree_right;
                y->tree_right = root;
                root = y;
                if (root->tree_left == nullptr) {
                    break;
                }
            }
            *right_min = root;
            right_min = &root->tree_left;
            root = root->tree_left;
        } else if (pindex > root->pindex) {
            vm_page *y = root->tree_right;
            if (y == nullptr) {
                break;
            }
            if (pindex > y->pindex) {
                root->tree_right = y->tree_left;
                y->tree_left = root;
                root = y;
                if (root->tree_right == nullptr) {
                    break;
                }
            }
            *left_max = root;
            left_max = &root->tree_right;
            root = root->tree_right;
        } else {
            break;
        }
    }
    *left_max = root->tree_left;
    *right_min = root->tree_right;
    root->tree_left = left_tree;
    root->tree_right = right_tree;
    return root;
}

void memq_insert_before(vm_page *at, vm_page *m)
{
    m->obj_link.tqe_next = at;
    m->obj_link.tqe_prev = at->obj_link.tqe_prev;
    *at->obj_link.tqe_prev = m;
    at->obj_link.tqe_prev = &m->obj_link.tqe_next;
}

void memq_insert_after(vm_object *object, vm_page *at, vm_page *m)
{
    m->obj_link.tqe_next = at->obj_link.tqe_next;
    if (m->obj_link.tqe_next != nullptr) {
        m->obj_link.tqe_next->obj_link.tqe_prev = &m->obj_link.tqe_next;
    } else {
        object->memq.tqh_last = &m->obj_link.tqe_next;
    }
    at->obj_link.tqe_next = m;
    m->obj_link.tqe_prev = &at->obj_link.tqe_next;
}

} // namespace

void vm_page_insert(vm_page *m, vm_object *object, uint64_t pindex)
{
    mtx_assert(&object->lock, MA_OWNED);
    if (m->object != nullptr) {
        panic("vm_page_insert: page already inserted");
    }
    m->object = object;
    m->pindex = pindex;
    vm_page *root = object->root;
    if (root == nullptr) {
        m->tree_left = nullptr;
        m->tree_right = nullptr;
        m->obj_link.tqe_next = nullptr;
        m->obj_link.tqe_prev = object->memq.tqh_last;
        *object->memq.tqh_last = m;
        object->memq.tqh_last = &m->obj_link.tqe_next;
    } else {
        root = page_splay(pindex, root);
        if (pindex < root->pindex) {
            m->tree_left = root->tree_left;
            m->tree_right = root;
            root->tree_left = nullptr;
            memq_insert_before(root, m);
        } else if (pindex == root->pindex) {
            object->root = root;
            m->object = nullptr;
            panic("vm_page_insert: offset already allocated");
        } else {
            m->tree_right = root->tree_right;
            m->tree_left = root;
            root->tree_right = nullptr;
            memq_insert_after(object, root, m);
        }
    }
    object->root = m;
    object->generation++;
    object->resident_page_count++;
    if ((m->flags & PG_WRITEMAPPED) != 0) {
        vm_object_set_writeable_dirty(object);
    }
}

void vm_page_remove(vm_page *m)
{
    vm_object *object = m->object;
    if (object == nullptr) {
        return;
    }
    mtx_assert(&object->lock, MA_OWNED);
    if ((m->flags & PG_BUSY) != 0) {
        vm_page_wakeup(m);
    }
    if (m != object->root) {
        page_splay(m->pindex, object->root);
    }
    vm_page *root;
    if (m->tree_left == nullptr) {
        root = m->tree_right;
    } else {
        root = page_splay(m->pindex, m->tree_left);
        root->tree_right = m->tree_right;
    }
    object->root = root;
    if (m->obj_link.tqe_next != nullptr) {
        m->obj_link.tqe_next->obj_link.tqe_prev = m->obj_link.tqe_prev;
    } else {
        object->memq.tqh_last = m->obj_link.tqe_prev;
    }
    *m->obj_link.tqe_prev = m->obj_link.tqe_next;
    m->obj_link.tqe_next = nullptr;
    m->obj_link.tqe_prev = nullptr;
    m->tree_left = nullptr;
    m->tree_right = nullptr;
    object->resident_page_count--;
    object->generation++;
    m->object = nullptr;
}

vm_page *vm_page_lookup(vm_object *object, uint64_t pindex)
{
    mtx_assert(&object->lock, MA_OWNED);
    vm_page *m = object->root;
    if (m != nullptr && m->pindex != pindex) {
        m = page_splay(pindex, m);
        object->root = m;
        if (m->pindex != pindex) {
            m = nullptr;
        }
    }
    return m;
}

void vm_page_rename(vm_page *m, vm_object *new_object, uint64_t new_pindex)
{
    vm_page_remove(m);
    vm_page_insert(m, new_object, new_pindex);
    if (m->queue != PQ_NONE && m->queue - m->color == PQ_CACHE) {
        vm_page_deactivate(m);
    }
    vm_page_dirty(m);
}

vm_page *vm_page_grab(vm_object *object, uint64_t pindex, int req)
{
    mtx_assert(&object->lock, MA_OWNED);
    for (;;) {
        vm_page *m = vm_page_lookup(object, pindex);
        if (m != nullptr) {
            mtx_lock(&vm_page_queue_mtx);
            if (vm_page_sleep_if_busy(m, 1, "pgrbwt") != 0) {
                if ((req & VM_ALLOC_RETRY) == 0) {
                    return nullptr;
                }
                continue;
            }
            if ((req & VM_ALLOC_WIRED) != 0) {
                vm_page_wire(m);
            }
            if ((req & VM_ALLOC_NOBUSY) == 0) {
                vm_page_busy(m);
            }
            mtx_unlock(&vm_page_queue_mtx);
            return m;
        }
        m = vm_page_alloc(object, pindex, req & ~VM_ALLOC_RETRY);
        if (m != nullptr) {
            if ((req & VM_ALLOC_ZERO) != 0 && (m->flags & PG_ZEROED) == 0) {
                pmap_zero_page(m);
            }
            return m;
        }
        VM_OBJECT_UNLOCK(object);
        vm_wait();
        VM_OBJECT_LOCK(object);
        if ((req & VM_ALLOC_RETRY) == 0) {
            return nullptr;
        }
    }
}

// ---- allocation and references -----------------------------------------------------------------

namespace {

int vm_object_zinit(void *mem, int size, int flags)
{
    (void)size;
    (void)flags;
    auto *object = static_cast<vm_object *>(mem);
    __builtin_memset(static_cast<void *>(&object->lock), 0, sizeof(object->lock));
    mtx_init(&object->lock, "vm object", "standard object", MTX_DEF | MTX_DUPOK);
    object->paging_in_progress = 0;
    object->resident_page_count = 0;
    object->shadow_count = 0;
    return 0;
}

} // namespace

void _vm_object_allocate(int type, uint64_t size, vm_object *object)
{
    object->memq.tqh_first = nullptr;
    object->memq.tqh_last = &object->memq.tqh_first;
    object->root = nullptr;
    object->shadow_head.lh_first = nullptr;
    object->type = static_cast<uint8_t>(type);
    object->size = size;
    object->generation = 1;
    object->ref_count = 1;
    object->flags = (type == OBJT_DEFAULT || type == OBJT_SWAP) ? OF_ONEMAPPING : 0;
    int incr = size >= 20 ? 19 : static_cast<int>(size);
    object->pg_color = static_cast<uint16_t>(next_index);
    next_index = (next_index + incr) & PQ_COLORMASK;
    object->handle = nullptr;
    object->backing_object = nullptr;
    object->backing_object_offset = 0;
    object->pager_link.tqe_next = nullptr;
    object->pager_link.tqe_prev = nullptr;
    __builtin_memset(&object->un_pager, 0, sizeof(object->un_pager));
    mtx_lock(&vm_object_list_mtx);
    list_insert_tail(&vm_object_list, object, &vm_object::object_list);
    mtx_unlock(&vm_object_list_mtx);
}

void vm_object_init()
{
    list_init(&vm_object_list);
    mtx_init(&vm_object_list_mtx, "vm object_list", nullptr, MTX_DEF);
    mtx_init(&kernel_object->lock, "vm object", "kernel object", MTX_DEF | MTX_DUPOK);
    _vm_object_allocate(OBJT_DEFAULT, 0x3fffc, kernel_object);
    mtx_init(&kmem_object->lock, "vm object", "kmem object", MTX_DEF | MTX_DUPOK);
    _vm_object_allocate(OBJT_DEFAULT, 0x3fffc, kmem_object);
    obj_zone = uma_zcreate("VM OBJECT", sizeof(vm_object), nullptr, nullptr, vm_object_zinit,
                           nullptr, 7, UMA_ZONE_VMPAGES | UMA_ZONE_KEEPPAGES);
    uma_prealloc(obj_zone, 256);
}

vm_object *vm_object_allocate(int type, uint64_t size)
{
    auto *object = static_cast<vm_object *>(uma_zalloc(obj_zone, M_WAITOK));
    _vm_object_allocate(type, size, object);
    return object;
}

void vm_object_reference(vm_object *object)
{
    if (object == nullptr) {
        return;
    }
    VM_OBJECT_LOCK(object);
    vm_object_reference_locked(object);
    VM_OBJECT_UNLOCK(object);
}

void vm_object_reference_locked(vm_object *object)
{
    VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
    object->ref_count++;
    // Each reference to a file's object holds the vnode too (the deallocation releases it).
    if (object->type == OBJT_VNODE && object->handle != nullptr) {
        vref(static_cast<vnode *>(object->handle));
    }
}

void vm_object_vndeallocate(vm_object *object)
{
    VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
    auto *vp = static_cast<vnode *>(object->handle);
    object->ref_count--;
    if (object->ref_count == 0 && vp != nullptr) {
        vp->v_vflag &= ~VV_TEXT;
    }
    VM_OBJECT_UNLOCK(object);
    // The reference the vnode pager took for this object reference.
    if (vp != nullptr) {
        vrele(vp);
    }
}

namespace {

// Frees an object that holds no pages and no links any more.
void object_free(vm_object *object)
{
    mtx_lock(&vm_object_list_mtx);
    list_remove(&vm_object_list, object, &vm_object::object_list);
    mtx_unlock(&vm_object_list_mtx);
    if (object == kernel_object || object == kmem_object) {
        return;
    }
    uma_zfree(obj_zone, object);
}

} // namespace

void vm_object_deallocate(vm_object *object)
{
    while (object != nullptr) {
        if (object->type == OBJT_VNODE) {
            VM_OBJECT_LOCK(object);
            vm_object_vndeallocate(object);
            return;
        }
        VM_OBJECT_LOCK(object);
        KASSERT(object->ref_count != 0);
        object->ref_count--;
        if (object->ref_count > 1) {
            VM_OBJECT_UNLOCK(object);
            return;
        }
        if (object->ref_count == 1) {
            if (object->shadow_count == 0) {
                vm_object_set_flag(object, OF_ONEMAPPING);
                VM_OBJECT_UNLOCK(object);
                return;
            }
            if (object->shadow_count == 1 && object->handle == nullptr && anonymous_type(object)) {
                vm_object *robject = object->shadow_head.lh_first;
                if (!VM_OBJECT_TRYLOCK(robject)) {
                    // The shadow's lock comes before ours: back off and start over.
                    object->ref_count++;
                    VM_OBJECT_UNLOCK(object);
                    tsleep(&proc0, PVM, "vmo_de", 1);
                    continue;
                }
                if ((robject->flags & OF_DEAD) != 0 || robject->handle != nullptr ||
                    !anonymous_type(robject)) {
                    VM_OBJECT_UNLOCK(robject);
                    VM_OBJECT_UNLOCK(object);
                    return;
                }
                robject->ref_count++;
                if (robject->paging_in_progress != 0 || object->paging_in_progress != 0) {
                    // A fault is using one of the two. While we wait without their locks the
                    // shadow may be collapsed by someone else, and with our object down to the
                    // shadow's link alone that would free it under us: our reference stays
                    // until the wait is over, then we start over.
                    object->ref_count++;
                    VM_OBJECT_UNLOCK(object);
                    vm_object_pip_wait(robject, "objde1");
                    VM_OBJECT_UNLOCK(robject);
                    VM_OBJECT_LOCK(object);
                    vm_object_pip_wait(object, "objde2");
                    VM_OBJECT_UNLOCK(object);
                    vm_object_deallocate(robject);
                    continue;
                }
                VM_OBJECT_UNLOCK(object);
                if (robject->ref_count == 1) {
                    // Our reference was the shadow's only one besides the one just taken:
                    // the shadow goes, and we lose our last reference through its link.
                    robject->ref_count--;
                    object = robject;
                    // Fall through to termination of the shadow below.
                } else {
                    object = robject;
                    vm_object_collapse(object);
                    VM_OBJECT_UNLOCK(object);
                    continue;
                }
            } else {
                VM_OBJECT_UNLOCK(object);
                return;
            }
        }
        // The last reference is gone.
        vm_object *temp = object->backing_object;
        if (temp != nullptr) {
            VM_OBJECT_LOCK(temp);
            shadow_remove(object);
            temp->shadow_count--;
            temp->generation++;
            VM_OBJECT_UNLOCK(temp);
            object->backing_object = nullptr;
        }
        if ((object->flags & OF_DEAD) == 0) {
            vm_object_terminate(object);
        } else {
            VM_OBJECT_UNLOCK(object);
        }
        object = temp;
    }
}

void vm_object_terminate(vm_object *object)
{
    VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
    vm_object_set_flag(object, OF_DEAD);
    vm_object_pip_wait(object, "objtrm");
    KASSERT(object->ref_count == 0);
    mtx_lock(&vm_page_queue_mtx);
    vm_page *p;
    while ((p = object->memq.tqh_first) != nullptr) {
        KASSERT(p->busy == 0 && (p->flags & PG_BUSY) == 0);
        if (p->wire_count == 0) {
            vm_page_free(p);
        } else {
            vm_page_remove(p);
        }
    }
    mtx_unlock(&vm_page_queue_mtx);
    vm_pager_deallocate(object);
    VM_OBJECT_UNLOCK(object);
    object_free(object);
}

// ---- shadowing and collapse --------------------------------------------------------------------

void vm_object_shadow(vm_object **object, uint64_t *offset, uint64_t length)
{
    vm_object *source = *object;
    if (source != nullptr && source->ref_count == 1 && source->handle == nullptr &&
        anonymous_type(source)) {
        return;
    }
    vm_object *result = vm_object_allocate(OBJT_DEFAULT, length);
    result->backing_object = source;
    if (source != nullptr) {
        VM_OBJECT_LOCK(source);
        shadow_insert_head(source, result);
        source->shadow_count++;
        source->generation++;
        uint64_t len = length > source->size ? length : source->size;
        if (len >= 20 || source->generation > 1) {
            len = 19;
        }
        result->pg_color =
            static_cast<uint16_t>((source->pg_color + len * source->generation) & PQ_COLORMASK);
        result->flags |= source->flags & OF_NEEDGIANT;
        VM_OBJECT_UNLOCK(source);
        next_index = (result->pg_color + 19) & PQ_COLORMASK;
    }
    result->backing_object_offset = *offset;
    *offset = 0;
    *object = result;
}

int vm_object_backing_scan(vm_object *object, int op)
{
    vm_object *backing = object->backing_object;
    uint64_t boff = object->backing_object_offset / PAGE_SIZE;
    if ((op & OBSC_TEST_ALL_SHADOWED) != 0 && backing->type != OBJT_DEFAULT) {
        return 0;
    }
    if ((op & OBSC_COLLAPSE_WAIT) != 0) {
        vm_object_set_flag(backing, OF_DEAD);
    }
    mtx_lock(&vm_page_queue_mtx);
    vm_page *p = backing->memq.tqh_first;
    while (p != nullptr) {
        vm_page *next = p->obj_link.tqe_next;
        uint64_t pindex = p->pindex;
        bool visible = pindex >= boff && pindex - boff < object->size;
        uint64_t new_pindex = pindex - boff;
        if ((op & OBSC_TEST_ALL_SHADOWED) != 0) {
            if (visible) {
                vm_page *pp = vm_page_lookup(object, new_pindex);
                if ((pp == nullptr || pp->valid_bits == 0) &&
                    !vm_pager_has_page(object, new_pindex, nullptr, nullptr)) {
                    mtx_unlock(&vm_page_queue_mtx);
                    return 0;
                }
            }
            p = next;
            continue;
        }
        if ((op & OBSC_COLLAPSE_NOWAIT) != 0 &&
            ((p->flags & PG_BUSY) != 0 || p->busy != 0 || p->valid_bits == 0)) {
            p = next;
            continue;
        }
        if ((op & OBSC_COLLAPSE_WAIT) != 0 && ((p->flags & PG_BUSY) != 0 || p->busy != 0)) {
            sleep_on_busy_page(p, object, backing, "vmocol");
            VM_OBJECT_LOCK(object);
            VM_OBJECT_LOCK(backing);
            mtx_lock(&vm_page_queue_mtx);
            p = backing->memq.tqh_first;
            continue;
        }
        // Collapsing. (A swap backing object would free the page's swap slot here.)
        if (!visible) {
            pmap_remove_all(p);
            free_or_remove(p);
        } else {
            vm_page *pp = vm_page_lookup(object, new_pindex);
            if (pp != nullptr || vm_pager_has_page(object, new_pindex, nullptr, nullptr)) {
                pmap_remove_all(p);
                free_or_remove(p);
            } else {
                vm_page_rename(p, object, new_pindex);
            }
        }
        p = next;
    }
    mtx_unlock(&vm_page_queue_mtx);
    return 1;
}

void vm_object_collapse(vm_object *object)
{
    VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
    for (;;) {
        vm_object *backing = object->backing_object;
        if (backing == nullptr) {
            return;
        }
        VM_OBJECT_LOCK(backing);
        if (backing->handle != nullptr || !anonymous_type(backing) ||
            (backing->flags & OF_DEAD) != 0 || object->handle != nullptr ||
            !anonymous_type(object) || (object->flags & OF_DEAD) != 0) {
            VM_OBJECT_UNLOCK(backing);
            return;
        }
        if (object->paging_in_progress != 0 || backing->paging_in_progress != 0) {
            if (backing->ref_count == 1) {
                vm_object_backing_scan(object, OBSC_COLLAPSE_NOWAIT);
            }
            VM_OBJECT_UNLOCK(backing);
            return;
        }
        if (backing->ref_count == 1) {
            // We are the backing object's only user: take over its pages and its place.
            vm_object_backing_scan(object, OBSC_COLLAPSE_WAIT);
            shadow_remove(object);
            backing->shadow_count--;
            backing->generation++;
            vm_object *bb = backing->backing_object;
            if (bb != nullptr) {
                VM_OBJECT_LOCK(bb);
                shadow_remove(backing);
                shadow_insert_head(bb, object);
                bb->generation++;
                VM_OBJECT_UNLOCK(bb);
            }
            object->backing_object = bb;
            object->backing_object_offset += backing->backing_object_offset;
            KASSERT(backing->ref_count == 1);
            KASSERT(backing->resident_page_count == 0);
            VM_OBJECT_UNLOCK(backing);
            object_free(backing);
            object_collapses++;
            continue;
        }
        // Bypass: when every page of the backing object we can see is shadowed by ours, we
        // can skip it and use its own backing object.
        if (object->size != object->resident_page_count &&
            vm_object_backing_scan(object, OBSC_TEST_ALL_SHADOWED) == 0) {
            VM_OBJECT_UNLOCK(backing);
            return;
        }
        shadow_remove(object);
        backing->shadow_count--;
        backing->generation++;
        vm_object *bb = backing->backing_object;
        object->backing_object = bb;
        if (bb != nullptr) {
            VM_OBJECT_LOCK(bb);
            shadow_insert_head(bb, object);
            bb->shadow_count++;
            bb->generation++;
            vm_object_reference_locked(bb);
            VM_OBJECT_UNLOCK(bb);
            object->backing_object_offset += backing->backing_object_offset;
        }
        // Our reference to the backing object goes; it keeps other users, so it stays.
        KASSERT(backing->ref_count > 1);
        backing->ref_count--;
        VM_OBJECT_UNLOCK(backing);
        object_bypasses++;
    }
}

vm_object *vm_object_split_range(vm_object *orig, uint64_t offidxstart, uint64_t size)
{
    VM_OBJECT_LOCK_ASSERT(orig, MA_OWNED);
    if (!anonymous_type(orig) || orig->ref_count < 2) {
        return orig;
    }
    VM_OBJECT_UNLOCK(orig);
    vm_object *new_object = vm_object_allocate(OBJT_DEFAULT, size);
    VM_OBJECT_LOCK(new_object);
    VM_OBJECT_LOCK(orig);
    vm_object *source = orig->backing_object;
    if (source != nullptr) {
        VM_OBJECT_LOCK(source);
        shadow_insert_head(source, new_object);
        source->shadow_count++;
        source->generation++;
        vm_object_reference_locked(source);
        source->flags &= static_cast<uint16_t>(~OF_ONEMAPPING);
        VM_OBJECT_UNLOCK(source);
        new_object->backing_object_offset = orig->backing_object_offset + offidxstart * PAGE_SIZE;
        new_object->backing_object = source;
    }
    new_object->flags |= orig->flags & OF_NEEDGIANT;
    mtx_lock(&vm_page_queue_mtx);
    for (uint64_t idx = 0; idx < size; idx++) {
        vm_page *m = vm_page_lookup(orig, offidxstart + idx);
        if (m == nullptr) {
            continue;
        }
        if ((m->flags & PG_BUSY) != 0 || m->busy != 0) {
            sleep_on_busy_page(m, orig, new_object, "spltwt");
            VM_OBJECT_LOCK(new_object);
            VM_OBJECT_LOCK(orig);
            mtx_lock(&vm_page_queue_mtx);
            idx--;
            continue;
        }
        vm_page_rename(m, new_object, idx);
        vm_page_busy(m);
    }
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(orig);
    mtx_lock(&vm_page_queue_mtx);
    for (vm_page *m = new_object->memq.tqh_first; m != nullptr; m = m->obj_link.tqe_next) {
        vm_page_wakeup(m);
    }
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(new_object);
    vm_object_deallocate(orig);
    VM_OBJECT_LOCK(new_object);
    return new_object;
}

int vm_object_coalesce(vm_object *object, uint64_t offset, uint64_t prev_size, uint64_t next_size)
{
    if (object == nullptr) {
        return 1;
    }
    VM_OBJECT_LOCK(object);
    if (!anonymous_type(object)) {
        VM_OBJECT_UNLOCK(object);
        return 0;
    }
    vm_object_collapse(object);
    if (object->backing_object != nullptr) {
        VM_OBJECT_UNLOCK(object);
        return 0;
    }
    uint64_t prev_pages = prev_size / PAGE_SIZE;
    uint64_t next_pages = next_size / PAGE_SIZE;
    uint64_t next_pindex = offset / PAGE_SIZE + prev_pages;
    if (object->ref_count > 1 && object->size != next_pindex) {
        VM_OBJECT_UNLOCK(object);
        return 0;
    }
    if (next_pindex < object->size) {
        // Only here with one reference: what lies past the old end is stale.
        vm_object_page_remove(object, next_pindex, next_pindex + next_pages, false);
    }
    if (next_pindex + next_pages > object->size) {
        object->size = next_pindex + next_pages;
    }
    VM_OBJECT_UNLOCK(object);
    return 1;
}

// ---- page removal, cleaning, sync and advice ---------------------------------------------------

void vm_object_page_remove(vm_object *object, uint64_t start, uint64_t end, bool clean_only)
{
    VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
    if (object->resident_page_count == 0) {
        return;
    }
    vm_object_pip_add(object, 1);
    mtx_lock(&vm_page_queue_mtx);
again:
    vm_page *p;
    if (start == 0) {
        p = object->memq.tqh_first;
    } else {
        p = vm_page_lookup(object, start);
        if (p == nullptr) {
            // The first page after start: splaying left the nearest page at the root.
            p = object->root;
            if (p != nullptr && p->pindex < start) {
                p = p->obj_link.tqe_next;
            }
        }
    }
    while (p != nullptr && (end == 0 || p->pindex < end)) {
        vm_page *next = p->obj_link.tqe_next;
        if (p->wire_count != 0) {
            pmap_remove_all(p);
            if (!clean_only) {
                p->valid_bits = 0;
                p->dirty_bits = 0;
            }
            p = next;
            continue;
        }
        if (vm_page_sleep_if_busy(p, 1, "vmopar") != 0) {
            mtx_lock(&vm_page_queue_mtx);
            goto again;
        }
        if (clean_only && p->valid_bits != 0) {
            pmap_page_protect(p, VM_PROT_READ | VM_PROT_EXECUTE);
            if ((p->valid_bits & p->dirty_bits) != 0) {
                p = next;
                continue;
            }
        }
        pmap_remove_all(p);
        vm_page_free(p);
        p = next;
    }
    mtx_unlock(&vm_page_queue_mtx);
    vm_object_pip_wakeup(object);
}

void vm_object_page_clean(vm_object *object, uint64_t start, uint64_t end, int flags)
{
    // Only vnode objects are written back; they come with the vnode pager.
    VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
    (void)start;
    (void)end;
    (void)flags;
}

void vm_object_sync(vm_object *object, uint64_t offset, uint64_t size, bool syncio, bool invalidate)
{
    (void)syncio;
    if (object == nullptr) {
        return;
    }
    VM_OBJECT_LOCK(object);
    while (object->backing_object != nullptr) {
        vm_object *backing = object->backing_object;
        VM_OBJECT_LOCK(backing);
        offset += object->backing_object_offset;
        VM_OBJECT_UNLOCK(object);
        object = backing;
        if (object->size < (offset + size + PAGE_MASK) / PAGE_SIZE) {
            size = object->size * PAGE_SIZE > offset ? object->size * PAGE_SIZE - offset : 0;
        }
    }
    // Vnode objects would be cleaned here first; they come with the vnode pager.
    if (invalidate && (object->type == OBJT_VNODE || object->type == OBJT_DEVICE)) {
        bool clean_only = old_msync == 0 && object->type != OBJT_DEVICE;
        vm_object_page_remove(object, offset / PAGE_SIZE, (offset + size + PAGE_MASK) / PAGE_SIZE,
                              clean_only);
    }
    VM_OBJECT_UNLOCK(object);
}

void vm_object_madvise(vm_object *object, uint64_t pindex, uint64_t count, int advice)
{
    if (object == nullptr) {
        return;
    }
    VM_OBJECT_LOCK(object);
    uint64_t end = pindex + count;
    for (; pindex < end; pindex++) {
    relookup:
        vm_object *tobject = object;
        uint64_t tpindex = pindex;
    shadowlookup:
        if (advice == MADV_FREE &&
            (!anonymous_type(tobject) || (tobject->flags & OF_ONEMAPPING) == 0)) {
            goto unlock_tobject;
        }
        {
            vm_page *m = vm_page_lookup(tobject, tpindex);
            if (m == nullptr) {
                // A swap object passed on the way down would lose the slot here for advice 5.
                vm_object *backing = tobject->backing_object;
                if (backing == nullptr) {
                    goto unlock_tobject;
                }
                VM_OBJECT_LOCK(backing);
                tpindex += tobject->backing_object_offset / PAGE_SIZE;
                if (tobject != object) {
                    VM_OBJECT_UNLOCK(tobject);
                }
                tobject = backing;
                goto shadowlookup;
            }
            mtx_lock(&vm_page_queue_mtx);
            if (m->hold_count != 0 || m->wire_count != 0 || (m->flags & PG_UNQUEUED) != 0 ||
                m->valid_bits != VM_PAGE_BITS_ALL) {
                mtx_unlock(&vm_page_queue_mtx);
                goto unlock_tobject;
            }
            if ((m->flags & PG_BUSY) != 0 || m->busy != 0) {
                vm_page_flag_set(m, PG_WAITERS | PG_REFD);
                if (object != tobject) {
                    VM_OBJECT_UNLOCK(object);
                }
                VM_OBJECT_UNLOCK(tobject);
                msleep(m, &vm_page_queue_mtx, static_cast<int>(PVM) | PDROP, "madvpo", 0);
                VM_OBJECT_LOCK(object);
                goto relookup;
            }
            if (advice == MADV_WILLNEED) {
                vm_page_activate(m);
            } else if (advice == MADV_DONTNEED) {
                page_dontneed(m);
            } else if (advice == MADV_FREE) {
                pmap_clear_modify(m);
                m->dirty_bits = 0;
                m->activity = 0;
                page_dontneed(m);
            }
            mtx_unlock(&vm_page_queue_mtx);
        }
    unlock_tobject:
        if (tobject != object) {
            VM_OBJECT_UNLOCK(tobject);
        }
    }
    VM_OBJECT_UNLOCK(object);
}

// ---- flags and the paging count ----------------------------------------------------------------

void vm_object_set_writeable_dirty(vm_object *object)
{
    object->flags |= OF_WRITEABLE | OF_MIGHTBEDIRTY;
}

void vm_object_set_flag(vm_object *object, uint16_t bits)
{
    object->flags |= bits;
}

void vm_object_clear_flag(vm_object *object, uint16_t bits)
{
    object->flags &= static_cast<uint16_t>(~bits);
}

void vm_object_pip_add(vm_object *object, int count)
{
    object->paging_in_progress = static_cast<uint16_t>(object->paging_in_progress + count);
}

void vm_object_pip_subtract(vm_object *object, int count)
{
    object->paging_in_progress = static_cast<uint16_t>(object->paging_in_progress - count);
}

void vm_object_pip_wakeup(vm_object *object)
{
    vm_object_pip_wakeupn(object, 1);
}

void vm_object_pip_wakeupn(vm_object *object, int count)
{
    if (count != 0) {
        vm_object_pip_subtract(object, count);
    }
    if ((object->flags & OF_PIPWNT) != 0 && object->paging_in_progress == 0) {
        vm_object_clear_flag(object, OF_PIPWNT);
        wakeup(object);
    }
}

void vm_object_pip_wait(vm_object *object, const char *wmesg)
{
    VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
    while (object->paging_in_progress != 0) {
        object->flags |= OF_PIPWNT;
        msleep(object, &object->lock, PVM, wmesg, 0);
    }
}

// ---- the debugger ------------------------------------------------------------------------------

void vm_object_print_static(vm_object *object, bool full)
{
    if (object == nullptr) {
        return;
    }
    db_printf("Object %p: type=%d, size=0x%jx, res=%d, ref=%d, flags=0x%x\n",
              static_cast<void *>(object), object->type, static_cast<uintmax_t>(object->size),
              static_cast<int>(object->resident_page_count), static_cast<int>(object->ref_count),
              object->flags);
    vm_object *backing = object->backing_object;
    db_printf(" sref=%d, backing_object(%d)=(%p)+0x%jx\n", static_cast<int>(object->shadow_count),
              backing != nullptr ? static_cast<int>(backing->ref_count) : 0,
              static_cast<void *>(backing), static_cast<uintmax_t>(object->backing_object_offset));
    if (!full) {
        return;
    }
    db_printf("memory:=");
    int count = 0;
    for (vm_page *p = object->memq.tqh_first; p != nullptr; p = p->obj_link.tqe_next) {
        if (count == 6) {
            db_printf("\n ...");
            count = 0;
        }
        count++;
        db_printf("(off=0x%jx,page=0x%jx)", static_cast<uintmax_t>(p->pindex),
                  static_cast<uintmax_t>(VM_PAGE_TO_PHYS(p)));
    }
    if (count != 0) {
        db_printf("\n");
    }
}

void vm_object_print(vm_object *object, bool full)
{
    vm_object_print_static(object, full);
}

DB_SHOW_COMMAND(object, db_show_object_cmd)
{
    if (!have_addr) {
        return;
    }
    bool full = modif != nullptr && modif[0] == 'f';
    vm_object_print_static(reinterpret_cast<vm_object *>(static_cast<uintptr_t>(addr)), full);
}

namespace {

// One run of physically contiguous pages: where it starts in the object and in memory, its
// length, and how many pages lie between its end and the start of the next run (0 for the last).
void print_run(uint64_t fidx, int rcount, uint64_t pa, uint64_t next_pa)
{
    uint64_t end = pa + static_cast<uint64_t>(rcount) * PAGE_SIZE;
    int64_t pd = next_pa == 0 ? 0
                              : (static_cast<int64_t>(next_pa) - static_cast<int64_t>(end)) /
                                    static_cast<int64_t>(PAGE_SIZE);
    db_printf(" index(%ld)run(%d)pa(0x%lx)", static_cast<int32_t>(fidx), rcount,
              static_cast<uint32_t>(pa));
    db_printf("pd(%ld)\n", static_cast<int32_t>(pd));
}

} // namespace

DB_SHOW_COMMAND(vmopag, db_vmopag_cmd)
{
    for (vm_object *object = vm_object_list.tqh_first; object != nullptr;
         object = object->object_list.tqe_next) {
        db_printf("new object: %p\n", static_cast<void *>(object));
        uint64_t osize = object->size > 128 ? 128 : object->size;
        int rcount = 0;
        uint64_t fidx = 0;
        uint64_t pa = 0;
        for (uint64_t idx = 0; idx < osize; idx++) {
            vm_page *m = vm_page_lookup(object, idx);
            if (m == nullptr) {
                continue;
            }
            uint64_t mpa = VM_PAGE_TO_PHYS(m);
            if (rcount != 0 && pa + static_cast<uint64_t>(rcount) * PAGE_SIZE == mpa) {
                rcount++;
                continue;
            }
            if (rcount != 0) {
                print_run(fidx, rcount, pa, mpa);
            }
            fidx = idx;
            pa = mpa;
            rcount = 1;
        }
        if (rcount != 0) {
            print_run(fidx, rcount, pa, 0);
        }
    }
}

} // namespace torva
