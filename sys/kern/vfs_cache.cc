// The name cache: for a directory and a component name, the vnode the name refers to (a positive
// entry) or the fact that it does not exist (a negative entry), with each directory's parent;
// and the reverse question, a vnode's path name (vn_fullpath, __getcwd), answered by walking the
// entries upwards.
#include <cstddef>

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

MALLOC_DEFINE(M_VFSCACHE, "vfscache", "VFS name cache entries");

namespace {

// An entry. The directory's list hangs off v_cache_src; the target's list off v_cache_dst; a
// negative entry sits in ncneg by its target link instead.
struct namecache {
    void *nc_hash_next;
    void **nc_hash_prev;
    void *nc_src_next;
    void **nc_src_prev;
    void *nc_dst_next;
    void **nc_dst_prev;
    vnode *nc_dvp;
    vnode *nc_vp; // null: a negative entry
    uint8_t nc_flag;
    uint8_t nc_nlen;
    char nc_name[1]; // nc_nlen bytes, no NUL
};

inline constexpr uint8_t NCF_WHITE = 0x1; // a negative entry for a whiteout
// Search permission on a directory (an access mode).
inline constexpr int ACCESS_EXEC = 0100;
// Names up to this length go to the small zone.
inline constexpr int NCHNAMLEN = 32;

// Items keep the entry's pointers aligned on the host.
size_t entry_size(int nlen)
{
    size_t n = offsetof(namecache, nc_name) + static_cast<size_t>(nlen);
    return (n + alignof(namecache) - 1) & ~(alignof(namecache) - 1);
}

namecache *nc(void *p)
{
    return static_cast<namecache *>(p);
}

// The list of negative entries, oldest first.
struct neglist {
    void *tqh_first;
    void **tqh_last;
};

constinit uma_zone *cache_zone_small = nullptr;
constinit uma_zone *cache_zone_large = nullptr;
constinit hash_bucket *nchashtbl = nullptr;
constinit neglist ncneg = {nullptr, nullptr};
constinit mtx cache_lock{};

// A tail queue over the target links (a vnode's name list, the negative list).
template <typename H> void dst_init(H *h)
{
    if (h->tqh_last == nullptr) {
        h->tqh_first = nullptr;
        h->tqh_last = &h->tqh_first;
    }
}
template <typename H> void dst_insert_head(H *h, namecache *ncp)
{
    dst_init(h);
    ncp->nc_dst_next = h->tqh_first;
    if (h->tqh_first != nullptr) {
        nc(h->tqh_first)->nc_dst_prev = &ncp->nc_dst_next;
    } else {
        h->tqh_last = &ncp->nc_dst_next;
    }
    h->tqh_first = ncp;
    ncp->nc_dst_prev = &h->tqh_first;
}
template <typename H> void dst_insert_tail(H *h, namecache *ncp)
{
    dst_init(h);
    ncp->nc_dst_next = nullptr;
    ncp->nc_dst_prev = h->tqh_last;
    *h->tqh_last = ncp;
    h->tqh_last = &ncp->nc_dst_next;
}
template <typename H> void dst_remove(H *h, namecache *ncp)
{
    if (ncp->nc_dst_next != nullptr) {
        nc(ncp->nc_dst_next)->nc_dst_prev = ncp->nc_dst_prev;
    } else {
        h->tqh_last = ncp->nc_dst_prev;
    }
    *ncp->nc_dst_prev = ncp->nc_dst_next;
}

// Head-linked lists: a hash chain, a directory's list.
void list_insert(void **head, namecache *ncp, void *namecache::*next, void **namecache::*prev)
{
    ncp->*next = *head;
    if (*head != nullptr) {
        nc(*head)->*prev = &(ncp->*next);
    }
    *head = ncp;
    ncp->*prev = head;
}
void list_remove(namecache *ncp, void *namecache::*next, void **namecache::*prev)
{
    if (ncp->*next != nullptr) {
        nc(ncp->*next)->*prev = ncp->*prev;
    }
    *(ncp->*prev) = ncp->*next;
}

bool is_dot(const lookup_component *cnp)
{
    return cnp->name_len == 1 && cnp->name_ptr[0] == '.';
}
bool is_dotdot(const lookup_component *cnp)
{
    return cnp->name_len == 2 && cnp->name_ptr[0] == '.' && cnp->name_ptr[1] == '.';
}

} // namespace

constinit uint32_t nchash = 0;
constinit uint32_t numcache = 0;
constinit uint32_t numneg = 0;
constinit uint32_t numcachehv = 0;
constinit int32_t ncnegfactor = 16;
constinit int32_t doingcache = 1;
constinit int32_t disablecwd = 0;
constinit int32_t disablefullpath = 0;
constinit nchstats_t nchstats = {};
constinit uint32_t numcalls = 0, dothits = 0, dotdothits = 0, numchecks = 0, nummiss = 0,
                   nummisszap = 0, numposzaps = 0, numposhits = 0, numnegzaps = 0, numneghits = 0;
constinit uint32_t numfullpathcalls = 0, numfullpathfail1 = 0, numfullpathfail2 = 0,
                   numfullpathfail4 = 0, numfullpathfound = 0;

SYSCTL_DECL(_vfs);
SYSCTL_DECL(_debug);
SYSCTL_NODE(_vfs, OID_AUTO, cache, CTLFLAG_RW, nullptr, "Name cache statistics");
SYSCTL_NODE(_debug, OID_AUTO, hashstat, CTLFLAG_RW, nullptr, "hash table statistics");

SYSCTL_INT(_debug, OID_AUTO, vfscache, CTLFLAG_RW, &doingcache, 0, "VFS namecache enabled");
SYSCTL_INT(_debug, OID_AUTO, ncnegfactor, CTLFLAG_RW, &ncnegfactor, 0, "");
SYSCTL_INT(_debug, OID_AUTO, disablecwd, CTLFLAG_RW, &disablecwd, 0, "Disable the getcwd syscall");
SYSCTL_INT(_debug, OID_AUTO, disablefullpath, CTLFLAG_RW, &disablefullpath, 0,
           "Disable the vn_fullpath function");
SYSCTL_ULONG(_debug, OID_AUTO, numneg, CTLFLAG_RD, &numneg, 0, "");
SYSCTL_ULONG(_debug, OID_AUTO, numcache, CTLFLAG_RD, &numcache, 0, "");
SYSCTL_ULONG(_debug, OID_AUTO, numcachehv, CTLFLAG_RD, &numcachehv, 0, "");
SYSCTL_ULONG(_debug, OID_AUTO, nchash, CTLFLAG_RD, &nchash, 0, "");

#define TORVA_CACHE_COUNTER(name) SYSCTL_ULONG(_vfs_cache, OID_AUTO, name, CTLFLAG_RD, &name, 0, "")
TORVA_CACHE_COUNTER(numneg);
TORVA_CACHE_COUNTER(numcache);
TORVA_CACHE_COUNTER(numcalls);
TORVA_CACHE_COUNTER(dothits);
TORVA_CACHE_COUNTER(dotdothits);
TORVA_CACHE_COUNTER(numchecks);
TORVA_CACHE_COUNTER(nummiss);
TORVA_CACHE_COUNTER(nummisszap);
TORVA_CACHE_COUNTER(numposzaps);
TORVA_CACHE_COUNTER(numposhits);
TORVA_CACHE_COUNTER(numnegzaps);
TORVA_CACHE_COUNTER(numneghits);
#undef TORVA_CACHE_COUNTER
#define TORVA_FULLPATH_COUNTER(name)                                                               \
    SYSCTL_UINT(_vfs_cache, OID_AUTO, name, CTLFLAG_RD, &name, 0, "")
TORVA_FULLPATH_COUNTER(numfullpathcalls);
TORVA_FULLPATH_COUNTER(numfullpathfail1);
TORVA_FULLPATH_COUNTER(numfullpathfail2);
TORVA_FULLPATH_COUNTER(numfullpathfail4);
TORVA_FULLPATH_COUNTER(numfullpathfound);
#undef TORVA_FULLPATH_COUNTER
namespace {

// The eight counters, each a word in the target's order on a user request.
int sysctl_vfs_cache_nchstats(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    const uint32_t words[] = {nchstats.ncs_goodhits,  nchstats.ncs_neghits, nchstats.ncs_badhits,
                              nchstats.ncs_falsehits, nchstats.ncs_miss,    nchstats.ncs_long,
                              nchstats.ncs_pass2,     nchstats.ncs_2passes};
    for (uint32_t w : words) {
        int error = sysctl_out_word(req, w);
        if (error != 0) {
            return error;
        }
    }
    return 0;
}

} // namespace

SYSCTL_PROC(_vfs_cache, OID_AUTO, nchstats, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
            sysctl_vfs_cache_nchstats, "S,nchstats", "VFS cache effectiveness statistics");

namespace {

// FNV-1 over the name and then the directory's address.
uint32_t cache_hash(const char *name, int len, const vnode *dvp)
{
    uint32_t h = 0x2000023;
    for (int i = 0; i < len; i++) {
        h = (h * 0x1000193) ^ static_cast<uint8_t>(name[i]);
    }
    const auto *a = reinterpret_cast<const uint8_t *>(&dvp);
    for (size_t i = 0; i < sizeof(dvp); i++) {
        h = (h * 0x1000193) ^ a[i];
    }
    return h;
}

hash_bucket *bucket_of(uint32_t h)
{
    return &nchashtbl[h & nchash];
}

// Removes an entry (cache_lock held).
void cache_zap(namecache *ncp)
{
    list_remove(ncp, &namecache::nc_hash_next, &namecache::nc_hash_prev);
    vnode *dvp = ncp->nc_dvp;
    list_remove(ncp, &namecache::nc_src_next, &namecache::nc_src_prev);
    bool drop = false;
    if (dvp->v_cache_src == nullptr) {
        numcachehv--;
        drop = true;
    }
    if (ncp->nc_vp == nullptr) {
        dst_remove(&ncneg, ncp);
        numneg--;
    } else {
        dst_remove(&ncp->nc_vp->v_cache_dst, ncp);
        ncp->nc_vp->v_dd = nullptr;
    }
    numcache--;
    uma_zfree(ncp->nc_nlen <= NCHNAMLEN ? cache_zone_small : cache_zone_large, ncp);
    if (drop) {
        vdrop(dvp);
    }
}

} // namespace

SYSINIT(vfscache, SI_SUB_VFS, SI_ORDER_SECOND, nchinit, nullptr);

void nchinit()
{
    mtx_init(&cache_lock, "Name Cache", nullptr, MTX_DEF);
    cache_zone_small = uma_zcreate("S VFS Cache", entry_size(NCHNAMLEN), nullptr, nullptr, nullptr,
                                   nullptr, alignof(namecache) - 1, UMA_ZONE_ZEROINIT);
    cache_zone_large = uma_zcreate("L VFS Cache", entry_size(NAMEI_NAME_MAX), nullptr, nullptr,
                                   nullptr, nullptr, alignof(namecache) - 1, UMA_ZONE_ZEROINIT);
    unsigned long mask = 0;
    nchashtbl = hashinit(desiredvnodes * 2, M_VFSCACHE, &mask);
    nchash = static_cast<uint32_t>(mask);
    ncneg.tqh_first = nullptr;
    ncneg.tqh_last = &ncneg.tqh_first;
}

int cache_lookup(vnode *dvp, vnode **vpp, lookup_component *cnp)
{
    if (doingcache == 0) {
        cnp->flags &= ~NAMEF_MAKE_ENTRY;
        return 0;
    }
    thread *td = cnp->thread;
    for (;;) {
        mtx_lock(&cache_lock);
        numcalls++;
        vnode *result = nullptr;
        bool dotdot = false;
        if (is_dot(cnp)) {
            dothits++;
            result = dvp;
        } else if (is_dotdot(cnp)) {
            dotdothits++;
            if (dvp->v_dd == nullptr || (cnp->flags & NAMEF_MAKE_ENTRY) == 0) {
                mtx_unlock(&cache_lock);
                return 0;
            }
            dotdot = true;
            result = dvp->v_dd;
        } else {
            uint32_t h = cache_hash(cnp->name_ptr, cnp->name_len, dvp);
            namecache *ncp = nc(bucket_of(h)->lh_first);
            for (; ncp != nullptr; ncp = nc(ncp->nc_hash_next)) {
                numchecks++;
                if (ncp->nc_dvp == dvp && ncp->nc_nlen == cnp->name_len &&
                    __builtin_memcmp(ncp->nc_name, cnp->name_ptr, ncp->nc_nlen) == 0) {
                    break;
                }
            }
            if (ncp == nullptr) {
                if ((cnp->flags & NAMEF_MAKE_ENTRY) != 0) {
                    nummiss++;
                } else {
                    nummisszap++;
                }
                nchstats.ncs_miss++;
                mtx_unlock(&cache_lock);
                return 0;
            }
            // The caller is about to change the name: the entry goes.
            if ((cnp->flags & NAMEF_MAKE_ENTRY) == 0) {
                numposzaps++;
                nchstats.ncs_badhits++;
                cache_zap(ncp);
                mtx_unlock(&cache_lock);
                return 0;
            }
            if (ncp->nc_vp == nullptr) {
                if (cnp->op == NAMEOP_CREATE) {
                    numnegzaps++;
                    nchstats.ncs_badhits++;
                    cache_zap(ncp);
                    mtx_unlock(&cache_lock);
                    return 0;
                }
                numneghits++;
                nchstats.ncs_neghits++;
                dst_remove(&ncneg, ncp);
                dst_insert_tail(&ncneg, ncp);
                if ((ncp->nc_flag & NCF_WHITE) != 0) {
                    cnp->flags |= NAMEF_IS_WHITEOUT;
                }
                mtx_unlock(&cache_lock);
                return ENOENT;
            }
            numposhits++;
            nchstats.ncs_goodhits++;
            result = ncp->nc_vp;
        }
        if (result == dvp) {
            // The caller's lock on the directory covers it.
            mtx_unlock(&cache_lock);
            vref(dvp);
            *vpp = dvp;
            return -1;
        }
        // Parent before child: a ".." result is locked with the directory unlocked.
        if (dotdot) {
            VOP_UNLOCK(dvp, 0, td);
        }
        VI_LOCK(result);
        mtx_unlock(&cache_lock);
        int error = vget(result, static_cast<int>(cnp->lock_flags) | LK_INTERLOCK, td);
        if (dotdot) {
            vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
        }
        if (error == 0) {
            *vpp = result;
            return -1;
        }
        // Reclaimed meanwhile: its entries are gone; ask again.
    }
}

void cache_enter(vnode *dvp, vnode *vp, lookup_component *cnp)
{
    if (doingcache == 0 || is_dot(cnp)) {
        return;
    }
    if (is_dotdot(cnp)) {
        mtx_lock(&cache_lock);
        if (dvp->v_cache_dst.tqh_first != nullptr) {
            dvp->v_dd = vp;
        }
        mtx_unlock(&cache_lock);
        return;
    }
    if (cnp->name_len <= 0 || cnp->name_len > NAMEI_NAME_MAX) {
        return;
    }
    uma_zone *zone = cnp->name_len <= NCHNAMLEN ? cache_zone_small : cache_zone_large;
    auto *ncp = static_cast<namecache *>(uma_zalloc(zone, M_WAITOK | M_ZERO));
    bool hold = false;
    mtx_lock(&cache_lock);
    numcache++;
    if (vp == nullptr) {
        numneg++;
        if ((cnp->flags & NAMEF_IS_WHITEOUT) != 0) {
            ncp->nc_flag |= NCF_WHITE;
        }
    } else if (vp->v_type == VDIR) {
        vp->v_dd = dvp;
    } else {
        vp->v_dd = nullptr;
    }
    ncp->nc_dvp = dvp;
    ncp->nc_vp = vp;
    ncp->nc_nlen = static_cast<uint8_t>(cnp->name_len);
    __builtin_memcpy(ncp->nc_name, cnp->name_ptr, ncp->nc_nlen);
    uint32_t h = cache_hash(ncp->nc_name, ncp->nc_nlen, dvp);
    list_insert(&bucket_of(h)->lh_first, ncp, &namecache::nc_hash_next, &namecache::nc_hash_prev);
    if (dvp->v_cache_src == nullptr) {
        numcachehv++;
        hold = true;
    }
    list_insert(&dvp->v_cache_src, ncp, &namecache::nc_src_next, &namecache::nc_src_prev);
    if (vp == nullptr) {
        dst_insert_tail(&ncneg, ncp);
    } else {
        dst_insert_head(&vp->v_cache_dst, ncp);
    }
    if (hold) {
        vhold(dvp);
    }
    // Negative entries are kept to one in ncnegfactor.
    if (numcache < static_cast<uint32_t>(ncnegfactor) * numneg) {
        cache_zap(nc(ncneg.tqh_first));
    }
    mtx_unlock(&cache_lock);
}

void cache_purge(vnode *vp)
{
    mtx_lock(&cache_lock);
    while (vp->v_cache_src != nullptr) {
        cache_zap(nc(vp->v_cache_src));
    }
    while (vp->v_cache_dst.tqh_first != nullptr) {
        cache_zap(nc(vp->v_cache_dst.tqh_first));
    }
    vp->v_dd = nullptr;
    mtx_unlock(&cache_lock);
}

void cache_purgevfs(mount *mp)
{
    mtx_lock(&cache_lock);
    void *doomed = nullptr;
    for (uint32_t i = nchash + 1; i-- > 0;) {
        namecache *ncp = nc(nchashtbl[i].lh_first);
        while (ncp != nullptr) {
            namecache *next = nc(ncp->nc_hash_next);
            if (ncp->nc_dvp->v_mount == mp) {
                list_remove(ncp, &namecache::nc_hash_next, &namecache::nc_hash_prev);
                list_insert(&doomed, ncp, &namecache::nc_hash_next, &namecache::nc_hash_prev);
            }
            ncp = next;
        }
    }
    while (doomed != nullptr) {
        cache_zap(nc(doomed));
    }
    mtx_unlock(&cache_lock);
}

int cache_leaf_test(vnode *vp)
{
    mtx_lock(&cache_lock);
    int result = 0;
    for (namecache *ncp = nc(vp->v_cache_src); ncp != nullptr; ncp = nc(ncp->nc_src_next)) {
        if (ncp->nc_vp != nullptr && ncp->nc_vp->v_type == VDIR) {
            result = -1;
            break;
        }
    }
    mtx_unlock(&cache_lock);
    return result;
}

int vfs_cache_lookup(vop_lookup_args *ap)
{
    vnode *dvp = ap->a_dvp;
    lookup_component *cnp = ap->a_cnp;
    *ap->a_vpp = nullptr;
    if (dvp->v_type != VDIR) {
        return ENOTDIR;
    }
    if ((cnp->flags & NAMEF_IS_LAST) != 0 && dvp->v_mount != nullptr &&
        (dvp->v_mount->flag & MNTF_RDONLY) != 0 &&
        (cnp->op == NAMEOP_DELETE || cnp->op == NAMEOP_RENAME)) {
        return EROFS;
    }
    int error = VOP_ACCESS(dvp, ACCESS_EXEC, cnp->cred, cnp->thread);
    if (error != 0) {
        return error;
    }
    error = cache_lookup(dvp, ap->a_vpp, cnp);
    if (error == 0) {
        return VOP_CACHEDLOOKUP(dvp, ap->a_vpp, cnp);
    }
    if (error == ENOENT) {
        return ENOENT;
    }
    return 0;
}

namespace {

// Puts name (len bytes) and a "/" in front of *bp; ENOMEM when *room runs out.
int prepend(char **bp, size_t *room, const char *name, size_t len)
{
    for (size_t i = len; i-- > 0;) {
        if (*room == 0) {
            return ENOMEM;
        }
        *--*bp = name[i];
        --*room;
    }
    if (*room == 0) {
        return ENOMEM;
    }
    *--*bp = '/';
    --*room;
    return 0;
}

// The path of vp relative to rdir, built backwards from the end of buf.
int vn_fullpath1(vnode *vp, vnode *rdir, char *buf, char **retbuf, size_t buflen)
{
    char *bp = buf + buflen - 1;
    *bp = '\0';
    size_t room = buflen - 1;
    bool slash_prefixed = false;
    mtx_lock(&cache_lock);
    numfullpathcalls++;
    if (vp->v_type != VDIR) {
        namecache *ncp = nc(vp->v_cache_dst.tqh_first);
        if (ncp == nullptr) {
            numfullpathfail2++;
            mtx_unlock(&cache_lock);
            return ENOENT;
        }
        if (prepend(&bp, &room, ncp->nc_name, ncp->nc_nlen) != 0) {
            numfullpathfail4++;
            mtx_unlock(&cache_lock);
            return ENOMEM;
        }
        slash_prefixed = true;
        vp = ncp->nc_dvp;
    }
    while (vp != rdir && vp != rootvnode) {
        if ((vp->v_vflag & VV_ROOT) != 0) {
            if ((vp->v_iflag & VI_DOOMED) != 0) {
                mtx_unlock(&cache_lock);
                return EBADF;
            }
            vnode *covered = vp->v_mount != nullptr ? vp->v_mount->vnodecovered : nullptr;
            if (covered != nullptr) {
                vp = covered;
                continue;
            }
        }
        if (vp->v_dd == nullptr) {
            numfullpathfail1++;
            mtx_unlock(&cache_lock);
            return ENOTDIR;
        }
        namecache *ncp = nc(vp->v_cache_dst.tqh_first);
        if (ncp == nullptr) {
            numfullpathfail2++;
            mtx_unlock(&cache_lock);
            return ENOENT;
        }
        if (prepend(&bp, &room, ncp->nc_name, ncp->nc_nlen) != 0) {
            numfullpathfail4++;
            mtx_unlock(&cache_lock);
            return ENOMEM;
        }
        slash_prefixed = true;
        vp = ncp->nc_dvp;
    }
    if (!slash_prefixed) {
        if (room == 0) {
            numfullpathfail4++;
            mtx_unlock(&cache_lock);
            return ENOMEM;
        }
        *--bp = '/';
    }
    numfullpathfound++;
    mtx_unlock(&cache_lock);
    *retbuf = bp;
    return 0;
}

} // namespace

int vn_fullpath(thread *td, vnode *vp, char **path, char **freebuf)
{
    if (disablefullpath != 0) {
        return ENODEV;
    }
    if (vp == nullptr) {
        return EINVAL;
    }
    auto *buf = static_cast<char *>(malloc(NAMEI_PATH_MAX, M_TEMP, M_WAITOK));
    filedesc *fdp = td->td_proc->p_fd;
    mtx_lock(&Giant);
    FILEDESC_LOCK(fdp);
    char *retbuf = nullptr;
    int error = vn_fullpath1(vp, fdp->fd_root, buf, &retbuf, NAMEI_PATH_MAX);
    FILEDESC_UNLOCK(fdp);
    mtx_unlock(&Giant);
    if (error == 0) {
        *path = retbuf;
        *freebuf = buf;
    } else {
        free(buf, M_TEMP);
    }
    return error;
}

int kern___getcwd(thread *td, char *buf, uio_seg space, unsigned len)
{
    if (disablecwd != 0) {
        return ENODEV;
    }
    if (len < 2) {
        return EINVAL;
    }
    if (len > NAMEI_PATH_MAX) {
        len = NAMEI_PATH_MAX;
    }
    auto *tmpbuf = static_cast<char *>(malloc(len, M_TEMP, M_WAITOK));
    filedesc *fdp = td->td_proc->p_fd;
    mtx_lock(&Giant);
    FILEDESC_LOCK(fdp);
    char *bp = nullptr;
    int error =
        fdp->fd_cwd == nullptr ? ENOENT : vn_fullpath1(fdp->fd_cwd, fdp->fd_root, tmpbuf, &bp, len);
    FILEDESC_UNLOCK(fdp);
    mtx_unlock(&Giant);
    if (error == 0) {
        size_t n = static_cast<size_t>(tmpbuf + len - bp);
        if (space == UIO_SYSSPACE) {
            __builtin_memcpy(buf, bp, n);
        } else {
            error = copyout(bp, buf, n);
        }
    }
    free(tmpbuf, M_TEMP);
    return error;
}

int sys___getcwd(thread *td, const getcwd_args *uap)
{
    return kern___getcwd(td, static_cast<char *>(uap->buf), UIO_USERSPACE, uap->buflen);
}

namespace {

int sysctl_debug_hashstat_nchash(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    if (req->oldptr == nullptr) {
        return SYSCTL_OUT(req, nullptr, 4 * sizeof(uint32_t));
    }
    uint32_t count = nchash + 1;
    uint32_t used = 0;
    uint32_t maxlength = 0;
    mtx_lock(&cache_lock);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t len = 0;
        for (namecache *ncp = nc(nchashtbl[i].lh_first); ncp != nullptr;
             ncp = nc(ncp->nc_hash_next)) {
            len++;
        }
        if (len != 0) {
            used++;
        }
        if (len > maxlength) {
            maxlength = len;
        }
    }
    mtx_unlock(&cache_lock);
    uint32_t pct = static_cast<uint32_t>(static_cast<uint64_t>(used) * 10000 / count);
    for (uint32_t v : {count, used, maxlength, pct}) {
        int error = sysctl_out_word(req, v);
        if (error != 0) {
            return error;
        }
    }
    return 0;
}
SYSCTL_PROC(_debug_hashstat, OID_AUTO, nchash, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
            sysctl_debug_hashstat_nchash, "I", "nchash chain lengths");

int sysctl_debug_hashstat_rawnchash(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    uint32_t count = nchash + 1;
    if (req->oldptr == nullptr) {
        return SYSCTL_OUT(req, nullptr, count * sizeof(uint32_t));
    }
    for (uint32_t i = 0; i < count; i++) {
        uint32_t len = 0;
        mtx_lock(&cache_lock);
        for (namecache *ncp = nc(nchashtbl[i].lh_first); ncp != nullptr;
             ncp = nc(ncp->nc_hash_next)) {
            len++;
        }
        mtx_unlock(&cache_lock);
        int error = sysctl_out_word(req, len);
        if (error != 0) {
            return error;
        }
    }
    return 0;
}
SYSCTL_PROC(_debug_hashstat, OID_AUTO, rawnchash, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
            sysctl_debug_hashstat_rawnchash, "S,int", "nchash chain lengths");

} // namespace

} // namespace torva
