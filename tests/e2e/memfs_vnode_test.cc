// The in-memory file system and devfs through their vnode operations, in the booted kernel with
// the build's root image preloaded: a mount of the image lists and reads what `tar -tvf` lists and
// the host's copies hold; a read-write mount keeps names, links and data and frees what nothing
// names; devfs shows a node of make_dev until the device is destroyed. Each test case is a
// process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hw/host/boot_loader.h"
#include "sys/fs/memfs/memfs.h"
#include "sys/fs/memfs/memfs_vnode.h"
#include "sys/sys/dirent.h"
#include "sys/sys/conf.h"
#include "sys/sys/errno.h"
#include "sys/sys/mount.h"
#include "sys/sys/namei.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/uio.h"
#include "sys/sys/vnode.h"
#include "tests/e2e/kernel_files.h"
#include "tests/sys/user_harness.h"

namespace {

using namespace torva;

using kfiles::shell;

using kfiles::host_file;

// The root image, and a file that is no archive (a program) as "/boot/notar".
void with_image()
{
    usertest::set_board_edit([](hw::board_profile &b) {
        hw::preload_root_image(b, TORVA_ROOT_IMAGE);
        b.files.push_back({usertest::usr_program("hello"), "md_image", "/boot/notar"});
    });
}

// A mount of type with "from" (none when null), covering nothing; null when the mount fails,
// with the error in *error.
mount *mount_fs(const char *type, const char *from, uint32_t flags, int *error)
{
    vfsconf *vfc = vfs_byname(type);
    if (vfc == nullptr) {
        *error = ENODEV;
        return nullptr;
    }
    mount *mp = nullptr;
    *error = vfs_mount_alloc(nullptr, vfc, "/mnt", curthread, &mp);
    if (*error != 0) {
        return nullptr;
    }
    static char from_name[] = "from";
    static char from_value[128];
    vfsopt opt{};
    vfsoptlist list{};
    if (from != nullptr) {
        std::snprintf(from_value, sizeof(from_value), "%s", from);
        opt.name = from_name;
        opt.value = from_value;
        opt.len = static_cast<int32_t>(std::strlen(from_value) + 1);
        list.first = list.last = &opt;
        mp->optnew = &list;
    }
    mp->flag |= flags;
    *error = VFS_MOUNT(mp, curthread);
    mp->optnew = nullptr;
    if (*error != 0) {
        vfs_mount_destroy(mp, curthread);
        return nullptr;
    }
    return mp;
}

// One component looked up in dvp (locked) by the file system itself.
int vlookup(vnode *dvp, const char *name, uint32_t op, vnode **vpp, lookup_component *out = nullptr)
{
    lookup_component cn{};
    cn.op = op;
    cn.flags = NAMEF_IS_LAST | NAMEF_LOCK_LEAF;
    cn.thread = curthread;
    cn.cred = curthread->td_ucred;
    cn.lock_flags = LK_EXCLUSIVE;
    cn.name_ptr = const_cast<char *>(name);
    cn.name_len = static_cast<int32_t>(std::strlen(name));
    if (out != nullptr) {
        *out = cn;
    }
    *vpp = nullptr;
    return VOP_CACHEDLOOKUP(dvp, vpp, &cn);
}

// The vnode (locked, referenced) of a path below root (locked, kept), following no links.
vnode *walk(vnode *root, const std::string &path)
{
    vnode *dvp = root;
    vref(root);
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty()) {
            continue;
        }
        vnode *vp;
        int error = vlookup(dvp, part.c_str(), NAMEOP_LOOKUP, &vp);
        if (dvp == root) {
            vrele(dvp);
        } else {
            vput(dvp);
        }
        if (error != 0) {
            return nullptr;
        }
        dvp = vp;
    }
    if (dvp == root) {
        vn_lock(root, LK_EXCLUSIVE | LK_RETRY, curthread);
        vref(root);
        VOP_UNLOCK(root, 0, curthread);
        vrele(root);
        return root;
    }
    return dvp;
}

using kfiles::kuio;

std::string read_all(vnode *vp)
{
    std::string out;
    std::vector<char> buf(65536);
    for (int64_t off = 0;;) {
        kuio k(buf.data(), buf.size(), off, UIO_READ);
        if (VOP_READ(vp, &k.u, 0, curthread->td_ucred) != 0) {
            return "<error>";
        }
        size_t got = buf.size() - static_cast<size_t>(k.u.uio_resid);
        if (got == 0) {
            return out;
        }
        out.append(buf.data(), got);
        off += static_cast<int64_t>(got);
    }
}

int write_at(vnode *vp, const std::string &data, int64_t off)
{
    std::string copy = data;
    kuio k(copy.data(), copy.size(), off, UIO_WRITE);
    return VOP_WRITE(vp, &k.u, 0, curthread->td_ucred);
}

// Directory entries as (name, type), "." and ".." included, read in small pieces.
std::map<std::string, int> list_dir(vnode *vp)
{
    std::map<std::string, int> names;
    std::vector<uint8_t> buf(64);
    int64_t off = 0;
    for (;;) {
        kuio k(buf.data(), buf.size(), off, UIO_READ);
        int eof = 0;
        if (VOP_READDIR(vp, &k.u, curthread->td_ucred, &eof, nullptr, nullptr) != 0) {
            names["<error>"] = 0;
            break;
        }
        size_t got = buf.size() - static_cast<size_t>(k.u.uio_resid);
        for (size_t at = 0; at < got;) {
            uint16_t reclen = static_cast<uint16_t>(buf[at + 4] << 8 | buf[at + 5]);
            names[std::string(reinterpret_cast<char *>(&buf[at + 8]), buf[at + 7])] = buf[at + 6];
            if (reclen == 0 || reclen % 4 != 0) {
                names["<bad record>"] = 0;
                return names;
            }
            at += reclen;
        }
        off = k.u.uio_offset;
        if (eof || got == 0) {
            break;
        }
    }
    return names;
}

vattr attrs(vnode *vp)
{
    vattr va{};
    EXPECT_EQ(VOP_GETATTR(vp, &va, curthread->td_ucred, curthread), 0);
    return va;
}

TEST(MemfsVnodes, TheImageMountsAsTarListsItAndReadsAsTheHostsCopies)
{
    with_image();
    std::map<std::string, std::pair<int64_t, std::string>> listed;
    std::stringstream ss(shell("tar --numeric-owner -tvf " TORVA_ROOT_IMAGE));
    std::string mode, owner, date, time, name;
    int64_t size;
    while (ss >> mode >> owner >> size >> date >> time >> name) {
        if (name.rfind("./bin/", 0) == 0 && name.size() > 6) {
            listed[name.substr(6)] = {size, mode};
        }
    }
    ASSERT_GT(listed.size(), 10u);
    std::map<std::string, std::string> programs;
    for (const char *p : {"signals", "sysctl"}) {
        programs[p] = host_file(usertest::usr_program(p));
    }
    programs["hello"] = host_file(usertest::system_program("bin/hello"));
    usertest::in_kernel([&] {
        int error;
        mount *mp = mount_fs("memfs", hw::ROOT_IMAGE_NAME, MNTF_RDONLY, &error);
        ASSERT_NE(mp, nullptr) << error;
        EXPECT_STREQ(mp->stat.f_mntfromname, hw::ROOT_IMAGE_NAME);
        vnode *root;
        ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &root, curthread), 0);
        EXPECT_NE(root->v_vflag & VV_ROOT, 0u);
        std::map<std::string, int> top = list_dir(root);
        EXPECT_EQ(top, (std::map<std::string, int>{
                           {".", DT_DIR}, {"..", DT_DIR}, {"bin", DT_DIR}, {"dev", DT_DIR},
                           {"sbin", DT_DIR}, {"tmp", DT_DIR}}));
        vnode *bin = walk(root, "bin");
        ASSERT_NE(bin, nullptr);
        std::map<std::string, int> names = list_dir(bin);
        vput(bin);
        names.erase(".");
        names.erase("..");
        ASSERT_EQ(names.size(), listed.size());
        for (auto &[n, v] : listed) {
            EXPECT_EQ(names.count(n), 1u) << n;
            vnode *vp = walk(root, "bin/" + n);
            ASSERT_NE(vp, nullptr) << n;
            vattr va = attrs(vp);
            EXPECT_EQ(va.va_type, VREG) << n;
            EXPECT_EQ(va.va_size, v.first) << n;
            EXPECT_EQ(va.va_mode, 0755) << n;
            EXPECT_EQ(va.va_uid, 0u) << n;
            if (programs.count(n) != 0) {
                EXPECT_EQ(read_all(vp), programs[n]) << n;
            }
            vput(vp);
        }
        vnode *tmp = walk(root, "tmp");
        ASSERT_NE(tmp, nullptr);
        EXPECT_EQ(attrs(tmp).va_mode, 01777);
        vput(tmp);

        // Read-only: nothing may be made or removed, no file written.
        vnode *vp;
        lookup_component cn;
        bin = walk(root, "bin");
        ASSERT_NE(bin, nullptr);
        EXPECT_EQ(vlookup(bin, "new", NAMEOP_CREATE, &vp, &cn), EROFS);
        EXPECT_EQ(vlookup(bin, "hello", NAMEOP_DELETE, &vp), EROFS);
        vput(bin);
        vnode *hello = walk(root, "bin/hello");
        ASSERT_NE(hello, nullptr);
        EXPECT_EQ(write_at(hello, "x", 0), EROFS);
        vput(hello);
        vput(root);
    });
}

TEST(MemfsVnodes, AReadWriteMountKeepsNamesLinksAndDataAndFreesWhatNothingNames)
{
    with_image();
    usertest::in_kernel([&] {
        int error;
        mount *mp = mount_fs("memfs", nullptr, 0, &error);
        ASSERT_NE(mp, nullptr) << error;
        auto *mm = static_cast<memfs_mount *>(mp->data);
        vnode *root;
        ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &root, curthread), 0);
        auto make = [&](vnode *dvp, const char *name, vtype type, const char *target = nullptr) -> int {
            vnode *vp;
            lookup_component cn;
            int e = vlookup(dvp, name, NAMEOP_CREATE, &vp, &cn);
            if (e != LOOKUP_CREATABLE) {
                if (e == 0) {
                    vput(vp);
                    return EEXIST;
                }
                return e;
            }
            vattr va;
            vattr_null(&va);
            va.va_type = type;
            va.va_mode = type == VDIR ? 0755 : 0644;
            e = type == VDIR   ? VOP_MKDIR(dvp, &vp, &cn, &va)
                : type == VLNK ? VOP_SYMLINK(dvp, &vp, &cn, &va, const_cast<char *>(target))
                               : VOP_CREATE(dvp, &vp, &cn, &va);
            if (e == 0) {
                vput(vp);
            }
            return e;
        };
        auto remove = [&](vnode *dvp, const char *name) -> int {
            vnode *vp;
            lookup_component cn;
            int e = vlookup(dvp, name, NAMEOP_DELETE, &vp, &cn);
            if (e != 0) {
                return e;
            }
            e = vp->v_type == VDIR ? VOP_RMDIR(dvp, vp, &cn) : VOP_REMOVE(dvp, vp, &cn);
            if (vp == dvp) {
                vrele(vp);
            } else {
                vput(vp);
            }
            return e;
        };

        ASSERT_EQ(make(root, "a", VREG), 0);
        EXPECT_EQ(make(root, "a", VREG), EEXIST);
        vnode *a = walk(root, "a");
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(write_at(a, "hello", 0), 0);
        ASSERT_EQ(write_at(a, "!", 7), 0);
        EXPECT_EQ(read_all(a), std::string("hello\0\0!", 8));
        vattr va;
        vattr_null(&va);
        va.va_size = 2;
        EXPECT_EQ(VOP_SETATTR(a, &va, curthread->td_ucred, curthread), 0);
        EXPECT_EQ(read_all(a), "he");
        vattr_null(&va);
        va.va_mode = 0600;
        EXPECT_EQ(VOP_SETATTR(a, &va, curthread->td_ucred, curthread), 0);
        EXPECT_EQ(attrs(a).va_mode, 0600);

        // A second name.
        {
            vnode *vp;
            lookup_component cn;
            ASSERT_EQ(vlookup(root, "b", NAMEOP_CREATE, &vp, &cn), LOOKUP_CREATABLE);
            EXPECT_EQ(VOP_LINK(root, a, &cn), 0);
        }
        EXPECT_EQ(attrs(a).va_nlink, 2);
        vnode *a_seen = a;
        vput(a);
        vnode *b = walk(root, "b");
        EXPECT_EQ(b, a_seen);
        vput(b);

        ASSERT_EQ(make(root, "d", VDIR), 0);
        EXPECT_EQ(attrs(root).va_nlink, 3);
        vnode *d = walk(root, "d");
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(make(d, "f", VREG), 0);
        vnode *f = walk(d, "f");
        ASSERT_EQ(write_at(f, "old", 0), 0);
        vput(f);
        // ".." of d is the root; ".." of the root is itself.
        vnode *up;
        lookup_component dd{};
        dd.op = NAMEOP_LOOKUP;
        dd.flags = NAMEF_IS_LAST | NAMEF_IS_DOTDOT;
        dd.thread = curthread;
        dd.cred = curthread->td_ucred;
        dd.lock_flags = LK_EXCLUSIVE;
        dd.name_ptr = const_cast<char *>("..");
        dd.name_len = 2;
        VOP_UNLOCK(root, 0, curthread);
        ASSERT_EQ(VOP_CACHEDLOOKUP(d, &up, &dd), 0);
        EXPECT_EQ(up, root);
        vput(up);
        vn_lock(root, LK_EXCLUSIVE | LK_RETRY, curthread);
        vput(d);
        EXPECT_EQ(remove(root, "d"), ENOTEMPTY);
        ASSERT_EQ(make(root, "l", VLNK, "d/f"), 0);
        {
            vnode *l = walk(root, "l");
            ASSERT_NE(l, nullptr);
            EXPECT_EQ(l->v_type, VLNK);
            char text[16] = {};
            kuio k(text, sizeof(text), 0, UIO_READ);
            EXPECT_EQ(VOP_READLINK(l, &k.u, curthread->td_ucred), 0);
            EXPECT_STREQ(text, "d/f");
            vput(l);
        }

        // Rename "a" over "d/f": the old "d/f" goes, the file keeps its other name.
        {
            vnode *fvp, *tdvp, *tvp;
            lookup_component fcn, tcn;
            ASSERT_EQ(vlookup(root, "a", NAMEOP_RENAME, &fvp, &fcn), 0);
            VOP_UNLOCK(fvp, 0, curthread);
            vref(root);
            tdvp = walk(root, "d");
            ASSERT_EQ(vlookup(tdvp, "f", NAMEOP_RENAME, &tvp, &tcn), 0);
            VOP_UNLOCK(root, 0, curthread);
            EXPECT_EQ(VOP_RENAME(root, fvp, &fcn, tdvp, tvp, &tcn), 0);
            vn_lock(root, LK_EXCLUSIVE | LK_RETRY, curthread);
        }
        vnode *gone;
        EXPECT_EQ(vlookup(root, "a", NAMEOP_LOOKUP, &gone), ENOENT);
        f = walk(root, "d/f");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(read_all(f), "he");
        EXPECT_EQ(attrs(f).va_nlink, 2);
        vput(f);
        // A directory cannot move below itself.
        {
            vnode *fvp, *tdvp, *tvp;
            lookup_component fcn, tcn;
            ASSERT_EQ(vlookup(root, "d", NAMEOP_RENAME, &fvp, &fcn), 0);
            VOP_UNLOCK(fvp, 0, curthread);
            vref(root);
            tdvp = walk(root, "d");
            EXPECT_EQ(vlookup(tdvp, "e", NAMEOP_RENAME, &tvp, &tcn), LOOKUP_CREATABLE);
            VOP_UNLOCK(root, 0, curthread);
            EXPECT_EQ(VOP_RENAME(root, fvp, &fcn, tdvp, nullptr, &tcn), EINVAL);
            vn_lock(root, LK_EXCLUSIVE | LK_RETRY, curthread);
        }
        EXPECT_EQ(list_dir(root), (std::map<std::string, int>{
                                      {".", DT_DIR}, {"..", DT_DIR}, {"b", DT_REG}, {"d", DT_DIR}, {"l", DT_LNK}}));

        // Every name removed: only the root is left once the vnodes are let go.
        EXPECT_EQ(remove(root, "b"), 0);
        EXPECT_EQ(remove(root, "l"), 0);
        d = walk(root, "d");
        EXPECT_EQ(remove(d, "f"), 0);
        vput(d);
        EXPECT_EQ(remove(root, "d"), 0);
        EXPECT_EQ(attrs(root).va_nlink, 2);
        vput(root);
        EXPECT_EQ(mm->mm_nnodes, 1u);
        EXPECT_EQ(VFS_UNMOUNT(mp, 0, curthread), 0);
    });
}

TEST(MemfsVnodes, DamagedImagesAndMissingFilesAreCleanMountErrors)
{
    with_image();
    usertest::in_kernel([] {
        int error;
        EXPECT_EQ(mount_fs("memfs", "/no/such/file", MNTF_RDONLY, &error), nullptr);
        EXPECT_EQ(error, ENOENT);
        EXPECT_EQ(mount_fs("memfs", "/boot/notar", MNTF_RDONLY, &error), nullptr);
        EXPECT_EQ(error, EFTYPE);
    });
}

TEST(Devfs, ShowsOneNodePerDeviceUntilItIsDestroyed)
{
    with_image();
    usertest::in_kernel([] {
        int error;
        // Not as an update, not as the root.
        EXPECT_EQ(mount_fs("devfs", nullptr, MNTF_UPDATE, &error), nullptr);
        EXPECT_EQ(error, EOPNOTSUPP);
        EXPECT_EQ(mount_fs("devfs", nullptr, MNTF_ROOTFS, &error), nullptr);
        EXPECT_EQ(error, EOPNOTSUPP);
        mount *mp = mount_fs("devfs", nullptr, 0, &error);
        ASSERT_NE(mp, nullptr) << error;
        EXPECT_STREQ(mp->stat.f_mntfromname, "devfs");
        EXPECT_NE(mp->kern_flag & MNTKF_MPSAFE, 0u);
        static cdevsw test_cdevsw;
        test_cdevsw.d_version = D_VERSION;
        test_cdevsw.d_name = "rtest";
        cdev *dev = make_dev(&test_cdevsw, 0, 0, 0, 0640, "rtest/unit%d", 3);
        vnode *root;
        ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &root, curthread), 0);
        EXPECT_EQ(list_dir(root).count("rtest"), 1u);
        vnode *vp = walk(root, "rtest/unit3");
        ASSERT_NE(vp, nullptr);
        EXPECT_EQ(vp->v_type, VCHR);
        EXPECT_EQ(vp->v_rdev, dev);
        EXPECT_EQ(attrs(vp).va_mode, 0640);
        vput(vp);
        destroy_dev(dev);
        EXPECT_EQ(walk(root, "rtest/unit3"), nullptr);
        vput(root);
    });
}

} // namespace
