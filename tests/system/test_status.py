#!/usr/bin/env python3
"""Status queries: what a daemon with `status = yes` answers, to whom, how
often, and what it ignores.

A test socket in the board's namespace sends the 128-byte query (144 with a
key) and reads the answer, both built and read here with struct after the
shared layout, and their tags made with Python's own HMAC. What the answer
counts is set against what the board was made to do: pulses that the
recorder saw, a refusal, a pulse whose value write failed (/dev/full bound
over the value file for it), a scheduled trigger waiting and its copy.
"""

import collections
import hashlib
import hmac
import os
import select
import socket
import struct
import subprocess
import time

import board
import test_report
from board import COOKIE, GROUP, LOG_ERR, PORT, send
from test_report import ReportTest, realtime_ns, timed

QUERY_MAGIC = 0x4B565351
ANSWER_MAGIC = 0x4B565341
ANSWER = struct.Struct(">IBBBBQQQQIIIIIIIIIQ32s12s")
assert ANSWER.size == 128
Answer = collections.namedtuple(
    "Answer", "magic version clock flags pending id t1 t2 t3 error max_error up payload margin "
    "fired refused failed duplicates last_edge name software")
REPORT, SCHEDULE, KEY, REQUIRE_SYNC, CHARDEV, TEST_MODE, GONE = (1 << i for i in range(7))
VERSION = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                            "CMakeLists.txt")).read().split("project(kelvaro VERSION ")[1].split()[0]


def query(qid, t1, cookie=0, key=None, version=1, size=None):
    data = struct.pack(">IB3xQQI", QUERY_MAGIC, version, qid, t1, cookie).ljust(128, b"\0")
    if key is not None:
        data += hmac.new(key, data, hashlib.sha256).digest()[:16]
    if size is not None:
        data = data[:size].ljust(size, b"\0")
    return data


def parse_answer(data, key=None):
    want = 144 if key else 128
    if len(data) != want:
        raise AssertionError("a %d-byte datagram where a %d-byte answer was due" % (len(data),
                                                                                  want))
    if key is not None and data[128:] != hmac.new(key, data[:128], hashlib.sha256).digest()[:16]:
        raise AssertionError("wrong tag on %s" % data.hex())
    a = Answer(*ANSWER.unpack_from(data))
    return a._replace(name=a.name.rstrip(b"\0").decode("ascii"),
                      software=a.software.rstrip(b"\0").decode("ascii"))


class Asker:
    """A sender's socket for queries: sends them and reads the answers."""

    def __init__(self, source="127.0.0.1", key=None):
        self.key = key
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        self.sock.bind((source, 0))
        self.next_id = 1000

    def ask(self, cookie=0, group=GROUP, raw=None):
        """Sends a query (or `raw` bytes); returns (id, t1)."""
        self.next_id += 1
        t1 = realtime_ns()
        self.sock.sendto(raw if raw is not None else query(self.next_id, t1, cookie, self.key),
                         (group, PORT))
        return self.next_id, t1

    def answers(self, count=1, timeout=3.0):
        out = []
        deadline = time.monotonic() + timeout
        while len(out) < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise AssertionError("%d of %d answers within %.1f s" % (len(out), count,
                                                                          timeout))
            data, source = self.sock.recvfrom(4096)
            out.append((parse_answer(data, self.key), source, realtime_ns()))
        return out

    def silent(self, seconds=0.3):
        if select.select([self.sock], [], [], seconds)[0]:
            data, source = self.sock.recvfrom(4096)
            raise AssertionError("an unexpected answer from %r: %s" % (source, data.hex()))

    def close(self):
        self.sock.close()


class StatusTest(ReportTest):
    def setUp(self):
        super().setUp()
        self.askers = []

    def tearDown(self):
        for a in self.askers:
            a.close()
        super().tearDown()

    def asker(self, source="127.0.0.1", key=False):
        a = Asker(source, self.key if key else None)
        self.askers.append(a)
        return a

    def start_status(self, *args, extra="", key=False, env=None):
        text = "status = yes\n" + extra
        if key:
            text += "key = %s\n" % self.key_file
        proc = self.start("-n", "-f", self.config(text), *args, env=env)
        if "-t" not in args:
            self.gpio.wait_writes(2)
        return proc


class Off(StatusTest):
    def test_without_status_a_query_is_a_foreign_datagram(self):
        proc = self.start("-n", "-d", "1")
        self.gpio.wait_writes(2)
        a = self.asker()
        a.ask()
        self.log.wait_for(": Ignoring multicast packet: cookies didn't match\n")
        a.silent(0.3)
        self.stop(proc)


class Answers(StatusTest):
    def test_every_field_against_what_the_board_did(self):
        proc = self.start_status(extra="name = cam-s\nschedule = 1000\n")
        self.assertIn(" INFO: Status on: status queries are answered, as board cam-s\n",
                      self.messages())
        st = self.station()
        for k in range(2):
            st.send(COOKIE)
            self.gpio.wait_writes(2 + 3 * (k + 1))
        st.send(timed(realtime_ns(5)))  # refused: beyond the limit
        self.log.wait_for("Refused a scheduled trigger")
        # One pulse that fails: its value write goes to /dev/full.
        value = os.path.join(self.gpio.root, "gpio64/value")
        board._mount("/dev/full", value, None, 4096)  # MS_BIND
        try:
            st.send(COOKIE)
            self.log.wait_for("ERROR: Trigger pulse on GPIO 64 failed")
        finally:
            board._check(board._libc.umount2(value.encode(), 0), "umount " + value)
        fire = realtime_ns(0.8)
        st.send(timed(fire))
        st.send(timed(fire))  # its copy
        self.log.settle(0.2)
        last_out = [t for t, r, d in self.gpio.timed() if (r, d) == test_report.OUT][1]
        a = self.asker()
        qid, t1 = a.ask()
        (ans, source, t4), = a.answers()
        self.assertEqual(source, ("127.0.0.1", PORT))
        clock, error = test_report.host_clock()
        self.assertEqual(
            (ans.magic, ans.version, ans.clock, ans.flags, ans.pending, ans.id, ans.t1,
             ans.error, ans.payload, ans.margin, ans.fired, ans.refused, ans.failed,
             ans.duplicates, ans.name, ans.software),
            (ANSWER_MAGIC, 1, clock, SCHEDULE, 1, qid, t1, error, 0x44DB7852, 300, 2, 1, 1, 1,
             "cam-s", VERSION))
        self.assertLessEqual(t1, ans.t2)
        self.assertLessEqual(ans.t2, ans.t3)
        self.assertLessEqual(ans.t3, t4)
        self.assertGreaterEqual(ans.max_error, ans.error)
        # The last edge is the second pulse's: the failed one made none.
        self.assertAlmostEqual(ans.last_edge / 1e9, last_out + self.offset, delta=0.01)
        time.sleep(1.1)
        (again, _, _), = [a.answers()[0] for _ in [a.ask()]]
        self.assertGreater(again.up, ans.up)
        self.stop(proc)

    def test_flags(self):
        for extra, args, key, flags in (
                ("", ("-t",), False, TEST_MODE),
                ("report = yes\nrequire_sync = yes\n", (), False, REPORT | REQUIRE_SYNC),
                ("", (), True, SCHEDULE | KEY)):
            with self.subTest(extra=extra, args=args, key=key):
                self.kill_all()
                self.make_gpio()
                proc = self.start_status(*args, extra=extra, key=key)
                a = self.asker(key=key)
                a.ask()
                (ans, _, _), = a.answers()
                self.assertEqual(ans.flags, flags)
                self.assertEqual(ans.margin, 300 if flags & SCHEDULE else 0)
                self.stop(proc)

    def test_cookies_that_are_answered(self):
        proc = self.start_status(extra="groups = 0x1EF70001\n")
        a = self.asker()
        for cookie, answered in ((0, True), (0x44DB7852, True), (0x1EF70001, True),
                                 (0x1EF70002, False)):
            with self.subTest(cookie=hex(cookie)):
                a.ask(cookie)
                if answered:
                    a.answers()
                else:
                    a.silent(0.3)
        self.stop(proc)

    def test_signed(self):
        proc = self.start_status("-d", "1", key=True)
        a = self.asker(key=True)
        qid, _ = a.ask()
        (ans, _, _), = a.answers()
        self.assertEqual(ans.id, qid)
        self.stop(proc)


class Ignored(StatusTest):
    def test_bad_queries_get_no_answer_and_a_debug_line(self):
        cases = [
            ("127 bytes", False, query(1, 1, size=127), "127 bytes, expected 128"),
            ("129 bytes", False, query(1, 1, size=129), "129 bytes, expected 128"),
            ("version 2", False, query(1, 1, version=2), "version 2, expected 1"),
            ("byte 5", False, query(1, 1)[:5] + b"\1" + query(1, 1)[6:], "version 1, expected"),
            ("another cookie", False, query(1, 1, 0x01020304),
             "cookie 0x1020304 is not this board's"),
            ("unsigned with a key", True, query(1, 1), "128 bytes, expected 144"),
            ("a wrong tag", True, query(1, 1, key=os.urandom(32)), "bad tag"),
        ]
        for what, key, data, why in cases:
            with self.subTest(what):
                self.kill_all()
                self.make_gpio()
                self.log.clear()
                proc = self.start_status("-d", "1", key=key)
                a = self.asker()
                a.ask(raw=data)
                self.log.wait_for(": Ignoring status query: " + why)
                a.silent(0.2)
                self.stop(proc)

    def test_a_sender_not_allowed(self):
        proc = self.start_status("-d", "1", extra="allow = 10.0.0.0/8\n")
        a = self.asker()
        a.ask()
        self.log.wait_for(": Ignoring status query from 127.0.0.1: sender not allowed\n")
        a.silent(0.2)
        self.stop(proc)


class Limit(StatusTest):
    def test_twenty_answers_in_any_second(self):
        proc = self.start_status()
        a = self.asker()
        for _ in range(200 if board.emulated() else 1000):
            a.ask()
        got = []
        while select.select([a.sock], [], [], 0.5)[0]:
            got.append((a.sock.recv(4096), time.monotonic()))
        self.assertGreaterEqual(len(got), 1)
        span = got[-1][1] - got[0][1]
        self.assertLessEqual(len(got), 20 * (1 + int(span)))
        if not board.emulated() and span < 1:
            self.assertEqual(len(got), 20)
        self.stop(proc)


class Sigint(StatusTest):
    def test_sigint_while_a_query_waits_behind_a_pulse(self):
        proc = self.start_status()
        a = self.asker()
        send(COOKIE)
        self.gpio.wait_writes(3)  # the pulse's "out"
        a.ask()
        send(COOKIE)
        proc.signal()
        self.assertEqual(proc.wait(3), 2, proc.stderr())
        self.gpio.wait_writes(6)
        self.assertEqual(self.gpio.writes(), [test_report.EXPORT, test_report.IN,
                                              test_report.OUT, test_report.LOW,
                                              test_report.IN, test_report.IN])


class Settings(StatusTest):
    def test_a_magic_as_payload_or_group_is_fatal(self):
        cases = [
            ("status = yes\npayload = 0x4B565351\n", (),
             "Invalid payload in configuration file: 0x4B565351 is the status query's magic, "
             "expected another cookie"),
            ("report = yes\npayload = 0x4B565250\n", (),
             "Invalid payload in configuration file: 0x4B565250 is the report's magic, "
             "expected another cookie"),
            ("status = yes\ngroups = 0x1 0x4B565341\n", (),
             "Invalid groups in configuration file: 0x4B565341 is the status answer's magic, "
             "expected another cookie"),
            ("status = yes\n", ("-c", "0x4B565351"),
             "Invalid payload cookie given with -c: 0x4B565351 is the status query's magic, "
             "expected another cookie"),
        ]
        for text, args, message in cases:
            with self.subTest(message):
                self.log.clear()
                proc = board.Proc("kelvaro", ["-n", "-f", self.config(text)] + list(args))
                self.assertEqual(proc.wait(), 255)
                self.assertEqual(proc.stdout(), "ERROR: " + message + "\n\n")
                rec = self.log.wait_for(message)[0]
                self.assertEqual(rec.pri, LOG_ERR)
                self.assertEqual(self.gpio.writes(), [])
        # Without report and status, a magic is a cookie like any other.
        proc = self.start("-n", "-t", "-f", self.config("payload = 0x4B565351\n"))
        self.stop(proc)

    def test_bad_values_and_the_first_entry(self):
        proc = board.Proc("kelvaro", ["-n", "-f", self.config("status = on\n")])
        self.assertEqual(proc.wait(), 255)
        self.assertIn('Invalid status in configuration file: "on" is neither yes nor no, '
                      'expected yes or no', proc.stdout())
        proc = self.start("-n", "-t", "-f", self.config("status = no\nstatus = yes\n"))
        self.assertIn(" INFO: Overriding config file status yes with command line supplied "
                      "value no\n", self.messages())
        self.assertNotIn("Status on", "".join(self.messages()))
        self.stop(proc)


if __name__ == "__main__":
    board.main("clock")
