// Scatter/gather lists: a buffer described as physically contiguous segments (physical address,
// length), built from kernel virtual ranges, physical ranges or I/O descriptions, with adjacent
// pieces merged; cloned, joined, split and sliced. No lock: a list belongs to one thread at a time;
// only its reference count is shared.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/sys/malloc.h"

namespace torva {

struct thread;

MALLOC_DECLARE(M_SGLIST);

struct uio;
struct mbuf;

inline constexpr uint32_t SGLIST_PAGE = 4096;

struct sglist_seg {
    uint64_t ss_paddr;
    uint32_t ss_len;
};

struct sglist {
    sglist_seg *sg_segs; // directly behind the header
    int sg_refs;         // holders, changed atomically
    uint16_t sg_nseg;    // segments in use
    uint16_t sg_maxseg;  // segments allocated; 0: unusable
};

sglist *sglist_alloc(int nsegs, int mflags);
void sglist_free(sglist *sg);
int sglist_count(const void *buf, size_t len);
sglist *sglist_build(const void *buf, size_t len, int mflags);
int sglist_append(sglist *sg, const void *buf, size_t len);
int sglist_append_phys(sglist *sg, uint64_t paddr, size_t len);
// The data of every mbuf of the chain with a positive length, in chain order.
int sglist_append_mbuf(sglist *sg, const mbuf *m0);
// A user range of td's process, translated through its physical map (the caller keeps the pages
// resident): EFAULT when a page is not mapped.
int sglist_append_user(sglist *sg, const void *buf, size_t len, thread *td);
int sglist_append_uio(sglist *sg, uio *uio);
int sglist_consume_uio(sglist *sg, uio *uio, size_t resid);
size_t sglist_length(const sglist *sg);
sglist *sglist_clone(const sglist *sg, int mflags);
int sglist_join(sglist *first, sglist *second);
int sglist_split(sglist *original, sglist **head, size_t length, int mflags);
int sglist_slice(sglist *original, sglist **slice, size_t offset, size_t length, int mflags);

} // namespace torva
