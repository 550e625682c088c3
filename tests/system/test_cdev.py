#!/usr/bin/env python3
"""The trigger line through the GPIO character device.

No GPIO chip exists here, so the files /dev/gpiochip0 and /dev/gpiochip1 of
the board's /dev are plain files, and the GPIO observer
(tests/shim/gpio_observer.cpp), preloaded into the unchanged daemon, answers
their chip-info, line-info, line-request and set-config ioctls as the
kernel would, from a chip description given in its own environment. It
records each one with its flags, values and a CLOCK_MONOTONIC timestamp,
and injects the errors asked for (a line held by another program, a failing
request or set-config). The sysfs tree of the board stays in place, so that
any write to it shows.
"""

import collections
import errno
import os
import shutil
import signal
import tempfile
import time

import board
from board import COOKIE, LOG_ERR, LOG_INFO, BoardTest, send

TRIGGERED = " INFO: Camera triggered due to received multicast packet\n"
# The board's two chips. Line 2 of the first is the camera's; line 3 has no
# name; "CAM" is a prefix that must match nothing.
CHIPS = ("gpiochip0:gpio-mockup-A:8:A-0,A-1,CAM_TRIG,,A-4,A-5,A-6,A-7;"
         "gpiochip1:gpio-mockup-B:4:B-0,B-1,B-2,B-3")
LINE2 = "gpiochip0 (gpio-mockup-A) line 2 (CAM_TRIG)"


def summary(line):
    return (" INFO: Listening on multicast address 224.1.1.1 port 600 for trigger event "
            "packets with payload 0x44DB7852 activating GPIO %s\n" % line)


def read_records(path):
    """The observer's records, in order: (kind, {key: value})."""
    if not os.path.exists(path):
        return []
    out = []
    with open(path) as f:
        for line in f:
            kind, *pairs = line.split()
            out.append((kind, dict(p.split("=", 1) for p in pairs)))
    return out


def line_calls(records):
    """The calls that act on a line, without their times and descriptors:
    request, set_config and release."""
    keep = {"request": ("chip", "offsets", "num_lines", "consumer", "flags", "attrs",
                        "event_buffer_size", "result"),
            "set_config": ("chip", "offset", "flags", "attrs", "result"),
            "release": ("chip", "offset")}
    return [(kind,) + tuple(fields[k] for k in keep[kind])
            for kind, fields in records if kind in keep]


REQUEST = ("request", "gpiochip0", "2", "1", "kelvaro", "input", "-", "0", "0")
LOW = ("set_config", "gpiochip0", "2", "output", "output_values:0x0/0x1", "0")
IN = ("set_config", "gpiochip0", "2", "input", "-", "0")
RELEASE = ("release", "gpiochip0", "2")


def on_line(call, offset):
    """A call of the tables above for another line of gpiochip0."""
    if call[0] == "request":
        return call[:2] + (str(offset),) + call[3:]
    return call[:2] + (str(offset),) + call[3:]


class CdevTest(BoardTest):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="kelvaro-cdev-")
        self.log_path = os.path.join(self.tmp, "observer.log")
        self.make_chips(("gpiochip0", "gpiochip1"))

    def tearDown(self):
        super().tearDown()
        self.make_chips(())
        shutil.rmtree(self.tmp)

    def make_chips(self, names):
        """Plain files at /dev/NAME, and nothing else named gpiochip*."""
        for name in os.listdir("/dev"):
            if name.startswith("gpiochip"):
                path = "/dev/" + name
                os.rmdir(path) if os.path.isdir(path) else os.unlink(path)
        for name in names:
            open("/dev/" + name, "wb").close()

    def config(self, text):
        path = os.path.join(self.tmp, "kelvaro.ini")
        with open(path, "w") as f:
            f.write("[kelvaro]\n" + text)
        return path

    def env(self, chips=CHIPS, **observer):
        env = dict(os.environ)
        for key in [k for k in env if k.startswith("GPIO_OBSERVER_")]:
            del env[key]
        env["GPIO_OBSERVER_LOG"] = self.log_path
        env["GPIO_OBSERVER_CHIPS"] = chips
        for key, value in observer.items():
            env["GPIO_OBSERVER_" + key.upper()] = str(value)
        return board.preload_env(board.path("shim"), env)

    def start_cdev(self, text, *args, wait_join=True, chips=CHIPS, **observer):
        self.kill_all()  # a failed case leaves nothing running for the next
        if os.path.exists(self.log_path):
            os.unlink(self.log_path)
        self.log.clear()
        return self.start("-n", "-f", self.config(text), *args, wait_join=wait_join,
                          env=self.env(chips, **observer))

    def records(self):
        return read_records(self.log_path)

    def wait_calls(self, count, timeout=5.0):
        board.wait_until(lambda: len(line_calls(self.records())) >= count, timeout,
                         "%d line calls; have %r" % (count, line_calls(self.records())))
        return line_calls(self.records())

    def set_configs(self):
        return [(int(f["t"]) / 1e9, f["flags"]) for kind, f in self.records()
                if kind == "set_config"]

    def assertNoSysfs(self):
        self.assertEqual(self.gpio.writes(), [])


class Resolution(CdevTest):
    def test_every_form_of_chip_and_line_reaches_the_same_line(self):
        # chip by path, device name and label, each with the line by offset
        # and by name; and a line without a name
        for chip in ("/dev/gpiochip0", "gpiochip0", "gpio-mockup-A"):
            for line, offset, named in (("2", 2, LINE2), ("CAM_TRIG", 2, LINE2),
                                        ("3", 3, "gpiochip0 (gpio-mockup-A) line 3")):
                with self.subTest(chip=chip, line=line):
                    proc = self.start_cdev("chip = %s\nline = %s\n" % (chip, line))
                    self.log.wait_for(summary(named))
                    self.assertEqual(self.wait_calls(1), [on_line(REQUEST, offset)])
                    self.stop(proc)
                    # SIGINT: input set explicitly, then the request closed
                    self.assertEqual(line_calls(self.records()),
                                     [on_line(c, offset) for c in (REQUEST, IN, RELEASE)])
                    self.assertNoSysfs()

    def test_test_mode_resolves_but_requests_nothing(self):
        proc = self.start_cdev("chip = gpio-mockup-A\nline = CAM_TRIG\n", "-t")
        self.log.wait_for(summary(LINE2))
        send(COOKIE)
        self.log.wait_for(TRIGGERED)
        self.stop(proc)
        kinds = [kind for kind, _ in self.records()]
        self.assertIn("chipinfo", kinds)
        self.assertEqual(set(kinds), {"chipinfo", "lineinfo"}, kinds)
        self.assertNoSysfs()

    def test_settings_follow_the_files_rules(self):
        text = ("chip = gpiochip1\nchip = gpiochip0\nline =\nline = B-1\nline = 0\n")
        proc = self.start_cdev(text, "-d", "1")
        self.log.wait_for("Listening on multicast address")
        msgs = self.messages()
        for line in (": Using GPIO chip from config file: gpiochip1\n",
                     " INFO: Overriding config file GPIO chip gpiochip0 with command line "
                     "supplied value gpiochip1\n",
                     ": Using GPIO line from config file: \n",
                     ": Using GPIO line from config file: B-1\n",
                     " INFO: Overriding config file GPIO line 0 with command line supplied "
                     "value B-1\n",
                     summary("gpiochip1 (gpio-mockup-B) line 1 (B-1)")):
            self.assertIn(line, msgs)
        self.assertEqual({r.pri for r in self.log.records if "Overriding" in r.text},
                         {LOG_INFO})
        self.stop(proc)


Fatal = collections.namedtuple("Fatal", "text args chips observer message")

LONG = "/dev/" + "x" * 35  # 40 characters


def not_a_chip():
    """What a GPIO ioctl on another file answers. The kernel says ENOTTY;
    qemu-user 7.2 passes no GPIO ioctl through to it ("Unsupported ioctl")
    and answers ENOSYS itself, which is why the armel run needs the
    observer at all."""
    return errno.ENOSYS if board.emulated() else errno.ENOTTY

FATAL = [
    # settings that do not fit together
    Fatal("chip = gpiochip0\n", (), CHIPS, {},
          "chip given without line in configuration file: give both or neither"),
    Fatal("line = 2\n", (), CHIPS, {},
          "line given without chip in configuration file: give both or neither"),
    Fatal("gpio = 64\nchip = gpiochip0\nline = 2\n", (), CHIPS, {},
          "gpio and chip both given in configuration file: name the trigger line one way"),
    # values refused as the file is read
    Fatal("chip = %s\nline = 2\n" % LONG, (), CHIPS, {},
          'Invalid chip in configuration file: "%s" is too long, expected a path, device '
          "name or label of at most 39 characters" % LONG),
    Fatal("chip = gpiochip0\nline = 65536\n", (), CHIPS, {},
          'Invalid line in configuration file: "65536" is out of range, expected an offset '
          "from 0 to 65535 or a line name"),
    # chips that are not there, or not one; a label matches whole
    Fatal("chip = gpio-mockup-C\nline = 2\n", (), CHIPS, {},
          "GPIO chip gpio-mockup-C not found: no /dev/gpiochip* has that name or label"),
    Fatal("chip = gpio-mockup\nline = 2\n", (), CHIPS, {},
          "GPIO chip gpio-mockup not found: no /dev/gpiochip* has that name or label"),
    Fatal("chip = /dev/gpiochip7\nline = 2\n", (), CHIPS, {},
          "GPIO chip /dev/gpiochip7 not found"),
    Fatal("chip = /dev/null\nline = 2\n", (), CHIPS, {},
          lambda: "/dev/null is not a GPIO chip: " + os.strerror(not_a_chip())),
    Fatal("chip = twin\nline = 0\n", (), "gpiochip1:twin:4;gpiochip0:twin:8", {},
          "GPIO chip twin is ambiguous: /dev/gpiochip0 and /dev/gpiochip1 both have that "
          "name or label"),
    # lines that are not there; a name matches whole, and only once
    Fatal("chip = gpiochip0\nline = 8\n", (), CHIPS, {},
          "GPIO line 8 not found: gpiochip0 (gpio-mockup-A) has 8 lines"),
    Fatal("chip = gpiochip0\nline = CAM\n", (), CHIPS, {},
          "GPIO line CAM not found on gpiochip0 (gpio-mockup-A)"),
    Fatal("chip = gpiochip0\nline = B-1\n", (), CHIPS, {},
          "GPIO line B-1 not found on gpiochip0 (gpio-mockup-A)"),
    Fatal("chip = gpiochip0\nline = DUP\n", (), "gpiochip0:gpio-mockup-A:4:X,DUP,Y,DUP", {},
          "GPIO line DUP is ambiguous: lines 1 and 3 of gpiochip0 (gpio-mockup-A) both have "
          "that name"),
    # a dry run catches a wrong setting too
    Fatal("chip = gpiochip0\nline = CAM\n", ("-t",), CHIPS, {},
          "GPIO line CAM not found on gpiochip0 (gpio-mockup-A)"),
    # the request refused: the holder named, and how to free a sysfs export
    Fatal("chip = gpiochip0\nline = 2\n", (), CHIPS, {"busy": "gpiochip0:2:ptp-sync"},
          'GPIO %s is busy: held by "ptp-sync"' % LINE2),
    Fatal("chip = gpiochip0\nline = 2\n", (), CHIPS, {"busy": "gpiochip0:2:sysfs"},
          'GPIO %s is busy: held by "sysfs", it is still exported; free it by writing its '
          "number to /sys/class/gpio/unexport" % LINE2),
    Fatal("chip = gpiochip0\nline = 2\n", (), CHIPS, {"request_errno": errno.EIO},
          "Can not request GPIO %s: %s" % (LINE2, os.strerror(errno.EIO))),
]


class Fatals(CdevTest):
    def test_each_fatal_case_names_what_is_wrong(self):
        for case in FATAL:
            if callable(case.message):
                case = case._replace(message=case.message())
            with self.subTest(text=case.text, args=case.args, observer=case.observer):
                proc = self.start_cdev(case.text, "-d", "2", *case.args, wait_join=False,
                                       chips=case.chips, **case.observer)
                self.assertEqual(proc.wait(), 255)
                self.assertEqual(proc.stdout(), "ERROR: %s\n\n" % case.message)
                self.assertIn(" [-c <payload cookie>]", proc.stderr())
                self.log.settle(0.1)
                errors = [r for r in self.log.records if " ERROR: " in r.text]
                self.assertEqual([(r.pri, r.text.split("]", 1)[1]) for r in errors],
                                 [(LOG_ERR, " ERROR: %s\n" % case.message)])
                self.assertIn(": Handling signal -1\n", self.messages())
                # nothing was requested, so nothing is released
                self.assertEqual([c for c in line_calls(self.records())
                                  if c[0] != "request"], [])
                self.assertNoSysfs()


    def test_a_chip_that_does_not_open_is_named_when_nothing_matches(self):
        # /dev/gpiochip1 cannot be opened (here a directory; on a board, a
        # device policy that leaves it out): it might have been the one meant
        os.unlink("/dev/gpiochip1")
        os.mkdir("/dev/gpiochip1")
        proc = self.start_cdev("chip = gpio-mockup-B\nline = 1\n", wait_join=False)
        self.assertEqual(proc.wait(), 255)
        message = ("GPIO chip gpio-mockup-B not found: no /dev/gpiochip* has that name or "
                   "label; /dev/gpiochip1 could not be opened: " + os.strerror(errno.EISDIR))
        self.assertEqual(proc.stdout(), "ERROR: %s\n\n" % message)
        self.log.wait_for(" ERROR: " + message + "\n")


class Pulse(CdevTest):
    TEXT = "chip = gpio-mockup-A\nline = CAM_TRIG\n"

    def test_pulse_is_output_low_then_input_100_ms_later(self):
        proc = self.start_cdev(self.TEXT)
        send(COOKIE)
        trig = self.log.wait_for(TRIGGERED)[0]
        self.assertEqual(self.wait_calls(3), [REQUEST, LOW, IN])
        (low, _), (high, _) = self.set_configs()
        self.assertGreaterEqual(high - low, 0.100)
        self.assertLess(high - low, 0.130 if not board.emulated() else 0.300)
        # logged once the line is an input again
        self.assertGreaterEqual(trig.when, high)
        self.stop(proc)
        self.assertEqual(line_calls(self.records()), [REQUEST, LOW, IN, IN, RELEASE])
        self.assertNoSysfs()

    def test_sigint_during_a_pulse_waits_for_the_input(self):
        proc = self.start_cdev(self.TEXT, "-d", "2")
        send(COOKIE)
        self.wait_calls(2)  # the line is low now
        proc.signal(signal.SIGINT)
        self.assertEqual(proc.wait(5), 2)
        self.assertEqual(line_calls(self.records()), [REQUEST, LOW, IN, IN, RELEASE])
        (low, _), (high, _), _ = self.set_configs()
        self.assertGreaterEqual(high - low, 0.100)
        msgs = self.messages()
        self.assertLess(msgs.index(TRIGGERED), msgs.index(": Handling signal 2\n"))

    def test_failing_set_config_is_reported_and_lived_with(self):
        eio = os.strerror(errno.EIO)
        failed = " ERROR: Trigger pulse on GPIO %s failed: could not set it to %%s: %s\n" % (
            LINE2, eio)
        cases = [
            # set-config calls that fail, debug level, debug lines, the pulse's error
            ("1", "1", [": unable to set GPIO %s to output low: %s\n" % (LINE2, eio)],
             failed % "output low"),
            ("2", "1", [": unable to set GPIO %s to input: %s\n" % (LINE2, eio)],
             failed % "input"),
            # both: the first failure is the one reported
            ("1-2", "1", [": unable to set GPIO %s to output low: %s\n" % (LINE2, eio),
                          ": unable to set GPIO %s to input: %s\n" % (LINE2, eio)],
             failed % "output low"),
            ("1", "0", [], failed % "output low"),
            # the release at exit: a debug line, and the exit goes on
            ("3", "1", [": unable to set GPIO %s to input: %s\n" % (LINE2, eio)], None),
        ]
        for calls, level, lines, error in cases:
            with self.subTest(calls=calls, level=level):
                proc = self.start_cdev(self.TEXT, "-d", level, set_config_errno=errno.EIO,
                                       set_config_calls=calls)
                send(COOKIE)
                self.wait_calls(3)
                self.log.settle(0.1)
                self.assertEqual(self.messages().count(TRIGGERED), 0 if error else 1)
                errors = [r for r in self.log.records if " ERROR: " in r.text]
                self.assertEqual([(r.pri, r.text.split("]", 1)[1]) for r in errors],
                                 [(LOG_ERR, error)] if error else [])
                if error:
                    # the daemon goes on: the next pulse goes out
                    send(COOKIE)
                    self.log.wait_for(TRIGGERED)
                self.stop(proc)
                self.assertEqual([m for m in self.messages() if "unable to" in m], lines)
                self.assertEqual(line_calls(self.records())[-1], RELEASE)


if __name__ == "__main__":
    board.main("shim")
