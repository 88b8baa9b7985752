// The mount half of the in-memory file system. A mount's "from" names a file the boot loader
// preloaded (the root image): the tree is filled from that ustar archive. Without "from" (or
// with "memfs" there) the file system starts empty.
#include "sys/fs/memfs/memfs.h"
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

int memfs_mount_fs(mount *mp, thread *)
{
    if ((mp->flag & MNTF_UPDATE) != 0) {
        // Only the flags change (read-only and back); the tree stays.
        return 0;
    }
    int error = 0;
    char *from = mp->optnew != nullptr ? vfs_getopts(mp->optnew, "from", &error) : nullptr;
    bool empty = from == nullptr || from[0] == '\0' || streq(from, MEMFS_NAME);
    const uint8_t *image = nullptr;
    size_t size = 0;
    if (!empty && !preloaded(from, &image, &size)) {
        return ENOENT;
    }
    memfs_mount *mm = memfs_tree_new();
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
    vfs_mountedfrom(mp, empty ? MEMFS_NAME : from);
    return 0;
}

int memfs_unmount(mount *mp, int mntflags, thread *td)
{
    int flags = (mntflags & MNTF_FORCE) != 0 ? FORCECLOSE : 0;
    int error = vflush(mp, 0, flags, td);
    if (error != 0) {
        return error;
    }
    memfs_tree_free(VFSTOMEMFS(mp));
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
    return o;
}();

constinit vfsconf memfs_vfsconf = {VFS_VERSION, "memfs", &memfs_vfsops, 0, 0, 0, 0, {}};

constinit moduledata_t memfs_mod = {"memfs", vfs_modevent, &memfs_vfsconf};

} // namespace

DECLARE_MODULE(memfs, memfs_mod, SI_SUB_VFS, SI_ORDER_MIDDLE);

} // namespace torva
