#!/usr/bin/env python3
"""The receive path: which datagrams reach the socket at all, signed
triggers that wait in its queue, a capture replayed across a restart, and
a scheduled trigger whose timer cannot be set.

Faults that nothing outside the process can produce (a refused socket
option, a timer that cannot be set) come from the fault injector preloaded
into the unchanged binary (tests/shim/fault_inject.cpp).
"""

import errno
import os
import re
import socket
import tempfile
import time

import board
from board import COOKIE, LOG_ERR, BoardTest, send
from test_faults import FaultTest
from test_schedule import EARLY, Clock, late_bound, outs, timed
from test_signed import now_ns, signed

EXPORT = ("export", b"64")
IN = ("gpio64/direction", b"in\0")
OUT = ("gpio64/direction", b"out\0")
LOW = ("gpio64/value", b"0\0")
PULSE = [OUT, LOW, IN]
TRIGGERED = " INFO: Camera triggered due to received multicast packet\n"
KEEP_OFF = ": Unable to keep other groups off the socket: "
BEFORE_RUN = " ERROR: Refused a signed trigger: its fire time is earlier than the start of this run"
TIMER_FAILED = " ERROR: Unable to set the timer of a scheduled trigger: "

QEMU_MULTICAST_ALL = ("qemu-user 7.2 refuses IP_MULTICAST_ALL (\"Protocol not available\"), so "
                      "under it the socket still hears every group joined on the host; the "
                      "native run checks that other groups stay off, and the debug line that "
                      "the daemon goes on with is checked here")


def quiet():
    """How long to wait to be sure that a datagram has not fired."""
    return 0.6 if board.emulated() else 0.3


def config(text):
    path = os.path.join(tempfile.mkdtemp(prefix="kelvaro-receive-"), "kelvaro.ini")
    with open(path, "w") as f:
        f.write("[kelvaro]\n" + text)
    return path


class Member:
    """Another program's socket that has joined `group` on loopback. It is
    bound to a port of its own: port 600 is the daemon's, which takes it
    without SO_REUSEADDR. A membership is the interface's, whatever the
    port, so by default every socket bound to port 600 would hear the group."""

    def __init__(self, group):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("0.0.0.0", 0))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             socket.inet_aton(group) + socket.inet_aton("127.0.0.1"))

    def close(self):
        self.sock.close()


class Groups(FaultTest):
    # (option, group the daemon joins)
    daemons = [((), board.GROUP), (("-m", "224.1.1.2"), "224.1.1.2")]

    def start_on(self, option, group, *args):
        proc = self.start("-n", "-d", "1", *option, *args, group=group)
        self.gpio.wait_writes(2)
        return proc

    def test_other_groups_do_not_fire(self):
        if board.emulated():
            self.skipTest(QEMU_MULTICAST_ALL)
        member = Member("224.1.1.3")
        self.addCleanup(member.close)
        for option, group in self.daemons:
            # The all-hosts group that every interface joins, and a group
            # that another socket here has joined.
            for other in ("224.0.0.1", "224.1.1.3"):
                with self.subTest(group=group, other=other):
                    self.kill_all()
                    self.make_gpio()
                    self.log.clear()
                    proc = self.start_on(option, group)
                    send(COOKIE, group=other)
                    time.sleep(quiet())
                    self.assertEqual(self.gpio.writes(), [EXPORT, IN], "%s fired" % other)
                    self.assertNotLogged("Camera triggered")
                    self.assertNotLogged(KEEP_OFF)
                    # its own group still does
                    send(COOKIE, group=group)
                    self.gpio.wait_writes(5)
                    self.stop(proc)

    def test_the_group_and_unicast_fire(self):
        for option, group in self.daemons:
            with self.subTest(group=group):
                self.kill_all()
                self.make_gpio()
                self.log.clear()
                proc = self.start_on(option, group)
                for n, target in enumerate((group, "127.0.0.1"), 1):
                    send(COOKIE, group=target)
                    self.gpio.wait_writes(2 + 3 * n)
                    self.log.wait_for(TRIGGERED, count=n)
                self.stop(proc)
                self.assertEqual(self.gpio.writes(), [EXPORT, IN] + PULSE * 2 + [IN])

    def test_a_refused_option_is_a_debug_line_and_the_daemon_goes_on(self):
        # Under qemu-user the kernel never sees the option; natively the
        # injector refuses it as qemu does: the first setsockopt is this one.
        rules = "" if board.emulated() else "setsockopt:%d:1" % errno.ENOPROTOOPT
        for level in ("1", "0"):
            with self.subTest(level=level):
                self.kill_all()
                self.make_gpio()
                self.log.clear()
                proc, _ = self.injected(rules, "-n", "-d", level)
                self.gpio.wait_writes(2)
                send(COOKIE)
                self.log.wait_for(TRIGGERED)
                self.gpio.wait_writes(5)
                self.stop(proc)
                lines = [m for m in self.messages() if m.startswith(KEEP_OFF)]
                self.assertEqual(lines, [KEEP_OFF + "Protocol not available\n"]
                                 if level == "1" else [])
                self.assertEqual(proc.stderr(), "")


class SignedTest(BoardTest):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="kelvaro-receive-")
        self.key = os.urandom(32)
        self.key_file = os.path.join(self.dir, "key")
        with open(self.key_file, "w") as f:
            f.write(self.key.hex() + "\n")
        os.chmod(self.key_file, 0o600)

    def start_signed(self, *args):
        proc = self.start("-n", "-f", config("key = %s\n" % self.key_file), *args)
        self.gpio.wait_writes(2)
        return proc


class Queued(SignedTest):
    def test_a_burst_queued_behind_pulses_all_fires(self):
        # 30 back to back: the last waits about 3 s in the socket's queue
        # behind the 100 ms pulses, beyond the 2 s a fire time may lie in
        # the past; its freshness is its arrival's.
        count = 30
        proc = self.start_signed()
        sender = board.run("kelvaro-send", "-k", self.key_file, "-r", str(count), "-w", "0")
        self.assertEqual(sender.status, 0, sender.stderr())
        self.gpio.wait_writes(2 + 3 * count, timeout=count * 0.1 + 10)
        self.log.wait_for(TRIGGERED, count=count)
        self.stop(proc)
        self.assertEqual(self.gpio.writes(), [EXPORT, IN] + PULSE * count + [IN])
        self.assertNotLogged("Refused")
        fired = outs(self.gpio.timed())
        # Else the last did not wait long enough to prove anything.
        self.assertGreater(fired[-1] - fired[0], 2.5, fired)


class Restart(SignedTest):
    def test_a_capture_from_the_last_run_is_refused_after_a_restart(self):
        proc = self.start_signed()
        fire = now_ns()
        capture = signed(self.key, fire)
        send(capture)
        self.gpio.wait_writes(5)
        self.stop(proc)

        self.make_gpio()
        self.log.clear()
        proc = self.start_signed()
        # Still fresh, so only the start of this run tells it from a new one.
        self.assertLess(now_ns() - fire, 1.8e9, "the restart took too long to prove anything")
        for _ in range(3):
            send(capture)
        first = self.log.wait_for(BEFORE_RUN)[0]
        self.assertEqual(first.pri, LOG_ERR)
        self.assertRegex(first.text, r"^\[refusals\.cpp\|\d+\]" + re.escape(BEFORE_RUN) + "\n$")
        # The two held back are counted when the second ends, with no
        # refusal after them to carry the count.
        second = self.log.wait_for(BEFORE_RUN, count=2, timeout=3.0)[1]
        self.assertTrue(second.text.endswith(BEFORE_RUN + " (and 1 more since the last report)\n"),
                        second.text)
        self.assertGreaterEqual(second.when - first.when, 0.95)
        self.assertLess(second.when - first.when, 1.5)
        self.assertEqual(self.gpio.writes(), [EXPORT, IN], "the capture fired again")
        # a trigger of this run fires
        send(signed(self.key, now_ns()))
        self.gpio.wait_writes(5)
        self.log.wait_for(TRIGGERED)
        self.stop(proc)
        self.log.settle(0.1)
        self.assertEqual(len([r for r in self.log.records if "Refused" in r.text]), 2)


class Timer(FaultTest):
    def start_failing(self, rules, limit):
        proc, calls = self.injected(rules, "-n", "-f", config("schedule = %d\n" % limit))
        self.gpio.wait_writes(2)
        return proc, calls

    def assertTimerFailed(self, calls, count):
        recs = self.log.wait_for(TIMER_FAILED, count=count)
        self.assertEqual([r.pri for r in recs], [LOG_ERR] * count)
        for r in recs:
            self.assertRegex(r.text, r"^\[schedule\.cpp\|\d+\]" + re.escape(TIMER_FAILED) +
                             "Cannot allocate memory\n$")
        self.assertEqual(calls.results("timerfd_settime")[:count], [(-1, errno.ENOMEM)] * count)

    def test_triggers_fire_at_their_times_without_a_timer(self):
        # Every timer fails: the second waits in the queue while the daemon
        # waits for the first without one.
        proc, calls = self.start_failing("timerfd_settime:ENOMEM:1-", 1000)
        clock = Clock()
        times = [clock.ahead(0.4), clock.ahead(0.8)]
        for fire, _ in times:
            send(timed(fire))
        self.assertTimerFailed(calls, 1)
        self.gpio.wait_writes(2 + 3 * 2)
        events = self.gpio.timed()[2:]
        self.assertEqual([(r, d) for _, r, d in events], PULSE * 2)
        for out, (_, due) in zip(outs(events), times):
            self.assertGreaterEqual(out, due - EARLY, "an out %.6f s early" % (due - out))
            self.assertLess(out, due + late_bound(), "an out %.6f s late" % (out - due))
        self.assertTimerFailed(calls, 2)
        self.assertEqual(len(self.log.wait_for(TRIGGERED, count=2)), 2)
        self.stop(proc)
        self.assertEqual(proc.stderr(), "")

    def test_sigint_ends_the_wait_without_a_timer(self):
        proc, calls = self.start_failing("timerfd_settime:ENOMEM:1", 10000)
        send(timed(Clock().ahead(5.0)[0]))
        self.assertTimerFailed(calls, 1)
        time.sleep(0.2)
        t0 = time.monotonic()
        self.stop(proc)
        self.assertLess(time.monotonic() - t0, 1.0 if board.emulated() else 0.5)
        self.assertEqual(self.gpio.writes(), [EXPORT, IN, IN])
        self.assertNotLogged("Camera triggered")


if __name__ == "__main__":
    board.main("injector")
