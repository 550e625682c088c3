"""Trigger kelvaro camera boards from Python, and read their reports.

The datagrams are those of kelvaro-send, byte for byte: :func:`send` fires
and forgets, :func:`trigger` also collects the boards' reports (a daemon
with ``report = yes``) as ``kelvaro-send -R`` does, and :func:`load_key` and
:func:`new_key` read and write the shared key's file under the daemon's
rules. The standard library is all it needs.

Every function takes the keyword arguments ``group`` (default
``"224.1.1.1"``), ``port`` (600), ``cookie`` (0x44DB7852), ``interface``
(``None``: the routing table chooses; else the IPv4 address of the interface
to send through) and ``ttl`` (1). A value out of range raises
:class:`ValueError` naming the argument, a value of the wrong type
:class:`TypeError`, a failed socket call :class:`OSError`, and a key file
that breaks a rule :class:`KeyFileError`. Nothing is printed.
"""

from __future__ import annotations

import dataclasses
import errno as _errno
import hashlib
import hmac
import os
import select
import socket
import stat
import struct
import time
from typing import Dict, List, Optional, Set, Tuple, Union

__all__ = [
    "DEFAULT_COOKIE",
    "DEFAULT_GROUP",
    "DEFAULT_PORT",
    "DEFAULT_TTL",
    "KEY_SIZE",
    "MAX_AHEAD_MS",
    "MAX_WAIT_MS",
    "KeyFileError",
    "Report",
    "TriggerResult",
    "build_datagram",
    "load_key",
    "new_key",
    "parse_report",
    "send",
    "trigger",
]

__version__ = "1.0.0"

DEFAULT_GROUP = "224.1.1.1"
"""The multicast group the daemon joins by default."""
DEFAULT_PORT = 600
"""The UDP port the daemon listens on by default."""
DEFAULT_COOKIE = 0x44DB7852
"""The daemon's default payload cookie: the datagram's first 4 bytes."""
DEFAULT_TTL = 1
"""The multicast time to live: the local network only, as a trigger is meant."""
KEY_SIZE = 32
"""The shared key's length in bytes (64 hex digits in its file)."""
MAX_AHEAD_MS = 60000
"""The longest time ahead that a trigger may carry, in ms."""
MAX_WAIT_MS = 60000
"""The longest wait for reports after the fire time, in ms."""

_TAG_SIZE = 16
_FIRE_TIME_END = 12
_REPORT_SIZE = 60
_REPORT_SIGNED_SIZE = 76
_REPORT_VERSION = 1
_CLOCK_ERROR_UNKNOWN = 0xFFFFFFFF
_NAME_AT = 28
_NAME_SIZE = 32

_OUTCOMES = {1: "accepted", 2: "fired", 3: "refused", 4: "failed"}
# The details that each outcome defines; failed has one, without a word.
_DETAILS: Dict[int, Dict[int, Optional[str]]] = {
    1: {0: "new", 1: "duplicate"},
    2: {0: "on time", 1: "late", 2: "at once"},
    3: {1: "too far", 2: "stale", 3: "replayed", 4: "queue full", 5: "tags full",
        6: "clock not synchronised"},
    4: {0: None},
}
_CLOCKS = {0: "synchronised", 1: "not synchronised", 2: "unknown"}


# ------------------------------------------------------------------ the key file

class KeyFileError(ValueError):
    """A key file that cannot be used or written.

    A subclass of :class:`ValueError`. ``str()`` of it names the file and
    the reason, as kelvaro-send and the daemon say it: for example
    ``cannot use key file /etc/kelvaro/trigger.key: readable or writable by
    group or others (chmod 600 it)``. ``path`` is the file, ``reason`` the
    reason alone, and ``errno`` the system's error number when a system call
    failed (else ``None``).
    """

    def __init__(self, what: str, path: str, reason: str,
                 errno: Optional[int] = None) -> None:
        super().__init__("%s %s: %s" % (what, path, reason))
        self.path = path
        self.reason = reason
        self.errno = errno


_WHITE = b" \t\n\r\v\f"
_HEX = b"0123456789abcdefABCDEF"


class _KeyText:
    """The daemon's reader of the key file's text, byte for byte: exactly 64
    hex digits, then white space only. Fed chunk by chunk, so that a file
    is refused at its first wrong byte."""

    def __init__(self) -> None:
        self.digits = bytearray()
        self.ended = False  # white space after the digits has begun
        self.why: Optional[str] = None

    def feed(self, chunk: bytes) -> None:
        for c in chunk:
            if self.why is not None:
                return
            if len(self.digits) < 2 * KEY_SIZE:
                if c in _HEX:
                    self.digits.append(c)
                else:
                    self.why = ("fewer than 64 hex digits" if c in _WHITE
                                else "a character that is not a hex digit")
            elif c in _WHITE:
                self.ended = True
            elif c in _HEX and not self.ended:
                self.why = "more than 64 hex digits"
            else:
                self.why = "something other than white space after the key"

    def end(self) -> None:
        if self.why is None and len(self.digits) < 2 * KEY_SIZE:
            self.why = "fewer than 64 hex digits"


def _os_reason(e: OSError) -> str:
    return os.strerror(e.errno) if e.errno is not None else str(e)


def load_key(path: Union[str, "os.PathLike[str]"]) -> bytes:
    """Reads the shared key's file and returns the key's 32 bytes.

    The file must be a regular file, owned by root or by the current
    (effective) user, neither readable nor writable by group or others, and
    hold exactly 64 hex digits followed by nothing but white space: the
    rules the daemon and kelvaro-send apply. Any other file raises
    :class:`KeyFileError` with the reason.
    """
    name = os.fspath(path)
    what = "cannot use key file"
    try:
        # Non-blocking, so that a FIFO in its place is refused rather than waited for.
        fd = os.open(name, os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        raise KeyFileError(what, name, _os_reason(e), e.errno) from None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise KeyFileError(what, name, "not a regular file")
        if st.st_mode & (stat.S_IRGRP | stat.S_IWGRP | stat.S_IROTH | stat.S_IWOTH):
            raise KeyFileError(what, name,
                               "readable or writable by group or others (chmod 600 it)")
        if st.st_uid not in (0, os.geteuid()):
            raise KeyFileError(what, name,
                               "owned by a user other than root or this one (chown it)")
        text = _KeyText()
        while text.why is None:
            chunk = os.read(fd, 65536)
            if not chunk:
                text.end()
                break
            text.feed(chunk)
    except OSError as e:
        raise KeyFileError(what, name, _os_reason(e), e.errno) from None
    finally:
        os.close(fd)
    if text.why is not None:
        raise KeyFileError(what, name, text.why)
    return bytes.fromhex(text.digits.decode("ascii"))


def new_key(path: Union[str, "os.PathLike[str]"]) -> bytes:
    """Writes a new random key to a new file, mode 0600, and returns its 32 bytes.

    The file's text is the key's 64 lowercase hex digits and a newline, as
    ``kelvaro-send -K`` writes it. An existing file (it may be the key that
    the boards hold) is never replaced: that, and any other failure, raises
    :class:`KeyFileError`, and a file that could not be written whole is
    removed again.
    """
    name = os.fspath(path)
    what = "cannot write key file"
    key = os.urandom(KEY_SIZE)
    text = key.hex().encode("ascii") + b"\n"
    try:
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                     0o600)
    except OSError as e:
        raise KeyFileError(what, name, _os_reason(e), e.errno) from None
    problem: Optional[KeyFileError] = None
    try:
        # 0600 whatever the umask: a key others can read is no key.
        os.fchmod(fd, 0o600)
        if os.write(fd, text) != len(text):
            problem = KeyFileError(what, name, "short write")
        else:
            os.fsync(fd)
    except OSError as e:
        problem = KeyFileError(what, name, _os_reason(e), e.errno)
    try:
        os.close(fd)
    except OSError as e:
        problem = problem or KeyFileError(what, name, _os_reason(e), e.errno)
    if problem is not None:
        # Half a key must not be left to be taken for one.
        try:
            os.unlink(name)
        except OSError:
            pass
        raise problem
    return key


# ------------------------------------------------------------------ arguments

def _integer(what: str, value: object, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if not low <= value <= high:
        raise ValueError("%s must be %d to %d, not %d" % (what, low, high, value))
    return value


def _address(what: str, value: object) -> str:
    if not isinstance(value, str):
        raise TypeError("%s must be a str, not %s" % (what, type(value).__name__))
    try:
        # Dotted-decimal only: a typing error must not turn into another address.
        socket.inet_pton(socket.AF_INET, value)
    except OSError:
        raise ValueError("%s must be a dotted-decimal IPv4 address, not %r"
                         % (what, value)) from None
    return value


def _check_key(key: object) -> Optional[bytes]:
    if key is None:
        return None
    if not isinstance(key, (bytes, bytearray, memoryview)):
        raise TypeError("key must be bytes (from load_key), not %s" % type(key).__name__)
    if len(key) != KEY_SIZE:
        raise ValueError("key must be %d bytes, not %d" % (KEY_SIZE, len(key)))
    return bytes(key)


def _tag(key: bytes, data: bytes, size: int) -> bytes:
    return hmac.new(key, data[:size], hashlib.sha256).digest()[:_TAG_SIZE]


def _realtime_ns() -> int:
    return time.clock_gettime_ns(time.CLOCK_REALTIME)


def build_datagram(cookie: int = DEFAULT_COOKIE, fire_time: Optional[int] = None,
                   key: Optional[bytes] = None) -> bytes:
    """The trigger datagram's bytes: the cookie (4 bytes, most significant
    first); with ``fire_time`` (ns since the epoch on CLOCK_REALTIME, 0 for
    at once) the fire time after it (12 bytes); with ``key`` also the tag,
    the first 16 bytes of HMAC-SHA256 over bytes 0..11 (28 bytes; a signed
    trigger always carries a fire time, so ``fire_time`` is then required).
    """
    cookie = _integer("cookie", cookie, 0, 0xFFFFFFFF)
    k = _check_key(key)
    data = struct.pack(">I", cookie)
    if fire_time is None:
        if k is not None:
            raise ValueError("fire_time is required with a key: the tag covers it")
        return data
    data += struct.pack(">Q", _integer("fire_time", fire_time, 0, (1 << 64) - 1))
    if k is not None:
        data += _tag(k, data, _FIRE_TIME_END)
    return data


def _open_sender(interface: Optional[str], ttl: int) -> socket.socket:
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        if interface is not None:
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                            socket.inet_aton(interface))
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, ttl)
    except OSError:
        sock.close()
        raise
    return sock


class _Trigger:
    """The checked arguments of one trigger and its datagram's shape."""

    def __init__(self, ahead_ms: Optional[int], key: Optional[bytes], group: str, port: int,
                 cookie: int, interface: Optional[str], ttl: int) -> None:
        self.group = _address("group", group)
        self.port = _integer("port", port, 1, 65535)
        self.cookie = _integer("cookie", cookie, 0, 0xFFFFFFFF)
        self.interface = None if interface is None else _address("interface", interface)
        self.ttl = _integer("ttl", ttl, 0, 255)
        self.ahead_ms = None if ahead_ms is None else _integer("ahead_ms", ahead_ms, 0,
                                                               MAX_AHEAD_MS)
        self.key = _check_key(key)

    def send_from(self, sock: socket.socket) -> Tuple[bytes, int]:
        """Sends the datagram; returns its bytes and its fire time (0: at once)."""
        fire = 0
        if self.ahead_ms is not None or self.key is not None:
            # Stamped just before the send, so that the time ahead is what
            # the receivers have.
            fire = _realtime_ns() + (self.ahead_ms or 0) * 1000000
            data = build_datagram(self.cookie, fire, self.key)
        else:
            data = build_datagram(self.cookie)
        _send_once(sock, data, self.group, self.port)
        return data, fire


def _send_once(sock: socket.socket, data: bytes, group: str, port: int) -> None:
    sent = sock.sendto(data, (group, port))
    if sent != len(data):
        raise OSError(_errno.EIO, "short send: %d of %d bytes" % (sent, len(data)))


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
    with _open_sender(t.interface, t.ttl) as sock:
        return t.send_from(sock)[1]


# ------------------------------------------------------------------ reports

def _div_toward_zero(n: int, d: int) -> int:
    q = abs(n) // d
    return q if n >= 0 else -q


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

    Without ``key`` only a 60-byte datagram can be a report; with ``key``
    only a 76-byte one whose tag (HMAC-SHA256 over bytes 0..59, first 16
    bytes) is right. Either way the version must be 1, the outcome and its
    detail and the clock known values, and the name printable ASCII followed
    by zero bytes only. ``address`` is stored as the report's address.
    """
    k = _check_key(key)
    raw = bytes(data)
    if len(raw) != (_REPORT_SIZE if k is None else _REPORT_SIGNED_SIZE):
        return None
    if k is not None and not hmac.compare_digest(_tag(k, raw, _REPORT_SIZE),
                                                 raw[_REPORT_SIZE:]):
        return None
    cookie, fire, outcome, detail, clock, version, when, error = struct.unpack_from(
        ">IQBBBBQI", raw)
    details = _DETAILS.get(outcome)
    if version != _REPORT_VERSION or details is None or detail not in details or \
            clock not in _CLOCKS:
        return None
    field = raw[_NAME_AT:_NAME_AT + _NAME_SIZE]
    length = 0
    while length < _NAME_SIZE and 0x20 <= field[length] <= 0x7E:
        length += 1
    if any(field[length:]):
        return None
    late = None
    if outcome == 2 and fire != 0:
        late = _div_toward_zero(when - fire, 1000)
    return Report(address=address, name=field[:length].decode("ascii"),
                  outcome=_OUTCOMES[outcome], detail=details[detail], fire_time=fire,
                  time=when, late_us=late, clock=_CLOCKS[clock],
                  clock_error_us=None if error == _CLOCK_ERROR_UNKNOWN else error,
                  cookie=cookie)


@dataclasses.dataclass(frozen=True)
class TriggerResult:
    """What :func:`trigger` saw: the reports and their counts.

    ``reports`` are those read, in arrival order. A board is known by its
    address, and its last report decides its state: ``fired``, ``refused``
    and ``failed`` count the boards whose last report has that outcome (a
    board whose last is accepted counts in ``boards`` only). ``boards`` is
    the number of boards that reported. ``expected`` is ``expect`` (or
    ``None``) and ``missing`` how many fewer boards than that reported
    (``None`` without ``expect``). ``ignored`` counts the datagrams that
    arrived and were no report of this trigger. ``spread_us`` is the spread
    of the fired boards' times in µs (``None`` for fewer than two).
    ``fire_time`` is the trigger's fire time (0: at once). ``ok`` is true
    when every board that reported has fired and, with ``expect``, at least
    that many fired: the condition of kelvaro-send's exit status 0.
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

    @property
    def last(self) -> Dict[str, Report]:
        """Each board's last report, by address, in the order the boards first reported."""
        out: Dict[str, Report] = {}
        for r in self.reports:
            out[r.address] = r
        return out

    def summary_fields(self) -> Dict[str, object]:
        """The summary as ``kelvaro-send -j`` writes it in its last line."""
        return {"fired": self.fired, "refused": self.refused, "failed": self.failed,
                "boards": self.boards, "expected": self.expected, "missing": self.missing,
                "ignored": self.ignored, "spread_us": self.spread_us}


def _summarise(reports: List[Report], expect: Optional[int], ignored: int,
               fire_time: int) -> TriggerResult:
    last: Dict[str, Report] = {}
    for r in reports:
        last[r.address] = r
    outcomes = [r.outcome for r in last.values()]
    fired_times = [r.time for r in last.values() if r.outcome == "fired"]
    fired = outcomes.count("fired")
    spread = (_div_toward_zero(max(fired_times) - min(fired_times), 1000)
              if len(fired_times) >= 2 else None)
    ok = fired == len(last) and (expect is None or fired >= expect)
    return TriggerResult(
        reports=list(reports), fired=fired, refused=outcomes.count("refused"),
        failed=outcomes.count("failed"), boards=len(last), expected=expect,
        missing=None if expect is None else max(0, expect - len(last)), ignored=ignored,
        spread_us=spread, ok=ok, fire_time=fire_time)


def trigger(*, ahead_ms: Optional[int] = None, wait_ms: int = 200,
            expect: Optional[int] = None, key: Optional[bytes] = None,
            group: str = DEFAULT_GROUP, port: int = DEFAULT_PORT, cookie: int = DEFAULT_COOKIE,
            interface: Optional[str] = None, ttl: int = DEFAULT_TTL) -> TriggerResult:
    """Sends a trigger as :func:`send` does, then collects the boards' reports.

    Reports are read on the socket the trigger went from until ``wait_ms``
    (0 to 60000) after the fire time by this host's CLOCK_REALTIME, or after
    the send when the trigger has no fire time. A datagram counts as a
    report of this trigger when :func:`parse_report` takes it (with
    ``key``, only a signed one) and it names the trigger's cookie and its
    fire time (or 0, from a daemon that does not read it); every other
    datagram in that time counts in ``ignored``. With ``expect`` (1 to
    65535 boards) and a fire time ``ahead_ms`` > 0 ahead, the very same
    datagram is sent again at 1/8, 2/8, 3/8 and 4/8 of the time ahead, each
    time only while fewer than ``expect`` boards have answered accepted or
    fired, against the loss of a datagram (a board takes a copy of a pending
    trigger as the same trigger). This is ``kelvaro-send -R wait_ms -e
    expect``.
    """
    t = _Trigger(ahead_ms, key, group, port, cookie, interface, ttl)
    wait = _integer("wait_ms", wait_ms, 0, MAX_WAIT_MS)
    want = None if expect is None else _integer("expect", expect, 1, 65535)
    reports: List[Report] = []
    ignored = 0
    answered: Set[str] = set()  # boards that answered accepted or fired
    with _open_sender(t.interface, t.ttl) as sock:
        first_mono = time.monotonic_ns()
        data, fire = t.send_from(sock)
        last_send_rt = _realtime_ns()
        repeats: List[int] = []
        if want is not None and fire != 0 and t.ahead_ms:
            step = t.ahead_ms * 1000000 // 8
            repeats = [first_mono + k * step for k in (1, 2, 3, 4)]
        end_rt = (fire if fire != 0 else last_send_rt) + wait * 1000000
        sock.setblocking(False)
        while True:
            now_rt = _realtime_ns()
            if now_rt >= end_rt:
                break
            timeout_ns = end_rt - now_rt
            if repeats:
                timeout_ns = min(timeout_ns, max(0, repeats[0] - time.monotonic_ns()))
            ready, _, _ = select.select([sock], [], [], timeout_ns / 1e9)
            if ready:
                while True:
                    try:
                        got, source = sock.recvfrom(65536)
                    except BlockingIOError:
                        break
                    r = parse_report(got, t.key, address=source[0])
                    if r is None or r.cookie != t.cookie or r.fire_time not in (0, fire):
                        ignored += 1
                        continue
                    reports.append(r)
                    if r.outcome in ("accepted", "fired"):
                        answered.add(r.address)
            if repeats and time.monotonic_ns() >= repeats[0]:
                repeats.pop(0)
                if want is not None and len(answered) < want:
                    _send_once(sock, data, t.group, t.port)
    return _summarise(reports, want, ignored, fire)
