// The debugger's machine layer: the register table, the remote debugger's registers and signals,
// single-stepping by a planted break, guarded memory access (a device register sees one access of
// the request's width), instruction classes and branch targets, the per-CPU display and the frame
// a trace starts from.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw/image.h"
#include "hw/machine_fixture.h"
#include "hw/memory.h"
#include "sys/ddb/ddb.h"
#include "sys/mips/mips/db_machdep.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/tlb.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/kdb.h"
#include "sys/sys/signalvar.h"
#include "tests/sys/mips/mips/bus_device.h"
#include "tests/sys/mips/mips/kernel_cpu.h"
#include "tests/sys/mips/mips/user_tlb.h"

namespace torva {
namespace {

test::kernel_cpu cpu0;

// A frame whose word n holds 0x1000 + n, sign-extended pc and Status.
trapframe numbered_frame(int64_t base)
{
    trapframe f{};
    for (int n = 0; n < 73; n++) {
        (&f.zero)[n] = base + n;
    }
    return f;
}

uint64_t big_endian64(const void *p)
{
    auto *b = static_cast<const uint8_t *>(p);
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) {
        v = (v << 8) | b[i];
    }
    return v;
}

// Runs body on a one-CPU machine whose CPU has a running thread; the debugger's state is cleared
// before and after.
void on_cpu(const std::function<void()> &body)
{
    hwtest::run_on_machine(1, [&] {
        test::start_with_empty_tlb(cpu0);
        kdb_frame = nullptr;
        kdb_thread = nullptr;
        kdb_thrctx = nullptr;
        body();
        kdb_frame = nullptr;
        kdb_thread = nullptr;
        kdb_thrctx = nullptr;
        gdb_step_taken = 0;
    });
}

TEST(DbRegs, RowsNameTheFrameWordsInOrder)
{
    const struct {
        const char *name;
        int word;
    } rows[] = {{"at", 1},  {"a0", 4},   {"t3", 11}, {"ta0", 12}, {"ta3", 15}, {"s0", 16},
                {"t9", 25}, {"k1", 27},  {"s8", 30}, {"ra", 31},  {"sr", 32},  {"lo", 33},
                {"hi", 34}, {"bad", 35}, {"cs", 36}, {"pc", 37}};
    for (const auto &r : rows) {
        const db_variable &v = db_regs[r.word - 1];
        EXPECT_STREQ(v.name, r.name);
        EXPECT_EQ(v.offset, static_cast<size_t>(r.word) * 8) << r.name;
    }
    EXPECT_EQ(db_eregs - db_regs, 37);

    // Without a frame the access routine fails; with one it reads and writes the low 32 bits.
    int32_t value = 0;
    kdb_frame = nullptr;
    EXPECT_EQ(db_frame(&db_regs[36], &value, DB_VAR_GET), 0);
    trapframe f = numbered_frame(0x7fffffff00000000);
    kdb_frame = &f;
    EXPECT_EQ(db_frame(&db_regs[36], &value, DB_VAR_GET), 1);
    EXPECT_EQ(value, 37);
    value = -2;
    EXPECT_EQ(db_frame(&db_regs[1], &value, DB_VAR_SET), 1);
    EXPECT_EQ(f.v0, -2); // sign-extended, as the frame keeps 32-bit values
    kdb_frame = nullptr;
}

TEST(GdbRegisters, AvailableRegistersComeFromTheExaminedThread)
{
    on_cpu([] {
        trapframe entry = numbered_frame(0x1000);
        entry.pc = static_cast<int32_t>(0x80123450);
        pcb other{};
        other.pcb_regs = numbered_frame(0x2000);
        thread other_td{};

        // The current thread: from the debugger's frame, 8 bytes in the target's order.
        kdb_frame = &entry;
        kdb_thread = curthread;
        kdb_thrctx = &cpu0.td_pcb;
        for (int regnum = 0; regnum < 40; regnum++) {
            size_t size = 0;
            void *p = gdb_cpu_getreg(regnum, &size);
            EXPECT_EQ(size, 8u);
            bool available = (regnum >= 1 && regnum <= 25) || (regnum >= 28 && regnum <= 32) ||
                             regnum == 36 || regnum == 37;
            if (!available) {
                EXPECT_EQ(p, nullptr) << "register " << regnum;
                continue;
            }
            ASSERT_NE(p, nullptr) << "register " << regnum;
            EXPECT_EQ(big_endian64(p), static_cast<uint64_t>((&entry.zero)[regnum]))
                << "register " << regnum;
        }
        size_t size = 0;
        EXPECT_EQ(gdb_cpu_getreg(26, &size), nullptr);
        EXPECT_EQ(big_endian64(gdb_cpu_getreg(37, &size)), 0xffffffff80123450ull);

        // Another thread: from its control block's frame.
        kdb_thread = &other_td;
        kdb_thrctx = &other;
        EXPECT_EQ(big_endian64(gdb_cpu_getreg(29, &size)), 0x2000u + 29);
        EXPECT_EQ(big_endian64(gdb_cpu_getreg(37, &size)), 0x2000u + 37);
    });
}

TEST(GdbRegisters, SetRegWritesOnlyAvailableRegistersOfTheFrame)
{
    trapframe f = numbered_frame(0x1000);
    const trapframe before = f;
    kdb_frame = &f;
    const uint8_t value[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    for (int regnum = 0; regnum < 40; regnum++) {
        gdb_cpu_setreg(regnum, value);
    }
    for (int n = 0; n < 73; n++) {
        bool written = (n >= 1 && n <= 25) || (n >= 28 && n <= 32) || n == 36 || n == 37;
        EXPECT_EQ((&f.zero)[n], written ? 0x1122334455667788 : (&before.zero)[n]) << "word " << n;
    }
    kdb_frame = nullptr;
}

TEST(GdbSignal, TrapTypesMapToSignals)
{
    const struct {
        int type;
        int sig;
    } cases[] = {{0, SIGEMT},   {1, SIGSEGV}, {5, SIGSEGV},  {6, SIGEMT},  {7, SIGSEGV},
                 {8, SIGEMT},   {9, SIGTRAP}, {10, SIGEMT},  {32, SIGEMT}, {33, SIGSEGV},
                 {39, SIGSEGV}, {40, SIGEMT}, {41, SIGTRAP}, {42, SIGILL}, {43, SIGILL},
                 {44, SIGFPE},  {45, SIGEMT}, {46, SIGEMT},  {47, SIGFPE}, {48, SIGEMT},
                 {-1, SIGEMT}};
    for (const auto &c : cases) {
        EXPECT_EQ(gdb_cpu_signal(c.type, 0), c.sig) << "type " << c.type;
    }
}

// Code placed in the cached direct segment.
constexpr uint32_t CODE = 0x80180000;

// Instruction words in the target's big-endian order, as loaded MIPS code holds them.
void put_code(uint32_t va, std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words) {
        auto *b = static_cast<uint8_t *>(hw::kva_to_host(va));
        b[0] = static_cast<uint8_t>(w >> 24);
        b[1] = static_cast<uint8_t>(w >> 16);
        b[2] = static_cast<uint8_t>(w >> 8);
        b[3] = static_cast<uint8_t>(w);
        va += 4;
    }
}

uint32_t code_word(uint32_t va)
{
    const auto *b = static_cast<const uint8_t *>(hw::kva_to_host(va));
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

TEST(GdbSingleStep, PlantsTheBreakWhereTheBranchGoes)
{
    on_cpu([] {
        constexpr uint32_t FILL = 0x24420001; // addiu v0,v0,1
        const uint32_t beq = 0x10850010;      // beq a0,a1,+0x10 words
        const uint32_t jr_ra = 0x03e00008;
        struct step_case {
            const char *what;
            uint32_t insn;
            int64_t a0, a1, ra;
            uint32_t target;
        } cases[] = {
            {"beq taken", beq, 7, 7, 0, CODE + 4 + 0x40},
            {"beq not taken", beq, 7, 8, 0, CODE + 8},
            {"jr ra", jr_ra, 0, 0, static_cast<int32_t>(CODE + 0x200), CODE + 0x200},
            {"plain instruction", FILL, 0, 0, 0, CODE + 4},
            // A reserved regimm form: the next word (it raises its exception when run).
            {"reserved regimm", 0x04840003, 0, 0, 0, CODE + 4},
        };
        for (const step_case &c : cases) {
            for (uint32_t va = CODE; va < CODE + 0x400; va += 4) {
                put_code(va, {FILL});
            }
            put_code(CODE, {c.insn});
            trapframe f{};
            f.a0 = c.a0;
            f.a1 = c.a1;
            f.ra = c.ra;
            f.pc = static_cast<int32_t>(CODE);
            kdb_frame = &f;
            EXPECT_EQ(gdb_cpu_set_singlestep(), 1) << c.what;
            EXPECT_EQ(code_word(c.target), GDB_BREAK_INSN) << c.what;
            for (uint32_t va = CODE + 4; va < CODE + 0x400; va += 4) {
                if (va != c.target) {
                    ASSERT_EQ(code_word(va), FILL) << c.what << " at " << std::hex << va;
                }
            }
            // Stopped at the planted break: the remote debugger's own.
            f.pc = static_cast<int32_t>(c.target);
            EXPECT_EQ(gdb_not_gdb_break(), 2) << c.what;
            gdb_cpu_clear_singlestep();
            EXPECT_EQ(code_word(c.target), FILL) << c.what;
            EXPECT_EQ(gdb_step_taken, 0);
        }

        // A pc that cannot be read plants nothing.
        trapframe f{};
        f.pc = static_cast<int32_t>(0xc7ff0000); // an unmapped kernel-segment page
        kdb_frame = &f;
        EXPECT_EQ(gdb_cpu_set_singlestep(), 0);
        EXPECT_EQ(gdb_step_taken, 0);
    });
}

TEST(GdbBreak, ClassifiesTheInstructionAtThePc)
{
    on_cpu([] {
        const struct {
            uint32_t insn;
            int result;
        } cases[] = {{0x0005000d, 2},
                     {0x0000000d, 1},
                     {0x0203000d, 1},
                     {0x00000000, 0},
                     {0x2402000d, 0}}; // addiu v0,zero,13: low bits alike, not a break
        trapframe f{};
        f.pc = static_cast<int32_t>(CODE);
        kdb_frame = &f;
        for (const auto &c : cases) {
            put_code(CODE, {c.insn});
            EXPECT_EQ(gdb_not_gdb_break(), c.result) << std::hex << c.insn;
        }
        f.pc = static_cast<int32_t>(0xc7ff0000);
        EXPECT_EQ(gdb_not_gdb_break(), 3);
    });
}

using test::access;
using test::attach_device;
using test::DEV_PA;
using test::regs;
constexpr uint32_t DEV_KVA = hw::KSEG1_BASE + DEV_PA;

TEST(DbBytes, DeviceRegistersSeeOneAccessOfAnAlignedWidth)
{
    on_cpu([] {
        attach_device();
        alignas(8) char buf[16];
        struct rw_case {
            uint32_t offset;
            size_t len;
            size_t skew; // the buffer this far from 8-byte alignment
            std::vector<access> expected;
        } cases[] = {
            {0x08, 8, 0, {{false, 0x08, 8}}},
            {0x10, 4, 0, {{false, 0x10, 4}}},
            {0x12, 2, 0, {{false, 0x12, 2}}},
            {0x10, 3, 0, {{false, 0x10, 1}, {false, 0x11, 1}, {false, 0x12, 1}}},
            // A register or a buffer not aligned to the width: byte by byte.
            {0x04,
             8,
             0,
             {{false, 0x04, 1},
              {false, 0x05, 1},
              {false, 0x06, 1},
              {false, 0x07, 1},
              {false, 0x08, 1},
              {false, 0x09, 1},
              {false, 0x0a, 1},
              {false, 0x0b, 1}}},
            {0x10, 2, 1, {{false, 0x10, 1}, {false, 0x11, 1}}},
        };
        for (const rw_case &c : cases) {
            regs.log.clear();
            std::memset(buf, 0, sizeof(buf));
            ASSERT_EQ(db_read_bytes(DEV_KVA + c.offset, c.len, buf + c.skew), 0);
            EXPECT_EQ(regs.log, c.expected) << "offset " << c.offset << " length " << c.len;
            EXPECT_EQ(std::memcmp(buf + c.skew, regs.bytes + c.offset, c.len), 0);
        }

        regs.log.clear();
        alignas(8) const char value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(db_write_bytes(DEV_KVA + 0x18, 8, value), 0);
        EXPECT_EQ(regs.log, (std::vector<access>{{true, 0x18, 8}}));
        EXPECT_EQ(std::memcmp(regs.bytes + 0x18, value, 8), 0);
    });
}

TEST(DbBytes, UnreachableKernelAddressesFailWithoutAccess)
{
    on_cpu([] {
        // Memory of the cached segment is read and written.
        alignas(8) char buf[8] = {};
        const char text[5] = "ddb!";
        ASSERT_EQ(db_write_bytes(CODE + 1, 4, text), 0);
        ASSERT_EQ(db_read_bytes(CODE + 1, 4, buf), 0);
        EXPECT_EQ(std::memcmp(buf, text, 4), 0);

        const struct {
            uint32_t addr;
            size_t len;
        } bad[] = {
            {0xc7ff0000, 4}, // an unmapped kernel-segment page
            {0xbffffffc, 8}, // runs from the uncached segment into the kernel segment
            {0xfffff000, 4}, // the core-local scratch area
            {0xfffffffc, 8}, // past the end of the address space
        };
        for (const auto &b : bad) {
            EXPECT_NE(db_read_bytes(b.addr, b.len, buf), 0) << std::hex << b.addr;
            EXPECT_NE(db_write_bytes(b.addr, b.len, buf), 0) << std::hex << b.addr;
        }
        uint32_t word = 0;
        EXPECT_NE(gdb_get_value(0xc7ff0000, 4, &word), 0);
        EXPECT_EQ(gdb_put_value(CODE, 4, 0x01020304), 0);
        EXPECT_EQ(gdb_get_value(CODE, 4, &word), 0);
        EXPECT_EQ(word, 0x01020304u);
    });
}

// Kernel data of the image, shown at its kernel addresses.
alignas(8) uint64_t image_word = 0x1122334455667788;
const uint32_t image_constant = 0xfeedf00d;

TEST(DbBytes, KernelImageDataIsReachedAtItsKernelAddress)
{
    on_cpu([] {
        uint32_t kva = hw::image_kva(&image_word);
        alignas(8) char buf[8];
        ASSERT_EQ(db_read_bytes(kva, 8, buf), 0);
        EXPECT_EQ(std::memcmp(buf, &image_word, 8), 0);
        const uint64_t v = 0x0102030405060708;
        ASSERT_EQ(db_write_bytes(kva, 8, reinterpret_cast<const char *>(&v)), 0);
        EXPECT_EQ(image_word, v);

        uint32_t word = 0;
        uint32_t ckva = hw::image_kva(&image_constant);
        ASSERT_EQ(gdb_get_value(ckva, 4, &word), 0);
        EXPECT_EQ(word, 0xfeedf00du);
        EXPECT_NE(gdb_put_value(ckva, 4, 0), 0) << "read-only data is not written";
        EXPECT_EQ(image_constant, 0xfeedf00du);
    });
}

TEST(DbBytes, UserAddressesGoThroughTheCurrentMappingsInTheTargetsByteOrder)
{
    on_cpu([] {
        // 0x00400000 -> 0x100000 writable; 0x00403000 not valid.
        tlb_record rw{0, 0x00400000, test::lo(0x100000, test::PTE_DV),
                      test::lo(0x101000, test::PTE_DV)};
        tlb_record bad{0, 0x00402000, test::lo(0x102000, test::PTE_CLEAN),
                       test::lo(0x103000, test::PTE_INVALID)};
        R4K_TLBWriteIndexed(10, &rw);
        R4K_TLBWriteIndexed(11, &bad);
        const uint8_t code[8] = {0x10, 0x85, 0x00, 0x03, 0x8f, 0xbf, 0x00, 0x1c};
        std::memcpy(test::phys(0x100100), code, sizeof(code));

        char buf[8] = {};
        ASSERT_EQ(db_read_bytes(0x00400100, 8, buf), 0);
        EXPECT_EQ(std::memcmp(buf, code, 8), 0);
        uint32_t insn = 0;
        ASSERT_EQ(db_fetch_insn(0x00400104, &insn), 0);
        EXPECT_EQ(insn, 0x8fbf001cu);
        {
            test::console_capture console;
            EXPECT_EQ(db_disasm(0x00400100, false), 0x00400104u);
            EXPECT_EQ(console.text, "beq\ta0,a1,0x400110");
        }
        ASSERT_EQ(db_store_insn(0x00400108, GDB_BREAK_INSN), 0);
        EXPECT_EQ(std::memcmp(test::phys(0x100108), "\x00\x05\x00\x0d", 4), 0);

        EXPECT_NE(db_read_bytes(0x00403000, 4, buf), 0);
        EXPECT_NE(db_write_bytes(0x00403000, 4, buf), 0);
        EXPECT_NE(db_read_bytes(0x7ffffffc, 8, buf), 0); // runs past the user limit
        EXPECT_EQ(cpu0.td_pcb.pcb_onfault, 0);
    });
}

TEST(DbInstType, ClassesByOpcode)
{
    const struct {
        uint32_t insn;
        int type;
    } cases[] = {
        {0x0080f809, IT_CALL},   // jalr a0
        {0x0000000c, IT_CALL},   // syscall
        {0x03e00008, IT_BRANCH}, // jr ra
        {0x00851021, IT_OTHER},  // addu
        {0x04800003, IT_BRANCH}, // bltz
        {0x04830003, IT_BRANCH}, // bgezl
        {0x04900003, IT_CALL},   // bltzal
        {0x04930003, IT_CALL},   // bgezall
        {0x04880003, IT_OTHER},  // tgei
        {0x0c000010, IT_CALL},   // jal
        {0x08000010, IT_BRANCH}, // j
        {0x10850003, IT_BRANCH}, // beq
        {0x5c800003, IT_BRANCH}, // bgtzl
        {0x45010003, IT_BRANCH}, // bc1t
        {0x44841000, IT_OTHER},  // mtc1
        {0x8c820004, IT_LOAD},   // lw
        {0x80820004, IT_LOAD},   // lb
        {0x9c820004, IT_LOAD},   // lwu
        {0xc4800004, IT_LOAD},   // lwc1
        {0xdc820004, IT_LOAD},   // ld
        {0x88820004, IT_OTHER},  // lwl
        {0xac820004, IT_STORE},  // sw
        {0xa0820004, IT_STORE},  // sb
        {0xe4800004, IT_STORE},  // swc1
        {0xfc820004, IT_STORE},  // sd
        {0xb8820004, IT_OTHER},  // swr
    };
    for (const auto &c : cases) {
        EXPECT_EQ(db_inst_type(c.insn), c.type) << std::hex << c.insn;
    }
}

TEST(DbBranch, TargetsFromTheFrameAndTheFloatingPointCondition)
{
    on_cpu([] {
        trapframe entry{};
        entry.a0 = -1;
        kdb_frame = &entry;
        put_code(CODE, {0x04800003}); // bltz a0,+3
        EXPECT_EQ(next_instr_address(CODE, false), CODE + 4 + 12);
        entry.a0 = 1;
        EXPECT_EQ(next_instr_address(CODE, false), CODE + 8);
        // A pc that cannot be read goes on to the next word.
        EXPECT_EQ(next_instr_address(0xc7ff0000, false), 0xc7ff0004u);

        // bc1t follows the condition bit of the current thread's floating-point status.
        trapframe user{};
        cpu0.td.td_frame = &user;
        put_code(CODE, {0x45010003});
        EXPECT_EQ(branch_taken(0x45010003, CODE, &entry), CODE + 8);
        user.fsr = 0x00800000;
        EXPECT_EQ(branch_taken(0x45010003, CODE, &entry), CODE + 4 + 12);
        cpu0.td.td_frame = nullptr;
    });
}

TEST(DbTrace, AThreadOffTheCpuStartsFromItsSwitchContext)
{
    pcb ctx{};
    ctx.pcb_context[PCB_REG_SP] = static_cast<int32_t>(0xc0801f00);
    ctx.pcb_context[PCB_REG_RA] = static_cast<int32_t>(0x80105678);
    ctx.pcb_regs = numbered_frame(0x3000);
    thread td{};

    td.td_oncpu = NOCPU;
    trapframe scratch = numbered_frame(0x4000);
    trapframe *f = db_trace_frame(&td, &ctx, &scratch);
    EXPECT_EQ(f, &scratch);
    EXPECT_EQ(f->sp, static_cast<int32_t>(0xc0801f00));
    EXPECT_EQ(f->ra, static_cast<int32_t>(0x80105678));
    EXPECT_EQ(static_cast<uint32_t>(f->pc),
              hw::image_kva(reinterpret_cast<const void *>(&mips_cpu_switch)));

    td.td_oncpu = 0;
    EXPECT_EQ(f->a0, 0); // nothing else of the scratch frame is left
    EXPECT_EQ(db_trace_frame(&td, &ctx, &scratch), &ctx.pcb_regs);
}

TEST(DbDisplay, DisassemblyAndThePerCpuRecordPrintThroughTheDebugger)
{
    on_cpu([] {
        put_code(CODE, {0x10850003, 0x8fbf001c});
        std::string text;
        {
            test::console_capture console;
            EXPECT_EQ(db_disasm(CODE, false), CODE + 4);
            db_printf("\n");
            EXPECT_EQ(db_disasm(CODE + 4, false), CODE + 8);
            db_printf("\n");
            pcpu pc{};
            pc.pc_pending_ipis = 0x12;
            pc.pc_next_asid = 7;
            pc.pc_asid_generation = 3;
            db_show_mdpcpu(&pc);
            text = console.text;
        }
        EXPECT_EQ(text, "beq\ta0,a1,0x80180010\n"
                        "lw\tra,28(sp)\n"
                        "ipis         = 0x12\n"
                        "next ASID    = 7\n"
                        "GENID        = 3\n");
    });
}

TEST(DbWatchpoints, NoneAreSupported)
{
    EXPECT_EQ(db_md_set_watchpoint(0x80100000, 4), 0);
    EXPECT_EQ(db_md_clr_watchpoint(0x80100000, 4), 0);
}

} // namespace
} // namespace torva
