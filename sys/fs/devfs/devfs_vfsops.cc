// The devfs file-system type: a tree of device names kept in memory (the in-memory file system's
// tree and vnode operations) and brought up to the published nodes before every lookup and
// directory read. It mounts with no device and no options, never as an update or as the root.
#include "sys/fs/devfs/devfs.h"
#include "sys/fs/memfs/memfs.h"
#include "sys/fs/memfs/memfs_vnode.h"
#include "sys/sys/errno.h"
#include "sys/sys/module.h"
#include "sys/sys/mount.h"
#include "sys/sys/vnode.h"

namespace torva {

namespace {

int devfs_mount(mount *mp, thread *)
{
    if ((mp->flag & (MNTF_UPDATE | MNTF_ROOTFS)) != 0) {
        return EOPNOTSUPP;
    }
    memfs_mount *mm = memfs_tree_new();
    mm->mm_mp = mp;
    mm->mm_tag = "devfs";
    mm->mm_sync = devfs_populate;
    mm->mm_chrops = &devfs_specops;
    mm->mm_root->mn_mode = 0555;
    mp->data = mm;
    MNT_ILOCK(mp);
    mp->flag |= MNTF_LOCAL | MNTF_MULTILABEL;
    mp->kern_flag |= MNTKF_MPSAFE;
    MNT_IUNLOCK(mp);
    vfs_getnewfsid(mp);
    vfs_mountedfrom(mp, "devfs");
    return 0;
}

int devfs_unmount(mount *mp, int mntflags, thread *td)
{
    int flags = (mntflags & MNTF_FORCE) != 0 ? FORCECLOSE : 0;
    int error = vflush(mp, 0, flags, td);
    if (error != 0) {
        return error;
    }
    memfs_tree_free(static_cast<memfs_mount *>(mp->data));
    mp->data = nullptr;
    return 0;
}

int devfs_root(mount *mp, int flags, vnode **vpp, thread *td)
{
    auto *mm = static_cast<memfs_mount *>(mp->data);
    return memfs_alloc_vp(mp, mm->mm_root, flags, td, vpp);
}

int devfs_statfs(mount *, statfs *sbp, thread *)
{
    sbp->f_bsize = 512;
    sbp->f_iosize = 512;
    sbp->f_blocks = 2;
    sbp->f_bfree = 0;
    sbp->f_bavail = 0;
    sbp->f_files = 0;
    sbp->f_ffree = 0;
    return 0;
}

// Empty slots get the defaults when the type is registered.
constinit vfsops devfs_vfsops = [] {
    vfsops o{};
    o.mount = devfs_mount;
    o.unmount = devfs_unmount;
    o.root = devfs_root;
    o.statfs = devfs_statfs;
    return o;
}();

constinit vfsconf devfs_vfsconf = {VFS_VERSION, "devfs", &devfs_vfsops, 0, 0, 0, 0, {}};

constinit moduledata_t devfs_mod = {"devfs", vfs_modevent, &devfs_vfsconf};

} // namespace

DECLARE_MODULE(devfs, devfs_mod, SI_SUB_VFS, SI_ORDER_MIDDLE);

} // namespace torva
