// What character devices ask of devfs: node records and their publication under /dev.
#pragma once

#include "sys/sys/conf.h"

namespace torva {

MALLOC_DECLARE(M_CDEVP);

// A new zeroed node whose name points at its own buffer.
cdev *devfs_alloc();
// Publishes the node (active, an inode number, a reference, a new generation).
void devfs_create(cdev *dev);
// Withdraws it (inactive, a new generation).
void devfs_destroy(cdev *dev);
// Releases its inode number and the record.
void devfs_free(cdev *dev);

extern uint32_t devfs_generation;

} // namespace torva
