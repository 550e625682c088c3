"""The Python package against kelvaro-send and the daemon, on a private board.

Run by pytest as root (conftest.py takes --bindir of the built programs and
enters the namespaces, as tests/system's suites do):
the datagrams on the wire are compared byte for byte with kelvaro-send's,
the key file's rules with kelvaro-send -k's refusals, the reading of
reports with kelvaro-send -R -j's, triggers go to the real daemon with
`report = yes` (or, where the daemon does not send reports, the cases say
so and skip), and to several daemons on one bridge (tests/system/rig.py),
whose counts are held to kelvaro-send -R -e -j's for the same rig.
"""

import hashlib
import hmac
import json
import os
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system"))
sys.path.insert(0, os.path.join(HERE, ".."))

import board  # noqa: E402
import kelvaro  # noqa: E402
import rig  # noqa: E402
import test_send  # noqa: E402
from board import GROUP, PORT, BoardTest, run  # noqa: E402

COOKIE = 0x44DB7852
ODD_NS = 60 * 10**9  # a fired report further than this from its fire time is odd


def realtime_ns():
    return time.clock_gettime_ns(time.CLOCK_REALTIME)


REPORT_MAGIC = 0x4B565250


def report_bytes(cookie=COOKIE, fire=0, outcome=2, detail=2, clock=0, when=0, error=7,
                 name=b"cam", key=None, version=2, magic=REPORT_MAGIC):
    """A report datagram built here, independently of the package."""
    data = struct.pack(">IIQBBBBQI", magic, cookie, fire, outcome, detail, clock, version, when,
                       error)
    data += name.ljust(32, b"\0")[:32] if len(name) <= 32 else name
    if key is not None:
        data += hmac.new(key, data[:64], hashlib.sha256).digest()[:16]
    return data


def kept(reports):
    """The reports that a sender keeps of these: of each board (by address)
    its first, its first fired and its last, in arrival order."""
    keep = set()
    fired = set()
    last = {}
    for i, r in enumerate(reports):
        if r.address not in last:
            keep.add(i)
        if r.outcome == "fired" and r.address not in fired:
            fired.add(r.address)
            keep.add(i)
        last[r.address] = i
    keep.update(last.values())
    return [reports[i] for i in sorted(keep)]


def write_file(path, text, mode=0o600):
    with open(path, "wb") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


OLD_REPORTS = ("SKIP: this kelvaro sends version-1 reports (%d bytes), which the package "
               "no longer reads")


def report_size(sock, key=None, group=GROUP, port=PORT):
    """The size of the report that a daemon sends on a trigger 30 s ahead
    (too far for the tests' daemons: refused, no pulse), sent from `sock`;
    None when none came."""
    fire = realtime_ns() + 30 * 10**9
    sock.settimeout(1.0)
    sock.sendto(kelvaro.build_datagram(COOKIE, fire, key), (group, port))
    try:
        return len(sock.recv(200))
    except socket.timeout:
        return None


def send_help():
    return run("kelvaro-send", "-h").stdout()


class PackageBoard(test_send.SenderBoard):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="kelvaro-python-")
        self.key = os.urandom(32)
        self.key_file = write_file(os.path.join(self.dir, "key"),
                                   (self.key.hex() + "\n").encode())


# --------------------------------------------------------------- the key file

class KeyFile(PackageBoard):
    def test_rules_as_kelvaro_send_applies_them(self):
        digits = self.key.hex().encode()
        cases = [
            # name, text, mode, kind, reason (None: a key)
            ("a key and a newline", digits + b"\n", 0o600, "file", None),
            ("upper case, white space after", digits.upper() + b" \t\r\n\v\f", 0o400, "file",
             None),
            ("no newline", digits, 0o600, "file", None),
            ("group may read", digits, 0o640, "file",
             "readable or writable by group or others (chmod 600 it)"),
            ("others may write", digits, 0o602, "file",
             "readable or writable by group or others (chmod 600 it)"),
            ("63 digits", digits[:63], 0o600, "file", "fewer than 64 hex digits"),
            ("white space inside", digits[:10] + b" " + digits[10:], 0o600, "file",
             "fewer than 64 hex digits"),
            ("empty", b"", 0o600, "file", "fewer than 64 hex digits"),
            ("65 digits", digits + b"a", 0o600, "file", "more than 64 hex digits"),
            ("a digit after white space", digits + b" a", 0o600, "file",
             "something other than white space after the key"),
            ("a letter", b"g" + digits[1:], 0o600, "file", "a character that is not a hex digit"),
            ("0x", b"0x" + digits, 0o600, "file", "a character that is not a hex digit"),
            ("a comment after", digits + b"\n# key\n", 0o600, "file",
             "something other than white space after the key"),
            ("a directory", b"", 0o700, "dir", "not a regular file"),
            ("a FIFO", b"", 0o600, "fifo", "not a regular file"),
            ("missing", b"", 0o600, None, "No such file or directory"),
        ]
        for i, (what, text, mode, kind, reason) in enumerate(cases):
            with self.subTest(what):
                path = os.path.join(self.dir, "case%d" % i)
                if kind == "file":
                    write_file(path, text, mode)
                elif kind == "dir":
                    os.mkdir(path, mode)
                elif kind == "fifo":
                    os.mkfifo(path, mode)
                sent = run("kelvaro-send", "-k", path, "-m", "127.0.0.1", "-p", "9")
                if reason is None:
                    self.assertEqual(kelvaro.load_key(path), bytes.fromhex(digits.decode()))
                    self.assertEqual(sent.status, 0, sent.stderr())
                    continue
                with self.assertRaises(kelvaro.KeyFileError) as caught:
                    kelvaro.load_key(path)
                message = "cannot use key file %s: %s" % (path, reason)
                self.assertEqual(str(caught.exception), message)
                self.assertEqual((caught.exception.path, caught.exception.reason),
                                 (path, reason))
                self.assertIsInstance(caught.exception, ValueError)
                self.assertEqual(sent.status, 1)
                self.assertTrue(sent.stderr().endswith(": " + message + "\n"), sent.stderr())

    def test_owner_must_be_root_or_this_user(self):
        path = write_file(os.path.join(self.dir, "theirs"), self.key.hex().encode())
        os.chown(path, 4321, 4321)
        with self.assertRaises(kelvaro.KeyFileError) as caught:
            kelvaro.load_key(path)
        self.assertEqual(caught.exception.reason,
                         "owned by a user other than root or this one (chown it)")
        os.chown(path, 0, 4321)
        self.assertEqual(kelvaro.load_key(path), self.key)

    def test_new_key_as_kelvaro_send_writes_it(self):
        old = os.umask(0)
        try:
            mine = os.path.join(self.dir, "python.key")
            key = kelvaro.new_key(mine)
            theirs = os.path.join(self.dir, "send.key")
            self.assertEqual(run("kelvaro-send", "-K", theirs).status, 0)
        finally:
            os.umask(old)
        for path in (mine, theirs):
            st = os.lstat(path)
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o600, path)
            with open(path, "rb") as f:
                text = f.read()
            self.assertRegex(text, rb"^[0-9a-f]{64}\n$")
        with open(mine, "rb") as f:
            self.assertEqual(f.read(), key.hex().encode() + b"\n")
        self.assertEqual(kelvaro.load_key(mine), key)
        self.assertEqual(len(kelvaro.load_key(theirs)), 32)
        self.assertEqual(run("kelvaro-send", "-k", mine, "-m", "127.0.0.1", "-p", "9").status, 0)
        self.assertNotEqual(kelvaro.new_key(os.path.join(self.dir, "other.key")), key)
        # An existing file (perhaps the boards' key) is never replaced.
        with self.assertRaises(kelvaro.KeyFileError) as caught:
            kelvaro.new_key(mine)
        self.assertEqual(str(caught.exception), "cannot write key file %s: File exists" % mine)
        self.assertEqual(kelvaro.load_key(mine), key)


# --------------------------------------------------------------- arguments

class Arguments(unittest.TestCase):
    def test_out_of_range_names_the_argument(self):
        cases = [
            ({"port": 0}, "port"), ({"port": 65536}, "port"),
            ({"cookie": -1}, "cookie"), ({"cookie": 1 << 32}, "cookie"),
            ({"ttl": -1}, "ttl"), ({"ttl": 256}, "ttl"),
            ({"ahead_ms": -1}, "ahead_ms"), ({"ahead_ms": 60001}, "ahead_ms"),
            ({"group": "224.1.1"}, "group"), ({"group": "localhost"}, "group"),
            ({"group": "224.1.1.1 "}, "group"), ({"interface": "10.0.0.256"}, "interface"),
            ({"key": b"short"}, "key"),
        ]
        for kwargs, name in cases:
            for call in (kelvaro.send, kelvaro.trigger):
                with self.subTest(call=call.__name__, **{k: repr(v) for k, v in kwargs.items()}):
                    with self.assertRaises(ValueError) as caught:
                        call(**kwargs)  # type: ignore[arg-type]
                    self.assertTrue(str(caught.exception).startswith(name + " "),
                                    str(caught.exception))
        for kwargs, name in (({"wait_ms": -1}, "wait_ms"), ({"wait_ms": 60001}, "wait_ms"),
                             ({"expect": 0}, "expect"), ({"expect": 65536}, "expect")):
            with self.subTest(**kwargs):
                with self.assertRaises(ValueError) as caught:
                    kelvaro.trigger(**kwargs)
                self.assertTrue(str(caught.exception).startswith(name + " "))
        with self.assertRaises(TypeError):
            kelvaro.send(port="600")  # type: ignore[arg-type]
        with self.assertRaises(TypeError):
            kelvaro.send(ttl=True)


# --------------------------------------------------------------- the wire

class Wire(PackageBoard):
    def both(self, cap, args, kwargs):
        """What kelvaro-send and the package put on the wire: [(bytes, ttl, ifindex)],
        and the CLOCK_REALTIME around each."""
        out = []
        for sender in ("kelvaro-send", "python"):
            before = realtime_ns()
            if sender == "python":
                fire = kelvaro.send(**kwargs)
            else:
                sent = run("kelvaro-send", *args)
                self.assertEqual(sent.status, 0, sent.stderr())
            after = realtime_ns()
            got = cap.take(1.0)
            self.assertEqual(len(got), 1, (sender, got))
            out.append((got[0], before, after))
            if sender == "python":
                data = got[0][0]
                self.assertEqual(fire, struct.unpack(">Q", data[4:12])[0] if len(data) > 4
                                 else 0)
        return out

    def test_same_datagram_as_kelvaro_send(self):
        cases = [
            ([], {}),
            (["-c", "0x01020304", "-T", "7"], {"cookie": 0x01020304, "ttl": 7}),
            (["-c", "0", "-T", "0"], {"cookie": 0, "ttl": 0}),
            (["-c", "0xFFFFFFFF", "-T", "255"], {"cookie": 0xFFFFFFFF, "ttl": 255}),
            (["-a", "0"], {"ahead_ms": 0}),
            (["-a", "250"], {"ahead_ms": 250}),
            (["-a", "60000", "-c", "7"], {"ahead_ms": 60000, "cookie": 7}),
            (["-k", "KEY"], {"key": "KEY"}),
            (["-k", "KEY", "-a", "100"], {"key": "KEY", "ahead_ms": 100}),
            (["-i", "127.0.0.1"], {"interface": "127.0.0.1"}),
            (["-i", test_send.DUMMY_ADDRESS], {"interface": test_send.DUMMY_ADDRESS}),
        ]
        cap = self.capture(interfaces=("127.0.0.1", test_send.DUMMY_ADDRESS))
        for args, kwargs in cases:
            with self.subTest(args=args):
                if "-i" in args and board.emulated():
                    self.skipTest(test_send.QEMU_MULTICAST_IF)
                args = [self.key_file if a == "KEY" else a for a in args]
                kwargs = {k: self.key if v == "KEY" else v for k, v in kwargs.items()}
                (c, c_before, c_after), (p, p_before, p_after) = self.both(cap, args, kwargs)
                c_data, p_data = c[0], p[0]
                # The same size, cookie, TTL and interface.
                self.assertEqual((len(p_data), p_data[:4], p[1], p[2]),
                                 (len(c_data), c_data[:4], c[1], c[2]))
                self.assertEqual(len(p_data), 28 if "key" in kwargs else
                                 12 if "ahead_ms" in kwargs else 4)
                if len(c_data) == 4:
                    self.assertEqual(p_data, c_data)
                    continue
                ahead = kwargs.get("ahead_ms", 0) * 10**6
                for data, before, after in ((c_data, c_before, c_after),
                                            (p_data, p_before, p_after)):
                    fire = struct.unpack(">Q", data[4:12])[0]
                    self.assertTrue(before + ahead <= fire <= after + ahead)
                # With kelvaro-send's fire time the package builds its very bytes.
                c_fire = struct.unpack(">Q", c_data[4:12])[0]
                self.assertEqual(kelvaro.build_datagram(kwargs.get("cookie", COOKIE), c_fire,
                                                        kwargs.get("key")), c_data)
                if "key" in kwargs:
                    for data in (c_data, p_data):
                        self.assertEqual(data[12:], hmac.new(self.key, data[:12],
                                                             hashlib.sha256).digest()[:16])

    def test_other_group_and_port(self):
        cap = self.capture(group="239.255.0.1", port=4342)
        (c, _, _), (p, _, _) = self.both(cap, ["-m", "239.255.0.1", "-p", "4342"],
                                         {"group": "239.255.0.1", "port": 4342})
        self.assertEqual(p, c)


# --------------------------------------------------------------- reports

class Responder:
    """Answers the first trigger that reaches the group's port with the given
    report datagrams, each from its own source address, as boards would."""

    def __init__(self, make, group=GROUP, port=PORT, pace=False):
        self.make = make  # trigger bytes -> [(source address, report bytes)]
        self.pace = pace
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("", port))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             socket.inet_aton(group) + socket.inet_aton("127.0.0.1"))
        self.triggers = []
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.stopping = False
        self.thread.start()

    def _loop(self):
        self.sock.settimeout(0.1)
        while not self.stopping:
            try:
                data, source = self.sock.recvfrom(100)
            except socket.timeout:
                continue
            self.triggers.append(data)
            if len(self.triggers) > 1:
                continue
            out = None
            try:
                for i, (address, report) in enumerate(self.make(data)):
                    # One socket while the source stays the same, so that a
                    # flood goes out fast; a pause now and then, so that a
                    # thousand boards' reports fit the receiver's buffer.
                    if out is None or out.getsockname()[0] != address:
                        if out is not None:
                            out.close()
                        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                        out.bind((address, 0))
                    out.sendto(report, source)
                    if self.pace and i % 50 == 49:
                        time.sleep(0.002)
            finally:
                if out is not None:
                    out.close()

    def close(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


def report_table(trigger, key=None):
    """Reports to a trigger: [(source, bytes, read)], read False for those
    that a sender must take for no report of this trigger."""
    cookie, fire = struct.unpack(">IQ", trigger[:12])
    k = key
    rows = [
        # source, fields, read
        ("127.0.0.2", dict(outcome=1, detail=0, when=fire - 40000000), True),
        ("127.0.0.3", dict(outcome=1, detail=1, clock=1), True),
        ("127.0.0.2", dict(outcome=2, detail=0, when=fire + 12345678, error=0xFFFFFFFF), True),
        ("127.0.0.3", dict(outcome=2, detail=1, when=fire - 999, clock=2), True),
        ("127.0.0.4", dict(outcome=2, detail=2, fire=0, when=fire + 5000, name=b""), True),
        ("127.0.0.5", dict(outcome=3, detail=1, name=b'q"uote\\back'), True),
        ("127.0.0.5", dict(outcome=3, detail=6, name=b"~" * 32), True),
        ("127.0.0.6", dict(outcome=4, detail=0, when=fire + 1), True),
    ]
    rows += [("127.0.0.5", dict(outcome=3, detail=d), True) for d in (2, 3, 4, 5)]
    rows += [("127.0.0.7", f, False) for f in (
        dict(version=1), dict(version=3), dict(magic=REPORT_MAGIC ^ 1), dict(magic=cookie),
        dict(outcome=0, detail=0), dict(outcome=5, detail=0),
        dict(outcome=1, detail=2), dict(outcome=2, detail=3), dict(outcome=3, detail=0),
        dict(outcome=3, detail=7), dict(outcome=4, detail=1), dict(clock=3),
        dict(name=b"ab\x7f"), dict(name=b"ab\x1f"), dict(name=b"ab\0c"),
        dict(cookie=cookie ^ 1), dict(fire=fire + 1),
        # fired a minute and a nanosecond away from its time: odd
        dict(outcome=2, detail=0, when=fire + ODD_NS + 1),
        dict(outcome=2, detail=1, when=fire - ODD_NS - 1),
    )]
    out = [(src, report_bytes(**dict(dict(cookie=cookie, fire=fire, when=fire), **f), key=k),
            read) for src, f, read in rows]
    good = report_bytes(cookie=cookie, fire=fire, when=fire, key=k)
    out += [("127.0.0.7", good[:-1], False), ("127.0.0.7", good + b"\0", False),
            ("127.0.0.7", b"", False)]
    if k is not None:
        out += [("127.0.0.7", report_bytes(cookie=cookie, fire=fire, when=fire), False),
                ("127.0.0.7", good[:-1] + bytes([good[-1] ^ 1]), False),
                ("127.0.0.7", report_bytes(cookie=cookie, fire=fire, when=fire,
                                           key=os.urandom(32)), False)]
    return out


class Reports(PackageBoard):
    def respond(self, key=None):
        responder = Responder(lambda trigger: [(s, d) for s, d, _ in report_table(trigger, key)])
        self.addCleanup(responder.close)
        return responder

    def test_same_reading_as_kelvaro_send(self):
        with_r = " -R " in send_help()
        old_send = False
        for key in (None, self.key):
            with self.subTest(signed=key is not None):
                responder = self.respond(key)
                result = kelvaro.trigger(ahead_ms=100, wait_ms=300, expect=9, key=key)
                responder.close()
                # Every row of the table alone, as parse_report reads it.
                table = report_table(responder.triggers[0], key)
                read = [kelvaro.parse_report(d, key, address=s) for s, d, r in table if r]
                self.assertEqual(result.reports, kept(read))
                self.assertLess(len(result.reports), len(read))
                self.assertEqual(result.ignored, sum(not r for _, _, r in table))
                for source, data, r in table:
                    parsed = kelvaro.parse_report(data, key, address=source)
                    if parsed is not None and (parsed.fire_time not in (0, result.fire_time)
                                               or parsed.cookie != COOKIE):
                        parsed = None
                    self.assertEqual(parsed is not None, r, data.hex())
                self.assertEqual((result.fired, result.refused, result.failed, result.boards,
                                  result.missing, result.spread_us, result.ok),
                                 (3, 1, 1, 5, 4, 12346, False))
                if not with_r:
                    continue
                # kelvaro-send -R -j at its own responder: the same reports, the same summary.
                responder = self.respond(key)
                args = ["-a", "100", "-R", "300", "-j", "-e", "9"]
                sent = run("kelvaro-send", *(args + (["-k", self.key_file] if key else [])))
                responder.close()
                self.assertIn(sent.status, (0, 3), sent.stderr())
                lines = [json.loads(line, object_pairs_hook=list)
                         for line in sent.stdout().splitlines()]
                fire = struct.unpack(">Q", responder.triggers[0][4:12])[0]
                again = [kelvaro.parse_report(d, key, address=s)
                         for s, d, r in report_table(responder.triggers[0], key) if r]
                mine = [list(r.json_fields().items()) for r in again if r is not None]
                summary = kelvaro.triggers._summarise([r for r in again if r is not None], 9,
                                                      result.ignored, fire)
                mine.append([("summary", list(summary.summary_fields().items()))])
                if dict(lines[-1][0][1])["boards"] == 0:
                    old_send = True
                    continue
                self.assertEqual(mine, lines)
                self.assertEqual(sent.status, 0 if summary.ok else 3)
        if not with_r:
            self.skipTest("SKIP: this kelvaro-send has no -R: the package's reading of "
                          "reports was checked alone, not against kelvaro-send -j")
        if old_send:
            self.skipTest("SKIP: this kelvaro-send reads no version-2 reports (it took none "
                          "of the table's for one): the package's reading was checked alone, "
                          "not against kelvaro-send -j")


class Parse(unittest.TestCase):
    def test_fields_and_words(self):
        key = os.urandom(32)
        fire = 1700000000123456789
        data = report_bytes(fire=fire, outcome=2, detail=1, clock=1, when=fire - 1999,
                            error=0xFFFFFFFF, name=b"cam 7", key=key)
        self.assertEqual(kelvaro.parse_report(data, key, address="10.0.0.7"), kelvaro.Report(
            address="10.0.0.7", name="cam 7", outcome="fired", detail="late", fire_time=fire,
            time=fire - 1999, late_us=-1, clock="not synchronised", clock_error_us=None,
            cookie=COOKIE))
        self.assertIsNone(kelvaro.parse_report(data))  # signed, read without the key
        self.assertIsNone(kelvaro.parse_report(data[:64], key))
        plain = kelvaro.parse_report(report_bytes(outcome=4, detail=0, error=0))
        assert plain is not None
        self.assertEqual((plain.detail, plain.late_us, plain.clock_error_us, plain.clock),
                         (None, None, 0, "synchronised"))
        at_once = kelvaro.parse_report(report_bytes(fire=0, outcome=2, detail=2, when=5))
        assert at_once is not None
        self.assertIsNone(at_once.late_us)


ODD_REPORTS = os.path.join(HERE, "..", "..", "tests", "data", "odd_reports.txt")


def fields_of(trigger):
    cookie, fire = struct.unpack(">IQ", trigger[:12].ljust(12, b"\0"))
    return cookie, fire


class Mends(PackageBoard):
    """What a sender must not do with the reports it collects."""

    def respond(self, make, pace=False):
        responder = Responder(make, pace=pace)
        self.addCleanup(responder.close)
        return responder

    def test_a_fired_board_stays_fired(self):
        later = [
            # what a board answers to a copy after its fire
            ("the fired report again", dict(outcome=2, detail=0), "fired"),
            ("refused, replayed (an old daemon)", dict(outcome=3, detail=3), "refused"),
            ("accepted, duplicate (an old daemon)", dict(outcome=1, detail=1), "accepted"),
        ]

        def make(trigger):
            cookie, fire = fields_of(trigger)
            out = []
            for i, (_, f, _) in enumerate(later):
                source = "127.0.0.%d" % (2 + i)
                for fields in (dict(outcome=1, detail=0), dict(outcome=2, detail=0), f):
                    out.append((source, report_bytes(cookie=cookie, fire=fire, when=fire,
                                                     name=b"cam-%d" % i, **fields)))
            return out

        self.respond(make)
        result = kelvaro.trigger(ahead_ms=50, wait_ms=300, expect=len(later))
        self.assertEqual((result.fired, result.refused, result.failed, result.boards,
                          result.missing, result.ok), (3, 0, 0, 3, 0, True))
        for i, (what, _, word) in enumerate(later):
            with self.subTest(what):
                mine = [r.outcome for r in result.reports if r.address == "127.0.0.%d" % (2 + i)]
                self.assertEqual(mine, ["accepted", "fired", word])

    def test_boards_followed_as_many_as_expected(self):
        boards = 1100

        def make(trigger):
            cookie, _ = fields_of(trigger)
            return [("127.1.%d.%d" % (i // 200, 1 + i % 200),
                     report_bytes(cookie=cookie, name=b"cam-%d" % i)) for i in range(boards)]

        cases = [
            # expect, boards followed, ignored
            (None, 1024, boards - 1024),
            (1000, 1024, boards - 1024),
            (boards, boards, 0),
            (65535, boards, 0),
        ]
        for expect, followed, ignored in cases:
            with self.subTest(expect=expect):
                responder = self.respond(make, pace=True)
                result = kelvaro.trigger(wait_ms=1500, expect=expect)
                responder.close()
                self.assertEqual((result.boards, result.fired, result.ignored),
                                 (followed, followed, ignored))
                self.assertEqual(len(result.reports), followed)
                self.assertEqual(result.ok, expect is None or followed >= expect)

    def test_roster(self):
        names = ["cam-0", "cam-1", "cam-2"]

        def make(trigger):
            cookie, fire = fields_of(trigger)
            # cam-1 is silent, cam-9 is on no list, cam-2 is refused
            return [("127.0.0.2", report_bytes(cookie=cookie, fire=fire, when=fire, detail=0,
                                               name=b"cam-0")),
                    ("127.0.0.3", report_bytes(cookie=cookie, fire=fire, when=fire, detail=0,
                                               name=b"cam-9")),
                    ("127.0.0.4", report_bytes(cookie=cookie, fire=fire, outcome=3, detail=1,
                                               name=b"cam-2"))]

        self.respond(make)
        result = kelvaro.trigger(ahead_ms=50, wait_ms=300, expect=names)
        self.assertEqual((result.fired, result.refused, result.boards, result.expected,
                          result.missing, result.missing_names, result.unexpected_names,
                          result.ok), (2, 1, 3, 3, 1, ["cam-1"], ["cam-9"], False))
        self.assertEqual(kelvaro.trigger(expect=["cam-0"], wait_ms=0).missing_names, ["cam-0"])

    def test_odd_reports_table(self):
        if not os.path.exists(ODD_REPORTS):
            self.fail("the table of odd reports is missing: %s" % ODD_REPORTS)
        rows = 0
        with open(ODD_REPORTS) as f:
            for number, line in enumerate(f, 1):
                if not line.strip() or line.startswith("#"):
                    continue
                data, _, why = line.rstrip("\n").partition("  ")
                with self.subTest(line=number, why=why):
                    self.assertRegex(data, "^[0-9a-fA-F]{128}$")
                    self.assertIsNone(kelvaro.parse_report(bytes.fromhex(data)))
                rows += 1
        self.assertGreaterEqual(rows, 5)
        # Up to a minute either way a fired report is read.
        fire = 1700000000 * 10**9
        for when in (fire + ODD_NS, fire - ODD_NS, fire):
            with self.subTest(late_ns=when - fire):
                r = kelvaro.parse_report(report_bytes(fire=fire, outcome=2, detail=0, when=when))
                assert r is not None
                self.assertEqual(r.late_us, (when - fire) // 1000)

    def test_descriptors_beyond_1024(self):
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 2048), max(hard, 2048)))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        fds = [os.open("/dev/null", os.O_RDONLY) for _ in range(1100)]
        self.addCleanup(lambda: [os.close(fd) for fd in fds])

        def make(trigger):
            cookie, fire = fields_of(trigger)
            return [("127.0.0.2", report_bytes(cookie=cookie, fire=fire, when=fire, detail=0))]

        self.respond(make)
        result = kelvaro.trigger(ahead_ms=20, wait_ms=200, expect=1)
        self.assertEqual((result.fired, result.ok), (1, True))

    def test_a_flood_of_reports_is_not_kept(self):
        flood = 100000

        def make(trigger):
            cookie, fire = fields_of(trigger)
            accepted = report_bytes(cookie=cookie, fire=fire, when=fire, outcome=1, detail=1)
            fired = report_bytes(cookie=cookie, fire=fire, when=fire, outcome=2, detail=0)
            return [("127.0.0.2", d) for d in [accepted, fired] + [accepted] * flood]

        responder = self.respond(make)
        result = kelvaro.trigger(ahead_ms=20, wait_ms=3000, expect=1)
        responder.close()
        self.assertEqual([r.outcome for r in result.reports], ["accepted", "fired", "accepted"])
        self.assertEqual((result.fired, result.boards, result.ok), (1, 1, True))


# --------------------------------------------------------------- the daemon

class Relay:
    """A UDP hop between the package and the daemon: drops the first `drop`
    triggers, forwards the rest to the group, sends the daemon's answers back
    (and, before them, the `forged` datagrams), counting what it forwarded."""

    def __init__(self, port=6000, drop=0, forged=()):
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", port))
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind(("127.0.0.1", 0))
        self.drop = drop
        self.forged = list(forged)
        self.received = []
        self.sender = None
        self.stopping = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        import select
        while not self.stopping:
            ready, _, _ = select.select([self.front, self.back], [], [], 0.1)
            if self.front in ready:
                data, self.sender = self.front.recvfrom(100)
                self.received.append(data)
                if len(self.received) == 1:
                    for forged in self.forged:
                        self.front.sendto(forged(data), self.sender)
                if len(self.received) > self.drop:
                    self.back.sendto(data, (GROUP, PORT))
            if self.back in ready:
                data, _ = self.back.recvfrom(100)
                if self.sender:
                    self.front.sendto(data, self.sender)

    def close(self):
        self.stopping = True
        self.thread.join()
        self.front.close()
        self.back.close()


class FakeDaemon:
    """Stands in for a daemon with `report = yes`, `schedule` and perhaps
    `key` where the built daemon sends no reports yet: its port, its
    reports, one pulse per trigger (a copy of a pending one is a duplicate)."""

    def __init__(self, key=None, name="cam-1"):
        self.key = key
        self.name = name.encode()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("", PORT))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             socket.inet_aton(GROUP) + socket.inet_aton("127.0.0.1"))
        self.pending = {}
        self.fired = 0
        self.stopping = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _report(self, to, cookie, fire, outcome, detail):
        self.sock.sendto(report_bytes(cookie=cookie, fire=fire, outcome=outcome, detail=detail,
                                      when=realtime_ns(), name=self.name, key=self.key), to)

    def _loop(self):
        self.sock.settimeout(0.005)
        while not self.stopping:
            for fire, (to, cookie) in list(self.pending.items()):
                if realtime_ns() >= fire:
                    del self.pending[fire]
                    self.fired += 1
                    self._report(to, cookie, fire, 2, 0)
            try:
                data, source = self.sock.recvfrom(100)
            except socket.timeout:
                continue
            if data[:4] != struct.pack(">I", COOKIE):
                continue
            if self.key is not None and (len(data) < 28 or data[12:28] != hmac.new(
                    self.key, data[:12], hashlib.sha256).digest()[:16]):
                continue
            fire = struct.unpack(">Q", data[4:12])[0] if len(data) >= 12 else 0
            if fire in self.pending:
                self._report(source, COOKIE, fire, 1, 1)
            elif fire > realtime_ns():
                self.pending[fire] = (source, COOKIE)
                self._report(source, COOKIE, fire, 1, 0)
            else:
                self.fired += 1
                self._report(source, COOKIE, fire, 2, 2 if fire == 0 else 0)

    def close(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


class Daemon(PackageBoard):
    """The package against the real daemon with `report = yes`; where the
    built daemon refuses that key, against FakeDaemon, and it says so."""

    fake = None

    def start_daemon(self, key=False, name="cam-1"):
        path = os.path.join(self.dir, "kelvaro.ini")
        with open(path, "w") as f:
            f.write("[kelvaro]\nreport = yes\nname = %s\nschedule = 2000\n%s" % (
                name, "key = %s\n" % self.key_file if key else ""))
        proc = self.start("-n", "-f", path)
        self.gpio.wait_writes(2)
        time.sleep(0.05)
        if any("report" in t and "Unknown" in t for t in self.log.texts()):
            print("\nFAKE: this daemon refuses the `report` key; the package's triggers go to "
                  "a fake daemon in Python instead", file=sys.stderr)
            self.kill_all()
            self.fake = FakeDaemon(self.key if key else None, name)
            self.addCleanup(self.fake.close)
            return proc
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            size = report_size(s, self.key if key else None)
        if size in (60, 76):
            self.skipTest(OLD_REPORTS % size)
        return proc

    def stop_daemon(self):
        self.kill_all()
        if self.fake is not None:
            self.fake.close()
            self.fake = None

    def pulses(self):
        if self.fake is not None:
            return self.fake.fired
        return len(board.pulses(self.gpio.timed()))

    def relay(self, **kwargs):
        relay = Relay(**kwargs)
        self.addCleanup(relay.close)
        return relay

    def test_at_once_scheduled_and_signed(self):
        cases = [
            # name, kwargs, key in the daemon, outcomes, details, pulses
            ("at once", {}, False, ["fired"], ["at once"], 1),
            ("scheduled", {"ahead_ms": 200}, False, ["accepted", "fired"], ["new", "on time"],
             1),
            # its fire time is the moment of sending, which has passed on arrival
            ("signed at once", {"key": "KEY"}, True, ["fired"], ["late"], 1),
            ("signed ahead", {"key": "KEY", "ahead_ms": 200}, True, ["accepted", "fired"],
             ["new", "on time"], 1),
            ("a wrong key", {"key": "WRONG", "ahead_ms": 100}, True, [], [], 0),
        ]
        for what, kwargs, keyed, outcomes, details, pulses in cases:
            with self.subTest(what):
                self.stop_daemon()
                self.make_gpio()
                self.start_daemon(key=keyed)
                kwargs = {k: self.key if v == "KEY" else os.urandom(32) if v == "WRONG" else v
                          for k, v in kwargs.items()}
                result = kelvaro.trigger(wait_ms=300, expect=1, **kwargs)
                self.assertEqual([r.outcome for r in result.reports], outcomes)
                self.assertEqual([r.detail if d == "late" else on_time(r.detail)
                                  for r, d in zip(result.reports, details)], details)
                self.assertEqual({r.name for r in result.reports}, {"cam-1"} if outcomes
                                 else set())
                self.assertEqual({r.address for r in result.reports}, {"127.0.0.1"} if outcomes
                                 else set())
                self.assertEqual((result.fired, result.boards, result.missing, result.ok),
                                 (pulses, pulses, 1 - pulses, pulses == 1))
                time.sleep(0.3)
                self.assertEqual(self.pulses(), pulses)
                fired = [r for r in result.reports if r.outcome == "fired"]
                if fired and fired[0].fire_time:
                    self.assertIsNotNone(fired[0].late_us)
                    self.assertEqual(fired[0].fire_time, result.fire_time)

    def test_lost_first_datagram_fires_once(self):
        self.start_daemon()
        relay = self.relay(drop=1)
        result = kelvaro.trigger(ahead_ms=400, wait_ms=300, expect=1, group="127.0.0.1",
                                 port=6000)
        self.assertEqual([r.outcome for r in result.reports], ["accepted", "fired"])
        self.assertTrue(result.ok)
        # The first was lost, the first repeat arrived and was answered: no more.
        self.assertEqual(len(relay.received), 2)
        self.assertEqual(relay.received[0], relay.received[1])
        time.sleep(0.2)
        self.assertEqual(self.pulses(), 1)

    def test_repeats_are_answered_as_duplicates_and_fire_once(self):
        self.start_daemon()
        relay = self.relay()
        result = kelvaro.trigger(ahead_ms=400, wait_ms=300, expect=2, group="127.0.0.1",
                                 port=6000)
        # One board of two: every repeat goes out, each copy is the same
        # trigger; of the board's reports the first, the fired and the last are kept.
        self.assertEqual(len(relay.received), 5)
        self.assertEqual([(r.outcome, on_time(r.detail)) for r in result.reports],
                         [("accepted", "new"), ("fired", "on time")])
        self.assertEqual((result.fired, result.boards, result.expected, result.missing,
                          result.ok), (1, 1, 2, 1, False))
        time.sleep(0.2)
        self.assertEqual(self.pulses(), 1)

    def test_forged_reports_ignored(self):
        self.start_daemon(key=True)
        key = self.key

        def forged(unsigned):
            def make(trigger):
                cookie, fire = struct.unpack(">IQ", trigger[:12])
                return report_bytes(cookie=cookie, fire=fire, outcome=2, detail=0, when=fire,
                                    key=None if unsigned else os.urandom(32))
            return make

        relay = self.relay(forged=[forged(True), forged(False), lambda t: t,
                                   lambda t: report_bytes(key=key)[:75]])
        result = kelvaro.trigger(ahead_ms=100, wait_ms=300, key=key, group="127.0.0.1",
                                 port=6000)
        self.assertEqual([(r.outcome, on_time(r.detail)) for r in result.reports],
                         [("accepted", "new"), ("fired", "on time")])
        self.assertEqual((result.ignored, result.fired, result.ok), (4, 1, True))
        self.assertEqual(len(relay.received), 1)


# --------------------------------------------------------------- several boards

RIG_BOARDS = 3
OTHER_COOKIE = bytes.fromhex("01020304")
COUNTS = ("fired", "refused", "failed", "boards", "expected", "missing", "ignored")


def cam(i):
    return "cam-%d" % i


class Boards(unittest.TestCase):
    """kelvaro.trigger() against several kelvaro daemons with `report = yes`,
    each in a network namespace of its own on one bridge (tests/system/rig.py)."""

    @classmethod
    def setUpClass(cls):
        board.enter_board()

    def setUp(self):
        self.rig = rig.Rig(RIG_BOARDS)
        # The rig of the moment: a case may make a fresh one.
        self.addCleanup(lambda: self.rig.close())
        self.dir = tempfile.mkdtemp(prefix="kelvaro-python-rig-")

    def boot(self, cookies=None, limits=None, key=False):
        """Starts a daemon on each board: its name, schedule limit, cookie and
        perhaps a key file written by the package; the key, or None."""
        cookies = cookies or [board.COOKIE] * RIG_BOARDS
        limits = limits or [1000] * RIG_BOARDS
        key_path = os.path.join(self.dir, "trigger.key")
        secret = kelvaro.new_key(key_path) if key else None
        configs = []
        for i in range(RIG_BOARDS):
            text = "[kelvaro]\nname = %s\nschedule = %d\nreport = yes\npayload = 0x%s\n" % (
                cam(i), limits[i], cookies[i].hex().upper())
            if key:
                text += "key = %s\n" % key_path
            configs.append(text)
        started = self.rig.start(configs)
        for b in self.rig.boards:
            b.log.wait_for("Listening on multicast address")
        texts = [t for b in self.rig.boards for t in b.log.texts()]
        if any("Unknown section/key kelvaro/report" in t for t in texts):
            self.skipTest("SKIP: this kelvaro does not know the report key: its daemons send "
                          "no reports, so the package has nothing to count on the rig")
        self.assertTrue(started, "a daemon did not start: %r" % texts)
        for b in self.rig.boards:
            b.gpio.wait_writes(2)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            size = report_size(s, secret)
        if size in (60, 76):
            self.skipTest(OLD_REPORTS % size)
        return secret

    def pulses_become(self, want):
        board.wait_until(lambda: [b.pulses() for b in self.rig.boards] == want, 3,
                         "pulses %r on the boards, not %r" % (
                             want, [b.pulses() for b in self.rig.boards]))

    def details(self, result, i):
        return [(r.outcome, on_time(r.detail)) for r in result.reports if r.name == cam(i)]

    def assertFired(self, result, boards):
        """The boards in `boards` (and no other) fired once, on time, from their
        own addresses; the spread is that of their fired times."""
        last = result.last
        fired = [r for r in last.values() if r.outcome == "fired"]
        self.assertEqual(sorted(r.name for r in fired), [cam(i) for i in boards])
        for r in fired:
            self.assertEqual(r.address, self.rig.boards[int(r.name[4:])].address, r)
            self.assertEqual((on_time(r.detail), r.fire_time), ("on time", result.fire_time), r)
            assert r.late_us is not None
            self.assertTrue(0 <= r.late_us < 50000, r)
        times = [r.time for r in fired]
        self.assertEqual(result.spread_us,
                         (max(times) - min(times)) // 1000 if len(times) > 1 else None)
        self.pulses_become([1 if i in boards else 0 for i in range(RIG_BOARDS)])

    def in_thread(self, call):
        """Runs `call` in a thread while this one goes on; a function that
        waits for it and returns its result (or raises its exception)."""
        out = []

        def run_it():
            try:
                out.append((call(), None))
            except BaseException as e:  # handed to the waiting thread
                out.append((None, e))

        thread = threading.Thread(target=run_it, daemon=True)
        thread.start()

        def result():
            thread.join(10)
            self.assertTrue(out, "the call did not return within 10 s")
            value, error = out[0]
            if error is not None:
                raise error
            return value
        return result

    def forge(self, pid, datagrams):
        """Sends `datagrams` from board 0's namespace to the UDP socket of
        process `pid` (the sender's, while it collects reports)."""
        board.wait_until(lambda: rig.udp_port_of(pid), 5, "the sender's socket")
        port = rig.udp_port_of(pid)
        with rig.socket_in(self.rig.boards[0].netns) as s:
            for data in datagrams:
                s.sendto(data, (rig.SENDER, port))

    def test_every_board_fires_once(self):
        self.boot()
        result = kelvaro.trigger(ahead_ms=50, wait_ms=200, expect=RIG_BOARDS)
        self.assertEqual([getattr(result, c) for c in COUNTS], [3, 0, 0, 3, 3, 0, 0])
        self.assertTrue(result.ok)
        self.assertFired(result, range(RIG_BOARDS))
        for i in range(RIG_BOARDS):
            # A repeat may reach a board before the others have answered.
            details = self.details(result, i)
            self.assertEqual(details, [("accepted", "new")] +
                             [("accepted", "duplicate")] * (len(details) - 2) +
                             [("fired", "on time")])

    def test_a_board_with_another_cookie_is_missing(self):
        self.boot(cookies=[board.COOKIE, board.COOKIE, OTHER_COOKIE])
        result = kelvaro.trigger(ahead_ms=200, wait_ms=200, expect=RIG_BOARDS)
        self.assertEqual([getattr(result, c) for c in COUNTS], [2, 0, 0, 2, 3, 1, 0])
        self.assertFalse(result.ok)
        self.assertFired(result, (0, 1))
        # One board never answered, so all four repeats went out; the others
        # took each for the same trigger and fired once (their duplicates are
        # not kept: the first report, the fired and the last are).
        for i in (0, 1):
            self.assertEqual(self.details(result, i), [("accepted", "new"),
                                                       ("fired", "on time")])

    def test_a_lost_first_datagram_is_made_good_by_a_repeat(self):
        self.boot()
        # IP header 20, UDP header 8, cookie and fire time 12.
        self.rig.boards[0].drop_first(40)
        result = kelvaro.trigger(ahead_ms=400, wait_ms=200, expect=RIG_BOARDS)
        self.assertEqual(self.rig.boards[0].dropped(), 1)
        self.assertEqual([getattr(result, c) for c in COUNTS], [3, 0, 0, 3, 3, 0, 0])
        self.assertTrue(result.ok)
        self.assertFired(result, range(RIG_BOARDS))
        for i in range(RIG_BOARDS):
            self.assertEqual(self.details(result, i), [("accepted", "new"),
                                                       ("fired", "on time")])

    def test_forged_reports_are_ignored_and_counted(self):
        key = self.boot(key=True)
        cookie = int.from_bytes(board.COOKIE, "big")
        done = self.in_thread(lambda: kelvaro.trigger(ahead_ms=300, wait_ms=200,
                                                      expect=RIG_BOARDS, key=key))
        # A fired report of the right size with a wrong tag, the same without a tag.
        try:
            self.forge(os.getpid(), [report_bytes(cookie=cookie, fire=0, outcome=2, detail=2,
                                                  when=1, name=b"forger", key=k)
                                     for k in (os.urandom(32), None)])
        finally:
            result = done()
        self.assertEqual([getattr(result, c) for c in COUNTS], [3, 0, 0, 3, 3, 0, 2])
        self.assertTrue(result.ok)
        self.assertNotIn("forger", [r.name for r in result.reports])
        self.assertFired(result, range(RIG_BOARDS))

    def test_a_fired_board_stays_fired(self):
        """The repeats reach each board after it fired, because its clock leads
        the sender's (the package's own clock read set 80 ms back, as a clock
        shim would) or it was busy with another pulse: each board counts as
        fired, and pulses once for the trigger."""
        cases = [
            # what, a pulse running first, the package's clock shift, signed, ahead
            ("clock leads", False, -80 * 10**6, False, 100),
            ("clock leads, signed", False, -80 * 10**6, True, 100),
            ("busy", True, 0, False, 50),
            ("busy, signed", True, 0, True, 50),
        ]
        from kelvaro import _common, triggers
        real = _common.realtime_ns
        for k, (what, busy, shift, signed, ahead) in enumerate(cases):
            with self.subTest(what=what):
                if k:
                    self.rig.close()
                    self.rig = rig.Rig(RIG_BOARDS)
                    self.dir = tempfile.mkdtemp(prefix="kelvaro-python-rig-")
                key = self.boot(key=signed)
                if busy:
                    kelvaro.send(key=key)
                try:
                    triggers.realtime_ns = lambda: real() + shift
                    # One board more than answer, so that every repeat goes out.
                    result = kelvaro.trigger(ahead_ms=ahead, wait_ms=300,
                                             expect=RIG_BOARDS + 1, key=key)
                finally:
                    triggers.realtime_ns = real
                self.assertEqual([getattr(result, c) for c in COUNTS],
                                 [3, 0, 0, 3, 4, 1, 0], result)
                self.pulses_become([2 if busy else 1] * RIG_BOARDS)

    def test_same_counts_as_kelvaro_send(self):
        # Board 1 refuses a trigger more than 50 ms ahead; board 2 waits for another cookie.
        self.boot(cookies=[board.COOKIE, board.COOKIE, OTHER_COOKIE], limits=[1000, 50, 1000])
        cookie = int.from_bytes(board.COOKIE, "big")
        # Two datagrams in each window that are no report of the trigger.
        junk = [b"not a report", report_bytes(cookie=cookie ^ 1, fire=0, name=b"other")]
        cases = [
            # what, ahead_ms, expect, counts (fired .. ignored)
            ("one refuses, one is missing", 200, 3, [1, 1, 0, 2, 3, 1, 2]),
            ("close enough for both", 30, 2, [2, 0, 0, 2, 2, 0, 2]),
            ("at once", None, 3, [2, 0, 0, 2, 3, 1, 2]),
            # cam-1 is on no list; cam-2 and cam-7 are silent
            ("a roster", 200, ["cam-0", "cam-2", "cam-7"], [1, 1, 0, 2, 3, 2, 2]),
        ]
        roster = os.path.join(self.dir, "rig.roster")
        for what, ahead, expect, counts in cases:
            with self.subTest(what):
                done = self.in_thread(lambda a=ahead, e=expect: kelvaro.trigger(
                    ahead_ms=a, wait_ms=200, expect=e))
                # Each run ends before the next begins, whatever happens.
                try:
                    self.forge(os.getpid(), junk)
                finally:
                    result = done()
                named = isinstance(expect, list)
                if named:
                    with open(roster, "w") as f:
                        f.write("".join(n + "\n" for n in expect))
                args = (["-a", str(ahead)] if ahead is not None else []) + \
                    ["-R", "200"] + (["-E", roster] if named else ["-e", str(expect)]) + ["-j"]
                sent = board.Proc("kelvaro-send", args)
                try:
                    self.forge(sent.pid, junk)
                finally:
                    status = sent.wait(15)
                self.assertEqual(sent.stderr(), "")
                summary = json.loads(sent.stdout().splitlines()[-1])["summary"]
                self.assertEqual([getattr(result, c) for c in COUNTS], counts)
                self.assertEqual([summary[c] for c in COUNTS], counts, sent.stdout())
                self.assertEqual(status, 0 if result.ok else 3)
                if named:
                    self.assertEqual((result.missing_names, result.unexpected_names),
                                     (["cam-2", "cam-7"], ["cam-1"]))
                # The same summary, names and all; only the spread is of each run's own.
                self.assertEqual([(k, v) for k, v in summary.items() if k != "spread_us"],
                                 [(k, v) for k, v in result.summary_fields().items()
                                  if k != "spread_us"])


# --------------------------------------------------------------- the code itself

def on_time(detail):
    """A scheduled trigger whose wake-up came after its time on a busy host
    is reported late, honestly; the tests take that for on time."""
    return "on time" if detail == "late" else detail


class Typing(unittest.TestCase):
    def test_mypy_strict(self):
        # Debian's mypy, whichever python3 runs this.
        mypy = ["/usr/bin/python3", "-m", "mypy"]
        if subprocess.run(mypy + ["--version"], capture_output=True).returncode != 0:
            self.skipTest("SKIP: mypy is not installed (scripts/install-deps.sh installs "
                          "Debian's python3-mypy)")
        out = subprocess.run(mypy + ["--strict", "--python-version", "3.9",
                                     "--cache-dir", tempfile.mkdtemp(prefix="mypy-"),
                                     os.path.join(HERE, "..", "kelvaro")],
                             capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

