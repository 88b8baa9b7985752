// The syncer: the kernel process "syncer" that writes dirty data back lazily. Buffer objects with
// delayed writes wait on a circular worklist of one-second slots; every second the syncer takes
// the next slot and fsyncs each vnode in it. Every writable mount has a syncer vnode of its own
// on the worklist, whose fsync syncs the whole file system (its dirty pages and its metadata).
// At shutdown the syncer walks the slots without waiting, prints its progress once a second,
// and parks once only syncer vnodes remain.
//
// Lock order: vnode interlock (the buffer object's lock) -> "Syncer mtx". The syncer itself only
// tries interlocks and never sleeps for a vnode lock: a busy vnode waits for the next slot.
#include "sys/sys/vnode.h"

#include "sys/kern/subr_param.h"
#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/sys/module.h"
#include "sys/sys/mount.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sleepqueue.h"
#include "sys/sys/synch.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "sys/sys/uio.h"
#include "sys/vm/vm_object.h"

namespace torva {

constinit syncer_slot *syncer_workitem_pending = nullptr;
constinit int syncer_delayno = 0;
constinit unsigned long syncer_mask = 0;
constinit int syncer_maxdelay = SYNCER_MAXDELAY;
constinit int syncer_worklist_len = 0;
constinit int sync_vnode_count = 0;
constinit int syncdelay = 30;
constinit int rushjob = 0;
constinit int stat_rush_requests = 0;
constinit int syncer_state = SYNCER_RUNNING;
constinit int syncer_final_iter = 0;
constinit mtx sync_mtx{};
constinit proc *updateproc = nullptr;
constinit int syncvnode_alloc_error = 0;

namespace {

constexpr int PPAUSE = 104;
// Final passes once only syncer vnodes remain, a quarter second apart.
constexpr int SYNCER_SHUTDOWN_SPEEDUP = 4;
// Order of the syncer's "shutdown_pre_sync" handler: after the other daemons'.
constexpr int SHUTDOWN_PRI_LAST = 20000;
// vm_object_page_clean: wait for the writes; start them without waiting.
constexpr int OBJPC_SYNC = 0x1;
constexpr int OBJPC_NOSYNC = 0x4;

int sysctl_vfs_worklist_len(sysctl_oid *oidp, void *arg1, int32_t arg2, sysctl_req *req);

// ---- The slot lists (under sync_mtx) ----

void slot_insert_head(int slot, bufobj *bo)
{
    syncer_slot &head = syncer_workitem_pending[slot];
    bo->bo_synclist.le_next = head.lh_first;
    if (head.lh_first != nullptr) {
        head.lh_first->bo_synclist.le_prev = &bo->bo_synclist.le_next;
    }
    head.lh_first = bo;
    bo->bo_synclist.le_prev = &head.lh_first;
}

void slot_remove(bufobj *bo)
{
    if (bo->bo_synclist.le_next != nullptr) {
        bo->bo_synclist.le_next->bo_synclist.le_prev = bo->bo_synclist.le_prev;
    }
    *bo->bo_synclist.le_prev = bo->bo_synclist.le_next;
    bo->bo_synclist.le_next = nullptr;
    bo->bo_synclist.le_prev = nullptr;
}

} // namespace

SYSCTL_INT(_debug, OID_AUTO, rush_requests, CTLFLAG_RW, &stat_rush_requests, 0,
           "Number of times I/O speeded up (rush requests)");
SYSCTL_PROC(_vfs, OID_AUTO, worklist_len, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
            sysctl_vfs_worklist_len, "I", "Syncer thread worklist length");

namespace {

// Buffer objects on the worklist, less the syncer vnodes: what is left to write back.
int sysctl_vfs_worklist_len(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    mtx_lock(&sync_mtx);
    int32_t len = syncer_worklist_len - sync_vnode_count;
    mtx_unlock(&sync_mtx);
    return sysctl_handle_int(oidp, &len, 0, req);
}

} // namespace

void syncer_init()
{
    unsigned long mask = 0;
    auto *table = hashinit(syncer_maxdelay, M_VNODE, &mask);
    static_assert(sizeof(syncer_slot) == sizeof(hash_bucket));
    syncer_workitem_pending = reinterpret_cast<syncer_slot *>(table);
    syncer_mask = mask;
    syncer_maxdelay = static_cast<int>(mask) + 1;
    syncer_delayno = 0;
    syncer_worklist_len = 0;
    sync_vnode_count = 0;
    rushjob = 0;
    syncer_state = SYNCER_RUNNING;
    syncer_final_iter = 0;
    mtx_init(&sync_mtx, "Syncer mtx", nullptr, MTX_DEF);
}

void vn_syncer_add_to_worklist(bufobj *bo, int delay)
{
    mtx_assert(bo->bo_mtx, MA_OWNED);
    mtx_lock(&sync_mtx);
    if ((bo->bo_flag & BO_ONWORKLST) != 0) {
        slot_remove(bo);
    } else {
        bo->bo_flag |= BO_ONWORKLST;
        syncer_worklist_len++;
    }
    if (delay > syncer_maxdelay - 2) {
        delay = syncer_maxdelay - 2;
    }
    // A negative delay (a delay sysctl set below 0) means "at the next pass", not a slot behind
    // the current one that would wait a whole turn.
    if (delay < 0) {
        delay = 0;
    }
    int slot = static_cast<int>(static_cast<unsigned long>(syncer_delayno + delay) & syncer_mask);
    slot_insert_head(slot, bo);
    mtx_unlock(&sync_mtx);
}

void vn_syncer_remove_from_worklist(bufobj *bo)
{
    mtx_assert(bo->bo_mtx, MA_OWNED);
    if ((bo->bo_flag & BO_ONWORKLST) == 0) {
        return;
    }
    mtx_lock(&sync_mtx);
    slot_remove(bo);
    syncer_worklist_len--;
    mtx_unlock(&sync_mtx);
    bo->bo_flag &= ~BO_ONWORKLST;
}

// ---- The syncer process ----

void syncer_shutdown(void *arg, int howto)
{
    if ((howto & RB_NOSYNC) != 0) {
        return;
    }
    mtx_lock(&sync_mtx);
    syncer_state = SYNCER_SHUTTING_DOWN;
    rushjob = 0;
    mtx_unlock(&sync_mtx);
    // Out of its one-second sleep, so that it sees the new state at once.
    auto *p = static_cast<proc *>(arg);
    sleepq_remove(p->p_threads, &lbolt);
    kproc_shutdown(arg, howto);
}

void sched_sync()
{
    thread *td = curthread;
    proc *p = td->td_proc;
    mtx_lock(&Giant);
    int last_work_seen = 0;
    bool first_printf = true;
    mtx_lock(&sync_mtx);
    syncer_state = SYNCER_RUNNING;
    mtx_unlock(&sync_mtx);
    int32_t starttime = time_uptime;
    td->td_pflags |= TDP_NORUNNINGBUF;
    eventhandler_register(nullptr, "shutdown_pre_sync", syncer_shutdown, p, SHUTDOWN_PRI_LAST);

    for (;;) {
        mtx_lock(&sync_mtx);
        if (syncer_state == SYNCER_FINAL_DELAY && syncer_final_iter == 0) {
            mtx_unlock(&sync_mtx);
            kthread_suspend_check(p);
            mtx_lock(&sync_mtx);
        }
        int net_worklist_len = syncer_worklist_len - sync_vnode_count;
        if (syncer_state != SYNCER_RUNNING && starttime != time_uptime) {
            if (first_printf) {
                printf("\nSyncing disks, vnodes remaining...");
                first_printf = false;
            }
            printf("%d ", net_worklist_len);
        }
        starttime = time_uptime;

        // The slot to work on. At shutdown empty slots are passed over, and once only syncer
        // vnodes remain and the slots have come round to the last one that had work, the final
        // passes begin.
        int slot;
        do {
            slot = syncer_delayno;
            syncer_delayno++;
            if (syncer_delayno == syncer_maxdelay) {
                syncer_delayno = 0;
            }
            if (syncer_state == SYNCER_SHUTTING_DOWN && net_worklist_len == 0 &&
                slot == last_work_seen) {
                syncer_state = SYNCER_FINAL_DELAY;
                syncer_final_iter = SYNCER_SHUTDOWN_SPEEDUP;
            }
        } while (syncer_state != SYNCER_RUNNING &&
                 syncer_workitem_pending[slot].lh_first == nullptr && syncer_worklist_len > 0);
        if (syncer_state == SYNCER_RUNNING || net_worklist_len > 0) {
            last_work_seen = slot;
        }
        if (net_worklist_len > 0 && syncer_state == SYNCER_FINAL_DELAY) {
            syncer_state = SYNCER_SHUTTING_DOWN;
        }

        syncer_slot *slp = &syncer_workitem_pending[slot];
        bufobj *bo;
        while ((bo = slp->lh_first) != nullptr) {
            vnode *vp = bo->bo_vnode;
            if (VOP_ISLOCKED(vp, nullptr) != 0 || !VI_TRYLOCK(vp)) {
                // Busy: it waits for the next slot.
                slot_remove(bo);
                slot_insert_head(syncer_delayno, bo);
                continue;
            }
            vholdl(vp);
            mtx_unlock(&sync_mtx);
            VI_UNLOCK(vp);
            mount *mp = nullptr;
            if (vn_start_write(vp, &mp, V_NOWAIT) != 0) {
                // Its file system is suspended: the next slot.
                vdrop(vp);
                mtx_lock(&sync_mtx);
                if ((bo->bo_flag & BO_ONWORKLST) != 0 && slp->lh_first == bo) {
                    slot_remove(bo);
                    slot_insert_head(syncer_delayno, bo);
                }
                continue;
            }
            vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
            (void)VOP_FSYNC(vp, MNT_LAZY, td);
            VOP_UNLOCK(vp, 0, td);
            vn_finished_write(mp);
            VI_LOCK(vp);
            if ((bo->bo_flag & BO_ONWORKLST) != 0) {
                // Still dirty: back on the worklist, a full delay ahead.
                vn_syncer_add_to_worklist(bo, syncdelay);
            }
            vdropl(vp);
            mtx_lock(&sync_mtx);
        }

        if (syncer_state == SYNCER_FINAL_DELAY && syncer_final_iter > 0) {
            syncer_final_iter--;
        }
        // Asked to hurry: the next slot at once.
        if (rushjob > 0) {
            rushjob--;
            mtx_unlock(&sync_mtx);
            continue;
        }
        if (syncer_state != SYNCER_RUNNING) {
            msleep(&syncer_final_iter, &sync_mtx, PPAUSE | PDROP, "syncfnl",
                   hz / SYNCER_SHUTDOWN_SPEEDUP);
        } else if (time_uptime == starttime) {
            // The pass took less than a second: wait for the next one.
            msleep(&lbolt, &sync_mtx, PPAUSE | PDROP, "syncer", 0);
        } else {
            mtx_unlock(&sync_mtx);
        }
    }
}

const kproc_desc up_kp = {"syncer", sched_sync, &updateproc};
KPROC_START(syncer, SI_SUB_KTHREAD_UPDATE, SI_ORDER_FIRST, up_kp);

int speedup_syncer()
{
    proc *p = updateproc;
    if (p != nullptr && p->p_threads != nullptr) {
        sleepq_remove(p->p_threads, &lbolt);
    }
    int ret = 0;
    mtx_lock(&sync_mtx);
    if (rushjob < syncdelay / 2) {
        rushjob++;
        stat_rush_requests++;
        ret = 1;
    }
    mtx_unlock(&sync_mtx);
    return ret;
}

// ---- Syncer vnodes ----

// Syncs the file system of a syncer vnode: its mapped pages and then the file system's own sync,
// lazily and without waiting for anything.
int sync_fsync(vop_fsync_args *ap)
{
    vnode *syncvp = ap->a_vp;
    mount *mp = syncvp->v_mount;
    thread *td = ap->a_td;
    if (ap->a_waitfor != MNT_LAZY) {
        return 0;
    }
    VI_LOCK(syncvp);
    vn_syncer_add_to_worklist(&syncvp->v_bufobj, syncdelay);
    VI_UNLOCK(syncvp);

    mtx_lock(&mountlist_mtx);
    if (vfs_busy(mp, LK_NOWAIT, &mountlist_mtx, td) != 0) {
        mtx_unlock(&mountlist_mtx);
        return 0;
    }
    if (vn_start_write(nullptr, &mp, V_NOWAIT) != 0) {
        vfs_unbusy(mp, td);
        return 0;
    }
    MNT_ILOCK(mp);
    uint32_t asyncflag = mp->flag & MNTF_ASYNC;
    mp->flag &= ~MNTF_ASYNC;
    MNT_IUNLOCK(mp);
    vfs_msync(mp, MNT_NOWAIT);
    int error = VFS_SYNC(mp, MNT_LAZY, td);
    if (asyncflag != 0) {
        MNT_ILOCK(mp);
        mp->flag |= asyncflag;
        MNT_IUNLOCK(mp);
    }
    vn_finished_write(mp);
    vfs_unbusy(mp, td);
    return error;
}

// The last reference to a syncer vnode goes with its mount's writability: it is done with.
int sync_inactive(vop_inactive_args *ap)
{
    vgone(ap->a_vp);
    return 0;
}

// The mount forgets its syncer vnode, and the worklist lets go of it.
int sync_reclaim(vop_reclaim_args *ap)
{
    vnode *vp = ap->a_vp;
    bufobj *bo = &vp->v_bufobj;
    VI_LOCK(vp);
    if (vp->v_mount != nullptr && vp->v_mount->syncer == vp) {
        vp->v_mount->syncer = nullptr;
    }
    if ((bo->bo_flag & BO_ONWORKLST) != 0) {
        mtx_lock(&sync_mtx);
        slot_remove(bo);
        syncer_worklist_len--;
        sync_vnode_count--;
        mtx_unlock(&sync_mtx);
        bo->bo_flag &= ~BO_ONWORKLST;
    }
    VI_UNLOCK(vp);
    return 0;
}

const vnodeops sync_vnodeops = [] {
    vnodeops v{};
    v.vop_default = nullptr;
    v.vop_bypass = vop_eopnotsupp;
    v.vop_islocked = vop_stdislocked;
    v.vop_lock = vop_stdlock;
    v.vop_unlock = vop_stdunlock;
    v.vop_close = vop_null_t<vop_close_args>;
    v.vop_fsync = sync_fsync;
    v.vop_inactive = sync_inactive;
    v.vop_reclaim = sync_reclaim;
    return v;
}();

int vfs_allocate_syncvnode(mount *mp)
{
    // Where the mounts' syncer vnodes go on the worklist: spread out, halving the gaps as
    // mounts come (16, 8, 24, 4, 12, 20, 28, ...).
    static constinit int start = 0;
    static constinit int incr = 0;
    static constinit int next = 0;

    vnode *vp = nullptr;
    // (Allocation never fails but when a test asks it to.)
    int error = syncvnode_alloc_error != 0 ? syncvnode_alloc_error
                                           : getnewvnode("syncer", mp, &sync_vnodeops, &vp);
    if (error != 0) {
        mp->syncer = nullptr;
        return error;
    }
    vp->v_type = VNON;

    mtx_lock(&sync_mtx);
    next += incr;
    if (next == 0 || next > syncer_maxdelay) {
        start /= 2;
        incr /= 2;
        if (start == 0) {
            start = syncer_maxdelay / 2;
            incr = syncer_maxdelay;
        }
        next = start;
    }
    int delay = syncdelay > 0 ? next % syncdelay : 0;
    mtx_unlock(&sync_mtx);

    VI_LOCK(vp);
    vn_syncer_add_to_worklist(&vp->v_bufobj, delay);
    mtx_lock(&sync_mtx);
    sync_vnode_count++;
    mtx_unlock(&sync_mtx);
    VI_UNLOCK(vp);
    mp->syncer = vp;
    return 0;
}

void vfs_deallocate_syncvnode(mount *mp)
{
    vnode *vp = mp->syncer;
    if (vp != nullptr) {
        // The mount's reference: its inactivation reclaims it, which clears mp->syncer.
        vrele(vp);
    }
}

// ---- Cleaning a mount's pages ----

void vfs_msync(mount *mp, int flags)
{
    thread *td = curthread;
    (void)vn_start_write(nullptr, &mp, V_WAIT);
    vnode *mvp = nullptr;
    MNT_ILOCK(mp);
    for (vnode *vp = __mnt_vnode_first(&mvp, mp); vp != nullptr; vp = __mnt_vnode_next(&mvp, mp)) {
        VI_LOCK(vp);
        if ((vp->v_iflag & VI_OBJDIRTY) == 0 ||
            (flags != MNT_WAIT && VOP_ISLOCKED(vp, nullptr) != 0)) {
            VI_UNLOCK(vp);
            continue;
        }
        MNT_IUNLOCK(mp);
        if (vget(vp, LK_EXCLUSIVE | LK_RETRY | LK_INTERLOCK, td) == 0) {
            if ((vp->v_vflag & VV_NOSYNC) == 0) {
                vm_object *obj = v_object(vp);
                if (obj != nullptr) {
                    VM_OBJECT_LOCK(obj);
                    vm_object_page_clean(obj, 0, 0, flags == MNT_WAIT ? OBJPC_SYNC : OBJPC_NOSYNC);
                    VM_OBJECT_UNLOCK(obj);
                }
            }
            vput(vp);
        }
        MNT_ILOCK(mp);
    }
    MNT_IUNLOCK(mp);
    vn_finished_write(mp);
}

} // namespace torva
