// The default vnode operations: the vector every chain ends at (default_vnodeops), the fixed
// answers file systems put in their own vectors, and the standard lock, poll, pathconf, bmap and
// fsync routines.
#include "sys/sys/bio.h"
#include "sys/sys/buf.h"
#include "sys/sys/errno.h"
#include "sys/sys/mount.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/systm.h"
#include "sys/sys/vnode.h"
#include "sys/vm/vnode_pager.h"

namespace torva {

constinit const vnodeops default_vnodeops = [] {
    vnodeops v{};
    v.vop_default = nullptr;
    v.vop_bypass = vop_eopnotsupp;
    v.vop_islocked = vop_stdislocked;
    v.vop_lookup = vop_nolookup;
    v.vop_open = vop_null_t<vop_open_args>;
    v.vop_close = vop_null_t<vop_close_args>;
    v.vop_lease = vop_null_t<vop_lease_args>;
    v.vop_fsync = vop_null_t<vop_fsync_args>;
    v.vop_inactive = vop_null_t<vop_inactive_args>;
    v.vop_ioctl = vop_enotty_t<vop_ioctl_args>;
    v.vop_poll = vop_nopoll;
    v.vop_kqfilter = vop_stdkqfilter;
    v.vop_revoke = vop_panic_t<vop_revoke_args>;
    v.vop_readlink = vop_einval_t<vop_readlink_args>;
    v.vop_pathconf = vop_einval_t<vop_pathconf_args>;
    v.vop_advlock = vop_einval_t<vop_advlock_args>;
    v.vop_lock = vop_stdlock;
    v.vop_unlock = vop_stdunlock;
    v.vop_bmap = vop_stdbmap;
    v.vop_strategy = vop_nostrategy;
    v.vop_getwritemount = vop_stdgetwritemount;
    v.vop_getpages = vop_stdgetpages;
    v.vop_putpages = vop_stdputpages;
    return v;
}();

int vop_eopnotsupp(vop_generic_args *)
{
    return EOPNOTSUPP;
}

int vop_ebadf(vop_generic_args *)
{
    return EBADF;
}

int vop_einval(vop_generic_args *)
{
    return EINVAL;
}

int vop_enotty(vop_generic_args *)
{
    return ENOTTY;
}

int vop_null(vop_generic_args *)
{
    return 0;
}

int vop_panic(vop_generic_args *ap)
{
    panic("filesystem goof: vop_panic[%s]", ap->a_desc->vdesc_name);
}

int vop_nolookup(vop_lookup_args *ap)
{
    *ap->a_vpp = nullptr;
    return ENOTDIR;
}

namespace {

constexpr int POLL_READY_MASK = POLLIN | POLLOUT | POLLRDNORM;

} // namespace

int vop_nopoll(vop_poll_args *ap)
{
    // Events this interface does not know make the request invalid.
    if ((ap->a_events & ~POLLSTANDARD) != 0) {
        return POLLNVAL;
    }
    return ap->a_events & POLL_READY_MASK;
}

int vop_stdpoll(vop_poll_args *ap)
{
    if ((ap->a_events & ~POLLSTANDARD) == 0) {
        return ap->a_events & POLL_READY_MASK;
    }
    return vn_pollrecord(ap->a_vp, ap->a_td, ap->a_events);
}

int vop_stdislocked(vop_islocked_args *ap)
{
    return lockstatus(ap->a_vp->v_vnlock, ap->a_td);
}

int vop_stdlock(vop_lock_args *ap)
{
    vnode *vp = ap->a_vp;
    return lockmgr(vp->v_vnlock, static_cast<uint32_t>(ap->a_flags), VI_MTX(vp), ap->a_td);
}

int vop_stdunlock(vop_unlock_args *ap)
{
    vnode *vp = ap->a_vp;
    return lockmgr(vp->v_vnlock, static_cast<uint32_t>(ap->a_flags) | LK_RELEASE, VI_MTX(vp),
                   ap->a_td);
}

int vop_stdkqfilter(vop_kqfilter_args *ap)
{
    return vfs_kqfilter(ap);
}

int vop_stdpathconf(vop_pathconf_args *ap)
{
    switch (ap->a_name) {
    case _PC_LINK_MAX:
        *ap->a_retval = 32767;
        return 0;
    case _PC_MAX_CANON:
    case _PC_MAX_INPUT:
    case _PC_VDISABLE:
        *ap->a_retval = 255;
        return 0;
    case _PC_PIPE_BUF:
        *ap->a_retval = 512;
        return 0;
    case _PC_CHOWN_RESTRICTED:
        *ap->a_retval = 1;
        return 0;
    default:
        return EINVAL;
    }
}

int vop_stdbmap(vop_bmap_args *ap)
{
    vnode *vp = ap->a_vp;
    if (ap->a_bop != nullptr) {
        *ap->a_bop = &vp->v_bufobj;
    }
    if (ap->a_bnp != nullptr) {
        // The block number in 512-byte units, by the mount's I/O size.
        int64_t iosize = vp->v_mount != nullptr ? static_cast<int64_t>(vp->v_mount->stat.f_iosize)
                                                : vp->v_bufobj.bo_bsize;
        *ap->a_bnp = ap->a_bn * (iosize / 512);
    }
    if (ap->a_runp != nullptr) {
        *ap->a_runp = 0;
    }
    if (ap->a_runb != nullptr) {
        *ap->a_runb = 0;
    }
    return 0;
}

int vop_nostrategy(vop_strategy_args *ap)
{
    buf *bp = ap->a_bp;
    printf("No strategy for buffer at %p\n", static_cast<void *>(bp));
    vn_printf(ap->a_vp, "vnode");
    bp->b_ioflags |= static_cast<uint8_t>(BIO_ERROR);
    bp->b_error = EOPNOTSUPP;
    bufdone(bp);
    return EOPNOTSUPP;
}

int vop_stdgetwritemount(vop_getwritemount_args *ap)
{
    *ap->a_mpp = ap->a_vp->v_mount;
    return 0;
}

int vop_stdgetpages(vop_getpages_args *ap)
{
    return vnode_pager_generic_getpages(ap->a_vp, ap->a_m, ap->a_count, ap->a_reqpage);
}

int vop_stdputpages(vop_putpages_args *ap)
{
    return vnode_pager_generic_putpages(ap->a_vp, ap->a_m, ap->a_count, ap->a_sync, ap->a_rtvals);
}

int vop_stdfsync(vop_fsync_args *ap)
{
    // Writes every dirty buffer of the vnode asynchronously; with MNT_WAIT, waits for the writes
    // and tries again while dirty buffers remain, giving up after a few rounds.
    vnode *vp = ap->a_vp;
    bufobj *bo = &vp->v_bufobj;
    int maxretry = 1000;
    int error = 0;
    VI_LOCK(vp);
loop1:
    for (buf *bp = bo->bo_dirty.bv_first; bp != nullptr; bp = bp->b_bobufs.tqe_next) {
        bp->b_vflags &= ~BV_SCANNED;
    }
loop2:
    for (buf *bp = bo->bo_dirty.bv_first; bp != nullptr; bp = bp->b_bobufs.tqe_next) {
        if ((bp->b_vflags & BV_SCANNED) != 0) {
            continue;
        }
        bp->b_vflags |= BV_SCANNED;
        if (BUF_LOCK(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0) {
            continue;
        }
        VI_UNLOCK(vp);
        if ((bp->b_flags & B_DELWRI) == 0) {
            panic("fsync: not dirty");
        }
        if (v_object(vp) != nullptr && (bp->b_flags & B_CLUSTEROK) != 0) {
            vfs_bio_awrite(bp);
        } else {
            bremfree(bp);
            bawrite(bp);
        }
        VI_LOCK(vp);
        goto loop2;
    }
    if (ap->a_waitfor == MNT_WAIT) {
        bufobj_wwait(bo, 0, 0);
        if (bo->bo_dirty.bv_cnt > 0) {
            if (--maxretry != 0) {
                goto loop1;
            }
            printf("fsync: giving up on dirty: vnode %p\n", static_cast<void *>(vp));
            error = EAGAIN;
        }
    }
    VI_UNLOCK(vp);
    return error;
}

// The sync operation of file systems whose vnodes keep their dirty data in buffers: every vnode
// with dirty buffers is fsynced; the last error is returned.
int vfs_stdsync(mount *mp, int waitfor, thread *td)
{
    int allerror = 0;
    vnode *mvp = nullptr;
    MNT_ILOCK(mp);
loop:
    for (vnode *vp = __mnt_vnode_first(&mvp, mp); vp != nullptr; vp = __mnt_vnode_next(&mvp, mp)) {
        VI_LOCK(vp);
        if (vp->v_bufobj.bo_dirty.bv_cnt == 0) {
            VI_UNLOCK(vp);
            continue;
        }
        MNT_IUNLOCK(mp);
        int flags = LK_EXCLUSIVE | LK_INTERLOCK | (waitfor != MNT_WAIT ? LK_NOWAIT : 0);
        int error = vget(vp, flags, td);
        if (error != 0) {
            MNT_ILOCK(mp);
            if (error == ENOENT) {
                __mnt_vnode_markerfree(&mvp, mp);
                goto loop;
            }
            continue;
        }
        error = VOP_FSYNC(vp, waitfor, td);
        if (error != 0) {
            allerror = error;
        }
        VOP_UNLOCK(vp, 0, td);
        vrele(vp);
        MNT_ILOCK(mp);
    }
    MNT_IUNLOCK(mp);
    return allerror;
}

} // namespace torva
