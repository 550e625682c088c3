"""The datagrams' layouts, byte for byte: the trigger, the report (version 2),
the status query and its answer. All numbers are most significant byte first.
"""

from __future__ import annotations

import dataclasses
import hmac
import struct
from typing import Dict, Optional

from ._common import TAG_SIZE, check_key, div_toward_zero, integer, printable_text, tag

DEFAULT_GROUP = "224.1.1.1"
"""The multicast group the daemon joins by default."""
DEFAULT_PORT = 600
"""The UDP port the daemon listens on by default."""
DEFAULT_COOKIE = 0x44DB7852
"""The daemon's default payload cookie: the datagram's first 4 bytes."""
DEFAULT_TTL = 1
"""The multicast time to live: the local network only, as a trigger is meant."""

REPORT_MAGIC = 0x4B565250
"""A report's first 4 bytes ("KVRP")."""
QUERY_MAGIC = 0x4B565351
"""A status query's first 4 bytes ("KVSQ")."""
ANSWER_MAGIC = 0x4B565341
"""A status answer's first 4 bytes ("KVSA")."""
ODD_NS = 60 * 10**9
"""A fired report whose time is further than this from its fire time is odd, and ignored."""

_FIRE_TIME_END = 12
_REPORT_SIZE = 64
_REPORT_VERSION = 2
_REPORT_HEAD = struct.Struct(">IIQBBBBQI")
_REPORT_NAME_AT = 32
_NAME_SIZE = 32
_UNKNOWN = 0xFFFFFFFF

_STATUS_SIZE = 128
_STATUS_VERSION = 1
_QUERY_HEAD = struct.Struct(">IB3x8sQI")
_ANSWER = struct.Struct(">IBBBB8sQQQIIIIIIIIIQ32s12s")

_OUTCOMES = {1: "accepted", 2: "fired", 3: "refused", 4: "failed"}
# The details that each outcome defines; failed has one, without a word.
_DETAILS: Dict[int, Dict[int, Optional[str]]] = {
    1: {0: "new", 1: "duplicate"},
    2: {0: "on time", 1: "late", 2: "at once"},
    3: {1: "too far", 2: "stale", 3: "replayed", 4: "queue full", 5: "tags full",
        6: "clock not synchronised"},
    4: {0: None},
}
CLOCKS = {0: "synchronised", 1: "not synchronised", 2: "unknown"}
FLAGS = ("report", "schedule", "key", "require_sync", "chardev", "test_mode", "interface_gone")


# ------------------------------------------------------------------ the trigger

def build_datagram(cookie: int = DEFAULT_COOKIE, fire_time: Optional[int] = None,
                   key: Optional[bytes] = None) -> bytes:
    """The trigger datagram's bytes: the cookie (4 bytes, most significant
    first); with ``fire_time`` (ns since the epoch on CLOCK_REALTIME, 0 for
    at once) the fire time after it (12 bytes); with ``key`` also the tag,
    the first 16 bytes of HMAC-SHA256 over bytes 0..11 (28 bytes; a signed
    trigger always carries a fire time, so ``fire_time`` is then required).
    """
    cookie = integer("cookie", cookie, 0, 0xFFFFFFFF)
    k = check_key(key)
    data = struct.pack(">I", cookie)
    if fire_time is None:
        if k is not None:
            raise ValueError("fire_time is required with a key: the tag covers it")
        return data
    data += struct.pack(">Q", integer("fire_time", fire_time, 0, (1 << 64) - 1))
    if k is not None:
        data += tag(k, data, _FIRE_TIME_END)
    return data


# ------------------------------------------------------------------ the report

@dataclasses.dataclass(frozen=True)
class Report:
    """What became of a trigger on one board, as the board reported it.

    ``address`` is the board's IPv4 address (the report's source; empty
    when parsed without one), ``name`` the board's name. ``outcome`` is
    ``"accepted"``, ``"fired"``, ``"refused"`` or ``"failed"``; ``detail``
    says more: for accepted ``"new"`` or ``"duplicate"``, for fired
    ``"on time"``, ``"late"`` or ``"at once"``, for refused ``"too far"``,
    ``"stale"``, ``"replayed"``, ``"queue full"``, ``"tags full"`` or
    ``"clock not synchronised"``, and ``None`` for failed. ``fire_time``
    is the fire time the report names (ns, 0 when none), ``time`` the
    board's CLOCK_REALTIME in ns (for fired: right after its line went
    low). ``late_us`` is ``time - fire_time`` in µs, truncated toward zero,
    for a fired report with a fire time, else ``None``. ``clock`` is
    ``"synchronised"``, ``"not synchronised"`` or ``"unknown"``, and
    ``clock_error_us`` the kernel's estimated error of the board's clock
    (``None`` when not known). ``cookie`` is the trigger's cookie.
    """

    address: str
    name: str
    outcome: str
    detail: Optional[str]
    fire_time: int
    time: int
    late_us: Optional[int]
    clock: str
    clock_error_us: Optional[int]
    cookie: int

    def json_fields(self) -> Dict[str, object]:
        """The report as ``kelvaro-send -j`` writes it: the same keys in the
        same order, ``late_us`` only when it is known."""
        out: Dict[str, object] = {
            "address": self.address, "name": self.name, "outcome": self.outcome,
            "detail": self.detail, "fire_time": self.fire_time, "time": self.time,
        }
        if self.late_us is not None:
            out["late_us"] = self.late_us
        out["clock"] = self.clock
        out["clock_error_us"] = self.clock_error_us
        return out


def parse_report(data: bytes, key: Optional[bytes] = None, *, address: str = "") -> Optional[Report]:
    """Reads a received datagram; returns the :class:`Report`, or ``None``
    when it is not a valid report.

    Without ``key`` only a 64-byte datagram can be a report; with ``key``
    only an 80-byte one whose tag (HMAC-SHA256 over bytes 0..63, first 16
    bytes) is right. Either way it must begin with the magic 0x4B565250,
    the version must be 2, the outcome and its detail and the clock known
    values, and the name printable ASCII followed by zero bytes only. A
    fired report with a fire time whose time is more than 60 s from that
    fire time is odd, and ignored too. ``address`` is stored as the
    report's address.
    """
    k = check_key(key)
    raw = bytes(data)
    if len(raw) != (_REPORT_SIZE if k is None else _REPORT_SIZE + TAG_SIZE):
        return None
    if k is not None and not hmac.compare_digest(tag(k, raw, _REPORT_SIZE),
                                                 raw[_REPORT_SIZE:]):
        return None
    magic, cookie, fire, outcome, detail, clock, version, when, error = \
        _REPORT_HEAD.unpack_from(raw)
    details = _DETAILS.get(outcome)
    if magic != REPORT_MAGIC or version != _REPORT_VERSION or details is None or \
            detail not in details or clock not in CLOCKS:
        return None
    name = printable_text(raw[_REPORT_NAME_AT:_REPORT_NAME_AT + _NAME_SIZE])
    if name is None:
        return None
    late = None
    if outcome == 2 and fire != 0:
        # A line that went low a minute away from its time says more of the
        # board's clock, or of a forger, than of the trigger.
        if abs(when - fire) > ODD_NS:
            return None
        late = div_toward_zero(when - fire, 1000)
    return Report(address=address, name=name, outcome=_OUTCOMES[outcome],
                  detail=details[detail], fire_time=fire, time=when, late_us=late,
                  clock=CLOCKS[clock], clock_error_us=None if error == _UNKNOWN else error,
                  cookie=cookie)


# ------------------------------------------------------------------ the status query

def build_status_query(query_id: bytes, t1: int, cookie: int = 0,
                       key: Optional[bytes] = None) -> bytes:
    """The status query's bytes: the magic 0x4B565351, version 1, the 8-byte
    ``query_id``, ``t1`` (the sender's CLOCK_REALTIME in ns) and the
    ``cookie`` that the boards asked answer to (0: every board), zero
    padded to 128 bytes; with ``key`` the tag after them (144 bytes)."""
    if not isinstance(query_id, (bytes, bytearray)) or len(query_id) != 8:
        raise ValueError("query_id must be 8 bytes")
    cookie = integer("cookie", cookie, 0, 0xFFFFFFFF)
    t1 = integer("t1", t1, 0, (1 << 64) - 1)
    k = check_key(key)
    data = _QUERY_HEAD.pack(QUERY_MAGIC, _STATUS_VERSION, bytes(query_id), t1, cookie)
    data = data.ljust(_STATUS_SIZE, b"\0")
    if k is not None:
        data += tag(k, data, _STATUS_SIZE)
    return data


@dataclasses.dataclass(frozen=True)
class StatusAnswer:
    """A status answer's fields as the board sent them. ``clock`` is the
    word (as in a report), ``flags`` the byte, the errors ``None`` when
    the board could not read them; the times are ns on CLOCK_REALTIME."""

    clock: str
    flags: int
    pending: int
    query_id: bytes
    t1: int
    t2: int
    t3: int
    clock_error_us: Optional[int]
    max_error_us: Optional[int]
    up_s: int
    payload: int
    margin_us: int
    fired: int
    refused: int
    failed: int
    duplicates: int
    last_edge: int
    name: str
    software: str

    def flag_words(self) -> Dict[str, bool]:
        """The flags by name, bit 0 first."""
        return {word: bool(self.flags >> bit & 1) for bit, word in enumerate(FLAGS)}


def parse_status_answer(data: bytes, key: Optional[bytes] = None) -> Optional[StatusAnswer]:
    """Reads a received datagram; returns the :class:`StatusAnswer`, or
    ``None`` when it is not a valid answer: 128 bytes (with ``key`` 144,
    the tag over bytes 0..127 right), the magic 0x4B565341, version 1, a
    known clock, and a name and a software text of characters 0x20..0x7E
    followed by zero bytes only. Whether it answers a query of this run is
    the caller's to judge."""
    k = check_key(key)
    raw = bytes(data)
    if len(raw) != (_STATUS_SIZE if k is None else _STATUS_SIZE + TAG_SIZE):
        return None
    if k is not None and not hmac.compare_digest(tag(k, raw, _STATUS_SIZE),
                                                 raw[_STATUS_SIZE:]):
        return None
    (magic, version, clock, flags, pending, query_id, t1, t2, t3, error, max_error, up,
     payload, margin, fired, refused, failed, duplicates, last_edge, name_field,
     software_field) = _ANSWER.unpack_from(raw)
    if magic != ANSWER_MAGIC or version != _STATUS_VERSION or clock not in CLOCKS:
        return None
    name = printable_text(name_field)
    software = printable_text(software_field)
    if name is None or software is None:
        return None
    return StatusAnswer(
        clock=CLOCKS[clock], flags=flags, pending=pending, query_id=query_id, t1=t1, t2=t2,
        t3=t3, clock_error_us=None if error == _UNKNOWN else error,
        max_error_us=None if max_error == _UNKNOWN else max_error, up_s=up, payload=payload,
        margin_us=margin, fired=fired, refused=refused, failed=failed, duplicates=duplicates,
        last_edge=last_edge, name=name, software=software)
