#!/usr/bin/env python3
"""Runs kelvaro on a simulated board and shows what it does.

The daemon runs unchanged in private namespaces: its syslog goes to a sink
at /dev/log and its GPIO writes to FIFOs under /sys/class/gpio, which are
printed here with their bytes and times.
"""

import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import board  # noqa: E402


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
    return 0 if status == 2 and len(widths) == triggers else 1


if __name__ == "__main__":
    sys.exit(main())
