// The vnode and mount halves of the in-memory file system.
#pragma once

#include <cstdint>

#include "sys/fs/memfs/memfs.h"

namespace torva {

struct mount;
struct thread;
struct vnode;
struct vnodeops;

extern const vnodeops memfs_vnodeops;

// File flags a node keeps (chflags): no change at all, appending only.
inline constexpr uint32_t MEMFS_IMMUTABLE = 0x00000002 | 0x00020000;
inline constexpr uint32_t MEMFS_APPEND = 0x00000004 | 0x00040000;
// The most names a node may have.
inline constexpr int32_t MEMFS_LINK_COUNT_MAX = 32767;
// The size a directory reports per entry.
inline constexpr int64_t MEMFS_DIRBLKSIZ = 32;

// The vnode of node on mp (made when it has none), locked as lkflags asks, referenced.
int memfs_alloc_vp(mount *mp, memfs_node *node, int lkflags, thread *td, vnode **vpp);

// The tree of a mounted memfs.
inline memfs_mount *VFSTOMEMFS(mount *mp);

} // namespace torva
