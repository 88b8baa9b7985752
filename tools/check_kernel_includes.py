#!/usr/bin/env python3
"""Checks that kernel code includes no host header.

Kernel code (sys/, lib/libifstate, idl/) and the parts of the machine model it includes (hw/
outside hw/host) may include only C++'s freestanding headers with angle brackets, and with quotes
only files of the repository (or generated ones) that are not part of the host layer hw/host.
Prints each offending line and exits 1 when there is one.
"""
import os
import re
import sys

FREESTANDING = {
    "cstdint", "cstddef", "cstdarg", "climits", "limits", "type_traits", "utility", "new",
    "atomic", "bit", "concepts", "compare", "initializer_list", "version",
}
KERNEL_DIRS = ["sys", os.path.join("lib", "libifstate"), "idl", "hw"]
HOST_DIR = os.path.join("hw", "host")
SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp", ".in")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def check(root):
    bad = []
    for top in KERNEL_DIRS:
        base = os.path.join(root, top)
        for dirpath, dirs, files in os.walk(base):
            if os.path.relpath(dirpath, root) == HOST_DIR:
                dirs[:] = []
                continue
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for lineno, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        kind, target = m.groups()
                        rel = os.path.relpath(path, root)
                        if kind == "<" and target not in FREESTANDING:
                            bad.append(f"{rel}:{lineno}: host header <{target}>")
                        elif kind == '"' and (target.startswith("hw/host/") or
                                              not target.split("/")[0] in ("sys", "hw", "lib", "idl")):
                            bad.append(f'{rel}:{lineno}: "{target}" is not a kernel header')
    return bad


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    bad = check(root)
    for line in bad:
        print(line)
    if bad:
        print(f"{len(bad)} host include(s) in kernel code", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
