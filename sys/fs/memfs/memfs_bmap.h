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
struct vop_fsync_args;
struct mount;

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

// Reads and writes of a block-mapped file through the buffer cache (the vnode is locked);
// ioflag carries IO_SYNC, IO_DIRECT and the sequential count from IO_SEQSHIFT up. Writing
// allocates (ENOSPC when the disk is full, EFBIG beyond the largest file); reading a hole gives
// zeros.
int memfs_bmap_read(vnode *vp, uio *uio, int ioflag);
int memfs_bmap_write(vnode *vp, uio *uio, int ioflag);
// Sets a block-mapped file's size: the buffers and blocks wholly beyond the end go and the last
// block's bytes beyond the end become zeros, so that growth reads zeros. EFBIG above
// MEMFS_FILE_MAX, or the error of reading the last block (the file then keeps its size).
int memfs_bmap_resize(vnode *vp, int64_t size);

// The vnode operations of the mode (the tree mode's answers when the mount has no disk).
int memfs_bmap(vop_bmap_args *ap);
int memfs_strategy(vop_strategy_args *ap);
// Writes the vnode's dirty buffers (MNT_WAIT waits for them).
int memfs_fsync(vop_fsync_args *ap);
// The mount's sync: every vnode with dirty buffers is fsynced.
int memfs_sync(mount *mp, int waitfor, thread *td);

// The disk's strategy: the buffer (its b_iooffset set) goes to the disk as a storage request;
// bufdone runs when the request completes.
void memfs_disk_strategy(bufobj *bo, buf *bp);

} // namespace torva
