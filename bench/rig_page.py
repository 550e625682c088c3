#!/usr/bin/env python3
"""The rig page's cost: render time and size of its three documents, and the
CPU the server takes per poll beside the CPU of the status query itself.

  bench/rig_page.py [--boards 250] [--rounds 40] [--out bench/results/rigpage]
  bench/rig_page.py --screenshot docs/rig-page.png

The rig is made up (the tests' fake boards, python/tests/test_rig_page.py):
`--boards` boards on a roster, two of them missing and one beyond the
limit, each with an hour of history at 5 s (720 polls), as the server holds
it after an hour. Each round renders /, /status.json and /metrics once and
makes one poll of the server (RigServer.poll_once with the made-up answer:
the history's update and the snapshot's swap), timed on the thread's CPU
clock and the wall clock; the parts take turns within each round, so that
the machine's drift falls on all alike. Where the package has
kelvaro.status, each round also makes one real status query (4 queries, 200
ms wait) to a responder process that answers for every board from its own
address on the loopback, in a private network namespace (root); its CPU is
this process's. Nothing here is judged: the figures go into results.md and
results.json beside their targets (render under 50 ms, a poll under 5 ms of
CPU). `--screenshot` draws the README's picture of a 12-board fake rig with
headless chromium.
"""

import argparse
import dataclasses
import datetime
import json
import os
import platform
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(TOP, "tests", "system"))
sys.path.insert(0, os.path.join(TOP, "python", "tests"))
sys.path.insert(0, os.path.join(TOP, "python"))

import kelvaro  # noqa: E402
import test_rig_page as fake  # noqa: E402
from kelvaro import rig as rigpage  # noqa: E402
from kelvaro import rig_render  # noqa: E402

EVERY = 5
LIMIT_US = 500.0
ANSWER = struct.Struct(">IBBBBQQQQIIIIIIIIIQ32s12s")
QUERY_MAGIC, ANSWER_MAGIC = 0x4B565351, 0x4B565341


def made_up(count):
    """The roster, the boards that answer, and a server with an hour of their history."""
    roster = ["cam-%03d" % i for i in range(1, count + 1)]
    boards = [fake.a_board(n, i, offset=((i * 37) % 61 - 30) * 1.5 if i != 9 else 512.0,
                           bound=4.0 + (i % 5) * 2.5, address="10.1.%d.%d" % (i // 250, i % 250))
              for i, n in enumerate(roster, 1) if i not in (7, count - 3)]
    rig = fake.a_rig(roster, boards)
    server = rigpage.RigServer(lambda: rig, roster, ("127.0.0.1", 0), every=EVERY,
                               max_offset_us=LIMIT_US)
    now = time.time()
    fake.fake_history(server, roster, boards, now - 3600 + EVERY, EVERY, now - EVERY)
    server.poll_once()
    return roster, rig, server


def measure(label, call, out):
    cpu, wall = time.thread_time(), time.perf_counter()
    result = call()
    out.setdefault(label, {"cpu_ms": [], "wall_ms": []})
    out[label]["cpu_ms"].append((time.thread_time() - cpu) * 1000)
    out[label]["wall_ms"].append((time.perf_counter() - wall) * 1000)
    return result


# ------------------------------------------------------------------ the status query

def responder(count):
    """Answers every status query on the group's port for `count` boards,
    each from its own loopback address, until standard input closes."""
    listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listen.bind(("", kelvaro.DEFAULT_PORT))
    listen.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                      socket.inet_aton(kelvaro.DEFAULT_GROUP) + socket.inet_aton("127.0.0.1"))
    outs = []
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.%d.%d" % (1 + i // 250, 1 + i % 250), kelvaro.DEFAULT_PORT))
        outs.append(s)
    print("ready", flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    while True:
        data, source = listen.recvfrom(256)
        if len(data) != 128 or struct.unpack_from(">I", data)[0] != QUERY_MAGIC:
            continue
        qid, t1 = struct.unpack_from(">QQ", data, 8)
        t2 = time.clock_gettime_ns(time.CLOCK_REALTIME)
        for i, s in enumerate(outs):
            t3 = time.clock_gettime_ns(time.CLOCK_REALTIME)
            s.sendto(ANSWER.pack(ANSWER_MAGIC, 1, 0, 3, 0, qid, t1, t2, t3, 16, 500, 3600 + i,
                                 kelvaro.DEFAULT_COOKIE, 300, 40 + i, 0, 0, 0, t2 - 10**9,
                                 ("cam-%03d" % (i + 1)).encode(), b"1.1.0"), source)


def query_cost(count, rounds):
    """[(CPU ms, wall ms, boards answered)] of kelvaro.status, or the reason there are none."""
    if not hasattr(kelvaro, "status"):
        return "this kelvaro package has no status()"
    if os.geteuid() != 0:
        return "not root: no private network namespace for the responder"
    import board
    board.enter_board()
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--responder",
                             str(count)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    try:
        if proc.stdout.readline().strip() != "ready":
            return "the responder did not start"
        roster = ["cam-%03d" % i for i in range(1, count + 1)]
        out = []
        for _ in range(rounds):
            cpu, wall = time.process_time(), time.perf_counter()
            got = kelvaro.status(expect=roster)
            out.append(((time.process_time() - cpu) * 1000,
                        (time.perf_counter() - wall) * 1000, len(got.boards)))
        return out
    finally:
        proc.stdin.close()
        proc.wait(10)


# ------------------------------------------------------------------ the run

def run(args):
    roster, rig, server = made_up(args.boards)
    now = time.time()
    times = {}
    sizes = {}

    def fresh():
        # The history as a poll has just left it: each board's chunks not yet joined.
        return dataclasses.replace(server.current(), history=server.history.view())

    parts = [
        ("render /", lambda: rig_render.render_html(fresh(), now)),
        ("render /status.json, first after a poll",
         lambda: rig_render.render_json(fresh(), now)),
        ("render /metrics", lambda: rig_render.render_metrics(server.current(), now)),
        ("the server's poll", server.poll_once),
    ]
    for name, call in parts[:3]:
        sizes[name] = len(call().encode("utf-8"))
    again = "render /status.json, again after the first"
    sizes[again] = sizes["render /status.json, first after a poll"]
    for k in range(args.rounds):
        # Each round in another order, so that no part always follows another.
        for name, call in parts[k % len(parts):] + parts[:k % len(parts)]:
            measure(name, call, times)
        # The history's text is made once per poll; what a second reader pays.
        rig_render.render_json(server.current(), now)
        measure(again, lambda: rig_render.render_json(server.current(), now), times)
    queries = query_cost(args.boards, max(5, args.rounds // 4))
    history = server.current().history
    result = {
        "date": datetime.date.today().isoformat(),
        "machine": "%s, nproc %d, %s, Python %s" % (
            cpu_model(), os.cpu_count() or 0, platform.release(), platform.python_version()),
        "source": git_head(),
        "boards": args.boards, "answered": len(rig.boards), "rounds": args.rounds,
        "history_samples": sum(len(s[0]) for s in history.values()),
        "sizes": sizes, "times": times,
        "status_query": queries,
    }
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(result, f, indent=1)
    text = table(result)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(text)
    print(text, end="")


def table(r):
    def med(name, key):
        return statistics.median(r["times"][name][key])

    lines = ["# The rig page: %d boards (%d answering), an hour of history (%d samples)"
             % (r["boards"], r["answered"], r["history_samples"]), "",
             "%s, %s, source %s; %d rounds." % (r["date"], r["machine"], r["source"],
                                              r["rounds"]), "",
             "| part | CPU p50 (ms) | wall p50 (ms) | wall max (ms) | size (bytes) | target |",
             "|---|---:|---:|---:|---:|---|"]
    for name in r["times"]:
        target = ("CPU < 5 ms" if name == "the server's poll" else
                  "< 50 ms" if name in ("render /", "render /metrics") else "")
        lines.append("| %s | %.2f | %.2f | %.2f | %s | %s |" % (
            name, med(name, "cpu_ms"), med(name, "wall_ms"), max(r["times"][name]["wall_ms"]),
            r["sizes"].get(name, ""), target))
    q = r["status_query"]
    if isinstance(q, str):
        lines.append("| kelvaro.status() | not measured: %s | | | | |" % q)
    else:
        lines.append("| kelvaro.status() (%d to %d of %d boards answered) | %.2f | %.2f | "
                     "%.2f | | (beside) |" % (
                         min(x[2] for x in q), max(x[2] for x in q), r["boards"],
                         statistics.median(x[0] for x in q), statistics.median(x[1] for x in q),
                         max(x[1] for x in q)))
    return "\n".join(lines) + "\n"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def git_head():
    got = subprocess.run(["git", "-C", TOP, "rev-parse", "--short", "HEAD"],
                         capture_output=True, text=True)
    return got.stdout.strip() or "unknown"


def screenshot(path):
    now = time.time()
    roster, boards = fake.fake_rig(now)
    server = rigpage.RigServer(lambda: fake.a_rig(roster, boards), roster, ("127.0.0.1", 0),
                               every=EVERY, max_offset_us=LIMIT_US)
    fake.fake_history(server, roster, boards, now - 3600 + EVERY, EVERY, now - EVERY)
    server.poll_once()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        shot = os.path.join(tempfile.mkdtemp(prefix="kelvaro-shot-"), "rig.png")
        made = fake.chromium("--screenshot=" + shot, "--window-size=1200,940",
                             "--force-device-scale-factor=1", "--hide-scrollbars",
                             "http://%s:%d/" % server.address)
        if made.returncode != 0:
            sys.exit("chromium failed: " + made.stderr[-2000:])
        shutil.copyfile(shot, path)
    finally:
        server.httpd.shutdown()
        server.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--boards", type=int, default=250)
    ap.add_argument("--rounds", type=int, default=40)
    ap.add_argument("--out", default=os.path.join(HERE, "results", "rigpage"))
    ap.add_argument("--screenshot", metavar="PNG", help="draw the 12-board picture, and stop")
    ap.add_argument("--responder", type=int, metavar="N", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.responder:
        responder(args.responder)
    elif args.screenshot:
        screenshot(args.screenshot)
    else:
        run(args)


if __name__ == "__main__":
    main()
