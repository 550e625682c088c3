#!/usr/bin/env python3
"""kelvaro as a user meets it: command line, start-up, fork, listener, SIGINT."""

import os
import random
import re
import select
import signal
import subprocess
import tempfile
import time

import board
from board import COOKIE, LOG_ERR, LOG_INFO, BoardTest, send

SUMMARY = ("[kelvaro.cpp|{}] INFO: Listening on multicast address {} port {} for trigger "
           "event packets with payload 0x{} activating GPIO {}\n")
TRIGGERED = " INFO: Camera triggered due to received multicast packet\n"


def usage(name):
    opts = [
        ("-h", "print usage information"),
        ("-f <config file>", "read configuration parameters from file"),
        ("-d <amt>", "enable debug output"),
        ("-t", "dry run test mode.  Do not touch GPIO signals."),
        ("-m <multicast address>", "IP address to listen for incoming UDP trigger packets "
         "(224.0.0.0 .. 239.255.255.255).  Default: 224.1.1.1"),
        ("-n", "no daemonize - run in foreground"),
        ("-p <multicast port>", "IP port to listen for incoming UDP trigger packets.  Default: 600"),
        ("-c <payload cookie>", "First 4 bytes of data expected in packet (network order).  "
         "Default: 0x44DB7852"),
    ]
    text = "%s - brenvik kelvaro\n\n" % name
    text += ("Usage: %s [-h] [-f <config file>] [-d <amt>] [-t] [-m <multicast address>] [-n] "
             "[-p <multicast port>] [-c <payload cookie>]\n" % name)
    for opt, desc in opts:
        text += " " * 13 + opt.ljust(24) + desc + "\n"
    text += "    Examples:\n"
    text += "              1. Use default values\n"
    text += "                 %s\n" % name
    text += ("              2. Use multicast address 224.1.1.2 and port 4342 with the payload "
             "starting with 0xFEEDFACE\n")
    text += "                 %s -m 224.1.1.2 -p 4342 -c 0xFEEDFACE\n" % name
    return text


def udp_counters():
    """The Udp: counters of this network namespace."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return dict(zip(rows[0][1:], map(int, rows[1][1:])))


def proc_status(pid):
    """The fields of /proc/PID/status."""
    with open("/proc/%d/status" % pid) as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def sigint_pending(pid):
    """True when a SIGINT waits, blocked, in the process's pending set."""
    st = proc_status(pid)
    bit = 1 << (signal.SIGINT - 1)
    return bool((int(st["ShdPnd"], 16) | int(st["SigPnd"], 16)) & int(st["SigBlk"], 16) & bit)


def proc_stat(pid):
    """The fields of /proc/PID/stat by their 1-based numbers, as integers
    from field 4 on (the name in field 2 may hold spaces)."""
    with open("/proc/%d/stat" % pid) as f:
        head, tail = f.read().rsplit(")", 1)
    pid_text, name = head.split(" (", 1)
    rest = tail.split()
    return [None, int(pid_text), name, rest[0]] + [int(v) for v in rest[1:]]


def open_terminal(args):
    """Runs kelvaro from a shell in a session of its own whose controlling
    terminal is a fresh pseudo-terminal, as a login would; the shell reports
    kelvaro's status and then waits. Returns the master side and the shell."""
    if not os.path.exists("/dev/ptmx"):
        os.mkdir("/dev/pts")
        board._mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666")
        os.symlink("pts/ptmx", "/dev/ptmx")
    master, slave = os.openpty()
    script = '"$@"; echo "status $?"; exec sleep 60'
    shell = subprocess.Popen(["setsid", "--ctty", "sh", "-c", script, "sh"] +
                             board.program("kelvaro") + list(args),
                             stdin=slave, stdout=slave, stderr=slave)
    os.close(slave)
    return master, shell


def read_until(fd, end, timeout=10.0):
    """What the terminal shows up to and including `end`."""
    data = b""
    deadline = time.monotonic() + timeout
    while end not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError("no %r from the terminal; have %r" % (end, data))
        data += os.read(fd, 1024)
    return data


def kelvaro_path():
    return board.program("kelvaro")[-1]


def fatal_usage():
    """The usage text after a fatal error: its name is the daemon's copy of
    the first command-line word, kept in 40 bytes."""
    return usage(kelvaro_path()[:39])


class CommandLine(BoardTest):
    def test_help_prints_usage_and_exits_0(self):
        proc = self.start("-d", "1", "-p", "700", "-h", wait_join=False)
        self.assertEqual(proc.wait(), 0)
        self.assertEqual(proc.stderr(), usage(kelvaro_path()))
        self.assertEqual(proc.stdout(), "")
        self.log.settle()
        # options before -h have been applied and logged; no GPIO file was touched
        self.assertEqual(self.messages(), [": Debug level set to 1\n",
                                           ": Listening on multicast port: 700\n"])
        self.assertEqual(self.gpio.writes(), [])

    def test_defaults_in_the_summary_line(self):
        proc = self.start("-n", "-t")
        self.log.wait_for("Listening on multicast address")
        self.assertEqual(self.messages()[:2], [
            " INFO: Running daemon in foreground.\n",
            " INFO: Running in test mode - will not touch GPIO signals.\n"])
        summary = [r for r in self.log.records if "Listening on multicast address " in r.text]
        self.assertEqual(len(summary), 1)
        self.assertRegex(summary[0].text, r"^\[kelvaro\.cpp\|\d+\] INFO: ")
        line = re.match(r"^\[kelvaro\.cpp\|(\d+)\]", summary[0].text).group(1)
        self.assertEqual(summary[0].text, SUMMARY.format(line, "224.1.1.1", 600, "44DB7852", 64))
        self.assertEqual((summary[0].pri, summary[0].ident, summary[0].pid), (LOG_INFO, "kelvaro", None))
        self.stop(proc)

    def test_options_reach_the_summary_and_debug_lines(self):
        proc = self.start("-d", "1", "-n", "-t", "-m", "224.1.1.2", "-p", "4342",
                          "-c", "4277009102", group="224.1.1.2")
        self.log.wait_for("Listening on multicast address ")
        self.assertEqual(self.messages()[:6], [
            ": Debug level set to 1\n",
            " INFO: Running daemon in foreground.\n",
            " INFO: Running in test mode - will not touch GPIO signals.\n",
            ": Listening on multicast address: 224.1.1.2\n",
            ": Listening on multicast port: 4342\n",
            ": Payload cookie set to: 0xFEEDFACE\n",
        ])
        self.assertIn(" INFO: Listening on multicast address 224.1.1.2 port 4342 for trigger event "
                      "packets with payload 0xFEEDFACE activating GPIO 64\n", self.messages())
        self.log.wait_for("Setting socket option")
        self.assertIn(": Setting socket option to add multicast membership [1]: {224.1.1.2} / "
                      "0x20101E0\n", self.messages())
        send(bytes.fromhex("FEEDFACE"), group="224.1.1.2", port=4342)
        self.log.wait_for("Camera triggered")
        self.stop(proc)

    def test_debug_applies_only_to_later_options(self):
        proc = self.start("-p", "4342", "-d", "1", "-n", "-t", wait_join=False)
        self.log.wait_for("Listening on multicast address ")
        self.assertNotIn(": Listening on multicast port: 4342\n", self.messages())
        self.stop(proc)
        self.log.clear()
        proc = self.start("-d", "0", "-n", "-t", wait_join=False)
        self.log.wait_for("Listening on multicast address ")
        self.assertNotIn("Debug level", "".join(self.messages()))
        self.stop(proc)

    def test_fatal_start_up_errors(self):
        long_address = "2" * 40
        cases = [
            # args, system-log text, exitif text
            (["-x"], "Error: unknown option: -x\n\n", "Error: unknown option: -x\n"),
            (["-n", "-p"], "Error: unknown option: -p\n\n", "Error: unknown option: -p\n"),
            (["-n", "extra"], "Error: must not have any non-optional parameters\n\n",
             "Error: must not have any non-optional parameters\n"),
            (["-m", long_address], "Multicast address is too long.\n",
             "Multicast address is too long."),
            (["-f", "/" + "f" * 4096], "Configuration file path is too long.\n",
             "Configuration file path is too long."),
        ]
        for word, what, expected in (
                ("65536", "port given with -p", "1 to 65535"),
                ("-1", "port given with -p", "1 to 65535"),
                ("0", "port given with -p", "1 to 65535"),
                ("abc", "port given with -p", "1 to 65535"),
                ("-n", "port given with -p", "1 to 65535"),
                ("600x", "port given with -p", "1 to 65535")):
            reason = "not a number" if not word.lstrip("-").isdigit() else "out of range"
            text = 'Invalid %s: "%s" is %s, expected %s' % (what, word, reason, expected)
            cases.append((["-p", word], text + "\n", text))
        for word, reason in (("0x1FFFFFFFF", "out of range"), ("-1", "not a number"),
                             ("0xFEEDFACEX", "not a number"), ("", "not a number")):
            text = ('Invalid payload cookie given with -c: "%s" is %s, expected 0 to 0xFFFFFFFF '
                    'without a sign' % (word, reason))
            cases.append((["-c", word], text + "\n", text))
        text = 'Invalid debug level given with -d: "two" is not a number, expected a whole number'
        cases.append((["-d", "two"], text + "\n", text))

        for args, logged, reported in cases:
            with self.subTest(args=args):
                self.log.clear()
                proc = self.start(*args, wait_join=False)
                self.assertEqual(proc.wait(), 255)
                self.assertEqual(proc.stdout(), "ERROR: " + reported + "\n\n")
                err = proc.stderr()
                self.assertTrue(err.endswith(fatal_usage()), err)
                self.assertRegex(err, r"\n\nERROR: [^\n]+\n" + re.escape(fatal_usage()) + "$")
                self.log.settle(0.1)
                errors = [r for r in self.log.records if " ERROR: " in r.text]
                self.assertEqual([m for m in self.messages() if m.startswith(" ERROR")],
                                 [" ERROR: " + logged])
                self.assertEqual(errors[0].pri, LOG_ERR)
                self.assertIs(self.log.records[-1], errors[0])
                # nothing was set up, so nothing is released
                self.assertEqual(self.gpio.writes(), [])

    def test_option_parser_diagnostic_comes_first(self):
        proc = self.start("-x", wait_join=False)
        self.assertEqual(proc.wait(), 255)
        self.assertRegex(proc.stderr(), r"^\S*kelvaro: invalid option -- 'x'\n\n\nERROR: ")

    def test_longest_address_is_accepted(self):
        # 39 characters that inet_aton still reads as 224.1.1.1
        address = "224.1.1.1".ljust(39, " ")
        self.assertEqual(len(address), 39)
        proc = self.start("-n", "-t", "-m", address)
        self.stop(proc)


class Listener(BoardTest):
    def count_triggers(self):
        return sum(1 for t in self.log.texts() if t.endswith(TRIGGERED))

    def fence(self, expected):
        """Sends a matching datagram and waits for its trigger line."""
        send(COOKIE)
        self.log.wait_for(TRIGGERED, count=expected)

    def test_which_datagrams_trigger(self):
        proc = self.start("-n", "-t", "-d", "1")
        self.log.wait_for("Setting socket option")  # the last record before the join
        cases = [
            (b"", False),
            (COOKIE[:3], False),
            (bytes.fromhex("4495AA05"), False),
            (COOKIE, True),
            (COOKIE + bytes(36), True),
            (COOKIE + bytes(range(96)), True),    # only the first 40 bytes are looked at
            (bytes.fromhex("5278DB44"), False),
            (b"\x00" * 4 + COOKIE, False),
        ]
        triggers = 0
        for payload, fires in cases:
            with self.subTest(payload=payload.hex()):
                self.log.clear()
                send(payload)
                triggers = 1 if fires else 0
                self.fence(triggers + 1)
                msgs = self.messages()
                if len(payload) == 0:
                    self.assertEqual(msgs[0], ": Received multicast packet with no data\n")
                elif len(payload) < 4:
                    # dropped without a word at debug level 1
                    self.assertEqual(msgs[0], TRIGGERED)
                elif not fires:
                    self.assertEqual(msgs[0],
                                     ": Ignoring multicast packet: cookies didn't match\n")
                self.assertEqual(self.count_triggers(), triggers + 1)
        self.stop(proc)

    def test_unicast_triggers_too(self):
        proc = self.start("-n", "-t")
        send(COOKIE, group="127.0.0.1")
        self.log.wait_for(TRIGGERED)
        self.stop(proc)

    def test_debug_level_0_logs_nothing_per_datagram(self):
        proc = self.start("-n", "-t")
        self.log.settle(0.1)
        self.log.clear()
        for payload in (b"", b"ab", bytes(8), COOKIE):
            send(payload)
        self.log.wait_for(TRIGGERED)
        self.log.settle(0.1)
        self.assertEqual(self.messages(), [TRIGGERED])
        self.stop(proc)

    def test_foreign_datagrams_stay_in_the_kernel_at_debug_level_0(self):
        """The socket filter drops them before they are queued; at level 1
        they are received, to be logged. A negative level logs no more than 0."""
        for level, filtered in (("0", True), ("-1", True), ("1", False)):
            with self.subTest(debug=level):
                if filtered and board.emulated():
                    self.skipTest("qemu-user 7.2 does not hand SO_ATTACH_FILTER to the kernel; "
                                  "the daemon then drops the datagrams itself, which the "
                                  "cookie cases check; the native run checks the filter")
                self.kill_all()
                self.log.clear()
                proc = self.start("-n", "-t", "-d", level)
                self.log.wait_for("Listening on multicast address ")
                before = udp_counters()
                for payload in [b"", b"ab", bytes.fromhex("4495AA05")] * 20:
                    send(payload)
                self.fence(1)
                dropped = udp_counters()["InErrors"] - before["InErrors"]
                self.assertEqual(dropped, 60 if filtered else 0)
                self.assertEqual(udp_counters()["RcvbufErrors"], before["RcvbufErrors"])
                self.stop(proc)

    def test_debug_level_2_dump(self):
        proc = self.start("-n", "-t", "-d", "2")
        self.log.wait_for("Waiting for multicast packet")
        self.log.settle(0.1)
        self.log.clear()
        payload = COOKIE + b"AB\x01CD"
        send(payload)
        self.log.wait_for(TRIGGERED)
        self.log.wait_for("Waiting for multicast packet")
        texts = self.log.texts()
        self.assertRegex(texts[0], r"^\[verdict\.cpp\|\d+\]: Processing multicast packet from: "
                                   r"127\.0\.0\.1\n$")
        row1 = ["0x44 ", "0xDB ", "0x78 ", "0x52 ", "0x41 ", "0x42 ", "0x01 ", "0x43 ",
                "D", ".", "x", "R", "A", "B", ".", "C", "\n"]
        row2 = ["0x44 "] + ["     "] * 7 + ["D"] + [" "] * 7 + ["\n"]
        self.assertEqual(texts[1:35], row1 + row2)
        self.assertTrue(all(r.pri == LOG_INFO for r in self.log.records[1:35]))
        self.assertEqual(self.messages()[35:], [
            ": Cookie in multicast packet 0x44DB7852\n",
            TRIGGERED,
            ": Waiting for multicast packet\n"])
        self.stop(proc)

    def test_sigint_while_waiting(self):
        proc = self.start("-n", "-d", "2")
        self.log.wait_for("Waiting for multicast packet")
        self.gpio.wait_writes(2)
        proc.signal(signal.SIGINT)
        self.assertEqual(proc.wait(5), 2)
        self.log.wait_for(": Handling signal 2\n")
        writes = self.gpio.wait_writes(3)
        self.assertEqual(writes, [("export", b"64"), ("gpio64/direction", b"in\0"),
                                  ("gpio64/direction", b"in\0")])

    def test_sigint_during_a_pulse_leaves_the_next_datagram_unanswered(self):
        # The first pulse of the run, and a later one, whose trigger found the
        # daemon waiting right after the pulse before it: the SIGINT comes
        # during the last pulse, with one more datagram queued behind it.
        pulse = [("gpio64/direction", b"out\0"), ("gpio64/value", b"0\0"),
                 ("gpio64/direction", b"in\0")]
        for pulses in (1, 2):
            with self.subTest(pulses=pulses):
                if pulses > 1:
                    self.make_gpio()
                    self.log.clear()
                proc = self.start("-n", "-d", "1")
                self.gpio.wait_writes(2)
                for _ in range(pulses + 1):
                    send(COOKIE)
                self.gpio.wait_writes(3 * pulses)  # the last pulse has begun
                proc.signal(signal.SIGINT)
                self.assertEqual(proc.wait(5), 2)
                self.assertEqual(self.gpio.wait_writes(3 + 3 * pulses),
                                 [("export", b"64"), ("gpio64/direction", b"in\0")] +
                                 pulse * pulses + [("gpio64/direction", b"in\0")])
                self.log.settle(0.1)
                self.assertEqual(self.messages().count(TRIGGERED), pulses)

    def test_sigint_in_test_mode_touches_no_gpio(self):
        proc = self.start("-n", "-t", "-d", "2")
        self.log.wait_for("Waiting for multicast packet")
        self.stop(proc)
        self.log.wait_for(": Handling signal 2\n")
        self.assertEqual(self.gpio.writes(), [])

    def test_sigint_at_random_moments(self):
        """SIGINT from the first instant on must always end the daemon with 2, at once."""
        rng = random.Random(1234)
        rounds = 60 if board.emulated() else 200
        slow = []
        for i in range(rounds):
            proc = board.Proc("kelvaro", ["-n", "-t"])
            # from the first record on, the handler is installed
            self.log.wait_for("Running daemon in foreground.", count=i + 1)
            time.sleep(rng.uniform(0, 0.01 if not board.emulated() else 0.1))
            if rng.random() < 0.5:
                send(COOKIE)
            sent = time.monotonic()
            proc.signal(signal.SIGINT)
            try:
                status = proc.wait(3)
            except Exception:
                proc.kill()
                self.fail("round %d: no exit within 3 s of SIGINT" % i)
            slow.append(time.monotonic() - sent)
            self.assertEqual(status, 2, "round %d: %s" % (i, proc.stderr()))
        self.assertLess(max(slow), 1.0)


class Daemonize(BoardTest):
    def spawned_pid(self):
        rec = self.log.wait_for("Spawning daemon with PID")[0]
        self.assertEqual(rec.pri, LOG_INFO)
        return int(re.search(r"PID (\d+)\n$", rec.text).group(1))

    @board.fork_mode
    def test_fork_mode(self):
        parent = self.start("-t", "-d", "1", wait_join=False)
        self.assertEqual(parent.wait(), 0)
        child = self.spawned_pid()
        self.assertNotEqual(child, parent.pid)
        self.log.wait_for(": Spawned daemon running\n")
        board.wait_until(board.group_joined, 5, "the child to join")
        # the child's standard descriptors point at /dev/null, not at nothing
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink("/proc/%d/fd/%d" % (child, fd)), "/dev/null")
        send(COOKIE)
        self.log.wait_for(TRIGGERED)
        os.kill(child, signal.SIGINT)
        self.assertEqual(board.wait_pid(child), 2)

    @board.fork_mode
    def test_sigint_during_start_up_ends_the_child(self):
        """SIGINT is held back during start-up, and the child of the fork
        starts with nothing pending: the signal must reach it all the same."""
        fifo = os.path.join(tempfile.mkdtemp(prefix="kelvaro-fifo-"), "kelvaro.ini")
        os.mkfifo(fifo)
        parent = self.start("-d", "2", "-f", fifo, wait_join=False)
        # Start-up blocks in the open of the FIFO until a writer comes.
        self.log.wait_for(": Configuration file set to %s\n" % fifo)
        board.wait_until(lambda: proc_status(parent.pid)["State"].startswith("S"), 5,
                         "the open of the FIFO to block")
        parent.signal(signal.SIGINT)
        board.wait_until(lambda: sigint_pending(parent.pid), 5, "SIGINT to be pending")
        with open(fifo, "w") as f:
            f.write("[kelvaro]\n")
        self.assertEqual(parent.wait(), 0)
        child = self.spawned_pid()
        self.assertEqual(board.wait_pid(child, 5), 2)
        self.log.wait_for(": Handling signal 2\n")
        # ended at the listener's first test, before any wait for a datagram
        self.assertNotLogged("Waiting for multicast packet")
        self.assertEqual(self.gpio.wait_writes(3), [("export", b"64"),
                                                    ("gpio64/direction", b"in\0"),
                                                    ("gpio64/direction", b"in\0")])

    @board.fork_mode
    def test_the_child_leaves_the_terminal(self):
        """Started from a terminal, the child keeps neither its session nor
        the terminal: closing the terminal, whose hangup ends the shell and
        sends SIGHUP to the shell's foreground group, leaves it running."""
        master, shell = open_terminal(["-t", "-d", "1"])
        self.addCleanup(lambda: shell.poll() is None and (shell.kill(), shell.wait()))
        try:
            self.assertEqual(read_until(master, b"\n").strip(), b"status 0")
            child = self.spawned_pid()
            self.log.wait_for(": Spawned daemon running\n")
            # /proc/PID/stat fields 6 and 7: the session and the controlling terminal
            fields = proc_stat(child)
            self.assertEqual((fields[6], fields[7]), (child, 0))
            self.assertEqual(proc_stat(shell.pid)[6], shell.pid)
            self.assertNotEqual(proc_stat(shell.pid)[7], 0)
        finally:
            os.close(master)
        self.assertEqual(shell.wait(5), -signal.SIGHUP)
        self.assertIsNone(board.wait_pid(child, 0.5), "the daemon ended with the terminal")
        board.wait_until(board.group_joined, 5, "the child to join")
        send(COOKIE)
        self.log.wait_for(TRIGGERED)
        os.kill(child, signal.SIGINT)
        self.assertEqual(board.wait_pid(child), 2)

    @board.fork_mode
    def test_child_failure_does_not_change_parent_status(self):
        blocker = board.socket.socket(board.socket.AF_INET, board.socket.SOCK_DGRAM)
        blocker.bind(("0.0.0.0", 600))
        try:
            parent = self.start("-t", wait_join=False)
            self.assertEqual(parent.wait(), 0)
            child = self.spawned_pid()
            self.assertEqual(board.wait_pid(child), 255)
            rec = self.log.wait_for("Unable to bind socket")[0]
            self.assertEqual(rec.pri, LOG_ERR)
            self.assertRegex(rec.text, r"^\[group_socket\.cpp\|\d+\] ERROR: Unable to bind socket: "
                                       r"errno = 98\n$")
        finally:
            blocker.close()

    def test_join_failures(self):
        for address, parsed in (("10.0.0.1", 1), ("224.1.1.256", 0)):
            with self.subTest(address=address):
                self.log.clear()
                proc = self.start("-n", "-t", "-d", "1", "-m", address, wait_join=False)
                self.assertEqual(proc.wait(), 255)
                self.log.wait_for("Could not set socket option")
                self.assertIn(": Setting socket option to add multicast membership [%d]: {%s} / "
                              "0x%X\n" % (parsed, address, int.from_bytes(
                                  board.socket.inet_aton(address) if parsed else bytes(4),
                                  "little")), self.messages())
                self.assertIn(" ERROR: Could not set socket option to multicast: errno = 22\n",
                              self.messages())
                self.assertEqual(proc.stdout(), "ERROR: Could not set socket option to "
                                 "multicast: errno = 22\n\n")


if __name__ == "__main__":
    board.main()
