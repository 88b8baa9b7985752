// Scatter/gather lists. Virtual ranges are translated one page at a time; a piece that starts
// where the last segment ends lengthens it. A failed append leaves the list as it was.
//
// Kernel virtual addresses are those of the machine's kernel window (direct segments and mapped
// kernel-segment pages); memory outside the window has no physical address and is refused by the
// machine's address helpers.
#include "sys/sys/sglist.h"

#include "hw/memory.h"
#include "sys/mips/mips/pmap.h"
#include "sys/sys/errno.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "sys/sys/uio.h"
#include "sys/vm/vmspace.h"

namespace torva {

MALLOC_DEFINE(M_SGLIST, "sglist", "scatter/gather lists");

namespace {

struct saved {
    uint16_t nseg;
    uint32_t lastlen;
};

saved save(const sglist *sg)
{
    return {sg->sg_nseg, sg->sg_nseg > 0 ? sg->sg_segs[sg->sg_nseg - 1].ss_len : 0};
}

void restore(sglist *sg, saved s)
{
    sg->sg_nseg = s.nseg;
    if (s.nseg > 0)
        sg->sg_segs[s.nseg - 1].ss_len = s.lastlen;
}

int add_phys(sglist *sg, uint64_t pa, uint32_t len)
{
    if (sg->sg_nseg > 0) {
        sglist_seg &last = sg->sg_segs[sg->sg_nseg - 1];
        if (last.ss_paddr + last.ss_len == pa) {
            last.ss_len += len;
            return 0;
        }
    }
    if (sg->sg_nseg == sg->sg_maxseg)
        return EFBIG;
    sg->sg_segs[sg->sg_nseg++] = {pa, len};
    return 0;
}

// Appends a kernel virtual range page by page; *done gets the bytes appended before any failure.
int add_virtual(sglist *sg, const void *buf, size_t len, size_t *done)
{
    *done = 0;
    if (len == 0)
        return 0;
    uint32_t kva = hw::host_to_kva(buf);
    while (*done < len) {
        uint32_t room = SGLIST_PAGE - (kva & (SGLIST_PAGE - 1));
        uint32_t piece = len - *done < room ? static_cast<uint32_t>(len - *done) : room;
        int error = add_phys(sg, hw::kva_to_phys(kva), piece);
        if (error != 0)
            return error;
        *done += piece;
        kva += piece;
    }
    return 0;
}

// Appends a user range of td's process page by page through its physical map; a page that is
// not mapped fails the append (EFAULT) rather than naming physical address 0.
int add_user(sglist *sg, const void *buf, size_t len, thread *td, size_t *done)
{
    *done = 0;
    if (len == 0)
        return 0;
    proc *p = td != nullptr ? td->td_proc : nullptr;
    if (p == nullptr || p->p_vmspace == nullptr)
        return EFAULT;
    pmap *pm = vmspace_pmap(p->p_vmspace);
    auto va = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buf));
    while (*done < len) {
        uint32_t room = SGLIST_PAGE - (va & (SGLIST_PAGE - 1));
        uint32_t piece = len - *done < room ? static_cast<uint32_t>(len - *done) : room;
        uint64_t pa = pmap_extract(pm, va);
        if (pa == 0)
            return EFAULT;
        int error = add_phys(sg, pa, piece);
        if (error != 0)
            return error;
        *done += piece;
        va += piece;
    }
    return 0;
}

// The segments of the uio's space: kernel addresses, or user addresses of the uio's thread's
// process.
int add_uio_piece(sglist *sg, const uio *uio, const void *base, size_t len, size_t *done)
{
    switch (uio->uio_space) {
    case UIO_SYSSPACE:
        return add_virtual(sg, base, len, done);
    case UIO_USERSPACE:
        return add_user(sg, base, len, uio->uio_thread, done);
    default:
        *done = 0;
        return EINVAL;
    }
}

// A list for a split or a slice: the given one, which must have room and be empty, or a new one.
int take_list(sglist **out, int count, int mflags)
{
    if (*out == nullptr) {
        *out = sglist_alloc(count, mflags);
        return *out == nullptr ? ENOMEM : 0;
    }
    if ((*out)->sg_maxseg < count)
        return EFBIG;
    if ((*out)->sg_nseg != 0)
        return EINVAL;
    return 0;
}

} // namespace

sglist *sglist_alloc(int nsegs, int mflags)
{
    auto n = static_cast<unsigned long>(nsegs);
    auto *sg =
        static_cast<sglist *>(malloc(sizeof(sglist) + n * sizeof(sglist_seg), M_SGLIST, mflags));
    if (sg == nullptr)
        return nullptr;
    sg->sg_segs = reinterpret_cast<sglist_seg *>(sg + 1);
    sg->sg_refs = 1;
    sg->sg_nseg = 0;
    sg->sg_maxseg = static_cast<uint16_t>(nsegs);
    return sg;
}

void sglist_free(sglist *sg)
{
    if (sg == nullptr)
        return;
    if (__atomic_sub_fetch(&sg->sg_refs, 1, __ATOMIC_ACQ_REL) == 0)
        free(sg, M_SGLIST);
}

int sglist_count(const void *buf, size_t len)
{
    if (len == 0)
        return 0;
    uint32_t kva = hw::host_to_kva(buf);
    uint32_t page = kva & ~(SGLIST_PAGE - 1);
    uint32_t end = kva + static_cast<uint32_t>(len);
    uint64_t pa = hw::kva_to_phys(page);
    int n = 1;
    for (page += SGLIST_PAGE; page < end; page += SGLIST_PAGE) {
        uint64_t next = hw::kva_to_phys(page);
        if (next != pa + SGLIST_PAGE)
            n++;
        pa = next;
    }
    return n;
}

sglist *sglist_build(const void *buf, size_t len, int mflags)
{
    if (len == 0)
        return nullptr;
    sglist *sg = sglist_alloc(sglist_count(buf, len), mflags);
    if (sg == nullptr)
        return nullptr;
    if (sglist_append(sg, buf, len) != 0) {
        sglist_free(sg);
        return nullptr;
    }
    return sg;
}

int sglist_append(sglist *sg, const void *buf, size_t len)
{
    if (sg->sg_maxseg == 0)
        return EINVAL;
    saved s = save(sg);
    size_t done;
    int error = add_virtual(sg, buf, len, &done);
    if (error != 0)
        restore(sg, s);
    return error;
}

int sglist_append_mbuf(sglist *sg, const mbuf *m0)
{
    if (sg->sg_maxseg == 0)
        return EINVAL;
    saved s = save(sg);
    for (const mbuf *m = m0; m != nullptr; m = m->m_next) {
        if (m->m_len <= 0)
            continue;
        size_t done;
        int error = add_virtual(sg, m->m_data, static_cast<size_t>(m->m_len), &done);
        if (error != 0) {
            restore(sg, s);
            return error;
        }
    }
    return 0;
}

int sglist_append_user(sglist *sg, const void *buf, size_t len, thread *td)
{
    if (sg->sg_maxseg == 0)
        return EINVAL;
    saved s = save(sg);
    size_t done;
    int error = add_user(sg, buf, len, td, &done);
    if (error != 0)
        restore(sg, s);
    return error;
}

int sglist_append_phys(sglist *sg, uint64_t paddr, size_t len)
{
    if (sg->sg_maxseg == 0)
        return EINVAL;
    if (len == 0)
        return 0;
    saved s = save(sg);
    int error = add_phys(sg, paddr, static_cast<uint32_t>(len));
    if (error != 0)
        restore(sg, s);
    return error;
}

int sglist_append_uio(sglist *sg, uio *uio)
{
    if (sg->sg_maxseg == 0)
        return EINVAL;
    saved s = save(sg);
    size_t resid = static_cast<size_t>(uio->uio_resid);
    for (int i = 0; i < uio->uio_nsegs && resid > 0; i++) {
        const iovec &v = uio->uio_segs[i];
        size_t n = v.iov_len < resid ? v.iov_len : resid;
        size_t done;
        int error = add_uio_piece(sg, uio, v.iov_base, n, &done);
        if (error != 0) {
            restore(sg, s);
            return error;
        }
        resid -= n;
    }
    return 0;
}

int sglist_consume_uio(sglist *sg, uio *uio, size_t resid)
{
    if (sg->sg_maxseg == 0)
        return EINVAL;
    while (resid > 0 && uio->uio_resid > 0) {
        iovec *v = uio->uio_segs;
        if (v->iov_len == 0) {
            uio->uio_segs++;
            uio->uio_nsegs--;
            continue;
        }
        size_t n = v->iov_len < resid ? v->iov_len : resid;
        size_t done;
        int error = add_uio_piece(sg, uio, v->iov_base, n, &done);
        v->iov_base = static_cast<uint8_t *>(v->iov_base) + done;
        v->iov_len -= done;
        uio->uio_resid -= static_cast<int32_t>(done);
        uio->uio_offset += static_cast<int64_t>(done);
        resid -= done;
        if (error != 0)
            break;
    }
    return 0;
}

size_t sglist_length(const sglist *sg)
{
    size_t n = 0;
    for (int i = 0; i < sg->sg_nseg; i++) {
        n += sg->sg_segs[i].ss_len;
    }
    return n;
}

sglist *sglist_clone(const sglist *sg, int mflags)
{
    if (sg == nullptr)
        return nullptr;
    sglist *n = sglist_alloc(sg->sg_maxseg, mflags);
    if (n == nullptr)
        return nullptr;
    n->sg_nseg = sg->sg_nseg;
    for (int i = 0; i < sg->sg_nseg; i++) {
        n->sg_segs[i] = sg->sg_segs[i];
    }
    return n;
}

int sglist_join(sglist *first, sglist *second)
{
    if (second->sg_nseg == 0)
        return 0;
    int merge = 0;
    if (first->sg_nseg > 0) {
        const sglist_seg &last = first->sg_segs[first->sg_nseg - 1];
        if (last.ss_paddr + last.ss_len == second->sg_segs[0].ss_paddr)
            merge = 1;
    }
    int count = first->sg_nseg + second->sg_nseg - merge;
    if (count > first->sg_maxseg)
        return EFBIG;
    if (merge)
        first->sg_segs[first->sg_nseg - 1].ss_len += second->sg_segs[0].ss_len;
    for (int i = merge; i < second->sg_nseg; i++) {
        first->sg_segs[first->sg_nseg + i - merge] = second->sg_segs[i];
    }
    first->sg_nseg = static_cast<uint16_t>(count);
    second->sg_nseg = 0;
    return 0;
}

int sglist_split(sglist *original, sglist **head, size_t length, int mflags)
{
    if (__atomic_load_n(&original->sg_refs, __ATOMIC_ACQUIRE) > 1)
        return EDOOFUS;
    int count = 0;
    size_t space = 0;
    while (count < original->sg_nseg && space < length) {
        space += original->sg_segs[count].ss_len;
        count++;
    }
    size_t overshoot = space > length ? space - length : 0;
    if (count == 0)
        return 0;
    int error = take_list(head, count, mflags);
    if (error != 0)
        return error;
    sglist *h = *head;
    for (int i = 0; i < count; i++) {
        h->sg_segs[i] = original->sg_segs[i];
    }
    h->sg_nseg = static_cast<uint16_t>(count);
    int moved = count;
    if (overshoot != 0) {
        sglist_seg &hl = h->sg_segs[count - 1];
        hl.ss_len -= static_cast<uint32_t>(overshoot);
        sglist_seg &keep = original->sg_segs[count - 1];
        keep.ss_paddr += hl.ss_len;
        keep.ss_len = static_cast<uint32_t>(overshoot);
        moved = count - 1;
    }
    for (int i = moved; i < original->sg_nseg; i++) {
        original->sg_segs[i - moved] = original->sg_segs[i];
    }
    original->sg_nseg = static_cast<uint16_t>(original->sg_nseg - moved);
    return 0;
}

int sglist_slice(sglist *original, sglist **slice, size_t offset, size_t length, int mflags)
{
    if (length == 0)
        return 0;
    // The first segment holding bytes of the range and the offset into it.
    int i = 0;
    size_t pos = 0;
    while (i < original->sg_nseg && pos + original->sg_segs[i].ss_len <= offset) {
        pos += original->sg_segs[i].ss_len;
        i++;
    }
    if (i == original->sg_nseg)
        return EINVAL;
    size_t off = offset - pos;
    size_t end = offset + length;
    int count = 0;
    size_t reach = pos;
    int j = i;
    while (j < original->sg_nseg && reach < end) {
        reach += original->sg_segs[j].ss_len;
        j++;
        count++;
    }
    if (reach < end)
        return EINVAL;
    size_t past = reach - end;
    int error = take_list(slice, count, mflags);
    if (error != 0)
        return error;
    sglist *s = *slice;
    for (int k = 0; k < count; k++) {
        s->sg_segs[k] = original->sg_segs[i + k];
    }
    s->sg_segs[0].ss_paddr += off;
    s->sg_segs[0].ss_len -= static_cast<uint32_t>(off);
    s->sg_segs[count - 1].ss_len -= static_cast<uint32_t>(past);
    s->sg_nseg = static_cast<uint16_t>(count);
    return 0;
}

} // namespace torva
