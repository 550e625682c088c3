#!/usr/bin/env python3
"""A bounded soak of kelvaro on the simulated board.

    soak.py --bindir DIR [--seconds 30] [--rate 400] [--debug 0] [--seed N]
            [--schedule MS] [--report]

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
import socket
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
NAME = b"soak"
ACCEPTED, FIRED = 1, 2
ON_TIME, LATE, AT_ONCE = 0, 1, 2
STAMP_SLACK = 0.020  # the recorder's stamp of the low write may trail the daemon's clock read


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


def realtime_at(mono):
    """CLOCK_REALTIME ns at CLOCK_MONOTONIC `mono` (seconds), from readings of
    the two clocks taken close together."""
    while True:
        before = time.monotonic_ns()
        real = time.clock_gettime_ns(time.CLOCK_REALTIME)
        after = time.monotonic_ns()
        if after - before < 20000:
            return real + int(mono * 1e9) - (before + after) // 2


def fail(message):
    print("soak: FAILED: " + message, file=sys.stderr)
    sys.exit(1)


def socket_drops(s):
    """What the kernel dropped for one of our sockets: a full buffer (or a
    socket filter, which the soak's sockets have not)."""
    inode = os.fstat(s.fileno()).st_ino
    with open("/proc/net/udp") as f:
        next(f)
        rows = [line.split() for line in f]
    return sum(int(r[12]) for r in rows if int(r[9]) == inode)


def pulse_spans(events, line=64):
    """(low, release) recorder times of each pulse, as pulses() pairs them."""
    spans = []
    low = None
    for when, rel, data in events:
        if rel == "gpio%d/value" % line and data == b"0\0":
            low = when
        elif rel == "gpio%d/direction" % line and data == b"in\0" and low is not None:
            spans.append((low, when))
            low = None
    return spans


def parse_report(data):
    """(fire time, outcome, detail, time) of a report from this soak's daemon,
    or a reason why the datagram is not one."""
    if len(data) != 64:
        return "%d bytes" % len(data)
    magic, cookie, carried, outcome, detail, clock, version, when, _error = \
        struct.unpack(">I4sQBBBBQI", data[:32])
    if magic != 0x4B565250 or version != 2:
        return "magic 0x%08X, version %d" % (magic, version)
    if clock > 2:
        return "clock %d" % clock
    if data[32:] != NAME + bytes(32 - len(NAME)):
        return "name %r" % data[32:]
    if cookie != COOKIE:
        return "cookie %s" % cookie.hex()
    return carried, outcome, detail, when


class Reported:
    """The soak's side of the reports: the sockets its datagrams come from,
    and what each matching one sent from the reading socket was answered."""

    def __init__(self):
        def bound(rcvbuf):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.bind(("127.0.0.1", 0))
            s.setblocking(False)
            return s
        self.reader = bound(1 << 20)
        self.unread = bound(0)  # the kernel's minimum: a few reports, then drops
        self.randoms = bound(1 << 16)
        self.triggers = []  # sent from the reader: dicts, see send_trigger()
        self.unread_sent = 0
        self.random_received = 0
        self.reports = 0

    def send_random(self, data):
        self.randoms.sendto(data, (board.GROUP, board.PORT))

    def send_trigger(self, rng, payload, index, carried, scheduled):
        """Sends matching datagram number `index` from one of the two sockets."""
        if rng.random() < 0.5:
            self.unread.sendto(payload, (board.GROUP, board.PORT))
            self.unread_sent += 1
            return
        sent = time.clock_gettime_ns(time.CLOCK_REALTIME)
        self.reader.sendto(payload, (board.GROUP, board.PORT))
        self.triggers.append({"index": index, "carried": carried, "scheduled": scheduled,
                              "sent": sent, "accepted": None, "fired": None})

    def poll(self):
        """Reads what has arrived; a report that answers nothing fails the soak."""
        while True:
            try:
                data = self.randoms.recv(256)
            except BlockingIOError:
                break
            self.random_received += 1
            fail("the random datagrams' socket received %r" % data)
        while True:
            try:
                data = self.reader.recv(256)
            except BlockingIOError:
                return
            self.reports += 1
            self.match(data)

    def match(self, data):
        report = parse_report(data)
        if isinstance(report, str):
            fail("not a report of this board (%s): %s" % (report, data.hex()))
        carried, outcome, detail, when = report
        if outcome not in (ACCEPTED, FIRED):
            fail("outcome %d for a datagram that must fire: %s" % (outcome, data.hex()))
        # Reports come in the order of their datagrams' arrival on one path:
        # the first one waiting for this kind of report and this fire time.
        key = "accepted" if outcome == ACCEPTED else "fired"
        for t in self.triggers:
            if t["carried"] == carried and t[key] is None and \
                    (outcome == FIRED or t["scheduled"]):
                break
        else:
            fail("report %d/%d for fire time %d answers no datagram sent: %s"
                 % (outcome, detail, carried, data.hex()))
        if outcome == ACCEPTED and (detail != 0 or t["fired"] is not None):
            fail("accepted report %d after the fired one or not new: %s" % (detail, data.hex()))
        t[key] = (detail, when)

    def complete(self):
        return all(t["fired"] for t in self.triggers)

    def check(self, spans, offset_ns):
        """The answers against the pulses (recorder times, monotonic seconds,
        with offset_ns from CLOCK_MONOTONIC to CLOCK_REALTIME)."""
        for t in self.triggers:
            what = "matching datagram %d (fire time %d)" % (t["index"], t["carried"])
            if t["fired"] is None:
                fail("no fired report for " + what)
            detail, when = t["fired"]
            if t["scheduled"]:
                # arrived in time: accepted first; else it fires late at once
                if t["accepted"] is None and detail != LATE:
                    fail("no accepted report for " + what)
                if t["accepted"] and not t["sent"] <= t["accepted"][1] <= when:
                    fail("accepted at %d, outside %d..%d, for %s"
                         % (t["accepted"][1], t["sent"], when, what))
                if detail not in (ON_TIME, LATE):
                    fail("fired detail %d for the scheduled %s" % (detail, what))
                if when < t["carried"]:
                    fail("the report of %s says the line went low %d ns early"
                         % (what, t["carried"] - when))
            elif detail != (LATE if t["carried"] else AT_ONCE):
                fail("fired detail %d for %s" % (detail, what))
            if t["index"] >= len(spans):
                fail("no pulse for " + what)
            low, release = (int(x * 1e9) + offset_ns for x in spans[t["index"]])
            # The edge is read after the low write, long before the release.
            if not max(t["sent"], low - int(STAMP_SLACK * 1e9)) <= when < release:
                fail("fired at %d, outside its pulse %d..%d (sent at %d), for %s"
                     % (when, low, release, t["sent"], what))

    def close(self):
        for s in (self.reader, self.unread, self.randoms):
            s.close()


def main():
    board.parse_args()
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--seconds", type=float, default=30.0)
    p.add_argument("--rate", type=float, default=400.0, help="random datagrams a second")
    p.add_argument("--debug", type=int, default=0, help="the daemon's -d level")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--schedule", type=int, default=None, help="the daemon's schedule limit, ms")
    p.add_argument("--report", action="store_true", help="the daemon reports, see above")
    opts = p.parse_args()
    seed = opts.seed if opts.seed is not None else random.randrange(1 << 32)
    rng = random.Random(seed)

    board.enter_board()
    log = SyslogSink()
    gpio = GpioTree()
    args = ["-n", "-d", str(opts.debug)]
    settings = ""
    if opts.schedule is not None:
        settings += "schedule = %d\n" % opts.schedule
    if opts.report:
        settings += "report = yes\nname = %s\n" % NAME.decode()
    if settings:
        path = os.path.join(tempfile.mkdtemp(prefix="kelvaro-soak-"), "kelvaro.ini")
        with open(path, "w") as f:
            f.write("[kelvaro]\n" + settings)
        args += ["-f", path]
    reported = Reported() if opts.report else None
    proc = Proc("kelvaro", args)
    try:
        board.wait_until(lambda: board.group_joined() or not proc.running(), 10,
                         "the daemon to join")
        if not proc.running():
            fail("the daemon ended with %s at start:\n%s" % (proc.wait(), proc.stderr()))
        drops0 = udp_drops()

        def send_trigger(payload, carried, scheduled=False):
            if reported:
                reported.send_trigger(rng, payload, matching, carried, scheduled)
            else:
                board.send(payload)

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
                    send_trigger(COOKIE + tail, 0)
                    slots.append(None)
                elif lead:
                    # on CLOCK_REALTIME, from the recorder's CLOCK_MONOTONIC: the
                    # two clocks read within 20 us of each other, or a preemption
                    # between them would move the fire time off its slot
                    fire_ns = realtime_at(next_match)
                    send_trigger(COOKIE + struct.pack(">Q", fire_ns) + tail[:28], fire_ns, True)
                    slots.append(next_match)
                    scheduled += 1
                else:
                    # at once: no room for a fire time, the time 0, or one in the past
                    kind = rng.randrange(3)
                    past = time.clock_gettime_ns(time.CLOCK_REALTIME) - rng.randrange(1, 10**9)
                    send_trigger(COOKIE + (tail[:7], struct.pack(">Q", 0) + tail,
                                           struct.pack(">Q", past) + tail)[kind],
                                 (0, 0, past)[kind])
                    slots.append(None)
                matching += 1
                next_match = max(now, next_match) + 0.150 + rng.random() * 0.100
                lead = 0.010 + rng.random() * 0.110 if opts.schedule and rng.random() < 0.5 else 0.0
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(101)))
            if reported:
                # never the cookie: then no report may come back, whatever the bytes
                while data[:4] == COOKIE:
                    data = bytes(rng.randrange(256) for _ in range(len(data)))
                reported.send_random(data)
                reported.poll()
            else:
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
            if reported:
                board.wait_until(lambda: reported.poll() or reported.complete(), 5,
                                 "the reports")
        except AssertionError:
            pass
        if not proc.running():
            fail("the daemon ended with %s:\n%s" % (proc.wait(), proc.stderr()))
        end = (fd_count(proc.pid), rss_kb(proc.pid))
        drops = udp_drops() - drops0
        if reported:
            reported.poll()
            # The daemon's own count includes what its socket filter drops.
            unread_drops = socket_drops(reported.unread)
            own_drops = drops - unread_drops
            lost = (socket_drops(reported.reader), socket_drops(reported.randoms))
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
        if reported:
            late_reports = sum(1 for t in reported.triggers
                               if t["scheduled"] and t["fired"] and t["fired"][0] == LATE)
            summary += (", %d reports read for %d datagrams (%d scheduled fired late), "
                        "%d datagrams from the unread socket (%d reports dropped there), "
                        "%d datagrams to the random one, %d dropped elsewhere"
                        % (reported.reports, len(reported.triggers), late_reports,
                           reported.unread_sent, unread_drops, reported.random_received,
                           own_drops))
        print(summary)
        if status != 2:
            fail("status %d after SIGINT:\n%s" % (status, proc.stderr()))
        if reported:
            if own_drops or any(lost):
                fail("the kernel dropped %d datagrams, %d of them on the unread socket, %d on "
                     "the reading one and %d on the random one: lower --rate"
                     % ((drops, unread_drops) + lost))
            if not unread_drops:
                fail("no report to the unread socket was dropped: no pressure")
            reported.check(pulse_spans(events), board.realtime_reading()[1])
        elif drops:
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
        if reported:
            reported.close()


if __name__ == "__main__":
    main()
