// Helpers of the tests that mount the in-memory file system over the block disk on a booted
// kernel: the root (with devfs and the disk node under /dev), memfs mounts with options, and new
// nodes in a mount's root and their removal.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hw/host/boot_loader.h"
#include "sys/kern/vfs_mountroot.h"
#include "sys/sys/mount.h"
#include "sys/sys/namei.h"
#include "sys/sys/proc.h"
#include "sys/sys/vnode.h"
#include "tests/e2e/kernel_files.h"
#include "tests/sys/user_harness.h"

namespace memfsdisk {

using namespace torva;

// Boots with the root image, so that devfs (and the disk node in it) sits under /dev.
inline void with_root()
{
    usertest::set_board_edit([](hw::board_profile &b) { hw::preload_root_image(b, TORVA_ROOT_IMAGE); });
}

inline void mount_root_once()
{
    kfiles::give_descriptor_table();
    if (rootvnode == nullptr) {
        vfs_mountroot();
    }
}

// A memfs mount with the given options (name, value pairs); null on failure, with *error set.
inline mount *mount_memfs(const std::vector<std::pair<std::string, std::string>> &options, int *error)
{
    mount *mp = nullptr;
    *error = vfs_mount_alloc(nullptr, vfs_byname("memfs"), "/mnt", curthread, &mp);
    if (*error != 0) {
        return nullptr;
    }
    std::vector<vfsopt> opts(options.size());
    std::vector<std::string> texts;
    texts.reserve(options.size() * 2);
    vfsoptlist list{};
    for (size_t i = 0; i < options.size(); i++) {
        texts.push_back(options[i].first);
        texts.push_back(options[i].second);
        opts[i].name = texts[texts.size() - 2].data();
        opts[i].value = texts.back().data();
        opts[i].len = static_cast<int32_t>(texts.back().size() + 1);
        opts[i].link.next = i + 1 < options.size() ? &opts[i + 1] : nullptr;
        opts[i].link.prev = i > 0 ? &opts[i - 1] : nullptr;
    }
    if (!opts.empty()) {
        list.first = &opts.front();
        list.last = &opts.back();
        mp->optnew = &list;
    }
    *error = VFS_MOUNT(mp, curthread);
    mp->optnew = nullptr;
    if (*error != 0) {
        vfs_mount_destroy(mp, curthread);
        return nullptr;
    }
    return mp;
}

// The component record of a last-component lookup of name in a directory, locking the leaf.
inline lookup_component last_component(uint32_t op, const char *name)
{
    lookup_component cn{};
    cn.op = op;
    cn.flags = NAMEF_IS_LAST | NAMEF_LOCK_LEAF;
    cn.thread = curthread;
    cn.cred = curthread->td_ucred;
    cn.lock_flags = LK_EXCLUSIVE;
    cn.name_ptr = const_cast<char *>(name);
    cn.name_len = static_cast<int32_t>(std::strlen(name));
    return cn;
}

// A new node called name in the mount's root: its vnode, locked.
inline vnode *create(mount *mp, const char *name, vtype type = VREG)
{
    vnode *root;
    if (VFS_ROOT(mp, LK_EXCLUSIVE, &root, curthread) != 0) {
        return nullptr;
    }
    lookup_component cn = last_component(NAMEOP_CREATE, name);
    vnode *vp = nullptr;
    int e = VOP_CACHEDLOOKUP(root, &vp, &cn);
    if (e == LOOKUP_CREATABLE) {
        vattr va;
        vattr_null(&va);
        va.va_type = type;
        va.va_mode = type == VDIR ? 0755 : 0644;
        e = type == VDIR ? VOP_MKDIR(root, &vp, &cn, &va) : VOP_CREATE(root, &vp, &cn, &va);
    }
    vput(root);
    return e == 0 ? vp : nullptr;
}

// Removes the name from the mount's root.
inline int remove(mount *mp, const char *name)
{
    vnode *root;
    int e = VFS_ROOT(mp, LK_EXCLUSIVE, &root, curthread);
    if (e != 0) {
        return e;
    }
    lookup_component cn = last_component(NAMEOP_DELETE, name);
    vnode *vp = nullptr;
    e = VOP_CACHEDLOOKUP(root, &vp, &cn);
    if (e == 0) {
        e = VOP_REMOVE(root, vp, &cn);
        vput(vp);
    }
    vput(root);
    return e;
}

// Sets the file's size (vp locked).
inline int truncate_to(vnode *vp, int64_t size)
{
    vattr va;
    vattr_null(&va);
    va.va_size = size;
    return VOP_SETATTR(vp, &va, curthread->td_ucred, curthread);
}

} // namespace memfsdisk
