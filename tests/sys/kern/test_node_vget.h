// The vnode of a node of one of the tests' small file systems (a node with `vp`, `mp`, `type` and
// `parent`): its own vnode when vget still takes it, else a new one of getnewvnode (with the file
// system's tag and operations, the node's type, VV_ROOT for a node without a parent); referenced
// and locked with flags (0: unlocked).
#pragma once

#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/vnode.h"

namespace torva {

template <class Node>
int test_node_vget(Node *n, const char *tag, const vnodeops *ops, int flags, vnode **vpp)
{
    thread *td = curthread;
    if (n->vp != nullptr) {
        VI_LOCK(n->vp);
        if (vget(n->vp, flags | LK_INTERLOCK, td) == 0) {
            *vpp = n->vp;
            return 0;
        }
    }
    vnode *vp = nullptr;
    int error = getnewvnode(tag, n->mp, ops, &vp);
    if (error != 0) {
        return error;
    }
    vp->v_data = n;
    vp->v_type = n->type;
    if (n->parent == nullptr) {
        vp->v_vflag |= VV_ROOT;
    }
    n->vp = vp;
    if ((flags & LK_TYPE_MASK) != 0) {
        vn_lock(vp, (flags & LK_TYPE_MASK) | LK_RETRY, td);
    }
    *vpp = vp;
    return 0;
}

} // namespace torva
