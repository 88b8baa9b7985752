// I/O descriptions: one transfer between the kernel and a caller's buffers, as segments in user
// space, kernel space or nowhere, advanced by the movers as data moves. Also the kernel's hash
// table allocators.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/sys/malloc.h"

namespace torva {

MALLOC_DECLARE(M_IOV);

struct thread;

inline constexpr unsigned UIO_MAXIOV = 1024;
inline constexpr uint32_t IOVEC_EDGE_SIZE = 8; // the user-space segment: base, length (BE)

// A segment, in the kernel's own form.
struct iovec {
    void *iov_base;
    size_t iov_len;
};

enum uio_seg : int32_t {
    UIO_USERSPACE = 0,
    UIO_SYSSPACE = 1,
    UIO_NOCOPY = 2,
};

enum uio_rw : int32_t {
    UIO_READ = 0,  // kernel to segments
    UIO_WRITE = 1, // segments to kernel
};

struct uio {
    iovec *uio_segs;    // current segment
    int32_t uio_nsegs;  // segments left, the current one included
    int64_t uio_offset; // file offset of the next byte
    int32_t uio_resid;  // bytes still to move
    int32_t uio_space;  // uio_seg
    int32_t uio_dir;    // uio_rw
    thread *uio_thread;
};

// Moves up to n bytes between cp and the description, marking the thread for the lock manager's
// deadlock treatment meanwhile; a user-space move first yields the processor when the thread has
// run for hogticks since the last switch.
int uiomove(void *cp, int n, uio *uio);
// Lowers the thread to its user priority and switches away, Giant dropped meanwhile.
void uio_yield();
int uiomove_frombuf(void *buf, int buflen, uio *uio);
int ureadc(int c, uio *uio);
// iovp is the user address of an array of iovcnt 8-byte big-endian segments.
int copyinuio(const void *iovp, unsigned iovcnt, uio **uiop);
int copyiniov(const void *iovp, unsigned iovcnt, iovec **iov, int error);
uio *cloneuio(const uio *uiop);
int copyinfrom(const void *src, void *dst, size_t len, int seg);
int copyinstrfrom(const void *src, void *dst, size_t len, size_t *copied, int seg);

// A bucket of a hash table: the head of a list, empty when null.
struct hash_bucket {
    void *lh_first;
};

hash_bucket *hashinit(int elements, malloc_type *type, unsigned long *hashmask);
hash_bucket *phashinit(int elements, malloc_type *type, unsigned long *nentries);
void hashdestroy(void *table, malloc_type *type, unsigned long hashmask);

} // namespace torva
