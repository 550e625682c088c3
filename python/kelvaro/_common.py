"""The checks of arguments and the socket calls that the whole package shares."""

from __future__ import annotations

import errno as _errno
import hashlib
import hmac
import socket
import time
from typing import Optional

KEY_SIZE = 32
"""The shared key's length in bytes (64 hex digits in its file)."""
TAG_SIZE = 16
MAX_BOARDS = 65535
"""The most boards a sender follows, with an expectation that large."""
MIN_BOARDS = 1024
"""The boards a sender follows at least, whatever it expects."""


def integer(what: str, value: object, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if not low <= value <= high:
        raise ValueError("%s must be %d to %d, not %d" % (what, low, high, value))
    return value


def address(what: str, value: object) -> str:
    if not isinstance(value, str):
        raise TypeError("%s must be a str, not %s" % (what, type(value).__name__))
    try:
        # Dotted-decimal only: a typing error must not turn into another address.
        socket.inet_pton(socket.AF_INET, value)
    except OSError:
        raise ValueError("%s must be a dotted-decimal IPv4 address, not %r"
                         % (what, value)) from None
    return value


def check_key(key: object) -> Optional[bytes]:
    if key is None:
        return None
    if not isinstance(key, (bytes, bytearray, memoryview)):
        raise TypeError("key must be bytes (from load_key), not %s" % type(key).__name__)
    if len(key) != KEY_SIZE:
        raise ValueError("key must be %d bytes, not %d" % (KEY_SIZE, len(key)))
    return bytes(key)


def tag(key: bytes, data: bytes, size: int) -> bytes:
    return hmac.new(key, data[:size], hashlib.sha256).digest()[:TAG_SIZE]


def realtime_ns() -> int:
    return time.clock_gettime_ns(time.CLOCK_REALTIME)


def div_toward_zero(n: int, d: int) -> int:
    q = abs(n) // d
    return q if n >= 0 else -q


def printable_text(field: bytes) -> Optional[str]:
    """A zero-padded text field: characters 0x20..0x7E, then zero bytes only; else None."""
    length = 0
    while length < len(field) and 0x20 <= field[length] <= 0x7E:
        length += 1
    if any(field[length:]):
        return None
    return field[:length].decode("ascii")


def open_sender(interface: Optional[str], ttl: int) -> socket.socket:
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


def send_once(sock: socket.socket, data: bytes, group: str, port: int) -> None:
    sent = sock.sendto(data, (group, port))
    if sent != len(data):
        raise OSError(_errno.EIO, "short send: %d of %d bytes" % (sent, len(data)))


def board_bound(expected: Optional[int]) -> int:
    """How many boards a run follows: as many as it expects, at least 1024."""
    return max(MIN_BOARDS, min(MAX_BOARDS, expected or 0))
