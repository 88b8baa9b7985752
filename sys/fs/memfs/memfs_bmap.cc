// The in-memory file system's block-mapped mode (see memfs_bmap.h). Until the buffer cache takes
// over file reads and writes, they move one block at a time through a private buffer header and
// VOP_STRATEGY, waiting for each block.
#include "sys/fs/memfs/memfs_bmap.h"

#include <cstddef>

#include "sys/fs/memfs/memfs_vnode.h"
#include "sys/geom/geom.h"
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
    if (bip->bio_error != 0) {
        bp->b_error = bip->bio_error;
        bp->b_ioflags = static_cast<uint8_t>(bp->b_ioflags | BIO_ERROR);
    }
    bp->b_resid = static_cast<int32_t>(bip->bio_resid);
    g_destroy_bio(bip);
    bufdone(bp);
}

// A private buffer header for one block and the flag its completion sets.
struct block_io {
    buf b;
    bool done;
};

constinit mtx memfs_io_mtx = {};
constinit bool memfs_io_ready = false;

void block_io_done(buf *bp)
{
    auto *io = reinterpret_cast<block_io *>(reinterpret_cast<char *>(bp) - offsetof(block_io, b));
    mtx_lock(&memfs_io_mtx);
    io->done = true;
    wakeup(io);
    mtx_unlock(&memfs_io_mtx);
}

// Moves logical block lbn of vp between the disk and data (bsize bytes of kernel memory).
int block_rw(vnode *vp, uint8_t cmd, int64_t lbn, uint8_t *data)
{
    memfs_disk *d = DISK(NODE(vp));
    auto *io = static_cast<block_io *>(malloc(sizeof(block_io), M_MEMFS, M_WAITOK | M_ZERO));
    buf *bp = &io->b;
    bp->b_iocmd = cmd;
    bp->b_data = ptr_kva(data);
    bp->b_bcount = d->md_bsize;
    bp->b_bufsize = d->md_bsize;
    bp->b_lblkno = lbn;
    bp->b_blkno = lbn;
    bp->b_offset = lbn * d->md_bsize;
    bp->b_vp = vp;
    bp->b_iodone = block_io_done;
    VOP_STRATEGY(vp, bp);
    mtx_lock(&memfs_io_mtx);
    while (!io->done) {
        msleep(io, &memfs_io_mtx, PVM, "memfsio", 0);
    }
    mtx_unlock(&memfs_io_mtx);
    int error = (bp->b_ioflags & BIO_ERROR) != 0 ? (bp->b_error != 0 ? bp->b_error : EIO) : 0;
    if (error == 0 && bp->b_resid != 0) {
        error = EIO;
    }
    free(io, M_MEMFS);
    return error;
}

uint8_t *block_buffer(const memfs_disk *d)
{
    return static_cast<uint8_t *>(malloc(static_cast<unsigned long>(d->md_bsize), M_MEMFS,
                                         M_WAITOK | M_ZERO));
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
    if (!memfs_io_ready) {
        memfs_io_ready = true;
        mtx_init(&memfs_io_mtx, "memfs io", nullptr, MTX_DEF);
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

int memfs_bmap_read(vnode *vp, uio *uio)
{
    memfs_node *n = NODE(vp);
    memfs_disk *d = DISK(n);
    int64_t bs = d->md_bsize;
    uint8_t *data = block_buffer(d);
    int error = 0;
    while (error == 0 && uio->uio_resid > 0 && uio->uio_offset < n->mn_size) {
        int64_t lbn = uio->uio_offset / bs;
        int64_t on = uio->uio_offset % bs;
        int64_t len = bs - on;
        if (len > uio->uio_resid) {
            len = uio->uio_resid;
        }
        if (len > n->mn_size - uio->uio_offset) {
            len = n->mn_size - uio->uio_offset;
        }
        error = block_rw(vp, BIO_READ, lbn, data);
        if (error == 0) {
            error = uiomove(data + on, static_cast<int>(len), uio);
        }
    }
    free(data, M_MEMFS);
    return error;
}

int memfs_bmap_write(vnode *vp, uio *uio, int)
{
    memfs_node *n = NODE(vp);
    memfs_disk *d = DISK(n);
    int64_t bs = d->md_bsize;
    uint8_t *data = block_buffer(d);
    int error = 0;
    while (error == 0 && uio->uio_resid > 0) {
        int64_t lbn = uio->uio_offset / bs;
        int64_t on = uio->uio_offset % bs;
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
        if (fresh) {
            // A new block starts as zeros, never with what an earlier file left on the disk.
            __builtin_memset(data, 0, static_cast<size_t>(bs));
        } else if (on != 0 || len != bs) {
            error = block_rw(vp, BIO_READ, lbn, data);
            if (error != 0) {
                break;
            }
        }
        error = uiomove(data + on, static_cast<int>(len), uio);
        if (error == 0) {
            error = block_rw(vp, BIO_WRITE, lbn, data);
        }
        if (error != 0) {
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
    }
    free(data, M_MEMFS);
    return error;
}

int memfs_bmap_resize(vnode *vp, int64_t size)
{
    memfs_node *n = NODE(vp);
    memfs_disk *d = DISK(n);
    if (size < 0 || size > MEMFS_FILE_MAX) {
        return EFBIG;
    }
    if (size < n->mn_size) {
        int64_t bs = d->md_bsize;
        int64_t keep = (size + bs - 1) / bs;
        memfs_bfree_from(n, keep);
        int64_t lbn = size / bs;
        if (size % bs != 0 && lbn < n->mn_nblocks && n->mn_blocks[lbn] != 0) {
            uint8_t *data = block_buffer(d);
            int error = block_rw(vp, BIO_READ, lbn, data);
            if (error == 0) {
                __builtin_memset(data + size % bs, 0, static_cast<size_t>(bs - size % bs));
                error = block_rw(vp, BIO_WRITE, lbn, data);
            }
            free(data, M_MEMFS);
            if (error != 0) {
                return error;
            }
        }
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
            bp->b_error = error;
            bp->b_ioflags = static_cast<uint8_t>(bp->b_ioflags | BIO_ERROR);
            bufdone(bp);
            return error;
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
