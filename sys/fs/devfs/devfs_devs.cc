// Stands in for devfs until the file systems exist: node records from M_CDEVP, inode numbers
// from a counter, and a generation count; nothing is visible under /dev. With no directory
// entries to reclaim later, withdrawing a node drops the reference its publication took.
#include "sys/fs/devfs/devfs.h"

namespace torva {

MALLOC_DEFINE(M_CDEVP, "DEVFS1", "DEVFS cdev");

constinit uint32_t devfs_generation = 0;

namespace {
constinit uint32_t devfs_next_inode = 3;
} // namespace

cdev *devfs_alloc()
{
    auto *dev = static_cast<cdev *>(malloc(sizeof(cdev), M_CDEVP, M_WAITOK | M_ZERO));
    dev->si_name = dev->__si_namebuf;
    return dev;
}

void devfs_create(cdev *dev)
{
    dev->si_active = 1;
    dev->si_inode = devfs_next_inode++;
    dev_refl(dev);
    devfs_generation++;
}

void devfs_destroy(cdev *dev)
{
    dev->si_active = 0;
    dev->si_refcount--;
    devfs_generation++;
}

void devfs_free(cdev *dev)
{
    dev->si_cred = nullptr;
    free(dev, M_CDEVP);
}

} // namespace torva
