// Mounted file systems and file-system types: the mount record and the global mount list, the
// registered types (`vfsconf`) with their fifteen-slot operation tables, the mount option lists
// the mount calls build and the file systems read, the kernel mount-argument lists, export records
// and the mount, nmount and unmount system calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/sys/lockmgr.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/ucred.h"

namespace torva {

struct label;
struct module;
struct thread;
struct ucred;
struct uio;
struct vnode;
struct mount;
struct mntarg;
struct vfsconf;

MALLOC_DECLARE(M_MOUNT);
MALLOC_DECLARE(M_VNODE_MARKER);

// Sizes of the names a mount keeps.
inline constexpr int MFSNAMELEN = 16; // file-system type name, with its NUL
inline constexpr int MNAMELEN = 88;   // mounted-on and mounted-from names, with the NUL

// ---- mount flags (`flag`) ----
inline constexpr uint32_t MNTF_RDONLY = 0x1;
inline constexpr uint32_t MNTF_SYNCHRONOUS = 0x2;
inline constexpr uint32_t MNTF_NOEXEC = 0x4;
inline constexpr uint32_t MNTF_NOSUID = 0x8;
inline constexpr uint32_t MNTF_UNION = 0x20;
inline constexpr uint32_t MNTF_ASYNC = 0x40;
inline constexpr uint32_t MNTF_EXPORTED = 0x100;
inline constexpr uint32_t MNTF_DEFEXPORTED = 0x200; // a default export is set
inline constexpr uint32_t MNTF_LOCAL = 0x1000;       // the data is local to this machine
inline constexpr uint32_t MNTF_ROOTFS = 0x4000;
inline constexpr uint32_t MNTF_USER = 0x8000;
inline constexpr uint32_t MNTF_UPDATE = 0x10000;
inline constexpr uint32_t MNTF_DELEXPORT = 0x20000;
inline constexpr uint32_t MNTF_RELOAD = 0x40000;
inline constexpr uint32_t MNTF_FORCE = 0x80000;
inline constexpr uint32_t MNTF_SUIDDIR = 0x100000;
inline constexpr uint32_t MNTF_NOSYMFOLLOW = 0x400000;
inline constexpr uint32_t MNTF_SNAPSHOT = 0x1000000;
inline constexpr uint32_t MNTF_MULTILABEL = 0x4000000;
inline constexpr uint32_t MNTF_BYFSID = 0x8000000;
inline constexpr uint32_t MNTF_NOATIME = 0x10000000;
inline constexpr uint32_t MNTF_EXPUBLIC = 0x20000000;
inline constexpr uint32_t MNTF_NOCLUSTERR = 0x40000000;
inline constexpr uint32_t MNTF_NOCLUSTERW = 0x80000000;

// The bits an update keeps of the old flags, and those it takes from the request.
inline constexpr uint32_t MNTF_UPDATEKEEP = 0x252f7f91;
inline constexpr uint32_t MNTF_UPDATEMASK = 0xdad8c06e;
// The request bits, never visible in `stat`.
inline constexpr uint32_t MNTF_REQUESTS = 0x010f0000;
inline constexpr uint32_t MNTF_VISFLAGMASK = ~MNTF_REQUESTS;

// A vnode flag (v_iflag, under the interlock) of the mount code: a mount on the vnode is in
// progress.
inline constexpr uint32_t VI_MOUNT = 0x0020;

// ---- kernel-private flags (`kern_flag`) ----
inline constexpr uint32_t MNTKF_UNMOUNTF = 0x1;
inline constexpr uint32_t MNTKF_UNMOUNT = 0x1000000;
inline constexpr uint32_t MNTKF_MWAIT = 0x2000000;
inline constexpr uint32_t MNTKF_SUSPEND2 = 0x4000000;   // second phase: secondary writers wait
inline constexpr uint32_t MNTKF_SUSPEND = 0x8000000;    // suspension requested: writers wait
inline constexpr uint32_t MNTKF_SUSPENDED = 0x10000000; // suspended
inline constexpr uint32_t MNTKF_MPSAFE = 0x20000000;
inline constexpr uint32_t MNTKF_NOKNOTE = 0x80000000;

// A file-system id: two words, the second the type number.
struct fsid_t {
    int32_t val[2];
};

// The statistics of a mounted file system, in the kernel's form; the user-visible record is its
// big-endian 472-byte image.
inline constexpr uint32_t STATFS_VERSION = 0x20030518;
struct statfs {
    uint32_t f_version;
    uint32_t f_type; // type number
    uint64_t f_flags;
    uint64_t f_bsize;
    uint64_t f_iosize;
    uint64_t f_blocks;
    uint64_t f_bfree;
    int64_t f_bavail;
    uint64_t f_files;
    int64_t f_ffree;
    uint64_t f_syncwrites;
    uint64_t f_asyncwrites;
    uint64_t f_syncreads;
    uint64_t f_asyncreads;
    uint32_t f_namemax;
    uint32_t f_owner; // user id of the mounting user
    fsid_t f_fsid;
    char f_fstypename[MFSNAMELEN];
    char f_mntfromname[MNAMELEN];
    char f_mntonname[MNAMELEN];
};

// ---- mount options ----
struct vfsopt {
    struct {
        vfsopt *next;
        vfsopt *prev;
    } link;
    char *name;
    void *value; // null without a value
    int32_t len; // of value; 0 without one
};

struct vfsoptlist {
    vfsopt *first;
    vfsopt *last;
};

// A file id inside a file handle: its length, two bytes the file system leaves zero, and up to
// 16 bytes of the file system's own.
inline constexpr int MAXFIDSZ = 16;
struct fid {
    uint16_t fid_len;
    uint16_t fid_reserved;
    uint8_t fid_data[MAXFIDSZ];
};

// ---- file-system types ----
struct export_args;
struct sysctl_req;
struct sysctl_oid;

// The operation table of a type, fifteen slots.
struct vfsops {
    int (*mount)(struct mount *mp, thread *td);
    int (*cmount)(mntarg *ma, void *data, uint32_t flags, thread *td);
    int (*unmount)(struct mount *mp, int mntflags, thread *td);
    int (*root)(struct mount *mp, int flags, vnode **vpp, thread *td);
    int (*quotactl)(struct mount *mp, int cmds, uint32_t uid, void *arg, thread *td);
    int (*statfs)(struct mount *mp, struct statfs *sbp, thread *td);
    int (*sync)(struct mount *mp, int waitfor, thread *td);
    int (*vget)(struct mount *mp, uint32_t ino, int flags, vnode **vpp);
    int (*fhtovp)(struct mount *mp, fid *fhp, vnode **vpp);
    int (*checkexp)(struct mount *mp, const void *nam, int *extflagsp, ucred **credanonp);
    int (*vptofh)(vnode *vp, fid *fhp);
    int (*init)(vfsconf *vfc);
    int (*uninit)(vfsconf *vfc);
    int (*extattrctl)(struct mount *mp, int cmd, vnode *filename_vp, int attrnamespace,
                      const char *attrname, thread *td);
    int (*sysctl)(struct mount *mp, int op, sysctl_req *req);
};

inline constexpr uint32_t VFS_VERSION = 0x19660120;

// One registered type.
// Type flags (`vfsconf.flags`): a file system whose data lie across the network.
inline constexpr uint32_t VFCF_NETWORK = 0x20000;

struct vfsconf {
    uint32_t version;
    char name[MFSNAMELEN];
    struct vfsops *vfsops;
    int32_t typenum;
    int32_t refcount; // mounts of the type
    uint32_t flags;   // flags every mount of the type starts with
    uint32_t spare;
    struct {
        vfsconf *next;
        vfsconf *prev;
    } list;
};

// Module events of file-system modules.
inline constexpr int VFS_MOD_LOAD = 0;
inline constexpr int VFS_MOD_UNLOAD = 1;

// The registered types in registration order, and one more than the highest type number.
extern vfsconf *vfsconf_list;
extern int32_t maxvfsconf;

vfsconf *vfs_byname(const char *name);
vfsconf *vfs_byname_kld(const char *name, thread *td, int *error);
int vfs_modevent(module *mod, int event, void *data);
int vfs_getopt(vfsoptlist *opts, const char *name, void **value, int *len);
char *vfs_getopts(vfsoptlist *opts, const char *name, int *error);
int vfs_flagopt(vfsoptlist *opts, const char *name, uint32_t *word, uint32_t bit);
int vfs_scanopt(vfsoptlist *opts, const char *name, const char *format, ...);
int vfs_copyopt(vfsoptlist *opts, const char *name, void *dest, int len);
int vfs_filteropt(vfsoptlist *opts, const char **legal);
void vfs_freeopt(vfsoptlist *opts, vfsopt *opt);
void vfs_freeopts(vfsoptlist *opts);

// The defaults of empty table slots.
int vfs_stdroot(struct mount *mp, int flags, vnode **vpp, thread *td);
int vfs_stdquotactl(struct mount *mp, int cmds, uint32_t uid, void *arg, thread *td);
int vfs_stdstatfs(struct mount *mp, struct statfs *sbp, thread *td);
int vfs_stdnosync(struct mount *mp, int waitfor, thread *td);
int vfs_stdsync(struct mount *mp, int waitfor, thread *td);
int vfs_stdvget(struct mount *mp, uint32_t ino, int flags, vnode **vpp);
int vfs_stdfhtovp(struct mount *mp, fid *fhp, vnode **vpp);
int vfs_stdcheckexp(struct mount *mp, const void *nam, int *extflagsp, ucred **credanonp);
int vfs_stdvptofh(vnode *vp, fid *fhp);
int vfs_stdinit(vfsconf *vfc);
int vfs_stduninit(vfsconf *vfc);
int vfs_stdextattrctl(struct mount *mp, int cmd, vnode *filename_vp, int attrnamespace,
                      const char *attrname, thread *td);
int vfs_stdsysctl(struct mount *mp, int op, sysctl_req *req);

// ---- export records ----
// The default export of a mount: its flags and anonymous credential.
struct netexport {
    int32_t ne_flags;
    ucred ne_anon; // reference count 1; only its ids are set
};

// ---- the mount record ----
struct mount {
    struct {
        mount *next;
        mount *prev;
    } list;
    vfsops *op;
    vfsconf *vfc;
    vnode *vnodecovered; // null for the root and the provisional devfs
    vnode *syncer;       // null when read-only
    struct {
        vnode *first;
        vnode *last;
    } vnodes; // markers (VMARKER) may sit in it during a walk
    lockmgr_lock busy_lock; // "vfslock"
    struct mtx mtx;         // "struct mount mtx"
    int32_t writeopcount;
    uint32_t flag;
    vfsoptlist *opt;
    vfsoptlist *optnew;
    uint32_t kern_flag;
    int32_t maxsymlinklen;
    struct statfs stat;
    ucred *cred;
    void *data;
    int32_t time;
    int32_t iosize_max;
    netexport *exportinfo; // `export` of the record, a reserved word here
    struct label *label;
    int32_t nvnodelistsize;
    uint32_t hashseed;
    int32_t markercnt;
    int32_t holdcnt;
    int32_t holdcntwaiters;
    int32_t secondary_writes;
    int32_t secondary_accwrites;
    int32_t ref;
};

inline void MNT_ILOCK(mount *mp)
{
    mtx_lock(&mp->mtx);
}
inline void MNT_IUNLOCK(mount *mp)
{
    mtx_unlock(&mp->mtx);
}

// The mounts in mount order, the root first after start-up, and their mutex.
struct mountlist_head {
    mount *first;
    mount *last;
};
extern mountlist_head mountlist;
extern struct mtx mountlist_mtx;
// Sets up the mount list, empty, and its mutex.
void mountlist_init(void *);
// Links of the mount list (the caller holds mountlist_mtx): at the head, at the tail, out of it.
void mountlist_insert_head(mount *mp);
void mountlist_append(mount *mp);
void mountlist_remove(mount *mp);
// vfs.usermount: unprivileged users may mount and unmount.
extern int usermount;

// Calls through a mount's table.
inline int VFS_MOUNT(mount *mp, thread *td)
{
    return mp->op->mount(mp, td);
}
inline int VFS_UNMOUNT(mount *mp, int flags, thread *td)
{
    return mp->op->unmount(mp, flags, td);
}
inline int VFS_ROOT(mount *mp, int flags, vnode **vpp, thread *td)
{
    return mp->op->root(mp, flags, vpp, td);
}
inline int VFS_STATFS(mount *mp, struct statfs *sbp, thread *td)
{
    return mp->op->statfs(mp, sbp, td);
}
inline int VFS_SYNC(mount *mp, int waitfor, thread *td)
{
    return mp->op->sync(mp, waitfor, td);
}
inline int VFS_VGET(mount *mp, uint32_t ino, int flags, vnode **vpp)
{
    return mp->op->vget(mp, ino, flags, vpp);
}
inline int VFS_FHTOVP(mount *mp, fid *fhp, vnode **vpp)
{
    return mp->op->fhtovp(mp, fhp, vpp);
}
inline int VFS_VPTOFH(vnode *vp, mount *mp, fid *fhp)
{
    return mp->op->vptofh(vp, fhp);
}
inline int VFS_CHECKEXP(mount *mp, const void *nam, int *extflagsp, ucred **credanonp)
{
    return mp->op->checkexp(mp, nam, extflagsp, credanonp);
}

// Wait kinds of `sync`.
inline constexpr int MNT_WAIT = 1;
inline constexpr int MNT_NOWAIT = 2;
inline constexpr int MNT_LAZY = 3;
inline constexpr int MNT_SUSPEND = 4; // reach the stable state of a write suspension

// ---- mounting and unmounting ----
int vfs_donmount(thread *td, uint32_t flags, uio *options);
// Consumes ma.
int kernel_mount(mntarg *ma, uint32_t flags);
// Name and value strings in pairs, ended by a null name.
int kernel_vmount(uint32_t flags, ...);
mntarg *mount_arg(mntarg *ma, const char *name, const void *value, int len);
mntarg *mount_argb(mntarg *ma, int flag, const char *name);
mntarg *mount_argsu(mntarg *ma, const char *name, const void *uvalue, int len);
mntarg *mount_argf(mntarg *ma, const char *name, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int dounmount(mount *mp, uint32_t flags, thread *td);
int vfs_mount_alloc(vnode *covered, vfsconf *vfc, const char *path, thread *td,
                    mount **result);
void vfs_mount_destroy(mount *mp, thread *td);
void vfs_ref(mount *mp);
void vfs_rel(mount *mp);
void vfs_mountedfrom(mount *mp, const char *from);
int __vfs_statfs(mount *mp, struct statfs *sbp, thread *td);
vnode *__mnt_vnode_first(vnode **mvp, mount *mp);
vnode *__mnt_vnode_next(vnode **mvp, mount *mp);
void __mnt_vnode_markerfree(vnode **mvp, mount *mp);

// Busy marks keep a mount from being unmounted. Flags: LK_NOWAIT; interlkp (may be null) is
// released once the mark is taken or the call sleeps.
int vfs_busy(mount *mp, int flags, struct mtx *interlkp, thread *td);
void vfs_unbusy(mount *mp, thread *td);
int vfs_suser(mount *mp, thread *td);
mount *vfs_getvfs(const fsid_t *fsid);
void vfs_getnewfsid(mount *mp);
// File-system events (8 mount, 16 unmount).
inline constexpr uint32_t VQ_MOUNT = 0x0008;
inline constexpr uint32_t VQ_UNMOUNT = 0x0010;
void vfs_event_signal(const fsid_t *fsid, uint32_t event, intptr_t data);

// The syncer vnode of a writable mount: allocated on the syncer's worklist, and released (the
// mount's reference) when the mount goes or becomes read-only.
int vfs_allocate_syncvnode(mount *mp);
void vfs_deallocate_syncvnode(mount *mp);
// Tests only: when not 0, syncer-vnode allocations fail with this error.
extern int syncvnode_alloc_error;
// Cleans the dirty pages of every vnode of mp (MNT_WAIT: waiting for the writes).
void vfs_msync(mount *mp, int flags);

// ---- exports ----
// Export arguments in the kernel's form (file systems decode them from their mount data).
struct export_args {
    uint32_t ex_flags;
    uint32_t ex_anon_version; // must be 0
    uint32_t ex_anon_uid;
    uint16_t ex_anon_ngroups;
    uint32_t ex_anon_groups[16];
    uint8_t ex_addrlen; // 0: the default export
    const char *ex_indexfile; // user address, may be null
};

// The public file system.
struct nfs_public {
    int valid;
    struct {
        fsid_t fh_fsid;
        fid fh_fid;
    } fh;
    mount *mp;
    char *indexfile; // 256 bytes from M_TEMP, or null
};
extern nfs_public nfs_pub;

int vfs_export(mount *mp, export_args *argp);
int vfs_setpublicfs(mount *mp, netexport *nep, export_args *argp);

// ---- system calls (pointers are user addresses) ----
struct mount_args {
    const char *type;
    const char *path;
    uint32_t flags;
    void *data;
};
struct unmount_args {
    const char *path;
    uint32_t flags;
};
struct nmount_args {
    const void *iovp; // 8-byte big-endian segments
    uint32_t iovcnt;
    uint32_t flags;
};
// The old mount call (the name `mount` is the record's).
int sys_mount(thread *td, const mount_args *uap);
int unmount(thread *td, const unmount_args *uap);
int nmount(thread *td, const nmount_args *uap);

} // namespace torva
