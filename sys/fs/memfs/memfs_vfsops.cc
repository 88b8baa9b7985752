// The mount half of the in-memory file system. A mount's "from" names a file the boot loader
// preloaded (the root image): the tree is filled from that ustar archive. Without "from" (or
// with "memfs" there) the file system starts empty. The option "disk" (the path of a disk node)
// chooses the block-mapped mode, with the block size in bytes that "bsize" gives (1024, 4096 or
// 16384; 4096 when not given): the files' bytes then live on that disk, and the tree starts
// empty.
#include "sys/fs/memfs/memfs.h"
#include "sys/fs/memfs/memfs_bmap.h"
#include "sys/fs/memfs/memfs_vnode.h"
#include "sys/kern/subr_module.h"
#include "sys/sys/edge.h"
#include "sys/sys/errno.h"
#include "sys/sys/module.h"
#include "sys/sys/mount.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/vnode.h"
#include "hw/image.h"

namespace torva {

inline memfs_mount *VFSTOMEMFS(mount *mp)
{
    return static_cast<memfs_mount *>(mp->data);
}

namespace {

bool streq(const char *a, const char *b)
{
    return __builtin_strcmp(a, b) == 0;
}

// The preloaded file called name: its bytes and size; false when there is none.
bool preloaded(const char *name, const uint8_t **data, size_t *size)
{
    uint8_t *file = preload_search_by_name(name);
    if (file == nullptr) {
        return false;
    }
    uint8_t *addrp = preload_search_info(file, MODINFO_ADDR);
    uint8_t *sizep = preload_search_info(file, MODINFO_SIZE);
    if (addrp == nullptr || sizep == nullptr) {
        return false;
    }
    *size = *reinterpret_cast<be32 *>(sizep);
    *data = static_cast<const uint8_t *>(hw::kernel_ptr(*reinterpret_cast<be32 *>(addrp)));
    return true;
}

// The "bsize" option's block size: 4096 when absent, 0 when it is no decimal number.
int32_t bsize_option(vfsoptlist *opts)
{
    int error = 0;
    const char *text = opts != nullptr ? vfs_getopts(opts, "bsize", &error) : nullptr;
    if (error != 0) {
        return 0;
    }
    if (text == nullptr) {
        return MEMFS_BSIZE_MID;
    }
    int64_t v = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9' || v > MEMFS_BSIZE_MAX) {
            return 0;
        }
        v = v * 10 + (*p - '0');
    }
    return text[0] == '\0' || v > MEMFS_BSIZE_MAX ? 0 : static_cast<int32_t>(v);
}

int memfs_mount_fs(mount *mp, thread *td)
{
    if ((mp->flag & MNTF_UPDATE) != 0) {
        // Only the flags change (read-only and back); the tree stays.
        return 0;
    }
    int error = 0;
    char *from = mp->optnew != nullptr ? vfs_getopts(mp->optnew, "from", &error) : nullptr;
    bool empty = from == nullptr || from[0] == '\0' || streq(from, MEMFS_NAME);
    char *disk = mp->optnew != nullptr ? vfs_getopts(mp->optnew, "disk", &error) : nullptr;
    if (error != 0 || (disk != nullptr && !empty)) {
        return EINVAL; // an archive and a disk at once
    }
    const uint8_t *image = nullptr;
    size_t size = 0;
    if (!empty && !preloaded(from, &image, &size)) {
        return ENOENT;
    }
    memfs_mount *mm = memfs_tree_new();
    if (disk != nullptr) {
        error = memfs_disk_open(mm, disk, bsize_option(mp->optnew), td);
        if (error != 0) {
            memfs_tree_free(mm);
            return error;
        }
        mp->stat.f_iosize = static_cast<uint32_t>(mm->mm_disk->md_bsize);
    }
    if (!empty) {
        error = memfs_ustar_load(mm, image, size);
        if (error != 0) {
            printf("memfs: %s is not a usable archive\n", from);
            memfs_tree_free(mm);
            return error;
        }
    }
    mm->mm_mp = mp;
    mp->data = mm;
    vfs_getnewfsid(mp);
    MNT_ILOCK(mp);
    mp->flag |= MNTF_LOCAL;
    MNT_IUNLOCK(mp);
    vfs_mountedfrom(mp, disk != nullptr ? disk : empty ? MEMFS_NAME : from);
    return 0;
}

int memfs_unmount(mount *mp, int mntflags, thread *td)
{
    int flags = (mntflags & MNTF_FORCE) != 0 ? FORCECLOSE : 0;
    // Every vnode goes; in the block-mapped mode each writes its dirty buffers to the disk as it
    // goes (vgone's vinvalbuf with V_SAVE), before the disk is let go below.
    int error = vflush(mp, 0, flags, td);
    if (error != 0) {
        return error;
    }
    memfs_mount *mm = VFSTOMEMFS(mp);
    memfs_disk *d = mm->mm_disk;
    // The nodes give their blocks back to the disk's map as they go, then the disk goes.
    memfs_tree_free(mm);
    if (d != nullptr) {
        memfs_disk_close(d);
    }
    mp->data = nullptr;
    MNT_ILOCK(mp);
    mp->flag &= ~MNTF_LOCAL;
    MNT_IUNLOCK(mp);
    return 0;
}

int memfs_root(mount *mp, int flags, vnode **vpp, thread *td)
{
    return memfs_alloc_vp(mp, VFSTOMEMFS(mp)->mm_root, flags, td, vpp);
}

int memfs_statfs(mount *mp, statfs *sbp, thread *)
{
    memfs_mount *mm = VFSTOMEMFS(mp);
    uint64_t bytes = 0;
    for (memfs_node *n = mm->mm_nodes; n != nullptr; n = n->mn_next) {
        bytes += n->mn_alloc;
    }
    sbp->f_bsize = 4096;
    sbp->f_iosize = 4096;
    sbp->f_blocks = (bytes + 4095) / 4096;
    sbp->f_bfree = 0;
    sbp->f_bavail = 0;
    if (memfs_disk *d = mm->mm_disk; d != nullptr) {
        sbp->f_bsize = static_cast<uint32_t>(d->md_bsize);
        sbp->f_iosize = static_cast<uint32_t>(d->md_bsize);
        sbp->f_blocks = static_cast<uint64_t>(d->md_nblocks);
        sbp->f_bfree = static_cast<uint64_t>(d->md_free);
        sbp->f_bavail = sbp->f_bfree;
    }
    sbp->f_files = mm->mm_nnodes;
    sbp->f_ffree = 0;
    sbp->f_namemax = static_cast<uint32_t>(MEMFS_NAME_MAX);
    return 0;
}

int memfs_vget(mount *mp, uint32_t ino, int flags, vnode **vpp)
{
    for (memfs_node *n = VFSTOMEMFS(mp)->mm_nodes; n != nullptr; n = n->mn_next) {
        if (n->mn_ino == ino && n->mn_nlink > 0) {
            return memfs_alloc_vp(mp, n, flags, curthread, vpp);
        }
    }
    *vpp = nullptr;
    return ENOENT;
}

// Empty slots get the defaults when the type is registered.
constinit vfsops memfs_vfsops = [] {
    vfsops o{};
    o.mount = memfs_mount_fs;
    o.unmount = memfs_unmount;
    o.root = memfs_root;
    o.statfs = memfs_statfs;
    o.vget = memfs_vget;
    o.sync = memfs_sync;
    return o;
}();

constinit vfsconf memfs_vfsconf = {VFS_VERSION, "memfs", &memfs_vfsops, 0, 0, 0, 0, {}};

constinit moduledata_t memfs_mod = {"memfs", vfs_modevent, &memfs_vfsconf};

} // namespace

DECLARE_MODULE(memfs, memfs_mod, SI_SUB_VFS, SI_ORDER_MIDDLE);

} // namespace torva
