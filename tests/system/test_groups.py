#!/usr/bin/env python3
"""Group cookies: the `groups` setting, the cookies besides the payload that
trigger as the payload does, at once, at a fire time and signed, and the
kernel's socket filter that keeps exactly the listed cookies at debug level 0.
"""

import os
import tempfile
import time

import board
from board import COOKIE, LOG_ERR, BoardTest, send
from test_daemon import udp_counters
from test_report import (ACCEPTED, AT_ONCE, FIRED, Station, cookie_of, late_bound, realtime_ns,
                         signed, timed)

TRIGGERED = " INFO: Camera triggered due to received multicast packet\n"
OUT = ("gpio64/direction", b"out\0")
NO_MATCH = ": Ignoring multicast packet: cookies didn't match\n"
EXPECTED = "1 to 8 cookies: 0x hexadecimal, leading 0 octal, else decimal, without a sign"

G1, G2, G3 = (bytes.fromhex(h) for h in ("11111111", "22222222", "33333333"))
# Each written another way, and the first twice.
GROUPS = "0x11111111, 572662306 06314631463,286331153"
LISTED = [COOKIE, G1, G2, G3]
UNLISTED = [bytes.fromhex(h) for h in ("44444444", "11111112", "5278DB44", "00000000")]
FILTER_SKIP = ("qemu-user 7.2 does not hand SO_ATTACH_FILTER to the kernel; the daemon then "
               "drops the datagrams itself, which the debug level 1 case checks; the native "
               "run checks the filter")


class GroupTest(BoardTest):
    def config(self, text):
        path = os.path.join(tempfile.mkdtemp(prefix="kelvaro-groups-"), "kelvaro.ini")
        with open(path, "w") as f:
            f.write("[kelvaro]\n" + text)
        return path

    def start(self, *args, wait_join=True, **kwargs):
        """As BoardTest's, and once joined, with the start-up records read."""
        proc = super().start(*args, wait_join=wait_join, **kwargs)
        if wait_join:
            # They were all sent before the join; the sink may not have read them.
            self.log.wait_for("Listening on multicast address")
            self.log.settle(0.05)
        return proc

    def start_grouped(self, *args, extra="", groups=GROUPS):
        proc = self.start("-n", "-f", self.config("groups = %s\n%s" % (groups, extra)), *args)
        if "-t" not in args:
            self.gpio.wait_writes(2)
        return proc

    def triggers(self):
        return self.messages().count(TRIGGERED)

    def outs(self):
        return [w for w, r, d in self.gpio.timed() if (r, d) == OUT]


class Membership(GroupTest):
    def test_listed_cookies_fire_and_others_are_ignored(self):
        proc = self.start_grouped("-t", "-d", "1")
        for cookie in LISTED + UNLISTED:
            with self.subTest(cookie=cookie.hex()):
                self.log.clear()
                send(cookie + bytes(8))
                # The payload fences each case: its line follows this one's.
                send(COOKIE)
                fires = cookie in LISTED
                self.log.wait_for(TRIGGERED, count=2 if fires else 1)
                self.assertEqual(self.messages()[0], TRIGGERED if fires else NO_MATCH)
        self.stop(proc)

    def test_the_filter_keeps_exactly_the_listed_cookies(self):
        """At debug level 0 the kernel drops what no listed cookie opens."""
        for extra, short in (("", 4), ("key = %s\n", 28)):
            with self.subTest(key=bool(extra)):
                if board.emulated():
                    self.skipTest(FILTER_SKIP)
                self.kill_all()
                self.log.clear()
                key = os.urandom(32)
                if extra:
                    path = os.path.join(tempfile.mkdtemp(prefix="kelvaro-groups-"), "key")
                    with open(path, "w") as f:
                        f.write(key.hex())
                    os.chmod(path, 0o600)
                    extra %= path
                proc = self.start_grouped("-t", extra=extra)
                before = udp_counters()
                for _ in range(10):
                    for cookie in UNLISTED:
                        send(cookie + bytes(24))
                    for cookie in LISTED:  # too short for a tag they must carry
                        if short > 4:
                            send(cookie + bytes(short - 5))
                for cookie in LISTED:
                    send(signed(key, realtime_ns(0.1), cookie) if extra else cookie)
                self.log.wait_for(TRIGGERED, count=len(LISTED), timeout=10)
                dropped = udp_counters()["InErrors"] - before["InErrors"]
                self.assertEqual(dropped, 10 * (len(UNLISTED) + (len(LISTED) if extra else 0)))
                self.stop(proc)

    def test_scheduled_and_signed_triggers_with_a_group_cookie(self):
        key = os.urandom(32)
        path = os.path.join(tempfile.mkdtemp(prefix="kelvaro-groups-"), "key")
        with open(path, "w") as f:
            f.write(key.hex())
        os.chmod(path, 0o600)
        cases = [
            ("scheduled", "schedule = 1000\n", lambda when, cookie: timed(when, cookie)),
            ("signed", "key = %s\n" % path, lambda when, cookie: signed(key, when, cookie)),
        ]
        for what, extra, datagram in cases:
            with self.subTest(what):
                self.kill_all()
                self.make_gpio()
                proc = self.start_grouped(extra=extra)
                due = time.monotonic() + 0.3
                send(datagram(realtime_ns(0.3), G2))
                # A right tag or a time does not make an unlisted cookie a trigger.
                send(datagram(realtime_ns(0.5), UNLISTED[0]))
                self.gpio.wait_writes(5)
                out = self.outs()[0]
                self.assertGreaterEqual(out, due - 0.0001)
                self.assertLess(out, due + late_bound())
                time.sleep(0.4)
                self.assertEqual(len(self.gpio.writes()), 5, self.gpio.writes())
                self.stop(proc)

    def test_the_report_carries_the_cookie_of_the_trigger(self):
        proc = self.start_grouped("-t", extra="report = yes\nschedule = 1000\n")
        st = Station()
        try:
            for cookie in LISTED:
                st.send(cookie)
                report, = st.receive()
                self.assertEqual((report.cookie, report.outcome, report.detail),
                                 (cookie_of(cookie), FIRED, AT_ONCE))
            fire = realtime_ns(0.2)
            st.send(timed(fire, G3))
            self.assertEqual([(r.cookie, r.outcome, r.fire) for r in st.receive(2)],
                             [(cookie_of(G3), ACCEPTED, fire), (cookie_of(G3), FIRED, fire)])
            st.send(UNLISTED[0])
            st.quiet(0.3)
        finally:
            st.close()
        self.stop(proc)


class Setting(GroupTest):
    def test_bad_lists_are_fatal(self):
        nine = " ".join("0x%X" % (0x100 + k) for k in range(9))
        cases = [
            # value as written, reason
            (nine, "more entries than the 8 allowed"),
            (",".join(["0x11111111"] * 9), "more entries than the 8 allowed"),
            ("0x11111111 0xZZ", "not a number"),
            ("0x11111111 -5", "not a number"),
            ("0x1FFFFFFFF", "out of range"),
            ("", "empty"),
            (", ,", "empty"),
        ]
        for value, reason in cases:
            with self.subTest(value=value):
                self.log.clear()
                proc = self.start("-n", "-t", "-f", self.config("groups = %s\n" % value),
                                  wait_join=False)
                self.assertEqual(proc.wait(), 255)
                fatal = ('Invalid groups in configuration file: "%s" is %s, expected %s'
                         % (value, reason, EXPECTED))
                self.assertEqual(proc.stdout(), "ERROR: " + fatal + "\n\n")
                rec = self.log.wait_for(" ERROR: " + fatal + "\n")[0]
                self.assertEqual(rec.pri, LOG_ERR)
                self.assertNotLogged("Listening on multicast address")

    def test_start_up_line_lists_each_cookie_once(self):
        eight = " ".join("0x%X" % (0x100 + k) for k in range(8))
        cases = [
            # command line, groups as written, the start-up line's list (None: no line)
            ((), GROUPS, "0x11111111 0x22222222 0x33333333"),
            ((), eight, eight),
            # a group that is the payload is the payload
            ((), "0x44DB7852 0x11111111", "0x11111111"),
            (("-c", "0x11111111"), "0x44DB7852 0x11111111", "0x44DB7852"),
            ((), "0x44DB7852", None),
            (None, None, None),
        ]
        for args, value, listed in cases:
            with self.subTest(args=args, value=value):
                self.kill_all()
                self.log.clear()
                if value is None:
                    proc = self.start("-n", "-t")
                else:
                    proc = self.start_grouped("-t", *args, groups=value)
                msgs = self.messages()
                summary = [k for k, m in enumerate(msgs) if "Listening on multicast address" in m]
                if listed is None:
                    self.assertNotLogged("group cookies")
                else:
                    self.assertEqual(msgs[summary[0] + 1],
                                     " INFO: Also triggered by the group cookies %s\n" % listed)
                self.stop(proc)

    def test_first_entry_wins(self):
        proc = self.start("-n", "-t", "-d", "1",
                          "-f", self.config("groups = 0x11111111\ngroups = 0x22222222 junk\n"))
        self.assertIn(" INFO: Overriding config file groups 0x22222222 junk with command line "
                      "supplied value 0x11111111\n", self.messages())
        send(G2)
        self.log.wait_for(NO_MATCH)
        send(G1)
        self.log.wait_for(TRIGGERED)
        self.stop(proc)


if __name__ == "__main__":
    board.main()
