// The vnode pager (see vnode_pager.h).
#include "sys/vm/vnode_pager.h"

#include <atomic>

#include "sys/mips/mips/pmap.h"
#include "sys/sys/buf.h"
#include "sys/sys/mount.h"
#include "sys/sys/mutex.h"
#include "sys/sys/namei.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sf_buf.h"
#include "sys/sys/synch.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "sys/sys/ucred.h"
#include "sys/sys/uio.h"
#include "sys/sys/vnode.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"

namespace torva {

constinit int vmiodirenable = 1;
SYSCTL_INT(_vfs, OID_AUTO, vmiodirenable, CTLFLAG_RW, &vmiodirenable, 0,
           "Use the VM system for directory writes");

constinit const pagerops vnodepagerops = {
    nullptr,
    vnode_pager_alloc,
    vnode_pager_dealloc,
    vnode_pager_getpages,
    vnode_pager_putpages,
    vnode_pager_haspage,
    nullptr,
};

namespace {

// The vget request of vnode_pager_lock: shared, recursion allowed, retried, interlock held.
constexpr int PAGER_LOCK_FLAGS = static_cast<int>(LK_SHARED | LK_CANRECURSE) | LK_RETRY |
                                 static_cast<int>(LK_INTERLOCK);

vnode *VNODE(vm_object *object)
{
    return static_cast<vnode *>(object->handle);
}

int64_t IDX_TO_OFF(uint64_t pindex)
{
    return static_cast<int64_t>(pindex << PAGE_SHIFT);
}

uint64_t pages_of(int64_t bytes)
{
    return bytes <= 0 ? 0 : (static_cast<uint64_t>(bytes) + PAGE_MASK) >> PAGE_SHIFT;
}

bool doomed(vnode *vp)
{
    return (vp->v_iflag & VI_DOOMED) != 0;
}

// The preferred I/O size of the vnode's mount.
int32_t iosize_of(vnode *vp)
{
    if (vp->v_mount == nullptr || vp->v_mount->stat.f_iosize == 0) {
        return static_cast<int32_t>(PAGE_SIZE);
    }
    return static_cast<int32_t>(vp->v_mount->stat.f_iosize);
}

// A mount of the network file system (none is built here, so the name decides).
bool nfs_mount_type(const mount *mp)
{
    return mp != nullptr && __builtin_strcmp(mp->stat.f_fstypename, "nfs") == 0;
}

// The disk address (512-byte units) of a byte of the file, or -1 for a hole, a negative offset
// or a doomed vnode; with run, the pages that follow on the disk in the same transfer.
int64_t vnode_pager_addr(vnode *vp, int64_t address, int *run)
{
    if (address < 0 || doomed(vp)) {
        return -1;
    }
    int64_t bsize = iosize_of(vp);
    int64_t vblock = address / bsize;
    int64_t voffset = address % bsize;
    int64_t rtaddress = -1;
    int err = VOP_BMAP(vp, vblock, nullptr, &rtaddress, run, nullptr);
    if (err != 0 || rtaddress == -1) {
        return -1;
    }
    rtaddress += voffset / static_cast<int64_t>(DEV_BSIZE);
    if (run != nullptr) {
        *run = static_cast<int>((*run + 1) * (bsize / PAGE_SIZE) - voffset / PAGE_SIZE);
    }
    return rtaddress;
}

// A physical buffer set up for a read of size bytes at the disk address into data.
buf *pbuf_for_read(bufobj *bo, int64_t blkno, uint32_t data, int32_t size)
{
    buf *bp = getpbuf(&vnode_pbuf_freecnt);
    bp->b_iocmd = BIO_READ;
    bp->b_iodone = bdone;
    bp->b_rcred = crhold(curthread->td_ucred);
    bp->b_wcred = crhold(curthread->td_ucred);
    if (data != 0) {
        bp->b_data = data;
    }
    bp->b_blkno = blkno;
    bp->b_lblkno = blkno;
    bp->b_bufobj = bo;
    bp->b_flags |= B_PAGING;
    bp->b_bcount = size;
    bp->b_bufsize = size;
    bp->b_runningbufspace = size;
    std::atomic_ref<int32_t>(runningbufspace).fetch_add(size);
    bp->b_iooffset = static_cast<uint64_t>(blkno * static_cast<int64_t>(DEV_BSIZE));
    return bp;
}

// Starts the read and waits for it; 0 or the error.
int pbuf_run(bufobj *bo, buf *bp, const char *wmesg)
{
    bo->bo_ops->bop_strategy(bo, bp);
    bwait(bp, PVM, wmesg);
    if ((bp->b_ioflags & BIO_ERROR_FLAG) != 0) {
        return bp->b_error != 0 ? bp->b_error : EIO;
    }
    return 0;
}

void pbuf_release(buf *bp)
{
    if (bp->b_rcred != nullptr) {
        crfree(bp->b_rcred);
        bp->b_rcred = nullptr;
    }
    if (bp->b_wcred != nullptr) {
        crfree(bp->b_wcred);
        bp->b_wcred = nullptr;
    }
    bp->b_bufobj = nullptr;
    bp->b_flags &= ~B_PAGING;
    relpbuf(bp, &vnode_pbuf_freecnt);
}

// Frees every page of the array but the requested one (object lock held).
void free_others(vm_page **m, int count, int reqpage)
{
    mtx_lock(&vm_page_queue_mtx);
    for (int i = 0; i < count; i++) {
        if (i != reqpage) {
            vm_page_free(m[i]);
        }
    }
    mtx_unlock(&vm_page_queue_mtx);
}

// Reads the requested page through VOP_READ (file systems without a block map).
int getpages_by_read(vnode *vp, vm_page *m)
{
    vm_object *object = m->object;
    int64_t vnp_size = object->un_pager.vnp.vnp_size;
    int64_t foff = IDX_TO_OFF(m->pindex);
    if (foff >= vnp_size) {
        return VM_PAGER_BAD;
    }
    int64_t size = vnp_size - foff;
    if (size > static_cast<int64_t>(PAGE_SIZE)) {
        size = PAGE_SIZE;
    }
    sf_buf *sf = sf_buf_alloc(m, 0);
    auto *kva = static_cast<uint8_t *>(kva_ptr(sf_buf_kva(sf)));
    iovec aiov{kva, static_cast<size_t>(size)};
    uio auio{};
    auio.uio_segs = &aiov;
    auio.uio_nsegs = 1;
    auio.uio_offset = foff;
    auio.uio_space = UIO_SYSSPACE;
    auio.uio_dir = UIO_READ;
    auio.uio_resid = static_cast<int32_t>(size);
    auio.uio_thread = curthread;
    int error = VOP_READ(vp, &auio, 0, curthread->td_ucred);
    if (error == 0) {
        int32_t count = static_cast<int32_t>(size) - auio.uio_resid;
        if (count == 0) {
            error = EINVAL;
        } else if (count != static_cast<int32_t>(PAGE_SIZE)) {
            __builtin_memset(kva + count, 0, PAGE_SIZE - static_cast<uint32_t>(count));
        }
    }
    sf_buf_free(sf);
    VM_OBJECT_LOCK(object);
    mtx_lock(&vm_page_queue_mtx);
    pmap_clear_modify(m);
    vm_page_clear_dirty(m, 0, PAGE_SIZE);
    mtx_unlock(&vm_page_queue_mtx);
    if (error == 0) {
        m->valid_bits = VM_PAGE_BITS_ALL;
    }
    VM_OBJECT_UNLOCK(object);
    return error != 0 ? VM_PAGER_ERROR : VM_PAGER_OK;
}

// Reads the blocks of one page that are not valid yet, one block at a time (blocks smaller
// than a page).
int getpages_small_blocks(vnode *vp, vm_page *m, int32_t bsize)
{
    vm_object *object = m->object;
    if (doomed(vp)) {
        return VM_PAGER_BAD;
    }
    bufobj *bo = nullptr;
    int64_t dummy = 0;
    if (VOP_BMAP(vp, 0, &bo, &dummy, nullptr, nullptr) != 0 || bo == nullptr) {
        return VM_PAGER_ERROR;
    }
    int64_t vnp_size = object->un_pager.vnp.vnp_size;
    int64_t foff = IDX_TO_OFF(m->pindex);
    sf_buf *sf = sf_buf_alloc(m, 0);
    uint32_t kva = sf_buf_kva(sf);
    int result = VM_PAGER_OK;
    for (int i = 0; i < static_cast<int>(PAGE_SIZE) / bsize; i++) {
        int off = i * bsize;
        int bits = vm_page_bits(off, bsize);
        if ((m->valid_bits & bits) == bits) {
            continue;
        }
        int64_t fileaddr = foff + off < vnp_size ? vnode_pager_addr(vp, foff + off, nullptr) : -1;
        if (fileaddr != -1) {
            buf *bp = pbuf_for_read(bo, fileaddr, kva + static_cast<uint32_t>(off), bsize);
            int error = pbuf_run(bo, bp, "vnsrd");
            pbuf_release(bp);
            if (error != 0) {
                result = VM_PAGER_ERROR;
                break;
            }
            VM_OBJECT_LOCK(object);
            mtx_lock(&vm_page_queue_mtx);
            vm_page_set_validclean(m, off, bsize);
            mtx_unlock(&vm_page_queue_mtx);
            VM_OBJECT_UNLOCK(object);
        } else {
            VM_OBJECT_LOCK(object);
            mtx_lock(&vm_page_queue_mtx);
            vm_page_set_validclean(m, off, bsize);
            mtx_unlock(&vm_page_queue_mtx);
            VM_OBJECT_UNLOCK(object);
            __builtin_memset(static_cast<uint8_t *>(kva_ptr(kva)) + off, 0, static_cast<size_t>(bsize));
        }
    }
    sf_buf_free(sf);
    if (result == VM_PAGER_OK) {
        VM_OBJECT_LOCK(object);
        mtx_lock(&vm_page_queue_mtx);
        pmap_clear_modify(m);
        mtx_unlock(&vm_page_queue_mtx);
        VM_OBJECT_UNLOCK(object);
    }
    return result;
}

// Reads the run of disk blocks that holds the requested page in one transfer.
int getpages_block_mapped(vnode *vp, bufobj *bo, vm_page **m, int count, int reqpage)
{
    vm_object *object = m[reqpage]->object;
    VM_OBJECT_LOCK(object);
    if (m[reqpage]->valid_bits == VM_PAGE_BITS_ALL) {
        free_others(m, count, reqpage);
        VM_OBJECT_UNLOCK(object);
        return VM_PAGER_OK;
    }
    m[reqpage]->valid_bits = 0;
    VM_OBJECT_UNLOCK(object);

    const int64_t vnp_size = object->un_pager.vnp.vnp_size;
    // Find the run of disk blocks that holds the requested page; the pages outside it go.
    int64_t firstaddr = -1;
    int first = 0;
    for (int i = 0; i < count;) {
        int runpg = 0;
        int64_t foff = IDX_TO_OFF(m[i]->pindex);
        int64_t addr = vnode_pager_addr(vp, foff, &runpg);
        if (addr == -1) {
            if (i == reqpage && foff < vnp_size) {
                panic("vnode_pager_getpages: unexpected missing page: firstaddr: %jd, foff: "
                      "0x%jx%08jx, vnp_size: 0x%jx%08jx",
                      static_cast<intmax_t>(addr),
                      static_cast<uintmax_t>(static_cast<uint64_t>(foff) >> 32),
                      static_cast<uintmax_t>(static_cast<uint64_t>(foff) & 0xffffffffu),
                      static_cast<uintmax_t>(static_cast<uint64_t>(vnp_size) >> 32),
                      static_cast<uintmax_t>(static_cast<uint64_t>(vnp_size) & 0xffffffffu));
            }
            VM_OBJECT_LOCK(object);
            mtx_lock(&vm_page_queue_mtx);
            if (i != reqpage) {
                vm_page_free(m[i]);
            } else {
                // The requested page lies wholly beyond the end: nothing to read; the caller
                // keeps it, the pages after it go.
                for (int j = i + 1; j < count; j++) {
                    vm_page_free(m[j]);
                }
            }
            mtx_unlock(&vm_page_queue_mtx);
            VM_OBJECT_UNLOCK(object);
            if (i == reqpage) {
                return VM_PAGER_BAD;
            }
            first = i + 1;
            i++;
            continue;
        }
        if (runpg < 1) {
            runpg = 1;
        }
        if (i + runpg <= reqpage) {
            VM_OBJECT_LOCK(object);
            mtx_lock(&vm_page_queue_mtx);
            for (int j = i; j < i + runpg; j++) {
                vm_page_free(m[j]);
            }
            mtx_unlock(&vm_page_queue_mtx);
            VM_OBJECT_UNLOCK(object);
            i += runpg;
            first = i;
            continue;
        }
        firstaddr = addr;
        first = i;
        VM_OBJECT_LOCK(object);
        mtx_lock(&vm_page_queue_mtx);
        for (int j = first + runpg; j < count; j++) {
            vm_page_free(m[j]);
        }
        mtx_unlock(&vm_page_queue_mtx);
        VM_OBJECT_UNLOCK(object);
        if (count > first + runpg) {
            count = first + runpg;
        }
        break;
    }
    // The kept pages to the front.
    if (first != 0) {
        for (int i = first; i < count; i++) {
            m[i - first] = m[i];
        }
        count -= first;
        reqpage -= first;
    }

    int64_t foff = IDX_TO_OFF(m[0]->pindex);
    int64_t size = static_cast<int64_t>(count) * PAGE_SIZE;
    if (foff + size > vnp_size) {
        size = vnp_size - foff;
    }
    // Whole device blocks, but never past the pages mapped for the transfer.
    if (bo->bo_bsize > 0) {
        int64_t secsize = bo->bo_bsize;
        size = (size + secsize - 1) / secsize * secsize;
    }
    if (size > static_cast<int64_t>(count) * PAGE_SIZE) {
        size = static_cast<int64_t>(count) * PAGE_SIZE;
    }

    buf *bp = pbuf_for_read(bo, firstaddr, 0, static_cast<int32_t>(size));
    uint32_t kva = bp->b_data;
    pmap_qenter(kva, m, count);
    cnt.v_vnodein++;
    cnt.v_vnodepgsin += static_cast<uint32_t>(count);
    int error = pbuf_run(bo, bp, "vnread");
    if (error == 0 && size != static_cast<int64_t>(count) * PAGE_SIZE) {
        __builtin_memset(static_cast<uint8_t *>(kva_ptr(kva)) + size, 0,
                    static_cast<size_t>(static_cast<int64_t>(count) * PAGE_SIZE - size));
    }
    pmap_qremove(kva, count);
    pbuf_release(bp);

    VM_OBJECT_LOCK(object);
    mtx_lock(&vm_page_queue_mtx);
    for (int i = 0; i < count; i++) {
        vm_page *mt = m[i];
        int64_t t = IDX_TO_OFF(mt->pindex);
        // After a failed read nothing is valid: the requested page keeps no stale bytes
        // marked valid, the others are freed.
        if (error == 0 && t + static_cast<int64_t>(PAGE_SIZE) <= vnp_size) {
            mt->valid_bits = VM_PAGE_BITS_ALL;
            mt->dirty_bits = 0;
            pmap_clear_modify(mt);
        } else if (error == 0 && t < vnp_size) {
            vm_page_set_validclean(mt, 0, static_cast<int>(vnp_size - t));
        }
        if (i != reqpage) {
            if (error == 0) {
                if ((mt->flags & PG_WAITERS) != 0) {
                    vm_page_activate(mt);
                } else {
                    vm_page_deactivate(mt);
                }
                vm_page_wakeup(mt);
            } else {
                vm_page_free(mt);
            }
        }
    }
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(object);
    if (error != 0) {
        printf("vnode_pager_getpages: I/O read error\n");
        return VM_PAGER_ERROR;
    }
    return VM_PAGER_OK;
}

// The shared limit of the page-out messages.
constinit timeval putpages_lastfail = {};
constinit int putpages_curfail = 0;

} // namespace

// ---- the object ---------------------------------------------------------------------------------

vm_object *vnode_pager_alloc(void *handle, uint64_t size, int, uint64_t)
{
    if (handle == nullptr) {
        return nullptr;
    }
    auto *vp = static_cast<vnode *>(handle);
    vm_object *object;
    for (;;) {
        object = v_object(vp);
        if (object == nullptr) {
            break;
        }
        VM_OBJECT_LOCK(object);
        if ((object->flags & OF_DEAD) == 0) {
            break;
        }
        vm_object_set_flag(object, OF_DEADWAIT);
        msleep(object, &object->lock, static_cast<int>(PVM) | PDROP, "vadead", 0);
    }
    if (vp->v_usecount == 0) {
        panic("vnode_pager_alloc: no vnode reference");
    }
    if (object != nullptr) {
        object->ref_count++;
        VM_OBJECT_UNLOCK(object);
    } else {
        object = vm_object_allocate(OBJT_VNODE, pages_of(static_cast<int64_t>(size)));
        object->un_pager.vnp.vnp_size = static_cast<int64_t>(size);
        object->handle = handle;
        if (vfs_needs_giant(vp->v_mount)) {
            object->flags |= OF_NEEDGIANT;
        }
        v_object(vp) = object;
    }
    vref(vp);
    return object;
}

void vnode_pager_dealloc(vm_object *object)
{
    vnode *vp = VNODE(object);
    if (vp == nullptr) {
        panic("vnode_pager_dealloc: pager already dealloced");
    }
    VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
    vm_object_pip_wait(object, "vnpdea");
    object->handle = nullptr;
    object->type = OBJT_DEAD;
    if ((object->flags & OF_DEADWAIT) != 0) {
        object->flags &= static_cast<uint16_t>(~OF_DEADWAIT);
        wakeup(object);
    }
    v_object(vp) = nullptr;
    vp->v_vflag &= ~VV_TEXT;
}

int vnode_pager_getpages(vm_object *object, vm_page **m, int count, int reqpage)
{
    vnode *vp = VNODE(object);
    VM_OBJECT_UNLOCK(object);
    int giant = vfs_lock_giant(vp->v_mount);
    int rtval = VOP_GETPAGES(vp, m, count * static_cast<int>(PAGE_SIZE), reqpage, 0);
    vfs_unlock_giant(giant);
    VM_OBJECT_LOCK(object);
    return rtval;
}

void vnode_pager_putpages(vm_object *object, vm_page **m, int count, int flags, int *rtvals)
{
    vnode *vp = VNODE(object);
    if (cnt.v_free_count + cnt.v_cache_count < cnt.v_pageout_free_min) {
        flags |= VM_PAGER_PUT_SYNC;
    }
    VM_OBJECT_UNLOCK(object);
    int giant = vfs_lock_giant(vp->v_mount);
    VOP_PUTPAGES(vp, m, count * static_cast<int>(PAGE_SIZE), flags, rtvals, 0);
    vfs_unlock_giant(giant);
    VM_OBJECT_LOCK(object);
}

bool vnode_pager_haspage(vm_object *object, uint64_t pindex, int *before, int *after)
{
    vnode *vp = VNODE(object);
    VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
    if (vp == nullptr || doomed(vp)) {
        return false;
    }
    const int64_t vnp_size = object->un_pager.vnp.vnp_size;
    if (IDX_TO_OFF(pindex) >= vnp_size) {
        return false;
    }
    int64_t bsize = iosize_of(vp);
    int64_t pagesperblock = 0;
    int64_t blocksperpage = 0;
    int64_t reqblock;
    if (bsize >= static_cast<int64_t>(PAGE_SIZE)) {
        pagesperblock = bsize / PAGE_SIZE;
        reqblock = static_cast<int64_t>(pindex) / pagesperblock;
    } else {
        blocksperpage = PAGE_SIZE / bsize;
        reqblock = static_cast<int64_t>(pindex) * blocksperpage;
    }
    VM_OBJECT_UNLOCK(object);
    int giant = vfs_lock_giant(vp->v_mount);
    int64_t bn = 0;
    int err = VOP_BMAP(vp, reqblock, nullptr, &bn, after, before);
    vfs_unlock_giant(giant);
    VM_OBJECT_LOCK(object);
    if (err != 0) {
        return true;
    }
    if (bn == -1) {
        return false;
    }
    if (pagesperblock > 0) {
        int64_t poff = static_cast<int64_t>(pindex) - reqblock * pagesperblock;
        if (before != nullptr) {
            *before = static_cast<int>(*before * pagesperblock + poff);
        }
        if (after != nullptr) {
            int64_t idx = static_cast<int64_t>(pindex);
            if ((idx + pagesperblock - 1 - poff) * static_cast<int64_t>(PAGE_SIZE) > vnp_size) {
                *after = static_cast<int>(*after * pagesperblock +
                                          (vnp_size / static_cast<int64_t>(PAGE_SIZE) - idx));
            } else {
                *after = static_cast<int>(*after * pagesperblock + (pagesperblock - 1 - poff));
            }
        }
    } else {
        if (before != nullptr) {
            *before = static_cast<int>(*before / blocksperpage);
        }
        if (after != nullptr) {
            *after = static_cast<int>(*after / blocksperpage);
        }
    }
    return true;
}

void vnode_pager_setsize(vnode *vp, int64_t nsize)
{
    vm_object *object = v_object(vp);
    if (object == nullptr) {
        return;
    }
    VM_OBJECT_LOCK(object);
    if (nsize == object->un_pager.vnp.vnp_size) {
        VM_OBJECT_UNLOCK(object);
        return;
    }
    uint64_t nobjsize = pages_of(nsize);
    if (nsize < object->un_pager.vnp.vnp_size) {
        if (nobjsize < object->size) {
            vm_object_page_remove(object, nobjsize, object->size, false);
        }
        if ((nsize & PAGE_MASK) != 0) {
            vm_page *m = vm_page_lookup(object, static_cast<uint64_t>(nsize) >> PAGE_SHIFT);
            if (m != nullptr && m->valid_bits != 0) {
                int base = static_cast<int>(nsize & PAGE_MASK);
                int size = static_cast<int>(PAGE_SIZE) - base;
                pmap_zero_page_area(m, base, size);
                mtx_lock(&vm_page_queue_mtx);
                pmap_remove_all(m);
                vm_page_set_validclean(m, base, size);
                if (m->dirty_bits != 0) {
                    m->dirty_bits = VM_PAGE_BITS_ALL;
                }
                mtx_unlock(&vm_page_queue_mtx);
            }
        }
    }
    object->un_pager.vnp.vnp_size = nsize;
    object->size = nobjsize;
    VM_OBJECT_UNLOCK(object);
}

int vnode_create_vobject_off(vnode *vp, int64_t isize, thread *td)
{
    // Only a character device can be a disk: files and directories skip the device lock.
    bool disk = vp->v_type == VCHR && vn_isdisk(vp, nullptr);
    if (!disk && vp->v_type != VREG && (vp->v_type != VDIR || vmiodirenable == 0)) {
        return 0;
    }
    vm_object *object;
    while ((object = v_object(vp)) != nullptr) {
        VM_OBJECT_LOCK(object);
        if ((object->flags & OF_DEAD) == 0) {
            VM_OBJECT_UNLOCK(object);
            return 0;
        }
        VOP_UNLOCK(vp, 0, td);
        vm_object_set_flag(object, OF_DEADWAIT);
        msleep(object, &object->lock, static_cast<int>(PVM) | PDROP, "vodead", 0);
        vn_lock(vp, static_cast<int>(LK_EXCLUSIVE) | LK_RETRY, td);
    }
    int64_t size = isize;
    if (size == 0) {
        if (disk) {
            size = static_cast<int64_t>(0x7fffffff) * PAGE_SIZE;
        } else {
            vattr va;
            if (VOP_GETATTR(vp, &va, td->td_ucred, td) != 0) {
                return 0;
            }
            size = va.va_size;
        }
    }
    object = vnode_pager_alloc(vp, static_cast<uint64_t>(size), 0, 0);
    // The object holds no reference of its own, only the vnode's tie.
    VM_OBJECT_LOCK(object);
    object->ref_count--;
    VM_OBJECT_UNLOCK(object);
    vrele(vp);
    return 0;
}

int vnode_create_vobject(vnode *vp, int32_t, thread *td)
{
    return vnode_create_vobject_off(vp, 0, td);
}

void vnode_destroy_vobject(vnode *vp)
{
    vm_object *obj = v_object(vp);
    if (obj == nullptr) {
        return;
    }
    VM_OBJECT_LOCK(obj);
    if (obj->ref_count == 0) {
        if ((obj->flags & OF_DEAD) == 0) {
            // Terminating frees the object and unlocks it.
            vm_object_terminate(obj);
        } else {
            VM_OBJECT_UNLOCK(obj);
        }
    } else {
        // Still referenced: the object turns dead and outlives the vnode.
        vm_pager_deallocate(obj);
        VM_OBJECT_UNLOCK(obj);
    }
    v_object(vp) = nullptr;
}

vnode *vnode_pager_lock(vm_object *first)
{
    VM_OBJECT_LOCK_ASSERT(first, MA_OWNED);
    for (;;) {
        vm_object *object = first;
        while (object->type != OBJT_VNODE) {
            vm_object *backing = object->backing_object;
            if (backing == nullptr) {
                if (object != first) {
                    VM_OBJECT_UNLOCK(object);
                }
                return nullptr;
            }
            VM_OBJECT_LOCK(backing);
            if (object != first) {
                VM_OBJECT_UNLOCK(object);
            }
            object = backing;
        }
        for (;;) {
            if ((object->flags & OF_DEAD) != 0) {
                if (object != first) {
                    VM_OBJECT_UNLOCK(object);
                }
                return nullptr;
            }
            vnode *vp = VNODE(object);
            VI_LOCK(vp);
            if (object != first) {
                VM_OBJECT_UNLOCK(object);
            }
            VM_OBJECT_UNLOCK(first);
            thread *td = curthread;
            if (vget(vp, PAGER_LOCK_FLAGS, td) == 0) {
                VM_OBJECT_LOCK(first);
                return vp;
            }
            VM_OBJECT_LOCK(first);
            if (object != first) {
                VM_OBJECT_LOCK(object);
            }
            if (object->type != OBJT_VNODE) {
                if (object != first) {
                    VM_OBJECT_UNLOCK(object);
                }
                return nullptr;
            }
            printf("vnode_pager_lock: retrying\n");
        }
    }
}

// ---- the generic routines -----------------------------------------------------------------------

int vnode_pager_generic_getpages(vnode *vp, vm_page **m, int bytecount, int reqpage)
{
    int count = bytecount / static_cast<int>(PAGE_SIZE);
    if (doomed(vp)) {
        return VM_PAGER_BAD;
    }
    vm_object *object = m[reqpage]->object;
    int32_t bsize = iosize_of(vp);
    bufobj *bo = nullptr;
    int64_t firstaddr = 0;
    int error = VOP_BMAP(vp, 0, &bo, &firstaddr, nullptr, nullptr);
    if (error != 0 || bo == nullptr) {
        // No block map: the requested page alone, through VOP_READ.
        VM_OBJECT_LOCK(object);
        free_others(m, count, reqpage);
        VM_OBJECT_UNLOCK(object);
        cnt.v_vnodein++;
        cnt.v_vnodepgsin++;
        return getpages_by_read(vp, m[reqpage]);
    }
    if (static_cast<int32_t>(PAGE_SIZE) / bsize > 1 && !nfs_mount_type(vp->v_mount)) {
        VM_OBJECT_LOCK(object);
        free_others(m, count, reqpage);
        VM_OBJECT_UNLOCK(object);
        cnt.v_vnodein++;
        cnt.v_vnodepgsin++;
        return getpages_small_blocks(vp, m[reqpage], bsize);
    }
    return getpages_block_mapped(vp, bo, m, count, reqpage);
}

int vnode_pager_generic_putpages(vnode *vp, vm_page **m, int bytecount, int flags, int *rtvals)
{
    int count = bytecount / static_cast<int>(PAGE_SIZE);
    for (int i = 0; i < count; i++) {
        rtvals[i] = VM_PAGER_AGAIN;
    }
    if (static_cast<int64_t>(m[0]->pindex) < 0) {
        printf("vnode_pager_putpages: attempt to write meta-data!!! -- 0x%lx(%lx)\n",
               static_cast<uint32_t>(m[0]->pindex), static_cast<uint32_t>(m[0]->dirty_bits));
        rtvals[0] = VM_PAGER_BAD;
        return VM_PAGER_BAD;
    }
    vm_object *object = m[0]->object;
    const int64_t vnp_size = object->un_pager.vnp.vnp_size;
    int maxsize = count * static_cast<int>(PAGE_SIZE);
    int ncount = count;
    int64_t poffset = IDX_TO_OFF(m[0]->pindex);
    if (maxsize + poffset > vnp_size) {
        if (vnp_size > poffset) {
            maxsize = static_cast<int>(vnp_size - poffset);
            ncount = static_cast<int>(pages_of(maxsize));
            if ((maxsize & static_cast<int>(PAGE_MASK)) != 0) {
                int pgoff = maxsize & static_cast<int>(PAGE_MASK);
                VM_OBJECT_LOCK(object);
                mtx_lock(&vm_page_queue_mtx);
                vm_page_clear_dirty(m[ncount - 1], pgoff, static_cast<int>(PAGE_SIZE) - pgoff);
                mtx_unlock(&vm_page_queue_mtx);
                VM_OBJECT_UNLOCK(object);
            }
        } else {
            maxsize = 0;
            ncount = 0;
        }
        for (int i = ncount; i < count; i++) {
            rtvals[i] = VM_PAGER_BAD;
        }
    }

    int ioflags = IO_VMIO;
    if ((flags & (VM_PAGER_PUT_SYNC | VM_PAGER_PUT_INVAL)) != 0) {
        ioflags |= IO_SYNC;
    } else if ((flags & VM_PAGER_CLUSTER_OK) == 0) {
        ioflags |= IO_ASYNC;
    }
    if ((flags & VM_PAGER_PUT_INVAL) != 0) {
        ioflags |= IO_INVAL;
    }
    ioflags |= IO_SEQMAX << IO_SEQSHIFT;

    iovec aiov{nullptr, static_cast<size_t>(maxsize)};
    uio auio{};
    auio.uio_segs = &aiov;
    auio.uio_nsegs = 1;
    auio.uio_offset = poffset;
    auio.uio_space = UIO_NOCOPY;
    auio.uio_dir = UIO_WRITE;
    auio.uio_resid = maxsize;
    auio.uio_thread = nullptr;
    int error = VOP_WRITE(vp, &auio, ioflags, curthread->td_ucred);
    cnt.v_vnodeout++;
    cnt.v_vnodepgsout += static_cast<uint32_t>(ncount);

    if (error != 0) {
        if (ppsratecheck(&putpages_lastfail, &putpages_curfail, 1) != 0) {
            printf("vnode_pager_putpages: I/O error %d\n", error);
        }
    }
    if (auio.uio_resid != 0) {
        if (error != 0 || ppsratecheck(&putpages_lastfail, &putpages_curfail, 1) != 0) {
            printf("vnode_pager_putpages: residual I/O %d at %lu\n", auio.uio_resid,
                   static_cast<uint32_t>(m[0]->pindex));
        }
    }
    // Only the pages the write covered are clean now; the others keep their dirty data and are
    // tried again later.
    int64_t written = static_cast<int64_t>(maxsize) - auio.uio_resid;
    if (error != 0 && written == maxsize) {
        written = 0;
    }
    for (int i = 0; i < ncount; i++) {
        int64_t end = static_cast<int64_t>(i + 1) * PAGE_SIZE;
        if (end > maxsize) {
            end = maxsize;
        }
        rtvals[i] = written >= end ? VM_PAGER_OK : VM_PAGER_ERROR;
    }
    return rtvals[0];
}

} // namespace torva
