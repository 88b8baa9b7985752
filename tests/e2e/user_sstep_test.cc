// Single-stepping the threads of a cross-built program: where the break is planted (past a
// load-linked / store-conditional sequence, at a taken branch's target), a second request before
// the first is cleared, the instruction put back, and another thread of the process running
// through code with the break planted in it by the detour.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/ptrace_machdep.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/sysent.h"
#include "tests/sys/user_harness.h"

namespace {

using torva::thread;

// The call the sstep program makes at this slot (usr/tests/sstep/sstep.c): step single-steps
// the calling thread as if it stood at the address given (its own resume address is kept) and
// answers the planted address; clear clears the step; read reads a word of the process as the
// debugger does.
constexpr int PROBE_SLOT = 213;
constexpr uint32_t PROBE_STEP = 1, PROBE_CLEAR = 2, PROBE_READ = 3;

int probe_call(thread *td, const void *uap, int32_t *retval)
{
    uint32_t w[torva::SYSCALL_MAXARGS];
    std::memcpy(w, uap, sizeof(w));
    torva::proc *p = td->td_proc;
    int error = 0;
    switch (w[0]) {
    case PROBE_STEP: {
        int64_t resume = td->td_frame->pc;
        PROC_LOCK(p);
        torva::ptrace_set_pc(td, w[1]);
        error = torva::ptrace_single_step(td);
        PROC_UNLOCK(p);
        td->td_frame->pc = resume;
        retval[0] = static_cast<int32_t>(td->td_md.md_ss_addr);
        return error;
    }
    case PROBE_CLEAR:
        PROC_LOCK(p);
        error = torva::ptrace_clear_single_step(td);
        PROC_UNLOCK(p);
        retval[0] = 0;
        return error;
    case PROBE_READ: {
        uint32_t v = 0;
        error = torva::ptrace_read_int(td, w[1], &v);
        retval[0] = static_cast<int32_t>(v);
        return error;
    }
    default:
        return torva::EINVAL;
    }
}

struct probe_installed : usertest::call_installed {
    probe_installed() : call_installed(PROBE_SLOT, 3, probe_call) {}
};

std::string sstep()
{
    return usertest::usr_program("sstep");
}

TEST(UserSingleStep, WhereTheBreakIsPlanted)
{
    probe_installed probe;
    usertest::outcome o = usertest::run({sstep(), {"plant"}});
    EXPECT_TRUE(o.exited) << "signal " << o.signal << "\n" << o.out;
    // The store-conditional is 3 instructions after the load-linked: the break goes after it.
    // Without one within 100 instructions the next instruction is stepped to.
    EXPECT_EQ(o.out, "ll_sc: planted at +16, break yes, again " +
                         std::to_string(-torva::EFAULT) +
                         ", restored yes\n"
                         "ll_alone: planted at +4, break yes, restored yes\n"
                         "taken: planted at +16, break yes, restored yes\n"
                         "not_taken: planted at +8, break yes, restored yes\n"
                         "ll_sc +16 after: 3e00008\n");
    EXPECT_NE(usertest::console_text().find("): breakpoint already set at "), std::string::npos);
}

TEST(UserSingleStep, AnotherThreadPassesThePlantedBreakByTheDetour)
{
    probe_installed probe;
    // Both threads on one CPU, and unbound.
    for (int cpu : {0, -1}) {
        usertest::outcome o = usertest::run({sstep(), {"detour", std::to_string(cpu)}, cpu});
        EXPECT_TRUE(o.exited) << "signal " << o.signal << "\n" << o.out;
        EXPECT_EQ(o.out, "branch: planted yes, result 6\n"
                         "plain: planted yes, result 7\n"
                         "likely: planted yes, result 5\n"
                         "call: planted yes, result 42\n")
            << "on CPU " << cpu;
    }
}

TEST(UserSingleStep, TheSteppedThreadStopsAtItsOwnBreak)
{
    probe_installed probe;
    usertest::outcome o = usertest::run({sstep(), {"own"}});
    EXPECT_FALSE(o.exited) << o.out;
    EXPECT_EQ(o.signal, torva::SIGTRAP);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "");
}

} // namespace
