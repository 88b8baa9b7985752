// The debugger's disassembler: one instruction word, decoded by its major opcode, the special
// function, the regimm condition and the coprocessor operation, printed with the register and
// operation names of the tables below.
#include "sys/ddb/ddb.h"
#include "sys/mips/mips/db_machdep.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

constexpr const char *op_name[64] = {
    "spec",  "bcond", "j",     "jal",    "beq",  "bne",  "blez", "bgtz", "addi", "addiu", "slti",
    "sltiu", "andi",  "ori",   "xori",   "lui",  "cop0", "cop1", "cop2", "cop3", "beql",  "bnel",
    "blezl", "bgtzl", "daddi", "daddiu", "ldl",  "ldr",  "op34", "op35", "op36", "op37",  "lb",
    "lh",    "lwl",   "lw",    "lbu",    "lhu",  "lwr",  "lwu",  "sb",   "sh",   "swl",   "sw",
    "sdl",   "sdr",   "swr",   "cache",  "ll",   "lwc1", "lwc2", "lwc3", "lld",  "ldc1",  "ldc2",
    "ld",    "sc",    "swc1",  "swc2",   "swc3", "scd",  "sdc1", "sdc2", "sd",
};

constexpr const char *spec_name[64] = {
    "sll",    "spec01", "srl",    "sra",    "sllv",    "spec05", "srlv",   "srav",
    "jr",     "jalr",   "spec12", "spec13", "syscall", "break",  "spec16", "sync",
    "mfhi",   "mthi",   "mflo",   "mtlo",   "dsllv",   "spec25", "dsrlv",  "dsrav",
    "mult",   "multu",  "div",    "divu",   "dmult",   "dmultu", "ddiv",   "ddivu",
    "add",    "addu",   "sub",    "subu",   "and",     "or",     "xor",    "nor",
    "spec50", "spec51", "slt",    "sltu",   "dadd",    "daddu",  "dsub",   "dsubu",
    "tge",    "tgeu",   "tlt",    "tltu",   "teq",     "spec65", "tne",    "spec67",
    "dsll",   "spec71", "dsrl",   "dsra",   "dsll32",  "spec75", "dsrl32", "dsra32",
};

constexpr const char *bcond_name[32] = {
    "bltz",   "bgez",   "bltzl",   "bgezl",   "?",    "?", "?",    "?",
    "tgei",   "tgeiu",  "tlti",    "tltiu",   "teqi", "?", "tnei", "?",
    "bltzal", "bgezal", "bltzall", "bgezall", "?",    "?", "?",    "?",
    "?",      "?",      "?",       "?",       "?",    "?", "?",    "?",
};

// Coprocessor-0 operations (the function field of an operation word), named "c0op" and the
// number in octal where the processor has none.
constexpr const char *c0_opname[32] = {
    "c0op00", "tlbr",   "tlbwi",  "c0op03", "c0op04", "c0op05", "tlbwr",  "c0op07",
    "tlbp",   "c0op11", "c0op12", "c0op13", "c0op14", "c0op15", "c0op16", "c0op17",
    "rfe",    "c0op21", "c0op22", "c0op23", "c0op24", "c0op25", "c0op26", "c0op27",
    "eret",   "c0op31", "c0op32", "c0op33", "c0op34", "c0op35", "c0op36", "c0op37",
};

constexpr const char *c0_reg[32] = {
    "index",    "random", "tlblo0",  "tlblo1",   "context",  "tlbmask", "wired",  "c0r7",
    "badvaddr", "count",  "tlbhi",   "c0r11",    "sr",       "cause",   "epc",    "prid",
    "config",   "lladr",  "watchlo", "watchhi",  "xcontext", "c0r21",   "c0r22",  "c0r23",
    "c0r24",    "c0r25",  "ecc",     "cacheerr", "taglo",    "taghi",   "errepc", "c0r31",
};

// Floating-point operations by function; "fop" and the number in hexadecimal where unnamed.
constexpr const char *fop_name[64] = {
    "fadd",    "fsub",      "fmpy",     "fdiv",     "fsqrt",    "fabs",     "fmov",     "fneg",
    "fop08",   "fop09",     "fop0a",    "fop0b",    "fop0c",    "fop0d",    "fop0e",    "fop0f",
    "fop10",   "fop11",     "fop12",    "fop13",    "fop14",    "fop15",    "fop16",    "fop17",
    "fop18",   "fop19",     "fop1a",    "fop1b",    "fop1c",    "fop1d",    "fop1e",    "fop1f",
    "fcvts",   "fcvtd",     "fcvte",    "fop23",    "fcvtw",    "fop25",    "fop26",    "fop27",
    "fop28",   "fop29",     "fop2a",    "fop2b",    "fop2c",    "fop2d",    "fop2e",    "fop2f",
    "fcmp.f",  "fcmp.un",   "fcmp.eq",  "fcmp.ueq", "fcmp.olt", "fcmp.ult", "fcmp.ole", "fcmp.ule",
    "fcmp.sf", "fcmp.ngle", "fcmp.seq", "fcmp.ngl", "fcmp.lt",  "fcmp.nge", "fcmp.le",  "fcmp.ngt",
};

constexpr const char *fmt_name[16] = {
    "s",    "d",    "e",    "fmt3", "w",    "fmt5", "fmt6", "fmt7",
    "fmt8", "fmt9", "fmta", "fmtb", "fmtc", "fmtd", "fmte", "fmtf",
};

constexpr const char *reg_name[32] = {
    "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
    "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
    "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "s8", "ra",
};

// Opcodes and functions the decoder names.
enum : unsigned {
    OP_SPECIAL = 0,
    OP_BCOND = 1,
    OP_J = 2,
    OP_JAL = 3,
    OP_BEQ = 4,
    OP_BNE = 5,
    OP_BLEZ = 6,
    OP_BGTZ = 7,
    OP_ADDI = 8,
    OP_ADDIU = 9,
    OP_SLTI = 10,
    OP_SLTIU = 11,
    OP_ANDI = 12,
    OP_ORI = 13,
    OP_XORI = 14,
    OP_LUI = 15,
    OP_COP0 = 16,
    OP_COP1 = 17,
    OP_BEQL = 20,
    OP_BNEL = 21,
    OP_BLEZL = 22,
    OP_BGTZL = 23,
    OP_DADDI = 24,
    OP_DADDIU = 25,
    OP_LDL = 26,
    OP_LDR = 27,
    OP_LB = 32,
    OP_LWC1 = 49,
    OP_LDC1 = 53,
    OP_SWC1 = 57,
    OP_SDC1 = 61,
};

enum : unsigned {
    F_SLL = 0,
    F_SRL = 2,
    F_SRA = 3,
    F_SLLV = 4,
    F_SRLV = 6,
    F_SRAV = 7,
    F_JR = 8,
    F_JALR = 9,
    F_SYSCALL = 12,
    F_BREAK = 13,
    F_SYNC = 15,
    F_MFHI = 16,
    F_MTHI = 17,
    F_MFLO = 18,
    F_MTLO = 19,
    F_DSLLV = 20,
    F_DSRLV = 22,
    F_DSRAV = 23,
    F_MULT = 24,
    F_DDIVU = 31,
    F_ADD = 32,
    F_ADDU = 33,
    F_OR = 37,
    F_NOR = 39,
    F_SLT = 42,
    F_DSUBU = 47,
    F_TGE = 48,
    F_TEQ = 52,
    F_TNE = 54,
    F_DSLL = 56,
    F_DSRL = 58,
    F_DSRA = 59,
    F_DSLL32 = 60,
    F_DSRL32 = 62,
    F_DSRA32 = 63,
};

// Coprocessor rs field: moves, the branch on condition and the operation bit.
enum : unsigned {
    CP_MF = 0,
    CP_DMF = 1,
    CP_CF = 2,
    CP_MT = 4,
    CP_DMT = 5,
    CP_CT = 6,
    CP_BC = 8,
    CP_OP = 16,
};

// Appends formatted text to a bounded buffer; the length counts what did not fit too.
struct text {
    char *buf;
    size_t size;
    size_t len = 0;

    template <class... A> void put(kfmt<std::type_identity_t<A>...> fmt, A... args)
    {
        char *at = len < size ? buf + len : nullptr;
        size_t room = len < size ? size - len : 0;
        int n = kfmt_detail::snprintf(at, room, fmt.get(), args...);
        if (n > 0) {
            len += static_cast<size_t>(n);
        }
    }
};

struct fields {
    uint32_t word;
    unsigned op, rs, rt, rd, shamt, func;
    int32_t simm;
    uint32_t uimm;

    explicit fields(uint32_t w)
        : word(w), op(w >> 26), rs((w >> 21) & 0x1f), rt((w >> 16) & 0x1f), rd((w >> 11) & 0x1f),
          shamt((w >> 6) & 0x1f), func(w & 0x3f), simm(static_cast<int16_t>(w & 0xffff)),
          uimm(w & 0xffff)
    {
    }
};

// The address a conditional branch at pc goes to when taken (after its delay slot's address).
uint32_t branch_target(const fields &f, uint32_t pc)
{
    return pc + 4 + (static_cast<uint32_t>(f.simm) << 2);
}

void undecodable(text &t, const fields &f)
{
    t.put("0x%08x", f.word);
}

void decode_special(text &t, const fields &f)
{
    const char *name = spec_name[f.func];
    switch (f.func) {
    case F_SLL:
    case F_SRL:
    case F_SRA:
    case F_DSLL:
    case F_DSRL:
    case F_DSRA:
    case F_DSLL32:
    case F_DSRL32:
    case F_DSRA32:
        t.put("%s", name);
        t.put("\t%s,%s,%d", reg_name[f.rd], reg_name[f.rt], static_cast<int>(f.shamt));
        return;
    case F_SLLV:
    case F_SRLV:
    case F_SRAV:
    case F_DSLLV:
    case F_DSRLV:
    case F_DSRAV:
        t.put("%s", name);
        t.put("\t%s,%s,%s", reg_name[f.rd], reg_name[f.rt], reg_name[f.rs]);
        return;
    case F_JR:
        t.put("%s\t%s", name, reg_name[f.rs]);
        return;
    case F_JALR:
        t.put("%s\t%s,%s", name, reg_name[f.rd], reg_name[f.rs]);
        return;
    case F_MFHI:
    case F_MFLO:
        t.put("%s\t%s", name, reg_name[f.rd]);
        return;
    case F_MTHI:
    case F_MTLO:
        t.put("%s\t%s", name, reg_name[f.rs]);
        return;
    default:
        break;
    }
    if (f.func >= F_MULT && f.func <= F_DDIVU) {
        t.put("%s\t%s,%s", name, reg_name[f.rs], reg_name[f.rt]);
    } else if ((f.func >= F_ADD && f.func <= F_NOR) || (f.func >= F_SLT && f.func <= F_DSUBU)) {
        if ((f.func == F_OR || f.func == F_ADDU) && f.rt == 0) {
            t.put("move\t%s,%s", reg_name[f.rd], reg_name[f.rs]);
        } else if ((f.func == F_OR || f.func == F_ADDU) && f.rs == 0) {
            t.put("move\t%s,%s", reg_name[f.rd], reg_name[f.rt]);
        } else {
            t.put("%s", name);
            t.put("\t%s,%s,%s", reg_name[f.rd], reg_name[f.rs], reg_name[f.rt]);
        }
    } else if (f.func >= F_TGE && f.func <= F_TNE && f.func != F_TEQ + 1) {
        t.put("%s\t%s,%s", name, reg_name[f.rs], reg_name[f.rt]);
    } else {
        // syscall, break, sync and the unassigned functions: the name alone.
        t.put("%s", name);
    }
}

void decode_bcond(text &t, const fields &f, uint32_t pc)
{
    const char *name = bcond_name[f.rt];
    if (name[0] == '?') {
        undecodable(t, f);
    } else if ((f.rt & 0x08) != 0) {
        // The trap-on-immediate forms.
        t.put("%s\t%s,%d", name, reg_name[f.rs], f.simm);
    } else {
        t.put("%s\t%s,", name, reg_name[f.rs]);
        t.put("0x%x", branch_target(f, pc));
    }
}

void decode_cop0(text &t, const fields &f, uint32_t pc)
{
    if ((f.rs & CP_OP) != 0) {
        // The table names the first 32 operations; a higher function has no name.
        if (f.func < 32) {
            t.put("%s", c0_opname[f.func]);
        } else {
            undecodable(t, f);
        }
        return;
    }
    switch (f.rs) {
    case CP_MF:
        t.put("mfc0\t%s,%s", reg_name[f.rt], c0_reg[f.rd]);
        return;
    case CP_DMF:
        t.put("dmfc0\t%s,%s", reg_name[f.rt], c0_reg[f.rd]);
        return;
    case CP_MT:
        t.put("mtc0\t%s,%s", reg_name[f.rt], c0_reg[f.rd]);
        return;
    case CP_DMT:
        t.put("dmtc0\t%s,%s", reg_name[f.rt], c0_reg[f.rd]);
        return;
    case CP_BC:
        t.put("bc0%c\t", (f.rt & 1) != 0 ? 't' : 'f');
        t.put("0x%x", branch_target(f, pc));
        return;
    default:
        undecodable(t, f);
        return;
    }
}

void decode_cop1(text &t, const fields &f, uint32_t pc)
{
    if ((f.rs & CP_OP) != 0) {
        t.put("%s.%s\tf%d,f%d,f%d", fop_name[f.func], fmt_name[f.rs & 0xf],
              static_cast<int>(f.shamt), static_cast<int>(f.rd), static_cast<int>(f.rt));
        return;
    }
    switch (f.rs) {
    case CP_MF:
        t.put("mfc1\t%s,f%d", reg_name[f.rt], static_cast<int>(f.rd));
        return;
    case CP_CF:
        t.put("cfc1\t%s,f%d", reg_name[f.rt], static_cast<int>(f.rd));
        return;
    case CP_MT:
        t.put("mtc1\t%s,f%d", reg_name[f.rt], static_cast<int>(f.rd));
        return;
    case CP_CT:
        t.put("ctc1\t%s,f%d", reg_name[f.rt], static_cast<int>(f.rd));
        return;
    case CP_BC:
        t.put("bc1%c\t", (f.rt & 1) != 0 ? 't' : 'f');
        t.put("0x%x", branch_target(f, pc));
        return;
    default:
        undecodable(t, f);
        return;
    }
}

void decode(text &t, const fields &f, uint32_t pc)
{
    const char *name = op_name[f.op];
    switch (f.op) {
    case OP_SPECIAL:
        decode_special(t, f);
        return;
    case OP_BCOND:
        decode_bcond(t, f, pc);
        return;
    case OP_J:
    case OP_JAL:
        t.put("%s\t", name);
        t.put("0x%x", ((pc + 4) & 0xf0000000u) | ((f.word & 0x03ffffffu) << 2));
        return;
    case OP_BEQ:
    case OP_BNE:
    case OP_BEQL:
    case OP_BNEL:
        t.put("%s\t%s,%s,", name, reg_name[f.rs], reg_name[f.rt]);
        t.put("0x%x", branch_target(f, pc));
        return;
    case OP_BLEZ:
    case OP_BGTZ:
    case OP_BLEZL:
    case OP_BGTZL:
        t.put("%s\t%s,", name, reg_name[f.rs]);
        t.put("0x%x", branch_target(f, pc));
        return;
    case OP_ADDIU:
        if (f.rs == 0) {
            t.put("li\t%s,%d", reg_name[f.rt], f.simm);
            return;
        }
        [[fallthrough]];
    case OP_ADDI:
    case OP_SLTI:
    case OP_SLTIU:
    case OP_DADDI:
    case OP_DADDIU:
        t.put("%s\t%s,%s,%d", name, reg_name[f.rt], reg_name[f.rs], f.simm);
        return;
    case OP_ORI:
        if (f.rs == 0) {
            t.put("li\t%s,0x%x", reg_name[f.rt], f.uimm);
            return;
        }
        [[fallthrough]];
    case OP_ANDI:
    case OP_XORI:
        t.put("%s\t%s,%s,0x%x", name, reg_name[f.rt], reg_name[f.rs], f.uimm);
        return;
    case OP_LUI:
        t.put("%s\t%s,0x%x", name, reg_name[f.rt], f.uimm);
        return;
    case OP_COP0:
        decode_cop0(t, f, pc);
        return;
    case OP_COP1:
        decode_cop1(t, f, pc);
        return;
    case OP_LWC1:
    case OP_LDC1:
    case OP_SWC1:
    case OP_SDC1:
        t.put("%s\tf%d,", name, static_cast<int>(f.rt));
        t.put("%d(%s)", f.simm, reg_name[f.rs]);
        return;
    default:
        break;
    }
    if (f.op == OP_LDL || f.op == OP_LDR || f.op >= OP_LB) {
        // Loads, stores and cache operations: register, then the memory operand.
        t.put("%s\t%s,", name, reg_name[f.rt]);
        t.put("%d(%s)", f.simm, reg_name[f.rs]);
        return;
    }
    // cop2, cop3 and the unassigned opcodes.
    undecodable(t, f);
}

} // namespace

size_t db_disasm_insn(uint32_t insn, uint32_t pc, char *buf, size_t size)
{
    text t{buf, size};
    if (size > 0) {
        buf[0] = '\0';
    }
    decode(t, fields(insn), pc);
    return t.len;
}

uint32_t db_disasm(uint32_t addr, bool altfmt)
{
    (void)altfmt;
    uint32_t insn = 0;
    if (db_fetch_insn(addr, &insn) != 0) {
        db_printf("?");
        return addr + 4;
    }
    char line[96];
    db_disasm_insn(insn, addr, line, sizeof(line));
    db_printf("%s", line);
    return addr + 4;
}

} // namespace torva
