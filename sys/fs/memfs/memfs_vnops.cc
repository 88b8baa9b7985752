// The vnode operations of the in-memory file system. A node has at most one vnode, found through
// the vnode hash by its node number; the vnode lets go of the node at reclaim, and a node with no
// names left is freed then. Lookups go through the name cache (vfs_cache_lookup), which calls
// memfs_lookup on a miss.
#include "sys/fs/memfs/memfs.h"
#include "sys/fs/memfs/memfs_bmap.h"
#include "sys/fs/memfs/memfs_vnode.h"
#include "sys/sys/conf.h"
#include "sys/sys/dirent.h"
#include "sys/sys/edge.h"
#include "sys/sys/errno.h"
#include "sys/sys/lockf.h"
#include "sys/sys/mount.h"
#include "sys/sys/namei.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/priv.h"
#include "sys/sys/proc.h"
#include "sys/sys/ucred.h"
#include "sys/sys/uio.h"
#include "sys/sys/vnode.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vnode_pager.h"

namespace torva {

namespace {

memfs_node *NODE(vnode *vp)
{
    return static_cast<memfs_node *>(vp->v_data);
}

vtype vtype_of(const memfs_node *n)
{
    switch (n->mn_type) {
    case memfs_type::dir:
        return VDIR;
    case memfs_type::lnk:
        return VLNK;
    case memfs_type::chr:
        return VCHR;
    case memfs_type::reg:
        break;
    }
    return VREG;
}

bool read_only(vnode *vp)
{
    return vp->v_mount != nullptr && (vp->v_mount->flag & MNTF_RDONLY) != 0;
}

bool privileged(const ucred *cred)
{
    return cred == nullptr || suser_cred(cred, 0) == 0;
}

void touch(timespec *ts)
{
    getnanotime(ts);
}

int memfs_hash_cmp(vnode *vp, void *arg)
{
    return NODE(vp) == static_cast<memfs_node *>(arg) ? 0 : 1;
}

bool block_mapped(vnode *vp)
{
    memfs_node *n = NODE(vp);
    return n != nullptr && n->mn_mount->mm_disk != nullptr && n->mn_type == memfs_type::reg;
}

} // namespace

int memfs_alloc_vp(mount *mp, memfs_node *node, int lkflags, thread *td, vnode **vpp)
{
    int error = vfs_hash_get(mp, node->mn_ino, lkflags, td, vpp, memfs_hash_cmp, node);
    if (error != 0 || *vpp != nullptr) {
        return error;
    }
    vnode *vp;
    const vnodeops *ops = &memfs_vnodeops;
    if (node->mn_type == memfs_type::chr && node->mn_mount->mm_chrops != nullptr) {
        ops = node->mn_mount->mm_chrops;
    }
    error = getnewvnode(node->mn_mount->mm_tag, mp, ops, &vp);
    if (error != 0) {
        return error;
    }
    vp->v_data = node;
    vp->v_type = vtype_of(node);
    if (node->mn_type == memfs_type::chr) {
        vp->v_rdev = node->mn_rdev;
    }
    if (node == node->mn_mount->mm_root) {
        vp->v_vflag |= VV_ROOT;
    }
    // The hash locks the vnode as asked; a vnode that another thread entered first wins, and
    // ours goes (its reclaim leaves the node alone: the node never pointed at it).
    vnode *other = nullptr;
    error = vfs_hash_insert(vp, node->mn_ino, lkflags, td, &other, memfs_hash_cmp, node);
    if (error != 0 || other != nullptr) {
        *vpp = other;
        return error;
    }
    node->mn_vnode = vp;
    *vpp = vp;
    return 0;
}

namespace {

// The lookup proper, on a name-cache miss. dvp is locked. A missing last component of a create
// or rename answers LOOKUP_CREATABLE when the directory may be written.
int memfs_lookup(vop_cachedlookup_args *ap)
{
    vnode *dvp = ap->a_dvp;
    vnode **vpp = ap->a_vpp;
    lookup_component *cnp = ap->a_cnp;
    thread *td = cnp->thread;
    memfs_node *dir = NODE(dvp);
    bool last = (cnp->flags & NAMEF_IS_LAST) != 0;
    *vpp = nullptr;
    if (dir->mn_mount->mm_sync != nullptr) {
        dir->mn_mount->mm_sync(dir->mn_mount);
    }
    // vfs_cache_lookup has checked that dvp is a directory the caller may search.
    int error;
    if (dir->mn_nlink <= 0) {
        // Removed while the caller held it: no names in it any more.
        return ENOENT;
    }
    if (last && read_only(dvp) && (cnp->op == NAMEOP_DELETE || cnp->op == NAMEOP_RENAME)) {
        return EROFS;
    }
    if ((cnp->name_len == 1 && cnp->name_ptr[0] == '.') ||
        ((cnp->flags & NAMEF_IS_DOTDOT) != 0 && dir->mn_parent == dir)) {
        // "." and, at the top of the tree, "..": the directory itself.
        vref(dvp);
        *vpp = dvp;
        return 0;
    }
    if ((cnp->flags & NAMEF_IS_DOTDOT) != 0) {
        // The parent is locked with dvp unlocked, against the lock order down the tree.
        memfs_node *parent = dir->mn_parent;
        VOP_UNLOCK(dvp, 0, td);
        error = memfs_alloc_vp(dvp->v_mount, parent, static_cast<int>(cnp->lock_flags), td, vpp);
        vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
        return error;
    }
    memfs_dirent *de = memfs_dir_lookup(dir, cnp->name_ptr, static_cast<size_t>(cnp->name_len));
    if (de == nullptr) {
        if (last && (cnp->op == NAMEOP_CREATE || cnp->op == NAMEOP_RENAME)) {
            if (read_only(dvp)) {
                return EROFS;
            }
            error = VOP_ACCESS(dvp, VWRITE, cnp->cred, td);
            if (error != 0) {
                return error;
            }
            cnp->flags |= NAMEF_SAVE_NAME;
            return LOOKUP_CREATABLE;
        }
        if ((cnp->flags & NAMEF_MAKE_ENTRY) != 0 && cnp->op != NAMEOP_CREATE) {
            cache_enter(dvp, nullptr, cnp);
        }
        return ENOENT;
    }
    if (last && (cnp->op == NAMEOP_DELETE || cnp->op == NAMEOP_RENAME)) {
        error = VOP_ACCESS(dvp, VWRITE, cnp->cred, td);
        if (error != 0) {
            return error;
        }
        // A sticky directory lets only the owners remove or rename a name.
        if ((dir->mn_mode & VSVTX) != 0 && !privileged(cnp->cred) &&
            cnp->cred->cr_uid != dir->mn_uid && cnp->cred->cr_uid != de->md_node->mn_uid) {
            return EPERM;
        }
        if (de->md_node == dir) {
            return EISDIR;
        }
        cnp->flags |= NAMEF_SAVE_NAME;
    }
    error = memfs_alloc_vp(dvp->v_mount, de->md_node, static_cast<int>(cnp->lock_flags), td, vpp);
    if (error != 0) {
        return error;
    }
    if ((cnp->flags & NAMEF_MAKE_ENTRY) != 0 && cnp->op != NAMEOP_CREATE) {
        cache_enter(dvp, *vpp, cnp);
    }
    return 0;
}

int memfs_access(vop_access_args *ap)
{
    vnode *vp = ap->a_vp;
    memfs_node *n = NODE(vp);
    int mode = ap->a_mode;
    ucred *cred = ap->a_cred;
    if ((mode & VWRITE) != 0 && read_only(vp) && vp->v_type != VCHR) {
        return EROFS;
    }
    if ((mode & VWRITE) != 0 && (n->mn_flags & MEMFS_IMMUTABLE) != 0) {
        return EPERM;
    }
    if (privileged(cred)) {
        // Execution still needs one execute bit on a file.
        if ((mode & VEXEC) != 0 && vp->v_type != VDIR && (n->mn_mode & 0111) == 0) {
            return EACCES;
        }
        return 0;
    }
    int shift = 0;
    if (cred->cr_uid == n->mn_uid) {
        shift = 6;
    } else if (groupmember(n->mn_gid, cred)) {
        shift = 3;
    }
    int bits = (n->mn_mode >> shift) & 07;
    int want = ((mode & VREAD) ? 04 : 0) | ((mode & VWRITE) ? 02 : 0) | ((mode & VEXEC) ? 01 : 0);
    return (bits & want) == want ? 0 : EACCES;
}

int memfs_getattr(vop_getattr_args *ap)
{
    vnode *vp = ap->a_vp;
    memfs_node *n = NODE(vp);
    vattr *va = ap->a_vap;
    *va = vattr{};
    va->va_type = vp->v_type;
    va->va_mode = n->mn_mode;
    va->va_nlink = static_cast<int16_t>(n->mn_nlink);
    va->va_uid = n->mn_uid;
    va->va_gid = n->mn_gid;
    va->va_fsid = vp->v_mount != nullptr ? static_cast<uint32_t>(vp->v_mount->stat.f_fsid.val[0]) : 0;
    va->va_fileid = n->mn_ino;
    va->va_size = n->mn_type == memfs_type::dir ? (n->mn_size + 2) * MEMFS_DIRBLKSIZ : n->mn_size;
    va->va_blocksize = 4096;
    va->va_atime = n->mn_atime;
    va->va_mtime = n->mn_mtime;
    va->va_ctime = n->mn_ctime;
    va->va_birthtime = n->mn_ctime;
    va->va_gen = n->mn_gen;
    va->va_flags = n->mn_flags;
    va->va_rdev = n->mn_rdev != nullptr ? n->mn_rdev->si_inode : static_cast<uint32_t>(VNOVAL);
    va->va_bytes = n->mn_type == memfs_type::dir ? va->va_size : static_cast<int64_t>(n->mn_alloc);
    return 0;
}

int memfs_setattr(vop_setattr_args *ap)
{
    vnode *vp = ap->a_vp;
    memfs_node *n = NODE(vp);
    vattr *va = ap->a_vap;
    ucred *cred = ap->a_cred;
    if (va->va_type != VNON || va->va_nlink != static_cast<int16_t>(VNOVAL) ||
        va->va_fsid != static_cast<uint32_t>(VNOVAL) || va->va_fileid != VNOVAL ||
        va->va_blocksize != VNOVAL || va->va_rdev != static_cast<uint32_t>(VNOVAL) ||
        va->va_bytes != VNOVAL || va->va_gen != static_cast<uint32_t>(VNOVAL)) {
        return EINVAL;
    }
    bool owner = privileged(cred) || cred->cr_uid == n->mn_uid;
    if (read_only(vp)) {
        return EROFS;
    }
    if (va->va_flags != static_cast<uint32_t>(VNOVAL)) {
        if (!owner) {
            return EPERM;
        }
        n->mn_flags = va->va_flags;
        touch(&n->mn_ctime);
    }
    if ((n->mn_flags & MEMFS_IMMUTABLE) != 0) {
        return EPERM;
    }
    if (va->va_uid != static_cast<uint32_t>(VNOVAL) || va->va_gid != static_cast<uint32_t>(VNOVAL)) {
        uint32_t uid = va->va_uid != static_cast<uint32_t>(VNOVAL) ? va->va_uid : n->mn_uid;
        uint32_t gid = va->va_gid != static_cast<uint32_t>(VNOVAL) ? va->va_gid : n->mn_gid;
        // The owner may only give the file to a group of its own; the rest is privileged.
        if (!privileged(cred) &&
            (cred->cr_uid != n->mn_uid || uid != n->mn_uid || !groupmember(gid, cred))) {
            return EPERM;
        }
        if (!privileged(cred)) {
            n->mn_mode &= static_cast<uint16_t>(~(VSUID | VSGID));
        }
        n->mn_uid = uid;
        n->mn_gid = gid;
        touch(&n->mn_ctime);
    }
    if (va->va_size != VNOVAL) {
        if (vp->v_type == VDIR) {
            return EISDIR;
        }
        if (vp->v_type != VREG) {
            return EINVAL;
        }
        int error = VOP_ACCESS(vp, VWRITE, cred, curthread);
        if (error != 0) {
            return error;
        }
        error = n->mn_mount->mm_disk != nullptr ? memfs_bmap_resize(vp, va->va_size)
                                                : memfs_reg_resize(n, va->va_size);
        if (error != 0) {
            return error;
        }
        vnode_pager_setsize(vp, n->mn_size);
        touch(&n->mn_mtime);
        n->mn_ctime = n->mn_mtime;
    }
    if (va->va_atime.tv_sec != VNOVAL || va->va_mtime.tv_sec != VNOVAL) {
        if (!owner && ((va->va_vaflags & VA_UTIMES_NULL) == 0 ||
                       VOP_ACCESS(vp, VWRITE, cred, curthread) != 0)) {
            return EPERM;
        }
        if (va->va_atime.tv_sec != VNOVAL) {
            n->mn_atime = va->va_atime;
        }
        if (va->va_mtime.tv_sec != VNOVAL) {
            n->mn_mtime = va->va_mtime;
        }
        touch(&n->mn_ctime);
    }
    if (va->va_mode != static_cast<uint16_t>(VNOVAL)) {
        if (!owner) {
            return EPERM;
        }
        uint16_t mode = va->va_mode & 07777;
        if (!privileged(cred)) {
            // Only the privileged set the sticky bit on a file or give a group it lacks.
            if (vp->v_type != VDIR && (mode & VSVTX) != 0) {
                return EFTYPE;
            }
            if ((mode & VSGID) != 0 && !groupmember(n->mn_gid, cred)) {
                return EPERM;
            }
        }
        n->mn_mode = mode;
        touch(&n->mn_ctime);
    }
    return 0;
}

// A regular file's pages live in a VM object, made at its first open; mapped files and program
// images page through it.
int memfs_open(vop_open_args *ap)
{
    vnode *vp = ap->a_vp;
    memfs_node *n = NODE(vp);
    if (vp->v_type == VREG && n != nullptr) {
        vnode_create_vobject_off(vp, n->mn_size, ap->a_td);
    }
    return 0;
}

// A file kept in kernel memory writes its bytes there: the object's resident pages over the
// written range take them too, so that mappings see what read sees.
void update_resident_pages(vnode *vp, const memfs_node *n, int64_t start, int64_t end)
{
    vm_object *obj = v_object(vp);
    if (obj == nullptr || start >= end) {
        return;
    }
    VM_OBJECT_LOCK(obj);
    for (int64_t pstart = start & ~static_cast<int64_t>(PAGE_MASK); pstart < end;
         pstart += static_cast<int64_t>(PAGE_SIZE)) {
        vm_page *m = vm_page_lookup(obj, static_cast<uint64_t>(pstart) >> PAGE_SHIFT);
        if (m == nullptr || m->valid_bits == 0) {
            continue;
        }
        int64_t from = start > pstart ? start : pstart;
        int64_t to = end < pstart + static_cast<int64_t>(PAGE_SIZE) ? end
                                                                    : pstart + static_cast<int64_t>(PAGE_SIZE);
        __builtin_memcpy(static_cast<uint8_t *>(phys_ptr(VM_PAGE_TO_PHYS(m))) + (from - pstart),
                         n->mn_data + from, static_cast<size_t>(to - from));
    }
    VM_OBJECT_UNLOCK(obj);
}

int memfs_read(vop_read_args *ap)
{
    vnode *vp = ap->a_vp;
    uio *uio = ap->a_uio;
    memfs_node *n = NODE(vp);
    if (vp->v_type == VDIR) {
        return EISDIR;
    }
    if (vp->v_type != VREG) {
        return EINVAL;
    }
    if (uio->uio_offset < 0) {
        return EINVAL;
    }
    int error = 0;
    if (n->mn_mount->mm_disk != nullptr) {
        error = memfs_bmap_read(vp, uio, ap->a_ioflag);
    }
    while (n->mn_mount->mm_disk == nullptr && uio->uio_resid > 0 && uio->uio_offset < n->mn_size) {
        int64_t left = n->mn_size - uio->uio_offset;
        int len = left < uio->uio_resid ? static_cast<int>(left) : uio->uio_resid;
        error = uiomove(n->mn_data + uio->uio_offset, len, uio);
        if (error != 0) {
            break;
        }
    }
    if (vp->v_mount == nullptr || (vp->v_mount->flag & MNTF_NOATIME) == 0) {
        touch(&n->mn_atime);
    }
    return error;
}

int memfs_write(vop_write_args *ap)
{
    vnode *vp = ap->a_vp;
    uio *uio = ap->a_uio;
    memfs_node *n = NODE(vp);
    if (vp->v_type != VREG) {
        return vp->v_type == VDIR ? EISDIR : EINVAL;
    }
    if (read_only(vp)) {
        return EROFS;
    }
    if ((ap->a_ioflag & IO_APPEND) != 0) {
        uio->uio_offset = n->mn_size;
    }
    if (uio->uio_offset < 0) {
        return EINVAL;
    }
    if (uio->uio_resid == 0) {
        return 0;
    }
    int64_t end = uio->uio_offset + uio->uio_resid;
    if (end > MEMFS_FILE_MAX) {
        return EFBIG;
    }
    if (n->mn_mount->mm_disk != nullptr) {
        int error = memfs_bmap_write(vp, uio, ap->a_ioflag);
        vnode_pager_setsize(vp, n->mn_size);
        touch(&n->mn_mtime);
        n->mn_ctime = n->mn_mtime;
        if (ap->a_cred != nullptr && !privileged(ap->a_cred)) {
            n->mn_mode &= static_cast<uint16_t>(~(VSUID | VSGID));
        }
        return error;
    }
    int64_t old_size = n->mn_size;
    if (end > n->mn_size) {
        int error = memfs_reg_resize(n, end);
        if (error != 0) {
            return error;
        }
    }
    int64_t start = uio->uio_offset;
    int error = uiomove(n->mn_data + start, uio->uio_resid, uio);
    if (error != 0) {
        // Nothing beyond what reached the file stays.
        if (uio->uio_offset > old_size) {
            memfs_reg_resize(n, uio->uio_offset);
        } else {
            memfs_reg_resize(n, old_size);
        }
    }
    update_resident_pages(vp, n, start, uio->uio_offset);
    vnode_pager_setsize(vp, n->mn_size);
    touch(&n->mn_mtime);
    n->mn_ctime = n->mn_mtime;
    if (ap->a_cred != nullptr && !privileged(ap->a_cred)) {
        n->mn_mode &= static_cast<uint16_t>(~(VSUID | VSGID));
    }
    return error;
}

// A new node of type under the component's name in dvp (locked); its vnode, locked, in *vpp.
int make_node(vnode *dvp, vnode **vpp, lookup_component *cnp, vattr *vap, memfs_type type,
              const char *target)
{
    memfs_node *dir = NODE(dvp);
    if (read_only(dvp)) {
        return EROFS;
    }
    if (dir->mn_nlink <= 0) {
        // The directory was removed while the caller held it.
        return ENOENT;
    }
    if (type == memfs_type::dir && dir->mn_nlink >= MEMFS_LINK_COUNT_MAX) {
        return EMLINK;
    }
    uint32_t uid = cnp->cred != nullptr ? cnp->cred->cr_uid : 0;
    memfs_node *n = memfs_node_alloc(dir->mn_mount, type, vap->va_mode, uid, dir->mn_gid, dir);
    int error = 0;
    if (type == memfs_type::lnk) {
        error = memfs_link_set(n, target, __builtin_strlen(target));
    }
    if (error == 0) {
        error = memfs_dir_enter(dir, cnp->name_ptr, static_cast<size_t>(cnp->name_len), n);
    }
    if (error != 0) {
        memfs_node_release(n);
        return error;
    }
    error = memfs_alloc_vp(dvp->v_mount, n, LK_EXCLUSIVE, cnp->thread, vpp);
    if (error != 0) {
        memfs_node *gone;
        memfs_dir_remove(dir, cnp->name_ptr, static_cast<size_t>(cnp->name_len), &gone);
        memfs_node_release(gone);
        return error;
    }
    if ((cnp->flags & NAMEF_MAKE_ENTRY) != 0) {
        cache_enter(dvp, *vpp, cnp);
    }
    return 0;
}

int memfs_create(vop_create_args *ap)
{
    return make_node(ap->a_dvp, ap->a_vpp, ap->a_cnp, ap->a_vap, memfs_type::reg, nullptr);
}

int memfs_mkdir(vop_mkdir_args *ap)
{
    return make_node(ap->a_dvp, ap->a_vpp, ap->a_cnp, ap->a_vap, memfs_type::dir, nullptr);
}

int memfs_symlink(vop_symlink_args *ap)
{
    return make_node(ap->a_dvp, ap->a_vpp, ap->a_cnp, ap->a_vap, memfs_type::lnk, ap->a_target);
}

int memfs_remove(vop_remove_args *ap)
{
    vnode *dvp = ap->a_dvp;
    vnode *vp = ap->a_vp;
    lookup_component *cnp = ap->a_cnp;
    if (vp->v_type == VDIR) {
        return EPERM;
    }
    if (read_only(dvp)) {
        return EROFS;
    }
    if ((NODE(vp)->mn_flags & (MEMFS_IMMUTABLE | MEMFS_APPEND)) != 0 ||
        (NODE(dvp)->mn_flags & MEMFS_APPEND) != 0) {
        return EPERM;
    }
    memfs_dirent *de = memfs_dir_lookup(NODE(dvp), cnp->name_ptr, static_cast<size_t>(cnp->name_len));
    if (de == nullptr || de->md_node != NODE(vp)) {
        return ENOENT;
    }
    memfs_dir_remove(NODE(dvp), cnp->name_ptr, static_cast<size_t>(cnp->name_len), nullptr);
    cache_purge(vp);
    return 0;
}

int memfs_link(vop_link_args *ap)
{
    vnode *tdvp = ap->a_tdvp;
    vnode *vp = ap->a_vp;
    lookup_component *cnp = ap->a_cnp;
    if (vp->v_mount != tdvp->v_mount) {
        return EXDEV;
    }
    if (vp->v_type == VDIR) {
        return EPERM;
    }
    if (read_only(tdvp)) {
        return EROFS;
    }
    memfs_node *n = NODE(vp);
    if (n->mn_nlink <= 0) {
        return ENOENT;
    }
    if (n->mn_nlink >= MEMFS_LINK_COUNT_MAX) {
        return EMLINK;
    }
    if ((n->mn_flags & (MEMFS_IMMUTABLE | MEMFS_APPEND)) != 0) {
        return EPERM;
    }
    return memfs_dir_enter(NODE(tdvp), cnp->name_ptr, static_cast<size_t>(cnp->name_len), n);
}

int memfs_rmdir(vop_rmdir_args *ap)
{
    vnode *dvp = ap->a_dvp;
    vnode *vp = ap->a_vp;
    lookup_component *cnp = ap->a_cnp;
    if (vp == dvp) {
        return EINVAL;
    }
    if (vp->v_type != VDIR) {
        return ENOTDIR;
    }
    if (read_only(dvp)) {
        return EROFS;
    }
    memfs_node *n = NODE(vp);
    if (n->mn_dir != nullptr) {
        return ENOTEMPTY;
    }
    if (vp->v_mountedhere != nullptr) {
        return EBUSY;
    }
    memfs_dirent *de = memfs_dir_lookup(NODE(dvp), cnp->name_ptr, static_cast<size_t>(cnp->name_len));
    if (de == nullptr || de->md_node != n) {
        return ENOENT;
    }
    memfs_dir_remove(NODE(dvp), cnp->name_ptr, static_cast<size_t>(cnp->name_len), nullptr);
    cache_purge(dvp);
    cache_purge(vp);
    return 0;
}

// Renames fdvp/fcnp (fvp) to tdvp/tcnp (tvp, when the name exists). fdvp and fvp come referenced,
// tdvp and tvp referenced and locked; all four are released here.
int memfs_rename(vop_rename_args *ap)
{
    vnode *fdvp = ap->a_fdvp;
    vnode *fvp = ap->a_fvp;
    vnode *tdvp = ap->a_tdvp;
    vnode *tvp = ap->a_tvp;
    lookup_component *fcnp = ap->a_fcnp;
    lookup_component *tcnp = ap->a_tcnp;
    int error = 0;
    memfs_node *fdir = NODE(fdvp);
    memfs_node *tdir = NODE(tdvp);
    memfs_node *fnode = NODE(fvp);
    const char *fname = fcnp->name_ptr;
    size_t flen = static_cast<size_t>(fcnp->name_len);
    const char *tname = tcnp->name_ptr;
    size_t tlen = static_cast<size_t>(tcnp->name_len);
    memfs_dirent *fde = nullptr;

    if (fvp->v_mount != tdvp->v_mount || (tvp != nullptr && fvp->v_mount != tvp->v_mount)) {
        error = EXDEV;
        goto out;
    }
    if (read_only(tdvp)) {
        error = EROFS;
        goto out;
    }
    if (tvp == fvp) {
        // Two names of one file: nothing changes.
        goto out;
    }
    if ((flen == 1 && fname[0] == '.') || (fcnp->flags & NAMEF_IS_DOTDOT) != 0 ||
        fdvp == fvp) {
        error = EINVAL;
        goto out;
    }
    fde = memfs_dir_lookup(fdir, fname, flen);
    if (fde == nullptr || fde->md_node != fnode) {
        error = ENOENT;
        goto out;
    }
    if ((fnode->mn_flags & (MEMFS_IMMUTABLE | MEMFS_APPEND)) != 0 ||
        (fdir->mn_flags & MEMFS_APPEND) != 0) {
        error = EPERM;
        goto out;
    }
    if (fnode->mn_type == memfs_type::dir) {
        // A directory cannot move below itself.
        if (memfs_is_ancestor(fnode, tdir)) {
            error = EINVAL;
            goto out;
        }
    }
    if (tvp != nullptr) {
        memfs_node *tnode = NODE(tvp);
        if (tnode->mn_type == memfs_type::dir) {
            if (fnode->mn_type != memfs_type::dir) {
                error = EISDIR;
                goto out;
            }
            if (tnode->mn_dir != nullptr) {
                error = ENOTEMPTY;
                goto out;
            }
            if (tvp->v_mountedhere != nullptr) {
                error = EBUSY;
                goto out;
            }
        } else if (fnode->mn_type == memfs_type::dir) {
            error = ENOTDIR;
            goto out;
        }
        memfs_dir_remove(tdir, tname, tlen, nullptr);
        cache_purge(tvp);
        if (tnode->mn_type == memfs_type::dir) {
            cache_purge(tdvp);
        }
    } else if (fnode->mn_type == memfs_type::dir && tdir->mn_nlink >= MEMFS_LINK_COUNT_MAX) {
        error = EMLINK;
        goto out;
    }
    // Enter the new name before the old one goes, so the node never has no name.
    fnode->mn_nlink++;
    error = memfs_dir_enter(tdir, tname, tlen, fnode);
    fnode->mn_nlink--;
    if (error != 0) {
        goto out;
    }
    memfs_dir_remove(fdir, fname, flen, nullptr);
    if (fnode->mn_type == memfs_type::dir) {
        // memfs_dir_enter made tdir its parent; the removal uncounted fdir's link.
        fnode->mn_parent = tdir;
        cache_purge(fdvp);
    }
    cache_purge(fvp);
out:
    if (tvp != nullptr) {
        if (tvp == tdvp) {
            vrele(tvp);
        } else {
            vput(tvp);
        }
    }
    vput(tdvp);
    vrele(fdvp);
    vrele(fvp);
    return error;
}

int put_dirent(uio *uio, uint32_t ino, uint8_t type, const char *name, size_t len, bool *full)
{
    uint8_t rec[8 + MEMFS_NAME_MAX + 1 + 3] = {};
    size_t reclen = (8 + len + 1 + 3) & ~size_t{3};
    if (reclen > static_cast<size_t>(uio->uio_resid)) {
        *full = true;
        return 0;
    }
    rec[0] = static_cast<uint8_t>(ino >> 24);
    rec[1] = static_cast<uint8_t>(ino >> 16);
    rec[2] = static_cast<uint8_t>(ino >> 8);
    rec[3] = static_cast<uint8_t>(ino);
    rec[4] = static_cast<uint8_t>(reclen >> 8);
    rec[5] = static_cast<uint8_t>(reclen);
    rec[6] = type;
    rec[7] = static_cast<uint8_t>(len);
    __builtin_memcpy(rec + 8, name, len);
    int64_t offset = uio->uio_offset;
    int error = uiomove(rec, static_cast<int>(reclen), uio);
    // Offsets count entries, not bytes.
    uio->uio_offset = offset + 1;
    return error;
}

uint8_t dirent_type(const memfs_node *n)
{
    switch (n->mn_type) {
    case memfs_type::dir:
        return DT_DIR;
    case memfs_type::lnk:
        return DT_LNK;
    case memfs_type::chr:
        return DT_CHR;
    case memfs_type::reg:
        break;
    }
    return DT_REG;
}

// Entries 0 and 1 are "." and ".."; entry i + 2 is the directory's i-th name.
int memfs_readdir(vop_readdir_args *ap)
{
    vnode *vp = ap->a_vp;
    uio *uio = ap->a_uio;
    memfs_node *dir = NODE(vp);
    if (vp->v_type != VDIR) {
        return ENOTDIR;
    }
    if (uio->uio_offset < 0) {
        return EINVAL;
    }
    if (dir->mn_mount->mm_sync != nullptr) {
        dir->mn_mount->mm_sync(dir->mn_mount);
    }
    if (ap->a_ncookies != nullptr) {
        *ap->a_ncookies = 0;
        *ap->a_cookies = nullptr;
    }
    bool full = false;
    int error = 0;
    if (uio->uio_offset == 0) {
        error = put_dirent(uio, dir->mn_ino, DT_DIR, ".", 1, &full);
    }
    if (error == 0 && !full && uio->uio_offset == 1) {
        error = put_dirent(uio, dir->mn_parent->mn_ino, DT_DIR, "..", 2, &full);
    }
    int64_t i = 2;
    for (memfs_dirent *de = dir->mn_dir; de != nullptr && error == 0 && !full; de = de->md_next, i++) {
        if (i < uio->uio_offset) {
            continue;
        }
        error = put_dirent(uio, de->md_node->mn_ino, dirent_type(de->md_node), de->md_name,
                           de->md_namelen, &full);
    }
    if (ap->a_eofflag != nullptr) {
        *ap->a_eofflag = uio->uio_offset >= dir->mn_size + 2 ? 1 : 0;
    }
    if (vp->v_mount == nullptr || (vp->v_mount->flag & MNTF_NOATIME) == 0) {
        touch(&dir->mn_atime);
    }
    return error;
}

int memfs_readlink(vop_readlink_args *ap)
{
    vnode *vp = ap->a_vp;
    if (vp->v_type != VLNK) {
        return EINVAL;
    }
    memfs_node *n = NODE(vp);
    return uiomove(n->mn_data, static_cast<int>(n->mn_size), ap->a_uio);
}

int memfs_inactive(vop_inactive_args *ap)
{
    vnode *vp = ap->a_vp;
    memfs_node *n = NODE(vp);
    if (n != nullptr && n->mn_nlink <= 0 && block_mapped(vp)) {
        // A removed file's data need never reach the disk: its buffers and blocks go now,
        // before the vnode's reclaim would write them.
        (void)memfs_bmap_resize(vp, 0);
    }
    if (n == nullptr || n->mn_nlink <= 0) {
        // No name left: the node goes with its vnode.
        vrecycle(vp, ap->a_td);
    }
    return 0;
}

int memfs_reclaim(vop_reclaim_args *ap)
{
    vnode *vp = ap->a_vp;
    memfs_node *n = NODE(vp);
    vnode_destroy_vobject(vp);
    vp->v_data = nullptr;
    vfs_hash_remove(vp);
    // A vnode that lost the race to the hash was never the node's.
    if (n != nullptr && n->mn_vnode == vp) {
        n->mn_vnode = nullptr;
        memfs_node_release(n);
    }
    return 0;
}

int memfs_pathconf(vop_pathconf_args *ap)
{
    switch (ap->a_name) {
    case _PC_LINK_MAX:
        *ap->a_retval = MEMFS_LINK_COUNT_MAX;
        return 0;
    case _PC_NAME_MAX:
        *ap->a_retval = static_cast<int32_t>(MEMFS_NAME_MAX);
        return 0;
    case _PC_PATH_MAX:
        *ap->a_retval = NAMEI_PATH_MAX;
        return 0;
    case _PC_NO_TRUNC:
        *ap->a_retval = 1;
        return 0;
    default:
        return vop_stdpathconf(ap);
    }
}

int memfs_advlock(vop_advlock_args *ap)
{
    memfs_node *node = NODE(ap->a_vp);
    return lf_advlock(ap, &node->mn_lockf, static_cast<uint64_t>(node->mn_size));
}

int memfs_print(vop_print_args *ap)
{
    memfs_node *n = NODE(ap->a_vp);
    if (n != nullptr) {
        printf("\tmemfs node %u, %d links, size %lld\n", n->mn_ino, n->mn_nlink,
               static_cast<long long>(n->mn_size));
    }
    return 0;
}

} // namespace

constinit const vnodeops memfs_vnodeops = [] {
    vnodeops v{};
    v.vop_default = &default_vnodeops;
    v.vop_lookup = vfs_cache_lookup;
    v.vop_cachedlookup = memfs_lookup;
    v.vop_open = memfs_open;
    v.vop_access = memfs_access;
    v.vop_getattr = memfs_getattr;
    v.vop_setattr = memfs_setattr;
    v.vop_read = memfs_read;
    v.vop_write = memfs_write;
    v.vop_create = memfs_create;
    v.vop_mkdir = memfs_mkdir;
    v.vop_symlink = memfs_symlink;
    v.vop_remove = memfs_remove;
    v.vop_link = memfs_link;
    v.vop_rmdir = memfs_rmdir;
    v.vop_rename = memfs_rename;
    v.vop_readdir = memfs_readdir;
    v.vop_readlink = memfs_readlink;
    v.vop_inactive = memfs_inactive;
    v.vop_reclaim = memfs_reclaim;
    v.vop_pathconf = memfs_pathconf;
    v.vop_bmap = memfs_bmap;
    v.vop_strategy = memfs_strategy;
    v.vop_fsync = memfs_fsync;
    v.vop_print = memfs_print;
    v.vop_advlock = memfs_advlock;
    return v;
}();

} // namespace torva
