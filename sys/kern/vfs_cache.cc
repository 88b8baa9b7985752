// The name cache: directory lookups remembered, with each directory's parent, and a vnode's path
// name found by walking them upwards (vn_fullpath, __getcwd).
#include "sys/sys/errno.h"
#include "sys/sys/namei.h"

namespace torva {

constinit nchstats_t nchstats = {};
constinit uint32_t numcache = 0, numneg = 0, numcachehv = 0, nchash = 0;
constinit int32_t ncnegfactor = 16, doingcache = 1, disablecwd = 0, disablefullpath = 0;
constinit uint32_t numcalls = 0, dothits = 0, dotdothits = 0, numchecks = 0, nummiss = 0,
                   nummisszap = 0, numposzaps = 0, numposhits = 0, numnegzaps = 0,
                   numneghits = 0;
constinit uint32_t numfullpathcalls = 0, numfullpathfail1 = 0, numfullpathfail2 = 0,
                   numfullpathfail4 = 0, numfullpathfound = 0;

void nchinit() {}

int cache_lookup(vnode *, vnode **, lookup_component *)
{
    return 0;
}

void cache_enter(vnode *, vnode *, lookup_component *) {}
void cache_purge(vnode *) {}
void cache_purgevfs(mount *) {}

int cache_leaf_test(vnode *)
{
    return 0;
}

int vfs_cache_lookup(vop_lookup_args *)
{
    return EOPNOTSUPP;
}

int vn_fullpath(thread *, vnode *, char **, char **)
{
    return EOPNOTSUPP;
}

int kern___getcwd(thread *, char *, uio_seg, unsigned)
{
    return EOPNOTSUPP;
}

int sys___getcwd(thread *td, const getcwd_args *uap)
{
    return kern___getcwd(td, static_cast<char *>(uap->buf), UIO_USERSPACE, uap->buflen);
}

} // namespace torva
