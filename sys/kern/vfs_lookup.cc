// Path-name lookup: namei, the component walk, relookup, NDFREE and the path-buffer zone.
#include "sys/sys/errno.h"
#include "sys/sys/namei.h"
#include "sys/vm/uma.h"

namespace torva {

constinit vnode *rootvnode = nullptr;
constinit uma_zone *namei_zone = nullptr;
constinit int32_t lookup_shared = 0;
constinit int mpsafe_vfs = 0;

void nameiinit()
{
    namei_zone = uma_zcreate("NAMEI", NAMEI_PATH_MAX, nullptr, nullptr, nullptr, nullptr,
                             UMA_ALIGN_PTR, 0);
}

int namei(nameidata *nd)
{
    nd->vp = nullptr;
    return EOPNOTSUPP;
}

int lookup(nameidata *nd)
{
    nd->vp = nullptr;
    return EOPNOTSUPP;
}

int relookup(vnode *, vnode **vpp, lookup_component *)
{
    *vpp = nullptr;
    return EOPNOTSUPP;
}

void NDFREE(nameidata *nd, unsigned keep)
{
    if ((keep & NDFREE_KEEP_PATH_BUFFER) == 0 && (nd->cn.flags & NAMEF_HAS_BUFFER) != 0) {
        uma_zfree(namei_zone, nd->cn.path_buf);
        nd->cn.flags &= ~NAMEF_HAS_BUFFER;
    }
}

int kern_alternate_path(thread *, const char *, const char *, int, char **pathbuf, int)
{
    *pathbuf = nullptr;
    return EOPNOTSUPP;
}

bool vfs_needs_giant(const mount *)
{
    return mpsafe_vfs == 0;
}

} // namespace torva
