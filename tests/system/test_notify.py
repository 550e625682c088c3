#!/usr/bin/env python3
"""Readiness for a service manager: what the daemon tells the socket that
NOTIFY_SOCKET names.

The test plays the manager: it binds a datagram socket at a path or in the
abstract namespace, names it in NOTIFY_SOCKET, and keeps every datagram with
the credentials the kernel attaches (SO_PASSCRED), which say which process
sent it. The daemon itself is unchanged; NOTIFY_SOCKET is the interface a
service manager uses.
"""

import os
import re
import select
import signal
import socket
import struct
import tempfile
import time

import board
import test_faults
from board import COOKIE, LOG_INFO, BoardTest, send
from test_faults import EXPORT, IN, LOW, OUT, TRIGGERED

BACKING_OFF = "STATUS=Receive failing, backing off"
UCRED = struct.Struct("iII")  # pid, uid, gid


class Message:
    def __init__(self, text, pid):
        self.text = text
        self.pid = pid

    def __repr__(self):
        return "<from %s: %r>" % (self.pid, self.text)


class Manager:
    """A service manager's notify socket at `name`: a path, or "@" and a name
    in the abstract namespace, as NOTIFY_SOCKET gives it."""

    def __init__(self, name=None, kind=socket.SOCK_DGRAM):
        if name is None:
            name = os.path.join(tempfile.mkdtemp(prefix="kelvaro-notify-"), "notify")
        self.name = name
        self.sock = socket.socket(socket.AF_UNIX, kind)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.sock.bind("\0" + name[1:] if name.startswith("@") else name)
        if kind == socket.SOCK_STREAM:
            self.sock.listen()

    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        env["NOTIFY_SOCKET"] = self.name
        return env

    def pending(self, timeout):
        return bool(select.select([self.sock], [], [], timeout)[0])

    def receive(self, timeout=10.0):
        """The next datagram, with the sending process's id."""
        if not self.pending(timeout):
            raise AssertionError("no notification at %s within %.1f s" % (self.name, timeout))
        data, ancillary, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(UCRED.size))
        pid = None
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                pid = UCRED.unpack(value[:UCRED.size])[0]
        return Message(data.decode(), pid)

    def rest(self, quiet=0.3):
        """Whatever arrives until nothing has for `quiet` seconds."""
        got = []
        while self.pending(quiet):
            got.append(self.receive())
        return got

    def fill(self):
        """Fills the queue, as a manager that has stopped reading leaves it."""
        sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sender.setblocking(False)
        try:
            while True:
                sender.sendto(b"X_FILL=1", self.sock.getsockname())
        except BlockingIOError:
            pass
        finally:
            sender.close()

    def close(self):
        self.sock.close()
        if not self.name.startswith("@"):
            os.unlink(self.name)


def without_notify_socket():
    env = dict(os.environ)
    env.pop("NOTIFY_SOCKET", None)
    return env


def abstract_name(length=0):
    """A fresh abstract name, "@" included, padded to `length` characters."""
    name = "@kelvaro-notify-%d-%d" % (os.getpid(), time.monotonic_ns())
    return name.ljust(length, "n")


def long_path(length):
    """A fresh directory and, in it, a socket path of exactly `length` characters."""
    path = tempfile.mkdtemp(prefix="kelvaro-notify-")
    while len(path) < length - 40:
        path = os.path.join(path, "d" * 30)
        os.mkdir(path)
    path += "/"
    return path + "n" * (length - len(path))


def unix_sockets(pid):
    """{descriptor: (type, state)} of the AF_UNIX sockets of `pid`; state 1 is
    unconnected, 3 connected (/proc/net/unix)."""
    table = {}
    with open("/proc/net/unix") as f:
        next(f)
        for line in f:
            fields = line.split()
            table[int(fields[6])] = (int(fields[4], 16), int(fields[5], 16))
    found = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except FileNotFoundError:
            continue
        m = re.match(r"socket:\[(\d+)\]$", target)
        if m and int(m.group(1)) in table:
            found[int(fd)] = table[int(m.group(1))]
    return found


def close_on_exec(pid, fd):
    with open("/proc/%d/fdinfo/%d" % (pid, fd)) as f:
        flags = int(re.search(r"^flags:\s+(\d+)$", f.read(), re.M).group(1), 8)
    return bool(flags & os.O_CLOEXEC)


class NotifyTest(BoardTest):
    def setUp(self):
        super().setUp()
        self.managers = []

    def tearDown(self):
        super().tearDown()
        for m in self.managers:
            m.close()

    def manager(self, name=None, kind=socket.SOCK_DGRAM):
        m = Manager(name, kind)
        self.managers.append(m)
        return m

    def launch(self, env, *args):
        proc = board.Proc("kelvaro", args, env=env)
        self.procs.append(proc)
        return proc

    def summary(self):
        """The start-up summary as logged, without its prefix and newline."""
        text = self.log.wait_for(" INFO: Listening on multicast address ")[-1].text
        return re.sub(r"^\[kelvaro\.cpp\|\d+\] INFO: ", "", text).removesuffix("\n")

    def assertReady(self, message, pid, main_pid=None):
        """READY=1 from `pid` with the summary as STATUS, and MAINPID when given."""
        main = "" if main_pid is None else "MAINPID=%d\n" % main_pid
        self.assertEqual(message.text, "READY=1\n" + main + "STATUS=" + self.summary())
        self.assertEqual(message.pid, pid)

    def stop_notified(self, proc, manager):
        """SIGINT: STOPPING=1 from the daemon, then status 2 and nothing more."""
        proc.signal(signal.SIGINT)
        message = manager.receive()
        self.assertEqual((message.text, message.pid), ("STOPPING=1", proc.pid))
        self.assertEqual(proc.wait(5), 2, proc.stderr())
        self.assertEqual(manager.rest(0.1), [])


class Readiness(NotifyTest):
    def test_ready_says_what_the_daemon_listens_for(self):
        manager = self.manager()
        proc = self.launch(manager.env(), "-n", "-p", "4342", "-c", "0xFEEDFACE")
        ready = manager.receive()
        # Sent after the join, so the membership is there already.
        self.assertTrue(board.group_joined())
        self.assertReady(ready, proc.pid)
        self.assertEqual(self.summary(), "Listening on multicast address 224.1.1.1 port 4342 for "
                         "trigger event packets with payload 0xFEEDFACE activating GPIO 64")
        send(bytes.fromhex("FEEDFACE"), port=4342)
        self.log.wait_for(TRIGGERED)
        self.assertEqual(self.gpio.wait_writes(5), [EXPORT, IN, OUT, LOW, IN])
        # a trigger is no news for the manager
        self.assertEqual(manager.rest(), [])
        self.stop_notified(proc, manager)

    def test_a_trigger_sent_at_once_after_ready_fires(self):
        """Sent the moment READY=1 is read, with no other wait; a READY that
        came before the join would lose some of them."""
        manager = self.manager()
        starts = 50
        for i in range(starts):
            proc = self.launch(manager.env(), "-n", "-t")
            ready = manager.receive()
            send(COOKIE)
            self.assertTrue(ready.text.startswith("READY=1\n"), (i, ready))
            try:
                self.log.wait_for(TRIGGERED, count=i + 1, timeout=5)
            except AssertionError:
                self.fail("start %d of %d: the trigger sent right after READY=1 was lost" %
                          (i + 1, starts))
            self.stop_notified(proc, manager)

    def test_socket_addresses(self):
        """A path or an abstract name, each also at the longest that fits an
        AF_UNIX address (107 characters and the terminating zero; 108 bytes)."""
        cases = [
            ("path", None),
            ("longest path", long_path(107)),
            ("abstract", abstract_name()),
            ("longest abstract", abstract_name(108)),
        ]
        for what, name in cases:
            with self.subTest(address=what):
                manager = self.manager(name)
                self.log.clear()
                proc = self.launch(manager.env(), "-n", "-t")
                self.assertReady(manager.receive(), proc.pid)
                send(COOKIE)
                self.log.wait_for(TRIGGERED)
                self.stop_notified(proc, manager)

    def test_stopping_comes_before_the_release(self):
        manager = self.manager()
        proc = self.launch(manager.env(), "-n")
        self.assertReady(manager.receive(), proc.pid)
        self.assertEqual(self.gpio.wait_writes(2), [EXPORT, IN])
        # A direction file that no one reads yet: the release's open waits
        # for a reader, so whatever the daemon sent before it has arrived.
        direction = "/sys/class/gpio/gpio64/direction"
        os.unlink(direction)
        os.mkfifo(direction, 0o600)
        proc.signal(signal.SIGINT)
        stopping = manager.receive()
        self.assertEqual((stopping.text, stopping.pid), ("STOPPING=1", proc.pid))
        self.assertTrue(proc.running(), "the daemon ended before it released the line")
        with open(direction, "rb") as f:
            self.assertEqual(f.read(), b"in\0")
        self.assertEqual(proc.wait(5), 2)
        self.assertEqual(manager.rest(0.1), [])

    @board.fork_mode
    def test_fork_mode_names_the_child(self):
        manager = self.manager()
        parent = self.launch(manager.env(), "-t")
        self.assertEqual(parent.wait(), 0)
        rec = self.log.wait_for("Spawning daemon with PID")[0]
        child = int(re.search(r"PID (\d+)\n$", rec.text).group(1))
        self.assertReady(manager.receive(), child, main_pid=child)
        send(COOKIE)
        self.log.wait_for(TRIGGERED)
        os.kill(child, signal.SIGINT)
        stopping = manager.receive()
        self.assertEqual((stopping.text, stopping.pid), ("STOPPING=1", child))
        self.assertEqual(board.wait_pid(child), 2)
        self.assertEqual(manager.rest(0.1), [])


class Unreachable(NotifyTest):
    """A manager that cannot be reached is no error: the daemon triggers and
    stops as usual, and says why only at debug level."""

    def cases(self):
        absent = os.path.join(tempfile.mkdtemp(prefix="kelvaro-notify-"), "absent")
        full = self.manager()
        full.fill()
        return [
            # what, NOTIFY_SOCKET, the reason at debug level 1
            ("no socket at the path", absent, "No such file or directory"),
            ("no socket by the abstract name", abstract_name(), "Connection refused"),
            ("a stream socket", self.manager(kind=socket.SOCK_STREAM).name,
             "Protocol wrong type for socket"),
            ("a full queue", full.name, "Resource temporarily unavailable"),
            ("a path too long", long_path(108), "File name too long"),
        ]

    def test_the_daemon_runs_on(self):
        for what, name, reason in self.cases():
            for level in ("0", "1"):
                with self.subTest(manager=what, debug=level):
                    self.log.clear()
                    env = dict(os.environ, NOTIFY_SOCKET=name)
                    proc = self.launch(env, "-n", "-t", "-d", level)
                    board.wait_until(lambda: board.group_joined() or not proc.running(), 10,
                                     "the join")
                    send(COOKIE)
                    self.log.wait_for(TRIGGERED)
                    proc.signal(signal.SIGINT)
                    self.assertEqual(proc.wait(5), 2)
                    self.assertEqual((proc.stdout(), proc.stderr()), ("", ""))
                    self.log.settle(0.1)
                    note = (": Unable to notify the service manager at %s: %s\n" %
                            (name, reason))
                    msgs = self.messages()
                    if level == "0":
                        self.assertEqual(msgs, [
                            " INFO: Running daemon in foreground.\n",
                            " INFO: Running in test mode - will not touch GPIO signals.\n",
                            " INFO: " + self.summary() + "\n",
                            TRIGGERED])
                    else:
                        # READY=1 and STOPPING=1, each a debug line
                        self.assertEqual(msgs.count(note), 2, msgs)
                        self.assertTrue(all(r.pri == LOG_INFO for r in self.log.records))


class Descriptors(NotifyTest):
    def test_one_socket_only_with_notify_socket_above_2_and_closed_on_exec(self):
        """Also when started with descriptors 0 to 2 closed, which the
        daemon's first sockets then take."""
        manager = self.manager()
        cases = [
            # NOTIFY_SOCKET (None: not set), 0 to 2 closed, unconnected AF_UNIX sockets
            (None, True, 0),
            ("", True, 0),
            (manager.name, True, 1),
            (manager.name, False, 1),
        ]
        for name, closed, expected in cases:
            with self.subTest(notify_socket=name, closed=closed):
                env = without_notify_socket()
                if name is not None:
                    env["NOTIFY_SOCKET"] = name
                self.log.clear()
                argv = board.program("kelvaro") + ["-n", "-t"]
                if closed:
                    argv = ["sh", "-c", 'exec "$@" <&- >&- 2>&-', "sh"] + argv
                proc = Started(argv, env)
                self.procs.append(proc)
                board.wait_until(lambda: board.group_joined() or not proc.running(), 10,
                                 "the join")
                send(COOKIE)
                self.log.wait_for(TRIGGERED)
                if expected:
                    self.assertReady(manager.receive(), proc.pid)
                sockets = unix_sockets(proc.pid)
                # The system log's socket is connected; the notify socket is not.
                unconnected = [fd for fd, (kind, state) in sockets.items()
                               if kind == socket.SOCK_DGRAM and state == 1]
                self.assertEqual(len(unconnected), expected, sockets)
                for fd in unconnected:
                    self.assertGreater(fd, 2)
                    self.assertTrue(close_on_exec(proc.pid, fd))
                self.assertEqual(manager.rest(0.1), [])
                proc.signal(signal.SIGINT)
                self.assertEqual(proc.wait(5), 2)
                if expected:
                    self.assertEqual(manager.receive().text, "STOPPING=1")


class Started(board.Proc):
    """A program started by `argv` as it stands, its output not kept."""

    def __init__(self, argv, env):
        self.argv = argv
        self.p = board.subprocess.Popen(argv, stdin=board.subprocess.DEVNULL,
                                        stdout=board.subprocess.DEVNULL,
                                        stderr=board.subprocess.DEVNULL, env=env)
        self.pid = self.p.pid
        self.status = None

    def stdout(self):
        return ""

    def stderr(self):
        return ""


class BackOff(NotifyTest):
    """The status while the receive fails and backs off, and when it works
    again; a re-open never sends a second READY=1."""

    def test_status_follows_the_receive(self):
        cases = [
            # injected; receive calls to wait for before each trigger; the
            # notifications after READY=1 and before STOPPING=1
            ("recvfrom:ENOMEM:1,3", (2, 4, 5), []),  # rejoined at once, no back-off
            ("recvfrom:ENOBUFS:1-4", (5, 6, 7), [BACKING_OFF, "STATUS={summary}"]),
        ]
        for rules, waits, expected in cases:
            with self.subTest(rules=rules):
                self.kill_all()
                self.log.clear()
                manager = self.manager()
                calls_log = os.path.join(tempfile.mkdtemp(prefix="kelvaro-notify-"), "calls")
                env = board.preload_env(board.path("injector"), manager.env())
                env["FAULT_INJECT"] = rules
                env["FAULT_LOG"] = calls_log
                calls = test_faults.Calls(calls_log)
                proc = self.launch(env, "-n", "-t")
                self.assertReady(manager.receive(), proc.pid)
                for n, receives in enumerate(waits):
                    # the receive that is to get this trigger has begun
                    calls.wait("recvfrom", receives)
                    send(COOKIE)
                    self.log.wait_for(TRIGGERED, count=n + 1)
                got = [m.text for m in manager.rest()]
                self.assertEqual(got, [e.format(summary=self.summary()) for e in expected])
                self.stop_notified(proc, manager)


if __name__ == "__main__":
    board.main("injector")
