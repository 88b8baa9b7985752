// Send-file buffers: single physical pages mapped into kernel space for as long as they are
// used, shared by every user of the same page, and left mapped on the free list so that the next
// use of that page needs no new mapping.
#pragma once

#include <cstdint>

namespace torva {

struct vm_page;
struct uio;

struct sf_buf {
    sf_buf *hash_next; // the page's hash chain
    sf_buf **hash_prev;
    sf_buf *free_next; // the free list
    sf_buf **free_prev;
    vm_page *m;    // the page it maps (kept while free)
    uint32_t kva;  // its page of kernel address space
    int ref_count; // users; 0 on the free list
};

// Flags of sf_buf_alloc.
inline constexpr int SFB_CATCH = 1;  // a signal ends the wait
inline constexpr int SFB_CPUPRIVATE = 2; // used on the running CPU only
inline constexpr int SFB_NOWAIT = 4; // never wait: null when the pool is empty

extern int nsfbufs;     // buffers in the pool
extern int nsfbufsused; // buffers in use
extern int nsfbufspeak; // the most ever in use at once

// Start-up: reserves the pool's address space and makes the buffers; a pool that cannot be made
// stops start-up.
void sf_buf_init(void *arg);
// A buffer mapping the page (shared with other users of the page), or null when not allowed to
// wait, or when the wait was interrupted.
sf_buf *sf_buf_alloc(vm_page *m, int flags);
void sf_buf_free(sf_buf *sf);

inline uint32_t sf_buf_kva(const sf_buf *sf)
{
    return sf->kva;
}
inline vm_page *sf_buf_page(const sf_buf *sf)
{
    return sf->m;
}

// Moves up to n bytes between the pages (from byte offset on, across page boundaries) and the
// I/O description: 0 or the copy's error, the description advanced up to the failing piece.
int uiomove_fromphys(vm_page **ma, uint32_t offset, int n, uio *uio);

} // namespace torva
