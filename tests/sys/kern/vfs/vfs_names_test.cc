// The calls on names over an in-memory file system: open's answers and the open file it fills
// (flags, creation mode and mask, advisory locks, truncation, a close by another thread while the
// open sleeps), and the directory calls (link with the hard-link restriction, unlink, rename,
// mkdir, rmdir, symlink, readlink, mknod, mkfifo, umask). Each case also checks that the call
// leaves nothing held: vnode references and locks, path buffers, Giant, descriptors and files.
// The system-call handlers are called with paths in user memory where a case needs it, and
// open's report of a thread that still owns Giant afterwards is read from the console.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sys/sys/jail.h"
#include "sys/sys/vfs_syscalls.h"
#include "tests/sys/console_capture.h"
#include "tests/sys/kern/cred_test_util.h"
#include "tests/sys/kern/vfs/vnops_world.h"

namespace torva {
namespace {

using vnopstest::world;

thread *td()
{
    return curthread;
}

filedesc *fdp()
{
    return td()->td_proc->p_fd;
}

// The tree every test starts from, with a creation mask of 022.
void make_tree(world &w)
{
    maxfiles = 2500;
    maxfilesperproc = 2500;
    w.make("/file", VREG, "hello");
    w.make("/dir", VDIR);
    w.make("/dir/inner", VREG, "x");
    w.make("/empty", VDIR);
    w.make("/link", VLNK, "file");
    fdp()->fd_umask = 022;
}

// What a path names: its attributes (the lookup's error when it names nothing).
struct attrs {
    int error = 0;
    vtype type = VNON;
    int mode = 0;
    int64_t size = 0;
    int nlink = 0;
    int64_t fileid = 0;
};

attrs attrs_of(const std::string &path, bool follow = false)
{
    attrs a;
    nameidata nd;
    NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_LOCK_LEAF | (follow ? NAMEF_FOLLOW : 0), UIO_SYSSPACE,
           path.c_str(), td());
    a.error = namei(&nd);
    if (a.error != 0) {
        return a;
    }
    vattr va;
    EXPECT_EQ(VOP_GETATTR(nd.vp, &va, td()->td_ucred, td()), 0);
    a.type = nd.vp->v_type;
    a.mode = va.va_mode & 07777;
    a.size = va.va_size;
    a.nlink = va.va_nlink;
    a.fileid = va.va_fileid;
    vput(nd.vp);
    return a;
}

// Descriptors in use, and files open in the system.
struct table_use {
    int used = 0;
    int files = 0;
    bool operator==(const table_use &) const = default;
};

table_use table()
{
    table_use u;
    filedesc *f = fdp();
    for (int i = 0; i < f->fd_nslots; i++) {
        u.used += fdisused(f, i) ? 1 : 0;
    }
    u.files = openfiles;
    return u;
}

file *file_at(int fd)
{
    return fd >= 0 && fd < fdp()->fd_nslots ? fdp()->fd_files[fd] : nullptr;
}

// Closes descriptor fd as close does.
void close_fd(int fd)
{
    file *fp = file_at(fd);
    ASSERT_NE(fp, nullptr);
    fdclose(fdp(), fp, fd, td());
}

// ---- A vector in front of the file system's that records and answers advisory locks (one
// holder at a time, shared or exclusive alike), records mknod and whiteout requests, and can
// run a hook inside VOP_OPEN.

struct lock_request {
    void *id;
    int op;
    int type;
    int flags;
    int64_t start;
    int64_t len;
    int whence;
    bool operator==(const lock_request &) const = default;
};

void PrintTo(const lock_request &r, std::ostream *os)
{
    *os << "{op " << r.op << " type " << r.type << " flags 0x" << std::hex << r.flags << std::dec
        << " " << r.start << "+" << r.len << " whence " << r.whence << "}";
}

std::vector<lock_request> lock_requests;
void *lock_holder = nullptr;
std::vector<vattr> made;
std::vector<int> whiteouts;
std::function<void(int fdidx)> inside_open;
const vnodeops *fs_ops = nullptr;
vnodeops rec_ops;

int rec_advlock(vop_advlock_args *ap)
{
    flock *fl = ap->a_fl;
    lock_requests.push_back(
        {ap->a_id, ap->a_op, fl->l_type, ap->a_flags, fl->l_start, fl->l_len, fl->l_whence});
    if (ap->a_op == F_UNLCK) {
        if (lock_holder == ap->a_id) {
            lock_holder = nullptr;
        }
        return 0;
    }
    if (lock_holder != nullptr && lock_holder != ap->a_id) {
        // A waiting request would sleep: the cases never make one wait.
        EXPECT_EQ(ap->a_flags & F_WAIT, 0);
        return EAGAIN;
    }
    lock_holder = ap->a_id;
    return 0;
}

int rec_mknod(vop_mknod_args *ap)
{
    made.push_back(*ap->a_vap);
    // A regular file stands for the node, so that a vnode comes back.
    vattr va = *ap->a_vap;
    va.va_type = VREG;
    return VOP_CREATE(ap->a_dvp, ap->a_vpp, ap->a_cnp, &va);
}

int rec_whiteout(vop_whiteout_args *ap)
{
    whiteouts.push_back(ap->a_flags);
    return 0;
}

int rec_open(vop_open_args *ap)
{
    if (inside_open) {
        inside_open(ap->a_fdidx);
    }
    return VOP_OPEN_APV(fs_ops, ap);
}

void record(vnode *vp)
{
    fs_ops = vp->v_op;
    rec_ops = vnodeops{};
    rec_ops.vop_default = fs_ops;
    rec_ops.vop_advlock = rec_advlock;
    rec_ops.vop_mknod = rec_mknod;
    rec_ops.vop_whiteout = rec_whiteout;
    rec_ops.vop_open = rec_open;
    vp->v_op = &rec_ops;
    lock_requests.clear();
    lock_holder = nullptr;
    made.clear();
    whiteouts.clear();
    inside_open = nullptr;
}

int kopen(const std::string &path, int flags, int mode, int32_t *fd)
{
    *fd = -1;
    return kern_open(td(), path.c_str(), UIO_SYSSPACE, flags, mode, fd);
}

// ---- open ----

struct open_case {
    const char *what;
    std::string path;
    int flags; // as user space passes them
    int mode;
    int error;
    uint32_t f_flag = 0;                                   // the file's flags on success
    std::function<void(world &, file *)> check = nullptr; // more on success
};

TEST(OpenCall, AnswersTheFileItFillsAndNothingLeftAfterAFailure)
{
    sctest::run([] {
        world w;
        make_tree(w);
        std::vector<open_case> cases = {
            {"access mode 3, before a descriptor is allocated", "/file", 3, 0, EINVAL},
            {"read", "/file", 0, 0, 0, FREAD,
             [](world &ww, file *fp) {
                 EXPECT_EQ(fp->f_vnode, ww.at("/file"));
                 EXPECT_EQ(fp->f_data, ww.at("/file"));
                 EXPECT_EQ(fp->f_type, DTYPE_VNODE);
                 EXPECT_EQ(fp->f_ops, &vnops);
                 EXPECT_EQ(fp->f_seqrun, 1);
                 EXPECT_EQ(ww.at("/file")->v_writecount, 0);
             }},
            {"write, append, non-blocking", "/file", 1 | 0x8 | 0x4, 0, 0,
             FWRITE | FAPPEND | FNONBLOCK,
             [](world &ww, file *) { EXPECT_EQ(ww.at("/file")->v_writecount, 1); }},
            {"read and write through a link; create, exclusive-less, is not kept", "/link",
             2 | O_CREAT, 0644, 0, FREAD | FWRITE,
             [](world &ww, file *fp) { EXPECT_EQ(fp->f_vnode, ww.at("/file")); }},
            {"truncate", "/dir/inner", 1 | O_TRUNC, 0, 0, FWRITE,
             [](world &, file *) { EXPECT_EQ(attrs_of("/dir/inner").size, 0); }},
            {"create: the mask cut and the sticky bit dropped", "/new", 1 | O_CREAT, 01666, 0,
             FWRITE,
             [](world &, file *) {
                 attrs a = attrs_of("/new");
                 EXPECT_EQ(a.type, VREG);
                 EXPECT_EQ(a.mode, 0644);
             }},
            {"create keeps the set-id bits", "/setid", 1 | O_CREAT, 06750, 0, FWRITE,
             [](world &, file *) { EXPECT_EQ(attrs_of("/setid").mode, 06750); }},
            {"create and exclusive over a name", "/file", 1 | O_CREAT | O_EXCL, 0644, EEXIST},
            {"no such name", "/none", 0, 0, ENOENT},
            {"a directory for writing", "/dir", 1, 0, EISDIR},
            {"a directory for reading", "/dir", 0, 0, 0, FREAD},
            {"a link not followed", "/link", 0 | O_NOFOLLOW, 0, EMLINK},
        };
        for (const open_case &c : cases) {
            SCOPED_TRACE(c.what);
            auto held = w.snap();
            table_use before = table();
            int32_t fd = -1;
            int error = kopen(c.path, c.flags, c.mode, &fd);
            EXPECT_EQ(error, c.error);
            EXPECT_FALSE(mtx_owned(&Giant));
            if (error == 0) {
                file *fp = file_at(fd);
                ASSERT_NE(fp, nullptr);
                EXPECT_EQ(fp->f_flag, c.f_flag);
                EXPECT_EQ(fp->f_refs, 1); // the table's alone
                if (c.check) {
                    c.check(w, fp);
                }
                close_fd(fd);
            }
            EXPECT_EQ(table(), before);
            EXPECT_EQ(w.snap(), held);
        }
    });
}

TEST(OpenCall, AdvisoryLocksOnTheWholeFileAndARefusedLockLeavesNoDescriptor)
{
    sctest::run([] {
        world w;
        make_tree(w);
        vnode *vp = w.at("/file");
        record(vp);
        auto held = w.snap();
        table_use before = table();

        int32_t first = -1;
        ASSERT_EQ(kopen("/file", 0 | O_EXLOCK | 0x4, 0, &first), 0);
        file *fp = file_at(first);
        EXPECT_EQ(fp->f_flag, FREAD | FNONBLOCK | FHASLOCK);
        EXPECT_EQ(lock_requests,
                  (std::vector<lock_request>{{fp, F_SETLK, F_WRLCK, F_FLOCK, 0, 0, SEEK_SET}}));

        // Held by the first file: a non-blocking exclusive open is refused and leaves nothing.
        table_use locked = table();
        auto locked_held = w.snap();
        int32_t second = -1;
        EXPECT_EQ(kopen("/file", 1 | O_EXLOCK | 0x4, 0, &second), EAGAIN);
        EXPECT_EQ(table(), locked);
        EXPECT_EQ(w.snap(), locked_held);
        EXPECT_EQ(vp->v_writecount, 0);

        // The close gives the lock back.
        lock_requests.clear();
        close_fd(first);
        EXPECT_EQ(lock_requests,
                  (std::vector<lock_request>{{fp, F_UNLCK, F_UNLCK, F_FLOCK, 0, 0, SEEK_SET}}));
        EXPECT_EQ(lock_holder, nullptr);

        // A shared lock that may wait.
        lock_requests.clear();
        int32_t shared = -1;
        ASSERT_EQ(kopen("/file", 0 | O_SHLOCK, 0, &shared), 0);
        fp = file_at(shared);
        EXPECT_EQ(fp->f_flag, FREAD | FHASLOCK);
        EXPECT_EQ(lock_requests, (std::vector<lock_request>{
                                     {fp, F_SETLK, F_RDLCK, F_FLOCK | F_WAIT, 0, 0, SEEK_SET}}));
        close_fd(shared);
        EXPECT_EQ(table(), before);
        vp->v_op = fs_ops;
        EXPECT_EQ(w.snap(), held);
    });
}

TEST(OpenCall, ADescriptorClosedWhileTheOpenSleepsIsTheAnswerAndNothingStaysOpen)
{
    sctest::run([] {
        world w;
        make_tree(w);
        vnode *vp = w.at("/file");
        record(vp);
        auto held = w.snap();
        table_use before = table();
        int closed = -1;
        inside_open = [&](int fdidx) {
            closed = fdidx;
            close_fd(fdidx);
        };
        int32_t fd = -1;
        EXPECT_EQ(kopen("/file", 2 | O_TRUNC, 0, &fd), 0);
        EXPECT_EQ(fd, closed);
        EXPECT_EQ(file_at(fd), nullptr);
        EXPECT_EQ(vp->v_writecount, 0);
        // Undone before the truncation.
        EXPECT_EQ(attrs_of("/file").size, 5);
        EXPECT_EQ(table(), before);
        vp->v_op = fs_ops;
        EXPECT_EQ(w.snap(), held);
        EXPECT_FALSE(mtx_owned(&Giant));
    });
}

TEST(OpenCall, UserPathsAndTheMask)
{
    sctest::run([] {
        world w;
        make_tree(w);
        table_use before = table();
        std::strcpy(reinterpret_cast<char *>(sctest::user(sctest::VA_RW)), "/file");
        int32_t rv[2] = {-1, 0};
        open_args oa{static_cast<const char *>(sctest::uptr(sctest::VA_RW)), 0, 0};
        ASSERT_EQ(open(td(), &oa, rv), 0);
        EXPECT_EQ(file_at(rv[0])->f_flag, FREAD);
        close_fd(rv[0]);
        open_args bad{static_cast<const char *>(sctest::uptr(sctest::VA_BAD)), 0, 0};
        EXPECT_EQ(open(td(), &bad, rv), EFAULT);

        // A thread that still owns Giant after the open is reported with the caller's path,
        // read from user memory, and the answer.
        {
            ktest::console_capture cap;
            ASSERT_EQ(open(td(), &oa, rv), 0);
            close_fd(rv[0]);
            EXPECT_EQ(cap.text, "");
            mtx_lock(&Giant);
            ASSERT_EQ(open(td(), &oa, rv), 0);
            int32_t fd = rv[0];
            std::strcpy(reinterpret_cast<char *>(sctest::user(sctest::VA_RW)), "/none");
            EXPECT_EQ(open(td(), &oa, rv), ENOENT);
            mtx_unlock(&Giant);
            close_fd(fd);
            EXPECT_EQ(cap.text, "open: /file: 0\nopen: /none: 2\n");
            std::strcpy(reinterpret_cast<char *>(sctest::user(sctest::VA_RW)), "/file");
        }

        // ocreat: write, create, truncate.
        ocreat_args ca{static_cast<const char *>(sctest::uptr(sctest::VA_RW)), 0600};
        ASSERT_EQ(ocreat(td(), &ca, rv), 0);
        EXPECT_EQ(file_at(rv[0])->f_flag, FWRITE);
        EXPECT_EQ(attrs_of("/file").size, 0);
        close_fd(rv[0]);
        EXPECT_EQ(table(), before);

        // umask answers the old mask and keeps 12 bits.
        umask_args ua{0x7123};
        ASSERT_EQ(umask(td(), &ua, rv), 0);
        EXPECT_EQ(rv[0], 022);
        EXPECT_EQ(fdp()->fd_umask, 0x123);
        ua.newmask = 022;
        ASSERT_EQ(umask(td(), &ua, rv), 0);
        EXPECT_EQ(rv[0], 0x123);
    });
}

// ---- Names in directories ----

struct name_case {
    const char *what;
    std::function<int()> call;
    int error;
    std::function<void()> check = nullptr;
};

void run_cases(world &w, const std::vector<name_case> &cases)
{
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.what);
        auto held = w.snap();
        EXPECT_EQ(c.call(), c.error);
        EXPECT_EQ(w.snap(), held);
        if (c.check) {
            c.check();
        }
    }
}

int klink(const char *from, const char *to)
{
    return kern_link(td(), from, to, UIO_SYSSPACE);
}
int kunlink(const char *path)
{
    return kern_unlink(td(), path, UIO_SYSSPACE);
}
int krename(const char *from, const char *to)
{
    return kern_rename(td(), from, to, UIO_SYSSPACE);
}
int kmkdir(const char *path, int mode)
{
    return kern_mkdir(td(), path, UIO_SYSSPACE, mode);
}
int krmdir(const char *path)
{
    return kern_rmdir(td(), path, UIO_SYSSPACE);
}
int ksymlink(const char *text, const char *path)
{
    return kern_symlink(td(), text, path, UIO_SYSSPACE);
}
int kmknod(const char *path, int mode, int dev)
{
    return kern_mknod(td(), path, UIO_SYSSPACE, mode, dev);
}
int kmkfifo(const char *path, int mode)
{
    return kern_mkfifo(td(), path, UIO_SYSSPACE, mode);
}

TEST(NameCalls, LinkUnlinkMkdirRmdirSymlinkAndTheirRefusals)
{
    sctest::run([] {
        world w;
        make_tree(w);
        int64_t file_id = attrs_of("/file").fileid;
        run_cases(w, {
            {"link a file", [] { return klink("/file", "/hard"); }, 0,
             [&] {
                 EXPECT_EQ(attrs_of("/hard").fileid, file_id);
                 EXPECT_EQ(attrs_of("/file").nlink, 2);
             }},
            {"link through a link: the file", [] { return klink("/link", "/dir/hard2"); }, 0,
             [&] { EXPECT_EQ(attrs_of("/dir/hard2").fileid, file_id); }},
            {"link a directory", [] { return klink("/dir", "/dirhard"); }, EPERM,
             [] { EXPECT_EQ(attrs_of("/dirhard").error, ENOENT); }},
            {"link over a name", [] { return klink("/file", "/dir/inner"); }, EEXIST},
            {"link over \".\"", [] { return klink("/file", "/dir/."); }, EEXIST},
            {"link into a missing directory", [] { return klink("/file", "/nodir/x"); }, ENOENT},
            {"link a missing file", [] { return klink("/none", "/x"); }, ENOENT},
            {"unlink a name", [] { return kunlink("/hard"); }, 0,
             [] {
                 EXPECT_EQ(attrs_of("/hard").error, ENOENT);
                 EXPECT_EQ(attrs_of("/file").nlink, 2); // /dir/hard2 is left
             }},
            {"unlink a link, not its file", [] { return kunlink("/link"); }, 0,
             [] {
                 EXPECT_EQ(attrs_of("/link").error, ENOENT);
                 EXPECT_EQ(attrs_of("/file").error, 0);
             }},
            {"unlink a directory", [] { return kunlink("/empty"); }, EPERM,
             [] { EXPECT_EQ(attrs_of("/empty").type, VDIR); }},
            {"unlink \"..\"", [] { return kunlink("/dir/.."); }, EPERM},
            {"unlink a missing name", [] { return kunlink("/none"); }, ENOENT},
            {"mkdir: the mask cut", [] { return kmkdir("/made", 0777); }, 0,
             [] {
                 attrs a = attrs_of("/made");
                 EXPECT_EQ(a.type, VDIR);
                 EXPECT_EQ(a.mode, 0755);
             }},
            {"mkdir drops the bits above the permissions", [] { return kmkdir("/made2", 07777); },
             0, [] { EXPECT_EQ(attrs_of("/made2").mode, 0755); }},
            {"mkdir with a trailing slash", [] { return kmkdir("/slash/", 0700); }, 0,
             [] { EXPECT_EQ(attrs_of("/slash").type, VDIR); }},
            {"mkfifo with a trailing slash", [] { return kmkfifo("/fifo/", 0600); }, ENOENT},
            {"mkdir over a file", [] { return kmkdir("/file", 0777); }, EEXIST},
            {"mkdir of \".\"", [] { return kmkdir("/dir/.", 0777); }, EEXIST},
            {"rmdir", [] { return krmdir("/made2"); }, 0,
             [] { EXPECT_EQ(attrs_of("/made2").error, ENOENT); }},
            {"rmdir a file", [] { return krmdir("/file"); }, ENOTDIR},
            {"rmdir \".\"", [] { return krmdir("/empty/."); }, EINVAL},
            {"rmdir a directory with names", [] { return krmdir("/dir"); }, ENOTEMPTY},
            {"rmdir a missing name", [] { return krmdir("/none"); }, ENOENT},
            {"symlink: the mask cut", [] { return ksymlink("dir/inner", "/sl"); }, 0,
             [] {
                 attrs a = attrs_of("/sl");
                 EXPECT_EQ(a.type, VLNK);
                 EXPECT_EQ(a.mode, 0755);
                 EXPECT_EQ(attrs_of("/sl", true).type, VREG);
             }},
            {"symlink over a name", [] { return ksymlink("x", "/dir"); }, EEXIST},
        });
    });
}

TEST(NameCalls, RenameAnswers)
{
    sctest::run([] {
        world w;
        make_tree(w);
        ASSERT_EQ(klink("/file", "/same"), 0);
        int64_t file_id = attrs_of("/file").fileid;
        run_cases(w, {
            {"onto another name of the same file: nothing changes",
             [] { return krename("/file", "/same"); }, 0,
             [&] {
                 EXPECT_EQ(attrs_of("/file").fileid, file_id);
                 EXPECT_EQ(attrs_of("/same").fileid, file_id);
                 EXPECT_EQ(attrs_of("/file").nlink, 2);
             }},
            {"a file to a new name", [] { return krename("/same", "/moved"); }, 0,
             [&] {
                 EXPECT_EQ(attrs_of("/same").error, ENOENT);
                 EXPECT_EQ(attrs_of("/moved").fileid, file_id);
             }},
            {"a file over a file", [] { return krename("/dir/inner", "/moved"); }, 0,
             [&] {
                 EXPECT_NE(attrs_of("/moved").fileid, file_id);
                 EXPECT_EQ(attrs_of("/file").nlink, 1);
             }},
            {"a directory over a file", [] { return krename("/empty", "/moved"); }, ENOTDIR},
            {"a file over a directory", [] { return krename("/file", "/empty"); }, EISDIR},
            {"a directory onto the root", [] { return krename("/empty", "/"); }, EINVAL},
            {"a file onto the root", [] { return krename("/file", "/"); }, EISDIR},
            {"a missing name", [] { return krename("/none", "/x"); }, ENOENT},
            {"into a missing directory", [] { return krename("/file", "/nodir/x"); }, ENOENT},
            {"a directory into another", [] { return krename("/empty", "/dir/sub"); }, 0,
             [] {
                 EXPECT_EQ(attrs_of("/dir/sub").type, VDIR);
                 EXPECT_EQ(attrs_of("/empty").error, ENOENT);
             }},
        });
    });
}

TEST(NameCalls, HardLinkRestrictionForUnprivilegedCallers)
{
    sctest::run([] {
        world w;
        make_tree(w);
        w.make("/pub", VDIR);
        // /pub is open to everyone; /file belongs to user 1000, group 1000.
        for (auto [path, mode, uid] : {std::tuple{"/pub", 0777, 0}, {"/file", 0644, 1000}}) {
            vattr va;
            vattr_null(&va);
            va.va_mode = static_cast<uint16_t>(mode);
            va.va_uid = static_cast<uint32_t>(uid);
            va.va_gid = static_cast<uint32_t>(uid);
            vn_lock(w.at(path), LK_EXCLUSIVE | LK_RETRY, td());
            ASSERT_EQ(VOP_SETATTR(w.at(path), &va, &tfs::root_cred, td()), 0);
            VOP_UNLOCK(w.at(path), 0, td());
        }
        static ucred owner = credtest::cred(1000);
        static ucred other = credtest::cred(2000);
        static ucred member = credtest::cred(2000);
        member.cr_ngroups = 2;
        member.cr_groups[1] = 1000;
        for (ucred *cr : {&owner, &other, &member}) {
            cr->cr_mtxp = mtx_pool_find(mtxpool_sleep, cr);
        }
        struct link_case {
            const char *what;
            int check_uid;
            int check_gid;
            ucred *cred;
            int error;
        };
        std::vector<link_case> cases = {
            {"no checks: another user links", 0, 0, &other, 0},
            {"uid check: another user", 1, 0, &other, EPERM},
            {"uid check: the owner", 1, 0, &owner, 0},
            {"uid check: root", 1, 0, &tfs::root_cred, 0},
            {"gid check: a user outside the group", 0, 1, &other, EPERM},
            {"gid check: a member of the group", 0, 1, &member, 0},
            {"both: a member who is not the owner", 1, 1, &member, EPERM},
        };
        int n = 0;
        for (const link_case &c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(sctest::kset_int("security.qel.hardlink_check_uid", c.check_uid), 0);
            ASSERT_EQ(sctest::kset_int("security.qel.hardlink_check_gid", c.check_gid), 0);
            std::string name = "/pub/l" + std::to_string(n++);
            auto held = w.snap();
            td()->td_ucred = c.cred;
            EXPECT_EQ(klink("/file", name.c_str()), c.error);
            td()->td_ucred = &tfs::root_cred;
            EXPECT_EQ(attrs_of(name).error, c.error == 0 ? 0 : ENOENT);
            EXPECT_EQ(w.snap(), held);
        }
        hardlink_check_uid = 0;
        hardlink_check_gid = 0;
    });
}

TEST(NameCalls, ReadlinkFromUserBuffers)
{
    sctest::run([] {
        world w;
        make_tree(w);
        char *upath = reinterpret_cast<char *>(sctest::user(sctest::VA_RW));
        const char *path = static_cast<const char *>(sctest::uptr(sctest::VA_RW));
        char *buf = static_cast<char *>(sctest::uptr(sctest::VA_RW + 0x100));
        const char *ubuf = reinterpret_cast<const char *>(sctest::user(sctest::VA_RW + 0x100));
        struct readlink_case {
            const char *what;
            const char *path;
            int32_t count;
            int error;
            std::string text;
        };
        std::vector<readlink_case> cases = {
            {"the whole text", "/link", 100, 0, "file"},
            {"a short buffer: the text cut, no error", "/link", 2, 0, "fi"},
            {"no room", "/link", 0, 0, ""},
            {"not a link", "/file", 100, EINVAL, ""},
            {"a directory", "/dir", 100, EINVAL, ""},
            {"no such name", "/none", 100, ENOENT, ""},
            {"a negative size", "/link", -1, EINVAL, ""},
        };
        for (const readlink_case &c : cases) {
            SCOPED_TRACE(c.what);
            std::strcpy(upath, c.path);
            std::memset(sctest::user(sctest::VA_RW + 0x100), '#', 16);
            auto held = w.snap();
            int32_t rv[2] = {-1, 0};
            readlink_args a{path, buf, c.count};
            EXPECT_EQ(readlink(td(), &a, rv), c.error);
            if (c.error == 0) {
                EXPECT_EQ(rv[0], static_cast<int32_t>(c.text.size()));
                EXPECT_EQ(std::string(ubuf, c.text.size()), c.text);
                EXPECT_EQ(ubuf[c.text.size()], '#');
            }
            EXPECT_EQ(w.snap(), held);
        }
        // A buffer the caller cannot write.
        std::strcpy(upath, "/link");
        int32_t rv[2] = {};
        readlink_args bad{path, static_cast<char *>(sctest::uptr(sctest::VA_BAD)), 10};
        EXPECT_EQ(readlink(td(), &bad, rv), EFAULT);
        // symlink with its text in user memory.
        std::strcpy(upath, "dir");
        std::strcpy(reinterpret_cast<char *>(sctest::user(sctest::VA_RW + 0x200)), "/ulink");
        symlink_args sa{path, static_cast<const char *>(sctest::uptr(sctest::VA_RW + 0x200))};
        EXPECT_EQ(symlink(td(), &sa), 0);
        EXPECT_EQ(attrs_of("/ulink", true).type, VDIR);
        symlink_args sbad{static_cast<const char *>(sctest::uptr(sctest::VA_BAD)),
                          static_cast<const char *>(sctest::uptr(sctest::VA_RW + 0x200))};
        EXPECT_EQ(symlink(td(), &sbad), EFAULT);
    });
}

TEST(NameCalls, MknodTypesPrivilegeAndMkfifo)
{
    sctest::run([] {
        world w;
        make_tree(w);
        record(w.at("/"));
        static ucred user = credtest::cred(1000);
        static prison jail{};
        static ucred jailed = credtest::cred(0, &jail);
        for (ucred *cr : {&user, &jailed}) {
            cr->cr_mtxp = mtx_pool_find(mtxpool_sleep, cr);
        }
        struct mknod_case {
            const char *what;
            ucred *cred;
            std::function<int()> call;
            int error;
            vtype type = VNON; // the node made (VNON: none, or a whiteout)
            int mode = 0;
            uint32_t rdev = 0;
            int whiteout = -1;
        };
        std::vector<mknod_case> cases = {
            {"character device", &tfs::root_cred, [] { return kmknod("/c", 0x2000 | 0666, 0x1234); },
             0, VCHR, 0644, 0x1234},
            {"block device", &tfs::root_cred, [] { return kmknod("/b", 0x6000 | 04640, 7); }, 0,
             VBLK, 04640, 7},
            {"bad-block marker", &tfs::root_cred, [] { return kmknod("/bad", 0xf000 | 0600, 0); }, 0,
             VBAD, 0600, 0},
            {"whiteout", &tfs::root_cred, [] { return kmknod("/w", 0xe000, 0); }, 0, VNON, 0, 0,
             WHITEOUT_CREATE},
            {"a regular-file type", &tfs::root_cred, [] { return kmknod("/r", 0x8000 | 0644, 0); },
             EINVAL},
            {"a FIFO type", &tfs::root_cred, [] { return kmknod("/p", 0x1000 | 0644, 0); }, EINVAL},
            {"no type", &tfs::root_cred, [] { return kmknod("/z", 0644, 0); }, EINVAL},
            {"over a name", &tfs::root_cred, [] { return kmknod("/file", 0x2000, 0); }, EEXIST},
            {"a device by a user", &user, [] { return kmknod("/uc", 0x2000 | 0600, 0); }, EPERM},
            {"a whiteout by a user", &user, [] { return kmknod("/uw", 0xe000, 0); }, EPERM},
            {"a device by jailed root", &jailed, [] { return kmknod("/jc", 0x6000 | 0600, 0); },
             EPERM},
            {"a whiteout by jailed root", &jailed, [] { return kmknod("/jw", 0xe000, 0); }, 0,
             VNON, 0, 0, WHITEOUT_CREATE},
            {"mkfifo: the mask cut, set-id and sticky kept", &tfs::root_cred,
             [] { return kmkfifo("/f", 07777); }, 0, VFIFO, 07755},
            {"mkfifo by a user in a directory it may not write", &user,
             [] { return kmkfifo("/f2", 0600); }, EACCES},
            {"mkfifo over a name", &tfs::root_cred, [] { return kmkfifo("/dir", 0600); }, EEXIST},
        };
        for (const mknod_case &c : cases) {
            SCOPED_TRACE(c.what);
            made.clear();
            whiteouts.clear();
            auto held = w.snap();
            td()->td_ucred = c.cred;
            EXPECT_EQ(c.call(), c.error);
            td()->td_ucred = &tfs::root_cred;
            EXPECT_EQ(w.snap(), held);
            if (c.type != VNON) {
                ASSERT_EQ(made.size(), 1u);
                EXPECT_EQ(made[0].va_type, c.type);
                EXPECT_EQ(made[0].va_mode, c.mode);
                if (c.type != VFIFO) {
                    EXPECT_EQ(made[0].va_rdev, c.rdev);
                }
            } else {
                EXPECT_TRUE(made.empty());
            }
            EXPECT_EQ(whiteouts, c.whiteout >= 0 ? std::vector<int>{c.whiteout} : std::vector<int>{});
        }
        w.at("/")->v_op = fs_ops;
    });
}

} // namespace
} // namespace torva
