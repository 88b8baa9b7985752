// Backtraces on the booted kernel: a cross-built program's stack walked during its system call,
// frame by frame in call order (checked against the program's symbols from the cross toolchain),
// and the kernel's own stack of host code, named from the kernel's symbols at its made-up
// addresses.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hw/image.h"
#include "sys/mips/mips/db_trace.h"
#include "sys/sys/proc.h"
#include "sys/sys/sbuf.h"
#include "sys/sys/stack.h"
#include "sys/sys/sysent.h"
#include "sys/sys/systm.h"
#include "tests/sys/mips/mips/trace_capture.h"
#include "tests/sys/user_harness.h"
#include "tests/usr/subprocess.h"

namespace torva {

using test::capture;
using test::traced;

// The kernel's stack from two known callers: printed, into an array and into a record.
struct host_traces {
    uint32_t pcs[8] = {};
    int npcs = 0;
    stack st = {};
};

[[gnu::noinline]] void traced_inner(host_traces *t)
{
    mips_backtrace(capture);
    t->npcs = mips_get_stacktrace(t->pcs, 8);
    stack_save(&t->st);
    asm volatile("" ::: "memory");
}

[[gnu::noinline]] void traced_outer(host_traces *t)
{
    traced_inner(t);
    asm volatile("" ::: "memory");
}

namespace {

constexpr int TRACE_SLOT = 212;

int trace_call(thread *td, const void *, int32_t *retval)
{
    traced.clear();
    stacktrace_subr(td, td->td_frame, capture);
    retval[0] = 0;
    return 0;
}

// One printed frame: "<name>+<offset> (<args>) ra <ra> sz <size>".
struct frame_text {
    std::string name;
    uint32_t offset = 0;
    uint32_t ra = 0;
    int size = 0;
};

std::vector<frame_text> frames_of(const std::string &text)
{
    std::vector<frame_text> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t plus = line.find("+0x");
        size_t ra = line.find(") ra ");
        size_t sz = line.find(" sz ");
        if (plus == std::string::npos || ra == std::string::npos || sz == std::string::npos) {
            continue;
        }
        frame_text f;
        f.name = line.substr(0, plus);
        f.offset = static_cast<uint32_t>(std::stoul(line.substr(plus + 1), nullptr, 16));
        std::string r = line.substr(ra + 5, sz - ra - 5);
        f.ra = r == "0" ? 0 : static_cast<uint32_t>(std::stoul(r, nullptr, 16));
        f.size = std::stoi(line.substr(sz + 4));
        out.push_back(f);
    }
    return out;
}

// The program's symbols by name, from the cross toolchain's nm.
std::map<std::string, uint32_t> symbols_of(const std::string &program)
{
    std::map<std::string, uint32_t> out;
    usrtest::run_result r = usrtest::run({TORVA_MIPS_NM, program});
    EXPECT_TRUE(r.exited && r.status == 0) << r.err << r.failure;
    std::istringstream in(r.out);
    std::string addr, type, name;
    while (in >> addr >> type >> name) {
        out[name] = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
    }
    return out;
}

TEST(Backtrace, UserStackOfACrossBuiltProgramInCallOrder)
{
    usertest::outcome r;
    {
        usertest::call_installed trace{TRACE_SLOT, 2, trace_call};
        r = usertest::run({usertest::usr_program("backtrace")});
    }
    ASSERT_TRUE(r.exited) << r.signal;
    EXPECT_EQ(r.status, 0);

    std::map<std::string, uint32_t> sym = symbols_of(usertest::usr_program("backtrace"));
    std::vector<frame_text> frames = frames_of(traced);
    // The system-call stub, then each caller out to main; every frame's return address is the
    // place in the next frame's function where the walk continues.
    const char *chain[] = {"sys", "inner", "middle", "outer", "main"};
    ASSERT_GE(frames.size(), std::size(chain)) << traced;
    for (size_t i = 0; i < std::size(chain); i++) {
        SCOPED_TRACE(chain[i]);
        ASSERT_NE(sym.count(chain[i]), 0u);
        char start[16];
        std::snprintf(start, sizeof(start), "0x%x", sym[chain[i]]);
        EXPECT_EQ(frames[i].name, start);
        if (i > 0) {
            EXPECT_EQ(frames[i - 1].ra, sym[chain[i]] + frames[i].offset);
            EXPECT_GT(frames[i].size, 0) << "a function that calls has a frame";
        }
    }
    EXPECT_EQ(frames[0].size, 0) << "the stub keeps no frame";
    char end[64];
    std::snprintf(end, sizeof(end), "pid %d, process: backtrace\n", r.pid);
    EXPECT_NE(traced.find(end), std::string::npos) << traced;
}

TEST(Backtrace, KernelStackOfHostCodeAtItsKernelAddresses)
{
    host_traces t;
    usertest::in_kernel([&] {
        traced.clear();
        traced_outer(&t);
    });
    ASSERT_EQ(traced.rfind("Stack backtrace: \n", 0), 0u) << traced;
    std::vector<frame_text> frames = frames_of(traced);
    const char *chain[] = {"mips_backtrace", "traced_inner", "traced_outer"};
    ASSERT_GE(frames.size(), std::size(chain)) << traced;
    for (size_t i = 0; i < std::size(chain); i++) {
        EXPECT_EQ(frames[i].name, chain[i]) << traced;
        EXPECT_GE(frames[i].ra, hw::IMAGE_KVA_BASE);
        EXPECT_LT(frames[i].ra, hw::image_kva_end());
    }
    // Each return address lies in the next function, at the offset printed there.
    uint32_t outer = hw::image_kva(reinterpret_cast<const void *>(&traced_outer));
    uint32_t inner = hw::image_kva(reinterpret_cast<const void *>(&traced_inner));
    EXPECT_EQ(frames[0].ra, inner + frames[1].offset);
    EXPECT_EQ(frames[1].ra, outer + frames[2].offset);

    // The array: mips_get_stacktrace's own frame, then its caller.
    ASSERT_GE(t.npcs, 3);
    uint32_t value = 0;
    usertest::in_kernel([&] {
        EXPECT_STREQ(fn_name(t.pcs[0] - 1, &value), "mips_get_stacktrace");
        EXPECT_STREQ(fn_name(t.pcs[1] - 1, &value), "traced_inner");
        EXPECT_EQ(value, inner);
        EXPECT_STREQ(fn_name(t.pcs[2] - 1, &value), "traced_outer");
    });

    // The record starts at stack_save's caller and prints with the kernel's names.
    ASSERT_GE(t.st.depth, 2);
    std::string printed;
    usertest::in_kernel([&] {
        sbuf sb;
        char buf[2048];
        sbuf_new(&sb, buf, sizeof(buf), SBUF_FIXEDLEN);
        stack_sbuf_print(&sb, &t.st);
        sbuf_finish(&sb);
        printed = sbuf_data(&sb);
    });
    char first[64];
    std::snprintf(first, sizeof(first), "#0 0x%x at traced_inner+0x%x\n", t.st.pcs[0],
                  t.st.pcs[0] - inner);
    EXPECT_EQ(printed.rfind(first, 0), 0u) << printed;
    EXPECT_NE(printed.find("#1 "), std::string::npos);
    EXPECT_NE(printed.find(" at traced_outer+0x"), std::string::npos) << printed;
}

} // namespace
} // namespace torva
