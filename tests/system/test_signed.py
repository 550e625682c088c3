#!/usr/bin/env python3
"""Authenticated triggers: the tag over cookie and fire time, freshness,
replays, the key file's rules, kelvaro-send -k and -K, and that the key
never reaches the log.

Tags are made here with Python's own HMAC, so that the daemon and the sender
are checked against an implementation that is not theirs.
"""

import hashlib
import hmac
import os
import re
import stat
import struct
import tempfile
import time

import board
from board import COOKIE, LOG_ERR, BoardTest, send

EXPORT = ("export", b"64")
IN = ("gpio64/direction", b"in\0")
OUT = ("gpio64/direction", b"out\0")
LOW = ("gpio64/value", b"0\0")
PULSE = [OUT, LOW, IN]
TRIGGERED = " INFO: Camera triggered due to received multicast packet\n"


def late_bound():
    """How long after its time a trigger may fire on a loaded test machine."""
    return 0.3 if board.emulated() else 0.05


def now_ns(seconds=0.0):
    return time.clock_gettime_ns(time.CLOCK_REALTIME) + int(seconds * 1e9)


def signed(key, fire_ns, size=28, cookie=COOKIE):
    head = cookie + struct.pack(">Q", fire_ns)
    tag = hmac.new(key, head, hashlib.sha256).digest()[:16]
    return (head + tag + bytes(12))[:size]


def flipped(data, byte):
    return data[:byte] + bytes([data[byte] ^ 1]) + data[byte + 1:]


class SignedTest(BoardTest):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="kelvaro-signed-")
        self.key = os.urandom(32)
        self.key_file = self.write_key(self.key.hex() + "\n")

    def write_key(self, text, mode=0o600, name="key", owner=None):
        path = os.path.join(self.dir, name)
        if os.path.exists(path):
            os.unlink(path)  # a new file, with this process as its owner
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        if owner is not None:
            os.chown(path, owner, -1)
        return path

    def config(self, key_file=None, extra=""):
        path = os.path.join(self.dir, "kelvaro.ini")
        with open(path, "w") as f:
            f.write("[kelvaro]\nkey = %s\n%s" % (key_file or self.key_file, extra))
        return path

    def start_signed(self, *args, extra="", key_file=None):
        proc = self.start("-n", "-f", self.config(key_file, extra), *args)
        if "-t" not in args:
            self.gpio.wait_writes(2)
        return proc

    def pulses_now(self):
        return (len(self.gpio.writes()) - 2) // 3


class Decision(SignedTest):
    def test_what_fires_and_what_does_not(self):
        proc = self.start_signed("-d", "1")
        # A fire time from before this run is refused: the run must be
        # older than the oldest time that is to fire.
        time.sleep(1.2)
        first = signed(self.key, now_ns())
        refused = "ERROR: Refused a signed trigger: "
        cases = [
            ("signed, now", lambda: first, None),
            ("the same again", lambda: first,
             re.compile(r": Trigger of \d+ us ago has fired already: not fired again\n$")),
            ("a wrong tag", lambda: flipped(signed(self.key, now_ns()), 27), ": Ignoring "
             "multicast packet: bad tag\n"),
            ("the time changed", lambda: flipped(signed(self.key, now_ns()), 11), ": Ignoring "
             "multicast packet: bad tag\n"),
            ("a wrong key", lambda: signed(os.urandom(32), now_ns()), ": Ignoring multicast "
             "packet: bad tag\n"),
            ("4 bytes", lambda: COOKIE, ": Ignoring multicast packet: no tag\n"),
            ("12 bytes", lambda: signed(self.key, now_ns(), 12),
             ": Ignoring multicast packet: no tag\n"),
            ("27 bytes", lambda: signed(self.key, now_ns(), 27),
             ": Ignoring multicast packet: no tag\n"),
            ("the time 0", lambda: signed(self.key, 0),
             ": Ignoring multicast packet: no fire time\n"),
            ("1 s in the past", lambda: signed(self.key, now_ns(-1)), None),
            ("3 s in the past", lambda: signed(self.key, now_ns(-3)),
             re.compile(refused + r"its fire time is 300\d ms in the past, beyond the limit "
                        r"of 2000 ms\n$")),
            ("40 bytes", lambda: signed(self.key, now_ns(), 40), None),
            ("3 s ahead", lambda: signed(self.key, now_ns(3)),
             re.compile(refused + r"its fire time is 299\d ms ahead, beyond the limit of "
                        r"2000 ms\n$")),
        ]
        fired = 0
        last_refusal = 0.0
        for what, datagram, logged in cases:
            with self.subTest(what):
                self.log.clear()
                error = logged is not None and "ERROR" in getattr(logged, "pattern", logged)
                if error:
                    # One refusal record a second at most.
                    time.sleep(max(0.0, last_refusal + 1.05 - time.monotonic()))
                    last_refusal = time.monotonic()
                sent = time.monotonic()
                send(datagram())
                if logged is None:
                    fired += 1
                    self.gpio.wait_writes(2 + 3 * fired)
                    out = [t for t, r, d in self.gpio.timed() if (r, d) == OUT][-1]
                    self.assertLess(out - sent, late_bound() + 0.1, "not at once")
                    self.log.wait_for(TRIGGERED)
                else:
                    rec = self.log.wait_for(logged)[0]
                    if error:
                        self.assertEqual(rec.pri, LOG_ERR)
                    # A trigger would have pulsed by the time the record is in.
                    self.log.settle(0.1)
                self.assertEqual(self.pulses_now(), fired, self.gpio.writes())
        self.assertEqual(self.gpio.writes(), [EXPORT, IN] + PULSE * fired)
        self.stop(proc)

    def test_ahead_within_the_window_fires_at_its_time(self):
        proc = self.start_signed()
        fire = now_ns(0.5)
        due = time.monotonic() + 0.5
        send(signed(self.key, fire))
        time.sleep(0.3)
        self.assertEqual(self.gpio.writes(), [EXPORT, IN], "fired before its time")
        self.gpio.wait_writes(5)
        out = [t for t, r, d in self.gpio.timed() if (r, d) == OUT][0]
        self.assertGreaterEqual(out, due - 0.002)
        self.assertLess(out, due + late_bound())
        self.stop(proc)

    def test_schedule_sets_how_far_ahead(self):
        proc = self.start_signed("-t", "-d", "1", extra="schedule = 5000\n")
        self.log.wait_for("Authenticated triggers on")
        send(signed(self.key, now_ns(3)))
        self.log.wait_for("Trigger scheduled")
        send(signed(self.key, now_ns(6)))
        rec = self.log.wait_for("Refused a scheduled trigger")[0]
        self.assertIn("beyond the schedule limit of 5000 ms", rec.text)
        self.stop(proc)

    def test_allow_list_still_applies_first(self):
        proc = self.start_signed("-d", "1", extra="allow = 127.0.0.2\n")
        send(signed(self.key, now_ns()), source="127.0.0.1")
        self.log.wait_for("sender not allowed")
        send(signed(self.key, now_ns()), source="127.0.0.2")
        self.gpio.wait_writes(5)
        self.log.settle(0.1)
        self.assertEqual(self.gpio.writes(), [EXPORT, IN] + PULSE)
        self.stop(proc)

    def test_start_up_line_names_the_file_only(self):
        proc = self.start_signed("-t")
        # The sink may not have read the start-up records yet.
        self.log.wait_for("Authenticated triggers on")
        self.assertIn(" INFO: Authenticated triggers on: a trigger needs the tag of the key in "
                      "%s and a fire time from 2000 ms in the past to 2000 ms ahead\n"
                      % self.key_file, self.messages())
        self.stop(proc)


class KeyFile(SignedTest):
    def test_bad_key_files_are_fatal_and_named(self):
        digits = self.key.hex()
        cases = [
            ("mode 0644", digits + "\n", 0o644, None,
             "readable or writable by group or others (chmod 600 it)"),
            # 0600, but its owner can replace the key
            ("owned by uid 1234", digits + "\n", 0o600, 1234,
             "owned by another user (chown it to root or to this program's user)"),
            ("63 digits", digits[:63] + "\n", 0o600, None, "fewer than 64 hex digits"),
            ("65 digits", digits + "a\n", 0o600, None, "more than 64 hex digits"),
            ("a non-hex character", "x" + digits[1:], 0o600, None,
             "a character that is not a hex digit"),
            ("trailing junk", digits + "\n# the camera key\n", 0o600, None,
             "something other than white space after the key"),
            ("missing", None, 0, None, "No such file or directory"),
            ("a directory", "dir", 0, None, "not a regular file"),
        ]
        for what, text, mode, owner, reason in cases:
            with self.subTest(what):
                self.log.clear()
                if text is None:
                    path = os.path.join(self.dir, "absent")
                elif text == "dir":
                    path = tempfile.mkdtemp(dir=self.dir)
                else:
                    path = self.write_key(text, mode, name="bad", owner=owner)
                proc = self.start("-n", "-t", "-f", self.config(path), wait_join=False)
                self.assertEqual(proc.wait(), 255)
                message = "Unable to use key file %s: %s" % (path, reason)
                self.assertIn("ERROR: " + message + "\n", proc.stdout())
                recs = self.log.wait_for(" ERROR: " + message + "\n")
                self.assertEqual(recs[0].pri, LOG_ERR)
                self.assertNotLogged("Listening on multicast address")
                self.assertEqual(self.gpio.writes(), [])

    def test_first_entry_wins_and_an_empty_one_is_fatal(self):
        other = self.write_key(os.urandom(32).hex(), name="other")
        proc = self.start_signed("-t", extra="key = %s\n" % other)
        self.log.wait_for("INFO: Overriding config file key file %s" % other)
        send(signed(self.key, now_ns()))
        self.log.wait_for(TRIGGERED)
        self.stop(proc)

        path = os.path.join(self.dir, "empty.ini")
        with open(path, "w") as f:
            f.write("[kelvaro]\nkey =\n")
        proc = self.start("-n", "-t", "-f", path, wait_join=False)
        self.assertEqual(proc.wait(), 255)
        self.assertIn("Invalid key in configuration file", proc.stdout())


class Sender(SignedTest):
    def test_new_key_signs_and_is_taken(self):
        path = os.path.join(self.dir, "made")
        made = board.run("kelvaro-send", "-K", path)
        self.assertEqual((made.status, made.stdout(), made.stderr()), (0, "", ""))
        st = os.stat(path)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        with open(path) as f:
            text = f.read()
        self.assertRegex(text, r"^[0-9a-f]{64}\n\Z")

        again = board.run("kelvaro-send", "-K", path)
        self.assertEqual(again.status, 1)
        self.assertIn("cannot write key file %s: File exists" % path, again.stderr())
        with open(path) as f:
            self.assertEqual(f.read(), text, "an existing key was overwritten")

        key = bytes.fromhex(text)
        proc = self.start_signed(key_file=path)
        sender = board.run("kelvaro-send", "-k", path)
        self.assertEqual(sender.status, 0, sender.stderr())
        self.gpio.wait_writes(5)
        # What it sent is what a holder of the key would sign.
        self.assertEqual(self.pulses_now(), 1)
        send(signed(key, now_ns()))
        self.gpio.wait_writes(8)

        # Unsigned, it does not fire at all.
        plain = board.run("kelvaro-send")
        self.assertEqual(plain.status, 0, plain.stderr())
        sent = time.monotonic()
        before = self.gpio.writes()
        timed = board.run("kelvaro-send", "-k", path, "-a", "300")
        self.assertEqual(timed.status, 0, timed.stderr())
        self.gpio.wait_writes(11)
        out = [t for t, r, d in self.gpio.timed() if (r, d) == OUT][-1]
        self.assertGreaterEqual(out, sent + 0.3 - 0.002)
        self.assertEqual(self.gpio.writes(), before + PULSE)
        self.stop(proc)

    def test_the_sender_keeps_the_file_rules(self):
        for mode, owner, reason in (
                (0o640, None, "readable or writable by group or others"),
                (0o600, 1234, "owned by another user (chown it to root or to this program's "
                 "user)")):
            with self.subTest(mode=oct(mode), owner=owner):
                bad = self.write_key(self.key.hex(), mode, name="bad", owner=owner)
                sender = board.run("kelvaro-send", "-k", bad)
                self.assertEqual(sender.status, 1)
                self.assertIn("cannot use key file %s: %s" % (bad, reason), sender.stderr())


class Secrecy(SignedTest):
    def test_key_never_in_the_log(self):
        digits = self.key.hex()
        for level in ("0", "1", "2"):
            with self.subTest(level=level):
                self.log.clear()
                proc = self.start_signed("-t", "-d", level)
                send(signed(self.key, now_ns()))
                send(signed(self.key, now_ns(), 12))
                send(flipped(signed(self.key, now_ns()), 20))
                self.log.wait_for(TRIGGERED)
                self.stop(proc)
                self.log.settle(0.1)
                text = "".join(self.log.texts()).lower()
                out = (proc.stdout() + proc.stderr()).lower()
                for piece in (digits, digits[:16], digits[-16:]):
                    self.assertNotIn(piece, text)
                    self.assertNotIn(piece, out)
                self.assertTrue(any("Authenticated triggers on" in t for t in self.log.texts()))


if __name__ == "__main__":
    board.main()
