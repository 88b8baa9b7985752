// The block disk's driver: the machine's block disk as the storage provider "vd0", with the disk
// node "vd0" whose strategy routine hands requests to the provider.
#pragma once

namespace torva {

struct cdev;
struct g_provider;

// The disk node and provider of the block disk, or null when the machine has none.
cdev *vdisk_dev();
g_provider *vdisk_provider();

} // namespace torva
