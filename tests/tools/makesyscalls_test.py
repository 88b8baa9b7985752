#!/usr/bin/env python3
"""The system-call table generator refuses faulty descriptions, naming the line, and fills
every undescribed slot with nosys; the user stubs it makes from the same description hold one
stub per call under the C library's name, none for module slots.

usage: makesyscalls_test.py <makesyscalls.py>
"""
import os
import subprocess
import sys
import tempfile

GOOD = "202 CALL MPSAFE 6 __sysctl sys/sys/sysctl.h\n210 FREE - 0 lkmnosys -\n"

# (description, text the refusal must contain)
BAD = [
    (GOOD + "202 CALL - 1 again sys/sys/x.h\n", "number 202 already used at line 1"),
    ("489 CALL - 1 toobig sys/sys/x.h\n", "number 489 outside the table of 489"),
    ("5 CALL - 9 wide sys/sys/x.h\n", "argument count 9 is not 0 to 8"),
    ("5 CALL - 1 twice sys/sys/x.h\n6 CALL - 1 twice sys/sys/x.h\n", "twice already described at line 1"),
    ("7 FREE - 0 lkmressys -\n", "a FREE slot holds lkmnosys"),
    ("8 CALL - 1\n", "expected: number kind flags nargs name header"),
]


STUBS_GOOD = GOOD + "1 CALL - 1 sys_exit sys/kern/x.h\n4 CALL - 3 write sys/kern/y.h\n"
# The stub lines, in number order, as the assembler reads them.
STUBS_WANT = ["SYSCALL_STUB_NORETURN _exit, 1", "SYSCALL_STUB write, 4",
              "SYSCALL_STUB __sysctl, 202"]


def run(generator, text, workdir, stubs=False):
    master = os.path.join(workdir, "syscalls.master")
    out = os.path.join(workdir, "syscalls.S" if stubs else "init_sysent.cc")
    with open(master, "w", encoding="utf-8") as f:
        f.write(text)
    if os.path.exists(out):
        os.remove(out)
    mode = ["--stubs"] if stubs else []
    proc = subprocess.run([sys.executable, generator] + mode + [master, out],
                          capture_output=True, text=True)
    return proc, out


def check_stubs(generator, workdir):
    failures = 0
    for text, want in BAD:
        proc, out = run(generator, text, workdir, stubs=True)
        if proc.returncode == 0 or want not in proc.stderr or os.path.exists(out):
            print(f"stubs: not refused as expected ({want!r}): rc={proc.returncode}")
            failures += 1
    proc, out = run(generator, STUBS_GOOD, workdir, stubs=True)
    if proc.returncode != 0:
        print(f"stubs: good description refused: {proc.stderr}")
        return failures + 1
    with open(out, encoding="utf-8") as f:
        got = [" ".join(l.split()) for l in f if l.strip().startswith("SYSCALL_STUB")]
    if got != STUBS_WANT:
        print(f"stubs: {got!r}, not {STUBS_WANT!r}")
        failures += 1
    return failures


def main():
    generator = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as workdir:
        for text, want in BAD:
            proc, out = run(generator, text, workdir)
            if proc.returncode == 0 or want not in proc.stderr or os.path.exists(out):
                print(f"not refused as expected ({want!r}): rc={proc.returncode} {proc.stderr!r}")
                failures += 1
        proc, out = run(generator, GOOD, workdir)
        if proc.returncode != 0:
            print(f"good description refused: {proc.stderr}")
            return 1
        with open(out, encoding="utf-8") as f:
            entries = [l for l in f if "// " in l and ":" in l.split("// ", 1)[1]]
        slots = [l for l in entries if l.strip().startswith("{")]
        if len(slots) != 489:
            print(f"{len(slots)} slots generated, not 489")
            failures += 1
        if "0x10006, syscall_thunk<&__sysctl>" not in slots[202]:
            print(f"slot 202: {slots[202]!r}")
            failures += 1
        if "lkmnosys" not in slots[210] or "nosys" not in slots[1] or "absent" not in slots[1]:
            print(f"slots 1 and 210: {slots[1]!r} {slots[210]!r}")
            failures += 1
        failures += check_stubs(generator, workdir)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
