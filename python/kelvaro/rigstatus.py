"""The rig's status: every board's state and its clock against this host's,
from status queries (daemons with ``status = yes``), and the roster of the
boards a rig expects."""

from __future__ import annotations

import dataclasses
import os
import selectors
import socket
import struct
import time
from typing import Dict, List, Optional, Sequence, Set, Tuple, Union

from ._common import (address, board_bound, check_key, integer, open_sender, realtime_ns,
                      send_once)
from .wire import (DEFAULT_COOKIE, DEFAULT_GROUP, DEFAULT_PORT, DEFAULT_TTL, StatusAnswer,
                   build_status_query, parse_status_answer)

MAX_ROSTER = 1024
"""The most names a roster may list."""
MAX_QUERIES = 1000
MAX_SPACING_MS = 3600000
MAX_STATUS_WAIT_MS = 60000

_NAME_SIZE = 32
_WHITE = " \t\r\n\v\f"
_SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


# ------------------------------------------------------------------ the roster

def _name_fault(name: str) -> Optional[str]:
    if not name:
        return "an empty name"
    if len(name) > _NAME_SIZE:
        return "a name longer than %d characters" % _NAME_SIZE
    if any(not " " <= c <= "~" for c in name):
        return "a character that is not printable ASCII (0x20..0x7E)"
    return None


def load_roster(path: Union[str, "os.PathLike[str]"]) -> List[str]:
    """Reads a roster: the names of the boards a rig expects, one a line.

    White space around a name is trimmed; blank lines and lines starting
    with ``#`` are ignored. A name is 1 to 32 characters 0x20..0x7E, as the
    daemon's ``name`` setting gives it. A name listed twice, more than 1024
    names, or another fault raises :class:`ValueError` whose message names
    the file and the line (``FILE:LINE: reason``); a file that cannot be
    read raises :class:`ValueError` naming the file (``FILE: reason``).
    """
    name = os.fspath(path)
    try:
        with open(name, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise ValueError("%s: %s" % (name, os.strerror(e.errno) if e.errno else e)) from None
    names: List[str] = []
    first: Dict[str, int] = {}
    for number, line in enumerate(raw.split(b"\n"), 1):
        text = line.decode("latin-1").strip(_WHITE)
        if not text or text.startswith("#"):
            continue
        fault = _name_fault(text)
        if fault is None and text in first:
            fault = "%s is listed twice (first on line %d)" % (text, first[text])
        if fault is None and len(names) == MAX_ROSTER:
            fault = "more than %d names" % MAX_ROSTER
        if fault is not None:
            raise ValueError("%s:%d: %s" % (name, number, fault))
        first[text] = number
        names.append(text)
    return names


def check_roster(names: object) -> List[str]:
    """A roster given as a sequence of names, held to the roster file's rules."""
    if isinstance(names, (str, bytes)) or not isinstance(names, Sequence):
        raise TypeError("expect must be an int or a sequence of names, not %s"
                        % type(names).__name__)
    out: List[str] = []
    seen: Set[str] = set()
    for n in names:
        if not isinstance(n, str):
            raise TypeError("expect must hold names (str), not %s" % type(n).__name__)
        fault = _name_fault(n)
        if fault is None and n in seen:
            fault = "%s is listed twice" % n
        if fault is not None:
            raise ValueError("expect has %s: %r" % (fault, n))
        seen.add(n)
        out.append(n)
    if len(out) > MAX_ROSTER:
        raise ValueError("expect must list at most %d names, not %d" % (MAX_ROSTER, len(out)))
    return out


def check_expect(expect: object) -> Tuple[Optional[int], Optional[List[str]]]:
    """``expect`` as a count and, for a roster, its names; (None, None) without."""
    if expect is None:
        return None, None
    if isinstance(expect, int) and not isinstance(expect, bool):
        return integer("expect", expect, 1, 65535), None
    roster = check_roster(expect)
    return len(roster), roster


def roster_names(roster: Optional[List[str]], seen: Sequence[str]) -> Tuple[List[str], List[str]]:
    """The roster's names not among `seen` (in the roster's order), and the
    names of `seen` (the boards, in their order) not in the roster."""
    if roster is None:
        return [], []
    have = set(seen)
    listed = set(roster)
    return [n for n in roster if n not in have], [n for n in seen if n not in listed]


# ------------------------------------------------------------------ the results

@dataclasses.dataclass(frozen=True)
class BoardStatus:
    """One board's answer to the status queries: the one with the least delay.

    ``address`` and ``name`` say which board; ``software`` its daemon's
    version; ``clock`` what its kernel says of its clock (``"synchronised"``,
    ``"not synchronised"``, ``"unknown"``), ``clock_error_us`` and
    ``max_error_us`` its estimated and maximum error (``None`` when not
    known). ``offset_us`` is the board's clock against this host's, with
    ``delay_us`` the round trip less the board's own time, and ``bound_us``
    half that: the board's clock lies within ``offset_us ± bound_us`` of
    this host's. ``up_s`` is the daemon's time up, ``payload`` its cookie,
    ``margin_us`` its wake-up margin; ``fired``, ``refused``, ``failed``,
    ``duplicates`` count since its start; ``pending`` is the triggers
    waiting, ``last_edge`` the time (ns) of its last pulse's low edge (0:
    none); ``flags`` its settings and state by name; ``answers`` how many of
    the queries it answered.
    """

    address: str
    name: str
    software: str
    clock: str
    clock_error_us: Optional[int]
    max_error_us: Optional[int]
    offset_us: float
    delay_us: float
    bound_us: float
    up_s: int
    payload: int
    margin_us: int
    fired: int
    refused: int
    failed: int
    duplicates: int
    pending: int
    last_edge: int
    flags: Dict[str, bool]
    answers: int

    def json_fields(self) -> Dict[str, object]:
        """The board as ``kelvaro-send -S -j`` writes it: the same keys in the same order."""
        out: Dict[str, object] = {}
        for field in dataclasses.fields(self):
            value = getattr(self, field.name)
            out[field.name] = dict(value) if isinstance(value, dict) else value
        return out


@dataclasses.dataclass(frozen=True)
class RigStatus:
    """What :func:`status` learnt of the rig.

    ``boards`` are the boards that answered, sorted by name, then address.
    ``expected`` is the number of boards expected (``expect``, or the
    roster's length), ``missing`` how many of them did not answer (``None``
    both without ``expect``); with a roster, ``missing_names`` lists its
    names that did not answer and ``unexpected_names`` those that answered
    but are not listed. ``ignored`` counts the datagrams that arrived and
    were no valid answer to this run's queries. ``synchronised``,
    ``unsynchronised`` and ``unknown`` count the boards by their clock's
    state; ``offset_min_us``, ``offset_max_us`` and ``spread_us`` span their
    offsets (``None`` without a board).
    """

    boards: List[BoardStatus]
    expected: Optional[int]
    missing: Optional[int]
    missing_names: List[str]
    unexpected_names: List[str]
    ignored: int
    synchronised: int
    unsynchronised: int
    unknown: int
    offset_min_us: Optional[float]
    offset_max_us: Optional[float]
    spread_us: Optional[float]

    def beyond(self, max_offset_us: float) -> List[BoardStatus]:
        """The boards whose clock may be further than ``max_offset_us`` from this
        host's: ``|offset| + bound`` above it."""
        return [b for b in self.boards if abs(b.offset_us) + b.bound_us > max_offset_us]

    def ok(self, max_offset_us: Optional[float] = None) -> bool:
        """True when every board that answered is synchronised, none is beyond
        ``max_offset_us`` (when given), and every expected board answered (at
        least ``expect`` boards; with a roster, every listed name): the
        condition of ``kelvaro-send -S``'s exit status 0."""
        if self.synchronised != len(self.boards):
            return False
        if max_offset_us is not None and self.beyond(max_offset_us):
            return False
        if self.missing_names:
            return False
        return self.expected is None or len(self.boards) >= self.expected

    def summary_fields(self, max_offset_us: Optional[float] = None) -> Dict[str, object]:
        """The summary as ``kelvaro-send -S -j`` writes it; ``beyond`` counts
        the boards beyond ``max_offset_us`` (``None`` without it)."""
        return {
            "boards": len(self.boards), "synchronised": self.synchronised,
            "unsynchronised": self.unsynchronised, "unknown": self.unknown,
            "offset_min_us": self.offset_min_us, "offset_max_us": self.offset_max_us,
            "spread_us": self.spread_us,
            "beyond": None if max_offset_us is None else len(self.beyond(max_offset_us)),
            "expected": self.expected, "missing": self.missing,
            "missing_names": list(self.missing_names),
            "unexpected_names": list(self.unexpected_names), "ignored": self.ignored,
        }


# ------------------------------------------------------------------ the queries

class _Heard:
    """One board's best answer so far and the queries it answered."""

    __slots__ = ("answer", "t4", "delay_ns", "queries")

    def __init__(self, answer: StatusAnswer, t4: int, delay_ns: int) -> None:
        self.answer = answer
        self.t4 = t4
        self.delay_ns = delay_ns
        self.queries: Set[bytes] = {answer.query_id}


def _receive_stamp(ancdata: List[Tuple[int, int, bytes]]) -> Optional[int]:
    for level, kind, data in ancdata:
        if level == socket.SOL_SOCKET and kind == _SO_TIMESTAMPNS:
            # Seconds and nanoseconds, two longs: 8 bytes each here, 4 on a
            # 32-bit board.
            if len(data) >= 16:
                seconds, ns = struct.unpack("=qq", data[:16])
            elif len(data) >= 8:
                seconds, ns = struct.unpack("=ii", data[:8])
            else:
                continue
            return int(seconds) * 10**9 + int(ns)
    return None


def _board_status(where: str, heard: _Heard) -> BoardStatus:
    a = heard.answer
    offset_ns = ((a.t2 - a.t1) + (a.t3 - heard.t4)) / 2
    return BoardStatus(
        address=where, name=a.name, software=a.software, clock=a.clock,
        clock_error_us=a.clock_error_us, max_error_us=a.max_error_us,
        offset_us=offset_ns / 1000, delay_us=heard.delay_ns / 1000,
        bound_us=heard.delay_ns / 2000, up_s=a.up_s, payload=a.payload,
        margin_us=a.margin_us, fired=a.fired, refused=a.refused, failed=a.failed,
        duplicates=a.duplicates, pending=a.pending, last_edge=a.last_edge,
        flags=a.flag_words(), answers=len(heard.queries))


def _rig_status(heard: Dict[str, _Heard], expected: Optional[int],
                roster: Optional[List[str]], ignored: int) -> RigStatus:
    boards = sorted((_board_status(where, h) for where, h in heard.items()),
                    key=lambda b: (b.name, socket.inet_aton(b.address)))
    missing_names, unexpected_names = roster_names(roster, [b.name for b in boards])
    if roster is not None:
        missing: Optional[int] = len(missing_names)
    else:
        missing = None if expected is None else max(0, expected - len(boards))
    offsets = [b.offset_us for b in boards]
    clocks = [b.clock for b in boards]
    return RigStatus(
        boards=boards, expected=expected, missing=missing, missing_names=missing_names,
        unexpected_names=unexpected_names, ignored=ignored,
        synchronised=clocks.count("synchronised"),
        unsynchronised=clocks.count("not synchronised"), unknown=clocks.count("unknown"),
        offset_min_us=min(offsets) if offsets else None,
        offset_max_us=max(offsets) if offsets else None,
        spread_us=max(offsets) - min(offsets) if offsets else None)


def status(*, group: str = DEFAULT_GROUP, port: int = DEFAULT_PORT, cookie: int = DEFAULT_COOKIE,
           key: Optional[bytes] = None, queries: int = 4, spacing_ms: int = 20,
           wait_ms: int = 200, expect: Union[None, int, Sequence[str]] = None,
           interface: Optional[str] = None, ttl: int = DEFAULT_TTL) -> RigStatus:
    """Asks the boards for their status and measures their clocks against this host's.

    Sends ``queries`` (1 to 1000) status queries to the group, ``spacing_ms``
    (0 to 3600000) apart, each with a random id and this host's
    CLOCK_REALTIME read right before its send, and reads the answers on the
    same socket until ``wait_ms`` (0 to 60000) after the last. Only boards
    whose payload or group is ``cookie`` answer (0: every board); with
    ``key`` the queries are signed and only answers with the right tag
    count. An answer counts when it is valid, echoes the id and time of one
    of this run's queries, and comes from ``port``; everything else counts
    in ``ignored``. A board is known by its address, and of its answers the
    one with the least delay is kept. ``expect`` is the number of boards
    expected (1 to 65535) or a roster (the names, as from
    :func:`load_roster`). This is ``kelvaro-send -S``.
    """
    group = address("group", group)
    port = integer("port", port, 1, 65535)
    cookie = integer("cookie", cookie, 0, 0xFFFFFFFF)
    k = check_key(key)
    count = integer("queries", queries, 1, MAX_QUERIES)
    spacing_ns = integer("spacing_ms", spacing_ms, 0, MAX_SPACING_MS) * 10**6
    wait_ns = integer("wait_ms", wait_ms, 0, MAX_STATUS_WAIT_MS) * 10**6
    where = None if interface is None else address("interface", interface)
    hop = integer("ttl", ttl, 0, 255)
    expected, roster = check_expect(expect)
    bound = board_bound(expected)

    asked: Dict[bytes, int] = {}  # query id: its t1
    heard: Dict[str, _Heard] = {}
    ignored = 0
    buf_size = 4096
    anc_size = socket.CMSG_SPACE(16)
    with open_sender(where, hop) as sock, selectors.DefaultSelector() as sel:
        try:
            sock.setsockopt(socket.SOL_SOCKET, _SO_TIMESTAMPNS, 1)
        except OSError:
            pass  # then t4 is read right after the receive
        sock.setblocking(False)
        sel.register(sock, selectors.EVENT_READ)
        sent = 0
        next_send = time.monotonic_ns()
        end = 0
        while True:
            now = time.monotonic_ns()
            if sent < count and now >= next_send:
                query_id = os.urandom(8)
                while query_id in asked:
                    query_id = os.urandom(8)
                t1 = realtime_ns()
                send_once(sock, build_status_query(query_id, t1, cookie, k), group, port)
                asked[query_id] = t1
                sent += 1
                next_send += spacing_ns
                if sent == count:
                    end = time.monotonic_ns() + wait_ns
                continue
            if sent == count and now >= end:
                break
            wake = end if sent == count else next_send
            sel.select(max(0, wake - now) / 1e9)
            while True:
                try:
                    data, ancdata, flags, source = sock.recvmsg(buf_size, anc_size)
                except (BlockingIOError, InterruptedError):
                    break
                except ConnectionRefusedError:
                    continue  # an ICMP error of a send: no answer
                t4 = _receive_stamp(ancdata)
                if t4 is None:
                    t4 = realtime_ns()
                a = None if flags & socket.MSG_TRUNC or source[1] != port else \
                    parse_status_answer(data, k)
                if a is None or asked.get(a.query_id) != a.t1:
                    ignored += 1
                    continue
                h = heard.get(source[0])
                delay = (t4 - a.t1) - (a.t3 - a.t2)
                if h is None:
                    if len(heard) == bound:
                        ignored += 1
                        continue
                    heard[source[0]] = _Heard(a, t4, delay)
                    continue
                h.queries.add(a.query_id)
                if delay < h.delay_ns:
                    h.answer, h.t4, h.delay_ns = a, t4, delay
    return _rig_status(heard, expected, roster, ignored)
