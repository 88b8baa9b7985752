// Program execution as a program sees it: execve of files placed in the kernel's file system by
// the test (scripts, files without execute permission or open for writing, set-id programs on
// mounts with and without set-id), the argument limits and the argument cache, the command name,
// and the ELF activator's refusals that leave the calling program running.
#include <gtest/gtest.h>

#include <cstdio>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sys/mips/mips/memmap.h"
#include "sys/mips/octeon/octeon_machdep.h"
#include "sys/sys/edge.h"
#include "sys/sys/errno.h"
#include "sys/sys/fcntl.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/imgact.h"
#include "sys/sys/mount.h"
#include "sys/sys/namei.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/vnode.h"
#include "sys/vm/vmspace.h"
#include "sys/kern/subr_param.h"
#include "tests/sys/user_harness.h"

namespace {

using bytes = std::vector<uint8_t>;
using torva::be32;

constexpr int PROBE_SLOT = 210;
constexpr uint32_t PROBE_SET_FALLBACK = 1; // else: describe the caller

// What the probe tells a program of its own process.
struct probe_answer {
    char comm[20];
    be32 args_len; // -1: no cached arguments
    be32 fds;      // bit i: descriptor i (0-2) is open
    be32 tsize;
    be32 dsize;
};

int probe_call(torva::thread *td, const void *uap, int32_t *)
{
    uint32_t w[torva::SYSCALL_MAXARGS];
    std::memcpy(w, uap, sizeof(w));
    if (w[0] == PROBE_SET_FALLBACK) {
        torva::elf32_fallback_brand = static_cast<int>(w[1]);
        return 0;
    }
    torva::proc *p = td->td_proc;
    probe_answer a{};
    PROC_LOCK(p);
    std::memcpy(a.comm, p->p_comm, sizeof(a.comm));
    a.args_len = p->p_args != nullptr ? p->p_args->ar_length : 0xffffffffu;
    PROC_UNLOCK(p);
    uint32_t fds = 0;
    torva::filedesc *fdp = p->p_fd;
    FILEDESC_LOCK(fdp);
    for (int i = 0; i < 3 && i < fdp->fd_nslots; i++) {
        fds |= fdp->fd_files[i] != nullptr ? 1u << i : 0;
    }
    FILEDESC_UNLOCK(fdp);
    a.fds = fds;
    a.tsize = static_cast<uint32_t>(p->p_vmspace->vm_tsize);
    a.dsize = static_cast<uint32_t>(p->p_vmspace->vm_dsize);
    return torva::copyout(&a, reinterpret_cast<void *>(static_cast<uintptr_t>(w[1])), sizeof(a));
}

bytes host_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
}

bytes text(const std::string &s)
{
    return bytes(s.begin(), s.end());
}

uint32_t get32(const bytes &b, size_t at)
{
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

void put16(bytes &b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

void put32(bytes &b, size_t at, uint32_t v)
{
    for (size_t i = 0; i < 4; i++) {
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
}

constexpr size_t E_TYPE = 16, E_ENTRY = 24, E_PHOFF = 28, E_PHNUM = 44;
constexpr size_t P_OFFSET = 4, P_VADDR = 8, P_FILESZ = 16, P_MEMSZ = 20;
constexpr uint32_t PT_LOAD = 1, PT_INTERP = 3;

// The program headers' offsets.
std::vector<size_t> phdrs(const bytes &b)
{
    std::vector<size_t> out;
    unsigned n = uint32_t{b[E_PHNUM]} << 8 | b[E_PHNUM + 1];
    for (unsigned i = 0; i < n; i++) {
        out.push_back(get32(b, E_PHOFF) + 32 * i);
    }
    return out;
}

// Turns the first program header that is not loadable into an interpreter header naming a path
// of len bytes (its NUL included) written at the end of the first page's header area.
void add_interp(bytes &b, uint32_t len, const std::string &path)
{
    for (size_t ph : phdrs(b)) {
        if (get32(b, ph) != PT_LOAD) {
            uint32_t at = 4096 - len;
            put32(b, ph, PT_INTERP);
            put32(b, ph + P_OFFSET, at);
            put32(b, ph + P_FILESZ, len);
            put32(b, ph + P_MEMSZ, len);
            for (uint32_t i = 0; i < len; i++) {
                b[at + i] = i + 1 < len ? static_cast<uint8_t>(i < path.size() ? path[i] : 'x') : 0;
            }
            return;
        }
    }
    ADD_FAILURE() << "no header to turn into an interpreter header";
}

class Exec : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        usertest::put_file("/t/show", host_file(usertest::usr_program("exec")), 0755);
    }

    // Runs the exec program with the arguments given.
    static usertest::outcome exec(const std::vector<std::string> &args)
    {
        usertest::call_installed probe(PROBE_SLOT, 2, probe_call);
        return usertest::run({usertest::usr_program("exec"), args});
    }

    // Executes path from the exec program with the arguments after its name.
    static std::string call(const std::string &path, const std::vector<std::string> &args = {},
                            const std::vector<std::string> &pre = {})
    {
        std::vector<std::string> a = {"call"};
        a.insert(a.end(), pre.begin(), pre.end());
        a.push_back(path);
        a.insert(a.end(), args.begin(), args.end());
        usertest::outcome r = exec(a);
        EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out;
        return r.out;
    }

    // What the exec program prints when its execve failed and it kept running.
    static std::string refused(int error)
    {
        return "execve: " + std::to_string(-error) + "\nstill here\ncomm exec\n";
    }
};

std::string interp_program()
{
    return std::string(TORVA_USR_BINARY_DIR) + "/tests/exec/exec_interp";
}

struct file_case {
    const char *what;
    bytes contents;
    int mode;
    int error;
};

TEST_F(Exec, FilesTheCheckRefusesLeaveTheCallerRunning)
{
    const file_case cases[] = {
        {"an empty file", {}, 0755, torva::ENOEXEC},
        {"no execute bit, even for the superuser", text("#!/t/show\n"), 0644, torva::EACCES},
        {"a script of blanks after #!", text("#!  \t \n"), 0755, torva::ENOEXEC},
        {"a script naming nothing at all", text("#!"), 0755, torva::ENOEXEC},
        {"neither a script nor ELF", text("hello\n"), 0755, torva::ENOEXEC},
        {"a script whose interpreter is a script", text("#!/t/script2\n"), 0755, torva::ENOEXEC},
        {"a script whose interpreter does not exist", text("#!/t/none\n"), 0755, torva::ENOENT},
    };
    usertest::put_file("/t/script2", text("#!/t/show\n"), 0755);
    for (const file_case &c : cases) {
        SCOPED_TRACE(c.what);
        usertest::put_file("/t/f", c.contents, c.mode);
        // The caller keeps its program, command name and arguments ("call" "/t/f" and its name).
        EXPECT_EQ(call("/t/f").substr(0, refused(c.error).size()), refused(c.error));
    }
}

TEST_F(Exec, AFileOpenForWritingIsBusy)
{
    usertest::put_file("/t/w", host_file(usertest::usr_program("exec")), 0755);
    torva::vnode *vp = nullptr;
    int flags = torva::FWRITE;
    usertest::in_kernel([&] {
        torva::nameidata nd;
        NDINIT(&nd, torva::NAMEOP_LOOKUP, torva::NAMEF_FOLLOW, torva::UIO_SYSSPACE, "/t/w",
               curthread);
        ASSERT_EQ(torva::vn_open(&nd, &flags, 0, -1), 0);
        NDFREE(&nd, torva::NDFREE_ONLY_PATH_BUFFER);
        vp = nd.vp;
        torva::VOP_UNLOCK(vp, 0, curthread);
    });
    EXPECT_NE(call("/t/w").find("execve: " + std::to_string(-torva::ETXTBSY)), std::string::npos);
    usertest::in_kernel([&] {
        torva::vn_close(vp, flags, curthread->td_ucred, curthread);
    });
    // Closed again, it runs.
    EXPECT_NE(call("/t/w", {"x"}).find("argv 0: x\n"), std::string::npos);
}

TEST_F(Exec, ScriptsRunTheirInterpreterWithOneOptionArgument)
{
    struct script_case {
        const char *first_line;
        std::string want;
    };
    const script_case cases[] = {
        // The original first argument ("a") gives way to the script's path.
        {"#!/t/show -x -y  \n", "argc 4\nargv 0: /t/show\nargv 1: -x -y\nargv 2: /t/s\n"
                                "argv 3: b\n"},
        {"#! \t/t/show\n", "argc 3\nargv 0: /t/show\nargv 1: /t/s\nargv 2: b\n"},
        {"#!/t/show", "argc 3\nargv 0: /t/show\nargv 1: /t/s\nargv 2: b\n"},
    };
    for (const script_case &c : cases) {
        SCOPED_TRACE(c.first_line);
        // A first line without its newline ends the file.
        std::string line = c.first_line;
        usertest::put_file("/t/s", text(line.back() == '\n' ? line + "never read\n" : line), 0755);
        std::string out = call("/t/s", {"a", "b"});
        EXPECT_EQ(out.substr(0, out.find("uid")), c.want);
        // The command name is the interpreter's.
        EXPECT_NE(out.find("comm show\n"), std::string::npos);
    }
}

TEST_F(Exec, ArgumentSpaceAndTheArgumentCache)
{
    struct size_case {
        unsigned total; // bytes of the argument strings, terminators included
        std::string want;
    };
    const size_case cases[] = {
        {244, "args 244\n"},                                         // 244 + 12 = the limit 256
        {245, "args none\n"},                                        // one more is not kept
        {262144, "args none\n"},                                     // the whole space
        {262145, "execve: " + std::to_string(-torva::E2BIG) + "\n"}, // one byte more
    };
    for (const size_case &c : cases) {
        SCOPED_TRACE(c.total);
        usertest::outcome r = exec({"big", std::to_string(c.total), "/t/show"});
        EXPECT_TRUE(r.exited) << r.out;
        EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    }
}

TEST_F(Exec, TheCommandNameIsTheFilesNameCutTo19)
{
    usertest::put_file("/t/abcdefghijklmnopqrstuvwxyz0123", host_file(usertest::usr_program("exec")),
                       0755);
    std::string out = call("/t/abcdefghijklmnopqrstuvwxyz0123");
    EXPECT_NE(out.find("comm abcdefghijklmnopqrs\n"), std::string::npos) << out;
}

TEST_F(Exec, SetUserIdProgramsAndMountsWithoutSetId)
{
    bytes show = host_file(usertest::usr_program("exec"));
    usertest::in_kernel([] {
        // An empty in-memory file system on /nosuid, mounted without set-id.
        torva::vattr va{};
        torva::nameidata nd;
        NDINIT(&nd, torva::NAMEOP_CREATE, torva::NAMEF_LOCK_PARENT | torva::NAMEF_SAVE_NAME,
               torva::UIO_SYSSPACE, "/nosuid", curthread);
        ASSERT_EQ(torva::namei(&nd), 0);
        if (nd.vp == nullptr) {
            torva::vattr_null(&va);
            va.va_type = torva::VDIR;
            va.va_mode = 0755;
            torva::vnode *vp = nullptr;
            ASSERT_EQ(torva::VOP_MKDIR(nd.dvp, &vp, &nd.cn, &va), 0);
            torva::vput(vp);
            torva::vput(nd.dvp);
        } else {
            torva::vput(nd.dvp);
            torva::vrele(nd.vp);
        }
        NDFREE(&nd, torva::NDFREE_ONLY_PATH_BUFFER);
        ASSERT_EQ(torva::kernel_vmount(torva::MNTF_NOSUID, "fstype", "memfs", "fspath", "/nosuid",
                                       nullptr),
                  0);
    });
    usertest::put_file("/t/suid", show, 04755, 0, 0);
    usertest::put_file("/nosuid/suid", show, 04755, 0, 0);
    struct suid_case {
        const char *path;
        std::string want;
    };
    const suid_case cases[] = {
        // The owner's id becomes the effective one; the closed descriptor 0 is opened.
        {"/t/suid", "uid 1000 euid 0\ncomm suid\nargs 2\nfds 7\n"},
        // Without set-id on the mount the caller's ids stay, and so do its descriptors (0 closed,
        // 1 and 2 on the console).
        {"/nosuid/suid", "uid 1000 euid 1000\ncomm suid\nargs 2\nfds 6\n"},
    };
    for (const suid_case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string out = call(c.path, {"a"}, {"-u", "1000", "-c", "0"});
        size_t at = out.find("uid ");
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.substr(at, out.find("text") - at), c.want);
    }
}

TEST_F(Exec, ElfImagesRefusedWhileTheCallerStillRuns)
{
    bytes show = host_file(usertest::usr_program("exec"));
    struct elf_case {
        const char *what;
        void (*change)(bytes &);
        int error;
    };
    const elf_case cases[] = {
        {"an interpreter path of 1025 bytes", [](bytes &b) { add_interp(b, 1025, "/t/show"); },
         torva::ENOEXEC},
        {"an interpreter path ending past the first page",
         [](bytes &b) {
             add_interp(b, 16, "/t/show");
             for (size_t ph : phdrs(b)) {
                 if (get32(b, ph) == PT_INTERP) {
                     put32(b, ph + P_OFFSET, 4090);
                 }
             }
         },
         torva::ENOEXEC},
        {"a shared object as the program", [](bytes &b) { put16(b, E_TYPE, 3); }, torva::ENOEXEC},
        {"program headers ending past the first page",
         [](bytes &b) { put32(b, E_PHOFF, 4096 - 16); }, torva::ENOEXEC},
        {"program header offset near 2^32", [](bytes &b) { put32(b, E_PHOFF, 0xfffffff0u); },
         torva::ENOEXEC},
    };
    for (const elf_case &c : cases) {
        SCOPED_TRACE(c.what);
        bytes b = show;
        c.change(b);
        usertest::put_file("/t/elf", b, 0755);
        std::string out = call("/t/elf");
        EXPECT_NE(out.find("execve: " + std::to_string(-c.error) + "\nstill here\n"),
                  std::string::npos)
            << out;
    }
}

TEST_F(Exec, ElfLoadFailuresAfterTheOldImageIsGoneEndTheCaller)
{
    bytes show = host_file(usertest::usr_program("exec"));
    struct fatal_case {
        const char *what;
        void (*change)(bytes &);
    };
    const fatal_case cases[] = {
        {"file size above memory size",
         [](bytes &b) {
             for (size_t ph : phdrs(b)) {
                 if (get32(b, ph) == PT_LOAD) {
                     put32(b, ph + P_FILESZ, get32(b, ph + P_MEMSZ) + 1);
                     return;
                 }
             }
         }},
        {"a segment reaching past 2^32",
         [](bytes &b) {
             for (size_t ph : phdrs(b)) {
                 if (get32(b, ph) == PT_LOAD) {
                     put32(b, ph + P_VADDR, 0xfffff000u);
                     put32(b, ph + P_MEMSZ, 0x2000);
                     return;
                 }
             }
         }},
        {"a segment above the user space",
         [](bytes &b) {
             for (size_t ph : phdrs(b)) {
                 if (get32(b, ph) == PT_LOAD) {
                     put32(b, ph + P_VADDR, 0x80001000u);
                     return;
                 }
             }
         }},
        {"an interpreter that does not exist",
         [](bytes &b) { add_interp(b, 10, "/t/nothin"); }},
    };
    for (const fatal_case &c : cases) {
        SCOPED_TRACE(c.what);
        bytes b = show;
        c.change(b);
        usertest::put_file("/t/elf", b, 0755);
        usertest::outcome r = exec({"call", "/t/elf"});
        EXPECT_FALSE(r.exited) << r.out;
        EXPECT_EQ(r.signal, 6);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Exec, AnInterpreterRunsInPlaceOfTheProgram)
{
    // A program naming the exec program (linked at another address) as its interpreter: the
    // interpreter's entry point is where the new image starts, so it is the interpreter that
    // prints the arguments, while the text and data sizes are the program's. With the program's
    // entry point in none of its segments, they all count as data and the text size is 0.
    usertest::put_file("/t/interp", host_file(interp_program()), 0755);
    struct interp_case {
        const char *what;
        bool entry_outside;
        const char *sizes;
    };
    const interp_case cases[] = {
        {"entry in the text", false, "text 3 data 198\n"},
        {"entry outside every segment", true, "text 0 data 198\n"},
    };
    for (const interp_case &c : cases) {
        SCOPED_TRACE(c.what);
        bytes b = host_file(usertest::usr_program("exec"));
        add_interp(b, 10, "/t/interp");
        if (c.entry_outside) {
            put32(b, E_ENTRY, 0x10);
        }
        usertest::put_file("/t/withinterp", b, 0755);
        std::string out = call("/t/withinterp", {"q"});
        EXPECT_NE(out.find("argc 1\nargv 0: q\n"), std::string::npos) << out;
        EXPECT_NE(out.find("comm withinterp\n"), std::string::npos) << out;
        EXPECT_NE(out.find(c.sizes), std::string::npos) << out;
    }
}

TEST_F(Exec, APositionIndependentInterpreterLoadsAtTheComputedBase)
{
    // A shared object as the interpreter (usr/tests/exec/dyninterp.S: no relocations; it prints
    // where its entry point runs) is loaded at the base the program's data leave free: its data
    // segment's page plus the data limit, rounded up to a page.
    const std::string dyn = std::string(TORVA_USR_BINARY_DIR) + "/tests/exec/exec_dyninterp";
    bytes interp = host_file(dyn);
    ASSERT_EQ(uint32_t{interp[E_TYPE]} << 8 | interp[E_TYPE + 1], 3u) << "a shared object";
    usertest::put_file("/t/dyninterp", interp, 0755);
    bytes b = host_file(usertest::usr_program("exec"));
    uint32_t entry = get32(b, E_ENTRY);
    uint32_t data = 0;
    for (size_t ph : phdrs(b)) {
        uint32_t va = get32(b, ph + P_VADDR);
        if (get32(b, ph) == PT_LOAD && !(entry >= va && entry - va < get32(b, ph + P_MEMSZ))) {
            data = va & ~0xfffu;
        }
    }
    ASSERT_NE(data, 0u);
    int32_t limit = 0;
    usertest::in_kernel([&] { limit = torva::maxdsiz; });
    uint32_t base = (data + static_cast<uint32_t>(limit) + 0xfffu) & ~0xfffu;
    add_interp(b, 13, "/t/dyninterp");
    usertest::put_file("/t/withdyn", b, 0755);
    std::string out = call("/t/withdyn");
    char want[16];
    std::snprintf(want, sizeof(want), "%08x\n", base + get32(interp, E_ENTRY));
    EXPECT_EQ(out, want);
}

TEST_F(Exec, FallbackBrandZeroRefusesUnbrandedPrograms)
{
    // The cross-built programs carry no brand: only the fallback brand takes them.
    std::string out = call("/t/show", {}, {"-b", "0"});
    usertest::in_kernel([] { torva::elf32_fallback_brand = 9; });
    EXPECT_EQ(out.substr(0, refused(torva::ENOEXEC).size()), refused(torva::ENOEXEC)) << out;
    EXPECT_NE(call("/t/show", {"z"}).find("argv 0: z\n"), std::string::npos);
}

TEST_F(Exec, BigTlbEnvironmentStrings)
{
    struct btlb_case {
        const char *what;
        std::vector<std::string> pre; // the exec program's options
        uint32_t wired;               // the system's big-TLB memory
        int error;                    // 0: the program runs
    };
    const btlb_case cases[] = {
        {"a size of 0", {"-e", "BTLB_SIZE_MB=0"}, 0, torva::EINVAL},
        {"a size that is no number", {"-e", "BTLB_SIZE_MB=12x"}, 0, torva::EINVAL},
        {"a size without a flag", {"-e", "BTLB_SIZE_MB=16"}, 0, torva::EINVAL},
        // 4096 megabytes are 2^32 bytes: a size, not 0 after wrapping.
        {"4096 megabytes", {"-e", "BTLB_FLAG=BTLB_EXEC", "-e", "BTLB_SIZE_MB=4096"}, 0,
         torva::ENOMEM},
        {"a size beyond 32 bits", {"-e", "BTLB_FLAG=BTLB_EXEC", "-e", "BTLB_SIZE_MB=4294967296"},
         0, torva::EINVAL},
        {"a flag without big-TLB memory", {"-e", "BTLB_FLAG=BTLB_EXEC"}, 0, torva::ENOMEM},
        {"a flag, unprivileged", {"-u", "1000", "-e", "BTLB_FLAG=BTLB_EXEC_ALL"}, 64 << 20,
         torva::EPERM},
        {"not exactly a flag string", {"-e", "BTLB_FLAG=BTLB_EXECUTE"}, 0, 0},
    };
    for (const btlb_case &c : cases) {
        SCOPED_TRACE(c.what);
        usertest::in_kernel([&] { torva::btlb_wired_mem_sz = c.wired; });
        std::string out = call("/t/show", {"r"}, c.pre);
        usertest::in_kernel([] { torva::btlb_wired_mem_sz = 0; });
        if (c.error == 0) {
            EXPECT_NE(out.find("argv 0: r\n"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.substr(0, refused(c.error).size()), refused(c.error)) << out;
        }
    }
}

TEST_F(Exec, BigTlbRegistrationRefusalsFailTheExec)
{
    // The registration is asked for the size in megabytes; a refusal fails the exec with its
    // error, and one that names the area's owner (a process id, not an error) with EBUSY.
    struct registration_case {
        const char *what;
        int answer;
        int error;
    };
    const registration_case cases[] = {
        {"refused with an error", torva::EAGAIN, torva::EAGAIN},
        {"refused by naming the area's owner", 5000, torva::EBUSY},
    };
    for (const registration_case &c : cases) {
        SCOPED_TRACE(c.what);
        usertest::in_kernel([&] {
            torva::btlb_wired_mem_sz = 64 << 20;
            torva::btlb_proc_register_answer = c.answer;
            torva::btlb_proc_register_last_mb = 0;
        });
        std::string out =
            call("/t/show", {"r"}, {"-e", "BTLB_FLAG=BTLB_EXEC", "-e", "BTLB_SIZE_MB=16"});
        uint32_t asked = 0;
        usertest::in_kernel([&] {
            asked = torva::btlb_proc_register_last_mb;
            torva::btlb_proc_register_answer = 0;
            torva::btlb_wired_mem_sz = 0;
        });
        EXPECT_EQ(asked, 16u);
        EXPECT_EQ(out.substr(0, refused(c.error).size()), refused(c.error)) << out;
    }
}

TEST_F(Exec, TheVectorsStackSettings)
{
    struct setting {
        const char *name;
        uint32_t value;
    };
    const setting settings[] = {
        {"kern.usrstack", 0x3ffff000},
        {"kern.ps_strings", 0x3fffeff0},
        {"kern.stackprot", 7},
        {"kern.ps_arg_cache_limit", 256},
        {"kern.elf32.fallback_brand", 9},
        {"kern.fallback_elf_brand", 9},
    };
    usertest::in_kernel([&] {
        for (const setting &st : settings) {
            uint32_t v = 0;
            size_t len = sizeof(v);
            EXPECT_EQ(torva::kernel_sysctlbyname(curthread, st.name, &v, &len, nullptr, 0, nullptr,
                                                 0),
                      0)
                << st.name;
            EXPECT_EQ(len, sizeof(v)) << st.name;
            EXPECT_EQ(v, st.value) << st.name;
        }
    });
}

TEST_F(Exec, DataStartingInTheTextsLastPage)
{
    // The file page the two segments share: the data's part of it reaches the data's own page by
    // copy, so the data reads as linked and can be written, and the text still runs.
    usertest::outcome r =
        usertest::run({std::string(TORVA_USR_BINARY_DIR) + "/tests/exec/exec_packed"});
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "data 12345678 packed\ndata 12345679 Packed\n");
}

// Seeded mutations of the ELF header and program headers at their edges (offsets near the first
// page's end, interpreter lengths 1024 and 1025, sizes and addresses near 2^32, segments above
// the user space): every image either runs, is refused while the caller keeps its old image
// (its name and sizes unchanged), or ends the caller with signal 6 once the old image was gone
// (or with the signal its own faulty code raises). The kernel itself never fails.
TEST_F(Exec, MutatedElfHeadersEndCleanly)
{
    const bytes show = host_file(usertest::usr_program("exec"));
    const uint32_t edges[] = {0,          1,          0x20,       0x3e0,      0xfe0,
                              0xfff,      0x1000,     0x1001,     0x7ffff000, 0x80000000,
                              0x80001000, 0xfffff000, 0xffffffe0, 0xffffffff};
    uint64_t state = 0x9e3779b97f4a7c15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const std::string refusal = "still here\ncomm exec\n";
    // Both ends are reached: refusals that keep the caller, and ends after the old image went.
    bool kept = false, ended = false;
    for (int round = 0; round < 60; round++) {
        bytes b = show;
        std::vector<size_t> ph = phdrs(b);
        std::string what;
        for (int n = 1 + static_cast<int>(next() % 3); n > 0; n--) {
            uint32_t v = edges[next() % std::size(edges)];
            size_t h = ph[next() % ph.size()];
            switch (next() % 8) {
            case 0:
                put32(b, E_PHOFF, v);
                what += " phoff";
                break;
            case 1:
                put16(b, E_PHNUM, static_cast<uint16_t>(v));
                what += " phnum";
                break;
            case 2:
                put32(b, h + P_OFFSET, v);
                what += " offset";
                break;
            case 3:
                put32(b, h + P_VADDR, v);
                what += " vaddr";
                break;
            case 4:
                put32(b, h + P_FILESZ, v);
                what += " filesz";
                break;
            case 5:
                put32(b, h + P_MEMSZ, v);
                what += " memsz";
                break;
            case 6:
                add_interp(b, (next() & 1) != 0 ? 1024 : 1025, "/t/show");
                what += " interp";
                break;
            default:
                put32(b, E_ENTRY, v);
                what += " entry";
                break;
            }
        }
        SCOPED_TRACE("round " + std::to_string(round) + ":" + what);
        usertest::put_file("/t/mut", b, 0755);
        usertest::outcome r = exec({"call", "/t/mut"});
        size_t at = r.out.find(refusal);
        if (at != std::string::npos) {
            // Refused early: the old image is intact.
            EXPECT_TRUE(r.exited);
            EXPECT_NE(r.out.find("text 3 data 198\n", at), std::string::npos) << r.out;
            kept = true;
        } else if (!r.exited) {
            EXPECT_NE(r.signal, 0);
            ended = ended || r.signal == 6;
        }
    }
    EXPECT_TRUE(kept);
    EXPECT_TRUE(ended);
}

} // namespace
