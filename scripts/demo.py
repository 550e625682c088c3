#!/usr/bin/env python3
"""Runs kelvaro on a simulated board and shows what it does; then fires a
scheduled trigger at a rig of several boards and shows their reports, asks
the rig for its status against a roster that names one board more than
runs, and serves the rig page for it.

The daemon runs unchanged in private namespaces: its syslog goes to a sink
at /dev/log and its GPIO writes to FIFOs under /sys/class/gpio, which are
printed here with their bytes and times. The rig's boards each have a
network namespace of their own on one bridge (tests/system/rig.py).
"""

import html as html_text
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import board  # noqa: E402
import rig  # noqa: E402

RIG_BOARDS = 4


def show_bytes(data):
    if data is None:
        return "(not recorded)"
    return '"' + "".join(chr(b) if 32 <= b < 127 else "\\%d" % b for b in data) + '"'


def main():
    board.parse_args()
    board.enter_board()
    log = board.SyslogSink()
    gpio = board.GpioTree((64,))
    sender = os.path.join(board.Options.bindir, "kelvaro-send")
    print("Simulated board: loopback network, syslog sink at /dev/log, "
          "FIFOs under /sys/class/gpio for line 64.\n")
    print("$ kelvaro -n -d 1")
    daemon = board.Proc("kelvaro", ["-n", "-d", "1"])
    board.wait_until(board.group_joined, 10, "the daemon to join 224.1.1.1")
    t0 = time.monotonic()
    triggers = 3
    for i in range(triggers):
        time.sleep(0.3)
        if os.path.exists(sender):
            proc = board.Proc("kelvaro-send", [])
            proc.wait()
            how = "kelvaro-send"
        else:
            board.send(board.COOKIE)
            how = "a datagram 44 DB 78 52 to 224.1.1.1:600"
        print("  %8.1f ms  sent trigger %d (%s)" % ((time.monotonic() - t0) * 1000, i + 1, how))
        log.wait_for("Camera triggered", count=i + 1)
    time.sleep(0.2)
    daemon.signal(signal.SIGINT)
    status = daemon.wait(5)
    gpio.wait_writes(2 + 3 * triggers + 1)
    log.settle(0.2)

    writes = gpio.timed()
    start = writes[0][0]
    print("\nGPIO writes, in order (ms from the first):")
    for when, rel, data in writes:
        print("  %8.1f ms  %-18s %s" % ((when - start) * 1000, rel, show_bytes(data)))
    print("\nSystem log records:")
    for r in log.records:
        print("  <%d> %s: %s" % (r.pri, r.ident, r.text.rstrip("\n")))
    widths = board.pulses(gpio.timed())
    print("\nPulses on GPIO 64 (value \"0\" to direction \"in\"): " +
          ", ".join("%.2f ms" % (w * 1000) for w in widths))
    print("Exit status after SIGINT: %d" % status)
    gpio.close()
    log.close()
    single_ok = status == 2 and len(widths) == triggers
    return 0 if single_ok and show_rig() else 1


def show_rig():
    """One scheduled trigger to several boards, with the sender's reports
    beside the pulse that each board's observer saw."""
    print("\nA rig of %d boards, each in its own network namespace on one bridge, "
          "with schedule and report set:" % RIG_BOARDS)
    cameras = rig.Rig(RIG_BOARDS)
    try:
        configs = ["[kelvaro]\nname = cam-%02d\nschedule = 1000\nreport = yes\nstatus = yes\n"
                   % (i + 1) for i in range(RIG_BOARDS)]
        if not cameras.start(configs):
            print("a daemon did not start")
            return False
        for b in cameras.boards:
            b.gpio.wait_writes(2)
        args = ["-v", "-a", "50", "-R", "200", "-e", str(RIG_BOARDS)]
        print("\n$ kelvaro-send " + " ".join(args))
        sender = board.Proc("kelvaro-send", args)
        status = sender.wait(10)
        out = sender.stdout()
        print("".join("  " + line + "\n" for line in out.splitlines()), end="")
        print("Exit status: %d" % status)
        fire = int(out.split(" to fire at ")[1].split()[0])
        _, offset = board.realtime_reading()
        reported = dict(re.findall(r"^(\S+) at \S+: fired \(.*?\), (-?\d+) us late", out, re.M))
        print("\nBeside it, what each board's observer saw on its GPIO 64 (low edge against the "
              "fire time):")
        ok = status == 0
        for b in cameras.boards:
            events = b.gpio.wait_writes(5)
            timed = b.gpio.timed()
            lows = [when for when, rel, data in timed if (rel, data) == ("gpio64/value", b"0\0")]
            widths = board.pulses(timed)
            ok = ok and len(lows) == 1 and len(events) == 5
            for low, width in zip(lows, widths):
                late_us = (low * 1e9 + offset - fire) / 1000
                camera = "cam-%02d" % (b.index + 1)
                print("  %s at %s: reported %s us late, observed low %+.0f us, pulse %.2f ms" % (
                    camera, b.address, reported.get(camera, "?"), late_us, width * 1000))
        return show_status(sender) and ok
    finally:
        cameras.close()


def show_status(sender):
    """The rig's status against a roster with one board that does not run,
    in the terminal and on the rig page."""
    roster = os.path.join(tempfile.mkdtemp(prefix="kelvaro-demo-"), "rig.txt")
    with open(roster, "w") as f:
        f.write("# the rig: %d boards run, cam-%02d does not\n" % (RIG_BOARDS, RIG_BOARDS + 1))
        f.write("".join("cam-%02d\n" % (i + 1) for i in range(RIG_BOARDS + 1)))
    print("\nThe roster lists cam-01 to cam-%02d; cam-%02d does not run. Before a shot:"
          % (RIG_BOARDS + 1, RIG_BOARDS + 1))
    print("\n$ kelvaro-send -S -E rig.txt -O 500")
    proc = board.Proc("kelvaro-send", ["-S", "-E", roster, "-O", "500"])
    status = proc.wait(10)
    out = proc.stdout().encode("latin-1").decode("utf-8")
    print("".join("  " + line + "\n" for line in out.splitlines()), end="")
    print("Exit status: %d (3: not every board is ready)" % status)
    named = ("missing 1 of %d expected: cam-%02d" % (RIG_BOARDS + 1, RIG_BOARDS + 1)) in out
    # The page serves in this demo's own network namespace, where the rig is.
    address = "127.0.0.1:8470"
    env = dict(os.environ, PYTHONPATH=os.path.join(HERE, "..", "python"))
    page = subprocess.Popen([sys.executable, "-m", "kelvaro.rig", "--roster", roster,
                             "--listen", address, "--every", "2", "--max-offset-us", "500"],
                            env=env, stderr=subprocess.PIPE, text=True)
    try:
        print("\n$ python3 -m kelvaro.rig --roster rig.txt --every 2 --max-offset-us 500")
        print("  " + page.stderr.readline().rstrip())
        print("The rig page is at http://%s/ (in this demo's network namespace, beside the "
              "rig); /metrics serves Prometheus." % address)
        verdict = None
        deadline = time.monotonic() + 10
        while verdict is None and time.monotonic() < deadline:
            time.sleep(0.5)
            try:
                html = urllib.request.urlopen("http://%s/" % address, timeout=2).read()
            except OSError:
                continue
            m = re.search(r'<div id="verdict"[^>]*>(.*?)</div>', html.decode("utf-8"), re.S)
            if m and "no data yet" not in m.group(1):
                verdict = html_text.unescape(m.group(1))
        print("Its verdict line, fetched once: %s" % verdict)
    finally:
        page.send_signal(signal.SIGINT)
        page.wait(5)
    return named and verdict is not None and "cam-%02d missing" % (RIG_BOARDS + 1) in verdict


if __name__ == "__main__":
    sys.exit(main())
