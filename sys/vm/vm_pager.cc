// The pager switch, the dead pager, and the pool of physical buffers.
#include "sys/vm/vm_pager.h"

#include "sys/sys/buf.h"
#include "sys/sys/vnode.h"
#include "sys/sys/proc.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pressure.h"

namespace torva {

constinit const pagerops deadpagerops = {
    nullptr,
    dead_pager_alloc,
    dead_pager_dealloc,
    dead_pager_getpages,
    dead_pager_putpages,
    dead_pager_haspage,
    nullptr,
};

constinit const pagerops *pagertab[PAGERTAB_SIZE] = {
    &defaultpagerops, // OBJT_DEFAULT
    nullptr,          // OBJT_SWAP
    &vnodepagerops,   // OBJT_VNODE
    &devicepagerops,  // OBJT_DEVICE
    &physpagerops,    // OBJT_PHYS
    &deadpagerops,    // OBJT_DEAD
};

constinit uint32_t swapbkva = 0;
constinit int bswneeded = 0;
constinit int cluster_pbuf_freecnt = 0;
constinit int vnode_pbuf_freecnt = 0;
constinit mtx pbuf_mtx = {};

namespace {

// The free physical buffers, most recently released first.
constinit buf *bswlist = nullptr;

inline constexpr int PRIBIO = 80;

// The slots vm_pager_test_hook_install filled (one bit per type).
constinit uint32_t test_hook_slots = 0;

} // namespace

// ---- the switch --------------------------------------------------------------------------------

void vm_pager_init()
{
    bswlist = nullptr;
    for (const pagerops *ops : pagertab) {
        if (ops != nullptr && ops->init != nullptr) {
            ops->init();
        }
    }
}

bool vm_pager_test_hook_install(int type, const pagerops *ops)
{
    if (type < 0 || type >= PAGERTAB_SIZE) {
        return false;
    }
    uint32_t bit = 1u << type;
    if (ops != nullptr ? pagertab[type] != nullptr : (test_hook_slots & bit) == 0) {
        return false;
    }
    pagertab[type] = ops;
    test_hook_slots = ops != nullptr ? test_hook_slots | bit : test_hook_slots & ~bit;
    return true;
}

vm_object *vm_pager_allocate(int type, void *handle, uint64_t size, int prot, uint64_t offset)
{
    if (type < 0 || type >= PAGERTAB_SIZE || pagertab[type] == nullptr) {
        return nullptr;
    }
    return pagertab[type]->alloc(handle, size, prot, offset);
}

void vm_pager_deallocate(vm_object *object)
{
    const pagerops *ops = pagertab[object->type];
    if (ops != nullptr) {
        ops->dealloc(object);
    }
}

vm_object *vm_pager_object_lookup(vm_object_tqh *list, void *handle)
{
    for (vm_object *object = list->tqh_first; object != nullptr;
         object = object->pager_link.tqe_next) {
        if (object->handle == handle) {
            return object;
        }
    }
    return nullptr;
}

void vm_pager_object_link(vm_object_tqh *list, mtx *list_mtx, vm_object *object)
{
    mtx_lock(list_mtx);
    object->pager_link.tqe_next = nullptr;
    object->pager_link.tqe_prev = list->tqh_last;
    *list->tqh_last = object;
    list->tqh_last = &object->pager_link.tqe_next;
    mtx_unlock(list_mtx);
}

void vm_pager_object_unlink(vm_object_tqh *list, mtx *list_mtx, vm_object *object)
{
    mtx_lock(list_mtx);
    if (object->pager_link.tqe_next != nullptr) {
        object->pager_link.tqe_next->pager_link.tqe_prev = object->pager_link.tqe_prev;
    } else {
        list->tqh_last = object->pager_link.tqe_prev;
    }
    *object->pager_link.tqe_prev = object->pager_link.tqe_next;
    object->pager_link.tqe_next = nullptr;
    object->pager_link.tqe_prev = nullptr;
    mtx_unlock(list_mtx);
}

void vm_pager_object_reuse(vm_object *object, uint64_t pindex)
{
    vm_object_reference(object);
    VM_OBJECT_LOCK(object);
    if (pindex > object->size) {
        object->size = pindex;
    }
    VM_OBJECT_UNLOCK(object);
}

int vm_pager_get_pages(vm_object *object, vm_page **pages, int count, int reqpage)
{
    VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
    return pagertab[object->type]->getpages(object, pages, count, reqpage);
}

void vm_pager_put_pages(vm_object *object, vm_page **pages, int count, int flags, int *rtvals)
{
    VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
    pagertab[object->type]->putpages(object, pages, count, flags, rtvals);
}

bool vm_pager_has_page(vm_object *object, uint64_t pindex, int *before, int *after)
{
    VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
    return pagertab[object->type]->haspage(object, pindex, before, after);
}

void vm_pager_page_unswapped(vm_page *m)
{
    const pagerops *ops = pagertab[m->object->type];
    if (ops != nullptr && ops->pageunswapped != nullptr) {
        ops->pageunswapped(m);
    }
}

// ---- the dead pager ----------------------------------------------------------------------------

vm_object *dead_pager_alloc(void *, uint64_t, int, uint64_t)
{
    return nullptr;
}

void dead_pager_dealloc(vm_object *) {}

int dead_pager_getpages(vm_object *, vm_page **, int, int)
{
    return VM_PAGER_FAIL;
}

void dead_pager_putpages(vm_object *, vm_page **, int count, int, int *rtvals)
{
    for (int i = 0; i < count; i++) {
        rtvals[i] = VM_PAGER_AGAIN;
    }
}

bool dead_pager_haspage(vm_object *, uint64_t, int *before, int *after)
{
    if (before != nullptr) {
        *before = 0;
    }
    if (after != nullptr) {
        *after = 0;
    }
    return false;
}

// ---- physical buffers --------------------------------------------------------------------------

void vm_pager_bufferinit()
{
    mtx_init(&pbuf_mtx, "pbuf mutex", nullptr, MTX_DEF);
    bswlist = nullptr;
    for (int i = 0; i < nswbuf; i++) {
        buf *bp = &swbuf[i];
        bp->b_freelist.tqe_next = bswlist;
        bswlist = bp;
        lockinit(&bp->b_lock, PRIBIO, buf_wmesg, 0, 0);
        bp->b_dep.lh_first = nullptr;
        bp->b_rcred = nullptr;
        bp->b_wcred = nullptr;
        bp->b_xflags = 0;
    }
    cluster_pbuf_freecnt = nswbuf / 2;
    vnode_pbuf_freecnt = nswbuf / 2 + 1;
    swapbkva = kmem_alloc_nofault(pager_map, static_cast<uint32_t>(nswbuf) * PBUF_KVASIZE);
    if (swapbkva == 0) {
        panic("Not enough pager_map VM space for physical buffers");
    }
    vm_pressure_knote_init();
}

namespace {

// Readies a buffer just taken from the pool: its own window, no I/O state, locked.
void initpbuf(buf *bp)
{
    bp->b_rcred = nullptr;
    bp->b_wcred = nullptr;
    bp->b_qindex = 0;
    uint32_t window = swapbkva + static_cast<uint32_t>(bp - swbuf) * PBUF_KVASIZE;
    bp->b_data = window;
    bp->b_kvabase = window;
    bp->b_saveaddr = window;
    bp->b_kvasize = PBUF_KVASIZE;
    bp->b_xflags = 0;
    bp->b_flags = 0;
    bp->b_ioflags = 0;
    bp->b_iodone = nullptr;
    bp->b_error = 0;
    lockmgr(&bp->b_lock, LK_EXCLUSIVE, nullptr, curthread);
}

buf *take_head()
{
    buf *bp = bswlist;
    bswlist = bp->b_freelist.tqe_next;
    bp->b_freelist.tqe_next = nullptr;
    return bp;
}

} // namespace

buf *getpbuf(int *quota)
{
    mtx_lock(&pbuf_mtx);
    for (;;) {
        if (quota != nullptr) {
            while (*quota == 0) {
                msleep(quota, &pbuf_mtx, PVM, "wswbuf0", 0);
            }
        }
        if (bswlist != nullptr) {
            break;
        }
        bswneeded = 1;
        msleep(&bswneeded, &pbuf_mtx, PVM, "wswbuf1", 0);
    }
    buf *bp = take_head();
    if (quota != nullptr) {
        --*quota;
    }
    mtx_unlock(&pbuf_mtx);
    initpbuf(bp);
    return bp;
}

buf *trypbuf(int *quota)
{
    mtx_lock(&pbuf_mtx);
    if (*quota == 0 || bswlist == nullptr) {
        mtx_unlock(&pbuf_mtx);
        return nullptr;
    }
    buf *bp = take_head();
    --*quota;
    mtx_unlock(&pbuf_mtx);
    initpbuf(bp);
    return bp;
}

void relpbuf(buf *bp, int *quota)
{
    // Credentials hold no references yet: letting go of them is forgetting them.
    bp->b_rcred = nullptr;
    bp->b_wcred = nullptr;
    lockmgr(&bp->b_lock, LK_RELEASE, nullptr, curthread);
    mtx_lock(&pbuf_mtx);
    bp->b_freelist.tqe_next = bswlist;
    bswlist = bp;
    if (bswneeded != 0) {
        bswneeded = 0;
        wakeup(&bswneeded);
    }
    if (quota != nullptr) {
        if (++*quota == 1) {
            wakeup(quota);
        }
    }
    mtx_unlock(&pbuf_mtx);
}

void pbgetvp(vnode *vp, buf *bp)
{
    bp->b_vp = vp;
    bp->b_flags |= B_PAGING;
    bp->b_bufobj = &vp->v_bufobj;
}

void pbrelvp(buf *bp)
{
    bufobj *bo = bp->b_bufobj;
    mtx_lock(bo->bo_mtx);
    if (bp->b_bobufs.tqe_next != nullptr) {
        panic("relpbuf(): b_vp was probably reassignbuf()d %p %x", static_cast<void *>(bp),
              bp->b_flags);
    }
    mtx_unlock(bo->bo_mtx);
    bp->b_bufobj = nullptr;
    bp->b_vp = nullptr;
    bp->b_flags &= ~B_PAGING;
}

} // namespace torva
