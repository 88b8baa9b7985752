// Vnodes and the file calls the kernel makes on itself: what character devices read of them and
// what the kernel linker reads files with, until the virtual file system exists (stand-in).
#pragma once

#include <cstdint>

#include "sys/sys/time.h"
#include "sys/sys/uio.h"

namespace torva {

struct cdev;
struct flock;
struct thread;
struct ucred;

enum vtype : int32_t {
    VNON = 0,
    VREG = 1,
    VDIR = 2,
};

struct vnode {
    cdev *v_rdev; // the node of a character-device vnode
    vtype v_type;
    const uint8_t *v_data; // stand-in: the bytes of the file the boot loader handed over
    uint32_t v_size;
    int32_t v_usecount; // references (stand-in: a count only)
    int32_t v_vflag = 0; // VV_*
};

// The vnode belongs to one process's node in the process file system.
inline constexpr int32_t VV_PROCDEP = 0x0100;
// Verified execution forbids tracing the vnode's program.
inline constexpr int32_t VV_NOTRACE = 0x0400;

// Vnode references. Stand-in: a count; the last release frees nothing.
void vref(vnode *vp);
void vrele(vnode *vp);
int vrefcnt(vnode *vp);
// The advisory-lock operation: op (F_SETLK, F_UNLCK, F_GETLK) on the range fl for owner id,
// flags F_POSIX or F_FLOCK. Stand-in: no file system keeps locks, every request answers 0.
int VOP_ADVLOCK(vnode *vp, void *id, int op, flock *fl, int flags);

struct vattr {
    vtype va_type;
    int64_t va_size;
    timespec va_mtime;
};

struct nameidata;

inline constexpr int FREAD = 0x1;
inline constexpr int FWRITE = 0x2;
inline constexpr int IO_NODELOCKED = 0x8;

// Opens the file named by nd for flags; its locked vnode lands in nd->ni_vp.
int vn_open(nameidata *nd, int *flags, int mode, void *file);
int vn_rdwr(uio_rw rw, vnode *vp, void *base, int len, int64_t offset, uio_seg segflg, int ioflg,
            ucred *cred, int *aresid, thread *td);
int VOP_GETATTR(vnode *vp, vattr *vap, ucred *cred, thread *td);
void VOP_UNLOCK(vnode *vp, int flags, thread *td);
int vn_close(vnode *vp, int flags, ucred *cred, thread *td);

} // namespace torva
