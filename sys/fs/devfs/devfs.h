// devfs: the file system of device names. Character devices publish their nodes here
// (make_dev, destroy_dev); a mounted devfs shows one name per published node, with
// directories for names that hold '/'.
#pragma once

#include "sys/sys/conf.h"

namespace torva {

struct memfs_mount;
struct vnodeops;

MALLOC_DECLARE(M_CDEVP);

// A new zeroed node whose name points at its own buffer.
cdev *devfs_alloc();
// Publishes the node (active, an inode number, a reference, a new generation). Device lock held.
void devfs_create(cdev *dev);
// Withdraws it (inactive, a new generation). Device lock held.
void devfs_destroy(cdev *dev);
// Releases its inode number and the record.
void devfs_free(cdev *dev);

// Changes whenever a node is published or withdrawn.
extern uint32_t devfs_generation;

// Brings a mounted devfs's tree up to the published nodes: a device node for each, directories
// on the way, and the nodes of withdrawn devices gone.
void devfs_populate(memfs_mount *mm);

// The operations of a device node's vnode: the device switch's open, close, read, write and
// ioctl, the rest the in-memory file system's.
extern const vnodeops devfs_specops;

} // namespace torva
