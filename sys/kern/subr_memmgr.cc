// Blob memory managers: plain kernel memory and the physical store.
//
// The physical store keeps its pages in one memory object made at start-up. A page record lives
// for as long as its page index has been used: on a class's partial or full queue while chunks of
// it are in use, on the cached queue once emptied (the page stays in the object), and on the
// released queue once the page went back to the VM (its index is reused first).
//
// Failures are errors the system-call path can pass on: ENOMEM when a page or a record cannot be
// had, EIO when a page of a blob is missing or cannot be mapped for a copy.
#include "sys/sys/memmgr.h"

#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/sf_buf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/mips/mips/memmap.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"

namespace torva {

// ---- Plain memory ----

int default_mem_write(const void *src, void **handlep, size_t len, malloc_type *mtype)
{
    if (len == 0) {
        return 0;
    }
    void *p = malloc(len, mtype, M_NOWAIT | M_ZERO);
    *handlep = p;
    if (p == nullptr) {
        return ENOMEM;
    }
    __builtin_memcpy(p, src, len);
    return 0;
}

int default_mem_delete(void *handle, size_t, malloc_type *mtype)
{
    if (handle != nullptr) {
        free(handle, mtype);
    }
    return 0;
}

void *default_mem_read_init(void *handle)
{
    return handle;
}

int default_mem_read(void **cursorp, void *dst, size_t len)
{
    if (dst == nullptr) {
        return EINVAL;
    }
    if (len == 0 || *cursorp == nullptr) {
        return 0;
    }
    __builtin_memcpy(dst, *cursorp, len);
    *cursorp = static_cast<uint8_t *>(*cursorp) + len;
    return 0;
}

size_t default_mem_size(size_t len)
{
    return len;
}

// ---- The physical store ----

constinit phys_mem_allocator_t phys_mem_allocator = {};
constinit phys_mem_class page_array[PHYS_MEM_NCLASSES] = {};
constinit uint8_t page_array_count = 0;
constinit uint8_t page_size[PHYS_MEM_PAGE_SIZE_ENTRIES] = {};

namespace {

void pq_init(phys_mem_pageq *q)
{
    q->first = nullptr;
    q->last = &q->first;
}

void pq_insert_head(phys_mem_pageq *q, phys_mem_page *r)
{
    r->next = q->first;
    if (q->first != nullptr) {
        q->first->prev = &r->next;
    } else {
        q->last = &r->next;
    }
    q->first = r;
    r->prev = &q->first;
}

void pq_insert_tail(phys_mem_pageq *q, phys_mem_page *r)
{
    r->next = nullptr;
    r->prev = q->last;
    *q->last = r;
    q->last = &r->next;
}

void pq_remove(phys_mem_pageq *q, phys_mem_page *r)
{
    if (r->next != nullptr) {
        r->next->prev = r->prev;
    } else {
        q->last = r->prev;
    }
    *r->prev = r->next;
    r->next = nullptr;
    r->prev = nullptr;
}

uint64_t class_mask(const phys_mem_class *c)
{
    uint32_t n = 4096 / c->chunk_size;
    return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
}

int tail_class(size_t len)
{
    return page_size[((len % 4096) + 15) / 16];
}

constexpr int WHOLE_PAGE_CLASS = PHYS_MEM_NCLASSES - 1;

void phys_mem_set_page_array(uint16_t size)
{
    if (page_array_count >= PHYS_MEM_NCLASSES) {
        return;
    }
    phys_mem_class *c = &page_array[page_array_count++];
    c->chunk_size = size;
    pq_init(&c->partial);
    pq_init(&c->full);
}

vm_page *phys_mem_page_alloc(uint32_t index)
{
    vm_object *object = phys_mem_allocator.object;
    VM_OBJECT_LOCK(object);
    vm_page *m = vm_page_alloc(object, index, VM_ALLOC_WIRED | VM_ALLOC_ZERO);
    VM_OBJECT_UNLOCK(object);
    return m;
}

vm_page *phys_mem_page_lookup(vm_object *object, uint32_t index)
{
    VM_OBJECT_LOCK(object);
    vm_page *m = vm_page_lookup(object, index);
    VM_OBJECT_UNLOCK(object);
    return m;
}

// The lowest free chunk of the record, taken: its offset, or -1.
int phys_mem_get_offset_toinsert(phys_mem_page *r, const phys_mem_class *c)
{
    if (r == nullptr || r->free_mask == 0) {
        return -1;
    }
    uint64_t mask = r->free_mask;
    int bit = 0;
    for (int width = 32; width != 0; width /= 2) {
        uint64_t low = (uint64_t{1} << width) - 1;
        if ((mask & low) == 0) {
            mask >>= width;
            bit += width;
        }
    }
    r->free_mask &= ~(uint64_t{1} << bit);
    return bit * c->chunk_size;
}

int phys_mem_fill_page_info(phys_mem_class *c, phys_mem_chunk *d)
{
    phys_mem_page *r = c->partial.first;
    if (r == nullptr || d == nullptr) {
        return -1;
    }
    int offset = phys_mem_get_offset_toinsert(r, c);
    if (offset < 0) {
        return -1;
    }
    d->offset = static_cast<uint16_t>(offset);
    d->page = r;
    if (r->free_mask == 0) {
        pq_remove(&c->partial, r);
        pq_insert_head(&c->full, r);
    }
    return 0;
}

vm_page *phys_mem_get_free_page(phys_mem_class *c)
{
    phys_mem_allocator_t *a = &phys_mem_allocator;
    phys_mem_page *r;
    vm_page *m;
    if ((r = a->cached.first) != nullptr) {
        m = phys_mem_page_lookup(a->object, r->pindex);
        if (m == nullptr) {
            return nullptr;
        }
        pq_remove(&a->cached, r);
        a->cached_count--;
    } else if ((r = a->released.first) != nullptr) {
        m = phys_mem_page_alloc(r->pindex);
        if (m == nullptr) {
            return nullptr;
        }
        pq_remove(&a->released, r);
    } else {
        m = phys_mem_page_alloc(a->next_index);
        if (m == nullptr) {
            return nullptr;
        }
        r = static_cast<phys_mem_page *>(malloc(sizeof(phys_mem_page), M_TEMP, M_WAITOK | M_ZERO));
        r->pindex = a->next_index++;
    }
    r->free_mask = class_mask(c);
    pq_insert_head(&c->partial, r);
    return m;
}

void phys_mem_free_page(phys_mem_page *r, size_t len, size_t offset)
{
    phys_mem_allocator_t *a = &phys_mem_allocator;
    r->free_mask = 0;
    r->next = nullptr;
    r->prev = nullptr;
    if (a->cached_count < PHYS_MEM_CACHE_PAGES) {
        pq_insert_head(&a->cached, r);
        a->cached_count++;
        return;
    }
    vm_page *m = phys_mem_page_lookup(a->object, r->pindex);
    if (m == nullptr) {
        panic("%s: page with index %d not found\n", "phys_mem_free_page",
              static_cast<int>(r->pindex));
    }
    phys_mem_page_access(m, nullptr, len, offset, PHYS_MEM_OP_ZERO);
    VM_OBJECT_LOCK(a->object);
    mtx_lock(&vm_page_queue_mtx);
    vm_page_unwire(m, 0);
    vm_page_free(m);
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(a->object);
    pq_insert_head(&a->released, r);
}

void handle_append(phys_mem_handle *h, phys_mem_chunk *d)
{
    d->next = nullptr;
    *h->last = d;
    h->last = &d->next;
}

} // namespace

int phys_mem_page_access(vm_page *m, void *buf, size_t len, size_t offset, int op)
{
    if (m == nullptr || (buf == nullptr && op != PHYS_MEM_OP_ZERO) ||
        (op != PHYS_MEM_OP_WRITE && op != PHYS_MEM_OP_READ && op != PHYS_MEM_OP_ZERO)) {
        return -1;
    }
    vm_object *object = phys_mem_allocator.object;
    VM_OBJECT_LOCK(object);
    mtx_lock(&vm_page_queue_mtx);
    if ((m->flags & PG_BUSY) == 0) {
        vm_page_busy(m);
    }
    mtx_unlock(&vm_page_queue_mtx);
    thread *td = curthread;
    td->td_pinned++;
    int error = 0;
    sf_buf *sf = sf_buf_alloc(m, 0);
    if (sf == nullptr) {
        error = -1;
    } else {
        auto *p = static_cast<uint8_t *>(kva_ptr(sf_buf_kva(sf))) + offset;
        switch (op) {
        case PHYS_MEM_OP_WRITE:
            __builtin_memcpy(p, buf, len);
            m->valid_bits = VM_PAGE_BITS_ALL;
            break;
        case PHYS_MEM_OP_READ:
            __builtin_memcpy(buf, p, len);
            break;
        default:
            __builtin_memset(p, 0, len);
            m->valid_bits = VM_PAGE_BITS_ALL;
            break;
        }
        sf_buf_free(sf);
    }
    td->td_pinned--;
    mtx_lock(&vm_page_queue_mtx);
    vm_page_wakeup(m);
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(object);
    return error;
}

size_t phys_mem_size(size_t len)
{
    size_t size = len / 4096 * 4096;
    if (len % 4096 != 0) {
        size += page_array[tail_class(len)].chunk_size;
    }
    return size;
}

int phys_mem_delete(void *handle, size_t len, malloc_type *mtype)
{
    auto *h = static_cast<phys_mem_handle *>(handle);
    if (h == nullptr) {
        return EINVAL;
    }
    size_t whole = len / 4096;
    size_t k = 0;
    phys_mem_chunk *next;
    for (phys_mem_chunk *d = h->first; d != nullptr; d = next, k++) {
        next = d->next;
        phys_mem_page *r = d->page;
        if (r == nullptr) {
            // A chunk that never got its page holds nothing to give back.
        } else if (k < whole) {
            pq_remove(&page_array[WHOLE_PAGE_CLASS].full, r);
            phys_mem_free_page(r, 4096, 0);
        } else {
            phys_mem_class *c = &page_array[tail_class(len)];
            bool was_full = r->free_mask == 0;
            r->free_mask |= uint64_t{1} << (d->offset / c->chunk_size);
            if (r->free_mask == class_mask(c)) {
                pq_remove(was_full ? &c->full : &c->partial, r);
                phys_mem_free_page(r, c->chunk_size, d->offset);
            } else if (was_full) {
                pq_remove(&c->full, r);
                pq_insert_tail(&c->partial, r);
            }
        }
        free(d, mtype);
    }
    free(h, mtype);
    return 0;
}

int phys_mem_write(const void *src, void **handlep, size_t len, malloc_type *mtype)
{
    if (phys_mem_allocator.object == nullptr || src == nullptr || len == 0) {
        *handlep = nullptr;
        return 0;
    }
    vm_object *object = phys_mem_allocator.object;
    size_t whole = len / 4096;
    if (whole + object->resident_page_count > object->size) {
        return EDQUOT;
    }
    auto *h = static_cast<phys_mem_handle *>(malloc(sizeof(phys_mem_handle), mtype, M_NOWAIT | M_ZERO));
    if (h == nullptr) {
        *handlep = nullptr;
        return ENOMEM;
    }
    h->first = nullptr;
    h->last = &h->first;
    const auto *s = static_cast<const uint8_t *>(src);
    int error = 0;
    phys_mem_class *pc = &page_array[WHOLE_PAGE_CLASS];
    for (size_t i = 0; i < whole && error == 0; i++) {
        // The descriptor first, so that a failed allocation leaves no page taken.
        auto *d = static_cast<phys_mem_chunk *>(malloc(sizeof(phys_mem_chunk), mtype, M_NOWAIT | M_ZERO));
        if (d == nullptr) {
            error = ENOMEM;
            break;
        }
        vm_page *m = phys_mem_get_free_page(pc);
        if (m == nullptr) {
            free(d, mtype);
            error = ENOMEM;
            break;
        }
        phys_mem_fill_page_info(pc, d);
        handle_append(h, d);
        if (phys_mem_page_access(m, const_cast<uint8_t *>(s), 4096, 0, PHYS_MEM_OP_WRITE) != 0) {
            error = EIO;
        }
        s += 4096;
    }
    size_t tail = len % 4096;
    if (error == 0 && tail != 0) {
        phys_mem_class *c = &page_array[tail_class(len)];
        auto *d = static_cast<phys_mem_chunk *>(malloc(sizeof(phys_mem_chunk), mtype, M_NOWAIT | M_ZERO));
        vm_page *m = nullptr;
        if (d == nullptr) {
            error = ENOMEM;
        } else if (c->partial.first != nullptr) {
            phys_mem_fill_page_info(c, d);
            handle_append(h, d);
            m = phys_mem_page_lookup(object, d->page->pindex);
            if (m == nullptr) {
                error = EIO;
            }
        } else if ((m = phys_mem_get_free_page(c)) == nullptr) {
            free(d, mtype);
            error = ENOMEM;
        } else {
            phys_mem_fill_page_info(c, d);
            handle_append(h, d);
        }
        if (error == 0 && phys_mem_page_access(m, const_cast<uint8_t *>(s), tail, d->offset,
                                               PHYS_MEM_OP_WRITE) != 0) {
            error = EIO;
        }
    }
    if (error != 0) {
        phys_mem_delete(h, len, mtype);
        *handlep = nullptr;
        return error;
    }
    *handlep = h;
    return 0;
}

void *phys_mem_read_cookie_init(void *handle)
{
    auto *c = static_cast<phys_mem_cookie *>(malloc(sizeof(phys_mem_cookie), M_TEMP, M_WAITOK));
    c->pos = static_cast<phys_mem_handle *>(handle);
    c->flags = PHYS_MEM_COOKIE_HANDLE;
    return c;
}

void phys_mem_read_cookie_destroy(void *cookie)
{
    auto *c = static_cast<phys_mem_cookie *>(cookie);
    if (c == nullptr) {
        return;
    }
    if ((c->flags & PHYS_MEM_COOKIE_HANDLE) == 0 && c->pos != nullptr) {
        free(c->pos, M_TEMP);
    }
    free(c, M_TEMP);
}

int phys_mem_read(void **cookiep, void *dst, size_t len)
{
    auto *c = static_cast<phys_mem_cookie *>(*cookiep);
    if (len == 0 || dst == nullptr || c == nullptr || c->pos == nullptr) {
        return EINVAL;
    }
    size_t whole = len / 4096;
    size_t rest = len % 4096;
    auto *out = static_cast<uint8_t *>(dst);
    size_t k = 0;
    for (phys_mem_chunk *d = c->pos->first; d != nullptr; d = d->next, k++) {
        vm_page *m = phys_mem_page_lookup(phys_mem_allocator.object, d->page->pindex);
        if (m == nullptr) {
            return EIO;
        }
        if (k == whole && rest != 0) {
            if (phys_mem_page_access(m, out, rest, d->offset, PHYS_MEM_OP_READ) != 0) {
                return EIO;
            }
        } else {
            if (phys_mem_page_access(m, out, 4096, 0, PHYS_MEM_OP_READ) != 0) {
                return EIO;
            }
            out += 4096;
        }
        if (d->next == nullptr) {
            phys_mem_read_cookie_destroy(c);
            *cookiep = nullptr;
            return 0;
        }
        if (k >= whole) {
            return 0;
        }
        if ((k + 1) * 4096 >= len) {
            auto *pos = static_cast<phys_mem_handle *>(malloc(sizeof(phys_mem_handle), M_TEMP, M_WAITOK));
            pos->first = d->next;
            pos->last = nullptr;
            if ((c->flags & PHYS_MEM_COOKIE_HANDLE) == 0) {
                free(c->pos, M_TEMP);
            }
            c->pos = pos;
            c->flags &= ~PHYS_MEM_COOKIE_HANDLE;
            return 0;
        }
    }
    return 0;
}

void phys_mem_alloc_init(const void *)
{
    phys_mem_allocator_t *a = &phys_mem_allocator;
    uint64_t mem = static_cast<uint64_t>(Maxmem) * 4096;
    uint64_t size;
    if (mem < (uint64_t{2} << 30)) {
        size = uint64_t{64} << 20;
    } else if (mem <= (uint64_t{3} << 30)) {
        size = uint64_t{128} << 20;
    } else {
        size = uint64_t{256} << 20;
    }
    a->object = vm_pager_allocate(OBJT_PHYS, nullptr, size, 7, 0);
    if (a->object == nullptr) {
        log(LOG_ERR, "Failed to create vm object\n");
    } else {
        a->next_index = 0;
        a->cached_count = 0;
    }
    __builtin_memset(page_array, 0, sizeof(page_array));
    page_array_count = 0;
    for (uint16_t size_class : {64, 128, 256, 512, 1024, 1312, 2048, 4096}) {
        phys_mem_set_page_array(size_class);
    }
    int cls = 0;
    for (int i = 0; i < PHYS_MEM_PAGE_SIZE_ENTRIES; i++) {
        while (page_array[cls].chunk_size < 16 * i) {
            cls++;
        }
        page_size[i] = static_cast<uint8_t>(cls);
    }
    pq_init(&a->cached);
    pq_init(&a->released);
}
SYSINIT(phys_mem_alloc, SI_SUB_PHYS_MEM_ALLOC, SI_ORDER_ANY, phys_mem_alloc_init, nullptr);

const mem_mgr_ops default_mem_mgr = {default_mem_write, default_mem_delete, default_mem_read_init,
                                     default_mem_read, default_mem_size};
const mem_mgr_ops phys_mem_mgr = {phys_mem_write, phys_mem_delete, phys_mem_read_cookie_init,
                                  phys_mem_read, phys_mem_size};
const mem_mgr_ops *const mem_mgr[2] = {&default_mem_mgr, &phys_mem_mgr};

} // namespace torva
