#!/usr/bin/env python3
"""Reports: what the daemon answers to the sender of each trigger it acts on,
and require_sync.

A test socket in the board's namespace plays the sender: it sends the
triggers from a port of its own and receives the reports on it. Reports are
read here with struct after the shared layout, and their tags checked with
Python's own HMAC, independently of the daemon's code. The time of a fired
report is set against the recorder's stamp of the "0" write to the value file
(CLOCK_MONOTONIC), through a realtime-monotonic offset read in the test.

What adjtimex says of the clock comes from the clock-state injector
(tests/shim/adjtimex_shim.cpp), since the host's clock cannot be made
synchronised or unreadable for one process from outside.
"""

import collections
import ctypes
import hashlib
import hmac
import os
import select
import socket
import struct
import subprocess
import tempfile
import time

import board
from board import COOKIE, GROUP, LOG_ERR, PORT, BoardTest, send

EXPORT = ("export", b"64")
IN = ("gpio64/direction", b"in\0")
OUT = ("gpio64/direction", b"out\0")
LOW = ("gpio64/value", b"0\0")
TRIGGERED = " INFO: Camera triggered due to received multicast packet\n"

ACCEPTED, FIRED, REFUSED, FAILED = 1, 2, 3, 4
NEW, DUPLICATE = 0, 1
ON_TIME, LATE, AT_ONCE = 0, 1, 2
TOO_FAR, STALE, REPLAYED, QUEUE_FULL, TAGS_FULL, UNSYNCED = 1, 2, 3, 4, 5, 6
UNKNOWN_ERROR = 0xFFFFFFFF

LAYOUT = struct.Struct(">4xIQBBBBQI32s")  # after the magic, KVRP
assert LAYOUT.size == 64
CLONE_NEWUTS = 0x04000000

Report = collections.namedtuple("Report", "cookie fire outcome detail clock version time error "
                                "name source size")


def late_bound():
    """How long after its time a trigger may fire on a loaded test machine."""
    return 0.3 if board.emulated() else 0.05


def edge_bounds():
    """How far a fired report's time may lie from the recorder's stamp of the
    low write. The stamp comes after the write too, when the recorder wakes,
    which on a loaded machine can be a few milliseconds later; a report time
    read after the pause would be 100 ms late."""
    return (-0.03, 0.05) if board.emulated() else (-0.01, 0.005)


def realtime_ns(seconds=0.0):
    return time.clock_gettime_ns(time.CLOCK_REALTIME) + int(seconds * 1e9)


def cookie_of(data):
    return struct.unpack(">I", data[:4])[0]


def timed(fire_ns, cookie=COOKIE):
    return cookie + struct.pack(">Q", fire_ns)


def signed(key, fire_ns, cookie=COOKIE):
    head = timed(fire_ns, cookie)
    return head + hmac.new(key, head, hashlib.sha256).digest()[:16]


def parse(data, source, key=None):
    """One report, checked against the layout; fails the test on any other datagram."""
    want = 80 if key else 64
    if len(data) != want:
        raise AssertionError("a %d-byte datagram where a %d-byte report was due: %s"
                             % (len(data), want, data.hex()))
    if key:
        tag = hmac.new(key, data[:64], hashlib.sha256).digest()[:16]
        if data[64:] != tag:
            raise AssertionError("wrong tag on %s" % data.hex())
    if data[:4] != b"KVRP":
        raise AssertionError("no magic on %s" % data.hex())
    fields = LAYOUT.unpack_from(data)
    name = fields[8].rstrip(b"\0")
    if b"\0" in name or any(b < 0x20 or b > 0x7E for b in name):
        raise AssertionError("name field %r" % fields[8])
    return Report(*fields[:8], name.decode("ascii"), source, len(data))


def host_clock():
    """(clock byte, clock error) as a report should give them: the test's own adjtimex."""
    record = (ctypes.c_long * 64)()  # struct timex, with room to spare
    state = ctypes.CDLL(None, use_errno=True).adjtimex(record)
    if state < 0:
        return 2, UNKNOWN_ERROR
    esterror = record[4]  # after modes (padded to a long), offset, freq and maxerror
    return (1 if state == 5 else 0), min(max(esterror, 0), UNKNOWN_ERROR - 1)


def expected_clock(state):
    """What the report says of the clock under the injector's `state` (None: not preloaded)."""
    clock, error = host_clock()
    return {None: (clock, error), "ok": (0, error), "error": (1, error),
            "eperm": (2, UNKNOWN_ERROR)}[state]


class Station:
    """A sender's socket: sends triggers from a port of its own and reads the reports."""

    def __init__(self, source="127.0.0.1", key=None):
        self.key = key
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        self.sock.bind((source, 0))
        self.address = self.sock.getsockname()

    def send(self, data, group=GROUP, port=PORT):
        """Sends one datagram; returns CLOCK_REALTIME ns just before."""
        now = realtime_ns()
        self.sock.sendto(data, (group, port))
        return now

    def receive(self, count=1, timeout=5.0):
        out = []
        deadline = time.monotonic() + timeout
        while len(out) < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise AssertionError("%d of %d reports within %.1f s: %r"
                                     % (len(out), count, timeout, out))
            data, source = self.sock.recvfrom(4096)
            out.append(parse(data, source, self.key))
        return out

    def quiet(self, seconds=0.3):
        """Fails when a datagram arrives within `seconds`."""
        if select.select([self.sock], [], [], seconds)[0]:
            data, source = self.sock.recvfrom(4096)
            raise AssertionError("an unexpected datagram from %r: %s" % (source, data.hex()))

    def close(self):
        self.sock.close()


class ReportTest(BoardTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A host name of the suite's own, set per case, for the default board name.
        if not getattr(ReportTest, "_uts", False):
            if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWUTS) != 0:
                raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWUTS)")
            ReportTest._uts = True
        socket.sethostname("kelvaro-board")

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="kelvaro-report-")
        self.key = os.urandom(32)
        self.key_file = os.path.join(self.dir, "key")
        with open(self.key_file, "w") as f:
            f.write(self.key.hex() + "\n")
        os.chmod(self.key_file, 0o600)
        self.stations = []
        self.offset = board.realtime_reading()[1] / 1e9

    def tearDown(self):
        for s in self.stations:
            s.close()
        super().tearDown()

    def start(self, *args, wait_join=True, **kwargs):
        """As BoardTest's, and once joined, with the start-up records read."""
        proc = super().start(*args, wait_join=wait_join, **kwargs)
        if wait_join:
            # They were all sent before the join; the sink may not have read them.
            self.log.wait_for("Listening on multicast address")
            self.log.settle(0.05)
        return proc

    def station(self, source="127.0.0.1", signed_reports=False):
        s = Station(source, self.key if signed_reports else None)
        self.stations.append(s)
        return s

    def config(self, text):
        path = os.path.join(self.dir, "kelvaro.ini")
        with open(path, "w") as f:
            f.write("[kelvaro]\n" + text)
        return path

    def start_reporting(self, *args, extra="", report=True, state=None, key=False):
        """kelvaro with `report = yes` (unless told otherwise) and `extra`; `state`
        preloads the clock-state injector with ADJTIMEX_STATE=state."""
        text = ("report = yes\n" if report else "") + extra
        if key:
            text += "key = %s\n" % self.key_file
        env = None
        if state:
            env = board.preload_env(board.path("clock"))
            env["ADJTIMEX_STATE"] = state
        self.started_ns = realtime_ns()
        proc = self.start("-n", "-f", self.config(text), *args, env=env)
        if "-t" not in args:
            self.gpio.wait_writes(2)
        return proc

    def pulse_events(self, count, timeout=5.0):
        """The timed writes after start-up, once `count` pulses are complete."""
        self.gpio.wait_writes(2 + 3 * count, timeout)
        events = self.gpio.timed()[2:]
        self.assertEqual([(r, d) for _, r, d in events], [OUT, LOW, IN] * count)
        return events

    def lows(self, count):
        return [w for w, r, d in self.pulse_events(count) if (r, d) == LOW]

    def assertEdge(self, report, stamp):
        """The report's time is the low write's, as the recorder stamped it."""
        delta = report.time / 1e9 - (stamp + self.offset)
        low, high = edge_bounds()
        self.assertGreaterEqual(delta, low, "report time %.6f s before the low write" % -delta)
        self.assertLess(delta, high, "report time %.6f s after the low write" % delta)

    def assertMade(self, report, sent, received):
        """A report that is no pulse's carries the time it was made."""
        self.assertGreaterEqual(report.time, sent)
        self.assertLessEqual(report.time, received)

    def assertReport(self, report, cookie=COOKIE, fire=0, outcome=FIRED, detail=AT_ONCE,
                     state=None, name="kelvaro-board"):
        self.assertEqual(
            (report.cookie, report.fire, report.outcome, report.detail, report.version,
             (report.clock, report.error), report.name, report.source[1]),
            (cookie_of(cookie), fire, outcome, detail, 2, expected_clock(state), name, PORT),
            report)

    def late_lines(self):
        """The daemon's own word that a scheduled trigger fired late."""
        self.log.settle(0.05)
        return [m for m in self.messages() if m.startswith(": Scheduled trigger is ")
                and m.endswith(" us late\n")]


class Outcomes(ReportTest):
    def test_at_once_and_late_on_arrival(self):
        cases = [
            # setting, what, datagram, fire time carried, detail
            ("", "the cookie", lambda: COOKIE, 0, AT_ONCE),
            ("", "a fire time that is not read", lambda: timed(realtime_ns(3600)), 0, AT_ONCE),
            ("schedule = 1000\n", "the time 0", lambda: timed(0), 0, AT_ONCE),
            ("schedule = 1000\n", "the cookie", lambda: COOKIE, 0, AT_ONCE),
            ("schedule = 1000\n", "half a second in the past", lambda: timed(self.past), "past",
             LATE),
        ]
        proc, setting, pulses = None, None, 0
        for extra, what, datagram, carried, detail in cases:
            with self.subTest(setting=extra, what=what):
                if extra != setting:
                    self.kill_all()
                    self.make_gpio()
                    proc, setting, pulses = self.start_reporting(extra=extra), extra, 0
                    st = self.station()
                self.past = realtime_ns(-0.5)
                st.send(datagram())
                pulses += 1
                report, = st.receive()
                self.assertReport(report, fire=self.past if carried == "past" else carried,
                                  detail=detail)
                self.assertEdge(report, self.lows(pulses)[-1])
                self.assertEqual(report.source, ("127.0.0.1", PORT))
                st.quiet(0.15)
        self.stop(proc)

    def test_scheduled_is_accepted_then_fired_at_its_time(self):
        proc = self.start_reporting("-d", "1", extra="schedule = 1000\n")
        st = self.station()
        fire = realtime_ns(0.3)
        sent = st.send(timed(fire))
        accepted, = st.receive()
        self.assertReport(accepted, fire=fire, outcome=ACCEPTED, detail=NEW)
        self.assertMade(accepted, sent, realtime_ns())
        self.assertLess(accepted.time, fire)
        fired, = st.receive()
        # On time unless the wake-up came late, which the daemon logs as well.
        self.assertReport(fired, fire=fire, detail=LATE if self.late_lines() else ON_TIME)
        self.assertGreaterEqual(fired.time, fire)
        self.assertLess(fired.time, fire + late_bound() * 1e9)
        self.assertEdge(fired, self.lows(1)[0])
        st.quiet(0.15)
        self.stop(proc)

    def test_due_during_a_pulse_is_late(self):
        proc = self.start_reporting("-d", "1", extra="schedule = 1000\n")
        st = self.station()
        first = realtime_ns(0.3)
        second = first + 10 * 1000000
        st.send(timed(first))
        st.send(timed(second))
        reports = st.receive(4)
        self.assertEqual([(r.outcome, r.detail, r.fire) for r in reports[:2]],
                         [(ACCEPTED, NEW, first), (ACCEPTED, NEW, second)])
        fired = reports[2:]
        self.assertEqual([r.fire for r in fired], [first, second])
        self.assertEqual(fired[1].detail, LATE)
        self.assertGreaterEqual(fired[1].time - second, 90 * 1000000)
        self.assertEqual(fired[0].detail, LATE if len(self.late_lines()) == 2 else ON_TIME,
                         self.late_lines())
        for report, low in zip(fired, self.lows(2)):
            self.assertEdge(report, low)
        self.stop(proc)

    def test_refused(self):
        def queue(st):
            for i in range(16):
                st.send(timed(realtime_ns(5 + 0.15 * i)))
            self.assertEqual({(r.outcome, r.detail) for r in st.receive(16)}, {(ACCEPTED, NEW)})

        cases = [
            # what, settings, clock state, with key, before, datagram, detail, logged
            ("too far", "schedule = 100\n", None, False, None,
             lambda: timed(realtime_ns(5)), TOO_FAR, "beyond the schedule limit of 100 ms"),
            ("queue full", "schedule = 10000\n", None, False, queue,
             lambda: timed(realtime_ns(3)), QUEUE_FULL, "16 triggers are pending already"),
            ("clock not synchronised", "schedule = 1000\nrequire_sync = yes\n", "error", False,
             None, lambda: timed(realtime_ns(0.5)), UNSYNCED,
             "Refused a trigger with a fire time: the system clock is not synchronised\n"),
            ("clock not readable", "schedule = 1000\nrequire_sync = yes\n", "eperm", False,
             None, lambda: timed(realtime_ns(0.5)), UNSYNCED,
             "Refused a trigger with a fire time: the system clock is not synchronised\n"),
            ("stale", "", None, True, None, lambda: signed(self.key, realtime_ns(-3)), STALE,
             "ms in the past, beyond the limit of 2000 ms"),
            ("earlier than this run", "", None, True, None,
             lambda: signed(self.key, self.started_ns - 100000000), STALE,
             "its fire time is earlier than the start of this run\n"),
            ("signed, too far", "", None, True, None,
             lambda: signed(self.key, realtime_ns(3)), TOO_FAR,
             "ms ahead, beyond the limit of 2000 ms"),
            ("signed, clock not synchronised", "require_sync = yes\n", "error", True, None,
             lambda: signed(self.key, realtime_ns(0.5)), UNSYNCED,
             "Refused a trigger with a fire time: the system clock is not synchronised\n"),
        ]
        for what, extra, state, key, before, datagram, detail, logged in cases:
            with self.subTest(what):
                self.kill_all()
                self.log.clear()
                proc = self.start_reporting("-t", extra=extra, state=state, key=key)
                st = self.station(signed_reports=key)
                if before:
                    before(st)
                data = datagram()
                sent = st.send(data)
                report, = st.receive()
                self.assertReport(report, fire=struct.unpack(">Q", data[4:12])[0],
                                  outcome=REFUSED, detail=detail, state=state)
                self.assertMade(report, sent, realtime_ns())
                self.assertEqual(report.size, 80 if key else 64)
                rec = self.log.wait_for(logged)[0]
                self.assertEqual(rec.pri, LOG_ERR)
                self.assertIn("ERROR: Refused a ", rec.text)
                st.quiet(0.1)
                self.stop(proc)
                self.assertNotLogged("Camera triggered")

    def test_require_sync(self):
        sync_line = (" INFO: Synchronised clock required: a trigger with a fire time is refused "
                     "while the system clock is not synchronised\n")
        # A clock that the kernel calls synchronised takes fire times.
        proc = self.start_reporting(extra="schedule = 1000\nrequire_sync = yes\n", state="ok")
        self.assertIn(sync_line, self.messages())
        st = self.station()
        fire = realtime_ns(0.2)
        st.send(timed(fire))
        accepted, fired = st.receive(2)
        self.assertReport(accepted, fire=fire, outcome=ACCEPTED, detail=NEW, state="ok")
        self.assertEqual((fired.outcome, fired.fire, fired.clock), (FIRED, fire, 0))
        self.stop(proc)
        # Without a synchronised clock, what carries no fire time still fires at once.
        for state in ("error", "eperm"):
            with self.subTest(state=state):
                self.kill_all()
                self.make_gpio()
                proc = self.start_reporting(extra="schedule = 1000\nrequire_sync = yes\n",
                                            state=state)
                st = self.station()
                for k, datagram in enumerate((COOKIE, timed(0))):
                    st.send(datagram)
                    report, = st.receive()
                    self.assertReport(report, state=state)
                    self.assertEdge(report, self.lows(k + 1)[k])
                self.stop(proc)

    def test_failed_pulse(self):
        self.make_gpio(files={"gpio64/value": "full"})
        proc = self.start_reporting(extra="schedule = 1000\n")
        st = self.station()
        fire = realtime_ns(0.3)
        for k, (datagram, carried) in enumerate(((COOKIE, 0), (timed(fire), fire))):
            st.send(datagram)
            if carried:
                self.assertEqual(st.receive()[0].outcome, ACCEPTED)
            report, = st.receive()
            self.assertReport(report, fire=carried, outcome=FAILED, detail=0)
            # The writes that could be made: out and in; the time follows the last.
            self.gpio.wait_writes(2 + 2 * (k + 1))
            last = self.gpio.timed()[-1]
            self.assertEqual(last[1:], IN)
            self.assertGreaterEqual(report.time / 1e9 - (last[0] + self.offset),
                                    edge_bounds()[0])
            self.assertLess(report.time, realtime_ns())
        self.log.wait_for("ERROR: Trigger pulse on GPIO 64 failed", count=2)
        self.stop(proc)

    def test_test_mode(self):
        proc = self.start_reporting("-t", extra="schedule = 1000\n")
        st = self.station()
        sent = st.send(COOKIE)
        report, = st.receive()
        self.assertReport(report)
        self.assertMade(report, sent, realtime_ns())
        fire = realtime_ns(0.2)
        st.send(timed(fire))
        self.assertEqual(st.receive()[0].outcome, ACCEPTED)
        fired, = st.receive()
        self.assertEqual((fired.outcome, fired.fire), (FIRED, fire))
        self.assertIn(fired.detail, (ON_TIME, LATE))
        self.assertGreaterEqual(fired.time, fire)
        self.assertLess(fired.time, fire + late_bound() * 1e9)
        self.stop(proc)
        self.assertEqual(self.gpio.writes(), [])

    def test_clock_byte_and_error(self):
        for state in (None, "ok", "error", "eperm"):
            with self.subTest(state=state):
                self.kill_all()
                proc = self.start_reporting("-t", state=state)
                st = self.station()
                st.send(COOKIE)
                self.assertReport(st.receive()[0], state=state)
                self.stop(proc)

    def test_name(self):
        long_host = "rig-north-camera-board-number-0042"  # 34 characters
        cases = [
            # host name, name setting, the name in the report
            ("kelvaro-board", None, "kelvaro-board"),
            (long_host, None, long_host[:32]),
            ("cam\x01board", None, "cam"),
            ("kelvaro-board", "Left rig ~ camera 3", "Left rig ~ camera 3"),
            ("kelvaro-board", "~" + " " * 30 + "~", "~" + " " * 30 + "~"),
        ]
        for host, name, expected in cases:
            with self.subTest(host=host, name=name):
                self.kill_all()
                self.log.clear()
                socket.sethostname(host)
                try:
                    proc = self.start_reporting(
                        "-t", extra="name = %s\n" % name if name else "")
                finally:
                    socket.sethostname("kelvaro-board")
                self.assertIn(" INFO: Reports on: every trigger acted on is answered to its "
                              "sender, as board %s\n" % expected, self.messages())
                st = self.station()
                st.send(COOKIE)
                self.assertReport(st.receive()[0], name=expected)
                self.stop(proc)

    def test_signed_reports(self):
        proc = self.start_reporting(key=True)
        st = self.station(signed_reports=True)
        fire = realtime_ns(0.3)
        st.send(signed(self.key, fire))
        accepted, fired = st.receive(2)
        self.assertEqual((accepted.size, fired.size), (80, 80))
        self.assertReport(accepted, fire=fire, outcome=ACCEPTED, detail=NEW)
        self.assertEqual((fired.outcome, fired.fire), (FIRED, fire))
        self.assertEdge(fired, self.lows(1)[0])
        self.stop(proc)


class Silence(ReportTest):
    def test_what_gets_no_report(self):
        cases = [
            # what, settings, with key, datagram, source, a record that shows it was read
            ("without report", "", False, lambda: COOKIE, "127.0.0.1", TRIGGERED),
            ("a wrong cookie", "report = yes\n", False, lambda: bytes.fromhex("4495AA05"),
             "127.0.0.1", ": Ignoring multicast packet: cookies didn't match\n"),
            ("a bad tag", "report = yes\n", True,
             lambda: signed(os.urandom(32), realtime_ns(0.2)), "127.0.0.1",
             ": Ignoring multicast packet: bad tag\n"),
            ("no tag", "report = yes\n", True, lambda: timed(realtime_ns(0.2)), "127.0.0.1",
             ": Ignoring multicast packet: no tag\n"),
            ("a sender outside allow", "report = yes\nallow = 127.0.0.2\n", False,
             lambda: COOKIE, "127.0.0.1", "sender not allowed\n"),
        ]
        for what, extra, key, datagram, source, read in cases:
            with self.subTest(what):
                self.kill_all()
                self.log.clear()
                proc = self.start_reporting("-t", "-d", "1", extra=extra, report=False, key=key)
                st = self.station(source, signed_reports=key)
                st.send(datagram())
                self.log.wait_for(read)
                st.quiet(0.3)
                self.stop(proc)

    def test_allowed_sender_is_answered_at_its_own_address(self):
        proc = self.start_reporting("-t", extra="allow = 127.0.0.2\n")
        st = self.station("127.0.0.2")
        st.send(COOKIE)
        report, = st.receive()
        self.assertReport(report)
        self.stop(proc)


class Copies(ReportTest):
    PENDING = " is pending already: not scheduled again\n"

    def test_one_pulse_for_a_scheduled_trigger_sent_three_times(self):
        proc = self.start_reporting("-d", "1", extra="schedule = 1000\n")
        first, second, third = self.station(), self.station(), self.station()
        fire = realtime_ns(0.4)
        for st in (first, second, third):
            st.send(timed(fire))
        self.assertReport(first.receive()[0], fire=fire, outcome=ACCEPTED, detail=NEW)
        for st in (second, third):
            self.assertReport(st.receive()[0], fire=fire, outcome=ACCEPTED, detail=DUPLICATE)
        fired, = first.receive()
        self.assertEqual((fired.outcome, fired.fire), (FIRED, fire))
        self.assertEdge(fired, self.lows(1)[0])
        for st in (second, third):
            st.quiet(0.2)
        self.assertEqual(len([m for m in self.messages() if m.endswith(self.PENDING)]), 2)
        # Once fired, a copy is still that trigger: its fired report again, no pulse.
        first.send(timed(fire))
        again, = first.receive()
        self.assertEqual(again, fired)
        self.log.settle(0.2)
        self.assertEqual(len(self.gpio.writes()), 2 + 3)
        self.stop(proc)

    def test_one_pulse_without_report(self):
        proc = self.start_reporting("-d", "1", extra="schedule = 1000\n", report=False)
        st = self.station()
        fire = realtime_ns(0.3)
        for _ in range(3):
            st.send(timed(fire))
        self.log.wait_for(TRIGGERED)
        self.log.settle(0.3)
        self.assertEqual(len(self.gpio.writes()), 2 + 3)
        self.assertEqual(len([m for m in self.messages() if m.endswith(self.PENDING)]), 2)
        m = [m for m in self.messages() if m.endswith(self.PENDING)][0]
        self.assertRegex(m, r"^: Trigger scheduled \d+ us ahead is pending already: not "
                            r"scheduled again\n$")
        st.quiet(0.1)
        self.stop(proc)

    def test_signed_copy_is_a_duplicate_until_fired_then_the_fired_report(self):
        proc = self.start_reporting("-d", "1", key=True)
        st = self.station(signed_reports=True)
        fire = realtime_ns(0.4)
        data = signed(self.key, fire)
        for _ in range(3):
            st.send(data)
        reports = st.receive(4)
        self.assertEqual([(r.outcome, r.detail) for r in reports],
                         [(ACCEPTED, NEW), (ACCEPTED, DUPLICATE), (ACCEPTED, DUPLICATE),
                          (FIRED, LATE if self.late_lines() else ON_TIME)])
        self.assertEqual(len([m for m in self.messages() if m.endswith(self.PENDING)]), 2)
        self.assertNotLogged("ERROR")
        st.send(data)
        again, = st.receive()
        self.assertEqual(again, reports[3])
        self.log.wait_for(" has fired already: not fired again\n")
        self.log.settle(0.2)
        self.assertNotLogged("ERROR")
        self.assertEqual(len(self.gpio.writes()), 2 + 3)
        self.stop(proc)


class Flood(ReportTest):
    def test_refusal_reports_are_limited_and_nothing_else(self):
        proc = self.start_reporting(extra="schedule = 1000\n")
        st = self.station()
        fire = realtime_ns(0.8)
        due = time.monotonic() + 0.8
        st.send(timed(fire))
        self.assertEqual(st.receive()[0].outcome, ACCEPTED)
        t0 = time.monotonic()
        for _ in range(100):
            st.send(timed(realtime_ns(5)))
        flood = time.monotonic() - t0
        st.send(COOKIE)
        reports = st.receive(22, timeout=5)
        refused = [r for r in reports if r.outcome == REFUSED]
        self.assertEqual(len(refused), 20, reports)
        self.assertEqual({r.detail for r in refused}, {TOO_FAR})
        others = [(r.outcome, r.detail, r.fire) for r in reports if r.outcome != REFUSED]
        self.assertIn(others, ([(FIRED, AT_ONCE, 0), (FIRED, ON_TIME, fire)],
                               [(FIRED, AT_ONCE, 0), (FIRED, LATE, fire)]), reports)
        self.assertLess(flood, 0.5)
        # The scheduled trigger fired on time through the flood.
        outs = [w for w, r, d in self.pulse_events(2) if (r, d) == OUT]
        self.assertGreaterEqual(outs[1], due - 0.0001)
        self.assertLess(outs[1], due + late_bound())
        st.quiet(0.2)
        # A second after the first refusal, refusals are answered again.
        time.sleep(max(0.0, refused[0].time / 1e9 + 1.05 - realtime_ns() / 1e9))
        st.send(timed(realtime_ns(5)))
        again, = st.receive()
        self.assertEqual((again.outcome, again.detail), (REFUSED, TOO_FAR))
        times = [r.time for r in refused + [again]]
        self.assertGreaterEqual(times[20] - times[0], 1e9)
        self.stop(proc)


class Settings(ReportTest):
    def test_bad_values_are_fatal(self):
        switch = "neither yes nor no", "yes or no"
        name = "1 to 32 characters from 0x20 to 0x7E"
        cases = [
            ("report", "maybe", *switch), ("report", "Yes", *switch), ("report", "1", *switch),
            ("report", "", *switch),
            ("require_sync", "maybe", *switch), ("require_sync", "", *switch),
            ("name", "", "empty", name), ("name", "x" * 33, "too long", name),
            ("name", "cam\x7f", "not printable ASCII", name),
            ("name", "cam\u00e9ra", "not printable ASCII", name),
        ]
        for key, value, reason, expected in cases:
            with self.subTest(key=key, value=value):
                self.log.clear()
                path = self.config("report = yes\n" if key != "report" else "")
                with open(path, "a", encoding="utf-8") as f:
                    f.write("%s = %s\n" % (key, value))
                proc = self.start("-n", "-t", "-f", path, wait_join=False)
                self.assertEqual(proc.wait(), 255)
                raw = value.encode("utf-8").decode("latin-1")
                fatal = 'Invalid %s in configuration file: "%s" is %s, expected %s' % (
                    key, raw, reason, expected)
                self.assertEqual(proc.stdout(), "ERROR: " + fatal + "\n\n")
                rec = self.log.wait_for(" ERROR: " + fatal + "\n")[0]
                self.assertEqual(rec.pri, LOG_ERR)

    def test_first_entry_wins(self):
        reports_on = " INFO: Reports on: every trigger acted on is answered to its sender"
        cases = [
            # file, override record, reports answered
            ("report = yes\nreport = maybe\n",
             "Overriding config file report maybe with command line supplied value yes", True),
            ("report = no\nreport = yes\n",
             "Overriding config file report yes with command line supplied value no", False),
            ("report = yes\nrequire_sync = no\nrequire_sync = junk\n",
             "Overriding config file require_sync junk with command line supplied value no",
             True),
            ("report = yes\nname = first\nname = \x01\n",
             "Overriding config file board name \x01 with command line supplied value first",
             True),
        ]
        for text, override, answered in cases:
            with self.subTest(text=text):
                self.kill_all()
                self.log.clear()
                proc = self.start("-n", "-t", "-f", self.config(text))
                self.assertIn(" INFO: " + override + "\n", self.messages())
                self.assertEqual(any(m.startswith(reports_on) for m in self.messages()),
                                 answered)
                self.assertNotLogged("Synchronised clock required")
                st = self.station()
                st.send(COOKIE)
                if answered:
                    self.assertEqual(st.receive()[0].name,
                                     "first" if "name" in text else "kelvaro-board")
                else:
                    self.log.wait_for(TRIGGERED)
                    st.quiet(0.3)
                self.stop(proc)

    def test_start_up_lines_follow_the_summary(self):
        proc = self.start_reporting("-t", extra="require_sync = yes\nname = rig 1\n")
        msgs = self.messages()
        summary = [k for k, m in enumerate(msgs) if "Listening on multicast address" in m][0]
        for line in (" INFO: Reports on: every trigger acted on is answered to its sender, as "
                     "board rig 1\n",
                     " INFO: Synchronised clock required: a trigger with a fire time is refused "
                     "while the system clock is not synchronised\n"):
            self.assertIn(line, msgs[summary + 1:])
        self.stop(proc)


class SendFailure(ReportTest):
    def test_a_report_to_a_closed_port_changes_nothing(self):
        # The report meets an ICMP port unreachable on loopback; the daemon's
        # socket must not take it as a failure of its own.
        proc = self.start_reporting("-d", "1", extra="schedule = 1000\n")
        gone = self.station()
        fire = realtime_ns(0.3)
        gone.send(timed(fire))
        self.assertEqual(gone.receive()[0].outcome, ACCEPTED)
        gone.close()
        self.stations.remove(gone)
        self.lows(1)
        self.log.wait_for(TRIGGERED)
        st = self.station()
        for k in range(2):
            st.send(COOKIE)
            self.assertReport(st.receive()[0])
        self.assertEqual(len(self.lows(3)), 3)
        self.assertNotLogged("recvfrom returned failure code")
        self.stop(proc)

    def test_a_report_that_cannot_be_sent_is_a_debug_line(self):
        # The trigger's source address goes away before its time: the fired
        # report has no route.
        subprocess.run(["ip", "addr", "add", "10.9.9.9/32", "dev", "lo"], check=True)
        try:
            proc = self.start_reporting("-d", "1", extra="schedule = 1000\n")
            away = self.station("10.9.9.9")
            fire = realtime_ns(0.3)
            away.send(timed(fire))
            self.assertEqual(away.receive()[0].outcome, ACCEPTED)
        finally:
            subprocess.run(["ip", "addr", "del", "10.9.9.9/32", "dev", "lo"], check=True)
        rec = self.log.wait_for("Unable to send a report to ")[0]
        self.assertRegex(rec.text, r"^\[report\.cpp\|\d+\]: Unable to send a report to "
                         r"10\.9\.9\.9:%d: Network is unreachable\n$" % away.address[1])
        self.log.wait_for(TRIGGERED)
        st = self.station()
        st.send(COOKIE)
        self.assertReport(st.receive()[0])
        self.assertEqual(len(self.lows(2)), 2)
        self.stop(proc)



def forged(payload, source_port, port=PORT, address="127.0.0.1"):
    """Sends one UDP datagram with a source port the test does not hold (a
    raw socket; the kernel adds the IP header, the UDP checksum is 0)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
    try:
        s.sendto(struct.pack(">HHHH", source_port, port, 8 + len(payload), 0) + payload,
                 (address, 0))
    finally:
        s.close()


def write_stamps(path):
    """The write observer's lines: [(file, bytes, begin ns, end ns)]."""
    out = []
    with open(path) as f:
        for line in f:
            name, data, begin, end, _ = line.split()
            out.append((name, bytes.fromhex(data), int(begin), int(end)))
    return out


class NeverATrigger(ReportTest):
    gpio_lines = (64, 65)

    def test_a_forged_trigger_between_two_boards_fires_once(self):
        # Board A on port 600 and board B on port 601, both reporting; the
        # trigger to A claims to come from B's port, so A's report goes to
        # B, which must not take it for a trigger and answer A in turn.
        a = self.start_reporting("-d", "1")
        b_config = self.config("report = yes\nport = 601\ngpio = 65\n")
        b = super(ReportTest, self).start("-n", "-d", "1", "-f", b_config)
        self.gpio.wait_writes(4)
        forged(COOKIE, 601)
        self.log.wait_for(TRIGGERED)
        self.log.wait_for(": Ignoring multicast packet: cookies didn't match\n")
        time.sleep(0.5)
        self.log.settle(0.2)
        self.assertEqual(len([m for m in self.messages() if m == TRIGGERED]), 1)
        lows = [(r, d) for r, d in self.gpio.writes() if d == b"0\0"]
        self.assertEqual(lows, [LOW])
        self.stop(a)
        self.stop(b)


class CopiesAfterTheFire(ReportTest):
    def test_copies_that_wait_behind_a_pulse(self):
        # A scheduled trigger falls due during another pulse, and its repeats
        # wait in the socket behind that pulse too: they are the trigger
        # that fired as the pulse ended, answered with its fired report.
        for key in (False, True):
            with self.subTest(key=key):
                self.kill_all()
                self.make_gpio()
                proc = self.start_reporting(extra="schedule = 1000\n", key=key)
                st = self.station(signed_reports=key)
                fire = realtime_ns(0.15)
                data = signed(self.key, fire) if key else timed(fire)
                st.send(data)
                self.assertEqual(st.receive()[0].outcome, ACCEPTED)
                time.sleep(max(0.0, (fire - realtime_ns()) / 1e9 - 0.1))
                st.send(signed(self.key, realtime_ns()) if key else COOKIE)
                time.sleep(0.03)
                st.send(data)
                st.send(data)
                reports = st.receive(4)
                fired = [r for r in reports if r.fire == fire]
                self.assertEqual([(r.outcome, r.detail) for r in fired], [(FIRED, LATE)] * 3,
                                 reports)
                self.assertEqual(len({r.time for r in fired}), 1)
                self.log.settle(0.3)
                self.assertEqual(len(self.gpio.writes()), 2 + 3 * 2)
                self.assertNotLogged("ERROR")
                st.quiet(0.1)
                self.stop(proc)


class Edge(ReportTest):
    def test_the_edge_is_the_out_write_on_sysfs(self):
        stamps = os.path.join(self.dir, "writes")
        env = board.preload_env(board.path("writes"))
        env["WRITE_STAMPS"] = stamps
        proc = self.start("-n", "-f", self.config("report = yes\n"), env=env)
        self.gpio.wait_writes(2)
        st = self.station()
        for k in range(3):
            st.send(COOKIE)
            report, = st.receive()
            self.assertEqual(report.outcome, FIRED)
            writes = write_stamps(stamps)
            out = [w for w in writes if w[:2] == ("/sys/class/gpio/gpio64/direction", b"out\0")]
            low = [w for w in writes if w[:2] == ("/sys/class/gpio/gpio64/value", b"0\0")]
            self.assertEqual((len(out), len(low)), (k + 1, k + 1))
            # Read after the "out" write returned, before the "0" write began.
            self.assertGreaterEqual(report.time, out[k][3])
            self.assertLessEqual(report.time, low[k][2])
        self.stop(proc)


class ClockOfTheDecision(ReportTest):
    def test_require_sync_reports_the_reading_that_decided(self):
        state = os.path.join(self.dir, "state")
        with open(state, "w") as f:
            f.write("ok\n")
        env = board.preload_env(board.path("clock"))
        env["ADJTIMEX_STATE_FILE"] = state
        proc = self.start("-n", "-f", self.config(
            "report = yes\nschedule = 1000\nrequire_sync = yes\n"), env=env)
        self.gpio.wait_writes(2)
        st = self.station()
        # Each state in turn, faster than a second apart: the report's byte
        # is the reading that decided, never one kept from before.
        for word, outcome, clock in (("ok", ACCEPTED, 0), ("error", REFUSED, 1),
                                     ("ok", ACCEPTED, 0), ("error", REFUSED, 1)):
            with open(state, "w") as f:
                f.write(word + "\n")
            st.send(timed(realtime_ns(0.5)))
            report, = st.receive()
            self.assertEqual((report.outcome, report.clock), (outcome, clock), report)
        self.stop(proc)


class OneBudget(ReportTest):
    def count_outcomes(self, st, seconds):
        """(outcome, detail) -> count of what arrives within `seconds`, and the
        times of the first and last report."""
        seen = collections.Counter()
        times = []
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([st.sock], [], [], left)[0]:
                return seen, times
            data, source = st.sock.recvfrom(4096)
            r = parse(data, source, st.key)
            seen[(r.outcome, r.detail)] += 1
            times.append(time.monotonic())

    def assertWithinBudget(self, count, times):
        span = times[-1] - times[0] if times else 0
        self.assertGreaterEqual(count, 1)
        self.assertLessEqual(count, 20 * (1 + int(span)))
        if not board.emulated() and span < 1:
            self.assertEqual(count, 20)

    def test_copies_of_a_pending_trigger_share_the_budget(self):
        copies = 300 if board.emulated() else 2000
        for key in (False, True):
            with self.subTest(key=key):
                self.kill_all()
                self.make_gpio()
                proc = self.start_reporting(extra="schedule = 1000\n", key=key)
                st = self.station(signed_reports=key)
                fire = realtime_ns(0.8)
                data = signed(self.key, fire) if key else timed(fire)
                for _ in range(copies):
                    st.send(data)
                seen, _ = self.count_outcomes(st, 1.5)
                self.assertEqual(seen[(ACCEPTED, NEW)], 1, seen)
                self.assertEqual(seen[(FIRED, ON_TIME)] + seen[(FIRED, LATE)], 1, seen)
                self.assertWithinBudget(seen[(ACCEPTED, DUPLICATE)], [0, 0.5])
                self.assertEqual(sum(seen.values()), seen[(ACCEPTED, DUPLICATE)] + 2, seen)
                self.stop(proc)

    def test_fired_reports_in_test_mode_share_the_budget(self):
        proc = self.start_reporting("-t")
        st = self.station()
        for _ in range(200):
            st.send(COOKIE)
        seen, times = self.count_outcomes(st, 1.0)
        self.assertEqual(set(seen), {(FIRED, AT_ONCE)}, seen)
        self.assertWithinBudget(seen[(FIRED, AT_ONCE)], times)
        self.log.wait_for(TRIGGERED, count=200)
        self.stop(proc)


class SigintBeforeTheEdge(ReportTest):
    def test_a_sigint_in_the_last_microseconds_of_the_spin(self):
        fire = realtime_ns(0.4)
        env = board.preload_env(board.path("sigint"))
        env["SIGINT_AT_NS"] = str(fire - 8000)
        proc = self.start("-n", "-f", self.config("schedule = 1000\n"), env=env)
        self.gpio.wait_writes(2)
        send(timed(fire))
        self.assertEqual(proc.wait(3), 2, proc.stderr())
        self.gpio.wait_writes(3)
        self.assertEqual(self.gpio.writes(), [EXPORT, IN, IN])


if __name__ == "__main__":
    board.main("clock", "writes", "sigint")
