// The debugger's trace of a thread: a thread off every CPU is walked from its switch context,
// starting in the switch routine, and the trace ends with the thread's own process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sys/mips/mips/db_machdep.h"
#include "sys/mips/mips/pcb.h"
#include "sys/sys/proc.h"
#include "tests/sys/kern/link_elf/link_elf_test_util.h"
#include "tests/sys/mips/mips/kernel_cpu.h"

namespace torva {
namespace {

TEST(DbTraceThread, AThreadOffTheCpuIsTracedFromTheSwitchRoutine)
{
    elftest::run_with_kernel([] {
        proc p{};
        p.p_pid = 42;
        std::strcpy(p.p_comm, "sleeper");
        pcb ctx{};
        ctx.pcb_context[PCB_REG_SP] = static_cast<int32_t>(0x80201f00);
        ctx.pcb_context[PCB_REG_RA] = static_cast<int32_t>(0x80105678);
        thread td{};
        td.td_proc = &p;
        td.td_pcb = &ctx;
        td.td_oncpu = NOCPU;

        std::string text;
        {
            test::console_capture console;
            EXPECT_EQ(db_trace_thread(&td, -1), 0);
            text = console.text;
        }
        // One frame, in the switch routine (host code, whose frame is printed alone), with the
        // saved return address; then the thread's process.
        size_t first_end = text.find('\n');
        ASSERT_NE(first_end, std::string::npos) << text;
        std::string first = text.substr(0, first_end + 1);
        EXPECT_NE(first.find("mips_cpu_switch+0"), std::string::npos) << text;
        EXPECT_NE(first.find(" ra 0x80105678 sz 0\n"), std::string::npos) << text;
        EXPECT_EQ(text.substr(first_end + 1), "pid 42, process: sleeper\n");
    });
}

} // namespace
} // namespace torva
