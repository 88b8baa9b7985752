// An in-memory file system mounted as the root of the test thread's process, with helpers that
// make its nodes and a snapshot of everything an operation may leave held: the use count and lock
// of the vnodes the test names, their writer counts, the path buffers in use and Giant.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sys/libkern/arc4random.h"
#include "sys/sys/errno.h"
#include "sys/sys/fcntl.h"
#include "sys/sys/file.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/linker_set.h"
#include "sys/sys/module.h"
#include "sys/sys/mount.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/namei.h"
#include "sys/sys/proc.h"
#include "sys/sys/vnode.h"
#include "sys/vm/uma.h"
#include "tests/sys/kern/buf/buf_test_util.h"
#include "tests/sys/kern/kern_sysctl_test.h"
#include "tests/sys/kern/vfs/tfs.h"

SET_DECLARE(modmetadata_set, torva::mod_metadata);

namespace vnopstest {

using namespace torva;

// Registers the in-memory file-system type (as its module's load would).
inline vfsconf *memfs_type()
{
    if (vfsconf *vfc = vfs_byname("memfs"); vfc != nullptr) {
        return vfc;
    }
    mod_metadata **mdp;
    SET_FOREACH(mdp, modmetadata_set)
    {
        const mod_metadata *md = *mdp;
        if (md->md_type == MDT_MODULE && std::strcmp(md->md_cval, "memfs") == 0) {
            auto *mod = static_cast<const moduledata *>(md->md_data);
            EXPECT_EQ(vfs_modevent(nullptr, VFS_MOD_LOAD, mod->priv), 0);
        }
    }
    return vfs_byname("memfs");
}

struct held {
    std::vector<int> uses;
    std::vector<int> locks;
    std::vector<int> writers;
    int paths = 0;
    bool giant = false;
    bool operator==(const held &) const = default;
};

inline void PrintTo(const held &h, std::ostream *os)
{
    *os << "paths " << h.paths << " giant " << h.giant << " uses";
    for (int u : h.uses) {
        *os << ' ' << u;
    }
    *os << " locks";
    for (int l : h.locks) {
        *os << ' ' << l;
    }
    *os << " writers";
    for (int w : h.writers) {
        *os << ' ' << w;
    }
}

struct world {
    mount *mp = nullptr;
    std::map<std::string, vnode *> vnodes; // a reference of the world's own on each

    world()
    {
        tfs::start_vfs();
        arc4_init(); // as start-up does
        buftest::cache_setup(64); // writers wait in bwillwrite on the cache's dirty thresholds
        vfs_hashinit(nullptr);
        thread *td = curthread;
        vfsconf *vfc = memfs_type();
        EXPECT_NE(vfc, nullptr);
        EXPECT_EQ(vfs_mount_alloc(nullptr, vfc, "/", td, &mp), 0);
        EXPECT_EQ(VFS_MOUNT(mp, td), 0);
        vnode *root = nullptr;
        EXPECT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &root, td), 0);
        VOP_UNLOCK(root, 0, td);
        rootvnode = root; // the root's reference
        filedesc *fdp = td->td_proc->p_fd;
        vref(root);
        fdp->fd_cwd = root;
        vref(root);
        fdp->fd_root = root;
        vref(root);
        vnodes["/"] = root;
    }

    // Makes a node: a regular file (with data), a directory, or a symbolic link to target.
    vnode *make(const std::string &path, vtype type, const std::string &data = "")
    {
        thread *td = curthread;
        nameidata nd;
        NDINIT(&nd, NAMEOP_CREATE, NAMEF_LOCK_PARENT, UIO_SYSSPACE, path.c_str(), td);
        EXPECT_EQ(namei(&nd), 0) << path;
        EXPECT_EQ(nd.vp, nullptr) << path;
        vattr va;
        vattr_null(&va);
        va.va_type = type;
        va.va_mode = type == VDIR ? 0755 : 0644;
        vnode *vp = nullptr;
        int error = 0;
        if (type == VDIR) {
            error = VOP_MKDIR(nd.dvp, &vp, &nd.cn, &va);
        } else if (type == VLNK) {
            std::string target = data;
            error = VOP_SYMLINK(nd.dvp, &vp, &nd.cn, &va, target.data());
        } else {
            error = VOP_CREATE(nd.dvp, &vp, &nd.cn, &va);
        }
        EXPECT_EQ(error, 0) << path;
        NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
        vput(nd.dvp);
        if (type == VREG && !data.empty()) {
            EXPECT_EQ(vn_rdwr(UIO_WRITE, vp, const_cast<char *>(data.data()),
                              static_cast<int>(data.size()), 0, UIO_SYSSPACE, IO_NODELOCKED,
                              td->td_ucred, nullptr, nullptr, td),
                      0);
        }
        VOP_UNLOCK(vp, 0, td);
        if (mtx_owned(&Giant)) {
            mtx_unlock(&Giant);
        }
        vnodes[path] = vp;
        return vp;
    }

    vnode *at(const std::string &path)
    {
        auto it = vnodes.find(path);
        EXPECT_NE(it, vnodes.end()) << path;
        return it == vnodes.end() ? nullptr : it->second;
    }

    held snap()
    {
        held h;
        for (auto &[p, vp] : vnodes) {
            h.uses.push_back(vrefcnt(vp));
            h.locks.push_back(VOP_ISLOCKED(vp, nullptr));
            h.writers.push_back(vp->v_writecount);
        }
        h.paths = uma_zone_get_cur(namei_zone);
        h.giant = mtx_owned(&Giant);
        return h;
    }

    // A file of the opened vnode vp for flags, as the descriptor layer makes one.
    static file make_file(vnode *vp, int flags)
    {
        file f{};
        f.f_type = DTYPE_VNODE;
        f.f_data = vp;
        f.f_vnode = vp;
        f.f_flag = static_cast<uint32_t>(flags);
        f.f_ops = &vnops;
        f.f_cred = curthread->td_ucred;
        return f;
    }
};

// A vector in front of a file system's that records the transfers reaching it and can report
// another size.
struct transfer {
    int64_t offset;
    int32_t resid;
    int ioflag;
    bool operator==(const transfer &) const = default;
};

inline void PrintTo(const transfer &t, std::ostream *os)
{
    *os << "{" << t.offset << ", " << t.resid << ", 0x" << std::hex << t.ioflag << std::dec << "}";
}

inline std::vector<transfer> seen;
// Reported instead of the file's size when set.
inline bool fake_size = false;
inline int64_t size_reported = 0;
inline const vnodeops *fs_ops = nullptr;

inline int rec_read(vop_read_args *ap)
{
    seen.push_back({ap->a_uio->uio_offset, ap->a_uio->uio_resid, ap->a_ioflag});
    return VOP_READ_APV(fs_ops, ap);
}

inline int rec_write(vop_write_args *ap)
{
    seen.push_back({ap->a_uio->uio_offset, ap->a_uio->uio_resid, ap->a_ioflag});
    return VOP_WRITE_APV(fs_ops, ap);
}

inline int rec_getattr(vop_getattr_args *ap)
{
    int error = VOP_GETATTR_APV(fs_ops, ap);
    if (error == 0 && fake_size) {
        ap->a_vap->va_size = size_reported;
    }
    return error;
}

inline vnodeops rec_ops;

// Puts the recording vector in front of vp's.
inline void record(vnode *vp)
{
    fs_ops = vp->v_op;
    rec_ops = vnodeops{};
    rec_ops.vop_default = fs_ops;
    rec_ops.vop_read = rec_read;
    rec_ops.vop_write = rec_write;
    rec_ops.vop_getattr = rec_getattr;
    vp->v_op = &rec_ops;
    seen.clear();
}

// Opens path for flags inside the kernel; the vnode unlocked in *vpp on success.
inline int open_path(const std::string &path, int flags, vnode **vpp, int cmode = 0644)
{
    thread *td = curthread;
    nameidata nd;
    NDINIT(&nd, NAMEOP_LOOKUP, 0, UIO_SYSSPACE, path.c_str(), td);
    int error = vn_open(&nd, &flags, cmode, -1);
    *vpp = nd.vp;
    if (error == 0) {
        NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
        VOP_UNLOCK(nd.vp, 0, td);
    }
    return error;
}

} // namespace vnopstest
