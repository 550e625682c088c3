#!/usr/bin/env python3
"""The trigger line through the simulated sysfs GPIO tree."""

import signal
import time

import board
from board import COOKIE, LOG_ERR, LOG_INFO, BoardTest, pulses, send

EXPORT = ("export", b"64")
IN = ("gpio64/direction", b"in\0")
OUT = ("gpio64/direction", b"out\0")
LOW = ("gpio64/value", b"0\0")
TRIGGERED = " INFO: Camera triggered due to received multicast packet\n"


def pulse_failed(text, rel):
    return (' ERROR: Trigger pulse on GPIO 64 failed: could not write "%s" to /sys/class/gpio/%s\n'
            % (text, rel))

# The recorder stamps a write when one of its threads wakes, which on a
# loaded machine can lag by a few milliseconds (more under qemu-user with
# every core busy). A pause that is cut short is far shorter than that.
def shortest():
    return 0.090 if board.emulated() else 0.095


class Pulse(BoardTest):
    def test_bytes_and_order_from_start_to_sigint(self):
        proc = self.start("-n")
        self.assertEqual(self.gpio.wait_writes(2), [EXPORT, IN])
        send(COOKIE)
        self.log.wait_for(TRIGGERED)
        self.assertEqual(self.gpio.wait_writes(5), [EXPORT, IN, OUT, LOW, IN])
        self.stop(proc)
        self.assertEqual(self.gpio.wait_writes(6), [EXPORT, IN, OUT, LOW, IN, IN])
        widths = pulses(self.gpio.timed())
        self.assertEqual(len(widths), 1)
        self.assertGreaterEqual(widths[0], shortest())
        self.assertLess(widths[0], 0.130 if not board.emulated() else 0.300)
        # the trigger line is logged once the line is released again
        trig = self.log.wait_for(TRIGGERED)[0]
        self.assertGreaterEqual(trig.when, self.gpio.timed()[4][0] - 0.005)

    def test_datagrams_during_a_pulse_each_fire_afterwards(self):
        proc = self.start("-n")
        self.gpio.wait_writes(2)
        for _ in range(3):
            send(COOKIE)
            time.sleep(0.010)
        self.log.wait_for(TRIGGERED, count=3, timeout=5)
        writes = self.gpio.wait_writes(2 + 3 * 3)
        self.assertEqual(writes, [EXPORT, IN] + [OUT, LOW, IN] * 3)
        widths = pulses(self.gpio.timed())
        self.assertEqual(len(widths), 3)
        self.assertTrue(all(w >= shortest() for w in widths), widths)
        self.stop(proc)

    def test_sigint_during_a_pulse_waits_for_the_release(self):
        proc = self.start("-n", "-d", "2")
        self.gpio.wait_writes(2)
        send(COOKIE)
        self.gpio.wait_writes(4)  # the line is low now
        proc.signal(signal.SIGINT)
        self.assertEqual(proc.wait(5), 2)
        self.assertEqual(self.gpio.wait_writes(6), [EXPORT, IN, OUT, LOW, IN, IN])
        widths = pulses(self.gpio.timed())
        self.assertGreaterEqual(widths[0], shortest())
        msgs = self.messages()
        self.assertLess(msgs.index(TRIGGERED), msgs.index(": Handling signal 2\n"))

    def test_test_mode_opens_no_gpio_file(self):
        proc = self.start("-n", "-t")
        send(COOKIE)
        self.log.wait_for(TRIGGERED)
        self.stop(proc)
        time.sleep(0.1)
        self.assertEqual(self.gpio.writes(), [])


class Faults(BoardTest):
    def test_line_already_exported(self):
        # The kernel refuses a second export; /dev/full refuses every write.
        self.make_gpio(files={"export": "full"})
        proc = self.start("-n", "-d", "1")
        self.log.wait_for(": unable to export GPIO 64 (may already be exported)\n")
        send(COOKIE)
        self.log.wait_for(TRIGGERED)
        # /dev/full bound over a file is another inode: its writes go unrecorded
        self.assertEqual(self.gpio.wait_writes(4), [IN, OUT, LOW, IN])
        self.stop(proc)

    def test_failed_writes_are_reported_and_lived_with(self):
        # A failed pulse logs one error naming its first failed write in
        # place of the trigger line; the daemon goes on with the next one.
        cases = [
            # file that refuses writes, debug lines, the pulse's error
            ("gpio64/direction", [": unable to set GPIO 64 direction to in\n",
                                  ": unable to set GPIO 64 direction to out\n"],
             pulse_failed("out", "gpio64/direction")),
            ("gpio64/value", [": unable to set GPIO 64 value to 0\n"],
             pulse_failed("0", "gpio64/value")),
        ]
        for rel, lines, error in cases:
            with self.subTest(full=rel):
                self.make_gpio(files={rel: "full"})
                self.log.clear()
                proc = self.start("-n", "-d", "1")
                for n in (1, 2):
                    send(COOKIE)
                    self.log.wait_for(error, count=n)
                for line in lines:
                    self.assertIn(line, self.messages())
                failed = [r for r in self.log.records if r.text.endswith(error)]
                self.assertEqual({r.pri for r in failed}, {LOG_ERR})
                self.assertRegex(failed[0].text, r"^\[gpio\.cpp\|\d+\] ERROR: ")
                self.assertEqual(self.messages().count(error), 2)
                self.assertNotLogged("Camera triggered")
                self.stop(proc)

    def test_dead_line_is_an_error_at_debug_level_0(self):
        self.make_gpio(files={"gpio64/direction": "full", "export": "full"})
        proc = self.start("-n")
        send(COOKIE)
        self.log.wait_for(pulse_failed("out", "gpio64/direction"))
        self.assertNotLogged("unable to")
        self.assertNotLogged("Camera triggered")
        self.stop(proc)

    def test_missing_files_are_fatal(self):
        cases = [
            # missing file, system-log error line, exitif text, writes seen;
            # the line was never prepared, so the way out releases nothing
            # (no "in" to a line this run did not export, no second error)
            ("export", "Can not open /sys/class/gpio/export\n",
             "Can not open /sys/class/gpio/export", []),
            ("gpio64/direction",
             "can not open the GPIO direction pseudofile /sys/class/gpio/gpio64/direction\n",
             "can not open the GPIO direction pseudofile /sys/class/gpio/gpio64/direction",
             [EXPORT]),
        ]
        for missing, logged, reported, writes in cases:
            with self.subTest(missing=missing):
                self.make_gpio(files={missing: None})
                self.log.clear()
                proc = self.start("-n", "-d", "2", wait_join=False)
                self.assertEqual(proc.wait(), 255)
                self.assertEqual(proc.stdout(), "ERROR: " + reported + "\n\n")
                self.log.wait_for(": Handling signal -1\n")
                self.log.settle(0.1)
                errors = [r for r in self.log.records if " ERROR: " in r.text]
                self.assertEqual([r.text.split("]", 1)[1] for r in errors], [" ERROR: " + logged])
                self.assertEqual(errors[0].pri, LOG_ERR)
                self.assertEqual(self.gpio.writes(), writes)

    def test_missing_value_file_ends_at_first_trigger_and_releases(self):
        self.make_gpio(files={"gpio64/value": None})
        proc = self.start("-n", "-d", "2")
        send(COOKIE)
        self.assertEqual(proc.wait(5), 255)
        self.assertEqual(self.gpio.wait_writes(4), [EXPORT, IN, OUT, IN])
        self.log.wait_for(": Handling signal -1\n")
        self.assertIn(" ERROR: can not open the GPIO value pseudofile\n", self.messages())
        self.assertIn(": Handling signal -1\n", self.messages())
        self.assertEqual(proc.stdout(), "ERROR: can not open the GPIO value pseudofile\n\n")
        self.assertNotLogged("Camera triggered")


if __name__ == "__main__":
    board.main()
