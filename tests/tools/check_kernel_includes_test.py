#!/usr/bin/env python3
"""The include check accepts freestanding and kernel headers and rejects host headers."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = sys.argv.pop(1)


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        r = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return r.returncode, r.stdout


class IncludeCheck(unittest.TestCase):
    def test_clean_tree_passes(self):
        rc, out = run({
            "sys/kern/a.cc": '#include <cstdint>\n#include "sys/sys/errno.h"\n#include "hw/console.h"\n',
            "hw/host/b.cc": "#include <unistd.h>\n#include <vector>\n",
            "idl/c.h": "#  include <atomic>\n",
        })
        self.assertEqual(rc, 0, out)

    def test_host_headers_in_kernel_code_fail(self):
        cases = [
            ("sys/kern/a.cc", "#include <stdio.h>\n"),
            ("sys/net/b.h", "#include <vector>\n"),
            ("lib/libifstate/c.cc", "#include <string.h>\n"),
            ("idl/engine/d.cc", '#include "hw/host/memory.h"\n'),
            ("hw/cpu.h", "#include <pthread.h>\n"),
            ("sys/kern/e.cc", '#include "gtest/gtest.h"\n'),
        ]
        for rel, text in cases:
            with self.subTest(rel=rel):
                rc, out = run({rel: text})
                self.assertEqual(rc, 1)
                self.assertIn(rel, out)


if __name__ == "__main__":
    unittest.main()
