"""kelvaro.status() and the roster: the answer's layout against a reference
of its own, the roster file's rules, status() against fake boards (one
network namespace each, on tests/system/rig.py's bridge) that answer the
queries as the layout says, against the real daemon with `status = yes`,
and against kelvaro-send -S -j for the same rig.
"""

import ctypes
import dataclasses
import hashlib
import hmac
import json
import os
import random
import re
import socket
import struct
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
from board import GROUP, PORT, run  # noqa: E402

COOKIE = int.from_bytes(board.COOKIE, "big")
OTHER_COOKIE = 0x01020304
QUERY_MAGIC = 0x4B565351
ANSWER_MAGIC = 0x4B565341
CLOCK_WORDS = ["synchronised", "not synchronised", "unknown"]
FLAG_WORDS = ["report", "schedule", "key", "require_sync", "chardev", "test_mode",
              "interface_gone"]
BOARD_KEYS = ["address", "name", "software", "clock", "clock_error_us", "max_error_us",
              "offset_us", "delay_us", "bound_us", "up_s", "payload", "margin_us", "fired",
              "refused", "failed", "duplicates", "pending", "last_edge", "flags", "answers"]
SUMMARY_KEYS = ["boards", "synchronised", "unsynchronised", "unknown", "offset_min_us",
                "offset_max_us", "spread_us", "beyond", "expected", "missing", "missing_names",
                "unexpected_names", "ignored"]
# What differs from one measurement to the next.
TIMING = {"offset_us", "delay_us", "bound_us", "up_s", "offset_min_us", "offset_max_us",
          "spread_us"}


def realtime_ns():
    return time.clock_gettime_ns(time.CLOCK_REALTIME)


def sign(key, data):
    return data + hmac.new(key, data, hashlib.sha256).digest()[:16] if key else data


def answer_bytes(query_id=b"\1" * 8, t1=1, t2=2, t3=3, clock=0, flags=0b11, pending=0,
                 error=16, max_error=0xFFFFFFFF, up=77, payload=COOKIE, margin=500, fired=3,
                 refused=1, failed=0, duplicates=2, last_edge=1234, name=b"cam",
                 software=b"1.1.0", key=None, magic=ANSWER_MAGIC, version=1):
    """An answer built here, field by field, independently of the package."""
    data = magic.to_bytes(4, "big") + bytes([version, clock, flags, pending]) + query_id
    for v in (t1, t2, t3):
        data += v.to_bytes(8, "big")
    for v in (error, max_error, up, payload, margin, fired, refused, failed, duplicates):
        data += v.to_bytes(4, "big")
    data += last_edge.to_bytes(8, "big") + name.ljust(32, b"\0") + software.ljust(12, b"\0")
    assert len(data) == 128
    return sign(key, data)


def reference_answer(data, key=None):
    """The answer's fields by the layout's table, or None: the reference that
    the package's parser is held to."""
    if len(data) != (144 if key else 128):
        return None
    if key and not hmac.compare_digest(hmac.new(key, data[:128], hashlib.sha256).digest()[:16],
                                       data[128:]):
        return None

    def number(at, size):
        return int.from_bytes(data[at:at + size], "big")

    def text(at, size):
        t = data[at:at + size].rstrip(b"\0")
        return None if any(c < 0x20 or c > 0x7E for c in t) else t.decode()

    def error(at):
        return None if number(at, 4) == 0xFFFFFFFF else number(at, 4)

    if number(0, 4) != ANSWER_MAGIC or data[4] != 1 or data[5] > 2:
        return None
    name, software = text(84, 32), text(116, 12)
    if name is None or software is None:
        return None
    return dict(clock=CLOCK_WORDS[data[5]], flags=data[6], pending=data[7],
                query_id=data[8:16], t1=number(16, 8), t2=number(24, 8), t3=number(32, 8),
                clock_error_us=error(40), max_error_us=error(44), up_s=number(48, 4),
                payload=number(52, 4), margin_us=number(56, 4), fired=number(60, 4),
                refused=number(64, 4), failed=number(68, 4), duplicates=number(72, 4),
                last_edge=number(76, 8), name=name, software=software)


def query_fields(data, key=None):
    """A status query's id, t1 and cookie, or None when it is no valid query."""
    if len(data) != (144 if key else 128) or sign(key, data[:128]) != data:
        return None
    if data[:8] != QUERY_MAGIC.to_bytes(4, "big") + b"\1\0\0\0" or any(data[28:128]):
        return None
    return data[8:16], int.from_bytes(data[16:24], "big"), int.from_bytes(data[24:28], "big")


def clock_state():
    """What this kernel says of its clock (one clock for every namespace):
    adjtimex's state as an answer words it."""
    buf = ctypes.create_string_buffer(512)  # struct timex, modes 0: a read
    state = ctypes.CDLL(None, use_errno=True).adjtimex(buf)
    return "unknown" if state < 0 else "not synchronised" if state == 5 else "synchronised"


# --------------------------------------------------------------- the layout

class Layout(unittest.TestCase):
    def test_answer_parser_against_the_reference(self):
        rng = random.Random(20270103)
        keys = [None, bytes(range(32))]
        printable = bytes(range(0x20, 0x7F))
        read = 0
        for case in range(4000):
            key = rng.choice(keys)
            fields = dict(
                query_id=rng.randbytes(8), t1=rng.getrandbits(64), t2=rng.getrandbits(64),
                t3=rng.getrandbits(64), clock=rng.randrange(3), flags=rng.getrandbits(8),
                pending=rng.randrange(17), error=rng.choice([0, 0xFFFFFFFF,
                                                             rng.getrandbits(32)]),
                max_error=rng.choice([0xFFFFFFFF, rng.getrandbits(32)]),
                up=rng.getrandbits(32), payload=rng.getrandbits(32), margin=rng.getrandbits(32),
                fired=rng.getrandbits(32), refused=rng.getrandbits(32),
                failed=rng.getrandbits(32), duplicates=rng.getrandbits(32),
                last_edge=rng.getrandbits(64),
                name=bytes(rng.choice(printable) for _ in range(rng.randrange(33))),
                software=bytes(rng.choice(printable) for _ in range(rng.randrange(13))))
            data = bytearray(answer_bytes(key=key, **fields))
            mutation = rng.randrange(12)
            if mutation == 1:
                data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
            elif mutation == 2:
                data[rng.randrange(len(data))] = rng.getrandbits(8)
            elif mutation == 3:
                del data[rng.randrange(len(data)):]
            elif mutation == 4:
                data += rng.randbytes(rng.randrange(1, 20))
            elif mutation == 5:
                data[rng.randrange(4)] = rng.getrandbits(8)
            elif mutation == 6:
                data[4] = rng.choice([0, 2, 255])
            elif mutation == 7:
                data[5] = rng.randrange(3, 256)
            elif mutation in (8, 9):
                # a byte of the name or the software text: out of range, or
                # a character after the padding began
                at, size = (84, 32) if mutation == 8 else (116, 12)
                data[at + rng.randrange(size)] = rng.choice([0, 0x1F, 0x7F, 0x80, 0xFF, 0x41])
            elif mutation == 10:
                key = rng.choice(keys)  # read with another key, or without one
            if key is not None and mutation in (1, 2, 5, 6, 7, 8, 9):
                data = bytearray(sign(key, bytes(data[:128]))) if rng.random() < 0.5 else data
            data = bytes(data)
            want = reference_answer(data, key)
            got = kelvaro.parse_status_answer(data, key)
            with self.subTest(case=case, data=data.hex()):
                self.assertEqual(None if got is None else dataclasses.asdict(got), want)
                if got is not None:
                    self.assertEqual(got.flag_words(), {w: bool(got.flags >> i & 1)
                                                        for i, w in enumerate(FLAG_WORDS)})
            read += want is not None
        # Both kinds are many: the table tests the refusals and the fields alike.
        self.assertGreater(read, 800)
        self.assertLess(read, 3200)

    def test_query_layout(self):
        key = os.urandom(32)
        for k in (None, key):
            with self.subTest(signed=k is not None):
                data = kelvaro.build_status_query(b"12345678", 0x0102030405060708, 0xA1B2C3D4,
                                                  k)
                self.assertEqual(query_fields(data, k),
                                 (b"12345678", 0x0102030405060708, 0xA1B2C3D4))
                self.assertEqual(data[:28].hex(), "4b56535101000000" + b"12345678".hex() +
                                 "0102030405060708a1b2c3d4")


# --------------------------------------------------------------- the roster

class Roster(unittest.TestCase):
    def test_rules(self):
        d = tempfile.mkdtemp(prefix="kelvaro-roster-")
        many = "".join("cam-%d\n" % i for i in range(1025)).encode()
        cases = [
            # what, text, names, or the error after "FILE:"
            ("names", b"cam-0\ncam-1\n", ["cam-0", "cam-1"]),
            ("no newline at the end", b"cam-0", ["cam-0"]),
            ("comments, blank lines, white space around",
             b"# the turntable\n\n  cam-0 \t\r\n\t\n  # off for now\r\ncam 1\n",
             ["cam-0", "cam 1"]),
            ("32 characters", b"x" * 32 + b"\n", ["x" * 32]),
            ("every printable character", bytes(range(0x21, 0x41)) + b"\n" +
             bytes(range(0x41, 0x61)) + b"\n" + bytes(range(0x61, 0x7F)) + b"\n",
             [bytes(range(a, b)).decode() for a, b in ((0x21, 0x41), (0x41, 0x61),
                                                        (0x61, 0x7F))]),
            ("empty", b"", []),
            ("1024 names", "".join("cam-%d\n" % i for i in range(1024)).encode(),
             ["cam-%d" % i for i in range(1024)]),
            ("33 characters", b"cam-0\n" + b"x" * 33 + b"\n",
             "2: a name longer than 32 characters"),
            ("listed twice", b"cam-0\ncam-1\n# again\n cam-0\n",
             "4: cam-0 is listed twice (first on line 1)"),
            ("a tab inside", b"cam\t0\n",
             "1: a character that is not printable ASCII (0x20..0x7E)"),
            ("a byte above 0x7E", b"cam-\xc3\xa9\n",
             "1: a character that is not printable ASCII (0x20..0x7E)"),
            ("1025 names", many, "1025: more than 1024 names"),
        ]
        for i, (what, text, want) in enumerate(cases):
            with self.subTest(what):
                path = os.path.join(d, "roster%d" % i)
                with open(path, "wb") as f:
                    f.write(text)
                if isinstance(want, list):
                    self.assertEqual(kelvaro.load_roster(path), want)
                    continue
                with self.assertRaises(ValueError) as caught:
                    kelvaro.load_roster(path)
                self.assertEqual(str(caught.exception), "%s:%s" % (path, want))
        missing = os.path.join(d, "none")
        for path in (missing, d):
            with self.subTest(path=path):
                with self.assertRaises(ValueError) as caught:
                    kelvaro.load_roster(path)
                self.assertTrue(str(caught.exception).startswith(path + ": "),
                                str(caught.exception))

    def test_arguments(self):
        cases = [
            ({"queries": 0}, ValueError, "queries"), ({"queries": 1001}, ValueError, "queries"),
            ({"spacing_ms": -1}, ValueError, "spacing_ms"),
            ({"spacing_ms": 3600001}, ValueError, "spacing_ms"),
            ({"wait_ms": -1}, ValueError, "wait_ms"), ({"wait_ms": 60001}, ValueError, "wait_ms"),
            ({"cookie": 1 << 32}, ValueError, "cookie"), ({"ttl": 256}, ValueError, "ttl"),
            ({"group": "224.1.1"}, ValueError, "group"), ({"key": b"short"}, ValueError, "key"),
            ({"expect": 0}, ValueError, "expect"), ({"expect": 65536}, ValueError, "expect"),
            ({"expect": "cam-0"}, TypeError, "expect"),
            ({"expect": ["cam-0", "cam-0"]}, ValueError, "expect"),
            ({"expect": ["x" * 33]}, ValueError, "expect"),
            ({"expect": [""]}, ValueError, "expect"),
            ({"expect": ["cam-%d" % i for i in range(1025)]}, ValueError, "expect"),
            ({"expect": [7]}, TypeError, "expect"),
        ]
        for kwargs, kind, name in cases:
            for call in (kelvaro.status, kelvaro.trigger):
                if call is kelvaro.trigger and set(kwargs) & {"queries", "spacing_ms"}:
                    continue
                with self.subTest(call=call.__name__, **{k: repr(v)[:40] for k, v in
                                                         kwargs.items()}):
                    with self.assertRaises(kind) as caught:
                        call(**kwargs)
                    self.assertTrue(str(caught.exception).startswith(name + " "),
                                    str(caught.exception))


# --------------------------------------------------------------- fake boards

class FakeStatusBoard:
    """Answers status queries in a board's namespace as a daemon with
    `status = yes` does, with a clock `shift_ns` off this host's; drops the
    first `drop` queries; before each answer sends the `junk` made of it
    (each a function of the answer's bytes, giving bytes and whether they go
    from another port)."""

    def __init__(self, where, name, payload=COOKIE, key=None, shift_ns=0, clock=0, drop=0,
                 junk=()):
        self.name = name.encode()
        self.payload = payload
        self.key = key
        self.shift_ns = shift_ns
        self.clock = clock
        self.drop = drop
        self.junk = list(junk)
        self.queries = 0
        self.answered = 0
        self.sock = rig.socket_in(where.netns)
        self.sock.bind(("", PORT))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             socket.inet_aton(GROUP) + socket.inet_aton(where.address))
        self.other = rig.socket_in(where.netns)
        self.other.bind((where.address, 0))
        self.stopping = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        self.sock.settimeout(0.1)
        while not self.stopping:
            try:
                data, source = self.sock.recvfrom(200)
            except socket.timeout:
                continue
            except OSError:
                return
            t2 = realtime_ns() + self.shift_ns
            q = query_fields(data, self.key)
            if q is None or q[2] not in (0, self.payload):
                continue
            self.queries += 1
            if self.queries <= self.drop:
                continue
            answer = answer_bytes(query_id=q[0], t1=q[1], t2=t2, clock=self.clock,
                                  payload=self.payload, name=self.name, key=self.key,
                                  t3=0)
            for make in self.junk:
                bad, other_port = make(answer, self.key)
                (self.other if other_port else self.sock).sendto(bad, source)
            t3 = realtime_ns() + self.shift_ns
            answer = answer[:32] + t3.to_bytes(8, "big") + answer[40:128]
            self.sock.sendto(sign(self.key, answer), source)
            self.answered += 1

    def close(self):
        self.stopping = True
        self.thread.join(2)
        self.sock.close()
        self.other.close()


def forged_tag(answer, key):
    return answer[:128] + os.urandom(16), False


def unsigned(answer, key):
    return answer[:128], False


def other_port(answer, key):
    return answer, True


def other_id(answer, key):
    return sign(key, answer[:8] + bytes(b ^ 0xFF for b in answer[8:16]) + answer[16:128]), False


def other_t1(answer, key):
    t1 = int.from_bytes(answer[16:24], "big") ^ 1
    return sign(key, answer[:16] + t1.to_bytes(8, "big") + answer[24:128]), False


def too_long(answer, key):
    return answer + b"\0", False


class Fakes(unittest.TestCase):
    SHIFT_NS = 250 * 10**6

    @classmethod
    def setUpClass(cls):
        board.enter_board()
        # One rig for the class: its fakes come and go with each test.
        cls.rig = rig.Rig(3)

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def setUp(self):
        self.fakes = []

    def fake(self, index, name, **kwargs):
        f = FakeStatusBoard(self.rig.boards[index], name, **kwargs)
        self.addCleanup(f.close)
        self.fakes.append(f)
        return f

    def assertMeasured(self, b, shift_ns=0):
        """The board's clock lies within the bound of the shift it was given."""
        self.assertLessEqual(abs(b.offset_us - shift_ns / 1000), b.bound_us + 1, b)
        self.assertGreaterEqual(b.delay_us, 0, b)
        self.assertLess(b.delay_us, 100000, b)
        self.assertEqual(b.bound_us, b.delay_us / 2)

    def test_clock_shift_and_another_cookie(self):
        self.fake(0, "cam-a")
        self.fake(1, "cam-b", shift_ns=self.SHIFT_NS)
        self.fake(2, "cam-c", payload=OTHER_COOKIE, clock=1)
        s = kelvaro.status(expect=3)
        self.assertEqual([(b.name, b.address, b.answers) for b in s.boards],
                         [("cam-a", self.rig.boards[0].address, 4),
                          ("cam-b", self.rig.boards[1].address, 4)])
        self.assertEqual((s.expected, s.missing, s.missing_names, s.unexpected_names,
                          s.ignored, s.synchronised, s.unsynchronised, s.unknown),
                         (3, 1, [], [], 0, 2, 0, 0))
        self.assertMeasured(s.boards[0])
        self.assertMeasured(s.boards[1], self.SHIFT_NS)
        self.assertEqual((s.offset_min_us, s.offset_max_us, s.spread_us),
                         (s.boards[0].offset_us, s.boards[1].offset_us,
                          s.boards[1].offset_us - s.boards[0].offset_us))
        self.assertEqual(s.beyond(self.SHIFT_NS / 2000), [s.boards[1]])
        self.assertFalse(s.ok())  # cam-c did not answer
        a = s.boards[0]
        self.assertEqual(list(a.json_fields()), BOARD_KEYS)
        self.assertEqual({k: v for k, v in a.json_fields().items() if k not in TIMING}, {
            "address": self.rig.boards[0].address, "name": "cam-a", "software": "1.1.0",
            "clock": "synchronised", "clock_error_us": 16, "max_error_us": None,
            "payload": COOKIE, "margin_us": 500, "fired": 3, "refused": 1, "failed": 0,
            "duplicates": 2, "pending": 0, "last_edge": 1234,
            "flags": dict(zip(FLAG_WORDS, [True, True] + [False] * 5)), "answers": 4})
        self.assertEqual(a.up_s, 77)
        # Cookie 0 asks every board.
        s = kelvaro.status(cookie=0, expect=3, queries=2, spacing_ms=0)
        self.assertEqual([(b.name, b.clock, b.answers) for b in s.boards],
                         [("cam-a", "synchronised", 2), ("cam-b", "synchronised", 2),
                          ("cam-c", "not synchronised", 2)])
        self.assertEqual((s.missing, s.synchronised, s.unsynchronised), (0, 2, 1))
        self.assertFalse(s.ok())  # cam-c's clock
        summary = s.summary_fields(1000.0)
        self.assertEqual(list(summary), SUMMARY_KEYS)
        self.assertEqual({k: v for k, v in summary.items() if k not in TIMING},
                         {"boards": 3, "synchronised": 2, "unsynchronised": 1, "unknown": 0,
                          "beyond": 1, "expected": 3, "missing": 0, "missing_names": [],
                          "unexpected_names": [], "ignored": 0})
        self.assertIsNone(s.summary_fields()["beyond"])

    def test_ok(self):
        self.fake(0, "cam-a")
        self.fake(1, "cam-b", shift_ns=self.SHIFT_NS)
        s = kelvaro.status(queries=1)
        cases = [
            # max offset, expect, ok
            (None, None, True), (self.SHIFT_NS / 500, None, True),
            (self.SHIFT_NS / 2000, None, False),
        ]
        for max_us, _, ok in cases:
            with self.subTest(max_us=max_us):
                self.assertEqual(s.ok(max_us), ok)
        for expect, ok in ((2, True), (3, False), (["cam-a", "cam-b"], True),
                           (["cam-a"], True), (["cam-a", "cam-x"], False)):
            with self.subTest(expect=expect):
                t = kelvaro.status(queries=1, spacing_ms=0, wait_ms=100, expect=expect)
                self.assertEqual((len(t.boards), t.ok()), (2, ok))

    def test_roster(self):
        self.fake(0, "cam-a")
        self.fake(1, "cam-b")
        self.fake(2, "cam-c", payload=OTHER_COOKIE)
        s = kelvaro.status(cookie=0, expect=["cam-z", "cam-b", "cam-a"], queries=1)
        self.assertEqual((s.expected, s.missing, s.missing_names, s.unexpected_names,
                          s.ok()), (3, 1, ["cam-z"], ["cam-c"], False))

    def test_forged_and_stray_answers_are_ignored(self):
        key = os.urandom(32)
        junk = [forged_tag, unsigned, other_port, other_id, other_t1, too_long]
        self.fake(0, "cam-a", key=key, junk=junk)
        self.fake(1, "cam-b", key=key)
        s = kelvaro.status(key=key, queries=3, spacing_ms=10, expect=2)
        self.assertEqual([(b.name, b.answers) for b in s.boards], [("cam-a", 3), ("cam-b", 3)])
        self.assertEqual((s.ignored, s.ok()), (3 * len(junk), True))
        for b in s.boards:
            self.assertMeasured(b)
        # Unsigned queries to boards that want the key: no answer.
        s = kelvaro.status(queries=1, wait_ms=100)
        self.assertEqual((s.boards, s.ignored), ([], 0))

    def test_a_lost_first_query_is_made_good_by_the_next(self):
        lossy = self.fake(0, "cam-a", drop=1)
        self.fake(1, "cam-b")
        s = kelvaro.status(queries=3, expect=2)
        self.assertEqual([(b.name, b.answers) for b in s.boards], [("cam-a", 2), ("cam-b", 3)])
        self.assertEqual((lossy.queries, lossy.answered, s.ok()), (3, 2, True))
        # Without a query that gets through, the board is missing.
        lossy.drop = lossy.queries + 1
        s = kelvaro.status(queries=1, expect=2)
        self.assertEqual(([b.name for b in s.boards], s.missing, s.ok()), (["cam-b"], 1, False))

    def test_same_results_as_kelvaro_send(self):
        help_text = run("kelvaro-send", "-h").stdout()
        if " -S" not in help_text:
            self.skipTest("SKIP: this kelvaro-send has no -S: status() was checked against "
                          "the fake boards alone, not against kelvaro-send -S -j")
        self.fake(0, "cam-a")
        self.fake(1, "cam-b", shift_ns=self.SHIFT_NS, junk=[other_id])
        self.fake(2, "cam-c", payload=OTHER_COOKIE)
        roster = os.path.join(tempfile.mkdtemp(prefix="kelvaro-roster-"), "rig.roster")
        with open(roster, "w") as f:
            f.write("# the rig\ncam-z\ncam-b\ncam-a\n")
        for what, kwargs, max_us, args in (
                ("defaults", {}, None, []),
                ("every board, expected", {"cookie": 0, "expect": 3}, None,
                 ["-c", "0", "-e", "3"]),
                ("a roster and a bound", {"cookie": 0, "expect": kelvaro.load_roster(roster)},
                 1000, ["-c", "0", "-E", roster, "-O", "1000"]),
                ("one query, no wait", {"queries": 1, "wait_ms": 50}, 10**6,
                 ["-r", "1", "-R", "50", "-O", "1000000"])):
            with self.subTest(what):
                mine = kelvaro.status(**kwargs)
                sent = run("kelvaro-send", "-S", "-j", *args, timeout=15)
                self.assertIn(sent.status, (0, 3), sent.stderr())
                text = sent.stdout().splitlines()
                # Pairs, for the keys' order; plain, for the values.
                lines = [json.loads(line, object_pairs_hook=list) for line in text]
                theirs = [json.loads(line) for line in text[:-1]]
                self.assertEqual([[k for k, _ in line] for line in lines[:-1]],
                                 [BOARD_KEYS] * len(mine.boards))
                self.assertEqual([{k: v for k, v in b.items() if k not in TIMING}
                                  for b in theirs],
                                 [{k: v for k, v in b.json_fields().items() if k not in TIMING}
                                  for b in mine.boards])
                summary = lines[-1][0][1]
                self.assertEqual([k for k, _ in summary], SUMMARY_KEYS)
                self.assertEqual({k: v for k, v in summary if k not in TIMING},
                                 {k: v for k, v in mine.summary_fields(max_us).items()
                                  if k not in TIMING})
                self.assertEqual(sent.status, 0 if mine.ok(max_us) else 3)


# --------------------------------------------------------------- the daemon

class Daemons(unittest.TestCase):
    """status() against kelvaro daemons with `status = yes` on a rig."""

    @classmethod
    def setUpClass(cls):
        board.enter_board()

    def setUp(self):
        self.rig = rig.Rig(2)
        self.addCleanup(self.rig.close)

    def test_status_of_real_daemons(self):
        started = self.rig.start(["[kelvaro]\nname = cam-%d\nstatus = yes\nreport = yes\n"
                                  "schedule = 1000\n" % i for i in range(2)])
        for b in self.rig.boards:
            b.log.wait_for(re.compile("Listening on multicast address|Unknown section/key"))
        texts = [t for b in self.rig.boards for t in b.log.texts()]
        unknown = [t for t in texts if "Unknown section/key kelvaro/status pair" in t]
        if unknown:
            self.skipTest("SKIP: the daemon logs \"%s\": it answers no status query"
                          % unknown[0].strip())
        self.assertTrue(started, "a daemon did not start: %r" % texts)
        for b in self.rig.boards:
            b.gpio.wait_writes(2)
        clock = clock_state()
        names = ["cam-0", "cam-1"]
        s = kelvaro.status(expect=names)
        self.assertEqual([(b.name, b.address, b.answers) for b in s.boards],
                         [(n, b.address, 4) for n, b in zip(names, self.rig.boards)])
        self.assertEqual((s.missing_names, s.unexpected_names, s.ignored), ([], [], 0))
        for b in s.boards:
            # One kernel's clock: the board's offset is 0, within the bound.
            self.assertLessEqual(abs(b.offset_us), b.bound_us + 1, b)
            self.assertEqual((b.clock, b.payload, b.fired, b.refused, b.failed, b.pending,
                              b.last_edge), (clock, COOKIE, 0, 0, 0, 0, 0), b)
            self.assertEqual(b.flags, dict(zip(FLAG_WORDS, [True, True] + [False] * 5)))
            self.assertRegex(b.software, r"^[ -~]+$")
        self.assertEqual(s.ok(), clock == "synchronised")
        # A trigger 30 s ahead, too far for these boards: refused, no pulse;
        # its report's size says whether the package can read the daemon's reports.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.settimeout(1.0)
            probe.sendto(kelvaro.build_datagram(COOKIE, realtime_ns() + 30 * 10**9),
                         (GROUP, PORT))
            size = len(probe.recv(200))
        if size != 64:
            self.skipTest("SKIP: this kelvaro sends %d-byte reports, not version 2: the "
                          "status was checked, the counters after a trigger not" % size)
        result = kelvaro.trigger(ahead_ms=50, wait_ms=200, expect=names)
        self.assertTrue(result.ok, result)
        s = kelvaro.status(expect=names, queries=1)
        fired = {r.name: r.time for r in result.reports if r.outcome == "fired"}
        for b in s.boards:
            self.assertEqual((b.fired, b.refused, b.pending), (1, 1, 0), b)
            self.assertLess(abs(b.last_edge - fired[b.name]), 10**6, b)
