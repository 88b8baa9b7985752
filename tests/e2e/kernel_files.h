// Files of the booted kernel seen from kernel context (the harness's process): path look-ups,
// reading files and directories through their vnodes, and the host's view of the same bytes
// (the root image as `tar -tv` lists it, the host's copies of the programs).
#pragma once

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sys/sys/filedesc.h"
#include "sys/sys/mount.h"
#include "sys/sys/namei.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/uio.h"
#include "sys/sys/vnode.h"

namespace kfiles {

using namespace torva;

// The harness's kernel process gets a descriptor table of its own, as init has one when it
// mounts the root (kernel context).
inline void give_descriptor_table()
{
    if (curthread->td_proc->p_fd == nullptr) {
        curthread->td_proc->p_fd = fdinit(nullptr);
    }
}

// A path's vnode: referenced, unlocked.
inline int lookup(const char *path, vnode **vpp, uint32_t flags = NAMEF_FOLLOW)
{
    nameidata nd;
    NDINIT(&nd, NAMEOP_LOOKUP, flags | NAMEF_LOCK_LEAF, UIO_SYSSPACE, path, curthread);
    int error = namei(&nd);
    if (error == 0) {
        NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
        VOP_UNLOCK(nd.vp, 0, curthread);
        *vpp = nd.vp;
    }
    return error;
}

// A kernel-space transfer of one buffer.
struct kuio {
    iovec iov;
    uio u;
    kuio(void *buf, size_t len, int64_t off, uio_rw rw)
    {
        iov = {buf, len};
        u = {};
        u.uio_segs = &iov;
        u.uio_nsegs = 1;
        u.uio_offset = off;
        u.uio_resid = static_cast<int32_t>(len);
        u.uio_space = UIO_SYSSPACE;
        u.uio_dir = rw;
        u.uio_thread = curthread;
    }
};

// The whole content of a file.
inline std::string read_all(vnode *vp)
{
    std::string out;
    std::vector<char> buf(65536);
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
    for (int64_t off = 0;;) {
        kuio k(buf.data(), buf.size(), off, UIO_READ);
        if (VOP_READ(vp, &k.u, 0, curthread->td_ucred) != 0) {
            break;
        }
        size_t got = buf.size() - static_cast<size_t>(k.u.uio_resid);
        if (got == 0) {
            break;
        }
        out.append(buf.data(), got);
        off += static_cast<int64_t>(got);
    }
    VOP_UNLOCK(vp, 0, curthread);
    return out;
}

// The names of a directory, sorted, "." and ".." left out.
inline std::vector<std::string> list_dir(vnode *vp)
{
    std::vector<std::string> names;
    std::vector<uint8_t> buf(8192);
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
    int64_t off = 0;
    for (;;) {
        kuio k(buf.data(), buf.size(), off, UIO_READ);
        int eof = 0;
        if (VOP_READDIR(vp, &k.u, curthread->td_ucred, &eof, nullptr, nullptr) != 0) {
            break;
        }
        size_t got = buf.size() - static_cast<size_t>(k.u.uio_resid);
        for (size_t at = 0; at < got;) {
            uint16_t reclen = static_cast<uint16_t>(buf[at + 4] << 8 | buf[at + 5]);
            std::string name(reinterpret_cast<char *>(&buf[at + 8]), buf[at + 7]);
            if (name != "." && name != "..") {
                names.push_back(name);
            }
            at += reclen;
        }
        off = k.u.uio_offset;
        if (eof || got == 0) {
            break;
        }
    }
    VOP_UNLOCK(vp, 0, curthread);
    std::sort(names.begin(), names.end());
    return names;
}

// The names of the directory at path ({"<error N>"} when the look-up fails).
inline std::vector<std::string> list_path(const char *path)
{
    vnode *vp;
    int error = lookup(path, &vp);
    if (error != 0) {
        return {"<error " + std::to_string(error) + ">"};
    }
    std::vector<std::string> names = list_dir(vp);
    vrele(vp);
    return names;
}

// The mount whose mounted-on name is path, the last such on the list, or null.
inline mount *mount_on(const char *path)
{
    mount *found = nullptr;
    mtx_lock(&mountlist_mtx);
    for (mount *mp = mountlist.first; mp != nullptr; mp = mp->list.next) {
        if (std::string(mp->stat.f_mntonname) == path) {
            found = mp;
        }
    }
    mtx_unlock(&mountlist_mtx);
    return found;
}

inline std::string shell(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    if (p != nullptr) {
        pclose(p);
    }
    return out;
}

inline std::string host_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The regular files under ./bin/ of an archive as the host's `tar -tv` lists them: name -> size
// and mode string.
inline std::map<std::string, std::pair<int64_t, std::string>> tar_bin_listing(const char *archive)
{
    std::map<std::string, std::pair<int64_t, std::string>> listed;
    std::stringstream ss(shell(std::string("tar --numeric-owner -tvf ") + archive));
    std::string mode, owner, date, time, name;
    int64_t size;
    while (ss >> mode >> owner >> size >> date >> time >> name) {
        if (name.rfind("./bin/", 0) == 0 && name.size() > 6) {
            listed[name.substr(6)] = {size, mode};
        }
    }
    return listed;
}

} // namespace kfiles
