// The tree the lookup and name-cache tests walk, on the test thread's process:
//
//   /            root of the first file system (the global root, the process's directories)
//   /file  /dir/  /dir/file  /dir/sub/  /dir/uplink -> ../file  /dirlink -> dir
//   /mnt/        covered by a second file system: /mnt/inner/, /mnt/bfile
//   /chroot/  /chroot/in/  /chroot/abslink -> /in      (a process root)
//   /jail/  /jail/j/                                   (a jail's top)
//   /c0 -> c1 ... /c31 -> c32, /c32 -> file            (c1 resolves in 32 links, c0 in 33)
//   /loop -> loop  /emptylink -> ""  /longlink -> 600 bytes  /nnn...n (255 bytes)
//
// Nodes are named by their path ("/mnt/" is the mounted root, "/mnt" the directory it covers).
// A snapshot holds every vnode's use count and lock, the path buffers in use and Giant.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sys/kern/subr_param.h"
#include "sys/sys/file.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/namei.h"
#include "sys/sys/proc.h"
#include "sys/sys/vnode.h"
#include "sys/vm/uma.h"
#include "tests/sys/kern/kern_sysctl_test.h"
#include "tests/sys/kern/vfs/tfs.h"

namespace vfstest {

using namespace torva;

struct snapshot {
    std::vector<int> uses;
    std::vector<int> locks;
    int paths = 0;
    bool giant = false;
    bool operator==(const snapshot &) const = default;
};

inline void PrintTo(const snapshot &s, std::ostream *os)
{
    *os << "paths " << s.paths << " giant " << s.giant << " uses";
    for (int u : s.uses) {
        *os << ' ' << u;
    }
    *os << " locks";
    for (int l : s.locks) {
        *os << ' ' << l;
    }
}

struct world {
    std::unique_ptr<tfs::fs> a;
    std::unique_ptr<tfs::fs> b;
    std::map<std::string, tfs::node *> nodes;

    world()
    {
        tfs::start_vfs();
        a = tfs::make_fs(nullptr);
        nodes["/"] = &a->root;
        tfs::node *root = &a->root;
        add(root, "file", VREG);
        tfs::node *dir = add(root, "dir", VDIR);
        add(dir, "file", VREG);
        add(dir, "sub", VDIR);
        add(dir, "uplink", VLNK, "../file");
        add(root, "dirlink", VLNK, "dir");
        tfs::node *mnt = add(root, "mnt", VDIR);
        tfs::node *chroot = add(root, "chroot", VDIR);
        add(chroot, "in", VDIR);
        add(chroot, "abslink", VLNK, "/in");
        tfs::node *jail = add(root, "jail", VDIR);
        add(jail, "j", VDIR);
        for (int i = 0; i <= 32; i++) {
            add(root, "c" + std::to_string(i), VLNK,
                i < 32 ? "c" + std::to_string(i + 1) : std::string("file"));
        }
        add(root, "loop", VLNK, "loop");
        add(root, "emptylink", VLNK, "");
        add(root, "longlink", VLNK, std::string(600, 'y'));
        nodes["/n255"] = add(root, std::string(255, 'n'), VREG);

        EXPECT_EQ(tfs::node_vget(root, 0, &rootvnode), 0);
        vnode *mntvp = nullptr;
        EXPECT_EQ(tfs::node_vget(mnt, 0, &mntvp), 0);
        b = tfs::make_fs(mntvp);
        vrele(mntvp);
        nodes["/mnt/"] = &b->root;
        add(&b->root, "inner", VDIR);
        add(&b->root, "bfile", VREG);
        set_dirs("/", "/", nullptr);
    }

    ~world() { set_dirs(nullptr, nullptr, nullptr); }

    tfs::node *add(tfs::node *dir, const std::string &name, vtype type,
                   const std::string &link = "")
    {
        tfs::node *n = tfs::add(dir, name, type, link);
        std::string base = path_of(dir);
        std::string path = base.back() == '/' ? base + name : base + "/" + name;
        nodes[path] = n;
        return n;
    }

    std::string path_of(tfs::node *n)
    {
        for (auto &[p, m] : nodes) {
            if (m == n) {
                return p;
            }
        }
        return "?";
    }

    tfs::node *at(const std::string &label)
    {
        auto it = nodes.find(label);
        EXPECT_NE(it, nodes.end()) << label;
        return it == nodes.end() ? nullptr : it->second;
    }

    vnode *vnode_of(const char *label)
    {
        if (label == nullptr) {
            return nullptr;
        }
        vnode *vp = nullptr;
        EXPECT_EQ(tfs::node_vget(at(label), 0, &vp), 0);
        return vp;
    }

    // The process's current, root and jail directories (each with its own reference).
    void set_dirs(const char *cwd, const char *root, const char *jail)
    {
        filedesc *fdp = sctest::td()->td_proc->p_fd;
        for (vnode **slot : {&fdp->fd_cwd, &fdp->fd_root, &fdp->fd_jailroot}) {
            if (*slot != nullptr) {
                vrele(*slot);
                *slot = nullptr;
            }
        }
        fdp->fd_cwd = vnode_of(cwd);
        fdp->fd_root = vnode_of(root);
        fdp->fd_jailroot = vnode_of(jail);
    }

    snapshot snap()
    {
        snapshot s;
        for (auto &[p, n] : nodes) {
            s.uses.push_back(n->vp != nullptr ? vrefcnt(n->vp) : 0);
            s.locks.push_back(n->vp != nullptr ? VOP_ISLOCKED(n->vp, nullptr) : 0);
        }
        s.paths = uma_zone_get_cur(namei_zone);
        s.giant = mtx_owned(&Giant);
        return s;
    }
};

} // namespace vfstest
