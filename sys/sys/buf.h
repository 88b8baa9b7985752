// Buffer headers and the buffer cache's start-up.
//
// Until the buffer cache is built (stand-in), a header is only its record, and the only headers
// are the physical buffers of the pagers' pool: `swbuf`, `nswbuf` of them, sized and placed by
// kern_vfs_bio_buffer_alloc at start-up.
#pragma once

#include <cstdint>

#include "sys/sys/lockmgr.h"

namespace torva {

struct bufobj;
struct buf;
struct ucred;
struct vm_page;
struct vnode;

// Buffer flags.
enum : uint32_t {
    B_PAGING = 0x4000000,
};

struct buf {
    bufobj *b_bufobj;
    int32_t b_bcount;
    uint32_t b_data; // kernel virtual address of the data
    int32_t b_error;
    uint8_t b_iocmd;
    uint8_t b_ioflags;
    uint64_t b_iooffset;
    int32_t b_resid;
    void (*b_iodone)(buf *bp);
    int64_t b_blkno;
    int64_t b_offset;
    struct {
        buf *tqe_next;
        buf **tqe_prev;
    } b_bobufs;
    buf *b_left;
    buf *b_right;
    uint32_t b_vflags;
    struct {
        buf *tqe_next;
        buf **tqe_prev;
    } b_freelist;
    uint16_t b_qindex;
    uint32_t b_flags;
    uint8_t b_xflags;
    lockmgr_lock b_lock;
    int32_t b_bufsize;
    int32_t b_runningbufspace;
    uint32_t b_kvabase;
    int32_t b_kvasize;
    int64_t b_lblkno;
    vnode *b_vp;
    int32_t b_dirtyoff;
    int32_t b_dirtyend;
    ucred *b_rcred;
    ucred *b_wcred;
    uint32_t b_saveaddr;
    vm_page *b_pages[32];
    int32_t b_npages;
    struct {
        void *lh_first;
    } b_dep;
};

// The wait message of buffer locks.
extern const char buf_wmesg[];

// The physical buffers of the pagers' pool.
extern buf *swbuf;
extern int nswbuf;

// Sizes nbuf and nswbuf from the physical pages and lays out the start-up arrays at mem; returns
// the end of what it carved. The VM start-up calls it twice: at 0 to size, then to place.
uintptr_t kern_vfs_bio_buffer_alloc(uintptr_t mem, uint32_t physpages);
// Initialises the buffer cache.
void bufinit();
// Completes the buffer's I/O.
void bufdone(buf *bp);

} // namespace torva
