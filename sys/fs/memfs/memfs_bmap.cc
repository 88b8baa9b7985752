// The in-memory file system's block-mapped mode (see memfs_bmap.h). File reads and writes go
// through the buffer cache one logical block (the mount's block size) at a time: reads cluster
// and read ahead as the sequential count allows, partial-block writes are delayed, full blocks
// are clustered or written asynchronously, and IO_SYNC writes wait.
#include "sys/fs/memfs/memfs_bmap.h"

#include <cstddef>

#include "sys/fs/memfs/memfs_vnode.h"
#include "sys/geom/geom.h"
#include "sys/kern/vfs_cluster.h"
#include "sys/sys/bio.h"
#include "sys/sys/buf.h"
#include "sys/sys/conf.h"
#include "sys/sys/errno.h"
#include "sys/sys/mount.h"
#include "sys/sys/namei.h"
#include "sys/sys/proc.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"
#include "sys/sys/uio.h"
#include "sys/vm/vm_kern.h"

namespace torva {

namespace {

constexpr int64_t DEV_BSIZE = 512;
// The longest transfer a run of blocks may make up.
constexpr int64_t MEMFS_MAXIO = 128 * 1024;

memfs_node *NODE(vnode *vp)
{
    return static_cast<memfs_node *>(vp->v_data);
}

memfs_disk *DISK(memfs_node *n)
{
    return n->mn_mount->mm_disk;
}

bool in_use(const memfs_disk *d, int64_t b)
{
    return (d->md_map[b / 8] & (1u << (b % 8))) != 0;
}

void set_use(memfs_disk *d, int64_t b, bool use)
{
    if (use) {
        d->md_map[b / 8] = static_cast<uint8_t>(d->md_map[b / 8] | (1u << (b % 8)));
    } else {
        d->md_map[b / 8] = static_cast<uint8_t>(d->md_map[b / 8] & ~(1u << (b % 8)));
    }
}

constinit const buf_ops memfs_disk_bufops = {"memfs_disk", nullptr, memfs_disk_strategy, nullptr};

void disk_done(bio *bip)
{
    auto *bp = static_cast<buf *>(bip->bio_caller2);
    bp->b_resid = static_cast<int32_t>(bip->bio_resid);
    if (bip->bio_error != 0 || bp->b_resid != 0) {
        // A short transfer is a failed one: the buffer's bytes are not all there.
        bp->b_error = bip->bio_error != 0 ? bip->bio_error : EIO;
        bp->b_ioflags = static_cast<uint8_t>(bp->b_ioflags | BIO_ERROR);
    }
    g_destroy_bio(bip);
    bufdone(bp);
}

} // namespace

int memfs_disk_open(memfs_mount *mm, const char *path, int32_t bsize, thread *td)
{
    if (bsize != MEMFS_BSIZE_MIN && bsize != MEMFS_BSIZE_MID && bsize != MEMFS_BSIZE_MAX) {
        return EINVAL;
    }
    nameidata nd;
    NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_FOLLOW | NAMEF_LOCK_LEAF, UIO_SYSSPACE, path, td);
    int error = namei(&nd);
    if (error != 0) {
        return error;
    }
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    vnode *vp = nd.vp;
    cdev *dev = vp->v_type == VCHR ? vp->v_rdev : nullptr;
    g_provider *pp = dev != nullptr ? g_dev_getprovider(dev) : nullptr;
    if (pp != nullptr) {
        dev_ref(dev);
    }
    vput(vp);
    if (pp == nullptr) {
        return ENOTBLK;
    }
    int64_t nblocks = pp->mediasize / bsize;
    if (nblocks < 2) {
        dev_rel(dev);
        return EINVAL;
    }
    auto *d = static_cast<memfs_disk *>(malloc(sizeof(memfs_disk), M_MEMFS, M_WAITOK | M_ZERO));
    d->md_dev = dev;
    d->md_bsize = bsize;
    d->md_nblocks = nblocks;
    d->md_map = static_cast<uint8_t *>(
        malloc(static_cast<unsigned long>((nblocks + 7) / 8), M_MEMFS, M_WAITOK | M_ZERO));
    set_use(d, 0, true);
    d->md_free = nblocks - 1;
    d->md_next = 1;
    mtx_init(&d->md_mtx, "memfs blocks", nullptr, MTX_DEF);
    d->md_bo.bo_ops = &memfs_disk_bufops;
    d->md_bo.bo_bsize = bsize;
    d->md_bo.bo_private = mm;
    mm->mm_disk = d;
    return 0;
}

void memfs_disk_close(memfs_disk *d)
{
    mtx_destroy(&d->md_mtx);
    dev_rel(d->md_dev);
    free(d->md_map, M_MEMFS);
    free(d, M_MEMFS);
}

int memfs_balloc(memfs_node *n, int64_t lbn, int64_t *dbn, bool *fresh)
{
    memfs_disk *d = DISK(n);
    *fresh = false;
    if (lbn < 0 || lbn >= (MEMFS_FILE_MAX + d->md_bsize - 1) / d->md_bsize) {
        return EFBIG;
    }
    if (lbn >= n->mn_nblocks) {
        int64_t room = n->mn_nblocks < 8 ? 8 : n->mn_nblocks;
        while (room <= lbn) {
            room *= 2;
        }
        auto *map = static_cast<int64_t *>(malloc(static_cast<unsigned long>(room) * sizeof(int64_t),
                                                  M_MEMFS, M_WAITOK | M_ZERO));
        if (n->mn_blocks != nullptr) {
            __builtin_memcpy(map, n->mn_blocks, static_cast<size_t>(n->mn_nblocks) * sizeof(int64_t));
            free(n->mn_blocks, M_MEMFS);
        }
        n->mn_blocks = map;
        n->mn_nblocks = room;
    }
    if (n->mn_blocks[lbn] != 0) {
        *dbn = n->mn_blocks[lbn];
        return 0;
    }
    mtx_lock(&d->md_mtx);
    if (d->md_free == 0) {
        mtx_unlock(&d->md_mtx);
        return ENOSPC;
    }
    int64_t b = d->md_next;
    while (in_use(d, b)) {
        b = b + 1 < d->md_nblocks ? b + 1 : 1;
    }
    set_use(d, b, true);
    d->md_free--;
    d->md_next = b + 1 < d->md_nblocks ? b + 1 : 1;
    mtx_unlock(&d->md_mtx);
    n->mn_blocks[lbn] = b;
    *dbn = b;
    *fresh = true;
    return 0;
}

void memfs_bfree_from(memfs_node *n, int64_t first)
{
    memfs_disk *d = DISK(n);
    if (d == nullptr || n->mn_blocks == nullptr) {
        return;
    }
    mtx_lock(&d->md_mtx);
    for (int64_t i = first < 0 ? 0 : first; i < n->mn_nblocks; i++) {
        if (n->mn_blocks[i] != 0) {
            set_use(d, n->mn_blocks[i], false);
            d->md_free++;
            n->mn_blocks[i] = 0;
        }
    }
    mtx_unlock(&d->md_mtx);
}

int memfs_bmap_read(vnode *vp, uio *uio, int ioflag)
{
    memfs_node *n = NODE(vp);
    const int64_t bs = DISK(n)->md_bsize;
    const int seqcount = ioflag >> IO_SEQSHIFT;
    const bool clustered = (vp->v_mount->flag & MNTF_NOCLUSTERR) == 0;
    int error = 0;
    while (error == 0 && uio->uio_resid > 0 && uio->uio_offset < n->mn_size) {
        const int64_t lbn = uio->uio_offset / bs;
        const int64_t nextlbn = lbn + 1;
        const int64_t on = uio->uio_offset % bs;
        int64_t len = bs - on;
        if (len > uio->uio_resid) {
            len = uio->uio_resid;
        }
        if (len > n->mn_size - uio->uio_offset) {
            len = n->mn_size - uio->uio_offset;
        }
        buf *bp = nullptr;
        if (nextlbn * bs >= n->mn_size) {
            // The last block: nothing to read ahead.
            error = bread(vp, lbn, static_cast<int>(bs), nullptr, &bp);
        } else if (clustered) {
            error = cluster_read(vp, n->mn_size, lbn, bs, nullptr,
                                 static_cast<long>(on + uio->uio_resid), seqcount, &bp);
        } else if (seqcount > 1) {
            const int rabsize = static_cast<int>(bs);
            error = breadn(vp, lbn, static_cast<int>(bs), &nextlbn, &rabsize, 1, nullptr, &bp);
        } else {
            error = bread(vp, lbn, static_cast<int>(bs), nullptr, &bp);
        }
        if (error != 0) {
            brelse(bp);
            break;
        }
        uint8_t *data = static_cast<uint8_t *>(kva_ptr(bp->b_data));
        error = uiomove(data + on, static_cast<int>(len), uio);
        if ((ioflag & IO_DIRECT) != 0) {
            // Read once and not again soon: the buffer need not stay.
            bp->b_flags |= B_RELBUF;
            brelse(bp);
        } else {
            bqrelse(bp);
        }
    }
    return error;
}

int memfs_bmap_write(vnode *vp, uio *uio, int ioflag)
{
    memfs_node *n = NODE(vp);
    memfs_disk *d = DISK(n);
    const int64_t bs = d->md_bsize;
    const int seqcount = ioflag >> IO_SEQSHIFT;
    const uint32_t mntflag = vp->v_mount->flag;
    int error = 0;
    while (error == 0 && uio->uio_resid > 0) {
        const int64_t lbn = uio->uio_offset / bs;
        const int64_t on = uio->uio_offset % bs;
        int64_t len = bs - on;
        if (len > uio->uio_resid) {
            len = uio->uio_resid;
        }
        int64_t dbn;
        bool fresh;
        error = memfs_balloc(n, lbn, &dbn, &fresh);
        if (error != 0) {
            break;
        }
        const bool whole = on == 0 && len == bs;
        buf *bp = nullptr;
        if (fresh || whole) {
            // Nothing of the block's old bytes is wanted: a fresh block starts as zeros, never
            // with what an earlier file left on the disk; a whole block is overwritten.
            bp = getblk(vp, lbn, static_cast<int>(bs), 0, 0, 0);
            if (fresh && !whole) {
                vfs_bio_clrbuf(bp);
            }
        } else {
            error = bread(vp, lbn, static_cast<int>(bs), nullptr, &bp);
            if (error != 0) {
                brelse(bp);
                break;
            }
        }
        // The buffer knows its disk block (a buffer kept from reading a hole knew none).
        bp->b_blkno = dbn * (bs / DEV_BSIZE);
        const bool valid = !whole || (bp->b_flags & B_CACHE) != 0;
        uint8_t *data = static_cast<uint8_t *>(kva_ptr(bp->b_data));
        error = uiomove(data + on, static_cast<int>(len), uio);
        if (error != 0 && (fresh || !valid)) {
            // The buffer's bytes are not all known: it goes, and the disk keeps the block as it
            // was; a fresh block goes back to the free blocks.
            bp->b_flags |= B_INVAL | B_NOCACHE;
            brelse(bp);
            if (fresh) {
                n->mn_blocks[lbn] = 0;
                mtx_lock(&d->md_mtx);
                set_use(d, dbn, false);
                d->md_free++;
                mtx_unlock(&d->md_mtx);
            }
            break;
        }
        if (uio->uio_offset > n->mn_size) {
            n->mn_size = uio->uio_offset;
        }
        if ((ioflag & IO_SYNC) != 0) {
            // A failed write stays dirty in the cache (to be tried again) and is reported.
            int werror = bwrite(bp);
            if (error == 0) {
                error = werror;
            }
        } else if (on + len == bs) {
            if ((mntflag & MNTF_NOCLUSTERW) == 0) {
                bp->b_flags |= B_CLUSTEROK;
                cluster_write(vp, bp, n->mn_size, seqcount);
            } else {
                bawrite(bp);
            }
        } else {
            bdwrite(bp);
        }
    }
    return error;
}

int memfs_bmap_resize(vnode *vp, int64_t size)
{
    memfs_node *n = NODE(vp);
    if (size < 0 || size > MEMFS_FILE_MAX) {
        return EFBIG;
    }
    if (size < n->mn_size) {
        const int64_t bs = DISK(n)->md_bsize;
        const int64_t lbn = size / bs;
        // The cut block's bytes past the end become zeros first (so that growth reads zeros);
        // when that block cannot be read, the file stays as it was.
        if (size % bs != 0 && lbn < n->mn_nblocks && n->mn_blocks[lbn] != 0) {
            buf *bp = nullptr;
            int error = bread(vp, lbn, static_cast<int>(bs), nullptr, &bp);
            if (error != 0) {
                brelse(bp);
                return error;
            }
            __builtin_memset(static_cast<uint8_t *>(kva_ptr(bp->b_data)) + size % bs, 0,
                             static_cast<size_t>(bs - size % bs));
            if ((vp->v_mount->flag & MNTF_SYNCHRONOUS) != 0) {
                error = bwrite(bp);
                if (error != 0) {
                    return error;
                }
            } else {
                bdwrite(bp);
            }
        }
        // The buffers of the blocks past the end go unwritten, then the blocks themselves.
        thread *td = curthread;
        vtruncbuf(vp, td->td_ucred, td, size, static_cast<int>(bs));
        memfs_bfree_from(n, (size + bs - 1) / bs);
    }
    n->mn_size = size;
    return 0;
}

int memfs_bmap(vop_bmap_args *ap)
{
    vnode *vp = ap->a_vp;
    memfs_node *n = NODE(vp);
    memfs_disk *d = DISK(n);
    if (d == nullptr) {
        // The bytes live in memory, on no device: no block map (the vnode pager then reads
        // pages through VOP_READ).
        return EOPNOTSUPP;
    }
    if (ap->a_bop != nullptr) {
        *ap->a_bop = &d->md_bo;
    }
    int64_t bn = ap->a_bn;
    if (bn < 0) {
        return EINVAL;
    }
    auto disk_block = [&](int64_t lbn) -> int64_t {
        return lbn < n->mn_nblocks ? n->mn_blocks[lbn] : 0;
    };
    int64_t b = disk_block(bn);
    if (ap->a_bnp != nullptr) {
        *ap->a_bnp = b != 0 ? b * (d->md_bsize / DEV_BSIZE) : -1;
    }
    // Runs: the blocks next to bn on the disk as in the file, within one transfer.
    int64_t most = MEMFS_MAXIO / d->md_bsize - 1;
    if (ap->a_runp != nullptr) {
        int run = 0;
        while (b != 0 && run < most && disk_block(bn + run + 1) == b + run + 1) {
            run++;
        }
        *ap->a_runp = run;
    }
    if (ap->a_runb != nullptr) {
        int run = 0;
        while (b != 0 && run < most && bn - run - 1 >= 0 && disk_block(bn - run - 1) == b - run - 1) {
            run++;
        }
        *ap->a_runb = run;
    }
    return 0;
}

int memfs_strategy(vop_strategy_args *ap)
{
    buf *bp = ap->a_bp;
    vnode *vp = ap->a_vp;
    memfs_disk *d = NODE(vp) != nullptr ? DISK(NODE(vp)) : nullptr;
    if (d == nullptr) {
        return vop_nostrategy(ap);
    }
    if (bp->b_blkno == bp->b_lblkno) {
        int64_t blkno;
        int error = VOP_BMAP(vp, bp->b_lblkno, nullptr, &blkno, nullptr, nullptr);
        if (error != 0) {
            // The buffer carries the error; the strategy itself has done its part.
            bp->b_error = error;
            bp->b_ioflags = static_cast<uint8_t>(bp->b_ioflags | BIO_ERROR);
            bufdone(bp);
            return 0;
        }
        bp->b_blkno = blkno;
    }
    if (bp->b_blkno == -1) {
        // A hole: it reads as zeros; nothing may be written to it (writers allocate first).
        if (bp->b_iocmd == BIO_READ) {
            __builtin_memset(kva_ptr(bp->b_data), 0, static_cast<size_t>(bp->b_bcount));
            bp->b_resid = 0;
        } else {
            bp->b_error = EIO;
            bp->b_ioflags = static_cast<uint8_t>(bp->b_ioflags | BIO_ERROR);
        }
        bufdone(bp);
        return 0;
    }
    bp->b_iooffset = static_cast<uint64_t>(bp->b_blkno * DEV_BSIZE);
    d->md_bo.bo_ops->bop_strategy(&d->md_bo, bp);
    return 0;
}

int memfs_fsync(vop_fsync_args *ap)
{
    memfs_node *n = NODE(ap->a_vp);
    if (n == nullptr || DISK(n) == nullptr) {
        return 0; // the tree mode keeps nothing to write
    }
    return vop_stdfsync(ap);
}

int memfs_sync(mount *mp, int waitfor, thread *td)
{
    auto *mm = static_cast<memfs_mount *>(mp->data);
    if (mm == nullptr || mm->mm_disk == nullptr) {
        return 0;
    }
    return vfs_stdsync(mp, waitfor, td);
}

void memfs_disk_strategy(bufobj *bo, buf *bp)
{
    auto *mm = static_cast<memfs_mount *>(bo->bo_private);
    cdev *dev = mm->mm_disk->md_dev;
    cdevsw *csw = dev_refthread(dev);
    if (csw == nullptr) {
        bp->b_error = ENXIO;
        bp->b_ioflags = static_cast<uint8_t>(bp->b_ioflags | BIO_ERROR);
        bufdone(bp);
        return;
    }
    bio *bip = g_alloc_bio();
    bip->bio_cmd = bp->b_iocmd;
    bip->bio_data = static_cast<uint8_t *>(kva_ptr(bp->b_data));
    bip->bio_offset = static_cast<int64_t>(bp->b_iooffset);
    bip->bio_length = bp->b_bcount;
    bip->bio_done = disk_done;
    bip->bio_caller2 = bp;
    bip->bio_dev = dev;
    csw->d_strategy(bip);
    dev_relthread(dev);
}

} // namespace torva
