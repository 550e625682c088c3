"""A simulated camera board for the system tests.

The test process moves itself into private network and mount namespaces
(enter_board), so the unchanged binaries use their real paths and calls:

* the network has only loopback, with a route for 224.0.0.0/4 on it, so the
  default group 224.1.1.1 and port 600 work;
* /dev is a fresh tmpfs with the usual character devices and a syslog sink
  bound at /dev/log (SyslogSink);
* /sys/class is a fresh tmpfs, in which GpioTree builds gpio/export and
  gpio/gpio<N>/{direction,value} as FIFOs whose every open and write is
  recorded with its exact bytes and a monotonic timestamp.

Nothing here changes the programs: they are only watched from outside.
"""

import argparse
import ctypes
import functools
import os
import re
import select
import shlex
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
PR_SET_CHILD_SUBREAPER = 36
MS_REC = 0x4000
MS_PRIVATE = 1 << 18

LOG_ERR = 11   # user facility (8) + LOG_ERR (3)
LOG_INFO = 14  # user facility (8) + LOG_INFO (6)

GROUP = "224.1.1.1"
PORT = 600
COOKIE = bytes.fromhex("44DB7852")
SKIP = 77

_libc = ctypes.CDLL(None, use_errno=True)


def _check(ret, what):
    if ret != 0:
        err = ctypes.get_errno()
        raise OSError(err, "%s: %s" % (what, os.strerror(err)))


def _mount(source, target, fstype, flags=0, data=None):
    _check(_libc.mount(source.encode() if source else None, target.encode(),
                       fstype.encode() if fstype else None, ctypes.c_ulong(flags),
                       data.encode() if data else None), "mount " + target)


def _run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


# ---------------------------------------------------------------- options

class Options:
    bindir = None
    emulator = []
    programs = {}


def parse_args():
    """Takes --bindir DIR, --program NAME=PATH (for a program built outside
    DIR, repeatable) and --emulator 'CMD ARGS' off sys.argv."""
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--bindir", required=True)
    p.add_argument("--program", action="append", default=[])
    p.add_argument("--emulator", default="")
    opts, rest = p.parse_known_args()
    Options.bindir = os.path.abspath(opts.bindir)
    for entry in opts.program:
        name, _, path = entry.partition("=")
        Options.programs[name] = os.path.abspath(path)
    Options.emulator = shlex.split(opts.emulator)
    sys.argv[1:] = rest


def program(name):
    """The command prefix that runs one of the built programs."""
    path = Options.programs.get(name) or os.path.join(Options.bindir, name)
    return Options.emulator + [path]


def emulated():
    return bool(Options.emulator)


QEMU_FORK = ("qemu-user 7.2 (Debian 12) crashes the child of fork() with SIGSEGV in dynamically "
             "linked armel programs; the native run checks this case, and the real-kernel lane "
             "runs the armel daemon's fork mode")


def fork_mode(test):
    """Marks a case that lets the daemon fork: skipped, with the reason, under qemu-user."""
    @functools.wraps(test)
    def case(self, *args, **kwargs):
        if emulated():
            self.skipTest(QEMU_FORK)
        return test(self, *args, **kwargs)
    return case


# ------------------------------------------------------------ namespaces

_entered = False


def enter_board():
    """Moves this process into fresh network and mount namespaces."""
    global _entered
    if _entered:
        return
    if os.geteuid() != 0:
        print("SKIP: the system tests need root for their namespaces", file=sys.stderr)
        sys.exit(SKIP)
    _check(_libc.unshare(CLONE_NEWNS | CLONE_NEWNET), "unshare")
    _mount(None, "/", None, MS_REC | MS_PRIVATE)
    _run("ip", "link", "set", "lo", "up")
    _run("ip", "route", "add", "224.0.0.0/4", "dev", "lo", "src", "127.0.0.1")
    _mount("tmpfs", "/dev", "tmpfs", 0, "mode=755")
    for name, major, minor in (("null", 1, 3), ("zero", 1, 5), ("full", 1, 7),
                               ("random", 1, 8), ("urandom", 1, 9), ("tty", 5, 0)):
        os.mknod("/dev/" + name, 0o666 | stat.S_IFCHR, os.makedev(major, minor))
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
        os.symlink(target, "/dev/" + name)
    os.mkdir("/dev/shm")
    _mount("tmpfs", "/dev/shm", "tmpfs")
    _mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=755")
    # A daemon that forks is reparented to us, so its status can be read.
    _check(_libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), "prctl")
    _entered = True


# ----------------------------------------------------------- syslog sink

SYSLOG_RE = re.compile(rb"^<(\d+)>([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d) ([^ :\[]+)(\[\d+\])?: (.*)$",
                       re.S)


class Record:
    def __init__(self, raw, when):
        self.raw = raw
        self.when = when
        m = SYSLOG_RE.match(raw)
        if not m:
            raise AssertionError("not a syslog record: %r" % raw)
        self.pri = int(m.group(1))
        self.ident = m.group(3).decode()
        self.pid = m.group(4)
        self.text = m.group(5).decode("latin-1")

    def __repr__(self):
        return "<%d %s %r>" % (self.pri, self.ident, self.text)


class SyslogSink:
    """A datagram socket at /dev/log that keeps every record it receives."""

    def __init__(self, path="/dev/log"):
        self.path = path
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind(path)
        self.records = []
        self.cond = threading.Condition()
        self.stopping = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while True:
            ready, _, _ = select.select([self.sock], [], [], 0.2)
            if not ready:
                if self.stopping:
                    return
                continue
            raw = self.sock.recv(65536)
            rec = Record(raw, time.monotonic())
            with self.cond:
                self.records.append(rec)
                self.cond.notify_all()

    def close(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()
        os.unlink(self.path)

    def texts(self):
        with self.cond:
            return [r.text for r in self.records]

    def clear(self):
        with self.cond:
            self.records = []

    def wait_for(self, pattern, timeout=5.0, count=1):
        """Waits until `count` records contain `pattern` (str or compiled re)."""
        match = pattern.search if hasattr(pattern, "search") else (lambda t: pattern in t)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                hits = [r for r in self.records if match(r.text)]
                if len(hits) >= count:
                    return hits
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %d record(s) with %r within %.1fs; have:\n%s" % (
                        count, pattern, timeout, "\n".join(repr(r) for r in self.records)))
                self.cond.wait(left)

    def settle(self, quiet=0.2, timeout=5.0):
        """Waits until no record has arrived for `quiet` seconds."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while time.monotonic() < deadline:
                n = len(self.records)
                self.cond.wait(quiet)
                if len(self.records) == n:
                    return


# -------------------------------------------------------- GPIO tree

_recorder = None


def recorder_binary():
    """Builds the host's FIFO recorder once per run (it never runs emulated)."""
    global _recorder
    if _recorder is None:
        src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools",
                           "gpio_recorder.c")
        out = os.path.join(tempfile.mkdtemp(prefix="kelvaro-test-"), "gpio_recorder")
        subprocess.run(["cc", "-O2", "-pthread", "-o", out, src], check=True)
        _recorder = out
    return _recorder


class GpioTree:
    """/sys/class/gpio with export and per-line direction and value files.

    A small C recorder (tests/tools/gpio_recorder.c) holds every FIFO open,
    so that the program's opens never block, and reads every byte written.
    The order of the writes across files, and their times, come from one
    inotify queue: the kernel queues IN_CLOSE_WRITE in the writer's own
    close, so the order is the program's order. A write's time is the
    earlier of the two stamps, its close's and its bytes'. A FIFO's bytes are one
    stream: direction and value writes are cut after each terminating zero
    byte (a write without one cannot be matched to its close, and shows up
    as a shortfall), export writes at each read.
    `root` is where the tree is built (a board of a rig has its own).
    `files` maps a path below /sys/class/gpio to "fifo" (the default for the
    three files of each line), "file" (a plain empty file), "full" (/dev/full
    bound over it, so every write fails, and unrecorded: it is another inode)
    or None (missing).
    """

    def __init__(self, lines=(64,), files=None, root="/sys/class/gpio"):
        self.root = root
        self.tokens = {}
        self.token_times = {}
        self.streams = {}
        self.order = []
        self.cond = threading.Condition()
        self.mounts = []
        layout = {"export": "fifo"}
        for n in lines:
            layout["gpio%d/direction" % n] = "fifo"
            layout["gpio%d/value" % n] = "fifo"
        layout.update(files or {})
        self.kinds = {rel: kind for rel, kind in layout.items() if kind is not None}
        os.makedirs(self.root, exist_ok=True)
        for rel, kind in sorted(self.kinds.items()):
            path = os.path.join(self.root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            self.tokens[rel] = []
            self.token_times[rel] = []
            if kind == "fifo":
                os.mkfifo(path, 0o600)
            elif kind in ("file", "full"):
                open(path, "wb").close()
                if kind == "full":
                    _mount("/dev/full", path, None, 4096)  # MS_BIND
                    self.mounts.append(path)
            else:
                raise ValueError(kind)
        self.proc = subprocess.Popen([recorder_binary(), self.root] + sorted(self.kinds),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if self.proc.stdout.readline() != b"R\n":
            raise AssertionError("the GPIO recorder did not start")
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            kind, ns, rel, *rest = line.decode().split()
            when = int(ns) / 1e9
            with self.cond:
                if kind == "C" and rel in self.kinds:
                    self.order.append((when, rel))
                elif kind == "D":
                    data = bytes.fromhex(rest[0])
                    if rel == "export":
                        self.tokens[rel].append(data)
                        self.token_times[rel].append(when)
                    else:
                        old = self.streams.get(rel, b"")
                        self.streams[rel] = old + data
                        self.tokens[rel] = re.findall(rb"[^\0]*\0", self.streams[rel])
                        times = self.token_times[rel]
                        times += [when] * (len(self.tokens[rel]) - len(times))
                self.cond.notify_all()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(5)
        self.thread.join(2)
        self.proc.stdout.close()
        for path in self.mounts:
            _check(_libc.umount2(path.encode(), 0), "umount " + path)
        subprocess.run(["rm", "-rf", self.root], check=True)

    def _merged(self):
        """(time of the close, path, bytes) for every write whose bytes have arrived.

        Plain files and /dev/full give None for the bytes."""
        seen = {}
        out = []
        for when, rel in self.order:
            k = seen.get(rel, 0)
            seen[rel] = k + 1
            if self.kinds[rel] != "fifo":
                out.append((when, rel, None))
            elif k < len(self.tokens[rel]):
                # Both stamps come after the write; the earlier is the closer.
                out.append((min(when, self.token_times[rel][k]), rel, self.tokens[rel][k]))
            else:
                break  # its bytes are still on the way
        return out

    def timed(self):
        with self.cond:
            return self._merged()

    def writes(self):
        """[(path, bytes)] in the order the program wrote them."""
        return [(rel, data) for _, rel, data in self.timed()]

    def wait_writes(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self._merged()) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("only %d of %d GPIO writes within %.1fs: %r\n"
                                         "closes: %r\nbytes: %r" % (
                                             len(self._merged()), count, timeout,
                                             self._merged(), self.order, self.streams))
                self.cond.wait(left)
            return [(rel, data) for _, rel, data in self._merged()]


def pulses(events, line=64):
    """Pulse widths in seconds, from value "0\\0" to the next direction "in\\0"."""
    widths = []
    low = None
    for when, rel, data in events:
        if rel == "gpio%d/value" % line and data == b"0\0":
            low = when
        elif rel == "gpio%d/direction" % line and data == b"in\0" and low is not None:
            widths.append(when - low)
            low = None
    return widths


# ------------------------------------------------------------- opens

class Opens:
    """Which of the given existing paths anyone opens, through inotify; for
    a directory, which of its entries (DIR/NAME) and the directory itself.

    The kernel queues IN_OPEN inside the open call itself, so once the
    program has ended every open it made is in the queue."""

    IN_OPEN = 0x20

    def __init__(self, paths):
        self.fd = _libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.names = {}
        for path in paths:
            if os.path.exists(path):
                wd = _libc.inotify_add_watch(self.fd, path.encode(), self.IN_OPEN)
                if wd < 0:
                    raise OSError(ctypes.get_errno(), "inotify_add_watch " + path)
                self.names[wd] = path

    def collect(self):
        seen = set()
        while True:
            try:
                buf = os.read(self.fd, 65536)
            except BlockingIOError:
                break
            off = 0
            while off < len(buf):
                wd, mask, _cookie, length = struct.unpack_from("iIII", buf, off)
                name = buf[off + 16:off + 16 + length].rstrip(b"\0").decode()
                off += 16 + length
                if mask & self.IN_OPEN:
                    seen.add(os.path.join(self.names[wd], name) if name else self.names[wd])
        os.close(self.fd)
        return seen


# ---------------------------------------------------------- processes

class Proc:
    """A program of the project, run with its output kept in files."""

    def __init__(self, name, args, env=None, stdin=subprocess.DEVNULL, prefix=()):
        """`prefix`: a command that runs the program, such as ip netns exec."""
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.argv = list(prefix) + program(name) + list(args)
        self.p = subprocess.Popen(self.argv, stdin=stdin, stdout=self.out, stderr=self.err,
                                  env=env)
        self.pid = self.p.pid
        self.status = None

    def wait(self, timeout=10.0):
        if self.status is None:
            self.status = self.p.wait(timeout)
        return self.status

    def stdout(self):
        self.out.seek(0)
        return self.out.read().decode("latin-1")

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode("latin-1")

    def running(self):
        return self.p.poll() is None

    def signal(self, sig=signal.SIGINT):
        self.p.send_signal(sig)

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()


def run(name, *args, timeout=10.0):
    """Runs a program to its end; returns the finished Proc."""
    proc = Proc(name, args)
    proc.wait(timeout)
    return proc


def wait_pid(pid, timeout=10.0):
    """Exit status of an adopted (reparented) process, or None on timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    return None


def _children():
    try:
        with open("/proc/self/task/%d/children" % os.getpid()) as f:
            return f.read().split()
    except OSError:
        return []


def reap_orphans():
    """Kills and reaps every adopted process that is still around."""
    for k in _children():
        try:
            os.kill(int(k), signal.SIGKILL)
        except ProcessLookupError:
            pass
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            time.sleep(0.01)
            if not _children():
                return


def group_members(group=GROUP):
    """Names of the interfaces on which `group` is joined in this namespace."""
    want = "%08X" % int.from_bytes(socket.inet_aton(group), "little")
    found = set()
    device = None
    with open("/proc/net/igmp") as f:
        next(f)
        for line in f:
            if not line.startswith("\t"):
                device = line.split()[1]
            elif line.split()[0] == want:
                found.add(device)
    return found


def group_joined(group=GROUP):
    """True when some socket of this namespace has joined `group`."""
    return bool(group_members(group))


def udp_bound(port):
    with open("/proc/net/udp") as f:
        next(f)
        return any(int(line.split()[1].split(":")[1], 16) == port for line in f)


def wait_until(check, timeout=5.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.005)


def realtime_reading():
    """(CLOCK_REALTIME now, CLOCK_REALTIME minus CLOCK_MONOTONIC), in ns: the
    offset from the closest of five pairs of monotonic readings around it."""
    best = None
    for _ in range(5):
        a = time.monotonic_ns()
        r = time.clock_gettime_ns(time.CLOCK_REALTIME)
        b = time.monotonic_ns()
        if best is None or b - a < best[0]:
            best = (b - a, r, r - (a + b) // 2)
    return best[1], best[2]


def send(payload, group=GROUP, port=PORT, source=None, iface=None):
    """Sends one UDP datagram, from `source` and out of the interface with
    address `iface` if given."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        if source:
            s.bind((source, 0))
        if iface:
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(iface))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        s.sendto(payload, (group, port))
    finally:
        s.close()


# ------------------------------------------------------------ test base

class BoardTest(unittest.TestCase):
    """Each test gets a fresh syslog sink and GPIO tree on the board."""

    gpio_lines = (64,)
    gpio_files = None

    @classmethod
    def setUpClass(cls):
        enter_board()

    def setUp(self):
        self.log = SyslogSink()
        self.gpio = GpioTree(self.gpio_lines, self.gpio_files)
        self.procs = []

    def tearDown(self):
        self.kill_all()
        self.gpio.close()
        self.log.close()

    def kill_all(self):
        """Ends every program this test started, so a failed case cannot leak
        a daemon into the next."""
        for p in self.procs:
            p.kill()
        self.procs = []
        reap_orphans()

    def make_gpio(self, lines=(64,), files=None):
        """Replaces this test's GPIO tree with another layout."""
        self.gpio.close()
        self.gpio = GpioTree(lines, files)
        return self.gpio

    def start(self, *args, group=GROUP, wait_join=True, env=None):
        """Starts kelvaro and, unless told otherwise, waits for its join."""
        proc = Proc("kelvaro", args, env=env)
        self.procs.append(proc)
        if wait_join:
            wait_until(lambda: group_joined(group) or not proc.running(), 10,
                       "the daemon to join " + group)
            if not proc.running():
                raise AssertionError("daemon ended with %s before joining:\n%s\n%s\n%r" % (
                    proc.wait(), proc.stdout(), proc.stderr(), self.log.texts()))
        return proc

    def stop(self, proc, status=2, timeout=5.0):
        """SIGINT, then expects `status`."""
        proc.signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout), status, proc.stderr())

    def assertLogged(self, text, pri=LOG_INFO, ident="kelvaro"):
        recs = [r for r in self.log.records if r.text == text]
        self.assertTrue(recs, "no record %r in:\n%s" % (
            text, "\n".join(repr(r) for r in self.log.records)))
        for r in recs:
            self.assertEqual((r.pri, r.ident, r.pid), (pri, ident, None), r.raw)

    def assertNotLogged(self, fragment):
        hits = [r for r in self.log.records if fragment in r.text]
        self.assertFalse(hits, hits)

    def messages(self):
        """Record texts with the "[file|line]" prefix taken off."""
        return [re.sub(r"^\[[^|\]]+\|\d+\]", "", t) for t in self.log.texts()]


def join_env(old, new, sep):
    return sep.join(x for x in (old, new) if x)


def preload_env(library, env=None, asan_options="verify_asan_link_order=0"):
    """An environment that preloads a test library into the program itself."""
    env = dict(os.environ if env is None else env)
    # ASan wants to be the first library; an observer must be, to see the calls.
    env["ASAN_OPTIONS"] = join_env(env.get("ASAN_OPTIONS"), asan_options, ":")
    if emulated():
        # For the emulated program only: qemu itself is a host binary.
        env["QEMU_SET_ENV"] = join_env(env.get("QEMU_SET_ENV"), "LD_PRELOAD=" + library, ",")
    else:
        env["LD_PRELOAD"] = join_env(env.get("LD_PRELOAD"), library, ":")
    return env


_paths = {}


def path(name):
    """The file given to main() as --NAME PATH."""
    return _paths[name]


def main(*path_options):
    """Runs the tests of a suite; each name in path_options is a required
    --NAME PATH option of the suite, read back with path(NAME)."""
    if path_options:
        p = argparse.ArgumentParser(add_help=False)
        for name in path_options:
            p.add_argument("--" + name, required=True)
        opts, rest = p.parse_known_args()
        for name in path_options:
            _paths[name] = os.path.abspath(getattr(opts, name))
        sys.argv[1:] = rest
    parse_args()
    unittest.main(verbosity=2)
