// The stack walker over MIPS kernel code: functions assembled by the cross assembler, loaded as a
// kernel module (so they have symbols), and stacks built for them in kernel memory. Also the
// kernel's own backtraces of host code, and the stack records of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hw/cp0.h"
#include "hw/image.h"
#include "hw/memory.h"
#include "sys/mips/mips/db_trace.h"
#include "sys/mips/mips/exception.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/proc.h"
#include "sys/sys/sbuf.h"
#include "sys/sys/stack.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "tests/sys/kern/link_elf/link_elf_test_util.h"
#include "tests/sys/mips/mips/trace_capture.h"

namespace torva {
namespace {

using test::capture;
using test::traced;

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof(b), "0x%x", v);
    return b;
}

// An address as the kernel's %p prints it.
std::string kptr(uint32_t v)
{
    return v == 0 ? "0" : hex(v);
}

// The expected line of one frame.
std::string frame_line(const std::string &name, uint32_t offset, std::vector<uint32_t> args,
                       uint32_t ra, int size)
{
    std::string s = name + "+" + hex(offset) + " (";
    for (size_t i = 0; i < args.size(); i++) {
        s += (i != 0 ? "," : "") + kptr(args[i]);
    }
    return s + ") ra " + kptr(ra) + " sz " + std::to_string(size) + "\n";
}

// The functions of modules/trace_funcs.S, loaded, with a page of kernel memory for stacks.
struct trace_module {
    linker_file_t lf = nullptr;
    uint32_t stack = 0;

    uint32_t sym(const char *name) const { return elftest::symbol_kva(lf, name); }

    // A big-endian word of the stack page.
    void put(uint32_t kva, uint32_t value) const
    {
        auto *p = static_cast<uint8_t *>(hw::kva_to_host(kva));
        p[0] = static_cast<uint8_t>(value >> 24);
        p[1] = static_cast<uint8_t>(value >> 16);
        p[2] = static_cast<uint8_t>(value >> 8);
        p[3] = static_cast<uint8_t>(value);
    }
};

void with_module(const std::function<void(trace_module &)> &body)
{
    elftest::bytes file = elftest::read_file(TORVA_TRACE_FUNCS);
    elftest::run_with_kernel([&] {
        trace_module m;
        ASSERT_EQ(elftest::load(&link_elf_obj_class, file, "trace_funcs.o", &m.lf), 0);
        m.stack = kmem_alloc(kernel_map, 4 * 4096);
        ASSERT_NE(m.stack, 0u);
        traced.clear();
        body(m);
    });
}

trapframe kernel_frame(uint32_t pc, uint32_t sp, uint32_t ra, std::vector<uint32_t> args)
{
    trapframe f{};
    f.pc = static_cast<int32_t>(pc);
    f.sp = static_cast<int32_t>(sp);
    f.ra = static_cast<int32_t>(ra);
    int64_t *a = &f.a0;
    for (size_t i = 0; i < args.size(); i++) {
        a[i] = static_cast<int32_t>(args[i]);
    }
    return f; // Status 0: kernel mode
}

// The end line of a trace from the test's CPU.
std::string process_line()
{
    std::string s;
    thread *td = curthread;
    char b[64];
    if (td != nullptr && td->td_proc != nullptr) {
        std::snprintf(b, sizeof(b), "curproc pid %d, process: %s\n", td->td_proc->p_pid,
                      td->td_proc->p_comm);
        return b;
    }
    return "curproc NULL\n";
}

// Stack for c -> b -> a, from sp0: c's 40 bytes, b's 24, a's 32. a's return address is a_ra.
uint32_t build_chain(const trace_module &m, uint32_t a_ra)
{
    uint32_t sp0 = m.stack + 0x100;
    uint32_t sp1 = sp0 + 40;
    uint32_t sp2 = sp1 + 24;
    m.put(sp0 + 36, m.sym("frame_b_ret"));
    m.put(sp0 + 40, 0xc0a0); // c's saved a0
    m.put(sp1 + 20, m.sym("frame_a_ret"));
    m.put(sp1 + 24, 0xb0a0); // b's saved a0
    m.put(sp2 + 28, a_ra);
    m.put(sp2 + 32, 0xa0a0); // a's saved a0 and a1
    m.put(sp2 + 36, 0xa0a1);
    return sp0;
}

TEST(StackWalker, WalksProloguesToTheOutermostFrame)
{
    with_module([](trace_module &m) {
        uint32_t sp0 = build_chain(m, 0);
        trapframe f = kernel_frame(m.sym("frame_c_ret"), sp0, 0x1111, {1, 2, 3, 4});
        EXPECT_EQ(stacktrace_subr(nullptr, &f, capture), 3);
        uint32_t a = m.sym("frame_a"), b = m.sym("frame_b"), c = m.sym("frame_c");
        // c's a1 store lies past its branch's delay slot: the register value stays.
        EXPECT_EQ(traced,
                  frame_line("frame_c", m.sym("frame_c_ret") - c, {0xc0a0, 2, 3, 4},
                             m.sym("frame_b_ret"), 40) +
                      frame_line("frame_b", m.sym("frame_b_ret") - b, {0xb0a0, 2, 3, 4},
                                 m.sym("frame_a_ret"), 24) +
                      frame_line("frame_a", m.sym("frame_a_ret") - a, {0xa0a0, 0xa0a1, 3, 4}, 0,
                                 32) +
                      process_line());

        // The same walk into an array, within a limit, and with a function-start table.
        uint32_t pcs[8] = {};
        traced.clear();
        EXPECT_EQ(_stacktrace_subr(nullptr, &f, nullptr, pcs, 2, nullptr, 0), 2);
        EXPECT_EQ(traced, "");
        EXPECT_EQ(pcs[0], m.sym("frame_c_ret"));
        EXPECT_EQ(pcs[1], m.sym("frame_b_ret"));
        std::vector<uint32_t> starts;
        for (uint32_t va = m.sym("trace_before"); va < m.sym("leaf"); va += 4) {
            starts.push_back(va < b ? a : va < c ? b : c);
        }
        starts[0] = m.sym("trace_before");
        EXPECT_EQ(pmc_mips_callchain(pcs, starts.data(), 8, static_cast<int>(starts.size()), &f), 3);
        EXPECT_EQ(pcs[2], m.sym("frame_a_ret"));
    });
}

TEST(StackWalker, StopsAtBadStackPointersLeavesAndDeepStacks)
{
    with_module([](trace_module &m) {
        struct stop_case {
            const char *what;
            uint32_t pc, sp, ra;
            std::string expected;
        };
        uint32_t leaf = m.sym("leaf");
        std::vector<stop_case> cases = {
            {"user address as kernel sp", m.sym("frame_c_ret"), 0x00100000, 0,
             "SP 0x100000: not in kernel\n"},
            {"unaligned sp", m.sym("frame_c_ret"), m.stack + 2, 0,
             "SP " + hex(m.stack + 2) + ": not in kernel\n"},
            {"pc without a symbol", 0x80123450, m.stack, 0, "PC 0x80123450: not in kernel\n"},
            {"leaf with ra unsaved", leaf, m.stack, leaf,
             frame_line("leaf", 0, {0, 0, 0, 0}, leaf, 0) + "stacktrace: loop!\n"},
        };
        for (const stop_case &c : cases) {
            traced.clear();
            trapframe f = kernel_frame(c.pc, c.sp, c.ra, {});
            stacktrace_subr(nullptr, &f, capture);
            EXPECT_EQ(traced, c.expected + process_line()) << c.what;
        }

        // 120 nested calls of rec: 100 frames, then the count line.
        for (uint32_t i = 0; i < 120; i++) {
            m.put(m.stack + 8 * i + 4, m.sym("rec_ret"));
        }
        traced.clear();
        trapframe f = kernel_frame(m.sym("rec_ret"), m.stack, 0, {});
        EXPECT_EQ(stacktrace_subr(nullptr, &f, capture), 100);
        std::string one = frame_line("rec", m.sym("rec_ret") - m.sym("rec"), {0, 0, 0, 0},
                                     m.sym("rec_ret"), 8);
        std::string expected;
        for (int i = 0; i < 100; i++) {
            expected += one;
        }
        EXPECT_EQ(traced, expected + "\nstackframe count exceeded\n" + process_line());
    });
}

TEST(StackWalker, NamesAnExceptionHandlerFromTheTable)
{
    with_module([](trace_module &m) {
        // a was entered from the kernel's exception handler.
        uint32_t handler = hw::image_kva(reinterpret_cast<const void *>(&MipsKernGenException));
        uint32_t sp0 = build_chain(m, handler);
        trapframe f = kernel_frame(m.sym("frame_c_ret"), sp0, 0, {});
        EXPECT_EQ(stacktrace_subr(nullptr, &f, capture), 4);
        // The handler is host code: its frame is named and the walk ends there.
        std::string handler_line =
            frame_line("MipsKernGenException", 0, {0xa0a0, 0xa0a1, 0, 0}, handler, 0);
        ASSERT_GE(traced.size(), handler_line.size() + process_line().size());
        EXPECT_EQ(traced.substr(traced.size() - handler_line.size() - process_line().size()),
                  handler_line + process_line())
            << traced;
        EXPECT_EQ(traced.rfind("frame_c+0x", 0), 0u) << traced;
    });
}

TEST(StackRecordCapture, ThreadNotRunningIsCapturedFromItsPcbFrame)
{
    with_module([](trace_module &m) {
        uint32_t sp0 = build_chain(m, 0);
        pcb tdpcb{};
        tdpcb.pcb_regs.pc = static_cast<int32_t>(m.sym("frame_c_ret"));
        tdpcb.pcb_regs.sp = static_cast<int32_t>(sp0);
        thread td{};
        td.td_pcb = &tdpcb;
        td.td_state = TDS_INHIBITED;
        stack st;
        stack_save_td(&st, &td);
        // Each caller is recorded at its call instruction, 8 bytes before the return address.
        ASSERT_EQ(st.depth, 3);
        EXPECT_EQ(st.pcs[0], m.sym("frame_c_ret"));
        EXPECT_EQ(st.pcs[1], m.sym("frame_b_ret") - 8);
        EXPECT_EQ(st.pcs[2], m.sym("frame_a_ret") - 8);

        // Names through the linker: the nearest symbol of each address.
        sbuf sb;
        char buf[512];
        sbuf_new(&sb, buf, sizeof(buf), SBUF_FIXEDLEN);
        stack_sbuf_print(&sb, &st);
        sbuf_finish(&sb);
        EXPECT_EQ(std::string(sbuf_data(&sb)),
                  "#0 " + hex(st.pcs[0]) + " at frame_c_ret+0\n" + "#1 " + hex(st.pcs[1]) +
                      " at frame_b+0xc\n" + "#2 " + hex(st.pcs[2]) + " at frame_a+0x10\n");

        // Nothing is captured at or below the kernel's entry point.
        stack_capture(&st, hw::IMAGE_ENTRY_KVA, sp0);
        EXPECT_EQ(st.depth, 0);
    });
}

TEST(StackRecordCapture, RunningOrSwappedThreadsPanic)
{
    stack st;
    thread td{};
    pcb tdpcb{};
    td.td_pcb = &tdpcb;
    td.td_state = TDS_RUNNING;
    EXPECT_DEATH(stack_save_td(&st, &td), "stack_save_td: running");
    td.td_state = TDS_INHIBITED;
    td.td_inhibitors = TDI_SWAPPED;
    EXPECT_DEATH(stack_save_td(&st, &td), "stack_save_td: swapped");
}

TEST(StackWalker, UserFrameOfAnotherProcessIsRefused)
{
    with_module([](trace_module &) {
        proc other_proc{};
        thread other{};
        other.td_proc = &other_proc;
        trapframe f = kernel_frame(0x00400100, 0x7fff0000, 0, {});
        f.sr = hw::SR_KSU_USER;
        EXPECT_EQ(stacktrace_subr(&other, &f, capture), 0);
        EXPECT_EQ(traced, "Request thread context not in current process\n");
    });
}

TEST(TrapFrameDump, PrintsEveryRegisterAndErrorPC)
{
    with_module([](trace_module &) {
        trapframe f{};
        int64_t *r = &f.zero;
        for (int i = 0; i < 38; i++) {
            r[i] = 0x1000000000000000 * (i % 8) + i;
        }
        subr_trap_frame_dump(&f, capture);
        EXPECT_EQ(traced.rfind("Trapframe Register Dump:\n"
                               "zero: 0000000000000000  at: 1000000000000001  v0: 2000000000000002"
                               "  v1: 3000000000000003\n",
                               0),
                  0u)
            << traced;
        EXPECT_NE(traced.find("  t8: 0000000000000018  t9: 1000000000000019  s0: 0000000000000010"
                              "  s1: 1000000000000011\n"),
                  std::string::npos)
            << traced;
        EXPECT_NE(traced.find("  pc: 5000000000000025 cause: 4000000000000024 badvaddr: "
                              "3000000000000023\nErrPC: "),
                  std::string::npos)
            << traced;
        EXPECT_EQ(std::count(traced.begin(), traced.end(), '\n'), 12);
        traced.clear();
        subr_trap_frame_dump(&f, nullptr);
        EXPECT_EQ(traced, "");
    });
}

TEST(StackWalker, ThreadOffItsCpuShowsItsSwitchFrameAlone)
{
    with_module([](trace_module &) {
        // As the debugger builds it for a thread that is not on a CPU: the switch routine's
        // address with the saved return address.
        proc other_proc{};
        other_proc.p_pid = 42;
        std::strcpy(other_proc.p_comm, "sleeper");
        thread other{};
        other.td_proc = &other_proc;
        uint32_t sw = hw::image_kva(reinterpret_cast<const void *>(&mips_cpu_switch));
        trapframe f = kernel_frame(sw, 0x80400000, 0xf0001230, {});
        EXPECT_EQ(stacktrace_subr(&other, &f, capture), 1);
        EXPECT_EQ(traced, frame_line("mips_cpu_switch", 0, {0, 0, 0, 0}, 0xf0001230, 0) +
                              "pid 42, process: sleeper\n");
    });
}

} // namespace
} // namespace torva
