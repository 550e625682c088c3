#!/usr/bin/env python3
"""The real-kernel lane: the unchanged armel programs on an emulated
ARM926EJ-S board (qemu-system-arm -M versatilepb) running a real Linux 6.1.

One boot runs every case. The host puts the programs, the glibc they need,
the fixtures and tests/kernel/guest/run.sh into a folder that the guest
mounts over 9p; the guest's /init runs the script, which records what
happened under out/ and leaves an exit line; the checks below judge it.

What only a real kernel shows: the sysfs GPIO ABI on gpio-mockup lines 64..71
(export refused with EBUSY the second time, "out" driving the line low at
once, levels and directions read back from debugfs, every change in order
from gpiolib's trace events), spidev's real ioctl path
into an SPI controller (a small recording one, tests/kernel/lane_spi), fork
and signals of the dynamically linked daemon on the target's own glibc, a
report's way back through the target's socket calls (its time set against
gpiolib's trace of the edge, on CLOCK_TAI), a status query's answer with the
kernel's receive stamp (SO_TIMESTAMP) as its t2, and the system log through a
real syslogd. Emulation makes timing meaningless,
so order and levels are checked, never pulse widths.

    test_lane.py --kelvaro PATH --morvane PATH [--cache DIR] [--keep DIR]

Exit status 77 (loudly) when a prerequisite is missing.
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
CROSS = "arm-linux-gnueabi-"
# Where the target's shared libraries live: the cross glibc first (the one the
# programs were linked against), then the armel multiarch packages (inih).
LIBDIRS = ["/usr/arm-linux-gnueabi/lib", "/usr/lib/arm-linux-gnueabi", "/lib/arm-linux-gnueabi"]
BOOT_TIMEOUT = 300
# gpio-mockup's lines get names (gpio-mockup-A-0 ..), for the character
# device's cases; sysfs keeps calling them gpio64 ..
CMDLINE = ("console=ttyAMA0 panic=-1 gpio_mockup.gpio_mockup_ranges=64,72 "
           "gpio_mockup.gpio_mockup_named_lines=1")


def skip(why):
    print("SKIP: kernel lane: " + why, file=sys.stderr, flush=True)
    sys.exit(SKIP)


def note(text):
    print("kernel lane: " + text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- the board

def is_arm_elf(path):
    with open(path, "rb") as f:
        head = f.read(20)
    return head[:4] == b"\x7fELF" and head[4] == 1 and head[18:20] == b"\x28\x00"


def readelf(*args):
    return subprocess.run([CROSS + "readelf", *args], check=True, capture_output=True,
                          text=True).stdout


def find_lib(name):
    for d in LIBDIRS:
        path = os.path.join(d, name)
        if os.path.exists(path):
            return path
    raise FileNotFoundError("target library %s not in %s" % (name, LIBDIRS))


def library_closure(binaries):
    """The ELF interpreter and every NEEDED library, recursively."""
    found = {}
    todo = list(binaries)
    for b in binaries:
        m = re.search(r"program interpreter: (\S+)\]", readelf("-l", b))
        if m:
            found[os.path.basename(m.group(1))] = find_lib(os.path.basename(m.group(1)))
    while todo:
        for name in re.findall(r"\(NEEDED\).*\[(.+)\]", readelf("-d", todo.pop())):
            if name not in found:
                found[name] = find_lib(name)
                todo.append(found[name])
    return found


def check_prerequisites(args):
    for tool in ("qemu-system-arm", CROSS + "gcc", CROSS + "readelf"):
        if not shutil.which(tool):
            skip("%s not found (run scripts/install-deps.sh)" % tool)
    for path in (args.kelvaro, args.morvane):
        if not os.path.isfile(path):
            skip("%s was not built" % path)
        if not is_arm_elf(path):
            skip("%s is not an ARM program; the lane needs the armel build" % path)


def build_board(cache):
    start = time.monotonic()
    cmd = [os.path.join(HERE, "build-kernel.sh")] + ([cache] if cache else [])
    r = subprocess.run(cmd, stdout=subprocess.PIPE, text=True)
    if r.returncode == SKIP:
        skip("the test board could not be built (see above)")
    if r.returncode != 0:
        print("kernel lane: building the test board failed", file=sys.stderr)
        sys.exit(1)
    note("test board ready in %.0f s" % (time.monotonic() - start))
    return r.stdout.strip().splitlines()[-1]


def fill_share(share, args):
    for d in ("bin", "lib", "fixtures", "out"):
        os.makedirs(os.path.join(share, d))
    shutil.copy(args.kelvaro, os.path.join(share, "bin", "kelvaro"))
    shutil.copy(args.morvane, os.path.join(share, "bin", "morvane"))
    # The helpers are static, so they need nothing from the share's lib/.
    subprocess.run([CROSS + "gcc", "-static", "-O2", "-Wall", "-Wextra", "-Werror",
                    "-o", os.path.join(share, "bin", "lane-tool"),
                    os.path.join(HERE, "guest", "lane-tool.c")], check=True)
    for name, path in library_closure([args.kelvaro, args.morvane]).items():
        shutil.copy(path, os.path.join(share, "lib", name))
    for name in os.listdir(os.path.join(HERE, "guest")):
        if name.endswith(".ini"):
            shutil.copy(os.path.join(HERE, "guest", name), os.path.join(share, "fixtures"))
    shutil.copy(os.path.join(HERE, "guest", "run.sh"), os.path.join(share, "run.sh"))


def boot(board, share):
    cmd = ["qemu-system-arm", "-M", "versatilepb", "-cpu", "arm926", "-m", "256",
           "-accel", "tcg", "-no-reboot", "-display", "none", "-monitor", "none",
           "-serial", "stdio",
           "-kernel", os.path.join(board, "zImage"),
           "-dtb", os.path.join(board, "versatile-pb.dtb"),
           "-initrd", os.path.join(board, "initramfs.cpio.gz"),
           "-append", CMDLINE,
           "-fsdev", "local,id=share,path=%s,security_model=none" % share,
           "-device", "virtio-9p-pci,fsdev=share,mount_tag=share"]
    console = os.path.join(share, "console.log")
    start = time.monotonic()
    with open(console, "w") as out:
        try:
            subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                           timeout=BOOT_TIMEOUT)
        except subprocess.TimeoutExpired:
            note("the board did not stop within %d s" % BOOT_TIMEOUT)
    note("boot, cases and power-off took %.1f s" % (time.monotonic() - start))
    with open(console, errors="replace") as f:
        return f.read()


# ---------------------------------------------------------------- results

class Lane:
    """What the guest recorded."""
    share = None
    console = ""
    facts = {}
    log = []          # (case, facility.priority, tag, message)
    trace = []        # (case, comm, pid, gpio, what, ns) from gpiolib's trace events

    @classmethod
    def load(cls, share, console):
        cls.share, cls.console = share, console
        out = os.path.join(share, "out")
        with open(os.path.join(out, "facts")) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition(" ")
                cls.facts[key] = value
        case = "boot"
        # busybox syslogd: "Mmm dd hh:mm:ss HOST FACILITY.PRIORITY TAG: MESSAGE"
        record = re.compile(r"^\w{3} [ \d]\d \d\d:\d\d:\d\d \S+ (\w+\.\w+) ([^:\s]+): ?(.*)$")
        with open(os.path.join(out, "syslog"), errors="replace") as f:
            for line in f:
                m = record.match(line.rstrip("\n"))
                if not m:
                    continue
                if m.group(2) == "lane" and m.group(3).startswith("case "):
                    case = m.group(3)[5:]
                    continue
                cls.log.append((case, m.group(1), m.group(2), m.group(3)))

        # ftrace: "COMM-PID [CPU] FLAGS TIME: EVENT: DETAILS", TIME in seconds
        # with microseconds on the trace clock
        event = re.compile(r"^\s*(.+)-(\d+)\s+\[\d+\]\s+\S+\s+(\d+)\.(\d{6}): (\w+): (.*)$")
        case = "boot"
        with open(os.path.join(out, "trace"), errors="replace") as f:
            for line in f:
                m = event.match(line.rstrip("\n"))
                if not m:
                    continue
                comm, pid, seconds, micros, name, details = m.groups()
                if name == "tracing_mark_write" and details.startswith("case "):
                    case = details[5:]
                    continue
                # "64  in (0)", "64 out (0)", "64 set 0", "68 get 1"
                g = re.match(r"(\d+)\s+(in|out) \((-?\d+)\)$|(\d+) (set|get) (-?\d+)$", details)
                if name in ("gpio_direction", "gpio_value") and g:
                    if g.group(1):
                        line_no, what = int(g.group(1)), g.group(2)
                        if g.group(3) != "0":
                            what += " error %s" % g.group(3)
                    else:
                        line_no, what = int(g.group(4)), "%s %s" % (g.group(5), g.group(6))
                    ns = int(seconds) * 1000000000 + int(micros) * 1000
                    cls.trace.append((case, comm, int(pid), line_no, what, ns))

    @classmethod
    def gpio_events(cls, case, line, comm=None):
        """What the kernel did to LINE in CASE, in order, as (pid, what)."""
        return [(pid, what) for pid, what, _ in cls.gpio_times(case, line, comm)]

    @classmethod
    def gpio_times(cls, case, line, comm=None):
        """The same as (pid, what, ns), ns on the trace clock cut to microseconds."""
        return [(pid, what, ns) for c, cm, pid, ln, what, ns in cls.trace
                if c == case and ln == line and (comm is None or cm == comm)]

    @classmethod
    def text(cls, name):
        with open(os.path.join(cls.share, "out", name), errors="replace") as f:
            return f.read()

    @classmethod
    def states(cls, name):
        """The line states a watcher saw, without their times."""
        return [line.split(" ", 1)[1] for line in cls.text(name + ".states").splitlines()]

    @classmethod
    def messages(cls, case, priority=None):
        return [m for c, p, tag, m in cls.log
                if c == case and tag == "kelvaro" and (priority is None or p == priority)]


class LaneTest(unittest.TestCase):
    def fact(self, key):
        self.assertIn(key, Lane.facts, "the guest recorded no %s" % key)
        return Lane.facts[key]

    def assertLogged(self, case, text, priority="user.info"):
        msgs = Lane.messages(case, priority)
        self.assertTrue(any(text in m for m in msgs),
                        "%r not logged at %s in case %s; it logged:\n%s"
                        % (text, priority, case, "\n".join(Lane.messages(case))))

    def assertPulse(self, name, first=None):
        """Released, then driven low (never high), then released again."""
        states = Lane.states(name)
        self.assertGreaterEqual(len(states), 3, states)
        self.assertTrue(states[0].startswith("in "), states)
        if first:
            self.assertEqual(states[0], first, states)
        self.assertEqual(states[1:-1], ["out lo"], states)
        self.assertTrue(states[-1].startswith("in "), states)

    def assertEdgeInTrace(self, case, line, tai, edge):
        """EDGE, a CLOCK_REALTIME time in ns, read right after the "out" write
        of the one pulse on LINE in CASE: after gpiolib traced the line
        driven low, before the value write that keeps it low. The trace's
        low and value-write times, on CLOCK_REALTIME."""
        if "[tai]" not in self.fact("boot.trace_clock"):
            self.skipTest("the trace clock is not CLOCK_TAI: %s" % self.fact("boot.trace_clock"))
        # TAI is ahead of CLOCK_REALTIME by whole seconds
        offset = round(int(tai) / 1e9) * 1000000000
        events = [(what, ns - offset) for _, what, ns in Lane.gpio_times(case, line, "kelvaro")]
        self.assertEqual([w for w, _ in events], ["in"] + PULSE + ["in"])
        low, written = events[2][1], events[3][1]
        # the trace's times are cut to microseconds
        self.assertLessEqual(low, edge)
        self.assertLessEqual(edge // 1000, written // 1000)
        return low, written


# One pulse as gpiolib traces it: writing "out" is recorded as its value 0
# and then the direction; then the value file's "0", then "in".
PULSE = ["set 0", "out", "set 0", "in"]


class TestGpio(LaneTest):
    def assertDaemonTrace(self, case, line, expected):
        events = [what for _, what in Lane.gpio_events(case, line, "kelvaro")]
        self.assertEqual(events, expected, "the daemon's GPIO %d operations in %s" % (line, case))

    def test_kernel_sees_each_pulse_whole(self):
        # start: input; one pulse; release at SIGINT (the line was driven
        # by the test in first_start, by no one in the others).
        for case, line in (("first_start", 64), ("restart", 64), ("signal_in_pulse", 65)):
            with self.subTest(case):
                self.assertDaemonTrace(case, line, ["in"] + PULSE + ["in"])
        # Fork mode: the parent prepares the line, the child pulses and
        # releases it.
        events = Lane.gpio_events("fork", 66, "kelvaro")
        self.assertGreaterEqual(len(events), 2, events)
        parent, child = events[0][0], events[-1][0]
        self.assertEqual([w for p, w in events if p == parent], ["in"])
        self.assertEqual([w for p, w in events if p == child], PULSE + PULSE + ["in"])
        self.assertEqual(str(child), self.fact("fork.child"))
        self.assertEqual(Lane.gpio_events("test_mode", 67), [])

    def test_test_mode_touches_no_line(self):
        self.assertEqual(self.fact("test_mode.joined"), "yes")
        self.assertLogged("test_mode", "Camera triggered due to received multicast packet")
        # The sender's address comes through the target's receive call intact.
        self.assertLogged("test_mode", "Processing multicast packet from: 127.0.0.1")
        self.assertEqual(self.fact("test_mode.status"), "2")
        self.assertEqual(self.fact("test_mode.exported"), "no")
        self.assertEqual(self.fact("test_mode.state"), "none")

    def test_first_start_exports_and_releases(self):
        self.assertEqual(self.fact("first_start.before"), "none")
        self.assertEqual(self.fact("first_start.exported"), "yes")
        self.assertEqual(self.fact("first_start.idle"), "in hi")
        self.assertLogged("first_start", "activating GPIO 64")
        self.assertFalse([m for m in Lane.messages("first_start") if "unable to" in m])

    def test_pulse_drives_low_then_releases(self):
        # The pull-up on the mock line reads high while released, so the
        # low is the daemon's own.
        self.assertPulse("first_start", first="in hi")
        self.assertPulse("restart")
        self.assertEqual(self.fact("first_start.after")[:3], "in ")

    def test_kernel_takes_the_exact_bytes(self):
        # "in\0", "out\0", "0\0" and "64" are all accepted by the real sysfs
        # files: no short-write report anywhere at -d 1 or 2.
        for case in ("first_start", "restart", "signal_in_pulse", "fork"):
            self.assertFalse([m for m in Lane.messages(case) if "unable to set" in m], case)

    def test_sigint_releases_a_driven_line(self):
        self.assertEqual(self.fact("first_start.forced"), "out lo")
        self.assertEqual(self.fact("first_start.status"), "2")
        self.assertEqual(self.fact("first_start.released")[:3], "in ")
        self.assertLogged("first_start", "Handling signal 2")

    def test_second_start_lives_with_ebusy(self):
        self.assertLogged("restart",
                          "unable to export GPIO 64 (may already be exported)")
        self.assertEqual(self.fact("restart.joined"), "yes")
        self.assertEqual(self.fact("restart.idle")[:3], "in ")
        self.assertLogged("restart", "Camera triggered due to received multicast packet")
        self.assertEqual(self.fact("restart.status"), "2")
        self.assertEqual(self.fact("restart.released")[:3], "in ")

    def test_sigint_during_pulse_waits_for_release(self):
        self.assertPulse("signal_in_pulse")
        self.assertEqual(self.fact("signal_in_pulse.status"), "2")
        self.assertEqual(self.fact("signal_in_pulse.released")[:3], "in ")
        msgs = Lane.messages("signal_in_pulse")
        triggered = [i for i, m in enumerate(msgs) if "Camera triggered" in m]
        handled = [i for i, m in enumerate(msgs) if "Handling signal 2" in m]
        self.assertTrue(triggered and handled, msgs)
        self.assertLess(triggered[0], handled[0], msgs)

    def test_fork_mode(self):
        self.assertEqual(self.fact("fork.parent_status"), "0")
        child = self.fact("fork.child")
        self.assertRegex(child, r"^\d+$", "exactly one kelvaro should run")
        self.assertLogged("fork", "Spawning daemon with PID %s" % child)
        self.assertLogged("fork", "Spawned daemon running")
        self.assertEqual(self.fact("fork.child_ppid"), "1")
        # Detached from the terminal it was started from: the standard
        # descriptors are closed or lead nowhere.
        for fd in range(3):
            self.assertIn(self.fact("fork.child_fd%d" % fd), ("closed", "/dev/null"), fd)
        self.assertEqual(self.fact("fork.joined"), "yes")
        self.assertPulse("fork")
        self.assertPulse("fork_again")
        self.assertEqual(self.fact("fork.child_gone"), "yes")
        self.assertEqual(self.fact("fork.released")[:3], "in ")


# What the kernel does to the line for the character device: the request as
# an input; a pulse, one set-config to output low ("set 0", "out") and one
# to input; at SIGINT input again, then the request closed.
CDEV_LINE = "%s (gpio-mockup-A) line 1 (gpio-mockup-A-1)"


class TestCdev(LaneTest):
    def test_a_sysfs_export_holds_the_line_against_a_request(self):
        self.assertEqual(self.fact("cdev_sysfs_busy.holder"), "sysfs")
        self.assertEqual(self.fact("cdev_sysfs_busy.status"), "255")
        self.assertLogged("cdev_sysfs_busy",
                          'is busy: held by "sysfs", it is still exported; free it by writing '
                          "its number to /sys/class/gpio/unexport", "user.err")
        self.assertEqual(Lane.gpio_events("cdev_sysfs_busy", 65, "kelvaro"), [])
        self.assertEqual(self.fact("cdev_sysfs_busy.exported_after"), "no")

    def test_request_pulse_and_release(self):
        self.assertLogged("cdev", "activating GPIO " + CDEV_LINE % self.chip_name())
        self.assertEqual(self.fact("cdev.holder"), "kelvaro")
        self.assertEqual(self.fact("cdev.info"), "in kelvaro")
        self.assertEqual(self.fact("cdev.sysfs_export"), "refused")
        self.assertEqual(self.fact("cdev.idle"), "in hi")
        self.assertPulse("cdev", first="in hi")
        # an input again (gpio-mockup keeps reading the level last driven
        # until its pull is applied again)
        self.assertEqual(self.fact("cdev.after")[:3], "in ")
        self.assertEqual(self.fact("cdev.status"), "2")
        # no consumer after SIGINT, and left an input
        self.assertEqual(self.fact("cdev.released"), "none")
        self.assertEqual(self.fact("cdev.released_info"), "in free")
        self.assertEqual(self.fact("cdev.exported"), "no")
        self.assertEqual([w for _, w in Lane.gpio_events("cdev", 65, "kelvaro")],
                         ["in", "set 0", "out", "in", "in"])
        self.assertFalse([m for m in Lane.messages("cdev") if "unable to" in m])

    def test_kill_during_a_pulse_leaves_an_output(self):
        self.assertEqual(self.fact("cdev_kill.joined"), "yes")
        states = Lane.states("cdev_kill")
        self.assertEqual(states[1:], ["out lo", "none"], states)
        self.assertEqual(self.fact("cdev_kill.status"), str(128 + 9))
        # freed, and still an output; gpio-mockup's free callback put the
        # line back to its pull-up, where a chip without one keeps it low
        self.assertEqual(self.fact("cdev_kill.state"), "none")
        self.assertEqual(self.fact("cdev_kill.info"), "out free")
        self.assertEqual(self.fact("cdev_kill.value"), "1")
        self.assertEqual([w for _, w in Lane.gpio_events("cdev_kill", 65, "kelvaro")],
                         ["in", "set 0", "out"])

    def test_next_start_recovers_the_line(self):
        self.assertEqual(self.fact("cdev_recover.joined"), "yes")
        self.assertEqual(self.fact("cdev_recover.info"), "in kelvaro")
        self.assertEqual(self.fact("cdev_recover.idle"), "in hi")
        self.assertEqual(self.fact("cdev_recover.status"), "2")
        self.assertEqual(self.fact("cdev_recover.released_info"), "in free")
        self.assertEqual([w for _, w in Lane.gpio_events("cdev_recover", 65, "kelvaro")],
                         ["in", "in"])
        self.assertLogged("cdev_recover", "activating GPIO " + CDEV_LINE % self.chip_name())

    def test_fork_mode_keeps_the_request(self):
        self.assertEqual(self.fact("cdev_fork.parent_status"), "0")
        child = self.fact("cdev_fork.child")
        self.assertRegex(child, r"^\d+$", "exactly one kelvaro should run")
        # the parent has exited: the child holds the request alone
        self.assertEqual(self.fact("cdev_fork.holder"), "kelvaro")
        self.assertPulse("cdev_fork")
        self.assertEqual(self.fact("cdev_fork.child_gone"), "yes")
        self.assertEqual(self.fact("cdev_fork.released"), "none")
        self.assertEqual(self.fact("cdev_fork.released_info"), "in free")
        events = Lane.gpio_events("cdev_fork", 65, "kelvaro")
        parent, pulsing = events[0][0], events[-1][0]
        self.assertNotEqual(parent, pulsing)
        self.assertEqual([w for p, w in events if p == parent], ["in"])
        self.assertEqual([w for p, w in events if p == pulsing],
                         ["set 0", "out", "in", "in"])
        self.assertEqual(str(pulsing), child)

    def chip_name(self):
        return os.path.basename(self.fact("cdev.chip"))


class TestSpi(LaneTest):
    def transfers(self, name):
        return Lane.text("morvane_%s.spi" % name).splitlines()

    def test_device_missing(self):
        self.assertEqual(self.fact("morvane_no_device.status"), "1")
        self.assertEqual(Lane.text("morvane_no_device.stderr"), "couldn't open /dev/spidev0.0\n")
        self.assertEqual(self.transfers("no_device"), [])

    def test_select_line_not_exported(self):
        self.assertIn("/dev/spidev0.0", self.fact("morvane.spidev"))
        self.assertEqual(self.fact("morvane_no_select.status"), "1")
        self.assertEqual(Lane.text("morvane_no_select.stderr"),
                         "couldn't open /sys/class/gpio/gpio68/value\n")
        self.assertEqual(self.transfers("no_select"), [])

    def test_select_line_still_an_input(self):
        self.assertEqual(self.fact("morvane_select_input.status"), "1")
        self.assertEqual(Lane.text("morvane_select_input.stdout"), "")
        self.assertEqual(Lane.text("morvane_select_input.stderr"),
                         "couldn't write /sys/class/gpio/gpio68/value\n")
        self.assertEqual(self.transfers("select_input"), [])
        self.assertEqual(self.fact("morvane_select_input.select")[:3], "in ")

    def test_select_switched_before_transfer(self):
        # The kernel's own order for line 68 in each morvane run: the
        # selection written ("set"), then the controller reading it during
        # the transfer ("get"); one run after the other.
        runs = {}
        for pid, what in Lane.gpio_events("morvane", 68, "morvane"):
            runs.setdefault(pid, []).append(what)
        self.assertEqual(list(runs.values()), [["set 1", "get 1"], ["set 0", "get 0"],
                                               ["set 1", "get 1"], ["set 0", "get 0"]])

    def test_register_writes(self):
        # name, standard output, line 68 during the transfer, bytes sent
        table = [
            ("fpga", "writing FPGA reg 0x12 with 0x34\n", 1, "92 34"),
            ("is", "writing IS reg 0x05 with 0xff\n", 0, "85 ff"),
            ("fpga_again", "writing FPGA reg 0x01 with 0x02\n", 1, "81 02"),
            ("addr_bit7", "writing IS reg 0x85 with 0x01\n", 0, "85 01"),
        ]
        record = re.compile(r"n=\d+ select=(\S+) mode=(\d+) speed=(\d+) bits=(\d+) len=(\d+) "
                            r"delay=(\d+) cs_change=(\d+) rx=(\w+) tx=(.*)$")
        for name, stdout, level, tx in table:
            with self.subTest(name):
                self.assertEqual(self.fact("morvane_%s.status" % name), "0")
                self.assertEqual(Lane.text("morvane_%s.stdout" % name), stdout)
                self.assertEqual(Lane.text("morvane_%s.stderr" % name), "")
                transfers = self.transfers(name)
                self.assertEqual(len(transfers), 1, transfers)
                m = record.match(transfers[0])
                self.assertTrue(m, transfers[0])
                self.assertEqual(m.groups(), ("out:%d" % level, "0", "1000000", "8", "2", "0",
                                              "0", "yes", tx))
                # The tool never restores the selection.
                self.assertEqual(self.fact("morvane_%s.select" % name),
                                 "out hi" if level else "out lo")


class TestSyslog(LaneTest):
    def test_records_reach_the_system_log(self):
        # Default identity, user facility, the two priorities.
        self.assertLogged("first_start", "INFO: Listening on multicast address 224.1.1.1 port 600 "
                          "for trigger event packets with payload 0x44DB7852 activating GPIO 64")
        for case, line in (("test_mode", 67), ("signal_in_pulse", 65), ("fork", 66)):
            self.assertLogged(case, "activating GPIO %d" % line)
        tags = {tag for _, _, tag, _ in Lane.log} - {"lane", "syslogd"}
        self.assertEqual(tags, {"kelvaro"}, "unexpected log identities")
        priorities = {p for _, p, tag, _ in Lane.log if tag == "kelvaro"}
        self.assertLessEqual(priorities, {"user.info", "user.err"})


class TestReport(LaneTest):
    """A trigger answered, on the target's own socket calls and clocks."""

    def answer(self):
        self.assertEqual(self.fact("report.tool_status"), "0", Lane.text("report.answer"))
        fields = dict(line.split(" ", 1) for line in Lane.text("report.answer").splitlines())
        return fields, bytes.fromhex(fields["answer"])

    def test_the_sender_gets_the_report_of_its_pulse(self):
        self.assertEqual(self.fact("report.joined"), "yes")
        self.assertLogged("report", "Reports on: every trigger acted on is answered to its "
                          "sender, as board lane board")
        self.assertPulse("report", first="in hi")
        self.assertEqual([w for _, w in Lane.gpio_events("report", 69, "kelvaro")],
                         ["in"] + PULSE + ["in"])
        fields, data = self.answer()
        # from the daemon's own socket, to the one the trigger left from
        self.assertEqual(fields["from"], "127.0.0.1:600")
        self.assertEqual(len(data), 64, data.hex())
        magic, cookie, carried, outcome, detail, clock, version, when, error = \
            struct.unpack(">4s4sQBBBBQI", data[:32])
        self.assertEqual((magic, cookie.hex().upper(), carried, outcome, detail, version),
                         (b"KVRP", "44DB7852", 0, 2, 2, 2), "fired at once, version 2")
        # Nothing disciplines the board's clock, so the kernel keeps it
        # unsynchronised with the error it starts from (NTP_PHASE_LIMIT, 16 s).
        self.assertEqual((clock, error), (1, 16000000), data.hex())
        self.assertEqual(data[32:], b"lane board" + bytes(22))
        self.assertLess(int(fields["sent"]), when)
        self.assertLess(when, int(fields["received"]))
        self.assertEqual(self.fact("report.status"), "2")
        self.assertFalse([m for m in Lane.messages("report") if "Unable to send" in m])

    def test_its_time_lies_after_the_kernel_drove_the_line_low(self):
        fields, data = self.answer()
        when = struct.unpack(">Q", data[20:28])[0]
        low, written = self.assertEdgeInTrace("report", 69, fields["tai"], when)
        note("report: the edge read %d us after the kernel drove the line low, %d us before "
             "the value write" % ((when - low) // 1000, (written - when) // 1000))


def project_version():
    with open(os.path.join(HERE, "..", "..", "CMakeLists.txt")) as f:
        return re.search(r"project\(kelvaro VERSION (\S+)", f.read()).group(1)


class TestStatus(LaneTest):
    """A status query answered, after one trigger, on the target's own
    socket calls, receive stamps and clocks."""

    def answer(self):
        self.assertEqual(self.fact("status.tool_status"), "0", Lane.text("status.answer"))
        fields = dict(line.split(" ", 1) for line in Lane.text("status.answer").splitlines())
        return fields, bytes.fromhex(fields["answer"])

    def test_the_sender_gets_the_board_status(self):
        self.assertEqual(self.fact("status.joined"), "yes")
        self.assertLogged("status", "Status on: status queries are answered, as board lane")
        self.assertPulse("status", first="in hi")
        fields, data = self.answer()
        # from the daemon's own socket, to the one the query left from
        self.assertEqual(fields["from"], "127.0.0.1:600")
        self.assertEqual(len(data), 128, data.hex())
        (magic, version, clock, flags, pending, query_id, t1, t2, t3, error, max_error, _up,
         payload, margin, fired, refused, failed, duplicates, last_edge, name, software) = \
            struct.unpack(">4sBBBBQQQQ9IQ32s12s", data)
        self.assertEqual((magic, version, flags, pending), (b"KVSA", 1, 0, 0), data.hex())
        self.assertEqual((query_id, t1), (0x0123456789ABCDEF, int(fields["t1"])))
        # The query was stamped by the kernel on its way in, before the send
        # returned and while the daemon was still stopped; t3 is the
        # daemon's own reading once it runs again.
        t4 = int(fields["received"])
        self.assertTrue(t1 <= t2 <= int(fields["queued"]) < t3 <= t4,
                        (t1, t2, fields["queued"], t3, t4))
        # unsynchronised, with the errors the kernel starts from
        # (NTP_PHASE_LIMIT, 16 s), as in a report
        self.assertEqual((clock, error, max_error), (1, 16000000, 16000000), data.hex())
        self.assertEqual((payload, margin), (0x44DB7852, 0))
        self.assertEqual((fired, refused, failed, duplicates), (1, 0, 0, 0), "one trigger fired")
        self.assertTrue(0 < last_edge < t1, (last_edge, t1))
        self.assertEqual(name, b"lane" + bytes(28))
        self.assertEqual(software, project_version().encode().ljust(12, b"\0"))
        self.assertEqual(self.fact("status.status"), "2")
        for text in ("Ignoring status query", "Unable to send", "Unable to have the arrival"):
            self.assertFalse([m for m in Lane.messages("status") if text in m], text)

    def test_its_last_edge_is_when_the_kernel_drove_the_line_low(self):
        fields, data = self.answer()
        last_edge = struct.unpack(">Q", data[76:84])[0]
        self.assertEdgeInTrace("status", 70, fields["tai"], last_edge)


# ---------------------------------------------------------------- main

def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--kelvaro", required=True)
    p.add_argument("--morvane", required=True)
    p.add_argument("--cache", help="kernel cache directory (default build/kernel-cache)")
    p.add_argument("--keep", help="keep the shared folder here, for a look afterwards")
    args, rest = p.parse_known_args()
    check_prerequisites(args)
    board = build_board(args.cache)

    share = args.keep or tempfile.mkdtemp(prefix="kernel-lane-")
    if args.keep:
        shutil.rmtree(share, ignore_errors=True)
        os.makedirs(share)
    fill_share(share, args)
    console = boot(board, share)
    exit_file = os.path.join(share, "out", "exit")
    exit_line = open(exit_file).read().strip() if os.path.exists(exit_file) else ""
    if exit_line != "lane-exit 0" or not os.path.exists(os.path.join(share, "out", "syslog")):
        print("kernel lane: the guest did not finish its run (%r); console:\n%s"
              % (exit_line, console[-6000:]), file=sys.stderr)
        run_log = os.path.join(share, "out", "run.log")
        if os.path.exists(run_log):
            print("run.log:\n" + open(run_log, errors="replace").read()[-4000:], file=sys.stderr)
        print("kernel lane: the shared folder is kept at " + share, file=sys.stderr)
        sys.exit(1)
    Lane.load(share, console)

    prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    if not prog.result.wasSuccessful():
        print("kernel lane: what the guest recorded is kept at " + share, file=sys.stderr)
    elif not args.keep:
        shutil.rmtree(share, ignore_errors=True)
    sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
