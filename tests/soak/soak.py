#!/usr/bin/env python3
"""A bounded soak of kelvaro on the simulated board.

    soak.py --bindir DIR [--seconds 30] [--rate 400] [--debug 0] [--seed N]
            [--schedule MS]

For the given time it sends the daemon random datagrams (random lengths 0 to
100, random bytes) at about `rate` a second, and interleaves datagrams that
start with the cookie, at least 150 ms apart so that each finds the line
released. At the end it requires exactly one pulse and one trigger record per
matching datagram, a daemon that is still running and ends with status 2 on
SIGINT, no datagram dropped by the kernel, and the same open descriptors and
resident memory as after the warm-up. It prints one summary line.

With --schedule the daemon honours fire times up to MS ahead, and half of the
matching datagrams carry one: sent 10 to 120 ms ahead of their slot, they
must fire at it, never before; the others fire at once (no fire time, the
time 0, or a time in the past).
"""

import argparse
import os
import random
import signal
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import board  # noqa: E402
from board import COOKIE, GpioTree, Proc, SyslogSink, pulses  # noqa: E402

TRIGGERED = "INFO: Camera triggered due to received multicast packet\n"
OUT = ("gpio64/direction", b"out\0")
WARM_UP = 2.0
EARLY = 0.0001  # the recorder stamps after the write; the clocks convert to a few us
RSS_SLACK_KB = 64  # page-granular noise; a leak per datagram would pass this in seconds


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def udp_drops():
    """RcvbufErrors of this network namespace: datagrams the kernel dropped."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(dict(zip(rows[0][1:], rows[1][1:]))["RcvbufErrors"])


def fail(message):
    print("soak: FAILED: " + message, file=sys.stderr)
    sys.exit(1)


def main():
    board.parse_args()
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--seconds", type=float, default=30.0)
    p.add_argument("--rate", type=float, default=400.0, help="random datagrams a second")
    p.add_argument("--debug", type=int, default=0, help="the daemon's -d level")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--schedule", type=int, default=None, help="the daemon's schedule limit, ms")
    opts = p.parse_args()
    seed = opts.seed if opts.seed is not None else random.randrange(1 << 32)
    rng = random.Random(seed)

    board.enter_board()
    log = SyslogSink()
    gpio = GpioTree()
    args = ["-n", "-d", str(opts.debug)]
    if opts.schedule is not None:
        path = os.path.join(tempfile.mkdtemp(prefix="kelvaro-soak-"), "kelvaro.ini")
        with open(path, "w") as f:
            f.write("[kelvaro]\nschedule = %d\n" % opts.schedule)
        args += ["-f", path]
    proc = Proc("kelvaro", args)
    try:
        board.wait_until(lambda: board.group_joined() or not proc.running(), 10,
                         "the daemon to join")
        if not proc.running():
            fail("the daemon ended with %s at start:\n%s" % (proc.wait(), proc.stderr()))
        drops0 = udp_drops()

        sent_random = matching = scheduled = 0
        start = time.monotonic()
        deadline = start + opts.seconds
        next_match = start
        lead = 0.0  # how long before its slot the next matching datagram goes
        slots = []  # for each matching datagram: its fire time, or None for at once
        baseline = None
        samples = []
        last_sample = start
        while time.monotonic() < deadline:
            now = time.monotonic()
            if now >= next_match - lead:
                tail = bytes(rng.randrange(256) for _ in range(rng.randrange(97)))
                if opts.schedule is None:
                    board.send(COOKIE + tail)
                    slots.append(None)
                elif lead:
                    # on CLOCK_REALTIME, from the recorder's CLOCK_MONOTONIC, read now
                    fire_ns = (time.clock_gettime_ns(time.CLOCK_REALTIME) +
                               int((next_match - time.monotonic()) * 1e9))
                    board.send(COOKIE + struct.pack(">Q", fire_ns) + tail[:28])
                    slots.append(next_match)
                    scheduled += 1
                else:
                    # at once: no room for a fire time, the time 0, or one in the past
                    kind = rng.randrange(3)
                    past = time.clock_gettime_ns(time.CLOCK_REALTIME) - rng.randrange(1, 10**9)
                    board.send(COOKIE + (tail[:7], struct.pack(">Q", 0) + tail,
                                         struct.pack(">Q", past) + tail)[kind])
                    slots.append(None)
                matching += 1
                next_match = max(now, next_match) + 0.150 + rng.random() * 0.100
                lead = 0.010 + rng.random() * 0.110 if opts.schedule and rng.random() < 0.5 else 0.0
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(101)))
            board.send(data)
            sent_random += 1
            if data[:4] == COOKIE:
                matching += 1  # one in 2^32: it triggers like any other
            if baseline is None and now - start >= WARM_UP:
                baseline = (fd_count(proc.pid), rss_kb(proc.pid))
            if now - last_sample >= 1.0:
                if not proc.running():
                    fail("the daemon ended with %s:\n%s" % (proc.wait(), proc.stderr()))
                samples.append((round(now - start), fd_count(proc.pid), rss_kb(proc.pid)))
                last_sample = now
            time.sleep(max(0.0, 1.0 / opts.rate - (time.monotonic() - now)))

        # The last pulses finish; then every matching datagram must have one.
        try:
            board.wait_until(lambda: len(pulses(gpio.timed())) >= matching, 10, "the pulses")
        except AssertionError:
            pass
        if not proc.running():
            fail("the daemon ended with %s:\n%s" % (proc.wait(), proc.stderr()))
        end = (fd_count(proc.pid), rss_kb(proc.pid))
        drops = udp_drops() - drops0
        proc.signal(signal.SIGINT)
        status = proc.wait(10)
        log.settle(0.2)
        events = gpio.timed()
        widths = pulses(events)
        triggered = sum(1 for t in log.texts() if t.endswith(TRIGGERED))
        outs = [when for when, rel, data in events if (rel, data) == OUT]
        early = [(out, due) for out, due in zip(outs, slots) if due is not None and out < due - EARLY]
        late = sorted(out - due for out, due in zip(outs, slots) if due is not None)

        summary = ("soak: %.0f s, seed %d, %d random and %d matching datagrams, %d pulses, "
                   "%d trigger records, %d dropped by the kernel, descriptors %d -> %d, "
                   "RSS %d -> %d kB, status %d"
                   % (opts.seconds, seed, sent_random, matching, len(widths), triggered,
                      drops, baseline[0], end[0], baseline[1], end[1], status))
        if opts.schedule is not None:
            summary += (", %d scheduled (%d early, lateness median %.0f us, max %.0f us)"
                        % (scheduled, len(early), 1e6 * late[len(late) // 2] if late else 0,
                           1e6 * late[-1] if late else 0))
        print(summary)
        if status != 2:
            fail("status %d after SIGINT:\n%s" % (status, proc.stderr()))
        if drops:
            fail("the kernel dropped %d datagrams: lower --rate" % drops)
        if len(widths) != matching or triggered != matching:
            fail("%d matching datagrams, %d pulses, %d trigger records"
                 % (matching, len(widths), triggered))
        if early:
            fail("%d scheduled triggers fired before their time: %r" % (len(early), early[:5]))
        if end[0] != baseline[0]:
            fail("descriptors went from %d to %d: %r" % (baseline[0], end[0], samples))
        if end[1] - baseline[1] > RSS_SLACK_KB:
            fail("RSS grew from %d to %d kB: %r" % (baseline[1], end[1], samples))
    finally:
        proc.kill()
        gpio.close()
        log.close()


if __name__ == "__main__":
    main()
