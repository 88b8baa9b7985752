// Character devices: the device switch (cdevsw) a driver defines and the nodes (cdev) it makes
// from it, with aliases, parent-child dependencies, reference and in-progress counts, and clone
// lists for units made on demand.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "sys/sys/kformat.h"
#include "sys/sys/malloc.h"

namespace torva {

struct cdev;
struct cdevsw;
struct bio;
struct knote;
struct thread;
struct uio;
struct ucred;
struct vnode;

MALLOC_DECLARE(M_DEVT);

using d_open_t = int(cdev *dev, int oflags, int devtype, thread *td);
using d_fdopen_t = int(cdev *dev, int oflags, thread *td, void *fp);
using d_close_t = int(cdev *dev, int fflag, int devtype, thread *td);
using d_read_t = int(cdev *dev, uio *uio, int ioflag);
using d_write_t = int(cdev *dev, uio *uio, int ioflag);
using d_ioctl_t = int(cdev *dev, uint32_t cmd, void *data, int fflag, thread *td);
using d_poll_t = int(cdev *dev, int events, thread *td);
using d_mmap_t = int(cdev *dev, uint32_t offset, uint64_t *paddr, int nprot);
using d_strategy_t = void(bio *bp);
using d_dump_t = int(void *arg, void *virt, uint32_t phys, int64_t offset, size_t length);
using d_kqfilter_t = int(cdev *dev, knote *kn);
using d_purge_t = void(cdev *dev);

inline constexpr int32_t D_VERSION = 0x17032005;

// Switch flags.
enum : uint32_t {
    D_DISK = 0x00000002,
    D_TTY = 0x00000004,
    D_MEM = 0x00000008,
    D_TRACKCLOSE = 0x00080000,
    D_MMAP_ANON = 0x00100000,
    D_PSEUDO = 0x00200000,
    D_NEEDGIANT = 0x00400000,
    D_INIT = 0x80000000, // prepared
};

struct cdevsw {
    int32_t d_version = 0;
    uint32_t d_flags = 0;
    const char *d_name = nullptr;
    d_open_t *d_open = nullptr;
    d_fdopen_t *d_fdopen = nullptr;
    d_close_t *d_close = nullptr;
    d_read_t *d_read = nullptr;
    d_write_t *d_write = nullptr;
    d_ioctl_t *d_ioctl = nullptr;
    d_poll_t *d_poll = nullptr;
    d_mmap_t *d_mmap = nullptr;
    d_strategy_t *d_strategy = nullptr;
    d_dump_t *d_dump = nullptr;
    d_kqfilter_t *d_kqfilter = nullptr;
    d_purge_t *d_purge = nullptr;
    void *d_spare0 = nullptr;
    uint32_t d_uid = 0;
    uint32_t d_gid = 0;
    uint16_t d_mode = 0;
    const char *d_kind = nullptr;
    // Private.
    cdevsw *d_list_next = nullptr;
    cdevsw *d_list_prev = nullptr;
    cdev *d_devs = nullptr; // its nodes
    void *d_spare1 = nullptr;
    cdevsw *d_gianttrick = nullptr; // the saved copy of the driver's own methods
};

// Node flags.
enum : uint32_t {
    SI_ALIAS = 0x002,
    SI_NAMED = 0x004,
    SI_CHEAPCLONE = 0x008,
    SI_CHILD = 0x010,
    SI_DEVOPEN = 0x020,
    SI_CONSOPEN = 0x040,
    SI_DUMPDEV = 0x080,
    SI_CANDELETE = 0x100,
    SI_CLONELIST = 0x200,
};

inline constexpr int SPECNAMELEN = 63;

struct cdev {
    uint32_t si_flags;
    uint32_t si_owner;
    uint32_t si_group;
    uint16_t si_mode;
    ucred *si_cred;
    uint32_t si_drv0; // the device number (minor)
    int32_t si_refcount;
    cdev *si_list_next; // its switch's node list
    cdev **si_list_prev;
    cdev *si_clone_next; // a clone list
    cdev **si_clone_prev;
    cdev *si_children; // head of its children
    cdev *si_siblings_next; // among its parent's children
    cdev **si_siblings_prev;
    cdev *si_parent;
    char *si_name;
    void *si_drv1;
    void *si_drv2;
    cdevsw *si_devsw; // null once destroyed
    int32_t si_threadcount;
    uint32_t si_usecount; // devfs private, cleared on destruction
    // devfs's part.
    uint32_t si_inode;
    uint32_t si_active;
    cdev *si_devfs_next; // among the published nodes
    cdev **si_devfs_prev;
    char __si_namebuf[SPECNAMELEN + 1];
};

// A clone list: the head of a list of nodes ordered by unit.
struct clonedevs {
    cdev *head;
};

extern cdevsw dead_cdevsw;

cdev *make_dev_credv(cdevsw *devsw, uint32_t minornr, ucred *cr, uint32_t uid, uint32_t gid,
                     int mode, const char *fmt, va_list ap);
namespace kfmt_detail {
cdev *make_dev(cdevsw *devsw, uint32_t minornr, uint32_t uid, uint32_t gid, int mode,
               const char *fmt, ...);
cdev *make_dev_cred(cdevsw *devsw, uint32_t minornr, ucred *cr, uint32_t uid, uint32_t gid,
                    int mode, const char *fmt, ...);
cdev *make_dev_alias(cdev *pdev, const char *fmt, ...);
} // namespace kfmt_detail
// The name is formatted in radix 32: %r writes base-32 digits.
template <class... A>
inline cdev *make_dev(cdevsw *devsw, uint32_t minornr, uint32_t uid, uint32_t gid, int mode,
                      kfmt<std::type_identity_t<A>...> fmt, A... args)
{
    return kfmt_detail::make_dev(devsw, minornr, uid, gid, mode, fmt.get(), args...);
}
template <class... A>
inline cdev *make_dev_cred(cdevsw *devsw, uint32_t minornr, ucred *cr, uint32_t uid,
                           uint32_t gid, int mode, kfmt<std::type_identity_t<A>...> fmt,
                           A... args)
{
    return kfmt_detail::make_dev_cred(devsw, minornr, cr, uid, gid, mode, fmt.get(), args...);
}
template <class... A>
inline cdev *make_dev_alias(cdev *pdev, kfmt<std::type_identity_t<A>...> fmt, A... args)
{
    return kfmt_detail::make_dev_alias(pdev, fmt.get(), args...);
}

void dev_depends(cdev *pdev, cdev *cdev);
void destroy_dev(cdev *dev);
void destroy_devl(cdev *dev);
int destroy_dev_sched();
void dev_ref(cdev *dev);
void dev_refl(cdev *dev);
void dev_rel(cdev *dev);
cdevsw *dev_refthread(cdev *dev);
cdevsw *devvn_refthread(vnode *vp, cdev **devp);
void dev_relthread(cdev *dev);
void dev_lock();
void dev_unlock();
void prep_cdevsw(cdevsw *devsw);
void clone_setup(clonedevs **cdp);
int clone_create(clonedevs **cdp, cdevsw *csw, int *up, cdev **dp, int extra);
void clone_cleanup(clonedevs **cdp);
int dev_stdclone(char *name, char **namep, const char *stem, int *unit);
const char *devtoname(cdev *dev);

int minor(cdev *dev);
int dev2unit(cdev *dev);
int minor2unit(uint32_t m);
int unit2minor(int u);
inline uint32_t uminor(uint32_t d)
{
    return d & 0xffff00ff;
}
inline int umajor(uint32_t d)
{
    return static_cast<int>((d >> 8) & 0xff);
}

// Default methods for drivers: 0, EOPNOTSUPP, ENXIO and ENODEV; the typed forms below give any
// switch method those answers (errno_method<ENXIO, d_read_t>).
int nullop();
int eopnotsupp();
int enxio();
int enodev();
template <int E, class Fn> struct errno_method_of;
template <int E, class... A> struct errno_method_of<E, int(A...)> {
    static int method(A...) { return E; }
};
template <int E, class Fn> inline constexpr Fn *errno_method = &errno_method_of<E, Fn>::method;
// Always ready for reading and writing; 0x20 (invalid) for events above 0x1ff.
int no_poll(cdev *dev, int events, thread *td);
// Fail the block request with ENODEV and ENXIO.
void no_strategy(bio *bp);
void dead_strategy(bio *bp);

} // namespace torva
