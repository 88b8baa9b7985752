// Path-name lookup: namei copies a path in and walks it from the process's root or current
// directory, following symbolic links; lookup walks one component at a time through the file
// systems, crossing mount points both ways; relookup repeats the lookup of a last component;
// NDFREE releases what a lookup left held.
#include "sys/security/mac/mac_framework.h"
#include "sys/sys/errno.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/kernel.h"
#include "sys/sys/lockmgr.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mount.h"
#include "sys/sys/mutex.h"
#include "sys/sys/namei.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/uio.h"
#include "sys/sys/vnode.h"
#include "sys/vm/uma.h"

namespace torva {

constinit vnode *rootvnode = nullptr;
constinit uma_zone *namei_zone = nullptr;
constinit int32_t lookup_shared = 0;
constinit int mpsafe_vfs = 0;

SYSCTL_DECL(_vfs);
SYSCTL_DECL(_debug);
SYSCTL_INT(_vfs, OID_AUTO, lookup_shared, CTLFLAG_RW, &lookup_shared, 0,
           "Enables/Disables shared locks for path name translation");
TUNABLE_INT("debug.mpsafevfs", &mpsafe_vfs);
SYSCTL_INT(_debug, OID_AUTO, mpsafevfs, CTLFLAG_RD, &mpsafe_vfs, 0, "MPSAFE VFS");

void nameiinit()
{
    namei_zone =
        uma_zcreate("NAMEI", NAMEI_PATH_MAX, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_INT, 0);
}

SYSINIT(namei, SI_SUB_VFS, SI_ORDER_SECOND, nameiinit, nullptr);

bool vfs_needs_giant(const mount *mp)
{
    return mpsafe_vfs == 0 || (mp != nullptr && (mp->kern_flag & MNTKF_MPSAFE) == 0);
}

int vfs_lock_giant(const mount *mp)
{
    if (!vfs_needs_giant(mp)) {
        return 0;
    }
    mtx_lock(&Giant);
    return 1;
}

void vfs_unlock_giant(int locked)
{
    if (locked != 0) {
        mtx_unlock(&Giant);
    }
}

namespace {

void giant_release(int &held)
{
    if (held != 0) {
        mtx_unlock(&Giant);
        held = 0;
    }
}

bool is_last(const nameidata *nd)
{
    return *nd->next == '\0';
}

// The mount covered by the root of dp's file system, or null.
vnode *covered_by(vnode *dp)
{
    if ((dp->v_vflag & VV_ROOT) == 0 || dp->v_mount == nullptr) {
        return nullptr;
    }
    return dp->v_mount->vnodecovered;
}

void free_path_buf(lookup_component *cnp)
{
    if (cnp->path_buf != nullptr) {
        uma_zfree(namei_zone, cnp->path_buf);
        cnp->path_buf = nullptr;
    }
    cnp->flags &= ~NAMEF_HAS_BUFFER;
}

} // namespace

int namei(nameidata *nd)
{
    lookup_component *cnp = &nd->cn;
    thread *td = cnp->thread;
    proc *p = td->td_proc;
    cnp->cred = td->td_ucred;
    if (lookup_shared == 0) {
        cnp->flags &= ~NAMEF_LOCK_SHARED;
    }
    if ((cnp->flags & NAMEF_HAS_BUFFER) == 0 || cnp->path_buf == nullptr) {
        cnp->path_buf = static_cast<char *>(uma_zalloc(namei_zone, M_WAITOK));
    }
    size_t copied = 0;
    int error = copyinstrfrom(nd->path, cnp->path_buf, NAMEI_PATH_MAX, &copied,
                              nd->path_space == UIO_SYSSPACE ? UIO_SYSSPACE : UIO_USERSPACE);
    nd->path_len = static_cast<int32_t>(copied);
    if (error == 0 && cnp->path_buf[0] == '\0') {
        error = ENOENT;
    }
    if (error != 0) {
        free_path_buf(cnp);
        nd->vp = nullptr;
        return error;
    }
    nd->loop_count = 0;

    // The starting points: the table's root, jail and current directories.
    filedesc *fdp = p->p_fd;
    FILEDESC_LOCK(fdp);
    nd->root_dir = fdp->fd_root != nullptr ? fdp->fd_root : rootvnode;
    nd->top_dir = fdp->fd_jailroot;
    vnode *dp = fdp->fd_cwd;
    if (dp == nullptr) {
        FILEDESC_UNLOCK(fdp);
        free_path_buf(cnp);
        nd->vp = nullptr;
        return ENOENT;
    }
    int giant = vfs_lock_giant(dp->v_mount);
    vref(dp);
    FILEDESC_UNLOCK(fdp);

    for (;;) {
        cnp->name_ptr = cnp->path_buf;
        if (cnp->name_ptr[0] == '/') {
            vrele(dp);
            giant_release(giant);
            while (*cnp->name_ptr == '/') {
                cnp->name_ptr++;
                nd->path_len--;
            }
            dp = nd->root_dir;
            if (dp == nullptr) {
                // No root directory yet: nothing to start from.
                free_path_buf(cnp);
                nd->vp = nullptr;
                return ENOENT;
            }
            giant = vfs_lock_giant(dp->v_mount);
            vref(dp);
        }
        if (giant != 0) {
            cnp->flags |= NAMEF_GIANT_HELD;
        }
        nd->start_dir = dp;
        // The walk takes over the directory and the Giant hold.
        error = lookup(nd);
        giant = 0;
        if (error != 0) {
            free_path_buf(cnp);
            return error;
        }
        if ((cnp->flags & NAMEF_IS_SYMLINK) == 0) {
            if ((cnp->flags & (NAMEF_SAVE_NAME | NAMEF_SAVESTART)) != 0) {
                cnp->flags |= NAMEF_HAS_BUFFER;
            } else {
                free_path_buf(cnp);
            }
            if ((cnp->flags & NAMEF_MPSAFE) == 0 && (cnp->flags & NAMEF_GIANT_HELD) != 0) {
                mtx_unlock(&Giant);
                cnp->flags &= ~NAMEF_GIANT_HELD;
            }
            return 0;
        }

        // A symbolic link: read it and walk its text followed by the rest of the path.
        if (nd->loop_count >= MAXSYMLINKS) {
            error = ELOOP;
            break;
        }
        nd->loop_count++;
        if ((cnp->flags & NAMEF_NO_MAC_CHECK) == 0) {
            error = mac_check_vnode_readlink(cnp->cred, nd->vp);
            if (error != 0) {
                break;
            }
        }
        // A link that ends the path is read into the path buffer itself.
        bool fresh = nd->path_len > 1;
        char *cp = fresh ? static_cast<char *>(uma_zalloc(namei_zone, M_WAITOK)) : cnp->path_buf;
        iovec aiov{cp, NAMEI_PATH_MAX};
        uio auio{};
        auio.uio_segs = &aiov;
        auio.uio_nsegs = 1;
        auio.uio_offset = 0;
        auio.uio_dir = UIO_READ;
        auio.uio_space = UIO_SYSSPACE;
        auio.uio_thread = td;
        auio.uio_resid = NAMEI_PATH_MAX;
        error = VOP_READLINK(nd->vp, &auio, cnp->cred);
        int32_t linklen = NAMEI_PATH_MAX - auio.uio_resid;
        if (error == 0 && linklen == 0) {
            error = ENOENT;
        }
        if (error == 0 && linklen + nd->path_len >= NAMEI_PATH_MAX) {
            error = ENAMETOOLONG;
        }
        if (error != 0) {
            if (fresh) {
                uma_zfree(namei_zone, cp);
            }
            break;
        }
        if (fresh) {
            __builtin_memcpy(cp + linklen, nd->next, static_cast<size_t>(nd->path_len));
            uma_zfree(namei_zone, cnp->path_buf);
            cnp->path_buf = cp;
        } else {
            cp[linklen] = '\0';
        }
        nd->path_len += linklen;
        vput(nd->vp);
        nd->vp = nullptr;
        dp = nd->dvp;
        nd->dvp = nullptr;
        giant = (cnp->flags & NAMEF_GIANT_HELD) != 0 ? 1 : 0;
        cnp->flags &= ~NAMEF_GIANT_HELD;
    }
    free_path_buf(cnp);
    vput(nd->vp);
    vrele(nd->dvp);
    if ((cnp->flags & NAMEF_GIANT_HELD) != 0) {
        mtx_unlock(&Giant);
        cnp->flags &= ~NAMEF_GIANT_HELD;
    }
    nd->vp = nullptr;
    nd->dvp = nullptr;
    return error;
}

int lookup(nameidata *nd)
{
    lookup_component *cnp = &nd->cn;
    thread *td = cnp->thread;
    // Giant taken for the current directory (dvp) and for the current result (dp).
    int dvfslocked = 0;
    int vfslocked = (cnp->flags & NAMEF_GIANT_HELD) != 0 ? 1 : 0;
    cnp->flags &= ~(NAMEF_GIANT_HELD | NAMEF_IS_SYMLINK);
    bool wantparent = (cnp->flags & (NAMEF_LOCK_PARENT | NAMEF_WANT_PARENT)) != 0;
    bool docache = (cnp->flags & NAMEF_NO_CACHE) == 0;
    if (cnp->op == NAMEOP_DELETE ||
        (wantparent && cnp->op != NAMEOP_CREATE && cnp->op != NAMEOP_LOOKUP)) {
        docache = false;
    }
    bool rdonly = (cnp->flags & NAMEF_READ_ONLY) != 0;
    bool trailing_slash = false;
    bool dpunlocked = false;
    int error = 0;
    nd->dvp = nullptr;
    cnp->lock_flags = lookup_shared != 0 ? LK_SHARED : LK_EXCLUSIVE;
    vnode *dp = nd->start_dir;
    nd->start_dir = nullptr;
    vn_lock(dp, static_cast<int>(cnp->lock_flags) | LK_RETRY, td);

dirloop:
    // The next component: up to the first "/" or the end.
    cnp->consume = 0;
    {
        char *cp = cnp->name_ptr;
        while (*cp != '\0' && *cp != '/') {
            cp++;
        }
        cnp->name_len = static_cast<int32_t>(cp - cnp->name_ptr);
        if (cnp->name_len > NAMEI_NAME_MAX) {
            error = ENAMETOOLONG;
            goto bad;
        }
        nd->path_len -= cnp->name_len;
        nd->next = cp;
        // Slashes that only end the path: the name must be a directory (or become one).
        char *first = nullptr;
        while (*nd->next == '/' && (nd->next[1] == '/' || nd->next[1] == '\0')) {
            if (first == nullptr) {
                first = nd->next;
            }
            nd->next++;
            nd->path_len--;
        }
        if (first != nullptr && *nd->next == '\0') {
            *first = '\0';
            trailing_slash = true;
        }
    }
    cnp->flags |= NAMEF_MAKE_ENTRY;
    if (is_last(nd) && !docache) {
        cnp->flags &= ~NAMEF_MAKE_ENTRY;
    }
    if (cnp->name_len == 2 && cnp->name_ptr[0] == '.' && cnp->name_ptr[1] == '.') {
        cnp->flags |= NAMEF_IS_DOTDOT;
    } else {
        cnp->flags &= ~NAMEF_IS_DOTDOT;
    }
    if (is_last(nd)) {
        cnp->flags |= NAMEF_IS_LAST;
    } else {
        cnp->flags &= ~NAMEF_IS_LAST;
    }

    // An empty component: the path was "/" (or a link restarted on it).
    if (cnp->name_ptr[0] == '\0') {
        if (dp->v_type != VDIR) {
            error = ENOTDIR;
            goto bad;
        }
        if (cnp->op != NAMEOP_LOOKUP) {
            error = EISDIR;
            goto bad;
        }
        if (wantparent) {
            nd->dvp = dp;
            vref(dp);
        }
        nd->vp = dp;
        // One vnode is both results: locked as the leaf, as at the end of any path (and as
        // NDFREE releases it).
        if ((cnp->flags & NAMEF_LOCK_LEAF) == 0) {
            VOP_UNLOCK(dp, 0, td);
        }
        if ((cnp->flags & NAMEF_SAVESTART) != 0) {
            panic("lookup: SAVESTART");
        }
        goto success;
    }

    // "..": stays at the process's root, the jail's top and the global root; leaves the root
    // of a mounted file system for the directory it covers.
    if ((cnp->flags & NAMEF_IS_DOTDOT) != 0) {
        if (is_last(nd) && (cnp->op == NAMEOP_DELETE || cnp->op == NAMEOP_RENAME)) {
            error = EINVAL;
            goto bad;
        }
        for (;;) {
            if (dp == nd->root_dir || dp == nd->top_dir || dp == rootvnode) {
                nd->dvp = dp;
                nd->vp = dp;
                vref(dp);
                dvfslocked = 0;
                goto nextname;
            }
            if ((dp->v_vflag & VV_ROOT) == 0 || (cnp->flags & NAMEF_NO_CROSS_MOUNT) != 0) {
                break;
            }
            if ((dp->v_iflag & VI_DOOMED) != 0) {
                error = EBADF;
                goto bad;
            }
            vnode *covered = covered_by(dp);
            if (covered == nullptr) {
                break;
            }
            // The lower vnode goes before the covered one is locked.
            vnode *tdp = dp;
            int tvfslocked = vfslocked;
            dp = covered;
            vfslocked = vfs_lock_giant(dp->v_mount);
            vref(dp);
            vput(tdp);
            giant_release(tvfslocked);
            vn_lock(dp, static_cast<int>(cnp->lock_flags) | LK_RETRY, td);
        }
    }

unionlookup:
    if ((cnp->flags & NAMEF_NO_MAC_CHECK) == 0) {
        error = mac_check_vnode_lookup(cnp->cred, dp, cnp);
        if (error != 0) {
            goto bad;
        }
    }
    nd->dvp = dp;
    nd->vp = nullptr;
    if (is_last(nd) && (cnp->flags & NAMEF_LOCK_PARENT) != 0 && VOP_ISLOCKED(dp, td) == LK_SHARED) {
        vn_lock(dp, LK_UPGRADE | LK_RETRY, td);
    }
    if (is_last(nd) && (cnp->flags & NAMEF_LOCK_LEAF) != 0 &&
        (cnp->flags & NAMEF_LOCK_SHARED) == 0) {
        cnp->lock_flags = LK_EXCLUSIVE;
    }
    dvfslocked = vfslocked;
    vfslocked = 0;
    error = VOP_LOOKUP(dp, &nd->vp, cnp);
    if (error != 0) {
        nd->vp = nullptr;
        vnode *covered = covered_by(dp);
        if (error == ENOENT && covered != nullptr && (dp->v_mount->flag & MNTF_UNION) != 0) {
            vnode *tdp = dp;
            dp = covered;
            vfslocked = vfs_lock_giant(dp->v_mount);
            vref(dp);
            vput(tdp);
            giant_release(dvfslocked);
            nd->dvp = nullptr;
            vn_lock(dp, static_cast<int>(cnp->lock_flags) | LK_RETRY, td);
            goto unionlookup;
        }
        // The directory is dp's again for the failure's release.
        vfslocked = dvfslocked;
        dvfslocked = 0;
        if (error != LOOKUP_CREATABLE) {
            goto bad;
        }
        // No such name, and it may be created.
        if (rdonly) {
            error = EROFS;
            goto bad;
        }
        if (is_last(nd) && trailing_slash && (cnp->flags & NAMEF_WILL_BE_DIR) == 0) {
            error = ENOENT;
            goto bad;
        }
        if ((cnp->flags & NAMEF_LOCK_PARENT) == 0) {
            VOP_UNLOCK(dp, 0, td);
        }
        if ((cnp->flags & NAMEF_SAVESTART) != 0) {
            nd->start_dir = nd->dvp;
            vref(nd->start_dir);
        }
        // A caller that wants no parent gets none: NDFREE would never release it.
        if (!wantparent) {
            vrele(nd->dvp);
            nd->dvp = nullptr;
            giant_release(vfslocked);
        }
        goto success;
    }

    // Found. The file system may have taken more than the component.
    if (cnp->consume > 0) {
        cnp->name_ptr += cnp->consume;
        nd->next += cnp->consume;
        nd->path_len -= cnp->consume;
        cnp->consume = 0;
    }
    dp = nd->vp;
    vfslocked = vfs_lock_giant(dp->v_mount);

    // Mount points: down into the file systems mounted here, one by one.
    for (;;) {
        if (dp->v_type != VDIR || (cnp->flags & NAMEF_NO_CROSS_MOUNT) != 0) {
            break;
        }
        mount *mp = dp->v_mountedhere;
        if (mp == nullptr) {
            break;
        }
        if (vfs_busy(mp, 0, nullptr, td) != 0) {
            continue;
        }
        vput(dp);
        giant_release(vfslocked);
        vfslocked = vfs_lock_giant(mp);
        if (nd->dvp != dp) {
            VOP_UNLOCK(nd->dvp, 0, td);
        }
        vnode *tdp = nullptr;
        error = VFS_ROOT(mp, static_cast<int>(cnp->lock_flags), &tdp, td);
        vfs_unbusy(mp, td);
        vn_lock(nd->dvp, static_cast<int>(cnp->lock_flags) | LK_RETRY, td);
        if (error != 0) {
            // dp is gone already; the directory is released alone.
            vput(nd->dvp);
            nd->dvp = nullptr;
            dpunlocked = true;
            goto bad;
        }
        nd->vp = dp = tdp;
    }

nextname:
    // A symbolic link to follow: namei reads it.
    if (dp->v_type == VLNK &&
        ((cnp->flags & NAMEF_FOLLOW) != 0 || trailing_slash || *nd->next == '/')) {
        cnp->flags |= NAMEF_IS_SYMLINK;
        if ((dp->v_iflag & VI_DOOMED) != 0) {
            error = EBADF;
            goto bad2;
        }
        if (dp->v_mount != nullptr && (dp->v_mount->flag & MNTF_NOSYMFOLLOW) != 0) {
            error = EACCES;
            goto bad2;
        }
        if (nd->dvp != dp) {
            VOP_UNLOCK(nd->dvp, 0, td);
        }
        goto success;
    }
    if (trailing_slash && dp->v_type != VDIR) {
        error = ENOTDIR;
        goto bad2;
    }

    // More to come: dp is the next directory.
    if (*nd->next == '/') {
        cnp->name_ptr = nd->next;
        while (*cnp->name_ptr == '/') {
            cnp->name_ptr++;
            nd->path_len--;
        }
        if (nd->dvp == dp) {
            vrele(nd->dvp);
        } else {
            vput(nd->dvp);
        }
        nd->dvp = nullptr;
        giant_release(dvfslocked);
        goto dirloop;
    }

    // The end of the path.
    if (rdonly && (cnp->op == NAMEOP_DELETE || cnp->op == NAMEOP_RENAME)) {
        error = EROFS;
        goto bad2;
    }
    if ((cnp->flags & NAMEF_SAVESTART) != 0) {
        nd->start_dir = nd->dvp;
        vref(nd->start_dir);
    }
    if (!wantparent) {
        if (nd->dvp == dp) {
            vrele(nd->dvp);
        } else {
            vput(nd->dvp);
        }
        nd->dvp = nullptr;
        giant_release(dvfslocked);
    } else if ((cnp->flags & NAMEF_LOCK_PARENT) == 0 && nd->dvp != dp) {
        VOP_UNLOCK(nd->dvp, 0, td);
    }
    if ((cnp->flags & NAMEF_LOCK_LEAF) == 0) {
        VOP_UNLOCK(dp, 0, td);
    }

success:
    if (vfslocked != 0 && dvfslocked != 0) {
        giant_release(dvfslocked);
    }
    if (vfslocked != 0 || dvfslocked != 0) {
        cnp->flags |= NAMEF_GIANT_HELD;
    }
    return 0;

bad2:
    if (nd->dvp == dp) {
        vrele(nd->dvp);
    } else {
        vput(nd->dvp);
    }
bad:
    if (!dpunlocked) {
        vput(dp);
    }
    giant_release(vfslocked);
    giant_release(dvfslocked);
    cnp->flags &= ~NAMEF_GIANT_HELD;
    nd->vp = nullptr;
    nd->dvp = nullptr;
    return error;
}

int relookup(vnode *dvp, vnode **vpp, lookup_component *cnp)
{
    thread *td = cnp->thread;
    bool wantparent = (cnp->flags & (NAMEF_LOCK_PARENT | NAMEF_WANT_PARENT)) != 0;
    bool rdonly = (cnp->flags & NAMEF_READ_ONLY) != 0;
    cnp->flags &= ~NAMEF_IS_SYMLINK;
    cnp->lock_flags = LK_EXCLUSIVE;
    vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
    int error = 0;

    if (cnp->name_ptr[0] == '\0') {
        if (cnp->op != NAMEOP_LOOKUP || wantparent) {
            error = EISDIR;
            goto bad;
        }
        if (dvp->v_type != VDIR) {
            error = ENOTDIR;
            goto bad;
        }
        if ((cnp->flags & NAMEF_LOCK_LEAF) == 0) {
            VOP_UNLOCK(dvp, 0, td);
        }
        *vpp = dvp;
        if ((cnp->flags & NAMEF_SAVESTART) != 0) {
            panic("lookup: SAVESTART");
        }
        return 0;
    }
    if ((cnp->flags & NAMEF_IS_DOTDOT) != 0) {
        panic("relookup: lookup on dot-dot");
    }

    error = VOP_LOOKUP(dvp, vpp, cnp);
    if (error != 0) {
        *vpp = nullptr;
        if (error != LOOKUP_CREATABLE) {
            goto bad;
        }
        if (rdonly) {
            error = EROFS;
            goto bad;
        }
        if ((cnp->flags & NAMEF_SAVESTART) != 0) {
            vref(dvp);
        }
        if ((cnp->flags & NAMEF_LOCK_PARENT) == 0) {
            VOP_UNLOCK(dvp, 0, td);
        }
        return 0;
    }
    {
        vnode *dp = *vpp;
        if (rdonly && (cnp->op == NAMEOP_DELETE || cnp->op == NAMEOP_RENAME)) {
            if (dp == dvp) {
                vrele(dvp);
            } else {
                vput(dvp);
            }
            vput(dp);
            *vpp = nullptr;
            return EROFS;
        }
        if ((cnp->flags & NAMEF_LOCK_PARENT) == 0 && dp != dvp) {
            if (wantparent) {
                VOP_UNLOCK(dvp, 0, td);
            } else {
                vput(dvp);
            }
        } else if (dp == dvp && !wantparent) {
            vrele(dvp);
        }
        if ((cnp->flags & NAMEF_SAVESTART) != 0) {
            vref(dvp);
        }
        if ((cnp->flags & NAMEF_LOCK_LEAF) == 0) {
            VOP_UNLOCK(dp, 0, td);
        }
        return 0;
    }

bad:
    vput(dvp);
    *vpp = nullptr;
    return error;
}

void NDFREE(nameidata *nd, unsigned keep)
{
    lookup_component *cnp = &nd->cn;
    thread *td = cnp->thread;
    if ((keep & NDFREE_KEEP_PATH_BUFFER) == 0 && (cnp->flags & NAMEF_HAS_BUFFER) != 0) {
        free_path_buf(cnp);
    }
    bool leaf_locked = (cnp->flags & NAMEF_LOCK_LEAF) != 0 && nd->vp != nullptr &&
                       (keep & NDFREE_KEEP_LEAF_LOCK) == 0;
    bool parent_locked = (cnp->flags & NAMEF_LOCK_PARENT) != 0 && nd->dvp != nd->vp &&
                         (keep & NDFREE_KEEP_PARENT_LOCK) == 0;
    if ((keep & NDFREE_KEEP_LEAF_REF) == 0 && nd->vp != nullptr) {
        if (leaf_locked) {
            vput(nd->vp);
        } else {
            vrele(nd->vp);
        }
        nd->vp = nullptr;
    } else if (leaf_locked) {
        VOP_UNLOCK(nd->vp, 0, td);
    }
    if ((keep & NDFREE_KEEP_PARENT_REF) == 0 &&
        (cnp->flags & (NAMEF_LOCK_PARENT | NAMEF_WANT_PARENT)) != 0 && nd->dvp != nullptr) {
        if (parent_locked) {
            vput(nd->dvp);
        } else {
            vrele(nd->dvp);
        }
        nd->dvp = nullptr;
    } else if (parent_locked && nd->dvp != nullptr) {
        VOP_UNLOCK(nd->dvp, 0, td);
    }
    if ((keep & NDFREE_KEEP_START_REF) == 0 && (cnp->flags & NAMEF_SAVESTART) != 0 &&
        nd->start_dir != nullptr) {
        vrele(nd->start_dir);
        nd->start_dir = nullptr;
    }
}

int kern_alternate_path(thread *td, const char *prefix, const char *path, int path_space,
                        char **pathbuf, int create)
{
    auto *buf = static_cast<char *>(malloc(NAMEI_PATH_MAX, M_TEMP, M_WAITOK));
    *pathbuf = buf;
    size_t prefixlen = 0;
    while (prefix[prefixlen] != '\0' && prefixlen < NAMEI_PATH_MAX) {
        prefixlen++;
    }
    if (prefixlen >= NAMEI_PATH_MAX) {
        free(buf, M_TEMP);
        *pathbuf = nullptr;
        return EINVAL;
    }
    __builtin_memcpy(buf, prefix, prefixlen);
    size_t copied = 0;
    int error = copyinstrfrom(path, buf + prefixlen, NAMEI_PATH_MAX - prefixlen, &copied,
                              path_space == UIO_SYSSPACE ? UIO_SYSSPACE : UIO_USERSPACE);
    if (error != 0) {
        free(buf, M_TEMP);
        *pathbuf = nullptr;
        return error;
    }
    char *ptr = buf + prefixlen;
    if (*ptr != '/') {
        error = EINVAL;
        goto keep_path;
    }
    {
        nameidata nd;
        nameidata ndroot;
        if (create != 0) {
            // The directory the name is to be made in must exist.
            char *cp = ptr + copied - 1;
            while (cp > ptr && *cp != '/') {
                cp--;
            }
            *cp = '\0';
            NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_FOLLOW | NAMEF_MPSAFE, UIO_SYSSPACE, buf, td);
            error = namei(&nd);
            *cp = '/';
            if (error != 0) {
                goto keep_path;
            }
        } else {
            NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_FOLLOW | NAMEF_MPSAFE, UIO_SYSSPACE, buf, td);
            error = namei(&nd);
            if (error != 0) {
                goto keep_path;
            }
            // A path that leads back to the prefix's root uses the real root instead.
            NDINIT(&ndroot, NAMEOP_LOOKUP, NAMEF_FOLLOW | NAMEF_MPSAFE, UIO_SYSSPACE, prefix, td);
            error = namei(&ndroot);
            if (error == 0) {
                if (nd.vp == ndroot.vp) {
                    error = ENOENT;
                }
                NDFREE(&ndroot, NDFREE_ONLY_PATH_BUFFER);
                vrele(ndroot.vp);
                if ((ndroot.cn.flags & NAMEF_GIANT_HELD) != 0) {
                    mtx_unlock(&Giant);
                }
            }
        }
        NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
        vrele(nd.vp);
        if ((nd.cn.flags & NAMEF_GIANT_HELD) != 0) {
            mtx_unlock(&Giant);
        }
    }

keep_path:
    if (error != 0) {
        // The caller's path, without the prefix.
        __builtin_memmove(buf, ptr, copied);
    }
    return error;
}

} // namespace torva
