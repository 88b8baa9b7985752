// Vnodes: what character devices read of them until the virtual file system exists (stand-in).
#pragma once

namespace torva {

struct cdev;

struct vnode {
    cdev *v_rdev; // the node of a character-device vnode
};

} // namespace torva
