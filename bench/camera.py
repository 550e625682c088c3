#!/usr/bin/env python3
"""One camera board of the benchmark, in network and mount namespaces of its own.

bench.py starts one of these per program under test (a "lane", networked
on its own loopback, as in the system tests) and, for the multi-camera
test, one per camera and one for the sender (networked over a veth end
that bench.py moves into the namespace). Each enters a board of its own
(board.enter_board: private network, /dev with a syslog sink, /sys/class
with the GPIO tree) and then obeys one command per line on standard input:

  net IFNAME ADDR/PREFIX   rename IFNAME to eth0, address it, route 224.0.0.0/4 over it
  gpio PROBE [-w]          start the syslog sink and gpio_probe on the GPIO tree
  start PROGRAM ARGS...    run PROGRAM and wait until it has joined the group
  stop                     SIGINT the program and wait for it
  margin                   the wake-up margin that the program logged last (debug
                           level 1), in µs, or "-" when it logged none
  t                        have the probe send a trigger (its stamp is an event)
  flood TOOL ARGS...       run the flood tool here and pass on what it printed
  send                     send one matching datagram to the group
  sendat MS                send one with a fire time MS ms ahead (12 bytes); answers
                           with the send stamp and the fire time, both on CLOCK_MONOTONIC
  sendrep MS WINDOW N      as sendat, from a socket that then collects the reports
                           until N boards have reported fired or WINDOW ms after the
                           fire time; answers with the send stamp, the fire time (on
                           CLOCK_MONOTONIC and CLOCK_REALTIME), the clocks' offset, and
                           per report its source, outcome, detail, time and the kernel's
                           CLOCK_REALTIME stamp of its arrival
  queries MS               send a status query to the group every MS ms from here, from
                           a thread, and read the answers; "queries 0" stops it; both
                           answer with the queries sent and the answers read so far
  run PROGRAM ARGS...      run PROGRAM here and wait for it; answers with its exit
                           status, wall time, CPU time (user, system) and its
                           standard output in hexadecimal
  quit                     (or end of input) stop everything and leave

  camera.py [--loopback]

Every command but t is answered with one line on standard output. The
probe shares that output: its lines start with a timestamp, the answers
with a word.
"""

import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
import board  # noqa: E402

PACKET = board.COOKIE + b"\0\0\0\0"
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
REPORT_SIZE = 64
REPORT_MAGIC = (0x4B565250).to_bytes(4, "big")
FIRED = 2
QUERY_MAGIC = (0x4B565351).to_bytes(4, "big")
ANSWER_MAGIC = (0x4B565341).to_bytes(4, "big")


def reply(text):
    os.write(1, (text + "\n").encode())


def ip(*args):
    subprocess.run(("ip",) + args, check=True, stdout=subprocess.DEVNULL)


def no_ipv6():
    # Router solicitations and MLD reports on the new links would be traffic
    # of their own; none of it is wanted on the test bridge.
    for conf in ("all", "default"):
        try:
            with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % conf, "w") as f:
                f.write("1")
        except OSError:
            pass


def fire_time(ahead_ms):
    """A fire time ahead_ms from now: on CLOCK_REALTIME for the datagram,
    and on CLOCK_MONOTONIC for the probes' stamps."""
    now, offset = board.realtime_reading()
    real = now + ahead_ms * 10**6
    return real, real - offset


def collector():
    """A sender's socket that has the kernel stamp each datagram's arrival."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    return sock


def collect(sock, cookie, fire_real, window_ms, expect):
    """The reports of one trigger: (source, outcome, detail, time, arrival) each.

    A report counts when it is 64 bytes of version 2 with the cookie and
    the fire time sent (or 0); anything else on the socket is left out."""
    got = []
    fired = set()
    deadline = fire_real + window_ms * 10**6
    while len(fired) < expect:
        left = (deadline - time.clock_gettime_ns(time.CLOCK_REALTIME)) / 1e9
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            data, anc, _, addr = sock.recvmsg(128, socket.CMSG_SPACE(16))
        except socket.timeout:
            break
        arrival = 0
        for level, kind, blob in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("qq", blob[:16])
                arrival = sec * 10**9 + nsec
        if (len(data) != REPORT_SIZE or data[:4] != REPORT_MAGIC or data[19] != 2 or
                data[4:8] != cookie):
            continue
        carried = struct.unpack(">Q", data[8:16])[0]
        if carried not in (0, fire_real):
            continue
        when = struct.unpack(">Q", data[20:28])[0]
        got.append((addr[0], data[16], data[17], when, arrival))
        if data[16] == FIRED:
            fired.add(addr[0])
    return got


class Queries:
    """Status queries to every board (cookie 0), one every `period_ms`, from a
    thread; the answers are read between sends, so that none pile up."""

    def __init__(self, period_ms):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setblocking(False)
        self.period = period_ms * 10**6
        self.sent = self.answered = 0
        self.done = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _drain(self):
        while True:
            try:
                data = self.sock.recv(256)
            except BlockingIOError:
                return
            if data[:4] == ANSWER_MAGIC:
                self.answered += 1

    def _run(self):
        due = time.monotonic_ns()
        while not self.done:
            head = QUERY_MAGIC + bytes((1, 0, 0, 0)) + os.urandom(8)
            t1 = time.clock_gettime_ns(time.CLOCK_REALTIME)
            self.sock.sendto(head + struct.pack(">QI", t1, 0) + bytes(100),
                             (board.GROUP, board.PORT))
            self.sent += 1
            due += self.period
            while True:
                self._drain()
                left = due - time.monotonic_ns()
                if left <= 0:
                    break
                time.sleep(min(left, 2 * 10**6) / 1e9)

    def stop(self):
        self.done = True
        self.thread.join(5)
        time.sleep(0.05)  # the last answers
        self._drain()
        self.sock.close()
        return self.sent, self.answered


def run(argv):
    """(status, wall ns, user ns, system ns, standard output) of one program."""
    begin = time.monotonic_ns()
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
    out = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic_ns() - begin
    child.returncode = os.waitstatus_to_exitcode(status)
    child.stdout.close()
    return (child.returncode, wall, round(usage.ru_utime * 1e9), round(usage.ru_stime * 1e9),
            out)


def stop(prog):
    if prog is None:
        return None
    if prog.poll() is None:
        prog.send_signal(signal.SIGINT)
        try:
            prog.wait(3)
        except subprocess.TimeoutExpired:
            prog.kill()
    return prog.wait()


def main():
    board.enter_board()
    no_ipv6()
    if "--loopback" not in sys.argv[1:]:
        ip("route", "del", "224.0.0.0/4")
    reply("ready %d" % os.getpid())

    sink = probe = prog = sender = reporter = queries = None
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, args = words[0], words[1:]
        if cmd == "t":
            probe.stdin.write(b"t")
            probe.stdin.flush()
        elif cmd == "net":
            ifname, addr = args
            ip("link", "set", ifname, "name", "eth0")
            ip("addr", "add", addr, "dev", "eth0")
            ip("link", "set", "eth0", "up")
            ip("route", "add", "224.0.0.0/4", "dev", "eth0")
            reply("ok")
        elif cmd == "gpio":
            sink = board.SyslogSink()
            # Its "R <pid>" line, once every FIFO is held open, is the answer.
            probe = subprocess.Popen([args[0]] + args[1:] + [
                "/sys/class/gpio", "export", "gpio64/direction", "gpio64/value"],
                stdin=subprocess.PIPE)
        elif cmd == "start":
            if sink:
                sink.clear()
            prog = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            try:
                board.wait_until(lambda: board.group_joined() or prog.poll() is not None, 10,
                                 "the join")
            except AssertionError:
                pass
            if prog.poll() is None and board.group_joined():
                reply("joined %d" % prog.pid)
            else:
                reply("failed %s" % prog.poll())
        elif cmd == "stop":
            reply("stopped %s" % stop(prog))
            prog = None
            board.wait_until(lambda: not board.udp_bound(board.PORT), 5, "port 600 to be free")
        elif cmd == "margin":
            said = [t for t in (sink.texts() if sink else []) if "Wake-up margin now " in t]
            reply("margin %s" % (said[-1].split("now ")[1].split()[0] if said else "-"))
        elif cmd == "flood":
            # The tool's own CPU time: on loopback its sends also run the
            # receive path and the receiver's socket filter.
            r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
            done = subprocess.run(args, capture_output=True, text=True)
            r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
            sys_ns = round((r1.ru_stime - r0.ru_stime) * 1e9)
            cpu_ns = sys_ns + round((r1.ru_utime - r0.ru_utime) * 1e9)
            reply("flood %d %s child_cpu_ns %d child_sys_ns %d" % (
                done.returncode, " ".join(done.stdout.split()), cpu_ns, sys_ns))
        elif cmd == "send":
            if sender is None:
                sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            when = time.monotonic_ns()
            sender.sendto(PACKET, (board.GROUP, board.PORT))
            reply("sent %d" % when)
        elif cmd == "sendat":
            if sender is None:
                sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            real, mono = fire_time(int(args[0]))
            packet = board.COOKIE + struct.pack(">Q", real)
            when = time.monotonic_ns()
            sender.sendto(packet, (board.GROUP, board.PORT))
            reply("sent %d %d" % (when, mono))
        elif cmd == "sendrep":
            if reporter is None:
                reporter = collector()
            ahead, window, expect = map(int, args)
            now, offset = board.realtime_reading()
            real = now + ahead * 10**6
            packet = board.COOKIE + struct.pack(">Q", real)
            when = time.monotonic_ns()
            reporter.sendto(packet, (board.GROUP, board.PORT))
            got = collect(reporter, board.COOKIE, real, window, expect)
            reply("sent %d %d %d %d %s" % (when, real - offset, real, offset, " ".join(
                "%s,%d,%d,%d,%d" % r for r in got)))
        elif cmd == "queries":
            counts = queries.stop() if queries is not None else (0, 0)
            queries = Queries(int(args[0])) if int(args[0]) else None
            reply("queries %d %d" % counts)
        elif cmd == "run":
            status, wall, user, system, out = run(args)
            reply("ran %d wall_ns %d user_ns %d sys_ns %d out %s" % (
                status, wall, user, system, out.hex() or "-"))
        elif cmd == "quit":
            break
        else:
            reply("error unknown command %s" % cmd)
    if queries is not None:
        queries.stop()
    stop(prog)
    if probe:
        probe.stdin.close()
        probe.wait(5)
    if sink:
        sink.close()
    board.reap_orphans()


if __name__ == "__main__":
    main()
