// Processes ended by a signal on a booted machine with an in-memory root file system mounted
// read-write: the core file's name as kern.corefile builds it, the numbered names debug.ncores
// rotates through, every reason there is no core (settings, limit, set-id rules, links at the
// core path, the vector's writer), the owner, mode and flags of a core, the event lists around
// the writer, the exit status and the log line. Each death is a forked child that calls sigexit
// with the test's vector, whose small core writer records what it was handed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sys/kern/kern_exit.h"
#include "sys/kern/kern_mib.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/imgact.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/resource.h"
#include "sys/sys/resourcevar.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/vfs_syscalls.h"
#include "tests/sys/kern/sched/sched_test_util.h"
#include "tests/sys/kern/vfs/vnops_world.h"

namespace torva {
namespace {

using schedtest::wait_until;

constexpr uint32_t USER = 1005;
constexpr uint32_t OTHER_USER = 2000;
constexpr uint32_t NODUMP = 0x1;

// ---- The test vector's core writer ------------------------------------------------------------

struct writer_record {
    int calls = 0;
    int64_t limit = -1;
    int flags = -1;
    bool giant = false;
    bool proc_locked = true;
    int fail_with = 0; // the writer's answer when not 0
};
writer_record writer;

// Writes "core of <pid>" into the file.
int small_writer(thread *td, vnode *vp, int64_t limit, int flags)
{
    writer.calls++;
    writer.limit = limit;
    writer.flags = flags;
    writer.giant = mtx_owned(&Giant);
    writer.proc_locked = mtx_owned(&td->td_proc->p_mtx);
    if (writer.fail_with != 0) {
        return writer.fail_with;
    }
    std::string text = "core of " + std::to_string(td->td_proc->p_pid);
    return vn_rdwr(UIO_WRITE, vp, text.data(), static_cast<int>(text.size()), 0, UIO_SYSSPACE, 0,
                   td->td_ucred, nullptr, nullptr, td);
}

sysentvec test_vector;
sysentvec writerless_vector;

// ---- Deaths -------------------------------------------------------------------------------------

struct death {
    int sig = SIGSEGV;
    uint32_t uid = USER;
    bool sugid = false;
    prison *jail = nullptr;
    int64_t core_limit = -1; // the current core-size limit to set (-1: inherited)
    sysentvec *sv = &test_vector;
};

struct ending {
    int32_t pid = -1;
    int status = -1;
    std::string log;
};

// What the child does before it dies: its name, credential, limit and vector.
void dying_body(void *arg, trapframe *)
{
    const death &d = *static_cast<const death *>(arg);
    thread *td = curthread;
    proc *p = td->td_proc;
    if (d.core_limit >= 0) {
        rlimit rl{};
        PROC_LOCK(p);
        lim_rlimit(p, RLIMIT_CORE, &rl);
        PROC_UNLOCK(p);
        rl.rlim_cur = static_cast<rlim_t>(d.core_limit);
        EXPECT_EQ(kern_setrlimit(td, RLIMIT_CORE, &rl), 0);
    }
    ucred *nc = crget();
    PROC_LOCK(p);
    std::strcpy(p->p_comm, "prog");
    ucred *old = p->p_ucred;
    crcopy(nc, old);
    nc->cr_uid = d.uid;
    if (d.jail != nullptr) {
        prison_hold(d.jail);
        nc->cr_prison = d.jail;
    }
    p->p_ucred = nc;
    if (d.sugid) {
        p->p_flag |= P_SUGID;
    }
    p->p_sysent = d.sv;
    PROC_UNLOCK(p);
    crfree(old);
    cred_update_thread(td);
    PROC_LOCK(p);
    sigexit(td, d.sig);
}

// The kernel log is open (as when the log daemon reads it): what is logged goes to the message
// buffer with its priority.
alignas(8) char msgbuf_space[16384];

std::string logged()
{
    static char buf[sizeof(msgbuf_space)];
    int n = msgbuf_getbytes(msgbufp, buf, sizeof(buf));
    return std::string(buf, static_cast<size_t>(n > 0 ? n : 0));
}

// Forks a child that dies as d says and waits for it.
ending die(const death &d)
{
    ending e;
    logged(); // what came before
    proc *c = nullptr;
    EXPECT_EQ(fork1(curthread, RFPROC | RFMEM | RFFDG | RFSTOPPED, 0, &c), 0);
    if (c == nullptr) {
        return e;
    }
    e.pid = c->p_pid;
    cpu_set_fork_handler(c->p_threads, dying_body, const_cast<death *>(&d));
    schedtest::start(c->p_threads);
    int32_t rv[2] = {-1, -1};
    EXPECT_EQ(kern_wait(curthread, e.pid, &e.status, 0, nullptr, rv), 0);
    EXPECT_EQ(rv[0], e.pid);
    e.log = logged();
    return e;
}

std::string exit_line(int32_t pid, uint32_t uid, int sig, bool dumped)
{
    return "<6>pid " + std::to_string(pid) + " (prog), uid " + std::to_string(uid) +
           ": exited on signal " + std::to_string(sig) + (dumped ? " (core dumped)" : "") + "\n";
}

// ---- Files --------------------------------------------------------------------------------------

struct file_state {
    bool exists = false;
    vtype type = VNON;
    std::string data;
    int nlink = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint16_t mode = 0;
    uint32_t flags = 0;
};

file_state look(const std::string &path)
{
    file_state f;
    thread *td = curthread;
    nameidata nd;
    NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_LOCK_LEAF, UIO_SYSSPACE, path.c_str(), td);
    if (namei(&nd) != 0) {
        return f;
    }
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    vnode *vp = nd.vp;
    vattr va;
    EXPECT_EQ(VOP_GETATTR(vp, &va, td->td_ucred, td), 0);
    f.exists = true;
    f.type = vp->v_type;
    f.nlink = va.va_nlink;
    f.uid = va.va_uid;
    f.gid = va.va_gid;
    f.mode = va.va_mode;
    f.flags = va.va_flags;
    if (vp->v_type == VREG) {
        char buf[256];
        int resid = 0;
        EXPECT_EQ(vn_rdwr(UIO_READ, vp, buf, sizeof(buf), 0, UIO_SYSSPACE, IO_NODELOCKED,
                          td->td_ucred, nullptr, &resid, td),
                  0);
        f.data.assign(buf, sizeof(buf) - static_cast<size_t>(resid));
    }
    vput(vp);
    if (mtx_owned(&Giant)) {
        mtx_unlock(&Giant);
    }
    return f;
}

std::string core_text(int32_t pid)
{
    return "core of " + std::to_string(pid);
}

// The names of a directory, "." and ".." left out, sorted.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    thread *td = curthread;
    nameidata nd;
    NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_LOCK_LEAF | NAMEF_FOLLOW, UIO_SYSSPACE, dir.c_str(), td);
    EXPECT_EQ(namei(&nd), 0) << dir;
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    std::vector<uint8_t> buf(8192);
    iovec iov{buf.data(), buf.size()};
    uio u{};
    u.uio_segs = &iov;
    u.uio_nsegs = 1;
    u.uio_resid = static_cast<int32_t>(buf.size());
    u.uio_space = UIO_SYSSPACE;
    u.uio_dir = UIO_READ;
    u.uio_thread = td;
    int eof = 0;
    EXPECT_EQ(VOP_READDIR(nd.vp, &u, td->td_ucred, &eof, nullptr, nullptr), 0);
    vput(nd.vp);
    size_t got = buf.size() - static_cast<size_t>(u.uio_resid);
    for (size_t at = 0; at < got;) {
        uint16_t reclen = static_cast<uint16_t>(buf[at + 4] << 8 | buf[at + 5]);
        std::string name(reinterpret_cast<char *>(&buf[at + 8]), buf[at + 7]);
        if (name != "." && name != "..") {
            names.push_back(name);
        }
        at += reclen;
    }
    if (mtx_owned(&Giant)) {
        mtx_unlock(&Giant);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void remove(const std::string &path)
{
    kern_unlink(curthread, path.c_str(), UIO_SYSSPACE);
    if (mtx_owned(&Giant)) {
        mtx_unlock(&Giant);
    }
}

void chmod(const std::string &path, uint16_t mode)
{
    thread *td = curthread;
    nameidata nd;
    NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_LOCK_LEAF, UIO_SYSSPACE, path.c_str(), td);
    ASSERT_EQ(namei(&nd), 0) << path;
    NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
    vattr va;
    vattr_null(&va);
    va.va_mode = mode;
    EXPECT_EQ(VOP_SETATTR(nd.vp, &va, td->td_ucred, td), 0) << path;
    vput(nd.vp);
    if (mtx_owned(&Giant)) {
        mtx_unlock(&Giant);
    }
}

// Runs fn with the calling thread acting for uid.
void as_user(uint32_t uid, const std::function<void()> &fn)
{
    thread *td = curthread;
    ucred *saved = td->td_ucred;
    ucred c = *saved;
    c.cr_uid = uid;
    td->td_ucred = &c;
    fn();
    td->td_ucred = saved;
}

// ---- The machine --------------------------------------------------------------------------------

int sysctl_set(const char *name, const void *value, size_t len)
{
    return kernel_sysctlbyname(curthread, name, nullptr, nullptr, const_cast<void *>(value), len,
                               nullptr, 0);
}

int sysctl_int(const char *name)
{
    int32_t v = -12345;
    size_t len = sizeof(v);
    EXPECT_EQ(kernel_sysctlbyname(curthread, name, &v, &len, nullptr, 0, nullptr, 0), 0) << name;
    return v;
}

void set_int(const char *name, int32_t v)
{
    EXPECT_EQ(sysctl_set(name, &v, sizeof(v)), 0) << name;
}

void set_pattern(const std::string &pattern)
{
    EXPECT_EQ(sysctl_set("kern.corefile", pattern.c_str(), pattern.size() + 1), 0) << pattern;
}

struct parent_run {
    std::function<void(vnopstest::world &)> body;
    vnopstest::world *w = nullptr;
    std::atomic<int> done{0};
};

void parent_body(void *arg)
{
    auto *r = static_cast<parent_run *>(arg);
    proc *self = curthread->td_proc;
    mtx_lock(&self->p_sigacts->ps_mtx);
    self->p_sigacts->ps_flag &= ~PS_NOCLDWAIT;
    mtx_unlock(&self->p_sigacts->ps_mtx);
    chmod("/", 0777);
    r->body(*r->w);
    r->done = 1;
    kthread_exit(0);
}

// Runs body in a kernel process whose current and root directory are the root of a fresh
// read-write in-memory file system that everybody may write, with the settings at their
// defaults and the test vector's writer reset.
void on_machine(const std::function<void(vnopstest::world &)> &body)
{
    schedtest::run(2, [&] {
        filelistinit();
        malloc_init(M_SYSCTL);
        malloc_init(M_SYSCTLOID);
        malloc_init(M_SYSCTLTMP);
        malloc_init(M_TEMP);
        sysctl_register_all();
        vnopstest::world w;
        test_vector = elf32_nimbrel_sysvec;
        test_vector.sv_coredump = small_writer;
        writerless_vector = elf32_nimbrel_sysvec;
        writerless_vector.sv_coredump = nullptr;
        writer = writer_record{};
        std::strcpy(hostname, "gw1");
        msgbufinit(msgbuf_space, sizeof(msgbuf_space));
        log_open = 1;
        parent_run r;
        r.body = body;
        r.w = &w;
        ASSERT_NE(schedtest::spawn(parent_body, &r, -1, "parent"), nullptr);
        ASSERT_TRUE(wait_until([&] { return r.done.load() != 0; }));
        log_open = 0;
    });
}

// ---- Names --------------------------------------------------------------------------------------

TEST(CoreName, PatternEscapesBuildTheName)
{
    on_machine([](vnopstest::world &w) {
        w.make("/cores", VDIR);
        chmod("/cores", 0777);
        prison jail{};
        jail.pr_id = 3;
        std::strcpy(jail.pr_host, "cell");
        mtx_init(&jail.pr_mtx, "jail mutex", nullptr, MTX_DEF);
        struct ncase {
            const char *what;
            std::string pattern;
            int compress;
            prison *jail;
            std::string name;   // "{pid}" stands for the child's pid
            std::string errors; // logged before the exit line
        };
        std::string here;
        for (int i = 0; i < 508; i++) {
            here += "./";
        }
        const ncase cases[] = {
            {"the default", "%N.core.%I", 1, nullptr, "prog.core.0.gz", ""},
            {"every escape", "%%%H-%P-%U-%N", 0, nullptr, "%gw1-{pid}-1005-prog", ""},
            {"the host name twice, a jail's", "/cores/%H.%H", 0, &jail, "/cores/cell.cell", ""},
            {"an unknown escape is skipped", "a%Xb", 0, nullptr, "ab",
             "<3>Unknown format character X in `a%Xb'\n"},
            {"a percent sign at the end", "tail%", 0, nullptr, "tail", ""},
            {"1023 characters with the suffix", here + "long", 1, nullptr, "long.gz", ""},
        };
        for (const ncase &c : cases) {
            SCOPED_TRACE(c.what);
            set_pattern(c.pattern);
            set_int("kern.compress_user_cores", c.compress);
            death d;
            d.jail = c.jail;
            ending e = die(d);
            std::string name = c.name;
            if (auto at = name.find("{pid}"); at != std::string::npos) {
                name.replace(at, 5, std::to_string(e.pid));
            }
            EXPECT_EQ(e.status, SIGSEGV | 0x80);
            EXPECT_EQ(e.log, c.errors + exit_line(e.pid, USER, SIGSEGV, true));
            file_state f = look(name);
            EXPECT_TRUE(f.exists) << name;
            EXPECT_EQ(f.data, core_text(e.pid));
            EXPECT_EQ(writer.flags, c.compress);
            remove(name);
        }
        EXPECT_EQ(names_in("/"), std::vector<std::string>{"cores"});

        // One character more does not fit the 1024-byte name: no core, and the reason logged.
        set_pattern(here + "long1");
        set_int("kern.compress_user_cores", 1);
        writer.calls = 0;
        ending e = die(death{});
        EXPECT_EQ(e.status, SIGSEGV);
        EXPECT_EQ(e.log, "<3>pid " + std::to_string(e.pid) +
                             " (prog), uid (1005): corename is too long\n" +
                             exit_line(e.pid, USER, SIGSEGV, false));
        EXPECT_EQ(writer.calls, 0);
        EXPECT_EQ(names_in("/"), std::vector<std::string>{"cores"});
    });
}

// ---- Numbered cores -----------------------------------------------------------------------------

TEST(CoreName, NumberedCoresTakeTheFirstFreeIndexThenReplaceTheLast)
{
    on_machine([](vnopstest::world &) {
        set_int("kern.compress_user_cores", 0);
        EXPECT_EQ(sysctl_int("debug.ncores"), 5);
        std::vector<int32_t> pids;
        for (int i = 0; i < 7; i++) {
            ending e = die(death{});
            EXPECT_EQ(e.status, SIGSEGV | 0x80);
            pids.push_back(e.pid);
        }
        EXPECT_EQ(names_in("/"),
                  (std::vector<std::string>{"prog.core.0", "prog.core.1", "prog.core.2",
                                            "prog.core.3", "prog.core.4"}));
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(look("/prog.core." + std::to_string(i)).data, core_text(pids[i])) << i;
        }
        // The sixth and seventh replaced index 4 in turn.
        EXPECT_EQ(look("/prog.core.4").data, core_text(pids[6]));

        // Stored values are clamped; with none kept the name keeps the digit 0.
        struct clamp {
            int32_t set;
            int stored;
        };
        for (const clamp c :
             {clamp{20, 10}, clamp{-1, 0}, clamp{10, 10}, clamp{0, 0}, clamp{3, 3}}) {
            set_int("debug.ncores", c.set);
            EXPECT_EQ(sysctl_int("debug.ncores"), c.stored) << c.set;
        }
        set_int("debug.ncores", -1);
        for (int i = 0; i < 5; i++) {
            remove("/prog.core." + std::to_string(i));
        }
        int32_t last = -1;
        for (int i = 0; i < 2; i++) {
            ending e = die(death{});
            EXPECT_EQ(e.status, SIGSEGV | 0x80);
            last = e.pid;
        }
        EXPECT_EQ(names_in("/"), std::vector<std::string>{"prog.core.0"});
        EXPECT_EQ(look("/prog.core.0").data, core_text(last));

        // A name that cannot be made at all stops the search with the error logged.
        set_int("debug.ncores", 5);
        set_pattern("/missing/%N.%I");
        ending e = die(death{});
        EXPECT_EQ(e.status, SIGSEGV);
        EXPECT_EQ(e.log, "<3>pid " + std::to_string(e.pid) +
                             " (prog), uid (1005):  Path `/missing/prog.0' failed on initial open "
                             "test, error = 2\n" +
                             exit_line(e.pid, USER, SIGSEGV, false));
    });
}

// ---- No core ------------------------------------------------------------------------------------

TEST(Core, EachReasonForNoCoreStillEndsTheProcessWithItsSignal)
{
    on_machine([](vnopstest::world &) {
        set_int("kern.compress_user_cores", 0);
        set_pattern("%N.core");
        struct rcase {
            const char *what;
            std::function<void()> before;
            std::function<void()> after;
            death d;
            bool core;      // a core file is left with the writer's text
            bool file_left; // an empty file is left
        };
        auto setting = [](const char *name, int32_t v, int32_t back) {
            return std::make_pair([=] { set_int(name, v); }, [=] { set_int(name, back); });
        };
        auto nothing = [] {};
        auto off = setting("kern.coredump", 0, 1);
        auto shutdown_off = setting("kern.coredump_on_shutdown", 0, 1);
        auto sugid_off = setting("kern.sugid_coredump", 0, 1);
        auto absolute =
            std::make_pair([] { set_pattern("/%N.core"); }, [] { set_pattern("%N.core"); });
        death sugid;
        sugid.sugid = true;
        death no_limit;
        no_limit.core_limit = 0;
        death writerless;
        writerless.sv = &writerless_vector;
        const rcase cases[] = {
            {"dumping", nothing, nothing, death{}, true, false},
            {"kern.coredump 0", off.first, off.second, death{}, false, false},
            {"rebooting, no cores on shutdown",
             [&] {
                 rebooting = 1;
                 shutdown_off.first();
             },
             [&] {
                 rebooting = 0;
                 shutdown_off.second();
             },
             death{}, false, false},
            {"rebooting, cores on shutdown", [] { rebooting = 1; }, [] { rebooting = 0; }, death{},
             true, false},
            {"a core size limit of 0", nothing, nothing, no_limit, false, false},
            {"set-id, kern.sugid_coredump 0, absolute pattern",
             [&] {
                 sugid_off.first();
                 absolute.first();
             },
             [&] {
                 sugid_off.second();
                 absolute.second();
             },
             sugid, false, false},
            {"set-id, a pattern relative to the current directory", nothing, nothing, sugid, false,
             false},
            {"a vector without a core writer", nothing, nothing, writerless, false, true},
            {"a failing writer", [] { writer.fail_with = EIO; }, [] { writer.fail_with = 0; },
             death{}, false, true},
        };
        for (const rcase &c : cases) {
            SCOPED_TRACE(c.what);
            c.before();
            writer.calls = 0;
            ending e = die(c.d);
            c.after();
            EXPECT_EQ(e.status, c.core ? SIGSEGV | 0x80 : SIGSEGV);
            EXPECT_EQ(e.log, exit_line(e.pid, USER, SIGSEGV, c.core));
            file_state f = look("/prog.core");
            EXPECT_EQ(f.exists, c.core || c.file_left);
            if (f.exists) {
                EXPECT_EQ(f.data, c.core ? core_text(e.pid) : "");
            }
            remove("/prog.core");
        }
    });
}

TEST(Core, LinksAtTheCorePathAreNeverWrittenThrough)
{
    on_machine([](vnopstest::world &w) {
        set_int("kern.compress_user_cores", 0);
        // A directory everybody may write, where names are removed only by their owners.
        w.make("/tmp", VDIR);
        chmod("/tmp", 01777);
        // Somebody else's file that the dying user may write.
        w.make("/secret", VREG, "keep me");
        chmod("/secret", 0666);

        struct lcase {
            const char *what;
            std::function<void()> plant;
            bool core;
            vtype left; // what the name is afterwards
        };
        auto hard_link = [] {
            vnode *vp = nullptr;
            thread *td = curthread;
            ASSERT_EQ(vnopstest::open_path("/secret", FREAD, &vp), 0);
            nameidata nd;
            NDINIT(&nd, NAMEOP_CREATE, NAMEF_LOCK_PARENT | NAMEF_SAVE_NAME, UIO_SYSSPACE,
                   "/tmp/prog.core", td);
            ASSERT_EQ(namei(&nd), 0);
            vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
            EXPECT_EQ(VOP_LINK(nd.dvp, vp, &nd.cn), 0);
            NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
            VOP_UNLOCK(vp, 0, td);
            vput(nd.dvp);
            vn_close(vp, FREAD, td->td_ucred, td);
            if (mtx_owned(&Giant)) {
                mtx_unlock(&Giant);
            }
        };
        auto symlink_by = [](uint32_t uid) {
            return [uid] {
                as_user(uid, [] {
                    EXPECT_EQ(kern_symlink(curthread, "/secret", "/tmp/prog.core", UIO_SYSSPACE),
                              0);
                });
                if (mtx_owned(&Giant)) {
                    mtx_unlock(&Giant);
                }
            };
        };
        const lcase cases[] = {
            // The dying user's own link goes; the core is a new file.
            {"its own symbolic link", symlink_by(USER), true, VREG},
            // Another user's link stays: it is not followed.
            {"another user's symbolic link", symlink_by(OTHER_USER), false, VLNK},
            // A second name of another user's file stays, and that file is not written.
            {"a second hard link", hard_link, false, VREG},
        };
        set_pattern("/tmp/%N.core");
        for (const lcase &c : cases) {
            SCOPED_TRACE(c.what);
            c.plant();
            ending e = die(death{});
            EXPECT_EQ(e.status, c.core ? SIGSEGV | 0x80 : SIGSEGV);
            EXPECT_EQ(e.log, exit_line(e.pid, USER, SIGSEGV, c.core));
            file_state s = look("/secret");
            EXPECT_EQ(s.data, "keep me");
            EXPECT_EQ(s.uid, 0u);
            EXPECT_EQ(s.flags, 0u);
            thread *td = curthread;
            nameidata nd;
            NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_LOCK_LEAF, UIO_SYSSPACE, "/tmp/prog.core", td);
            ASSERT_EQ(namei(&nd), 0);
            NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
            EXPECT_EQ(nd.vp->v_type, c.left);
            vput(nd.vp);
            if (c.core) {
                EXPECT_EQ(look("/tmp/prog.core").data, core_text(e.pid));
            }
            remove("/tmp/prog.core");
        }
    });
}

// ---- What a core is -----------------------------------------------------------------------------

struct events {
    std::string seen;
    uint16_t acflag_at_start = 0;
    uint16_t acflag_at_finish = 0;
};
events ev;

void on_sigcore(void *, thread *td, int sig)
{
    ev.seen += "sigcore " + std::to_string(sig) + " " + std::string(td->td_proc->p_comm) + ";";
    ev.acflag_at_start = td->td_proc->p_acflag;
}

void on_start(void *, thread *td, const char *name)
{
    ev.seen += "start " + std::string(name) + " writer " + std::to_string(writer.calls) + ";";
    (void)td;
}

void on_finish(void *, thread *td)
{
    ev.seen += "finish writer " + std::to_string(writer.calls) + ";";
    ev.acflag_at_finish = td->td_proc->p_acflag;
}

TEST(Core, TheWriterGetsAFreshFileBetweenTheEventsAndTheCoreIsMarked)
{
    on_machine([](vnopstest::world &) {
        eventhandler_register(nullptr, "process_sigcore_exit", on_sigcore, nullptr, 0);
        eventhandler_register(nullptr, "app_coredump_start", on_start, nullptr, 0);
        eventhandler_register(nullptr, "app_coredump_finish", on_finish, nullptr, 0);
        ev = events{};
        death limited;
        limited.core_limit = 123456;
        ending e = die(limited);
        EXPECT_EQ(ev.seen, "sigcore 11 prog;start prog.core.0.gz writer 0;finish writer 1;");
        EXPECT_EQ(ev.acflag_at_start & (AXSIG | ACORE), AXSIG);
        EXPECT_EQ(ev.acflag_at_finish & (AXSIG | ACORE), AXSIG | ACORE);
        EXPECT_TRUE(writer.giant);
        EXPECT_FALSE(writer.proc_locked);
        EXPECT_EQ(writer.limit, 123456);
        EXPECT_EQ(writer.flags, 1);
        file_state f = look("/prog.core.0.gz");
        EXPECT_EQ(f.type, VREG);
        EXPECT_EQ(f.mode, 0660);
        EXPECT_EQ(f.uid, USER);
        EXPECT_EQ(f.flags, NODUMP);
        EXPECT_EQ(f.nlink, 1);

        // Without the no dump setting the flag stays clear; an old core's bytes never stay.
        set_int("kern.nodump_coredump", 0);
        set_int("debug.ncores", 0);
        ev = events{};
        e = die(death{});
        f = look("/prog.core.0.gz");
        EXPECT_EQ(f.flags, 0u);
        EXPECT_EQ(f.data, core_text(e.pid));

        // Signals that do not dump core: no events, no line, no file.
        remove("/prog.core.0.gz");
        for (int sig : {SIGKILL, SIGTERM, SIGUSR1}) {
            ev = events{};
            e = die(death{sig});
            EXPECT_EQ(e.status, sig);
            EXPECT_EQ(e.log, "") << sig;
            EXPECT_EQ(ev.seen, "") << sig;
        }
        EXPECT_TRUE(names_in("/").empty());

        // No line at all when kern.logsigexit is 0; the core is still written.
        set_int("kern.logsigexit", 0);
        e = die(death{});
        EXPECT_EQ(e.status, SIGSEGV | 0x80);
        EXPECT_EQ(e.log, "");
        set_int("kern.logsigexit", 1);
    });
}

TEST(Core, ASetIdProcessDumpsOnlyWhereTheOperatorPointsAndToTheConfiguredOwner)
{
    on_machine([](vnopstest::world &w) {
        set_int("kern.compress_user_cores", 0);
        w.make("/var", VDIR);
        w.make("/var/cores", VDIR);
        chmod("/var/cores", 0777);
        set_pattern("/var/cores/%N.%U");
        struct scase {
            const char *what;
            int32_t uid, gid;
        };
        for (const scase c : {scase{"the defaults", 0, 0}, scase{"a chosen owner", 7, 8}}) {
            SCOPED_TRACE(c.what);
            set_int("kern.sugid_core_uid", c.uid);
            set_int("kern.sugid_core_gid", c.gid);
            death d;
            d.sugid = true;
            ending e = die(d);
            EXPECT_EQ(e.status, SIGSEGV | 0x80);
            file_state f = look("/var/cores/prog.1005");
            EXPECT_EQ(f.data, core_text(e.pid));
            EXPECT_EQ(f.uid, static_cast<uint32_t>(c.uid));
            EXPECT_EQ(f.gid, static_cast<uint32_t>(c.gid));
            remove("/var/cores/prog.1005");
        }
    });
}

} // namespace
} // namespace torva
