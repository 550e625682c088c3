"""Trigger kelvaro camera boards from Python, read their reports, and ask the rig's status.

The datagrams are those of kelvaro-send, byte for byte: :func:`send` fires
and forgets, :func:`trigger` also collects the boards' reports (a daemon
with ``report = yes``) as ``kelvaro-send -R`` does, :func:`status` asks
every board (a daemon with ``status = yes``) what it is and how its clock
stands against this host's, as ``kelvaro-send -S`` does, :func:`load_roster`
reads the list of the boards a rig expects, and :func:`load_key` and
:func:`new_key` read and write the shared key's file under the daemon's
rules. The standard library is all it needs.

The package's parts: :mod:`kelvaro.wire` (the datagrams' layouts),
:mod:`kelvaro.triggers` (triggering and reports), :mod:`kelvaro.rigstatus`
(the status queries and the roster) and :mod:`kelvaro.keyfile` (the key's
file); every public name is here too.

Every function takes the keyword arguments ``group`` (default
``"224.1.1.1"``), ``port`` (600), ``cookie`` (0x44DB7852), ``interface``
(``None``: the routing table chooses; else the IPv4 address of the interface
to send through) and ``ttl`` (1). A value out of range raises
:class:`ValueError` naming the argument, a value of the wrong type
:class:`TypeError`, a failed socket call :class:`OSError`, and a key file
that breaks a rule :class:`KeyFileError`. Nothing is printed.
"""

from __future__ import annotations

from ._common import KEY_SIZE
from .keyfile import KeyFileError, load_key, new_key
from .rigstatus import BoardStatus, RigStatus, load_roster, status
from .triggers import MAX_AHEAD_MS, MAX_WAIT_MS, TriggerResult, send, trigger
from .wire import (ANSWER_MAGIC, DEFAULT_COOKIE, DEFAULT_GROUP, DEFAULT_PORT, DEFAULT_TTL,
                   QUERY_MAGIC, REPORT_MAGIC, Report, StatusAnswer, build_datagram,
                   build_status_query, parse_report, parse_status_answer)

__all__ = [
    "ANSWER_MAGIC",
    "DEFAULT_COOKIE",
    "DEFAULT_GROUP",
    "DEFAULT_PORT",
    "DEFAULT_TTL",
    "KEY_SIZE",
    "MAX_AHEAD_MS",
    "MAX_WAIT_MS",
    "QUERY_MAGIC",
    "REPORT_MAGIC",
    "BoardStatus",
    "KeyFileError",
    "Report",
    "RigStatus",
    "StatusAnswer",
    "TriggerResult",
    "build_datagram",
    "build_status_query",
    "load_key",
    "load_roster",
    "new_key",
    "parse_report",
    "parse_status_answer",
    "send",
    "status",
    "trigger",
]

__version__ = "1.1.0"
