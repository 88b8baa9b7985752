// The in-memory file system's block-mapped mode: each regular file's bytes live in blocks of a
// disk (a disk node of the storage framework), allocated as the file is written and mapped by
// VOP_BMAP; VOP_STRATEGY turns a buffer's logical block into the disk block and passes the
// request to the disk. The tree (names, attributes) stays in memory.
#pragma once

#include <cstdint>

#include "sys/fs/memfs/memfs.h"
#include "sys/sys/mutex.h"
#include "sys/sys/vnode.h"

namespace torva {

struct buf;
struct thread;
struct uio;
struct vop_bmap_args;
struct vop_strategy_args;

// The block sizes a mount may choose.
inline constexpr int32_t MEMFS_BSIZE_MIN = 1024;
inline constexpr int32_t MEMFS_BSIZE_MID = 4096;
inline constexpr int32_t MEMFS_BSIZE_MAX = 16384;

struct memfs_disk {
    cdev *md_dev;       // the disk node (referenced)
    int32_t md_bsize;   // bytes of a block
    int64_t md_nblocks; // blocks on the disk
    uint8_t *md_map;    // one bit a block, set while in use; block 0 is never handed out
    int64_t md_free;    // blocks free
    int64_t md_next;    // where the next search for a free block starts
    mtx md_mtx;         // guards the map and the counts
    bufobj md_bo;       // the disk's buffer object: its strategy hands buffers to the disk
};

// Opens the disk node at path (a kernel path) for mm with blocks of bsize bytes: 0, EINVAL for
// another block size or a disk too small for two blocks, ENOTBLK when the node is no disk of the
// storage framework, or the look-up's error.
int memfs_disk_open(memfs_mount *mm, const char *path, int32_t bsize, thread *td);
// Lets go of a mount's disk (after every node of the mount is freed).
void memfs_disk_close(memfs_disk *d);

// The disk block of logical block lbn of n, allocated when it is a hole (*fresh then true: the
// block holds old bytes, not zeros). 0, EFBIG beyond the largest file, ENOSPC when the disk is
// full.
int memfs_balloc(memfs_node *n, int64_t lbn, int64_t *dbn, bool *fresh);
// Frees n's blocks from logical block first on.
void memfs_bfree_from(memfs_node *n, int64_t first);

// Reads and writes of a block-mapped file, one block at a time through VOP_STRATEGY (the vnode
// is locked). Writing allocates; reading a hole gives zeros.
int memfs_bmap_read(vnode *vp, uio *uio);
int memfs_bmap_write(vnode *vp, uio *uio, int ioflag);
// Sets a block-mapped file's size: blocks wholly beyond the end are freed and the last block's
// bytes beyond the end are zeroed on the disk, so that growth reads zeros. EFBIG above
// MEMFS_FILE_MAX, or the disk's error.
int memfs_bmap_resize(vnode *vp, int64_t size);

// The vnode operations of the mode (the tree mode's answers when the mount has no disk).
int memfs_bmap(vop_bmap_args *ap);
int memfs_strategy(vop_strategy_args *ap);

// The disk's strategy: the buffer (its b_iooffset set) goes to the disk as a storage request;
// bufdone runs when the request completes.
void memfs_disk_strategy(bufobj *bo, buf *bp);

} // namespace torva
