// Clustered I/O: runs of logically and physically contiguous blocks of a file read or written
// as one transfer through a physical buffer whose pages are those of its member buffers.
#pragma once

#include <cstdint>

#include "sys/sys/malloc.h"

namespace torva {

struct buf;
struct ucred;
struct vnode;

// The block lists handed to VOP_REALLOCBLKS.
MALLOC_DECLARE(M_SEGMENT);

// Tunables: "vfs.read_max" (read-ahead bound in blocks) and "vfs.write_behind" (0 off, 1 the
// filled cluster, 2 the cluster before it).
extern int read_max;
extern int write_behind;

// The record handed to VOP_REALLOCBLKS: the run of buffers that follows it in memory.
struct cluster_save {
    long bs_bcount;   // not used here
    int64_t bs_blkno; // not used here
    void *bs_bufs;    // not used here
    int bs_nchildren;
    buf **bs_children;
};

// Reads the block (returned locked in *bpp as bread returns it) with contiguous followers and
// starts read-ahead in proportion to seqcount.
int cluster_read(vnode *vp, int64_t filesize, int64_t lblkno, long size, ucred *cred, long totread,
                 int seqcount, buf **bpp);
// Takes the caller's locked, dirty buffer: delays it while a sequential run grows and writes the
// run when it fills.
void cluster_write(vnode *vp, buf *bp, int64_t filesize, int seqcount);
// Writes the delayed-write buffers of len blocks from start_lbn in as few transfers as the
// buffers allow; the bytes queued.
int cluster_wbuild(vnode *vp, long size, int64_t start_lbn, int len);
// The buffer to start for a read of run blocks from lbn at physical blkno: a cluster buffer, or
// a single buffer.
buf *cluster_rbuild(vnode *vp, int64_t filesize, int64_t lbn, int64_t blkno, long size, int run,
                    buf *fbp);
// Completion of a cluster buffer: completes every member and gives the physical buffer back.
void cluster_callback(buf *bp);

} // namespace torva
