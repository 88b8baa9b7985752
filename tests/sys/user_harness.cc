// The user-program harness: one kernel boot per test process, a kernel process that serves the
// test thread's requests, and programs started as that process's children.
#include "tests/sys/user_harness.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "hw/clock.h"
#include "hw/console.h"
#include "hw/host/boot_loader.h"
#include "hw/machine.h"
#include "sys/kern/kern_exit.h"
#include "sys/kern/kern_descrip.h"
#include "sys/kern/sys_generic.h"
#include "sys/kern/tty_consdev.h"
#include "sys/kern/vfs_mountroot.h"
#include "sys/mips/mips/machdep.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/cons.h"
#include "sys/sys/fcntl.h"
#include "sys/sys/file.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/lockmgr.h"
#include "sys/sys/mount.h"
#include "sys/sys/namei.h"
#include "sys/sys/vnode.h"
#include "sys/sys/imgact.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/sys/malloc.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/unistd.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"
#include "sys/sys/vfs_syscalls.h"
#include "sys/vm/vmspace.h"
#include "tests/sys/boot_without_init.h"

namespace usertest {
namespace {

// A request of the test thread, served on the harness's kernel process.
struct request {
    std::function<void()> fn;
    std::atomic<bool> done{false};
};

// One program being run.
struct slot {
    const program *prog;
    std::vector<uint8_t> image;
    std::string file; // where the image is placed in the kernel's file system
    std::vector<std::string> argv;
    std::vector<const char *> argv_ptrs; // argv's strings and a null pointer
    torva::proc *p = nullptr;
    outcome result;
};

struct harness_state {
    unsigned ncpus = 4;
    std::function<void(hw::board_profile &)> board_edit;
    bool booted = false;
    std::thread machine;
    std::mutex console_lock;
    std::string console;
    // Slots of the programs of the running request (written by the kernel process only).
    std::vector<slot> *slots = nullptr;
    std::mutex out_lock;
};

harness_state state;
std::atomic<request *> pending{nullptr};
constinit torva::proc *server = nullptr;

constexpr int WAIT_PRIORITY = 92;
constexpr int PRS_ZOMBIE_STATE = torva::PRS_ZOMBIE;

void console_put(const char *s, size_t n, void *)
{
    std::lock_guard<std::mutex> g(state.console_lock);
    for (size_t i = 0; i < n; i++) {
        if (s[i] != '\r') {
            state.console += s[i];
        }
    }
}

// What a program of the harness writes to the console device goes to its result; any other
// process's writing to the console, as without the harness.
void capture_write(torva::proc *p, const char *data, size_t len)
{
    std::vector<slot> *slots = state.slots;
    if (slots != nullptr) {
        for (slot &s : *slots) {
            if (s.p == p) {
                std::lock_guard<std::mutex> g(state.out_lock);
                s.result.out.append(data, len);
                return;
            }
        }
    }
    for (size_t i = 0; i < len; i++) {
        torva::cnputc(static_cast<unsigned char>(data[i]));
    }
}

// The harness's kernel process: serves one request at a time, polling once a tick.
void serve(void *)
{
    for (;;) {
        request *r = pending.exchange(nullptr);
        if (r == nullptr) {
            torva::pause("usrtest", 1);
            continue;
        }
        r->fn();
        r->done.store(true);
    }
}

void start_server(void *)
{
    torva::cons_capture = capture_write;
    torva::proc *p = nullptr;
    if (torva::kthread_create(serve, nullptr, &p, torva::RFSTOPPED, 0, "usrtest") != 0) {
        torva::panic("user harness: no kernel process");
    }
    // The programs are its children, which it waits for: it keeps their zombies.
    mtx_lock(&p->p_sigacts->ps_mtx);
    p->p_sigacts->ps_flag &= ~torva::PS_NOCLDWAIT;
    mtx_unlock(&p->p_sigacts->ps_mtx);
    mtx_lock_spin(&torva::sched_lock);
    torva::setrunqueue(p->p_threads, 0);
    mtx_unlock_spin(&torva::sched_lock);
    server = p;
}

} // namespace
} // namespace usertest

namespace torva {
// Made just before the swapper's loop, the last start-up step.
SYSINIT(user_harness, SI_SUB_RUN_SCHEDULER, SI_ORDER_MIDDLE, ::usertest::start_server, nullptr);
} // namespace torva

namespace usertest {
namespace {

// At the end of the test process, before the model's own state is destroyed.
void shutdown()
{
    hw::host_work_end();
    hw::machine_stop();
    state.machine.join();
    hw::console_set_capture(nullptr, nullptr);
}

bool startup_ended()
{
    return (std::atomic_ref<int>(torva::thread0.td_inhibitors).load() & torva::TDI_IWAIT) != 0;
}

void boot()
{
    if (state.booted) {
        return;
    }
    if (std::getenv("TORVA_USERTEST_CONSOLE") == nullptr) {
        hw::console_set_capture(console_put, nullptr);
    }
    hw::board_profile board = hw::default_board();
    board.machine.ncpus = state.ncpus;
    board.machine.mode = hw::time_mode::virtual_time;
    // Idle page zeroing starts switched off (a test that wants it switches it on).
    board.env.emplace_back("vm.idlezero_enable=0");
    if (state.board_edit) {
        state.board_edit(board);
    }
    state.machine = std::thread([board] {
        hw::boot_board(board, {torva::_locore, torva::_locore_secondary});
    });
    while (!startup_ended() || std::atomic_ref<torva::proc *>(server).load() == nullptr) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Between requests the clock stands still: the machine idles without passing time.
    hw::host_work_begin();
    state.booted = true;
    std::atexit(shutdown);
}

// Without a root file system (tests that mount one themselves) the console's node comes from a
// devfs of the harness's own, covering nothing and on no mount list: its root directory.
torva::vnode *own_devfs_root(torva::thread *td)
{
    static torva::vnode *root = nullptr;
    if (root != nullptr) {
        return root;
    }
    torva::vfsconf *vfsp = torva::vfs_byname("devfs");
    torva::mount *mp = nullptr;
    if (vfsp == nullptr || torva::vfs_mount_alloc(nullptr, vfsp, "/dev", td, &mp) != 0) {
        return nullptr;
    }
    if (torva::VFS_MOUNT(mp, td) != 0 || torva::VFS_ROOT(mp, torva::LK_EXCLUSIVE, &root, td) != 0) {
        torva::panic("user harness: no devfs");
    }
    torva::VOP_UNLOCK(root, 0, td);
    return root;
}

// Looks path up from dir as root and current directory (when not null).
int open_from(torva::thread *td, torva::vnode *dir, const char *path, int *flags, int fd,
              torva::nameidata *nd)
{
    torva::filedesc *fdp = td->td_proc->p_fd;
    torva::vnode *saved[2] = {fdp->fd_root, fdp->fd_cwd};
    if (dir != nullptr) {
        fdp->fd_root = dir;
        fdp->fd_cwd = dir;
    }
    torva::NDINIT(nd, torva::NAMEOP_LOOKUP, torva::NAMEF_FOLLOW, torva::UIO_SYSSPACE, path, td);
    int error = torva::vn_open(nd, flags, 0, fd);
    fdp->fd_root = saved[0];
    fdp->fd_cwd = saved[1];
    return error;
}

// Descriptors 0, 1 and 2 of a program open on "/dev/console" for reading and writing.
int open_console(torva::thread *td)
{
    torva::file *fp = nullptr;
    int fd = -1;
    int error = torva::falloc(td, &fp, &fd);
    if (error != 0) {
        return error;
    }
    torva::nameidata nd;
    int flags = torva::FREAD | torva::FWRITE;
    if (torva::rootvnode != nullptr) {
        error = open_from(td, nullptr, "/dev/console", &flags, fd, &nd);
    } else {
        error = open_from(td, own_devfs_root(td), "/console", &flags, fd, &nd);
    }
    if (error != 0) {
        torva::fdclose(td->td_proc->p_fd, fp, fd, td);
        torva::fdrop(fp, td);
        return error;
    }
    torva::NDFREE(&nd, torva::NDFREE_ONLY_PATH_BUFFER);
    fp->f_flag = static_cast<uint32_t>(flags);
    fp->f_vnode = nd.vp;
    fp->f_data = nd.vp;
    fp->f_ops = &torva::vnops;
    fp->f_type = torva::DTYPE_VNODE;
    torva::VOP_UNLOCK(nd.vp, 0, td);
    if ((nd.cn.flags & torva::NAMEF_GIANT_HELD) != 0) {
        mtx_unlock(&torva::Giant);
    }
    torva::fdrop(fp, td);
    int32_t rv[2] = {0, 0};
    for (int to = fd + 1; to <= 2 && error == 0; to++) {
        error = torva::do_dup(td, torva::DUP_FIXED, fd, to, rv);
    }
    return error;
}

// The fork handler of a program's process: the program replaces the harness's image copy.
void start_program(void *arg, torva::trapframe *)
{
    // Nothing here may own host memory: a failed start never returns.
    auto *s = static_cast<slot *>(arg);
    int error = open_console(curthread);
    if (error != 0) {
        s->result.exec_error = error;
        torva::exit1(curthread, 0);
    }
    torva::exec_args args;
    error = torva::exec_kernel_args(&args, s->file.c_str(), s->argv_ptrs.data(), nullptr);
    if (error == 0) {
        error = torva::kern_execve(curthread, &args, nullptr);
        torva::exec_free_args(&args);
    }
    if (error != 0) {
        s->result.exec_error = error;
        torva::exit1(curthread, 0);
    }
    if (s->prog->activate_only) {
        torva::exit1(curthread, 0);
    }
    // On to user mode in the new image.
}

bool ended(torva::proc *p)
{
    return std::atomic_ref<int>(p->p_state).load() == PRS_ZOMBIE_STATE;
}

// Makes the directory path (kernel context); one that exists already is fine.
void make_dir(const char *path)
{
    torva::thread *td = curthread;
    torva::nameidata nd;
    NDINIT(&nd, torva::NAMEOP_CREATE, torva::NAMEF_LOCK_PARENT | torva::NAMEF_SAVE_NAME,
           torva::UIO_SYSSPACE, path, td);
    if (torva::namei(&nd) != 0) {
        return;
    }
    if (nd.vp != nullptr) {
        NDFREE(&nd, torva::NDFREE_ONLY_PATH_BUFFER);
        if (nd.vp == nd.dvp) {
            torva::vrele(nd.dvp);
        } else {
            torva::vput(nd.dvp);
        }
        torva::vrele(nd.vp);
        return;
    }
    torva::vattr va{};
    torva::vattr_null(&va);
    va.va_type = torva::VDIR;
    va.va_mode = 0755;
    torva::vnode *vp = nullptr;
    int error = torva::VOP_MKDIR(nd.dvp, &vp, &nd.cn, &va);
    NDFREE(&nd, torva::NDFREE_ONLY_PATH_BUFFER);
    if (error == 0) {
        torva::vput(vp);
    }
    torva::vput(nd.dvp);
}

// The file system the programs' files go to: the mounted root, or (when none is mounted yet) an
// empty in-memory root with devfs on /dev. The harness's process gets a descriptor table, whose
// directories its children inherit (kernel context).
void ensure_root()
{
    torva::thread *td = curthread;
    torva::proc *p = td->td_proc;
    if (p->p_fd == nullptr) {
        p->p_fd = torva::fdinit(nullptr);
    }
    if (torva::rootvnode != nullptr) {
        return;
    }
    torva::vfsconf *vfsp = torva::vfs_byname("memfs");
    torva::mount *mp = nullptr;
    if (vfsp == nullptr || torva::vfs_mount_alloc(nullptr, vfsp, "/", td, &mp) != 0 ||
        VFS_MOUNT(mp, td) != 0) {
        torva::panic("user harness: no root file system");
    }
    mp->opt = static_cast<torva::vfsoptlist *>(
        torva::malloc(sizeof(torva::vfsoptlist), torva::M_MOUNT, torva::M_WAITOK | torva::M_ZERO));
    mtx_lock(&torva::mountlist_mtx);
    torva::mountlist_insert_head(mp);
    mtx_unlock(&torva::mountlist_mtx);
    torva::vfs_unbusy(mp, td);
    torva::set_rootvnode(td);
    make_dir("/dev");
    torva::kernel_vmount(0, "fstype", "devfs", "fspath", "/dev", nullptr);
}

// The mount of path's vnode (null when there is none).
torva::mount *mount_of(const char *path)
{
    torva::nameidata nd;
    NDINIT(&nd, torva::NAMEOP_LOOKUP, torva::NAMEF_FOLLOW, torva::UIO_SYSSPACE, path, curthread);
    if (torva::namei(&nd) != 0) {
        return nullptr;
    }
    NDFREE(&nd, torva::NDFREE_ONLY_PATH_BUFFER);
    torva::mount *mp = nd.vp->v_mount;
    torva::vrele(nd.vp);
    return mp;
}

// Runs fn with the file system of the directory path (the root's when the directory is still to
// be made) writable: the harness's files go even to a root mounted read-only.
template <typename F> int with_writable(const char *path, F fn)
{
    torva::mount *mp = mount_of(path);
    if (mp == nullptr) {
        mp = mount_of("/");
    }
    uint32_t rdonly = 0;
    if (mp != nullptr) {
        MNT_ILOCK(mp);
        rdonly = mp->flag & torva::MNTF_RDONLY;
        mp->flag &= ~torva::MNTF_RDONLY;
        MNT_IUNLOCK(mp);
    }
    int error = fn();
    if (mp != nullptr) {
        MNT_ILOCK(mp);
        mp->flag |= rdonly;
        MNT_IUNLOCK(mp);
    }
    return error;
}

// Writes a file at path (its directory made) with its mode and owner (kernel context).
int write_file(const std::string &path, const uint8_t *bytes, size_t size, int mode, uint32_t uid,
               uint32_t gid)
{
    torva::thread *td = curthread;
    std::string dir = path.substr(0, path.rfind('/'));
    return with_writable(dir.empty() ? "/" : dir.c_str(), [&] {
        for (size_t at = dir.find('/', 1); !dir.empty(); at = dir.find('/', at + 1)) {
            make_dir(dir.substr(0, at).c_str());
            if (at == std::string::npos) {
                break;
            }
        }
        torva::kern_unlink(td, path.c_str(), torva::UIO_SYSSPACE);
        torva::nameidata nd;
        NDINIT(&nd, torva::NAMEOP_LOOKUP, torva::NAMEF_FOLLOW, torva::UIO_SYSSPACE, path.c_str(),
               td);
        int flags = torva::FREAD | torva::FWRITE | torva::O_CREAT | torva::O_TRUNC;
        int error = torva::vn_open(&nd, &flags, mode & 0777, -1);
        if (error != 0) {
            return error;
        }
        NDFREE(&nd, torva::NDFREE_ONLY_PATH_BUFFER);
        if (size != 0) {
            error = torva::vn_rdwr(torva::UIO_WRITE, nd.vp, const_cast<uint8_t *>(bytes),
                                   static_cast<int>(size), 0, torva::UIO_SYSSPACE,
                                   torva::IO_NODELOCKED, td->td_ucred, nullptr, nullptr, td);
        }
        if (error == 0) {
            torva::vattr va{};
            torva::vattr_null(&va);
            va.va_mode = static_cast<uint16_t>(mode);
            va.va_uid = uid;
            va.va_gid = gid;
            error = torva::VOP_SETATTR(nd.vp, &va, td->td_ucred, td);
        }
        torva::VOP_UNLOCK(nd.vp, 0, td);
        torva::vn_close(nd.vp, flags, td->td_ucred, td);
        return error;
    });
}

// Places a slot's image as an executable file "/usrtest<index>/<name>" (kernel context).
int place_image(slot &s, size_t index, const std::string &name)
{
    s.file = "/usrtest" + std::to_string(index) + "/" + name;
    return write_file(s.file, s.image.data(), s.image.size(), 0755, 0, 0);
}

void remove_image(const slot &s)
{
    with_writable("/", [&] { return torva::kern_unlink(curthread, s.file.c_str(), torva::UIO_SYSSPACE); });
}

// Runs the slots' programs as children of the harness's process (kernel context).
void run_slots(std::vector<slot> &slots)
{
    torva::thread *td = curthread;
    state.slots = &slots;
    ensure_root();
    for (size_t i = 0; i < slots.size(); i++) {
        slot &s = slots[i];
        const std::string &path = s.prog->path;
        int error = place_image(s, i, path.substr(path.rfind('/') + 1));
        if (error != 0) {
            torva::panic("user harness: cannot place %s: %d", s.file.c_str(), error);
        }
    }
    for (slot &s : slots) {
        torva::proc *p = nullptr;
        int error = torva::fork1(td, torva::RFPROC | torva::RFFDG | torva::RFSTOPPED, 0, &p);
        if (error != 0) {
            torva::panic("user harness: fork1: %d", error);
        }
        s.p = p;
        s.result.pid = p->p_pid;
        torva::thread *child = p->p_threads;
        torva::cpu_set_fork_handler(child, start_program, &s);
        if (s.prog->cpu >= 0) {
            child->td_bindcpu = static_cast<uint8_t>(s.prog->cpu);
            child->td_flags |= torva::TDF_BINDREQ;
        }
    }
    for (slot &s : slots) {
        mtx_lock_spin(&torva::sched_lock);
        torva::setrunqueue(s.p->p_threads, 0);
        mtx_unlock_spin(&torva::sched_lock);
    }
    torva::proc *self = td->td_proc;
    for (slot &s : slots) {
        PROC_LOCK(self);
        while (!ended(s.p)) {
            torva::msleep(self, &self->p_mtx, WAIT_PRIORITY, "wait", 1);
        }
        PROC_UNLOCK(self);
    }
    for (slot &s : slots) {
        torva::proc *p = s.p;
        // The code of a trap signal, while the zombie still holds it.
        uint32_t code = p->p_code;
        int sig = p->p_sig;
        int xstat = 0;
        int32_t rv[2] = {0, 0};
        while (torva::kern_wait(td, s.result.pid, &xstat, 0, nullptr, rv) != 0) {
        }
        if (s.result.exec_error == 0) {
            if ((xstat & 0x7f) == 0) {
                s.result.exited = true;
                s.result.status = xstat >> 8;
            } else {
                s.result.signal = xstat & 0x7f;
                s.result.code = sig == s.result.signal ? static_cast<int>(code) : 0;
            }
        }
        s.p = nullptr;
        remove_image(s);
    }
    state.slots = nullptr;
}

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "user harness: cannot read %s\n", path.c_str());
        return {};
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

} // namespace

std::string usr_program(const std::string &name)
{
    return std::string(TORVA_USR_BINARY_DIR) + "/tests/" + name + "/" + name;
}

std::string system_program(const std::string &place)
{
    return std::string(TORVA_USR_BINARY_DIR) + "/" + place + place.substr(place.rfind('/'));
}

void set_cpus(unsigned ncpus)
{
    if (!state.booted) {
        state.ncpus = ncpus;
    }
}

void set_board_edit(const std::function<void(hw::board_profile &)> &edit)
{
    if (!state.booted) {
        state.board_edit = edit;
    }
}

void in_kernel(const std::function<void()> &fn)
{
    boot();
    request r;
    r.fn = fn;
    pending.store(&r);
    hw::host_work_end();
    while (!r.done.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    hw::host_work_begin();
}

std::vector<outcome> run(const std::vector<program> &programs)
{
    std::vector<slot> slots(programs.size());
    for (size_t i = 0; i < programs.size(); i++) {
        slot &s = slots[i];
        s.prog = &programs[i];
        s.image = programs[i].image.empty() ? read_file(programs[i].path) : programs[i].image;
        std::string name = programs[i].path.substr(programs[i].path.rfind('/') + 1);
        s.argv.push_back(name);
        s.argv.insert(s.argv.end(), programs[i].args.begin(), programs[i].args.end());
        for (const std::string &a : s.argv) {
            s.argv_ptrs.push_back(a.c_str());
        }
        s.argv_ptrs.push_back(nullptr);
    }
    in_kernel([&] { run_slots(slots); });
    std::vector<outcome> results;
    for (slot &s : slots) {
        results.push_back(s.result);
    }
    return results;
}

void put_file(const std::string &path, const std::vector<uint8_t> &bytes, int mode, uint32_t uid,
              uint32_t gid)
{
    int error = 0;
    in_kernel([&] {
        ensure_root();
        error = write_file(path, bytes.data(), bytes.size(), mode, uid, gid);
    });
    if (error != 0) {
        std::fprintf(stderr, "user harness: cannot place %s: %d\n", path.c_str(), error);
    }
}

outcome run(const program &p)
{
    return run(std::vector<program>{p}).front();
}

std::string console_text()
{
    std::lock_guard<std::mutex> g(state.console_lock);
    return state.console;
}

call_installed::call_installed(int slot, int narg, torva::sy_call_t *fn) : slot_(slot)
{
    in_kernel([&] {
        saved_ = torva::sysent[slot_];
        torva::sysent[slot_] = {narg | torva::SYF_MPSAFE, fn, {0, 0, 0, 0}};
    });
}

call_installed::~call_installed()
{
    in_kernel([this] { torva::sysent[slot_] = saved_; });
}

} // namespace usertest
