// The vnode life cycle: allocation by a file system, the use, hold and write counts, inactivation
// when the last user goes, the free list of unused vnodes and their reuse, forced dissociation
// from the file system (vgone, vrecycle, vflush), and the two reclaimers "vnlru" (keeps the vnode
// population under its limit) and "vnlru_mem" (writes back the dirty pages of idle files).
//
// Lock order: vnode lock -> vnode interlock -> "vnode_free_list"; mount interlock -> vnode
// interlock. The free-list mutex is taken with an interlock held only by vholdl and vdropl, so
// vnlru_free only tries interlocks.
#include <cstdarg>

#include "sys/kern/subr_param.h"
#include "sys/security/mac/mac_framework.h"
#include "sys/sys/buf.h"
#include "sys/sys/conf.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mount.h"
#include "sys/sys/namei.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/synch.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/vnode.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vnode_pager.h"
#include "sys/vm/vm_page.h"

namespace torva {

extern int maxproc;

const char *const vnode_typename[10] = {"VNON", "VREG",  "VDIR",  "VBLK", "VCHR",
                                        "VLNK", "VSOCK", "VFIFO", "VBAD", "VMARKER"};

// ---- Global state -------------------------------------------------------------------------------

constinit int32_t desiredvnodes = 0;
constinit int32_t wantfreevnodes = 0;
constinit int32_t numvnodes = 0;
constinit int32_t freevnodes = 0;
constinit int vnlru_nowhere = 0;
constinit int busyprt = 0;
constinit int vnlruproc_sig = 0;
constinit int vnlrumem_disable = 0;
constinit int vnlrumem_intvl = 15;
constinit int32_t total_pages_cleaned = 0;
constinit mtx vnode_free_list_mtx{};
constinit mtx mntid_mtx{};
constinit vnode_list vnode_free_list = {nullptr, nullptr};
constinit proc *vnlruproc = nullptr;
constinit proc *vnlrumemproc = nullptr;

namespace {

constinit uma_zone *vnode_zone = nullptr;
constinit uma_zone *vnodepoll_zone = nullptr;

// Sleep priority of vnode and mount locks, and of the reclaimers' pauses.
constexpr int PVFS = 80;
constexpr int PPAUSE = 104;
// The largest vnode limit.
constexpr int32_t MAXVNODES_MAX = 100000;
// vm_object_page_clean: asynchronous, without clustering.
constexpr int OBJPC_NOSYNC_CLEAN = 0x8;

int sysctl_vnlrumemproc(sysctl_oid *oidp, void *arg1, int32_t arg2, sysctl_req *req);

} // namespace

SYSCTL_INT(_kern, OID_AUTO, maxvnodes, CTLFLAG_RW, &desiredvnodes, 0, "Maximum number of vnodes");
SYSCTL_INT(_kern, OID_AUTO, minvnodes, CTLFLAG_RW, &wantfreevnodes, 0,
           "Minimum number of vnodes (legacy)");
SYSCTL_LONG(_vfs, OID_AUTO, wantfreevnodes, CTLFLAG_RW, &wantfreevnodes, 0, "");
SYSCTL_LONG(_vfs, OID_AUTO, numvnodes, CTLFLAG_RD, &numvnodes, 0, "");
SYSCTL_LONG(_vfs, OID_AUTO, freevnodes, CTLFLAG_RD, &freevnodes, 0, "");
SYSCTL_INT(_debug, OID_AUTO, vnlru_nowhere, CTLFLAG_RW, &vnlru_nowhere, 0,
           "Number of times the vnlru process ran without success");
SYSCTL_INT(_debug, OID_AUTO, busyprt, CTLFLAG_RW, &busyprt, 0, "");
SYSCTL_PROC(_vfs, OID_AUTO, vnlrumem_disable, CTLTYPE_INT | CTLFLAG_RW, &vnlrumem_disable, 0,
            sysctl_vnlrumemproc, "I", "disable vnlrumem process");
SYSCTL_INT(_vfs, OID_AUTO, vnlrumem_intvl, CTLFLAG_RW, &vnlrumem_intvl, 0,
           "interval(seconds) between vnlrumem cleanups");

// ---- Start-up -----------------------------------------------------------------------------------

namespace {

// The vnode limit from the process limit, the physical pages and the kernel memory: one vnode
// and one VM object take 408 bytes, and at most a fifth of twice the kernel memory goes to them.
int32_t vnode_limit()
{
    uint64_t by_pages = static_cast<uint64_t>(maxproc) + cnt.v_page_count / 4;
    uint64_t by_kmem = 2ull * vm_kmem_size / 2040;
    return static_cast<int32_t>(by_pages < by_kmem ? by_pages : by_kmem);
}

} // namespace

void vntblinit(void *)
{
    desiredvnodes = vnode_limit();
    if (desiredvnodes > MAXVNODES_MAX) {
        if (bootverbose) {
            printf("Reducing kern.maxvnodes %d -> %d\n", desiredvnodes, MAXVNODES_MAX);
        }
        desiredvnodes = MAXVNODES_MAX;
    }
    wantfreevnodes = desiredvnodes / 4;
    mtx_init(&mntid_mtx, "mntid", nullptr, MTX_DEF);
    mtx_init(&vnode_free_list_mtx, "vnode_free_list", nullptr, MTX_DEF);
    vnode_list_init(&vnode_free_list);
    numvnodes = 0;
    freevnodes = 0;
    vnode_zone =
        uma_zcreate("VNODE", sizeof(vnode), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
    vnodepoll_zone = uma_zcreate("VNODEPOLL", sizeof(vpollinfo), nullptr, nullptr, nullptr, nullptr,
                                 UMA_ALIGN_PTR, 0);
    syncer_init();
}
SYSINIT(vfs, SI_SUB_VFS, SI_ORDER_FIRST, vntblinit, nullptr);

// ---- Attributes ---------------------------------------------------------------------------------

void vattr_null(vattr *vap)
{
    constexpr timespec none{VNOVAL, VNOVAL};
    vap->va_type = VNON;
    vap->va_mode = static_cast<uint16_t>(VNOVAL);
    vap->va_nlink = static_cast<int16_t>(VNOVAL);
    vap->va_uid = static_cast<uint32_t>(VNOVAL);
    vap->va_gid = static_cast<uint32_t>(VNOVAL);
    vap->va_fsid = static_cast<uint32_t>(VNOVAL);
    vap->va_fileid = VNOVAL;
    vap->va_size = VNOVAL;
    vap->va_blocksize = VNOVAL;
    vap->va_atime = none;
    vap->va_mtime = none;
    vap->va_ctime = none;
    vap->va_birthtime = none;
    vap->va_gen = static_cast<uint32_t>(VNOVAL);
    vap->va_flags = static_cast<uint32_t>(VNOVAL);
    vap->va_rdev = static_cast<uint32_t>(VNOVAL);
    vap->va_bytes = VNOVAL;
    vap->va_filerev = static_cast<uint64_t>(int64_t{VNOVAL});
    vap->va_vaflags = 0;
}

// ---- Counts -------------------------------------------------------------------------------------

namespace {

void vdestroy(vnode *vp);
void vfree(vnode *vp);

// The device count of a character-device vnode follows its use count.
void dev_count(vnode *vp, int delta)
{
    if (vp->v_type == VCHR && vp->v_rdev != nullptr) {
        dev_lock();
        vp->v_rdev->si_usecount += static_cast<uint32_t>(delta);
        dev_unlock();
    }
}

void v_incr_usecount(vnode *vp)
{
    vp->v_usecount++;
    dev_count(vp, 1);
    vholdl(vp);
}

// Drops a use reference and its hold; returns with the interlock released.
void v_decr_usecount(vnode *vp)
{
    vp->v_usecount--;
    dev_count(vp, -1);
    vdropl(vp);
}

// Drops a use reference and keeps its hold (the interlock stays held).
void v_decr_useonly(vnode *vp)
{
    vp->v_usecount--;
    dev_count(vp, -1);
}

} // namespace

void vholdl(vnode *vp)
{
    vp->v_holdcnt++;
    if ((vp->v_iflag & VI_FREE) != 0) {
        mtx_lock(&vnode_free_list_mtx);
        vnode_list_remove(&vnode_free_list, vp, &vnode::v_freelink);
        freevnodes--;
        vp->v_iflag &= ~(VI_FREE | VI_AGE);
        mtx_unlock(&vnode_free_list_mtx);
    }
}

void vhold(vnode *vp)
{
    VI_LOCK(vp);
    vholdl(vp);
    VI_UNLOCK(vp);
}

void vdropl(vnode *vp)
{
    if (vp->v_holdcnt <= 0) {
        panic("vdrop: holdcnt %d", vp->v_holdcnt);
    }
    vp->v_holdcnt--;
    if (vp->v_holdcnt == 0) {
        if ((vp->v_iflag & VI_DOOMED) != 0) {
            vdestroy(vp);
            return;
        }
        vfree(vp);
    }
    VI_UNLOCK(vp);
}

void vdrop(vnode *vp)
{
    VI_LOCK(vp);
    vdropl(vp);
}

void vref(vnode *vp)
{
    VI_LOCK(vp);
    v_incr_usecount(vp);
    VI_UNLOCK(vp);
}

int vrefcnt(vnode *vp)
{
    VI_LOCK(vp);
    int n = vp->v_usecount;
    VI_UNLOCK(vp);
    return n;
}

namespace {

// Puts an unheld vnode on the free list (interlock held): aged ones first in line for reuse.
void vfree(vnode *vp)
{
    mtx_lock(&vnode_free_list_mtx);
    if ((vp->v_iflag & VI_AGE) != 0) {
        vnode_list_insert_head(&vnode_free_list, vp, &vnode::v_freelink);
    } else {
        vnode_list_insert_tail(&vnode_free_list, vp, &vnode::v_freelink);
    }
    freevnodes++;
    vp->v_iflag &= ~VI_AGE;
    vp->v_iflag |= VI_FREE;
    mtx_unlock(&vnode_free_list_mtx);
}

// Frees a doomed vnode whose last hold went (interlock held; released here).
void vdestroy(vnode *vp)
{
    mtx_lock(&vnode_free_list_mtx);
    numvnodes--;
    mtx_unlock(&vnode_free_list_mtx);
    VI_UNLOCK(vp);
    mac_destroy_vnode(vp);
    if (vp->v_pollinfo != nullptr) {
        mtx_destroy(&vp->v_pollinfo->vpi_lock);
        uma_zfree(vnodepoll_zone, vp->v_pollinfo);
        vp->v_pollinfo = nullptr;
    }
    lockdestroy(&vp->v_lock);
    mtx_destroy(&vp->v_interlock);
    uma_zfree(vnode_zone, vp);
}

} // namespace

// ---- Allocation ---------------------------------------------------------------------------------

int insmntque(vnode *vp, mount *mp)
{
    vp->v_mount = mp;
    if (mp == nullptr) {
        return 0;
    }
    MNT_ILOCK(mp);
    mp->ref++;
    vnode_list_insert_tail(&mp->vnodes, vp, &vnode::v_mntlink);
    mp->nvnodelistsize++;
    MNT_IUNLOCK(mp);
    return 0;
}

namespace {

// Takes a vnode off its mount's list (the mount lets go of it).
void delmntque(vnode *vp)
{
    mount *mp = vp->v_mount;
    if (mp == nullptr) {
        return;
    }
    MNT_ILOCK(mp);
    vp->v_mount = nullptr;
    vnode_list_remove(&mp->vnodes, vp, &vnode::v_mntlink);
    mp->nvnodelistsize--;
    if (--mp->ref == 0) {
        wakeup(mp);
    }
    MNT_IUNLOCK(mp);
}

} // namespace

int getnewvnode(const char *tag, mount *mp, const vnodeops *vops, vnode **vpp)
{
    mtx_lock(&vnode_free_list_mtx);
    if (freevnodes > wantfreevnodes) {
        vnlru_free(1);
    }
    if (numvnodes > desiredvnodes) {
        // Reclaiming is the vnlru process's work: wait for it a while, then go on anyway.
        if (vnlruproc_sig == 0) {
            vnlruproc_sig = 1;
            wakeup(vnlruproc);
        }
        msleep(&vnlruproc_sig, &vnode_free_list_mtx, PVFS, "vlruwk", hz);
    }
    numvnodes++;
    mtx_unlock(&vnode_free_list_mtx);

    auto *vp = static_cast<vnode *>(uma_zalloc(vnode_zone, M_WAITOK | M_ZERO));
    vp->v_vnlock = &vp->v_lock;
    mtx_init(&vp->v_interlock, "vnode interlock", nullptr, MTX_DEF);
    lockinit(vp->v_vnlock, PVFS, tag, hz / 20 + 1, LK_NOSHARE);
    bufobj *bo = &vp->v_bufobj;
    bo->bo_mtx = &vp->v_interlock;
    bo->bo_ops = &buf_ops_bio;
    bo->bo_clean.bv_last = &bo->bo_clean.bv_first;
    bo->bo_dirty.bv_last = &bo->bo_dirty.bv_first;
    bo->bo_private = vp;
    bo->bo_vnode = vp;
    vp->v_cache_dst.tqh_last = &vp->v_cache_dst.tqh_first;
    vp->v_type = VNON;
    vp->v_tag = tag;
    vp->v_op = vops;
    vp->v_data = nullptr;
    vp->v_usecount = 1;
    vp->v_holdcnt = 1;
    mac_init_vnode(vp);
    if (mp != nullptr) {
        if ((mp->flag & MNTF_MULTILABEL) == 0) {
            mac_associate_vnode_singlelabel(mp, vp);
        }
        insmntque(vp, mp);
        bo->bo_bsize = static_cast<int32_t>(mp->stat.f_iosize);
        if ((mp->kern_flag & MNTKF_NOKNOTE) != 0) {
            vp->v_vflag |= VV_NOKNOTE;
        }
    } else {
        printf("NULL mp in getnewvnode()\n");
    }
    *vpp = vp;
    return 0;
}

// ---- References ---------------------------------------------------------------------------------

int vget(vnode *vp, int flags, thread *td)
{
    if ((flags & LK_INTERLOCK) == 0) {
        VI_LOCK(vp);
    }
    int want = flags & static_cast<int>(LK_TYPE_MASK);
    bool oweinact = false;
    if ((vp->v_iflag & VI_OWEINACT) != 0) {
        if ((flags & LK_NOWAIT) != 0) {
            VI_UNLOCK(vp);
            return EBUSY;
        }
        // Inactivation needs the vnode locked exclusively.
        flags = (flags & ~static_cast<int>(LK_TYPE_MASK)) | LK_EXCLUSIVE;
        oweinact = true;
    }
    vholdl(vp);
    int error = vn_lock(vp, flags | LK_INTERLOCK, td);
    if (error != 0) {
        vdrop(vp);
        return error;
    }
    VI_LOCK(vp);
    if ((vp->v_iflag & VI_DOOMED) != 0 && (flags & LK_RETRY) == 0) {
        panic("vget: vn_lock failed to return ENOENT\n");
    }
    // The hold taken above stays as the reference's hold.
    vp->v_usecount++;
    dev_count(vp, 1);
    if (oweinact && (vp->v_iflag & VI_OWEINACT) != 0) {
        vinactive(vp, td);
    }
    VI_UNLOCK(vp);
    if (oweinact && want == 0) {
        VOP_UNLOCK(vp, 0, td);
    }
    return 0;
}

void vrele(vnode *vp)
{
    thread *td = curthread;
    VI_LOCK(vp);
    if (vp->v_usecount > 1 || (vp->v_usecount == 1 && (vp->v_iflag & VI_DOINGINACT) != 0)) {
        v_decr_usecount(vp);
        return;
    }
    if (vp->v_usecount != 1) {
        vn_printf(vp, "vrele: negative use count ");
        VI_UNLOCK(vp);
        panic("vrele: negative use cnt");
    }
    // Keep the hold until inactivation is done, so that a reclaim cannot free the vnode.
    v_decr_useonly(vp);
    vp->v_iflag |= VI_OWEINACT;
    if (vn_lock(vp, LK_EXCLUSIVE | LK_INTERLOCK, td) == 0) {
        VI_LOCK(vp);
        if (vp->v_usecount > 0) {
            vp->v_iflag &= ~VI_OWEINACT;
        }
        if ((vp->v_iflag & VI_OWEINACT) != 0) {
            vinactive(vp, td);
        }
        VOP_UNLOCK(vp, 0, td);
    } else {
        // The debt stays for the next vget or for reclaim.
        VI_LOCK(vp);
        if (vp->v_usecount > 0) {
            vp->v_iflag &= ~VI_OWEINACT;
        }
    }
    vdropl(vp);
}

void vput(vnode *vp)
{
    thread *td = curthread;
    VI_LOCK(vp);
    if (vp->v_usecount > 1 || (vp->v_usecount == 1 && (vp->v_iflag & VI_DOINGINACT) != 0)) {
        VOP_UNLOCK(vp, 0, td);
        v_decr_usecount(vp);
        return;
    }
    if (vp->v_usecount != 1) {
        vn_printf(vp, "vput: negative use count ");
        VI_UNLOCK(vp);
        panic("vput: negative use cnt");
    }
    v_decr_useonly(vp);
    vp->v_iflag |= VI_OWEINACT;
    if (VOP_ISLOCKED(vp, nullptr) != LK_EXCLUSIVE_STATUS) {
        // Upgrade without waiting; a failed upgrade has let go of the lock.
        int error = VOP_LOCK(vp, LK_EXCLUPGRADE | LK_INTERLOCK | LK_NOWAIT, td);
        VI_LOCK(vp);
        if (error != 0) {
            if (vp->v_usecount > 0) {
                vp->v_iflag &= ~VI_OWEINACT;
            }
            vdropl(vp);
            return;
        }
    }
    if (vp->v_usecount > 0) {
        vp->v_iflag &= ~VI_OWEINACT;
    }
    if ((vp->v_iflag & VI_OWEINACT) != 0) {
        vinactive(vp, td);
    }
    VOP_UNLOCK(vp, 0, td);
    vdropl(vp);
}

void vinactive(vnode *vp, thread *td)
{
    vp->v_iflag |= VI_DOINGINACT;
    vp->v_iflag &= ~VI_OWEINACT;
    VI_UNLOCK(vp);
    VOP_INACTIVE(vp, td);
    VI_LOCK(vp);
    vp->v_iflag &= ~VI_DOINGINACT;
}

// ---- Reclaim ------------------------------------------------------------------------------------

void vgonel(vnode *vp)
{
    thread *td = curthread;
    if ((vp->v_iflag & VI_DOOMED) != 0) {
        return;
    }
    vp->v_iflag |= VI_DOOMED;
    bool active = vp->v_usecount > 0;
    bool oweinact = (vp->v_iflag & VI_OWEINACT) != 0;
    VI_UNLOCK(vp);

    mount *mp = nullptr;
    if (vp->v_bufobj.bo_dirty.bv_cnt > 0) {
        vn_start_secondary_write(vp, &mp, V_WAIT);
    }
    if (vinvalbuf(vp, V_SAVE, td, 0, 0) != 0) {
        vinvalbuf(vp, 0, td, 0, 0);
    }
    if (active) {
        VOP_CLOSE(vp, IO_NDELAY, nullptr, td);
    }
    if (active || oweinact) {
        VI_LOCK(vp);
        if ((vp->v_iflag & VI_DOINGINACT) == 0) {
            vinactive(vp, td);
        }
        VI_UNLOCK(vp);
    }
    if (VOP_RECLAIM(vp, td) != 0) {
        panic("vgone: cannot reclaim");
    }
    if (mp != nullptr) {
        vn_finished_secondary_write(mp);
    }
    delmntque(vp);
    cache_purge(vp);

    VI_LOCK(vp);
    vp->v_vnlock = &vp->v_lock;
    vp->v_op = &dead_vnodeops;
    vp->v_tag = "none";
    vp->v_type = VBAD;
}

void vgone(vnode *vp)
{
    VI_LOCK(vp);
    vgonel(vp);
    VI_UNLOCK(vp);
}

int vrecycle(vnode *vp, thread *)
{
    VI_LOCK(vp);
    if (vp->v_usecount == 0) {
        vgonel(vp);
        VI_UNLOCK(vp);
        return 1;
    }
    VI_UNLOCK(vp);
    return 0;
}

int vflush(mount *mp, int rootrefs, int flags, thread *td)
{
    vnode *rootvp = nullptr;
    if (rootrefs > 0) {
        int error = VFS_ROOT(mp, LK_EXCLUSIVE, &rootvp, td);
        if (error != 0) {
            return error;
        }
        vput(rootvp);
    }
    int busy = 0;
    vnode *mvp = nullptr;
loop:
    MNT_ILOCK(mp);
    for (vnode *vp = __mnt_vnode_first(&mvp, mp); vp != nullptr; vp = __mnt_vnode_next(&mvp, mp)) {
        VI_LOCK(vp);
        vholdl(vp);
        MNT_IUNLOCK(mp);
        if (vn_lock(vp, LK_INTERLOCK | LK_EXCLUSIVE, td) != 0) {
            vdrop(vp);
            MNT_ILOCK(mp);
            __mnt_vnode_markerfree(&mvp, mp);
            MNT_IUNLOCK(mp);
            goto loop;
        }
        if ((flags & SKIPSYSTEM) != 0 && (vp->v_vflag & VV_SYSTEM) != 0) {
            VOP_UNLOCK(vp, 0, td);
            vdrop(vp);
            MNT_ILOCK(mp);
            continue;
        }
        if ((flags & WRITECLOSE) != 0) {
            // Only files open for writing and files removed while in use go.
            vattr va{};
            int error = VOP_GETATTR(vp, &va, td != nullptr ? td->td_ucred : nullptr, td);
            VI_LOCK(vp);
            if ((vp->v_type == VNON || (error == 0 && va.va_nlink > 0)) &&
                (vp->v_writecount == 0 || vp->v_type != VREG)) {
                VOP_UNLOCK(vp, 0, td);
                vdropl(vp);
                MNT_ILOCK(mp);
                continue;
            }
        } else {
            VI_LOCK(vp);
        }
        if (vp->v_usecount == 0 || (flags & FORCECLOSE) != 0) {
            vgonel(vp);
        } else {
            busy++;
            if (busyprt != 0) {
                vn_printf(vp, "vflush: busy vnode");
            }
        }
        VOP_UNLOCK(vp, 0, td);
        vdropl(vp);
        MNT_ILOCK(mp);
    }
    MNT_IUNLOCK(mp);
    if (rootrefs > 0 && (flags & FORCECLOSE) == 0) {
        // The caller's own references on the root are the only ones left: the root goes too.
        VI_LOCK(rootvp);
        if (busy == 1 && rootvp->v_usecount == rootrefs) {
            VOP_LOCK(rootvp, LK_EXCLUSIVE | LK_INTERLOCK, td);
            vgone(rootvp);
            VOP_UNLOCK(rootvp, 0, td);
            busy = 0;
        } else {
            VI_UNLOCK(rootvp);
        }
    }
    if (busy != 0) {
        return EBUSY;
    }
    for (; rootrefs > 0; rootrefs--) {
        vrele(rootvp);
    }
    return 0;
}

// ---- Devices and printing -----------------------------------------------------------------------

int count_dev(cdev *dev)
{
    dev_lock();
    int count = static_cast<int>(dev->si_usecount);
    dev_unlock();
    return count;
}

int vcount(vnode *vp)
{
    return count_dev(vp->v_rdev);
}

void vn_printf(vnode *vp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    printf("%p: ", static_cast<void *>(vp));
    const char *type = static_cast<uint32_t>(vp->v_type) < 10 ? vnode_typename[vp->v_type] : "?";
    printf("tag %s, type %s\n", vp->v_tag, type);
    printf("    usecount %d, writecount %d, refcount %d mountedhere %p\n", vp->v_usecount,
           vp->v_writecount, vp->v_holdcnt, static_cast<void *>(vp->v_mountedhere));
    char flags[80];
    flags[0] = '\0';
    size_t len = 0;
    auto add = [&](bool set, const char *word) {
        for (size_t i = 0; set && word[i] != '\0' && len + 1 < sizeof(flags); i++) {
            flags[len++] = word[i];
            flags[len] = '\0';
        }
    };
    add((vp->v_vflag & VV_ROOT) != 0, "|VV_ROOT");
    add((vp->v_vflag & VV_TEXT) != 0, "|VV_TEXT");
    add((vp->v_vflag & VV_SYSTEM) != 0, "|VV_SYSTEM");
    add((vp->v_iflag & VI_DOOMED) != 0, "|VI_DOOMED");
    add((vp->v_iflag & VI_FREE) != 0, "|VI_FREE");
    printf("    flags (%s)", flags);
    if (mtx_owned(VI_MTX(vp))) {
        printf(" VI_LOCKed");
    }
    printf("\n");
    vm_object *obj = v_object(vp);
    if (obj != nullptr) {
        printf("    v_object %p ref %d pages %d\n", static_cast<void *>(obj), obj->ref_count,
               static_cast<int>(obj->resident_page_count));
    }
    printf("    ");
    lockmgr_printinfo(vp->v_vnlock);
    printf("\n");
    if (vp->v_data != nullptr) {
        VOP_PRINT(vp);
    }
}

void lockedvnodes()
{
    printf("Locked vnodes\n");
    for (mount *mp = mountlist.first; mp != nullptr; mp = mp->list.next) {
        for (vnode *vp = mp->vnodes.first; vp != nullptr; vp = vp->v_mntlink.next) {
            if (vp->v_type != VMARKER && VOP_ISLOCKED(vp, nullptr) != 0) {
                vn_printf(vp, "%s", "");
            }
        }
    }
}

// ---- The reclaimers -----------------------------------------------------------------------------

void vnlru_free(int count)
{
    thread *td = curthread;
    mtx_assert(&vnode_free_list_mtx, MA_OWNED);
    for (; count > 0; count--) {
        vnode *vp = vnode_free_list.first;
        if (vp == nullptr) {
            break;
        }
        vnode_list_remove(&vnode_free_list, vp, &vnode::v_freelink);
        if (!VI_TRYLOCK(vp)) {
            vnode_list_insert_tail(&vnode_free_list, vp, &vnode::v_freelink);
            continue;
        }
        freevnodes--;
        vp->v_iflag &= ~VI_FREE;
        vholdl(vp);
        mtx_unlock(&vnode_free_list_mtx);
        VI_UNLOCK(vp);
        bool giant = vfs_needs_giant(vp->v_mount);
        if (giant) {
            mtx_lock(&Giant);
        }
        mount *mp = nullptr;
        if (VOP_LOCK(vp, LK_EXCLUSIVE | LK_NOWAIT, td) == 0) {
            if (vn_start_write(vp, &mp, V_NOWAIT) == 0) {
                VI_LOCK(vp);
                if (vp->v_usecount == 0 && (vp->v_iflag & VI_DOOMED) == 0) {
                    vgonel(vp);
                }
                VOP_UNLOCK(vp, LK_INTERLOCK, td);
                vn_finished_write(mp);
            } else {
                VOP_UNLOCK(vp, 0, td);
            }
        }
        if (giant) {
            mtx_unlock(&Giant);
        }
        vdrop(vp);
        mtx_lock(&vnode_free_list_mtx);
    }
}

namespace {

// Whether vnlru may reclaim the vnode (interlock held).
bool vlru_reclaimable(vnode *vp, uint32_t trigger)
{
    vm_object *obj = v_object(vp);
    return vp->v_usecount == 0 && vp->v_cache_src == nullptr && (vp->v_iflag & VI_DOOMED) == 0 &&
           (obj == nullptr || obj->resident_page_count <= trigger);
}

// The first vnode of the mount's list that is not a marker, moved to the tail.
vnode *rotate_first(mount *mp)
{
    vnode *vp = mp->vnodes.first;
    while (vp != nullptr && vp->v_type == VMARKER) {
        vp = vp->v_mntlink.next;
    }
    if (vp != nullptr) {
        vnode_list_remove(&mp->vnodes, vp, &vnode::v_mntlink);
        vnode_list_insert_tail(&mp->vnodes, vp, &vnode::v_mntlink);
    }
    return vp;
}

// Reclaims from a tenth of the mount's vnodes; returns how many went.
int vlrureclaim(mount *mp)
{
    thread *td = curthread;
    int32_t limit = desiredvnodes > 0 ? desiredvnodes : 1;
    auto trigger = static_cast<uint32_t>(static_cast<uint64_t>(cnt.v_page_count) * 2 /
                                         static_cast<uint64_t>(limit));
    int done = 0;
    vn_start_write(nullptr, &mp, V_WAIT);
    MNT_ILOCK(mp);
    int count = mp->nvnodelistsize / 10 + 1;
    while (count != 0) {
        vnode *vp = rotate_first(mp);
        if (vp == nullptr) {
            break;
        }
        --count;
        bool mount_locked = true;
        if (VI_TRYLOCK(vp)) {
            if (!vlru_reclaimable(vp, trigger)) {
                VI_UNLOCK(vp);
            } else {
                MNT_IUNLOCK(mp);
                mount_locked = false;
                vholdl(vp);
                if (VOP_LOCK(vp, LK_INTERLOCK | LK_EXCLUSIVE | LK_NOWAIT, td) != 0) {
                    vdrop(vp);
                } else {
                    VI_LOCK(vp);
                    if (!vlru_reclaimable(vp, trigger)) {
                        VOP_UNLOCK(vp, LK_INTERLOCK, td);
                        vdrop(vp);
                    } else {
                        vgonel(vp);
                        VOP_UNLOCK(vp, 0, td);
                        vdropl(vp);
                        done++;
                    }
                }
            }
        }
        if (count % 256 == 0) {
            if (mount_locked) {
                MNT_IUNLOCK(mp);
            }
            uio_yield();
            MNT_ILOCK(mp);
        } else if (!mount_locked) {
            MNT_ILOCK(mp);
        }
    }
    MNT_IUNLOCK(mp);
    vn_finished_write(mp);
    return done;
}

// The mount-list walk both reclaimers make: fn on every mount that can be busied at once, with
// Giant dropped for an MP-safe mount of an MP-safe file-system layer.
template <typename F> void for_each_busy_mount(thread *td, F fn)
{
    mtx_lock(&mountlist_mtx);
    mount *nmp = nullptr;
    for (mount *mp = mountlist.first; mp != nullptr; mp = nmp) {
        if (vfs_busy(mp, LK_NOWAIT, &mountlist_mtx, td) != 0) {
            nmp = mp->list.next;
            continue;
        }
        bool giant_dropped = !vfs_needs_giant(mp) && mtx_owned(&Giant);
        if (giant_dropped) {
            mtx_unlock(&Giant);
        }
        fn(mp);
        if (giant_dropped) {
            mtx_lock(&Giant);
        }
        mtx_lock(&mountlist_mtx);
        nmp = mp->list.next;
        vfs_unbusy(mp, td);
    }
    mtx_unlock(&mountlist_mtx);
}

} // namespace

void vnlru_proc()
{
    thread *td = curthread;
    proc *p = td->td_proc;
    mtx_lock(&Giant);
    for (;;) {
        kthread_suspend_check(p);
        mtx_lock(&vnode_free_list_mtx);
        if (freevnodes > wantfreevnodes) {
            vnlru_free(freevnodes - wantfreevnodes);
        }
        if (numvnodes <= desiredvnodes * 9 / 10) {
            vnlruproc_sig = 0;
            wakeup(&vnlruproc_sig);
            msleep(vnlruproc, &vnode_free_list_mtx, PVFS | PDROP, "vlruwt", hz);
            continue;
        }
        mtx_unlock(&vnode_free_list_mtx);
        int done = 0;
        for_each_busy_mount(td, [&](mount *mp) { done += vlrureclaim(mp); });
        if (done == 0) {
            vnlru_nowhere++;
            tsleep(vnlruproc, PPAUSE, "vlrup", hz * 3);
        } else {
            uio_yield();
        }
    }
}

namespace {

// Cleans the dirty pages of unused vnodes of one mount; returns how many vnodes were cleaned.
int vnlrumem_clean(mount *mp, thread *td)
{
    int cleaned = 0;
    vn_start_write(nullptr, &mp, V_WAIT);
    MNT_ILOCK(mp);
    int count = vnlrumem_disable != 0 ? 0 : mp->nvnodelistsize / 10 + 1;
    int considered = 0;
    while (count != 0 && vnlrumem_disable == 0) {
        vnode *vp = rotate_first(mp);
        if (vp == nullptr) {
            break;
        }
        --count;
        considered++;
        if (VI_TRYLOCK(vp)) {
            vm_object *obj = v_object(vp);
            if (vp->v_usecount == 0 && obj != nullptr && (vp->v_iflag & VI_OBJDIRTY) != 0 &&
                VOP_ISLOCKED(vp, nullptr) == 0) {
                MNT_IUNLOCK(mp);
                if (vget(vp, LK_EXCLUSIVE | LK_RETRY | LK_INTERLOCK, td) == 0) {
                    if ((vp->v_vflag & VV_NOSYNC) == 0) {
                        obj = v_object(vp);
                        if (obj != nullptr) {
                            VM_OBJECT_LOCK(obj);
                            total_pages_cleaned += static_cast<int32_t>(obj->resident_page_count);
                            vm_object_page_clean(obj, 0, 0, OBJPC_NOSYNC_CLEAN);
                            VM_OBJECT_UNLOCK(obj);
                        }
                        cleaned++;
                    }
                    vput(vp);
                }
                MNT_ILOCK(mp);
            } else {
                VI_UNLOCK(vp);
            }
        }
        if (considered % 256 != 0) {
            MNT_IUNLOCK(mp);
            uio_yield();
            MNT_ILOCK(mp);
        }
    }
    MNT_IUNLOCK(mp);
    vn_finished_write(mp);
    return cleaned;
}

} // namespace

void vnlrumem_proc()
{
    thread *td = curthread;
    proc *p = td->td_proc;
    mtx_lock(&Giant);
    for (;;) {
        kthread_suspend_check(p);
        if (vnlrumem_disable == 1) {
            tsleep(&vnlrumem_disable, PPAUSE, "vnlrumemp", 0);
            continue;
        }
        int cleaned = 0;
        for_each_busy_mount(td, [&](mount *mp) { cleaned += vnlrumem_clean(mp, td); });
        if (cleaned == 0) {
            tsleep(vnlrumemproc, PPAUSE, "vnlrumemp", hz * vnlrumem_intvl);
        } else {
            uio_yield();
        }
    }
}

const kproc_desc vnlru_kp = {"vnlru", vnlru_proc, &vnlruproc};
const kproc_desc vnlrumem_kp = {"vnlru_mem", vnlrumem_proc, &vnlrumemproc};
KPROC_START(vnlru, SI_SUB_KTHREAD_UPDATE, SI_ORDER_FIRST, vnlru_kp);
KPROC_START(vnlrumem, SI_SUB_KTHREAD_UPDATE, SI_ORDER_SECOND, vnlrumem_kp);

namespace {

int sysctl_vnlrumemproc(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    int32_t value = vnlrumem_disable;
    int error = sysctl_handle_int(oidp, &value, 0, req);
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    if (value == 1 && vnlrumem_disable == 0) {
        vnlrumem_disable = 1;
    } else if (value == 0 && vnlrumem_disable == 1) {
        vnlrumem_disable = 0;
        wakeup(&vnlrumem_disable);
    }
    return 0;
}

} // namespace

// ---- Disks ---------------------------------------------------------------------------------------

int vn_isdisk(vnode *vp, int *errp)
{
    int error;
    dev_lock();
    if (vp->v_type != VCHR) {
        error = ENOTBLK;
    } else if (vp->v_rdev == nullptr || vp->v_rdev->si_devsw == nullptr) {
        error = ENXIO;
    } else if ((vp->v_rdev->si_devsw->d_flags & D_DISK) == 0) {
        error = ENOTBLK;
    } else {
        error = 0;
    }
    dev_unlock();
    if (errp != nullptr) {
        *errp = error;
    }
    return error == 0 ? 1 : 0;
}

// ---- Vnode events (stand-in) --------------------------------------------------------------------

// Kernel-event filters on vnodes. Stand-in until vnode events are built: no filter attaches.
int vfs_kqfilter(vop_kqfilter_args *)
{
    return EOPNOTSUPP;
}

// Records a polling thread on the vnode. Stand-in until vnode events are built: nothing is
// recorded and no event is ready.
int vn_pollrecord(vnode *, thread *, int)
{
    return 0;
}

} // namespace torva

// ---- Buffer objects -----------------------------------------------------------------------------
//
// A vnode's buffers hang on one of two lists of its buffer object, clean or dirty, each kept in
// logical-block order and, for look-ups, as a splay tree through b_left/b_right. Everything here
// runs under the object's lock, the vnode interlock.

namespace torva {

constinit int filedelay = 30;
constinit int dirdelay = 29;
constinit int metadelay = 28;
constinit int reassignbufcalls = 0;

SYSCTL_INT(_kern, OID_AUTO, filedelay, CTLFLAG_RW, &filedelay, 0, "");
SYSCTL_INT(_kern, OID_AUTO, dirdelay, CTLFLAG_RW, &dirdelay, 0, "");
SYSCTL_INT(_kern, OID_AUTO, metadelay, CTLFLAG_RW, &metadelay, 0, "");
SYSCTL_INT(_vfs, OID_AUTO, reassignbufcalls, CTLFLAG_RW, &reassignbufcalls, 0, "");

namespace {

// Order of a buffer against the key (lblkno, marker): for equal blocks a background marker
// sorts after the real buffer.
int bufkey_cmp(int64_t lblkno, uint8_t xflags, const buf *bp)
{
    if (lblkno != bp->b_lblkno) {
        return lblkno < bp->b_lblkno ? -1 : 1;
    }
    uint8_t a = xflags & BX_BKGRDMARKER;
    uint8_t b = bp->b_xflags & BX_BKGRDMARKER;
    if (a == b) {
        return 0;
    }
    return a < b ? -1 : 1;
}

bufv *buf_list_of(bufobj *bo, uint8_t xflags)
{
    return (xflags & BX_VNDIRTY) != 0 ? &bo->bo_dirty : &bo->bo_clean;
}

void bufv_insert_before(bufv *bv, buf *where, buf *bp)
{
    bp->b_bobufs.tqe_next = where;
    bp->b_bobufs.tqe_prev = where->b_bobufs.tqe_prev;
    *where->b_bobufs.tqe_prev = bp;
    where->b_bobufs.tqe_prev = &bp->b_bobufs.tqe_next;
    (void)bv;
}

void bufv_insert_after(bufv *bv, buf *where, buf *bp)
{
    bp->b_bobufs.tqe_next = where->b_bobufs.tqe_next;
    if (bp->b_bobufs.tqe_next != nullptr) {
        bp->b_bobufs.tqe_next->b_bobufs.tqe_prev = &bp->b_bobufs.tqe_next;
    } else {
        bv->bv_last = &bp->b_bobufs.tqe_next;
    }
    where->b_bobufs.tqe_next = bp;
    bp->b_bobufs.tqe_prev = &where->b_bobufs.tqe_next;
}

void bufv_insert_tail(bufv *bv, buf *bp)
{
    bp->b_bobufs.tqe_next = nullptr;
    bp->b_bobufs.tqe_prev = bv->bv_last;
    *bv->bv_last = bp;
    bv->bv_last = &bp->b_bobufs.tqe_next;
}

void bufv_remove(bufv *bv, buf *bp)
{
    if (bp->b_bobufs.tqe_next != nullptr) {
        bp->b_bobufs.tqe_next->b_bobufs.tqe_prev = bp->b_bobufs.tqe_prev;
    } else {
        bv->bv_last = bp->b_bobufs.tqe_prev;
    }
    *bp->b_bobufs.tqe_prev = bp->b_bobufs.tqe_next;
    bp->b_bobufs.tqe_next = nullptr;
    bp->b_bobufs.tqe_prev = nullptr;
}

} // namespace

buf *buf_splay(int64_t lblkno, uint8_t xflags, buf *root)
{
    if (root == nullptr) {
        return nullptr;
    }
    buf dummy{};
    buf *lefttreemax = &dummy;
    buf *righttreemin = &dummy;
    for (;;) {
        int c = bufkey_cmp(lblkno, xflags, root);
        if (c < 0) {
            buf *y = root->b_left;
            if (y == nullptr) {
                break;
            }
            if (bufkey_cmp(lblkno, xflags, y) < 0) {
                // Rotate right.
                root->b_left = y->b_right;
                y->b_right = root;
                root = y;
                if (root->b_left == nullptr) {
                    break;
                }
            }
            // Link into the new root's right tree.
            righttreemin->b_left = root;
            righttreemin = root;
        } else if (c > 0) {
            buf *y = root->b_right;
            if (y == nullptr) {
                break;
            }
            if (bufkey_cmp(lblkno, xflags, y) > 0) {
                // Rotate left.
                root->b_right = y->b_left;
                y->b_left = root;
                root = y;
                if (root->b_right == nullptr) {
                    break;
                }
            }
            // Link into the new root's left tree.
            lefttreemax->b_right = root;
            lefttreemax = root;
        } else {
            break;
        }
        root = c < 0 ? root->b_left : root->b_right;
    }
    // Assemble the new root.
    lefttreemax->b_right = root->b_left;
    righttreemin->b_left = root->b_right;
    root->b_left = dummy.b_right;
    root->b_right = dummy.b_left;
    return root;
}

void buf_vlist_add(buf *bp, bufobj *bo, uint8_t xflags)
{
    mtx_assert(bo->bo_mtx, MA_OWNED);
    if ((bp->b_xflags & (BX_VNDIRTY | BX_VNCLEAN)) != 0) {
        panic("buf_vlist_add: Preallocated b_xflags 0x%x", bp->b_xflags);
    }
    bp->b_xflags |= xflags;
    bufv *bv = buf_list_of(bo, xflags);
    buf *root = buf_splay(bp->b_lblkno, bp->b_xflags, bv->bv_root);
    if (root == nullptr) {
        bp->b_left = nullptr;
        bp->b_right = nullptr;
        bufv_insert_tail(bv, bp);
    } else if (bufkey_cmp(bp->b_lblkno, bp->b_xflags, root) > 0) {
        bp->b_left = root;
        bp->b_right = root->b_right;
        root->b_right = nullptr;
        bufv_insert_after(bv, root, bp);
    } else {
        bp->b_right = root;
        bp->b_left = root->b_left;
        root->b_left = nullptr;
        bufv_insert_before(bv, root, bp);
    }
    bv->bv_cnt++;
    bv->bv_root = bp;
}

void buf_vlist_remove(buf *bp)
{
    bufobj *bo = bp->b_bufobj;
    mtx_assert(bo->bo_mtx, MA_OWNED);
    bufv *bv = buf_list_of(bo, bp->b_xflags);
    if (bp != bv->bv_root) {
        buf *root = buf_splay(bp->b_lblkno, bp->b_xflags, bv->bv_root);
        if (root != bp) {
            panic("buf_vlist_remove: buffer %p not in its tree", static_cast<void *>(bp));
        }
    }
    buf *root;
    if (bp->b_left == nullptr) {
        root = bp->b_right;
    } else {
        root = buf_splay(bp->b_lblkno, bp->b_xflags, bp->b_left);
        root->b_right = bp->b_right;
    }
    bv->bv_root = root;
    bufv_remove(bv, bp);
    bv->bv_cnt--;
    bp->b_left = nullptr;
    bp->b_right = nullptr;
    bp->b_xflags &= static_cast<uint8_t>(~(BX_VNDIRTY | BX_VNCLEAN));
}

buf *gbincore(bufobj *bo, int64_t lblkno)
{
    mtx_assert(bo->bo_mtx, MA_OWNED);
    for (bufv *bv : {&bo->bo_clean, &bo->bo_dirty}) {
        buf *bp = bv->bv_root;
        if (bp != nullptr && bp->b_lblkno == lblkno && (bp->b_xflags & BX_BKGRDMARKER) == 0) {
            return bp;
        }
    }
    for (bufv *bv : {&bo->bo_clean, &bo->bo_dirty}) {
        bv->bv_root = buf_splay(lblkno, 0, bv->bv_root);
        buf *bp = bv->bv_root;
        if (bp != nullptr && bp->b_lblkno == lblkno && (bp->b_xflags & BX_BKGRDMARKER) == 0) {
            return bp;
        }
    }
    return nullptr;
}

void bgetvp(vnode *vp, buf *bp)
{
    bufobj *bo = &vp->v_bufobj;
    mtx_assert(bo->bo_mtx, MA_OWNED);
    if (bp->b_vp != nullptr) {
        panic("bgetvp: not free");
    }
    vholdl(vp);
    bp->b_vp = vp;
    bp->b_bufobj = bo;
    buf_vlist_add(bp, bo, BX_VNCLEAN);
}

namespace {

// Takes the object off the syncer's worklist when it has no dirty buffer left (lock held).
void bufobj_leave_worklist(bufobj *bo)
{
    if (bo->bo_dirty.bv_cnt == 0) {
        vn_syncer_remove_from_worklist(bo);
    }
}

} // namespace

void brelvp(buf *bp)
{
    vnode *vp = bp->b_vp;
    bufobj *bo = bp->b_bufobj;
    if (vp == nullptr) {
        panic("brelvp: NULL");
    }
    mtx_lock(bo->bo_mtx);
    if ((bp->b_xflags & (BX_VNDIRTY | BX_VNCLEAN)) == 0) {
        panic("brelvp: Buffer %p not on queue.", static_cast<void *>(bp));
    }
    buf_vlist_remove(bp);
    bufobj_leave_worklist(bo);
    bp->b_vp = nullptr;
    bp->b_bufobj = nullptr;
    vdropl(vp);
}

void reassignbuf(buf *bp)
{
    reassignbufcalls++;
    if ((bp->b_flags & B_PAGING) != 0) {
        panic("cannot reassign paging buffer");
    }
    bufobj *bo = bp->b_bufobj;
    vnode *vp = bo->bo_vnode;
    mtx_lock(bo->bo_mtx);
    if ((bp->b_xflags & (BX_VNDIRTY | BX_VNCLEAN)) == 0) {
        panic("reassignbuf: Buffer %p not on queue.", static_cast<void *>(bp));
    }
    buf_vlist_remove(bp);
    if ((bp->b_flags & B_DELWRI) != 0) {
        if ((bo->bo_flag & BO_ONWORKLST) == 0) {
            int delay;
            switch (vp->v_type) {
            case VDIR:
                delay = dirdelay;
                break;
            case VCHR:
                delay = metadelay;
                break;
            default:
                delay = filedelay;
                break;
            }
            vn_syncer_add_to_worklist(bo, delay);
        }
        buf_vlist_add(bp, bo, BX_VNDIRTY);
    } else {
        buf_vlist_add(bp, bo, BX_VNCLEAN);
        bufobj_leave_worklist(bo);
    }
    mtx_unlock(bo->bo_mtx);
}

void bufobj_wrefl(bufobj *bo)
{
    mtx_assert(bo->bo_mtx, MA_OWNED);
    bo->bo_numoutput++;
}

void bufobj_wref(bufobj *bo)
{
    mtx_lock(bo->bo_mtx);
    bo->bo_numoutput++;
    mtx_unlock(bo->bo_mtx);
}

void bufobj_wdrop(bufobj *bo)
{
    mtx_lock(bo->bo_mtx);
    if (bo->bo_numoutput <= 0) {
        panic("bufobj_wdrop non-positive count");
    }
    if (--bo->bo_numoutput == 0 && (bo->bo_flag & BO_WWAIT) != 0) {
        bo->bo_flag &= ~BO_WWAIT;
        wakeup(&bo->bo_numoutput);
    }
    mtx_unlock(bo->bo_mtx);
}

int bufobj_wwait(bufobj *bo, int slpflag, int timeo)
{
    mtx_assert(bo->bo_mtx, MA_OWNED);
    int error = 0;
    while (bo->bo_numoutput != 0) {
        bo->bo_flag |= BO_WWAIT;
        error = msleep(&bo->bo_numoutput, bo->bo_mtx, slpflag | 77, "bo_wwait", timeo);
        if (error != 0) {
            break;
        }
    }
    return error;
}

// ---- Invalidating a buffer object's buffers ----

namespace {

// Destroys the buffers of one list; EAGAIN when the list changed under us (start again), 0 when
// it is empty, another error from the buffer lock.
int flushbuflist(bufv *bufv, int flags, bufobj *bo, int slpflag, int slptimeo)
{
    mtx_assert(bo->bo_mtx, MA_OWNED);
    int retval = 0;
    buf *nbp = nullptr;
    for (buf *bp = bufv->bv_first; bp != nullptr; bp = nbp) {
        nbp = bp->b_bobufs.tqe_next;
        if (((flags & V_NORMAL) != 0 && (bp->b_xflags & BX_ALTDATA) != 0) ||
            ((flags & V_ALT) != 0 && (bp->b_xflags & BX_ALTDATA) == 0)) {
            continue;
        }
        int64_t lblkno = 0;
        uint8_t xflags = 0;
        if (nbp != nullptr) {
            lblkno = nbp->b_lblkno;
            xflags = nbp->b_xflags & (BX_BKGRDMARKER | BX_VNDIRTY | BX_VNCLEAN);
        }
        retval = EAGAIN;
        int error = BUF_TIMELOCK(bp, LK_EXCLUSIVE | LK_SLEEPFAIL | LK_INTERLOCK, bo->bo_mtx,
                                 "flushbuf", slpflag, slptimeo);
        if (error != 0) {
            mtx_lock(bo->bo_mtx);
            return error != ENOLCK ? error : EAGAIN;
        }
        if (bp->b_bufobj != bo) {
            BUF_UNLOCK(bp);
            mtx_lock(bo->bo_mtx);
            return EAGAIN;
        }
        if ((flags & V_SAVE) != 0 && (bp->b_flags & (B_DELWRI | B_INVAL)) == B_DELWRI) {
            bremfree(bp);
            bp->b_flags |= B_ASYNC;
            bwrite(bp);
            mtx_lock(bo->bo_mtx);
            return EAGAIN;
        }
        bremfree(bp);
        bp->b_flags |= (B_INVAL | B_NOCACHE | B_RELBUF);
        bp->b_flags &= ~B_ASYNC;
        brelse(bp);
        mtx_lock(bo->bo_mtx);
        if (nbp != nullptr &&
            (nbp->b_bufobj != bo || nbp->b_lblkno != lblkno ||
             (nbp->b_xflags & (BX_BKGRDMARKER | BX_VNDIRTY | BX_VNCLEAN)) != xflags)) {
            break;
        }
    }
    return retval;
}

} // namespace

int bufobj_invalbuf(bufobj *bo, int flags, thread *td, int slpflag, int slptimeo)
{
    mtx_lock(bo->bo_mtx);
    if ((flags & V_SAVE) != 0) {
        int error = bufobj_wwait(bo, slpflag, slptimeo);
        if (error != 0) {
            mtx_unlock(bo->bo_mtx);
            return error;
        }
        if (bo->bo_dirty.bv_cnt > 0) {
            mtx_unlock(bo->bo_mtx);
            error = bo->bo_ops->bop_sync(bo, MNT_WAIT, td);
            if (error != 0) {
                return error;
            }
            mtx_lock(bo->bo_mtx);
            if (bo->bo_numoutput > 0 || bo->bo_dirty.bv_cnt > 0) {
                panic("vinvalbuf: dirty bufs");
            }
        }
    }
    int error;
    do {
        error = flushbuflist(&bo->bo_clean, flags, bo, slpflag, slptimeo);
        if (error == 0) {
            error = flushbuflist(&bo->bo_dirty, flags, bo, slpflag, slptimeo);
        }
        if (error != 0 && error != EAGAIN) {
            mtx_unlock(bo->bo_mtx);
            return error;
        }
    } while (error != 0);

    // Wait for the writes this started, and for paging on the VM object to end.
    do {
        bufobj_wwait(bo, 0, 0);
        vm_object *object = bo->bo_object;
        if (object != nullptr) {
            mtx_unlock(bo->bo_mtx);
            VM_OBJECT_LOCK(object);
            vm_object_pip_wait(object, "bovlbx");
            VM_OBJECT_UNLOCK(object);
            mtx_lock(bo->bo_mtx);
        }
    } while (bo->bo_numoutput > 0);
    mtx_unlock(bo->bo_mtx);

    vm_object *object = bo->bo_object;
    if (object != nullptr) {
        VM_OBJECT_LOCK(object);
        vm_object_page_remove(object, 0, 0, (flags & V_SAVE) != 0);
        VM_OBJECT_UNLOCK(object);
    }
    return 0;
}

int vinvalbuf(vnode *vp, int flags, thread *td, int slpflag, int slptimeo)
{
    return bufobj_invalbuf(&vp->v_bufobj, flags, td, slpflag, slptimeo);
}

int vtruncbuf(vnode *vp, ucred *cred, thread *td, int64_t length, int blksize)
{
    (void)cred;
    (void)td;
    bufobj *bo = &vp->v_bufobj;
    int64_t trunclbn = (length + blksize - 1) / blksize;
    VI_LOCK(vp);
restart:
    for (;;) {
        bool anyfreed = false;
        for (bufv *bv : {&bo->bo_clean, &bo->bo_dirty}) {
            buf *nbp = nullptr;
            for (buf *bp = bv->bv_first; bp != nullptr; bp = nbp) {
                nbp = bp->b_bobufs.tqe_next;
                if (bp->b_lblkno < trunclbn) {
                    continue;
                }
                if (BUF_LOCK(bp, LK_EXCLUSIVE | LK_SLEEPFAIL | LK_INTERLOCK, VI_MTX(vp)) ==
                    ENOLCK) {
                    VI_LOCK(vp);
                    goto restart;
                }
                bremfree(bp);
                bp->b_flags |= (B_INVAL | B_RELBUF);
                bp->b_flags &= ~B_ASYNC;
                brelse(bp);
                anyfreed = true;
                VI_LOCK(vp);
                uint8_t list = bv == &bo->bo_dirty ? BX_VNDIRTY : BX_VNCLEAN;
                if (nbp != nullptr &&
                    ((nbp->b_xflags & list) == 0 || nbp->b_vp != vp ||
                     ((nbp->b_flags & B_DELWRI) != 0) != (list == BX_VNDIRTY))) {
                    goto restart;
                }
            }
        }
        if (!anyfreed) {
            break;
        }
    }
    if (length > 0) {
    restartsync:
        for (buf *bp = bo->bo_dirty.bv_first; bp != nullptr; bp = bp->b_bobufs.tqe_next) {
            if (bp->b_lblkno > 0) {
                continue;
            }
            if (BUF_LOCK(bp, LK_EXCLUSIVE | LK_SLEEPFAIL | LK_INTERLOCK, VI_MTX(vp)) == ENOLCK) {
                VI_LOCK(vp);
                goto restart;
            }
            if ((bp->b_flags & B_DELWRI) == 0) {
                BUF_UNLOCK(bp);
                VI_LOCK(vp);
                goto restartsync;
            }
            bremfree(bp);
            bawrite(bp);
            VI_LOCK(vp);
            goto restartsync;
        }
    }
    bufobj_wwait(bo, 0, 0);
    VI_UNLOCK(vp);
    vnode_pager_setsize(vp, length);
    return 0;
}

} // namespace torva
