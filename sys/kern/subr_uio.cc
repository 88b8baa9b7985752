// Moving data along I/O descriptions, copying segment arrays in from user space, and the hash
// table allocators.
#include "sys/sys/uio.h"

#include "sys/sys/callout.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"

namespace torva {

MALLOC_DEFINE(M_IOV, "iov", "large iov's");

namespace {

// Copies the user's segment array (8-byte big-endian records) into the kernel's form.
int copyin_segments(const void *iovp, unsigned iovcnt, iovec *out)
{
    uint8_t rec[IOVEC_EDGE_SIZE];
    auto base = reinterpret_cast<uintptr_t>(iovp);
    for (unsigned i = 0; i < iovcnt; i++) {
        int error = copyin(reinterpret_cast<const void *>(base + i * IOVEC_EDGE_SIZE), rec,
                           IOVEC_EDGE_SIZE);
        if (error != 0)
            return error;
        uint32_t b =
            uint32_t{rec[0]} << 24 | uint32_t{rec[1]} << 16 | uint32_t{rec[2]} << 8 | rec[3];
        uint32_t l =
            uint32_t{rec[4]} << 24 | uint32_t{rec[5]} << 16 | uint32_t{rec[6]} << 8 | rec[7];
        out[i] = {reinterpret_cast<void *>(uintptr_t{b}), l};
    }
    return 0;
}

void step_segment(uio *uio)
{
    uio->uio_segs++;
    uio->uio_nsegs--;
}

constexpr int primes[] = {1,    13,   31,   61,   127,  251,   509,   761,   1021,
                          1531, 2039, 2557, 3067, 3583, 4093,  4603,  5119,  5623,
                          6143, 6653, 7159, 7673, 8191, 12281, 16381, 24571, 32749};

hash_bucket *alloc_buckets(unsigned long n, malloc_type *type)
{
    auto *t = static_cast<hash_bucket *>(malloc(n * sizeof(hash_bucket), type, M_WAITOK));
    for (unsigned long i = 0; i < n; i++) {
        t[i].lh_first = nullptr;
    }
    return t;
}

} // namespace

void uio_yield()
{
    thread *td = curthread;
    mtx_lock_spin(&sched_lock);
    int giant = drop_giant();
    if (td->td_ksegrp != nullptr) {
        sched_prio(td, td->td_ksegrp->kg_user_pri);
    }
    mi_switch(SW_INVOL, nullptr);
    mtx_unlock_spin(&sched_lock);
    pickup_giant(giant);
}

int uiomove(void *cp, int n, uio *uio)
{
    auto *p = static_cast<uint8_t *>(cp);
    int error = 0;
    // The thread the move is made for (the caller of every user-space move).
    thread *td = uio->uio_thread;
    int saved_treat = td != nullptr ? td->td_pflags & TDP_DEADLKTREAT : TDP_DEADLKTREAT;
    if (td != nullptr) {
        td->td_pflags |= TDP_DEADLKTREAT;
    }
    while (n > 0 && uio->uio_resid > 0) {
        iovec *s = uio->uio_segs;
        if (s->iov_len == 0) {
            step_segment(uio);
            continue;
        }
        size_t cnt = s->iov_len < static_cast<size_t>(n) ? s->iov_len : static_cast<size_t>(n);
        switch (uio->uio_space) {
        case UIO_USERSPACE:
            // hogticks is 0 until the sleep code starts: nothing to yield to before.
            if (td != nullptr && hogticks > 0 && ticks - PCPU_GET(switchticks) >= hogticks) {
                uio_yield();
            }
            error = uio->uio_dir == UIO_READ ? copyout(p, s->iov_base, cnt)
                                             : copyin(s->iov_base, p, cnt);
            break;
        case UIO_SYSSPACE:
            if (uio->uio_dir == UIO_READ) {
                __builtin_memmove(s->iov_base, p, cnt);
            } else {
                __builtin_memmove(p, s->iov_base, cnt);
            }
            break;
        default:
            break;
        }
        if (error != 0)
            break;
        s->iov_base = static_cast<uint8_t *>(s->iov_base) + cnt;
        s->iov_len -= cnt;
        uio->uio_resid -= static_cast<int32_t>(cnt);
        uio->uio_offset += static_cast<int64_t>(cnt);
        p += cnt;
        n -= static_cast<int>(cnt);
    }
    if (saved_treat == 0) {
        td->td_pflags &= ~TDP_DEADLKTREAT;
    }
    return error;
}

int uiomove_frombuf(void *buf, int buflen, uio *uio)
{
    if (uio->uio_offset < 0 || uio->uio_resid < 0 || uio->uio_offset > INT32_MAX)
        return EINVAL;
    if (buflen <= 0 || uio->uio_offset >= buflen)
        return 0;
    auto off = static_cast<int>(uio->uio_offset);
    return uiomove(static_cast<uint8_t *>(buf) + off, buflen - off, uio);
}

int ureadc(int c, uio *uio)
{
    if (uio->uio_nsegs == 0 || uio->uio_resid == 0)
        panic("ureadc");
    while (uio->uio_segs->iov_len == 0) {
        step_segment(uio);
        if (uio->uio_nsegs == 0 || uio->uio_resid == 0)
            panic("ureadc");
    }
    iovec *s = uio->uio_segs;
    switch (uio->uio_space) {
    case UIO_USERSPACE:
        if (subyte(s->iov_base, c) < 0)
            return EFAULT;
        break;
    case UIO_SYSSPACE:
        *static_cast<uint8_t *>(s->iov_base) = static_cast<uint8_t>(c);
        break;
    default:
        break;
    }
    s->iov_base = static_cast<uint8_t *>(s->iov_base) + 1;
    s->iov_len--;
    uio->uio_resid--;
    uio->uio_offset++;
    return 0;
}

int copyinuio(const void *iovp, unsigned iovcnt, uio **uiop)
{
    *uiop = nullptr;
    if (iovcnt > UIO_MAXIOV)
        return EINVAL;
    auto *u =
        static_cast<uio *>(malloc(sizeof(uio) + iovcnt * sizeof(iovec), M_IOV, M_WAITOK | M_ZERO));
    auto *segs = reinterpret_cast<iovec *>(u + 1);
    int error = copyin_segments(iovp, iovcnt, segs);
    if (error != 0) {
        free(u, M_IOV);
        return error;
    }
    u->uio_segs = segs;
    u->uio_nsegs = static_cast<int32_t>(iovcnt);
    u->uio_offset = -1;
    u->uio_space = UIO_USERSPACE;
    u->uio_resid = 0;
    int64_t sum = 0;
    for (unsigned i = 0; i < iovcnt; i++) {
        // Lengths are 32-bit user values: a total beyond INT32_MAX is refused.
        auto len = static_cast<int64_t>(segs[i].iov_len);
        if (len > INT32_MAX - sum) {
            free(u, M_IOV);
            return EINVAL;
        }
        sum += len;
    }
    u->uio_resid = static_cast<int32_t>(sum);
    *uiop = u;
    return 0;
}

int copyiniov(const void *iovp, unsigned iovcnt, iovec **iov, int error)
{
    *iov = nullptr;
    if (iovcnt > UIO_MAXIOV)
        return error;
    auto *segs = static_cast<iovec *>(malloc(iovcnt * sizeof(iovec), M_IOV, M_WAITOK));
    int err = copyin_segments(iovp, iovcnt, segs);
    if (err != 0) {
        free(segs, M_IOV);
        return err;
    }
    *iov = segs;
    return 0;
}

uio *cloneuio(const uio *uiop)
{
    auto n = static_cast<size_t>(uiop->uio_nsegs);
    auto *u = static_cast<uio *>(malloc(sizeof(uio) + n * sizeof(iovec), M_IOV, M_WAITOK));
    *u = *uiop;
    u->uio_segs = reinterpret_cast<iovec *>(u + 1);
    for (size_t i = 0; i < n; i++) {
        u->uio_segs[i] = uiop->uio_segs[i];
    }
    return u;
}

int copyinfrom(const void *src, void *dst, size_t len, int seg)
{
    switch (seg) {
    case UIO_USERSPACE:
        return copyin(src, dst, len);
    case UIO_SYSSPACE:
        __builtin_memmove(dst, src, len);
        return 0;
    default:
        panic("copyinfrom: bad seg %d\n", seg);
    }
}

int copyinstrfrom(const void *src, void *dst, size_t len, size_t *copied, int seg)
{
    switch (seg) {
    case UIO_USERSPACE:
        return copyinstr(src, dst, len, copied);
    case UIO_SYSSPACE:
        return copystr(src, dst, len, copied);
    default:
        panic("copyinstrfrom: bad seg %d\n", seg);
    }
}

hash_bucket *hashinit(int elements, malloc_type *type, unsigned long *hashmask)
{
    if (elements <= 0)
        panic("hashinit: bad elements");
    unsigned long size = 1;
    while (size * 2 <= static_cast<unsigned long>(elements)) {
        size *= 2;
    }
    *hashmask = size - 1;
    return alloc_buckets(size, type);
}

hash_bucket *phashinit(int elements, malloc_type *type, unsigned long *nentries)
{
    if (elements <= 0)
        panic("phashinit: bad elements");
    int size = 1;
    for (int p : primes) {
        if (p > elements)
            break;
        size = p;
    }
    *nentries = static_cast<unsigned long>(size);
    return alloc_buckets(static_cast<unsigned long>(size), type);
}

void hashdestroy(void *table, malloc_type *type, unsigned long hashmask)
{
    auto *t = static_cast<hash_bucket *>(table);
    for (unsigned long i = 0; i <= hashmask; i++) {
        if (t[i].lh_first != nullptr)
            panic("hashdestroy: hash not empty");
    }
    free(table, type);
}

} // namespace torva
