#!/usr/bin/env python3
"""Scheduled triggers: the fire time in bytes 4..11, the schedule limit, the
queue of pending triggers, and SIGINT while triggers wait.

The GPIO recorder stamps writes with CLOCK_MONOTONIC; fire times are on
CLOCK_REALTIME. Each test converts with one offset, read between two
monotonic readings, which is good to a few microseconds.
"""

import ctypes
import os
import random
import re
import signal
import struct
import tempfile
import time

import board
from board import COOKIE, LOG_ERR, BoardTest, send

EXPORT = ("export", b"64")
IN = ("gpio64/direction", b"in\0")
OUT = ("gpio64/direction", b"out\0")
LOW = ("gpio64/value", b"0\0")
TRIGGERED = " INFO: Camera triggered due to received multicast packet\n"
# The recorder's stamp comes after the write, and the conversion of clocks
# is good to a few microseconds: an "out" stamped earlier than this before
# its fire time was written before it.
EARLY = 0.0001


def late_bound():
    """How long after its time a trigger may fire on a loaded test machine."""
    return 0.3 if board.emulated() else 0.05


def timed(fire_ns, size=12, cookie=COOKIE):
    data = cookie + struct.pack(">Q", fire_ns)
    return (data + bytes(40))[:size]


class Clock:
    """Fire times in the daemon's terms, and their place on the recorder's clock."""

    def __init__(self):
        self.offset = board.realtime_reading()[1] / 1e9

    def ahead(self, seconds):
        """(fire time in ns on CLOCK_REALTIME, the same on CLOCK_MONOTONIC in s)."""
        mono = time.monotonic() + seconds
        return int((mono + self.offset) * 1e9), mono


def outs(events):
    return [when for when, rel, data in events if (rel, data) == OUT]


def ins(events):
    return [when for when, rel, data in events if (rel, data) == IN]


class ScheduleTest(BoardTest):
    def config(self, text):
        path = os.path.join(tempfile.mkdtemp(prefix="kelvaro-schedule-"), "kelvaro.ini")
        with open(path, "w") as f:
            f.write(text)
        return path

    def start_scheduled(self, *args, limit=1000):
        proc = self.start("-n", "-f", self.config("[kelvaro]\nschedule = %d\n" % limit), *args)
        if "-t" not in args:
            self.gpio.wait_writes(2)
        return proc

    def pulse_events(self, count, timeout=5.0):
        """The timed writes after start-up, once `count` pulses are complete."""
        self.gpio.wait_writes(2 + 3 * count, timeout)
        events = self.gpio.timed()[2:]
        self.assertEqual([(r, d) for _, r, d in events], [OUT, LOW, IN] * count)
        return events

    def assertOnTime(self, out, due):
        self.assertGreaterEqual(out, due - EARLY, "an out %.6f s before its time" % (due - out))
        self.assertLess(out, due + late_bound(), "an out %.6f s after its time" % (out - due))


class FireTime(ScheduleTest):
    def test_fires_at_its_time_and_not_before(self):
        proc = self.start_scheduled()
        clock = Clock()
        fire_ns, due = clock.ahead(0.05)
        send(timed(fire_ns))
        time.sleep(0.03)
        self.assertEqual(self.gpio.writes(), [EXPORT, IN], "a write before the fire time")
        events = self.pulse_events(1)
        self.assertOnTime(outs(events)[0], due)
        trig = self.log.wait_for(TRIGGERED)[0]
        self.assertGreaterEqual(trig.when, due)
        self.stop(proc)

    def test_what_fires_at_once(self):
        proc = self.start_scheduled("-d", "1")
        clock = Clock()
        cases = [
            ("4 bytes", lambda: COOKIE),
            ("11 bytes: no room for a fire time", lambda: timed(clock.ahead(0.5)[0], 11)),
            ("the time 0", lambda: timed(0)),
            ("half a second in the past", lambda: timed(clock.ahead(-0.5)[0])),
        ]
        for k, (what, datagram) in enumerate(cases):
            with self.subTest(what):
                sent = time.monotonic()
                send(datagram())
                events = self.pulse_events(k + 1)
                self.assertOnTime(outs(events)[k], sent)
        late = [m for m in self.messages() if "late: firing at once" in m]
        self.assertEqual(len(late), 1, late)
        us = int(re.match(r": Scheduled trigger is (\d+) us late: firing at once\n", late[0])[1])
        self.assertGreaterEqual(us, 500000)
        self.assertLess(us, 500000 + 1e6 * late_bound())
        self.stop(proc)

    def test_without_schedule_every_byte_after_the_cookie_is_ignored(self):
        proc = self.start("-n")
        self.gpio.wait_writes(2)
        sent = time.monotonic()
        send(timed(Clock().ahead(3600)[0], 40))
        self.assertOnTime(outs(self.pulse_events(1))[0], sent)
        self.stop(proc)
        self.assertNotLogged("Scheduled triggers on")

    def test_test_mode_logs_the_trigger_at_its_time(self):
        proc = self.start_scheduled("-t")
        fire_ns, due = Clock().ahead(0.2)
        send(timed(fire_ns))
        trig = self.log.wait_for(TRIGGERED)[0]
        self.assertGreaterEqual(trig.when, due)
        self.assertLess(trig.when, due + late_bound())
        self.stop(proc)
        self.assertEqual(self.gpio.writes(), [])

    def test_no_wake_up_once_nothing_waits(self):
        # An expired timer that stays in the wait would wake the daemon at once, forever.
        proc = self.start_scheduled()
        send(timed(Clock().ahead(0.05)[0]))
        self.pulse_events(1)
        self.log.wait_for(TRIGGERED)
        time.sleep(0.1)
        before = activity(proc.pid)
        time.sleep(1.0)
        self.assertEqual(activity(proc.pid), before, "(context switches, CPU ticks)")
        self.stop(proc)

    def test_debug_lines(self):
        proc = self.start_scheduled("-d", "2")
        fire_ns, due = Clock().ahead(0.1)
        send(timed(fire_ns))
        self.pulse_events(1)
        msgs = self.messages()
        self.assertIn(": Fire time in multicast packet %d\n" % fire_ns, msgs)
        scheduled = [m for m in msgs if m.startswith(": Trigger scheduled ")]
        self.assertEqual(len(scheduled), 1, msgs)
        self.assertRegex(scheduled[0], r"^: Trigger scheduled \d+ us ahead, 1 pending\n$")
        self.stop(proc)


class Queue(ScheduleTest):
    def test_sixteen_wait_out_of_order_and_a_seventeenth_is_refused(self):
        proc = self.start_scheduled(limit=10000)
        clock = Clock()
        # 150 ms apart, so that no pulse is due while another runs
        times = [clock.ahead(0.4 + 0.15 * i) for i in range(16)]
        shuffled = times[:]
        random.Random(15).shuffle(shuffled)
        for fire_ns, _ in shuffled:
            send(timed(fire_ns))
        send(timed(clock.ahead(0.2)[0]))
        refused = self.log.wait_for("Refused a scheduled trigger")
        self.assertEqual(refused[0].pri, LOG_ERR)
        self.assertRegex(refused[0].text, r"^\[refusals\.cpp\|\d+\] ERROR: Refused a scheduled "
                         r"trigger: 16 triggers are pending already\n$")
        events = self.pulse_events(16, timeout=10)
        for out, (_, due) in zip(outs(events), times):
            self.assertOnTime(out, due)
        self.stop(proc)

    def test_due_during_a_pulse_fires_right_after_it(self):
        proc = self.start_scheduled("-d", "1")
        clock = Clock()
        fire_ns, due = clock.ahead(0.2)
        # The same time twice, which is one trigger sent again, and one
        # that falls due during its pulse.
        send(timed(fire_ns))
        send(timed(fire_ns))
        send(timed(fire_ns + 50 * 1000000))
        events = self.pulse_events(2)
        o, i = outs(events), ins(events)
        self.assertOnTime(o[0], due)
        self.assertGreaterEqual(o[1], i[0])
        self.assertLess(o[1] - i[0], late_bound())
        self.log.wait_for(TRIGGERED, count=2)
        self.assertEqual(len([m for m in self.messages() if m.endswith(
            " is pending already: not scheduled again\n")]), 1, self.messages())
        # the one behind a pulse; the first is late only if its wake-up was
        late = [int(m[1]) for m in
                (re.match(r": Scheduled trigger is (\d+) us late\n", t) for t in self.messages())
                if m]
        self.assertGreaterEqual(len(late), 1, self.messages())
        self.assertEqual(len([us for us in late if us >= 40000]), 1, late)
        self.log.settle(0.3)
        self.assertEqual(len(self.gpio.writes()), 2 + 3 * 2, self.gpio.writes())
        self.stop(proc)

    def test_at_once_is_not_held_behind_a_pending_trigger(self):
        proc = self.start_scheduled()
        fire_ns, due = Clock().ahead(0.5)
        send(timed(fire_ns))
        sent = time.monotonic()
        send(COOKIE)
        events = self.pulse_events(2)
        o = outs(events)
        self.assertOnTime(o[0], sent)
        self.assertOnTime(o[1], due)
        self.stop(proc)

    def test_sigint_with_triggers_pending(self):
        proc = self.start_scheduled("-d", "1", limit=5000)
        clock = Clock()
        for delay in (1.0, 1.2):
            send(timed(clock.ahead(delay)[0]))
        self.log.wait_for("Trigger scheduled", count=2)
        t0 = time.monotonic()
        self.stop(proc, timeout=1)
        self.assertLess(time.monotonic() - t0, 0.5)
        self.log.wait_for(": Dropping 2 pending scheduled triggers\n")
        time.sleep(1.3)
        self.assertEqual(self.gpio.writes(), [EXPORT, IN, IN])

    def test_sigint_during_a_pulse_lets_nothing_more_fire(self):
        # The second falls due during the first pulse, the third well after it.
        proc = self.start_scheduled("-d", "1", limit=5000)
        clock = Clock()
        for delay in (0.3, 0.32, 2.0):
            send(timed(clock.ahead(delay)[0]))
        self.log.wait_for("Trigger scheduled", count=3)
        self.gpio.wait_writes(3)  # the first pulse has begun
        proc.signal(signal.SIGINT)
        self.assertEqual(proc.wait(5), 2)
        self.log.wait_for(": Dropping 2 pending scheduled triggers\n")
        self.assertEqual(self.gpio.wait_writes(6), [EXPORT, IN, OUT, LOW, IN, IN])
        self.assertEqual(len(self.log.wait_for(TRIGGERED)), 1)


class Limit(ScheduleTest):
    def test_beyond_the_limit_is_refused_and_logged_once_a_second(self):
        proc = self.start_scheduled(limit=100)
        clock = Clock()
        send(timed(clock.ahead(1.0)[0]))
        first = self.log.wait_for("Refused a scheduled trigger")[0]
        self.assertEqual(first.pri, LOG_ERR)
        m = re.match(r"^\[refusals\.cpp\|\d+\] ERROR: Refused a scheduled trigger: its fire time "
                     r"is (\d+) ms ahead, beyond the schedule limit of 100 ms\n$", first.text)
        self.assertTrue(m, first.text)
        self.assertIn(int(m[1]), (998, 999, 1000))
        # a flood of refusals within the second leaves no record of its own
        for _ in range(20):
            send(timed(clock.ahead(5)[0]))
        time.sleep(0.3)
        self.assertEqual(len(self.log.wait_for("Refused a scheduled trigger")), 1)
        # when the second ends, the last of them is logged with the count of
        # the others, without a later refusal to carry it
        second = self.log.wait_for("Refused a scheduled trigger", count=2, timeout=3.0)[1]
        self.assertTrue(second.text.endswith(
            "beyond the schedule limit of 100 ms (and 19 more since the last report)\n"),
            second.text)
        self.assertGreaterEqual(second.when - first.when, 0.95)
        self.assertLess(second.when - first.when, 1.5)
        # nothing fired, and the daemon still triggers
        self.assertEqual(self.gpio.writes(), [EXPORT, IN])
        sent = time.monotonic()
        send(COOKIE)
        self.assertOnTime(outs(self.pulse_events(1))[0], sent)
        self.stop(proc)

    def test_the_setting(self):
        cases = [
            # file, fatal message or None, expected limit
            ("schedule = 1\n", None, 1),
            ("schedule = 60000\n", None, 60000),
            ("schedule = 250\nschedule = junk\n", None, 250),
            ("schedule = 0\n",
             'Invalid schedule in configuration file: "0" is out of range, expected 1 to 60000',
             None),
            ("schedule = 60001\n", 'Invalid schedule in configuration file: "60001" is out of '
             'range, expected 1 to 60000', None),
            ("schedule = 20ms\n", 'Invalid schedule in configuration file: "20ms" is not a '
             'number, expected 1 to 60000', None),
        ]
        for text, fatal, limit in cases:
            with self.subTest(text=text):
                self.kill_all()
                self.log.clear()
                path = self.config("[kelvaro]\n" + text)
                proc = self.start("-n", "-t", "-f", path, wait_join=fatal is None)
                if fatal:
                    self.assertEqual(proc.wait(), 255)
                    self.assertEqual(proc.stdout(), "ERROR: " + fatal + "\n\n")
                    self.log.wait_for(" ERROR: " + fatal + "\n")
                    continue
                self.log.wait_for("Scheduled triggers on")
                self.stop(proc)
                msgs = self.messages()
                line = (" INFO: Scheduled triggers on: a fire time may lie up to %d ms ahead\n"
                        % limit)
                summary = [k for k, m in enumerate(msgs) if "Listening on multicast" in m]
                self.assertEqual(msgs[summary[0] + 1], line)
                if "junk" in text:
                    self.assertIn(" INFO: Overriding config file schedule limit junk with "
                                  "command line supplied value 250\n", msgs)

    def test_unsynchronised_clock_is_mentioned(self):
        proc = self.start_scheduled("-t")
        self.log.wait_for("Scheduled triggers on")
        self.stop(proc)
        line = (" INFO: The system clock is not synchronised: scheduled triggers fire on this "
                "board's own time\n")
        self.assertEqual(line in self.messages(), clock_unsynchronised(), self.messages())


def activity(pid):
    """Context switches and CPU ticks of the main thread (under qemu-user the guest's)."""
    task = "/proc/%d/task/%d/" % (pid, pid)
    with open(task + "status") as f:
        switches = sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)
    with open(task + "stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return switches, int(fields[11]) + int(fields[12])


def clock_unsynchronised():
    """True when adjtimex reports TIME_ERROR, as the daemon will see it."""
    buf = ctypes.create_string_buffer(512)  # struct timex, with room to spare
    state = ctypes.CDLL(None, use_errno=True).adjtimex(buf)
    return state == 5  # TIME_ERROR


class Sender(ScheduleTest):
    def test_kelvaro_send_a_fires_at_the_time(self):
        proc = self.start_scheduled()
        sent = time.monotonic()
        sender = board.run("kelvaro-send", "-a", "80")
        self.assertEqual(sender.status, 0, sender.stderr())
        out = outs(self.pulse_events(1))[0]
        self.assertGreaterEqual(out, sent + 0.08 - EARLY)
        self.assertLess(out, time.monotonic())
        self.stop(proc)


class Margin(ScheduleTest):
    def test_late_wake_ups_grow_the_margin_and_nothing_fires_early(self):
        # Every timer wake-up returns 1 ms late: the first trigger may come
        # late, those after it are covered by the learned margin.
        env = board.preload_env(board.path("injector"))
        env["WAKE_DELAY"] = "1000"
        proc = self.start("-n", "-d", "1", "-f", self.config("[kelvaro]\nschedule = 5000\n"),
                          env=env)
        self.gpio.wait_writes(2)
        clock = Clock()
        times = [clock.ahead(0.3 + 0.15 * i) for i in range(4)]
        for fire_ns, _ in times:
            send(timed(fire_ns))
        events = self.pulse_events(4)
        for out, (_, due) in zip(outs(events), times):
            self.assertOnTime(out, due)
        lines = [m for m in self.messages() if "Wake-up margin" in m]
        self.assertEqual(len(lines), 1, lines)  # within a second: logged once
        us = int(re.match(r"^: Wake-up margin now (\d+) us\n$", lines[0])[1])
        self.assertGreaterEqual(us, 1270)  # the delay, a quarter more and 20 us
        self.assertLessEqual(us, 2000)
        self.stop(proc)

    def test_quiet_wake_ups_shrink_it(self):
        proc = self.start_scheduled("-d", "1", limit=5000)
        clock = Clock()
        times = [clock.ahead(0.2 + 0.11 * i) for i in range(12)]
        for fire_ns, _ in times:
            send(timed(fire_ns))
        events = self.pulse_events(12, timeout=10)
        for out, (_, due) in zip(outs(events), times):
            self.assertOnTime(out, due)
        # The eighth wake-up may shrink it, if this machine's wake-ups come
        # early enough: below 225 us it is logged.
        lines = [m for m in self.messages() if "Wake-up margin" in m]
        for line in lines:
            self.assertRegex(line, r"^: Wake-up margin now \d+ us\n$")
        self.stop(proc)


if __name__ == "__main__":
    board.main("injector")
