#!/usr/bin/env python3
"""kelvaro-send -R, -e and -j against several boards on one bridge (rig.py).

Each case runs twice: against kelvaro daemons with `report = yes`, and
against fake boards that answer as the daemon's layout says, so that the
sender is held to the layout and not only to what this daemon sends.
"""

import json
import os
import re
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


def name(i):
    return "cam-%d" % i


class Rig:
    """The cases; a subclass says which boards answer."""

    daemons = None

    @classmethod
    def setUpClass(cls):
        board.enter_board()

    def setUp(self):
        self.rig = rig.Rig(BOARDS)
        self.addCleanup(self.rig.close)

    def boot(self, cookies=None, key_path=None, limits=None):
        cookies = cookies or [board.COOKIE] * BOARDS
        limits = limits or [1000] * BOARDS
        if not self.daemons:
            key = None
            if key_path:
                with open(key_path) as f:
                    key = bytes.fromhex(f.read().strip())
            self.rig.start_fakes([name(i) for i in range(BOARDS)], cookies, key, limits)
            return
        configs = []
        for i in range(BOARDS):
            text = "[kelvaro]\nname = %s\nschedule = %d\nreport = yes\npayload = 0x%s\n" % (
                name(i), limits[i], cookies[i].hex().upper())
            if key_path:
                text += "key = %s\n" % key_path
            configs.append(text)
        started = self.rig.start(configs)
        for b in self.rig.boards:
            b.log.wait_for("Listening on multicast address")
        texts = [t for b in self.rig.boards for t in b.log.texts()]
        # A daemon that does not know a key logs it and goes on without it.
        if any("Unknown section/key kelvaro/report" in t for t in texts):
            reason = ("this kelvaro does not know the report key: its daemon sends no "
                      "reports yet, so only the fake boards answer")
            print("SKIP: " + reason, file=sys.stderr)
            self.skipTest(reason)
        self.assertTrue(started, "a daemon did not start: %r" % texts)
        for b in self.rig.boards:
            b.gpio.wait_writes(2)

    def send(self, *args, status=0, during=None):
        proc = board.Proc("kelvaro-send", list(args))
        if during:
            during(proc)
        self.assertEqual(proc.wait(15), status, proc.stdout() + proc.stderr())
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


class Daemons(Rig, unittest.TestCase):
    daemons = True


class FakeBoards(Rig, unittest.TestCase):
    daemons = False


if __name__ == "__main__":
    board.main()
