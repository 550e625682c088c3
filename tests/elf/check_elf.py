#!/usr/bin/env python3
"""Checks one built program's ELF file for its footprint and hardening.

    check_elf.py PROGRAM --needed LIB [--needed LIB ...]
                 [--readelf R] [--nm N] [--strip S]
                 [--board] [--time64] [--budget FILE --budget-key KEY]

* linkage: the NEEDED entries are exactly the --needed libraries (no C++
  runtime, no libgcc_s, no libm), plus, on ARM, the dynamic loader when the
  program takes the stack protector's guard from it;
* no allocation: `nm -u` names no malloc-family function and no operator new;
* hardening as Debian builds its packages: a position-independent executable,
  GNU_RELRO with BIND_NOW, no text relocations, no executable stack,
  __stack_chk_fail and some fortified __*_chk function imported, and every
  C++ compile unit built with optimisation and -fstack-protector-strong;
* --board: built for the ARM926EJ-S, soft float (EABI5, v5TEJ, no FPU);
* --time64: on a 32-bit target, every time call goes through glibc's entry
  for a 64-bit time_t, so that times hold past 2038;
* --budget: the stripped size stays within the committed limit for KEY.

Prints one line per property ("ok   what -- detail" or "FAIL what -- detail")
and exits 1 when any fails.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

ALLOCATORS = {"malloc", "calloc", "realloc", "reallocarray", "aligned_alloc", "posix_memalign",
              "memalign", "valloc", "pvalloc", "strdup", "strndup", "asprintf", "vasprintf",
              "getline", "getdelim", "open_memstream", "__cxa_allocate_exception"}
OPERATOR_NEW = re.compile(r"^_Zn[wa][jm]")  # operator new and new[], every overload
RUNTIMES = ("libstdc++", "libgcc_s", "libm.")
# Entries of a 32-bit time_t build that have 64-bit twins (__clock_gettime64 ...).
TIME32 = {"clock_gettime", "clock_settime", "clock_getres", "clock_nanosleep", "nanosleep",
          "gettimeofday", "settimeofday", "time", "adjtimex", "ntp_adjtime", "timerfd_settime",
          "timerfd_gettime", "timer_settime", "timer_gettime", "setsockopt", "getsockopt",
          "ioctl", "prctl", "select", "pselect", "recvmmsg", "sendmmsg", "recvmsg", "sendmsg",
          "sigtimedwait", "stat", "fstat", "lstat", "fstatat", "futimens", "utimensat",
          "ppoll"}
# Debian 12's glibc sends a fortified ppoll of a 64-bit time_t build to the
# 32-bit entry; kelvaro never gives ppoll a timeout, so that entry is harmless.
TIME32_ALLOWED = {"ppoll"}

def tool(argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout


class Checker:
    def __init__(self, path):
        self.path = path
        self.failed = 0

    def report(self, ok, what, detail=""):
        print("%s %s%s" % ("ok  " if ok else "FAIL", what, " -- " + detail if detail else ""))
        if not ok:
            self.failed += 1


def undefined(nm, path):
    """Names that the program takes from elsewhere, version suffixes cut off."""
    names = set()
    for line in tool([nm, "-u", path]).splitlines():
        fields = line.split()
        if fields:
            names.add(fields[-1].split("@")[0])
    return names


def strong(options):
    """Optimised (so that fortify applies) and stack-protected; the last option wins."""
    level = [o for o in options if o.startswith("-O")]
    guard = [o for o in options if o.startswith(("-fstack-protector", "-fno-stack-protector"))]
    return (bool(level) and level[-1] in ("-O1", "-O2", "-O3", "-Os", "-O") and
            bool(guard) and guard[-1] in ("-fstack-protector-strong", "-fstack-protector-all"))


def budget_for(path, key):
    with open(path) as f:
        for line in f:
            line = line.split("#")[0].split()
            if len(line) == 2 and line[0] == key:
                return int(line[1])
    raise SystemExit("%s: no budget for %s" % (path, key))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("program")
    p.add_argument("--needed", action="append", required=True)
    p.add_argument("--readelf", default="readelf")
    p.add_argument("--nm", default="nm")
    p.add_argument("--strip", default="strip")
    p.add_argument("--board", action="store_true")
    p.add_argument("--time64", action="store_true")
    p.add_argument("--budget")
    p.add_argument("--budget-key")
    # A program that may use the heap names the allocators it is allowed.
    p.add_argument("--allow-alloc", action="append", default=[])
    a = p.parse_args()

    c = Checker(a.program)
    print("%s:" % a.program)
    header = tool([a.readelf, "-hW", a.program])
    segments = tool([a.readelf, "-lW", a.program])
    dynamic = tool([a.readelf, "-dW", a.program])
    imports = undefined(a.nm, a.program)

    # --- linkage
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    expected = set(a.needed)
    # On ARM glibc keeps the stack protector's guard in ld.so, not in the thread
    # block, so a protected program links the loader itself (which is loaded anyway).
    if "__stack_chk_guard" in imports:
        expected |= {n for n in needed if re.fullmatch(r"ld-linux[-\w]*\.so\.\d+", n)}
    runtimes = [n for n in needed if n.startswith(RUNTIMES)]
    c.report(set(needed) == expected and not runtimes, "NEEDED only %s" % ", ".join(a.needed),
             "has " + ", ".join(needed))

    # --- allocation
    alloc = sorted(n for n in imports if (n in ALLOCATORS or OPERATOR_NEW.match(n))
                   and n not in a.allow_alloc)
    what = ("no allocation function referenced" if not a.allow_alloc else
            "no allocation function referenced but %s" % ", ".join(a.allow_alloc))
    c.report(not alloc, what, ", ".join(alloc) or "nm -u clean")

    # --- hardening
    flags_1 = re.search(r"\(FLAGS_1\)\s+Flags: (.*)", dynamic)
    flags_1 = flags_1.group(1).split() if flags_1 else []
    flags = re.search(r"\(FLAGS\)\s+(.*)", dynamic)
    flags = flags.group(1).split() if flags else []
    elf_type = re.search(r"Type:\s+(\w+)", header).group(1)
    c.report(elf_type == "DYN" and "PIE" in flags_1, "position-independent executable",
             "type %s, FLAGS_1 %s" % (elf_type, " ".join(flags_1) or "none"))
    c.report(re.search(r"^\s*GNU_RELRO\s", segments, re.M) is not None, "GNU_RELRO segment")
    c.report("BIND_NOW" in flags or "NOW" in flags_1, "BIND_NOW, for full RELRO")
    c.report("TEXTREL" not in flags and "(TEXTREL)" not in dynamic, "no text relocations")
    # Type Offset VirtAddr PhysAddr FileSiz MemSiz Flg Align; Flg may hold a space ("R E").
    stack = [line.split() for line in segments.splitlines() if line.split()[:1] == ["GNU_STACK"]]
    stack = "".join(stack[0][6:-1]) if stack else None
    c.report(stack is not None and "E" not in stack, "non-executable stack",
             "GNU_STACK %s" % (stack or "missing"))
    c.report("__stack_chk_fail" in imports, "stack protector, __stack_chk_fail imported")
    fortified = sorted(n for n in imports if re.fullmatch(r"__\w+_chk", n) and n != "__stack_chk_fail")
    c.report(bool(fortified), "fortified calls of _FORTIFY_SOURCE", ", ".join(fortified) or "none")

    # The compiler records its switches in the debug information.
    info = subprocess.run([a.readelf, "--debug-dump=info", a.program], capture_output=True,
                          text=True).stdout
    producers = set(re.findall(r"DW_AT_producer\s*:.*?(GNU C\+\+\S* .*)$", info, re.M))
    weak = sorted(pr for pr in producers if not strong(pr.split()))
    c.report(bool(producers) and not weak, "compiled with -O2 and -fstack-protector-strong",
             "no debug information" if not producers else "; ".join(weak) or
             "%d compile option set(s)" % len(producers))

    # --- the board
    if a.board:
        attrs = tool([a.readelf, "-A", a.program])
        machine = re.search(r"Machine:\s+(.*)", header).group(1).strip()
        eflags = re.search(r"Flags:\s+(.*)", header).group(1)
        arch = re.search(r"Tag_CPU_arch: (\S+)", attrs)
        arch = arch.group(1) if arch else "none"
        c.report(machine == "ARM" and "Version5 EABI" in eflags and "soft-float ABI" in eflags,
                 "ARM EABI5, soft-float ABI", "%s, %s" % (machine, eflags))
        c.report(arch in ("v5TE", "v5TEJ") and "Tag_FP_arch" not in attrs,
                 "ARMv5TE code without FPU instructions", "Tag_CPU_arch " + arch)
        cpu = all("-mcpu=arm926ej-s" in pr for pr in producers)
        c.report(bool(producers) and cpu, "compiled with -mcpu=arm926ej-s")

    # --- 64-bit time on a 32-bit target
    if a.time64:
        if "ELF64" in re.search(r"Class:\s+(\S+)", header).group(1):
            c.report(True, "64-bit time_t", "a 64-bit target")
        else:
            old = sorted(n for n in imports if n in TIME32 - TIME32_ALLOWED)
            c.report(not old and "__clock_gettime64" in imports,
                     "64-bit time_t: time calls through their 64-bit entries",
                     ", ".join(old) or "none of the 32-bit ones")

    # --- size
    with tempfile.TemporaryDirectory() as tmp:
        stripped = os.path.join(tmp, "stripped")
        tool([a.strip, "-o", stripped, a.program])
        size = os.path.getsize(stripped)
    if a.budget:
        limit = budget_for(a.budget, a.budget_key)
        c.report(size <= limit, "stripped size of %s: %d bytes, within the budget of %d" % (
                     os.path.basename(a.program), size, limit),
                 "" if size <= limit else "raise %s on purpose if the growth is wanted" % a.budget)
    else:
        print("     stripped size of %s: %d bytes" % (os.path.basename(a.program), size))

    sys.exit(1 if c.failed else 0)


if __name__ == "__main__":
    main()
