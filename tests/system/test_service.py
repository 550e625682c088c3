#!/usr/bin/env python3
"""The systemd unit's contract with the daemon, without systemd.

systemd itself cannot run inside the test namespaces, so this takes the
generated unit from the build tree and does what it says: the ExecStart
options with the installed sample configuration, the capability bounding
set and no_new_privs (through setpriv), a notify socket as the manager's
(Type=notify, NotifyAccess=main: only the started process may say it is
ready), then the KillSignal, whose exit status must be one that
SuccessExitStatus accepts. The drop-in for the GPIO character device is
held to what it opens: with a line on a chip, the daemon opens no device
beyond the chips and the pseudo devices it allows, and writes no sysfs file.
"""

import configparser
import os
import signal
import subprocess
import tempfile

import board
from board import COOKIE, LOG_ERR, BoardTest, send
from test_notify import Manager

EXPORT = ("export", b"64")
IN = ("gpio64/direction", b"in\0")
OUT = ("gpio64/direction", b"out\0")
LOW = ("gpio64/value", b"0\0")
TRIGGERED = " INFO: Camera triggered due to received multicast packet\n"
SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "kelvaro",
                      "kelvaro.ini.example")


DROP_IN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dist",
                       "gpio-chardev.conf")
# What DevicePolicy=closed always lets through (systemd.resource-control(5)).
PSEUDO_DEVICES = {"null", "zero", "full", "random", "urandom"}


def read_unit(path=None, section="Service"):
    parser = configparser.ConfigParser(strict=False, interpolation=None)
    parser.optionxform = str
    parser.read(path or os.path.join(board.Options.bindir, "dist", "kelvaro.service"))
    return parser[section]


def seconds(span):
    """A systemd time span of the forms the unit uses: "60", "5s", "1min"."""
    for unit, factor in (("min", 60), ("ms", 0.001), ("s", 1)):
        if span.endswith(unit):
            return float(span[:-len(unit)]) * factor
    return float(span)


class Bounded(board.Proc):
    """kelvaro under setpriv: only `caps` in the bounding set, no new privileges."""

    def __init__(self, caps, args, env=None):
        self.out = board.tempfile.TemporaryFile()
        self.err = board.tempfile.TemporaryFile()
        bounding = ",".join(["-all"] + ["+" + c.lower().removeprefix("cap_") for c in caps])
        self.argv = (["setpriv", "--nnp", "--inh-caps=-all", "--bounding-set=" + bounding, "--"]
                     + board.program("kelvaro") + list(args))
        self.p = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=self.out,
                                  stderr=self.err, env=env)
        self.pid = self.p.pid
        self.status = None


class Unit(BoardTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.unit = read_unit()
        words = cls.unit["ExecStart"].split()
        if not words[0].endswith("/kelvaro") or words[-2] != "-f":
            raise AssertionError("unexpected ExecStart: %s" % cls.unit["ExecStart"])
        # The installed configuration file is the sample.
        cls.args = words[1:-1] + [SAMPLE]
        cls.caps = cls.unit["CapabilityBoundingSet"].split()

    def start_bounded(self, caps, env=None, args=None):
        proc = Bounded(caps, args or self.args, env)
        self.procs.append(proc)
        return proc

    def test_runs_with_the_units_capabilities_and_stops_cleanly(self):
        # systemd waits for READY=1 and takes it only from the process it started.
        self.assertEqual((self.unit["Type"], self.unit["NotifyAccess"]), ("notify", "main"))
        manager = Manager()
        self.addCleanup(manager.close)
        proc = self.start_bounded(self.caps, manager.env())
        ready = manager.receive()
        self.assertEqual(ready.pid, proc.pid)
        self.assertTrue(ready.text.startswith("READY=1\n"), ready)
        # Ready means joined: a trigger sent now fires.
        send(COOKIE)
        self.log.wait_for(TRIGGERED)
        self.assertTrue(proc.running(), proc.stderr())
        self.assertEqual(self.gpio.wait_writes(5), [EXPORT, IN, OUT, LOW, IN])
        proc.signal(getattr(signal, self.unit["KillSignal"]))
        stopping = manager.receive()
        self.assertEqual((stopping.text, stopping.pid), ("STOPPING=1", proc.pid))
        status = proc.wait(5)
        self.assertIn(str(status), self.unit["SuccessExitStatus"].split())
        # The stop released the line.
        self.assertEqual(self.gpio.wait_writes(6)[-1], IN)

    def test_port_600_needs_that_capability(self):
        proc = self.start_bounded([])
        self.assertEqual(proc.wait(10), 255)
        self.log.wait_for(" ERROR: Unable to bind socket: errno = 13\n")
        self.assertEqual([r.pri for r in self.log.records if "Unable to bind" in r.text],
                         [LOG_ERR])
        # A fatal exit is a failure, which the unit restarts.
        self.assertNotIn("255", self.unit["SuccessExitStatus"].split())

    def test_a_permanent_error_ends_the_restarts(self):
        # A bad configuration file fails every start with a status that the
        # unit restarts...
        bad = os.path.join(board.tempfile.mkdtemp(prefix="kelvaro-unit-"), "kelvaro.ini")
        with open(bad, "w") as f:
            f.write("[kelvaro]\nport = 70000\n")
        proc = Bounded(self.caps, self.args[:-1] + [bad])
        self.procs.append(proc)
        self.assertEqual(proc.wait(10), 255)
        self.assertNotIn("255", self.unit["SuccessExitStatus"].split())
        self.assertEqual(self.unit["Restart"], "on-failure")
        # ...so the restarts must reach the start limit within its interval,
        # or the unit restarts forever and never shows as failed. The limit
        # is a setting of [Unit], and only there.
        limits = read_unit(section="Unit")
        interval = seconds(limits["StartLimitIntervalSec"])
        burst = int(limits["StartLimitBurst"])
        self.assertGreater(burst, 1)
        self.assertLess((burst - 1) * seconds(self.unit["RestartSec"]), interval)
        self.assertFalse([k for k in self.unit if k.startswith("StartLimit")], dict(self.unit))

    def test_the_character_device_drop_in_opens_only_the_chip(self):
        drop_in = read_unit(DROP_IN)
        self.assertEqual((drop_in["PrivateDevices"], drop_in["DevicePolicy"],
                          drop_in["DeviceAllow"], drop_in["ProtectKernelTunables"]),
                         ("no", "closed", "char-gpiochip rw", "yes"))
        tmp = tempfile.mkdtemp(prefix="kelvaro-unit-")
        config = os.path.join(tmp, "kelvaro.ini")
        with open(config, "w") as f:
            f.write("[kelvaro]\nchip = gpio-mockup-A\nline = CAM_TRIG\n")
        observer = os.path.join(tmp, "observer.log")
        for name in ("gpiochip0", "gpiochip1"):
            open("/dev/" + name, "wb").close()
        env = board.preload_env(board.path("shim"), dict(
            os.environ, GPIO_OBSERVER_LOG=observer,
            GPIO_OBSERVER_CHIPS="gpiochip0:gpio-mockup-A:4:A-0,CAM_TRIG;gpiochip1:other:2"))
        try:
            opens = board.Opens(["/dev"])
            proc = self.start_bounded(self.caps, env, self.args[:-1] + [config])
            board.wait_until(lambda: board.group_joined() or not proc.running(), 10,
                             "the join")
            self.assertTrue(proc.running(), proc.stderr())
            send(COOKIE)
            self.log.wait_for(TRIGGERED)
            proc.signal(getattr(signal, self.unit["KillSignal"]))
            self.assertIn(str(proc.wait(5)), self.unit["SuccessExitStatus"].split())
            opened = {os.path.basename(p) for p in opens.collect() if p != "/dev"}
            with open(observer) as f:
                kinds = [line.split()[0] for line in f]
        finally:
            for name in ("gpiochip0", "gpiochip1"):
                os.unlink("/dev/" + name)
            subprocess.run(["rm", "-rf", tmp], check=True)
        # DeviceAllow=char-gpiochip covers every chip the search opens
        self.assertIn("gpiochip0", opened)
        self.assertLessEqual(opened, {"gpiochip0", "gpiochip1"} | PSEUDO_DEVICES, opened)
        self.assertEqual([k for k in kinds if k in ("request", "set_config", "release")],
                         ["request", "set_config", "set_config", "set_config", "release"])
        # ProtectKernelTunables=yes: nothing below /sys is written
        self.assertEqual(self.gpio.writes(), [])


if __name__ == "__main__":
    board.main("shim")
