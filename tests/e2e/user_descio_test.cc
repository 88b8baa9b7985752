// The generic I/O and descriptor calls of a cross-built program, on files a probe call of the
// test puts into the program's descriptor table: a stream (not seekable; it counts its reads,
// writes, ioctls and closes, moves at most 10 bytes a read and is then interrupted, and keeps a
// SIGIO owner), a vnode file (seekable; its vnode records lock and pathconf requests) and a file
// of another kind. The program prints each call's answer beside what the probe recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hw/uart.h"
#include "sys/kern/kern_descrip.h"
#include "sys/sys/edge.h"
#include "sys/sys/errno.h"
#include "sys/sys/fcntl.h"
#include "sys/sys/file.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/lockmgr.h"
#include "sys/sys/mount.h"
#include "sys/sys/namei.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sigio.h"
#include "sys/sys/systm.h"
#include "sys/sys/uio.h"
#include "sys/sys/vnode.h"
#include "tests/sys/user_harness.h"

namespace {

using namespace torva;

constexpr int PROBE_SLOT = 210;

struct stream {
    int mode; // bit 0: writes fail with EPIPE; bit 1: FIOASYNC refused
    int reads, writes, ioctls, closes;
    uint32_t last_com, last_arg;
    sigio *owner;
};
// The streams' records outlive their files (the program reads them after a close).
stream streams[64];
int nstreams = 0;
stream *last_stream = nullptr;

// What the vnode files' transfers and the vnode's lock requests last saw.
struct {
    int64_t rw_offset;
    int rw_flags;
    int lk_op, lk_type, lk_owner;
    int64_t lk_start, lk_len;
} seen;

// SIGIO owners the test keeps (not an object's): the owner's exit, or its group's deletion,
// must release them.
sigio *kept_owner[2] = {nullptr, nullptr};

int stream_read(file *fp, uio *uio, ucred *, int, thread *)
{
    auto *st = static_cast<stream *>(fp->f_data);
    st->reads++;
    char bytes[10];
    std::memset(bytes, 'r', sizeof(bytes));
    int error = uiomove(bytes, std::min<int>(uio->uio_resid, 10), uio);
    if (error != 0) {
        return error;
    }
    return uio->uio_resid > 0 ? EINTR : 0;
}

// Takes in every byte of the transfer.
int swallow(uio *uio)
{
    char sink[256];
    while (uio->uio_resid > 0) {
        int error = uiomove(sink, std::min<int>(uio->uio_resid, sizeof(sink)), uio);
        if (error != 0) {
            return error;
        }
    }
    return 0;
}

int stream_write(file *fp, uio *uio, ucred *, int, thread *)
{
    auto *st = static_cast<stream *>(fp->f_data);
    st->writes++;
    return (st->mode & 1) != 0 ? EPIPE : swallow(uio);
}

int stream_ioctl(file *fp, unsigned long com, void *data, ucred *, thread *)
{
    auto *st = static_cast<stream *>(fp->f_data);
    st->ioctls++;
    st->last_com = static_cast<uint32_t>(com);
    std::memcpy(&st->last_arg, data, sizeof(st->last_arg));
    auto *word = static_cast<int32_t *>(data);
    switch (com) {
    case FIONBIO:
        return 0;
    case FIOASYNC:
        return (st->mode & 2) != 0 ? EINVAL : 0;
    case FIOSETOWN:
        return fsetown(*word, &st->owner);
    case FIOGETOWN:
        *word = fgetown(&st->owner);
        return 0;
    default:
        if (((com >> 8) & 0xff) != 't') {
            return ENOTTY;
        }
        if ((com & 0x40000000) != 0) {
            *word = 0x0a0b0c0d;
        }
        return 0;
    }
}

int no_poll(file *, int, ucred *, thread *)
{
    return 0;
}
int no_kqfilter(file *, knote *)
{
    return EINVAL;
}
int no_stat(file *, torva::stat *, ucred *, thread *)
{
    return EOPNOTSUPP;
}

int stream_close(file *fp, thread *)
{
    auto *st = static_cast<stream *>(fp->f_data);
    st->closes++;
    funsetown(&st->owner);
    return 0;
}

constexpr fileops stream_ops = {stream_read, stream_write, stream_ioctl, no_poll,
                                no_kqfilter,  no_stat,      stream_close, 0};

int vfile_rdwr(file *, uio *uio, ucred *, int flags, thread *)
{
    seen.rw_offset = uio->uio_offset;
    seen.rw_flags = flags;
    if (uio->uio_dir == UIO_WRITE) {
        return swallow(uio);
    }
    char bytes[4] = {'v', 'v', 'v', 'v'};
    return uiomove(bytes, std::min<int>(uio->uio_resid, 4), uio);
}

int vfile_ioctl(file *, unsigned long com, void *, ucred *, thread *)
{
    return com == FIONBIO || com == FIOASYNC ? 0 : ENOTTY;
}

int vfile_close(file *fp, thread *)
{
    vrele(fp->f_vnode);
    return 0;
}

constexpr fileops vfile_ops = {vfile_rdwr, vfile_rdwr, vfile_ioctl, no_poll,
                               no_kqfilter, no_stat,   vfile_close, DFLAG_SEEKABLE};

constexpr fileops other_ops = {vfile_rdwr, vfile_rdwr, vfile_ioctl, no_poll,
                               no_kqfilter, no_stat,   [](file *, thread *) { return 0; }, 0};

int probe_advlock(vop_advlock_args *a)
{
    seen.lk_op = a->a_op | a->a_flags << 8;
    seen.lk_type = a->a_fl->l_type;
    seen.lk_start = a->a_fl->l_start;
    seen.lk_len = a->a_fl->l_len;
    proc *p = curthread->td_proc;
    seen.lk_owner = a->a_id == p->p_leader ? 1 : 2;
    if (a->a_op == F_GETLK) {
        a->a_fl->l_type = F_UNLCK;
        a->a_fl->l_pid = 77;
    }
    return 0;
}

int probe_pathconf(vop_pathconf_args *a)
{
    if (a->a_name != 4 /* the longest name */) {
        return EINVAL;
    }
    *a->a_retval = 255;
    return 0;
}

constinit const vnodeops probe_vnodeops = [] {
    vnodeops v{};
    v.vop_default = &default_vnodeops;
    v.vop_advlock = probe_advlock;
    v.vop_pathconf = probe_pathconf;
    return v;
}();

// The one vnode of the vnode files, made on first use and kept.
vnode *probe_vnode = nullptr;

// A new file of the calling process, set up with ops; its descriptor.
int install(thread *td, const fileops *ops, int16_t type, uint32_t flags, void *data, vnode *vp)
{
    file *fp;
    int fd;
    int error = falloc(td, &fp, &fd);
    if (error != 0) {
        return -error;
    }
    fp->f_flag = flags;
    fp->f_data = data;
    fp->f_vnode = vp;
    fp->f_type = type;
    fp->f_ops = ops;
    fdrop(fp, td);
    return fd;
}

int vnode_file(thread *td, uint32_t flags)
{
    if (probe_vnode == nullptr) {
        if (getnewvnode("probe", nullptr, &probe_vnodeops, &probe_vnode) != 0) {
            return -ENFILE;
        }
        probe_vnode->v_type = VREG;
    }
    vref(probe_vnode);
    return install(td, &vfile_ops, DTYPE_VNODE, flags, probe_vnode, probe_vnode);
}

// The root of a devfs of the test's own (covering nothing), made on first use.
vnode *own_devfs(thread *td)
{
    static vnode *root = nullptr;
    if (root == nullptr) {
        mount *mp = nullptr;
        if (vfs_mount_alloc(nullptr, vfs_byname("devfs"), "/dev", td, &mp) != 0 ||
            VFS_MOUNT(mp, td) != 0 || VFS_ROOT(mp, LK_EXCLUSIVE, &root, td) != 0) {
            panic("descio probe: no devfs");
        }
        VOP_UNLOCK(root, 0, td);
    }
    return root;
}

// An open of the descriptor device "fd/<unit>" for the access bits of mode, completed as the
// open path completes it: the device's open names the descriptor and answers ENODEV, and the
// descriptor is duplicated into the open's own. 1 when the new descriptor holds descriptor
// unit's file (then closed again), or minus the error.
int fd_device_open(thread *td, int unit, int mode)
{
    filedesc *fdp = td->td_proc->p_fd;
    file *fp;
    int indx;
    int error = falloc(td, &fp, &indx);
    if (error != 0) {
        return -error;
    }
    vnode *saved[2] = {fdp->fd_root, fdp->fd_cwd};
    fdp->fd_root = fdp->fd_cwd = own_devfs(td);
    char path[16];
    std::snprintf(path, sizeof(path), "/fd/%d", unit);
    nameidata nd;
    NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_FOLLOW, UIO_SYSSPACE, path, td);
    td->td_dupfd = -1;
    int flags = mode;
    error = vn_open(&nd, &flags, 0, indx);
    fdp->fd_root = saved[0];
    fdp->fd_cwd = saved[1];
    if (error == ENODEV && td->td_dupfd == unit) {
        error = dupfdopen(td, fdp, indx, td->td_dupfd, mode, error);
    } else if (error == 0) {
        error = EEXIST; // the device's open did not ask for a duplicate
    }
    int result;
    if (error != 0) {
        fdclose(fdp, fp, indx, td);
        result = -error;
    } else {
        result = fdp->fd_files[indx] == fdp->fd_files[unit] ? 1 : 0;
        kern_close(td, indx);
    }
    fdrop(fp, td);
    return result;
}

int probe(thread *td, const void *uap, int32_t *retval)
{
    const auto *w = static_cast<const uint32_t *>(uap);
    int what = static_cast<int>(w[0]);
    auto arg = static_cast<int32_t>(w[1]);
    int fd = static_cast<int>(w[2]);
    int r = 0;
    stream *st = last_stream;
    switch (what) {
    case 1:
        if (nstreams == 64) {
            return ENFILE;
        }
        st = &streams[nstreams++];
        *st = {};
        st->mode = arg;
        last_stream = st;
        r = install(td, &stream_ops, DTYPE_PIPE, FREAD | FWRITE, st, nullptr);
        break;
    case 2:
        r = vnode_file(td, static_cast<uint32_t>(arg));
        break;
    case 3:
        r = install(td, &other_ops, DTYPE_KQUEUE, FREAD | FWRITE, nullptr, nullptr);
        break;
    case 4: {
        file *fp;
        if (fget(td, fd, &fp) != 0) {
            return EBADF;
        }
        fp->f_offset = arg == -2 ? INT64_MAX : arg;
        fdrop(fp, td);
        break;
    }
    case 5:
        pgsigio(&st->owner, arg, 0);
        break;
    case 6:
        r = fsetown(arg, &kept_owner[fd & 1]);
        break;
    case 7:
        r = fd_device_open(td, fd, arg);
        break;
    case 10:
        r = st->reads;
        break;
    case 11:
        r = st->writes;
        break;
    case 12:
        r = st->ioctls;
        break;
    case 13:
        r = st->closes;
        break;
    case 14:
        r = static_cast<int>(st->last_com);
        break;
    case 15:
        r = static_cast<int>(st->last_arg);
        break;
    case 16:
        r = static_cast<int>(seen.rw_offset);
        break;
    case 17:
        r = seen.rw_flags;
        break;
    case 18:
        if (arg == -1) {
            seen.lk_op = seen.lk_type = seen.lk_owner = 0;
            seen.lk_start = seen.lk_len = 0;
        }
        r = seen.lk_op;
        break;
    case 19:
        r = seen.lk_type;
        break;
    case 20:
        r = static_cast<int>(seen.lk_start);
        break;
    case 21:
        r = static_cast<int>(seen.lk_len);
        break;
    case 22:
        r = seen.lk_owner;
        break;
    default:
        return EINVAL;
    }
    retval[0] = r;
    return 0;
}

TEST(UserDescio, GenericIoIoctlsDuplicatesLocksAndOwners)
{
    usertest::call_installed probe_call(PROBE_SLOT, 3, probe);
    usertest::outcome r = usertest::run({usertest::usr_program("descio")});
    EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              // A read of 0 never reaches the file, a write of 0 does; an interrupted read
              // returns what it moved.
              "read 0: 0, reads 0\n"
              "write 0: 0, writes 1\n"
              "read 100 interrupted after 10: 10 errno 0\n"
              "read 2^31: errno 22, reads 1\n"
              // Positioned transfers: ESPIPE on what cannot seek, a negative offset only on a
              // character device (the console), the 64-bit offset and the positioned flag.
              "stream pread: errno 29, pwrite: errno 29\n"
              "vnode file pread at -1: errno 22\n"
              "vnode file pread at 2^32+7: 4, offset 7+2^32, flags 1\n"
              "<at -1>\n"
              "console pwrite at -1: 8\n"
              "readv 1025 segments: errno 22, 1024 empty segments: 0\n"
              "writev 2^31-1 + 1: errno 22; preadv 2^31-1: 4\n"
              "writev 2 + 3: 5, writes 1\n"
              "write read-only: errno 9, read write-only: errno 9, write fd 99: errno 9\n"
              "write without readers: errno 32, signal 13\n"
              // The command word's checks come before the file.
              "ioctl size 4097: errno 25, reached the file: no\n"
              "ioctl void with a size: errno 25, reached the file: no\n"
              "ioctl no direction: errno 25, reached the file: no\n"
              "ioctl out of size 0: errno 25, reached the file: no\n"
              "ioctl in of size 0: 0, the file saw 1234\n"
              "ioctl void: 0, the file saw 4321\n"
              "ioctl in of an int: 0, the file saw 55667788\n"
              "ioctl out of an int: 0, the program got a0b0c0d\n"
              "ioctl in from a bad address: errno 14\n"
              "FIOCLEX on a read-only file: 0, F_GETFD 1; FIONCLEX: 0, F_GETFD 0\n"
              "ioctl on a file open for neither: errno 9\n"
              // F_GETFL is the file's flags less one: read and write (3) and non-blocking (4).
              "FIONBIO 1: 0, F_GETFL 6, the file saw 8004667e with 1\n"
              "dup2 to itself: 11, close-on-exec 1\n"
              "dup2 of a closed one to itself: errno 9\n"
              "dup2 beyond the table: 40, close-on-exec 0\n"
              "dup2 to the limit: errno 24, below it: yes\n"
              "dup: close-on-exec 0\n"
              "dup2 over an open stream: 0, its closes 1\n"
              "F_DUPFD -1: errno 22, 30: 30, the limit: errno 22\n"
              "close: 0, again: errno 9\n"
              // Append replaces non-blocking and asynchronous; the access mode stays; a refused
              // asynchronous mode leaves the file blocking (0x40 kept, 0x4 cleared).
              "F_SETFL append: 0, F_GETFL a\n"
              "F_SETFL access bits on a read-only file: F_GETFL 0\n"
              "F_SETFL where FIOASYNC is refused: errno 22, F_GETFL 42\n"
              "fcntl command 11: errno 22\n"
              "write lock on a read-only file: errno 9\n"
              "read lock on a write-only file: errno 9\n"
              "lock type 7: errno 22\n"
              "F_GETLK type 0: errno 22\n"
              "F_GETLK on a stream: errno 9\n"
              "F_SETLK start 1 at the largest offset: errno 84\n"
              "F_SETLK at offset -5: errno 84\n"
              // Operations 7 (get), 8 (set), 2 (unlock); flags 0x40 POSIX, 0x10 wait, 0x20 whole
              // file; owner 1 the process, 2 the file. F_GETLK's record comes back rewritten.
              "F_GETLK start -200 at offset 100: 0, asked op 7 flags 40 type 3 start -100 len 5 "
              "owner 1; record type 2 pid 77\n"
              "F_SETLK start 10 at offset 100: 0, asked op 8 flags 40 type 3 start 110 len 5 "
              "owner 1; record type 3 pid 0\n"
              "F_SETLKW read lock: 0, asked op 8 flags 50 type 1 start 10 len 5 owner 1; record "
              "type 1 pid 0\n"
              "F_SETLK unlock: 0, asked op 2 flags 40 type 2 start 10 len 5 owner 1; record type 2 "
              "pid 0\n"
              "F_SETLK from a bad address: errno 14\n"
              "flock LOCK_EX|LOCK_NB: 0, asked op 8 flags 20 type 3 owner 2\n"
              "flock LOCK_SH: 0, asked op 8 flags 30 type 1 owner 2\n"
              "flock LOCK_UN|LOCK_EX: 0, asked op 2 flags 20 type 2 owner 2\n"
              "flock none: errno 9\n"
              "flock on a stream: errno 45\n"
              "fpathconf stream pipe size: 512, name 1: errno 22; vnode file name 4: 255; name 53: "
              "0; other file: errno 45\n"
              // SIGIO owners: the signal reaches the owning process and the owning group; failed
              // settings keep the previous owner.
              "F_SETOWN self: 0, F_GETOWN is self: yes, signal 30\n"
              "F_SETOWN own group: 0, F_GETOWN is -group: yes, signal 30\n"
              "F_SETOWN absent process: errno 3, F_GETOWN still -group: yes\n"
              "F_SETOWN group of another session: errno 1, its process: errno 1, F_GETOWN still "
              "-group: yes\n"
              "F_SETOWN 0: 0, F_GETOWN 0\n"
              "owners kept by the test: 0 0\n"
              // "fd/1" while descriptor 1 is read-only.
              "fd/1 of a read-only descriptor, for writing: errno 13; for reading: same file 1\n");
    // The owners the test kept for the program's process and its group went with them.
    sigio *left[2] = {};
    usertest::in_kernel([&] {
        left[0] = kept_owner[0];
        left[1] = kept_owner[1];
    });
    EXPECT_EQ(left[0], nullptr);
    EXPECT_EQ(left[1], nullptr);
}

// Descriptors 0 to 2 are the console device: a character device of mode 0600 whose reads take what
// arrives at the console's receiver, a line at a time.
TEST(UserDescio, ConsoleDescriptorsReadTheReceiver)
{
    usertest::in_kernel([] {});
    hw::uart_receive(0, "hi\nrest", 7);
    usertest::outcome r = usertest::run({usertest::usr_program("descio"), {"console"}});
    EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out;
    EXPECT_EQ(r.out, "fstat 0: 0, mode 2180\n" // a character device (0x2000), 0600
                     "read: 3 \"hi\"\n"
                     "read: 4 \"rest\"\n");
}

} // namespace
