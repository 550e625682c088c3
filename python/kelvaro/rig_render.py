"""The rig page's pure half: a poll's data and its history in, text out.

Nothing here touches a socket, a clock or a thread: :class:`Snapshot` holds
what one poll left (the :class:`kelvaro.RigStatus`, the state of the poll,
the history of each board's offset) and :func:`render_html`,
:func:`render_json` and :func:`render_metrics` turn it into the three
documents that :mod:`kelvaro.rig` serves. Every text that came from a board
is escaped where it is written, so that no answer can add markup to the page
or a sample to the metrics.
"""

from __future__ import annotations

import dataclasses
import html
import itertools
import json
import math
import time
from typing import TYPE_CHECKING, Callable, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple

if TYPE_CHECKING:
    from kelvaro import BoardStatus, RigStatus

__all__ = [
    "METRICS_CONTENT_TYPE",
    "History",
    "Row",
    "Snapshot",
    "render_html",
    "render_json",
    "render_metrics",
    "rows",
    "verdict",
]

METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
"""The Content-Type of the Prometheus text exposition format that /metrics speaks."""

HOUR_S = 3600
# Beyond this many boards (the sender follows as many) the history keeps no new one.
MAX_HISTORY_BOARDS = 1024
# The history line of a board is drawn through at most this many points.
HISTORY_POINTS = 90

Series = Tuple[Tuple[float, ...], Tuple[float, ...], Tuple[float, ...]]
"""One board's history: the poll times (s since the epoch), offsets and bounds (µs)."""


class _Track:
    """One board's samples: full chunks, shared as they are by every view,
    and the chunk being filled."""

    __slots__ = ("chunks", "times", "offsets", "bounds")

    def __init__(self) -> None:
        self.chunks: List[Series] = []
        self.times: List[float] = []
        self.offsets: List[float] = []
        self.bounds: List[float] = []

    def add(self, when: float, offset: float, bound: float, samples: int) -> None:
        self.times.append(when)
        self.offsets.append(offset)
        self.bounds.append(bound)
        if len(self.times) == _CHUNK:
            self.chunks.append((tuple(self.times), tuple(self.offsets), tuple(self.bounds)))
            self.times, self.offsets, self.bounds = [], [], []
        while (len(self.chunks) - 1) * _CHUNK + len(self.times) >= samples:
            del self.chunks[0]


# Samples are kept in immutable chunks of this many, so that a view of the
# whole history costs the poll a few references per board, not a copy.
_CHUNK = 64


class History:
    """Each board's offset and bound over the last hour, one sample a poll.

    Bounded twice: at most one hour of polls at ``every`` seconds per board,
    and at most 1024 boards (one not heard of for an hour is forgotten).
    Not thread-safe: the poller alone adds to it, and hands :meth:`view`
    (immutable) to the readers.
    """

    def __init__(self, every: float) -> None:
        self.samples = max(1, int(HOUR_S // every))
        self._tracks: Dict[str, _Track] = {}
        self._last: Dict[str, float] = {}

    def add(self, when: float, rig: "RigStatus") -> None:
        for b in rig.boards:
            track = self._tracks.get(b.name)
            if track is None:
                if len(self._tracks) >= MAX_HISTORY_BOARDS:
                    continue
                track = self._tracks[b.name] = _Track()
            track.add(when, b.offset_us, b.bound_us, self.samples)
            self._last[b.name] = when
        for name in [n for n, t in self._last.items() if t < when - HOUR_S]:
            del self._tracks[name], self._last[name]

    def view(self) -> "HistoryView":
        return HistoryView({name: (tuple(t.chunks), (tuple(t.times), tuple(t.offsets),
                                                     tuple(t.bounds)))
                            for name, t in self._tracks.items()}, self.samples)


_Parts = Tuple[Tuple[Series, ...], Series]


class HistoryView(Mapping[str, Series]):
    """The history as one poll left it: board name -> (times, offsets, bounds),
    each board's last ``samples`` polls; put together on first use."""

    def __init__(self, parts: Dict[str, _Parts], samples: int) -> None:
        self._parts = parts
        self._samples = samples
        self._joined: Dict[str, Series] = {}
        self.json: Optional[str] = None  # the renderer's, made once per poll

    def __getitem__(self, name: str) -> Series:
        got = self._joined.get(name)
        if got is None:
            chunks, tail = self._parts[name]
            n = self._samples
            got = self._joined[name] = (
                tuple(itertools.chain.from_iterable(c[0] for c in chunks))[-n:] + tail[0],
                tuple(itertools.chain.from_iterable(c[1] for c in chunks))[-n:] + tail[1],
                tuple(itertools.chain.from_iterable(c[2] for c in chunks))[-n:] + tail[2])
            if len(got[0]) > n:
                got = self._joined[name] = (got[0][-n:], got[1][-n:], got[2][-n:])
        return got

    def __iter__(self) -> Iterator[str]:
        return iter(self._parts)

    def __len__(self) -> int:
        return len(self._parts)


@dataclasses.dataclass(frozen=True)
class Snapshot:
    """What the pages show: the data of the last poll that returned, and the
    state of the last poll made.

    ``rig`` is ``None`` until a poll has returned; ``data_time`` is when it
    was made (s since the epoch). ``poll_time`` is the last poll's time,
    ``poll_ok`` whether it returned with at least one board's answer, and
    ``poll_error`` what went wrong otherwise ("no board answered", or the
    exception). ``roster`` holds the expected boards' names in the file's
    order.
    """

    roster: Tuple[str, ...]
    max_offset_us: float
    every: float
    rig: Optional["RigStatus"] = None
    data_time: Optional[float] = None
    poll_time: Optional[float] = None
    poll_ok: bool = False
    poll_error: Optional[str] = None
    history: Mapping[str, Series] = dataclasses.field(default_factory=dict)


# ------------------------------------------------------------------ the verdict

READY = "ready"
NOT_SYNCHRONISED = "not synchronised"
BEYOND = "beyond the offset limit"
MISSING = "missing"
UNEXPECTED = "unexpected"


@dataclasses.dataclass(frozen=True)
class Row:
    """One line of the table: a roster name without an answer (``board``
    ``None``), or a board that answered, with its badges."""

    name: str
    board: Optional["BoardStatus"]
    badges: Tuple[str, ...]


def _reach(b: "BoardStatus") -> float:
    # How far from the sender's clock the board's clock may be.
    return abs(b.offset_us) + b.bound_us


def rows(snap: Snapshot) -> List[Row]:
    """The roster's boards in its order (each name's answers, or one missing
    row), then the boards that answered and are not on it."""
    rig = snap.rig
    boards: Sequence["BoardStatus"] = rig.boards if rig is not None else ()
    # The package's own judgement, so that the page and kelvaro-send agree; a
    # list, and `in` (identity, then equality), since a board is not hashable.
    beyond = rig.beyond(snap.max_offset_us) if rig is not None else []
    by_name: Dict[str, List["BoardStatus"]] = {}
    for b in boards:
        by_name.setdefault(b.name, []).append(b)
    listed = set(snap.roster)

    def badges(b: "BoardStatus", expected: bool) -> Tuple[str, ...]:
        out = [] if expected else [UNEXPECTED]
        if b.clock != "synchronised":
            out.append(NOT_SYNCHRONISED)
        if b in beyond:
            out.append(BEYOND)
        return tuple(out) if out else (READY,)

    out: List[Row] = []
    for name in snap.roster:
        answered = by_name.get(name)
        if not answered:
            out.append(Row(name, None, (MISSING,)))
        for b in answered or ():
            out.append(Row(name, b, badges(b, True)))
    for b in boards:
        if b.name not in listed:
            out.append(Row(b.name, b, badges(b, False)))
    return out


def _us(value: float) -> str:
    return "%g" % value


def verdict(snap: Snapshot) -> Tuple[bool, str]:
    """Whether the rig is ready, and the line that says so, naming each board at fault."""
    rig = snap.rig
    if rig is None:
        if snap.poll_error is not None:
            return False, "Not ready: no data: the poll failed (%s)" % snap.poll_error
        return False, "Not ready: no data yet: the first poll is under way"
    ready = rig.ok(snap.max_offset_us)
    table = rows(snap)
    if ready:
        # A bound, so rounded up: "within ±48" must hold for every board.
        reach = max((_reach(b) for b in rig.boards), default=0.0)
        text = "Ready: %d of %d boards, offsets within \u00b1%d \u00b5s" % (
            len(snap.roster) - len(rig.missing_names), len(snap.roster), math.ceil(reach))
    else:
        faults = [r.name + " missing" for r in table if MISSING in r.badges]
        faults += [r.name + " not synchronised" for r in table if NOT_SYNCHRONISED in r.badges]
        faults += ["%s beyond %s \u00b5s" % (r.name, _us(snap.max_offset_us))
                   for r in table if BEYOND in r.badges]
        text = "Not ready: " + ", ".join(faults) if faults else "Not ready"
    if snap.poll_error is not None and snap.data_time != snap.poll_time:
        # Old data must not pass for the rig's state now.
        return False, "Not ready: the last poll failed (%s); the data below is older" % (
            snap.poll_error)
    return ready, text


# ------------------------------------------------------------------ formats

def _age(snap: Snapshot, now: float) -> Optional[float]:
    return None if snap.data_time is None else max(0.0, now - snap.data_time)


def _clock_time(t: float) -> str:
    return time.strftime("%H:%M:%S", time.localtime(t))


def _edge(ns: int) -> str:
    if ns == 0:
        return "none"
    s, rest = divmod(ns, 10**9)
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(s)) + ".%03d" % (rest // 10**6)


def _up(seconds: int) -> str:
    days, rest = divmod(seconds, 86400)
    text = "%02d:%02d:%02d" % (rest // 3600, rest // 60 % 60, rest % 60)
    return "%d d %s" % (days, text) if days else text


def _e(text: object) -> str:
    return html.escape(str(text), quote=True)


# ------------------------------------------------------------------ JSON

def render_json(snap: Snapshot, now: float) -> str:
    """/status.json: the boards and the summary as ``kelvaro-send -S -j``
    has them, each board's history, and the poll's time and state."""
    rig = snap.rig
    out: Dict[str, object] = {
        "boards": [b.json_fields() for b in rig.boards] if rig is not None else [],
        "summary": rig.summary_fields(snap.max_offset_us) if rig is not None else None,
        "poll": {"time": snap.poll_time, "ok": snap.poll_ok, "error": snap.poll_error,
                 "data_time": snap.data_time, "age_s": _age(snap, now),
                 "every_s": snap.every, "max_offset_us": snap.max_offset_us},
        "ready": verdict(snap)[0],
    }
    text = json.dumps(out, separators=(",", ":"))
    # The history is most of the text, and the same until the next poll: made once.
    view = snap.history
    history = view.json if isinstance(view, HistoryView) else None
    if history is None:
        history = json.dumps({name: {"time": series[0], "offset_us": series[1],
                                     "bound_us": series[2]}
                              for name, series in view.items()}, separators=(",", ":"))
        if isinstance(view, HistoryView):
            view.json = history
    return text[:-1] + ',"history":' + history + "}\n"


# ------------------------------------------------------------------ metrics

def _label(text: str) -> str:
    return text.replace("\\", "\\\\").replace("\"", "\\\"").replace("\n", "\\n")


def _number(value: float) -> str:
    if isinstance(value, int):
        return str(value)
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "+Inf" if value > 0 else "-Inf"
    return repr(float(value))


_Value = Optional[Callable[["BoardStatus"], Optional[float]]]
_BOARD_FAMILIES: List[Tuple[str, str, str, _Value]] = [
    # name, type, help, the value of a board that answered (None: no sample)
    ("kelvaro_board_up", "gauge",
     "1 when the board answered the last poll, 0 when a roster board did not", None),
    ("kelvaro_clock_synchronised", "gauge",
     "1 when the board's kernel says its clock is synchronised",
     lambda b: 1 if b.clock == "synchronised" else 0),
    ("kelvaro_clock_offset_seconds", "gauge",
     "The board's clock minus this host's, measured through the status query",
     lambda b: b.offset_us / 1e6),
    ("kelvaro_clock_offset_bound_seconds", "gauge",
     "Half the query's round trip: the board's clock lies within offset plus or minus this",
     lambda b: b.bound_us / 1e6),
    ("kelvaro_clock_error_seconds", "gauge",
     "The board's kernel's estimated error of its clock",
     lambda b: None if b.clock_error_us is None else b.clock_error_us / 1e6),
    ("kelvaro_pending_triggers", "gauge", "Scheduled triggers waiting on the board",
     lambda b: b.pending),
    ("kelvaro_daemon_up_seconds", "gauge", "Seconds since the board's daemon started",
     lambda b: b.up_s),
    ("kelvaro_triggers_fired_total", "counter", "Pulses the board's daemon made since it started",
     lambda b: b.fired),
    ("kelvaro_triggers_refused_total", "counter",
     "Triggers the board's daemon refused since it started", lambda b: b.refused),
    ("kelvaro_triggers_failed_total", "counter",
     "Pulses that failed on the board since its daemon started", lambda b: b.failed),
]


def render_metrics(snap: Snapshot, now: float) -> str:
    """/metrics: the Prometheus text exposition format, version 0.0.4.

    Every board of the last data has its samples, labelled with its name and
    address; a roster board that did not answer has only ``kelvaro_board_up
    0``, with an empty address. After a failed poll the last data stays, and
    ``kelvaro_rig_poll_ok`` is 0.
    """
    table = rows(snap)
    lines: List[str] = []
    for name, kind, text, value in _BOARD_FAMILIES:
        lines.append("# HELP %s %s" % (name, text))
        lines.append("# TYPE %s %s" % (name, kind))
        for r in table:
            b = r.board
            labels = '{name="%s",address="%s"}' % (_label(r.name),
                                                   _label(b.address if b else ""))
            if value is None:
                lines.append("%s%s %d" % (name, labels, 0 if b is None else 1))
            elif b is not None:
                v = value(b)
                if v is not None:
                    lines.append("%s%s %s" % (name, labels, _number(v)))
    rig = snap.rig
    rig_families = [
        ("kelvaro_rig_boards_expected", "The boards on the roster", len(snap.roster)),
        ("kelvaro_rig_boards_missing", "Roster boards that did not answer the last poll",
         None if rig is None else rig.missing),
        ("kelvaro_rig_poll_ok", "1 when the last poll returned with at least one answer",
         1 if snap.poll_ok else 0),
    ]
    for name, text, count in rig_families:
        lines.append("# HELP %s %s" % (name, text))
        lines.append("# TYPE %s gauge" % name)
        if count is not None:
            lines.append("%s %d" % (name, count))
    return "\n".join(lines) + "\n"


# ------------------------------------------------------------------ the page

_STYLE = """
body{font:13px/1.35 system-ui,sans-serif;margin:0;color:#1b1b1b;background:#fafafa}
.verdict{font-size:22px;font-weight:600;padding:14px 20px;color:#fff}
.ready{background:#1e7d32}.notready{background:#c62828}
.poll{padding:6px 20px;background:#eee;border-bottom:1px solid #ddd}
.poll.failed{background:#ffe0b2}
main{padding:10px 20px}
table{border-collapse:collapse;margin-bottom:16px}
th,td{padding:3px 7px;border-bottom:1px solid #e0e0e0;text-align:left;white-space:nowrap}
td.n{text-align:right;font-variant-numeric:tabular-nums}
.badge{display:inline-block;padding:1px 8px;border-radius:9px;color:#fff;font-size:12px;
margin-right:3px}
.b-ready{background:#2e7d32}.b-not-synchronised{background:#ef6c00}
.b-beyond-the-offset-limit{background:#c62828}.b-missing{background:#616161}
.b-unexpected{background:#6a1b9a}
tr.missing td{color:#757575}
svg text{font:11px system-ui,sans-serif;fill:#333}
"""

_COLOURS = {READY: "#2e7d32", NOT_SYNCHRONISED: "#ef6c00", BEYOND: "#c62828",
            UNEXPECTED: "#6a1b9a", MISSING: "#9e9e9e"}


def _colour(badges: Tuple[str, ...]) -> str:
    for badge in (BEYOND, NOT_SYNCHRONISED, MISSING, UNEXPECTED):
        if badge in badges:
            return _COLOURS[badge]
    return _COLOURS[READY]


def _badge(text: str) -> str:
    return '<span class="badge b-%s">%s</span>' % (text.replace(" ", "-"), _e(text))


def _row_html(r: Row) -> str:
    b = r.board
    badges = "".join(_badge(x) for x in r.badges)
    if b is None:
        return ('<tr class="missing"><td>%s</td><td>\u2014</td><td>%s</td>'
                '<td colspan="6"></td></tr>' % (_e(r.name), badges))
    error = "unknown" if b.clock_error_us is None else "%d \u00b5s" % b.clock_error_us
    return ('<tr><td title="kelvaro %s">%s</td><td>%s</td><td>%s</td>'
            '<td class="n">%+.1f \u00b1 %.1f \u00b5s</td><td>%s, %s</td>'
            '<td class="n">%d / %d / %d</td><td class="n">%d</td><td class="n">%s</td>'
            "<td>%s</td></tr>" % (
                _e(b.software), _e(r.name), _e(b.address), badges, b.offset_us, b.bound_us,
                _e(b.clock), error, b.fired, b.refused, b.failed, b.pending, _up(b.up_s),
                _edge(b.last_edge)))


def _scale(snap: Snapshot, table: Sequence[Row]) -> float:
    # The band and some room each side; a board far out is drawn at the edge
    # rather than squeezing every other board into the middle.
    limit = snap.max_offset_us
    reach = max((_reach(r.board) for r in table if r.board is not None), default=0.0)
    return max(limit * 1.25, min(reach * 1.1, limit * 4.0), 1.0)


def _chart(snap: Snapshot, table: Sequence[Row], now: float) -> str:
    label_w, plot_w, row_h, top = 170, 720, 18, 34
    width = label_w + plot_w + 30
    height = top + row_h * len(table) + 10
    span = _scale(snap, table)

    def x(us: float) -> float:
        return label_w + (max(-span, min(span, us)) + span) / (2 * span) * plot_w

    limit = snap.max_offset_us
    out = ['<svg id="offsets" xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'viewBox="0 0 %d %d" role="img"><title>Offsets of the boards\' clocks against '
           'this host, with their bounds; the band is \u00b1%s \u00b5s</title>'
           % (width, height, width, height, _us(limit))]
    out.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="#c8e6c9"/>'
               % (x(-limit), top - 6, x(limit) - x(-limit), row_h * len(table) + 6))
    for tick in (-span, -limit, 0.0, limit, span):
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#bbb"/>'
                   '<text x="%.1f" y="%d" text-anchor="middle">%+.0f \u00b5s</text>'
                   % (x(tick), top - 8, x(tick), height - 6, x(tick), top - 14, tick))
    for i, r in enumerate(table):
        y = top + row_h * i + row_h / 2
        out.append('<text x="%d" y="%.1f" text-anchor="end" dominant-baseline="middle">%s'
                   '</text>' % (label_w - 8, y, _e(r.name)))
        b = r.board
        if b is None:
            out.append('<text x="%.1f" y="%.1f" dominant-baseline="middle" '
                       'fill="#9e9e9e">missing</text>' % (label_w + 6, y))
            continue
        colour = _colour(r.badges)
        out.append('<g><title>%s (%s): %+.1f \u00b1 %.1f \u00b5s</title>'
                   '<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s" '
                   'stroke-width="2"/><circle cx="%.1f" cy="%.1f" r="4" fill="%s"/></g>'
                   % (_e(b.name), _e(b.address), b.offset_us, b.bound_us,
                      x(b.offset_us - b.bound_us), y, x(b.offset_us + b.bound_us), y, colour,
                      x(b.offset_us), y, colour))
    out.append("</svg>")
    return "".join(out)


def _thin(times: Sequence[float], offsets: Sequence[float]) -> Tuple[int, List[Tuple[float,
                                                                                       float]]]:
    """At most HISTORY_POINTS points, each bucket drawn at its worst offset,
    so that a spike of one poll still shows; and the bucket's size in polls."""
    n = len(times)
    if n <= HISTORY_POINTS:
        return 1, list(zip(times, offsets))
    step = -(-n // HISTORY_POINTS)
    out = []
    for i in range(0, n, step):
        seg = offsets[i:i + step]
        high, low = max(seg), min(seg)
        out.append((times[i], high if abs(high) >= abs(low) else low))
    return step, out


def _histories(snap: Snapshot, table: Sequence[Row], now: float) -> str:
    cols, cell_w, cell_h, pad = 4, 225, 54, 6
    names: List[str] = []
    for r in table:
        if r.name not in names:
            names.append(r.name)
    lines = -(-len(names) // cols)
    width, height = cols * cell_w, lines * cell_h + 4
    limit = snap.max_offset_us
    plot_w, plot_h = cell_w - 2 * pad, cell_h - 18
    start = now - HOUR_S
    out = ['<svg id="history" xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'viewBox="0 0 %d %d" role="img"><title>Each board\'s offset over the last hour, '
           'on a scale of its own; the band is \u00b1%s \u00b5s</title>'
           % (width, height, width, height, _us(limit))]
    for i, name in enumerate(names):
        left = (i % cols) * cell_w + pad
        top = (i // cols) * cell_h + 14
        series = snap.history.get(name)
        step, points = _thin(series[0], series[1]) if series else (1, [])
        # Each board on its own scale, so that its drift shows even far inside the band.
        span = max(max((abs(o) for _, o in points), default=0.0) * 1.2, limit / 10, 1.0)

        def y(us: float) -> float:
            return top + plot_h / 2 - max(-span, min(span, us)) / span * plot_h / 2

        out.append('<text x="%d" y="%d">%s</text><text x="%d" y="%d" text-anchor="end" '
                   'fill="#777">\u00b1%s \u00b5s</text>'
                   % (left, top - 3, _e(name), left + plot_w, top - 3, _us(round(span))))
        out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="#fbe9e7"/>'
                   '<rect x="%d" y="%.1f" width="%d" height="%.1f" fill="#c8e6c9"/>'
                   '<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#aaa" stroke-width="0.5"/>'
                   % (left, top, plot_w, plot_h, left, y(limit), plot_w, y(-limit) - y(limit),
                      left, y(0), left + plot_w, y(0)))
        # A board that did not answer for a while leaves a gap, not a straight line.
        gap = 2.5 * snap.every * step
        runs: List[List[str]] = []
        last = None
        for t, o in points:
            if last is None or t - last > gap:
                runs.append([])
            runs[-1].append("%.1f,%.1f" % (left + max(0.0, t - start) / HOUR_S * plot_w, y(o)))
            last = t
        for run in runs:
            out.append('<polyline points="%s" fill="none" stroke="#1565c0" '
                       'stroke-width="1.2"/>' % " ".join(run) if len(run) > 1 else
                       '<circle cx="%s" cy="%s" r="1.5" fill="#1565c0"/>'
                       % tuple(run[0].split(",")))
    out.append("</svg>")
    return "".join(out)


def render_html(snap: Snapshot, now: float) -> str:
    """/: the verdict, one row per board, the offsets' chart and each board's
    last hour; the page asks to be loaded again every ``every`` seconds."""
    ready, text = verdict(snap)
    table = rows(snap)
    age = _age(snap, now)
    if snap.poll_time is None:
        poll = "No poll has returned yet."
    elif snap.poll_ok:
        poll = "Last poll at %s." % _clock_time(snap.poll_time)
    else:
        poll = "The last poll, at %s, failed: %s." % (_clock_time(snap.poll_time),
                                                     snap.poll_error or "")
    if age is not None and snap.data_time is not None:
        poll += " Data from %s, %.0f s old." % (_clock_time(snap.data_time), age)
    poll += " Polled every %s s; offset limit \u00b1%s \u00b5s." % (_us(snap.every),
                                                                    _us(snap.max_offset_us))
    head = ('<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
            '<meta http-equiv="refresh" content="%s">'
            '<meta name="viewport" content="width=device-width">'
            "<title>%s</title><style>%s</style></head><body>"
            % (_us(snap.every), _e(text), _STYLE))
    parts = [head,
             '<div id="verdict" class="verdict %s">%s</div>'
             % ("ready" if ready else "notready", _e(text)),
             '<div id="poll" class="poll%s">%s</div><main>'
             % ("" if snap.poll_ok else " failed", _e(poll)),
             '<table id="boards"><thead><tr><th>name</th><th>address</th><th>state</th>'
             "<th>offset \u00b1 bound</th><th>clock, error</th><th>fired / refused / failed"
             "</th><th>pending</th><th>up</th><th>last edge</th></tr></thead><tbody>"]
    parts.extend(_row_html(r) for r in table)
    parts.append("</tbody></table>")
    parts.append(_chart(snap, table, now))
    parts.append("<h3>The last hour</h3>")
    parts.append(_histories(snap, table, now))
    parts.append("</main></body></html>\n")
    return "".join(parts)
