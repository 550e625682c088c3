"""Several simulated camera boards on one bridge, for the sender's reports.

The test process enters its own namespaces first (board.enter_board); that
namespace is the sender's host. A Rig then adds a bridge there, with address
10.99.0.1/24 and the multicast route on it, and for each board:

* a named network namespace (ip netns, its name made of this process's id,
  so that parallel runs never meet) joined to the bridge by a veth pair,
  with the address 10.99.0.<2 + index>/24 and its own multicast route;
* its own /dev (device nodes and a SyslogSink at its log) and /sys/class
  (a GpioTree), on tmpfs mounts under a private directory, which the
  board's daemon gets bound over /dev and /sys/class in the mount namespace
  that ip netns exec makes for it;
* a kelvaro daemon with the configuration file it is given, started
  unchanged by `ip netns exec`, or a FakeBoard: a responder in the test
  process that answers triggers with reports as the daemon builds them.

    rig = Rig(3)                       # three boards, nothing running yet
    rig.start("[kelvaro]\\nschedule = 1000\\nreport = yes\\n")
    ...                                # kelvaro-send from this namespace
    rig.close()

Nothing here changes the programs: they are only watched from outside.
"""

import hashlib
import hmac
import os
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import time

import board

SUBNET = "10.99.0"
SENDER = SUBNET + ".1"
BRIDGE = "kvrig0"
CLONE_NEWNET = 0x40000000

OUTCOME = {"accepted": 1, "fired": 2, "refused": 3, "failed": 4}
DETAIL = {"new": 0, "duplicate": 1, "on time": 0, "late": 1, "at once": 2, "too far": 1,
          "stale": 2, "replayed": 3, "queue full": 4, "tags full": 5,
          "clock not synchronised": 6, None: 0}
CLOCK = {"synchronised": 0, "not synchronised": 1, "unknown": 2}
ERROR_UNKNOWN = 0xFFFFFFFF
REPORT_MAGIC = 0x4B565250


def build_report(cookie, fire_time, outcome, detail, clock, time_ns, error_us, name, key=None):
    """The bytes of a report: outcome, detail and clock by their words."""
    data = struct.pack(">IIQBBBBQI", REPORT_MAGIC, cookie, fire_time, OUTCOME[outcome],
                       DETAIL[detail], CLOCK[clock], 2, time_ns, error_us)
    data += name.encode("ascii").ljust(32, b"\0")
    if key is not None:
        data += hmac.new(key, data, hashlib.sha256).digest()[:16]
    return data


def _ip(*args):
    subprocess.run(("ip",) + args, check=True, stdout=subprocess.DEVNULL)


def socket_in(netns, family=socket.AF_INET, kind=socket.SOCK_DGRAM):
    """A socket that belongs to the named network namespace; this thread
    enters it only for the socket call."""
    libc = board._libc
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    other = os.open("/run/netns/" + netns, os.O_RDONLY)
    try:
        board._check(libc.setns(other, CLONE_NEWNET), "setns " + netns)
        try:
            return socket.socket(family, kind)
        finally:
            board._check(libc.setns(own, CLONE_NEWNET), "setns back")
    finally:
        os.close(own)
        os.close(other)


def joined(pid, group=board.GROUP):
    """True when a socket in the network namespace of `pid` has joined `group`."""
    want = "%08X" % int.from_bytes(socket.inet_aton(group), "little")
    try:
        with open("/proc/%d/net/igmp" % pid) as f:
            return any(line.split()[0] == want for line in f if line.startswith("\t"))
    except OSError:
        return False


class Board:
    """One board of a rig: its namespace, address, log, GPIO tree and program."""

    def __init__(self, rig, index):
        self.index = index
        self.netns = "kv%d-%d" % (os.getpid(), index)
        self.address = "%s.%d" % (SUBNET, 2 + index)
        self.veth = "kvr%d" % index
        self.dir = os.path.join(rig.dir, "b%d" % index)
        self.daemon = None
        self.fake = None
        # A namespace of this name is a dead process's (pids are reused) or
        # a rig of this one that was never closed: it goes first.
        subprocess.run(["ip", "netns", "del", self.netns], check=False,
                       stderr=subprocess.DEVNULL)
        _ip("netns", "add", self.netns)
        _ip("link", "add", self.veth, "type", "veth", "peer", "name", "eth0", "netns", self.netns)
        _ip("link", "set", self.veth, "master", BRIDGE, "up")
        _ip("-n", self.netns, "link", "set", "lo", "up")
        _ip("-n", self.netns, "link", "set", "eth0", "up")
        _ip("-n", self.netns, "addr", "add", self.address + "/24", "dev", "eth0")
        _ip("-n", self.netns, "route", "add", "224.0.0.0/4", "dev", "eth0")
        self.mounts = []
        for sub in ("dev", "class"):
            path = os.path.join(self.dir, sub)
            os.makedirs(path)
            board._mount("tmpfs", path, "tmpfs", 0, "mode=755")
            self.mounts.append(path)
        dev = os.path.join(self.dir, "dev")
        for name, major, minor in (("null", 1, 3), ("zero", 1, 5), ("full", 1, 7),
                                   ("random", 1, 8), ("urandom", 1, 9)):
            os.mknod(os.path.join(dev, name), 0o666 | stat.S_IFCHR, os.makedev(major, minor))
        self.log = board.SyslogSink(os.path.join(dev, "log"))
        self.gpio = board.GpioTree((64,), root=os.path.join(self.dir, "class", "gpio"))

    def run(self, name, *args):
        """Runs a command in the board's network namespace; its output."""
        return subprocess.run(["ip", "netns", "exec", self.netns, name] + list(args),
                              check=True, capture_output=True, text=True).stdout

    def start(self, config, args=("-n",), env=None):
        """Starts kelvaro with this configuration text (and environment);
        waits for its join. False, with the daemon ended, when it refused to
        start."""
        path = os.path.join(self.dir, "kelvaro.ini")
        with open(path, "w") as f:
            f.write(config)
        bind = 'mount --bind "$0/dev" /dev && mount --bind "$0/class" /sys/class && exec "$@"'
        prefix = ["ip", "netns", "exec", self.netns, "sh", "-c", bind, self.dir]
        self.daemon = board.Proc("kelvaro", list(args) + ["-f", path], prefix=prefix, env=env)
        board.wait_until(lambda: joined(self.daemon.pid) or not self.daemon.running(), 10,
                         "board %d's daemon to join" % self.index)
        return self.daemon.running()

    def start_fake(self, name, cookie=board.COOKIE, key=None, limit_ms=1000, shift_ns=0,
                   copies="fired"):
        self.fake = FakeBoard(self, name, cookie, key, limit_ms, shift_ns, copies)

    def drop_first(self, size):
        """Drops the first trigger datagram of `size` bytes (IP header and all)
        that reaches the board: nftables' quota counts the bytes."""
        self.run("nft", "add", "table", "ip", "kvrig")
        self.run("nft", "add", "chain", "ip", "kvrig", "in",
                 "{ type filter hook input priority 0; }")
        self.run("nft", "add", "rule", "ip", "kvrig", "in", "udp", "dport", str(board.PORT),
                 "quota", "until", "%d" % (size + 1), "bytes", "counter", "drop")

    def dropped(self):
        """Packets the rule of drop_first has dropped."""
        out = self.run("nft", "list", "chain", "ip", "kvrig", "in")
        words = out.split()
        return int(words[words.index("packets") + 1])

    def pulses(self):
        """How many times the trigger line went low."""
        if self.fake:
            return self.fake.fired
        return len([1 for _, rel, data in self.gpio.timed()
                    if rel == "gpio64/value" and data == b"0\0"])

    def stop(self):
        if self.daemon:
            self.daemon.kill()
            self.daemon = None
        if self.fake:
            self.fake.close()
            self.fake = None

    def close(self):
        self.stop()
        self.gpio.close()
        self.log.close()
        for path in self.mounts:
            board._check(board._libc.umount2(path.encode(), 2), "umount " + path)  # MNT_DETACH
        subprocess.run(["ip", "netns", "del", self.netns], check=False,
                       stderr=subprocess.DEVNULL)


STATUS_QUERY = 0x4B565351
STATUS_ANSWER = 0x4B565341
PULSE = 0.1


class FakeBoard:
    """Answers in the board's namespace as a daemon with schedule (and key),
    report and status set does: a trigger ahead is accepted, then fired at
    its time; a copy of a pending one is accepted as a duplicate; a trigger
    without a time, or whose time has passed, fires at once; one more than
    `limit_ms` ahead is refused as too far. Each pulse holds the line for
    100 ms, during which nothing is read, as on a busy board; a trigger due
    meanwhile fires late after it. A copy that arrives within 2 s after its
    trigger fired gets the fired report again and no pulse (with
    copies="replayed" it is refused as replayed instead, as a daemon that
    does not keep the triggers it fired does with a key). Status queries get
    the answer of the layout. Its clock reads `shift_ns` from the host's.
    `fired` counts the pulses."""

    def __init__(self, where, name, cookie, key, limit_ms, shift_ns=0, copies="fired"):
        self.name = name
        self.limit_ns = limit_ms * 10**6
        self.cookie = int.from_bytes(cookie, "big")
        self.key = key
        self.shift_ns = shift_ns
        self.copies = copies
        self.fired = 0
        self.refused = 0
        self.duplicates = 0
        self.last_edge = 0
        self.started = time.monotonic()
        self.sock = socket_in(where.netns)
        self.sock.bind(("", board.PORT))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             socket.inet_aton(board.GROUP) + socket.inet_aton(where.address))
        self.pending = {}
        self.recent = {}  # fire time: (detail, time) of the fired triggers
        self.timers = []
        self.lock = threading.Lock()
        self.line = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def now(self):
        return time.clock_gettime_ns(time.CLOCK_REALTIME) + self.shift_ns

    def _report(self, to, fire, outcome, detail, when=None):
        self.sock.sendto(build_report(self.cookie, fire, outcome, detail, "synchronised",
                                      when or self.now(), 16, self.name, self.key), to)

    def _pulse(self, fire, to, late):
        """One pulse: the line held low for 100 ms, then the fired report."""
        with self.line:
            if self.stopping:
                return
            when = self.now()
            detail = "at once" if fire == 0 else "late" if late or when > fire + 10**6 else \
                "on time"
            with self.lock:
                self.pending.pop(fire, None)
                self.fired += 1
                self.last_edge = when
                if fire:
                    self.recent[fire] = (detail, when)
            time.sleep(PULSE)
            self._report(to, fire, "fired", detail, when)

    def _status(self, data, source):
        size = 144 if self.key is not None else 128
        if len(data) != size or data[4] != 1 or data[5:8] != bytes(3):
            return
        if self.key is not None:
            tag = hmac.new(self.key, data[:128], hashlib.sha256).digest()[:16]
            if not hmac.compare_digest(tag, data[128:144]):
                return
        cookie = int.from_bytes(data[24:28], "big")
        if cookie not in (0, self.cookie):
            return
        t2 = self.now()
        flags = 1 | 2 | (4 if self.key is not None else 0)
        with self.lock:
            body = struct.pack(">IBBBB8s8sQ", STATUS_ANSWER, 1, CLOCK["synchronised"], flags,
                               len(self.pending), data[8:16], data[16:24], t2)
            rest = struct.pack(">IIIIIIIIIQ", 16, 100, int(time.monotonic() - self.started),
                               self.cookie, 0, self.fired, self.refused, 0, self.duplicates,
                               self.last_edge)
        name = self.name.encode("ascii").ljust(32, b"\0") + b"fake".ljust(12, b"\0")
        t3 = self.now()
        answer = body + struct.pack(">Q", t3) + rest + name
        if self.key is not None:
            answer += hmac.new(self.key, answer, hashlib.sha256).digest()[:16]
        self.sock.sendto(answer, source)

    def _loop(self):
        self.sock.settimeout(0.1)
        while not self.stopping:
            try:
                data, source = self.sock.recvfrom(200)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(data) >= 4 and int.from_bytes(data[:4], "big") == STATUS_QUERY:
                self._status(data, source)
                continue
            if len(data) < 4 or int.from_bytes(data[:4], "big") != self.cookie:
                continue
            if self.key is not None:
                tag = hmac.new(self.key, data[:12], hashlib.sha256).digest()[:16]
                if len(data) < 28 or not hmac.compare_digest(tag, data[12:28]):
                    continue
            fire = int.from_bytes(data[4:12], "big") if len(data) >= 12 else 0
            now = self.now()
            with self.lock:
                self.recent = {f: r for f, r in self.recent.items() if now - f <= 2 * 10**9}
                fired = self.recent.get(fire) if fire else None
            if fired:
                if self.copies == "replayed":
                    with self.lock:
                        self.refused += 1
                    self._report(source, fire, "refused", "replayed")
                else:
                    self._report(source, fire, "fired", fired[0], fired[1])
                continue
            if fire == 0 or fire <= now:
                self._pulse(fire, source, fire != 0)
                continue
            if fire - now > self.limit_ns:
                with self.lock:
                    self.refused += 1
                self._report(source, fire, "refused", "too far")
                continue
            with self.lock:
                duplicate = fire in self.pending
                if duplicate:
                    self.duplicates += 1
                else:
                    timer = threading.Timer((fire - now) / 1e9, self._pulse,
                                            (fire, source, False))
                    self.pending[fire] = timer
                    self.timers.append(timer)
                    timer.start()
            self._report(source, fire, "accepted", "duplicate" if duplicate else "new")

    def close(self):
        with self.lock:
            self.stopping = True
            for timer in self.timers:
                timer.cancel()
        self.thread.join(2)
        self.sock.close()


class Rig:
    """`count` boards on a bridge in the namespace of the test process."""

    def __init__(self, count):
        board.enter_board()
        self.dir = tempfile.mkdtemp(prefix="kelvaro-rig-")
        self.boards = []
        _ip("link", "add", BRIDGE, "type", "bridge", "mcast_snooping", "0")
        _ip("addr", "add", SENDER + "/24", "dev", BRIDGE)
        _ip("link", "set", BRIDGE, "up")
        # The sender's triggers go out over the bridge, not the loopback.
        _ip("route", "replace", "224.0.0.0/4", "dev", BRIDGE, "src", SENDER)
        try:
            for i in range(count):
                self.boards.append(Board(self, i))
        except BaseException:
            self.close()
            raise

    def start(self, configs, args=("-n",), envs=None):
        """Starts a daemon on each board: one configuration text for all, or
        one per board, each with its environment (None: this one's). False
        when a daemon refused to start."""
        if isinstance(configs, str):
            configs = [configs] * len(self.boards)
        envs = envs or [None] * len(self.boards)
        return all([b.start(c, args, e) for b, c, e in zip(self.boards, configs, envs)])

    def start_fakes(self, names, cookies=None, key=None, limits=None, shifts=None,
                    copies="fired"):
        for i, b in enumerate(self.boards):
            b.start_fake(names[i], cookies[i] if cookies else board.COOKIE, key,
                         limits[i] if limits else 1000, shifts[i] if shifts else 0, copies)

    def stop(self):
        for b in self.boards:
            b.stop()

    def close(self):
        for b in self.boards:
            b.close()
        self.boards = []
        subprocess.run(["ip", "link", "del", BRIDGE], check=False, stderr=subprocess.DEVNULL)
        _ip("route", "replace", "224.0.0.0/4", "dev", "lo", "src", "127.0.0.1")
        subprocess.run(["rm", "-rf", self.dir], check=True)


def udp_port_of(pid):
    """The local UDP port of the first socket that process `pid` holds, or None."""
    inodes = set()
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return None
    for fd in fds:
        # An fd may close meanwhile (in this process, the listing's own).
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[9] in inodes:
                return int(fields[1].split(":")[1], 16)
    return None

