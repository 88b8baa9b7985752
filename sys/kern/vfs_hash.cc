// The vnode hash: file systems find the vnode of an on-disk object (mount, key) here, so that
// every object has at most one vnode. A lookup that misses lets the file system make a vnode and
// offer it; when another thread won the race meanwhile, the offer is dropped and the winner
// returned.
//
// The hash mutex is never held across vget: the vnode's interlock is taken first, the mutex
// released, and vget consumes the interlock; a vnode reclaimed in between makes vget fail with
// ENOENT, and the search starts again unless the caller may not wait.
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mount.h"
#include "sys/sys/mutex.h"
#include "sys/sys/vnode.h"

namespace torva {

MALLOC_DEFINE(M_VFS_HASH, "vfs_hash", "VFS hash table");

namespace {

constinit hash_bucket *vfs_hash_tbl = nullptr;
constinit unsigned long vfs_hash_mask = 0;
constinit hash_bucket vfs_hash_side = {nullptr};
constinit mtx vfs_hash_mtx{};

vnode *&first_of(hash_bucket *b)
{
    return *reinterpret_cast<vnode **>(&b->lh_first);
}

void hash_insert(hash_bucket *b, vnode *vp)
{
    vnode *&first = first_of(b);
    vp->v_hashlink.le_next = first;
    if (first != nullptr) {
        first->v_hashlink.le_prev = &vp->v_hashlink.le_next;
    }
    first = vp;
    vp->v_hashlink.le_prev = &first;
}

void hash_unlink(vnode *vp)
{
    if (vp->v_hashlink.le_prev == nullptr) {
        return;
    }
    if (vp->v_hashlink.le_next != nullptr) {
        vp->v_hashlink.le_next->v_hashlink.le_prev = vp->v_hashlink.le_prev;
    }
    *vp->v_hashlink.le_prev = vp->v_hashlink.le_next;
    vp->v_hashlink.le_next = nullptr;
    vp->v_hashlink.le_prev = nullptr;
}

// The first vnode of the bucket for (mp, hash) that the compare routine accepts (hash mutex
// held).
vnode *hash_find(mount *mp, uint32_t hash, vfs_hash_cmp_t fn, void *arg)
{
    for (vnode *vp = first_of(vfs_hash_index(mp, hash)); vp != nullptr;
         vp = vp->v_hashlink.le_next) {
        if (vp->v_hash != hash || vp->v_mount != mp) {
            continue;
        }
        if (fn != nullptr && fn(vp, arg) != 0) {
            continue;
        }
        return vp;
    }
    return nullptr;
}

} // namespace

void vfs_hashinit(void *)
{
    vfs_hash_tbl = hashinit(desiredvnodes, M_VFS_HASH, &vfs_hash_mask);
    mtx_init(&vfs_hash_mtx, "vfs hash", nullptr, MTX_DEF);
    vfs_hash_side.lh_first = nullptr;
}
SYSINIT(vfs_hash, SI_SUB_VFS, SI_ORDER_SECOND, vfs_hashinit, nullptr);

hash_bucket *vfs_hash_index(mount *mp, uint32_t hash)
{
    return &vfs_hash_tbl[(hash + mp->hashseed) & vfs_hash_mask];
}

int vfs_hash_get(mount *mp, uint32_t hash, int flags, thread *td, vnode **vpp, vfs_hash_cmp_t fn,
                 void *arg)
{
    for (;;) {
        mtx_lock(&vfs_hash_mtx);
        vnode *vp = hash_find(mp, hash, fn, arg);
        if (vp == nullptr) {
            mtx_unlock(&vfs_hash_mtx);
            *vpp = nullptr;
            return 0;
        }
        VI_LOCK(vp);
        mtx_unlock(&vfs_hash_mtx);
        int error = vget(vp, flags | LK_INTERLOCK, td);
        if (error == ENOENT && (flags & LK_NOWAIT) == 0) {
            continue; // reclaimed meanwhile
        }
        if (error != 0) {
            return error;
        }
        *vpp = vp;
        return 0;
    }
}

int vfs_hash_insert(vnode *vp, uint32_t hash, int flags, thread *td, vnode **vpp, vfs_hash_cmp_t fn,
                    void *arg)
{
    *vpp = nullptr;
    uint32_t type = static_cast<uint32_t>(flags) & LK_TYPE_MASK;
    if (type != 0) {
        lockmgr(vp->v_vnlock, type, nullptr, td);
    }
    for (;;) {
        mtx_lock(&vfs_hash_mtx);
        vnode *vp2 = hash_find(vp->v_mount, hash, fn, arg);
        if (vp2 == nullptr) {
            vp->v_hash = hash;
            hash_insert(vfs_hash_index(vp->v_mount, hash), vp);
            mtx_unlock(&vfs_hash_mtx);
            return 0;
        }
        VI_LOCK(vp2);
        mtx_unlock(&vfs_hash_mtx);
        int error = vget(vp2, flags | LK_INTERLOCK, td);
        if (error == ENOENT && (flags & LK_NOWAIT) == 0) {
            continue;
        }
        // Another thread won the race: our vnode goes the usual way, onto the side list first
        // so that its removal finds it on a list.
        mtx_lock(&vfs_hash_mtx);
        hash_insert(&vfs_hash_side, vp);
        mtx_unlock(&vfs_hash_mtx);
        vput(vp);
        if (error == 0) {
            *vpp = vp2;
        }
        return error;
    }
}

void vfs_hash_remove(vnode *vp)
{
    mtx_lock(&vfs_hash_mtx);
    hash_unlink(vp);
    mtx_unlock(&vfs_hash_mtx);
}

void vfs_hash_rehash(vnode *vp, uint32_t hash)
{
    mtx_lock(&vfs_hash_mtx);
    hash_unlink(vp);
    hash_insert(vfs_hash_index(vp->v_mount, hash), vp);
    vp->v_hash = hash;
    mtx_unlock(&vfs_hash_mtx);
}

} // namespace torva
