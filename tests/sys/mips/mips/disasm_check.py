#!/usr/bin/env python3
"""Checks the debugger's disassembler against the cross toolchain's objdump.

A corpus of instruction words covers every major opcode, special function, regimm condition,
coprocessor-0 and coprocessor-1 form (moves, branches, operations, registers) and the
floating-point operations in each format, each encoded as the processor defines it (fields that
must be zero are zero). The words are assembled into an object for a MIPS III processor (the
instruction set the debugger's tables describe) and disassembled by
`mips-linux-gnu-objdump -d -M no-aliases`; the disasm_dump program given as argument prints our
text for the same words at the same addresses. Both are reduced to a mnemonic and a list of
operands, mapping the names that are spelled differently (NAMES, C0_REGS, FP_OPS); numbers are
compared by value. Forms whose meaning differs are listed in KNOWN, each with the reason; the
check fails on any other difference, and on a KNOWN entry that no longer differs."""
import os
import re
import subprocess
import sys
import tempfile

AS = "mips-linux-gnu-as"
OBJDUMP = "mips-linux-gnu-objdump"

# Register and field values used throughout the corpus.
RS, RT, RD, SA = 4, 5, 2, 3  # a0, a1, v0, shift 3
FS, FT, FD = 2, 4, 6


def r_type(op, rs=0, rt=0, rd=0, sa=0, fn=0):
    return (op << 26) | (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | fn


def i_type(op, rs=0, rt=0, imm=0):
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xffff)


def corpus():
    """(label, word) pairs; a label names the form for KNOWN."""
    out = []
    # Major opcodes with an immediate (branches, arithmetic, loads and stores), forward and back.
    two_reg_branch = {4, 5, 20, 21}
    one_reg_branch = {6, 7, 22, 23}
    for op in range(2, 64):
        if op in (16, 17):
            continue
        for imm in (0x10, -0x10):
            if op in (2, 3, 29):
                word = (op << 26) | (0x0214010 if imm > 0 else 0x3fffff0)
            elif op in one_reg_branch:
                word = i_type(op, RS, 0, imm)
            elif op == 15:
                word = i_type(op, 0, RT, imm)
            else:
                word = i_type(op, RS, RT, imm)
            out.append(("op%d" % op, word))
    del two_reg_branch
    # Special functions, each with the fields its form uses.
    shifts = {0, 2, 3, 56, 58, 59, 60, 62, 63}
    var_shifts = {4, 6, 7, 20, 22, 23}
    muldiv = set(range(24, 32))
    arith = set(range(32, 40)) | set(range(42, 48))
    traps = {48, 49, 50, 51, 52, 54}
    for fn in range(64):
        if fn in shifts:
            word = r_type(0, 0, RT, RD, SA, fn)
        elif fn in var_shifts:
            word = r_type(0, RS, RT, RD, 0, fn)
        elif fn == 8:
            word = r_type(0, RS, 0, 0, 0, fn)
        elif fn == 9:
            word = r_type(0, RS, 0, RD, 0, fn)
        elif fn in (16, 18):
            word = r_type(0, 0, 0, RD, 0, fn)
        elif fn in (17, 19):
            word = r_type(0, RS, 0, 0, 0, fn)
        elif fn in muldiv | traps:
            word = r_type(0, RS, RT, 0, 0, fn)
        elif fn in arith:
            word = r_type(0, RS, RT, RD, 0, fn)
        else:
            word = r_type(0, 0, 0, 0, 0, fn)
        out.append(("special%d" % fn, word))
    out += [
        ("nop", 0),
        ("jalr ra", r_type(0, RS, 0, 31, 0, 9)),
        ("move addu rt zero", r_type(0, RS, 0, RD, 0, 33)),
        ("move addu rs zero", r_type(0, 0, RT, RD, 0, 33)),
        ("move or rt zero", r_type(0, RS, 0, RD, 0, 37)),
        ("move or rs zero", r_type(0, 0, RT, RD, 0, 37)),
        ("break code", r_type(0, 0, 5, 0, 0, 13)),
        ("trap code", r_type(0, RS, RT, 0, 7, 52)),
        ("li addiu", i_type(9, 0, RD, 5)),
        ("li addiu negative", i_type(9, 0, RD, -5)),
        ("li ori", i_type(13, 0, RD, 0x8005)),
    ]
    # Regimm conditions.
    for rt in range(32):
        out.append(("regimm%d" % rt, i_type(1, RS, rt, 3)))
        out.append(("regimm%d" % rt, i_type(1, RS, rt, -3)))
    # Coprocessor 0: moves of every register, the rs forms, branches and operations.
    for rd in range(32):
        out.append(("mfc0", r_type(16, 0, RS, rd)))
        out.append(("dmtc0", r_type(16, 5, RS, rd)))
    for rs in range(16):
        if rs == 8:
            for rt in range(4):
                out.append(("bc0 rt%d" % rt, i_type(16, 8, rt, 3)))
        else:
            out.append(("cop0 rs%d" % rs, r_type(16, rs, RS, 12)))
    for fn in range(64):
        out.append(("c0 op%d" % fn, r_type(16, 16, 0, 0, 0, fn)))
    # Coprocessor 1: moves, branches and the operations in single, double and word format.
    for rs in range(16):
        if rs == 8:
            for rt in range(4):
                out.append(("bc1 rt%d" % rt, i_type(17, 8, rt, -3)))
        else:
            out.append(("cop1 rs%d" % rs, r_type(17, rs, RS, FS)))
    unary = {4, 5, 6, 7} | set(range(8, 16)) | set(range(32, 40))
    for fmt, fmt_name in ((16, "s"), (17, "d"), (20, "w")):
        for fn in range(64):
            if fmt == 20 and fn not in (32, 33):
                continue
            if fn >= 48:
                word = r_type(17, fmt, FT, FS, 0, fn)
            elif fn in unary:
                word = r_type(17, fmt, 0, FS, FD, fn)
            else:
                word = r_type(17, fmt, FT, FS, FD, fn)
            out.append(("fp %s %d" % (fmt_name, fn), word))
    return out


# Our names where objdump spells the same thing otherwise.
NAMES = {
    "tlblo0": "c0_entrylo0",
}
# Coprocessor-0 registers: ours by number, objdump's (MIPS III) by number.
OUR_C0 = ["index", "random", "tlblo0", "tlblo1", "context", "tlbmask", "wired", "c0r7",
          "badvaddr", "count", "tlbhi", "c0r11", "sr", "cause", "epc", "prid", "config", "lladr",
          "watchlo", "watchhi", "xcontext", "c0r21", "c0r22", "c0r23", "c0r24", "c0r25", "ecc",
          "cacheerr", "taglo", "taghi", "errepc", "c0r31"]
OBJDUMP_C0 = ["c0_index", "c0_random", "c0_entrylo0", "c0_entrylo1", "c0_context",
              "c0_pagemask", "c0_wired", "$7", "c0_badvaddr", "c0_count", "c0_entryhi",
              "c0_compare", "c0_sr", "c0_cause", "c0_epc", "c0_prid", "c0_config", "c0_lladdr",
              "c0_watchlo", "c0_watchhi", "c0_xcontext", "$21", "$22", "$23", "$24", "$25",
              "c0_ecc", "c0_cacheerr", "c0_taglo", "c0_taghi", "c0_errorepc", "$31"]
C0_REGS = dict(zip(OUR_C0, OBJDUMP_C0))
# Floating-point operations: ours -> objdump's, and the operands objdump leaves out
# ("unary": our last register, the unused ft field; "compare": our first, the unused fd field).
FP_OPS = {"fadd": "add", "fsub": "sub", "fmpy": "mul", "fdiv": "div", "fsqrt": "sqrt",
          "fabs": "abs", "fmov": "mov", "fneg": "neg", "fcvts": "cvt.s", "fcvtd": "cvt.d",
          "fcvtw": "cvt.w"}
FP_UNARY = {"sqrt", "abs", "mov", "neg", "cvt.s", "cvt.d", "cvt.w"}
for c in ("f", "un", "eq", "ueq", "olt", "ult", "ole", "ule", "sf", "ngle", "seq", "ngl", "lt",
          "nge", "le", "ngt"):
    FP_OPS["fcmp." + c] = "c." + c
FP_FORMATS = {"s", "d", "e", "w"}

# Forms whose meaning differs between our text and objdump's: label -> why.
KNOWN = {
    "op29": "objdump decodes opcode 29 as jalx (the MIPS16 jump); the tables have no name "
            "for it, so it prints as an undecodable word",
    "op47": "cache: the operation field is printed as a general register name",
    "op50": "lwc2: the coprocessor-2 register is printed as a general register name",
    "op51": "opcode 51 (lwc3 in the tables) is reserved on MIPS III",
    "op54": "ldc2: the coprocessor-2 register is printed as a general register name",
    "op58": "swc2: the coprocessor-2 register is printed as a general register name",
    "op59": "opcode 59 (swc3 in the tables) is reserved on MIPS III",
    "op62": "sdc2: the coprocessor-2 register is printed as a general register name",
    "break code": "break: the code field is not printed",
    "trap code": "traps: the code field is not printed",
    "bc0 rt2": "bc0fl: the likely bit is not shown (printed as bc0f)",
    "bc0 rt3": "bc0tl: the likely bit is not shown (printed as bc0t)",
    "bc1 rt2": "bc1fl: the likely bit is not shown (printed as bc1f)",
    "bc1 rt3": "bc1tl: the likely bit is not shown (printed as bc1t)",
    "cop0 rs2": "cfc0 is not decoded (printed as the word)",
    "cop0 rs6": "ctc0 is not decoded (printed as the word)",
    "c0 op16": "rfe (a MIPS I operation, reserved on MIPS III) is printed by name",
    "c0 op32": "objdump decodes wait; the table names only the first 32 operations",
    "fp s 32": "cvt.s.s (reserved) is printed with its table name",
    "fp d 33": "cvt.d.d (reserved) is printed with its table name",
    "fp s 34": "cvt.e.s (reserved on MIPS III) is printed with its table name",
    "fp d 34": "cvt.e.d (reserved on MIPS III) is printed with its table name",
    "cop1 rs1": "dmfc1 is not decoded (printed as the word)",
    "cop1 rs5": "dmtc1 is not decoded (printed as the word)",
}
# MIPS III operations the tables leave unnamed ("fop08" ... "fop0f", "fop25").
for fmt in ("s", "d"):
    for fn, name in ((8, "round.l"), (9, "trunc.l"), (10, "ceil.l"), (11, "floor.l"),
                     (12, "round.w"), (13, "trunc.w"), (14, "ceil.w"), (15, "floor.w"),
                     (37, "cvt.l")):
        KNOWN["fp %s %d" % (fmt, fn)] = "%s.%s is printed with its unnamed table entry" % (name,
                                                                                          fmt)


def number(tok):
    try:
        return int(tok, 0)
    except ValueError:
        return None


def split_operands(text):
    if not text:
        return []
    ops = []
    for tok in text.split(","):
        tok = tok.strip()
        m = re.fullmatch(r"(-?\w+)\((\w+)\)", tok)
        if m:
            ops += [m.group(1), "(" + m.group(2) + ")"]
        else:
            ops.append(tok)
    return ops


def norm_value(tok):
    n = number(tok)
    return n & 0xffffffff if n is not None else tok


def ours_form(text):
    if re.fullmatch(r"0x[0-9a-f]+", text):
        return ("word", [int(text, 16)])
    parts = text.split("\t", 1)
    mnem = parts[0]
    ops = split_operands(parts[1] if len(parts) > 1 else "")
    if mnem in ("mfc0", "dmfc0", "mtc0", "dmtc0") and len(ops) == 2:
        ops[1] = C0_REGS[ops[1]]
    m = re.fullmatch(r"(f\w+|fcmp\.\w+)\.(\w+)", mnem)
    if m and m.group(1) in FP_OPS and m.group(2) in FP_FORMATS:
        name = FP_OPS[m.group(1)]
        mnem = name + "." + m.group(2)
        if name in FP_UNARY:
            ops = ops[:2]
        elif name.startswith("c."):
            ops = ops[1:]
    elif m and re.fullmatch(r"fop[0-9a-f]{2}", m.group(1)):
        return ("undefined", [])
    if re.fullmatch(r"(spec|op)[0-7]{2}|\?", mnem):
        return ("undefined", [])
    m = re.fullmatch(r"c0op([0-7]{2})", mnem)
    if m:
        return ("c0", [int(m.group(1), 8)])
    # The floating-point control registers are printed as "f%d" too.
    if mnem in ("cfc1", "ctc1") and len(ops) == 2:
        ops[1] = "$" + ops[1][1:]
    ops = ["$" + o if re.fullmatch(r"f\d+", o) else o for o in ops]
    return (NAMES.get(mnem, mnem), [norm_value(o) for o in ops])


def objdump_form(mnem, text):
    ops = split_operands(text)
    if mnem == ".word":
        return ("word", [int(ops[0], 16)])
    if mnem in ("or", "addu") and len(ops) == 3 and "zero" in ops[1:]:
        other = ops[2] if ops[1] == "zero" else ops[1]
        return ("move", [ops[0], other])
    if mnem == "addiu" and len(ops) == 3 and ops[1] == "zero":
        return ("li", [ops[0], norm_value(ops[2])])
    if mnem in ("dli", "ori") and len(ops) == 2:
        return ("li", [ops[0], norm_value(ops[1])])
    if mnem == "jalr" and len(ops) == 1:
        ops = ["ra"] + ops
    if mnem in ("div", "divu", "ddiv", "ddivu") and len(ops) == 3 and ops[0] == "zero":
        ops = ops[1:]
    if mnem == "c0":
        return ("c0", [int(ops[0], 0)])
    if mnem == "c1":
        return ("c1", [int(ops[0], 0)])
    return (mnem, [norm_value(o) for o in ops])


def equivalent(ours, theirs):
    if ours == theirs:
        return True
    # Our unnamed table entries and the words objdump cannot decode are both "undefined".
    if ours[0] == "undefined" and theirs[0] == "word":
        return True
    if ours[0] == "word" and theirs[0] == "word":
        return ours[1] == theirs[1]
    # Coprocessor operations objdump knows no name for either.
    if theirs[0] in ("c0", "c1") and ours[0] in ("word", "undefined"):
        return True
    return False


def main():
    dump = sys.argv[1]
    items = corpus()
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "corpus.S")
        obj = os.path.join(tmp, "corpus.o")
        with open(src, "w") as f:
            f.write(".set noreorder\n.text\n")
            for _, word in items:
                f.write(".word 0x%08x\n" % word)
        subprocess.run([AS, "-32", "-march=mips3", "-EB", src, "-o", obj], check=True)
        listing = subprocess.run([OBJDUMP, "-d", "-M", "no-aliases", obj], capture_output=True,
                                 text=True, check=True).stdout
    theirs = {}
    for line in listing.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\t([0-9a-f]{8}) \t(\S+)(?:\t(.*))?$", line)
        if m:
            theirs[int(m.group(1), 16)] = (m.group(3), (m.group(4) or "").strip())
    feed = "".join("%x %08x\n" % (i * 4, w) for i, (_, w) in enumerate(items))
    ours = {}
    for line in subprocess.run([dump], input=feed, capture_output=True, text=True,
                               check=True).stdout.splitlines():
        pc, text = line.split("|", 1)
        ours[int(pc, 16)] = text
    failures = []
    differing = set()
    for i, (label, word) in enumerate(items):
        pc = i * 4
        if pc not in theirs or pc not in ours:
            failures.append("%s 0x%08x: missing output" % (label, word))
            continue
        a = ours_form(ours[pc])
        b = objdump_form(*theirs[pc])
        if equivalent(a, b):
            continue
        differing.add(label)
        if label not in KNOWN:
            failures.append("%s 0x%08x: ours %r, objdump %r" % (label, word, ours[pc],
                                                               " ".join(theirs[pc])))
    for label in sorted(set(KNOWN) - differing):
        if any(lab == label for lab, _ in items):
            failures.append("%s: listed as differing, but now agrees with objdump" % label)
        else:
            failures.append("%s: listed as differing, but not in the corpus" % label)
    for f in failures:
        print(f)
    print("%d words compared; %d forms differ as listed" % (len(items), len(differing)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
