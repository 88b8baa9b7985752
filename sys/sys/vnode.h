// Vnodes: the kernel's in-memory handle of one file-system object, the operation interface every
// file system plugs into, the vnode's life cycle (counts, inactivation, the free list, reclaim)
// and the kernel-wide hash through which file systems find the vnode of an object.
//
// A caller never calls a file system directly: VOP_X fills an argument record on its stack and
// dispatches it through the vnode's operation vector (vnodeops), whose chain of default vectors
// ends at default_vnodeops.
//
//   vnode *vp;
//   getnewvnode("memfs", mp, &memfs_vnodeops, &vp);   // use 1, hold 1, type VNON, unlocked
//   ...
//   vget(vp, LK_EXCLUSIVE, td);                       // another reference, locked
//   vput(vp);                                         // unlocks and drops it
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/sys/knlist.h"
#include "sys/sys/lockmgr.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/selinfo.h"
#include "sys/sys/time.h"
#include "sys/sys/uio.h"

namespace torva {

MALLOC_DECLARE(M_VNODE);    // vnodes outside the zone, the syncer's worklist
MALLOC_DECLARE(M_VFS_HASH); // the vnode hash table

struct buf;
struct bufobj;
struct cdev;
struct fifoinfo;
struct flock;
struct label;
struct lookup_component;
struct mount;
struct proc;
struct socket;
struct thread;
struct ucred;
struct vm_object;
struct vm_page;
struct vnode;
struct vnodeops;
struct acl;

// ---- Intrusive lists of vnodes (a mount's vnode list, the free list) ---------------------------

struct vnode_link {
    vnode *next;
    vnode *prev;
};

struct vnode_list {
    vnode *first;
    vnode *last;
};

// The operations work on any list head of two vnode pointers, first and last (the mount
// record's `vnodes` is one); link names the vnode's link field.
template <typename L> void vnode_list_init(L *l)
{
    l->first = nullptr;
    l->last = nullptr;
}

template <typename L> void vnode_list_insert_head(L *l, vnode *vp, vnode_link vnode::*link);
template <typename L> void vnode_list_insert_tail(L *l, vnode *vp, vnode_link vnode::*link);
template <typename L>
void vnode_list_insert_after(L *l, vnode *after, vnode *vp, vnode_link vnode::*link);
template <typename L> void vnode_list_remove(L *l, vnode *vp, vnode_link vnode::*link);

// ---- The buffer object embedded in every vnode -------------------------------------------------

// A list of a buffer object's buffers: in block order, with the root of its splay tree.
struct bufv {
    buf *bv_first;
    buf **bv_last;
    buf *bv_root;
    int bv_cnt;
};

// Buffer operations of a buffer object (the buffer cache's `buf_ops_bio` for vnodes).
struct buf_ops {
    const char *bop_name;
    int (*bop_write)(buf *bp);
    void (*bop_strategy)(bufobj *bo, buf *bp);
    int (*bop_sync)(bufobj *bo, int waitfor, thread *td);
};

struct bufobj {
    mtx *bo_mtx;          // the lock of the object: the vnode's interlock
    bufv bo_clean;        // clean buffers
    bufv bo_dirty;        // delayed-write buffers
    int32_t bo_numoutput; // writes in progress
    uint32_t bo_flag;     // BO_*
    const buf_ops *bo_ops;
    int32_t bo_bsize;     // block size: the mount's I/O size
    vm_object *bo_object; // the VM object (v_object)
    struct {
        bufobj *le_next;
        bufobj **le_prev;
    } bo_synclist;    // link in the syncer's worklist slot
    void *bo_private; // the owning vnode
    vnode *bo_vnode;  // the owning vnode
};

enum : uint32_t {
    BO_ONWORKLST = 0x1, // on the syncer's worklist
    BO_WWAIT = 0x2,     // a thread waits for bo_numoutput to reach 0
};

extern const buf_ops buf_ops_bio;

// ---- The vnode record ---------------------------------------------------------------------------

enum vtype : int32_t {
    VNON = 0,
    VREG = 1,
    VDIR = 2,
    VBLK = 3,
    VCHR = 4,
    VLNK = 5,
    VSOCK = 6,
    VFIFO = 7,
    VBAD = 8,
    VMARKER = 9, // a placeholder in a mount's vnode list; every walk of that list skips it
};

// The printed names of the types, by type (the table `typename` of the vnode printer; that word
// is taken in C++).
extern const char *const vnode_typename[10];

// Poll and kernel-event information of a vnode, allocated on first use from "VNODEPOLL".
struct vpollinfo {
    mtx vpi_lock;        // guards the events
    selinfo vpi_selinfo; // the threads polling the vnode
    knlist vpi_knlist;   // kernel-event notes (locked with the vnode lock)
    int16_t vpi_events;  // what the pollers wait for
    int16_t vpi_revents; // what happened
};

struct vnode {
    vtype v_type;
    const char *v_tag;        // the file system's name ("none" after reclaim)
    const vnodeops *v_op;     // the operation vector
    void *v_data;             // the file system's private node
    mount *v_mount;           // the mount the vnode belongs to, or null
    vnode_link v_mntlink;     // link in the mount's vnode list
    union {                   // v_un: the type-dependent word
        mount *v_mountedhere; // VDIR: the mount mounted on this directory
        socket *v_socket;     // VSOCK
        cdev *v_rdev;         // VCHR: the device
        fifoinfo *v_fifoinfo; // VFIFO
    };
    struct {
        vnode *le_next;
        vnode **le_prev;
    } v_hashlink;    // link in the vnode hash (under "vfs hash")
    uint32_t v_hash; // the key in the vnode hash
    // The name cache's lists of entries from and to this vnode, and the cached parent.
    void *v_cache_src;
    struct {
        void *tqh_first;
        void **tqh_last;
    } v_cache_dst;
    vnode *v_dd;
    int64_t v_cstart; // clustered-write state
    int64_t v_lasta;
    int64_t v_lastw;
    int32_t v_clen;
    lockmgr_lock v_lock;    // the built-in vnode lock
    mtx v_interlock;        // "vnode interlock": the counts, v_iflag, free-list membership
    lockmgr_lock *v_vnlock; // the lock that serves as the vnode lock
    int32_t v_holdcnt;      // hold count
    int32_t v_usecount;     // use count
    uint32_t v_iflag;       // VI_* (under the interlock)
    uint32_t v_vflag;       // VV_* (under the vnode lock)
    int32_t v_writecount;   // openers for writing
    vnode_link v_freelink;  // link in the free list
    bufobj v_bufobj;        // the buffer object
    vpollinfo *v_pollinfo;  // poll and kernel-event information, or null
    label *v_label;         // the security framework's label
};

template <typename L> void vnode_list_insert_head(L *l, vnode *vp, vnode_link vnode::*link)
{
    vnode_link &e = vp->*link;
    e.prev = nullptr;
    e.next = l->first;
    if (l->first != nullptr) {
        (l->first->*link).prev = vp;
    } else {
        l->last = vp;
    }
    l->first = vp;
}

template <typename L> void vnode_list_insert_tail(L *l, vnode *vp, vnode_link vnode::*link)
{
    vnode_link &e = vp->*link;
    e.next = nullptr;
    e.prev = l->last;
    if (l->last != nullptr) {
        (l->last->*link).next = vp;
    } else {
        l->first = vp;
    }
    l->last = vp;
}

template <typename L>
void vnode_list_insert_after(L *l, vnode *after, vnode *vp, vnode_link vnode::*link)
{
    vnode_link &a = after->*link;
    vnode_link &e = vp->*link;
    e.prev = after;
    e.next = a.next;
    if (a.next != nullptr) {
        (a.next->*link).prev = vp;
    } else {
        l->last = vp;
    }
    a.next = vp;
}

template <typename L> void vnode_list_remove(L *l, vnode *vp, vnode_link vnode::*link)
{
    vnode_link &e = vp->*link;
    if (e.next != nullptr) {
        (e.next->*link).prev = e.prev;
    } else {
        l->last = e.prev;
    }
    if (e.prev != nullptr) {
        (e.prev->*link).next = e.next;
    } else {
        l->first = e.next;
    }
    e.next = nullptr;
    e.prev = nullptr;
}

// The vnode's VM object (v_object) lives in its buffer object.
inline vm_object *&v_object(vnode *vp)
{
    return vp->v_bufobj.bo_object;
}

// v_iflag (under the interlock).
enum : uint32_t {
    VI_AGE = 0x0040,        // put at the head of the free list
    VI_DOOMED = 0x0080,     // reclaimed or being reclaimed
    VI_FREE = 0x0100,       // on the free list
    VI_OBJDIRTY = 0x0400,   // its VM object may hold dirty pages
    VI_DOINGINACT = 0x0800, // inactivation in progress
    VI_OWEINACT = 0x1000,   // inactivation owed
};

// v_vflag (under the vnode lock).
enum : uint32_t {
    VV_ROOT = 0x0001,    // the root of its file system
    VV_NOSYNC = 0x0004,  // skipped when cleaning pages
    VV_TEXT = 0x0020,    // an executable in use
    VV_SYSTEM = 0x0080,  // kept by vflush with SKIPSYSTEM
    VV_PROCDEP = 0x0100, // contents depend on the process that reads it
    VV_NOKNOTE = 0x0200, // no kernel-event notes are posted on it
    VV_NOTRACE = 0x0400, // verified execution forbids tracing its program
    VV_WRITEPROT = 0x2000, // open under the write-protecting open flag: no opens for writing
};

// Interlock macros.
#define VI_LOCK(vp) mtx_lock(&(vp)->v_interlock)
#define VI_TRYLOCK(vp) mtx_trylock(&(vp)->v_interlock)
#define VI_UNLOCK(vp) mtx_unlock(&(vp)->v_interlock)
#define VI_MTX(vp) (&(vp)->v_interlock)

// ---- Attributes ---------------------------------------------------------------------------------

inline constexpr int32_t VNOVAL = -1; // "no value" in an attribute field

struct vattr {
    vtype va_type;
    uint16_t va_mode;
    int16_t va_nlink;
    uint32_t va_uid;
    uint32_t va_gid;
    uint32_t va_fsid;
    int64_t va_fileid;
    int64_t va_size;
    int32_t va_blocksize;
    timespec va_atime;
    timespec va_mtime;
    timespec va_ctime;
    timespec va_birthtime;
    uint32_t va_gen;
    uint32_t va_flags;
    uint32_t va_rdev;
    int64_t va_bytes;
    uint64_t va_filerev;
    uint32_t va_vaflags;
};

// va_vaflags: the times were given as "now" (utimes with a null pointer).
inline constexpr uint32_t VA_UTIMES_NULL = 0x01;
// va_vaflags: an exclusive create.
inline constexpr uint32_t VA_EXCLUSIVE = 0x02;

// Sets every field of *vap to "no value" (VNOVAL), its type to VNON and its flags to 0.
void vattr_null(vattr *vap);

// Access modes of VOP_ACCESS.
inline constexpr int VEXEC = 0100;
inline constexpr int VWRITE = 0200;
inline constexpr int VREAD = 0400;
inline constexpr int VAPPEND = 0x4000;
// Open-mode bits passed to the security framework's open check beyond VOP_ACCESS's 16 bits.
inline constexpr int VWRITEPROT_OPEN = 0x8000000; // a write-protecting open
inline constexpr int VCREATED = 0x10000000;       // this open created the file
inline constexpr int VMODETAG = 0x20000000;       // the opener passed O_MODETAG
// Mode bits beyond the permissions.
inline constexpr uint16_t VSUID = 04000;
inline constexpr uint16_t VSGID = 02000;
inline constexpr uint16_t VSVTX = 01000;

// ---- The operation interface --------------------------------------------------------------------

struct vop_desc;

// The first word of every argument record.
struct vop_generic_args {
    const vop_desc *a_desc;
};

using vop_bypass_t = int (*)(vop_generic_args *ap);

// The description of one operation.
struct vop_desc {
    const char *vdesc_name;
    uint32_t vdesc_flags;           // VDESC_*: bit n = the call releases its n-th vnode
    vop_bypass_t vdesc_call;        // the re-dispatcher VOP_X_AP
    const int *vdesc_vp_offsets;    // offsets of the vnode arguments, ended by -1
    int vdesc_vpp_offset;           // offset of the returned-vnode pointer, or -1
    int vdesc_cred_offset;          // offset of the credential, or -1
    int vdesc_thread_offset;        // offset of the thread, or -1
    int vdesc_componentname_offset; // offset of the path component, or -1
    void *const *vdesc_transports;  // reserved, null
};

inline constexpr int VDESC_NO_OFFSET = -1;
inline constexpr uint32_t VDESC_MAX_VPS = 16;
inline constexpr uint32_t VDESC_VP0_WILLRELE = 0x0001;
inline constexpr uint32_t VDESC_VP1_WILLRELE = 0x0002;
inline constexpr uint32_t VDESC_VP2_WILLRELE = 0x0004;
inline constexpr uint32_t VDESC_VP3_WILLRELE = 0x0008;
inline constexpr uint32_t VDESC_NOMAP_VPP = 0x0100;
inline constexpr uint32_t VDESC_VPP_WILLRELE = 0x0200;

// The argument records, one per operation (the description first).
struct vop_islocked_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    thread *a_td;
};
struct vop_lookup_args {
    vop_generic_args a_gen;
    vnode *a_dvp;
    vnode **a_vpp;
    lookup_component *a_cnp;
};
using vop_cachedlookup_args = vop_lookup_args;
struct vop_create_args {
    vop_generic_args a_gen;
    vnode *a_dvp;
    vnode **a_vpp;
    lookup_component *a_cnp;
    vattr *a_vap;
};
using vop_mknod_args = vop_create_args;
using vop_mkdir_args = vop_create_args;
struct vop_symlink_args {
    vop_generic_args a_gen;
    vnode *a_dvp;
    vnode **a_vpp;
    lookup_component *a_cnp;
    vattr *a_vap;
    char *a_target;
};
struct vop_whiteout_args {
    vop_generic_args a_gen;
    vnode *a_dvp;
    lookup_component *a_cnp;
    int a_flags;
};
struct vop_open_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    int a_mode;
    ucred *a_cred;
    thread *a_td;
    int a_fdidx;
};
struct vop_close_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    int a_fflag;
    ucred *a_cred;
    thread *a_td;
};
struct vop_access_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    int a_mode;
    ucred *a_cred;
    thread *a_td;
};
struct vop_getattr_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    vattr *a_vap;
    ucred *a_cred;
    thread *a_td;
};
using vop_setattr_args = vop_getattr_args;
struct vop_read_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    uio *a_uio;
    int a_ioflag;
    ucred *a_cred;
};
using vop_write_args = vop_read_args;
struct vop_lease_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    thread *a_td;
    ucred *a_cred;
    int a_flag;
};
struct vop_ioctl_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    unsigned long a_command;
    void *a_data;
    int a_fflag;
    ucred *a_cred;
    thread *a_td;
};
struct vop_poll_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    int a_events;
    ucred *a_cred;
    thread *a_td;
};
struct vop_kqfilter_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    struct knote *a_kn;
};
struct vop_revoke_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    int a_flags;
};
struct vop_fsync_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    int a_waitfor;
    thread *a_td;
};
struct vop_remove_args {
    vop_generic_args a_gen;
    vnode *a_dvp;
    vnode *a_vp;
    lookup_component *a_cnp;
};
using vop_rmdir_args = vop_remove_args;
struct vop_link_args {
    vop_generic_args a_gen;
    vnode *a_tdvp;
    vnode *a_vp;
    lookup_component *a_cnp;
};
struct vop_rename_args {
    vop_generic_args a_gen;
    vnode *a_fdvp;
    vnode *a_fvp;
    lookup_component *a_fcnp;
    vnode *a_tdvp;
    vnode *a_tvp; // may be null
    lookup_component *a_tcnp;
};
struct vop_readdir_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    uio *a_uio;
    ucred *a_cred;
    int *a_eofflag;
    int *a_ncookies;
    uint32_t **a_cookies;
};
struct vop_readlink_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    uio *a_uio;
    ucred *a_cred;
};
struct vop_inactive_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    thread *a_td;
};
using vop_reclaim_args = vop_inactive_args;
struct vop_lock_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    int a_flags;
    thread *a_td;
};
using vop_unlock_args = vop_lock_args;
struct vop_bmap_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    int64_t a_bn;
    bufobj **a_bop;
    int64_t *a_bnp;
    int *a_runp;
    int *a_runb;
};
struct vop_strategy_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    buf *a_bp;
};
struct vop_getwritemount_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    mount **a_mpp;
};
struct vop_print_args {
    vop_generic_args a_gen;
    vnode *a_vp;
};
struct vop_pathconf_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    int a_name;
    int32_t *a_retval;
};
struct vop_advlock_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    void *a_id;
    int a_op;
    flock *a_fl;
    int a_flags;
};
struct vop_reallocblks_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    void *a_buflist;
};
struct vop_getpages_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    vm_page **a_m;
    int a_count;
    int a_reqpage;
    int64_t a_offset;
};
struct vop_putpages_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    vm_page **a_m;
    int a_count;
    int a_sync;
    int *a_rtvals;
    int64_t a_offset;
};
struct vop_getacl_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    int a_type;
    acl *a_aclp;
    ucred *a_cred;
    thread *a_td;
};
using vop_setacl_args = vop_getacl_args;
using vop_aclcheck_args = vop_getacl_args;
struct vop_closeextattr_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    int a_commit;
    ucred *a_cred;
    thread *a_td;
};
struct vop_getextattr_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    int a_attrnamespace;
    const char *a_name;
    uio *a_uio;
    size_t *a_size;
    ucred *a_cred;
    thread *a_td;
};
struct vop_listextattr_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    int a_attrnamespace;
    uio *a_uio;
    size_t *a_size;
    ucred *a_cred;
    thread *a_td;
};
struct vop_openextattr_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    ucred *a_cred;
    thread *a_td;
};
struct vop_deleteextattr_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    int a_attrnamespace;
    const char *a_name;
    ucred *a_cred;
    thread *a_td;
};
struct vop_setextattr_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    int a_attrnamespace;
    const char *a_name;
    uio *a_uio;
    ucred *a_cred;
    thread *a_td;
};
struct vop_setlabel_args {
    vop_generic_args a_gen;
    vnode *a_vp;
    label *a_label;
    ucred *a_cred;
    thread *a_td;
};

// The operations of one file system: 52 slots; a null slot means "not supplied here".
struct vnodeops {
    const vnodeops *vop_default; // the next vector of the chain, or null
    vop_bypass_t vop_bypass;     // handles any operation
    int (*vop_islocked)(vop_islocked_args *);
    int (*vop_lookup)(vop_lookup_args *);
    int (*vop_cachedlookup)(vop_cachedlookup_args *);
    int (*vop_create)(vop_create_args *);
    int (*vop_whiteout)(vop_whiteout_args *);
    int (*vop_mknod)(vop_mknod_args *);
    int (*vop_open)(vop_open_args *);
    int (*vop_close)(vop_close_args *);
    int (*vop_access)(vop_access_args *);
    int (*vop_getattr)(vop_getattr_args *);
    int (*vop_setattr)(vop_setattr_args *);
    int (*vop_read)(vop_read_args *);
    int (*vop_write)(vop_write_args *);
    int (*vop_lease)(vop_lease_args *);
    int (*vop_ioctl)(vop_ioctl_args *);
    int (*vop_poll)(vop_poll_args *);
    int (*vop_kqfilter)(vop_kqfilter_args *);
    int (*vop_revoke)(vop_revoke_args *);
    int (*vop_fsync)(vop_fsync_args *);
    int (*vop_remove)(vop_remove_args *);
    int (*vop_link)(vop_link_args *);
    int (*vop_rename)(vop_rename_args *);
    int (*vop_mkdir)(vop_mkdir_args *);
    int (*vop_rmdir)(vop_rmdir_args *);
    int (*vop_symlink)(vop_symlink_args *);
    int (*vop_readdir)(vop_readdir_args *);
    int (*vop_readlink)(vop_readlink_args *);
    int (*vop_inactive)(vop_inactive_args *);
    int (*vop_reclaim)(vop_reclaim_args *);
    int (*vop_lock)(vop_lock_args *);
    int (*vop_unlock)(vop_unlock_args *);
    int (*vop_bmap)(vop_bmap_args *);
    int (*vop_strategy)(vop_strategy_args *);
    int (*vop_getwritemount)(vop_getwritemount_args *);
    int (*vop_print)(vop_print_args *);
    int (*vop_pathconf)(vop_pathconf_args *);
    int (*vop_advlock)(vop_advlock_args *);
    int (*vop_reallocblks)(vop_reallocblks_args *);
    int (*vop_getpages)(vop_getpages_args *);
    int (*vop_putpages)(vop_putpages_args *);
    int (*vop_getacl)(vop_getacl_args *);
    int (*vop_setacl)(vop_setacl_args *);
    int (*vop_aclcheck)(vop_aclcheck_args *);
    int (*vop_closeextattr)(vop_closeextattr_args *);
    int (*vop_getextattr)(vop_getextattr_args *);
    int (*vop_listextattr)(vop_listextattr_args *);
    int (*vop_openextattr)(vop_openextattr_args *);
    int (*vop_deleteextattr)(vop_deleteextattr_args *);
    int (*vop_setextattr)(vop_setextattr_args *);
    int (*vop_setlabel)(vop_setlabel_args *);
};
static_assert(sizeof(vnodeops) == 52 * sizeof(void *));

// The descriptions, one per operation, and the default one.
extern const vop_desc vop_default_desc;
#define TORVA_VOP_LIST(X)                                                                          \
    X(islocked, ISLOCKED)                                                                          \
    X(lookup, LOOKUP)                                                                              \
    X(cachedlookup, CACHEDLOOKUP)                                                                  \
    X(create, CREATE)                                                                              \
    X(whiteout, WHITEOUT)                                                                          \
    X(mknod, MKNOD)                                                                                \
    X(open, OPEN)                                                                                  \
    X(close, CLOSE)                                                                                \
    X(access, ACCESS)                                                                              \
    X(getattr, GETATTR)                                                                            \
    X(setattr, SETATTR)                                                                            \
    X(read, READ)                                                                                  \
    X(write, WRITE)                                                                                \
    X(lease, LEASE)                                                                                \
    X(ioctl, IOCTL)                                                                                \
    X(poll, POLL)                                                                                  \
    X(kqfilter, KQFILTER)                                                                          \
    X(revoke, REVOKE)                                                                              \
    X(fsync, FSYNC)                                                                                \
    X(remove, REMOVE)                                                                              \
    X(link, LINK)                                                                                  \
    X(rename, RENAME)                                                                              \
    X(mkdir, MKDIR)                                                                                \
    X(rmdir, RMDIR)                                                                                \
    X(symlink, SYMLINK)                                                                            \
    X(readdir, READDIR)                                                                            \
    X(readlink, READLINK)                                                                          \
    X(inactive, INACTIVE)                                                                          \
    X(reclaim, RECLAIM)                                                                            \
    X(lock, LOCK)                                                                                  \
    X(unlock, UNLOCK)                                                                              \
    X(bmap, BMAP)                                                                                  \
    X(strategy, STRATEGY)                                                                          \
    X(getwritemount, GETWRITEMOUNT)                                                                \
    X(print, PRINT)                                                                                \
    X(pathconf, PATHCONF)                                                                          \
    X(advlock, ADVLOCK)                                                                            \
    X(reallocblks, REALLOCBLKS)                                                                    \
    X(getpages, GETPAGES)                                                                          \
    X(putpages, PUTPAGES)                                                                          \
    X(getacl, GETACL)                                                                              \
    X(setacl, SETACL)                                                                              \
    X(aclcheck, ACLCHECK)                                                                          \
    X(closeextattr, CLOSEEXTATTR)                                                                  \
    X(getextattr, GETEXTATTR)                                                                      \
    X(listextattr, LISTEXTATTR)                                                                    \
    X(openextattr, OPENEXTATTR)                                                                    \
    X(deleteextattr, DELETEEXTATTR)                                                                \
    X(setextattr, SETEXTATTR)                                                                      \
    X(setlabel, SETLABEL)

// For every operation: its description, the dispatcher VOP_X_APV(vector, args) and the
// re-dispatcher VOP_X_AP(args) (through the vector of the vnode at the record's first operand).
#define TORVA_VOP_DECLARE(name, NAME)                                                              \
    extern const vop_desc vop_##name##_desc;                                                       \
    extern const int vop_##name##_vp_offsets[];                                                    \
    int VOP_##NAME##_APV(const vnodeops *vop, vop_##name##_args *a);                               \
    int VOP_##NAME##_AP(vop_##name##_args *a);
TORVA_VOP_LIST(TORVA_VOP_DECLARE)
#undef TORVA_VOP_DECLARE

// The calling forms.
int VOP_ISLOCKED(vnode *vp, thread *td);
int VOP_LOOKUP(vnode *dvp, vnode **vpp, lookup_component *cnp);
int VOP_CACHEDLOOKUP(vnode *dvp, vnode **vpp, lookup_component *cnp);
int VOP_CREATE(vnode *dvp, vnode **vpp, lookup_component *cnp, vattr *vap);
int VOP_WHITEOUT(vnode *dvp, lookup_component *cnp, int flags);
int VOP_MKNOD(vnode *dvp, vnode **vpp, lookup_component *cnp, vattr *vap);
int VOP_OPEN(vnode *vp, int mode, ucred *cred, thread *td, int fdidx);
int VOP_CLOSE(vnode *vp, int fflag, ucred *cred, thread *td);
int VOP_ACCESS(vnode *vp, int mode, ucred *cred, thread *td);
int VOP_GETATTR(vnode *vp, vattr *vap, ucred *cred, thread *td);
int VOP_SETATTR(vnode *vp, vattr *vap, ucred *cred, thread *td);
int VOP_READ(vnode *vp, uio *uio, int ioflag, ucred *cred);
int VOP_WRITE(vnode *vp, uio *uio, int ioflag, ucred *cred);
int VOP_LEASE(vnode *vp, thread *td, ucred *cred, int flag);
int VOP_IOCTL(vnode *vp, unsigned long command, void *data, int fflag, ucred *cred, thread *td);
int VOP_POLL(vnode *vp, int events, ucred *cred, thread *td);
int VOP_KQFILTER(vnode *vp, struct knote *kn);
int VOP_REVOKE(vnode *vp, int flags);
int VOP_FSYNC(vnode *vp, int waitfor, thread *td);
int VOP_REMOVE(vnode *dvp, vnode *vp, lookup_component *cnp);
int VOP_LINK(vnode *tdvp, vnode *vp, lookup_component *cnp);
int VOP_RENAME(vnode *fdvp, vnode *fvp, lookup_component *fcnp, vnode *tdvp, vnode *tvp,
               lookup_component *tcnp);
int VOP_MKDIR(vnode *dvp, vnode **vpp, lookup_component *cnp, vattr *vap);
int VOP_RMDIR(vnode *dvp, vnode *vp, lookup_component *cnp);
int VOP_SYMLINK(vnode *dvp, vnode **vpp, lookup_component *cnp, vattr *vap, char *target);
int VOP_READDIR(vnode *vp, uio *uio, ucred *cred, int *eofflag, int *ncookies, uint32_t **cookies);
int VOP_READLINK(vnode *vp, uio *uio, ucred *cred);
int VOP_INACTIVE(vnode *vp, thread *td);
int VOP_RECLAIM(vnode *vp, thread *td);
int VOP_LOCK(vnode *vp, int flags, thread *td);
int VOP_UNLOCK(vnode *vp, int flags, thread *td);
int VOP_BMAP(vnode *vp, int64_t bn, bufobj **bop, int64_t *bnp, int *runp, int *runb);
int VOP_STRATEGY(vnode *vp, buf *bp);
int VOP_GETWRITEMOUNT(vnode *vp, mount **mpp);
int VOP_PRINT(vnode *vp);
int VOP_PATHCONF(vnode *vp, int name, int32_t *retval);
int VOP_ADVLOCK(vnode *vp, void *id, int op, flock *fl, int flags);
int VOP_REALLOCBLKS(vnode *vp, void *buflist);
int VOP_GETPAGES(vnode *vp, vm_page **m, int count, int reqpage, int64_t offset);
int VOP_PUTPAGES(vnode *vp, vm_page **m, int count, int sync, int *rtvals, int64_t offset);
int VOP_GETACL(vnode *vp, int type, acl *aclp, ucred *cred, thread *td);
int VOP_SETACL(vnode *vp, int type, acl *aclp, ucred *cred, thread *td);
int VOP_ACLCHECK(vnode *vp, int type, acl *aclp, ucred *cred, thread *td);
int VOP_CLOSEEXTATTR(vnode *vp, int commit, ucred *cred, thread *td);
int VOP_GETEXTATTR(vnode *vp, int attrnamespace, const char *name, uio *uio, size_t *size,
                   ucred *cred, thread *td);
int VOP_LISTEXTATTR(vnode *vp, int attrnamespace, uio *uio, size_t *size, ucred *cred, thread *td);
int VOP_OPENEXTATTR(vnode *vp, ucred *cred, thread *td);
int VOP_DELETEEXTATTR(vnode *vp, int attrnamespace, const char *name, ucred *cred, thread *td);
int VOP_SETEXTATTR(vnode *vp, int attrnamespace, const char *name, uio *uio, ucred *cred,
                   thread *td);
int VOP_SETLABEL(vnode *vp, label *label, ucred *cred, thread *td);

// The hooks run by the dispatcher around some operations.
void vop_create_post(vop_create_args *a, int rc);
void vop_mknod_post(vop_mknod_args *a, int rc);
void vop_symlink_post(vop_symlink_args *a, int rc);
void vop_mkdir_post(vop_mkdir_args *a, int rc);
void vop_remove_post(vop_remove_args *a, int rc);
void vop_rmdir_post(vop_rmdir_args *a, int rc);
void vop_link_post(vop_link_args *a, int rc);
void vop_setattr_post(vop_setattr_args *a, int rc);
void vop_rename_pre(vop_rename_args *a);
void vop_rename_post(vop_rename_args *a, int rc);
void vop_lookup_pre(vop_lookup_args *a);
void vop_lookup_post(vop_lookup_args *a, int rc);
void vop_lock_pre(vop_lock_args *a);
void vop_lock_post(vop_lock_args *a, int rc);
void vop_unlock_pre(vop_unlock_args *a);
void vop_unlock_post(vop_unlock_args *a, int rc);
void vop_strategy_pre(vop_strategy_args *a);

// Vnode notes (kernel-event hints on vnodes).
enum : long {
    NOTE_DELETE = 0x0001,
    NOTE_WRITE = 0x0002,
    NOTE_EXTEND = 0x0004,
    NOTE_ATTRIB = 0x0008,
    NOTE_LINK = 0x0010,
    NOTE_RENAME = 0x0020,
};

// Posts the hint on the vnode's notes (when it has any and does not refuse them).
void vn_knote(vnode *vp, long hint, int islocked);

// ---- Default operations -------------------------------------------------------------------------

extern const vnodeops default_vnodeops;
// The vector of reclaimed vnodes (owned by the dead file system; here until it exists).
extern const vnodeops dead_vnodeops;

int vop_eopnotsupp(vop_generic_args *ap);
int vop_ebadf(vop_generic_args *ap);
int vop_einval(vop_generic_args *ap);
int vop_enotty(vop_generic_args *ap);
int vop_null(vop_generic_args *ap);
[[noreturn]] int vop_panic(vop_generic_args *ap);
int vop_nolookup(vop_lookup_args *ap);
int vop_nopoll(vop_poll_args *ap);
int vop_stdpoll(vop_poll_args *ap);
int vop_stdislocked(vop_islocked_args *ap);
int vop_stdlock(vop_lock_args *ap);
int vop_stdunlock(vop_unlock_args *ap);
int vop_stdkqfilter(vop_kqfilter_args *ap);
int vop_stdpathconf(vop_pathconf_args *ap);
int vop_stdbmap(vop_bmap_args *ap);
int vop_nostrategy(vop_strategy_args *ap);
int vop_stdgetwritemount(vop_getwritemount_args *ap);
int vop_stdgetpages(vop_getpages_args *ap);
int vop_stdputpages(vop_putpages_args *ap);
int vop_stdfsync(vop_fsync_args *ap);

// Typed forms of the generic routines, for the slots of a vector.
template <typename A> int vop_eopnotsupp_t(A *ap)
{
    return vop_eopnotsupp(&ap->a_gen);
}
template <typename A> int vop_ebadf_t(A *ap)
{
    return vop_ebadf(&ap->a_gen);
}
template <typename A> int vop_einval_t(A *ap)
{
    return vop_einval(&ap->a_gen);
}
template <typename A> int vop_enotty_t(A *ap)
{
    return vop_enotty(&ap->a_gen);
}
template <typename A> int vop_null_t(A *ap)
{
    return vop_null(&ap->a_gen);
}
template <typename A> int vop_panic_t(A *ap)
{
    vop_panic(&ap->a_gen);
}

// pathconf names.
enum : int {
    _PC_LINK_MAX = 1,
    _PC_MAX_CANON = 2,
    _PC_MAX_INPUT = 3,
    _PC_NAME_MAX = 4,
    _PC_PATH_MAX = 5,
    _PC_PIPE_BUF = 6,
    _PC_CHOWN_RESTRICTED = 7,
    _PC_NO_TRUNC = 8,
    _PC_VDISABLE = 9,
};

// poll events.
enum : int {
    POLLIN = 0x0001,
    POLLPRI = 0x0002,
    POLLOUT = 0x0004,
    POLLRDNORM = 0x0040,
    POLLNVAL = 0x0020,
    POLLSTANDARD = 0x01ff,
};

// Kernel-event filters of vnodes and the poll record (the vnode-events code).
int vfs_kqfilter(vop_kqfilter_args *ap);
int vn_pollrecord(vnode *vp, thread *td, int events);
// Non-zero when the vnode is a disk device; *errp (when given) 0, ENOTBLK or ENXIO.
int vn_isdisk(vnode *vp, int *errp);

// ---- Life cycle ---------------------------------------------------------------------------------

// vget flags (lock type in the low bits: LK_SHARED, LK_EXCLUSIVE, or 0 for none).
inline constexpr int LK_RETRY = 0x1000;

// vflush flags.
enum : int {
    SKIPSYSTEM = 0x0001,
    FORCECLOSE = 0x0002,
    WRITECLOSE = 0x0004,
};

// I/O flags of reads, writes and closes.
inline constexpr int IO_UNIT = 0x1;   // the write is done whole or not at all
inline constexpr int IO_APPEND = 0x2; // write at the end of the file
inline constexpr int IO_NDELAY = 0x4; // (also the close flag of vgone's close)
inline constexpr int IO_ASYNC = 0x10; // the file system may write asynchronously
inline constexpr int IO_VMIO = 0x20;  // data already in the object's pages
inline constexpr int IO_INVAL = 0x40; // invalidate the pages after the write
inline constexpr int IO_SYNC = 0x80;
inline constexpr int IO_DIRECT = 0x100;
inline constexpr int IO_NOMACCHECK = 0x1000; // the caller made the security framework's check
// The sequential count, in the bits from IO_SEQSHIFT up.
inline constexpr int IO_SEQSHIFT = 16;
inline constexpr int IO_SEQMAX = 127;
// VOP_WHITEOUT commands: is a whiteout possible here, make one, remove one.
inline constexpr int WHITEOUT_LOOKUP = 0;
inline constexpr int WHITEOUT_CREATE = 1;
inline constexpr int WHITEOUT_DELETE = 2;

// VOP_LEASE kinds.
inline constexpr int LEASE_READ = 0x1;
inline constexpr int LEASE_WRITE = 0x2;

// (The sysctls' longs are the target's 32-bit longs.)
extern int32_t desiredvnodes;
extern int32_t wantfreevnodes;
extern int32_t numvnodes;
extern int32_t freevnodes;
extern int vnlru_nowhere;
extern int busyprt;
extern int vnlruproc_sig;
extern int vnlrumem_disable;
extern int vnlrumem_intvl;
extern int32_t total_pages_cleaned;
extern mtx vnode_free_list_mtx;
extern vnode_list vnode_free_list;

void vntblinit(void *);
int getnewvnode(const char *tag, mount *mp, const vnodeops *vops, vnode **vpp);
void vref(vnode *vp);
int vrefcnt(vnode *vp);
int vget(vnode *vp, int flags, thread *td);
void vrele(vnode *vp);
void vput(vnode *vp);
void vunref(vnode *vp);
void vhold(vnode *vp);
void vholdl(vnode *vp);
void vdrop(vnode *vp);
void vdropl(vnode *vp);
void vinactive(vnode *vp, thread *td);
void vgone(vnode *vp);
void vgonel(vnode *vp);
int vrecycle(vnode *vp, thread *td);
int vflush(mount *mp, int rootrefs, int flags, thread *td);
int vcount(vnode *vp);
int count_dev(cdev *dev);
void vn_printf(vnode *vp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void lockedvnodes();
// Frees up to count vnodes from the head of the free list (free-list lock held).
void vnlru_free(int count);
// Adds vp to the tail of mp's vnode list (mp null: none), taking a mount reference.
int insmntque(vnode *vp, mount *mp);
// The sleep body of the reclaimers; started from their kernel-process descriptors.
void vnlru_proc();
void vnlrumem_proc();
extern proc *vnlruproc;
extern proc *vnlrumemproc;
struct kproc_desc;
extern const kproc_desc vnlru_kp;
extern const kproc_desc vnlrumem_kp;

// Locks a vnode, with the retry and doomed-vnode rules (the vnode file operations).
int vn_lock(vnode *vp, int flags, thread *td);

// ---- The syncer's worklist (under sync_mtx) ------------------------------------------------------

// A slot of the worklist: the buffer objects due in that second, linked through bo_synclist.
struct syncer_slot {
    bufobj *lh_first;
};

inline constexpr int SYNCER_MAXDELAY = 32; // slots of the worklist (seconds ahead, at most)

// Syncer states: writing back lazily; walking the slots at shutdown; the final passes once only
// syncer vnodes remain.
enum : int {
    SYNCER_RUNNING = 0,
    SYNCER_SHUTTING_DOWN = 1,
    SYNCER_FINAL_DELAY = 2,
};

extern syncer_slot *syncer_workitem_pending; // syncer_maxdelay slots
extern int syncer_delayno;                   // the slot the syncer takes next
extern unsigned long syncer_mask;            // syncer_maxdelay - 1
extern int syncer_maxdelay;
extern int syncer_worklist_len; // buffer objects on the worklist, syncer vnodes included
extern int sync_vnode_count;    // syncer vnodes on the worklist
extern int syncdelay;           // seconds until a syncer vnode, or a vnode synced, comes again
extern int rushjob;             // slots to take without sleeping
extern int stat_rush_requests;  // debug.rush_requests
extern int syncer_state;
extern int syncer_final_iter;
extern mtx sync_mtx; // "Syncer mtx": a leaf below the vnode interlock
extern proc *updateproc;
extern const vnodeops sync_vnodeops;
struct kproc_desc;
extern const kproc_desc up_kp;

// Sets up the worklist and its mutex (vnode start-up).
void syncer_init();
// Puts bo (its lock held) on the worklist, or moves it there: due in `delay` seconds, at most
// syncer_maxdelay - 2.
void vn_syncer_add_to_worklist(bufobj *bo, int delay);
// Takes bo (its lock held) off the worklist, if it is on it.
void vn_syncer_remove_from_worklist(bufobj *bo);
// Asks the syncer to take its next slots without waiting: 1, or 0 when it already hurries
// enough.
int speedup_syncer();
// The syncer's body and its "shutdown_pre_sync" handler (arg: the syncer process).
void sched_sync();
void syncer_shutdown(void *arg, int howto);
int sync_fsync(vop_fsync_args *ap);
int sync_inactive(vop_inactive_args *ap);
int sync_reclaim(vop_reclaim_args *ap);

// ---- The vnode hash -----------------------------------------------------------------------------

// Refines matches of equal keys: 0 when vp is the vnode wanted.
using vfs_hash_cmp_t = int (*)(vnode *vp, void *arg);

void vfs_hashinit(void *);
hash_bucket *vfs_hash_index(mount *mp, uint32_t hash);
int vfs_hash_get(mount *mp, uint32_t hash, int flags, thread *td, vnode **vpp, vfs_hash_cmp_t fn,
                 void *arg);
int vfs_hash_insert(vnode *vp, uint32_t hash, int flags, thread *td, vnode **vpp, vfs_hash_cmp_t fn,
                    void *arg);
void vfs_hash_remove(vnode *vp);
void vfs_hash_rehash(vnode *vp, uint32_t hash);

// ---- Files the kernel opens for itself, vnode files and write suspension -----------------------

struct nameidata;
struct file;
struct stat;

inline constexpr int FREAD = 0x1;
inline constexpr int FWRITE = 0x2;
inline constexpr int IO_NODELOCKED = 0x8; // the caller holds the vnode lock

// Opens the file named by ndp for *flagp (the O_* and F* open flags; the flags may change):
// 0 with the vnode, locked and referenced, in ndp->vp; an error with nothing held. fdidx is the
// descriptor the open is for, or -1 for an open inside the kernel.
int vn_open(nameidata *ndp, int *flagp, int cmode, int fdidx);
int vn_open_cred(nameidata *ndp, int *flagp, int cmode, ucred *cred, int fdidx);
// Closes an opening of vp for flags, dropping the opener's reference.
int vn_close(vnode *vp, int flags, ucred *file_cred, thread *td);
// ETXTBSY when vp is a running program, else 0.
int vn_writechk(vnode *vp);
// Fills *sb from vp's attributes (vp locked).
int vn_stat(vnode *vp, stat *sb, ucred *active_cred, ucred *file_cred, thread *td);
// One read (UIO_READ) or write of len bytes at offset; without aresid a short transfer is EIO.
int vn_rdwr(uio_rw rw, vnode *vp, void *base, int len, int64_t offset, uio_seg segflg, int ioflg,
            ucred *active_cred, ucred *file_cred, int *aresid, thread *td);
// As vn_rdwr, in pieces that do not cross a 64 KB boundary of the file.
int vn_rdwr_inchunks(uio_rw rw, vnode *vp, void *base, size_t len, int64_t offset, uio_seg segflg,
                     int ioflg, ucred *active_cred, ucred *file_cred, size_t *aresid, thread *td);
int vn_extattr_get(vnode *vp, int ioflg, int attrnamespace, const char *attrname, int *buflen,
                   char *buf, thread *td);
int vn_extattr_set(vnode *vp, int ioflg, int attrnamespace, const char *attrname, int buflen,
                   char *buf, thread *td);
int vn_extattr_rm(vnode *vp, int ioflg, int attrnamespace, const char *attrname, thread *td);

// Write accounting on mounts: a write begins with vn_start_write and ends with
// vn_finished_write; while a suspension is requested new writers wait (or fail with V_NOWAIT).
int vn_start_write(vnode *vp, mount **mpp, int flags);
void vn_finished_write(mount *mp);
// Writes that must go on in the first phase of a suspension (reclaim, file-system internals).
int vn_start_secondary_write(vnode *vp, mount **mpp, int flags);
void vn_finished_secondary_write(mount *mp);
int vn_write_suspend_wait(vnode *vp, mount *mp, int flags);
int vfs_write_suspend(mount *mp);
void vfs_write_resume(mount *mp);
// vn_start_write flags: wait, do not wait, return uncounted once no suspension is pending, and
// let signals end the sleep.
inline constexpr int V_WAIT = 0x1;
inline constexpr int V_NOWAIT = 0x2;
inline constexpr int V_XSLEEP = 0x4;
inline constexpr int V_PCATCH = 0x100;


// Destroys the buffers of a vnode: with V_SAVE its dirty buffers are written first (through its
// fsync); V_ALT and V_NORMAL limit it to alternate-data or normal buffers.
int vinvalbuf(vnode *vp, int flags, thread *td, int slpflag, int slptimeo);
inline constexpr int V_SAVE = 0x1;
inline constexpr int V_ALT = 0x2;    // only alternate-data buffers
inline constexpr int V_NORMAL = 0x4; // only normal buffers

} // namespace torva
