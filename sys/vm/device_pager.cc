// The device pager: mappings of character devices whose memory the driver names page by page.
// Each page is a fake page record that carries the physical address the driver gave.
#include "sys/mips/mips/pmap.h"
#include "sys/sys/conf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sx.h"
#include "sys/sys/systm.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"

namespace torva {

constinit const pagerops devicepagerops = {
    dev_pager_init,     dev_pager_alloc,   dev_pager_dealloc, dev_pager_getpages,
    dev_pager_putpages, dev_pager_haspage, nullptr,
};

constinit vm_object_tqh dev_pager_object_list = {};

namespace {

constinit mtx dev_pager_mtx = {};
constinit sx dev_pager_sx = {};
constinit uma_zone *fakepg_zone = nullptr;

void fake_list_append(pglist *list, vm_page *m)
{
    m->q_link.tqe_next = nullptr;
    m->q_link.tqe_prev = list->tqh_last;
    *list->tqh_last = m;
    list->tqh_last = &m->q_link.tqe_next;
}

void fake_list_remove(pglist *list, vm_page *m)
{
    if (m->q_link.tqe_next != nullptr) {
        m->q_link.tqe_next->q_link.tqe_prev = m->q_link.tqe_prev;
    } else {
        list->tqh_last = m->q_link.tqe_prev;
    }
    *m->q_link.tqe_prev = m->q_link.tqe_next;
    m->q_link.tqe_next = nullptr;
    m->q_link.tqe_prev = nullptr;
}

vm_page *dev_pager_getfake(uint64_t paddr)
{
    auto *m = static_cast<vm_page *>(uma_zalloc(fakepg_zone, M_WAITOK | M_ZERO));
    m->flags = PG_BUSY | PG_NOPHYS;
    m->valid_bits = VM_PAGE_BITS_ALL;
    m->dirty_bits = 0;
    m->busy = 0;
    m->queue = PQ_NONE;
    m->wire_count = 1;
    m->pa = paddr;
    return m;
}

void dev_pager_putfake(vm_page *m)
{
    if ((m->flags & PG_NOPHYS) == 0) {
        panic("dev_pager_putfake: bad page");
    }
    uma_zfree(fakepg_zone, m);
}

void dev_pager_updatefake(vm_page *m, uint64_t paddr)
{
    if ((m->flags & PG_NOPHYS) == 0) {
        panic("dev_pager_updatefake: bad page");
    }
    m->pa = paddr;
    m->valid_bits = VM_PAGE_BITS_ALL;
}

} // namespace

void dev_pager_init()
{
    dev_pager_object_list.tqh_first = nullptr;
    dev_pager_object_list.tqh_last = &dev_pager_object_list.tqh_first;
    sx_init(&dev_pager_sx, "dev_pager create");
    mtx_init(&dev_pager_mtx, "dev_pager list", nullptr, MTX_DEF);
    fakepg_zone = uma_zcreate("DP fakepg", sizeof(vm_page), nullptr, nullptr, nullptr, nullptr,
                              UMA_ALIGN_PTR, UMA_ZONE_VMPAGES | UMA_ZONE_KEEPPAGES);
}

vm_object *dev_pager_alloc(void *handle, uint64_t size, int prot, uint64_t foff)
{
    auto *dev = static_cast<cdev *>(handle);
    if ((foff & PAGE_MASK) != 0) {
        return nullptr;
    }
    // The driver names its pages by 32-bit offsets: a range beyond them cannot be mapped (it
    // would wrap onto the device's first pages).
    constexpr uint64_t driver_span = uint64_t{1} << 32;
    if (foff >= driver_span || size > driver_span - foff ||
        foff + round_page(size) > driver_span) {
        return nullptr;
    }
    cdevsw *csw = dev_refthread(dev);
    if (csw == nullptr) {
        return nullptr;
    }
    uint64_t end = foff + round_page(size);
    // Every page of the range must be one the driver lets us map.
    mtx_lock(&Giant);
    for (uint64_t off = foff; off < end; off += PAGE_SIZE) {
        uint64_t paddr = 0;
        if (csw->d_mmap(dev, static_cast<uint32_t>(off), &paddr, prot) != 0) {
            mtx_unlock(&Giant);
            dev_relthread(dev);
            return nullptr;
        }
    }
    mtx_unlock(&Giant);

    uint64_t pindex = round_page(foff + size) / PAGE_SIZE;
    sx_xlock(&dev_pager_sx);
    vm_object *object = vm_pager_object_lookup(&dev_pager_object_list, handle);
    if (object == nullptr) {
        object = vm_object_allocate(OBJT_DEVICE, pindex);
        object->handle = handle;
        object->un_pager.devp.devp_pglist.tqh_first = nullptr;
        object->un_pager.devp.devp_pglist.tqh_last = &object->un_pager.devp.devp_pglist.tqh_first;
        vm_pager_object_link(&dev_pager_object_list, &dev_pager_mtx, object);
    } else {
        vm_pager_object_reuse(object, pindex);
    }
    sx_xunlock(&dev_pager_sx);
    dev_relthread(dev);
    return object;
}

void dev_pager_dealloc(vm_object *object)
{
    vm_pager_object_unlink(&dev_pager_object_list, &dev_pager_mtx, object);
    pglist *fakes = &object->un_pager.devp.devp_pglist;
    vm_page *m;
    while ((m = fakes->tqh_first) != nullptr) {
        fake_list_remove(fakes, m);
        dev_pager_putfake(m);
    }
}

int dev_pager_getpages(vm_object *object, vm_page **pages, int count, int reqpage)
{
    VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
    auto *dev = static_cast<cdev *>(object->handle);
    uint64_t offset = pages[reqpage]->pindex;
    VM_OBJECT_UNLOCK(object);
    cdevsw *csw = dev_refthread(dev);
    if (csw == nullptr) {
        panic("dev_pager_getpage: no cdevsw");
    }
    uint64_t paddr = 0;
    mtx_lock(&Giant);
    int ret = csw->d_mmap(dev, static_cast<uint32_t>(offset * PAGE_SIZE), &paddr, VM_PROT_READ);
    mtx_unlock(&Giant);
    KASSERT(ret == 0);
    dev_relthread(dev);

    if ((pages[reqpage]->flags & PG_NOPHYS) == 0) {
        // An ordinary page stands where the device's page goes: replace it by a fake one.
        vm_page *page = dev_pager_getfake(paddr);
        VM_OBJECT_LOCK(object);
        fake_list_append(&object->un_pager.devp.devp_pglist, page);
        mtx_lock(&vm_page_queue_mtx);
        for (int i = 0; i < count; i++) {
            vm_page_free(pages[i]);
        }
        mtx_unlock(&vm_page_queue_mtx);
        vm_page_insert(page, object, offset);
        pages[reqpage] = page;
    } else {
        VM_OBJECT_LOCK(object);
        dev_pager_updatefake(pages[reqpage], paddr);
        if (count > 1) {
            mtx_lock(&vm_page_queue_mtx);
            for (int i = 0; i < count; i++) {
                if (i != reqpage) {
                    vm_page_free(pages[i]);
                }
            }
            mtx_unlock(&vm_page_queue_mtx);
        }
    }
    return VM_PAGER_OK;
}

void dev_pager_putpages(vm_object *, vm_page **, int, int, int *)
{
    panic("dev_pager_putpage called");
}

bool dev_pager_haspage(vm_object *, uint64_t, int *before, int *after)
{
    if (before != nullptr) {
        *before = 0;
    }
    if (after != nullptr) {
        *after = 0;
    }
    return true;
}

} // namespace torva
