#!/usr/bin/env python3
"""kelvaro against the floor: trigger latency, pulse width, idle cost, flood
cost, multi-camera skew, and scheduled triggers against a scheduled floor.

Every implementation runs unchanged on a board of its own, built as the
system tests build theirs (board.enter_board in camera.py: private network
and mount namespaces, a live syslog sink at /dev/log, the GPIO tree under
/sys/class/gpio). Samples of the programs are interleaved (A B C A B C
...), so that the machine's drift falls on all of them alike and the
ratios to the floor hold even where the absolute times do not. The GPIO
FIFOs are held by gpio_probe, which stamps every write with CLOCK_MONOTONIC
in C and sends the triggers, stamped just before their sendto().

  bench.py --bindir DIR --tooldir DIR [--out DIR] [--smoke]

--bindir holds kelvaro, --tooldir the floor, floor_mmsg, floor_sched,
gpio_probe, flood and libgpio_observer.so. kelvaro runs twice: on the sysfs files, and as
kelvaro-cdev on the GPIO character device (chip and line), with the GPIO
observer of the system tests answering its ioctls and writing each change
of the line into the same FIFOs, on a descriptor it holds open, so that the
same probe stamps both (cdev_command). The full run writes results.json,
results.md, plot.png and scheduled.png into --out; --only-scheduled runs
the scheduled test alone (measure_scheduled); --smoke runs every part a few
times and checks only that each trigger fired (no timing is judged), for CI.
"""

import argparse
import bisect
import datetime
import json
import math
import os
import platform
import random
import selectors
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import board  # noqa: E402

DIRECTION = "gpio64/direction"
VALUE = "gpio64/value"
OUT, IN, LOW = b"out\0", b"in\0", b"0\0"
WITNESS_NS = 5 * 10**6  # the two stamps of one write are never further apart
FLOOD_COUNT = 200000

EPILOG = """Parts, each of which can be run alone (the full run does them all):
  (none of the --only options)  everything below, into results/
  --only-scheduled              scheduled triggers, into results/scheduled/
  --only-auth                   the cost of a key, into results/auth/
  --only-report                 reports: kelvaro with `report = yes` beside kelvaro
                                without (immediate latency, CPU per trigger), then
                                fleets of N cameras with `schedule` and `report`
                                whose reports a sender collects (--report-cameras),
                                into results/report/
  --only-groups                 group cookies: kelvaro with 8 groups beside kelvaro
                                without and the floor (latency, paced and saturating
                                floods), into results/groups/
  --only-latency                the immediate trigger latency alone: kelvaro, every
                                --also program and the floor as lanes, in rounds
                                (--latency-rounds), into results/latency/

For example, as root after bench/run.sh has built build/bench:
  python3 bench/bench.py --bindir build/bench --tooldir build/bench/bench --only-report
  python3 bench/bench.py --bindir build/bench --tooldir build/bench/bench --only-groups
"""

# (name, command); filled in by main: kelvaro, the floor, the batched floor,
# then whatever --also adds
IMPLS = []
FLOOR = "floor"

FULL = dict(latency_triggers=500, latency_block=25, trigger_gap=0.180, idle_seconds=10.0,
            flood_rounds=4, flood_count=FLOOD_COUNT, paced_rate=50000, saturating_senders=8,
            cameras=(10, 50, 100), skew_rounds=6, skew_per_round=6, skew_gap=0.250, seed=1,
            scheduled=None, scheduled_shared=50, sched_rounds=8, sched_per_round=8,
            sched_ahead_ms=30, auth_rounds=4, auth_triggers=50, auth_flood_rounds=4,
            report_pinned=8, report_shared=50, report_triggers=48, report_gap=0.400,
            report_window_ms=300)
SMOKE = dict(latency_triggers=3, latency_block=2, trigger_gap=0.180, idle_seconds=0.3,
             flood_rounds=1, flood_count=2000, paced_rate=20000, saturating_senders=2,
             cameras=(2,), skew_rounds=1, skew_per_round=2, skew_gap=0.250, seed=1,
             scheduled=(2,), scheduled_shared=2, sched_rounds=1, sched_per_round=2,
             sched_ahead_ms=30, auth_rounds=1, auth_triggers=2, auth_flood_rounds=1,
             report_pinned=2, report_shared=0, report_triggers=2, report_gap=0.400,
             report_window_ms=300)


class Failure(Exception):
    pass


T0 = time.monotonic()


def log(text):
    print("[%6.1f s] %s" % (time.monotonic() - T0, text), file=sys.stderr, flush=True)


def now():
    return time.monotonic_ns()


# ------------------------------------------------------------ statistics

def pct(values, p):
    """Nearest-rank percentile; None for no values."""
    if not values:
        return None
    s = sorted(values)
    return s[max(0, min(len(s) - 1, math.ceil(p / 100.0 * len(s)) - 1))]


def summary(values):
    return {"n": len(values), "min": min(values, default=None), "p50": pct(values, 50),
            "p90": pct(values, 90), "p99": pct(values, 99), "max": max(values, default=None)}


# ------------------------------------------------------------ GPIO events

class Events:
    """GPIO writes as (ns, rel, bytes), in arrival order."""

    def __init__(self):
        self.items = []
        self.cond = threading.Condition()

    def add(self, line):
        ns, rel, *data = line.split(" ")
        with self.cond:
            self.items.append((int(ns), rel, bytes.fromhex(data[0] if data else "")))
            self.cond.notify_all()

    def wait(self, rel, data, after, timeout):
        """Time of the first write of `data` to `rel` at or after `after`, or None."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for when, r, d in self.items:
                    if when >= after and r == rel and d == data:
                        return when
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def prune(self, before):
        with self.cond:
            self.items = [e for e in self.items if e[0] >= before]

    def stamped(self):
        """The writes so far, each at the earlier of its probe's two stamps.

        A stamp comes late when the machine holds a probe thread back (by
        half a millisecond, now and then), never early; the reader of the
        FIFO and the inotify witness are held back at different times."""
        with self.cond:
            items = list(self.items)
        witnesses = {}
        for w, rel, _ in items:
            if rel.startswith("~"):
                witnesses.setdefault(rel[1:], []).append(w)
        for ws in witnesses.values():
            ws.sort()
        out = []
        for w, rel, d in items:
            if rel.startswith("~"):
                continue
            ws = witnesses.get(rel, [])
            i = bisect.bisect_left(ws, w)
            near = [x for x in ws[max(0, i - 1):i + 1] if abs(x - w) <= WITNESS_NS]
            out.append((min([w] + near), rel, d))
        out.sort()
        return out


def first(items, rel, data, after, before=None):
    """Time of the first write of `data` to `rel` in [after, before), or None."""
    for w, r, d in items:
        if w >= after and (before is None or w < before) and r == rel and d == data:
            return w
    return None


# ------------------------------------------------------------ boards

class Host:
    """A camera.py child: one board in network and mount namespaces of its own."""

    def __init__(self, name, loopback=False):
        self.name = name
        argv = [sys.executable, os.path.join(HERE, "camera.py")]
        if loopback:
            argv.append("--loopback")
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.buf = b""
        self.answers = []
        self.events = Events()
        self.cond = threading.Condition()
        self.pid = None       # the host, and so its network namespace
        self.prog_pid = None  # the program under test
        self.probe_pid = None

    def feed(self, data):
        """Called by the Hub's reader with whatever arrived; b"" at the end."""
        self.buf += data
        *lines, self.buf = self.buf.split(b"\n")
        for line in lines:
            text = line.decode()
            if text[:1].isdigit():
                self.events.add(text)
            else:
                with self.cond:
                    self.answers.append(text)
                    self.cond.notify_all()
        if not data:
            with self.cond:
                self.answers.append("eof")
                self.cond.notify_all()

    def send(self, text):
        self.p.stdin.write((text + "\n").encode())
        self.p.stdin.flush()

    def answer(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not self.answers:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("%s did not answer" % self.name)
                self.cond.wait(left)
            return self.answers.pop(0)

    def ask(self, text, want=None, timeout=30.0):
        self.send(text)
        got = self.answer(timeout)
        if want and not got.startswith(want):
            raise Failure("%s: %r answered %r" % (self.name, text, got))
        return got

    def udp(self):
        """The UDP counters of this board's namespace; InDatagrams counts what programs read."""
        with open("/proc/%d/net/snmp" % self.pid) as f:
            rows = [line.split() for line in f if line.startswith("Udp:")]
        return dict(zip(rows[0][1:], map(int, rows[1][1:])))


class Hub:
    """Hosts and the one thread that reads all of their output."""

    def __init__(self, hosts):
        self.hosts = list(hosts)
        self.sel = selectors.DefaultSelector()
        for h in self.hosts:
            os.set_blocking(h.p.stdout.fileno(), False)
            self.sel.register(h.p.stdout, selectors.EVENT_READ, h)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        try:
            for h in self.hosts:
                got = h.answer(60)
                if not got.startswith("ready "):
                    raise Failure("%s: %s" % (h.name, got))
                h.pid = int(got.split()[1])
        except BaseException:
            self.close()
            raise

    def _read(self):
        while self.sel.get_map():
            for key, _ in self.sel.select(0.2):
                data = os.read(key.fileobj.fileno(), 65536)
                key.data.feed(data)
                if not data:
                    self.sel.unregister(key.fileobj)

    def probes(self, hosts, tooldir, witness):
        for h in hosts:
            h.send("gpio " + os.path.join(tooldir, "gpio_probe") + (" -w" if witness else ""))
        for h in hosts:
            got = h.answer()
            if not got.startswith("R "):
                raise Failure("%s: gpio_probe did not start: %s" % (h.name, got))
            h.probe_pid = int(got.split()[1])

    def close(self):
        for h in self.hosts:
            try:
                h.send("quit")
                h.p.stdin.close()
            except OSError:
                pass
        for h in self.hosts:
            try:
                h.p.wait(15)
            except subprocess.TimeoutExpired:
                h.p.kill()
                h.p.wait()
        self.reader.join(5)


def start(host, argv):
    got = host.ask("start " + " ".join(argv))
    if not got.startswith("joined "):
        raise Failure("%s: %s %s" % (host.name, " ".join(argv), got))
    host.prog_pid = int(got.split()[1])


def cost(pid):
    """(CPU ns, context switches) of a process so far."""
    with open("/proc/%d/schedstat" % pid) as f:
        cpu = int(f.read().split()[0])
    switches = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if "ctxt_switches:" in line:  # voluntary and nonvoluntary
                switches += int(line.split()[1])
    return cpu, switches


CPUS = sorted(os.sched_getaffinity(0))


def pin(pid, cpus):
    """Moves every thread of a process onto `cpus`."""
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            os.sched_setaffinity(int(tid), cpus)
        except OSError:
            pass  # a thread that has just ended


def pin_probe(pid, cpus, witness_cpus):
    """The probe's readers on some CPUs, its inotify witness on others."""
    pin(pid, cpus)
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip() == "witness":
                    os.sched_setaffinity(int(tid), witness_cpus)
        except OSError:
            pass


def rotations(rounds, items):
    """A B C, then B C A, ...: each one leads as often as the others."""
    for r in range(rounds):
        k = r % len(items)
        yield r, items[k:] + items[:k]


# ------------------------------------------------------------ one board per program

class Lanes:
    """Every implementation on a board of its own, all running at once.

    Triggers go to the lanes in turn, so that consecutive samples of two
    programs are taken a few tens of milliseconds apart and the machine's
    drift, which moves medians by a third from one minute to the next,
    falls on all of them alike."""

    def __init__(self, args):
        self.hosts = {i[0]: Host(i[0], loopback=True) for i in IMPLS}
        self.hub = Hub(self.hosts.values())
        try:
            self.hub.probes(self.hosts.values(), args.tooldir, witness=True)
            for impl in IMPLS:
                start(self.hosts[impl[0]], impl[1])
            time.sleep(0.3)  # past the start-up writes and log lines
        except BaseException:
            self.close()
            raise

    def close(self):
        self.hub.close()


def match_pulses(events, sends, timeout_ns):
    """Per trigger stamp: (latency, width) from the lane's GPIO writes, or None.

    Each FIFO has its own reader thread, so "0" on value can be stamped
    before the "out" on direction written just ahead of it: the two are
    looked up independently, and only "in" is looked for after "0"."""
    out = []
    for j, t0 in enumerate(sends):
        end = sends[j + 1] if j + 1 < len(sends) else t0 + timeout_ns
        seq = [(w, rel, d) for w, rel, d in events if t0 <= w < end]
        t_out = next((w for w, rel, d in seq if rel == DIRECTION and d == OUT), None)
        t_low = next((w for w, rel, d in seq if rel == VALUE and d == LOW), None)
        t_in = next((w for w, rel, d in seq if rel == DIRECTION and d == IN and t_low
                     and w >= t_low), None)
        out.append((t_out - t0, t_in - t_low) if t_out and t_in else None)
    return out


def measure_latency(cfg, lanes, rng, res):
    # The lanes take turns in slots of `gap` / lanes: each lane's next trigger
    # comes `gap` after its last, and the end of one lane's pulse (100 ms on)
    # falls between two triggers of the others.
    #
    # Where a program and its probe happen to sleep matters more than any
    # difference between the programs: a wake-up that crosses from one cache
    # domain of the host to another, or lands on a busy CPU, costs tens of
    # microseconds. So every block of triggers puts all programs on the same
    # two CPUs and all probes on two others (their inotify witnesses on two
    # more), and the next block picks others. Two, not one: a sleeper whose
    # only CPU is busy wakes late, and that showed as pulses a millisecond
    # long in one program's p99 and not in the others'.
    names = [i[0] for i in IMPLS]
    slot = cfg["trigger_gap"] / len(names)
    total = cfg["latency_triggers"] * len(names)
    block = cfg["latency_block"] * len(names)
    cpu0 = {n: cost(h.prog_pid)[0] for n, h in lanes.hosts.items()}
    # Each block is a round of its own too: the CPU time at its start.
    marks = []
    begin = time.monotonic()
    for i in range(total):
        if i % block == 0:
            marks.append({n: cost(h.prog_pid)[0] for n, h in lanes.hosts.items()})
        if i % block == 0 and len(CPUS) >= 6:
            pick = rng.sample(CPUS, 6)
            for h in lanes.hosts.values():
                pin(h.prog_pid, set(pick[0:2]))
                pin_probe(h.probe_pid, set(pick[2:4]), set(pick[4:6]))
        due = begin + i * slot
        left = due - time.monotonic()
        if left > 0:
            time.sleep(left)
        lanes.hosts[names[i % len(names)]].send("t")
        if (i + 1) % (total // 4 or 1) == 0:
            log("latency: %d of %d triggers sent" % (i + 1, total))
    time.sleep(0.5)
    # Idle, every program costs nothing: what it spent meanwhile is its triggers'.
    cpu = {n: cost(h.prog_pid)[0] - cpu0[n] for n, h in lanes.hosts.items()}
    marks.append({n: cost(h.prog_pid)[0] for n, h in lanes.hosts.items()})
    for h in lanes.hosts.values():
        pin(h.prog_pid, CPUS)
        pin(h.probe_pid, CPUS)
    for name in names:
        ev = lanes.hosts[name].events
        items = ev.stamped()
        sends = [w for w, rel, _ in items if rel == "sendto"]
        got = match_pulses(items, sends, 2 * 10**9)
        lat = [g[0] for g in got if g]
        width = [g[1] for g in got if g]
        res[name]["latency"] = summary(lat)
        res[name]["latency_samples"] = lat
        res[name]["pulse"] = summary(width)
        res[name]["missed_triggers"] = sum(1 for g in got if g is None)
        res[name]["cpu_per_trigger_ns"] = cpu[name] / len(lat) if lat else None
        # Per block: its triggers' latencies, and the CPU time from its start
        # to the next one's (a pulse still under way then counts in the next).
        per = cfg["latency_block"]
        rounds = []
        for r in range(len(marks) - 1):
            part = [g[0] for g in got[r * per:(r + 1) * per] if g]
            spent = marks[r + 1][name] - marks[r][name]
            rounds.append({"p50": pct(part, 50), "n": len(part),
                           "cpu_per_trigger_ns": spent / len(part) if part else None})
        res[name]["rounds"] = rounds
        ev.prune(now())


def measure_idle(cfg, lanes, res):
    """All programs at once, none of them disturbed."""
    time.sleep(0.5)
    before = {n: cost(h.prog_pid) for n, h in lanes.hosts.items()}
    time.sleep(cfg["idle_seconds"])
    for n, h in lanes.hosts.items():
        c1, s1 = cost(h.prog_pid)
        c0, s0 = before[n]
        res[n]["idle"] = {"seconds": cfg["idle_seconds"], "cpu_ns": c1 - c0, "switches": s1 - s0}
        log("idle %s: %d switches, %d ns CPU" % (n, s1 - s0, c1 - c0))


def settle_udp(host, timeout=5.0):
    """Waits until the board's program has stopped reading datagrams."""
    deadline = time.monotonic() + timeout
    last = host.udp()["InDatagrams"]
    while time.monotonic() < deadline:
        time.sleep(0.1)
        cur = host.udp()["InDatagrams"]
        if cur == last:
            return
        last = cur


def one_flood(cfg, host, tooldir, rate, senders, cpus, payload=None):
    """cpus: the program's CPU, then the senders' CPUs. With a payload (hex)
    in place of the foreign datagram, no matching one follows, and "fired"
    counts the pulses that the flood itself set off."""
    if cpus:
        pin(host.prog_pid, {cpus[0]})
    c0, _ = cost(host.prog_pid)
    u0 = host.udp()
    begin = now()
    taskset = "taskset -c %s " % ",".join(map(str, cpus[1:])) if cpus else ""
    got = host.ask("flood %s%s %s %d %d %d %d %d%s" % (
        taskset, os.path.join(tooldir, "flood"), board.GROUP, board.PORT, cfg["flood_count"],
        rate, senders, 0 if payload else 1, " " + payload if payload else ""), "flood 0 ",
        timeout=120).split()
    sent_ns = int(got[got.index("ns") + 1])
    sender = {"sender_cpu_ns": int(got[got.index("child_cpu_ns") + 1]),
              "sender_sys_ns": int(got[got.index("child_sys_ns") + 1])}
    if payload:
        settle_udp(host)
        time.sleep(0.2)  # a pulse it set off would have begun by now
        c1, _ = cost(host.prog_pid)
        u1 = host.udp()
        pin(host.prog_pid, CPUS)
        outs = [w for w, rel, d in host.events.stamped() if w >= begin and rel == DIRECTION
                and d == OUT]
        return {"cpu_ns": c1 - c0, "received": u1["InDatagrams"] - u0["InDatagrams"],
                "dropped": u1["RcvbufErrors"] - u0["RcvbufErrors"], "send_ns": sent_ns,
                "fired": len(outs), **sender}
    match_ns = int(got[got.index("match") + 1])
    fired = host.events.wait(DIRECTION, OUT, match_ns, 3.0)
    if fired:
        host.events.wait(DIRECTION, IN, fired, 3.0)
    settle_udp(host)
    c1, _ = cost(host.prog_pid)
    u1 = host.udp()
    received = u1["InDatagrams"] - u0["InDatagrams"] - (1 if fired else 0)
    dropped = u1["RcvbufErrors"] - u0["RcvbufErrors"]
    # A socket filter's drops count as errors of their own: datagrams the
    # program has discarded, through the kernel, without reading them.
    filtered = u1["InErrors"] - u0["InErrors"] - dropped
    pin(host.prog_pid, CPUS)
    return {"cpu_ns": c1 - c0, "received": received, "filtered": filtered, "dropped": dropped,
            "send_ns": sent_ns, "fired": bool(fired),
            "match_latency_ns": fired - match_ns if fired else None, **sender}


def measure_flood(cfg, lanes, tooldir, rng, res):
    """One board at a time, the others idle; the order rotates every round.
    Within a round every program gets the same CPU and its flood the same
    senders' CPUs, for the reason given in measure_latency."""
    kinds = (("paced", cfg["paced_rate"], 1), ("saturating", 0, cfg["saturating_senders"]))
    names = [i[0] for i in IMPLS]
    trials = {n: {k[0]: [] for k in kinds} for n in names}
    for r, order in rotations(cfg["flood_rounds"], names):
        for kind, rate, senders in kinds:
            cpus = rng.sample(CPUS, 1 + senders) if len(CPUS) > senders else None
            for n in order:
                trials[n][kind].append(one_flood(cfg, lanes.hosts[n], tooldir, rate, senders,
                                                 cpus))
        log("flood round %d/%d done" % (r + 1, cfg["flood_rounds"]))
    for n, by_kind in trials.items():
        res[n]["flood"] = {}
        for kind, ts in by_kind.items():
            cpu = sum(t["cpu_ns"] for t in ts)
            got = sum(t["received"] + t.get("filtered", 0) for t in ts)
            sent = cfg["flood_count"] * len(ts)
            res[n]["flood"][kind] = {
                "trials": ts, "count": cfg["flood_count"],
                "cpu_per_datagram_ns": cpu / got if got else None,
                "cpu_per_sent_ns": cpu / sent,
                # On loopback the senders' sends run the receive path and the
                # socket filter in their own context, so unpaced their CPU time
                # is what a datagram costs the kernel and them. Paced, it is the
                # pacing's spin; and their system time alone is only sampled at
                # the tick here (no precise accounting), too coarse to compare.
                "sender_cpu_per_sent_ns": sum(t["sender_cpu_ns"] for t in ts) / sent,
                "cpu_per_flood_ns": cpu / len(ts),
                "received_fraction": got / (cfg["flood_count"] * len(ts)),
                "fired": sum(t["fired"] for t in ts), "floods": len(ts),
                "match_latency_ns": [t["match_latency_ns"] for t in ts],
                "rate_per_s": [cfg["flood_count"] * 1e9 / t["send_ns"] for t in ts]}


# ------------------------------------------------------------ many cameras

class Fleet:
    """N cameras and a sender, each on a board of its own, on one bridge."""

    def __init__(self, n, tooldir):
        self.bridge = "bhub"
        self.sender = Host("sender")
        self.cameras = [Host("cam%d" % k) for k in range(n)]
        self.hub = Hub([self.sender] + self.cameras)
        try:
            self._wire(tooldir)
        except BaseException:
            self.close()
            raise

    def _wire(self, tooldir):
        hosts = self.hub.hosts
        cmds = ["link add %s type bridge mcast_snooping 0" % self.bridge,
                "link set %s up" % self.bridge]
        for k, h in enumerate(hosts):
            cmds += ["link add h%d type veth peer name c%d" % (k, k),
                     "link set h%d master %s" % (k, self.bridge),
                     "link set h%d up" % k,
                     "link set c%d netns %d" % (k, h.pid)]
        subprocess.run(["ip", "-batch", "-"], input="\n".join(cmds) + "\n", text=True,
                       check=True)
        for k, h in enumerate(hosts):
            h.send("net c%d %s/16" % (k, self.address(k)))
        for h in hosts:
            if h.answer() != "ok":
                raise Failure("%s: network set-up failed" % h.name)
        self.hub.probes(self.cameras, tooldir, witness=False)

    def start(self, argv):
        for h in self.cameras:
            h.send("start " + " ".join(argv))
        for h in self.cameras:
            got = h.answer()
            if not got.startswith("joined "):
                raise Failure("%s: %s" % (h.name, got))
            h.prog_pid = int(got.split()[1])
        time.sleep(0.3)

    def stop(self):
        for h in self.cameras:
            h.send("stop")
        for h in self.cameras:
            h.answer()

    def trigger(self):
        return int(self.sender.ask("send", "sent ").split()[1])

    def trigger_at(self, ahead_ms):
        """(send stamp, fire time), both on the probes' clock."""
        got = self.sender.ask("sendat %d" % ahead_ms, "sent ").split()
        return int(got[1]), int(got[2])

    def report_at(self, ahead_ms, window_ms):
        """One trigger with a fire time, and the reports it drew: (send stamp
        and fire time on the probes' clock, fire time on CLOCK_REALTIME,
        CLOCK_REALTIME minus CLOCK_MONOTONIC, [(source, outcome, detail,
        time, arrival)])."""
        got = self.sender.ask("sendrep %d %d %d" % (ahead_ms, window_ms, len(self.cameras)),
                              "sent ", timeout=30 + window_ms / 1e3).split()
        reports = []
        for r in got[5:]:
            addr, outcome, detail, when, arrival = r.split(",")
            reports.append((addr, int(outcome), int(detail), int(when), int(arrival)))
        return int(got[1]), int(got[2]), int(got[3]), int(got[4]), reports

    def address(self, k):
        """The address of the k-th host: the sender is 0, the cameras follow."""
        return "10.77.%d.%d" % (k // 250, k % 250 + 1)

    def close(self):
        self.hub.close()
        subprocess.run(["ip", "link", "del", self.bridge], stderr=subprocess.DEVNULL)
        for k in range(len(self.hub.hosts)):
            subprocess.run(["ip", "link", "del", "h%d" % k], stderr=subprocess.DEVNULL)


def measure_skew(cfg, args, res):
    for n in cfg["cameras"]:
        log("skew: setting up %d cameras" % n)
        t_setup = time.monotonic()
        try:
            fleet = Fleet(n, args.tooldir)
        except (Failure, subprocess.CalledProcessError) as e:
            if n == cfg["cameras"][0]:
                raise
            log("skew: %d cameras do not fit here: %s" % (n, e))
            for i in IMPLS:
                res[i[0]].setdefault("skew", {})[str(n)] = {"error": str(e)}
            continue
        log("skew: %d cameras ready in %.1f s" % (n, time.monotonic() - t_setup))
        spreads = {i[0]: [] for i in IMPLS}
        lats = {i[0]: [] for i in IMPLS}
        missing = {i[0]: 0 for i in IMPLS}
        try:
            for r, order in rotations(cfg["skew_rounds"], IMPLS):
                for impl in order:
                    fleet.start(impl[1])
                    sends = []
                    for _ in range(cfg["skew_per_round"]):
                        t0 = time.monotonic()
                        sends.append(fleet.trigger())
                        left = cfg["skew_gap"] - (time.monotonic() - t0)
                        if left > 0:
                            time.sleep(left)
                    time.sleep(0.2)  # the last pulse's writes
                    stamped = [h.events.stamped() for h in fleet.cameras]
                    for j, ts in enumerate(sends):
                        firsts = []
                        nxt = sends[j + 1] if j + 1 < len(sends) else None
                        for items in stamped:
                            w = first(items, DIRECTION, OUT, ts, nxt)
                            if w is None:
                                missing[impl[0]] += 1
                            else:
                                firsts.append(w)
                        if len(firsts) >= 2:
                            spreads[impl[0]].append(max(firsts) - min(firsts))
                            lats[impl[0]].append(max(firsts) - ts)
                    fleet.stop()
                    for h in fleet.cameras:
                        h.events.prune(now())
        finally:
            fleet.close()
        for name in spreads:
            res[name].setdefault("skew", {})[str(n)] = {
                "spread": summary(spreads[name]), "last_latency": summary(lats[name]),
                "missing": missing[name], "cameras": n}
        log("skew: %d cameras done" % n)


# ------------------------------------------------------------ scheduled triggers

# (name, command); filled in by main: kelvaro with `schedule`, the scheduled
# floor, the immediate floor, then whatever --also-scheduled adds
SCHED_IMPLS = []
SCHED_FLOOR = "floor-sched"


def sched_cases(cfg):
    """(key, N, pinned): one camera per spare CPU, each pinned to a CPU of
    its own with every probe, host and the driver on the others; then the
    cameras sharing every CPU."""
    pinned = cfg["scheduled"]
    if pinned is None:
        # At least two CPUs stay for the probes, the sender and the driver.
        pinned = sorted({max(2, len(CPUS) // 2), len(CPUS) - 2})
    cases = [("pinned N=%d" % n, n, True) for n in pinned if 2 <= n <= len(CPUS) - 2]
    shared = cfg["scheduled_shared"]
    return cases + ([("shared N=%d" % shared, shared, False)] if shared else [])


def cpu_times():
    """The machine's (busy, idle, stolen) clock ticks so far, from /proc/stat;
    stolen (the hypervisor ran something else on a virtual CPU that wanted
    to run) is part of busy."""
    with open("/proc/stat") as f:
        ticks = [int(x) for x in f.readline().split()[1:]]
    return sum(ticks) - ticks[3] - ticks[4], ticks[3] + ticks[4], ticks[7]


def keep_awake(cpu):
    """A busy loop at the least priority there is (SCHED_IDLE) on one CPU.

    A probe whose CPU has halted is woken by the write it is to stamp, and
    on this kind of virtual machine that wake-up takes 100-200 µs: about
    the lateness to be measured, and different for every camera. With the
    loop, the probe's CPU is never halted, and the probe, at a real-time
    priority, takes it at once. Only the probes' CPUs get one: a camera's
    own wake-up from a halted CPU is what the measure is about."""
    def setup():
        os.sched_setaffinity(0, {cpu})
        os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))
    return subprocess.Popen(["sh", "-c", "while :; do :; done"], preexec_fn=setup)


def stop_keepers(keepers):
    """Ends the busy loops. Back at a normal priority first: at SCHED_IDLE a
    loop whose CPU is busy can wait a minute before it runs to take its
    SIGKILL."""
    for k in keepers:
        try:
            os.sched_setscheduler(k.pid, os.SCHED_OTHER, os.sched_param(0))
        except OSError:
            pass  # it has ended already
        k.kill()
    for k in keepers:
        k.wait()


def measure_scheduled(cfg, args, res):
    """One datagram with a fire time a few tens of ms ahead to N cameras.

    For every camera and trigger: its first "out" against the fire time
    (lateness; an "out" stamped before it was written before it, since a
    stamp is only ever late), against the send stamp, and the spread of the
    first "out" across the cameras. The CPU time of every program is read
    around its triggers. The immediate floor fires on arrival: only its
    spread and its latency from the send compare. In the pinned case the
    probes' CPUs are kept awake (keep_awake); in the shared case nothing
    is, since the cameras' CPUs are the probes' as well."""
    for key, n, pinned in sched_cases(cfg):
        log("scheduled: setting up %s" % key)
        fleet = Fleet(n, args.tooldir)
        cam_cpus = CPUS[:n]
        rest = set(CPUS[n:]) if pinned else set(CPUS)
        rows = {i[0]: {"spread": [], "late": [], "from_send": [], "early": 0, "missed": 0,
                       "cpu_ns": 0, "samples": 0, "margins": []} for i in SCHED_IMPLS}
        keepers = []
        ticks = cpu_times()
        try:
            if pinned:
                pin(os.getpid(), rest)
                for h in fleet.hub.hosts:
                    pin(h.pid, rest)
                    if h.probe_pid:
                        pin(h.probe_pid, rest)
                keepers = [keep_awake(cpu) for cpu in sorted(rest)]
            for _, order in rotations(cfg["sched_rounds"], SCHED_IMPLS):
                for name, argv in order:
                    fleet.start(argv)
                    if pinned:
                        for h, cpu in zip(fleet.cameras, cam_cpus):
                            pin(h.prog_pid, {cpu})
                    c0 = [cost(h.prog_pid)[0] for h in fleet.cameras]
                    sends = []
                    for _ in range(cfg["sched_per_round"]):
                        t0 = time.monotonic()
                        sends.append(fleet.trigger_at(cfg["sched_ahead_ms"]))
                        left = cfg["skew_gap"] - (time.monotonic() - t0)
                        if left > 0:
                            time.sleep(left)
                    time.sleep(0.2)  # the last pulse's writes
                    c1 = [cost(h.prog_pid)[0] for h in fleet.cameras]
                    row = rows[name]
                    # What a kelvaro at debug level 1 settled on, per camera.
                    said = [h.ask("margin", "margin ").split()[1] for h in fleet.cameras]
                    row["margins"] += [int(m) for m in said if m != "-"]
                    fleet.stop()
                    row["cpu_ns"] += sum(b - a for a, b in zip(c0, c1))
                    row["samples"] += n * len(sends)
                    stamped = [h.events.stamped() for h in fleet.cameras]
                    for j, (sent, fire) in enumerate(sends):
                        nxt = sends[j + 1][0] if j + 1 < len(sends) else None
                        firsts = []
                        for items in stamped:
                            w = first(items, DIRECTION, OUT, sent, nxt)
                            if w is None:
                                row["missed"] += 1
                                continue
                            firsts.append(w)
                            row["late"].append(w - fire)
                            row["from_send"].append(w - sent)
                            row["early"] += w < fire
                        if len(firsts) >= 2:
                            row["spread"].append(max(firsts) - min(firsts))
                    for h in fleet.cameras:
                        h.events.prune(now())
        finally:
            stop_keepers(keepers)
            if pinned:
                pin(os.getpid(), set(CPUS))
            fleet.close()
        # What the rest of the machine did meanwhile: every CPU but those
        # that the keepers held, less what this run's cameras, probes and
        # driver took (a few per cent), shows a disturbed case.
        busy, idle, stolen = (b - a for a, b in zip(ticks, cpu_times()))
        out = res.setdefault(key, {"cameras": n, "pinned": pinned, "programs": {},
                                   "machine_busy": busy / (busy + idle) if busy + idle else None,
                                   "machine_stolen": stolen / (busy + idle) if busy + idle else None,
                                   "keepers": len(keepers)})
        for name, row in rows.items():
            out["programs"][name] = {
                "spread": summary(row["spread"]), "lateness": summary(row["late"]),
                "from_send": summary(row["from_send"]), "early": row["early"],
                "missed": row["missed"], "triggers": row["samples"],
                "cpu_per_trigger_ns": row["cpu_ns"] / row["samples"] if row["samples"] else None,
                "spread_samples": row["spread"], "lateness_samples": row["late"],
                "from_send_samples": row["from_send"],
                "margins_us": row["margins"]}
        log("scheduled: %s done" % key)


def sched_table(sched, meta):
    """The scheduled measure as a Markdown table, a block of rows per case."""
    first_case = next(iter(sched.values()))
    names = list(first_case["programs"])
    others = [n for n in names if n != SCHED_FLOOR]
    head = ["| case | measure | %s | %s | target | kelvaro holds |" % (
        " | ".join(names), " | ".join("%s / %s" % (n, SCHED_FLOOR) for n in others)),
        "|---|---|%s---|---|" % ("---:|" * (len(names) + len(others)))]
    rows = []
    for key, case in sched.items():
        progs = case["programs"]

        def row(label, get, scale, digits, target="", holds=None):
            # The immediate floor has no fire time to be late for.
            vals = {n: None if n == FLOOR and label.startswith("lateness") else get(progs[n])
                    for n in names}
            cells = [fmt(vals[n], scale, digits) for n in names]
            cells += [fmt_ratio(ratio(vals[n], vals[SCHED_FLOOR])) for n in others]
            verdict = "" if holds is None else ("yes" if holds(vals) else "**no**")
            rows.append("| %s | %s | %s | %s | %s |" % (key, label, " | ".join(cells), target,
                                                       verdict))

        def within(limit, of=SCHED_FLOOR, cap=None):
            def holds(v):
                r = ratio(v["kelvaro"], v[of])
                return r is not None and r <= limit and (cap is None or v["kelvaro"] <= cap)
            return holds

        pinned = case["pinned"]
        if case.get("machine_busy") is not None:
            rows.append("| %s | machine busy, %d of %d CPUs kept awake (%%) | %s |%s |  |" % (
                key, case["keepers"], meta["nproc"], fmt(case["machine_busy"], 0.01, 0),
                " |" * (len(names) - 1 + len(others))))
        if case.get("machine_stolen") is not None:
            rows.append("| %s | of which stolen by the hypervisor (%%) | %s |%s |  |" % (
                key, fmt(case["machine_stolen"], 0.01, 0), " |" * (len(names) - 1 + len(others))))
        lat = lambda p: (lambda r: r["lateness"][p])  # noqa: E731
        spread = lambda p: (lambda r: r["spread"][p])  # noqa: E731
        if pinned:
            row("lateness p50 (µs)", lat("p50"), 1e3, 1, "≤ 50 µs",
                lambda v: v["kelvaro"] is not None and v["kelvaro"] <= 50e3)
            row("lateness p90 (µs)", lat("p90"), 1e3, 1, "≤ 0.5 × floor-sched", within(0.5))
            row("spread p50 (µs)", spread("p50"), 1e3, 1, "≤ 0.5 × floor-sched, ≤ 0.4 × floor",
                lambda v: within(0.5)(v) and within(0.4, of=FLOOR)(v))
        else:
            row("lateness p50 (µs)", lat("p50"), 1e3, 1, "≤ 0.7 × floor-sched", within(0.7))
            row("lateness p90 (µs)", lat("p90"), 1e3, 1)
            row("spread p50 (µs)", spread("p50"), 1e3, 1, "≤ 1.0 × floor-sched", within(1.0))
        for p in ("p99", "max"):
            row("lateness %s (µs)" % p, lat(p), 1e3, 1)
            row("spread %s (µs)" % p, spread(p), 1e3, 1)
        row("from the send p50 (µs)", lambda r: r["from_send"]["p50"], 1e3, 1)
        if any(r.get("margins_us") for r in progs.values()):
            # The last margin each camera logged in each round (debug level 1 only).
            for p in (50, 100):
                row("wake-up margin logged, p%d of rounds (µs)" % p,
                    lambda r, p=p: pct(r["margins_us"], p) if r.get("margins_us") else None, 1, 0)
        cpu = lambda r: r["cpu_per_trigger_ns"]  # noqa: E731
        row("CPU per camera and trigger (µs)", cpu, 1e3, 1, "kelvaro ≤ floor-sched + 2 ms",
            lambda v: v["kelvaro"] is not None and v["kelvaro"] - v[SCHED_FLOOR] <= 2e6)
        counts = lambda k: (lambda r: r[k])  # noqa: E731
        row("outs before the fire time", lambda r: r["early"] if r is not progs[FLOOR] else None,
            1, 0, "0",
            lambda v: v["kelvaro"] == 0)
        row("missed (of %d)" % progs["kelvaro"]["triggers"], counts("missed"), 1, 0, "0",
            lambda v: v["kelvaro"] == 0)
    load = " ".join("%.2f" % x for x in meta.get("load_before", ()))
    load_after = " ".join("%.2f" % x for x in meta.get("load_after", ()))
    notes = ("%s, nproc %d, kernel %s, source %s, load average %s before and %s after. "
             "Fire time %d ms after the send; %d triggers per program and case; the immediate "
             "floor fires on arrival, so only its spread and its latency from the send "
             "compare." % (
                 meta["date"], meta["nproc"], meta["kernel"], meta.get("source", "unknown"),
                 load or "?", load_after or "?", meta["sched_ahead_ms"],
                 meta["sched_rounds"] * meta["sched_per_round"]))
    return "\n".join(head + rows) + "\n\n" + notes + "\n"


def sched_plot(sched, meta, out, gnuplot, data):
    """Lateness (for the immediate floor, its latency from the send) and
    spread as distributions: a column per case, a line per program."""
    panels = {"lat": [], "spread": []}
    for c, (key, case) in enumerate(sched.items()):
        lines = {"lat": [], "spread": []}
        for i, (name, r) in enumerate(case["programs"].items()):
            immediate = name == FLOOR
            for kind, samples in (("lat", r["from_send_samples"] if immediate
                                   else r["lateness_samples"]),
                                  ("spread", r["spread_samples"])):
                s = sorted(samples)
                path = os.path.join(data, "%s-%d-%d.dat" % (kind, c, i))
                with open(path, "w") as f:
                    for j, v in enumerate(s):
                        f.write("%.3f %.5f\n" % (max(v, 1) / 1e3, (j + 1) / len(s)))
                title = name + (" (from the send)" if immediate and kind == "lat" else "")
                lines[kind].append("'%s' using 1:2 with steps lw 2 lc %d title '%s'" % (
                    path, i + 1, title))
        panels["lat"].append("set title 'Lateness against the fire time, %s'\n"
                             "set ylabel 'fraction of outs'\nplot %s" % (
                                 key, ", ".join(lines["lat"])))
        panels["spread"].append("set title 'Spread of the first \"out\", %s'\n"
                                "set ylabel 'fraction of triggers'\nplot %s" % (
                                    key, ", ".join(lines["spread"])))
    script = """
set terminal pngcairo size %d,900 font ',10'
set output '%s'
set multiplot layout 2,%d title 'Scheduled triggers (%s, nproc %d, fire time %d ms ahead)'
set xlabel 'µs (log scale)'
set logscale x
set xtics (3, 10, 30, 100, 300, 1000, 3000, 10000)
set grid
set key bottom right font ',9'
%s
%s
unset multiplot
""" % (480 * len(sched), os.path.join(out, "scheduled.png"), len(sched), meta["date"],
       meta["nproc"], meta["sched_ahead_ms"], "\n".join(panels["lat"]),
       "\n".join(panels["spread"]))
    subprocess.run([gnuplot], input=script, text=True, check=True)


# ------------------------------------------------------------ authenticated triggers

KEYED = "kelvaro-key"
# The same daemon, with an allow list that the flood's sender is not on: it
# receives every forged datagram as kelvaro-key does (with the sender's
# address) and drops it before the tag, which tells the receive loop's cost
# from the tag's.
UNTAGGED = "kelvaro-key-deny"


def keyed_command(bindir, workdir, extra=""):
    """kelvaro with a key, made by kelvaro-send -K as a user would; the key file's path."""
    key = os.path.join(workdir, "trigger.key")
    if not os.path.exists(key):
        subprocess.run([os.path.join(bindir, "kelvaro-send"), "-K", key], check=True)
    ini = os.path.join(workdir, "keyed%s.ini" % ("-deny" if extra else ""))
    with open(ini, "w") as f:
        f.write("[kelvaro]\nkey = %s\n%s" % (key, extra))
    return key, [os.path.join(bindir, "kelvaro"), "-n", "-f", ini]


def forged_payload():
    """The cookie, a fire time of now, and a tag that is not the key's: the
    socket filter lets it through, and the daemon must compute the tag to
    refuse it."""
    when = time.clock_gettime_ns(time.CLOCK_REALTIME)
    return (board.COOKIE + when.to_bytes(8, "big") + bytes([0xA5]) * 16).hex()


def hmac_ns(tooldir, cpu):
    """One tag's CPU time (ns), the fastest of three runs of hmac_cost on one CPU."""
    runs = []
    for _ in range(3):
        got = subprocess.run(["taskset", "-c", str(cpu), os.path.join(tooldir, "hmac_cost")],
                             capture_output=True, text=True, check=True).stdout.split()
        runs.append(float(got[got.index("ns_per_tag") + 1]))
    return min(runs)


def measure_auth(cfg, args, workdir, rng, res):
    """What the key costs.

    Signed triggers from kelvaro-send -k to kelvaro with a key, and plain
    ones from kelvaro-send to kelvaro without, in turns on the same CPU: the
    CPU time of each daemon per trigger that fired. Then a paced flood of
    forged triggers (the cookie, a fire time, a wrong tag) at kelvaro with
    the key, and the same flood of foreign datagrams at the floor, in turns
    on the same CPUs: the CPU time per datagram received, against the
    floor's plus one tag as hmac_cost measures it."""
    key, keyed = keyed_command(args.bindir, workdir)
    _, denying = keyed_command(args.bindir, workdir, "allow = 192.0.2.1\n")
    sender = os.path.join(args.bindir, "kelvaro-send")
    programs = {"kelvaro": [os.path.join(args.bindir, "kelvaro"), "-n"], KEYED: keyed,
                UNTAGGED: denying, FLOOR: [os.path.join(args.tooldir, "floor")]}
    hosts = {n: Host(n, loopback=True) for n in programs}
    hub = Hub(hosts.values())
    try:
        hub.probes(hosts.values(), args.tooldir, witness=False)
        for n, argv in programs.items():
            start(hosts[n], argv)
        time.sleep(0.3)
        triggers = {n: {"cpu_ns": 0, "sent": 0, "fired": 0} for n in ("kelvaro", KEYED)}
        for _, order in rotations(cfg["auth_rounds"], list(triggers)):
            cpu = rng.choice(CPUS)
            for n in order:
                h = hosts[n]
                pin(h.prog_pid, {cpu})
                c0, _ = cost(h.prog_pid)
                begin = now()
                argv = [sender, "-r", str(cfg["auth_triggers"]), "-w", "150"]
                h.ask("flood " + " ".join(argv + (["-k", key] if n == KEYED else [])),
                      "flood 0 ", timeout=120)
                time.sleep(0.3)  # the last pulse
                c1, _ = cost(h.prog_pid)
                pin(h.prog_pid, CPUS)
                fired = [w for w, rel, d in h.events.stamped() if w >= begin and rel == DIRECTION
                         and d == OUT]
                t = triggers[n]
                t["cpu_ns"] += c1 - c0
                t["sent"] += cfg["auth_triggers"]
                t["fired"] += len(fired)
                h.events.prune(now())
        log("auth: signed and plain triggers done")
        floods = {KEYED: [], UNTAGGED: [], FLOOR: []}
        for _, order in rotations(cfg["auth_flood_rounds"], list(floods)):
            cpus = rng.sample(CPUS, 2)
            for n in order:
                floods[n].append(one_flood(cfg, hosts[n], args.tooldir, cfg["paced_rate"], 1,
                                           cpus, None if n == FLOOR else forged_payload()))
        log("auth: floods done")
    finally:
        hub.close()
    tag_ns = hmac_ns(args.tooldir, rng.choice(CPUS))
    for n, t in triggers.items():
        res.setdefault(n, {})["trigger"] = dict(
            t, cpu_per_trigger_ns=t["cpu_ns"] / t["fired"] if t["fired"] else None)
    for n, ts in floods.items():
        got = sum(t["received"] for t in ts)
        res.setdefault(n, {})["flood"] = {
            "trials": ts, "count": cfg["flood_count"], "received": got,
            "cpu_per_datagram_ns": sum(t["cpu_ns"] for t in ts) / got if got else None,
            "received_fraction": got / (cfg["flood_count"] * len(ts)),
            "fired": sum(t["fired"] for t in ts), "floods": len(ts),
            "forged": n != FLOOR}
    res["hmac_ns"] = tag_ns


def auth_table(auth, meta):
    k, plain, f, u = auth[KEYED], auth["kelvaro"], auth[FLOOR], auth[UNTAGGED]
    tag = auth["hmac_ns"]
    kt, pt = k["trigger"], plain["trigger"]
    kf, ff = k["flood"], f["flood"]
    bound = ff["cpu_per_datagram_ns"] + tag if ff["cpu_per_datagram_ns"] else None
    rows = [
        "| measure | kelvaro | kelvaro-key | floor | target | kelvaro-key holds |",
        "|---|---:|---:|---:|---|---|",
        "| CPU per trigger (µs) | %s | %s | | | |" % (
            fmt(pt["cpu_per_trigger_ns"], 1e3, 1), fmt(kt["cpu_per_trigger_ns"], 1e3, 1)),
        "| triggers fired | %d/%d | %d/%d | | every one | %s |" % (
            pt["fired"], pt["sent"], kt["fired"], kt["sent"],
            "yes" if kt["fired"] == kt["sent"] else "**no**"),
        "| flood: CPU per datagram received (ns) | | %s (forged) | %s (foreign) | | |" % (
            fmt(kf["cpu_per_datagram_ns"], 1, 0), fmt(ff["cpu_per_datagram_ns"], 1, 0)),
        "| flood: the same, dropped before the tag by an allow list (ns) | | %s | | | |" % (
            fmt(u["flood"]["cpu_per_datagram_ns"], 1, 0)),
        "| one tag, hmac_cost (ns) | | %s | | | |" % fmt(tag, 1, 0),
        "| flood: against the floor's receive plus one tag | | %s | %s | ≤ 1.0 × | %s |" % (
            fmt_ratio(ratio(kf["cpu_per_datagram_ns"], bound)), fmt(bound, 1, 0),
            "yes" if bound and kf["cpu_per_datagram_ns"] <= bound else "**no**"),
        "| flood: received by the program (%%) | | %s | %s | | |" % (
            fmt(kf["received_fraction"], 0.01, 1), fmt(ff["received_fraction"], 0.01, 1)),
        "| forged datagrams that fired | | %d | | 0 | %s |" % (
            kf["fired"], "yes" if kf["fired"] == 0 else "**no**"),
    ]
    notes = ("%s, nproc %d, kernel %s, source %s. %d triggers per daemon from kelvaro-send "
             "(-k for kelvaro-key), 150 ms apart; %d paced floods of %d datagrams at %d/s "
             "per program." % (meta["date"], meta["nproc"], meta["kernel"],
                               meta.get("source", "unknown"), pt["sent"], kf["floods"],
                               meta["flood_count"], meta["paced_rate"]))
    return "\n".join(rows) + "\n\n" + notes + "\n"


# ------------------------------------------------------------ reports and groups

REPORTING = "kelvaro-report"
GROUPED = "kelvaro-groups"
ACCEPTED, FIRED = 1, 2
# Eight cookies besides the payload, none of them the foreign datagram's.
GROUPS = ("0x11111111 0x22222222 0x33333333 0x44444444 0x55555555 0x66666666 0x77777777 "
          "0x88888888")


def ini_command(bindir, workdir, name, text):
    """kelvaro with a configuration file of its own."""
    ini = os.path.join(workdir, name + ".ini")
    with open(ini, "w") as f:
        f.write("[kelvaro]\n" + text)
    return [os.path.join(bindir, "kelvaro"), "-n", "-f", ini]


def with_lanes(impls, args, body):
    """Runs body(lanes) with these programs as the lanes, each on a board of its own."""
    saved = IMPLS[:]
    IMPLS[:] = impls
    try:
        lanes = Lanes(args)
        try:
            body(lanes)
        finally:
            lanes.close()
    finally:
        IMPLS[:] = saved


def report_cases(cfg):
    """(key, N, pinned): one camera per CPU, the rest of the kit on the CPUs
    left over; then N cameras sharing every CPU."""
    cases = []
    n = cfg["report_pinned"]
    if n and 2 <= n <= len(CPUS) - 2:
        cases.append(("pinned N=%d" % n, n, True))
    elif n:
        cases.append(("shared N=%d" % n, n, False))
    if cfg["report_shared"]:
        cases.append(("shared N=%d" % cfg["report_shared"], cfg["report_shared"], False))
    return cases


def measure_reports(cfg, args, workdir, rng, res):
    """What `report = yes` costs a trigger, and what the reports tell a sender.

    First kelvaro without and with reports (and the floor) as lanes: the
    immediate latency and the CPU time per trigger, interleaved as in
    measure_latency; the probe's socket receives the reports and nobody
    reads them. Then N cameras with `schedule` and `report`, and a sender
    that collects the reports on the socket it sent from (camera.py
    sendrep): per fired report, its time minus the probe's stamp of that
    camera's falling edge; per trigger, the spread of the reported times
    beside the spread of the probes' stamps, and the time from the fire time
    until the sender's kernel had received every camera's fired report."""
    kelvaro = [os.path.join(args.bindir, "kelvaro"), "-n"]
    impls = [("kelvaro", kelvaro),
             (REPORTING, ini_command(args.bindir, workdir, "report", "report = yes\n")),
             (FLOOR, [os.path.join(args.tooldir, "floor")])]
    lanes_res = {i[0]: {} for i in impls}
    with_lanes(impls, args, lambda lanes: measure_latency(cfg, lanes, rng, lanes_res))
    res["lanes"] = lanes_res
    log("reports: latency done")
    argv = ini_command(args.bindir, workdir, "report-sched", "schedule = 1000\nreport = yes\n")
    res["fleet"] = {}
    for key, n, pinned in report_cases(cfg):
        log("reports: setting up %s" % key)
        fleet = Fleet(n, args.tooldir)
        keepers = []
        rest = set(CPUS[n:]) if pinned else set(CPUS)
        row = {"edge": [], "spread_reports": [], "spread_probes": [], "all_reports": [],
               "late_reports": [], "late_probes": [], "incomplete": 0, "missed_outs": 0,
               "outcomes": {}, "triggers": 0}
        try:
            if pinned:
                pin(os.getpid(), rest)
                for h in fleet.hub.hosts:
                    pin(h.pid, rest)
                    if h.probe_pid:
                        pin(h.probe_pid, rest)
                keepers = [keep_awake(cpu) for cpu in sorted(rest)]
            fleet.start(argv)
            if pinned:
                for h, cpu in zip(fleet.cameras, CPUS):
                    pin(h.prog_pid, {cpu})
            index = {fleet.address(k + 1): k for k in range(n)}
            sends = []
            for _ in range(cfg["report_triggers"]):
                t0 = time.monotonic()
                sends.append(fleet.report_at(cfg["sched_ahead_ms"], cfg["report_window_ms"]))
                left = cfg["report_gap"] - (time.monotonic() - t0)
                if left > 0:
                    time.sleep(left)
            time.sleep(0.2)
            stamped = [h.events.stamped() for h in fleet.cameras]
            fleet.stop()
        finally:
            stop_keepers(keepers)
            if pinned:
                pin(os.getpid(), set(CPUS))
            fleet.close()
        for j, (sent, fire_mono, fire_real, offset, reports) in enumerate(sends):
            nxt = sends[j + 1][0] if j + 1 < len(sends) else None
            outs = [first(items, DIRECTION, OUT, sent, nxt) for items in stamped]
            row["missed_outs"] += sum(1 for w in outs if w is None)
            got = [w for w in outs if w is not None]
            if len(got) >= 2:
                row["spread_probes"].append(max(got) - min(got))
            row["late_probes"] += [w - fire_mono for w in got]
            fired = {}
            for addr, outcome, detail, when, arrival in reports:
                k = "%d.%d" % (outcome, detail)
                row["outcomes"][k] = row["outcomes"].get(k, 0) + 1
                if outcome == FIRED and addr in index:
                    fired[addr] = (when, arrival)
            for addr, (when, _) in fired.items():
                w = outs[index[addr]]
                if w is not None:
                    row["edge"].append(when - offset - w)
                row["late_reports"].append(when - fire_real)
            times = [when for when, _ in fired.values()]
            if len(times) >= 2:
                row["spread_reports"].append(max(times) - min(times))
            if len(fired) == n:
                row["all_reports"].append(max(a for _, a in fired.values()) - fire_real)
            else:
                row["incomplete"] += 1
            row["triggers"] += 1
        out = {"cameras": n, "pinned": pinned, "keepers": len(keepers),
               "triggers": row["triggers"], "incomplete": row["incomplete"],
               "missed_outs": row["missed_outs"], "outcomes": row["outcomes"]}
        for name in ("edge", "spread_reports", "spread_probes", "all_reports", "late_reports",
                     "late_probes"):
            out[name] = summary(row[name])
            out[name + "_samples"] = row[name]
        res["fleet"][key] = out
        log("reports: %s done" % key)


def measure_groups(cfg, args, workdir, rng, res):
    """kelvaro with 8 group cookies beside kelvaro without and the floor, as
    lanes: the immediate latency, then the paced and saturating floods of
    foreign datagrams, which match none of the cookies."""
    impls = [("kelvaro", [os.path.join(args.bindir, "kelvaro"), "-n"]),
             (GROUPED, ini_command(args.bindir, workdir, "groups", "groups = %s\n" % GROUPS)),
             (FLOOR, [os.path.join(args.tooldir, "floor")])]
    for i in impls:
        res[i[0]] = {}

    def body(lanes):
        measure_latency(cfg, lanes, rng, res)
        log("groups: latency done")
        measure_flood(cfg, lanes, args.tooldir, rng, res)
    with_lanes(impls, args, body)


def measure_latency_only(cfg, args, res):
    """kelvaro, the --also programs and the floor as lanes: the immediate
    latency and the CPU per trigger, overall and round by round."""
    impls = [i for i in IMPLS if i[0] not in ("kelvaro-cdev", "floor-mmsg")]
    for i in impls:
        res[i[0]] = {}
    with_lanes(impls, args, lambda lanes: measure_latency(cfg, lanes, random.Random(cfg["seed"]),
                                                          res))


def latency_table(lat, meta):
    """Every lane's figures, and kelvaro's against each of the others."""
    names = list(lat)
    others = [n for n in names if n != "kelvaro"]
    k = lat["kelvaro"]
    rows = ["| measure | %s | %s |" % (" | ".join(names), " | ".join(
        "kelvaro / %s" % n for n in others)),
        "|---|%s|" % "|".join("---:" for _ in names + others)]

    def row(label, get, scale, digits):
        vals = [get(lat[n]) for n in names]
        rows.append("| %s | %s | %s |" % (label, " | ".join(fmt(v, scale, digits) for v in vals),
                                          " | ".join(fmt_ratio(ratio(get(k), get(lat[n])))
                                                     for n in others)))

    for p in ("p50", "p90", "p99"):
        row("latency %s (µs)" % p, lambda x, p=p: x["latency"][p], 1e3, 1)
    row("CPU per trigger (µs)", lambda x: x["cpu_per_trigger_ns"], 1e3, 1)
    rows.append("| triggers that fired | %s |%s" % (" | ".join(
        "%d/%d" % (lat[n]["latency"]["n"], lat[n]["latency"]["n"] + lat[n]["missed_triggers"])
        for n in names), " |" * len(others)))
    rounds = ["| round | %s | %s |" % (" | ".join("%s p50 (µs)" % n for n in names), " | ".join(
        "kelvaro / %s" % n for n in others)),
        "|---|%s|" % "|".join("---:" for _ in names + others)]
    lower = {n: 0 for n in others}
    for r in range(len(k["rounds"])):
        vals = [lat[n]["rounds"][r]["p50"] for n in names]
        rts = [ratio(k["rounds"][r]["p50"], lat[n]["rounds"][r]["p50"]) for n in others]
        for n, rt in zip(others, rts):
            lower[n] += rt is not None and rt <= 1.0
        rounds.append("| %d | %s | %s |" % (r + 1, " | ".join(fmt(v, 1e3, 1) for v in vals),
                                            " | ".join(fmt_ratio(rt) for rt in rts)))
    notes = ("%s, nproc %d, kernel %s, source %s, load average %.1f before and %.1f after. "
             "%d rounds of %d triggers per lane, interleaved trigger by trigger; the lanes: %s. "
             "kelvaro's p50 at or below the other's in %s of %d rounds." % (
                 meta["date"], meta["nproc"], meta["kernel"], meta.get("source", "unknown"),
                 meta["load_before"][0], meta.get("load_after", [float("nan")])[0],
                 len(k["rounds"]), meta["latency_block"],
                 "; ".join("%s: `%s`" % (n, c) for n, c in meta.get("lanes", [])),
                 ", ".join("%d (%s)" % (lower[n], n) for n in others), len(k["rounds"])))
    return "\n".join(rows) + "\n\n" + "\n".join(rounds) + "\n\n" + notes + "\n"


def report_table(rep, meta):
    lanes = rep["lanes"]
    k, r, f = lanes["kelvaro"], lanes[REPORTING], lanes[FLOOR]
    rows = ["| measure | kelvaro | kelvaro-report | floor | kelvaro-report / kelvaro | target "
            "| holds |", "|---|---:|---:|---:|---:|---|---|"]

    def lane_row(label, get, scale, digits, target="", holds=None):
        vals = [get(x) for x in (k, r, f)]
        verdict = "" if holds is None else ("yes" if holds(vals[0], vals[1]) else "**no**")
        rows.append("| %s | %s | %s | %s | %s |" % (
            label, " | ".join(fmt(v, scale, digits) for v in vals),
            fmt_ratio(ratio(vals[1], vals[0])), target, verdict))

    for p in ("p50", "p90", "p99"):
        target, holds = ("≤ 1.02 × kelvaro", lambda a, b: b <= 1.02 * a) if p == "p50" \
            else ("", None)
        lane_row("latency %s (µs)" % p, lambda x, p=p: x["latency"][p], 1e3, 1, target, holds)
    lane_row("CPU per trigger (µs)", lambda x: x["cpu_per_trigger_ns"], 1e3, 1,
             "≤ kelvaro + 30 µs", lambda a, b: b <= a + 30e3)
    lane_row("triggers missed", lambda x: x["missed_triggers"], 1, 0, "0",
             lambda a, b: b == 0)
    out = ["\n".join(rows)]
    for key, c in rep["fleet"].items():
        rows = ["| %s, %d triggers | p50 | p99 | max |" % (key, c["triggers"]),
                "|---|---:|---:|---:|"]
        for name, label in (("edge", "reported time − probe's stamp of the edge (µs)"),
                            ("spread_reports", "spread from the reports (µs)"),
                            ("spread_probes", "spread the probes saw (µs)"),
                            ("late_reports", "reported time − fire time (µs)"),
                            ("late_probes", "probe's stamp − fire time (µs)"),
                            ("all_reports", "fire time to the sender holding all %d fired "
                             "reports (ms)" % c["cameras"])):
            scale = 1e6 if name == "all_reports" else 1e3
            s = c[name]
            rows.append("| %s | %s | %s | %s |" % (label, fmt(s["p50"], scale, 1 if scale ==
                                                                 1e3 else 2),
                                                  fmt(s["p99"], scale, 1 if scale == 1e3 else 2),
                                                  fmt(s["max"], scale, 1 if scale == 1e3 else 2)))
        outcomes = ", ".join("%s: %d" % (o, n) for o, n in sorted(c["outcomes"].items()))
        rows.append("\nReports read (outcome.detail: count): %s. Triggers without every "
                    "camera's fired report: %d; outs the probes missed: %d; CPUs kept awake: "
                    "%d." % (outcomes, c["incomplete"], c["missed_outs"], c["keepers"]))
        out.append("\n".join(rows))
    notes = ("%s, nproc %d, kernel %s, source %s. %d triggers per lane; fleet triggers with a "
             "fire time %d ms ahead, %d ms apart, reports collected until every camera's fired "
             "report or %d ms after the fire time." % (
                 meta["date"], meta["nproc"], meta["kernel"], meta.get("source", "unknown"),
                 k["latency"]["n"], meta["sched_ahead_ms"], meta["report_gap"] * 1e3,
                 meta["report_window_ms"]))
    return "\n\n".join(out) + "\n\n" + notes + "\n"


def groups_table(grp, meta):
    k, g, f = grp["kelvaro"], grp[GROUPED], grp[FLOOR]
    rows = ["| measure | kelvaro | kelvaro-groups | floor | kelvaro-groups / kelvaro | target "
            "| holds |", "|---|---:|---:|---:|---:|---|---|"]

    def row(label, get, scale, digits, target="", limit=None):
        vals = [get(x) for x in (k, g, f)]
        rt = ratio(vals[1], vals[0])
        verdict = "" if limit is None else ("yes" if rt is not None and rt <= limit
                                            else "**no**")
        rows.append("| %s | %s | %s | %s | %s |" % (
            label, " | ".join(fmt(v, scale, digits) for v in vals), fmt_ratio(rt), target,
            verdict))

    for p in ("p50", "p90", "p99"):
        row("latency %s (µs)" % p, lambda x, p=p: x["latency"][p], 1e3, 1,
            "≤ 1.02 × kelvaro" if p == "p50" else "", 1.02 if p == "p50" else None)
    row("CPU per trigger (µs)", lambda x: x["cpu_per_trigger_ns"], 1e3, 1)
    for kind in ("paced", "saturating"):
        fl = lambda key, kind=kind: (lambda x: x["flood"][kind][key])  # noqa: E731
        row("%s: the program's CPU per datagram sent (ns)" % kind, fl("cpu_per_sent_ns"), 1, 1,
            "≤ 1.1 × kelvaro", 1.1)
        row("%s: the senders' CPU per datagram sent (ns)%s" % (
            kind, ", the pacing's spin" if kind == "paced" else ""),
            fl("sender_cpu_per_sent_ns"), 1, 0,
            "≤ 1.1 × kelvaro" if kind == "saturating" else "",
            1.1 if kind == "saturating" else None)
        row("%s: discarded by the program or its filter (%%)" % kind,
            fl("received_fraction"), 0.01, 1)
        rows.append("| %s: trigger right after it fired | %s | | every time | %s |" % (
            kind, " | ".join("%d/%d" % (x["flood"][kind]["fired"], x["flood"][kind]["floods"])
                             for x in (k, g, f)),
            "yes" if g["flood"][kind]["fired"] == g["flood"][kind]["floods"] else "**no**"))
    notes = ("%s, nproc %d, kernel %s, source %s. %d triggers per lane; floods of %d foreign "
             "datagrams, %d of each kind per program (paced: %d/s from one sender; saturating: "
             "%d unpaced senders). kelvaro-groups: `groups = %s`." % (
                 meta["date"], meta["nproc"], meta["kernel"], meta.get("source", "unknown"),
                 k["latency"]["n"], meta["flood_count"], meta["flood_rounds"],
                 meta["paced_rate"], meta["saturating_senders"], GROUPS))
    return "\n".join(rows) + "\n\n" + notes + "\n"


# ------------------------------------------------------------ reporting

def ratio(a, b):
    return a / b if a is not None and b else None


def fmt(v, scale=1.0, digits=1):
    return "—" if v is None else "%.*f" % (digits, v / scale)


def fmt_ratio(v):
    return "—" if v is None else "%.2f ×" % v


def table(res, meta):
    """The results as a Markdown table: every program, its ratio to the
    floor, and whether kelvaro meets each target."""
    names = list(res)
    others = [n for n in names if n != FLOOR]
    k, f = res["kelvaro"], res[FLOOR]
    rows = []

    def row(label, key, scale, digits, target="", holds=None):
        vals = {n: key(res[n]) for n in names}
        cells = [fmt(vals[n], scale, digits) for n in names]
        cells += [fmt_ratio(ratio(vals[n], vals[FLOOR])) for n in others]
        verdict = "" if holds is None else ("yes" if holds(vals) else "**no**")
        rows.append("| %s | %s | %s | %s |" % (label, " | ".join(cells), target, verdict))

    def rel(limit):
        return lambda v: ratio(v["kelvaro"], v[FLOOR]) is not None and \
            ratio(v["kelvaro"], v[FLOOR]) <= limit

    lat = lambda p: (lambda r: r["latency"][p])  # noqa: E731
    row("trigger latency p50 (µs)", lat("p50"), 1e3, 1, "≤ 1.10 × floor", rel(1.10))
    row("trigger latency p90 (µs)", lat("p90"), 1e3, 1, "≤ 1.25 × floor", rel(1.25))
    row("trigger latency p99 (µs)", lat("p99"), 1e3, 1)
    row("trigger latency max (µs)", lat("max"), 1e3, 1)
    pulse = lambda p: (lambda r: r["pulse"][p])  # noqa: E731
    row("pulse width min (ms)", pulse("min"), 1e6, 3, "≥ 99.9 ms",
        lambda v: v["kelvaro"] >= 99.9e6)
    row("pulse width p50 (ms)", pulse("p50"), 1e6, 3, "100.0–100.5 ms",
        lambda v: 100.0e6 <= v["kelvaro"] <= 100.5e6)
    row("pulse width p99 (ms)", pulse("p99"), 1e6, 3, "≤ floor + 0.5 ms",
        lambda v: v["kelvaro"] <= v[FLOOR] + 0.5e6)
    row("pulse width max (ms)", pulse("max"), 1e6, 3)
    secs = k["idle"]["seconds"]
    row("idle: context switches in %g s" % secs, lambda r: r["idle"]["switches"], 1, 0, "0",
        lambda v: v["kelvaro"] == 0)
    row("idle: CPU time in %g s (µs)" % secs, lambda r: r["idle"]["cpu_ns"], 1e3, 1, "0",
        lambda v: v["kelvaro"] == 0)
    for kind, limit in (("paced", 1.1), ("saturating", 1.0)):
        fl = lambda key, kind=kind: (lambda r: r["flood"][kind].get(key))  # noqa: E731
        row("%s flood: CPU per datagram (ns)" % kind, fl("cpu_per_datagram_ns"), 1, 0,
            "≤ %.1f × floor" % limit, rel(limit))
        row("%s flood: CPU time for the whole flood (ms)" % kind, fl("cpu_per_flood_ns"),
            1e6, 1)
        row("%s flood: discarded by the program, not lost (%%)" % kind,
            fl("received_fraction"), 0.01, 1)
        cells = ["%d/%d" % (res[n]["flood"][kind]["fired"], res[n]["flood"][kind]["floods"])
                 for n in names]
        held = k["flood"][kind]["fired"] == k["flood"][kind]["floods"]
        rows.append("| %s flood: trigger right after it fired | %s |%s every time | %s |" % (
            kind, " | ".join(cells), " |" * len(others), "yes" if held else "**no**"))
    for n in meta["cameras"]:
        key = str(n)
        if "spread" not in k["skew"].get(key, {}):
            rows.append("| skew N=%d | did not fit here |%s |" % (n, " |" * (len(names) +
                                                                         len(others))))
            continue
        for p in ("p50", "p90", "max"):
            target, holds = ("≤ 1.2 × floor", rel(1.2)) if n == 50 and p == "p50" else ("", None)
            row("skew N=%d %s (µs)" % (n, p), lambda r, p=p: r["skew"][key]["spread"][p],
                1e3, 1, target, holds)
    head = ["| measure | %s | %s | target | kelvaro holds |" % (
        " | ".join(names), " | ".join("%s / floor" % n for n in others)),
        "|---|%s---|---|" % ("---:|" * (len(names) + len(others)))]
    first = k["skew"].get(str(meta["cameras"][0]), {}).get("spread", {"n": 0})
    notes = ("%s, nproc %d, kernel %s, source %s, %.0f s. %d triggers per program for "
             "latency and "
             "pulse; floods of %d datagrams, %d of each kind per program (paced: %d/s from "
             "one sender; saturating: %d unpaced senders); %d triggers per N for the skew." % (
                 meta["date"], meta["nproc"], meta["kernel"], meta.get("source", "unknown"),
                 meta.get("seconds", 0),
                 k["latency"]["n"], meta["flood_count"], meta["flood_rounds"],
                 meta["paced_rate"], meta["saturating_senders"], first["n"]))
    return "\n".join(head + rows) + "\n\n" + notes + "\n"


def plot(res, sched, meta, out):
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        log("no gnuplot: no plot drawn")
        return
    with tempfile.TemporaryDirectory() as data:
        if res:
            draw(res, meta, out, gnuplot, data)
        if sched:
            sched_plot(sched, meta, out, gnuplot, data)


def draw(res, meta, out, gnuplot, data):
    for name in res:
        s = sorted(res[name]["latency_samples"])
        with open(os.path.join(data, "latency-%s.dat" % name), "w") as f:
            for i, v in enumerate(s):
                f.write("%.3f %.5f\n" % (v / 1e3, (i + 1) / len(s)))
    with open(os.path.join(data, "skew.dat"), "w") as f:
        for n in meta["cameras"]:
            cols = []
            for name in res:
                sk = res[name]["skew"].get(str(n), {})
                sp = sk.get("spread")
                cols += ["%.1f %.1f %.1f" % (sp["p50"] / 1e3, sp["p90"] / 1e3, sp["max"] / 1e3)
                         if sp and sp["n"] else "NaN NaN NaN"]
            f.write("%d %s\n" % (n, " ".join(cols)))
    names = list(res)
    lat_plots = ", ".join("'%s/latency-%s.dat' using 1:2 with steps lw 2 title '%s'" % (
        data, name, name) for name in names)
    skew_plots = ", ".join(
        "'%s/skew.dat' using ($1*(1+0.04*(%d-1))):%d:%d:%d with yerrorlines lw 2 "
        "title '%s (p50, bar to p90)'" % (data, i, 2 + 3 * i, 2 + 3 * i, 3 + 3 * i, name)
        for i, name in enumerate(names))
    script = """
set terminal pngcairo size 1400,560 font ',11'
set output '%s'
set multiplot layout 1,2 title 'kelvaro against the floor (%s, nproc %d)'
set title 'Trigger latency: sendto() to "out" on direction'
set xlabel 'latency (µs, log scale)'
set ylabel 'fraction of triggers'
set logscale x
set autoscale xfix
set offsets graph 0.05, graph 0.05, 0, 0
set xtics (50, 100, 150, 200, 300, 500, 700, 1000, 1500, 2000, 3000, 5000, 10000, 20000)
set grid
set key bottom right
plot %s
unset logscale x
set offsets 0, 0, graph 0.3, 0
set title 'Multi-camera skew: spread of the first "out" across N cameras'
set xlabel 'cameras N'
set ylabel 'spread (µs)'
set logscale x
set xrange [%g:%g]
set xtics (%s)
set yrange [0:*]
set key top left Left reverse
plot %s
unset multiplot
""" % (os.path.join(out, "plot.png"), meta["date"], meta["nproc"], lat_plots,
       min(meta["cameras"]) * 0.7, max(meta["cameras"]) * 1.4,
       ", ".join(str(n) for n in meta["cameras"]), skew_plots)
    subprocess.run([gnuplot], input=script, text=True, check=True)


# ------------------------------------------------------------ smoke check

def smoke_check(res, sched, auth, reports=None, groups=None):
    """The kit works when every program fired on every trigger; timing is not judged."""
    problems = []
    for key, c in (reports or {}).get("fleet", {}).items():
        if c["incomplete"] or c["missed_outs"] or not c["edge"]["n"]:
            problems.append("reports, %s: %d of %d triggers without every fired report, "
                            "%d outs missed" % (key, c["incomplete"], c["triggers"],
                                                c["missed_outs"]))
    lanes = dict((reports or {}).get("lanes", {}), **(groups or {}))
    for name, r in lanes.items():
        if r["missed_triggers"] or not r["latency"]["n"] or r["cpu_per_trigger_ns"] is None:
            problems.append("%s missed %d triggers" % (name, r["missed_triggers"]))
        for kind, fl in r.get("flood", {}).items():
            # The floor has no socket filter: a saturating flood can fill its
            # queue and drop the trigger behind it, as the main floods allow.
            lost = fl["fired"] != fl["floods"] and name != FLOOR
            if fl["received_fraction"] <= 0 or lost:
                problems.append("%s, %s flood: nothing discarded or no trigger after it" % (
                    name, kind))
    for name in ("kelvaro", KEYED) if auth else ():
        t = auth[name]["trigger"]
        if t["fired"] != t["sent"]:
            problems.append("%s fired %d of %d triggers" % (name, t["fired"], t["sent"]))
    for name in (KEYED, UNTAGGED) if auth else ():
        fl = auth[name]["flood"]
        if fl["fired"] or not fl["received"]:
            problems.append("%s, forged flood: %d received, %d fired" % (
                name, fl["received"], fl["fired"]))
    for key, case in sched.items():
        for name, r in case["programs"].items():
            if r["missed"] or not r["spread"]["n"]:
                problems.append("%s, scheduled %s: %d of %d missed" % (
                    name, key, r["missed"], r["triggers"]))
    for name, r in res.items():
        if r["missed_triggers"] or not r["latency"]["n"]:
            problems.append("%s missed %d triggers" % (name, r["missed_triggers"]))
        for kind, fl in r["flood"].items():
            if fl["received_fraction"] <= 0:
                problems.append("%s discarded nothing of the %s flood" % (name, kind))
        for n, sk in r["skew"].items():
            if "error" in sk or not sk["spread"]["n"]:
                problems.append("%s: no skew at N=%s" % (name, n))
        if "switches" not in r["idle"]:
            problems.append("%s: no idle figures" % name)
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], epilog=EPILOG,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bindir", help="where kelvaro is")
    ap.add_argument("--tooldir", help="where the floor and the probes are")
    ap.add_argument("--out")
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--also", action="append", default=[], metavar="NAME=COMMAND",
                    help="measure another program beside them, e.g. an older build")
    ap.add_argument("--also-scheduled", action="append", default=[], metavar="NAME=COMMAND",
                    help="measure another program in the scheduled test, e.g. with chrt")
    ap.add_argument("--only-scheduled", action="store_true",
                    help="run only the scheduled test (into --out, by default results/scheduled)")
    ap.add_argument("--only-auth", action="store_true",
                    help="run only the cost of authenticated triggers (into --out, by default "
                    "results/auth)")
    ap.add_argument("--only-report", action="store_true",
                    help="run only the cost and the figures of reports (`report = yes`), into "
                    "--out, by default results/report: kelvaro with and without reports as "
                    "lanes, then a fleet of cameras whose reports a sender collects")
    ap.add_argument("--report-cameras", metavar="P,S",
                    help="camera counts of the report fleets: one camera per CPU, then "
                    "cameras sharing every CPU (default 8,50; 0 leaves one out)")
    ap.add_argument("--only-groups", action="store_true",
                    help="run only the cost of group cookies, into --out, by default "
                    "results/groups: kelvaro with 8 groups beside kelvaro without and the "
                    "floor, latency and both floods")
    ap.add_argument("--only-latency", action="store_true",
                    help="run only the immediate trigger latency of kelvaro, the --also "
                    "programs and the floor, into --out, by default results/latency")
    ap.add_argument("--latency-rounds", metavar="R,T", default="8,40",
                    help="with --only-latency: R rounds of T triggers per program "
                    "(default 8,40)")
    ap.add_argument("--pinned", metavar="N,N", help="camera counts of the scheduled test's "
                    "pinned case (default: half the CPUs and all but two; 0: none)")
    ap.add_argument("--shared", type=int, metavar="N",
                    help="camera count of its shared case (default 50; 0: none)")
    ap.add_argument("--redraw", action="store_true",
                    help="only draw results.md and plot.png again from --out/results.json")
    args = ap.parse_args()
    if args.out is None:
        args.out = os.path.join(HERE, "results", "scheduled" if args.only_scheduled else
                                "auth" if args.only_auth else
                                "report" if args.only_report else
                                "groups" if args.only_groups else
                                "latency" if args.only_latency else "")
    if args.redraw:
        with open(os.path.join(os.path.abspath(args.out), "results.json")) as f:
            saved = json.load(f)
        report(saved.get("results"), saved.get("scheduled"), saved.get("auth"), saved["meta"],
               os.path.abspath(args.out), saved.get("report"), saved.get("groups"),
               saved.get("latency"))
        return 0
    if not args.bindir or not args.tooldir:
        ap.error("--bindir and --tooldir are needed")
    args.bindir = os.path.abspath(args.bindir)
    args.tooldir = os.path.abspath(args.tooldir)
    args.out = os.path.abspath(args.out)
    for d, prog, mode in [(args.bindir, "kelvaro", os.X_OK),
                          (args.bindir, "kelvaro-send", os.X_OK)] + [
            (args.tooldir, p, os.X_OK) for p in ("floor", "floor_mmsg", "floor_sched",
                                                 "gpio_probe", "flood", "hmac_cost")] + [
            (args.tooldir, "libgpio_observer.so", os.R_OK),
            (args.tooldir, "libclock_shim.so", os.R_OK)]:
        if not os.access(os.path.join(d, prog), mode):
            log("no %s in %s: build the project first" % (prog, d))
            return 1
    if shutil.which("ip") is None:
        log("SKIP: the benchmark needs ip (iproute2)")
        return board.SKIP
    workdir = tempfile.mkdtemp(prefix="kelvaro-bench-")
    IMPLS[:] = [("kelvaro", [os.path.join(args.bindir, "kelvaro"), "-n"]),
                ("kelvaro-cdev", cdev_command(args.bindir, args.tooldir, workdir)),
                (FLOOR, [os.path.join(args.tooldir, "floor")]),
                ("floor-mmsg", [os.path.join(args.tooldir, "floor_mmsg")])]
    for also in args.also:
        name, _, command = also.partition("=")
        IMPLS.append((name, command.split()))
    SCHED_IMPLS[:] = [("kelvaro", scheduled_command(args.bindir, workdir)),
                      (SCHED_FLOOR, [os.path.join(args.tooldir, "floor_sched")]),
                      (FLOOR, [os.path.join(args.tooldir, "floor")])]
    for also in args.also_scheduled:
        name, _, command = also.partition("=")
        SCHED_IMPLS.append((name, command.split()))
    cfg = dict(SMOKE if args.smoke else FULL)
    if args.pinned is not None:
        cfg["scheduled"] = tuple(int(n) for n in args.pinned.split(",") if int(n))
    if args.shared is not None:
        cfg["scheduled_shared"] = args.shared
    if args.report_cameras is not None:
        counts = [int(n) for n in args.report_cameras.split(",")] + [0]
        cfg["report_pinned"], cfg["report_shared"] = counts[0], counts[1]
    if args.only_latency:
        rounds, per = (int(n) for n in args.latency_rounds.split(","))
        cfg["latency_triggers"], cfg["latency_block"] = rounds * per, per
    board.enter_board()  # ends with status 77 without root
    # The bridge's links would otherwise send router solicitations and MLD reports.
    for conf in ("all", "default"):
        try:
            with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % conf, "w") as f:
                f.write("1")
        except OSError:
            pass
    parts = {"scheduled": args.only_scheduled, "auth": args.only_auth,
             "report": args.only_report, "groups": args.only_groups,
             "latency": args.only_latency}
    if not any(parts.values()):
        parts = dict.fromkeys(parts, True)
        parts["latency"] = False  # the full run measures it with everything else
    only = not all(v for n, v in parts.items() if n != "latency")
    res = {} if only else {i[0]: {} for i in IMPLS}
    latency = {}
    sched = {}
    auth = {}
    reports = {}
    groups = {}
    meta = {"date": datetime.date.today().isoformat(), "nproc": os.cpu_count(),
            "kernel": platform.release(), "smoke": args.smoke, "source": source_version(),
            "load_before": os.getloadavg(), **cfg}
    if parts["latency"]:
        meta["lanes"] = [(n, " ".join(c)) for n, c in IMPLS
                         if n not in ("kelvaro-cdev", "floor-mmsg")]
    started = time.monotonic()
    try:
        if parts["latency"]:
            measure_latency_only(cfg, args, latency)
        if parts["groups"]:
            measure_groups(cfg, args, workdir, random.Random(cfg["seed"]), groups)
        if res:
            lanes = Lanes(args)
            try:
                rng = random.Random(cfg["seed"])
                measure_latency(cfg, lanes, rng, res)
                measure_idle(cfg, lanes, res)
                measure_flood(cfg, lanes, args.tooldir, rng, res)
            finally:
                lanes.close()
        try:
            subprocess.run(["ip", "link", "add", "bprobe", "type", "bridge"], check=True,
                           stderr=subprocess.PIPE)
            subprocess.run(["ip", "link", "del", "bprobe"], check=True)
        except subprocess.CalledProcessError as e:
            log("SKIP: no Linux bridge here (%s); the multi-camera test cannot run"
                % e.stderr.decode().strip())
            return board.SKIP
        if res:
            measure_skew(cfg, args, res)
        if parts["scheduled"]:
            measure_scheduled(cfg, args, sched)
        if parts["auth"]:
            measure_auth(cfg, args, workdir, random.Random(cfg["seed"]), auth)
        if parts["report"]:
            measure_reports(cfg, args, workdir, random.Random(cfg["seed"]), reports)
        if args.smoke:
            # Rig status, a few times each part: its own driver, run here,
            # on this very module (its clock for the log lines, its CPUs).
            sys.modules.setdefault("bench", sys.modules[__name__])
            import status_bench
            status_problems = status_bench.smoke(args.bindir, args.tooldir, workdir)
        meta["seconds"] = time.monotonic() - started
        meta["load_after"] = os.getloadavg()
    finally:
        board.reap_orphans()
        shutil.rmtree(workdir, ignore_errors=True)
    if args.smoke:
        problems = smoke_check(res, sched, auth, reports, groups) + status_problems
        for p in problems:
            log("FAIL: " + p)
        log("smoke: %s in %.1f s" % ("failed" if problems else "the kit works", meta["seconds"]))
        return 1 if problems else 0
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump({"meta": meta, "results": res, "scheduled": sched, "auth": auth,
                   "report": reports, "groups": groups, "latency": latency}, f, indent=1)
    report(res, sched, auth, meta, args.out, reports, groups, latency)
    log("done in %.0f s; results in %s" % (meta["seconds"], args.out))
    return 0


def cdev_command(bindir, tooldir, workdir):
    """kelvaro on the character device, as a command for a board: a chip
    file in the board's own /dev, the observer preloaded, then the unchanged
    daemon in place of the script (the same process id)."""
    ini = os.path.join(workdir, "cdev.ini")
    with open(ini, "w") as f:
        f.write("[kelvaro]\nchip = gpiochip0\nline = 0\n")
    script = os.path.join(workdir, "kelvaro-cdev")
    asan = ":".join(x for x in (os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if x)
    with open(script, "w") as f:
        f.write("#!/bin/sh\n: >/dev/gpiochip0\n"
                "exec env LD_PRELOAD=%s GPIO_OBSERVER_CHIPS=gpiochip0:bench:1:CAM_TRIG "
                "GPIO_OBSERVER_MIRROR=/sys/class/gpio/gpio64 ASAN_OPTIONS=%s %s -n -f %s\n" % (
                    os.path.join(tooldir, "libgpio_observer.so"), asan,
                    os.path.join(bindir, "kelvaro"), ini))
    os.chmod(script, 0o755)
    return [script]


def scheduled_command(bindir, workdir):
    """kelvaro with scheduled triggers on, a limit well beyond the fire times sent."""
    ini = os.path.join(workdir, "scheduled.ini")
    with open(ini, "w") as f:
        f.write("[kelvaro]\nschedule = 1000\n")
    return [os.path.join(bindir, "kelvaro"), "-n", "-f", ini]


def source_version():
    """The commit measured, and whether the daemon's sources differ from it."""
    top = os.path.join(HERE, "..")
    try:
        head = subprocess.run(["git", "-C", top, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", top, "diff", "--quiet", "HEAD", "--", "kelvaro"])
        return head + (" with local changes to kelvaro/" if dirty.returncode else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def report(res, sched, auth, meta, out, reports=None, groups=None, latency=None):
    parts = []
    if latency:
        parts.append("## The immediate trigger latency\n\n" + latency_table(latency, meta))
    if res:
        parts.append(table(res, meta))
    if sched:
        parts.append("## Scheduled triggers\n\n" + sched_table(sched, meta))
    if auth:
        parts.append("## Authenticated triggers\n\n" + auth_table(auth, meta))
    if reports:
        parts.append("## Reports\n\n" + report_table(reports, meta))
    if groups:
        parts.append("## Group cookies\n\n" + groups_table(groups, meta))
    text = "\n".join(parts)
    with open(os.path.join(out, "results.md"), "w") as f:
        f.write(text)
    plot(res, sched, meta, out)
    print(text)


if __name__ == "__main__":
    sys.exit(main())
