#!/usr/bin/env python3
"""Rig status: what answering status queries costs a trigger, how closely
`kelvaro-send -S` measures each board's clock, and what a status run of a
whole rig takes.

  status_bench.py --bindir DIR --tooldir DIR [--out DIR] [--smoke]
                  [--rounds N] [--runs N] [--cameras N,N,...]

1. Lanes: kelvaro with `status = no` and with `status = yes`, each on a
   board of its own, on one bridge with a third host that sends a status
   query to the group every 10 ms. The cameras' bridge ports are isolated
   from each other, so that a probe's trigger, which loops back to its own
   daemon, reaches no other camera. The two lanes take turns trigger by
   trigger, as in bench.py's latency measure (the same CPUs for both, a new
   pick every block), over --rounds rounds; each round ends with a quiet
   window, queries and no triggers, which gives what the queries alone cost
   each daemon, so that the trigger's own CPU time can be told from theirs.
2. Fleets of N boards (--cameras, default 8,50,250), each daemon in test
   mode (-t) with `status = yes`, a name of its own and the clock shim
   preloaded: its CLOCK_REALTIME and its kernel's receive stamps a known
   shift from the sender's, spread over -5 .. +5 ms. A sender on the same
   bridge runs `kelvaro-send -S -j -e N` --runs times: every board's offset
   minus its shift is the error of the measure, beside the bound it gave
   (delay / 2); and the run's wall and CPU time, and the boards it counted.
   In the largest fleet, 8 and 50 of its boards also carry group cookies,
   and the runs take turns between asking them (-c) and asking every board,
   so that the cost of N = 8, 50 and all stands side by side in one rig.

Writes results.json (every sample) and results.md into --out (default
results/status/). --smoke runs each part a few times and checks only that
every trigger fired, every board answered and no error exceeded its bound.
"""

import argparse
import datetime
import json
import os
import platform
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402
from bench import board, summary, pct, cost, pin, pin_probe, log, Failure  # noqa: E402

OFF, ON = "kelvaro", "kelvaro-status"
SHIFT_US = 5000          # the boards' clocks lie within ± this of the sender's
GROUP8, GROUP50 = 0x5EB00008, 0x5EB00050

FULL = dict(rounds=10, per_round=48, block=16, trigger_gap=0.180, quiet_s=4.0,
            query_ms=10, runs=20, run_gap=0.5, cameras=(8, 50, 250), seed=1)
SMOKE = dict(rounds=1, per_round=3, block=2, trigger_gap=0.180, quiet_s=0.5,
             query_ms=10, runs=2, run_gap=0.3, cameras=(2,), seed=1)


class Rig:
    """A sender and N cameras, each on a board of its own, on one bridge."""

    def __init__(self, n, tooldir, isolated=False, probes=False):
        self.bridge = "bstat"
        self.sender = bench.Host("sender")
        self.cameras = [bench.Host("cam%d" % k) for k in range(n)]
        self.hub = bench.Hub([self.sender] + self.cameras)
        try:
            self._wire(isolated)
            if probes:
                self.hub.probes(self.cameras, tooldir, witness=True)
        except BaseException:
            self.close()
            raise

    def _wire(self, isolated):
        cmds = ["link add %s type bridge mcast_snooping 0" % self.bridge,
                "link set %s up" % self.bridge]
        for k, h in enumerate(self.hub.hosts):
            cmds += ["link add s%d type veth peer name t%d" % (k, k),
                     "link set s%d master %s" % (k, self.bridge),
                     "link set s%d up" % k,
                     "link set t%d netns %d" % (k, h.pid)]
            if isolated and k:
                # Isolated ports reach the sender's port only, never each other.
                cmds.append("link set s%d type bridge_slave isolated on" % k)
        subprocess.run(["ip", "-batch", "-"], input="\n".join(cmds) + "\n", text=True,
                       check=True)
        for k, h in enumerate(self.hub.hosts):
            h.send("net t%d %s/16" % (k, self.address(k)))
        for h in self.hub.hosts:
            if h.answer(60) != "ok":
                raise Failure("%s: network set-up failed" % h.name)

    def address(self, k):
        """The sender is 0, the cameras follow."""
        return "10.78.%d.%d" % (k // 250, k % 250 + 1)

    def start(self, argvs):
        for h, argv in zip(self.cameras, argvs):
            h.send("start " + " ".join(argv))
        for h in self.cameras:
            got = h.answer(60)
            if not got.startswith("joined "):
                raise Failure("%s: %s" % (h.name, got))
            h.prog_pid = int(got.split()[1])
        time.sleep(0.3)

    def run(self, argv, timeout=60):
        """(status, wall ns, user ns, system ns, output) of argv on the sender."""
        got = self.sender.ask("run " + " ".join(argv), "ran ", timeout=timeout).split()
        w = dict(zip(got[2::2], got[3::2]))
        out = bytes.fromhex(w["out"]) if w["out"] != "-" else b""
        return (int(got[1]), int(w["wall_ns"]), int(w["user_ns"]), int(w["sys_ns"]),
                out.decode())

    def close(self):
        self.hub.close()
        subprocess.run(["ip", "link", "del", self.bridge], stderr=subprocess.DEVNULL)
        for k in range(len(self.hub.hosts)):
            subprocess.run(["ip", "link", "del", "s%d" % k], stderr=subprocess.DEVNULL)


def ini(workdir, name, text):
    path = os.path.join(workdir, name + ".ini")
    with open(path, "w") as f:
        f.write("[kelvaro]\n" + text)
    return path


def busy():
    """A snapshot for busy_since."""
    return bench.cpu_times(), os.getloadavg()


def busy_since(snap):
    (b0, i0, s0), load0 = snap
    b1, i1, s1 = bench.cpu_times()
    total = (b1 - b0) + (i1 - i0)
    return {"busy_fraction": (b1 - b0) / total if total else None,
            "stolen_fraction": (s1 - s0) / total if total else None,
            "load_before": load0, "load_after": os.getloadavg()}


# ------------------------------------------------------------ the lanes

def measure_lanes(cfg, args, workdir, rng, res):
    """kelvaro with status off and on, trigger by trigger, in halves of a round
    with a query every 10 ms and without any, the two halves in turn first."""
    kelvaro = os.path.join(args.bindir, "kelvaro")
    argv = {OFF: [kelvaro, "-n", "-f", ini(workdir, "status-off", "status = no\n")],
            ON: [kelvaro, "-n", "-f", ini(workdir, "status-on", "status = yes\n")]}
    names = [OFF, ON]
    snap = busy()
    rig = Rig(2, args.tooldir, isolated=True, probes=True)
    halves = []
    quiet = []
    sent = answered = 0
    try:
        rig.start([argv[OFF], argv[ON]])
        hosts = dict(zip(names, rig.cameras))

        def queries(period_ms):
            got = rig.sender.ask("queries %d" % period_ms, "queries ").split()
            return int(got[1]), int(got[2])

        def triggers(r, queried):
            order = names[r % 2:] + names[:r % 2]
            slot = cfg["trigger_gap"] / len(names)
            total = cfg["per_round"] * len(names)
            block = cfg["block"] * len(names)
            c0 = {n: cost(h.prog_pid)[0] for n, h in hosts.items()}
            t_begin = bench.now()
            begin = time.monotonic()
            for i in range(total):
                if i % block == 0 and len(bench.CPUS) >= 6:
                    pick = rng.sample(bench.CPUS, 6)
                    for h in hosts.values():
                        pin(h.prog_pid, set(pick[0:2]))
                        pin_probe(h.probe_pid, set(pick[2:4]), set(pick[4:6]))
                left = begin + i * slot - time.monotonic()
                if left > 0:
                    time.sleep(left)
                hosts[order[i % len(order)]].send("t")
            time.sleep(0.5)  # the last pulse
            c1 = {n: cost(h.prog_pid)[0] for n, h in hosts.items()}
            for h in hosts.values():
                pin(h.prog_pid, bench.CPUS)
                pin(h.probe_pid, bench.CPUS)
            halves.append({"round": r, "queries": queried, "order": order, "begin": t_begin,
                           "end": bench.now(), "cpu_ns": {n: c1[n] - c0[n] for n in names}})

        def alone(r):
            """The queries and no triggers, both daemons on the same two CPUs."""
            if len(bench.CPUS) >= 2:
                pick = set(rng.sample(bench.CPUS, 2))
                for h in hosts.values():
                    pin(h.prog_pid, pick)
            q0 = {n: cost(h.prog_pid)[0] for n, h in hosts.items()}
            u0 = hosts[ON].udp()
            t0 = bench.now()
            time.sleep(cfg["quiet_s"])
            q1 = {n: cost(h.prog_pid)[0] for n, h in hosts.items()}
            u1 = hosts[ON].udp()
            quiet.append({"round": r, "ns": bench.now() - t0,
                          "cpu_ns": {n: q1[n] - q0[n] for n in names},
                          "received": u1["InDatagrams"] - u0["InDatagrams"],
                          "answered": u1["OutDatagrams"] - u0["OutDatagrams"]})
            for h in hosts.values():
                pin(h.prog_pid, bench.CPUS)

        for r in range(cfg["rounds"]):
            first_queried = r % 2 == 0
            for queried in (first_queried, not first_queried):
                if queried:
                    queries(cfg["query_ms"])
                    time.sleep(0.5)
                    triggers(r, True)
                    alone(r)
                    s, a = queries(0)
                    sent, answered = sent + s, answered + a
                    time.sleep(0.3)  # the last answers
                else:
                    triggers(r, False)
            log("lanes: round %d of %d done" % (r + 1, cfg["rounds"]))
        stamped = {n: hosts[n].events.stamped() for n in names}
    finally:
        rig.close()
    res["queries"] = {"period_ms": cfg["query_ms"], "sent": sent, "answered": answered}
    res["busy"] = busy_since(snap)
    res["quiet"] = quiet
    per = {}
    for n in names:
        items = stamped[n]
        sends = [w for w, rel, _ in items if rel == "sendto"]
        got = bench.match_pulses(items, sends, 2 * 10**9)
        per[n] = {}
        for queried, key in ((True, "queries"), (False, "none")):
            rows = []
            lat_all, width_all, missed = [], [], 0
            for hv in (x for x in halves if x["queries"] == queried):
                pairs = [(s, g) for s, g in zip(sends, got) if hv["begin"] <= s < hv["end"]]
                lat = [g[0] for _, g in pairs if g]
                lat_all += lat
                width_all += [g[1] for _, g in pairs if g]
                missed += sum(1 for _, g in pairs if g is None)
                rows.append({"round": hv["round"], "order": hv["order"], "triggers": len(pairs),
                             "fired": len(lat), "latency_p50_ns": pct(lat, 50),
                             "cpu_ns": hv["cpu_ns"][n], "span_ns": hv["end"] - hv["begin"],
                             "cpu_per_trigger_ns": hv["cpu_ns"][n] / len(lat) if lat else None})
            fired = len(lat_all)
            per[n][key] = {"rounds": rows, "latency": summary(lat_all),
                           "latency_samples": lat_all, "pulse": summary(width_all),
                           "missed_triggers": missed,
                           "cpu_per_trigger_ns": (sum(x["cpu_ns"] for x in rows) / fired
                                                  if fired else None)}
        span = sum(q["ns"] for q in quiet)
        per[n]["queries_alone_cpu_per_s_ns"] = (
            sum(q["cpu_ns"][n] for q in quiet) / span * 1e9 if span else None)
    received = sum(q["received"] for q in quiet)
    res["queries_alone"] = {
        "seconds": sum(q["ns"] for q in quiet) / 1e9, "received": received,
        "answered": sum(q["answered"] for q in quiet),
        "cpu_per_query_received_ns": (sum(q["cpu_ns"][ON] for q in quiet) / received
                                      if received else None)}
    res["programs"] = per
    res["rounds"] = cfg["rounds"]


# ------------------------------------------------------------ the fleets

def shifts_us(n):
    """-SHIFT_US .. +SHIFT_US in whole µs, one per board, none of them 0 but by chance."""
    if n == 1:
        return [SHIFT_US]
    return [-SHIFT_US + (2 * SHIFT_US * k) // (n - 1) for k in range(n)]


def parse_status(text):
    """(boards, summary) from kelvaro-send -S -j."""
    boards, total = [], None
    for line in text.splitlines():
        if not line.strip():
            continue
        obj = json.loads(line)
        if "summary" in obj:
            total = obj["summary"]
        else:
            boards.append(obj)
    return boards, total


def measure_fleet(cfg, args, workdir, n, res):
    """n boards with shifted clocks; kelvaro-send -S against them, --runs times per case."""
    kelvaro = os.path.join(args.bindir, "kelvaro")
    shim = os.path.join(args.tooldir, "libclock_shim.so")
    shifts = shifts_us(n)
    # A sanitized daemon (the debug build of bench.smoke) takes the shim after its runtime.
    asan = ":".join(x for x in (os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if x)
    # In a rig larger than 50, the first 8 and the first 50 boards also answer
    # to a group cookie each, so that one rig gives N = 8, 50 and all.
    cases = [("all", "0", n)]
    if n > 50:
        cases += [("group of 50", "0x%08X" % GROUP50, 50), ("group of 8", "0x%08X" % GROUP8, 8)]
    argvs = []
    for k in range(n):
        groups = [GROUP8] if k < 8 and n > 50 else []
        groups += [GROUP50] if k < 50 and n > 50 else []
        text = "status = yes\nname = cam%03d\n" % k
        if groups:
            text += "groups = %s\n" % " ".join("0x%08X" % g for g in groups)
        argvs.append(["env", "LD_PRELOAD=" + shim, "CLOCK_SHIFT_NS=%d" % (shifts[k] * 1000),
                      "ASAN_OPTIONS=" + asan, kelvaro, "-n", "-t", "-f",
                      ini(workdir, "fleet%d-%d" % (n, k), text)])
    log("fleet: setting up %d boards" % n)
    t_setup = time.monotonic()
    snap = busy()
    rig = Rig(n, args.tooldir)
    by_name = {"cam%03d" % k: shifts[k] for k in range(n)}
    out = {c[0]: {"cookie": c[1], "expected": c[2], "runs": []} for c in cases}
    try:
        rig.start(argvs)
        setup_s = time.monotonic() - t_setup
        log("fleet: %d boards ready in %.1f s" % (n, setup_s))
        send = os.path.join(args.bindir, "kelvaro-send")
        for r in range(cfg["runs"]):
            k = r % len(cases)
            for label, cookie, expect in cases[k:] + cases[:k]:
                u0 = rig.sender.udp()
                status, wall, user, system, text = rig.run(
                    [send, "-S", "-j", "-c", cookie, "-e", str(expect)])
                u1 = rig.sender.udp()
                boards, total = parse_status(text)
                errors = []
                for b in boards:
                    shift = by_name.get(b["name"])
                    if shift is None:
                        continue
                    errors.append({"name": b["name"], "shift_us": shift,
                                   "offset_us": b["offset_us"], "bound_us": b["bound_us"],
                                   "delay_us": b["delay_us"], "answers": b["answers"],
                                   "error_us": b["offset_us"] - shift})
                out[label]["runs"].append({
                    "status": status, "wall_ns": wall, "user_ns": user, "sys_ns": system,
                    "boards": total["boards"] if total else None,
                    "ignored": total["ignored"] if total else None,
                    "sender_rcvbuf_errors": u1["RcvbufErrors"] - u0["RcvbufErrors"],
                    "errors": errors})
                time.sleep(cfg["run_gap"])  # well within each board's 20 answers a second
            log("fleet %d: run %d of %d done" % (n, r + 1, cfg["runs"]))
    finally:
        rig.close()
    for c in out.values():
        runs = c["runs"]
        errs = [e for run in runs for e in run["errors"]]
        c["boards"] = summary([run["boards"] or 0 for run in runs])
        c["complete_runs"] = sum(1 for run in runs if run["boards"] == c["expected"])
        c["wall_ms"] = summary([run["wall_ns"] / 1e6 for run in runs])
        c["cpu_ms"] = summary([(run["user_ns"] + run["sys_ns"]) / 1e6 for run in runs])
        c["abs_error_us"] = summary([abs(e["error_us"]) for e in errs])
        c["error_us"] = summary([e["error_us"] for e in errs])
        c["bound_us"] = summary([e["bound_us"] for e in errs])
        c["answers"] = summary([e["answers"] for e in errs])
        c["beyond_bound"] = sum(1 for e in errs if abs(e["error_us"]) > e["bound_us"])
        c["measured"] = len(errs)
        c["statuses"] = sorted({run["status"] for run in runs})
    res[str(n)] = {"boards": n, "setup_s": setup_s, "busy": busy_since(snap), "cases": out}


# ------------------------------------------------------------ the table

def f(v, scale=1.0, digits=1):
    return "—" if v is None else "%.*f" % (digits, v / scale)


def table(res, meta):
    lines = []
    lanes = res.get("lanes")
    if lanes:
        p = lanes["programs"]
        lines += ["| figure | status off | status on | on / off, on − off | target | held |",
                  "|---|---:|---:|---:|---|---|"]
        for key, what in (("queries", "a query every %d ms" % lanes["queries"]["period_ms"]),
                          ("none", "no queries")):
            off, on = p[OFF][key], p[ON][key]
            for q in ("p50", "p90"):
                ratio = on["latency"][q] / off["latency"][q]
                target = key == "queries" and q == "p50"
                lines.append("| %s: latency %s (µs) | %s | %s | %.2f × | %s | %s |" % (
                    what, q, f(off["latency"][q], 1e3), f(on["latency"][q], 1e3), ratio,
                    "≤ 1.02 ×" if target else "",
                    ("yes" if ratio <= 1.02 else "**no**") if target else ""))
            more = (on["cpu_per_trigger_ns"] - off["cpu_per_trigger_ns"]) / 1e3
            target = key == "queries"
            lines.append("| %s: CPU per trigger (µs) | %s | %s | %+.1f µs | %s | %s |" % (
                what, f(off["cpu_per_trigger_ns"], 1e3), f(on["cpu_per_trigger_ns"], 1e3), more,
                "≤ + 10 µs" if target else "",
                ("yes" if more <= 10 else "**no**") if target else ""))
            lines.append("| %s: triggers fired / missed | %d / %d | %d / %d | | every one "
                         "| %s |" % (
                what, off["latency"]["n"], off["missed_triggers"], on["latency"]["n"],
                on["missed_triggers"],
                "yes" if not off["missed_triggers"] + on["missed_triggers"] else "**no**"))
        qa = lanes["queries_alone"]
        lines.append("| queries alone: CPU per second (µs) | %s | %s | | | |" % (
            f(p[OFF]["queries_alone_cpu_per_s_ns"], 1e3),
            f(p[ON]["queries_alone_cpu_per_s_ns"], 1e3)))
        lines += ["",
                  "Queries: %d sent, one every %d ms, %d answers read (a daemon answers at most "
                  "20 a second). Queries alone (%.0f s, no triggers): the daemon with status "
                  "received %d and answered %d, %.1f µs of its CPU per query received. %d rounds, "
                  "each a half with queries and a half without; per round, p50 latency on / off "
                  "with queries: %s." % (
                      lanes["queries"]["sent"], lanes["queries"]["period_ms"],
                      lanes["queries"]["answered"], qa["seconds"], qa["received"], qa["answered"],
                      (qa["cpu_per_query_received_ns"] or 0) / 1e3, lanes["rounds"], ", ".join(
                          "%.2f" % (a["latency_p50_ns"] / b["latency_p50_ns"])
                          for a, b in zip(p[ON]["queries"]["rounds"], p[OFF]["queries"]["rounds"])
                          if a["latency_p50_ns"] and b["latency_p50_ns"])), ""]
    fleets = res.get("fleets", {})
    if fleets:
        lines += ["| rig | asked | runs complete | \\|error\\| p50 (µs) | \\|error\\| max (µs) | "
                  "error p50, signed (µs) | "
                  "bound p50 (µs) | bound max (µs) | beyond the bound | answers per board p50 "
                  "| wall p50 (ms) | wall max (ms) | CPU p50 (ms) | CPU max (ms) |",
                  "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for n, fl in fleets.items():
            for label, c in fl["cases"].items():
                lines.append("| %s | %s (N = %d) | %d / %d | %s | %s | %s | %s | %s | %d of %d "
                             "| %s | %s | %s | %s | %s |" % (
                                 n, label, c["expected"], c["complete_runs"], len(c["runs"]),
                                 f(c["abs_error_us"]["p50"], 1, 2),
                                 f(c["abs_error_us"]["max"], 1, 2),
                                 f(c["error_us"]["p50"], 1, 2),
                                 f(c["bound_us"]["p50"]), f(c["bound_us"]["max"]),
                                 c["beyond_bound"], c["measured"], f(c["answers"]["p50"], 1, 0),
                                 f(c["wall_ms"]["p50"]), f(c["wall_ms"]["max"]),
                                 f(c["cpu_ms"]["p50"]), f(c["cpu_ms"]["max"])))
        lines.append("")
    lines.append("%s, nproc %d, %s, kernel %s, source %s, %.0f s; load average %s at the start, "
                 "%s at the end." % (meta["date"], meta["nproc"], meta["cpu"], meta["kernel"],
                                     meta["source"], meta.get("seconds", 0),
                                     " ".join("%.2f" % x for x in meta["load_before"]),
                                     " ".join("%.2f" % x for x in meta.get("load_after", ()))))
    return "\n".join(lines) + "\n"


def smoke_check(res):
    problems = []
    lanes = res.get("lanes")
    if lanes:
        for n, p in lanes["programs"].items():
            for key in ("queries", "none"):
                c = p[key]
                if c["missed_triggers"] or not c["latency"]["n"] or c["cpu_per_trigger_ns"] is None:
                    problems.append("%s, %s: %d triggers missed" % (n, key, c["missed_triggers"]))
        if not lanes["queries"]["answered"]:
            problems.append("no status query was answered")
    for n, fl in res.get("fleets", {}).items():
        for label, c in fl["cases"].items():
            if c["complete_runs"] != len(c["runs"]) or c["beyond_bound"] or not c["measured"]:
                problems.append("rig %s, %s: %d of %d runs complete, %d errors beyond the "
                                "bound" % (n, label, c["complete_runs"], len(c["runs"]),
                                           c["beyond_bound"]))
            if any(s not in (0, 3) for s in c["statuses"]):
                problems.append("rig %s, %s: kelvaro-send ended with %s" % (
                    n, label, c["statuses"]))
    return problems


def smoke(bindir, tooldir, workdir):
    """Every part a few times, for bench.py --smoke, in its board: the problems."""
    cfg = dict(SMOKE)
    args = argparse.Namespace(bindir=bindir, tooldir=tooldir)
    res = {"lanes": {}, "fleets": {}}
    measure_lanes(cfg, args, workdir, random.Random(cfg["seed"]), res["lanes"])
    for n in cfg["cameras"]:
        measure_fleet(cfg, args, workdir, n, res["fleets"])
    return smoke_check(res)


def cpu_model():
    with open("/proc/cpuinfo") as fh:
        for line in fh:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.machine()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bindir", required=True, help="where kelvaro and kelvaro-send are")
    ap.add_argument("--tooldir", required=True, help="where gpio_probe and libclock_shim.so are")
    ap.add_argument("--out", default=os.path.join(HERE, "results", "status"))
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--rounds", type=int, help="rounds of the lanes (default 10; 0: none)")
    ap.add_argument("--runs", type=int, help="kelvaro-send -S runs per rig and case (default 20)")
    ap.add_argument("--cameras", metavar="N,N", help="the rigs' sizes (default 8,50,250; "
                    "empty: none)")
    args = ap.parse_args()
    cfg = dict(SMOKE if args.smoke else FULL)
    if args.rounds is not None:
        cfg["rounds"] = args.rounds
    if args.runs is not None:
        cfg["runs"] = args.runs
    if args.cameras is not None:
        cfg["cameras"] = tuple(int(x) for x in args.cameras.split(",") if x.strip())
    args.bindir = os.path.abspath(args.bindir)
    args.tooldir = os.path.abspath(args.tooldir)
    for d, prog in ((args.bindir, "kelvaro"), (args.bindir, "kelvaro-send"),
                    (args.tooldir, "gpio_probe"), (args.tooldir, "libclock_shim.so")):
        if not os.path.exists(os.path.join(d, prog)):
            log("no %s in %s: build the project first" % (prog, d))
            return 1
    if shutil.which("ip") is None:
        log("SKIP: the benchmark needs ip (iproute2)")
        return board.SKIP
    board.enter_board()  # ends with status 77 without root
    for conf in ("all", "default"):
        try:
            with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % conf, "w") as fh:
                fh.write("1")
        except OSError:
            pass
    try:
        subprocess.run(["ip", "link", "add", "bprobe", "type", "bridge"], check=True,
                       stderr=subprocess.PIPE)
        subprocess.run(["ip", "link", "del", "bprobe"], check=True)
    except subprocess.CalledProcessError as e:
        log("SKIP: no Linux bridge here (%s)" % e.stderr.decode().strip())
        return board.SKIP
    meta = {"date": datetime.date.today().isoformat(), "nproc": os.cpu_count(),
            "cpu": cpu_model(), "kernel": platform.release(), "smoke": args.smoke,
            "source": bench.source_version(), "load_before": os.getloadavg(), **cfg}
    workdir = tempfile.mkdtemp(prefix="kelvaro-status-bench-")
    res = {"fleets": {}}
    started = time.monotonic()
    try:
        if cfg["rounds"]:
            res["lanes"] = {}
            measure_lanes(cfg, args, workdir, random.Random(cfg["seed"]), res["lanes"])
        for n in cfg["cameras"]:
            measure_fleet(cfg, args, workdir, n, res["fleets"])
        meta["seconds"] = time.monotonic() - started
        meta["load_after"] = os.getloadavg()
    finally:
        board.reap_orphans()
        shutil.rmtree(workdir, ignore_errors=True)
    if args.smoke:
        problems = smoke_check(res)
        for p in problems:
            log("FAIL: " + p)
        log("status smoke: %s in %.1f s" % ("failed" if problems else "the kit works",
                                            meta["seconds"]))
        return 1 if problems else 0
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "results.json"), "w") as fh:
        json.dump({"meta": meta, **res}, fh, indent=1)
    text = "## Rig status\n\n" + table(res, meta)
    with open(os.path.join(args.out, "results.md"), "w") as fh:
        fh.write(text)
    print(text)
    log("done in %.0f s; results in %s" % (meta["seconds"], args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
