// The root mount: init's first thread waits for the storage drivers and for every root-mount
// hold, mounts devfs as a provisional root so that device nodes can be named, then tries the root
// sources in a fixed order until one mounts, and moves devfs under "/dev" of the new root. With
// every source failed and no operator answer, start-up ends in a panic.
#include "sys/kern/vfs_mountroot.h"

#include "sys/geom/geom.h"
#include "sys/libkern/gets.h"
#include "sys/mips/mips/machdep.h"
#include "sys/mips/mips/tick.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/kern/subr_param.h"
#include "sys/sys/errno.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/kenv.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mount.h"
#include "sys/sys/mutex.h"
#include "sys/sys/namei.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"
#include "sys/sys/vfs_syscalls.h"
#include "sys/sys/vnode.h"
#include "sys/libkern/arc4random.h"
#include "sys/sys/lockmgr.h"
#include "sys/sys/ucred.h"

namespace torva {

constinit root_hold_list root_holds = {};
constinit const char *const cdrom_rootdevnames[] = {"cd9660:cd0", "cd9660:acd0", nullptr};
constinit const char *rootdevnames[2] = {nullptr, nullptr};
constinit char tvq_rootstr[32] = {};

namespace {

// The sleep priority of the hold wait.
constexpr int PZERO = 22;
// Buffers of a source's two halves; the scan takes one byte less of each.
constexpr int ROOT_TYPE_BUF = 16;
constexpr int ROOT_DEV_BUF = 88;

bool is_type_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

int vfs_mountroot_split(const char *source, char *type, char *dev)
{
    // As the pattern "%15[a-z0-9]:%87s" scans it: one to 15 type characters, a colon, then up
    // to 87 non-blank characters after any blanks.
    int n = 0;
    while (n < ROOT_TYPE_BUF - 1 && is_type_char(source[n])) {
        type[n] = source[n];
        n++;
    }
    type[n] = '\0';
    dev[0] = '\0';
    if (n == 0) {
        return EINVAL;
    }
    const char *p = source + n;
    if (*p != ':') {
        return 0;
    }
    p++;
    while (is_blank(*p)) {
        p++;
    }
    int d = 0;
    while (d < ROOT_DEV_BUF - 1 && *p != '\0' && !is_blank(*p)) {
        dev[d++] = *p++;
    }
    dev[d] = '\0';
    return 0;
}

root_hold_token *root_mount_hold(const char *identifier)
{
    auto *h = static_cast<root_hold_token *>(
        malloc(sizeof(root_hold_token), M_DEVBUF, M_WAITOK | M_ZERO));
    h->who = identifier;
    mtx_lock(&mountlist_mtx);
    h->next = root_holds.first;
    h->prevp = &root_holds.first;
    if (root_holds.first != nullptr) {
        root_holds.first->prevp = &h->next;
    }
    root_holds.first = h;
    mtx_unlock(&mountlist_mtx);
    return h;
}

void root_mount_rel(root_hold_token *h)
{
    mtx_lock(&mountlist_mtx);
    *h->prevp = h->next;
    if (h->next != nullptr) {
        h->next->prevp = h->prevp;
    }
    wakeup(&root_holds);
    mtx_unlock(&mountlist_mtx);
    free(h, M_DEVBUF);
}

void root_mount_wait()
{
    for (;;) {
        int levels = drop_giant();
        g_waitidle();
        pickup_giant(levels);
        mtx_lock(&mountlist_mtx);
        if (root_holds.first == nullptr) {
            mtx_unlock(&mountlist_mtx);
            return;
        }
        printf("Root mount waiting for:");
        for (root_hold_token *h = root_holds.first; h != nullptr; h = h->next) {
            printf(" %s", h->who);
        }
        printf("\n");
        msleep(&root_holds, &mountlist_mtx, PZERO | PDROP, "roothold", hz);
    }
}

void set_rootvnode(thread *td)
{
    if (VFS_ROOT(mountlist.first, LK_EXCLUSIVE, &rootvnode, td) != 0) {
        panic("Cannot find root vnode");
    }
    filedesc *fdp = td->td_proc->p_fd;
    if (fdp == nullptr) {
        // A kernel process without a descriptor table has no directories to set.
        VOP_UNLOCK(rootvnode, 0, td);
        return;
    }
    FILEDESC_LOCK(fdp);
    vnode *old_cwd = fdp->fd_cwd;
    vnode *old_root = fdp->fd_root;
    fdp->fd_cwd = rootvnode;
    vref(rootvnode);
    fdp->fd_root = rootvnode;
    vref(rootvnode);
    FILEDESC_UNLOCK(fdp);
    if (old_cwd != nullptr) {
        vrele(old_cwd);
    }
    if (old_root != nullptr) {
        vrele(old_root);
    }
    VOP_UNLOCK(rootvnode, 0, td);
}

namespace {

// Mounts devfs with no covered vnode as the provisional root, with the link "dev" -> "/" in it.
void devfs_first(thread *td)
{
    vfsconf *vfsp = vfs_byname("devfs");
    if (vfsp == nullptr) {
        return;
    }
    mount *mp;
    if (vfs_mount_alloc(nullptr, vfsp, "/dev", td, &mp) != 0) {
        return;
    }
    if (VFS_MOUNT(mp, td) != 0) {
        vfs_mount_destroy(mp, td);
        return;
    }
    mp->opt = static_cast<vfsoptlist *>(malloc(sizeof(vfsoptlist), M_MOUNT, M_WAITOK | M_ZERO));
    mtx_lock(&mountlist_mtx);
    mountlist_insert_head(mp);
    mtx_unlock(&mountlist_mtx);
    set_rootvnode(td);
    int error = kern_symlink(td, "/", "dev", UIO_SYSSPACE);
    if (error != 0) {
        printf("kern_symlink /dev -> / returns %d\n", error);
    }
}

// Moves the provisional devfs (the first mount) under "/dev" of the new root (the second).
void devfs_fixup(thread *td)
{
    mount *mp = mountlist.first;
    if (mp == nullptr) {
        return;
    }
    if (mp->vfc == nullptr || __builtin_strcmp(mp->vfc->name, "devfs") != 0 ||
        mp->list.next == nullptr) {
        // No provisional devfs: the new root is the first mount already.
        set_rootvnode(td);
        return;
    }
    mtx_lock(&mountlist_mtx);
    mountlist_remove(mp);
    mtx_unlock(&mountlist_mtx);
    cache_purgevfs(mp);

    vnode *dvp;
    if (VFS_ROOT(mp, LK_EXCLUSIVE, &dvp, td) != 0) {
        panic("devfs_fixup: no devfs root");
    }
    VI_LOCK(dvp);
    dvp->v_iflag &= ~VI_MOUNT;
    dvp->v_mountedhere = nullptr;
    VI_UNLOCK(dvp);

    // The real root covers nothing.
    mountlist.first->vnodecovered = nullptr;
    set_rootvnode(td);
    cache_purgevfs(rootvnode->v_mount);

    nameidata nd;
    NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_FOLLOW | NAMEF_LOCK_LEAF, UIO_SYSSPACE, "/dev", td);
    int error = namei(&nd);
    if (error != 0) {
        printf("Lookup of /dev for devfs, error: %d\n", error);
        vput(dvp);
        return;
    }
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    vnode *vp = nd.vp;
    if (vp->v_type != VDIR || vinvalbuf(vp, V_SAVE, td, 0, 0) != 0) {
        vput(vp);
        vput(dvp);
        return;
    }
    cache_purge(vp);
    mp->vnodecovered = vp;
    vp->v_mountedhere = mp;
    mtx_lock(&mountlist_mtx);
    mountlist_append(mp);
    mtx_unlock(&mountlist_mtx);
    VOP_UNLOCK(vp, 0, td);
    vput(dvp);
    vfs_unbusy(mp, td);

    // The link made with the provisional root is not needed any more.
    kern_unlink(td, "/dev/dev", UIO_SYSSPACE);
}

// Sets the clock from the newest file-system time of the mounts.
void clock_from_mounts()
{
    int32_t newest = 0;
    mtx_lock(&mountlist_mtx);
    for (mount *mp = mountlist.first; mp != nullptr; mp = mp->list.next) {
        if (mp->time > newest) {
            newest = mp->time;
        }
    }
    mtx_unlock(&mountlist_mtx);
    inittodr(newest);
}

} // namespace

int vfs_mountroot_try(const char *source)
{
    if (source == nullptr) {
        return EINVAL;
    }
    printf("Trying to mount root from %s\n", source);
    auto *type = static_cast<char *>(malloc(ROOT_TYPE_BUF, M_MOUNT, M_WAITOK | M_ZERO));
    auto *dev = static_cast<char *>(malloc(ROOT_DEV_BUF, M_MOUNT, M_WAITOK | M_ZERO));
    int error = vfs_mountroot_split(source, type, dev);
    if (error == 0) {
        error = kernel_vmount(MNTF_RDONLY | MNTF_ROOTFS, "fstype", type, "fspath", "/", "from",
                              dev[0] != '\0' ? dev : "root_device", nullptr);
    }
    free(type, M_MOUNT);
    free(dev, M_MOUNT);
    if (error != 0) {
        return error;
    }
    clock_from_mounts();
    devfs_fixup(curthread);
    return 0;
}

int vfs_mountroot_ask()
{
    char name[128];
    for (;;) {
        printf("\nManual root filesystem specification:\n");
        printf("  <fstype>:<device>  Mount <device> using filesystem <fstype>\n");
        printf("                       eg. ufs:/dev/da0a\n");
        printf("  ?                  List valid disk boot devices\n");
        printf("  <empty line>       Abort manual input\n");
        printf("\nmountroot> ");
        gets(name, sizeof(name), 1);
        if (name[0] == '\0') {
            return 1;
        }
        if (name[0] == '?') {
            printf("\nList of GEOM managed disk devices:\n  ");
            g_dev_print();
            continue;
        }
        if (vfs_mountroot_try(name) == 0) {
            return 0;
        }
    }
}

void vfs_mountroot()
{
    thread *td = curthread;
    root_mount_wait();
    devfs_first(td);

    bool asked = false;
    if ((boothowto & BOOT_ASK_NAME) != 0) {
        asked = true;
        if (vfs_mountroot_ask() == 0) {
            return;
        }
    }
    if ((boothowto & BOOT_CDROM) != 0) {
        for (int i = 0; cdrom_rootdevnames[i] != nullptr; i++) {
            if (vfs_mountroot_try(cdrom_rootdevnames[i]) == 0) {
                return;
            }
        }
    }
    // The memory-disk image comes before the board's boot device; anything else after it.
    char *from = getenv("vfs.root.mountfrom");
    if (from != nullptr) {
        bool md = __builtin_strcmp(from, "cd9660:/dev/md0") == 0;
        int error = md ? vfs_mountroot_try(from) : -1;
        freeenv(from);
        if (error == 0) {
            return;
        }
    }
    if (tvhost_set_rootdev_to_bootdev(tvq_rootstr, sizeof(tvq_rootstr)) != 0 &&
        vfs_mountroot_try(tvq_rootstr) == 0) {
        return;
    }
    from = getenv("vfs.root.mountfrom");
    if (from != nullptr) {
        int error = vfs_mountroot_try(from);
        freeenv(from);
        if (error == 0) {
            return;
        }
    }
    if (vfs_mountroot_try(rootdevnames[0]) == 0 || vfs_mountroot_try(rootdevnames[1]) == 0) {
        return;
    }
    if (!asked && vfs_mountroot_ask() == 0) {
        return;
    }
    panic("Root mount failed, startup aborted.");
}

} // namespace torva
