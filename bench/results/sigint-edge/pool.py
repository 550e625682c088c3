#!/usr/bin/env python3
"""Pools the scheduled runs in run*/ of this directory: lateness and spread
per program, per run and over all runs, the ratios of main (kelvaro) to the
build without the last look (kelvaro-nolook) and to its own copy on another
board (kelvaro-copy), and, round by round, how often main's median lateness
was at or below the other's. A round is one program's 8 triggers on every
camera; the programs take turns round by round."""
import glob
import json
import math
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PROGS = ("kelvaro", "kelvaro-nolook", "kelvaro-copy", "floor-sched")


def pct(xs, p):
    """Nearest-rank, as bench.py takes it."""
    s = sorted(xs)
    if not s:
        return float("nan")
    return s[max(0, min(len(s) - 1, math.ceil(p / 100.0 * len(s)) - 1))]


def figures(late, spread):
    return [pct(late, 50), pct(late, 90), pct(late, 99), pct(spread, 50), pct(spread, 90),
            max(spread)]


def main():
    runs = sorted(glob.glob(os.path.join(HERE, sys.argv[1] if len(sys.argv) > 1 else "run*",
                                       "results.json")))
    pooled = {}
    rounds = {}
    lines = []
    for path in runs:
        with open(path) as f:
            data = json.load(f)
        name = os.path.basename(os.path.dirname(path))
        meta = data["meta"]
        for key, case in data["scheduled"].items():
            progs = case["programs"]
            lines.append("%s %s: load %s before, %s after; machine busy %.0f %% (%d CPUs kept "
                         "awake), stolen %.1f %%" % (
                             name, key, " ".join("%.2f" % x for x in meta["load_before"]),
                             " ".join("%.2f" % x for x in meta["load_after"]),
                             100 * case["machine_busy"], case["keepers"],
                             100 * case["machine_stolen"]))
            per_round = case["cameras"] * meta["sched_per_round"]
            for p in PROGS:
                r = progs[p]
                late = [x / 1e3 for x in r["lateness_samples"]]
                spread = [x / 1e3 for x in r["spread_samples"]]
                pl = pooled.setdefault((key, p), ([], [], [0, 0, 0.0, 0]))
                pl[0].extend(late)
                pl[1].extend(spread)
                pl[2][0] += r["early"]
                pl[2][1] += r["missed"]
                pl[2][2] += r["cpu_per_trigger_ns"] * r["triggers"]
                pl[2][3] += r["triggers"]
                lines.append("  %-15s lateness p50 %7.1f p90 %7.1f p99 %7.1f  spread p50 %6.1f "
                             "p90 %7.1f max %7.1f  (µs)  CPU/trigger %.1f µs  early %d missed %d"
                             % ((p,) + tuple(figures(late, spread)) +
                                (r["cpu_per_trigger_ns"] / 1e3, r["early"], r["missed"])))
                if r["missed"] == 0:
                    rounds.setdefault((key, p), []).extend(
                        pct(late[i:i + per_round], 50) for i in range(0, len(late), per_round))
            for other in ("kelvaro-nolook", "kelvaro-copy"):
                a = pct(progs["kelvaro"]["lateness_samples"], 50)
                b = pct(progs[other]["lateness_samples"], 50)
                lines.append("  kelvaro / %s, lateness p50: %.2f ×" % (other, a / b))
    lines.append("")
    lines.append("pooled over %d runs (µs):" % len(runs))
    for (key, p), (late, spread, c) in pooled.items():
        lines.append("  %s %-15s n=%d lateness p50 %7.1f p90 %7.1f p99 %7.1f  spread p50 %6.1f "
                     "p90 %7.1f max %7.1f  CPU/trigger %.1f  early %d missed %d  over 0.5 ms %d" % (
                         (key, p, len(late)) + tuple(figures(late, spread)) +
                         (c[2] / c[3] / 1e3, c[0], c[1], sum(x > 500 for x in late))))
    keys = sorted({k for k, _ in pooled})
    for key in keys:
        main_late = pooled[(key, "kelvaro")][0]
        main_spread = pooled[(key, "kelvaro")][1]
        for other in ("kelvaro-nolook", "kelvaro-copy", "floor-sched"):
            late, spread, _ = pooled[(key, other)]
            lines.append("  %s kelvaro / %s: lateness p50 %.2f ×, p90 %.2f ×, p99 %.2f ×; "
                         "spread p50 %.2f ×" % (
                             key, other, pct(main_late, 50) / pct(late, 50),
                             pct(main_late, 90) / pct(late, 90),
                             pct(main_late, 99) / pct(late, 99),
                             pct(main_spread, 50) / pct(spread, 50)))
            a, b = rounds.get((key, "kelvaro"), []), rounds.get((key, other), [])
            if a and len(a) == len(b):
                at_or_below = sum(x <= y for x, y in zip(a, b))
                diffs = [x - y for x, y in zip(a, b)]
                lines.append("    rounds with kelvaro's median lateness at or below %s's: %d of "
                             "%d; the difference of the round medians p50 %+.1f µs (p10 %+.1f, "
                             "p90 %+.1f)" % (other, at_or_below, len(a), pct(diffs, 50),
                                             pct(diffs, 10), pct(diffs, 90)))
                # Rounds drawn again with replacement: how far the mean of the
                # paired differences moves by which rounds the runs happened to get.
                rng = random.Random(1)
                means = sorted(sum(rng.choice(diffs) for _ in diffs) / len(diffs)
                               for _ in range(10000))
                lines.append("    mean difference %+.2f µs, 95 %% of 10 000 resamplings of the "
                             "rounds within %+.2f to %+.2f µs" % (
                                 sum(diffs) / len(diffs), means[249], means[9749]))
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
