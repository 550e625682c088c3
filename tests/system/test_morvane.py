#!/usr/bin/env python3
"""morvane as an operator meets it: one register write per run.

On the board's mount namespace /dev/spidev0.0 and the bus-select value file
are plain files of the test. The transfer itself is seen by the SPI observer
(tests/shim/spi_observer.cpp), preloaded into the unchanged binary: it
records the request and the whole transfer record, the bus-select file's
content at that moment, and answers in place of the kernel. Which files the
tool opens is seen from outside, through inotify.
"""

import collections
import errno
import os
import subprocess
import sys
import tempfile
import unittest

import board
from board import BoardTest, Proc

DEVICE = "/dev/spidev0.0"
GPIO = "/sys/class/gpio"
BUS = GPIO + "/gpio68/value"
OTHER_GPIO = (GPIO + "/export", GPIO + "/gpio68/direction")
BEFORE = b"x\n"  # no selection: shows whether the tool wrote one
PATTERN = 0xA5   # the observer's stack fill

# FULL_BUS: /dev/full bound over the bus-select file, so that the selection
# is refused as a real line that is still an input refuses it (EPERM).
READY, NO_DEVICE, NO_BUS, FULL_BUS = "ready", "no device", "no bus", "bus refuses writes"
USAGE = "usage: {prog} <is|fpga> addr data\n"


def refused(which, text):
    return 'invalid %s "%s": expected a number from 0 to 255\n' % (which, text)


Case = collections.namedtuple("Case", "args board fail status stdout stderr frame selection")

# Each one would have sent another value than the one named, or none at all.
REFUSED = ("0x100", "256", "-1", "+1", "1x", "", "0x", "08", " 1", "0x1ff")

CASES = [
    # args, board, errno of the transfer, status, stdout, stderr, frame, selection
    Case(("fpga", "0x12", "0x34"), READY, 0, 0,
         "writing FPGA reg 0x12 with 0x34\n", "", "9234", b"1\n"),
    Case(("is", "5", "255"), READY, 0, 0, "writing IS reg 0x05 with 0xff\n", "", "85ff", b"0\n"),
    # bit 7 of the frame marks a write; it is never taken from the address
    Case(("is", "0x05", "1"), READY, 0, 0, "writing IS reg 0x05 with 0x01\n", "", "8501", b"0\n"),
    Case(("is", "0x85", "1"), READY, 0, 0, "writing IS reg 0x85 with 0x01\n", "", "8501", b"0\n"),
    # octal, a capital prefix, the ends of the range, leading zeros
    Case(("fpga", "017", "0XfF"), READY, 0, 0,
         "writing FPGA reg 0x0f with 0xff\n", "", "8fff", b"1\n"),
    Case(("is", "0", "00"), READY, 0, 0, "writing IS reg 0x00 with 0x00\n", "", "8000", b"0\n"),
    Case(("fpga", "0377", "0x0000000000000001"), READY, 0, 0,
         "writing FPGA reg 0xff with 0x01\n", "", "ff01", b"1\n"),
    # the frame went out to the driver, which failed it
    Case(("fpga", "0x12", "0x34"), READY, errno.EIO, 1, "writing FPGA reg 0x12 with 0x34\n",
         "Error during SPI transaction: %s\n" % os.strerror(errno.EIO), "9234", b"1\n"),
    # usage errors open no file
    Case(("FPGA", "1", "2"), READY, 0, 1, "", USAGE, None, None),
    Case(("fpga", "1"), READY, 0, 1, "", USAGE, None, None),
    Case((), READY, 0, 1, "", USAGE, None, None),
    Case(("is", "1", "2", "3"), READY, 0, 1, "", USAGE, None, None),
    Case(("IS", "0x100", "1"), READY, 0, 1, "", USAGE, None, None),
    # a device that does not open: the bus-select file is not touched
    Case(("fpga", "1", "2"), NO_DEVICE, 0, 1, "", "couldn't open %s\n" % DEVICE, None, None),
    # a bus-select file that does not open: the device was open, nothing is selected
    Case(("is", "1", "2"), NO_BUS, 0, 1, "", "couldn't open %s\n" % BUS, None, None),
    # a selection that is not written: no frame may reach the wrong peripheral
    Case(("fpga", "0x12", "0x34"), FULL_BUS, 0, 1, "", "couldn't write %s\n" % BUS, None, None),
    # the first bad number is named; no file is opened
    Case(("is", "0x100", "0x1ff"), READY, 0, 1, "", refused("addr", "0x100"), None, None),
] + [Case(("is", text, "1"), READY, 0, 1, "", refused("addr", text), None, None)
     for text in REFUSED] + [
    Case(("fpga", "1", text), READY, 0, 1, "", refused("data", text), None, None)
    for text in REFUSED]


def read_records(path):
    """The observer's records: one dict per ioctl, its transfers in "xfers"."""
    if not os.path.exists(path):
        return []
    records = []
    with open(path) as f:
        for line in f:
            kind, *pairs = line.split(" ")
            fields = dict(p.rstrip("\n").split("=", 1) for p in pairs)
            if kind == "ioctl":
                fields["xfers"] = []
                records.append(fields)
            else:
                records[-1]["xfers"].append(fields)
    return records


def observed_env(log, fail=0):
    """The environment of a run with the observer preloaded."""
    env = dict(os.environ)
    env["SPI_OBSERVER_LOG"] = log
    env["SPI_OBSERVER_WATCH"] = BUS
    env.pop("SPI_OBSERVER_ERRNO", None)
    if fail:
        env["SPI_OBSERVER_ERRNO"] = str(fail)
    # A local kept on ASan's own heap-allocated "fake stack" would miss the
    # observer's stack pattern.
    return board.preload_env(board.path("shim"), env, "verify_asan_link_order=0:"
                             "detect_stack_use_after_return=0")


# The transfer record apart from its two buffer addresses, as the kernel
# expects it: every field not named is 0.
RECORD = {"len": "2", "speed_hz": "1000000", "delay_usecs": "0", "bits_per_word": "8",
          "cs_change": "0", "tx_nbits": "0", "rx_nbits": "0", "word_delay_usecs": "0",
          "pad": "0", "rx": "0000", "rx_in_fill": "1"}


class Morvane(BoardTest):
    gpio_lines = ()
    gpio_files = {"export": "file"}

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="morvane-test-")
        self.log_path = os.path.join(self.tmp, "observer.log")

    def tearDown(self):
        if os.path.exists(DEVICE):
            os.unlink(DEVICE)
        subprocess.run(["rm", "-rf", self.tmp], check=True)
        super().tearDown()

    def make_board(self, kind):
        files = {"export": "file"}
        if kind != NO_BUS:
            files.update({"gpio68/direction": "file",
                          "gpio68/value": "full" if kind == FULL_BUS else "file"})
        self.make_gpio(lines=(), files=files)
        if kind in (READY, NO_DEVICE):
            with open(BUS, "wb") as f:
                f.write(BEFORE)
        if kind == NO_DEVICE:
            if os.path.exists(DEVICE):
                os.unlink(DEVICE)
        else:
            open(DEVICE, "wb").close()
        if os.path.exists(self.log_path):
            os.unlink(self.log_path)

    def run_observed(self, name, args, fail=0):
        """Runs a program with the observer: (status, stdout, stderr), the
        files it opened and the observer's records."""
        opens = board.Opens((DEVICE, BUS) + OTHER_GPIO)
        proc = Proc(name, args, env=observed_env(self.log_path, fail))
        result = (proc.wait(), proc.stdout(), proc.stderr())
        proc.out.close()
        proc.err.close()
        return result, opens.collect(), read_records(self.log_path)

    def check_transfer(self, records, frame, selection):
        self.assertEqual(len(records), 1, records)
        rec = records[0]
        self.assertEqual(len(rec["xfers"]), 1, rec)
        xfer = dict(rec["xfers"][0])
        raw = xfer.pop("raw")
        header = {k: rec[k] for k in ("request", "path", "accmode", "count", "rec_in_fill",
                                      "watch")}
        # the selection was in the file, flushed, when the transfer started
        self.assertEqual(header, {"request": "0x40206b00", "path": DEVICE,
                                  "accmode": str(os.O_RDWR), "count": "1", "rec_in_fill": "1",
                                  "watch": selection.hex()}, rec)
        tx_buf, rx_buf = int(xfer.pop("tx_buf"), 16), int(xfer.pop("rx_buf"), 16)
        self.assertTrue(tx_buf and rx_buf and abs(tx_buf - rx_buf) >= 2, raw)
        self.assertEqual(xfer.pop("tx"), frame, raw)
        xfer.pop("tx_in_fill")  # a transmit buffer may live anywhere
        self.assertEqual(xfer, RECORD, raw)

    def test_one_register_write_per_run(self):
        prog = board.program("morvane")[-1]
        for case in CASES:
            with self.subTest(args=case.args, board=case.board, fail=case.fail):
                self.make_board(case.board)
                result, opened, records = self.run_observed("morvane", case.args, case.fail)
                self.assertEqual(result, (case.status, case.stdout, case.stderr.format(prog=prog)))
                if case.frame is not None:
                    self.assertEqual(opened, {DEVICE, BUS})
                    self.check_transfer(records, case.frame, case.selection)
                    with open(BUS, "rb") as f:
                        self.assertEqual(f.read(), case.selection)
                    continue
                self.assertEqual(records, [])
                self.assertEqual(opened, {DEVICE} if case.board == NO_BUS else
                                 {DEVICE, BUS} if case.board == FULL_BUS else set())
                if case.board == NO_BUS:
                    self.assertFalse(os.path.exists(os.path.dirname(BUS)))
                elif case.board != FULL_BUS:
                    with open(BUS, "rb") as f:
                        self.assertEqual(f.read(), BEFORE)

    def test_observer_shows_a_record_left_unzeroed(self):
        # Without this, the zeros above could be the stack's own.
        self.make_board(READY)
        result, _, records = self.run_observed("spi_unzeroed", ())
        self.assertEqual(result, (0, "", ""))
        self.assertEqual(len(records), 1, records)
        xfer = records[0]["xfers"][0]
        self.assertEqual(records[0]["rec_in_fill"], "1", records)
        byte, word = str(PATTERN), str(PATTERN * 0x101)
        self.assertEqual({k: xfer[k] for k in ("delay_usecs", "cs_change", "tx_nbits", "rx_nbits",
                                                "word_delay_usecs", "pad", "rx", "rx_in_fill")},
                         {"delay_usecs": word, "cs_change": byte, "tx_nbits": byte,
                          "rx_nbits": byte, "word_delay_usecs": byte, "pad": byte,
                          "rx": "%02x%02x" % (PATTERN, PATTERN), "rx_in_fill": "1"}, xfer)


class Linkage(unittest.TestCase):
    def test_links_only_the_c_library(self):
        out = subprocess.run(["readelf", "-d", board.program("morvane")[-1]], check=True,
                             capture_output=True, text=True).stdout
        needed = [line.split("[")[1].rstrip("]") for line in out.splitlines()
                  if "(NEEDED)" in line]
        # The dynamic loader is part of the C library (on armel it holds the
        # stack protector's guard); the debug build's sanitizer runtimes aside.
        self.assertEqual([n for n in needed
                          if not n.startswith(("ld-linux", "libasan.", "libubsan."))],
                         ["libc.so.6"], needed)



if __name__ == "__main__":
    board.main("shim")
