// Clustered I/O. Reads take the wanted block together with the contiguous blocks after it in one
// transfer and start read-ahead as far as the caller's sequential count allows; read-ahead marks
// (B_RAM) left in cached buffers start the next read-ahead. Writes of a sequential run stay
// delayed until the run reaches the largest cluster the layout allows and then leave in one
// transfer. A cluster transfer is a physical buffer whose page list joins its members' pages; its
// completion completes every member.
//
// Candidate buffers are locked without waiting (with the vnode interlock as interlock where a
// look-up comes first): a buffer that cannot be had ends the cluster. Member locks are handed to
// the kernel so that the completion, running on another thread, releases them through bufdone.
#include "sys/kern/vfs_cluster.h"

#include "sys/kern/subr_param.h"
#include "sys/mips/mips/pmap.h"
#include "sys/sys/buf.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mount.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"
#include "sys/sys/vnode.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"

namespace torva {

MALLOC_DEFINE(M_SEGMENT, "cluster_save buffer", "cluster_save buffer");

constinit int read_max = 8;
constinit int write_behind = 1;

SYSCTL_INT(_vfs, OID_AUTO, read_max, CTLFLAG_RW, &read_max, 0,
           "Cluster read-ahead max block count");
SYSCTL_INT(_vfs, OID_AUTO, write_behind, CTLFLAG_RW, &write_behind, 0,
           "Cluster write-behind; 0: disable, 1: enable, 2: backed off");

namespace {

int64_t btodb(long bytes)
{
    return bytes / static_cast<long>(DEV_BSIZE);
}

uint32_t trunc_page(uint32_t va)
{
    return va & ~PAGE_MASK;
}

long round_page(long bytes)
{
    return (bytes + static_cast<long>(PAGE_MASK)) & ~static_cast<long>(PAGE_MASK);
}

void start_io(buf *bp)
{
    bp->b_bufobj->bo_ops->bop_strategy(bp->b_bufobj, bp);
}

// Starts a read of bp (a single buffer or a cluster buffer).
void start_read(buf *bp)
{
    if ((bp->b_flags & B_CLUSTER) == 0) {
        vfs_busy_pages(bp, 0);
    }
    bp->b_flags &= ~B_INVAL;
    bp->b_ioflags &= static_cast<uint8_t>(~BIO_ERROR_FLAG);
    if ((bp->b_flags & B_ASYNC) != 0 || bp->b_iodone != nullptr) {
        BUF_KERNPROC(bp);
    }
    bp->b_iooffset = static_cast<uint64_t>(bp->b_blkno) * DEV_BSIZE;
    start_io(bp);
}

// The blocks a buffer handed back by cluster_rbuild covers.
int blocks_covered(const buf *bp, long size)
{
    if ((bp->b_flags & B_CLUSTER) != 0) {
        return static_cast<int>(bp->b_bcount / size);
    }
    return 1;
}

// Appends a member to a cluster buffer's list.
void cluster_append(buf *cbp, buf **tailp, buf *tbp)
{
    tbp->b_cluster.next = nullptr;
    if (*tailp == nullptr) {
        cbp->b_cluster.head_first = tbp;
    } else {
        (*tailp)->b_cluster.next = tbp;
    }
    *tailp = tbp;
}

// Starts I/O on a member's pages and lists them in the cluster (a page shared with the previous
// member once).
void cluster_add_pages(buf *cbp, buf *tbp)
{
    for (int j = 0; j < tbp->b_npages; j++) {
        vm_page *m = tbp->b_pages[j];
        VM_OBJECT_LOCK(m->object);
        vm_page_io_start(m);
        vm_object_pip_add(m->object, 1);
        VM_OBJECT_UNLOCK(m->object);
        if (cbp->b_npages == 0 || cbp->b_pages[cbp->b_npages - 1] != m) {
            cbp->b_pages[cbp->b_npages++] = m;
        }
    }
}

// Makes the physical buffer a cluster over the vnode, starting at first.
void cluster_init(buf *cbp, vnode *vp, const buf *first, int64_t blkno)
{
    cbp->b_cluster.head_first = nullptr;
    cbp->b_cluster.next = nullptr;
    cbp->b_bcount = 0;
    cbp->b_bufsize = 0;
    cbp->b_npages = 0;
    cbp->b_data = cbp->b_kvabase + (first->b_data & PAGE_MASK);
    cbp->b_blkno = blkno;
    cbp->b_lblkno = first->b_lblkno;
    cbp->b_offset = first->b_offset;
    cbp->b_iodone = cluster_callback;
    pbgetvp(vp, cbp);
}

// Maps the cluster's pages into its window; a cluster larger than its window cannot be.
void cluster_map(buf *cbp, bool reading)
{
    if (cbp->b_bufsize > cbp->b_kvasize) {
        if (reading) {
            panic("cluster_rbuild: b_bufsize(%ld) > b_kvasize(%d)\n", cbp->b_bufsize,
                  cbp->b_kvasize);
        }
        panic("cluster_wbuild: b_bufsize(%ld) > b_kvasize(%d)\n", cbp->b_bufsize, cbp->b_kvasize);
    }
    cbp->b_kvasize = cbp->b_bufsize;
    pmap_qenter(trunc_page(cbp->b_data), cbp->b_pages, cbp->b_npages);
}

// Write-behind of the cluster [start, start + len) as "vfs.write_behind" says.
void cluster_wbuild_wb(vnode *vp, long size, int64_t start, int len)
{
    switch (write_behind) {
    case 2:
        if (start < len) {
            break;
        }
        start -= len;
        [[fallthrough]];
    case 1:
        cluster_wbuild(vp, size, start, len);
        break;
    default:
        break;
    }
}

// The physical block of a buffer about to be delayed: bdwrite maps an unmapped block the same
// way, so the value is known before the buffer is let go.
int64_t mapped_block(vnode *vp, buf *bp)
{
    if (vp->v_type != VCHR && bp->b_blkno == bp->b_lblkno) {
        VOP_BMAP(vp, bp->b_lblkno, nullptr, &bp->b_blkno, nullptr, nullptr);
    }
    return bp->b_blkno;
}

} // namespace

int cluster_read(vnode *vp, int64_t filesize, int64_t lblkno, long size, ucred *cred, long totread,
                 int seqcount, buf **bpp)
{
    (void)cred;
    int error = 0;
    const int64_t origblkno = lblkno;
    int racluster = static_cast<int>(vp->v_mount->iosize_max / size);
    if (racluster < 1) {
        racluster = 1;
    }
    int maxra = read_max;
    if (maxra > nbuf / 8) {
        maxra = nbuf / 8;
    }
    if (maxra > seqcount) {
        maxra = seqcount;
    }
    if ((lblkno + 1 + maxra) * size > filesize) {
        maxra = static_cast<int>(filesize / size - lblkno);
    }

    buf *bp = getblk(vp, lblkno, static_cast<int>(size), 0, 0, 0);
    *bpp = bp;
    buf *reqbp = nullptr;

    if ((bp->b_flags & B_CACHE) != 0) {
        if (seqcount == 0 || (bp->b_flags & B_RAM) == 0) {
            return 0;
        }
        bp->b_flags &= ~B_RAM;
        bufobj *bo = &vp->v_bufobj;
        mtx_lock(bo->bo_mtx);
        int i;
        for (i = 1; i < maxra; i++) {
            buf *rbp = gbincore(bo, lblkno + i);
            if (rbp == nullptr || (rbp->b_flags & B_INVAL) != 0) {
                break;
            }
            if ((i % racluster == racluster - 1 || i == maxra - 1) &&
                BUF_LOCK(rbp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) == 0) {
                rbp->b_flags |= B_RAM;
                BUF_UNLOCK(rbp);
            }
        }
        mtx_unlock(bo->bo_mtx);
        if (i >= maxra) {
            return 0;
        }
        lblkno += i;
        bp = nullptr;
    } else {
        int64_t firstread = bp->b_offset;
        if (firstread + totread > filesize) {
            totread = static_cast<long>(filesize - firstread);
        }
        long nblks = (totread + size - 1) / size;
        if (nblks > racluster) {
            nblks = racluster;
        }
        int64_t blkno = 0;
        int ncontig = 0;
        if (nblks > 1 && VOP_BMAP(vp, lblkno, nullptr, &blkno, &ncontig, nullptr) == 0 &&
            blkno != -1 && ncontig != 0) {
            if (ncontig + 1 < nblks) {
                nblks = ncontig + 1;
            }
            bp = cluster_rbuild(vp, filesize, lblkno, blkno, size, static_cast<int>(nblks), bp);
            lblkno += blocks_covered(bp, size);
        } else {
            bp->b_flags |= B_RAM;
            bp->b_iocmd = BIO_READ;
            lblkno += 1;
        }
    }

    if (bp != nullptr) {
        reqbp = *bpp;
        start_read(bp);
    }

    while (lblkno < origblkno + maxra) {
        int64_t blkno = 0;
        int ncontig = 0;
        error = VOP_BMAP(vp, lblkno, nullptr, &blkno, &ncontig, nullptr);
        if (error != 0) {
            error = 0;
            break;
        }
        if (blkno == -1) {
            break;
        }
        buf *rbp;
        if (ncontig != 0) {
            int run = ncontig + 1 < racluster ? ncontig + 1 : racluster;
            rbp = cluster_rbuild(vp, filesize, lblkno, blkno, size, run, nullptr);
            lblkno += blocks_covered(rbp, size);
        } else {
            rbp = getblk(vp, lblkno, static_cast<int>(size), 0, 0, 0);
            lblkno += 1;
            if ((rbp->b_flags & B_DELWRI) != 0) {
                bqrelse(rbp);
                continue;
            }
            rbp->b_flags |= B_ASYNC | B_RAM;
            rbp->b_iocmd = BIO_READ;
            rbp->b_blkno = blkno;
        }
        if ((rbp->b_flags & B_DELWRI) != 0) {
            bqrelse(rbp);
            continue;
        }
        if ((rbp->b_flags & B_CACHE) != 0) {
            rbp->b_flags &= ~B_ASYNC;
            bqrelse(rbp);
            continue;
        }
        start_read(rbp);
    }

    if (reqbp != nullptr) {
        return bufwait(reqbp);
    }
    return error;
}

buf *cluster_rbuild(vnode *vp, int64_t filesize, int64_t lbn, int64_t blkno, long size, int run,
                    buf *fbp)
{
    while (run > 1 && (lbn + run) * size > filesize) {
        --run;
    }

    buf *tbp;
    if (fbp != nullptr) {
        tbp = fbp;
        tbp->b_iocmd = BIO_READ;
    } else {
        tbp = getblk(vp, lbn, static_cast<int>(size), 0, 0, 0);
        if ((tbp->b_flags & B_CACHE) != 0) {
            return tbp;
        }
        tbp->b_flags |= B_ASYNC | B_RAM;
        tbp->b_iocmd = BIO_READ;
    }
    tbp->b_blkno = blkno;
    if ((tbp->b_flags & B_MALLOC) != 0 || (tbp->b_flags & B_VMIO) == 0 || run <= 1) {
        return tbp;
    }
    buf *bp = trypbuf(&cluster_pbuf_freecnt);
    if (bp == nullptr) {
        return tbp;
    }

    cluster_init(bp, vp, tbp, blkno);
    bp->b_flags = B_ASYNC | B_CLUSTER | B_VMIO;
    bp->b_iocmd = BIO_READ;
    buf *tail = nullptr;
    const int64_t inc = btodb(size);
    const long iosize_max = vp->v_mount->iosize_max;
    int64_t bn = blkno;
    for (int i = 0; i < run; ++i, bn += inc) {
        if (i != 0) {
            if (static_cast<long>(bp->b_npages) * static_cast<long>(PAGE_SIZE) + round_page(size) >
                iosize_max) {
                break;
            }
            tbp = getblk(vp, lbn + i, static_cast<int>(size), 0, 0, GB_LOCK_NOWAIT);
            if (tbp == nullptr) {
                break;
            }
            if ((tbp->b_vflags & BV_BKGRDINPROG) != 0 || (tbp->b_flags & B_CACHE) != 0 ||
                (tbp->b_flags & B_VMIO) == 0) {
                bqrelse(tbp);
                break;
            }
            bool valid = false;
            for (int j = 0; j < tbp->b_npages; j++) {
                if (tbp->b_pages[j]->valid_bits != 0) {
                    valid = true;
                    break;
                }
            }
            if (valid) {
                bqrelse(tbp);
                break;
            }
            if ((fbp != nullptr && i == 1) || i == run - 1) {
                tbp->b_flags |= B_RAM;
            }
            tbp->b_flags |= B_ASYNC;
            tbp->b_iocmd = BIO_READ;
            if (tbp->b_blkno == tbp->b_lblkno) {
                tbp->b_blkno = bn;
            } else if (tbp->b_blkno != bn) {
                brelse(tbp);
                break;
            }
        }
        BUF_KERNPROC(tbp);
        cluster_append(bp, &tail, tbp);
        cluster_add_pages(bp, tbp);
        for (int j = 0; j < tbp->b_npages; j++) {
            if (tbp->b_pages[j]->valid_bits == VM_PAGE_BITS_ALL) {
                tbp->b_pages[j] = bogus_page;
            }
        }
        if (tbp->b_bcount != size) {
            printf("warning: tbp->b_bcount wrong %ld vs %ld\n", tbp->b_bcount,
                   static_cast<int32_t>(size));
        }
        if (tbp->b_bufsize != size) {
            printf("warning: tbp->b_bufsize wrong %ld vs %ld\n", tbp->b_bufsize,
                   static_cast<int32_t>(size));
        }
        bp->b_bcount += static_cast<int32_t>(size);
        bp->b_bufsize += static_cast<int32_t>(size);
    }

    for (int j = 0; j < bp->b_npages; j++) {
        if (bp->b_pages[j]->valid_bits == VM_PAGE_BITS_ALL) {
            bp->b_pages[j] = bogus_page;
        }
    }
    cluster_map(bp, true);
    return bp;
}

void cluster_callback(buf *bp)
{
    int error = 0;
    if ((bp->b_ioflags & BIO_ERROR_FLAG) != 0) {
        error = bp->b_error;
    }
    pmap_qremove(trunc_page(bp->b_data), bp->b_npages);
    buf *nbp;
    for (buf *tbp = bp->b_cluster.head_first; tbp != nullptr; tbp = nbp) {
        nbp = tbp->b_cluster.next;
        if (error != 0) {
            tbp->b_ioflags |= BIO_ERROR_FLAG;
            tbp->b_error = error;
        } else {
            tbp->b_dirtyoff = 0;
            tbp->b_dirtyend = 0;
            tbp->b_flags &= ~B_INVAL;
            tbp->b_ioflags &= static_cast<uint8_t>(~BIO_ERROR_FLAG);
            // Releasing the buffer while it joined the cluster cleared this.
            if ((tbp->b_flags & B_DIRECT) != 0) {
                tbp->b_flags |= B_RELBUF;
            }
        }
        bufdone(tbp);
    }
    if (bp->b_wcred != nullptr) {
        crfree(bp->b_wcred);
        bp->b_wcred = nullptr;
    }
    pbrelvp(bp);
    relpbuf(bp, &cluster_pbuf_freecnt);
}

void cluster_write(vnode *vp, buf *bp, int64_t filesize, int seqcount)
{
    int lblocksize;
    bool async;
    if (vp->v_type == VREG) {
        async = (vp->v_mount->flag & MNTF_ASYNC) != 0;
        lblocksize = static_cast<int>(vp->v_mount->stat.f_iosize);
    } else {
        async = false;
        lblocksize = bp->b_bufsize;
    }
    const int64_t lbn = bp->b_lblkno;

    if (lbn == 0) {
        vp->v_lasta = 0;
        vp->v_clen = 0;
        vp->v_cstart = 0;
        vp->v_lastw = 0;
    }

    int64_t pblk;
    if (vp->v_clen == 0 || lbn != vp->v_lastw + 1 ||
        bp->b_blkno != vp->v_lasta + btodb(lblocksize)) {
        int maxclen = vp->v_mount->iosize_max / lblocksize - 1;
        if (vp->v_clen != 0) {
            int cursize = static_cast<int>(vp->v_lastw - vp->v_cstart + 1);
            if (bp->b_offset + lblocksize != filesize || lbn != vp->v_lastw + 1 ||
                vp->v_clen <= cursize) {
                if (!async && seqcount > 0) {
                    cluster_wbuild_wb(vp, lblocksize, vp->v_cstart, cursize);
                }
            } else {
                // Appending at the end of the file with room left: ask the file system to
                // lay the run out contiguously.
                size_t bytes =
                    sizeof(cluster_save) + static_cast<size_t>(cursize + 1) * sizeof(buf *);
                auto *buflist =
                    static_cast<cluster_save *>(malloc(bytes, M_SEGMENT, M_WAITOK | M_ZERO));
                buflist->bs_children = reinterpret_cast<buf **>(buflist + 1);
                bool collected = true;
                int i;
                for (i = 0; i < cursize; i++) {
                    buf *tbp;
                    if (bread(vp, vp->v_cstart + i, lblocksize, nullptr, &tbp) != 0) {
                        brelse(tbp);
                        collected = false;
                        break;
                    }
                    if (tbp->b_blkno == tbp->b_lblkno) {
                        VOP_BMAP(vp, tbp->b_lblkno, nullptr, &tbp->b_blkno, nullptr, nullptr);
                    }
                    buflist->bs_children[i] = tbp;
                }
                buflist->bs_nchildren = i;
                if (collected) {
                    buflist->bs_children[i] = bp;
                    if (bp->b_blkno == bp->b_lblkno) {
                        VOP_BMAP(vp, bp->b_lblkno, nullptr, &bp->b_blkno, nullptr, nullptr);
                    }
                    buflist->bs_nchildren = i + 1;
                }
                if (collected && VOP_REALLOCBLKS(vp, buflist) == 0) {
                    pblk = mapped_block(vp, bp);
                    for (int k = 0; k < buflist->bs_nchildren; k++) {
                        bdwrite(buflist->bs_children[k]);
                    }
                    free(buflist, M_SEGMENT);
                    vp->v_lastw = lbn;
                    vp->v_lasta = pblk;
                    return;
                }
                for (int k = 0; k < i; k++) {
                    brelse(buflist->bs_children[k]);
                }
                free(buflist, M_SEGMENT);
                if (seqcount > 1) {
                    cluster_wbuild_wb(vp, lblocksize, vp->v_cstart, cursize);
                }
            }
        }
        // Consider beginning a cluster here.
        if (vp->v_type == VREG && bp->b_offset + lblocksize != filesize &&
            bp->b_blkno == bp->b_lblkno) {
            if (VOP_BMAP(vp, lbn, nullptr, &bp->b_blkno, &maxclen, nullptr) != 0 ||
                bp->b_blkno == -1) {
                pblk = bp->b_blkno;
                bawrite(bp);
                vp->v_clen = 0;
                vp->v_lasta = pblk;
                vp->v_cstart = lbn + 1;
                vp->v_lastw = lbn;
                return;
            }
        }
        vp->v_clen = maxclen;
        if (!async && maxclen == 0) {
            vp->v_cstart = lbn + 1;
            pblk = bp->b_blkno;
            bawrite(bp);
        } else {
            vp->v_cstart = lbn;
            pblk = mapped_block(vp, bp);
            bdwrite(bp);
        }
    } else if (lbn == vp->v_cstart + vp->v_clen) {
        // The end of the cluster: write it behind.
        pblk = mapped_block(vp, bp);
        bdwrite(bp);
        if (seqcount > 1) {
            cluster_wbuild_wb(vp, lblocksize, vp->v_cstart, vp->v_clen + 1);
        }
        vp->v_clen = 0;
        vp->v_cstart = lbn + 1;
    } else if (vm_page_count_severe()) {
        pblk = bp->b_blkno;
        bawrite(bp);
    } else {
        pblk = mapped_block(vp, bp);
        bdwrite(bp);
    }
    vp->v_lastw = lbn;
    vp->v_lasta = pblk;
}

int cluster_wbuild(vnode *vp, long size, int64_t start_lbn, int len)
{
    int totalwritten = 0;
    const int64_t dbsize = btodb(size);
    bufobj *bo = &vp->v_bufobj;
    const long iosize_max = vp->v_mount->iosize_max;

    while (len > 0) {
        mtx_lock(bo->bo_mtx);
        buf *tbp = gbincore(bo, start_lbn);
        if (tbp == nullptr || (tbp->b_vflags & BV_BKGRDINPROG) != 0) {
            mtx_unlock(bo->bo_mtx);
            ++start_lbn;
            --len;
            continue;
        }
        if (BUF_LOCK(tbp, LK_EXCLUSIVE | LK_NOWAIT | LK_INTERLOCK, bo->bo_mtx) != 0) {
            ++start_lbn;
            --len;
            continue;
        }
        if ((tbp->b_flags & (B_INVAL | B_DELWRI)) != B_DELWRI) {
            BUF_UNLOCK(tbp);
            ++start_lbn;
            --len;
            continue;
        }
        bremfree(tbp);
        tbp->b_flags &= ~B_DONE;

        buf *bp = nullptr;
        if ((tbp->b_flags & (B_CLUSTEROK | B_MALLOC | B_VMIO)) != (B_CLUSTEROK | B_VMIO) ||
            tbp->b_bcount != tbp->b_bufsize || tbp->b_bcount != size || len == 1 ||
            (bp = getpbuf(&cluster_pbuf_freecnt)) == nullptr) {
            totalwritten += tbp->b_bufsize;
            bawrite(tbp);
            ++start_lbn;
            --len;
            continue;
        }

        cluster_init(bp, vp, tbp, tbp->b_blkno);
        if (tbp->b_wcred != nullptr) {
            bp->b_wcred = crhold(tbp->b_wcred);
        }
        bp->b_flags |= B_CLUSTER | (tbp->b_flags & (B_VMIO | B_NEEDCOMMIT));
        buf *tail = nullptr;

        int i;
        for (i = 0; i < len; ++i, ++start_lbn) {
            if (i != 0) {
                mtx_lock(bo->bo_mtx);
                tbp = gbincore(bo, start_lbn);
                if (tbp == nullptr || (tbp->b_vflags & BV_BKGRDINPROG) != 0) {
                    mtx_unlock(bo->bo_mtx);
                    break;
                }
                if (BUF_LOCK(tbp, LK_EXCLUSIVE | LK_NOWAIT | LK_INTERLOCK, bo->bo_mtx) != 0) {
                    break;
                }
                uint32_t want = B_DELWRI | B_CLUSTEROK | (bp->b_flags & (B_VMIO | B_NEEDCOMMIT));
                if ((tbp->b_flags & (B_VMIO | B_CLUSTEROK | B_INVAL | B_DELWRI | B_NEEDCOMMIT)) !=
                        want ||
                    tbp->b_wcred != bp->b_wcred) {
                    BUF_UNLOCK(tbp);
                    break;
                }
                if (tbp->b_bcount != size || bp->b_blkno + dbsize * i != tbp->b_blkno ||
                    static_cast<long>(bp->b_npages + tbp->b_npages) >
                        iosize_max / static_cast<long>(PAGE_SIZE)) {
                    BUF_UNLOCK(tbp);
                    break;
                }
                bremfree(tbp);
                tbp->b_flags &= ~B_DONE;
            }
            if ((tbp->b_flags & B_VMIO) != 0) {
                if (i != 0) {
                    bool busy = false;
                    for (int j = 0; j < tbp->b_npages; j++) {
                        if ((tbp->b_pages[j]->flags & PG_BUSY) != 0) {
                            busy = true;
                            break;
                        }
                    }
                    if (busy) {
                        bqrelse(tbp);
                        break;
                    }
                }
                cluster_add_pages(bp, tbp);
            }
            bp->b_bcount += static_cast<int32_t>(size);
            bp->b_bufsize += static_cast<int32_t>(size);
            bundirty(tbp);
            tbp->b_flags &= ~B_DONE;
            tbp->b_ioflags &= static_cast<uint8_t>(~BIO_ERROR_FLAG);
            tbp->b_flags |= B_ASYNC;
            tbp->b_iocmd = BIO_WRITE;
            reassignbuf(tbp);
            bufobj_wref(bo);
            BUF_KERNPROC(tbp);
            cluster_append(bp, &tail, tbp);
        }
        cluster_map(bp, false);
        totalwritten += bp->b_bufsize;
        bp->b_dirtyoff = 0;
        bp->b_dirtyend = bp->b_bufsize;
        bawrite(bp);
        len -= i;
    }
    return totalwritten;
}

} // namespace torva
