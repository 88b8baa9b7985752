// The attribute, directory, position and file-system statistics calls through their system-call
// entries over the in-memory file system, with paths and records in user pages: the byte images
// of the three status records and of the statistics record, the setters' rules, truncation and
// access checks, the process's directories, lseek's arithmetic, directory reading, sync and
// getfsstat. Each case also checks that nothing stays held.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sys/kern/kern_descrip.h"
#include "sys/kern/vfs_statcalls.h"
#include "sys/sys/dirent.h"
#include "sys/sys/posix4.h"
#include "tests/sys/kern/cred_test_util.h"
#include "tests/sys/kern/vfs/vnops_world.h"

namespace torva {
namespace {

using sctest::be32_at;
using sctest::be64_at;
using sctest::put_be32;
using sctest::uptr;
using sctest::user;
using sctest::VA_BAD;
using sctest::VA_RW;
using vnopstest::world;

// User memory: paths at PATH_VA, records at REC_VA.
constexpr uint32_t PATH_VA = VA_RW + 0x1800;
constexpr uint32_t REC_VA = VA_RW;

ucred user_cred = credtest::cred(1000);

const char *upath(const std::string &path)
{
    std::memcpy(user(PATH_VA), path.c_str(), path.size() + 1);
    return static_cast<const char *>(uptr(PATH_VA));
}

thread *td()
{
    return curthread;
}

void as_user(bool unprivileged)
{
    td()->td_ucred = unprivileged ? &user_cred : &tfs::root_cred;
}

// The tree of most cases: files owned by root, a directory, a link.
void make_tree(world &w)
{
    w.make("/file", VREG, "hello world");
    w.make("/dir", VDIR);
    w.make("/dir/a", VREG, "a");
    w.make("/dir/bb", VDIR);
    w.make("/link", VLNK, "file");
    w.make("/prog", VREG, "\177ELF");
}

vattr attrs(vnode *vp)
{
    vattr va;
    vattr_null(&va);
    vn_lock(vp, LK_SHARED | LK_RETRY, td());
    EXPECT_EQ(VOP_GETATTR(vp, &va, &tfs::root_cred, td()), 0);
    VOP_UNLOCK(vp, 0, td());
    return va;
}

void set_attrs(vnode *vp, const std::function<void(vattr &)> &fill)
{
    vattr va;
    vattr_null(&va);
    fill(va);
    vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td());
    EXPECT_EQ(VOP_SETATTR(vp, &va, &tfs::root_cred, td()), 0);
    VOP_UNLOCK(vp, 0, td());
}

// A descriptor of the process on vp (referenced for the file) open for flags.
int open_fd(vnode *vp, uint32_t flags, const fileops *ops = &vnops)
{
    file *fp = nullptr;
    int fd = -1;
    EXPECT_EQ(falloc(td(), &fp, &fd), 0);
    vref(vp);
    fp->f_type = DTYPE_VNODE;
    fp->f_data = vp;
    fp->f_vnode = vp;
    fp->f_flag = flags;
    fp->f_ops = ops;
    fdrop(fp, td());
    return fd;
}

void close_fd(int fd)
{
    filedesc *fdp = td()->td_proc->p_fd;
    FILEDESC_LOCK(fdp);
    file *fp = fdp->fd_files[fd];
    fdp->fd_files[fd] = nullptr;
    fdunused(fdp, fd);
    FILEDESC_UNLOCK(fdp);
    vnode *vp = fp->f_vnode;
    fp->f_ops = &badfileops;
    fp->f_vnode = nullptr;
    fp->f_data = nullptr;
    closef(fp, td());
    vrele(vp);
}

void run(const std::function<void(world &)> &body)
{
    sctest::run([&] {
        malloc_init(M_CRED);
        maxfiles = 100;
        maxfilesperproc = 100;
        td()->td_proc->p_leader = td()->td_proc;
        user_cred.cr_mtxp = nullptr;
        world w;
        user_cred.cr_mtxp = mtx_pool_find(mtxpool_sleep, &user_cred);
        make_tree(w);
        body(w);
        as_user(false);
    });
}

// ---- status records ----

TEST(StatCalls, ThreeRecordLayoutsFromOneFile)
{
    run([](world &w) {
        vnode *vp = w.at("/file");
        set_attrs(vp, [](vattr &va) {
            va.va_uid = 0x12345;
            va.va_gid = 0x6789a;
            va.va_mode = 0640;
            va.va_atime = {0x11111111, 7};
            va.va_mtime = {0x22222222, 8};
            va.va_flags = 0x20;
        });
        vattr va = attrs(vp);
        auto held = w.snap();
        uint8_t *b = user(REC_VA);

        std::memset(b, 0xee, 128);
        stat_args s{upath("/file"), uptr(REC_VA)};
        ASSERT_EQ(torva::stat(td(), &s), 0);
        EXPECT_EQ(be32_at(b + 4), static_cast<uint32_t>(va.va_fileid));
        EXPECT_EQ(b[8] << 8 | b[9], 0x8000 | 0640);
        EXPECT_EQ(be32_at(b + 12), 0x12345u);
        EXPECT_EQ(be32_at(b + 16), 0x6789au);
        EXPECT_EQ(be32_at(b + 24), 0x11111111u);
        EXPECT_EQ(be32_at(b + 28), 7u);
        EXPECT_EQ(be32_at(b + 32), 0x22222222u);
        EXPECT_EQ(be64_at(b + 48), 11u);
        EXPECT_EQ(be32_at(b + 64), 4096u);
        EXPECT_EQ(be32_at(b + 68), 0x20u);
        EXPECT_EQ(b[96], 0xee);

        std::memset(b, 0xee, 128);
        nstat_args n{upath("/file"), uptr(REC_VA)};
        ASSERT_EQ(torva::nstat(td(), &n), 0);
        EXPECT_EQ(be32_at(b + 8), 0x8000u | 0640);
        EXPECT_EQ(be32_at(b + 12), 1u); // link count as a word
        EXPECT_EQ(be32_at(b + 28), 0x11111111u);
        EXPECT_EQ(be32_at(b + 52), 0u);
        EXPECT_EQ(be64_at(b + 56), 11u);
        EXPECT_EQ(be32_at(b + 72), 4096u);
        EXPECT_EQ(be32_at(b + 76), 0x20u);
        EXPECT_EQ(be32_at(b + 84), static_cast<uint32_t>(va.va_birthtime.tv_sec));
        EXPECT_EQ(b[104], 0xee);

        std::memset(b, 0xee, 128);
        ostat_args o{upath("/file"), uptr(REC_VA)};
        ASSERT_EQ(torva::ostat(td(), &o), 0);
        EXPECT_EQ(b[0] << 8 | b[1], static_cast<int>(va.va_fsid & 0xffff));
        EXPECT_EQ(be32_at(b + 4), static_cast<uint32_t>(va.va_fileid));
        EXPECT_EQ(b[8] << 8 | b[9], 0x8000 | 0640);
        EXPECT_EQ(b[12] << 8 | b[13], 0x2345); // low halves of the ids
        EXPECT_EQ(b[14] << 8 | b[15], 0x789a);
        EXPECT_EQ(be32_at(b + 20), 11u);
        EXPECT_EQ(be32_at(b + 24), 0x11111111u);
        EXPECT_EQ(be32_at(b + 28), 0u); // no nanoseconds
        EXPECT_EQ(be32_at(b + 32), 0x22222222u);
        EXPECT_EQ(be32_at(b + 48), 4096u);
        EXPECT_EQ(be32_at(b + 56), 0x20u);
        EXPECT_EQ(b[64], 0xee);

        // A descriptor of the file gives each form's record byte for byte as its path does.
        int fd = open_fd(vp, FREAD);
        auto record = [&](const std::function<int()> &call) {
            std::memset(b, 0xee, 128);
            EXPECT_EQ(call(), 0);
            return std::vector<uint8_t>(b, b + 128);
        };
        int32_t rv = -1;
        fstat_args fs{fd, static_cast<decltype(fstat_args::sb)>(uptr(REC_VA))};
        EXPECT_EQ(record([&] { return torva::fstat(td(), &fs, &rv); }),
                  record([&] { return torva::stat(td(), &s); }));
        nfstat_args nf{fd, static_cast<decltype(nfstat_args::sb)>(uptr(REC_VA))};
        EXPECT_EQ(record([&] { return torva::nfstat(td(), &nf, &rv); }),
                  record([&] { return torva::nstat(td(), &n); }));
        ofstat_args of{fd, static_cast<decltype(ofstat_args::sb)>(uptr(REC_VA))};
        EXPECT_EQ(record([&] { return torva::ofstat(td(), &of, &rv); }),
                  record([&] { return torva::ostat(td(), &o); }));
        close_fd(fd);
        EXPECT_EQ(w.snap(), held);
    });
}

TEST(StatCalls, LinksFollowedOrNotAndFailures)
{
    run([](world &w) {
        auto held = w.snap();
        uint8_t *b = user(REC_VA);
        stat_args s{upath("/link"), uptr(REC_VA)};
        ASSERT_EQ(torva::stat(td(), &s), 0);
        EXPECT_EQ(b[8] & 0xf0, 0x80);
        lstat_args l{upath("/link"), uptr(REC_VA)};
        ASSERT_EQ(torva::lstat(td(), &l), 0);
        EXPECT_EQ(b[8] & 0xf0, 0xa0);
        nlstat_args nl{upath("/link"), uptr(REC_VA)};
        ASSERT_EQ(torva::nlstat(td(), &nl), 0);
        EXPECT_EQ(be32_at(b + 8) & 0xf000, 0xa000u);
        olstat_args ol{upath("/link"), uptr(REC_VA)};
        ASSERT_EQ(torva::olstat(td(), &ol), 0);
        EXPECT_EQ(b[8] & 0xf0, 0xa0);
        stat_args missing{upath("/nothing"), uptr(REC_VA)};
        EXPECT_EQ(torva::stat(td(), &missing), ENOENT);
        stat_args fault{upath("/file"), uptr(VA_BAD)};
        EXPECT_EQ(torva::stat(td(), &fault), EFAULT);
        EXPECT_EQ(w.snap(), held);
    });
}

// A file system that reports another size and a generation number.
int64_t reported_size = 0;
const vnodeops *real_ops = nullptr;
int big_getattr(vop_getattr_args *ap)
{
    int error = VOP_GETATTR_APV(real_ops, ap);
    ap->a_vap->va_size = reported_size;
    ap->a_vap->va_gen = 0x5eed;
    return error;
}
vnodeops big_ops;

TEST(StatCalls, SizesThatDoNotFitAndTheGenerationNumber)
{
    struct size_case {
        int64_t size;
        int stat_error;
        uint32_t old_size;
    };
    const std::vector<size_case> cases = {
        {5LL << 30, 0, 0xfffffffeu},          // five gigabytes: -2 in the old record
        {0x7fffffff, 0, 0x7fffffffu},         // the largest that fits
        {0x80000000LL, 0, 0xfffffffeu},       // one more
        {-1, EOVERFLOW, 0},                   // a negative size from the file system
    };
    run([&](world &w) {
        vnode *vp = w.at("/file");
        real_ops = vp->v_op;
        big_ops = vnodeops{};
        big_ops.vop_default = real_ops;
        big_ops.vop_getattr = big_getattr;
        vp->v_op = &big_ops;
        uint8_t *b = user(REC_VA);
        for (const size_case &c : cases) {
            SCOPED_TRACE(c.size);
            reported_size = c.size;
            ostat_args o{upath("/file"), uptr(REC_VA)};
            ASSERT_EQ(torva::ostat(td(), &o), c.stat_error);
            stat_args s{upath("/file"), uptr(REC_VA)};
            ASSERT_EQ(torva::stat(td(), &s), c.stat_error);
            if (c.stat_error == 0) {
                EXPECT_EQ(be64_at(b + 48), static_cast<uint64_t>(c.size));
                ASSERT_EQ(torva::ostat(td(), &o), 0);
                EXPECT_EQ(be32_at(b + 20), c.old_size);
            }
        }
        reported_size = 1;
        for (bool unprivileged : {false, true}) {
            as_user(unprivileged);
            stat_args s{upath("/file"), uptr(REC_VA)};
            ASSERT_EQ(torva::stat(td(), &s), 0);
            EXPECT_EQ(be32_at(b + 64), 4096u);
            EXPECT_EQ(be32_at(b + 72), unprivileged ? 0u : 0x5eedu);
        }
        as_user(false);
        vp->v_op = real_ops;
    });
}

// ---- setters ----

// A file born at second 1000 whose attribute changes are recorded.
vattr last_set;
int sets = 0;
int born_getattr(vop_getattr_args *ap)
{
    int error = VOP_GETATTR_APV(real_ops, ap);
    ap->a_vap->va_birthtime = {1000, 0};
    return error;
}
int recording_setattr(vop_setattr_args *ap)
{
    last_set = *ap->a_vap;
    sets++;
    return VOP_SETATTR_APV(real_ops, ap);
}
vnodeops born_ops;

TEST(SetterCalls, ModeOwnerAndFlags)
{
    run([](world &w) {
        vnode *vp = w.at("/file");
        auto held = w.snap();
        // The file system is asked for the permission bits only.
        real_ops = vp->v_op;
        born_ops = vnodeops{};
        born_ops.vop_default = real_ops;
        born_ops.vop_setattr = recording_setattr;
        vp->v_op = &born_ops;
        chmod_args m{upath("/file"), 017777};
        ASSERT_EQ(torva::chmod(td(), &m), 0);
        EXPECT_EQ(last_set.va_mode, 07777);
        EXPECT_EQ(attrs(vp).va_mode, 07777);
        vp->v_op = real_ops;
        // The path form follows links, the l form changes the link itself.
        lchmod_args lm{upath("/link"), 0600};
        ASSERT_EQ(torva::lchmod(td(), &lm), 0);
        EXPECT_EQ(attrs(vp).va_mode, 07777);
        chown_args o{upath("/link"), 5, 0xffffffffu}; // -1 keeps the group
        ASSERT_EQ(torva::chown(td(), &o), 0);
        EXPECT_EQ(attrs(vp).va_uid, 5u);
        EXPECT_EQ(attrs(vp).va_gid, 0u);
        chflags_args f{upath("/file"), 0x4};
        ASSERT_EQ(torva::chflags(td(), &f), 0);
        EXPECT_EQ(attrs(vp).va_flags, 0x4u);
        int fd = open_fd(vp, FREAD);
        fchmod_args fm{fd, 0604};
        ASSERT_EQ(torva::fchmod(td(), &fm), 0);
        EXPECT_EQ(attrs(vp).va_mode, 0604);
        fchown_args fo{fd, 0xffffffffu, 9};
        ASSERT_EQ(torva::fchown(td(), &fo), 0);
        EXPECT_EQ(attrs(vp).va_uid, 5u);
        EXPECT_EQ(attrs(vp).va_gid, 9u);
        fchflags_args ff{fd, 0};
        ASSERT_EQ(torva::fchflags(td(), &ff), 0);
        EXPECT_EQ(attrs(vp).va_flags, 0u);
        close_fd(fd);
        fchmod_args closed{fd, 0600};
        EXPECT_EQ(torva::fchmod(td(), &closed), EBADF);
        EXPECT_EQ(w.snap(), held);
    });
}

TEST(SetterCalls, FlagsOfADeviceNeedPrivilege)
{
    run([](world &w) {
        vnode *vp = w.at("/file");
        set_attrs(vp, [](vattr &va) { va.va_uid = 1000; });
        for (vtype type : {VCHR, VBLK, VREG}) {
            vp->v_type = type;
            as_user(true);
            chflags_args f{upath("/file"), 0x1};
            EXPECT_EQ(torva::chflags(td(), &f), type == VREG ? 0 : EPERM) << type;
            as_user(false);
            EXPECT_EQ(torva::chflags(td(), &f), 0) << type;
        }
        vp->v_type = VREG;
    });
}

TEST(SetterCalls, UtimesTimesBirthAndRefusals)
{
    run([](world &w) {
        vnode *vp = w.at("/file");
        auto held = w.snap();
        uint8_t *b = user(REC_VA);
        real_ops = vp->v_op;
        born_ops = vnodeops{};
        born_ops.vop_default = real_ops;
        born_ops.vop_getattr = born_getattr;
        born_ops.vop_setattr = recording_setattr;
        vp->v_op = &born_ops;
        struct times_case {
            const char *what;
            int32_t at_sec, at_usec, mt_sec, mt_usec;
            int error;
            int32_t birth; // the birth time asked for, -1 for none
        };
        const std::vector<times_case> cases = {
            {"after the birth", 2000, 5, 3000, 6, 0, -1},
            {"at the birth", 2000, 5, 1000, 0, 0, -1},
            {"modification before the birth moves it", 2000, 0, 500, 0, 0, 500},
            {"largest microseconds", 1, 999999, 600, 999999, 0, 600},
            {"microseconds too large", 1, 1000000, 600, 0, EINVAL, 0},
            {"negative microseconds", 1, 0, 600, -1, EINVAL, 0},
        };
        for (const times_case &c : cases) {
            SCOPED_TRACE(c.what);
            put_be32(b, static_cast<uint32_t>(c.at_sec));
            put_be32(b + 4, static_cast<uint32_t>(c.at_usec));
            put_be32(b + 8, static_cast<uint32_t>(c.mt_sec));
            put_be32(b + 12, static_cast<uint32_t>(c.mt_usec));
            utimes_args u{upath("/file"), uptr(REC_VA)};
            sets = 0;
            ASSERT_EQ(torva::utimes(td(), &u), c.error);
            vattr va = attrs(vp);
            if (c.error == 0) {
                EXPECT_EQ(va.va_atime.tv_sec, c.at_sec);
                EXPECT_EQ(va.va_atime.tv_nsec, c.at_usec * 1000);
                EXPECT_EQ(va.va_mtime.tv_sec, c.mt_sec);
                EXPECT_EQ(va.va_mtime.tv_nsec, c.mt_usec * 1000);
                EXPECT_EQ(last_set.va_birthtime.tv_sec, c.birth);
                EXPECT_EQ(last_set.va_vaflags & VA_UTIMES_NULL, 0u);
            } else {
                EXPECT_EQ(sets, 0);
            }
        }
        // A null pointer: both times now.
        timeval before;
        microtime(&before);
        utimes_args now{upath("/file"), nullptr};
        ASSERT_EQ(torva::utimes(td(), &now), 0);
        vattr va = attrs(vp);
        EXPECT_EQ(va.va_atime.tv_sec, va.va_mtime.tv_sec);
        EXPECT_EQ(va.va_atime.tv_nsec, va.va_mtime.tv_nsec);
        EXPECT_GE(va.va_mtime.tv_sec, before.tv_sec);
        EXPECT_NE(last_set.va_vaflags & VA_UTIMES_NULL, 0u); // owners of write access may
        vp->v_op = real_ops;
        // The descriptor and no-follow forms.
        put_be32(b, 77);
        put_be32(b + 4, 0);
        put_be32(b + 8, 88);
        put_be32(b + 12, 0);
        int fd = open_fd(vp, FREAD);
        futimes_args f{fd, uptr(REC_VA)};
        ASSERT_EQ(torva::futimes(td(), &f), 0);
        EXPECT_EQ(attrs(vp).va_mtime.tv_sec, 88);
        close_fd(fd);
        put_be32(b + 8, 99);
        lutimes_args l{upath("/link"), uptr(REC_VA)};
        ASSERT_EQ(torva::lutimes(td(), &l), 0);
        EXPECT_EQ(attrs(vp).va_mtime.tv_sec, 88);
        EXPECT_EQ(attrs(w.at("/link")).va_mtime.tv_sec, 99);
        utimes_args fault{upath("/file"), uptr(VA_BAD)};
        EXPECT_EQ(torva::utimes(td(), &fault), EFAULT);
        EXPECT_EQ(w.snap(), held);
    });
}

// ---- truncation ----

TEST(TruncateCalls, LengthsTargetsAndDescriptors)
{
    run([](world &w) {
        w.at("/prog")->v_vflag |= VV_TEXT;
        auto held = w.snap();
        struct trunc_case {
            const char *what;
            std::string path;
            int64_t length;
            int error;
        };
        const std::vector<trunc_case> cases = {
            {"shorter", "/file", 5, 0},
            {"longer", "/file", 300, 0},
            {"through a link", "/link", 7, 0},
            {"negative", "/file", -1, EINVAL},
            {"a directory", "/dir", 0, EISDIR},
            {"a running program", "/prog", 0, ETXTBSY},
            {"missing", "/none", 0, ENOENT},
        };
        for (const trunc_case &c : cases) {
            SCOPED_TRACE(c.what);
            auto len = static_cast<uint64_t>(c.length);
            truncate_args t{upath(c.path), 0, static_cast<uint32_t>(len >> 32),
                            static_cast<uint32_t>(len)};
            ASSERT_EQ(torva::truncate(td(), &t), c.error);
            if (c.error == 0) {
                EXPECT_EQ(attrs(w.at("/file")).va_size, c.length);
            }
        }
        // The old form sign-extends.
        otruncate_args ot{upath("/file"), -1};
        EXPECT_EQ(torva::otruncate(td(), &ot), EINVAL);
        otruncate_args ot2{upath("/file"), 3};
        ASSERT_EQ(torva::otruncate(td(), &ot2), 0);
        EXPECT_EQ(attrs(w.at("/file")).va_size, 3);
        // Without write permission on the file.
        as_user(true);
        truncate_args denied{upath("/file"), 0, 0, 1};
        EXPECT_EQ(torva::truncate(td(), &denied), EACCES);
        as_user(false);

        vnode *vp = w.at("/file");
        int rd = open_fd(vp, FREAD);
        int wr = open_fd(vp, FWRITE);
        ftruncate_args f{wr, 0, 0, 9};
        ASSERT_EQ(torva::ftruncate(td(), &f), 0);
        EXPECT_EQ(attrs(vp).va_size, 9);
        ftruncate_args fr{rd, 0, 0, 1};
        EXPECT_EQ(torva::ftruncate(td(), &fr), EINVAL);
        ftruncate_args fneg{wr, 0, 0xffffffffu, 0xffffffffu};
        EXPECT_EQ(torva::ftruncate(td(), &fneg), EINVAL);
        oftruncate_args of{wr, 2};
        ASSERT_EQ(torva::oftruncate(td(), &of), 0);
        EXPECT_EQ(attrs(vp).va_size, 2);
        close_fd(rd);
        close_fd(wr);
        EXPECT_EQ(w.snap(), held);
    });
}

// ---- access checks and pathconf ----

TEST(AccessCalls, RealIdentityForAccessEffectiveForEaccess)
{
    run([](world &w) {
        set_attrs(w.at("/file"), [](vattr &va) { va.va_mode = 0600; });
        auto held = w.snap();
        // A set-user-id-root program run by user 1000.
        static ucred setuid = credtest::cred(0);
        setuid.cr_ruid = 1000;
        setuid.cr_mtxp = mtx_pool_find(mtxpool_sleep, &setuid);
        td()->td_ucred = &setuid;
        struct access_case {
            int mode;
            int access_error;
            int eaccess_error;
        };
        for (const access_case &c : std::vector<access_case>{
                 {0, 0, 0}, {4, EACCES, 0}, {2, EACCES, 0}, {6, EACCES, 0}}) {
            SCOPED_TRACE(c.mode);
            access_args a{upath("/file"), c.mode};
            EXPECT_EQ(torva::access(td(), &a), c.access_error);
            EXPECT_EQ(td()->td_ucred, &setuid); // the thread's own credential is back
            EXPECT_EQ(setuid.cr_ref, 1);
            eaccess_args e{upath("/file"), c.mode};
            EXPECT_EQ(torva::eaccess(td(), &e), c.eaccess_error);
        }
        as_user(false);
        w.at("/prog")->v_vflag |= VV_TEXT;
        access_args text{upath("/prog"), 2};
        EXPECT_EQ(torva::access(td(), &text), ETXTBSY);
        access_args missing{upath("/none"), 0};
        EXPECT_EQ(torva::access(td(), &missing), ENOENT);
        EXPECT_EQ(w.snap(), held);
    });
}

TEST(AccessCalls, PathconfAsksTheFileSystemSaveForAsynchronousIo)
{
    run([](world &w) {
        auto held = w.snap();
        int32_t rv[2] = {};
        int32_t expected = 0;
        vnode *vp = w.at("/file");
        ASSERT_EQ(VOP_PATHCONF(vp, _PC_NAME_MAX, &expected), 0);
        pathconf_args p{upath("/file"), _PC_NAME_MAX};
        ASSERT_EQ(torva::pathconf(td(), &p, rv), 0);
        EXPECT_EQ(rv[0], expected);
        async_io_version = 2;
        pathconf_args aio{upath("/file"), 53};
        ASSERT_EQ(torva::pathconf(td(), &aio, rv), 0);
        EXPECT_EQ(rv[0], 2);
        async_io_version = 0;
        EXPECT_EQ(w.snap(), held);
    });
}

// ---- the process's directories ----

TEST(DirectoryCalls, ChdirAndFchdir)
{
    run([](world &w) {
        set_attrs(w.at("/dir/bb"), [](vattr &va) { va.va_mode = 0700; });
        filedesc *fdp = td()->td_proc->p_fd;
        struct chdir_case {
            const char *what;
            std::string path;
            bool unprivileged;
            int error;
        };
        const std::vector<chdir_case> cases = {
            {"a directory", "/dir", false, 0},
            {"relative to the new one", "bb", false, 0},
            {"a file", "/file", false, ENOTDIR},
            {"not searchable", "/dir/bb", true, EACCES},
            {"missing", "/none", false, ENOENT},
        };
        vnode *root = w.at("/");
        for (const chdir_case &c : cases) {
            SCOPED_TRACE(c.what);
            vnode *before = fdp->fd_cwd;
            as_user(c.unprivileged);
            chdir_args a{upath(c.path)};
            EXPECT_EQ(torva::chdir(td(), &a), c.error);
            as_user(false);
            if (c.error != 0) {
                EXPECT_EQ(fdp->fd_cwd, before);
            }
        }
        EXPECT_EQ(fdp->fd_cwd, w.at("/dir/bb"));
        chdir_args back{upath("/")};
        ASSERT_EQ(torva::chdir(td(), &back), 0);
        EXPECT_EQ(fdp->fd_cwd, root);

        // fchdir: a directory, a file, a descriptor without a vnode, a closed one.
        auto held = w.snap();
        int dfd = open_fd(w.at("/dir"), FREAD);
        int ffd = open_fd(w.at("/file"), FREAD);
        fchdir_args fd1{dfd};
        ASSERT_EQ(torva::fchdir(td(), &fd1), 0);
        EXPECT_EQ(fdp->fd_cwd, w.at("/dir"));
        fchdir_args fd2{ffd};
        EXPECT_EQ(torva::fchdir(td(), &fd2), ENOTDIR);
        EXPECT_EQ(fdp->fd_cwd, w.at("/dir"));
        fchdir_args bad{77};
        EXPECT_EQ(torva::fchdir(td(), &bad), EBADF);
        ASSERT_EQ(torva::chdir(td(), &back), 0);
        close_fd(dfd);
        close_fd(ffd);
        EXPECT_EQ(w.snap(), held);
    });
}

TEST(DirectoryCalls, FchdirToACoveredDirectoryEntersTheMountedRoot)
{
    run([](world &w) {
        vnode *covered = w.make("/mnt", VDIR);
        mount *mp2 = nullptr;
        ASSERT_EQ(vfs_mount_alloc(covered, vnopstest::memfs_type(), "/mnt", td(), &mp2), 0);
        ASSERT_EQ(VFS_MOUNT(mp2, td()), 0);
        covered->v_mountedhere = mp2;
        vnode *inner = nullptr;
        ASSERT_EQ(VFS_ROOT(mp2, LK_EXCLUSIVE, &inner, td()), 0);
        VOP_UNLOCK(inner, 0, td());
        int fd = open_fd(covered, FREAD);
        fchdir_args a{fd};
        ASSERT_EQ(torva::fchdir(td(), &a), 0);
        filedesc *fdp = td()->td_proc->p_fd;
        EXPECT_EQ(fdp->fd_cwd, inner);
        chdir_args back{upath("/")};
        ASSERT_EQ(torva::chdir(td(), &back), 0);
        close_fd(fd);
        covered->v_mountedhere = nullptr;
        vrele(inner);
    });
}

TEST(DirectoryCalls, ChrootWithOpenDirectoriesBySetting)
{
    struct chroot_case {
        int setting;
        int first;  // from the global root
        int second; // from inside the changed root
    };
    const std::vector<chroot_case> cases = {
        {1, 0, EPERM},
        {0, EPERM, EPERM},
        {2, 0, 0},
    };
    run([&](world &w) {
        filedesc *fdp = td()->td_proc->p_fd;
        vnode *root = w.at("/");
        int saved = chroot_allow_open_directories;
        for (const chroot_case &c : cases) {
            SCOPED_TRACE(c.setting);
            chroot_allow_open_directories = c.setting;
            chroot_args file{upath("/file")};
            EXPECT_EQ(torva::chroot(td(), &file), ENOTDIR);
            int dfd = open_fd(w.at("/dir"), FREAD);
            chroot_args a{upath("/dir")};
            ASSERT_EQ(torva::chroot(td(), &a), c.first);
            if (c.first == 0) {
                EXPECT_EQ(fdp->fd_root, w.at("/dir"));
                EXPECT_EQ(fdp->fd_jailroot, w.at("/dir")); // the first root becomes the jail's
                chroot_args again{upath("/bb")};
                EXPECT_EQ(torva::chroot(td(), &again), c.second);
            }
            // Without an open directory it always succeeds.
            close_fd(dfd);
            chroot_args plain{upath("/")};
            EXPECT_EQ(torva::chroot(td(), &plain), 0);
            // Only the privileged.
            as_user(true);
            EXPECT_EQ(torva::chroot(td(), &plain), EPERM);
            as_user(false);
            // Back to the global root, no jail directory.
            for (vnode **slot : {&fdp->fd_root, &fdp->fd_jailroot}) {
                if (*slot != nullptr) {
                    vrele(*slot);
                }
                *slot = nullptr;
            }
            vref(root);
            fdp->fd_root = root;
        }
        chroot_allow_open_directories = saved;
    });
}

// ---- positions ----

const fileops pipe_like = [] {
    fileops f = vnops;
    f.fo_flags = 0;
    return f;
}();

TEST(SeekCalls, WhenceArithmeticAndLimits)
{
    run([](world &w) {
        vnode *vp = w.at("/file"); // 11 bytes
        int fd = open_fd(vp, FREAD);
        filedesc *fdp = td()->td_proc->p_fd;
        file *fp = fdp->fd_files[fd];
        constexpr int64_t MAX = INT64_MAX;
        struct seek_case {
            const char *what;
            vtype type;
            int64_t start;
            int64_t offset;
            int whence;
            int error;
            int64_t result;
        };
        const std::vector<seek_case> cases = {
            {"set", VREG, 0, 100, 0, 0, 100},
            {"from the current position", VREG, 100, -40, 1, 0, 60},
            {"from the end", VREG, 0, 4, 2, 0, 15},
            {"before the start", VREG, 0, -1, 0, EINVAL, 0},
            {"back before the start", VREG, 5, -6, 1, EINVAL, 0},
            {"past the largest position", VREG, MAX - 1, 2, 1, EOVERFLOW, 0},
            {"the largest position", VREG, MAX - 1, 1, 1, 0, MAX},
            {"from a negative position", VREG, -5, 1, 1, EOVERFLOW, 0},
            {"past the largest from the end", VREG, 0, MAX, 2, EOVERFLOW, 0},
            {"unknown whence", VREG, 0, 0, 3, EINVAL, 0},
            {"a device may go negative", VCHR, 0, -8, 0, 0, -8},
            {"a device from a negative position", VCHR, -8, -8, 1, 0, -16},
        };
        for (const seek_case &c : cases) {
            SCOPED_TRACE(c.what);
            vp->v_type = c.type;
            fp->f_offset = c.start;
            auto off = static_cast<uint64_t>(c.offset);
            lseek_args a{fd, 0, static_cast<uint32_t>(off >> 32), static_cast<uint32_t>(off),
                         c.whence};
            int32_t rv[2] = {};
            ASSERT_EQ(torva::lseek(td(), &a, rv), c.error);
            if (c.error == 0) {
                auto got = static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(rv[0]))
                                                    << 32 |
                                                static_cast<uint32_t>(rv[1]));
                EXPECT_EQ(got, c.result);
                EXPECT_EQ(fp->f_offset, c.result);
            } else {
                EXPECT_EQ(fp->f_offset, c.start);
            }
        }
        vp->v_type = VREG;
        // The old form sign-extends its offset.
        fp->f_offset = 10;
        olseek_args o{fd, -4, 1};
        int32_t rv[2] = {};
        ASSERT_EQ(torva::olseek(td(), &o, rv), 0);
        EXPECT_EQ(rv[0], 6);
        close_fd(fd);
        // A file that cannot seek, and a closed descriptor.
        int pfd = open_fd(vp, FREAD, &pipe_like);
        lseek_args p{pfd, 0, 0, 0, 0};
        EXPECT_EQ(torva::lseek(td(), &p, rv), ESPIPE);
        close_fd(pfd);
        EXPECT_EQ(torva::lseek(td(), &p, rv), EBADF);
    });
}

// ---- directory reading ----

struct entry {
    uint32_t ino;
    int type;
    std::string name;
    bool operator==(const entry &) const = default;
};

std::vector<entry> sorted(std::vector<entry> v)
{
    std::sort(v.begin(), v.end(), [](const entry &a, const entry &b) { return a.name < b.name; });
    return v;
}

std::vector<entry> parse(const uint8_t *b, int32_t n, bool old)
{
    std::vector<entry> out;
    for (int32_t off = 0; off < n;) {
        const uint8_t *d = b + off;
        int reclen = d[4] << 8 | d[5];
        int namlen = old ? (d[6] << 8 | d[7]) : d[7];
        out.push_back({be32_at(d), old ? -1 : d[6], std::string(reinterpret_cast<const char *>(d + 8),
                                                               static_cast<size_t>(namlen))});
        EXPECT_EQ(d[8 + namlen], 0);
        if (reclen == 0) {
            break;
        }
        off += reclen;
    }
    return out;
}

TEST(DirectoryReadCalls, RecordsBasePointerAndOffsets)
{
    run([](world &w) {
        vnode *dir = w.at("/dir");
        uint32_t dino = static_cast<uint32_t>(attrs(dir).va_fileid);
        uint32_t rootino = static_cast<uint32_t>(attrs(w.at("/")).va_fileid);
        uint32_t aino = static_cast<uint32_t>(attrs(w.at("/dir/a")).va_fileid);
        uint32_t bino = static_cast<uint32_t>(attrs(w.at("/dir/bb")).va_fileid);
        int fd = open_fd(dir, FREAD);
        uint8_t *b = user(REC_VA);
        uint8_t *base = user(REC_VA + 0x800);
        int32_t rv[2] = {};
        // Room for the first two records only.
        getdirentries_args g{fd, uptr(REC_VA), 24, uptr(REC_VA + 0x800)};
        put_be32(base, 0xdeadbeef);
        ASSERT_EQ(torva::getdirentries(td(), &g, rv), 0);
        EXPECT_EQ(rv[0], 24);
        EXPECT_EQ(parse(b, rv[0], false),
                  (std::vector<entry>{{dino, DT_DIR, "."}, {rootino, DT_DIR, ".."}}));
        EXPECT_EQ(be32_at(base), 0u);
        getdirentries_args rest{fd, uptr(REC_VA), 1024, uptr(REC_VA + 0x800)};
        ASSERT_EQ(torva::getdirentries(td(), &rest, rv), 0);
        EXPECT_EQ(sorted(parse(b, rv[0], false)),
                  (std::vector<entry>{{aino, DT_REG, "a"}, {bino, DT_DIR, "bb"}}));
        EXPECT_EQ(be32_at(base), 2u); // where this read began
        ASSERT_EQ(torva::getdirentries(td(), &rest, rv), 0);
        EXPECT_EQ(rv[0], 0); // the end
        // getdents: the same without a base pointer.
        td()->td_proc->p_fd->fd_files[fd]->f_offset = 2;
        getdents_args d{fd, uptr(REC_VA), 1024};
        ASSERT_EQ(torva::getdents(td(), &d, rv), 0);
        EXPECT_EQ(parse(b, rv[0], false).size(), 2u);
        close_fd(fd);
    });
}

TEST(DirectoryReadCalls, Refusals)
{
    run([](world &w) {
        auto held = w.snap();
        int wo = open_fd(w.at("/dir"), FWRITE);
        int file = open_fd(w.at("/file"), FREAD);
        int32_t rv[2] = {};
        struct refusal {
            const char *what;
            int fd;
            uint32_t count;
            uint32_t buf;
            int error;
        };
        const std::vector<refusal> cases = {
            {"opened for writing only", wo, 512, REC_VA, EBADF},
            {"not a directory", file, 512, REC_VA, EINVAL},
            {"closed descriptor", 50, 512, REC_VA, EBADF},
            {"bad buffer", -1, 512, VA_BAD, EFAULT},
        };
        int rd = open_fd(w.at("/dir"), FREAD);
        for (const refusal &c : cases) {
            SCOPED_TRACE(c.what);
            int fd = c.fd < 0 ? rd : c.fd;
            getdirentries_args g{fd, uptr(c.buf), c.count, nullptr};
            EXPECT_EQ(torva::getdirentries(td(), &g, rv), c.error);
            ogetdirentries_args o{fd, uptr(c.buf), c.count, nullptr};
            EXPECT_EQ(torva::ogetdirentries(td(), &o, rv), c.error);
        }
        ogetdirentries_args big{rd, uptr(REC_VA), 65537, nullptr};
        EXPECT_EQ(torva::ogetdirentries(td(), &big, rv), EINVAL);
        close_fd(wo);
        close_fd(file);
        close_fd(rd);
        EXPECT_EQ(w.snap(), held);
    });
}

// A directory read that returns a damaged record after a good one.
int damaged_readdir(vop_readdir_args *ap)
{
    uint8_t rec[24] = {0, 0, 0, 5, 0, 12, DT_REG, 1, 'x', 0, 0, 0,
                       0, 0, 0, 6, 0, 0, DT_REG, 1, 'y', 0, 0, 0};
    ap->a_uio->uio_offset += 2;
    return uiomove(rec, sizeof(rec), ap->a_uio);
}
vnodeops damaged_ops;

TEST(DirectoryReadCalls, OldFormClearsTypesOnTypedDirectories)
{
    run([](world &w) {
        vnode *dir = w.at("/dir");
        int fd = open_fd(dir, FREAD);
        uint8_t *b = user(REC_VA);
        int32_t rv[2] = {};
        // Without the typed format the entries come as they are.
        w.mp->maxsymlinklen = 0;
        ogetdirentries_args o{fd, uptr(REC_VA), 512, uptr(REC_VA + 0x800)};
        ASSERT_EQ(torva::ogetdirentries(td(), &o, rv), 0);
        EXPECT_EQ(b[6], DT_DIR);
        // With it the type byte is cleared: bytes 6 and 7 are one name length.
        w.mp->maxsymlinklen = 60;
        td()->td_proc->p_fd->fd_files[fd]->f_offset = 0;
        ASSERT_EQ(torva::ogetdirentries(td(), &o, rv), 0);
        std::vector<entry> got = sorted(parse(b, rv[0], true));
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].name, ".");
        EXPECT_EQ(got[1].name, "..");
        EXPECT_EQ(got[2].name, "a");
        EXPECT_EQ(got[3].name, "bb");
        EXPECT_EQ(be32_at(user(REC_VA + 0x800)), 0u);
        // A record length of 0 is a damaged directory.
        const vnodeops *real = dir->v_op;
        damaged_ops = vnodeops{};
        damaged_ops.vop_default = real;
        damaged_ops.vop_readdir = damaged_readdir;
        dir->v_op = &damaged_ops;
        EXPECT_EQ(torva::ogetdirentries(td(), &o, rv), EIO);
        dir->v_op = real;
        w.mp->maxsymlinklen = 0;
        close_fd(fd);
    });
}

// ---- fsync, revoke, quotactl ----

TEST(FileCalls, FsyncRevokeAndQuotactlRefusals)
{
    run([](world &w) {
        auto held = w.snap();
        int fd = open_fd(w.at("/file"), FWRITE);
        fsync_args f{fd};
        EXPECT_EQ(torva::fsync(td(), &f), 0);
        close_fd(fd);
        EXPECT_EQ(torva::fsync(td(), &f), EBADF);
        // Only character devices may be revoked.
        for (const char *path : {"/file", "/dir", "/link"}) {
            revoke_args r{upath(path)};
            EXPECT_EQ(torva::revoke(td(), &r), EINVAL) << path;
        }
        revoke_args missing{upath("/none")};
        EXPECT_EQ(torva::revoke(td(), &missing), ENOENT);
        // Quotas: never from a jail; otherwise the file system's answer.
        static prison pr{};
        static ucred jailed_cred = credtest::cred(0, &pr);
        td()->td_ucred = &jailed_cred;
        quotactl_args q{upath("/file"), 0, 0, nullptr};
        EXPECT_EQ(torva::quotactl(td(), &q), EPERM);
        as_user(false);
        EXPECT_EQ(torva::quotactl(td(), &q), EOPNOTSUPP);
        quotactl_args qmissing{upath("/none"), 0, 0, nullptr};
        EXPECT_EQ(torva::quotactl(td(), &qmissing), ENOENT);
        EXPECT_EQ(w.mp->writeopcount, 0);
        EXPECT_EQ(w.snap(), held);
    });
}

// ---- whole file systems ----

// File-system operations that count the requests reaching them.
int syncs = 0;
int statfs_asked = 0;
int statfs_error = 0;
vfsops *memfs_ops = nullptr;
int counting_sync(mount *mp, int waitfor, thread *t)
{
    syncs++;
    EXPECT_EQ(waitfor, MNT_NOWAIT);
    EXPECT_EQ(mp->flag & MNTF_ASYNC, 0u); // cleared for the duration
    return memfs_ops->sync(mp, waitfor, t);
}
int counting_statfs(mount *mp, struct statfs *sbp, thread *t)
{
    statfs_asked++;
    if (statfs_error != 0) {
        return statfs_error;
    }
    return memfs_ops->statfs(mp, sbp, t);
}
vfsops counting_ops;

// Three mounts on the mount list: the world's root and two more (covering /m1 and /m2).
// The busy marks of the mounts, to compare before and after a call.
std::vector<int> busy_of(const std::vector<mount *> &mounts)
{
    std::vector<int> out;
    for (mount *mp : mounts) {
        out.push_back(lockstatus(&mp->busy_lock, nullptr));
    }
    return out;
}

std::vector<mount *> three_mounts(world &w)
{
    memfs_ops = w.mp->op;
    counting_ops = *memfs_ops;
    counting_ops.sync = counting_sync;
    counting_ops.statfs = counting_statfs;
    std::vector<mount *> mounts = {w.mp};
    for (const char *path : {"/m1", "/m2"}) {
        vnode *covered = w.make(path, VDIR);
        mount *mp = nullptr;
        EXPECT_EQ(vfs_mount_alloc(covered, vnopstest::memfs_type(), path, td(), &mp), 0);
        EXPECT_EQ(VFS_MOUNT(mp, td()), 0);
        covered->v_mountedhere = mp;
        mounts.push_back(mp);
    }
    mtx_lock(&mountlist_mtx);
    for (mount *mp : mounts) {
        mp->op = &counting_ops;
        mountlist_append(mp);
    }
    mtx_unlock(&mountlist_mtx);
    syncs = 0;
    statfs_asked = 0;
    statfs_error = 0;
    return mounts;
}

void unlist(const std::vector<mount *> &mounts)
{
    mtx_lock(&mountlist_mtx);
    for (mount *mp : mounts) {
        mountlist_remove(mp);
        mp->op = memfs_ops;
        if (mp->vnodecovered != nullptr) {
            mp->vnodecovered->v_mountedhere = nullptr;
        }
    }
    mtx_unlock(&mountlist_mtx);
}

TEST(SyncCall, SkipsReadOnlyAndUnmountingMounts)
{
    run([](world &w) {
        std::vector<mount *> mounts = three_mounts(w);
        std::vector<int> busy = busy_of(mounts);
        mounts[0]->flag |= MNTF_ASYNC;
        int32_t rv[2] = {};
        ASSERT_EQ(torva::sync(td(), nullptr, rv), 0);
        EXPECT_EQ(syncs, 3);
        EXPECT_NE(mounts[0]->flag & MNTF_ASYNC, 0u); // given back
        mounts[1]->kern_flag |= MNTKF_UNMOUNT;
        mounts[2]->flag |= MNTF_RDONLY;
        syncs = 0;
        ASSERT_EQ(torva::sync(td(), nullptr, rv), 0);
        EXPECT_EQ(syncs, 1);
        mounts[1]->kern_flag &= ~MNTKF_UNMOUNT;
        mounts[2]->flag &= ~MNTF_RDONLY;
        for (mount *mp : mounts) {
            EXPECT_EQ(mp->writeopcount, 0);
        }
        EXPECT_EQ(busy_of(mounts), busy);
        EXPECT_FALSE(mtx_owned(&Giant));
        unlist(mounts);
    });
}

TEST(StatfsCalls, RecordImageAndTheFileSystemIdByPrivilege)
{
    run([](world &w) {
        std::vector<mount *> mounts = three_mounts(w);
        mount *mp = mounts[1];
        mp->stat.f_fsid.val[0] = 0x1234;
        mp->stat.f_fsid.val[1] = 0x5678;
        mp->stat.f_syncwrites = 0x0102030405060708ull;
        mp->flag |= MNTF_NOEXEC | MNTF_UPDATE | MNTF_FORCE;
        uint8_t *b = user(REC_VA);
        for (bool unprivileged : {false, true}) {
            SCOPED_TRACE(unprivileged);
            as_user(unprivileged);
            std::memset(b, 0xee, 480);
            statfs_args s{upath("/m1/"), uptr(REC_VA)};
            ASSERT_EQ(torva::statfs(td(), &s), 0);
            EXPECT_EQ(be32_at(b), 0x20030518u);
            EXPECT_EQ(be32_at(b + 4), static_cast<uint32_t>(vnopstest::memfs_type()->typenum));
            EXPECT_EQ(be64_at(b + 8), uint64_t{(mp->flag & ~0x010f0000u)});
            EXPECT_EQ(be64_at(b + 8) & MNTF_UPDATE, 0u);
            EXPECT_NE(be64_at(b + 8) & MNTF_NOEXEC, 0u);
            EXPECT_EQ(be64_at(b + 16), 4096u);
            EXPECT_EQ(be64_at(b + 72), 0x0102030405060708ull);
            EXPECT_EQ(be32_at(b + 184), 255u);
            EXPECT_EQ(be32_at(b + 192), unprivileged ? 0u : 0x1234u);
            EXPECT_EQ(be32_at(b + 196), unprivileged ? 0u : 0x5678u);
            EXPECT_STREQ(reinterpret_cast<const char *>(b + 280), "memfs");
            EXPECT_STREQ(reinterpret_cast<const char *>(b + 384), "/m1");
            EXPECT_EQ(b[472], 0xee);
        }
        as_user(false);
        // By descriptor, and the failures.
        vnode *inner = nullptr;
        ASSERT_EQ(VFS_ROOT(mp, LK_EXCLUSIVE, &inner, td()), 0);
        VOP_UNLOCK(inner, 0, td());
        int refs = mp->ref;
        int fd = open_fd(inner, FREAD);
        fstatfs_args f{fd, uptr(REC_VA)};
        ASSERT_EQ(torva::fstatfs(td(), &f), 0);
        EXPECT_STREQ(reinterpret_cast<const char *>(b + 384), "/m1");
        statfs_error = EIO;
        EXPECT_EQ(torva::fstatfs(td(), &f), EIO);
        statfs_error = 0;
        VI_LOCK(inner);
        inner->v_iflag |= VI_DOOMED;
        VI_UNLOCK(inner);
        EXPECT_EQ(torva::fstatfs(td(), &f), EBADF);
        VI_LOCK(inner);
        inner->v_iflag &= ~VI_DOOMED;
        VI_UNLOCK(inner);
        close_fd(fd);
        vrele(inner);
        fstatfs_args closed{fd, uptr(REC_VA)};
        EXPECT_EQ(torva::fstatfs(td(), &closed), EBADF);
        statfs_args missing{upath("/none"), uptr(REC_VA)};
        EXPECT_EQ(torva::statfs(td(), &missing), ENOENT);
        statfs_args fault{upath("/"), uptr(VA_BAD)};
        EXPECT_EQ(torva::statfs(td(), &fault), EFAULT);
        EXPECT_EQ(mp->ref, refs);
        unlist(mounts);
    });
}

TEST(StatfsCalls, GetfsstatCountsFitsAndNoWait)
{
    run([](world &w) {
        std::vector<mount *> mounts = three_mounts(w);
        std::vector<int> busy = busy_of(mounts);
        uint8_t *b = user(REC_VA);
        struct fsstat_case {
            const char *what;
            uint32_t buf;
            int32_t size;
            int flags;
            int32_t result;
            int asked; // statfs requests reaching the file systems
        };
        const std::vector<fsstat_case> cases = {
            {"room for one", REC_VA, 472, MNT_WAIT, 1, 1},
            {"room for one and a half", REC_VA, 700, MNT_WAIT, 1, 1},
            {"room for all", REC_VA, 3 * 472, MNT_WAIT, 3, 3},
            {"size 0 counts", REC_VA, 0, MNT_WAIT, 3, 0},
            {"no buffer counts", 0, 3 * 472, MNT_WAIT, 3, 0},
            {"no wait takes the stored figures", REC_VA, 3 * 472, MNT_NOWAIT, 3, 0},
            {"lazy asks", REC_VA, 3 * 472, MNT_LAZY, 3, 3},
            {"flags 0 ask", REC_VA, 3 * 472, 0, 3, 3},
        };
        for (const fsstat_case &c : cases) {
            SCOPED_TRACE(c.what);
            statfs_asked = 0;
            std::memset(b, 0xee, 3 * 472 + 8);
            getfsstat_args g{c.buf == 0 ? nullptr : uptr(c.buf), c.size, c.flags};
            int32_t rv[2] = {};
            ASSERT_EQ(torva::getfsstat(td(), &g, rv), 0);
            EXPECT_EQ(rv[0], c.result);
            EXPECT_EQ(statfs_asked, c.asked);
            if (c.buf != 0 && c.size >= 472) {
                EXPECT_EQ(be32_at(b), 0x20030518u);
                EXPECT_STREQ(reinterpret_cast<const char *>(b + 384), "/");
            }
        }
        EXPECT_EQ(b[3 * 472], 0xee);
        // A file system that fails is skipped and not counted.
        statfs_error = EIO;
        getfsstat_args g{uptr(REC_VA), 3 * 472, MNT_WAIT};
        int32_t rv[2] = {};
        ASSERT_EQ(torva::getfsstat(td(), &g, rv), 0);
        EXPECT_EQ(rv[0], 0);
        statfs_error = 0;
        // A copy error ends the call; a mount being unmounted is left out.
        getfsstat_args fault{uptr(VA_BAD), 472, MNT_WAIT};
        EXPECT_EQ(torva::getfsstat(td(), &fault, rv), EFAULT);
        mounts[2]->kern_flag |= MNTKF_UNMOUNT;
        getfsstat_args count{nullptr, 0, MNT_WAIT};
        ASSERT_EQ(torva::getfsstat(td(), &count, rv), 0);
        EXPECT_EQ(rv[0], 2);
        mounts[2]->kern_flag &= ~MNTKF_UNMOUNT;
        // Kernel callers get an array.
        struct statfs *arr = nullptr;
        int32_t n = 0;
        ASSERT_EQ(kern_getfsstat(td(), &arr, 10 * 472, UIO_SYSSPACE, MNT_NOWAIT, &n), 0);
        EXPECT_EQ(n, 3);
        ASSERT_NE(arr, nullptr);
        EXPECT_STREQ(arr[1].f_mntonname, "/m1");
        free(arr, M_TEMP);
        EXPECT_EQ(busy_of(mounts), busy);
        EXPECT_FALSE(mtx_owned(&Giant));
        EXPECT_FALSE(mtx_owned(&mountlist_mtx));
        unlist(mounts);
    });
}

} // namespace
} // namespace torva
