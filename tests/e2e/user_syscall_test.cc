// System calls and user faults from cross-built programs running through the kernel: the
// register convention of the direct, indirect (0) and quad (198) calls, results and errors in
// v0/v1/a3, stack arguments that cannot be read, calls in delay slots and their restart, and
// the signals of user faults.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "sys/sys/errno.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/sysent.h"
#include "tests/sys/user_harness.h"

namespace {

// The probe call the syscalls program calls at slots 210 and 199. The first argument word
// asks for an error (0xdead0000 | errno) or, once armed, a restart (0x5e570000); otherwise the
// probe answers with its fourth and fifth argument words in v0 and v1, so that the program sees
// which words reached the kernel.
constexpr int PROBE_SLOT = 210;
constexpr int QUAD_EXCEPTION = 199;
constexpr uint32_t PROBE_RESTART = 0x5e570000;

std::atomic<int> probe_calls{0};
std::atomic<bool> restart_armed{false};

int probe(torva::thread *, const void *uap, int32_t *retval)
{
    uint32_t w[torva::SYSCALL_MAXARGS];
    std::memcpy(w, uap, sizeof(w));
    probe_calls++;
    if ((w[0] & 0xffff0000u) == 0xdead0000u) {
        return static_cast<int>(w[0] & 0xffffu);
    }
    if (w[0] == PROBE_RESTART && restart_armed.exchange(false)) {
        return torva::ERESTART;
    }
    retval[0] = static_cast<int32_t>(w[3]);
    retval[1] = static_cast<int32_t>(w[4]);
    return 0;
}

// Installs the probe for the life of the object.
struct probe_installed {
    usertest::call_installed slot{PROBE_SLOT, 6, probe};
    usertest::call_installed quad{QUAD_EXCEPTION, 6, probe};
};

struct call_case {
    const char *name;
    const char *line; // what the program prints
    int calls;        // times the probe runs
};

// The program's arguments (see usr/tests/syscalls/syscalls.c): a0-a3 = 1 2 3 0x44 and stack
// words 0x55 0x66 for the direct call; for the indirect call a1-a3 = 1 2 3 and stack words 0x44
// 0x55 0x66; for the quad calls a2 a3 = 1 2 and stack words 3 0x44 0x55 0x66. Either way the
// probe's argument words are 1 2 3 0x44 0x55 0x66, and it answers v0 = 0x44, v1 = 0x55.
const call_case call_cases[] = {
    {"direct", "direct v0=00000044 v1=00000055 a3=00000000 path=0\n", 1},
    {"indirect", "indirect v0=00000044 v1=00000055 a3=00000000 path=0\n", 1},
    // Quad calls: v0 in v1 too, except for code 199.
    {"quad", "quad v0=00000044 v1=00000044 a3=00000000 path=0\n", 1},
    {"quad199", "quad199 v0=00000044 v1=00000055 a3=00000000 path=0\n", 1},
    // Errors: the number in v0 and a3 = 1; v1 keeps its value, but a quad call's error is in
    // both.
    {"error", "error v0=00000016 v1=00000077 a3=00000001 path=0\n", 1},
    {"quaderror", "quaderror v0=00000016 v1=00000016 a3=00000001 path=0\n", 1},
    // Stack arguments at an unmapped sp: EFAULT without calling the probe.
    {"badstack", "badstack v0=0000000e v1=00000077 a3=00000001 path=0\n", 0},
    // In a delay slot: on at the branch target.
    {"delayslot", "delayslot v0=00000044 v1=00000055 a3=00000000 path=1\n", 1},
    // A restart of a call in a delay slot: the branch and the call run again.
    {"restart", "restart v0=00000044 v1=00000055 a3=00000000 path=1\n", 2},
    // write (4) from an unmapped buffer: EFAULT.
    {"writefault", "writefault v0=0000000e v1=00000077 a3=00000001 path=0\n", 0},
};

TEST(UserSyscall, RegisterConventionFromAProgram)
{
    probe_installed installed;
    for (const call_case &c : call_cases) {
        SCOPED_TRACE(c.name);
        probe_calls = 0;
        restart_armed = std::string(c.name) == "restart";
        usertest::outcome r = usertest::run({usertest::usr_program("syscalls"), {c.name}});
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.line);
        EXPECT_EQ(probe_calls.load(), c.calls);
        EXPECT_FALSE(restart_armed.load());
    }
}

// A call without an entry ends the program with SIGSYS before it goes on.
TEST(UserSyscall, AbsentCallEndsTheProgramWithSigsys)
{
    usertest::outcome r = usertest::run({usertest::usr_program("syscalls"), {"absent"}});
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, torva::SIGSYS);
    EXPECT_EQ(r.out, "");
}

struct fault_case {
    const char *what;
    int signal;
    int code;
};

// A store to read-only memory is a bus error with the write fault's code (2); a load from an
// unmapped page a segmentation fault with the read fault's (1); a user load from a kernel
// address an address error, a bus error (code 0); so is an unaligned store to read-only memory,
// which the unaligned-access emulation cannot complete.
const fault_case fault_cases[] = {
    {"rostore", torva::SIGBUS, 2},
    {"unmapped", torva::SIGSEGV, 1},
    {"kseg0", torva::SIGBUS, 0},
    {"rounaligned", torva::SIGBUS, 0},
};

TEST(UserFault, FaultsEndTheProgramWithTheirSignal)
{
    for (const fault_case &c : fault_cases) {
        SCOPED_TRACE(c.what);
        usertest::outcome r = usertest::run({usertest::usr_program("faults"), {c.what}});
        EXPECT_FALSE(r.exited);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.signal, c.signal);
        EXPECT_EQ(r.code, c.code);
    }
}

// Unaligned loads and stores complete; one in a branch's delay slot resumes at the target.
TEST(UserFault, UnalignedAccessesComplete)
{
    usertest::outcome r = usertest::run({usertest::usr_program("faults"), {"unaligned"}});
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0);
    // Memory is big-endian: bytes 11 22 33 44 55 66 77 88 00 00 00 00.
    EXPECT_EQ(r.out, "lw in a delay slot: 22334455, skipped: yes\n"
                     "sw: 55a1b2c3 d4000000, lh: 17493\n");
}

// The stack grows on first touch, with zeroed pages.
TEST(UserFault, StackPagesAreMadeOnFirstTouch)
{
    usertest::outcome r = usertest::run({usertest::usr_program("faults"), {"deepstack"}});
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "deep stack ok\n");
}

} // namespace
