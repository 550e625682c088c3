"""The rig page (python3 -m kelvaro.rig) from outside.

The renderer and the server are fed made-up polls (RigStatus values built
here); the pages are read as a browser and a Prometheus server read them:
the HTML through html.parser and Debian's chromium (headless), /metrics
through Debian's prometheus_client parser. The command line is run as a
program; and on a rig of real daemons (tests/system/rig.py) /status.json
and /metrics are held to kelvaro-send -S -j's view of the same boards.
"""

import dataclasses
import html.parser
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system"))
sys.path.insert(0, PACKAGE)

import board  # noqa: E402
import kelvaro  # noqa: E402
import rig  # noqa: E402
from kelvaro import rig as rigpage  # noqa: E402
from kelvaro import rig_render  # noqa: E402

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # the test that needs it says so
    text_string_to_metric_families = None

CHROMIUM = "/usr/bin/chromium"


# --------------------------------------------------------------- the data

BoardStatus = kelvaro.BoardStatus
RigStatus = kelvaro.RigStatus
FLAGS = {"report": True, "schedule": True, "key": False, "require_sync": False,
         "chardev": False, "test_mode": False, "interface_gone": False}


def a_board(name, index, offset=12.0, bound=8.0, clock="synchronised", **more):
    fields = dict(address="10.0.0.%d" % (10 + index), name=name, software="1.1.0",
                  clock=clock, clock_error_us=16, max_error_us=500, offset_us=offset,
                  delay_us=2 * bound, bound_us=bound, up_s=93784 + index, payload=0x44DB7852,
                  margin_us=300, fired=40 + index, refused=index % 3, failed=0, duplicates=2,
                  pending=index % 2, last_edge=1767225600123456789 + index, flags=dict(FLAGS),
                  answers=4)
    fields.update(more)
    return BoardStatus(**fields)


def a_rig(roster, boards, ignored=0):
    """A RigStatus as the package makes one of these answers."""
    boards = sorted(boards, key=lambda b: (b.name, b.address))
    names = {b.name for b in boards}
    offsets = [b.offset_us for b in boards]
    clocks = [b.clock for b in boards]
    return RigStatus(
        boards=boards, expected=len(roster),
        missing=sum(1 for n in roster if n not in names),
        missing_names=[n for n in roster if n not in names],
        unexpected_names=sorted(names - set(roster)), ignored=ignored,
        synchronised=clocks.count("synchronised"),
        unsynchronised=clocks.count("not synchronised"), unknown=clocks.count("unknown"),
        offset_min_us=min(offsets) if offsets else None,
        offset_max_us=max(offsets) if offsets else None,
        spread_us=max(offsets) - min(offsets) if offsets else None)


def snapshot(roster, boards, max_offset_us=500.0, every=5):
    """What the server holds after one poll that returned `boards`, at 1000 s."""
    r = a_rig(roster, boards)
    history = rig_render.History(every)
    history.add(1000.0, r)
    return rig_render.Snapshot(roster=tuple(roster), max_offset_us=max_offset_us, every=every,
                               rig=r, data_time=1000.0, poll_time=1000.0,
                               poll_ok=bool(boards),
                               poll_error=None if boards else "no board answered",
                               history=history.view())


def cams(n):
    return ["cam-%02d" % i for i in range(1, n + 1)]


# --------------------------------------------------------------- reading the page

class Page(html.parser.HTMLParser):
    """What a reader sees of the page: the verdict, the table's rows (cells'
    texts, badges), the SVGs' texts, and every element's tag."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags = []
        self.verdict = ""
        self.verdict_class = ""
        self.poll = ""
        self.rows = []
        self.svg_texts = []
        self.refresh = None
        self._in = []
        self._row = None
        self._cell = None
        self._svg = 0
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.tags.append(tag)
        self._in.append((tag, a.get("id"), a.get("class") or ""))
        if tag == "meta" and a.get("http-equiv") == "refresh":
            self.refresh = a.get("content")
        if a.get("id") == "verdict":
            self.verdict_class = a.get("class")
        if tag == "svg":
            self._svg += 1
        if tag == "tr" and self._inside("tbody"):
            self._row = {"cells": [], "badges": []}
        if tag == "td" and self._row is not None:
            self._cell = ""
        if tag in ("meta", "br", "img", "input", "link"):
            self._in.pop()

    def handle_endtag(self, tag):
        while self._in:
            t = self._in.pop()
            if t[0] == tag:
                break
        if tag == "svg":
            self._svg -= 1
        if tag == "td" and self._row is not None:
            self._row["cells"].append(self._cell)
            self._cell = None
        if tag == "tr" and self._row is not None:
            self.rows.append(self._row)
            self._row = None

    def handle_data(self, data):
        if self._inside_id("verdict"):
            self.verdict += data
        if self._inside_id("poll"):
            self.poll += data
        if self._cell is not None:
            self._cell += data
            if any("badge" in c for _, _, c in self._in):
                self._row["badges"].append(data)
        if self._svg and self._in and self._in[-1][0] in ("text", "title"):
            self.svg_texts.append(data)

    def _inside(self, tag):
        return any(t == tag for t, _, _ in self._in)

    def _inside_id(self, ident):
        return any(i == ident for _, i, _ in self._in)


def metric_families(text):
    if text_string_to_metric_families is None:
        raise unittest.SkipTest("SKIP: prometheus_client is not installed (Debian's "
                                "python3-prometheus-client, from scripts/install-deps.sh)")
    return {f.name: f for f in text_string_to_metric_families(text)}


BOARD_GAUGES = ["kelvaro_board_up", "kelvaro_clock_synchronised", "kelvaro_clock_offset_seconds",
                "kelvaro_clock_offset_bound_seconds", "kelvaro_clock_error_seconds",
                "kelvaro_pending_triggers", "kelvaro_daemon_up_seconds"]
BOARD_COUNTERS = ["kelvaro_triggers_fired", "kelvaro_triggers_refused",
                  "kelvaro_triggers_failed"]
RIG_GAUGES = ["kelvaro_rig_boards_expected", "kelvaro_rig_boards_missing", "kelvaro_rig_poll_ok"]


def samples(families, name):
    """{(name label, address label): value} of one family's samples."""
    return {(s.labels.get("name"), s.labels.get("address")): s.value
            for s in families[name].samples}


# --------------------------------------------------------------- the renderer

class Verdict(unittest.TestCase):
    def test_verdict_line_and_badges(self):
        roster = ["cam-01", "cam-02", "cam-07", "cam-09"]
        ok = [a_board("cam-01", 1, offset=-40.0, bound=8.0),
              a_board("cam-02", 2, offset=3.5, bound=2.0),
              a_board("cam-07", 7, offset=30.0, bound=17.2),
              a_board("cam-09", 9, offset=0.0, bound=1.0)]
        cases = [
            # what, roster, boards, ready, verdict, [(name, badges)] in the table's order
            ("every board on time", roster, ok, True,
             "Ready: 4 of 4 boards, offsets within \u00b148 \u00b5s",
             [(n, ["ready"]) for n in roster]),
            ("one missing, one not synchronised, one beyond", roster,
             [ok[0], a_board("cam-02", 2, clock="not synchronised"),
              a_board("cam-09", 9, offset=-495.0, bound=6.0)], False,
             "Not ready: cam-07 missing, cam-02 not synchronised, cam-09 beyond 500 \u00b5s",
             [("cam-01", ["ready"]), ("cam-02", ["not synchronised"]),
              ("cam-07", ["missing"]), ("cam-09", ["beyond the offset limit"])]),
            ("an unknown clock, beyond too", roster[:2],
             [ok[0], a_board("cam-02", 2, clock="unknown", offset=600.0)], False,
             "Not ready: cam-02 not synchronised, cam-02 beyond 500 \u00b5s",
             [("cam-01", ["ready"]), ("cam-02", ["not synchronised",
                                                 "beyond the offset limit"])]),
            ("an unexpected board does not stop the rig", roster[:1],
             [ok[0], a_board("spare", 20, offset=1.0)], True,
             "Ready: 1 of 1 boards, offsets within \u00b148 \u00b5s",
             [("cam-01", ["ready"]), ("spare", ["unexpected"])]),
            ("an unexpected board out of sync does", roster[:1],
             [ok[0], a_board("aaa", 20, clock="not synchronised")], False,
             "Not ready: aaa not synchronised",
             [("cam-01", ["ready"]), ("aaa", ["unexpected", "not synchronised"])]),
            ("nobody answered", roster[:2], [], False,
             "Not ready: cam-01 missing, cam-02 missing",
             [("cam-01", ["missing"]), ("cam-02", ["missing"])]),
        ]
        for what, names, boards, ready, line, table in cases:
            with self.subTest(what):
                snap = snapshot(names, boards)
                self.assertEqual(rig_render.verdict(snap), (ready, line))
                page = Page(rig_render.render_html(snap, 1000.5))
                self.assertEqual(page.verdict, line)
                self.assertEqual(page.verdict_class, "verdict " + ("ready" if ready
                                                                   else "notready"))
                self.assertEqual([(r["cells"][0], r["badges"]) for r in page.rows], table)
                self.assertEqual(page.refresh, "5")

    def test_rows_in_roster_order_then_the_unexpected(self):
        roster = ["zeta", "alpha", "mid", "gone"]
        boards = [a_board("alpha", 1), a_board("mid", 2), a_board("zeta", 3),
                  a_board("b-extra", 4), a_board("a-extra", 5),
                  a_board("mid", 6, address="10.0.0.99")]
        page = Page(rig_render.render_html(snapshot(roster, boards), 1000.0))
        self.assertEqual([(r["cells"][0], r["cells"][1]) for r in page.rows],
                         [("zeta", "10.0.0.13"), ("alpha", "10.0.0.11"), ("mid", "10.0.0.12"),
                          ("mid", "10.0.0.99"), ("gone", "\u2014"), ("a-extra", "10.0.0.15"),
                          ("b-extra", "10.0.0.14")])
        row = page.rows[0]["cells"]
        # name, address, state, offset ± bound, clock, counts, pending, up, last edge
        self.assertEqual(row[3:8], ["+12.0 \u00b1 8.0 \u00b5s", "synchronised, 16 \u00b5s",
                                    "43 / 0 / 0", "1", "1 d 02:03:07"])
        self.assertRegex(row[8], r"^20\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.123$")
        edgeless = Page(rig_render.render_html(snapshot(["a"], [a_board(
            "a", 1, last_edge=0, clock_error_us=None, up_s=59)]), 1000.0)).rows[0]["cells"]
        self.assertEqual((edgeless[4], edgeless[7], edgeless[8]),
                         ("synchronised, unknown", "00:00:59", "none"))

    def test_chart_has_a_point_per_board_and_a_line_per_name(self):
        roster = cams(3)
        both = a_rig(roster, [a_board(n, i) for i, n in enumerate(roster[:2])])
        one = a_rig(roster, [a_board("cam-02", 2)])
        history = rig_render.History(5)
        # cam-01 did not answer from 1010 to 1090: its line has a gap there.
        for t in range(1000, 1105, 5):
            history.add(t, one if 1010 < t < 1095 else both)
        snap = dataclasses.replace(snapshot(roster, []), rig=both, history=history.view(),
                                   poll_ok=True, poll_error=None)
        text = rig_render.render_html(snap, 1100.0)
        chart = text[text.index('<svg id="offsets"'):text.index("</svg>") + 6]
        self.assertEqual(chart.count("<circle"), 2)
        self.assertIn("missing", chart)
        lines = text[text.index('<svg id="history"'):]
        self.assertEqual(lines.count("<polyline"), 3)
        self.assertEqual(lines.count("<circle"), 0)
        self.assertNotIn("<script", text)
        # No asset from elsewhere: a lab has no network.
        self.assertNotRegex(text, r"(src|href)=|url\(|@import")


class Escaping(unittest.TestCase):
    NAME = "<b>&\"x'"

    def test_a_board_cannot_inject_markup_or_metrics(self):
        evil = [a_board(self.NAME, 1, offset=600.0, software="\"><script>x</script>"),
                a_board("cam\"} 1\nkelvaro_rig_poll_ok 7 #", 2, clock="not synchronised")]
        roster = [self.NAME, "cam-01"]
        snap = snapshot(roster, evil)
        text = rig_render.render_html(snap, 1000.0)
        page = Page(text)
        self.assertNotIn("b", page.tags)
        self.assertNotIn("script", page.tags)
        self.assertNotIn(self.NAME, text)
        self.assertEqual(page.rows[0]["cells"][0], self.NAME)
        self.assertIn(self.NAME, page.verdict)
        self.assertIn(self.NAME, page.svg_texts)
        self.assertIn(self.NAME, "".join(page.svg_texts[page.svg_texts.index(self.NAME) + 1:]))
        families = metric_families(rig_render.render_metrics(snap, 1000.0))
        self.assertEqual(sorted(samples(families, "kelvaro_board_up")),
                         sorted([(self.NAME, "10.0.0.11"), ("cam-01", ""),
                                 ("cam\"} 1\nkelvaro_rig_poll_ok 7 #", "10.0.0.12")]))
        self.assertEqual(samples(families, "kelvaro_rig_poll_ok"), {(None, None): 1.0})
        data = json.loads(rig_render.render_json(snap, 1000.0))
        self.assertEqual([b["name"] for b in data["boards"]], sorted(b.name for b in evil))


class Metrics(unittest.TestCase):
    def test_every_family_and_label(self):
        roster = ["cam-01", "cam-02", "cam-03"]
        boards = [a_board("cam-01", 1, offset=-40.5, bound=8.25),
                  a_board("cam-02", 2, clock="not synchronised", clock_error_us=None),
                  a_board("spare", 3)]
        text = rig_render.render_metrics(snapshot(roster, boards), 1000.0)
        families = metric_families(text)
        self.assertEqual(sorted(families), sorted(BOARD_GAUGES + BOARD_COUNTERS + RIG_GAUGES))
        for name in BOARD_GAUGES + RIG_GAUGES:
            self.assertEqual(families[name].type, "gauge", name)
        for name in BOARD_COUNTERS:
            self.assertEqual(families[name].type, "counter", name)
        for name in families:
            self.assertIn("# HELP %s" % (name + "_total" if name in BOARD_COUNTERS else name),
                          text)
        one, two, spare = ("cam-01", "10.0.0.11"), ("cam-02", "10.0.0.12"), ("spare", "10.0.0.13")
        want = {
            "kelvaro_board_up": {one: 1, two: 1, spare: 1, ("cam-03", ""): 0},
            "kelvaro_clock_synchronised": {one: 1, two: 0, spare: 1},
            "kelvaro_clock_offset_seconds": {one: -40.5e-6, two: 12e-6, spare: 12e-6},
            "kelvaro_clock_offset_bound_seconds": {one: 8.25e-6, two: 8e-6, spare: 8e-6},
            "kelvaro_clock_error_seconds": {one: 16e-6, spare: 16e-6},
            "kelvaro_pending_triggers": {one: 1, two: 0, spare: 1},
            "kelvaro_daemon_up_seconds": {one: 93785, two: 93786, spare: 93787},
            "kelvaro_triggers_fired": {one: 41, two: 42, spare: 43},
            "kelvaro_triggers_refused": {one: 1, two: 2, spare: 0},
            "kelvaro_triggers_failed": {one: 0, two: 0, spare: 0},
            "kelvaro_rig_boards_expected": {(None, None): 3},
            "kelvaro_rig_boards_missing": {(None, None): 1},
            "kelvaro_rig_poll_ok": {(None, None): 1},
        }
        for name, values in want.items():
            with self.subTest(name):
                got = samples(families, name)
                self.assertEqual(sorted(got), sorted(values))
                for k, v in values.items():
                    self.assertAlmostEqual(got[k], v, places=12)
        for s in families["kelvaro_triggers_fired"].samples:
            self.assertEqual(s.name, "kelvaro_triggers_fired_total")

    def test_before_the_first_poll(self):
        snap = rig_render.Snapshot(roster=("a", "b"), max_offset_us=500.0, every=5)
        families = metric_families(rig_render.render_metrics(snap, 0.0))
        self.assertEqual(samples(families, "kelvaro_rig_poll_ok"), {(None, None): 0})
        self.assertEqual(samples(families, "kelvaro_rig_boards_expected"), {(None, None): 2})
        self.assertEqual(samples(families, "kelvaro_board_up"), {("a", ""): 0, ("b", ""): 0})
        page = Page(rig_render.render_html(snap, 0.0))
        self.assertEqual(page.verdict, "Not ready: no data yet: the first poll is under way")


class History(unittest.TestCase):
    def test_one_hour_at_the_polling_rate(self):
        for every, kept in ((5, 720), (1, 3600), (3600, 1), (7, 514), (60, 60)):
            for polls in (kept - 1, kept, kept + 1, kept + 63, kept + 64, 3 * kept + 5):
                with self.subTest(every=every, polls=polls):
                    h = rig_render.History(every)
                    for i in range(polls):
                        h.add(i * every, a_rig(["a"], [a_board("a", 1, offset=i,
                                                                 bound=i / 2)]))
                    if polls == 0:
                        self.assertEqual(dict(h.view()), {})
                        continue
                    times, offsets, bounds = h.view()["a"]
                    first = max(0, polls - kept)
                    self.assertEqual(times, tuple(i * every for i in range(first, polls)))
                    self.assertEqual(offsets, tuple(float(i) for i in range(first, polls)))
                    self.assertEqual(bounds, tuple(i / 2 for i in range(first, polls)))

    def test_a_board_gone_for_an_hour_is_forgotten_and_boards_are_bounded(self):
        h = rig_render.History(5)
        h.add(0.0, a_rig(["a"], [a_board("a", 1)]))
        h.add(3599.0, a_rig(["b"], [a_board("b", 1)]))
        self.assertEqual(sorted(h.view()), ["a", "b"])
        h.add(3601.0, a_rig(["b"], [a_board("b", 1)]))
        self.assertEqual(sorted(h.view()), ["b"])
        many = a_rig([], [a_board("x%d" % i, i % 200) for i in range(1100)])
        h.add(3605.0, many)
        self.assertEqual(len(h.view()), 1024)


# --------------------------------------------------------------- the server

class Polls:
    """A poll callable: returns the rigs (or raises the exceptions) of
    `answers` in turn, the last one for ever; counts its calls."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.calls = 0
        self.lock = threading.Lock()

    def __call__(self):
        with self.lock:
            self.calls += 1
            answer = self.answers[min(self.calls, len(self.answers)) - 1]
        if isinstance(answer, BaseException):
            raise answer
        return answer


def get(server, path, timeout=10):
    host, port = server.address
    with urllib.request.urlopen("http://%s:%d%s" % (host, port, path), timeout=timeout) as r:
        return r.headers["Content-Type"], r.read().decode("utf-8")


class Serving(unittest.TestCase):
    def serve(self, poll, roster, every=5, clock=time.time, start=True):
        server = rigpage.RigServer(poll, roster, ("127.0.0.1", 0), every=every, clock=clock,
                                   max_offset_us=500)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()

        def stop():
            server.httpd.shutdown()
            server.close()
            thread.join(5)
        self.addCleanup(stop)
        if start:
            server.start()
        return server

    def test_the_three_pages(self):
        roster = cams(3)
        polls = Polls(a_rig(roster, [a_board(n, i) for i, n in enumerate(roster)]))
        server = self.serve(polls, roster)
        board.wait_until(lambda: server.current().poll_time is not None, 5, "the first poll")
        kind, text = get(server, "/")
        self.assertEqual(kind, "text/html; charset=utf-8")
        self.assertTrue(Page(text).verdict.startswith("Ready: 3 of 3 boards"))
        kind, text = get(server, "/metrics")
        self.assertEqual(kind, "text/plain; version=0.0.4; charset=utf-8")
        self.assertEqual(samples(metric_families(text), "kelvaro_rig_poll_ok"),
                         {(None, None): 1})
        kind, text = get(server, "/status.json?x=1")
        self.assertEqual(kind, "application/json")
        data = json.loads(text)
        self.assertEqual(sorted(data), ["boards", "history", "poll", "ready", "summary"])
        self.assertEqual([b["name"] for b in data["boards"]], roster)
        self.assertEqual(data["boards"][0], polls.answers[0].boards[0].json_fields())
        self.assertEqual(data["summary"], polls.answers[0].summary_fields(500))
        history = data["history"]["cam-02"]
        self.assertEqual((len(history["time"]), history["offset_us"], history["bound_us"]),
                         (1, [12.0], [8.0]))
        self.assertEqual((data["poll"]["ok"], data["poll"]["error"], data["ready"]),
                         (True, None, True))
        with self.assertRaises(urllib.error.HTTPError) as caught:
            get(server, "/other")
        self.assertEqual(caught.exception.code, 404)
        self.assertEqual(polls.calls, 1)

    def test_a_failed_poll_keeps_the_data_and_says_how_old(self):
        roster = cams(2)
        good = a_rig(roster, [a_board(n, i) for i, n in enumerate(roster)])
        now = [1000.0]
        cases = [
            # what, the poll's answer, poll_ok, the page's poll line, the data's age at
            # the request (s), the verdict's start
            ("a socket error", OSError(101, "Network is unreachable"), False,
             "failed: OSError: [Errno 101] Network is unreachable.", 42,
             "Not ready: the last poll failed (OSError: [Errno 101] Network is unreachable)"),
            ("nobody answers", a_rig(roster, []), False, "failed: no board answered.", 12,
             "Not ready: cam-01 missing, cam-02 missing"),
            ("answers again", good, True, "Last poll at", 12, "Ready: 2 of 2"),
        ]
        server = self.serve(Polls(good), roster, clock=lambda: now[0], start=False)
        server.poll_once()
        for what, answer, ok, line, age, start in cases:
            with self.subTest(what):
                server.poll = Polls(answer)
                now[0] += 30
                server.poll_once()
                now[0] += 12
                page = Page(get(server, "/")[1])
                self.assertIn(line, page.poll)
                self.assertRegex(page.poll, r"Data from \d\d:\d\d:\d\d, %d s old\." % age)
                self.assertTrue(page.verdict.startswith(start), page.verdict)
                families = metric_families(get(server, "/metrics")[1])
                self.assertEqual(samples(families, "kelvaro_rig_poll_ok"),
                                 {(None, None): 1 if ok else 0})
                # The last data stays on show.
                self.assertEqual(len(samples(families, "kelvaro_board_up")), 2)
                data = json.loads(get(server, "/status.json")[1])["poll"]
                self.assertEqual((data["ok"], data["time"], data["age_s"]),
                                 (ok, now[0] - 12, age))
                # Old data is never called ready.
                self.assertEqual(json.loads(get(server, "/status.json")[1])["ready"], ok)

    def test_a_stuck_browser_holds_nothing_back(self):
        roster = cams(2)
        polls = Polls(a_rig(roster, [a_board(n, i) for i, n in enumerate(roster)]))
        server = self.serve(polls, roster, every=0.05)
        # Half a request, never finished; and a reader that never reads.
        stuck = socket.create_connection(server.address)
        self.addCleanup(stuck.close)
        stuck.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        slow = socket.create_connection(server.address)
        self.addCleanup(slow.close)
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        slow.sendall(b"GET / HTTP/1.0\r\n\r\n")
        calls = polls.calls
        board.wait_until(lambda: polls.calls >= calls + 5, 5, "polls beside the stuck readers")
        self.assertTrue(get(server, "/metrics", timeout=5)[1])


# --------------------------------------------------------------- a real browser

def png_pixels(path):
    """(width, height, [rows of (r, g, b)]) of an 8-bit RGB or RGBA PNG, read
    with zlib and struct alone."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, width = 8, b"", 0
    while at < len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + size]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6), (depth, colour)
            step = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        at += 12 + size
    raw = zlib.decompress(idat)
    stride = width * step
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:
                                                          (y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            up, corner = prev[i], prev[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else
                                      up if pb <= pc else corner)) & 255
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, step)])
        prev = line
    return width, height, rows


def chromium(*args, timeout=60):
    """Runs headless chromium with a profile of its own; its output."""
    profile = tempfile.mkdtemp(prefix="kelvaro-chromium-")
    try:
        argv = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + profile]
        if os.geteuid() == 0:
            # Chromium refuses to start as root with its sandbox on (it cannot
            # drop to an unprivileged user for it); these tests run as root
            # for their namespaces, and load only the page they serve.
            argv.append("--no-sandbox")
        return subprocess.run(argv + list(args), capture_output=True, text=True,
                              timeout=timeout)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def fake_rig(clock_now):
    """A rig of 12 cameras as an operator might find it: one missing, one
    beyond the limit, a spare that is not on the roster; an hour of history."""
    roster = cams(12)
    boards = []
    for i, name in enumerate(roster, 1):
        if name == "cam-07":
            continue
        offset = ((i * 37) % 61 - 30) * 1.5
        boards.append(a_board(name, i, offset=offset if name != "cam-09" else 512.0,
                              bound=4.0 + (i % 5) * 2.5,
                              fired=1200 + i, last_edge=int(clock_now * 1e9) - 4 * 10**9))
    return roster, boards


def fake_history(server, roster, boards, start, every, now):
    polls, t = [], start
    while t <= now:
        k = int((t - start) / every)
        polls.append((t, a_rig(roster, [dataclasses.replace(
            b, offset_us=b.offset_us + ((k * (i + 3)) % 23 - 11) * 1.7) for i, b in
            enumerate(boards)])))
        t += every
    for when, r in polls:
        server.history.add(when, r)


class Browser(unittest.TestCase):
    def setUp(self):
        if not os.access(CHROMIUM, os.X_OK):
            self.skipTest("SKIP: %s is missing (Debian's chromium, from "
                          "scripts/install-deps.sh): the page is not loaded in a browser"
                          % CHROMIUM)

    def test_chromium_shows_the_verdict_the_rows_and_the_chart(self):
        now = time.time()
        roster, boards = fake_rig(now)
        server = rigpage.RigServer(Polls(a_rig(roster, boards)), roster, ("127.0.0.1", 0),
                                   every=5, max_offset_us=500)
        fake_history(server, roster, boards, now - 3600, 5, now - 5)
        server.poll_once()
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 5)
        self.addCleanup(server.close)
        self.addCleanup(server.httpd.shutdown)
        url = "http://%s:%d/" % server.address
        dom = chromium("--dump-dom", url)
        self.assertEqual(dom.returncode, 0, dom.stderr[-2000:])
        page = Page(dom.stdout)
        self.assertEqual(page.verdict, "Not ready: cam-07 missing, cam-09 beyond 500 \u00b5s")
        self.assertEqual([r["cells"][0] for r in page.rows], roster)
        self.assertEqual(page.tags.count("svg"), 2)
        self.assertIn("cam-12", page.svg_texts)
        shot = os.path.join(tempfile.mkdtemp(prefix="kelvaro-shot-"), "rig.png")
        made = chromium("--screenshot=" + shot, "--window-size=1000,1400",
                        "--force-device-scale-factor=1", "--hide-scrollbars", url)
        self.assertEqual(made.returncode, 0, made.stderr[-2000:])
        width, height, pixels = png_pixels(shot)
        self.assertEqual((width, height), (1000, 1400))
        colours = {p for row in pixels[::4] for p in row[::4]}
        self.assertGreater(len(colours), 20)
        # The verdict's bar is red, whatever the anti-aliasing of its text.
        r, g, b = pixels[5][5]
        self.assertTrue(r > 150 and g < 80 and b < 80, (r, g, b))


# --------------------------------------------------------------- the command line

class Program:
    """python3 -m kelvaro.rig, run as a program from the package's tree."""

    def __init__(self, *args):
        env = dict(os.environ, PYTHONPATH=PACKAGE)
        self.p = subprocess.Popen([sys.executable, "-m", "kelvaro.rig"] + list(args),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                  text=True)

    def first_line(self, timeout=10):
        got = []
        reader = threading.Thread(target=lambda: got.append(self.p.stderr.readline()),
                                  daemon=True)
        reader.start()
        reader.join(timeout)
        return got[0] if got else ""

    def finish(self, timeout=10):
        out, err = self.p.communicate(timeout=timeout)
        return self.p.returncode, out, err


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelvaro-rig-page-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.roster = self.file("rig.txt", "# the test rig\ncam-01\ncam-02\n\ncam-03\n")

    def file(self, name, text, mode=0o600):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def test_refusals_before_anything_is_served(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        busy = "127.0.0.1:%d" % taken.getsockname()[1]
        twice = self.file("twice.txt", "cam-01\ncam-01\n")
        empty = self.file("empty.txt", "# no board yet\n\n")
        key = self.file("open.key", "00" * 32 + "\n", 0o644)
        missing = os.path.join(self.dir, "none")
        cases = [
            # what, arguments, a text of the one line of the message (None: argparse's usage)
            ("no ADDRESS:PORT", ["--listen", "8470"], "cannot listen on 8470: "),
            ("a name, not an address", ["--listen", "localhost:8470"],
             "cannot listen on localhost:8470: "),
            ("a port too high", ["--listen", "127.0.0.1:65536"],
             "cannot listen on 127.0.0.1:65536: "),
            ("an address not of this host", ["--listen", "192.0.2.1:8470"],
             "cannot listen on 192.0.2.1:8470: Cannot assign requested address"),
            ("a port in use", ["--listen", busy],
             "cannot listen on %s: Address already in use" % busy),
            ("a name twice in the roster", ["--roster", twice], twice),
            ("no roster", ["--roster", missing], missing),
            # (The package's reader may refuse it first, in its own words.)
            ("an empty roster", ["--roster", empty], empty),
            ("a missing key file", ["-k", missing],
             "cannot use key file %s: No such file or directory" % missing),
            ("a key file others may read", ["-k", key], "cannot use key file %s: " % key),
            ("every 0 s", ["--every", "0"], None),
            ("every 3601 s", ["--every", "3601"], None),
            ("every 1.5 s", ["--every", "1.5"], None),
            ("a limit of 0", ["--max-offset-us", "0"], None),
            ("a cookie too large", ["-c", "0x100000000"], None),
            ("an octal cookie with an 8", ["-c", "08"], None),
            ("no roster option", ["--roster"], None),
        ]
        for what, args, text in cases:
            with self.subTest(what):
                if "--roster" not in args:
                    args = ["--roster", self.roster] + args
                elif args == ["--roster"]:
                    args = ["--listen", "127.0.0.1:0"] + args
                status, out, err = Program(*args).finish()
                self.assertEqual((status, out), (2, ""), err)
                if text is None:
                    self.assertRegex(err, r"^usage: python3 -m kelvaro.rig ")
                    continue
                self.assertEqual(err.count("\n"), 1, err)
                self.assertTrue(err.startswith("kelvaro.rig: "), err)
                self.assertIn(text, err)

    def test_signals_end_it_with_0(self):
        for sig, args in ((signal.SIGTERM, []), (signal.SIGINT, ["--every", "17", "-c", "010"])):
            with self.subTest(signal=sig.name):
                prog = Program("--roster", self.roster, "--listen", "127.0.0.1:0", *args)
                line = prog.first_line()
                m = re.fullmatch(r"kelvaro\.rig: serving the rig page of 3 boards \(%s\) on "
                                 r"http://127\.0\.0\.1:(\d+)/, polling every (\d+) s, offset "
                                 r"limit 500 us\n" % re.escape(self.roster), line)
                self.assertIsNotNone(m, line)
                self.assertEqual(m.group(2), args[1] if args else "5")
                url = "http://127.0.0.1:%s/metrics" % m.group(1)
                with urllib.request.urlopen(url, timeout=10) as r:
                    self.assertIn("kelvaro_rig_boards_expected 3", r.read().decode())
                prog.p.send_signal(sig)
                status, out, err = prog.finish()
                self.assertEqual((status, out, err), (0, "", ""))


class Cookie(unittest.TestCase):
    def test_parse_cookie_as_kelvaro_send(self):
        cases = [("0x44DB7852", 0x44DB7852), ("0XfF", 255), ("010", 8), ("0", 0),
                 (" 12 ", 12), ("4294967295", 0xFFFFFFFF), ("08", None), ("0x", None),
                 ("+1", None), ("-1", None), ("cafe", None), ("", None),
                 ("0x100000000", None), ("1 2", None)]
        for text, value in cases:
            with self.subTest(text=text):
                sent = board.run("kelvaro-send", "-c", text, "-m", "127.0.0.1", "-p", "9")
                self.assertEqual(sent.status, 2 if value is None else 0, sent.stderr())
                if value is None:
                    with self.assertRaises(ValueError):
                        rigpage.parse_cookie(text)
                else:
                    self.assertEqual(rigpage.parse_cookie(text), value)


# --------------------------------------------------------------- a real rig

class RealRig(unittest.TestCase):
    """The page of three daemons with `status = yes` on a bridge, against
    kelvaro-send -S -j for the same boards: board 1 stopped, board 2 named
    otherwise than the roster says."""

    def test_same_boards_as_kelvaro_send(self):
        probe = board.run("kelvaro-send", "-S", "-j", "-m", "127.0.0.1", "-p", "9")
        if probe.status == 2:
            self.skipTest("SKIP: this kelvaro-send refuses -S (%s): no status queries to "
                          "compare the page with" % probe.stderr().strip().splitlines()[0])
        the_rig = rig.Rig(3)
        self.addCleanup(the_rig.close)
        names = ["cam-0", "cam-1", "other-2"]
        the_rig.start(["[kelvaro]\nname = %s\nstatus = yes\n" % n for n in names])
        for b in the_rig.boards:
            b.log.wait_for("Listening on multicast address")
        texts = [t for b in the_rig.boards for t in b.log.texts()]
        if any("Unknown section/key kelvaro/status pair" in t for t in texts):
            self.skipTest("SKIP: this kelvaro does not know the status key: its daemons "
                          "answer no status query")
        the_rig.boards[1].stop()
        directory = tempfile.mkdtemp(prefix="kelvaro-rig-page-")
        self.addCleanup(shutil.rmtree, directory, True)
        roster = os.path.join(directory, "rig.txt")
        with open(roster, "w") as f:
            f.write("cam-0\ncam-1\ncam-2\n")
        prog = Program("--roster", roster, "--listen", "127.0.0.1:0", "--every", "1")
        self.addCleanup(prog.p.kill)
        line = prog.first_line()
        port = re.search(r"http://127\.0\.0\.1:(\d+)/", line).group(1)
        base = "http://127.0.0.1:%s" % port

        def fetch(path):
            with urllib.request.urlopen(base + path, timeout=10) as r:
                return r.read().decode()

        board.wait_until(lambda: json.loads(fetch("/status.json"))["poll"]["time"], 10,
                         "the first poll")
        data = json.loads(fetch("/status.json"))
        families = metric_families(fetch("/metrics"))
        sent = board.run("kelvaro-send", "-S", "-j", timeout=15)
        lines = [json.loads(t) for t in sent.stdout().splitlines()]
        theirs = [o for o in lines if "summary" not in o]
        stable = ("address", "name", "software", "clock", "payload", "fired", "refused",
                  "failed", "pending", "last_edge", "flags")
        self.assertEqual([{k: b[k] for k in stable} for b in data["boards"]],
                         [{k: b[k] for k in stable} for b in theirs])
        self.assertEqual(list(data["boards"][0]), list(theirs[0]))
        summary = data["summary"]
        self.assertEqual((summary["boards"], summary["missing_names"],
                          summary["unexpected_names"], summary["expected"], summary["missing"]),
                         (2, ["cam-1", "cam-2"], ["other-2"], 3, 2))
        self.assertEqual(sorted(samples(families, "kelvaro_board_up").items()),
                         [(("cam-0", the_rig.boards[0].address), 1), (("cam-1", ""), 0),
                          (("cam-2", ""), 0), (("other-2", the_rig.boards[2].address), 1)])
        self.assertEqual(samples(families, "kelvaro_rig_poll_ok"), {(None, None): 1})
        fired = samples(families, "kelvaro_triggers_fired")
        self.assertEqual(fired, {(b["name"], b["address"]): b["fired"] for b in theirs})
        prog.p.send_signal(signal.SIGTERM)
        self.assertEqual(prog.finish()[0], 0)
