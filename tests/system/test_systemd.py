#!/usr/bin/env python3
"""The installed unit under a real systemd, as PID 1 of a container.

test_service.py holds the daemon to the unit's lines without systemd; here
systemd itself reads them. This machine's own tree boots in a throw-away
root (systemd-nspawn --directory=/ --volatile=yes), with the build under
test installed (cmake --install into a DESTDIR, bound over /usr/local: the
prefix the unit was configured with) and a simulated board:

* /sys/class and /sys/devices/platform are directories of the test's, bound
  in, holding the FIFO tree of board.GpioTree with its recorder outside the
  container, laid out as a board's: /sys/class/gpio/export, and
  /sys/class/gpio/gpio64 a link to the line's directory below
  /sys/devices. The export file is a plain file, which a read-only mount
  refuses as sysfs would, so that the daemon starts only where the unit's
  ReadWritePaths= has made /sys/class/gpio writable again; a FIFO takes
  writes on a read-only mount, so the mounts of the line's files are read
  from the daemon's own mountinfo. nspawn's /sys is read-only, so the
  line's directory is a mount of its own at /sys/devices/platform, which
  only the unit's ReadWritePaths=/sys/devices keeps writable to the daemon,
  as it keeps a board's /sys/devices;
* the container's network namespace is one the test made, joined to the
  test's own by a veth pair: the triggers, queries and reports cross it;
* the daemon's records go to the container's journald.

The test drives the unit with systemctl inside the container (nsenter into
PID 1's namespaces). Everything runs in the test's own network and mount
namespaces; the container and its namespace end with the test.
"""

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import board
from board import COOKIE, GROUP, PORT, SKIP

# The sender's side of the veth pair, in the test's namespace, and the board's.
SENDER = "10.98.0.1"
BOARD = "10.98.0.2"
VETH = "kvsd0"
IFACE = "eth0"
NETNS = "kvsd"  # under the test's own /run

# The line's files where a board has them: /sys/class/gpio/gpio64 is a link
# into /sys/devices, where the chip's device is.
LINE_DIR = "devices/platform/gpiochip0/gpio/gpio64"
EXPORT = ("class/gpio/export", None)  # a plain file: its bytes are not recorded
IN = (LINE_DIR + "/direction", b"in\0")
OUT = (LINE_DIR + "/direction", b"out\0")
LOW = (LINE_DIR + "/value", b"0\0")

UNIT = "kelvaro.service"
DROP_INS = "/etc/systemd/system/kelvaro.service.d"
DOCDIR = "/usr/local/share/doc/kelvaro"
GONE = "INFO: Interface %s is gone: the multicast group is left until it is back" % IFACE
BACK = "INFO: Interface %s is back: joined the multicast group again" % IFACE
STATUS_UNKNOWN = "Unknown section/key kelvaro/status pair"
CLOCK_UNKNOWN = 2
PR_SET_PDEATHSIG = 1

REPORT_MAGIC = b"KVRP"
QUERY_MAGIC = b"KVSQ"
ANSWER_MAGIC = b"KVSA"

SANITIZED = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def sh(*cmd, check=True):
    return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True)


def cannot_run():
    """Why the container cannot run here, or None."""
    if os.geteuid() != 0:
        return "the container needs root"
    if board.emulated():
        return ("the board's binaries run through qemu-user here, which the container's "
                "systemd cannot start; the native run checks the unit under systemd")
    for tool in ("systemd-nspawn", "nsenter", "ip", "chrt"):
        if not shutil.which(tool):
            return "no %s here (Debian's systemd-container, util-linux, iproute2)" % tool
    if not os.path.exists("/usr/lib/systemd/systemd"):
        return "no systemd here to boot in the container"
    if not (os.path.exists("/sys/fs/cgroup/cgroup.controllers")
            or os.path.isdir("/sys/fs/cgroup/systemd")
            or os.path.isdir("/sys/fs/cgroup/unified")):
        return "no cgroup hierarchy here for the container's systemd"
    return None


def read_report(data):
    """(outcome, clock) of a report of version 2; None for anything else."""
    if len(data) in (64, 80) and data[:4] == REPORT_MAGIC and data[19] == 2:
        return data[16], data[18]
    return None


def die_with_parent():
    """A test killed outright (a ctest timeout) still ends the container:
    nspawn powers it off at SIGTERM."""
    board._libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


class Container:
    """This machine's systemd booted in a throw-away root, with the build installed."""

    def __init__(self, bindir):
        self.nspawn = None
        self.pid1 = None
        self.gpio = None
        # In the test's own /run: nothing of it outlives the test.
        self.dir = tempfile.mkdtemp(prefix="kelvaro-systemd-", dir="/run")
        self.root = os.path.join(self.dir, "install")
        self.console = open(os.path.join(self.dir, "console.log"), "w+")
        env = dict(os.environ, DESTDIR=self.root)
        done = subprocess.run(["cmake", "--install", bindir], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            raise AssertionError("cmake --install %s failed:\n%s" % (bindir, done.stdout))
        self.local = os.path.join(self.root, "usr", "local")
        with open(os.path.join(self.local, "lib", "systemd", "system", UNIT)) as f:
            unit = f.read()
        exec_start = re.search(r"^ExecStart=(\S+) .*-f (\S+)$", unit, re.M)
        if not exec_start or not exec_start.group(1).startswith("/usr/local/"):
            raise AssertionError("the unit does not start the prefix's daemon: %r" % unit)
        self.config = exec_start.group(2)
        with open(self.host_path(self.config)) as f:
            self.sample = f.read()

    def put(self, path, text):
        """Writes a file in the container's root (a tmpfs of its own)."""
        where = "/proc/%d/root%s" % (self.pid1, path)
        os.makedirs(os.path.dirname(where), exist_ok=True)
        with open(where, "w") as f:
            f.write(text)

    def host_path(self, path):
        """Where a path below /usr/local of the container is in the install."""
        if not path.startswith("/usr/local/"):
            raise ValueError(path)
        return os.path.join(self.local, path[len("/usr/local/"):])

    def boot(self):
        """Boots the container; returns None, or why it could not boot."""
        sh("ip", "netns", "add", NETNS)
        sh("ip", "link", "add", VETH, "type", "veth", "peer", "name", IFACE, "netns", NETNS)
        self.wire_sender()
        sh("ip", "-n", NETNS, "link", "set", "lo", "up")
        self.wire_board()
        sysfs = os.path.join(self.dir, "sys")
        self.gpio = board.GpioTree((), {"export": None, EXPORT[0]: "file", IN[0]: "fifo",
                                        LOW[0]: "fifo"}, root=sysfs)
        os.symlink("../../" + LINE_DIR, os.path.join(sysfs, "class", "gpio", "gpio64"))
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "--register=no", "--keep-unit", "--directory=/",
             "--volatile=yes", "--machine=kelvaro-%d" % os.getpid(),
             "--network-namespace-path=/run/netns/" + NETNS,
             "--bind=%s/class:/sys/class" % sysfs,
             "--bind=%s/devices/platform:/sys/devices/platform" % sysfs,
             "--bind=%s:/usr/local" % self.local,
             # nspawn's own filter denies the clock's calls to a container
             # without CAP_SYS_TIME: let the read through, so that the
             # unit's filter is what decides.
             "--system-call-filter=clock_adjtime adjtimex",
             "--console=pipe", "--boot",
             # No first-boot questions, and nothing started that the checks
             # do not start themselves (the preset enables the unit).
             "systemd.firstboot=off", "systemd.mask=systemd-firstboot.service",
             "systemd.unit=basic.target"],
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT,
            preexec_fn=die_with_parent)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.nspawn.poll() is not None:
                return "systemd-nspawn ended with %d:\n%s" % (self.nspawn.returncode,
                                                             self.console_text())
            if self.pid1 is None:
                self.pid1 = self.find_pid1()
            elif self.run("systemctl", "is-system-running").stdout.strip() in ("running",
                                                                               "degraded"):
                return None
            time.sleep(0.1)
        return "the container's systemd did not finish booting within 30 s:\n%s\n%s" % (
            self.console_text(),
            self.run("systemctl", "list-jobs").stdout if self.pid1 else "")

    def wire_sender(self):
        sh("ip", "addr", "add", SENDER + "/24", "dev", VETH)
        sh("ip", "link", "set", VETH, "up")
        sh("ip", "route", "add", "224.0.0.0/4", "dev", VETH, "src", SENDER)

    def rewire(self):
        """The veth pair again, if a check has left it removed."""
        if sh("ip", "link", "show", VETH, check=False).returncode == 0:
            return
        sh("ip", "link", "add", VETH, "type", "veth", "peer", "name", IFACE, "netns", NETNS)
        self.wire_sender()
        self.wire_board()

    def wire_board(self):
        sh("ip", "-n", NETNS, "addr", "add", BOARD + "/24", "dev", IFACE)
        sh("ip", "-n", NETNS, "link", "set", IFACE, "up")
        sh("ip", "-n", NETNS, "route", "add", "224.0.0.0/4", "dev", IFACE)

    def find_pid1(self):
        """The container's init: nspawn's child running systemd."""
        try:
            with open("/proc/%d/task/%d/children" % (self.nspawn.pid, self.nspawn.pid)) as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            return None
        for pid in children:
            try:
                with open("/proc/%d/comm" % pid) as f:
                    if f.read().strip() == "systemd":
                        return pid
            except OSError:
                pass
        return None

    def console_text(self):
        self.console.flush()
        self.console.seek(0)
        return "".join(self.console.readlines()[-40:])

    def run(self, *cmd, timeout=60):
        """A command inside the container, as root there; its CompletedProcess."""
        return subprocess.run(["nsenter", "--target", str(self.pid1), "--all"] + list(cmd),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=timeout)

    def close(self):
        if self.nspawn and self.nspawn.poll() is None:
            # A clean power-off first; a container stuck in it is killed
            # whole: its init's end ends every process of its namespace.
            self.nspawn.send_signal(signal.SIGTERM)
            try:
                self.nspawn.wait(15)
            except subprocess.TimeoutExpired:
                if self.pid1:
                    os.kill(self.pid1, signal.SIGKILL)
                self.nspawn.kill()
                self.nspawn.wait(10)
        if self.gpio:
            self.gpio.close()
        subprocess.run(["ip", "netns", "del", NETNS], stderr=subprocess.DEVNULL, check=False)
        self.console.close()
        shutil.rmtree(self.dir)


def enter_namespaces():
    """The test's own network and mount namespaces: the sender's host. Its
    /run is private, so that the named network namespace and nspawn's state
    never meet another run's."""
    board._check(board._libc.unshare(board.CLONE_NEWNS | board.CLONE_NEWNET), "unshare")
    board._mount(None, "/", None, board.MS_REC | board.MS_PRIVATE)
    board._mount("tmpfs", "/run", "tmpfs", 0, "mode=755")
    sh("ip", "link", "set", "lo", "up")


class Unit(unittest.TestCase):
    """Each check starts from the unit stopped, its failures forgotten, the
    test's configuration file and no drop-in."""

    box = None
    status_on = False

    @classmethod
    def setUpClass(cls):
        if sanitized(cls.box.host_path("/usr/local/sbin/kelvaro")):
            # LeakSanitizer's check at exit needs ptrace, which the unit's
            # filter denies: it would end every clean stop with status 1.
            # The other checks stay on, their reports in the journal.
            print("note: a sanitized build: its leak check is off under the unit",
                  file=sys.stderr)
            cls.box.put("/run/systemd/system/kelvaro.service.d/sanitizer.conf",
                        "[Service]\nEnvironment=ASAN_OPTIONS=detect_leaks=0\n")
            cls.systemctl("daemon-reload")
        cls.base = cls.box.sample + "report = yes\n"
        # The status answer is newer than some daemons: ask for it, and
        # leave it out when the daemon does not know the key (it says so,
        # and goes on without it).
        cls.write_config(cls.base + "status = yes\n")
        cursor = cls.cursor()
        if cls.systemctl("start", UNIT).returncode != 0:
            raise AssertionError("the unit does not start:\n%s" % cls.journal(cursor))
        cls.status_on = not any(STATUS_UNKNOWN in t for t in cls.records(cursor))
        cls.systemctl("stop", UNIT)

    @classmethod
    def write_config(cls, text):
        with open(cls.box.host_path(cls.box.config), "w") as f:
            f.write(text)

    @classmethod
    def systemctl(cls, *args):
        return cls.box.run("systemctl", "--no-pager", *args)

    @classmethod
    def cursor(cls):
        out = cls.box.run("journalctl", "--no-pager", "-q", "-n", "0", "--show-cursor").stdout
        m = re.search(r"^-- cursor: (\S+)$", out, re.M)
        return m.group(1) if m else None

    @classmethod
    def entries(cls, cursor):
        """(identifier, text) of the journal's records after `cursor`. The
        filtering is done here: journalctl skips the first match after a
        cursor that does not match itself."""
        out = cls.box.run("journalctl", "--no-pager", "-q", "-o", "json",
                          *(["--after-cursor", cursor] if cursor else [])).stdout
        found = []
        for line in out.splitlines():
            entry = json.loads(line)
            text = entry.get("MESSAGE", "")
            if isinstance(text, list):  # not UTF-8: the bytes
                text = bytes(text).decode("latin-1")
            found.append((entry.get("SYSLOG_IDENTIFIER", ""), text or ""))
        return found

    @classmethod
    def journal(cls, cursor):
        return "\n".join("%s: %s" % e for e in cls.entries(cursor))

    @classmethod
    def records(cls, cursor):
        """The texts of the daemon's records after `cursor`."""
        return [text for ident, text in cls.entries(cursor) if ident == "kelvaro"]

    def wait_record(self, cursor, text, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            found = [t for t in self.records(cursor) if text in t]
            if found:
                return found
            if time.monotonic() > deadline:
                self.fail("no record with %r within %.0f s; the journal:\n%s" % (
                    text, timeout, self.journal(cursor)))
            time.sleep(0.1)

    def show(self, *props):
        out = self.systemctl("show", UNIT, *["--property=" + p for p in props]).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def main_pid(self):
        return int(self.show("MainPID")["MainPID"])

    def setUp(self):
        self.systemctl("stop", UNIT)
        self.box.rewire()
        self.box.run("rm", "-rf", DROP_INS)
        self.systemctl("daemon-reload")
        self.systemctl("reset-failed", UNIT)
        self.write_config(self.base + ("status = yes\n" if self.status_on else ""))
        self.cursor_at_start = self.cursor()

    def tearDown(self):
        # Whatever a check did, the daemon must not have met its sanitizers.
        bad = [t for t in self.records(self.cursor_at_start)
               if any(s in t for s in SANITIZED)]
        self.systemctl("stop", UNIT)
        self.assertFalse(bad, "\n".join(bad))

    def start(self):
        """systemctl start, which must succeed; the daemon's PID."""
        done = self.systemctl("start", UNIT)
        self.assertEqual(done.returncode, 0, "%s\n%s" % (done.stdout,
                                                       self.journal(self.cursor_at_start)))
        return self.main_pid()

    def trigger(self, sock=None):
        """Sends the cookie to the group from the test's side (from `sock`,
        to read its report)."""
        own = sock is None
        if own:
            sock = self.sender()
        try:
            sock.sendto(COOKIE, (GROUP, PORT))
        finally:
            if own:
                sock.close()

    def sender(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((SENDER, 0))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(SENDER))
        s.settimeout(5)
        return s

    def assertPulse(self, before, what):
        """The writes since `before` are one pulse of 100 ms on line 64."""
        writes = self.box.gpio.wait_writes(before + 3, timeout=10)
        self.assertEqual(writes[before:], [OUT, LOW, IN], what)
        events = self.box.gpio.timed()[before:]
        width = events[2][0] - events[1][0]  # from "0" on value to "in" on direction
        self.assertGreaterEqual(width, 0.095, what)
        self.assertLess(width, 0.300, what)

    # ------------------------------------------------------------ the checks

    def test_start_returns_once_the_daemon_is_ready(self):
        pid = self.start()
        state = self.show("ActiveState", "SubState", "StatusText", "Type", "NRestarts")
        self.assertEqual((state["Type"], state["ActiveState"], state["SubState"]),
                         ("notify", "active", "running"), state)
        # READY=1 comes after the join: at the return the group is joined.
        self.assertTrue(self.joined(pid), "not joined at READY")
        self.assertTrue(state["StatusText"].startswith("Listening on multicast address " + GROUP),
                        state)
        self.assertEqual(state["NRestarts"], "0")

    def joined(self, pid):
        out = self.box.run("cat", "/proc/%d/net/igmp" % pid).stdout
        want = "%08X" % int.from_bytes(socket.inet_aton(GROUP), "little")
        return any(line.split()[0] == want for line in out.splitlines()
                   if line.startswith("\t"))

    def test_a_trigger_from_outside_pulls_the_line_under_read_only_tunables(self):
        before = len(self.box.gpio.writes())
        pid = self.start()
        # Export (a plain file: a read-only mount would have refused it) and
        # the line set to input, before READY.
        self.assertEqual(self.box.gpio.writes()[before:], [EXPORT, IN])
        # As the daemon sees its mounts: the tunables read-only, the GPIO
        # files not.
        for path, mode in (("/sys/kernel", "ro"), ("/sys/class", "ro"),
                           ("/sys/class/gpio", "rw"), ("/sys/" + LINE_DIR, "rw")):
            self.assertIn(mode, self.mount_options(pid, path), path)
        # /proc/sys is not even there (ProcSubset=pid).
        self.assertNotEqual(self.box.run("test", "-e", "/proc/%d/root/proc/sys" % pid).returncode,
                            0, "/proc/sys is visible to the daemon")
        self.trigger()
        self.assertPulse(before + 2, "the trigger")

    def mount_options(self, pid, path):
        """The options of the mount that holds `path`, as the process sees it
        (the last of the longest mount points above it)."""
        out = self.box.run("cat", "/proc/%d/mountinfo" % pid).stdout
        best = ("", [])
        for line in out.splitlines():
            point, options = line.split()[4:6]
            if ((path == point or path.startswith(point.rstrip("/") + "/"))
                    and len(point) >= len(best[0])):
                best = (point, options.split(","))
        return best[1]

    def test_the_report_reads_the_clock(self):
        before = len(self.box.gpio.writes())
        self.start()
        with self.sender() as s:
            self.trigger(s)
            report = read_report(s.recv(256))
        self.assertIsNotNone(report, "not a report")
        outcome, clock = report
        self.assertEqual(outcome, 2, "not fired")
        self.assertNotEqual(clock, CLOCK_UNKNOWN, "adjtimex is filtered out")
        self.assertPulse(before + 2, "the reported trigger")

    def test_the_status_answer_reads_the_clock(self):
        self.assertTrue(self.status_on, "the daemon logs %r" % STATUS_UNKNOWN)
        self.start()
        query_id = os.urandom(8)
        query = (QUERY_MAGIC + bytes([1, 0, 0, 0]) + query_id
                 + struct.pack(">Q", time.clock_gettime_ns(time.CLOCK_REALTIME))
                 + bytes(4)).ljust(128, b"\0")
        with self.sender() as s:
            s.sendto(query, (GROUP, PORT))
            answer = s.recv(256)
        self.assertEqual((len(answer), answer[:4], answer[4], answer[8:16]),
                         (128, ANSWER_MAGIC, 1, query_id), answer)
        self.assertNotEqual(answer[5], CLOCK_UNKNOWN, "adjtimex is filtered out")

    def test_the_interface_re_created_is_joined_again(self):
        before = len(self.box.gpio.writes())
        self.start()
        cursor = self.cursor()
        sh("ip", "-n", NETNS, "link", "del", IFACE)
        self.wait_record(cursor, GONE)
        self.box.rewire()
        self.wait_record(cursor, BACK)
        self.trigger()
        self.assertPulse(before + 2, "a trigger after the join again")

    def test_stop_sends_sigint_and_its_status_2_is_a_success(self):
        pid = self.start()
        before = len(self.box.gpio.writes())
        done = self.systemctl("stop", UNIT)
        self.assertEqual(done.returncode, 0, done.stdout)
        # SIGINT is the one signal on which the daemon releases the line.
        self.assertEqual(self.box.gpio.wait_writes(before + 1)[before:], [IN])
        state = self.show("ExecMainPID", "ExecMainCode", "ExecMainStatus", "Result", "KillSignal")
        self.assertEqual(state, {"ExecMainPID": str(pid), "ExecMainCode": "1",
                                 "ExecMainStatus": "2", "Result": "success",
                                 "KillSignal": str(int(signal.SIGINT))})
        failed = self.systemctl("is-failed", UNIT)
        self.assertEqual((failed.returncode != 0, failed.stdout.strip()), (True, "inactive"))
        self.assertIn(("systemd", "kelvaro.service: Deactivated successfully."),
                      self.entries(self.cursor_at_start))

    def test_a_killed_daemon_is_restarted(self):
        pid = self.start()
        restart = float(self.show("RestartUSec")["RestartUSec"].rstrip("s"))
        killed = time.monotonic()
        self.box.run("kill", "-9", str(pid))
        deadline = killed + restart + 15
        while True:
            state = self.show("MainPID", "ActiveState", "SubState", "NRestarts")
            if state["NRestarts"] == "1" and state["SubState"] == "running":
                break
            self.assertLess(time.monotonic(), deadline, state)
            time.sleep(0.1)
        self.assertGreaterEqual(time.monotonic() - killed, restart - 0.1)
        self.assertNotEqual(int(state["MainPID"]), pid)
        before = len(self.box.gpio.writes())
        self.trigger()
        self.assertPulse(before, "a trigger to the restarted daemon")

    def test_the_real_time_drop_in_schedules_the_daemon_fifo(self):
        with open(self.box.host_path(DOCDIR + "/realtime.conf")) as f:
            priority = re.search(r"^CPUSchedulingPriority=(\d+)$", f.read(), re.M).group(1)
        self.install_drop_in("realtime.conf")
        pid = self.start()
        out = self.box.run("chrt", "-p", str(pid)).stdout
        self.assertIn("current scheduling policy: SCHED_FIFO", out)
        self.assertIn("current scheduling priority: %s\n" % priority, out)
        before = len(self.box.gpio.writes())
        self.trigger()
        self.assertPulse(before, "a trigger at real-time priority")

    def test_the_character_device_drop_in_reaches_the_daemons_own_check(self):
        self.install_drop_in("gpio-chardev.conf")
        rules = self.show("PrivateDevices", "DevicePolicy", "DeviceAllow")
        self.assertEqual(rules, {"PrivateDevices": "no", "DevicePolicy": "closed",
                                 "DeviceAllow": "char-gpiochip rw"})
        self.write_config(self.box.sample.replace("gpio = 64", "chip = kvsd-chip\nline = CAM"))
        done = self.systemctl("start", UNIT)
        self.assertNotEqual(done.returncode, 0, done.stdout)
        # The daemon itself ran, and ended on its own fatal error: no
        # sandbox step refused it (that would be a status of systemd's own,
        # such as 226/NAMESPACE, and no record of the daemon's).
        self.wait_record(self.cursor_at_start, "GPIO chip kvsd-chip not found")
        state = self.show("ExecMainCode", "ExecMainStatus", "Result")
        self.assertEqual(state, {"ExecMainCode": "1", "ExecMainStatus": "255",
                                 "Result": "exit-code"})

    def install_drop_in(self, name):
        """One of the unit's drop-ins, installed as the README says."""
        with open(self.box.host_path(DOCDIR + "/" + name)) as f:
            self.box.put(DROP_INS + "/" + name, f.read())
        self.systemctl("daemon-reload")
        self.assertIn(DROP_INS + "/" + name, self.show("DropInPaths")["DropInPaths"])


def sanitized(path):
    """True for a program built with AddressSanitizer."""
    with open(path, "rb") as f:
        return b"libasan.so" in f.read()


def main():
    board.parse_args()
    reason = cannot_run()
    if reason:
        print("SKIP: " + reason, file=sys.stderr)
        sys.exit(SKIP)
    enter_namespaces()
    # An ended run still powers the container off.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    box = Container(board.Options.bindir)
    try:
        reason = box.boot()
        if reason:
            print("SKIP: systemd does not boot in a container here: " + reason, file=sys.stderr)
            sys.exit(SKIP)
        Unit.box = box
        # The checks in the order of the unit's life.
        suite = unittest.TestSuite(Unit(name) for name in Unit.__dict__
                                   if name.startswith("test_"))
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    finally:
        box.close()
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
