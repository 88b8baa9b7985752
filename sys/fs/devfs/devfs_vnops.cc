// The device nodes of a mounted devfs: open, close, read, write and ioctl reach the device's
// switch; everything else is the in-memory file system's. Reads and writes run with the vnode
// unlocked, so that a device that waits (a terminal waiting for input) does not hold up others.
#include "sys/fs/devfs/devfs.h"
#include "sys/fs/memfs/memfs_vnode.h"
#include "sys/sys/conf.h"
#include "sys/sys/errno.h"
#include "sys/sys/lockmgr.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/vnode.h"

namespace torva {

namespace {

// The device type a character device's open and close are told.
constexpr int S_IFCHR = 0020000;

// The device's switch with a thread reference, or null when the device is gone.
cdevsw *vnode_devsw(vnode *vp, cdev **devp)
{
    cdev *dev = vp->v_rdev;
    *devp = dev;
    return dev != nullptr ? dev_refthread(dev) : nullptr;
}

int devfs_spec_open(vop_open_args *ap)
{
    cdev *dev;
    cdevsw *dsw = vnode_devsw(ap->a_vp, &dev);
    if (dsw == nullptr) {
        return ENXIO;
    }
    int error = dsw->d_open != nullptr ? dsw->d_open(dev, ap->a_mode, S_IFCHR, ap->a_td) : 0;
    dev_relthread(dev);
    return error;
}

int devfs_spec_close(vop_close_args *ap)
{
    cdev *dev;
    cdevsw *dsw = vnode_devsw(ap->a_vp, &dev);
    if (dsw == nullptr) {
        return 0;
    }
    int error = dsw->d_close != nullptr ? dsw->d_close(dev, ap->a_fflag, S_IFCHR, ap->a_td) : 0;
    dev_relthread(dev);
    return error;
}

template <bool Write> int devfs_spec_rdwr(vop_read_args *ap)
{
    vnode *vp = ap->a_vp;
    thread *td = curthread;
    cdev *dev;
    cdevsw *dsw = vnode_devsw(vp, &dev);
    if (dsw == nullptr) {
        return ENXIO;
    }
    d_read_t *op = Write ? dsw->d_write : dsw->d_read;
    VOP_UNLOCK(vp, 0, td);
    int error = op != nullptr ? op(dev, ap->a_uio, ap->a_ioflag) : ENODEV;
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    dev_relthread(dev);
    return error;
}

int devfs_spec_ioctl(vop_ioctl_args *ap)
{
    cdev *dev;
    cdevsw *dsw = vnode_devsw(ap->a_vp, &dev);
    if (dsw == nullptr) {
        return ENXIO;
    }
    int error = dsw->d_ioctl != nullptr
                    ? dsw->d_ioctl(dev, static_cast<uint32_t>(ap->a_command), ap->a_data,
                                   ap->a_fflag, ap->a_td)
                    : ENOTTY;
    dev_relthread(dev);
    return error;
}

} // namespace

constinit const vnodeops devfs_specops = [] {
    vnodeops v{};
    v.vop_default = &memfs_vnodeops;
    v.vop_open = devfs_spec_open;
    v.vop_close = devfs_spec_close;
    v.vop_read = devfs_spec_rdwr<false>;
    v.vop_write = devfs_spec_rdwr<true>;
    v.vop_ioctl = devfs_spec_ioctl;
    return v;
}();

} // namespace torva
