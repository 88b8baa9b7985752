// Export lists: a mount can be marked exported for network file access with a default export
// (flags and anonymous credentials for every client), and one mount can be the public file
// system with an optional index file. Export entries for particular client addresses are
// accepted and marked, but not stored.
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mount.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"
#include "sys/sys/vnode.h"

namespace torva {

constinit nfs_public nfs_pub{};

namespace {

// The longest client address of an export entry.
constexpr int MAX_EXPORT_ADDRLEN = 232;
// The index file name buffer.
constexpr size_t INDEXFILE_SIZE = 256;

void free_export(mount *mp)
{
    free(mp->exportinfo, M_MOUNT);
    mp->exportinfo = nullptr;
}

} // namespace

int vfs_setpublicfs(mount *mp, netexport *, export_args *argp)
{
    if (mp == nullptr) {
        if (nfs_pub.valid != 0) {
            nfs_pub.valid = 0;
            if (nfs_pub.indexfile != nullptr) {
                free(nfs_pub.indexfile, M_TEMP);
                nfs_pub.indexfile = nullptr;
            }
        }
        return 0;
    }
    if (nfs_pub.valid != 0 && nfs_pub.mp != mp) {
        return EBUSY;
    }

    nfs_pub.fh = {};
    nfs_pub.fh.fh_fsid = mp->stat.f_fsid;
    vnode *rvp;
    int error = VFS_ROOT(mp, LK_EXCLUSIVE, &rvp, curthread);
    if (error != 0) {
        return error;
    }
    error = VFS_VPTOFH(rvp, mp, &nfs_pub.fh.fh_fid);
    vput(rvp);
    if (error != 0) {
        return error;
    }

    // A mount made public again replaces its index name.
    if (nfs_pub.indexfile != nullptr) {
        free(nfs_pub.indexfile, M_TEMP);
        nfs_pub.indexfile = nullptr;
    }
    if (argp->ex_indexfile != nullptr) {
        auto *name = static_cast<char *>(malloc(INDEXFILE_SIZE, M_TEMP, M_WAITOK | M_ZERO));
        error = copyinstr(argp->ex_indexfile, name, INDEXFILE_SIZE - 1, nullptr);
        if (error == 0) {
            for (const char *c = name; *c != '\0'; c++) {
                if (*c == '/') {
                    error = EINVAL;
                    break;
                }
            }
        }
        if (error != 0) {
            free(name, M_TEMP);
            return error;
        }
        nfs_pub.indexfile = name;
    }
    nfs_pub.mp = mp;
    nfs_pub.valid = 1;
    return 0;
}

int vfs_export(mount *mp, export_args *argp)
{
    if ((argp->ex_flags & MNTF_DELEXPORT) != 0) {
        if (mp->exportinfo == nullptr) {
            return ENOENT;
        }
        if ((mp->flag & MNTF_EXPUBLIC) != 0) {
            vfs_setpublicfs(nullptr, nullptr, nullptr);
            MNT_ILOCK(mp);
            mp->flag &= ~MNTF_EXPUBLIC;
            MNT_IUNLOCK(mp);
        }
        free_export(mp);
        MNT_ILOCK(mp);
        mp->flag &= ~(MNTF_EXPORTED | MNTF_DEFEXPORTED);
        MNT_IUNLOCK(mp);
    }
    if ((argp->ex_flags & MNTF_EXPORTED) == 0) {
        return 0;
    }
    if (mp->exportinfo == nullptr) {
        mp->exportinfo =
            static_cast<netexport *>(malloc(sizeof(netexport), M_MOUNT, M_WAITOK | M_ZERO));
    }
    netexport *nep = mp->exportinfo;
    if ((argp->ex_flags & MNTF_EXPUBLIC) != 0) {
        int error = vfs_setpublicfs(mp, nep, argp);
        if (error != 0) {
            return error;
        }
        MNT_ILOCK(mp);
        mp->flag |= MNTF_EXPUBLIC;
        MNT_IUNLOCK(mp);
    }
    if (argp->ex_anon_version != 0) {
        return EINVAL;
    }
    if (argp->ex_addrlen == 0) {
        // The default export; a later one replaces it.
        nep->ne_flags = static_cast<int32_t>(argp->ex_flags);
        nep->ne_anon = {};
        nep->ne_anon.cr_ref = 1;
        nep->ne_anon.cr_uid = argp->ex_anon_uid;
        // The record holds 16 groups: a larger count is cut to what it holds.
        int ngroups = argp->ex_anon_ngroups;
        if (ngroups > NGROUPS) {
            ngroups = NGROUPS;
        }
        nep->ne_anon.cr_ngroups = static_cast<int16_t>(ngroups);
        for (int i = 0; i < NGROUPS; i++) {
            nep->ne_anon.cr_groups[i] = argp->ex_anon_groups[i];
        }
        MNT_ILOCK(mp);
        mp->flag |= MNTF_DEFEXPORTED;
        MNT_IUNLOCK(mp);
    } else if (argp->ex_addrlen > MAX_EXPORT_ADDRLEN) {
        return EINVAL;
    }
    MNT_ILOCK(mp);
    mp->flag |= MNTF_EXPORTED;
    MNT_IUNLOCK(mp);
    return 0;
}

} // namespace torva
