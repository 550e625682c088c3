#!/usr/bin/env python3
"""check_elf.py against a program with every fault: each property must fail.

    test_check_elf.py UNHARDENED --readelf R --nm N --strip S
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ARGS = []

# Property (start of the check's line) -> what its detail must name.
FAILS = {
    "NEEDED only": ("libstdc++.so.6", "libm.so.6"),
    "no allocation function": ("malloc", "_Znw"),
    "position-independent executable": ("type EXEC",),
    "GNU_RELRO segment": (),
    "BIND_NOW": (),
    "non-executable stack": ("RWE",),
    "stack protector": (),
    "fortified calls": ("none",),
    "compiled with -O2 and -fstack-protector-strong": ("-O0",),
    "stripped size": ("raise",),
}
PASSES = ("no text relocations",)


class Checker(unittest.TestCase):
    def test_every_fault_is_reported(self):
        with tempfile.NamedTemporaryFile("w", suffix=".budget") as budget:
            budget.write("# a limit no program meets\nfixture 1\n")
            budget.flush()
            run = subprocess.run([sys.executable, os.path.join(HERE, "check_elf.py"), ARGS[0],
                                  "--needed", "libc.so.6", "--budget", budget.name,
                                  "--budget-key", "fixture", "--time64"] + ARGS[1:],
                                 capture_output=True, text=True)
        out = run.stdout
        self.assertEqual(run.returncode, 1, out + run.stderr)
        lines = {m.group(2): (m.group(1), m.group(3) or "")
                 for m in re.finditer(r"^(ok  |FAIL) (.*?)(?: -- (.*))?$", out, re.M)}
        for prop, names in FAILS.items():
            with self.subTest(prop=prop):
                hits = [(k, v) for k, v in lines.items() if k.startswith(prop)]
                self.assertEqual(len(hits), 1, out)
                verdict, detail = hits[0][1]
                self.assertEqual(verdict, "FAIL", out)
                for name in names:
                    self.assertIn(name, detail, out)
        # A 64-bit target has a 64-bit time_t whatever the fixture does.
        time64 = [v for k, v in lines.items() if k.startswith("64-bit time_t")]
        self.assertEqual(len(time64), 1, out)
        if time64[0][1] != "a 64-bit target":
            self.assertEqual(time64[0][0], "FAIL", out)
            self.assertIn("time", time64[0][1], out)
        for prop in PASSES:
            with self.subTest(prop=prop):
                self.assertIn(("ok  ", ""), [v for k, v in lines.items() if k.startswith(prop)], out)


if __name__ == "__main__":
    ARGS[:] = sys.argv[1:]
    del sys.argv[1:]
    unittest.main(verbosity=2)
