#!/usr/bin/env python3
"""kelvaro-send -R, -e, -E, -j and -S against several boards on one bridge
(rig.py).

Each case runs twice: against kelvaro daemons with `report = yes` (and
`status = yes` for -S), and against fake boards that answer as the layout
says, so that the sender is held to the layout and not only to what this
daemon sends. A clock shim (tests/shim/clock_shim.cpp, --clockshim) shifts
the sender's or one board's CLOCK_REALTIME by a known offset.
"""

import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

import board
import rig

BOARDS = 3
OTHER_COOKIE = bytes.fromhex("01020304")
KEYS = ["address", "name", "outcome", "detail", "fire_time", "time", "late_us", "clock",
        "clock_error_us"]
SUMMARY_KEYS = ["fired", "refused", "failed", "boards", "expected", "missing", "ignored",
                "spread_us"]
TEXT_LINE = re.compile(r"^(cam-\d) at (10\.99\.0\.\d+): (accepted \((new|duplicate)\)|"
                       r"fired \((on time|late)\), -?\d+ us late), "
                       r"clock (synchronised|not synchronised|unknown), error (\d+ us|unknown)$")


STATUS_KEYS = ["address", "name", "software", "clock", "clock_error_us", "max_error_us",
               "offset_us", "delay_us", "bound_us", "up_s", "payload", "margin_us", "fired",
               "refused", "failed", "duplicates", "pending", "last_edge", "flags", "answers"]
FLAG_KEYS = ["report", "schedule", "key", "require_sync", "chardev", "test_mode",
             "interface_gone"]
STATUS_SUMMARY_KEYS = ["boards", "synchronised", "unsynchronised", "unknown", "offset_min_us",
                       "offset_max_us", "spread_us", "beyond", "expected", "missing",
                       "missing_names", "unexpected_names", "ignored"]
STATUS_LINE = re.compile(r"^(cam-\d) +(10\.99\.0\.\d+) +(\S+) +(synchronised|not synchronised|"
                         r"unknown) +error (\d+ us|unknown) +offset [+-]\d+ us \u00b1 \d+ us +"
                         r"fired \d+ refused \d+ failed \d+ +pending \d+ +up \d+m\d\ds$")
SHIFT_US = 5000  # board 1's clock in the offset case


def name(i):
    return "cam-%d" % i


def shifted_env(shift_ns):
    """An environment that preloads the clock shim, shifting CLOCK_REALTIME."""
    env = board.preload_env(board.path("clockshim"))
    env["CLOCK_SHIFT_NS"] = str(shift_ns)
    return env


def write_roster(names):
    path = os.path.join(tempfile.mkdtemp(prefix="kelvaro-rig-roster-"), "rig.txt")
    with open(path, "w") as f:
        f.write("# the rig\n\n" + "".join("  %s\n" % n for n in names))
    return path


class Rig:
    """The cases; a subclass says which boards answer."""

    daemons = None

    @classmethod
    def setUpClass(cls):
        board.enter_board()

    def setUp(self):
        self.rig = rig.Rig(BOARDS)
        self.addCleanup(lambda: self.rig.close())

    def fresh_rig(self):
        """A new rig for the next case of a table."""
        self.rig.close()
        self.rig = rig.Rig(BOARDS)

    def make_key(self):
        key_path = os.path.join(tempfile.mkdtemp(prefix="kelvaro-rig-key-"), "trigger.key")
        self.assertEqual(board.run("kelvaro-send", "-K", key_path).status, 0)
        return key_path

    def boot(self, cookies=None, key_path=None, limits=None, status=False, shifts=None,
             copies="fired"):
        cookies = cookies or [board.COOKIE] * BOARDS
        limits = limits or [1000] * BOARDS
        shifts = shifts or [0] * BOARDS
        if not self.daemons:
            key = None
            if key_path:
                with open(key_path) as f:
                    key = bytes.fromhex(f.read().strip())
            self.rig.start_fakes([name(i) for i in range(BOARDS)], cookies, key, limits,
                                 shifts, copies)
            return
        if copies != "fired":
            self.skipTest("a board that refuses copies is a fake's model of an older daemon")
        configs = []
        for i in range(BOARDS):
            text = "[kelvaro]\nname = %s\nschedule = %d\nreport = yes\npayload = 0x%s\n" % (
                name(i), limits[i], cookies[i].hex().upper())
            if key_path:
                text += "key = %s\n" % key_path
            if status:
                text += "status = yes\n"
            configs.append(text)
        started = self.rig.start(configs, envs=[shifted_env(s) if s else None for s in shifts])
        for b in self.rig.boards:
            b.log.wait_for("Listening on multicast address")
        texts = [t for b in self.rig.boards for t in b.log.texts()]
        # A daemon that does not know a key logs it and goes on without it.
        for key, what in (("report", "reports"), ("status", "status answers")):
            if any("Unknown section/key kelvaro/%s pair" % key in t for t in texts):
                reason = ("this kelvaro does not know the %s key: its daemon sends no %s "
                          "yet, so only the fake boards answer" % (key, what))
                print("SKIP: " + reason, file=sys.stderr)
                self.skipTest(reason)
        self.assertTrue(started, "a daemon did not start: %r" % texts)
        for b in self.rig.boards:
            b.gpio.wait_writes(2)

    def send(self, *args, status=0, during=None, env=None):
        proc = board.Proc("kelvaro-send", list(args), env=env)
        if during:
            during(proc)
        self.last_status = proc.wait(15)
        if status is not None:
            self.assertEqual(self.last_status, status, proc.stdout() + proc.stderr())
        self.assertEqual(proc.stderr(), "")
        return proc.stdout()

    def reports(self, out):
        """The report objects and the summary of -j's output, keys in order."""
        objects = [json.loads(line) for line in out.splitlines()]
        for o in objects[:-1]:
            keys = [k for k in KEYS if k != "late_us" or o["outcome"] == "fired"]
            self.assertEqual(list(o), keys, o)
        summary = objects[-1]["summary"]
        self.assertEqual(list(objects[-1]), ["summary"])
        self.assertEqual(list(summary), SUMMARY_KEYS)
        return objects[:-1], summary

    def assertFiredOnce(self, reports, boards):
        """Each board in `boards` fired once, on time, and pulsed once."""
        fired = [r for r in reports if r["outcome"] == "fired"]
        self.assertEqual(sorted(r["name"] for r in fired), sorted(name(i) for i in boards))
        for r in fired:
            # Late: the daemon's wake-up came after the fire time, on a busy host.
            self.assertIn(r["detail"], ("on time", "late"), r)
            self.assertEqual(r["late_us"], (r["time"] - r["fire_time"]) // 1000, r)
            self.assertTrue(0 <= r["late_us"] < 50000, r)
            self.assertEqual(r["address"], self.rig.boards[int(r["name"][4:])].address)
        board.wait_until(lambda: [b.pulses() for b in self.rig.boards] ==
                         [1 if i in boards else 0 for i in range(BOARDS)], 3,
                         "one pulse on each board that fired")
        return fired

    def test_every_board_fires_once(self):
        self.boot()
        reports, summary = self.reports(self.send("-a", "50", "-R", "200", "-e", "3", "-j"))
        fired = self.assertFiredOnce(reports, range(BOARDS))
        times = [r["time"] for r in fired]
        self.assertEqual(summary, {"fired": 3, "refused": 0, "failed": 0, "boards": 3,
                                   "expected": 3, "missing": 0, "ignored": 0,
                                   "spread_us": (max(times) - min(times)) // 1000})
        # Every report is about this trigger: one fire time, and the clock's words.
        self.assertEqual(len({r["fire_time"] for r in reports}), 1)
        for i in range(BOARDS):
            details = [r["detail"] for r in reports if r["name"] == name(i)]
            # A repeat may reach a board before the others have answered.
            self.assertRegex(" ".join(details), r"^new( duplicate)* (on time|late)$")
        for r in reports:
            self.assertIn(r["clock"], ("synchronised", "not synchronised", "unknown"))

        # The text: one line per report, then the summary; without -e nothing is missing.
        lines = self.send("-a", "50", "-R", "200").splitlines()
        self.assertEqual(len(lines), 2 * BOARDS + 1, lines)
        for line in lines[:-1]:
            self.assertRegex(line, TEXT_LINE)
        self.assertRegex(lines[-1], r"^3 boards: 3 fired, 0 refused, 0 failed; 0 ignored; "
                         r"spread \d+ us$")
        _, summary = self.reports(self.send("-a", "50", "-R", "200", "-j"))
        self.assertEqual((summary["expected"], summary["missing"]), (None, None))

    def test_a_board_with_another_cookie_is_missing(self):
        self.boot(cookies=[board.COOKIE, board.COOKIE, OTHER_COOKIE])
        reports, summary = self.reports(self.send("-a", "200", "-R", "200", "-e", "3", "-j",
                                                  status=3))
        self.assertEqual(summary["boards"], 2)
        self.assertEqual((summary["fired"], summary["missing"], summary["ignored"]), (2, 1, 0))
        # All four repeats went out, as one board never answered: the others
        # took them for the same trigger, and still fired once.
        self.assertFiredOnce(reports, (0, 1))
        for i in (0, 1):
            details = [r["detail"] for r in reports if r["name"] == name(i)]
            self.assertEqual(details[:-1], ["new"] + ["duplicate"] * 4)

    def test_a_refusing_board_is_counted_so(self):
        # Even the last repeat, 100 ms ahead, is too far for board 2.
        self.boot(limits=[1000, 1000, 50])
        reports, summary = self.reports(self.send("-a", "200", "-R", "200", "-e", "3", "-j",
                                                  status=3))
        self.assertEqual(summary, {"fired": 2, "refused": 1, "failed": 0, "boards": 3,
                                   "expected": 3, "missing": 0, "ignored": 0,
                                   "spread_us": summary["spread_us"]})
        self.assertFiredOnce(reports, (0, 1))
        refusals = [r for r in reports if r["name"] == name(2)]
        self.assertTrue(refusals)
        for r in refusals:
            self.assertEqual((r["outcome"], r["detail"]), ("refused", "too far"), r)
            self.assertNotIn("late_us", r)

    def test_a_lost_first_datagram_is_made_good_by_a_repeat(self):
        self.boot()
        # IP header 20, UDP header 8, cookie and fire time 12.
        self.rig.boards[0].drop_first(40)
        reports, summary = self.reports(self.send("-a", "400", "-R", "200", "-e", "3", "-j"))
        self.assertEqual(self.rig.boards[0].dropped(), 1)
        self.assertEqual((summary["fired"], summary["boards"], summary["missing"]), (3, 3, 0))
        self.assertFiredOnce(reports, range(BOARDS))
        first = [r for r in reports if r["name"] == name(0)]
        self.assertEqual([r["detail"] for r in first][:1], ["new"])
        self.assertEqual(len(first), 2)
        # The repeat that board 0 answered was the last: then all had answered.
        for i in (1, 2):
            details = [r["detail"] for r in reports if r["name"] == name(i)]
            self.assertEqual(details[:-1], ["new", "duplicate"])

    def test_signed_reports_and_forged_ones(self):
        key_path = os.path.join(tempfile.mkdtemp(prefix="kelvaro-rig-key-"), "trigger.key")
        self.assertEqual(board.run("kelvaro-send", "-K", key_path).status, 0)
        self.boot(key_path=key_path)
        cookie = int.from_bytes(board.COOKIE, "big")

        def forge(proc):
            board.wait_until(lambda: rig.udp_port_of(proc.pid), 5, "the sender's socket")
            port = rig.udp_port_of(proc.pid)
            # The right size with a wrong tag, and a right report without one.
            for key in (b"\0" * 32, None):
                report = rig.build_report(cookie, 0, "fired", "at once", "synchronised", 1,
                                          0, "forger", key)
                with rig.socket_in(self.rig.boards[0].netns) as s:
                    s.sendto(report, (rig.SENDER, port))

        out = self.send("-k", key_path, "-a", "300", "-R", "200", "-e", "3", "-j", during=forge)
        reports, summary = self.reports(out)
        self.assertNotIn("forger", out)
        self.assertEqual((summary["fired"], summary["boards"], summary["ignored"]), (3, 3, 2))
        self.assertFiredOnce(reports, range(BOARDS))


    def test_a_fired_board_stays_fired(self):
        """The repeats of a trigger reach each board after it fired, when its
        clock leads the sender's or it was busy with another pulse: the board
        still counts as fired, and pulses once for the trigger."""
        cases = [
            # what, a pulse running first, the sender's clock shift, signed, copies
            # answered, time ahead: 100 ms is 20 ms on a clock that leads by 80 ms,
            # so the later repeats (at 25 .. 50 ms) come after the fire
            ("clock leads", False, -80 * 10**6, False, "fired", "100"),
            ("clock leads, signed", False, -80 * 10**6, True, "fired", "100"),
            ("busy", True, 0, False, "fired", "50"),
            ("busy, signed", True, 0, True, "fired", "50"),
            ("clock leads, signed, copies refused", False, -80 * 10**6, True, "replayed", "100"),
        ]
        for k, (what, busy, shift, signed, copies, ahead) in enumerate(cases):
            with self.subTest(what=what):
                if k:
                    self.fresh_rig()
                key_path = self.make_key() if signed else None
                self.boot(key_path=key_path, copies=copies)
                key = ["-k", key_path] if signed else []
                if busy:
                    self.assertEqual(board.run("kelvaro-send", *key).status, 0)
                # -e 4: one board more than answer, so that every repeat goes out.
                out = self.send(*(key + ["-a", ahead, "-R", "300", "-e", "4", "-j"]), status=3,
                                env=shifted_env(shift) if shift else None)
                reports, summary = self.reports(out)
                self.assertEqual((summary["fired"], summary["refused"], summary["boards"],
                                  summary["missing"]), (3, 0, 3, 1), out)
                self.assertEqual(sorted({r["name"] for r in reports if r["outcome"] == "fired"}),
                                 [name(i) for i in range(BOARDS)])
                want = 2 if busy else 1
                board.wait_until(lambda: [b.pulses() for b in self.rig.boards] ==
                                 [want] * BOARDS, 3, "%d pulses on each board" % want)

    def status(self, *args, status=0, env=None):
        """-S -j's board objects and summary, their keys in order."""
        out = self.send("-S", "-j", *args, status=status, env=env)
        objects = [json.loads(line) for line in out.splitlines()]
        for o in objects[:-1]:
            self.assertEqual(list(o), STATUS_KEYS, o)
            self.assertEqual(list(o["flags"]), FLAG_KEYS, o)
        self.assertEqual(list(objects[-1]), ["summary"])
        self.assertEqual(list(objects[-1]["summary"]), STATUS_SUMMARY_KEYS)
        return objects[:-1], objects[-1]["summary"]

    def test_status_of_every_board(self):
        self.boot(status=True)
        roster = write_roster([name(i) for i in range(BOARDS)])
        # A daemon reports this host's own clock, which nothing may synchronise.
        boards, summary = self.status("-E", roster, status=None if self.daemons else 0)
        self.assertEqual(self.last_status, 0 if self.all_synchronised(boards) else 3)
        self.assertEqual([b["name"] for b in boards], [name(i) for i in range(BOARDS)])
        for i, b in enumerate(boards):
            self.assertEqual(b["address"], self.rig.boards[i].address)
            self.assertEqual(b["clock"], "synchronised" if not self.daemons else b["clock"])
            self.assertIn(b["clock"], ("synchronised", "not synchronised", "unknown"))
            for key in ("clock_error_us", "max_error_us"):
                self.assertTrue(b[key] is None or isinstance(b[key], int), b)
            for key in ("offset_us", "delay_us", "bound_us"):
                self.assertIsInstance(b[key], (int, float), b)
            for key in ("up_s", "payload", "margin_us", "fired", "refused", "failed",
                        "duplicates", "pending", "last_edge", "answers"):
                self.assertIsInstance(b[key], int, b)
            self.assertEqual(b["payload"], int.from_bytes(board.COOKIE, "big"))
            self.assertEqual(b["answers"], 4)
            self.assertTrue(b["flags"]["report"] and b["flags"]["schedule"], b)
            self.assertFalse(b["flags"]["key"], b)
            self.assertAlmostEqual(b["bound_us"], b["delay_us"] / 2, delta=0.001)
            # One host: the clocks are the same one, within the round trip.
            self.assertLessEqual(abs(b["offset_us"]), b["bound_us"] + 1, b)
        self.assertEqual((summary["boards"], summary["expected"], summary["missing"],
                          summary["missing_names"], summary["unexpected_names"],
                          summary["beyond"], summary["ignored"]),
                         (3, 3, 0, [], [], None, 0))
        offsets = [b["offset_us"] for b in boards]
        self.assertEqual((summary["offset_min_us"], summary["offset_max_us"]),
                         (min(offsets), max(offsets)))
        # The text: a line per board, then the summary.
        # The bound's sign is UTF-8; the Proc reads its output as Latin-1.
        lines = self.send("-S", "-E", roster, status=0 if self.all_synchronised(boards) else 3
                          ).encode("latin-1").decode("utf-8").splitlines()
        self.assertEqual(len(lines), BOARDS + 1, lines)
        for line in lines[:-1]:
            self.assertRegex(line, STATUS_LINE)
        self.assertRegex(lines[-1], r"^3 boards: \d synchronised, \d not synchronised, \d "
                         r"unknown; offset [+-]\d+ \.\. [+-]\d+ us \(spread \d+ us\); "
                         r"missing 0 of 3 expected$")

    def all_synchronised(self, boards):
        return all(b["clock"] == "synchronised" for b in boards)

    def test_status_missing_and_unexpected_boards(self):
        self.boot(cookies=[board.COOKIE, board.COOKIE, OTHER_COOKIE], status=True)
        cases = [
            # args, listed, boards answering, missing, unexpected, status
            ([], [name(0), name(1), name(2)], [0, 1], [name(2)], [], 3),
            ([], [name(0)], [0, 1], [], [name(1)], 0),
            (["-c", "0"], [name(0), name(1), name(2)], [0, 1, 2], [], [], 0),
            (["-c", "0x01020304"], [name(0), name(1), name(2)], [2], [name(0), name(1)], [], 3),
        ]
        for args, listed, answering, missing, unexpected, status in cases:
            with self.subTest(args=args, listed=listed):
                boards, summary = self.status(*(args + ["-E", write_roster(listed)]),
                                              status=None)
                self.assertEqual([b["name"] for b in boards], [name(i) for i in answering])
                self.assertEqual((summary["missing"], summary["missing_names"],
                                  summary["unexpected_names"]),
                                 (len(missing), missing, unexpected))
                if self.all_synchronised(boards):
                    self.assertEqual(self.last_status, status)
        lines = self.send("-S", "-E", write_roster([name(0), name(1), name(2), "cam-9"]),
                          status=3).splitlines()
        self.assertRegex(lines[-1], r"; missing 2 of 4 expected: cam-2, cam-9$")
        lines = self.send("-S", "-E", write_roster([name(0)]), status=None).splitlines()
        self.assertRegex(lines[-1], r"; missing 0 of 1 expected; unexpected: cam-1$")
        _, summary = self.status("-e", "3", status=3)
        self.assertEqual((summary["expected"], summary["missing"], summary["missing_names"]),
                         (3, 1, []))

    def test_status_measures_an_offset_clock(self):
        self.boot(status=True, shifts=[0, SHIFT_US * 1000, 0])
        boards, summary = self.status(status=None)
        shifted = boards[1]
        self.assertEqual(shifted["name"], name(1))
        # The known offset lies within the measured bound.
        self.assertLessEqual(abs(shifted["offset_us"] - SHIFT_US), shifted["bound_us"] + 1,
                             shifted)
        for b in (boards[0], boards[2]):
            self.assertLessEqual(abs(b["offset_us"]), b["bound_us"] + 1, b)
        _, summary = self.status("-O", str(SHIFT_US // 2), status=3)
        self.assertEqual(summary["beyond"], 1)
        self.assertGreaterEqual(summary["spread_us"], SHIFT_US - 2 * shifted["bound_us"] - 1)
        # The sender's own clock shifted the same way: board 1 is then at 0.
        boards, _ = self.status(status=None, env=shifted_env(SHIFT_US * 1000))
        self.assertLessEqual(abs(boards[1]["offset_us"]), boards[1]["bound_us"] + 1, boards[1])
        self.assertLessEqual(abs(boards[0]["offset_us"] + SHIFT_US), boards[0]["bound_us"] + 1,
                             boards[0])

    def test_status_signed_and_forged_answers(self):
        key_path = self.make_key()
        self.boot(key_path=key_path, status=True)
        forger = "10.99.0.200"
        subprocess.run(["ip", "addr", "add", forger + "/24", "dev", rig.BRIDGE], check=True)
        listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listen.bind(("", board.PORT))
        listen.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                          socket.inet_aton(board.GROUP) + socket.inet_aton(rig.SENDER))
        self.addCleanup(listen.close)

        def forge(proc):
            # The sender's own query, looped back, answered from port 600 of
            # another address: unsigned, and signed with another key.
            listen.settimeout(5)
            query, source = listen.recvfrom(200)
            for key in (None, b"\0" * 32):
                answer = struct.pack(">IBBBB", 0x4B565341, 1, 0, 0, 0) + query[8:24]
                answer += bytes(84 - len(answer)) + b"forger".ljust(32, b"\0")
                answer += b"1".ljust(12, b"\0")
                if key:
                    import hashlib
                    import hmac
                    answer += hmac.new(key, answer, hashlib.sha256).digest()[:16]
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    s.bind((forger, board.PORT))
                    s.sendto(answer, source)

        proc_out = self.send("-S", "-j", "-k", key_path, "-e", "3", status=None, during=forge)
        self.assertNotIn("forger", proc_out)
        objects = [json.loads(line) for line in proc_out.splitlines()]
        boards, summary = objects[:-1], objects[-1]["summary"]
        self.assertEqual([b["name"] for b in boards], [name(i) for i in range(BOARDS)])
        self.assertTrue(all(b["flags"]["key"] for b in boards), boards)
        self.assertEqual((summary["boards"], summary["missing"]), (3, 0))
        self.assertGreaterEqual(summary["ignored"], 2)
        # Unsigned queries get no answer from boards with a key.
        _, summary = self.status(status=3, *["-e", "3"])
        self.assertEqual(summary["boards"], 0)

    def test_status_lost_query_made_good_by_the_others(self):
        self.boot(status=True)
        # IP header 20, UDP header 8, the query 128.
        self.rig.boards[0].drop_first(156)
        boards, summary = self.status("-e", "3", status=None)
        self.assertEqual(self.rig.boards[0].dropped(), 1)
        self.assertEqual([b["answers"] for b in boards], [3, 4, 4])
        self.assertEqual(summary["missing"], 0)


class ManyBoards(unittest.TestCase):
    """More boards than 1024 all fire: the sender follows what -e expects."""

    COUNT = 1100

    @classmethod
    def setUpClass(cls):
        board.enter_board()

    def test_more_than_1024_boards(self):
        r = rig.Rig(1)
        self.addCleanup(r.close)
        b = r.boards[0]
        # 1100 addresses on the board's one interface, each a board of its own.
        addresses = ["10.98.%d.%d" % (i // 250, 1 + i % 250) for i in range(self.COUNT)]
        batch = "".join("addr add %s/32 dev eth0\n" % a for a in addresses)
        subprocess.run(["ip", "-n", b.netns, "-batch", "-"], input=batch.encode(), check=True)
        subprocess.run(["ip", "route", "add", "10.98.0.0/16", "dev", rig.BRIDGE], check=True)
        listen = rig.socket_in(b.netns)
        listen.bind(("", board.PORT))
        listen.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                          socket.inet_aton(board.GROUP) + socket.inet_aton(b.address))
        self.addCleanup(listen.close)
        proc = board.Proc("kelvaro-send", ["-a", "1000", "-R", "1000", "-e", str(self.COUNT),
                                           "-j"])
        listen.settimeout(5)
        trigger, source = listen.recvfrom(100)
        fire = struct.unpack(">Q", trigger[4:12])[0]
        cookie = int.from_bytes(board.COOKIE, "big")
        for i, address in enumerate(addresses):
            with rig.socket_in(b.netns) as s:
                s.bind((address, 0))
                s.sendto(rig.build_report(cookie, fire, "fired", "on time", "synchronised",
                                          fire + 1000, 16, "cam-%d" % i), source)
        self.assertEqual(proc.wait(15), 0, proc.stderr() + proc.stdout()[-500:])
        summary = json.loads(proc.stdout().splitlines()[-1])["summary"]
        self.assertEqual((summary["boards"], summary["fired"], summary["missing"],
                          summary["ignored"]), (self.COUNT, self.COUNT, 0, 0))


class Daemons(Rig, unittest.TestCase):
    daemons = True


class FakeBoards(Rig, unittest.TestCase):
    daemons = False


if __name__ == "__main__":
    board.main("clockshim")
