// Character devices: preparing a switch on first use, making and naming nodes, aliases and
// dependencies, reference and thread counts, destruction that waits for threads inside the
// driver, and clone lists. One mutex, "cdev" (devmtx), guards every list and count here.
#include "sys/sys/conf.h"

#include "sys/fs/devfs/devfs.h"
#include "sys/kern/subr_param.h"
#include "sys/sys/bio.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"
#include "sys/sys/tty.h"
#include "sys/sys/vnode.h"

namespace torva {

MALLOC_DEFINE(M_DEVT, "cdev", "cdev storage");

int nullop()
{
    return 0;
}
int eopnotsupp()
{
    return EOPNOTSUPP;
}
int enxio()
{
    return ENXIO;
}
int enodev()
{
    return ENODEV;
}

int no_poll(cdev *, int events, thread *)
{
    if ((events & ~0x1ff) != 0) {
        return 0x20; // POLLNVAL
    }
    return events & 0x45; // POLLIN | POLLOUT | POLLRDNORM
}

void no_strategy(bio *bp)
{
    biofinish(bp, nullptr, ENODEV);
}

void dead_strategy(bio *bp)
{
    biofinish(bp, nullptr, ENXIO);
}

constinit cdevsw dead_cdevsw = {
    .d_version = D_VERSION,
    .d_flags = D_NEEDGIANT,
    .d_name = "dead",
    .d_open = errno_method<ENXIO, d_open_t>,
    .d_fdopen = nullptr,
    .d_close = errno_method<ENXIO, d_close_t>,
    .d_read = errno_method<ENXIO, d_read_t>,
    .d_write = errno_method<ENXIO, d_write_t>,
    .d_ioctl = errno_method<ENXIO, d_ioctl_t>,
    .d_poll = errno_method<ENODEV, d_poll_t>,
    .d_mmap = errno_method<ENODEV, d_mmap_t>,
    .d_strategy = dead_strategy,
    .d_dump = errno_method<ENXIO, d_dump_t>,
    .d_kqfilter = errno_method<ENXIO, d_kqfilter_t>,
};

void dev_lock()
{
    mtx_lock(&devmtx);
}

void dev_unlock()
{
    mtx_unlock(&devmtx);
}

void dev_ref(cdev *dev)
{
    dev_lock();
    dev->si_refcount++;
    dev_unlock();
}

void dev_refl(cdev *dev)
{
    dev->si_refcount++;
}

namespace {

// A node's list (its switch's, or the dead switch's).
void devlist_insert_head(cdevsw *csw, cdev *dev)
{
    dev->si_list_next = csw->d_devs;
    if (csw->d_devs != nullptr) {
        csw->d_devs->si_list_prev = &dev->si_list_next;
    }
    csw->d_devs = dev;
    dev->si_list_prev = &csw->d_devs;
}

void devlist_remove(cdev *dev)
{
    if (dev->si_list_prev == nullptr) {
        return;
    }
    if (dev->si_list_next != nullptr) {
        dev->si_list_next->si_list_prev = dev->si_list_prev;
    }
    *dev->si_list_prev = dev->si_list_next;
    dev->si_list_next = nullptr;
    dev->si_list_prev = nullptr;
}

void clonelist_remove(cdev *dev)
{
    if (dev->si_clone_next != nullptr) {
        dev->si_clone_next->si_clone_prev = dev->si_clone_prev;
    }
    *dev->si_clone_prev = dev->si_clone_next;
    dev->si_clone_next = nullptr;
    dev->si_clone_prev = nullptr;
}

void children_insert_head(cdev *parent, cdev *child)
{
    child->si_siblings_next = parent->si_children;
    if (parent->si_children != nullptr) {
        parent->si_children->si_siblings_prev = &child->si_siblings_next;
    }
    parent->si_children = child;
    child->si_siblings_prev = &parent->si_children;
}

void children_remove(cdev *child)
{
    if (child->si_siblings_next != nullptr) {
        child->si_siblings_next->si_siblings_prev = child->si_siblings_prev;
    }
    *child->si_siblings_prev = child->si_siblings_next;
    child->si_siblings_next = nullptr;
    child->si_siblings_prev = nullptr;
}

} // namespace

void dev_rel(cdev *dev)
{
    bool flag = false;
    dev_lock();
    dev->si_refcount--;
    if (dev->si_devsw == nullptr && dev->si_refcount == 0) {
        devlist_remove(dev);
        flag = true;
    }
    dev_unlock();
    if (flag) {
        devfs_free(dev);
    }
}

cdevsw *dev_refthread(cdev *dev)
{
    dev_lock();
    cdevsw *csw = dev->si_devsw;
    if (csw != nullptr) {
        dev->si_threadcount++;
    }
    dev_unlock();
    return csw;
}

cdevsw *devvn_refthread(vnode *vp, cdev **devp)
{
    cdevsw *csw = nullptr;
    dev_lock();
    *devp = vp->v_rdev;
    if (*devp != nullptr) {
        csw = (*devp)->si_devsw;
        if (csw != nullptr) {
            (*devp)->si_threadcount++;
        }
    }
    dev_unlock();
    return csw;
}

void dev_relthread(cdev *dev)
{
    dev_lock();
    dev->si_threadcount--;
    dev_unlock();
}

int minor(cdev *dev)
{
    return dev == nullptr ? -1 : static_cast<int>(dev->si_drv0 & 0xffff00ff);
}

int dev2unit(cdev *dev)
{
    return dev == nullptr ? -1 : minor2unit(dev->si_drv0);
}

int minor2unit(uint32_t m)
{
    return static_cast<int>((m & 0xff) | ((m >> 8) & 0xffff00));
}

int unit2minor(int u)
{
    auto v = static_cast<uint32_t>(u);
    return static_cast<int>(((v >> 8) << 16) | (v & 0xff));
}

// ---- Giant wrappers: the driver's own method, under Giant, while the node lives ----

namespace {

template <auto Member, class Ret, class... A> Ret giant_call(cdev *dev, A... args)
{
    cdevsw *dsw = dev_refthread(dev);
    if (dsw == nullptr) {
        return ENXIO;
    }
    mtx_lock(&Giant);
    Ret retval = (dsw->d_gianttrick->*Member)(dev, args...);
    mtx_unlock(&Giant);
    dev_relthread(dev);
    return retval;
}

int giant_open(cdev *dev, int oflags, int devtype, thread *td)
{
    return giant_call<&cdevsw::d_open, int>(dev, oflags, devtype, td);
}
int giant_fdopen(cdev *dev, int oflags, thread *td, void *fp)
{
    return giant_call<&cdevsw::d_fdopen, int>(dev, oflags, td, fp);
}
int giant_close(cdev *dev, int fflag, int devtype, thread *td)
{
    return giant_call<&cdevsw::d_close, int>(dev, fflag, devtype, td);
}
int giant_read(cdev *dev, uio *uio, int ioflag)
{
    return giant_call<&cdevsw::d_read, int>(dev, uio, ioflag);
}
int giant_write(cdev *dev, uio *uio, int ioflag)
{
    return giant_call<&cdevsw::d_write, int>(dev, uio, ioflag);
}
int giant_ioctl(cdev *dev, uint32_t cmd, void *data, int fflag, thread *td)
{
    return giant_call<&cdevsw::d_ioctl, int>(dev, cmd, data, fflag, td);
}
int giant_poll(cdev *dev, int events, thread *td)
{
    return giant_call<&cdevsw::d_poll, int>(dev, events, td);
}
int giant_mmap(cdev *dev, uint32_t offset, uint64_t *paddr, int nprot)
{
    return giant_call<&cdevsw::d_mmap, int>(dev, offset, paddr, nprot);
}
int giant_kqfilter(cdev *dev, knote *kn)
{
    return giant_call<&cdevsw::d_kqfilter, int>(dev, kn);
}
void giant_strategy(bio *bp)
{
    cdev *dev = bp->bio_dev;
    cdevsw *dsw = dev_refthread(dev);
    if (dsw == nullptr) {
        biofinish(bp, nullptr, ENXIO);
        return;
    }
    mtx_lock(&Giant);
    dsw->d_gianttrick->d_strategy(bp);
    mtx_unlock(&Giant);
    dev_relthread(dev);
}

template <class Fn> void fill_default(Fn *&slot, Fn *deflt, Fn *giant, bool needgiant)
{
    if (slot == nullptr) {
        slot = deflt;
    } else if (needgiant) {
        slot = giant;
    }
}

} // namespace

void prep_cdevsw(cdevsw *devsw)
{
    cdevsw *dsw2 = nullptr;
    if ((devsw->d_flags & D_NEEDGIANT) != 0) {
        dsw2 = static_cast<cdevsw *>(malloc(sizeof(cdevsw), M_DEVT, M_WAITOK));
    }
    dev_lock();
    if (devsw->d_version != D_VERSION) {
        printf("WARNING: Device driver \"%s\" has wrong version %s\n", devsw->d_name,
               "and is disabled.  Recompile KLD module.");
        devsw->d_open = errno_method<ENXIO, d_open_t>;
        devsw->d_close = errno_method<ENXIO, d_close_t>;
        devsw->d_read = errno_method<ENXIO, d_read_t>;
        devsw->d_write = errno_method<ENXIO, d_write_t>;
        devsw->d_ioctl = errno_method<ENXIO, d_ioctl_t>;
        devsw->d_poll = errno_method<ENODEV, d_poll_t>;
        devsw->d_mmap = errno_method<ENODEV, d_mmap_t>;
        devsw->d_strategy = dead_strategy;
        devsw->d_dump = errno_method<ENXIO, d_dump_t>;
        devsw->d_kqfilter = errno_method<ENXIO, d_kqfilter_t>;
    }
    if ((devsw->d_flags & D_TTY) != 0) {
        if (devsw->d_ioctl == nullptr) {
            devsw->d_ioctl = ttyioctl;
        }
        if (devsw->d_read == nullptr) {
            devsw->d_read = ttyread;
        }
        if (devsw->d_write == nullptr) {
            devsw->d_write = ttywrite;
        }
        if (devsw->d_kqfilter == nullptr) {
            devsw->d_kqfilter = ttykqfilter;
        }
        if (devsw->d_poll == nullptr) {
            devsw->d_poll = ttypoll;
        }
    }
    bool needgiant = (devsw->d_flags & D_NEEDGIANT) != 0;
    if (needgiant && devsw->d_gianttrick == nullptr) {
        *dsw2 = *devsw;
        devsw->d_gianttrick = dsw2;
        dsw2 = nullptr;
    }
    fill_default(devsw->d_open, errno_method<0, d_open_t>, giant_open, needgiant);
    if (devsw->d_fdopen != nullptr && needgiant) {
        devsw->d_fdopen = giant_fdopen;
    }
    fill_default(devsw->d_close, errno_method<0, d_close_t>, giant_close, needgiant);
    fill_default(devsw->d_read, errno_method<ENODEV, d_read_t>, giant_read, needgiant);
    fill_default(devsw->d_write, errno_method<ENODEV, d_write_t>, giant_write, needgiant);
    fill_default(devsw->d_ioctl, errno_method<ENODEV, d_ioctl_t>, giant_ioctl, needgiant);
    fill_default(devsw->d_poll, no_poll, giant_poll, needgiant);
    fill_default(devsw->d_mmap, errno_method<ENODEV, d_mmap_t>, giant_mmap, needgiant);
    fill_default(devsw->d_strategy, no_strategy, giant_strategy, needgiant);
    fill_default(devsw->d_kqfilter, errno_method<ENODEV, d_kqfilter_t>, giant_kqfilter,
                 needgiant);
    if (devsw->d_dump == nullptr) {
        devsw->d_dump = errno_method<ENODEV, d_dump_t>;
    }
    devsw->d_devs = nullptr;
    devsw->d_flags |= D_INIT;
    dev_unlock();
    if (dsw2 != nullptr) {
        free(dsw2, M_DEVT);
    }
}

namespace {

// The node of devsw with device number y: an existing one (newdev given back to devfs) or newdev.
cdev *newdev(cdevsw *csw, uint32_t y, cdev *si)
{
    for (cdev *si2 = csw->d_devs; si2 != nullptr; si2 = si2->si_list_next) {
        if (si2->si_drv0 == y) {
            devfs_free(si);
            return si2;
        }
    }
    si->si_drv0 = y;
    si->si_devsw = csw;
    devlist_insert_head(csw, si);
    return si;
}

void name_node(cdev *dev, const char *fmt, va_list ap)
{
    int i = vsnrprintf(dev->__si_namebuf, sizeof(dev->__si_namebuf), 32, fmt, ap);
    if (i > static_cast<int>(sizeof(dev->__si_namebuf)) - 1) {
        printf("WARNING: Device name truncated! (%s)\n", dev->__si_namebuf);
    }
}

} // namespace

cdev *make_dev_credv(cdevsw *devsw, uint32_t minornr, ucred *cr, uint32_t uid, uint32_t gid,
                     int mode, const char *fmt, va_list ap)
{
    if ((devsw->d_flags & D_INIT) == 0) {
        prep_cdevsw(devsw);
    }
    cdev *dev = devfs_alloc();
    dev_lock();
    dev = newdev(devsw, minornr, dev);
    if ((dev->si_flags & SI_CHEAPCLONE) != 0 && (dev->si_flags & SI_NAMED) != 0) {
        dev_unlock();
        return dev;
    }
    name_node(dev, fmt, ap);
    dev->si_flags |= SI_NAMED;
    dev->si_cred = cr;
    dev->si_owner = uid;
    dev->si_group = gid;
    dev->si_mode = static_cast<uint16_t>(mode);
    devfs_create(dev);
    dev_unlock();
    return dev;
}

namespace kfmt_detail {

cdev *make_dev(cdevsw *devsw, uint32_t minornr, uint32_t uid, uint32_t gid, int mode,
               const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    cdev *dev = make_dev_credv(devsw, minornr, nullptr, uid, gid, mode, fmt, ap);
    va_end(ap);
    return dev;
}

cdev *make_dev_cred(cdevsw *devsw, uint32_t minornr, ucred *cr, uint32_t uid, uint32_t gid,
                    int mode, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    cdev *dev = make_dev_credv(devsw, minornr, cr, uid, gid, mode, fmt, ap);
    va_end(ap);
    return dev;
}

cdev *make_dev_alias(cdev *pdev, const char *fmt, ...)
{
    cdev *dev = devfs_alloc();
    dev_lock();
    dev->si_flags |= SI_ALIAS | SI_NAMED;
    va_list ap;
    va_start(ap, fmt);
    name_node(dev, fmt, ap);
    va_end(ap);
    devfs_create(dev);
    dev_unlock();
    dev_depends(pdev, dev);
    return dev;
}

} // namespace kfmt_detail

void dev_depends(cdev *pdev, cdev *cdev)
{
    dev_lock();
    cdev->si_parent = pdev;
    cdev->si_flags |= SI_CHILD;
    children_insert_head(pdev, cdev);
    dev_unlock();
}

void destroy_devl(cdev *dev)
{
    devfs_destroy(dev);
    dev->si_flags &= ~SI_NAMED;

    if ((dev->si_flags & SI_CHILD) != 0) {
        children_remove(dev);
        dev->si_flags &= ~SI_CHILD;
    }
    while (dev->si_children != nullptr) {
        destroy_devl(dev->si_children);
    }
    if ((dev->si_flags & SI_CLONELIST) != 0) {
        clonelist_remove(dev);
        dev->si_flags &= ~SI_CLONELIST;
    }

    dev->si_refcount++;
    cdevsw *csw = dev->si_devsw;
    dev->si_devsw = nullptr;
    bool purged = false;
    while (csw != nullptr && csw->d_purge != nullptr && dev->si_threadcount != 0) {
        printf("Purging %lu threads from %s\n", static_cast<uint32_t>(dev->si_threadcount),
               devtoname(dev));
        csw->d_purge(dev);
        msleep(csw, &devmtx, 76, "devprg", hz / 10);
        purged = true;
    }
    while (dev->si_threadcount != 0) {
        msleep(csw, &devmtx, 76, "devdrn", hz / 10);
    }
    if (purged && csw != nullptr) {
        printf("All threads purged from %s\n", devtoname(dev));
    }

    dev->si_drv1 = nullptr;
    dev->si_drv2 = nullptr;
    dev->si_usecount = 0;

    if ((dev->si_flags & SI_ALIAS) == 0) {
        devlist_remove(dev);
        if (csw != nullptr && csw->d_devs == nullptr && (csw->d_flags & D_INIT) != 0 &&
            csw->d_gianttrick != nullptr) {
            cdevsw *saved = csw->d_gianttrick;
            *csw = *saved; // the switch as the driver defined it
            csw->d_gianttrick = nullptr;
            free(saved, M_DEVT);
        }
        if (csw != nullptr && csw->d_devs == nullptr) {
            csw->d_flags &= ~D_INIT;
        }
    }
    dev->si_flags &= ~SI_ALIAS;
    dev->si_refcount--;
    if (dev->si_refcount > 0) {
        devlist_insert_head(&dead_cdevsw, dev);
    } else {
        devfs_free(dev);
    }
}

void destroy_dev(cdev *dev)
{
    dev_lock();
    destroy_devl(dev);
    dev_unlock();
}

int destroy_dev_sched()
{
    return 0;
}

const char *devtoname(cdev *dev)
{
    if (dev->si_name[0] == '#' || dev->si_name[0] == '\0') {
        char *p = dev->__si_namebuf;
        size_t room = sizeof(dev->__si_namebuf);
        int n = 0;
        if (dev->si_devsw != nullptr) {
            n = snprintf(p, room, "(%s)", dev->si_devsw->d_name);
        }
        if (n < 0 || static_cast<size_t>(n) >= room) {
            n = static_cast<int>(room) - 1;
        }
        uint32_t mynor = dev->si_drv0; // the device number as the driver gave it
        if (mynor > 255) {
            snprintf(p + n, room - static_cast<size_t>(n), "/%#x", mynor);
        } else {
            snprintf(p + n, room - static_cast<size_t>(n), "/%d", static_cast<int>(mynor));
        }
        dev->si_name = p;
    }
    return dev->si_name;
}

int dev_stdclone(char *name, char **namep, const char *stem, int *unit)
{
    while (*stem != '\0') {
        if (*stem != *name) {
            return 0;
        }
        stem++;
        name++;
    }
    if (*name < '0' || *name > '9') {
        return 0;
    }
    if (name[0] == '0' && name[1] >= '0' && name[1] <= '9') {
        return 0;
    }
    int u = 0;
    do {
        u = u * 10 + (*name++ - '0');
        if (u > 0xffffff) {
            return 0;
        }
    } while (*name >= '0' && *name <= '9');
    *unit = u;
    if (namep != nullptr) {
        *namep = name;
    }
    return *name != '\0' ? 2 : 1;
}

// ---- Clone lists ----

void clone_setup(clonedevs **cdp)
{
    *cdp = static_cast<clonedevs *>(malloc(sizeof(clonedevs), M_DEVBUF, M_WAITOK | M_ZERO));
}

int clone_create(clonedevs **cdp, cdevsw *csw, int *up, cdev **dp, int extra)
{
    if ((csw->d_flags & D_INIT) == 0) {
        prep_cdevsw(csw);
    }
    clonedevs *cd = *cdp;
    cdev *ndev = devfs_alloc();
    dev_lock();
    int low = extra;
    cdev *dl = nullptr; // the insertion point: the new node goes after it
    cdev *de = nullptr; // or before it
    int u = *up;
    for (cdev *dev = cd->head; dev != nullptr; dev = dev->si_clone_next) {
        int unit = dev2unit(dev);
        if (u == -1) {
            if (unit == low) {
                low++;
                dl = dev;
                continue;
            }
            if (unit > low) {
                de = dev;
                break;
            }
            dl = dev;
            continue;
        }
        if (unit == (u | extra)) {
            *dp = dev;
            dev_unlock();
            devfs_free(ndev);
            return 0;
        }
        if (unit < (u | extra)) {
            dl = dev;
            continue;
        }
        de = dev;
        break;
    }
    if (u == -1) {
        u = low & 0xfffff;
    }
    cdev *dev = newdev(csw, static_cast<uint32_t>(unit2minor(u | extra)), ndev);
    if ((dev->si_flags & SI_CLONELIST) != 0) {
        printf("dev %p (%s) is on clonelist\n", static_cast<void *>(dev), dev->si_name);
        printf("unit=%d, low=%d, extra=0x%x\n", u, low, extra);
        for (cdev *d = cd->head; d != nullptr; d = d->si_clone_next) {
            printf("\t%p %s\n", static_cast<void *>(d), d->si_name);
        }
        panic("foo");
    }
    if (de != nullptr) {
        dev->si_clone_next = de;
        dev->si_clone_prev = de->si_clone_prev;
        *de->si_clone_prev = dev;
        de->si_clone_prev = &dev->si_clone_next;
    } else if (dl != nullptr) {
        dev->si_clone_next = dl->si_clone_next;
        if (dl->si_clone_next != nullptr) {
            dl->si_clone_next->si_clone_prev = &dev->si_clone_next;
        }
        dl->si_clone_next = dev;
        dev->si_clone_prev = &dl->si_clone_next;
    } else {
        dev->si_clone_next = cd->head;
        if (cd->head != nullptr) {
            cd->head->si_clone_prev = &dev->si_clone_next;
        }
        cd->head = dev;
        dev->si_clone_prev = &cd->head;
    }
    dev->si_flags |= SI_CLONELIST;
    *up = u;
    *dp = dev;
    dev_unlock();
    return 1;
}

void clone_cleanup(clonedevs **cdp)
{
    clonedevs *cd = *cdp;
    if (cd == nullptr) {
        return;
    }
    dev_lock();
    while (cd->head != nullptr) {
        cdev *dev = cd->head;
        destroy_devl(dev);
    }
    dev_unlock();
    free(cd, M_DEVBUF);
    *cdp = nullptr;
}

} // namespace torva
