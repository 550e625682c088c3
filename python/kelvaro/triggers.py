"""Triggering: the trigger datagram sent, and the boards' reports on it collected."""

from __future__ import annotations

import dataclasses
import selectors
import socket
import time
from typing import Dict, List, Optional, Sequence, Set, Tuple, Union

from ._common import (address, board_bound, check_key, div_toward_zero, integer, open_sender,
                      realtime_ns, send_once)
from .rigstatus import check_expect, roster_names
from .wire import (DEFAULT_COOKIE, DEFAULT_GROUP, DEFAULT_PORT, DEFAULT_TTL, Report,
                   build_datagram, parse_report)

MAX_AHEAD_MS = 60000
"""The longest time ahead that a trigger may carry, in ms."""
MAX_WAIT_MS = 60000
"""The longest wait for reports after the fire time, in ms."""


class _Trigger:
    """The checked arguments of one trigger and its datagram's shape."""

    def __init__(self, ahead_ms: Optional[int], key: Optional[bytes], group: str, port: int,
                 cookie: int, interface: Optional[str], ttl: int) -> None:
        self.group = address("group", group)
        self.port = integer("port", port, 1, 65535)
        self.cookie = integer("cookie", cookie, 0, 0xFFFFFFFF)
        self.interface = None if interface is None else address("interface", interface)
        self.ttl = integer("ttl", ttl, 0, 255)
        self.ahead_ms = None if ahead_ms is None else integer("ahead_ms", ahead_ms, 0,
                                                              MAX_AHEAD_MS)
        self.key = check_key(key)

    def send_from(self, sock: socket.socket) -> Tuple[bytes, int]:
        """Sends the datagram; returns its bytes and its fire time (0: at once)."""
        fire = 0
        if self.ahead_ms is not None or self.key is not None:
            # Stamped just before the send, so that the time ahead is what
            # the receivers have.
            fire = realtime_ns() + (self.ahead_ms or 0) * 1000000
            data = build_datagram(self.cookie, fire, self.key)
        else:
            data = build_datagram(self.cookie)
        send_once(sock, data, self.group, self.port)
        return data, fire


def send(*, ahead_ms: Optional[int] = None, key: Optional[bytes] = None,
         group: str = DEFAULT_GROUP, port: int = DEFAULT_PORT, cookie: int = DEFAULT_COOKIE,
         interface: Optional[str] = None, ttl: int = DEFAULT_TTL) -> int:
    """Sends one trigger datagram and returns its fire time in ns (0: at once).

    Without ``ahead_ms`` and ``key`` the datagram is the 4-byte cookie, and
    the boards fire at once. With ``ahead_ms`` (0 to 60000) it carries the
    fire time, now plus that many ms on CLOCK_REALTIME, for daemons with
    ``schedule``; with ``key`` (from :func:`load_key`) the fire time (now, or
    ``ahead_ms`` ahead) and the tag, for daemons with ``key``. These are the
    datagrams of ``kelvaro-send``, ``-a`` and ``-k``.
    """
    t = _Trigger(ahead_ms, key, group, port, cookie, interface, ttl)
    with open_sender(t.interface, t.ttl) as sock:
        return t.send_from(sock)[1]


@dataclasses.dataclass(frozen=True)
class TriggerResult:
    """What :func:`trigger` saw: the reports and their counts.

    ``reports`` are those kept, in arrival order: of each board its first
    report, its first fired one and its last (a board that reported
    accepted, then fired, shows both). A board is known by its address; it
    counts as fired once a fired report came from it, whatever it answered
    to later copies, and otherwise its last report decides: ``fired``,
    ``refused`` and ``failed`` count the boards in that state (a board whose
    last is accepted counts in ``boards`` only). ``boards`` is the number of
    boards that reported. ``expected`` is the number expected (``expect``,
    or the roster's length; ``None`` without) and ``missing`` how many of
    them did not report (``None`` without ``expect``); with a roster,
    ``missing_names`` lists its names that did not report (in its order) and
    ``unexpected_names`` the names that reported but are not listed (in the
    order the boards first reported; both ``[]`` without a roster).
    ``ignored`` counts the datagrams that arrived and were no report of this
    trigger, or came from boards beyond those followed. ``spread_us`` is the
    spread of the fired boards' times in µs (``None`` for fewer than two).
    ``fire_time`` is the trigger's fire time (0: at once). ``ok`` is true when
    every board that reported has fired and every expected board fired (at
    least ``expect``; with a roster every listed name): the condition of
    kelvaro-send's exit status 0.
    """

    reports: List[Report]
    fired: int
    refused: int
    failed: int
    boards: int
    expected: Optional[int]
    missing: Optional[int]
    ignored: int
    spread_us: Optional[int]
    ok: bool
    fire_time: int
    missing_names: List[str] = dataclasses.field(default_factory=list)
    unexpected_names: List[str] = dataclasses.field(default_factory=list)
    # Whether expect was a roster: the summary names names then.
    _by_roster: bool = dataclasses.field(default=False, repr=False)

    @property
    def last(self) -> Dict[str, Report]:
        """Each board's last report, by address, in the order the boards first reported."""
        out: Dict[str, Report] = {}
        for r in self.reports:
            out[r.address] = r
        return out

    def summary_fields(self) -> Dict[str, object]:
        """The summary as ``kelvaro-send -j`` writes it in its last line
        (``missing_names`` and ``unexpected_names`` only with a roster, as
        with ``-E``)."""
        out: Dict[str, object] = {"fired": self.fired, "refused": self.refused,
                                  "failed": self.failed, "boards": self.boards,
                                  "expected": self.expected, "missing": self.missing}
        if self._by_roster:
            out["missing_names"] = list(self.missing_names)
            out["unexpected_names"] = list(self.unexpected_names)
        out["ignored"] = self.ignored
        out["spread_us"] = self.spread_us
        return out


class _Board:
    """What is kept of one board: a few of its reports, by arrival number."""

    __slots__ = ("first", "fired", "last", "answered")

    def __init__(self, first: Tuple[int, Report]) -> None:
        self.first = first
        self.fired: Optional[Tuple[int, Report]] = first if first[1].outcome == "fired" else None
        self.last = first
        self.answered = first[1].outcome in ("accepted", "fired")


class _Reports:
    """The reports of one trigger, bounded as kelvaro-send bounds them: a board
    keeps at most three reports, and boards beyond the bound are not followed."""

    def __init__(self, bound: int) -> None:
        self.bound = bound
        self.boards: Dict[str, _Board] = {}
        self.arrivals = 0
        self.ignored = 0
        self.answered = 0
        self.answered_names: Set[str] = set()

    def take(self, r: Report) -> None:
        self.arrivals += 1
        entry = (self.arrivals, r)
        answers = r.outcome in ("accepted", "fired")
        b = self.boards.get(r.address)
        if b is None:
            if len(self.boards) == self.bound:
                self.ignored += 1
                return
            b = self.boards[r.address] = _Board(entry)
            self.answered += b.answered
        else:
            b.last = entry
            if b.fired is None and r.outcome == "fired":
                b.fired = entry
            if answers and not b.answered:
                b.answered = True
                self.answered += 1
        if answers:
            self.answered_names.add(r.name)

    def kept(self) -> List[Report]:
        entries: Dict[int, Report] = {}
        for b in self.boards.values():
            for e in (b.first, b.fired, b.last):
                if e is not None:
                    entries[e[0]] = e[1]
        return [entries[n] for n in sorted(entries)]


def _result(seen: _Reports, expected: Optional[int], roster: Optional[List[str]],
            fire_time: int) -> TriggerResult:
    states = [b.fired[1] if b.fired is not None else b.last[1] for b in seen.boards.values()]
    outcomes = [r.outcome for r in states]
    fired_times = [r.time for r in states if r.outcome == "fired"]
    fired = outcomes.count("fired")
    spread = (div_toward_zero(max(fired_times) - min(fired_times), 1000)
              if len(fired_times) >= 2 else None)
    missing_names, unexpected_names = roster_names(roster, [b.first[1].name
                                                            for b in seen.boards.values()])
    if roster is not None:
        missing: Optional[int] = len(missing_names)
        enough = not missing_names
    else:
        missing = None if expected is None else max(0, expected - len(states))
        enough = expected is None or fired >= expected
    return TriggerResult(
        reports=seen.kept(), fired=fired, refused=outcomes.count("refused"),
        failed=outcomes.count("failed"), boards=len(states), expected=expected,
        missing=missing, ignored=seen.ignored, spread_us=spread,
        ok=fired == len(states) and enough, fire_time=fire_time,
        missing_names=missing_names, unexpected_names=unexpected_names,
        _by_roster=roster is not None)


def _summarise(reports: List[Report], expect: Union[None, int, Sequence[str]], ignored: int,
               fire_time: int) -> TriggerResult:
    """The result of these reports of a trigger, as :func:`trigger` counts them."""
    expected, roster = check_expect(expect)
    seen = _Reports(board_bound(expected))
    seen.ignored = ignored
    for r in reports:
        seen.take(r)
    return _result(seen, expected, roster, fire_time)


def trigger(*, ahead_ms: Optional[int] = None, wait_ms: int = 200,
            expect: Union[None, int, Sequence[str]] = None, key: Optional[bytes] = None,
            group: str = DEFAULT_GROUP, port: int = DEFAULT_PORT, cookie: int = DEFAULT_COOKIE,
            interface: Optional[str] = None, ttl: int = DEFAULT_TTL) -> TriggerResult:
    """Sends a trigger as :func:`send` does, then collects the boards' reports.

    Reports are read on the socket the trigger went from until ``wait_ms``
    (0 to 60000) after the fire time by this host's CLOCK_REALTIME, or after
    the send when the trigger has no fire time. A datagram counts as a
    report of this trigger when :func:`parse_report` takes it (with
    ``key``, only a signed one) and it names the trigger's cookie and its
    fire time (or 0, from a daemon that does not read it); every other
    datagram in that time counts in ``ignored``. ``expect`` is the number
    of boards expected (1 to 65535) or a roster (their names, as from
    :func:`load_roster`). As many boards are followed as expected, at least
    1024; the reports of boards beyond count as ignored. With ``expect`` and
    a fire time ``ahead_ms`` > 0 ahead, the very same datagram is sent
    again at 1/8, 2/8, 3/8 and 4/8 of the time ahead, each time only while
    fewer than ``expect`` boards (with a roster: not every listed name) have
    answered accepted or fired, against the loss of a datagram (a board
    takes a copy of a pending trigger as the same trigger). This is
    ``kelvaro-send -R wait_ms -e expect``.
    """
    t = _Trigger(ahead_ms, key, group, port, cookie, interface, ttl)
    wait = integer("wait_ms", wait_ms, 0, MAX_WAIT_MS)
    expected, roster = check_expect(expect)
    seen = _Reports(board_bound(expected))
    buf = bytearray(65536)
    with open_sender(t.interface, t.ttl) as sock, selectors.DefaultSelector() as sel:
        first_mono = time.monotonic_ns()
        data, fire = t.send_from(sock)
        last_send_rt = realtime_ns()
        repeats: List[int] = []
        if expected is not None and fire != 0 and t.ahead_ms:
            step = t.ahead_ms * 1000000 // 8
            repeats = [first_mono + k * step for k in (1, 2, 3, 4)]
        end_rt = (fire if fire != 0 else last_send_rt) + wait * 1000000
        sock.setblocking(False)
        # Not select(): it cannot wait on a descriptor of 1024 or more.
        sel.register(sock, selectors.EVENT_READ)
        while True:
            now_rt = realtime_ns()
            if now_rt >= end_rt:
                break
            timeout_ns = end_rt - now_rt
            if repeats:
                timeout_ns = min(timeout_ns, max(0, repeats[0] - time.monotonic_ns()))
            if sel.select(timeout_ns / 1e9):
                while True:
                    try:
                        size, source = sock.recvfrom_into(buf)
                    except (BlockingIOError, InterruptedError):
                        break
                    except ConnectionRefusedError:
                        continue  # an ICMP error of the send: no report
                    r = parse_report(buf[:size], t.key, address=source[0])
                    if r is None or r.cookie != t.cookie or r.fire_time not in (0, fire):
                        seen.ignored += 1
                        continue
                    seen.take(r)
            if repeats and time.monotonic_ns() >= repeats[0]:
                repeats.pop(0)
                if roster is not None:
                    short = any(n not in seen.answered_names for n in roster)
                else:
                    short = expected is not None and seen.answered < expected
                if short:
                    send_once(sock, data, t.group, t.port)
    return _result(seen, expected, roster, fire)
