#!/usr/bin/env python3
"""kelvaro-send: what it puts on the wire, that the daemon fires on it, and its errors."""

import os
import socket
import struct
import subprocess
import tempfile
import time

import board
from board import BoardTest, pulses, run

EXPORT = ("export", b"64")
IN = ("gpio64/direction", b"in\0")
OUT = ("gpio64/direction", b"out\0")
LOW = ("gpio64/value", b"0\0")
TRIGGERED = " INFO: Camera triggered due to received multicast packet\n"

# Inside the board's namespace only: a second interface, and a group with no route.
DUMMY = "kveth0"
DUMMY_ADDRESS = "10.77.0.1"
UNROUTED_GROUP = "224.1.1.9"

QEMU_MULTICAST_IF = ("qemu-user 7.2 (Debian 12) does not translate the IP_MULTICAST_IF socket "
                     "option (ENOPROTOOPT); the native run of this suite checks -i")

IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)
IP_RECVTTL = getattr(socket, "IP_RECVTTL", 12)
IP_TTL = getattr(socket, "IP_TTL", 2)


def sender_path():
    return board.program("kelvaro-send")[-1]


def synopsis(name):
    return ("Usage: %s [-h] [-v] [-m <group address>] [-p <port>] [-c <payload cookie>] "
            "[-i <interface address>] [-T <ttl>] [-r <count>] [-w <milliseconds>] "
            "[-a <milliseconds>] [-k <key file>] [-R <milliseconds> [-e <count> | -E <roster "
            "file>] [-j]]\n"
            "       %s -S [-v] [-m <group address>] [-p <port>] [-c <payload cookie>] "
            "[-i <interface address>] [-T <ttl>] [-r <count>] [-w <milliseconds>] "
            "[-k <key file>] [-R <milliseconds>] [-e <count> | -E <roster file>] "
            "[-O <microseconds>] [-j]\n"
            "       %s -K <new key file>\n" % (name, name, name))


def usage(name):
    opts = [
        ("-h", "print usage information"),
        ("-v", "print a line for every datagram sent"),
        ("-m <group address>",
         "IPv4 address to send to, normally a multicast group.  Default: 224.1.1.1"),
        ("-p <port>", "UDP port (1 .. 65535).  Default: 600"),
        ("-c <payload cookie>", "First 4 bytes of the datagram (network order): 0x hexadecimal, "
         "leading 0 octal, else decimal.  Default: 0x44DB7852"),
        ("-i <interface address>", "IPv4 address of the interface to send multicast through.  "
         "Default: chosen by the routing table"),
        ("-T <ttl>", "Multicast time to live (0 .. 255).  Default: 1"),
        ("-r <count>", "Number of datagrams (1 .. 2147483647).  Default: 1"),
        ("-w <milliseconds>", "Pause between datagrams (0 .. 3600000).  Default: 1000"),
        ("-a <milliseconds>", "Fire this long after sending (0 .. 60000): adds the fire time, "
         "for a daemon with schedule set.  Default: at once"),
        ("-k <key file>", "Sign each datagram with the key in this file, for a daemon with key "
         "set: adds the fire time (now, or -a ahead) and the tag"),
        ("-K <new key file>", "Write a new random key to this file, which must not exist, "
         "and exit"),
        ("-R <milliseconds>", "Read the boards' reports until this long after the fire time "
         "(0 .. 60000), then print a summary; needs -r 1"),
        ("-e <count>", "Boards expected to report (1 .. 65535): counts the missing ones, and "
         "repeats a trigger sent ahead (-a) until they have answered; needs -R or -S. "
         "Up to 1024 boards are followed, or this many when more"),
        ("-E <roster file>", "The boards expected, by name, one a line: as -e with their "
         "count, and names the missing and unexpected ones; needs -R or -S"),
        ("-j", "print the reports and the summary as JSON Lines; needs -R or -S"),
        ("-S", "Ask the boards for their status and measure their clocks; nothing fires. "
         "-r queries (default 4) -w apart (default 20), answers read until -R after the last "
         "(default 200); -c 0 asks every board"),
        ("-O <microseconds>", "The largest |offset| + delay/2 of a board's clock "
         "(1 .. 10000000); needs -S"),
    ]
    text = "%s - sends the kelvaro camera trigger datagram\n\n" % name + synopsis(name)
    for opt, desc in opts:
        text += "  " + opt.ljust(24) + desc + "\n"
    text += ("Exit status: 0 when every datagram was sent, 1 when one was not or the output "
             "could not be written, 2 for a command-line or roster error; with -R, 3 when a "
             "board did not fire or fewer than expected fired; with -S, 3 when a board is not "
             "synchronised, beyond -O, or missing.\n")
    return text


def send_with(*args):
    return run("kelvaro-send", *args)


class Capture:
    """Every datagram to `port` on this board, with its TTL and arrival interface."""

    def __init__(self, group=board.GROUP, port=board.PORT, interfaces=("127.0.0.1",)):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        self.sock.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
        self.sock.bind(("", port))
        for local in interfaces:
            self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                                 socket.inet_aton(group) + socket.inet_aton(local))

    def close(self):
        self.sock.close()

    def take(self, timeout=2.0):
        """[(bytes, ttl, ifindex)] of what arrives until `timeout` passes quietly."""
        got = []
        self.sock.settimeout(timeout)
        while True:
            try:
                data, anc, _, _ = self.sock.recvmsg(64, 256)
            except socket.timeout:
                return got
            ttl = ifindex = None
            for level, kind, value in anc:
                if level == socket.IPPROTO_IP and kind == IP_TTL:
                    ttl = struct.unpack("i", value[:4])[0]
                elif level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                    ifindex = struct.unpack("i", value[:4])[0]
            got.append((data, ttl, ifindex))
            self.sock.settimeout(0.3)


class SenderBoard(BoardTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not hasattr(cls, "_routes"):
            # A veth pair: this kernel has no dummy device, and a pair has its carrier.
            subprocess.run(["ip", "link", "add", DUMMY, "type", "veth", "peer", "name",
                            DUMMY + "p"], check=True)
            subprocess.run(["ip", "link", "set", DUMMY + "p", "up"], check=True)
            subprocess.run(["ip", "link", "set", DUMMY, "up"], check=True)
            subprocess.run(["ip", "addr", "add", DUMMY_ADDRESS + "/24", "dev", DUMMY], check=True)
            subprocess.run(["ip", "route", "add", "unreachable", UNROUTED_GROUP + "/32"],
                           check=True)
            SenderBoard._routes = True

    def capture(self, *args, **kwargs):
        cap = Capture(*args, **kwargs)
        self.addCleanup(cap.close)
        return cap


class Triggers(SenderBoard):
    def test_defaults_trigger_the_daemon_with_defaults(self):
        proc = self.start("-n")
        self.assertEqual(self.gpio.wait_writes(2), [EXPORT, IN])
        sent = send_with()
        self.assertEqual((sent.status, sent.stdout(), sent.stderr()), (0, "", ""))
        self.log.wait_for(TRIGGERED)
        self.assertEqual(self.gpio.wait_writes(5), [EXPORT, IN, OUT, LOW, IN])
        self.stop(proc)

    def test_same_words_on_both_command_lines_match(self):
        proc = self.start("-n", "-d", "1", "-m", "224.1.1.2", "-p", "4342", "-c", "0xFEEDFACE",
                          group="224.1.1.2")
        self.gpio.wait_writes(2)
        # The cookie in another notation is the same number; another cookie is not.
        for cookie in ("4277009102", "037673375316"):
            self.assertEqual(send_with("-m", "224.1.1.2", "-p", "4342", "-c", cookie).status, 0)
        self.log.wait_for(TRIGGERED, count=2)
        self.assertEqual(send_with("-m", "224.1.1.2", "-p", "4342").status, 0)
        self.log.wait_for(": Ignoring multicast packet: cookies didn't match\n")
        self.log.settle()
        self.assertEqual(self.messages().count(TRIGGERED), 2)
        self.assertEqual(len(pulses(self.gpio.timed())), 2)
        self.stop(proc)

    def test_count_and_interval(self):
        proc = self.start("-n")
        self.gpio.wait_writes(2)
        sent = send_with("-v", "-r", "3", "-w", "250")
        self.assertEqual(sent.status, 0, sent.stderr())
        self.assertEqual(sent.stdout(), "".join(
            "sent 0x44DB7852 to 224.1.1.1 port 600 (%d of 3)\n" % i for i in (1, 2, 3)))
        self.log.wait_for(TRIGGERED, count=3)
        self.gpio.wait_writes(2 + 3 * 3)
        lows = [when for when, rel, data in self.gpio.timed() if (rel, data) == LOW]
        self.assertEqual(len(lows), 3)
        # Back to back, the 100 ms pulses would follow each other at once.
        gaps = [b - a for a, b in zip(lows, lows[1:])]
        self.assertTrue(all(g >= 0.200 for g in gaps), gaps)
        self.stop(proc)


class Wire(SenderBoard):
    def test_datagram_bytes_and_ttl(self):
        cases = [
            # args, datagram, TTL
            ([], "44DB7852", 1),
            (["-c", "0x01020304", "-T", "7"], "01020304", 7),
            (["-c", "0", "-T", "0"], "00000000", 0),
            (["-c", "037777777777", "-T", "255"], "FFFFFFFF", 255),
            (["-c", "4277009102"], "FEEDFACE", 1),
        ]
        cap = self.capture()
        for args, datagram, ttl in cases:
            with self.subTest(args=args):
                sent = send_with(*args)
                self.assertEqual(sent.status, 0, sent.stderr())
                got = cap.take()
                self.assertEqual([(d.hex().upper(), t) for d, t, _ in got], [(datagram, ttl)])

    def test_fire_time_ahead_of_each_send(self):
        cap = self.capture()
        before = time.clock_gettime_ns(time.CLOCK_REALTIME)
        sent = send_with("-v", "-a", "250", "-r", "2", "-w", "100")
        after = time.clock_gettime_ns(time.CLOCK_REALTIME)
        self.assertEqual(sent.status, 0, sent.stderr())
        got = [d for d, _, _ in cap.take()]
        self.assertEqual([(len(d), d[:4].hex().upper()) for d in got], [(12, "44DB7852")] * 2)
        fire = [struct.unpack(">Q", d[4:])[0] for d in got]
        self.assertGreaterEqual(fire[0], before + 250 * 10**6)
        self.assertLess(fire[1], after + 250 * 10**6)
        # each datagram is stamped when it is sent, not once for the run
        self.assertGreaterEqual(fire[1] - fire[0], 100 * 10**6)
        self.assertEqual(sent.stdout(), "".join(
            "sent 0x44DB7852 to 224.1.1.1 port 600 to fire at %d (%d of 2)\n" % (t, i)
            for i, t in ((1, fire[0]), (2, fire[1]))))

    def test_repeats_of_a_trigger_ahead(self):
        """With -e and a time ahead, the same bytes again at 1/8 .. 4/8 of it
        while the boards have not answered; never without a fire time."""
        cases = [
            # args, datagrams, summary
            (["-a", "400", "-R", "100", "-e", "2"], 5,
             "0 boards: 0 fired, 0 refused, 0 failed, 2 missing of 2 expected; 0 ignored; "
             "spread -\n"),
            (["-a", "400", "-R", "100"], 1,
             "0 boards: 0 fired, 0 refused, 0 failed; 0 ignored; spread -\n"),
            (["-R", "100", "-e", "2"], 1,
             "0 boards: 0 fired, 0 refused, 0 failed, 2 missing of 2 expected; 0 ignored; "
             "spread -\n"),
        ]
        cap = self.capture()
        cap.sock.settimeout(2.0)
        for args, count, summary in cases:
            with self.subTest(args=args):
                before = time.clock_gettime_ns(time.CLOCK_REALTIME)
                proc = board.Proc("kelvaro-send", args)
                got = []
                for _ in range(count):
                    data = cap.sock.recv(64)
                    got.append((data, time.clock_gettime_ns(time.CLOCK_REALTIME)))
                status = proc.wait(5)
                ended = time.clock_gettime_ns(time.CLOCK_REALTIME)
                self.assertEqual((status, proc.stdout(), proc.stderr()),
                                 (0 if "-e" not in args else 3, summary, ""))
                self.assertEqual(len({d for d, _ in got}), 1)
                if "-a" in args:
                    fire = struct.unpack(">Q", got[0][0][4:12])[0]
                    first = fire - 400 * 10**6
                    for k, (_, when) in enumerate(got):
                        # Never early; late by at most what a busy host adds.
                        self.assertGreaterEqual(when, first + k * 50 * 10**6, k)
                        self.assertLess(when, first + k * 50 * 10**6 + 40 * 10**6, k)
                    # The window closes 100 ms after the fire time.
                    self.assertGreaterEqual(ended, fire + 100 * 10**6)
                else:
                    self.assertGreaterEqual(ended, before + 100 * 10**6)
                self.assertEqual(cap.take(0.3), [])

    def test_other_group_and_port(self):
        cap = self.capture(group="239.255.0.1", port=4342)
        sent = send_with("-m", "239.255.0.1", "-p", "4342", "-r", "2", "-w", "0")
        self.assertEqual(sent.status, 0, sent.stderr())
        self.assertEqual([d for d, _, _ in cap.take()], [bytes.fromhex("44DB7852")] * 2)

    def test_interface_chosen_by_its_address(self):
        if board.emulated():
            self.skipTest(QEMU_MULTICAST_IF)
        cap = self.capture(interfaces=("127.0.0.1", DUMMY_ADDRESS))
        lo = socket.if_nametoindex("lo")
        dummy = socket.if_nametoindex(DUMMY)
        for args, ifindex in (([], lo), (["-i", DUMMY_ADDRESS], dummy), (["-i", "127.0.0.1"], lo)):
            with self.subTest(args=args):
                sent = send_with(*args)
                self.assertEqual(sent.status, 0, sent.stderr())
                self.assertEqual([i for _, _, i in cap.take()], [ifindex])


class Errors(SenderBoard):
    def test_help(self):
        cap = self.capture()
        sent = send_with("-p", "4342", "-h")
        self.assertEqual((sent.status, sent.stderr()), (0, ""))
        self.assertEqual(sent.stdout(), usage(sender_path()))
        self.assertEqual(cap.take(0.3), [])

    def test_refused_command_lines_send_nothing(self):
        name = sender_path()
        cases = [
            (["-p", "0"], 'invalid port given with -p: "0" is out of range, expected 1 to 65535'),
            (["-p", "65536"],
             'invalid port given with -p: "65536" is out of range, expected 1 to 65535'),
            (["-p", "600x"],
             'invalid port given with -p: "600x" is not a number, expected 1 to 65535'),
            (["-c", "-1"], 'invalid payload cookie given with -c: "-1" is not a number, '
             'expected 0 to 0xFFFFFFFF without a sign'),
            (["-c", "0x100000000"], 'invalid payload cookie given with -c: "0x100000000" is '
             'out of range, expected 0 to 0xFFFFFFFF without a sign'),
            (["-c", "089"], 'invalid payload cookie given with -c: "089" is not a number, '
             'expected 0 to 0xFFFFFFFF without a sign'),
            (["-m", "224.1.1"], 'invalid group address given with -m: "224.1.1" is not a '
             'dotted-decimal IPv4 address'),
            (["-m", "224.1.1.256"], 'invalid group address given with -m: "224.1.1.256" is not '
             'a dotted-decimal IPv4 address'),
            (["-i", "lo"], 'invalid interface address given with -i: "lo" is not a '
             'dotted-decimal IPv4 address'),
            (["-T", "256"], 'invalid TTL given with -T: "256" is out of range, expected 0 to 255'),
            (["-T", "-1"], 'invalid TTL given with -T: "-1" is out of range, expected 0 to 255'),
            (["-r", "0"], 'invalid count given with -r: "0" is out of range, '
             'expected 1 to 2147483647'),
            (["-w", "1.5"], 'invalid interval given with -w: "1.5" is not a number, '
             'expected 0 to 3600000'),
            (["-a", "60001"], 'invalid time ahead given with -a: "60001" is out of range, '
             'expected 0 to 60000'),
            (["-r", "2", "now"], 'unexpected argument "now": every setting is an option'),
            (["-R", "60001"], 'invalid report window given with -R: "60001" is out of range, '
             'expected 0 to 60000'),
            (["-R", "200", "-e", "0"], 'invalid expected count given with -e: "0" is out of '
             'range, expected 1 to 65535'),
            (["-R", "200", "-e", "65536"], 'invalid expected count given with -e: "65536" is '
             'out of range, expected 1 to 65535'),
            (["-R", "200", "-r", "2"], "-R reads the reports of one trigger: it needs -r 1"),
            (["-e", "3"], "-e counts reports: it needs -R"),
            (["-j"], "-j prints reports: it needs -R"),
            (["-E", "/nonexistent"], "-E names the boards expected: it needs -R or -S"),
            (["-O", "500"], "-O bounds the boards' clocks: it needs -S"),
            (["-S", "-O", "0"], 'invalid offset bound given with -O: "0" is out of range, '
             'expected 1 to 10000000'),
            (["-S", "-O", "10000001"], 'invalid offset bound given with -O: "10000001" is out '
             'of range, expected 1 to 10000000'),
            (["-S", "-a", "50"], "-S asks the boards and fires nothing: -a has no meaning "
             "with it"),
            (["-R", "200", "-e", "3", "-E", "/nonexistent"],
             "-e and -E both name the boards expected: give one of them"),
            (["-S", "-e", "3", "-E", "/nonexistent"],
             "-e and -E both name the boards expected: give one of them"),
            (["-x"], "invalid option -- 'x'"),
            (["-p"], "option requires an argument -- 'p'"),
        ]
        cap = self.capture()
        for args, message in cases:
            with self.subTest(args=args):
                sent = send_with(*args)
                self.assertEqual(sent.status, 2)
                self.assertEqual(sent.stdout(), "")
                self.assertEqual(sent.stderr(), "%s: %s\n%s" % (name, message, synopsis(name)))
        # The refusal comes before the socket: not one datagram went out.
        self.assertEqual(cap.take(0.3), [])

    def test_output_that_cannot_be_written_is_an_error(self):
        """Standard output on a full disk: the datagrams still go out, but the
        run ends with 1 and says why, whether a line or the summary failed."""
        name = sender_path()
        cap = self.capture()
        for args in (["-v"], ["-R", "0", "-j"], ["-R", "0"], ["-v", "-r", "2", "-w", "0"]):
            with self.subTest(args=args), open("/dev/full", "w") as full:
                done = subprocess.run(board.program("kelvaro-send") + args, stdout=full,
                                      stderr=subprocess.PIPE, timeout=10)
                self.assertEqual((done.returncode, done.stderr.decode()),
                                 (1, "%s: cannot write to standard output: No space left on "
                                  "device\n" % name))
                sent = 2 if "-r" in args else 1
                self.assertEqual([d for d, _, _ in cap.take(0.5)], [board.COOKIE] * sent)

    def test_bad_rosters_are_refused(self):
        name = sender_path()
        where = tempfile.mkdtemp(prefix="kelvaro-roster-")
        missing = os.path.join(where, "missing.txt")
        cases = [
            # what, roster text (None: no file), message
            ("unreadable", None, "cannot read roster %s: No such file or directory" % missing),
            ("a directory", where, "cannot read roster %s: Is a directory" % where),
            ("a name too long", "cam-1\n" + "x" * 33 + "\n",
             "roster {} line 2: a name is 1 to 32 characters 0x20..0x7E, this line is not one"),
            ("a control character", "# rig\n\ncam\x01\n",
             "roster {} line 3: a name is 1 to 32 characters 0x20..0x7E, this line is not one"),
            ("a name twice", "cam-1\ncam-2\n  cam-1 \n",
             "roster {} line 3: cam-1 is listed twice"),
            ("1025 names", "# rig\n" + "".join("cam-%d\n" % i for i in range(1025)),
             "roster {} line 1026: more than 1024 names"),
        ]
        cap = self.capture()
        for what, text, message in cases:
            path = missing
            if text == where:
                path = where
            elif text is not None:
                path = os.path.join(where, what.replace(" ", "-") + ".txt")
                with open(path, "w") as f:
                    f.write(text)
            for mode in (["-a", "50", "-R", "100"], ["-S"]):
                with self.subTest(what=what, mode=mode):
                    sent = send_with(*(mode + ["-E", path]))
                    self.assertEqual((sent.status, sent.stdout(), sent.stderr()),
                                     (2, "", "%s: %s\n" % (name, message.format(path))))
        # The roster is read before the socket: nothing went out.
        self.assertEqual(cap.take(0.3), [])

    def test_send_failures(self):
        name = sender_path()
        sent = send_with("-m", UNROUTED_GROUP, "-r", "2", "-w", "0")
        self.assertEqual(sent.status, 1)
        self.assertEqual(sent.stderr(), "".join(
            "%s: datagram %d of 2 to %s port 600 not sent: No route to host\n"
            % (name, i, UNROUTED_GROUP) for i in (1, 2)) + "%s: 2 of 2 datagrams not sent\n" % name)

    def test_interface_address_not_on_this_host(self):
        if board.emulated():
            self.skipTest(QEMU_MULTICAST_IF)
        name = sender_path()
        cap = self.capture()
        sent = send_with("-i", "10.77.0.99")
        self.assertEqual(sent.status, 1)
        self.assertEqual(sent.stderr(), "%s: cannot send through the interface with address "
                         "10.77.0.99: Cannot assign requested address\n" % name)
        self.assertEqual(cap.take(0.3), [])


if __name__ == "__main__":
    board.main()
