"""The rig page: which boards of a rig are up and on time, at a glance.

    python3 -m kelvaro.rig --roster rig.txt [--listen 127.0.0.1:8470] [--every 5]
        [--max-offset-us 500] [-m GROUP] [-p PORT] [-c COOKIE] [-k KEYFILE] [-i ADDRESS]

polls the rig with :func:`kelvaro.status` every ``--every`` seconds and
serves, over HTTP, ``/`` (a page that reloads itself: the verdict, one row
per board, the offsets' chart and the last hour), ``/status.json`` (the
data of the page, with the keys of ``kelvaro-send -S -j``) and ``/metrics``
(Prometheus). It only ever sends status queries: nothing here can fire a
camera.

:class:`RigServer` is the server without the command line: it takes the
poll as a callable that returns a :class:`kelvaro.RigStatus`.
"""

from __future__ import annotations

import argparse
import dataclasses
import errno as _errno
import http.server
import os
import signal
import socket
import sys
import threading
import time
from types import FrameType
from typing import TYPE_CHECKING, Callable, List, NoReturn, Optional, Sequence, Tuple, Union

import kelvaro
from kelvaro import rig_render
from kelvaro.rig_render import History, Snapshot

if TYPE_CHECKING:
    from kelvaro import RigStatus

__all__ = ["DEFAULT_LISTEN", "RigServer", "main", "parse_cookie", "parse_listen"]

DEFAULT_LISTEN = "127.0.0.1:8470"
MAX_EVERY_S = 3600

Poll = Callable[[], "RigStatus"]


class RigServer:
    """Polls the rig on a thread of its own and serves the pages of the
    last poll from a ThreadingHTTPServer, so that a slow browser never holds
    a poll back. The poller builds each new :class:`Snapshot` whole and
    swaps it in under the lock; a request takes the current one and renders
    it outside the lock.

    ``poll`` is called every ``every`` seconds (the first time at once); an
    exception from it (an ``OSError`` from the socket) is shown as a failed
    poll, and the server goes on. ``clock`` gives the time in seconds since
    the epoch. Binding happens here, so that an address that cannot be had
    raises ``OSError`` before anything is served.
    """

    def __init__(self, poll: Poll, roster: Sequence[str], address: Tuple[str, int], *,
                 every: float = 5, max_offset_us: float = 500.0,
                 clock: Callable[[], float] = time.time) -> None:
        self.poll = poll
        self.every = every
        self.clock = clock
        self.history = History(every)
        self.lock = threading.Lock()
        self.snapshot = Snapshot(roster=tuple(roster), max_offset_us=max_offset_us, every=every)
        self.stopping = threading.Event()
        self.thread: Optional[threading.Thread] = None
        self.httpd = _HTTPServer(address, _handler(self))

    @property
    def address(self) -> Tuple[str, int]:
        host, port = self.httpd.server_address[:2]
        return str(host), int(port)

    def current(self) -> Snapshot:
        with self.lock:
            return self.snapshot

    def poll_once(self) -> Snapshot:
        """One poll: calls ``poll``, adds to the history, swaps the snapshot in."""
        when = self.clock()
        old = self.current()
        try:
            rig = self.poll()
        except Exception as e:  # whatever it is, the page says so and polling goes on
            new = dataclasses.replace(old, poll_time=when, poll_ok=False,
                                      poll_error="%s: %s" % (type(e).__name__, e))
        else:
            self.history.add(when, rig)
            answered = len(rig.boards) > 0
            new = dataclasses.replace(old, rig=rig, data_time=when, poll_time=when,
                                      poll_ok=answered,
                                      poll_error=None if answered else "no board answered",
                                      history=self.history.view())
        with self.lock:
            self.snapshot = new
        return new

    def _poll_loop(self) -> None:
        due = time.monotonic()
        while not self.stopping.is_set():
            self.poll_once()
            due += self.every
            # A poll that took longer than `every` is not made up for in a burst.
            due = max(due, time.monotonic())
            self.stopping.wait(due - time.monotonic())

    def start(self) -> None:
        """Starts the poller's thread (the server runs in :meth:`serve_forever`)."""
        self.thread = threading.Thread(target=self._poll_loop, name="rig-poll", daemon=True)
        self.thread.start()

    def serve_forever(self) -> None:
        self.httpd.serve_forever(poll_interval=0.5)

    def close(self) -> None:
        self.stopping.set()
        self.httpd.server_close()

    def render(self, path: str) -> Optional[Tuple[str, str]]:
        """The content type and text of a page, or None for an unknown path."""
        snap, now = self.current(), self.clock()
        if path == "/":
            return "text/html; charset=utf-8", rig_render.render_html(snap, now)
        if path == "/status.json":
            return "application/json", rig_render.render_json(snap, now)
        if path == "/metrics":
            return rig_render.METRICS_CONTENT_TYPE, rig_render.render_metrics(snap, now)
        return None


class _HTTPServer(http.server.ThreadingHTTPServer):
    # A browser that hangs must not keep the process alive at its end.
    daemon_threads = True

    def handle_error(self, request: Union[socket.socket, Tuple[bytes, socket.socket]],
                     client_address: object) -> None:
        # A browser that goes away in the middle of a page is no fault of ours.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def _handler(server: RigServer) -> type:
    class Handler(http.server.BaseHTTPRequestHandler):
        server_version = "kelvaro-rig/" + kelvaro.__version__

        def _answer(self, body: bool) -> None:
            page = server.render(self.path.split("?", 1)[0])
            if page is None:
                kind, text, status = "text/plain; charset=utf-8", "not found\n", 404
            else:
                (kind, text), status = page, 200
            data = text.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            if body:
                self.wfile.write(data)

        def do_GET(self) -> None:
            self._answer(True)

        def do_HEAD(self) -> None:
            self._answer(False)

        def log_message(self, format: str, *args: object) -> None:
            # Standard error holds the start-up line and the errors, not every request.
            pass

    return Handler


# ------------------------------------------------------------------ the command line

def parse_cookie(text: str) -> int:
    """A cookie in kelvaro-send -c's notation: 0x hex, a leading 0 octal,
    else decimal; 0 to 0xFFFFFFFF, no sign, white space around allowed."""
    t = text.strip(" \t\n\r\v\f")
    base, digits = 10, t
    if t[:2] in ("0x", "0X"):
        base, digits = 16, t[2:]
    elif t[:1] == "0":
        base = 8
    allowed = {8: "01234567", 10: "0123456789", 16: "0123456789abcdefABCDEF"}[base]
    if not digits or any(c not in allowed for c in digits):
        raise ValueError("not a number")
    value = int(digits, base)
    if value > 0xFFFFFFFF:
        raise ValueError("out of range")
    return value


def parse_listen(text: str) -> Tuple[str, int]:
    """ADDRESS:PORT, a dotted-decimal IPv4 address and a port 0 to 65535
    (0: any free port)."""
    host, sep, port = text.rpartition(":")
    if not sep:
        raise ValueError("not ADDRESS:PORT")
    try:
        socket.inet_pton(socket.AF_INET, host)
    except OSError:
        raise ValueError("%r is not a dotted-decimal IPv4 address" % host) from None
    if not port.isdigit() or not 0 <= int(port) <= 65535 or not port.isascii():
        raise ValueError("%r is not a port 0 to 65535" % port)
    return host, int(port)


def _cookie(text: str) -> int:
    try:
        return parse_cookie(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError("invalid payload cookie %r: %s, expected 0 to "
                                         "0xFFFFFFFF without a sign" % (text, e)) from None


def _every(text: str) -> int:
    if not text.isdigit() or not text.isascii() or not 1 <= int(text) <= MAX_EVERY_S:
        raise argparse.ArgumentTypeError("%r is not a whole number of seconds 1 to %d"
                                         % (text, MAX_EVERY_S))
    return int(text)


def _limit(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError("%r is not a positive number of microseconds" % text)
    return value


def _port(text: str) -> int:
    if not text.isdigit() or not text.isascii() or not 1 <= int(text) <= 65535:
        raise argparse.ArgumentTypeError("%r is not a port 1 to 65535" % text)
    return int(text)


def _ipv4(text: str) -> str:
    try:
        socket.inet_pton(socket.AF_INET, text)
    except OSError:
        raise argparse.ArgumentTypeError("%r is not a dotted-decimal IPv4 address"
                                         % text) from None
    return text


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="python3 -m kelvaro.rig",
        description="Serve the rig page: the boards of a roster, polled with status queries "
                    "(nothing is ever fired), as a web page, JSON and Prometheus metrics.")
    p.add_argument("--roster", required=True, metavar="FILE",
                   help="the boards the rig expects, one name a line")
    p.add_argument("--listen", default=DEFAULT_LISTEN, metavar="ADDRESS:PORT",
                   help="where to serve (default %(default)s: this host only)")
    p.add_argument("--every", type=_every, default=5, metavar="SECONDS",
                   help="seconds between polls, 1 to %d (default %%(default)s)" % MAX_EVERY_S)
    p.add_argument("--max-offset-us", type=_limit, default=500.0, metavar="US",
                   help="the largest |offset| + bound a ready board may have "
                        "(default %(default)g)")
    p.add_argument("-m", dest="group", type=_ipv4, default=kelvaro.DEFAULT_GROUP,
                   metavar="GROUP", help="the multicast group (default %(default)s)")
    p.add_argument("-p", dest="port", type=_port, default=kelvaro.DEFAULT_PORT,
                   metavar="PORT", help="the boards' port (default %(default)s)")
    p.add_argument("-c", dest="cookie", type=_cookie, default=kelvaro.DEFAULT_COOKIE,
                   metavar="COOKIE", help="the payload cookie, as kelvaro-send -c takes it "
                                          "(default 0x%08X)" % kelvaro.DEFAULT_COOKIE)
    p.add_argument("-k", dest="key", metavar="KEYFILE",
                   help="the key file, for boards with key set")
    p.add_argument("-i", dest="interface", type=_ipv4, metavar="ADDRESS",
                   help="the IPv4 address of the interface to send through")
    return p


def _fail(text: str) -> NoReturn:
    print("kelvaro.rig: " + text, file=sys.stderr, flush=True)
    sys.exit(2)


def _stop(signum: int, frame: Optional[FrameType]) -> None:
    sys.exit(0)


def main(argv: Optional[List[str]] = None) -> int:
    # Installed first: from here on either signal ends the process with 0.
    signal.signal(signal.SIGINT, _stop)
    signal.signal(signal.SIGTERM, _stop)
    args = _parser().parse_args(argv)
    try:
        listen = parse_listen(args.listen)
    except ValueError as e:
        _fail("cannot listen on %s: %s" % (args.listen, e))
    try:
        roster = kelvaro.load_roster(args.roster)
    except OSError as e:
        _fail("cannot read roster %s: %s" % (args.roster, e.strerror or e))
    except ValueError as e:
        _fail(str(e))
    if not roster:
        # Nothing could ever be missing: the page would say ready for any rig.
        _fail("roster %s lists no board" % args.roster)
    key = None
    if args.key is not None:
        try:
            key = kelvaro.load_key(args.key)
        except ValueError as e:
            _fail(str(e))

    def poll() -> "RigStatus":
        return kelvaro.status(group=args.group, port=args.port, cookie=args.cookie, key=key,
                              expect=roster, interface=args.interface)

    try:
        server = RigServer(poll, roster, listen, every=args.every,
                           max_offset_us=args.max_offset_us)
    except OSError as e:
        reason = os.strerror(e.errno) if e.errno is not None else str(e)
        if e.errno == _errno.EADDRINUSE:
            reason += " (another rig page, or another server, has the port)"
        _fail("cannot listen on %s: %s" % (args.listen, reason))
    host, port = server.address
    print("kelvaro.rig: serving the rig page of %d boards (%s) on http://%s:%d/, polling "
          "every %d s, offset limit %g us" % (len(roster), args.roster, host, port, args.every,
                                              args.max_offset_us),
          file=sys.stderr, flush=True)
    try:
        server.start()
        server.serve_forever()
    finally:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
