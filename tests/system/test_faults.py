#!/usr/bin/env python3
"""Every failure of the daemon's system calls, and the answer to each.

Where something outside the process can cause the fault, it does: a second
instance holds the port, an unprivileged user asks for port 600, the group
has no route, resource limits cap descriptors and file sizes, sysfs files
vanish. The rest (a failing receive, socket or fork) comes from the fault
injector preloaded into the unchanged binary (tests/shim/fault_inject.cpp).
"""

import os
import subprocess
import sys
import tempfile
import time

import board
from board import COOKIE, LOG_ERR, LOG_INFO, BoardTest, send
from test_daemon import fatal_usage

TRIGGERED = " INFO: Camera triggered due to received multicast packet\n"
EXPORT = ("export", b"64")
IN = ("gpio64/direction", b"in\0")
OUT = ("gpio64/direction", b"out\0")
LOW = ("gpio64/value", b"0\0")
RECV_FAILED = "recvfrom returned failure code"
NOBODY = 65534


class Launched(board.Proc):
    """kelvaro started through a command prefix (prlimit, setpriv)."""

    def __init__(self, prefix, args, env=None):
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.argv = list(prefix) + board.program("kelvaro") + list(args)
        self.p = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=self.out,
                                  stderr=self.err, env=env)
        self.pid = self.p.pid
        self.status = None


class Calls:
    """The injector's record of the intercepted calls."""

    def __init__(self, path):
        self.path = path

    def _rows(self, kind, name):
        try:
            with open(self.path) as f:
                rows = [line.split() for line in f]
        except FileNotFoundError:
            return []
        return [[int(v) for v in r[2:]] for r in rows if r[0] == kind and r[1] == name]

    def started(self, name):
        """[(call number, monotonic time)] of the calls that have begun."""
        return [(n, ns / 1e9) for n, ns in self._rows("call", name)]

    def results(self, name):
        """[(result, errno)] of the calls that have returned."""
        return [(res, err) for _, _, res, err in self._rows("done", name)]

    def wait(self, name, count, timeout=10.0):
        board.wait_until(lambda: len(self.started(name)) >= count, timeout,
                         "%d %s calls; have %r" % (count, name, self.started(name)))
        return [t for _, t in self.started(name)]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class FaultTest(BoardTest):
    def injected(self, rules, *args, wait_join=True, raises=""):
        """Starts kelvaro with the injector preloaded; returns it and its call record."""
        log = os.path.join(tempfile.mkdtemp(prefix="kelvaro-faults-"), "calls")
        env = board.preload_env(board.path("injector"))
        env["FAULT_INJECT"] = rules
        env["FAULT_RAISE"] = raises
        env["FAULT_LOG"] = log
        proc = board.Proc("kelvaro", args, env=env)
        self.procs.append(proc)
        if wait_join:
            board.wait_until(lambda: board.group_joined() or not proc.running(), 10,
                             "the daemon to join")
        return proc, Calls(log)

    def launched(self, prefix, *args, env=None):
        proc = Launched(prefix, args, env)
        self.procs.append(proc)
        return proc

    def errors(self):
        return [r for r in self.log.records if " ERROR: " in r.text]

    def assertFatal(self, proc, message, error_text, writes=()):
        """Status 255 after the one system-log line and the terminal report."""
        self.assertEqual(proc.wait(), 255, proc.stderr())
        self.assertEqual(proc.stdout(), "ERROR: " + message + "\n\n")
        self.assertEqual(proc.stderr(), "\n\nERROR: " + error_text + "\n" + fatal_usage())
        self.log.wait_for(" ERROR: " + message + "\n")
        self.log.settle(0.1)
        errors = self.errors()
        self.assertEqual([m for m in self.messages() if m.startswith(" ERROR: ")],
                         [" ERROR: " + message + "\n"])
        self.assertEqual(errors[0].pri, LOG_ERR)
        self.assertRegex(errors[0].text, r"^\[group_socket\.cpp\|\d+\] ERROR: ")
        self.assertEqual(self.gpio.wait_writes(len(writes)), list(writes))


class Socket(FaultTest):
    def test_no_descriptor_left_at_start(self):
        # Descriptors 0-2 and the system log's socket fill a limit of 4. The
        # leak check at exit needs a descriptor of its own; the daemon has no
        # heap to leak.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = board.join_env(env.get("ASAN_OPTIONS"), "detect_leaks=0", ":")
        proc = self.launched(["prlimit", "--nofile=4:4", "--"], "-n", "-t", env=env)
        self.assertFatal(proc, "Unable to open IP socket: errno = 24", "Too many open files")

    def test_socket_fails_when_opened_again_after_failed_receives(self):
        # A single failure keeps the socket; the second in a row renews it.
        proc, calls = self.injected("recvfrom:ENOMEM:1-2;socket:ENFILE:2-", "-n",
                                    wait_join=False)
        self.assertEqual(proc.wait(), 255, proc.stderr())
        self.assertEqual(proc.stdout(), "ERROR: Unable to open IP socket: errno = 23\n\n")
        self.assertEqual(proc.stderr(), (RECV_FAILED + ": Cannot allocate memory\n") * 2 +
                         "\n\nERROR: Too many open files in system\n" + fatal_usage())
        self.log.wait_for(" ERROR: Unable to open IP socket")
        self.assertEqual([m for m in self.messages() if m.startswith(" ERROR: ")],
                         [" ERROR: " + RECV_FAILED + ": Cannot allocate memory\n"] * 2 +
                         [" ERROR: Unable to open IP socket: errno = 23\n"])
        # the line was prepared at start and is released on the way out
        self.assertEqual(self.gpio.wait_writes(3), [EXPORT, IN, IN])


class Bind(FaultTest):
    def test_second_instance_finds_the_port_taken(self):
        first = self.start("-n", "-t")
        second = self.launched([], "-n", "-t")
        self.assertFatal(second, "Unable to bind socket: errno = 98", "Address already in use")
        # the first goes on undisturbed
        send(COOKIE)
        self.log.wait_for(TRIGGERED)
        self.stop(first)

    def test_privileged_port_without_privilege(self):
        os.chmod("/dev/log", 0o666)
        proc = self.launched(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                              "--clear-groups", "--"], "-n", "-t")
        self.assertFatal(proc, "Unable to bind socket: errno = 13", "Permission denied")


class Join(FaultTest):
    # An address that is not a group, or does not parse, is in test_daemon.py.
    def test_no_route_for_the_group(self):
        # As at boot, before the network is configured.
        subprocess.run(["ip", "route", "del", "224.0.0.0/4"], check=True)
        try:
            proc = self.launched([], "-n")
            self.assertFatal(proc, "Could not set socket option to multicast: errno = 19",
                             "No such device", [EXPORT, IN, IN])
        finally:
            subprocess.run(["ip", "route", "add", "224.0.0.0/4", "dev", "lo", "src",
                            "127.0.0.1"], check=True)


def timers(pid):
    """The timerfd descriptors that process `pid` holds."""
    found = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "anon_inode:[timerfd]":
                found.append(int(fd))
        except FileNotFoundError:
            pass
    return found


class Receive(FaultTest):
    def test_single_failure_keeps_the_socket(self):
        # The 1st receive fails; the 2nd, on the same socket, gets the
        # datagram; the 3rd fails, after a success, and again the socket stays.
        proc, calls = self.injected("recvfrom:ENOMEM:1,3", "-n", "-d", "1")
        calls.wait("recvfrom", 2)
        send(COOKIE)
        self.log.wait_for(TRIGGERED)
        starts = calls.wait("recvfrom", 4)
        self.assertEqual(calls.results("recvfrom")[:3], [(-1, 12), (4, 0), (-1, 12)])
        self.assertEqual([r >= 0 for r, _ in calls.results("socket")], [True])
        # No back-off pause: its timer is made on the first one, and it would
        # be 10 ms at least. The time alone is no proof on a loaded machine.
        self.assertEqual(timers(proc.pid), [])
        for failed, again in ((0, 1), (2, 3)):
            self.assertLess(starts[again] - starts[failed],
                            0.05 if not board.emulated() else 0.1, starts)
        # the socket still hears the group
        send(COOKIE)
        self.log.wait_for(TRIGGERED, count=2)
        self.assertEqual(self.gpio.wait_writes(8), [EXPORT, IN] + [OUT, LOW, IN] * 2)
        self.stop(proc)
        line = RECV_FAILED + ": Cannot allocate memory\n"
        self.assertEqual(proc.stderr(), line * 2)
        failures = self.log.wait_for(RECV_FAILED, count=2)
        self.assertEqual([r.pri for r in failures], [LOG_ERR] * 2)
        self.assertRegex(failures[0].text, r"^\[listener\.cpp\|\d+\] ERROR: " + line + "$")

    def test_repeated_failures_back_off_without_spinning(self):
        proc, calls = self.injected("recvfrom:ENOBUFS:1-", "-n", wait_join=False)
        calls.wait("recvfrom", 3)
        cpu0, wall0 = cpu_seconds(proc.pid), time.monotonic()
        time.sleep(3.0)
        cpu = cpu_seconds(proc.pid) - cpu0
        wall = time.monotonic() - wall0
        starts = calls.wait("recvfrom", 1)
        gaps = [b - a for a, b in zip(starts, starts[1:])]
        print("\nback-off: %.2f s of CPU in %.2f s of failing receives, %d failures, gaps %s" % (
            cpu, wall, len(starts), " ".join("%.3f" % g for g in gaps)), file=sys.stderr)
        # A spinning loop would take the whole 3 s of a core.
        self.assertLess(cpu, 0.1 * wall, "%.2f s of CPU in %.2f s" % (cpu, wall))
        # at once after the first; then 10 ms doubling up to 1 s
        # A fully loaded CI machine has held one wake-up back by 52 ms.
        slack = 0.1 if not board.emulated() else 0.3
        self.assertLess(gaps[0], 0.009 if not board.emulated() else 0.05, gaps)
        for i, gap in enumerate(gaps[1:]):
            pause = min(0.010 * 2 ** i, 1.0)
            self.assertGreaterEqual(gap, pause * 0.99, gaps)
            self.assertLess(gap, pause + slack, gaps)
        self.assertGreaterEqual(len(gaps), 9, gaps)  # the 1 s cap is reached
        self.assertEqual(len(timers(proc.pid)), 1)  # the pause's, made once
        # SIGINT ends a pause at once; the line is released
        t0 = time.monotonic()
        self.stop(proc)
        self.assertLess(time.monotonic() - t0, 0.5)
        self.assertEqual(self.gpio.wait_writes(3), [EXPORT, IN, IN])
        n = len(calls.results("recvfrom"))
        line = RECV_FAILED + ": No buffer space available\n"
        self.assertEqual(proc.stderr(), line * n)
        failures = self.log.wait_for("ERROR: " + line, count=n)
        self.log.settle(0.1)
        self.assertEqual(len([r for r in self.log.records if RECV_FAILED in r.text]), n)
        self.assertEqual({r.pri for r in failures}, {LOG_ERR})

    def test_receiving_again_after_repeated_failures(self):
        proc, calls = self.injected("recvfrom:EIO:1-5", "-n")
        calls.wait("recvfrom", 6)
        send(COOKIE)
        self.log.wait_for(TRIGGERED)
        self.stop(proc)
        # the first failure keeps the socket, each one after renews it
        self.assertEqual(len(calls.results("socket")), 5)
        self.assertEqual(proc.stderr(), (RECV_FAILED + ": Input/output error\n") * 5)

    def test_single_failure_keeps_the_queued_triggers(self):
        # Three triggers back to back: the first pulse holds the other two in
        # the socket's queue while the next receive fails once.
        proc, calls = self.injected("recvfrom:ENOMEM:2", "-n")
        for _ in range(3):
            send(COOKIE)
        self.log.wait_for(TRIGGERED, count=3)
        self.assertEqual(calls.results("recvfrom")[:2], [(4, 0), (-1, 12)])
        self.assertEqual(self.gpio.wait_writes(11), [EXPORT, IN] + [OUT, LOW, IN] * 3)
        self.stop(proc)


class Fork(FaultTest):
    def test_fork_failure(self):
        proc, calls = self.injected("fork:EAGAIN:1", wait_join=False)
        self.assertEqual(proc.wait(), 255, proc.stderr())
        self.assertEqual(proc.stdout(), "ERROR: Failed to fork\n\n")
        self.assertEqual(proc.stderr(), "\n\nERROR: Resource temporarily unavailable\n" +
                         fatal_usage())
        self.log.wait_for(" ERROR: Failed to fork\n")
        self.log.settle(0.1)
        self.assertEqual([m for m in self.messages() if m.startswith(" ERROR: ")],
                         [" ERROR: Failed to fork\n"])
        self.assertEqual(self.errors()[0].pri, LOG_ERR)
        self.assertNotLogged("Spawning daemon")
        self.assertEqual(self.gpio.wait_writes(3), [EXPORT, IN, IN])

    @board.fork_mode
    def test_sigint_just_before_the_fork_reaches_the_child(self):
        """A SIGINT that comes after the parent's last look at its pending
        signals and before the fork stays pending in the parent, which
        exits: the parent passes it on, and the child ends as on SIGINT."""
        proc, calls = self.injected("", "-d", "2", wait_join=False, raises="fork:2:1")
        self.assertEqual(proc.wait(), 0, proc.stderr())
        self.assertEqual(len(calls.started("fork")), 1)
        rec = self.log.wait_for("Spawning daemon with PID")[0]
        child = int(rec.text.rsplit(" ", 1)[1])
        self.assertEqual(board.wait_pid(child, 5), 2)
        self.log.wait_for(": Handling signal 2\n")
        self.assertEqual(self.gpio.wait_writes(3), [EXPORT, IN, IN])


class Sysfs(FaultTest):
    # Missing files at start-up, the missing value file and writes that fail
    # outright (/dev/full) are in test_gpio.py.
    def test_direction_file_gone_while_running(self):
        # Someone unexports the line: the pulse fails at its first step, and
        # the release on the way out fails the same way and ends it at once.
        proc = self.start("-n", "-d", "2")
        self.gpio.wait_writes(2)
        os.unlink("/sys/class/gpio/gpio64/direction")
        send(COOKIE)
        self.assertEqual(proc.wait(5), 255)
        path = "/sys/class/gpio/gpio64/direction"
        message = "can not open the GPIO direction pseudofile " + path
        self.assertEqual(proc.stdout(), ("ERROR: " + message + "\n\n") * 2)
        self.log.wait_for(message, count=2)
        self.log.settle(0.1)
        errors = [m for m in self.messages() if m.startswith(" ERROR: ")]
        self.assertEqual(errors, [" ERROR: " + message + "\n"] * 2)
        msgs = self.messages()
        self.assertEqual(msgs.count(": Handling signal -1\n"), 1)
        self.assertNotLogged("Camera triggered")
        self.assertEqual(self.gpio.writes(), [EXPORT, IN])

    def test_short_writes(self):
        # A file size limit cuts every write to a plain file short at that many bytes.
        failed_out = (' ERROR: Trigger pulse on GPIO 64 failed: could not write "out" to '
                      '/sys/class/gpio/gpio64/direction\n')
        cases = [
            # limit, debug lines: "in\0" and "out\0" count as short at 2 bytes or fewer;
            # the pulse's record: its error where a write of it came up short
            (1, [": unable to export GPIO 64 (may already be exported)\n",
                 ": unable to set GPIO 64 direction to in\n",
                 ": unable to set GPIO 64 direction to out\n",
                 ": unable to set GPIO 64 value to 0\n"], failed_out),
            (2, [": unable to set GPIO 64 direction to in\n",
                 ": unable to set GPIO 64 direction to out\n"], failed_out),
            (3, [], TRIGGERED),
        ]
        files = {"export": "file", "gpio64/direction": "file", "gpio64/value": "file"}
        for limit, lines, record in cases:
            with self.subTest(limit=limit):
                self.make_gpio(files=files)
                self.log.clear()
                proc = self.launched(["prlimit", "--fsize=%d:%d" % (limit, limit), "--"],
                                     "-n", "-d", "1")
                board.wait_until(lambda: board.group_joined() or not proc.running(), 10,
                                 "the daemon to join")
                send(COOKIE)
                self.log.wait_for(record)
                self.stop(proc)
                self.log.settle(0.1)
                seen = [m for m in self.messages() if m.startswith(": unable to")]
                self.assertEqual(sorted(set(seen)), sorted(lines))
                self.assertEqual([m for m in self.messages() if m in (failed_out, TRIGGERED)],
                                 [record])
                with open("/sys/class/gpio/gpio64/direction", "rb") as f:
                    self.assertEqual(f.read(), b"in\0"[:limit])



if __name__ == "__main__":
    board.main("injector")
