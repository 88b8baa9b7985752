// The vnode and mount halves of the in-memory file system.
#pragma once

#include <cstdint>

#include "sys/fs/memfs/memfs.h"
#include "sys/sys/vnode.h"

namespace torva {

struct mount;
struct thread;
struct vnode;
struct vnodeops;

extern const vnodeops memfs_vnodeops;

// Mount flag of a file system whose data is local to this machine.
inline constexpr uint32_t MNTF_LOCAL = 0x1000;

// Access modes of VOP_ACCESS.
inline constexpr int VEXEC = 0100;
inline constexpr int VWRITE = 0200;
inline constexpr int VREAD = 0400;
// Mode bits beyond the permissions.
inline constexpr uint16_t VSUID = 04000;
inline constexpr uint16_t VSGID = 02000;
inline constexpr uint16_t VSVTX = 01000;
// Write at the end of the file.
inline constexpr int IO_APPEND = 0x2;
// setattr: the times were given as "now" (utimes with a null pointer).
inline constexpr uint32_t VA_UTIMES_NULL = 0x01;
// Directory-entry types.
inline constexpr uint8_t DT_CHR = 2;
inline constexpr uint8_t DT_DIR = 4;
inline constexpr uint8_t DT_REG = 8;
inline constexpr uint8_t DT_LNK = 10;

// File flags a node keeps (chflags): no change at all, appending only.
inline constexpr uint32_t MEMFS_IMMUTABLE = 0x00000002 | 0x00020000;
inline constexpr uint32_t MEMFS_APPEND = 0x00000004 | 0x00040000;
// The most names a node may have.
inline constexpr int32_t MEMFS_LINK_COUNT_MAX = 32767;
// The size a directory reports per entry.
inline constexpr int64_t MEMFS_DIRBLKSIZ = 32;

// An attribute record with every field "no value" (type VNON, attribute flags 0).
inline void vattr_null(vattr *vap)
{
    __builtin_memset(vap, 0xff, sizeof(*vap));
    vap->va_type = VNON;
    vap->va_vaflags = 0;
}

// The vnode of node on mp (made when it has none), locked as lkflags asks, referenced.
int memfs_alloc_vp(mount *mp, memfs_node *node, int lkflags, thread *td, vnode **vpp);

// The tree of a mounted memfs.
inline memfs_mount *VFSTOMEMFS(mount *mp);

} // namespace torva
