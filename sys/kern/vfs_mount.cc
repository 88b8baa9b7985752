// Mounting and unmounting: the mount record, the global mount list, the nmount, mount and unmount
// system calls, the kernel mount interface with its argument lists, and the routines around the
// record (allocation, destruction, references, busy marks, iteration over a mount's vnodes).
//
// Every mount gets the no-access-time flag, and a file system that refuses a writable mount with
// EROFS is mounted read-only instead.
#include <cstdarg>

#include "sys/kern/kern_mib.h"
#include "sys/kern/subr_param.h"
#include "sys/libkern/arc4random.h"
#include "sys/libkern/scanf.h"
#include "sys/security/mac/mac_framework.h"
#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/kernel.h"
#include "sys/sys/lockmgr.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mount.h"
#include "sys/sys/mutex.h"
#include "sys/sys/namei.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/priv.h"
#include "sys/sys/proc.h"
#include "sys/sys/synch.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"
#include "sys/sys/uio.h"
#include "sys/sys/vnode.h"

namespace torva {

MALLOC_DEFINE(M_VNODE_MARKER, "vnodemarker", "vnode marker");

constinit mountlist_head mountlist{};
constinit struct mtx mountlist_mtx{};
constinit int usermount = 0;

SYSCTL_INT(_vfs, OID_AUTO, usermount, CTLFLAG_RW, &usermount, 0,
           "Unprivileged users may mount and unmount file systems");

void mountlist_init(void *)
{
    mtx_init(&mountlist_mtx, "mountlist", nullptr, MTX_DEF);
    mountlist.first = mountlist.last = nullptr;
}
SYSINIT(vfs_mountlist, SI_SUB_LOCK, SI_ORDER_ANY, mountlist_init, nullptr);

// ---- the mount list's links (under mountlist_mtx) ----

void mountlist_insert_head(mount *mp)
{
    mp->list.prev = nullptr;
    mp->list.next = mountlist.first;
    if (mountlist.first != nullptr) {
        mountlist.first->list.prev = mp;
    } else {
        mountlist.last = mp;
    }
    mountlist.first = mp;
}

void mountlist_append(mount *mp)
{
    mp->list.next = nullptr;
    mp->list.prev = mountlist.last;
    if (mountlist.last != nullptr) {
        mountlist.last->list.next = mp;
    } else {
        mountlist.first = mp;
    }
    mountlist.last = mp;
}

void mountlist_remove(mount *mp)
{
    if (mp->list.prev != nullptr) {
        mp->list.prev->list.next = mp->list.next;
    } else {
        mountlist.first = mp->list.next;
    }
    if (mp->list.next != nullptr) {
        mp->list.next->list.prev = mp->list.prev;
    } else {
        mountlist.last = mp->list.prev;
    }
    mp->list.next = mp->list.prev = nullptr;
}

namespace {

void mountlist_uninit(void *)
{
    mtx_destroy(&mountlist_mtx);
}
SYSUNINIT(vfs_mountlist, SI_SUB_LOCK, SI_ORDER_ANY, mountlist_uninit, nullptr);

} // namespace

// A kernel mount-argument list: name and value descriptors alternating, the first error met while
// building it, and the buffers it owns.
struct mntaarg {
    mntaarg *next;
    // the data follows
};
struct mntarg {
    iovec *v;
    int len;
    int error;
    mntaarg *list;
};

namespace {

constexpr int PVFS = 80;
constexpr int PZERO = 84;
// The largest option, and the most bytes of options in one request.
constexpr int MAX_OPTION = 65536;
// What every option adds to the running total besides its name and value.
constexpr int OPTION_OVERHEAD = 20;
// The longest "fstype" and "fspath" values, their NUL counted.
constexpr int FSTYPE_MAX = MFSNAMELEN - 2;
constexpr int FSPATH_MAX = MNAMELEN - 2;

size_t kstrlen(const char *s)
{
    size_t n = 0;
    while (s[n] != '\0') {
        n++;
    }
    return n;
}

bool streq(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

void kstrlcpy(char *dst, const char *src, size_t size)
{
    size_t i = 0;
    for (; i + 1 < size && src[i] != '\0'; i++) {
        dst[i] = src[i];
    }
    if (size > 0) {
        dst[i] = '\0';
    }
}

void kbcopy(const void *src, void *dst, size_t len)
{
    const auto *s = static_cast<const uint8_t *>(src);
    auto *d = static_cast<uint8_t *>(dst);
    for (size_t i = 0; i < len; i++) {
        d[i] = s[i];
    }
}


// ---- option lists ----

vfsoptlist *optlist_new()
{
    return static_cast<vfsoptlist *>(malloc(sizeof(vfsoptlist), M_MOUNT, M_WAITOK | M_ZERO));
}

void optlist_append(vfsoptlist *opts, vfsopt *opt)
{
    opt->link.next = nullptr;
    opt->link.prev = opts->last;
    if (opts->last != nullptr) {
        opts->last->link.next = opt;
    } else {
        opts->first = opt;
    }
    opts->last = opt;
}

// Does `later` cancel `earlier`: the same name, or one is the other with "no" in front?
bool opt_cancels(const char *later, const char *earlier)
{
    if (streq(later, earlier)) {
        return true;
    }
    if (later[0] == 'n' && later[1] == 'o' && streq(later + 2, earlier)) {
        return true;
    }
    return earlier[0] == 'n' && earlier[1] == 'o' && streq(earlier + 2, later);
}

// Keeps only the last word on every name: walking from the last option backwards, every earlier
// option it cancels goes.
void vfs_sanitizeopts(vfsoptlist *opts)
{
    for (vfsopt *opt = opts->last; opt != nullptr; opt = opt->link.prev) {
        vfsopt *earlier = opt->link.prev;
        while (earlier != nullptr) {
            vfsopt *prev = earlier->link.prev;
            if (opt_cancels(opt->name, earlier->name)) {
                vfs_freeopt(opts, earlier);
            }
            earlier = prev;
        }
    }
}

// Builds an option list from the name and value descriptors of auio.
int vfs_buildopts(uio *auio, vfsoptlist **options)
{
    vfsoptlist *opts = optlist_new();
    int64_t totalsize = 0;
    int error = 0;
    int iovcnt = auio->uio_nsegs;
    for (int i = 0; i + 1 < iovcnt; i += 2) {
        iovec *name = &auio->uio_segs[i];
        iovec *value = &auio->uio_segs[i + 1];
        size_t namelen = name->iov_len;
        size_t optlen = value->iov_len;
        // Lengths first: nothing is allocated for a descriptor that is too long.
        if (namelen > MAX_OPTION || optlen > MAX_OPTION) {
            error = EINVAL;
            break;
        }
        totalsize += static_cast<int64_t>(namelen + optlen) + OPTION_OVERHEAD;
        if (totalsize > MAX_OPTION || namelen == 0) {
            error = EINVAL;
            break;
        }
        auto *opt = static_cast<vfsopt *>(malloc(sizeof(vfsopt), M_MOUNT, M_WAITOK | M_ZERO));
        opt->name = static_cast<char *>(malloc(namelen, M_MOUNT, M_WAITOK));
        opt->len = static_cast<int32_t>(optlen);
        optlist_append(opts, opt);
        if (auio->uio_space == UIO_SYSSPACE) {
            kbcopy(name->iov_base, opt->name, namelen);
        } else {
            error = copyin(name->iov_base, opt->name, namelen);
            if (error != 0) {
                break;
            }
        }
        if (opt->name[namelen - 1] != '\0') {
            error = EINVAL;
            break;
        }
        if (optlen != 0) {
            opt->value = malloc(optlen, M_MOUNT, M_WAITOK);
            if (auio->uio_space == UIO_SYSSPACE) {
                kbcopy(value->iov_base, opt->value, optlen);
            } else {
                error = copyin(value->iov_base, opt->value, optlen);
                if (error != 0) {
                    break;
                }
            }
        }
    }
    if (error != 0) {
        vfs_freeopts(opts);
        return error;
    }
    vfs_sanitizeopts(opts);
    *options = opts;
    return 0;
}

// Copies every option of `old` that `toupdate` neither names nor cancels to the end of
// `toupdate`; a "no" option of the new list that cancels an old one goes with it.
void vfs_mergeopts(vfsoptlist *toupdate, vfsoptlist *old)
{
    // A mount made without options (the root's provisional mounts) has no list to merge.
    if (old == nullptr) {
        return;
    }
    for (vfsopt *opt = old->first; opt != nullptr; opt = opt->link.next) {
        bool keep = true;
        vfsopt *n = toupdate->first;
        while (n != nullptr) {
            vfsopt *next = n->link.next;
            if (streq(n->name, opt->name)) {
                keep = false;
                break;
            }
            if (opt_cancels(n->name, opt->name)) {
                // The new "no" form (or the plain form against an old "no") cancels it.
                vfs_freeopt(toupdate, n);
                keep = false;
                break;
            }
            n = next;
        }
        if (!keep) {
            continue;
        }
        auto *copy = static_cast<vfsopt *>(malloc(sizeof(vfsopt), M_MOUNT, M_WAITOK | M_ZERO));
        size_t namelen = kstrlen(opt->name) + 1;
        copy->name = static_cast<char *>(malloc(namelen, M_MOUNT, M_WAITOK));
        kbcopy(opt->name, copy->name, namelen);
        copy->len = opt->len;
        if (opt->value != nullptr && opt->len > 0) {
            copy->value = malloc(static_cast<size_t>(opt->len), M_MOUNT, M_WAITOK);
            kbcopy(opt->value, copy->value, static_cast<size_t>(opt->len));
        }
        optlist_append(toupdate, copy);
    }
}

// ---- the mount record ----

int vfs_domount(thread *td, const char *fstype, const char *fspath, uint32_t fsflags,
                vfsoptlist **optlist);

} // namespace

// ---- references and busy marks ----

void vfs_ref(mount *mp)
{
    MNT_ILOCK(mp);
    mp->ref++;
    MNT_IUNLOCK(mp);
}

void vfs_rel(mount *mp)
{
    MNT_ILOCK(mp);
    mp->ref--;
    if (mp->ref == 0) {
        wakeup(mp);
    }
    MNT_IUNLOCK(mp);
}

int vfs_busy(mount *mp, int flags, struct mtx *interlkp, thread *td)
{
    MNT_ILOCK(mp);
    mp->ref++;
    if ((mp->kern_flag & MNTKF_UNMOUNT) != 0) {
        if ((static_cast<uint32_t>(flags) & LK_NOWAIT) != 0) {
            if (--mp->ref == 0) {
                wakeup(mp);
            }
            MNT_IUNLOCK(mp);
            return ENOENT;
        }
        if (interlkp != nullptr) {
            mtx_unlock(interlkp);
        }
        // The unmount either ends the mount or fails; either way the caller looks again.
        mp->kern_flag |= MNTKF_MWAIT;
        msleep(mp, &mp->mtx, PVFS | PDROP, "vfs_busy", 0);
        MNT_ILOCK(mp);
        if (--mp->ref == 0) {
            wakeup(mp);
        }
        MNT_IUNLOCK(mp);
        if (interlkp != nullptr) {
            mtx_lock(interlkp);
        }
        return ENOENT;
    }
    if (interlkp != nullptr) {
        mtx_unlock(interlkp);
    }
    if (lockmgr(&mp->busy_lock, LK_SHARED | LK_INTERLOCK, &mp->mtx, td) != 0) {
        panic("vfs_busy: unexpected lock failure");
    }
    vfs_rel(mp);
    return 0;
}

void vfs_unbusy(mount *mp, thread *td)
{
    lockmgr(&mp->busy_lock, LK_RELEASE, nullptr, td);
}

int vfs_suser(mount *mp, thread *td)
{
    if ((mp->flag & MNTF_USER) != 0 && td->td_ucred != nullptr &&
        td->td_ucred->cr_uid == mp->cred->cr_uid) {
        return 0;
    }
    return suser(td);
}

mount *vfs_getvfs(const fsid_t *fsid)
{
    mtx_lock(&mountlist_mtx);
    for (mount *mp = mountlist.first; mp != nullptr; mp = mp->list.next) {
        if (mp->stat.f_fsid.val[0] == fsid->val[0] && mp->stat.f_fsid.val[1] == fsid->val[1]) {
            mtx_unlock(&mountlist_mtx);
            return mp;
        }
    }
    mtx_unlock(&mountlist_mtx);
    return nullptr;
}

namespace {
constinit struct mtx mntid_mtx{};
constinit bool mntid_ready = false;
constinit uint16_t mntid_base = 0;
} // namespace

void vfs_getnewfsid(mount *mp)
{
    if (!mntid_ready) {
        mtx_init(&mntid_mtx, "mntid", nullptr, MTX_DEF);
        mntid_ready = true;
    }
    mtx_lock(&mntid_mtx);
    int32_t mtype = mp->vfc->typenum;
    fsid_t tfsid;
    tfsid.val[1] = mtype;
    mtype = static_cast<int32_t>(static_cast<uint32_t>(mtype & 0xff) << 24);
    for (;;) {
        tfsid.val[0] = static_cast<int32_t>(static_cast<uint32_t>(mtype) |
                                            ((mntid_base & 0xff00u) << 8) | 0xff00u |
                                            (mntid_base & 0xffu));
        mntid_base++;
        if (vfs_getvfs(&tfsid) == nullptr) {
            break;
        }
    }
    mp->stat.f_fsid = tfsid;
    mtx_unlock(&mntid_mtx);
}

int vfs_mount_alloc(vnode *covered, vfsconf *vfc, const char *path, thread *td, mount **result)
{
    auto *mp = static_cast<mount *>(malloc(sizeof(mount), M_MOUNT, M_WAITOK | M_ZERO));
    vnode_list_init(&mp->vnodes);
    mtx_init(&mp->mtx, "struct mount mtx", nullptr, MTX_DEF);
    lockinit(&mp->busy_lock, PVFS, "vfslock", 0, 0);
    // The creator holds the mount busy until the mount completes.
    vfs_busy(mp, LK_NOWAIT, nullptr, td);
    mp->op = vfc->vfsops;
    mp->vfc = vfc;
    vfc->refcount++;
    mp->stat.f_type = static_cast<uint32_t>(vfc->typenum);
    kstrlcpy(mp->stat.f_fstypename, vfc->name, MFSNAMELEN);
    mp->flag |= vfc->flags & MNTF_VISFLAGMASK;
    mp->vnodecovered = covered;
    mp->cred = crdup(td->td_ucred);
    mp->stat.f_owner = td->td_ucred->cr_uid;
    kstrlcpy(mp->stat.f_mntonname, path, MNAMELEN);
    mp->iosize_max = 65536;
    mac_init_mount(mp);
    mac_create_mount(td->td_ucred, mp);
    arc4rand(&mp->hashseed, sizeof(mp->hashseed), 0);
    *result = mp;
    return 0;
}

void vfs_mount_destroy(mount *mp, thread *td)
{
    vfs_unbusy(mp, td);
    MNT_ILOCK(mp);
    int sleeps = 0;
    while (mp->ref != 0 && sleeps < 3) {
        msleep(mp, &mp->mtx, PVFS, "mntref", hz);
        sleeps++;
    }
    if (mp->ref != 0 && (rebooting == 0 || bootverbose != 0)) {
        printf("Mount point %s had %d dangling refs\n", mp->stat.f_mntonname, mp->ref);
    }
    if (mp->holdcnt != 0) {
        printf("Waiting for mount point to be unheld\n");
        while (mp->holdcnt != 0) {
            mp->holdcntwaiters++;
            msleep(&mp->holdcnt, &mp->mtx, PZERO, "mntdestroy", 0);
            mp->holdcntwaiters--;
        }
        printf("mount point unheld\n");
    }
    if (mp->writeopcount > 0) {
        printf("Waiting for mount point write ops\n");
        while (mp->writeopcount > 0) {
            mp->kern_flag |= MNTKF_SUSPEND;
            msleep(&mp->writeopcount, &mp->mtx, PZERO, "mntdestroy2", 0);
        }
        printf("mount point write ops completed\n");
    }
    if (mp->secondary_writes > 0) {
        printf("Waiting for mount point secondary write ops\n");
        while (mp->secondary_writes > 0) {
            mp->kern_flag |= MNTKF_SUSPEND;
            msleep(&mp->secondary_writes, &mp->mtx, PZERO, "mntdestroy3", 0);
        }
        printf("mount point secondary write ops completed\n");
    }
    MNT_IUNLOCK(mp);
    mp->vfc->refcount--;
    if (mp->vnodes.first != nullptr) {
        panic("unmount: dangling vnode");
    }
    lockdestroy(&mp->busy_lock);
    MNT_ILOCK(mp);
    if ((mp->kern_flag & MNTKF_MWAIT) != 0) {
        wakeup(mp);
    }
    if (mp->writeopcount != 0) {
        panic("vfs_mount_destroy: nonzero writeopcount");
    }
    if (mp->secondary_writes != 0) {
        panic("vfs_mount_destroy: nonzero secondary_writes");
    }
    if (mp->nvnodelistsize != 0) {
        panic("vfs_mount_destroy: nonzero nvnodelistsize");
    }
    mp->writeopcount = -1000;
    mp->nvnodelistsize = -1000;
    mp->secondary_writes = -1000;
    MNT_IUNLOCK(mp);
    mtx_destroy(&mp->mtx);
    mac_destroy_mount(mp);
    if (mp->opt != nullptr) {
        vfs_freeopts(mp->opt);
    }
    // The export record goes with the mount (nothing else frees it).
    if (mp->exportinfo != nullptr) {
        free(mp->exportinfo, M_MOUNT);
    }
    crfree(mp->cred);
    free(mp, M_MOUNT);
}

void vfs_mountedfrom(mount *mp, const char *from)
{
    for (char &c : mp->stat.f_mntfromname) {
        c = '\0';
    }
    kstrlcpy(mp->stat.f_mntfromname, from, MNAMELEN);
}

int __vfs_statfs(mount *mp, struct statfs *sbp, thread *td)
{
    int error = VFS_STATFS(mp, &mp->stat, td);
    if (sbp != &mp->stat) {
        *sbp = mp->stat;
    }
    return error;
}

// ---- iteration over a mount's vnodes ----

namespace {

vnode *next_real(vnode *vp)
{
    while (vp != nullptr && vp->v_type == VMARKER) {
        vp = vp->v_mntlink.next;
    }
    return vp;
}

void marker_free(vnode **mvp, mount *mp)
{
    vnode_list_remove(&mp->vnodes, *mvp, &vnode::v_mntlink);
    free(*mvp, M_VNODE_MARKER);
    *mvp = nullptr;
    mp->markercnt--;
    mp->holdcnt--;
    if (mp->holdcnt == 0 && mp->holdcntwaiters != 0) {
        wakeup(&mp->holdcnt);
    }
}

} // namespace

vnode *__mnt_vnode_first(vnode **mvp, mount *mp)
{
    mtx_assert(&mp->mtx, MA_OWNED);
    vnode *vp = next_real(mp->vnodes.first);
    if (vp == nullptr) {
        *mvp = nullptr;
        return nullptr;
    }
    mp->holdcnt++;
    MNT_IUNLOCK(mp);
    *mvp = static_cast<vnode *>(malloc(sizeof(vnode), M_VNODE_MARKER, M_WAITOK | M_ZERO));
    MNT_ILOCK(mp);
    (*mvp)->v_type = VMARKER;
    (*mvp)->v_mount = mp;
    vp = next_real(mp->vnodes.first);
    if (vp == nullptr) {
        free(*mvp, M_VNODE_MARKER);
        *mvp = nullptr;
        mp->holdcnt--;
        if (mp->holdcnt == 0 && mp->holdcntwaiters != 0) {
            wakeup(&mp->holdcnt);
        }
        return nullptr;
    }
    mp->markercnt++;
    vnode_list_insert_after(&mp->vnodes, vp, *mvp, &vnode::v_mntlink);
    return vp;
}

vnode *__mnt_vnode_next(vnode **mvp, mount *mp)
{
    mtx_assert(&mp->mtx, MA_OWNED);
    vnode *vp = next_real((*mvp)->v_mntlink.next);
    vnode_list_remove(&mp->vnodes, *mvp, &vnode::v_mntlink);
    if (vp == nullptr) {
        // The marker is off the list already; marker_free unlinks nothing more.
        free(*mvp, M_VNODE_MARKER);
        *mvp = nullptr;
        mp->markercnt--;
        mp->holdcnt--;
        if (mp->holdcnt == 0 && mp->holdcntwaiters != 0) {
            wakeup(&mp->holdcnt);
        }
        return nullptr;
    }
    vnode_list_insert_after(&mp->vnodes, vp, *mvp, &vnode::v_mntlink);
    return vp;
}

void __mnt_vnode_markerfree(vnode **mvp, mount *mp)
{
    if (*mvp == nullptr) {
        return;
    }
    mtx_assert(&mp->mtx, MA_OWNED);
    marker_free(mvp, mp);
}

void vfs_event_signal(const fsid_t *, uint32_t, intptr_t)
{
}

// ---- kernel argument lists ----

mntarg *mount_arg(mntarg *ma, const char *name, const void *value, int len)
{
    if (ma == nullptr) {
        ma = static_cast<mntarg *>(malloc(sizeof(mntarg), M_MOUNT, M_WAITOK | M_ZERO));
    }
    if (ma->error != 0) {
        return ma;
    }
    auto *v = static_cast<iovec *>(
        malloc(sizeof(iovec) * static_cast<size_t>(ma->len + 2), M_MOUNT, M_WAITOK));
    for (int i = 0; i < ma->len; i++) {
        v[i] = ma->v[i];
    }
    if (ma->v != nullptr) {
        free(ma->v, M_MOUNT);
    }
    ma->v = v;
    ma->v[ma->len].iov_base = const_cast<char *>(name);
    ma->v[ma->len].iov_len = kstrlen(name) + 1;
    ma->len++;
    ma->v[ma->len].iov_base = const_cast<void *>(value);
    if (len < 0) {
        ma->v[ma->len].iov_len = kstrlen(static_cast<const char *>(value)) + 1;
    } else {
        ma->v[ma->len].iov_len = static_cast<size_t>(len);
    }
    ma->len++;
    return ma;
}

namespace {

// A buffer of len bytes the list owns.
void *mntarg_buffer(mntarg *ma, size_t len)
{
    auto *buf = static_cast<mntaarg *>(
        malloc(sizeof(mntaarg) + len, M_MOUNT, M_WAITOK | M_ZERO));
    buf->next = ma->list;
    ma->list = buf;
    return buf + 1;
}

} // namespace

mntarg *mount_argb(mntarg *ma, int flag, const char *name)
{
    return mount_arg(ma, flag != 0 ? name + 2 : name, nullptr, 0);
}

mntarg *mount_argsu(mntarg *ma, const char *name, const void *uvalue, int len)
{
    if (uvalue == nullptr) {
        return ma;
    }
    if (ma == nullptr) {
        ma = static_cast<mntarg *>(malloc(sizeof(mntarg), M_MOUNT, M_WAITOK | M_ZERO));
    }
    if (ma->error != 0) {
        return ma;
    }
    auto *buf = static_cast<char *>(mntarg_buffer(ma, static_cast<size_t>(len)));
    ma->error = copyinstr(uvalue, buf, static_cast<size_t>(len), nullptr);
    return mount_arg(ma, name, buf, -1);
}

mntarg *mount_argf(mntarg *ma, const char *name, const char *format, ...)
{
    if (ma == nullptr) {
        ma = static_cast<mntarg *>(malloc(sizeof(mntarg), M_MOUNT, M_WAITOK | M_ZERO));
    }
    if (ma->error != 0) {
        return ma;
    }
    va_list ap;
    va_start(ap, format);
    char probe[1];
    va_list ap2;
    va_copy(ap2, ap);
    int len = vsnprintf(probe, sizeof(probe), format, ap2);
    va_end(ap2);
    auto *buf = static_cast<char *>(mntarg_buffer(ma, static_cast<size_t>(len) + 1));
    vsnprintf(buf, static_cast<size_t>(len) + 1, format, ap);
    va_end(ap);
    return mount_arg(ma, name, buf, -1);
}

namespace {

void mntarg_free(mntarg *ma)
{
    while (ma->list != nullptr) {
        mntaarg *next = ma->list->next;
        free(ma->list, M_MOUNT);
        ma->list = next;
    }
    if (ma->v != nullptr) {
        free(ma->v, M_MOUNT);
    }
    free(ma, M_MOUNT);
}

} // namespace

int kernel_mount(mntarg *ma, uint32_t flags)
{
    KASSERT(ma != nullptr);
    int error = ma->error;
    if (error == 0) {
        uio auio{};
        auio.uio_segs = ma->v;
        auio.uio_nsegs = ma->len;
        auio.uio_space = UIO_SYSSPACE;
        auio.uio_offset = 0;
        error = vfs_donmount(curthread, flags, &auio);
    }
    mntarg_free(ma);
    return error;
}

int kernel_vmount(uint32_t flags, ...)
{
    mntarg *ma = nullptr;
    va_list ap;
    va_start(ap, flags);
    for (;;) {
        const char *name = va_arg(ap, const char *);
        if (name == nullptr) {
            break;
        }
        const char *value = va_arg(ap, const char *);
        ma = mount_arg(ma, name, value, -1);
    }
    va_end(ap);
    if (ma == nullptr) {
        return EINVAL;
    }
    return kernel_mount(ma, flags);
}

// ---- mounting ----

int vfs_donmount(thread *td, uint32_t fsflags, uio *fsoptions)
{
    vfsoptlist *optlist = nullptr;
    int error = vfs_buildopts(fsoptions, &optlist);
    if (error != 0) {
        return error;
    }
    int fstypelen = 0;
    int fspathlen = 0;
    char *fstype = nullptr;
    char *fspath = nullptr;
    if (vfs_getopt(optlist, "fstype", reinterpret_cast<void **>(&fstype), &fstypelen) != 0 ||
        fstypelen <= 0 || fstype[fstypelen - 1] != '\0') {
        error = EINVAL;
        goto bail;
    }
    if (vfs_getopt(optlist, "fspath", reinterpret_cast<void **>(&fspath), &fspathlen) != 0 ||
        fspathlen <= 0 || fspath[fspathlen - 1] != '\0') {
        error = EINVAL;
        goto bail;
    }

    // The options that are also flags, in this order.
    {
        struct flagopt {
            const char *name;
            uint32_t bit;
            bool set;
        };
        static constexpr flagopt flagopts[] = {
            {"update", MNTF_UPDATE, true},         {"async", MNTF_ASYNC, true},
            {"force", MNTF_FORCE, true},           {"multilabel", MNTF_MULTILABEL, true},
            {"noasync", MNTF_ASYNC, false},        {"noatime", MNTF_NOATIME, true},
            {"noclusterr", MNTF_NOCLUSTERR, true}, {"noclusterw", MNTF_NOCLUSTERW, true},
            {"noexec", MNTF_NOEXEC, true},         {"nosuid", MNTF_NOSUID, true},
            {"nosymfollow", MNTF_NOSYMFOLLOW, true}, {"noro", MNTF_RDONLY, false},
            {"ro", MNTF_RDONLY, true},             {"rdonly", MNTF_RDONLY, true},
            {"rw", MNTF_RDONLY, false},            {"snapshot", MNTF_SNAPSHOT, true},
            {"suiddir", MNTF_SUIDDIR, true},       {"sync", MNTF_SYNCHRONOUS, true},
            {"union", MNTF_UNION, true},
        };
        for (const flagopt &f : flagopts) {
            if (vfs_getopt(optlist, f.name, nullptr, nullptr) == 0) {
                if (f.set) {
                    fsflags |= f.bit;
                } else {
                    fsflags &= ~f.bit;
                }
            }
        }
    }

    if (fstypelen > FSTYPE_MAX || fspathlen > FSPATH_MAX) {
        error = ENAMETOOLONG;
        goto bail;
    }

    mtx_lock(&Giant);
    error = vfs_domount(td, fstype, fspath, fsflags, &optlist);
    mtx_unlock(&Giant);
bail:
    if (optlist != nullptr) {
        vfs_freeopts(optlist);
    }
    return error;
}

namespace {

// Finishes a failed new mount: unmarks and releases the covered vnode, frees the record.
void domount_undo(mount *mp, vnode *vp, thread *td)
{
    VI_LOCK(vp);
    vp->v_iflag &= ~VI_MOUNT;
    VI_UNLOCK(vp);
    vfs_mount_destroy(mp, td);
    vrele(vp);
}

int vfs_domount(thread *td, const char *fstype, const char *fspath, uint32_t fsflags,
                vfsoptlist **optlist)
{
    mtx_assert(&Giant, MA_OWNED);
    ucred *cred = td->td_ucred;
    vfsconf *vfsp = nullptr;
    int error = 0;

    // Who may mount.
    if (jailed(cred)) {
        return EPERM;
    }
    if (usermount == 0) {
        error = suser(td);
        if (error != 0) {
            return error;
        }
    }
    if ((fsflags & (MNTF_SUIDDIR | MNTF_EXPORTED)) != 0) {
        error = suser(td);
        if (error != 0) {
            return error;
        }
    }
    if (suser(td) != 0) {
        fsflags |= MNTF_NOSUID | MNTF_USER;
    }

    if ((fsflags & MNTF_UPDATE) == 0) {
        if ((fsflags & MNTF_ROOTFS) != 0) {
            vfsp = vfs_byname(fstype);
        } else {
            vfsp = vfs_byname_kld(fstype, td, &error);
        }
        if (vfsp == nullptr) {
            return ENODEV;
        }
    }

    nameidata nd;
    NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_FOLLOW | NAMEF_LOCK_LEAF, UIO_SYSSPACE, fspath, td);
    error = namei(&nd);
    if (error != 0) {
        return error;
    }
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    vnode *vp = nd.vp;
    mount *mp;
    uint32_t flag = 0;
    uint32_t kern_flag = 0;

    if ((fsflags & MNTF_UPDATE) != 0) {
        if ((vp->v_vflag & VV_ROOT) == 0) {
            vput(vp);
            return EINVAL;
        }
        mp = vp->v_mount;
        flag = mp->flag;
        kern_flag = mp->kern_flag;
        if ((fsflags & MNTF_RELOAD) != 0 && (mp->flag & MNTF_RDONLY) == 0) {
            vput(vp);
            return EOPNOTSUPP;
        }
        error = vfs_suser(mp, td);
        if (error != 0) {
            vput(vp);
            return error;
        }
        if (vfs_busy(mp, LK_NOWAIT, nullptr, td) != 0) {
            vput(vp);
            return EBUSY;
        }
        VI_LOCK(vp);
        if ((vp->v_iflag & VI_MOUNT) != 0 || vp->v_mountedhere != nullptr) {
            VI_UNLOCK(vp);
            vfs_unbusy(mp, td);
            vput(vp);
            return EBUSY;
        }
        vp->v_iflag |= VI_MOUNT;
        VI_UNLOCK(vp);
        MNT_ILOCK(mp);
        mp->flag |= fsflags & (MNTF_RELOAD | MNTF_FORCE | MNTF_UPDATE | MNTF_SNAPSHOT | MNTF_ROOTFS);
        MNT_IUNLOCK(mp);
        VOP_UNLOCK(vp, 0, td);
        mp->optnew = *optlist;
        vfs_mergeopts(mp->optnew, mp->opt);
    } else {
        // A new mount: the directory's owner or a privileged caller.
        vattr va;
        error = VOP_GETATTR(vp, &va, cred, td);
        if (error == 0 && va.va_uid != cred->cr_uid) {
            error = suser(td);
        }
        if (error == 0) {
            error = vinvalbuf(vp, V_SAVE, td, 0, 0);
        }
        if (error == 0 && vp->v_type != VDIR) {
            error = ENOTDIR;
        }
        if (error != 0) {
            vput(vp);
            return error;
        }
        VI_LOCK(vp);
        if ((vp->v_iflag & VI_MOUNT) != 0 || vp->v_mountedhere != nullptr) {
            VI_UNLOCK(vp);
            vput(vp);
            return EBUSY;
        }
        vp->v_iflag |= VI_MOUNT;
        VI_UNLOCK(vp);
        vfs_mount_alloc(vp, vfsp, fspath, td, &mp);
        VOP_UNLOCK(vp, 0, td);
        mp->optnew = *optlist;
    }

    // The flags of the mount: the kept bits and the request's, and never access times.
    MNT_ILOCK(mp);
    if ((fsflags & MNTF_RDONLY) != 0) {
        mp->flag |= MNTF_RDONLY;
    }
    mp->flag &= MNTF_UPDATEKEEP;
    mp->flag |= fsflags & MNTF_UPDATEMASK;
    mp->flag |= MNTF_NOATIME;
    MNT_IUNLOCK(mp);

    error = VFS_MOUNT(mp, td);
    if (error == EROFS && (mp->flag & MNTF_RDONLY) == 0) {
        // The file system takes it read-only or not at all.
        MNT_ILOCK(mp);
        mp->flag |= MNTF_RDONLY;
        MNT_IUNLOCK(mp);
        error = VFS_MOUNT(mp, td);
    }
    if (error == 0) {
        if (mp->opt != nullptr) {
            vfs_freeopts(mp->opt);
        }
        mp->opt = mp->optnew;
        *optlist = nullptr;
        // What every refresh of the statistics sets before the file system fills them.
        mp->stat.f_version = STATFS_VERSION;
        mp->stat.f_namemax = 255;
        mp->stat.f_flags = mp->flag & MNTF_VISFLAGMASK;
        (void)__vfs_statfs(mp, &mp->stat, td);
    }
    mp->optnew = nullptr;

    if ((fsflags & MNTF_UPDATE) != 0) {
        MNT_ILOCK(mp);
        mp->flag &= ~(MNTF_UPDATE | MNTF_RELOAD | MNTF_FORCE | MNTF_SNAPSHOT);
        if (error != 0) {
            mp->flag = flag;
            mp->kern_flag = kern_flag;
        }
        MNT_IUNLOCK(mp);
        if ((mp->flag & MNTF_RDONLY) == 0) {
            if (mp->syncer == nullptr) {
                error = vfs_allocate_syncvnode(mp);
            }
        } else if (mp->syncer != nullptr) {
            vfs_deallocate_syncvnode(mp);
        }
        vfs_unbusy(mp, td);
        VI_LOCK(vp);
        vp->v_iflag &= ~VI_MOUNT;
        VI_UNLOCK(vp);
        vrele(vp);
        return error;
    }

    if (error != 0) {
        domount_undo(mp, vp, td);
        return error;
    }

    // The new mount goes live.
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    cache_purge(vp);
    VI_LOCK(vp);
    vp->v_iflag &= ~VI_MOUNT;
    vp->v_mountedhere = mp;
    VI_UNLOCK(vp);
    mtx_lock(&mountlist_mtx);
    mountlist_append(mp);
    mtx_unlock(&mountlist_mtx);
    vfs_event_signal(nullptr, VQ_MOUNT, 0);
    vnode *newdp;
    if (VFS_ROOT(mp, LK_EXCLUSIVE, &newdp, td) != 0) {
        panic("mount: lost mount");
    }
    VOP_UNLOCK(vp, 0, td);
    mountcheckdirs(vp, newdp);
    eventhandler_invoke<void(void *, mount *, vnode *, thread *)>("vfs_mounted", mp, newdp, td);
    VOP_UNLOCK(newdp, 0, td);
    if ((mp->flag & MNTF_RDONLY) == 0) {
        error = vfs_allocate_syncvnode(mp);
        if (error != 0) {
            // Without its syncer vnode the mount cannot stay: it is unmounted again as a
            // failed mount (off the list, processes back on the covered directory, which the
            // record lets go of, and the option list freed with the record).
            vrele(newdp);
            vfs_unbusy(mp, td);
            (void)dounmount(mp, MNTF_FORCE, td);
            return error;
        }
    }
    vrele(newdp);
    vfs_unbusy(mp, td);
    return 0;
}

} // namespace

int nmount(thread *td, const nmount_args *uap)
{
    uint32_t flags = uap->flags;
    if ((flags & MNTF_ROOTFS) != 0) {
        return EINVAL;
    }
    unsigned iovcnt = uap->iovcnt;
    if ((iovcnt & 1) != 0 || iovcnt < 4) {
        return EINVAL;
    }
    uio *auio;
    int error = copyinuio(uap->iovp, iovcnt, &auio);
    if (error != 0) {
        return error;
    }
    for (unsigned i = 0; i < iovcnt; i++) {
        if (auio->uio_segs[i].iov_len > MAX_OPTION) {
            free(auio, M_IOV);
            return EINVAL;
        }
    }
    error = vfs_donmount(td, flags, auio);
    free(auio, M_IOV);
    return error;
}

int sys_mount(thread *td, const mount_args *uap)
{
    uint32_t flags = uap->flags & ~MNTF_ROOTFS;
    if (uap->data == nullptr) {
        return EINVAL;
    }
    char fstype[MFSNAMELEN];
    int error = copyinstr(uap->type, fstype, MFSNAMELEN, nullptr);
    if (error != 0) {
        return error;
    }
    mtx_lock(&Giant);
    vfsconf *vfsp = vfs_byname_kld(fstype, td, &error);
    mtx_unlock(&Giant);
    if (vfsp == nullptr) {
        // A refused module load keeps its error; a type that is nowhere to be had is ENOENT.
        return error != 0 && error != ENODEV ? error : ENOENT;
    }
    if (vfsp->vfsops->cmount == nullptr) {
        return EOPNOTSUPP;
    }
    mntarg *ma = mount_argsu(nullptr, "fstype", uap->type, MNAMELEN);
    ma = mount_argsu(ma, "fspath", uap->path, MNAMELEN);
    ma = mount_argb(ma, (flags & MNTF_RDONLY) != 0 ? 1 : 0, "noro");
    ma = mount_argb(ma, (flags & MNTF_NOSUID) == 0 ? 1 : 0, "nosuid");
    ma = mount_argb(ma, (flags & MNTF_NOEXEC) == 0 ? 1 : 0, "noexec");
    return vfsp->vfsops->cmount(ma, uap->data, flags, td);
}

// ---- unmounting ----

namespace {

// Unmounts mp. With `held` the caller found mp on the mount list and holds a reference on it and
// one on its covered vnode, both released here: a second unmount that waited for the covered
// vnode behind a first one finds the mount gone or going, and answers EBUSY without touching a
// freed record.
int dounmount_common(mount *mp, uint32_t flags, thread *td, bool held)
{
    vnode *coveredvp = mp->vnodecovered;
    auto let_go = [&] {
        if (held) {
            vfs_rel(mp);
            if (coveredvp != nullptr) {
                vrele(coveredvp);
            }
        }
    };
    MNT_ILOCK(mp);
    if ((mp->kern_flag & MNTKF_UNMOUNT) != 0) {
        MNT_IUNLOCK(mp);
        let_go();
        return EBUSY;
    }
    MNT_IUNLOCK(mp);
    if (coveredvp != nullptr) {
        vn_lock(coveredvp, LK_EXCLUSIVE | LK_RETRY, td);
    }
    MNT_ILOCK(mp);
    if ((mp->kern_flag & MNTKF_UNMOUNT) != 0 ||
        (coveredvp != nullptr && coveredvp->v_mountedhere != mp)) {
        MNT_IUNLOCK(mp);
        if (coveredvp != nullptr) {
            VOP_UNLOCK(coveredvp, 0, td);
        }
        let_go();
        return EBUSY;
    }
    mp->kern_flag |= MNTKF_UNMOUNT;
    if ((flags & MNTF_FORCE) != 0) {
        mp->kern_flag |= MNTKF_UNMOUNTF;
    }
    uint32_t drain = LK_DRAIN | LK_INTERLOCK | ((flags & MNTF_FORCE) != 0 ? 0u : LK_NOWAIT);
    int error = lockmgr(&mp->busy_lock, drain, &mp->mtx, td);
    if (error != 0) {
        MNT_ILOCK(mp);
        mp->kern_flag &= ~(MNTKF_UNMOUNT | MNTKF_UNMOUNTF);
        if ((mp->kern_flag & MNTKF_MWAIT) != 0) {
            mp->kern_flag &= ~MNTKF_MWAIT;
            wakeup(mp);
        }
        MNT_IUNLOCK(mp);
        if (coveredvp != nullptr) {
            VOP_UNLOCK(coveredvp, 0, td);
        }
        let_go();
        return error;
    }

    if ((mp->flag & MNTF_EXPUBLIC) != 0) {
        vfs_setpublicfs(nullptr, nullptr, nullptr);
    }
    vfs_msync(mp, MNT_WAIT);
    MNT_ILOCK(mp);
    uint32_t async_flag = mp->flag & MNTF_ASYNC;
    mp->flag &= ~MNTF_ASYNC;
    MNT_IUNLOCK(mp);
    cache_purgevfs(mp);
    if (mp->syncer != nullptr) {
        vfs_deallocate_syncvnode(mp);
    }

    vnode *fsrootvp;
    if ((flags & MNTF_FORCE) != 0 && coveredvp != nullptr &&
        VFS_ROOT(mp, LK_EXCLUSIVE, &fsrootvp, td) == 0) {
        // Processes standing in the file system go back to the covered directory.
        VOP_UNLOCK(fsrootvp, 0, td);
        mountcheckdirs(fsrootvp, coveredvp);
        if (rootvnode == fsrootvp) {
            vrele(rootvnode);
            rootvnode = nullptr;
        }
        vrele(fsrootvp);
    }

    if ((mp->flag & MNTF_RDONLY) != 0) {
        error = VFS_UNMOUNT(mp, static_cast<int>(flags), td);
    } else {
        error = VFS_SYNC(mp, MNT_WAIT, td);
        if (error == 0 || (flags & MNTF_FORCE) != 0) {
            error = VFS_UNMOUNT(mp, static_cast<int>(flags), td);
        }
    }

    if (error == 0) {
        mtx_lock(&mountlist_mtx);
        mountlist_remove(mp);
        mtx_unlock(&mountlist_mtx);
        eventhandler_invoke<void(void *, mount *, thread *)>("vfs_unmounted", mp, td);
        if (coveredvp != nullptr) {
            VI_LOCK(coveredvp);
            coveredvp->v_mountedhere = nullptr;
            VI_UNLOCK(coveredvp);
            vput(coveredvp);
        }
        vfs_event_signal(nullptr, VQ_UNMOUNT, 0);
        let_go();
        // The destruction ends the busy mark (the drain's hold).
        vfs_mount_destroy(mp, td);
        return 0;
    }

    // The unmount failed: the mount is put back as it was.
    if ((flags & MNTF_FORCE) != 0 && coveredvp != nullptr &&
        VFS_ROOT(mp, LK_EXCLUSIVE, &fsrootvp, td) == 0) {
        VOP_UNLOCK(fsrootvp, 0, td);
        mountcheckdirs(coveredvp, fsrootvp);
        if (rootvnode == nullptr) {
            rootvnode = fsrootvp;
            vref(rootvnode);
        }
        vrele(fsrootvp);
    }
    if ((mp->flag & MNTF_RDONLY) == 0 && mp->syncer == nullptr) {
        (void)vfs_allocate_syncvnode(mp);
    }
    MNT_ILOCK(mp);
    mp->kern_flag &= ~(MNTKF_UNMOUNT | MNTKF_UNMOUNTF);
    mp->flag |= async_flag;
    lockmgr(&mp->busy_lock, LK_RELEASE | LK_INTERLOCK, &mp->mtx, td);
    MNT_ILOCK(mp);
    if ((mp->kern_flag & MNTKF_MWAIT) != 0) {
        mp->kern_flag &= ~MNTKF_MWAIT;
        wakeup(mp);
    }
    MNT_IUNLOCK(mp);
    if (coveredvp != nullptr) {
        VOP_UNLOCK(coveredvp, 0, td);
    }
    let_go();
    return error;
}

} // namespace

int dounmount(mount *mp, uint32_t flags, thread *td)
{
    return dounmount_common(mp, flags, td, false);
}

int unmount(thread *td, const unmount_args *uap)
{
    if (jailed(td->td_ucred)) {
        return EPERM;
    }
    int error;
    if (usermount == 0) {
        error = suser(td);
        if (error != 0) {
            return error;
        }
    }
    char pathbuf[MNAMELEN];
    error = copyinstr(uap->path, pathbuf, MNAMELEN, nullptr);
    if (error != 0) {
        return error;
    }
    uint32_t flags = uap->flags;
    fsid_t id{};
    if ((flags & MNTF_BYFSID) != 0 &&
        sscanf(pathbuf, "FSID:%d:%d", &id.val[0], &id.val[1]) != 2) {
        return EINVAL;
    }
    // Newest first. The mount and its covered directory are held from here on, so that they
    // outlive an unmount that runs meanwhile.
    mtx_lock(&mountlist_mtx);
    mount *mp;
    for (mp = mountlist.last; mp != nullptr; mp = mp->list.prev) {
        bool match = (flags & MNTF_BYFSID) != 0
                         ? mp->stat.f_fsid.val[0] == id.val[0] && mp->stat.f_fsid.val[1] == id.val[1]
                         : streq(mp->stat.f_mntonname, pathbuf);
        if (match) {
            break;
        }
    }
    if (mp != nullptr) {
        vfs_ref(mp);
        if (mp->vnodecovered != nullptr) {
            vref(mp->vnodecovered);
        }
    }
    mtx_unlock(&mountlist_mtx);
    if (mp == nullptr) {
        return (flags & MNTF_BYFSID) != 0 ? ENOENT : EINVAL;
    }
    error = vfs_suser(mp, td);
    if (error == 0 && (mp->flag & MNTF_ROOTFS) != 0) {
        error = EINVAL;
    }
    if (error != 0) {
        if (mp->vnodecovered != nullptr) {
            vrele(mp->vnodecovered);
        }
        vfs_rel(mp);
        return error;
    }
    mtx_lock(&Giant);
    error = dounmount_common(mp, flags, td, true);
    mtx_unlock(&Giant);
    return error;
}

} // namespace torva
