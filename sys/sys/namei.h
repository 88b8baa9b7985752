// Path-name lookup and the name cache: the lookup request with its component record and flags,
// the walk (namei, lookup, relookup), releasing what a lookup left held (NDFREE), and the cache
// of directory lookups with the reverse question, a vnode's path name.
#pragma once

#include <cstdint>

#include "sys/sys/uio.h"

namespace torva {

struct mount;
struct thread;
struct ucred;
struct vnode;
struct vop_lookup_args;
struct uma_zone;

// The operation a lookup is made for.
inline constexpr uint32_t NAMEOP_LOOKUP = 0;
inline constexpr uint32_t NAMEOP_CREATE = 1;
inline constexpr uint32_t NAMEOP_DELETE = 2;
inline constexpr uint32_t NAMEOP_RENAME = 3;

// Flags given by the caller.
inline constexpr uint32_t NAMEF_LOCK_LEAF = 0x4;           // return vp locked
inline constexpr uint32_t NAMEF_LOCK_PARENT = 0x8;         // return dvp locked
inline constexpr uint32_t NAMEF_WANT_PARENT = 0x10;        // return dvp referenced, unlocked
inline constexpr uint32_t NAMEF_NO_CACHE = 0x20;           // do not cache the last component
inline constexpr uint32_t NAMEF_FOLLOW = 0x40;             // follow a final symbolic link
inline constexpr uint32_t NAMEF_LOCK_SHARED = 0x100;       // a shared leaf lock is enough
inline constexpr uint32_t NAMEF_READ_ONLY = 0x200;         // read-only for delete and rename
inline constexpr uint32_t NAMEF_HAS_BUFFER = 0x400;        // path_buf belongs to the request
inline constexpr uint32_t NAMEF_SAVE_NAME = 0x800;         // keep path_buf after success
inline constexpr uint32_t NAMEF_SAVESTART = 0x1000;        // keep path_buf, parent in start_dir
inline constexpr uint32_t NAMEF_OPEN = 0x200000;           // the lookup opens the file
inline constexpr uint32_t NAMEF_NO_CROSS_MOUNT = 0x400000; // do not cross mount points
inline constexpr uint32_t NAMEF_NO_MAC_CHECK = 0x800000;   // skip the security checks
inline constexpr uint32_t NAMEF_DO_WHITEOUT = 0x40000;     // whiteouts are to be seen
inline constexpr uint32_t NAMEF_MPSAFE = 0x1000000;        // the caller takes Giant back
// Flags namei and lookup keep for themselves.
inline constexpr uint32_t NAMEF_IS_DOTDOT = 0x2000;     // the component is ".."
inline constexpr uint32_t NAMEF_MAKE_ENTRY = 0x4000;    // the component may be cached
inline constexpr uint32_t NAMEF_IS_LAST = 0x8000;       // the component is the last
inline constexpr uint32_t NAMEF_IS_SYMLINK = 0x10000;   // stopped at a link to follow
inline constexpr uint32_t NAMEF_IS_WHITEOUT = 0x20000;  // found as a whiteout
inline constexpr uint32_t NAMEF_WILL_BE_DIR = 0x80000;  // trailing slashes allowed
inline constexpr uint32_t NAMEF_GIANT_HELD = 0x2000000; // the request holds Giant

// NDFREE: what to keep; everything else is released.
inline constexpr unsigned NDFREE_KEEP_PARENT_REF = 0x01;
inline constexpr unsigned NDFREE_KEEP_PARENT_LOCK = 0x02;
inline constexpr unsigned NDFREE_KEEP_LEAF_REF = 0x04;
inline constexpr unsigned NDFREE_KEEP_LEAF_LOCK = 0x08;
inline constexpr unsigned NDFREE_KEEP_START_REF = 0x10;
inline constexpr unsigned NDFREE_KEEP_PATH_BUFFER = 0x20;
// Frees the path buffer alone; the caller releases the vnodes.
inline constexpr unsigned NDFREE_ONLY_PATH_BUFFER = ~NDFREE_KEEP_PATH_BUFFER;

// The longest path with its NUL, and the longest component.
inline constexpr int NAMEI_PATH_MAX = 1024;
inline constexpr int NAMEI_NAME_MAX = 255;
// Symbolic links followed in one request.
inline constexpr int MAXSYMLINKS = 32;

// A file system's lookup found no such name, and the name may be created.
inline constexpr int LOOKUP_CREATABLE = -2;

// One component of a lookup: what the name operations of the file systems receive.
struct lookup_component {
    uint32_t op;           // NAMEOP_*
    uint32_t flags;        // NAMEF_*
    struct thread *thread; // the requester
    ucred *cred;           // its credentials
    uint32_t lock_flags;   // LK_SHARED or LK_EXCLUSIVE, for the walk's vnodes
    char *path_buf;        // the kernel copy of the path (NAMEI_PATH_MAX bytes)
    char *name_ptr;        // the current component
    int32_t name_len;      // its length
    int32_t consume;       // extra bytes the file system took
};

// One lookup request, owned by the caller.
struct nameidata {
    const char *path;   // the path name
    uio_seg path_space; // where path lives
    vnode *start_dir;   // where the walk starts; with NAMEF_SAVESTART the parent on success
    vnode *root_dir;    // the process's root directory
    vnode *top_dir;     // the process's jail directory
    vnode *vp;          // result: the last component, or null
    vnode *dvp;         // result: its directory, when asked
    int32_t path_len;   // bytes still to look up, the NUL included
    char *next;         // what follows the current component
    int32_t loop_count; // links followed
    lookup_component cn;
};

// A request for op with flags on path (in space) by td; every other field zero.
inline void NDINIT(nameidata *nd, uint32_t op, uint32_t flags, uio_seg space, const char *path,
                   thread *td)
{
    *nd = nameidata{};
    nd->cn.op = op;
    nd->cn.flags = flags;
    nd->path_space = space;
    nd->path = path;
    nd->cn.thread = td;
}

// The global root directory.
extern vnode *rootvnode;
// Path buffers ("NAMEI").
extern uma_zone *namei_zone;
// vfs.lookup_shared and debug.mpsafevfs.
extern int32_t lookup_shared;
extern int mpsafe_vfs;

void nameiinit();
int namei(nameidata *nd);
int lookup(nameidata *nd);
int relookup(vnode *dvp, vnode **vpp, lookup_component *cn);
void NDFREE(nameidata *nd, unsigned keep);
int kern_alternate_path(thread *td, const char *prefix, const char *path, int path_space,
                        char **pathbuf, int create);

// Whether an operation on a vnode of mp needs Giant (the file-system layer's rule).
bool vfs_needs_giant(const mount *mp);
// Takes Giant when an operation on a vnode of mp needs it: 1 when taken, for vfs_unlock_giant.
int vfs_lock_giant(const mount *mp);
void vfs_unlock_giant(int locked);

// The name cache.
// Its effectiveness as user space reads it ("vfs.cache.nchstats").
struct nchstats_t {
    uint32_t ncs_goodhits; // positive hits
    uint32_t ncs_neghits;  // negative hits
    uint32_t ncs_badhits;  // entries removed at lookup
    uint32_t ncs_falsehits;
    uint32_t ncs_miss;
    uint32_t ncs_long;
    uint32_t ncs_pass2; // kept by the file systems' directory scans
    uint32_t ncs_2passes;
};
extern nchstats_t nchstats;
// Entries, negative entries, directories held; the hash mask.
extern uint32_t numcache, numneg, numcachehv, nchash;
// debug.ncnegfactor, debug.vfscache, debug.disablecwd, debug.disablefullpath.
extern int32_t ncnegfactor, doingcache, disablecwd, disablefullpath;
// The counters under "vfs.cache".
extern uint32_t numcalls, dothits, dotdothits, numchecks, nummiss, nummisszap, numposzaps,
    numposhits, numnegzaps, numneghits;
extern uint32_t numfullpathcalls, numfullpathfail1, numfullpathfail2, numfullpathfail4,
    numfullpathfound;

void nchinit();
// -1 found (the vnode stored through vpp is referenced and locked), 0 not cached, ENOENT a
// negative entry.
int cache_lookup(vnode *dvp, vnode **vpp, lookup_component *cn);
// Records a lookup's result; vp null for a name that does not exist.
void cache_enter(vnode *dvp, vnode *vp, lookup_component *cn);
void cache_purge(vnode *vp);
void cache_purgevfs(mount *mp);
int cache_leaf_test(vnode *vp);
// The lookup operation of file systems that use the cache (their own is cachedlookup).
int vfs_cache_lookup(vop_lookup_args *ap);
// The path of vp from the process's root: *path points into *freebuf (NAMEI_PATH_MAX bytes,
// M_TEMP), which the caller frees.
int vn_fullpath(thread *td, vnode *vp, char **path, char **freebuf);
int kern___getcwd(thread *td, char *buf, uio_seg space, unsigned len);

// The system call.
struct getcwd_args {
    void *buf;
    uint32_t buflen;
};
int sys___getcwd(thread *td, const getcwd_args *uap);

} // namespace torva
